#pragma once
// Output files that appear whole or not at all: everything is written to a
// temporary file in the destination's folder, which commit() puts in the
// destination's place. Destroyed without a commit, the temporary is removed,
// so a failed run leaves neither a half-written file nor a stray temporary.
//
// On Linux the temporary is an unnamed file (O_TMPFILE) that has no name
// until commit() links it into the folder, so even a killed process leaves
// nothing behind. Where the file system cannot make one, the temporary is a
// hidden file named ".NAME.vorblin-tmp.XXXXXX" beside the destination; such
// names left by a killed run (older than this process) are removed when an
// output of the same name is next made in that folder.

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
  // `unnamed` false makes a named temporary even where an unnamed one is
  // possible.
  explicit PendingOutput(std::string finalPath, bool unnamed = true);
  ~PendingOutput();
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  const std::string& finalPath() const { return final_; }
  // A name by which writers can open the temporary: its hidden name, or
  // /proc/self/fd/N for an unnamed one.
  const std::string& tempPath() const { return temp_; }
  bool unnamed() const { return unnamed_; }

  // The temporary's open descriptor; -1 after closeDescriptor().
  int fd() const { return fd_; }
  // For writers that open the temporary by name: closes the descriptor of a
  // named temporary (an unnamed one keeps it, its only hold on the file).
  // Throws WriteError when the close reports a write error.
  void closeDescriptor();

  // Puts the temporary in the destination's place (replacing it in one step)
  // and closes it. Throws WriteError on failure (the temporary is then
  // removed).
  void commit();

 private:
  std::string final_;
  std::string temp_;
  std::string dir_, base_;  // the destination's folder ("" or ending in '/') and name
  int fd_ = -1;
  bool unnamed_ = false;
  int slot_ = -1;  // in the list the signal handler removes
  bool committed_ = false;
};

// Removes ".NAME.vorblin-tmp.XXXXXX" files in `folder` ("" for the current
// one) that were last changed before this process started: what a killed
// run left for the output NAME.
void RemoveStaleTemporaries(const std::string& folder, const std::string& name);

// Makes SIGINT, SIGTERM and SIGHUP remove the temporaries of the outputs
// still pending before the program ends as the signal would end it, so that
// an interrupted run leaves no stray files. For the program's main().
void RemovePendingOutputsOnSignal();

// Writes all of [data, data + size) to fd; throws WriteError on failure.
void WriteAll(int fd, const char* data, std::size_t size);

// "strerror" text for errno value e.
std::string SystemReason(int e);

}  // namespace vorblin
