/*
 * Reads the rows of a folder's dated CSV files in order, across files, while they are still being
 * written. A RowStream keeps its place as a Cursor (file, offset, inode, time of the last row);
 * next reads on from there, opens files through openCurrent and passes to later ones through
 * moveToNextFile. CursorStore keeps such cursors by key in one text file, so that a later run can
 * seek to where it stopped. The offset counts only whole records already taken, which is what
 * makes a saved position fit to resume from.
 */
#include "publish/row_stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <tuple>

#include "output/pending_output.h"
#include "summary/civil_time.h"
#include "summary/csv.h"
#include "summary/start_time.h"

namespace vorblin::publish {

namespace {

// (date, part) of KIND-YYYY-MM-DD.csv (part 1) or KIND-YYYY-MM-DD-N.csv.
std::optional<std::pair<std::string, int>> datedName(const std::string& name, const std::string& kind) {
  // The 14 is ten characters of date and four of ".csv". For kind "bands",
  // "bands-2024-05-01-2.csv" gives ("2024-05-01", 2). Only the digits and dashes of the date are
  // checked, not the calendar, so the "0000-00-00" name made in seekToEnd passes too.
  const std::string head = kind + "-";
  if (name.rfind(head, 0) != 0 || name.size() < head.size() + 14) return std::nullopt;
  if (name.compare(name.size() - 4, 4, ".csv") != 0) return std::nullopt;
  const std::string middle = name.substr(head.size(), name.size() - head.size() - 4);
  const std::string date = middle.substr(0, 10);
  for (std::size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : !std::isdigit(static_cast<unsigned char>(date[i]))) return std::nullopt;
  }
  int part = 1;
  if (middle.size() > 10) {
    if (middle[10] != '-' || middle.size() == 11) return std::nullopt;
    const char* b = middle.data() + 11;
    const char* e = middle.data() + middle.size();
    const auto [end, ec] = std::from_chars(b, e, part);
    // A written part 1 is refused, because the name without a number already stands for it.
    if (ec != std::errc() || end != e || part < 2) return std::nullopt;
  }
  return std::make_pair(date, part);
}

// Appends the result of one read of at most "most" bytes, starting at file offset "at". False
// means the end of the file or an error, so callers loop until then. The text is cut back to what
// really came.
bool preadAll(int fd, std::uint64_t at, std::string& into, std::size_t most) {
  const std::size_t old = into.size();
  into.resize(old + most);
  ssize_t n;
  do {
    n = pread(fd, into.data() + old, most, static_cast<off_t>(at));
  } while (n < 0 && errno == EINTR);
  into.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
  return n > 0;
}

}  // namespace

std::string FormatCursor(const Cursor& c) {
  std::ostringstream out;
  out << c.file << ' ' << c.offset << ' ' << c.inode << ' ' << c.lastMs << '\n';
  return out.str();
}

// Wants exactly four fields; a missing or an additional one makes the line damaged. "-" stands for
// an empty file name, which would otherwise leave a field out.
std::optional<Cursor> ParseCursor(const std::string& text) {
  std::istringstream in(text);
  Cursor c;
  std::string rest;
  if (!(in >> c.file >> c.offset >> c.inode >> c.lastMs) || (in >> rest)) return std::nullopt;
  if (c.file == "-") c.file.clear();
  return c;
}

bool CursorStore::open(std::string& error) {
  std::string path;
  std::stringstream parts(dir_);
  std::string part;
  if (!dir_.empty() && dir_[0] == '/') path = "/";
  // Makes each missing folder on the way: "/a/b" tries "/a/" and then "/a/b/". One that is already
  // there is fine.
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    path += part + "/";
    if (mkdir(path.c_str(), 0750) != 0 && errno != EEXIST) {
      error = "cannot make '" + path + "': " + std::strerror(errno);
      return false;
    }
  }
  if (access(dir_.c_str(), W_OK) != 0) {
    error = "'" + dir_ + "' is not writable: " + std::strerror(errno);
    return false;
  }
  cursors_.clear();
  const int fd = ::open((dir_ + "/cursors").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // none yet
  std::string text;
  while (preadAll(fd, text.size(), text, 65536)) {
  }
  ::close(fd);
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    const auto space = line.find(' ');
    const auto c = space == std::string::npos ? std::nullopt : ParseCursor(line.substr(space + 1));
    // A damaged line stops the start. Passing over it would lose that cursor without a word, and
    // with it the place to go on from.
    if (!c) {
      error = "'" + dir_ + "/cursors' line " + std::to_string(number) + " is damaged";
      return false;
    }
    // The key ends at the first space, so keys must not contain one.
    cursors_[line.substr(0, space)] = *c;
  }
  return true;
}

std::optional<Cursor> CursorStore::load(const std::string& key) const {
  const auto it = cursors_.find(key);
  if (it == cursors_.end()) return std::nullopt;
  return it->second;
}

// Writes all cursors anew each time. A short write is thrown as an error too, so commit is reached
// only with the full text written.
bool CursorStore::save(std::string& error) const {
  std::string text;
  for (const auto& [key, c] : cursors_) {
    Cursor written = c;
    if (written.file.empty()) written.file = "-";
    text += key + ' ' + FormatCursor(written);
  }
  try {
    PendingOutput out(dir_ + "/cursors");
    if (::write(out.fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw WriteError("cannot write '" + dir_ + "/cursors': " + std::strerror(errno));
    out.commit();
  } catch (const WriteError& e) {
    error = e.what();
    return false;
  }
  return true;
}

// The pointer leads into this row's cells and is valid only as long as they are unchanged. Null
// means the column is not there; an empty cell gives a pointer to an empty string.
const std::string* Row::cell(const std::string& name) const {
  if (!header) return nullptr;
  for (std::size_t i = 0; i < header->size() && i < cells.size(); ++i)
    if ((*header)[i] == name) return &cells[i];
  return nullptr;
}

std::vector<std::string> DatedFiles(const std::string& dir, const std::string& kind) {
  std::vector<std::tuple<std::string, int, std::string>> found;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (const auto key = datedName(name, kind)) found.emplace_back(key->first, key->second, name);
    }
    closedir(d);
  }
  // Sorts by date and then by part as a number, so part 10 comes after part 2, which plain name
  // order would turn round. A folder that cannot be opened gives an empty list.
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& f : found) names.push_back(std::get<2>(f));
  return names;
}

RowStream::RowStream(std::string dir, std::string kind, std::chrono::milliseconds recheck)
    : dir_(std::move(dir)), kind_(std::move(kind)), recheck_(recheck) {}

RowStream::~RowStream() { close(); }

// Leaves pos_ alone: the bytes read ahead are dropped, and the next openCurrent continues from
// pos_.offset.
void RowStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
  header_.reset();
}

void RowStream::seek(const Cursor& c) {
  close();
  pos_ = c;
  skipUpToMs_ = std::numeric_limits<std::int64_t>::min();
}

void RowStream::seekToEnd() {
  close();
  const auto files = DatedFiles(dir_, kind_);
  pos_ = Cursor{};
  if (files.empty()) {
    // Whatever appears from now on is new; an empty name would start at the
    // oldest file, so name one that sorts before every dated file.
    pos_.file = kind_ + "-0000-00-00.csv";
    return;
  }
  pos_.file = files.back();
  struct stat st {};
  if (stat((dir_ + "/" + pos_.file).c_str(), &st) == 0) {
    pos_.offset = static_cast<std::uint64_t>(st.st_size);
    pos_.inode = st.st_ino;
  }
}

bool RowStream::moveToNextFile() {
  const auto files = DatedFiles(dir_, kind_);
  const auto current = datedName(pos_.file, kind_);
  for (const auto& name : files) {
    const auto key = datedName(name, kind_);
    // A name that is not dated, such as an empty one, is followed by the oldest file.
    if (!current || *key > *current) {
      close();
      pos_.file = name;
      pos_.offset = 0;
      pos_.inode = 0;
      return true;
    }
  }
  return false;
}

bool RowStream::openCurrent() {
  if (fd_ >= 0) return true;
  if (pos_.file.empty()) {
    const auto files = DatedFiles(dir_, kind_);
    if (files.empty()) return false;
    pos_.file = files.front();
    pos_.offset = 0;
    pos_.inode = 0;
  }
  int fd = ::open((dir_ + "/" + pos_.file).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Gone (or never there): on with the first file after it.
    if (!moveToNextFile()) return false;
    fd = ::open((dir_ + "/" + pos_.file).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
  }
  struct stat st {};
  fstat(fd, &st);
  // Inode 0 means not known yet, so a fresh position is not taken for a replaced file.
  const bool replaced = pos_.inode != 0 && pos_.inode != static_cast<std::uint64_t>(st.st_ino);
  if (replaced || static_cast<std::uint64_t>(st.st_size) < pos_.offset) {
    pos_.offset = 0;
    // The new file may repeat rows already given out. It is read from the top, and rows up to the
    // last time given are passed over: after 5000, rows at 4000 and 5000 are skipped and 6000 is
    // returned.
    skipUpToMs_ = pos_.lastMs;
  }
  // The header: the file's first record.
  std::string head;
  std::vector<std::string> cells;
  std::size_t n = 0;
  // ReadCsvRecord gives 0 while the record is incomplete, so more is read, up to about 64 KiB. fd_
  // is set only after this loop, so an open stream has its header.
  while ((n = ReadCsvRecord(head, cells)) == 0) {
    if (!preadAll(fd, head.size(), head, 4096) || head.size() > 65536) {
      ::close(fd);
      // Not written yet; or never, when a later file has begun.
      return moveToNextFile() && openCurrent();
    }
  }
  pos_.inode = static_cast<std::uint64_t>(st.st_ino);
  // A start at offset 0 moves past the header, so that it is not returned as a row.
  if (pos_.offset < n) pos_.offset = n;
  header_ = std::make_shared<const std::vector<std::string>>(std::move(cells));
  fd_ = fd;
  buffer_.clear();
  return true;
}

bool RowStream::next(Row& row) {
  // Limits the work of one call when very many rows are skipped or malformed.
  for (int guard = 0; guard < 1000000; ++guard) {
    if (!openCurrent()) return false;
    std::vector<std::string> cells;
    if (const std::size_t n = ReadCsvRecord(buffer_, cells); n > 0) {
      buffer_.erase(0, n);
      // pos_.offset is the file offset of the first byte in buffer_, so both must move by the same
      // amount. Reading on therefore starts at offset plus buffer size.
      pos_.offset += n;
      std::optional<std::int64_t> utcMs;
      const auto& header = *header_;
      for (std::size_t i = 0; i < header.size() && i < cells.size(); ++i)
        if (header[i] == "utc")
          if (const auto micros = ParseRfc3339(cells[i])) utcMs = FloorDiv(*micros, 1000);
      // Such a row is counted and passed, with the offset already beyond it, so it cannot hold up
      // the stream.
      if (cells.size() != header.size() || !utcMs) {
        ++malformed_;
        continue;
      }
      if (*utcMs <= skipUpToMs_) continue;
      pos_.lastMs = *utcMs;
      row.file = pos_.file;
      row.header = header_;
      row.cells = std::move(cells);
      row.utcMs = *utcMs;
      return true;
    }
    if (preadAll(fd_, pos_.offset + buffer_.size(), buffer_, 65536)) continue;
    // At the end of the file: has it been replaced or removed, or has a
    // later file begun?
    const auto at = std::chrono::steady_clock::now();
    // Spares the folder a look at every end of file; a recheck of 0 looks each time.
    if (recheck_.count() > 0 && at - checkedAt_ < recheck_) return false;
    checkedAt_ = at;
    struct stat now {};
    const bool gone = stat((dir_ + "/" + pos_.file).c_str(), &now) != 0;
    // The open descriptor still shows the old file, so the new one under the same name is opened
    // from its start.
    if (!gone && static_cast<std::uint64_t>(now.st_ino) != pos_.inode) {
      close();
      pos_.offset = 0;
      pos_.inode = 0;
      skipUpToMs_ = pos_.lastMs;
      continue;
    }
    const std::string current = pos_.file;
    const Cursor before = pos_;
    // Taken now, because moveToNextFile closes the stream and empties the buffer.
    const std::size_t unfinished = buffer_.size();  // bytes of a row never ended
    if (!moveToNextFile()) return false;
    // A row may have come to the old file just before the new one began.
    const int old = ::open((dir_ + "/" + current).c_str(), O_RDONLY | O_CLOEXEC);
    if (old >= 0) {
      struct stat st {};
      fstat(old, &st);
      ::close(old);
      // Compares the size with all bytes seen: with offset 900 and 20 unfinished bytes, a size of
      // 960 means 40 new ones, so the stream returns to 900 and reads them before moving on.
      if (static_cast<std::uint64_t>(st.st_ino) == before.inode &&
          static_cast<std::uint64_t>(st.st_size) > before.offset + unfinished) {
        close();
        pos_ = before;
        continue;
      }
    }
    if (unfinished > 0) ++malformed_;  // the old file's unfinished last row
  }
  return false;
}

// Bytes waiting in buffer_ are not counted, so seeking here later reads them again.
Cursor RowStream::position() const { return pos_; }

}  // namespace vorblin::publish
