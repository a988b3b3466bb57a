/*
 * Copies an input that can't be read twice into an unnamed temporary file and hands back an object
 * that owns the copy. SpoolIfStream picks the source, opens the temporary, then moves the bytes
 * across in blocks until end of input. The copy is reachable through path() only while the
 * SpooledInput lives, since its descriptor is what keeps the file in being.
 */
#include "render/input_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "render/audio_reader.h"

namespace vorblin {

SpooledInput::SpooledInput(int fd) : fd_(fd), path_("/proc/self/fd/" + std::to_string(fd)) {}

SpooledInput::~SpooledInput() { ::close(fd_); }

std::unique_ptr<SpooledInput> SpoolIfStream(const std::string& input) {
  int in = -1;
  // True only for a descriptor opened here; standard input is left open on every way out.
  bool own = false;
  if (input == "-") {
    in = STDIN_FILENO;
  } else {
    struct stat st {};
    if (::stat(input.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return nullptr;
    // Opened once; the open of a FIFO waits for its writer, as it must.
    in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw ReadError(std::strerror(errno));
    own = true;
  }
  const char* tmp = std::getenv("TMPDIR");
  int out = ::open(tmp && *tmp ? tmp : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (out < 0 && tmp && *tmp) out = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (out < 0) {
    // Saved first, because close() may overwrite errno.
    const int e = errno;
    if (own) ::close(in);
    throw ReadError(std::string("no temporary file to read the stream into: ") + std::strerror(e));
  }
  // From here the object closes the temporary on a throw; the input still has to be closed by
  // hand.
  std::unique_ptr<SpooledInput> spooled(new SpooledInput(out));
  std::vector<char> buffer(std::size_t{1} << 16);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      if (own) ::close(in);
      throw ReadError(std::strerror(e));
    }
    // write() may take only part of a block: if 4096 of 65536 bytes go out, the next turn
    // continues at byte 4096.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        const int e = errno;
        if (own) ::close(in);
        throw ReadError(std::string("cannot keep the stream in a temporary file: ") + std::strerror(e));
      }
      done += w;
    }
  }
  if (own) ::close(in);
  return spooled;
}

}  // namespace vorblin
