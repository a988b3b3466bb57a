// vorblin-web: the monitors' recordings, band levels, timelines and live
// spectrograms in a web browser.

#include <pthread.h>
#include <signal.h>

#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "vorblin_version.h"
#include "web/options.h"
#include "web/server.h"
#include "web/store.h"

using namespace vorblin::web;

namespace {

std::mutex g_logMutex;

// Also handed to the Server as its log callback, so several threads may call it; the mutex keeps
// two lines from mixing.
void logLine(const std::string& line) {
  std::lock_guard lock(g_logMutex);
  // systemd sets JOURNAL_STREAM when the output goes to its journal, which stamps the lines
  // itself; elsewhere the UTC time is put in front.
  if (std::getenv("JOURNAL_STREAM") == nullptr) std::cerr << FormatUtcMs(NowMs()) << " ";
  std::cerr << "vorblin-web: " << line << std::endl;
}

// False when the file cannot be opened, and then text is left as it was.
bool readFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const ParseResult parsed = ParseOptions(args);
  if (!parsed.options) {
    std::cerr << "vorblin-web: " << parsed.error << "\n";
    return kExitUsage;
  }
  const Options& options = *parsed.options;
  if (options.help) {
    std::cout << HelpText();
    return kExitOk;
  }
  if (options.version) {
    std::cout << "vorblin-web " << VORBLIN_VERSION << "\n";
    return kExitOk;
  }
  // Further down, an empty token means no login and an empty cert means plain HTTP.
  std::string token, cert, key;
  if (!options.tokenFile.empty()) {
    const TokenResult t = ReadToken(options.tokenFile);
    if (!t.error.empty()) {
      std::cerr << "vorblin-web: " << t.error << "\n";
      return kExitUsage;
    }
    token = t.token;
  }
  if (!options.tlsCert.empty()) {
    // ParseOptions has made sure that --tls-key is given whenever --tls-cert is.
    if (!readFile(options.tlsCert, cert) || !readFile(options.tlsKey, key)) {
      std::cerr << "vorblin-web: cannot read " << options.tlsCert << " or " << options.tlsKey << "\n";
      return kExitUsage;
    }
  }
  // Signals are taken by this thread alone, with sigwait; the server's
  // threads never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  // Threads inherit the mask of the thread that starts them, so this must come before
  // server.start(); otherwise a SIGTERM could end the process from a server thread.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a socket the browser has closed would otherwise kill the process; now the write
  // fails with an error.
  signal(SIGPIPE, SIG_IGN);

  if (options.noAuth)
    logLine("WARNING: --no-auth: no token is asked; anyone who reaches " + options.host +
            " can see and hear the apiary");
  Server server(options, token, cert, key, logLine);
  if (!server.start()) return kExitFailed;
  const std::string host = options.ipv6 ? "[" + options.host + "]" : options.host;
  // The port is asked from the server, since port 0 in --listen leaves the choice to the system.
  logLine(std::string("serving ") + options.out + " at " + (cert.empty() ? "http" : "https") + "://" + host + ":" +
          std::to_string(server.port()) + "/" + (token.empty() ? "" : " (token needed)"));
  int signal = 0;
  sigwait(&signals, &signal);
  logLine(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "SIGTERM"));
  server.stop();
  return kExitOk;
}
