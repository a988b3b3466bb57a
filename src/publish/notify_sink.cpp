// Notifications: an HTTP POST for each chosen event (plain text with a
// Title header, as ntfy takes it, or JSON), and one when a colony's band
// rows stop for longer than no-rows=DURATION while its monitor is not
// stopped. A colony there at the first start without a cursor starts at the
// end of its events: only what happens from then on is told; one that
// appears later is told from its first event. A notice answered with a
// 4xx is logged and skipped; any other failure is tried again after a
// back-off, and the cursor waits for it.
#include <sys/stat.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <map>
#include <thread>

#include "publish/feeds.h"
#include "publish/http.h"
#include "publish/messages.h"
#include "publish/sinks.h"

namespace vorblin::publish {

namespace {

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct NotifySink::Impl {
  struct Silence {
    std::int64_t lastRowMs = 0;  // mtime of the newest bands file
    bool told = false;
  };
  const Options& options;
  Feeds feeds;
  Http http;
  std::map<std::string, Silence> silences;
  std::uint64_t sent = 0, refused = 0;
  int failures = 0;

  explicit Impl(const Options& o) : options(o), feeds(o, "notify", true) {}

  // 1: sent, 0: refused (skip it), -1: not reached (try again).
  int post(const std::string& colony, const std::string& event, const std::string& message, std::int64_t utcMs) {
    const std::string title = "Vorblin " + options.host + ": colony " + colony;
    std::vector<std::string> headers;
    std::string body;
    if (options.notifyJson) {
      headers.push_back("Content-Type: application/json");
      body = NoticeJson(title, message, options.host, colony, event, utcMs);
    } else {
      headers.push_back("Content-Type: text/plain; charset=utf-8");
      headers.push_back("Title: " + title);
      headers.push_back("Tags: " + event);
      body = message;
    }
    const HttpResult r = http.post(options.notify, body, headers, "", "", options.caFile, 20);
    if (r.ok()) {
      ++sent;
      if (failures > 0) LogLine("notify: sending again");
      failures = 0;
      return 1;
    }
    if (r.status >= 400 && r.status < 500) {
      ++refused;
      LogLine("notify: '" + message + "' refused with HTTP " + std::to_string(r.status) + ": " + OneLine(r.body) +
              "; skipped");
      return 0;
    }
    ++failures;
    if (failures == 1 || BackoffSeconds(failures) == 60)
      LogLine("notify: cannot send (" + (r.status ? "HTTP " + std::to_string(r.status) : r.error) +
              "); trying again in " + std::to_string(BackoffSeconds(failures)) + " s");
    return -1;
  }

  bool monitorStopped(const ColonyFeed& c) {
    std::string text;
    if (!ReadSmallFile(c.dir + "/status.json", text)) return false;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text));
    return doc.isObject() && doc.object().value("state").toString() == "stopped";
  }

  // false when a notice could not be sent and should wait.
  bool pass() {
    Row row;
    for (auto& c : feeds.colonies()) {
      while (c->events.reader->next(row)) {
        const std::string* event = row.cell("event");
        const std::string* detail = row.cell("detail");
        if (event && options.notifyOn.count(*event) != 0) {
          const int r =
              post(c->label, *event, EventNotice(c->label, *event, detail ? *detail : "", row.utcMs), row.utcMs);
          if (r < 0) {
            Feeds::rewind(c->events);
            return false;
          }
        }
        feeds.acked(c->events, c->events.reader->position(), true);
      }
      if (options.noRowsMs == 0) continue;
      const auto files = DatedFiles(c->dir, "bands");
      if (files.empty()) continue;
      struct stat st {};
      if (stat((c->dir + "/" + files.back()).c_str(), &st) != 0) continue;
      const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      Silence& s = silences[c->label];
      if (mtime != s.lastRowMs) {
        s.lastRowMs = mtime;
        s.told = false;
      }
      if (!s.told && nowMs() - mtime > options.noRowsMs && !monitorStopped(*c)) {
        const int r = post(c->label, "no-rows", NoRowsNotice(c->label, mtime), nowMs());
        if (r < 0) return false;
        s.told = true;
      }
    }
    return true;
  }

  void run(const std::atomic<bool>& stop) {
    while (!stop) {
      feeds.rescan();
      const bool ok = pass();
      feeds.flush(true);
      const auto until =
          std::chrono::steady_clock::now() +
          (ok ? std::chrono::milliseconds(500) : std::chrono::milliseconds(1000 * BackoffSeconds(failures)));
      while (!stop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    feeds.flush();
    LogLine("notify: " + std::to_string(sent) + " notices sent, " + std::to_string(refused) + " refused");
  }
};

NotifySink::NotifySink(const Options& options) : impl_(std::make_unique<Impl>(options)) {}
NotifySink::~NotifySink() = default;

int NotifySink::start(std::string& error) {
  if (!impl_->feeds.open(error)) {
    error = "--state: " + error;
    return kExitUsage;
  }
  // The colonies' present ends, before anything new can be written.
  impl_->feeds.rescan();
  impl_->feeds.flush();
  return kExitOk;
}

void NotifySink::run(const std::atomic<bool>& stop) { impl_->run(stop); }

}  // namespace vorblin::publish
