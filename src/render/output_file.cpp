/*
 * Builds an output under a temporary name and puts it in place with one rename, so the destination
 * keeps its old content until commit(). The constructor creates the temporary, the caller fills it
 * through the descriptor or by name, and commit() closes and renames it. Without a successful
 * commit the destructor removes the temporary.
 */
#include "render/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vorblin {

std::string SystemReason(int e) { return std::strerror(e); }

PendingOutput::PendingOutput(std::string finalPath) : final_(std::move(finalPath)) {
  const std::size_t slash = final_.rfind('/');
  // The temporary sits beside its destination because rename() can't cross file systems:
  // "out/a.png" gives "out/.a.png.XXXXXX".
  const std::string dir = slash == std::string::npos ? std::string() : final_.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? final_ : final_.substr(slash + 1);
  if (base.empty()) throw WriteError("cannot write " + final_ + ": not a file name");
  // Keep the temporary's name within the usual 255-byte limit.
  if (base.size() > 200) base.resize(200);
  std::string pattern = dir + "." + base + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  // mkostemp writes the chosen name over the X's, so it needs a writable buffer ending in NUL.
  name.push_back('\0');
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) throw WriteError("cannot write " + final_ + ": " + SystemReason(errno));
  temp_.assign(name.data());

  // mkstemp makes the file private; give it the mode the destination would
  // get from an ordinary create, or the mode it already has.
  mode_t mode;
  struct stat st {};
  if (::stat(final_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  } else {
    // The mask can be read only by setting it, so it is put back at once. A mask of 022 gives mode
    // 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(fd_, mode);
}

PendingOutput::~PendingOutput() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void PendingOutput::closeDescriptor() {
  // Lets commit() follow an earlier closeDescriptor() call.
  if (fd_ < 0) return;
  const int r = ::close(fd_);
  // Cleared before the throw, so the destructor doesn't close the same number again.
  fd_ = -1;
  if (r != 0 && errno != EINTR) throw WriteError("cannot write " + final_ + ": " + SystemReason(errno));
}

void PendingOutput::commit() {
  closeDescriptor();
  if (::rename(temp_.c_str(), final_.c_str()) != 0)
    throw WriteError("cannot write " + final_ + ": " + SystemReason(errno));
  committed_ = true;
}

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw WriteError(SystemReason(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace vorblin
