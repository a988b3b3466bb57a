#pragma once
// Output files that appear whole or not at all: everything is written to a
// temporary file in the destination's folder, which commit() renames over the
// destination. Destroyed without a commit, the temporary is removed, so a
// failed run leaves neither a half-written file nor a stray temporary.

#include <stdexcept>
#include <string>

namespace vorblin {

// A file that cannot be created or written; what() is the reason.
class WriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PendingOutput {
 public:
  // Creates the temporary beside `finalPath`, with the permissions the
  // destination has (or, for a new file, 0666 less the umask). Throws
  // WriteError naming the destination when the folder is missing or not
  // writable.
  explicit PendingOutput(std::string finalPath);
  ~PendingOutput();
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  const std::string& finalPath() const { return final_; }
  const std::string& tempPath() const { return temp_; }

  // The temporary's open descriptor; -1 after closeDescriptor().
  int fd() const { return fd_; }
  // Closes the descriptor, for writers that open the temporary by name.
  // Throws WriteError when the close reports a write error.
  void closeDescriptor();

  // Closes the descriptor if still open and renames the temporary over the
  // destination. Throws WriteError on failure (the temporary is then removed).
  void commit();

 private:
  std::string final_;
  std::string temp_;
  int fd_ = -1;
  int slot_ = -1;  // in the list the signal handler removes
  bool committed_ = false;
};

// Makes SIGINT, SIGTERM and SIGHUP remove the temporaries of the outputs
// still pending before the program ends as the signal would end it, so that
// an interrupted run leaves no stray files. For the program's main().
void RemovePendingOutputsOnSignal();

// Writes all of [data, data + size) to fd; throws WriteError on failure.
void WriteAll(int fd, const char* data, std::size_t size);

// "strerror" text for errno value e.
std::string SystemReason(int e);

}  // namespace vorblin
