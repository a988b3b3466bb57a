#include "monitor/segment_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace vorblin::monitor {

namespace {

std::tm utcParts(std::int64_t utcMs) {
  std::int64_t seconds = utcMs / 1000;
  if (utcMs % 1000 < 0) --seconds;  // floor for times before the epoch
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&t, &parts);
  return parts;
}

std::string format(std::int64_t utcMs, const char* pattern) {
  const std::tm parts = utcParts(utcMs);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, pattern, &parts);
  return std::string(text, n);
}

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Flushes a file's contents to the disk, so that a rename that follows it
// never names a file whose data a power cut could still lose.
bool syncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// `path` with "-N" before ".flac" for the first N >= 2 that is free, or
// `path` itself when it is free.
std::string freeName(const std::string& path) {
  if (!exists(path)) return path;
  const std::string stem = path.substr(0, path.size() - 5);  // without ".flac"
  for (int n = 2;; ++n) {
    const std::string candidate = stem + "-" + std::to_string(n) + ".flac";
    if (!exists(candidate)) return candidate;
  }
}

SNDFILE* openFlacForWriting(const std::string& path, std::uint32_t rate) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = 1;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  return sf_open(path.c_str(), SFM_WRITE, &info);
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string UtcDate(std::int64_t utcMs) { return format(utcMs, "%Y-%m-%d"); }
std::string UtcStamp(std::int64_t utcMs) { return format(utcMs, "%Y-%m-%dT%H-%M-%SZ"); }

std::string Rfc3339(std::int64_t utcMs) {
  std::int64_t ms = utcMs % 1000;
  if (ms < 0) ms += 1000;
  if (ms == 0) return format(utcMs, "%Y-%m-%dT%H:%M:%SZ");
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(ms));
  return format(utcMs, "%Y-%m-%dT%H:%M:%S") + fraction + "Z";
}

std::string SegmentPath(const std::string& out, const std::string& colony, std::int64_t utcMs) {
  return out + "/" + colony + "/" + UtcDate(utcMs) + "/" + colony + "_" + UtcStamp(utcMs) + ".flac";
}

std::string PartialPathFor(const std::string& finalPath) {
  return finalPath.substr(0, finalPath.size() - 5) + ".partial.flac";
}

std::string TemporaryPathFor(const std::string& finalPath) {
  return folderOf(finalPath) + "/." + nameOf(finalPath) + ".part";
}

bool IsTemporaryName(const std::string& fileName) {
  return fileName.size() > 11 && fileName[0] == '.' && endsWith(fileName, ".flac.part");
}

std::string FinalPathForTemporary(const std::string& temporaryPath) {
  const std::string name = nameOf(temporaryPath);
  return folderOf(temporaryPath) + "/" + name.substr(1, name.size() - 6);
}

bool MakeFolders(const std::string& path) {
  std::string partial;
  std::size_t from = 0;
  while (from <= path.size()) {
    const auto slash = path.find('/', from);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    partial = path.substr(0, end);
    from = end + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

SegmentFile::~SegmentFile() {
  if (file_ != nullptr) abandon();
}

bool SegmentFile::open(const std::string& finalPath, std::uint32_t rate) {
  error_.clear();
  final_ = finalPath;
  temp_ = TemporaryPathFor(finalPath);
  samples_ = 0;
  if (!MakeFolders(folderOf(finalPath))) {
    error_ = folderOf(finalPath) + ": " + std::strerror(errno);
    return false;
  }
  file_ = openFlacForWriting(temp_, rate);
  if (file_ == nullptr) {
    error_ = temp_ + ": " + sf_strerror(nullptr);
    ::unlink(temp_.c_str());
    return false;
  }
  return true;
}

bool SegmentFile::write(const Sample* data, std::size_t count) {
  if (file_ == nullptr) return false;
  errno = 0;
  const sf_count_t written = sf_write_short(file_, data, static_cast<sf_count_t>(count));
  if (written > 0) samples_ += static_cast<std::uint64_t>(written);
  if (written != static_cast<sf_count_t>(count)) {
    const int e = errno;
    error_ = temp_ + ": " + (e != 0 ? std::strerror(e) : sf_strerror(file_));
    return false;
  }
  return true;
}

std::string SegmentFile::finish(const std::string& wanted) {
  errno = 0;
  const int closed = sf_close(file_);
  file_ = nullptr;
  if (closed != 0) {
    error_ = temp_ + ": " + sf_error_number(closed);
    return {};
  }
  if (!syncFile(temp_)) {
    error_ = temp_ + ": " + std::strerror(errno);
    return {};
  }
  const std::string target = freeName(wanted);
  if (::rename(temp_.c_str(), target.c_str()) != 0) {
    error_ = target + ": " + std::strerror(errno);
    return {};
  }
  syncFolder(folderOf(target));
  return target;
}

std::string SegmentFile::complete() {
  if (file_ == nullptr) return {};
  return finish(final_);
}

std::string SegmentFile::abandon() {
  if (file_ == nullptr) return {};
  // The close may fail to write the last frames on a full disk; what made it
  // to the disk is still kept.
  sf_close(file_);
  file_ = nullptr;
  const std::string target = freeName(PartialPathFor(final_));
  if (::rename(temp_.c_str(), target.c_str()) != 0) {
    error_ = target + ": " + std::strerror(errno);
    return {};
  }
  return target;
}

void SegmentFile::discard() {
  if (file_ == nullptr) return;
  sf_close(file_);
  file_ = nullptr;
  ::unlink(temp_.c_str());
}

std::vector<Recovery> RecoverTemporaries(const std::string& out, const std::string& colony) {
  std::vector<Recovery> results;
  const std::string base = out + "/" + colony;
  DIR* days = ::opendir(base.c_str());
  if (days == nullptr) return results;
  std::vector<std::string> leftovers;
  while (const dirent* day = ::readdir(days)) {
    if (day->d_name[0] == '.') continue;
    const std::string folder = base + "/" + day->d_name;
    DIR* files = ::opendir(folder.c_str());
    if (files == nullptr) continue;
    while (const dirent* file = ::readdir(files))
      if (IsTemporaryName(file->d_name)) leftovers.push_back(folder + "/" + file->d_name);
    ::closedir(files);
  }
  ::closedir(days);

  for (const std::string& leftover : leftovers) {
    Recovery r;
    r.temporary = leftover;
    SF_INFO info{};
    SNDFILE* in = sf_open(leftover.c_str(), SFM_READ, &info);
    if (in == nullptr) {
      r.error = std::string("cannot be decoded: ") + sf_strerror(nullptr);
      results.push_back(r);
      continue;
    }
    const std::string partial = freeName(PartialPathFor(FinalPathForTemporary(leftover)));
    SegmentFile copy;
    if (!copy.open(partial, static_cast<std::uint32_t>(info.samplerate))) {
      sf_close(in);
      r.error = copy.error();
      results.push_back(r);
      continue;
    }
    // A file that was never closed says its length is unknown; read until
    // the decoder runs out of complete frames.
    std::vector<short> buffer(8192 * std::max(1, info.channels));
    bool ok = true;
    for (;;) {
      const sf_count_t frames = sf_readf_short(in, buffer.data(), 8192);
      if (frames <= 0) break;
      if (info.channels > 1)  // not written by us; keep the first channel
        for (sf_count_t i = 0; i < frames; ++i) buffer[i] = buffer[i * info.channels];
      if (!copy.write(buffer.data(), static_cast<std::size_t>(frames))) {
        ok = false;
        break;
      }
    }
    sf_close(in);
    r.samples = copy.samples();
    if (!ok || r.samples == 0) {
      r.error = ok ? "holds no complete audio frame" : copy.error();
      copy.discard();  // nothing usable was made: the leftover stays as it is
      results.push_back(r);
      continue;
    }
    const std::string done = copy.complete();
    if (done.empty()) {
      r.error = copy.error();
    } else {
      r.partial = done;
      ::unlink(leftover.c_str());
    }
    results.push_back(r);
  }
  return results;
}

}  // namespace vorblin::monitor
