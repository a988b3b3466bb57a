#pragma once
// Output files that appear whole or not at all: everything is written to a
// temporary file in the destination's folder, which commit() puts in the
// destination's place, the file's contents synced to the disk first and the
// folder after, so that a power cut leaves either the old file or the whole
// new one. Destroyed without a commit, the temporary is removed, so a failed
// run leaves neither a half-written file nor a stray temporary, and the
// earlier file under the destination's name stays as it was.
//
// Every program writes its files through this one facility: the renderer's
// outputs, the window's export, the monitor's segments, timelines and status.
//
// On Linux the temporary is an unnamed file (O_TMPFILE) that has no name
// until commit() links it into the folder, so even a killed process leaves
// nothing behind. Where the file system cannot make one, the temporary is a
// hidden file named ".NAME.vorblin-tmp.XXXXXX" beside the destination; such
// names left by a killed run (older than this process) are removed when an
// output of the same name is next made in that folder.

#include <sys/types.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorblin {

// A file that cannot be created or written; what() is the reason.
class WriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PendingOutput {
 public:
  // Creates the temporary beside `finalPath`, with the permissions the
  // destination has (or, for a new file, 0666 less the umask; see
  // ProcessUmask) and, where allowed, its owner. Throws
  // WriteError naming the destination when the folder is missing or not
  // writable.
  // `unnamed` false makes a named temporary even where an unnamed one is
  // possible.
  // `keepStale`: leave the temporaries an earlier, killed run left for this
  // name (files that are recovered rather than removed, such as recordings).
  explicit PendingOutput(std::string finalPath, bool unnamed = true, bool keepStale = false);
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
  // and closes it: the contents are synced before, the folder after. Throws
  // WriteError on failure (the temporary is then removed and the earlier
  // file stays).
  void commit();

  // Like commit(), but under `path` (in the same folder) and only when no
  // file has that name: false, with nothing changed and the temporary still
  // pending, when the name is taken.
  bool commitIfFree(const std::string& path);

  // Gives up the temporary but leaves a named one where it is (for a
  // recovery at the next start); an unnamed one is gone.
  void leave();

  // Syncs what was written so far to the disk (for files that stay pending
  // for long). Throws WriteError.
  void sync();

 private:
  void syncContents();
  bool placeAt(const std::string& path, bool replace);

  std::string final_;
  std::string temp_;
  std::string dir_, base_;  // the destination's folder ("" or ending in '/') and name
  int fd_ = -1;
  bool unnamed_ = false;
  int slot_ = -1;  // in the list the signal handler removes
  bool committed_ = false;
};

// The temporary-name pattern: ".NAME.vorblin-tmp.XXXXXX" for the output NAME.
// True for such a name (the six characters mkstemp chose included); `name`,
// when given, gets the output's NAME.
bool IsPendingOutputName(std::string_view entry, std::string* name = nullptr);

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

// Replaces `path` with exactly `bytes`, whole or not at all (the earlier file
// stays when anything fails). Throws WriteError naming the path.
void WriteFileWhole(const std::string& path, std::string_view bytes);

// Syncs the folder that holds `path` (after a rename or link in it); false
// when the folder cannot be opened or synced.
bool SyncFolderOf(const std::string& path);

// The process's file-creation mask, learned once without changing it (from
// /proc/self/status, or, where that is missing, read before main() while
// the process has one thread), so that threads creating files at the same
// time never see a mask of 0 that another thread set to read it.
mode_t ProcessUmask();

// "strerror" text for errno value e.
std::string SystemReason(int e);

}  // namespace vorblin
