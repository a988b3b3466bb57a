#include "summary/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vorblin {
namespace {

// The temporaries that a signal handler must remove. A slot's path is
// written before the slot is marked in use and the mark is cleared before
// the path may change, so the handler only ever sees complete paths.
constexpr int kSlots = 16;
char pendingPath[kSlots][PATH_MAX];
volatile std::sig_atomic_t pendingUsed[kSlots];

int claimSlot(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (pendingUsed[i]) continue;
    std::memcpy(pendingPath[i], path.c_str(), path.size() + 1);
    pendingUsed[i] = 1;
    return i;
  }
  return -1;
}

void releaseSlot(int slot) {
  if (slot >= 0) pendingUsed[slot] = 0;
}

extern "C" void removePendingAndDie(int sig) {
  for (int i = 0; i < kSlots; ++i)
    if (pendingUsed[i]) ::unlink(pendingPath[i]);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

void RemovePendingOutputsOnSignal() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, removePendingAndDie);
}

std::string SystemReason(int e) { return std::strerror(e); }

PendingOutput::PendingOutput(std::string finalPath) : final_(std::move(finalPath)) {
  const std::size_t slash = final_.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : final_.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? final_ : final_.substr(slash + 1);
  if (base.empty()) throw WriteError("cannot write " + final_ + ": not a file name");
  // Keep the temporary's name within the usual 255-byte limit.
  if (base.size() > 200) base.resize(200);
  std::string pattern = dir + "." + base + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) throw WriteError("cannot write " + final_ + ": " + SystemReason(errno));
  temp_.assign(name.data());
  slot_ = claimSlot(temp_);

  // mkstemp makes the file private; give it the mode the destination would
  // get from an ordinary create, or the mode it already has.
  mode_t mode;
  struct stat st {};
  if (::stat(final_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(fd_, mode);
}

PendingOutput::~PendingOutput() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
  releaseSlot(slot_);
}

void PendingOutput::closeDescriptor() {
  if (fd_ < 0) return;
  const int r = ::close(fd_);
  fd_ = -1;
  if (r != 0 && errno != EINTR) throw WriteError("cannot write " + final_ + ": " + SystemReason(errno));
}

void PendingOutput::commit() {
  closeDescriptor();
  if (::rename(temp_.c_str(), final_.c_str()) != 0)
    throw WriteError("cannot write " + final_ + ": " + SystemReason(errno));
  // Renamed: the temporary's name is gone and must not be removed any more.
  releaseSlot(slot_);
  slot_ = -1;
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
