#include "output/pending_output.h"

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
#include <fstream>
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

// The mask as /proc tells it, or -1.
int umaskFromProc() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    char* end = nullptr;
    const long mask = std::strtol(line.c_str() + 6, &end, 8);
    return end != line.c_str() + 6 && mask >= 0 && mask <= 0777 ? static_cast<int>(mask) : -1;
  }
  return -1;
}

// Read while the program is loaded, before main() and before any thread of
// it: the only moment when reading the mask by setting it is safe.
mode_t umaskAtLoad() {
  if (const int mask = umaskFromProc(); mask >= 0) return static_cast<mode_t>(mask);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}
const mode_t kUmaskAtLoad = umaskAtLoad();

bool procFdUsable() {
  static const bool usable = ::access("/proc/self/fd", X_OK) == 0;
  return usable;
}

}  // namespace

void RemovePendingOutputsOnSignal() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, removePendingAndDie);
}

std::string SystemReason(int e) { return std::strerror(e); }

mode_t ProcessUmask() {
  const int mask = umaskFromProc();
  return mask >= 0 ? static_cast<mode_t>(mask) : kUmaskAtLoad;
}

bool IsPendingOutputName(std::string_view entry, std::string* name) {
  // "." NAME ".vorblin-tmp." and six characters.
  const std::size_t mark = sizeof kTempMark - 1;
  if (entry.size() < 1 + 1 + mark + 6 || entry[0] != '.') return false;
  const std::size_t at = entry.size() - 6 - mark;
  if (entry.substr(at, mark) != kTempMark) return false;
  if (name != nullptr) name->assign(entry.substr(1, at - 1));
  return true;
}

bool SyncFolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? std::string("/")
                                                        : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;  // some file systems cannot sync a folder
  ::close(fd);
  return ok;
}

void RemoveStaleTemporaries(const std::string& folder, const std::string& name) {
  DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!d) return;
  const std::string dir = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  std::string of;
  while (const dirent* e = ::readdir(d)) {
    const std::string entry = e->d_name;
    // Exactly our pattern: the prefix and six characters of mkstemp's.
    if (!IsPendingOutputName(entry, &of) || of != name) continue;
    struct stat st {};
    const std::string path = dir + entry;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < kRunStart) ::unlink(path.c_str());
  }
  ::closedir(d);
}

PendingOutput::PendingOutput(std::string finalPath, bool unnamed, bool keepStale) : final_(std::move(finalPath)) {
  const std::size_t slash = final_.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : final_.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? final_ : final_.substr(slash + 1);
  if (base.empty()) throw WriteError("cannot write " + final_ + ": not a file name");
  // Keep a temporary's name within the usual 255-byte limit.
  if (base.size() > 200) base.resize(200);
  if (!keepStale) RemoveStaleTemporaries(dir, base);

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
  // create (mkstemp makes it private), or the mode and, where allowed, the
  // owner it already has. The mask is read, never set: setting it to read
  // it would let another thread's file be created with a mask of 0.
  mode_t mode;
  struct stat st {};
  if (::stat(final_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
    if (::fchown(fd_, st.st_uid, st.st_gid) != 0) {
      // Only the superuser may give a file away; the new file is the user's.
    }
  } else {
    mode = 0666 & ~ProcessUmask();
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

void PendingOutput::syncContents() {
  int fd = fd_;
  if (fd < 0) fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw WriteError("cannot write " + final_ + ": " + SystemReason(errno));
  const int r = ::fsync(fd);
  const int e = errno;
  if (fd != fd_) ::close(fd);
  if (r != 0 && e != EINVAL) throw WriteError("cannot write " + final_ + ": " + SystemReason(e));
}

void PendingOutput::sync() { syncContents(); }

void PendingOutput::leave() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  releaseSlot(slot_);
  slot_ = -1;
  if (!unnamed_) committed_ = true;  // the name stays
}

bool PendingOutput::placeAt(const std::string& path, bool replace) {
  if (committed_) throw WriteError("cannot write " + path + ": already written");
  // The contents reach the disk before any name does.
  syncContents();
  const auto fail = [&](int e) { throw WriteError("cannot write " + path + ": " + SystemReason(e)); };
  if (unnamed_) {
    // Give the file a name: the destination itself when it does not exist
    // yet, else a hidden name that is then renamed over the destination
    // (a run killed in between leaves a name that the next run removes).
    const std::string proc = temp_;
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno != EEXIST) fail(errno);
      if (!replace) return false;
      std::string named;
      for (int attempt = 0; named.empty(); ++attempt) {
        // mkstemp's name, freed again, then taken by the link: a name that
        // appears meanwhile makes the link fail and another name is tried.
        const int probe = makeNamedTemporary(dir_, base_, named);
        if (probe < 0) fail(errno);
        ::close(probe);
        ::unlink(named.c_str());
        slot_ = claimSlot(named);
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) != 0) {
          const int e = errno;
          releaseSlot(slot_);
          slot_ = -1;
          if (e != EEXIST || attempt > 100) fail(e);
          named.clear();
        }
      }
      if (::rename(named.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(named.c_str());
        releaseSlot(slot_);
        slot_ = -1;
        fail(e);
      }
      releaseSlot(slot_);
      slot_ = -1;
    }
    committed_ = true;
    const int r = ::close(fd_);
    fd_ = -1;
    if (r != 0 && errno != EINTR) fail(errno);
  } else {
    closeDescriptor();
    if (replace) {
      if (::rename(temp_.c_str(), path.c_str()) != 0) fail(errno);
    } else if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) return false;
      if (errno != EINVAL && errno != ENOSYS) fail(errno);
      // A file system without the flag: a link never replaces either.
      if (::link(temp_.c_str(), path.c_str()) != 0) {
        if (errno == EEXIST) return false;
        fail(errno);
      }
      ::unlink(temp_.c_str());
    }
    // Renamed: the temporary's name is gone and must not be removed any more.
    releaseSlot(slot_);
    slot_ = -1;
    committed_ = true;
  }
  if (!SyncFolderOf(path)) fail(errno);
  return true;
}

void PendingOutput::commit() { placeAt(final_, true); }

bool PendingOutput::commitIfFree(const std::string& path) { return placeAt(path, false); }

void WriteFileWhole(const std::string& path, std::string_view bytes) {
  PendingOutput out(path);
  try {
    WriteAll(out.fd(), bytes.data(), bytes.size());
  } catch (const WriteError& e) {
    throw WriteError("cannot write " + path + ": " + e.what());
  }
  out.commit();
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
