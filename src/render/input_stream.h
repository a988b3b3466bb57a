#pragma once
// Inputs that can be read only once, front to back: standard input ("-"),
// a pipe, a named pipe (FIFO) or a character device. The renderer reads a
// file's header before it renders it, and libsndfile must seek in most
// formats, so such an input is copied once, whole, into an unnamed
// temporary file (O_TMPFILE in $TMPDIR, else /tmp) that is then read like
// any file: never opened twice, never waited on for ever.

#include <memory>
#include <string>

namespace vorblin {

class SpooledInput {
 public:
  ~SpooledInput();
  SpooledInput(const SpooledInput&) = delete;
  SpooledInput& operator=(const SpooledInput&) = delete;
  // A name by which the copy can be opened (/proc/self/fd/N).
  const std::string& path() const { return path_; }

 private:
  friend std::unique_ptr<SpooledInput> SpoolIfStream(const std::string& input);
  explicit SpooledInput(int fd);
  int fd_;
  std::string path_;
};

// "-" and inputs that are not regular files, folders or missing: copied (see
// above); anything else: nothing, read it where it is. Throws ReadError
// (render/audio_reader.h) when the copy fails.
std::unique_ptr<SpooledInput> SpoolIfStream(const std::string& input);

}  // namespace vorblin
