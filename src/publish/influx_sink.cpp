// InfluxDB: band rows as vorblin_bands, events as vorblin_events, in line
// protocol, batched, through libcurl. A batch's cursors advance only after a
// 2xx answer. A batch refused as bad (400, 413, 422) is split in halves until
// the refused lines stand alone; those are logged, counted and skipped. Every
// other failure (no answer, 5xx, refused credentials, a missing database)
// sends the batch again after a back-off: the points are idempotent by time
// and tags, so a batch sent twice writes nothing twice.
#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "publish/feeds.h"
#include "publish/http.h"
#include "publish/messages.h"
#include "publish/sinks.h"

namespace vorblin::publish {

namespace {

struct Line {
  std::string text;
  Stream* stream;
  Cursor after;  // the stream's position after this line's row
};

std::string describe(const HttpResult& r) {
  if (r.status == 0) return r.error;
  std::string text = "HTTP " + std::to_string(r.status);
  if (!r.body.empty()) text += ": " + OneLine(r.body);
  return text;
}

}  // namespace

struct InfluxSink::Impl {
  const Options& options;
  Feeds feeds;
  Http http;
  std::vector<std::string> headers;
  std::uint64_t sent = 0, refused = 0;
  int failures = 0;

  explicit Impl(const Options& o) : options(o), feeds(o, "influx", false) {
    headers.push_back("Content-Type: text/plain; charset=utf-8");
    if (o.influxV2) headers.push_back("Authorization: Token " + o.influxToken);
  }

  HttpResult post(const std::string& body) {
    return http.post(options.influx, body, headers, options.influxV2 ? "" : options.influxUser, options.influxPassword,
                     options.caFile);
  }

  // Sends lines [b, e); true when every line was taken or refused as bad.
  bool send(const std::vector<Line>& lines, std::size_t b, std::size_t e, HttpResult& last) {
    std::string body;
    std::size_t count = 0, one = b;
    for (std::size_t i = b; i < e; ++i)
      if (!lines[i].text.empty()) {
        body += lines[i].text + '\n';
        ++count;
        one = i;
      }
    if (count == 0) return true;  // only rows skipped as unusable
    last = post(body);
    if (last.ok()) return true;
    if (!last.rowRefused()) return false;
    if (count == 1) {
      ++refused;
      LogLine("influx: " + lines[one].stream->key + " row of " + lines[one].after.file + " refused, skipped (" +
              describe(last) + ")");
      return true;
    }
    const std::size_t mid = b + (e - b) / 2;
    return send(lines, b, mid, last) && send(lines, mid, e, last);
  }

  void run(const std::atomic<bool>& stop) {
    std::vector<Line> lines;
    Row row;
    while (!stop) {
      feeds.rescan();
      lines.clear();
      // Up to a batch, shared fairly among the colonies.
      const std::size_t per =
          std::max<std::size_t>(1, options.batch / std::max<std::size_t>(1, feeds.colonies().size()));
      for (auto& c : feeds.colonies()) {
        for (Stream* s : {&c->bands, &c->events}) {
          std::size_t taken = 0;
          while (taken < per && lines.size() < static_cast<std::size_t>(options.batch) && s->reader->next(row)) {
            const auto text =
                s == &c->bands ? BandsLine(row, c->label, options.host) : EventLine(row, c->label, options.host);
            if (!text) {
              ++refused;
              LogLine("influx: " + s->key + " row of " + row.file + " has no usable values, skipped");
              lines.push_back({std::string(), s, s->reader->position()});
              continue;
            }
            lines.push_back({*text, s, s->reader->position()});
            ++taken;
          }
        }
      }
      if (lines.empty()) {
        feeds.flush(true);
        for (int i = 0; i < 4 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      HttpResult last;
      if (send(lines, 0, lines.size(), last)) {
        if (failures > 0) LogLine("influx: writing again");
        failures = 0;
        sent += lines.size();
        // Each stream's last line: one step of its cursor per request.
        std::map<Stream*, Cursor> ends;
        for (const Line& l : lines) ends[l.stream] = l.after;
        for (const auto& [stream, after] : ends) feeds.acked(*stream, after);
        feeds.flush(true);
        continue;
      }
      // Not taken: read these rows again after the back-off.
      for (auto& c : feeds.colonies()) {
        Feeds::rewind(c->bands);
        Feeds::rewind(c->events);
      }
      ++failures;
      const int wait = BackoffSeconds(failures);
      if (failures == 1 || wait == 60)
        LogLine("influx: cannot write (" + describe(last) + "); trying again in " + std::to_string(wait) + " s");
      feeds.flush(true);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
      while (!stop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    feeds.flush();
    LogLine("influx: " + std::to_string(sent) + " lines written, " + std::to_string(refused) + " refused");
  }
};

InfluxSink::InfluxSink(const Options& options) : impl_(std::make_unique<Impl>(options)) {}
InfluxSink::~InfluxSink() = default;

int InfluxSink::start(std::string& error) {
  if (!impl_->feeds.open(error)) {
    error = "--state: " + error;
    return kExitUsage;
  }
  // An empty write: checks the address, the credentials and the database.
  const HttpResult r = impl_->post("");
  if (r.ok()) return kExitOk;
  if (r.status == 0) {
    error = "influx: cannot reach " + impl_->options.influx + ": " + r.error;
    return kExitUnreachable;
  }
  if (r.status == 401 || r.status == 403) {
    error = std::string("influx: ") + (impl_->options.influxV2 ? "the token" : "the user name or password") +
            " was refused (" + describe(r) + ")";
    return kExitUsage;
  }
  if (r.status == 404) {
    error = "influx: no such database or bucket (" + describe(r) + ")";
    return kExitUsage;
  }
  error = "influx: " + impl_->options.influx + " answered " + describe(r);
  return r.status >= 500 ? kExitUnreachable : kExitUsage;
}

void InfluxSink::run(const std::atomic<bool>& stop) { impl_->run(stop); }

}  // namespace vorblin::publish
