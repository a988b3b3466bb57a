#pragma once
// vorblin-monitor as a child process of a test: started with options (and
// variables), watched through its log, stopped with signals.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorblin::monitor::test_support {

struct Program {
  pid_t pid = -1;
  std::string logPath;

  // Starts vorblin-monitor with `args`, its output going to `logPath`, in
  // this process's environment with the "NAME=value" entries of `env` put
  // in (replacing the variables of those names).
  bool start(const std::vector<std::string>& args, const std::string& log, const std::vector<std::string>& env = {}) {
    logPath = log;
    // Everything the child needs is made before the fork.
    std::vector<char*> argv{const_cast<char*>(VORBLIN_MONITOR_EXE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& v) {
        return entry.compare(0, v.find('=') + 1, v, 0, v.find('=') + 1) == 0;
      });
      if (!replaced) envp.push_back(*e);
    }
    for (const auto& v : env) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return pid > 0;
  }
  std::string log() const {
    std::ifstream in(logPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits until the log holds `text`; false after `seconds`.
  bool waitForLog(const std::string& text, double seconds) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Sends `signal` and returns the exit status (-1: did not exit normally
  // within 15 s, then killed).
  int stop(int signal) {
    ::kill(pid, signal);
    for (int i = 0; i < 300; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    return -1;
  }
  ~Program() {
    if (pid > 0) stop(SIGKILL);
  }
};

}  // namespace vorblin::monitor::test_support
