#include "render/decoder_messages.h"

#include <fcntl.h>
#include <sys/ioctl.h>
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

// The inputs being read, and those whose reading ended while the relay may
// still hold what their decoder wrote: the relay names a line only after
// the pipe is drained, so a line is never put to a later file's name.
std::mutex gReadingMutex;
std::map<std::string, int> gReading;  // input -> readers
std::map<std::string, int> gEnded;    // input -> readers ended, not yet drained
bool gRelaying = false;
int gReadEnd = -1;      // the pipe's end the relay reads
bool gHolding = false;  // the relay has read bytes it has not passed on yet

bool pipeHoldsBytes() {
  int waiting = 0;
  return gHolding || (::ioctl(gReadEnd, FIONREAD, &waiting) == 0 && waiting > 0);
}

std::string readingNow() {
  std::lock_guard<std::mutex> lock(gReadingMutex);
  std::map<std::string, int> all = gReading;
  for (const auto& [input, n] : gEnded) all[input] += n;
  if (all.size() == 1) return all.begin()->first;
  return "decoder";
}

// Called by the relay when it has passed on what it read.
void passedOn() {
  std::lock_guard<std::mutex> lock(gReadingMutex);
  gHolding = false;
  if (!pipeHoldsBytes()) gEnded.clear();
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
  {
    std::lock_guard<std::mutex> lock(gReadingMutex);
    gRelaying = true;
    gReadEnd = s.readEnd;
  }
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
      {
        std::lock_guard<std::mutex> lock(gReadingMutex);
        gHolding = true;
      }
      pending.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
        pass(pending.substr(0, nl + 1));
      if (pending.empty()) passedOn();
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
  std::lock_guard<std::mutex> lock(gReadingMutex);
  gRelaying = false;
  gReadEnd = -1;
  gEnded.clear();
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
  // What its decoder wrote may still be in the pipe: then the name stays
  // until the relay has passed it on.
  if (gRelaying && pipeHoldsBytes()) ++gEnded[input_];
}

}  // namespace vorblin
