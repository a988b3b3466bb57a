/*
 * Keeps, for one destination, a reader and an acknowledged cursor for both streams of each colony
 * found on disk. After open, rescan adds new colonies and places their readers; the caller then
 * reads rows and reports delivery through acked, which hands the cursor to the store. save makes
 * the store persist its cursors, and dirty_ stays set until that succeeds, so a later flush tries
 * again.
 */
#include "publish/feeds.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <mutex>

#include "monitor/options.h"

namespace vorblin::publish {

namespace {
std::mutex logMutex;
}

void LogLine(const std::string& text) {
  // Held for the whole line, so messages from several threads do not mix.
  const std::lock_guard<std::mutex> lock(logMutex);
  std::cerr << "vorblin-publish: " << text << std::endl;
}

std::vector<std::string> FindColonies(const std::string& out, const std::set<std::string>& known) {
  std::vector<std::string> labels;
  DIR* d = opendir(out.c_str());
  if (!d) return labels;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (!monitor::IsValidColonyLabel(name)) continue;
    // A known colony stays listed without the stat calls and directory scans below, which keeps
    // repeated looks cheap.
    if (known.count(name) != 0) {
      labels.push_back(name);
      continue;
    }
    const std::string dir = out + "/" + name;
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (stat((dir + "/status.json").c_str(), &st) == 0 || !DatedFiles(dir, "bands").empty() ||
        !DatedFiles(dir, "events").empty())
      labels.push_back(name);
  }
  closedir(d);
  std::sort(labels.begin(), labels.end());
  return labels;
}

Feeds::Feeds(const Options& options, std::string destination, bool fromNow)
    : options_(options), store_(options.state + "/" + destination), fromNow_(fromNow) {}

bool Feeds::open(std::string& error) { return store_.open(error); }

void Feeds::rescan() {
  const auto now = std::chrono::steady_clock::now();
  // scanned_ lets the first look through whatever the clock reads, since scannedAt_ holds no real
  // time yet.
  if (scanned_ && now - scannedAt_ < std::chrono::seconds(1)) return;
  scanned_ = true;
  scannedAt_ = now;
  for (const auto& label : FindColonies(options_.out, known_)) {
    if (!known_.insert(label).second) continue;
    auto feed = std::make_unique<ColonyFeed>();
    feed->label = label;
    feed->dir = options_.out + "/" + label;
    for (auto [stream, kind] : {std::pair{&feed->bands, "bands"}, std::pair{&feed->events, "events"}}) {
      stream->key = label + "." + kind;
      stream->reader = std::make_unique<RowStream>(feed->dir, kind, std::chrono::milliseconds(1000));
      // A stored cursor wins over fromNow_, so a restart resumes after the last saved
      // acknowledgement instead of skipping to the end.
      if (const auto c = store_.load(stream->key)) {
        stream->acked = *c;
        stream->reader->seek(*c);
      } else if (fromNow_) {
        stream->reader->seekToEnd();
        stream->acked = stream->reader->position();
        // Once flushed, this lets a restart resume here even if no row was acknowledged in
        // between.
        store_.set(stream->key, stream->acked);
        dirty_ = true;
      }
    }
    colonies_.push_back(std::move(feed));
  }
  // A colony that appears later is new: all of it is news.
  fromNow_ = false;
}

void Feeds::save() {
  std::string error;
  // Tried again a second later at the earliest, and said once until it works:
  // the rows still go out, a restart would only send some again.
  savedAt_ = std::chrono::steady_clock::now();
  unsaved_ = 0;
  if (!store_.save(error)) {
    if (!saveFailing_) LogLine("cannot keep the cursors: " + error);
    saveFailing_ = true;
    return;
  }
  if (saveFailing_) LogLine("the cursors are kept again");
  saveFailing_ = false;
  dirty_ = false;
}

void Feeds::acked(Stream& s, const Cursor& c, bool now) {
  // A repeated cursor neither dirties the store nor counts towards kSaveEvery.
  if (c == s.acked) return;
  s.acked = c;
  store_.set(s.key, c);
  dirty_ = true;
  if (now || ++unsaved_ >= kSaveEvery || std::chrono::steady_clock::now() - savedAt_ >= std::chrono::seconds(1)) save();
}

void Feeds::flush(bool dueOnly) {
  if (dirty_ && (!dueOnly || std::chrono::steady_clock::now() - savedAt_ >= std::chrono::seconds(1))) save();
}

// Doubles from one second: 1 failure gives 1, 4 give 8, 6 give 32, and from 7 on it stays at 60,
// which also keeps the shift small.
int BackoffSeconds(int failures) {
  if (failures <= 0) return 0;
  if (failures > 6) return 60;
  return std::min(60, 1 << (failures - 1));
}

}  // namespace vorblin::publish
