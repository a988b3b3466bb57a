#include "render/decoder_messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace vorblin {
namespace {

std::mutex gReadingMutex;
std::map<std::string, int> gReading;  // input -> readers

std::string readingNow() {
  std::lock_guard<std::mutex> lock(gReadingMutex);
  if (gReading.size() == 1) return gReading.begin()->first;
  return "decoder";
}

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

struct DecoderMessages::State {
  std::string program;
  int realErr = -1;
  int readEnd = -1;
  bool terminal = false;
  std::thread relay;
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer;
  std::unique_ptr<std::ostream> stream;
};

DecoderMessages::DecoderMessages(std::string program) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.program = std::move(program);
  s.terminal = ::isatty(STDERR_FILENO) == 1;
  int fds[2];
  s.realErr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (s.realErr < 0 || ::pipe2(fds, O_CLOEXEC) != 0) {
    if (s.realErr >= 0) ::close(s.realErr);
    s.realErr = -1;
    return;
  }
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  s.readEnd = fds[0];
  s.relay = std::thread([&s] {
    std::string pending;
    std::set<std::string> said;  // a decoder says the same at every open: once is enough
    const auto pass = [&](const std::string& line) {
      const std::string text = s.program + ": " + readingNow() + ": " + line;
      if (said.insert(text).second) writeAll(s.realErr, text);
    };
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(s.readEnd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
        pass(pending.substr(0, nl + 1));
    }
    if (!pending.empty()) pass(pending + "\n");
  });
  s.buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(s.realErr, std::ios::out, 1024);
  s.stream = std::make_unique<std::ostream>(s.buffer.get());
}

DecoderMessages::~DecoderMessages() {
  State& s = *state_;
  if (s.realErr < 0) return;
  s.stream->flush();
  // The pipe's only writer is descriptor 2: putting stderr back ends the relay.
  ::dup2(s.realErr, STDERR_FILENO);
  s.relay.join();
  ::close(s.readEnd);
}

std::ostream& DecoderMessages::err() { return state_->stream ? *state_->stream : std::cerr; }

bool DecoderMessages::terminal() const { return state_->terminal; }

ReadingInput::ReadingInput(std::string input) : input_(std::move(input)) {
  std::lock_guard<std::mutex> lock(gReadingMutex);
  ++gReading[input_];
}

ReadingInput::~ReadingInput() {
  std::lock_guard<std::mutex> lock(gReadingMutex);
  if (--gReading[input_] == 0) gReading.erase(input_);
}

}  // namespace vorblin
