#include "summary/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace vorblin {
namespace {

constexpr char kTempMark[] = ".vorblin-tmp.";

// When this process started: temporaries of our naming that were last
// changed before it belong to a run that was killed.
const std::time_t kRunStart = std::time(nullptr);

// The temporaries that a signal handler must remove. A slot is claimed by
// moving it from free (0) to busy (2), its path written, and only then marked
// in use (1); the mark is cleared before the path may change, so the handler
// only ever sees complete paths.
constexpr int kSlots = 64;
char pendingPath[kSlots][PATH_MAX];
std::atomic<int> pendingUsed[kSlots];
static_assert(std::atomic<int>::is_always_lock_free);

int claimSlot(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (!pendingUsed[i].compare_exchange_strong(expected, 2)) continue;
    std::memcpy(pendingPath[i], path.c_str(), path.size() + 1);
    pendingUsed[i].store(1);
    return i;
  }
  return -1;
}

void releaseSlot(int slot) {
  if (slot >= 0) pendingUsed[slot].store(0);
}

extern "C" void removePendingAndDie(int sig) {
  for (int i = 0; i < kSlots; ++i)
    if (pendingUsed[i].load() == 1) ::unlink(pendingPath[i]);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// A named temporary beside the destination: "DIR.BASE.vorblin-tmp.XXXXXX".
int makeNamedTemporary(const std::string& dir, const std::string& base, std::string& path) {
  std::string pattern = dir + "." + base + kTempMark + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) path.assign(name.data());
  return fd;
}

bool procFdUsable() {
  static const bool usable = ::access("/proc/self/fd", X_OK) == 0;
  return usable;
}

}  // namespace

void RemovePendingOutputsOnSignal() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, removePendingAndDie);
}

std::string SystemReason(int e) { return std::strerror(e); }

void RemoveStaleTemporaries(const std::string& folder, const std::string& name) {
  const std::string prefix = "." + name + kTempMark;
  DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!d) return;
  const std::string dir = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  while (const dirent* e = ::readdir(d)) {
    const std::string entry = e->d_name;
    // Exactly our pattern: the prefix and six characters of mkstemp's.
    if (entry.size() != prefix.size() + 6 || entry.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st {};
    const std::string path = dir + entry;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < kRunStart) ::unlink(path.c_str());
  }
  ::closedir(d);
}

PendingOutput::PendingOutput(std::string finalPath, bool unnamed) : final_(std::move(finalPath)) {
  const std::size_t slash = final_.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : final_.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? final_ : final_.substr(slash + 1);
  if (base.empty()) throw WriteError("cannot write " + final_ + ": not a file name");
  // Keep a temporary's name within the usual 255-byte limit.
  if (base.size() > 200) base.resize(200);
  RemoveStaleTemporaries(dir, base);

  if (unnamed && procFdUsable()) {
    fd_ = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      unnamed_ = true;
      temp_ = "/proc/self/fd/" + std::to_string(fd_);
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      // The folder is missing or not writable: no other way will do better.
      throw WriteError("cannot write " + final_ + ": " + SystemReason(errno));
    }
  }
  if (!unnamed_) {
    fd_ = makeNamedTemporary(dir, base, temp_);
    if (fd_ < 0) throw WriteError("cannot write " + final_ + ": " + SystemReason(errno));
    slot_ = claimSlot(temp_);
  }
  base_ = base;
  dir_ = dir;

  // Give the file the mode the destination would get from an ordinary
  // create (mkstemp makes it private), or the mode it already has.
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
  if (!committed_ && !unnamed_ && !temp_.empty()) ::unlink(temp_.c_str());
  releaseSlot(slot_);
}

void PendingOutput::closeDescriptor() {
  if (fd_ < 0 || unnamed_) return;
  const int r = ::close(fd_);
  fd_ = -1;
  if (r != 0 && errno != EINTR) throw WriteError("cannot write " + final_ + ": " + SystemReason(errno));
}

void PendingOutput::commit() {
  if (unnamed_) {
    // Give the file a name: the destination itself when it does not exist
    // yet, else a hidden name that is then renamed over the destination
    // (a run killed in between leaves a name that the next run removes).
    const std::string proc = temp_;
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, final_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno != EEXIST) throw WriteError("cannot write " + final_ + ": " + SystemReason(errno));
      std::string named;
      for (int attempt = 0; named.empty(); ++attempt) {
        // mkstemp's name, freed again, then taken by the link: a name that
        // appears meanwhile makes the link fail and another name is tried.
        const int probe = makeNamedTemporary(dir_, base_, named);
        if (probe < 0) throw WriteError("cannot write " + final_ + ": " + SystemReason(errno));
        ::close(probe);
        ::unlink(named.c_str());
        slot_ = claimSlot(named);
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) != 0) {
          const int e = errno;
          releaseSlot(slot_);
          slot_ = -1;
          if (e != EEXIST || attempt > 100) throw WriteError("cannot write " + final_ + ": " + SystemReason(e));
          named.clear();
        }
      }
      if (::rename(named.c_str(), final_.c_str()) != 0) {
        const int e = errno;
        ::unlink(named.c_str());
        throw WriteError("cannot write " + final_ + ": " + SystemReason(e));
      }
      releaseSlot(slot_);
      slot_ = -1;
    }
    committed_ = true;
    const int r = ::close(fd_);
    fd_ = -1;
    if (r != 0 && errno != EINTR) throw WriteError("cannot write " + final_ + ": " + SystemReason(errno));
    return;
  }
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
