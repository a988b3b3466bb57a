#include "monitor/segment_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "monitor/flac_tags.h"
#include "output/pending_output.h"
#include "summary/bands.h"
#include "vorblin_version.h"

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
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

SNDFILE* openFlacForWriting(int fd, std::uint32_t rate, bool tagged) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = 1;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
  // Room for the tags in the metadata, filled in once it is written.
  if (file != nullptr && tagged) sf_set_string(file, SF_STR_COMMENT, FlacTagPlaceholder().c_str());
  return file;
}

// The names a file made for `wanted` may take, in order: NAME.flac,
// NAME-2.flac, NAME-3.flac, ...
std::string candidateName(const std::string& wanted, int n) {
  if (n == 1) return wanted;
  return wanted.substr(0, wanted.size() - 5) + "-" + std::to_string(n) + ".flac";
}

// True when both files decode to the same samples.
bool sameSamples(const std::string& a, const std::string& b) {
  SF_INFO ia{}, ib{};
  SNDFILE* fa = sf_open(a.c_str(), SFM_READ, &ia);
  SNDFILE* fb = fa ? sf_open(b.c_str(), SFM_READ, &ib) : nullptr;
  bool same = fa && fb && ia.channels == 1 && ib.channels == 1 && ia.samplerate == ib.samplerate;
  std::vector<short> ba(8192), bb(8192);
  while (same) {
    const sf_count_t na = sf_read_short(fa, ba.data(), 8192);
    sf_count_t nb = 0;
    // Read as many from b (a decoder may hand out fewer at a time).
    while (nb < std::max<sf_count_t>(na, 0)) {
      const sf_count_t n = sf_read_short(fb, bb.data() + nb, na - nb);
      if (n <= 0) break;
      nb += n;
    }
    if (na <= 0) {
      same = nb == 0 && sf_read_short(fb, bb.data(), 1) <= 0;
      break;
    }
    same = na == nb && std::equal(ba.begin(), ba.begin() + na, bb.begin());
  }
  if (fb) sf_close(fb);
  if (fa) sf_close(fa);
  return same;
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
  return SegmentPath(out, colony, utcMs, UtcDate(utcMs));
}

std::string SegmentPath(const std::string& out, const std::string& colony, std::int64_t utcMs,
                        const std::string& dayFolder) {
  return out + "/" + colony + "/" + dayFolder + "/" + colony + "_" + UtcStamp(utcMs) + ".flac";
}

std::string FreeSegmentPath(const std::string& wanted) {
  for (int n = 1;; ++n) {
    const std::string candidate = candidateName(wanted, n);
    if (!exists(candidate) && !exists(PartialPathFor(candidate))) return candidate;
  }
}

std::string PartialPathFor(const std::string& finalPath) {
  return finalPath.substr(0, finalPath.size() - 5) + ".partial.flac";
}

namespace {

// The segment name a temporary's name stands for, or "".
std::string segmentOfTemporary(const std::string& fileName) {
  std::string name;
  if (!IsPendingOutputName(fileName, &name)) {
    // Earlier versions: ".NAME.flac.part".
    if (fileName.size() <= 11 || fileName[0] != '.' || !endsWith(fileName, ".flac.part")) return {};
    name = fileName.substr(1, fileName.size() - 6);
  }
  // A recording's temporary, not that of a partial copy being made.
  if (!endsWith(name, ".flac") || name.find(".partial") != std::string::npos) return {};
  return name;
}

}  // namespace

bool IsTemporaryName(const std::string& fileName) { return !segmentOfTemporary(fileName).empty(); }

std::string FinalPathForTemporary(const std::string& temporaryPath) {
  return folderOf(temporaryPath) + "/" + segmentOfTemporary(nameOf(temporaryPath));
}

std::string EmptyPathFor(const std::string& finalPath) { return finalPath + ".empty"; }

bool CountDecodable(const std::string& path, std::uint64_t& samples) {
  samples = 0;
  SF_INFO info{};
  SNDFILE* in = sf_open(path.c_str(), SFM_READ, &info);
  if (in == nullptr) return false;
  std::vector<short> buffer(8192 * static_cast<std::size_t>(std::max(1, info.channels)));
  for (;;) {
    const sf_count_t frames = sf_readf_short(in, buffer.data(), 8192);
    if (frames <= 0) break;
    samples += static_cast<std::uint64_t>(frames);
  }
  sf_close(in);
  return true;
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
  struct stat st {};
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

const std::string& SegmentFile::temporaryPath() const {
  static const std::string none;
  return pending_ ? pending_->tempPath() : none;
}

bool SegmentFile::open(const std::string& finalPath, std::uint32_t rate, bool unnamed, std::vector<std::string> tags) {
  error_.clear();
  tags_ = std::move(tags);
  tagsPending_ = !tags_.empty();
  diskFull_ = false;
  final_ = finalPath;
  samples_ = 0;
  kept_ = 0;
  if (!MakeFolders(folderOf(finalPath))) {
    diskFull_ = errno == ENOSPC;
    error_ = folderOf(finalPath) + ": " + std::strerror(errno);
    return false;
  }
  try {
    // A recording's leftovers are for the recovery to keep, never removed
    // as stale.
    pending_ = std::make_unique<PendingOutput>(finalPath, unnamed, /*keepStale=*/!unnamed);
  } catch (const WriteError& e) {
    diskFull_ = errno == ENOSPC;
    error_ = e.what();
    return false;
  }
  // A full disk still takes a new, empty file: make sure of room for a
  // second of sound first, so that a retry on a disk that is still full
  // leaves nothing behind.
  const int fd = pending_->fd();
  const int e = ::posix_fallocate(fd, 0, static_cast<off_t>(rate) * 2);
  if (e != 0 && e != EOPNOTSUPP && e != EINVAL) {
    diskFull_ = e == ENOSPC || e == EDQUOT;
    error_ = pending_->tempPath() + ": " + std::strerror(e);
    pending_.reset();
    return false;
  }
  if (::ftruncate(fd, 0) != 0) {
    error_ = pending_->tempPath() + ": " + std::strerror(errno);
    pending_.reset();
    return false;
  }
  file_ = openFlacForWriting(fd, rate, tagsPending_);
  if (file_ == nullptr) {
    diskFull_ = errno == ENOSPC;
    error_ = pending_->tempPath() + ": " + sf_strerror(nullptr);
    pending_.reset();
    return false;
  }
  return true;
}

bool SegmentFile::write(const Sample* data, std::size_t count) {
  if (file_ == nullptr) return false;
  errno = 0;
  const sf_count_t written = sf_write_short(file_, data, static_cast<sf_count_t>(count));
  if (written > 0) samples_ += static_cast<std::uint64_t>(written);
  if (tagsPending_ && written > 0) writeTags();
  if (written != static_cast<sf_count_t>(count)) {
    const int e = errno;
    diskFull_ = e == ENOSPC || e == EDQUOT || e == 0;
    error_ = temporaryPath() + ": " + (e != 0 ? std::strerror(e) : sf_strerror(file_));
    return false;
  }
  return true;
}

void SegmentFile::writeTags() {
  const std::string result = WriteFlacComments(pending_->fd(), tags_);
  // Until the encoder has written its metadata, it is tried again.
  if (result != "not yet") tagsPending_ = false;
}

bool SegmentFile::closeEncoder() {
  errno = 0;
  const int closed = sf_close(file_);
  file_ = nullptr;
  if (closed == 0 && tagsPending_) writeTags();
  if (closed != 0) {
    error_ = temporaryPath() + ": " + sf_error_number(closed);
    return false;
  }
  // The encoder does not always report a final write that failed (a full
  // disk as it writes its last frames): the file must say it holds every
  // sample, and its last one must decode. A seek, not a whole decode.
  SF_INFO info{};
  SNDFILE* in = sf_open(temporaryPath().c_str(), SFM_READ, &info);
  bool whole = in != nullptr && info.frames == static_cast<sf_count_t>(samples_);
  if (whole && samples_ > 0) {
    short last = 0;
    whole = sf_seek(in, info.frames - 1, SEEK_SET) == info.frames - 1 && sf_read_short(in, &last, 1) == 1;
  }
  if (in != nullptr) sf_close(in);
  if (!whole) {
    error_ = temporaryPath() + ": the last frames did not reach the disk";
    return false;
  }
  return true;
}

std::string SegmentFile::complete() {
  if (file_ == nullptr) return {};
  if (!closeEncoder()) {
    // The last frames did not reach the disk: what did is kept as a
    // partial file, as after a write error, never thrown away.
    const std::string why = error_;
    const std::string partial = keepWhatDecodes();
    error_ = why + (partial.empty() ? std::string() : "; kept " + std::to_string(kept_) + " samples as " + partial);
    return {};
  }
  try {
    for (int n = 1;; ++n) {
      const std::string target = candidateName(final_, n);
      if (pending_->commitIfFree(target)) {
        pending_.reset();
        return target;
      }
    }
  } catch (const WriteError& e) {
    // The complete file stays under its temporary name, for the next start
    // to recover.
    error_ = e.what();
    pending_->leave();
    pending_.reset();
    return {};
  }
}

bool SegmentFile::completeAs(const std::string& path) {
  if (file_ != nullptr && !closeEncoder()) throw WriteError(error_);
  if (!pending_) throw WriteError("cannot write " + path + ": nothing to write");
  if (!pending_->commitIfFree(path)) return false;
  pending_.reset();
  return true;
}

std::string SegmentFile::abandon() {
  if (file_ == nullptr) return {};
  // The close may fail to write the last frames on a full disk; what made it
  // to the disk is still kept, and counted as it decodes.
  sf_close(file_);
  file_ = nullptr;
  return keepWhatDecodes();
}

std::string SegmentFile::keepWhatDecodes() {
  kept_ = 0;
  if (!pending_) return {};
  if (!CountDecodable(pending_->tempPath(), kept_) || kept_ == 0) {
    // No sample to keep: no empty file either.
    kept_ = 0;
    pending_.reset();
    return {};
  }
  const std::string wanted = PartialPathFor(final_);
  try {
    for (int n = 1;; ++n) {
      const std::string target =
          n == 1 ? wanted : wanted.substr(0, wanted.size() - 5) + "-" + std::to_string(n) + ".flac";
      if (pending_->commitIfFree(target)) {
        pending_.reset();
        return target;
      }
    }
  } catch (const WriteError& e) {
    // The temporary stays, for the next start to recover.
    error_ = e.what();
    pending_->leave();
    pending_.reset();
    return {};
  }
}

void SegmentFile::discard() {
  if (file_ != nullptr) sf_close(file_);
  file_ = nullptr;
  pending_.reset();
}

std::vector<std::string> SegmentTags(const std::string& colony, std::int64_t startUtcMs, std::uint32_t rate,
                                     const std::string& device) {
  return {"VORBLIN_COLONY=" + colony, "VORBLIN_START=" + FormatUtc(startUtcMs * 1000),
          "VORBLIN_RATE=" + std::to_string(rate), "VORBLIN_DEVICE=" + (device.empty() ? "default" : device),
          std::string("ENCODER=vorblin-monitor ") + VORBLIN_VERSION};
}

std::vector<Recovery> RecoverTemporaries(const std::string& out, const std::string& colony,
                                         const std::function<void(const char*)>& crashPoint) {
  const auto reach = [&](const char* point) {
    if (crashPoint) crashPoint(point);
  };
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
  std::sort(leftovers.begin(), leftovers.end());

  for (const std::string& leftover : leftovers) {
    Recovery r;
    r.temporary = leftover;
    const std::string segment = FinalPathForTemporary(leftover);
    SF_INFO info{};
    SNDFILE* in = sf_open(leftover.c_str(), SFM_READ, &info);
    SegmentFile copy;
    bool ok = true;
    if (in != nullptr) {
      // An unnamed copy: a power cut before it has its name leaves nothing.
      // The leftover's own tags, and that it was recovered.
      std::vector<std::string> tags;
      for (auto& tag : ReadFlacComments(leftover))
        if (tag.rfind("VORBLIN_", 0) == 0 || tag.rfind("ENCODER=", 0) == 0) tags.push_back(std::move(tag));
      tags.push_back("VORBLIN_RECOVERED=1");
      if (!copy.open(PartialPathFor(segment), static_cast<std::uint32_t>(info.samplerate), true, tags)) {
        sf_close(in);
        r.error = copy.error();
        results.push_back(r);
        continue;
      }
      // A file that was never closed says its length is unknown; read until
      // the decoder runs out of complete frames.
      std::vector<short> buffer(8192 * static_cast<std::size_t>(std::max(1, info.channels)));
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
    }
    if (!ok) {
      r.error = copy.error();
      copy.discard();  // the leftover stays for the next start
      results.push_back(r);
      continue;
    }
    if (in == nullptr) {
      // Undecodable, or not readable at all now (permissions, no descriptor
      // left): only the former is moved aside.
      const int fd = ::open(leftover.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        r.error = std::string("cannot be read: ") + std::strerror(errno);
        results.push_back(r);
        continue;
      }
      ::close(fd);
    }
    if (copy.samples() == 0) {
      // Nothing to keep (not even a decodable header): moved aside once, so
      // that it is neither lost nor found again at every start.
      copy.discard();
      const std::string aside = EmptyPathFor(segment);
      if (::rename(leftover.c_str(), aside.c_str()) != 0) {
        r.error = aside + ": " + std::strerror(errno);
      } else {
        SyncFolderOf(aside);
        r.aside = aside;
      }
      results.push_back(r);
      continue;
    }
    r.samples = copy.samples();
    try {
      const std::string wanted = PartialPathFor(segment);
      for (int n = 1; r.partial.empty(); ++n) {
        const std::string target =
            n == 1 ? wanted : wanted.substr(0, wanted.size() - 5) + "-" + std::to_string(n) + ".flac";
        if (exists(target)) {
          // An earlier recovery, cut short after naming its copy, already
          // holds exactly these samples: only the leftover is left to go.
          if (sameSamples(target, leftover)) {
            copy.discard();
            r.partial = target;
          }
          continue;
        }
        if (n == 1) reach("copied");
        if (copy.completeAs(target)) r.partial = target;
      }
      reach("named");
      ::unlink(leftover.c_str());
      SyncFolderOf(leftover);
    } catch (const WriteError& e) {
      r.partial.clear();
      r.error = e.what();
      copy.discard();
    }
    results.push_back(r);
  }
  return results;
}

}  // namespace vorblin::monitor
