#pragma once
// Messages that decoding libraries print straight to stderr, such as
// mpg123's "Warning: Xing stream size off by more than 1%": caught through
// a pipe in place of descriptor 2 and passed on line by line with the
// program's name and the input being read before them
// ("vorblin-render: hive.mp3: Warning: ..."), or "decoder" when several
// inputs are being read at once. The program's own messages bypass the
// pipe. For main() only: tests run the renderer with their own streams.

#include <memory>
#include <ostream>
#include <string>

namespace vorblin {

class DecoderMessages {
 public:
  // Puts the pipe in place; `program` leads every passed-on line. When that
  // is impossible, stderr stays as it is.
  explicit DecoderMessages(std::string program);
  // Puts stderr back and passes on what is left.
  ~DecoderMessages();
  DecoderMessages(const DecoderMessages&) = delete;
  DecoderMessages& operator=(const DecoderMessages&) = delete;

  // The stream for the program's own messages: the real stderr.
  std::ostream& err();
  // Whether the real stderr is a terminal.
  bool terminal() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// While one lives, `input` is an input being read, named in the lines that
// DecoderMessages passes on.
class ReadingInput {
 public:
  explicit ReadingInput(std::string input);
  ~ReadingInput();
  ReadingInput(const ReadingInput&) = delete;
  ReadingInput& operator=(const ReadingInput&) = delete;

 private:
  std::string input_;
};

}  // namespace vorblin
