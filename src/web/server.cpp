/*
 * Serves the pages, the JSON API, the metrics, the recordings and the live streams over HTTP with
 * libmicrohttpd, one thread per connection. Each request enters through accessHandler into
 * Impl::handle, which answers static files and the login first, then checks the token or session,
 * and only then routes to the methods that read the Store or the LiveHub. Most answers are built
 * as a Reply and leave through send; files and live streams queue their own responses. Connection
 * threads share the session list and the connection table, each under its own mutex. A watchdog
 * thread uses that table to cut off slow clients, and stop() has to end the live streams before it
 * stops the daemon.
 */
#include "web/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "web/assets.h"
#include "web/live.h"
#include "web/pages.h"
#include "web/store.h"

namespace vorblin::web {

namespace {

constexpr const char* kSessionCookie = "vorblin_session";
// Beyond this many sessions the oldest is forgotten, which bounds the memory that logins can take.
constexpr std::size_t kMaxSessions = 1000;
constexpr std::size_t kMaxLoginBody = 4096;
// Milliseconds of steady clock; watch() compares against it.
constexpr std::int64_t kHeaderDeadlineMs = 10'000;

// Returns the text with its surrounding quotes. Bytes above 0x7F pass unchanged, so UTF-8 text
// stays as it is.
std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char e[8];
          std::snprintf(e, sizeof e, "\\u%04x", u);
          out += e;
        } else if (c == '<') {
          out += "\\u003c";  // safe inside an HTML data block too
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// JSON has no NaN or infinity, so these become null. Others get two decimals: -42.346 gives
// -42.35.
std::string jsonNumber(double v) {
  if (!std::isfinite(v)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", v);
  return text;
}

// The Prometheus text format asks for these three escapes within a quoted label value.
std::string promLabel(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

bool constantTimeEqual(const std::string& a, const std::string& b) {
  // Length is not secret (the file's rule says how long a token is at least);
  // the content is compared without an early exit.
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  // Comparing only the common length keeps both reads in range; strings of unequal length have
  // already failed through diff.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Gives two hex digits per byte, so 32 bytes make 64 characters. The byte 0xAF becomes "af".
std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t got = 0;
  while (got < bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
    // again for what remains.
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static const char* const hex = "0123456789abcdef";
  std::string out;
  for (const char c : raw) {
    out += hex[static_cast<unsigned char>(c) >> 4];
    out += hex[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// Splits the path into its parts and sets bad when it must be refused. "/" gives no parts,
// "/colony/h1" and "/colony/h1/" both give two, and "/a//b" is bad because of the empty part in
// the middle.
std::vector<std::string> splitPath(const std::string& url, bool& bad) {
  std::vector<std::string> parts;
  bad = url.empty() || url[0] != '/';
  std::size_t start = 1;
  while (!bad && start <= url.size()) {
    const auto slash = url.find('/', start);
    const std::string part = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) {
      if (!part.empty()) parts.push_back(part);
      break;
    }
    if (part.empty() || part == "." || part == "..") bad = true;
    parts.push_back(part);
    start = slash + 1;
  }
  // The last part left the loop above unchecked, so this pass catches a path ending in "..", and
  // backslashes in any part.
  for (const auto& p : parts)
    if (p == "." || p == ".." || p.find('\\') != std::string::npos) bad = true;
  return parts;
}

// "cs" when the browser prefers Czech to English, "en" otherwise.
std::string chooseLanguage(const char* header) {
  if (header == nullptr) return "en";
  std::string best = "en";
  double bestQ = -1;
  std::string text = header;
  std::size_t pos = 0;
  int order = 0;
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(pos, comma - pos);
    pos = comma + 1;
    ++order;
    double q = 1;
    const auto semi = item.find(';');
    if (semi != std::string::npos) {
      const auto qpos = item.find("q=", semi);
      // Without a q the weight stays 1, as HTTP defines it.
      if (qpos != std::string::npos) q = std::atof(item.c_str() + qpos + 2);
      item = item.substr(0, semi);
    }
    item.erase(std::remove(item.begin(), item.end(), ' '), item.end());
    std::transform(item.begin(), item.end(), item.begin(), ::tolower);
    // Only the part before the dash counts, so "cs-CZ" is taken as "cs".
    const std::string lang = item.substr(0, item.find('-'));
    // The comparison is strict, so of equal weights the first in the header wins. "de, en;q=0.5,
    // cs;q=0.7" skips de, takes en at 0.5 and then cs at 0.7.
    if ((lang == "cs" || lang == "en") && q > bestQ) {
      best = lang;
      bestQ = q;
    }
    if (comma == text.size()) break;
  }
  return best;
}

// An answer held in memory, sent by send(). The defaults suit the API: status 200 and JSON.
struct Reply {
  unsigned status = MHD_HTTP_OK;
  std::string type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply jsonError(unsigned status, const std::string& message) {
  Reply r;
  r.status = status;
  r.body = "{\"error\":" + jsonString(message) + "}\n";
  return r;
}

// The state of one live response. libmicrohttpd carries the pointer to liveRead for each piece and
// to liveFree at the end, which deletes it. The hub is not owned and must outlive the response.
struct LiveStream {
  LiveHub* hub;
  std::string label;
  std::shared_ptr<Viewer> viewer;
  // The text being sent; offset counts how much of it has already gone out.
  std::string pending;
  std::size_t offset = 0;
};

// The form body of one login request, collected over several calls of handle and deleted by
// completed.
struct PostState {
  std::string body;
  bool tooBig = false;
};

}  // namespace

struct Server::Impl {
  Options options;
  // An empty token turns the login off, and an empty tlsCert means plain HTTP.
  std::string token, tlsCert, tlsKey;
  Log log;
  Store store;
  LiveHub hub;
  // Null whenever the server is not running; port() and stop() go by that.
  MHD_Daemon* daemon = nullptr;
  // Connections and since when each has been waiting for a whole request
  // (0 while one is being answered): a client that sends its request line
  // and headers slower than kHeaderDeadlineMs is cut off, however often it
  // sends a byte.
  struct Waiting {
    // Becomes -1 once the watchdog has shut the socket down, or when the library gave no
    // descriptor.
    int fd = -1;
    std::int64_t sinceMs = 0;
  };
  // Guards the connections map, which the connection callbacks change while the watchdog walks
  // through it.
  std::mutex connectionsMutex;
  std::map<MHD_Connection*, Waiting> connections;
  std::thread watchdog;
  std::atomic<bool> watching{false};
  std::mutex sessionsMutex;
  std::set<std::string> sessions;
  // The same ids as in sessions, oldest first, because the set does not know the order of arrival.
  // Both change together under sessionsMutex.
  std::deque<std::string> sessionOrder;

  // The store takes its folder from the member options, since o has been moved from by then;
  // options must stay declared before store.
  Impl(Options o, std::string t, std::string cert, std::string key, Log l)
      : options(std::move(o)),
        token(std::move(t)),
        tlsCert(std::move(cert)),
        tlsKey(std::move(key)),
        log(std::move(l)),
        store(options.out) {}

  bool authRequired() const { return !token.empty(); }

  // Either proof is enough: the token itself in a Bearer header, as scripts send it, or the cookie
  // of a session made by login().
  bool authorised(MHD_Connection* c) {
    if (!authRequired()) return true;
    if (const char* auth = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION)) {
      const std::string value = auth;
      if (value.rfind("Bearer ", 0) == 0 && constantTimeEqual(value.substr(7), token)) return true;
    }
    if (const char* cookie = MHD_lookup_connection_value(c, MHD_COOKIE_KIND, kSessionCookie)) {
      std::lock_guard lock(sessionsMutex);
      // The set's lookup compares whole random ids; an id that is not there
      // tells nothing about one that is.
      if (sessions.count(cookie) != 0) return true;
    }
    return false;
  }

  // Session ids live only in memory, so a restart of the server ends every login. With 1000
  // sessions open, the next one pushes out the first.
  std::string newSession() {
    std::string id = randomHex(32);
    std::lock_guard lock(sessionsMutex);
    sessions.insert(id);
    sessionOrder.push_back(id);
    while (sessionOrder.size() > kMaxSessions) {
      sessions.erase(sessionOrder.front());
      sessionOrder.pop_front();
    }
    return id;
  }

  static void addCommonHeaders(MHD_Response* response, const std::string& type) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str());
    // Scripts and styles may come only from this server's own URLs. Inline script in a template
    // would not run, which is why the pages get their strings as a data block.
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                            "media-src 'self'; connect-src 'self'; form-action 'self'; frame-ancestors 'none'; "
                            "base-uri 'none'");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(response, "Cross-Origin-Resource-Policy", "same-origin");
  }

  // Queues a Reply and gives up its own hold on the response. The body is copied, because the
  // Reply is usually a temporary that is gone before the bytes are sent.
  MHD_Result send(MHD_Connection* c, const Reply& reply) {
    MHD_Response* response =
        MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    addCommonHeaders(response, reply.type);
    // A Cache-Control set by the Reply wins; without one the answer must not be stored, as most of
    // them change with time or need a login.
    bool cache = false;
    for (const auto& [k, v] : reply.headers) {
      MHD_add_response_header(response, k.c_str(), v.c_str());
      if (k == "Cache-Control") cache = true;
    }
    if (!cache) MHD_add_response_header(response, "Cache-Control", "no-store");
    const MHD_Result result = MHD_queue_response(c, reply.status, response);
    // The queue holds its own reference, so the response lives until it has been sent.
    MHD_destroy_response(response);
    return result;
  }

  // --- pages and API ----------------------------------------------------------

  Reply page(const std::string& which, const std::string& lang, const std::string& label) {
    Reply r;
    r.type = "text/html; charset=utf-8";
    r.body = RenderPage(which, lang, label);
    return r;
  }

  // One colony's entry in the list. The caller passes the time in, so that all the entries are
  // judged against the same moment.
  std::string colonyJson(const std::string& label, std::int64_t now) {
    const ColonyStatus s = store.status(label, now);
    std::string json = "{\"colony\":" + jsonString(label) + ",\"state\":" + jsonString(s.shownState);
    json += ",\"monitor_state\":" + (s.present ? jsonString(s.state) : std::string("null"));
    json += ",\"updated\":" + (s.updatedMs > 0 ? jsonString(FormatUtcMs(s.updatedMs)) : std::string("null"));
    // Negative counts stand for unknown and become null, so that a true 0 can still be told apart.
    json += ",\"free_bytes\":" + (s.freeBytes >= 0 ? std::to_string(s.freeBytes) : std::string("null"));
    json += ",\"samples_lost_today\":" +
            (s.samplesLostToday >= 0 ? std::to_string(s.samplesLostToday) : std::string("null"));
    json += ",\"page\":" + jsonString("/colony/" + label);
    if (const auto latest = store.latestBands(label)) {
      json += ",\"latest\":{\"utc\":" + jsonString(FormatUtcMs(latest->utcMs)) + ",\"levels\":{";
      // The shorter of the two lists sets the end, so a row with fewer levels than names cannot be
      // read past its end.
      for (std::size_t i = 0; i < latest->names.size() && i < latest->levels.size(); ++i)
        json += (i ? "," : "") + jsonString(latest->names[i]) + ":" + jsonNumber(latest->levels[i]);
      json += "}}";
    } else {
      json += ",\"latest\":null";
    }
    const auto dates = store.dates(label);
    std::string timeline = "null", eventsJson = "[]";
    // Stops at the first date, in the store's order, that has a timeline; without one the field
    // stays null.
    for (const auto& d : dates)
      if (!store.timelinePath(label, d).empty()) {
        timeline = jsonString("/api/colonies/" + label + "/timeline?date=" + d);
        break;
      }
    if (!dates.empty()) {
      auto events = store.events(label, dates.front(), 5);
      eventsJson = eventsArray(events);
    }
    json += ",\"timeline\":" + timeline + ",\"last_events\":" + eventsJson + "}";
    return json;
  }

  static std::string eventsArray(const std::vector<Event>& events) {
    std::string json = "[";
    for (std::size_t i = 0; i < events.size(); ++i)
      json += std::string(i ? "," : "") + "{\"utc\":" + jsonString(events[i].utc) +
              ",\"event\":" + jsonString(events[i].event) + ",\"detail\":" + jsonString(events[i].detail) + "}";
    return json + "]";
  }

  Reply colonies() {
    const std::int64_t now = NowMs();
    std::string json = "[";
    bool first = true;
    for (const auto& label : store.colonies()) {
      json += (first ? "" : ",") + colonyJson(label, now);
      first = false;
    }
    Reply r;
    r.body = json + "]\n";
    return r;
  }

  // A colony whose monitor has left no status still gets a 200, with the short object below.
  Reply status(const std::string& label) {
    const ColonyStatus s = store.status(label, NowMs());
    Reply r;
    if (!s.present) {
      r.body = "{\"colony\":" + jsonString(label) + ",\"shown_state\":\"not-running\"}\n";
      return r;
    }
    // The monitor's object with the shown state added as its first field.
    std::string body = s.json;
    // Position 1 is just behind the opening brace, so s.json must be an object that starts with
    // one. "{}" has size 2 and gets no comma; {"a":1} becomes {"shown_state":"recording","a":1}
    // for a recording monitor.
    body.insert(1, "\"shown_state\":" + jsonString(s.shownState) + (body.size() > 2 ? "," : ""));
    r.body = body + "\n";
    return r;
  }

  // Answers with the levels between two times, thinned or grouped by the store according to
  // maxPoints. Each bad argument gets a 400 that names it.
  Reply bands(MHD_Connection* c, const std::string& label) {
    const char* from = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "from");
    const char* to = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "to");
    const char* points = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "points");
    const std::int64_t now = NowMs();
    std::int64_t toMs = now, fromMs = now - 86'400'000;
    if (to != nullptr) {
      const auto t = ParseUtc(to);
      if (!t) return jsonError(MHD_HTTP_BAD_REQUEST, "to: expected an RFC 3339 time");
      toMs = *t;
    }
    if (from != nullptr) {
      const auto t = ParseUtc(from);
      if (!t) return jsonError(MHD_HTTP_BAD_REQUEST, "from: expected an RFC 3339 time");
      fromMs = *t;
    } else {
      // Counted back from "to", not from now, so giving "to" alone yields the 24 hours before it:
      // 1,000,000,000 ms gives a start of 913,600,000 ms.
      fromMs = toMs - 86'400'000;
    }
    // Checked after both defaults are filled in, so a lone "from" in the future is refused here as
    // well.
    if (toMs <= fromMs) return jsonError(MHD_HTTP_BAD_REQUEST, "from must lie before to");
    // The LL matters: 400 days are 34,560,000,000 ms, more than a 32-bit int can hold.
    if (toMs - fromMs > 400LL * 86'400'000) return jsonError(MHD_HTTP_BAD_REQUEST, "at most 400 days at a time");
    std::size_t maxPoints = 1500;
    if (points != nullptr) {
      // Text that does not begin with a number gives 0 and is refused by the lower limit.
      const long n = std::atol(points);
      if (n < 2 || n > 20000) return jsonError(MHD_HTTP_BAD_REQUEST, "points: 2 to 20000");
      maxPoints = static_cast<std::size_t>(n);
    }
    const BandSeries s = store.bands(label, fromMs, toMs, maxPoints);
    std::string json = "{\"colony\":" + jsonString(label) + ",\"from\":" + jsonString(FormatUtcMs(fromMs)) +
                       ",\"to\":" + jsonString(FormatUtcMs(toMs)) + ",\"step_ms\":" + std::to_string(s.stepMs) +
                       ",\"bands\":[";
    for (std::size_t i = 0; i < s.names.size(); ++i) json += (i ? "," : "") + jsonString(s.names[i]);
    json += "],\"rows\":[";
    // Each row is an array with the time first and then one level per band, in the order of
    // "bands"; a level that is not finite appears as null.
    for (std::size_t p = 0; p < s.times.size(); ++p) {
      json += (p ? ",[" : "[") + std::to_string(s.times[p]);
      for (const double v : s.levels[p]) json += "," + jsonNumber(v);
      json += "]";
    }
    Reply r;
    r.body = json + "]}\n";
    return r;
  }

  // The day a request is about. Without an argument it is the first date the store lists, or today
  // in UTC when there is none. A malformed date returns nullopt and fills error, which the caller
  // must send instead of its own answer.
  std::optional<std::string> dateArgument(MHD_Connection* c, const std::string& label, Reply& error) {
    const char* date = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "date");
    if (date == nullptr) {
      const auto dates = store.dates(label);
      return dates.empty() ? UtcDate(NowMs()) : dates.front();
    }
    if (!IsDate(date)) {
      error = jsonError(MHD_HTTP_BAD_REQUEST, "date: expected YYYY-MM-DD");
      return std::nullopt;
    }
    return std::string(date);
  }

  Reply events(MHD_Connection* c, const std::string& label) {
    Reply error;
    const auto date = dateArgument(c, label, error);
    if (!date) return error;
    Reply r;
    r.body = "{\"colony\":" + jsonString(label) + ",\"date\":" + jsonString(*date) +
             ",\"events\":" + eventsArray(store.events(label, *date)) + "}\n";
    return r;
  }

  // Lists one day's recordings, each with the URL under which handle() serves it.
  Reply segments(MHD_Connection* c, const std::string& label) {
    Reply error;
    const auto date = dateArgument(c, label, error);
    if (!date) return error;
    std::string json = "{\"colony\":" + jsonString(label) + ",\"date\":" + jsonString(*date) + ",\"segments\":[";
    bool first = true;
    for (const Segment& s : store.segments(label, *date)) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.3f", s.seconds);
      // The URL must keep the form /files/LABEL/DATE/NAME that handle() splits into four parts.
      // Label and name are encoded, so a space or slash in them cannot change the path.
      json += std::string(first ? "" : ",") + "{\"name\":" + jsonString(s.name) +
              ",\"start\":" + (s.start.empty() ? "null" : jsonString(s.start)) + ",\"seconds\":" + seconds +
              ",\"bytes\":" + std::to_string(s.bytes) + ",\"rate\":" + std::to_string(s.rate) +
              ",\"url\":" + jsonString("/files/" + urlEncode(label) + "/" + s.date + "/" + urlEncode(s.name)) + "}";
      first = false;
    }
    Reply r;
    r.body = json + "]}\n";
    return r;
  }

  // Keeps the characters a URL may hold anywhere and writes all others byte by byte: a space
  // becomes %20, and "č", two bytes in UTF-8, becomes %C4%8D.
  static std::string urlEncode(const std::string& s) {
    std::string out;
    for (const char c : s) {
      const auto u = static_cast<unsigned char>(c);
      if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += c;
      } else {
        char e[4];
        std::snprintf(e, sizeof e, "%%%02X", u);
        out += e;
      }
    }
    return out;
  }

  // One pass fills two lists: all the dates, and those among them that have a timeline.
  Reply dates(const std::string& label) {
    std::string json = "{\"colony\":" + jsonString(label) + ",\"dates\":[";
    bool first = true;
    std::string timelines;
    for (const auto& d : store.dates(label)) {
      json += (first ? "" : ",") + jsonString(d);
      first = false;
      if (!store.timelinePath(label, d).empty()) timelines += (timelines.empty() ? "" : ",") + jsonString(d);
    }
    Reply r;
    r.body = json + "],\"timelines\":[" + timelines + "]}\n";
    return r;
  }

  // The text format wants all lines of one metric together below its HELP and TYPE lines, while
  // the loop goes colony by colony. So each metric collects in its own string, and they are joined
  // at the end.
  Reply metrics() {
    const std::int64_t now = NowMs();
    std::string m;
    const auto header = [](const char* name, const char* type, const char* help) {
      return std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    m += header("vorblin_colony_up", "gauge", "1 while the colony's monitor runs (status fresh, not stopped)");
    std::string state = header("vorblin_colony_state", "gauge", "The monitor's state, 1 for the current one");
    std::string lost = header("vorblin_samples_lost_today", "gauge", "Samples lost since local midnight");
    std::string today = header("vorblin_samples_today", "gauge", "Samples recorded since local midnight");
    std::string free = header("vorblin_free_bytes", "gauge", "Free space in the colony's folder");
    std::string band =
        header("vorblin_band_level_db", "gauge", "The latest band level row, in dB (0 dB: a full-scale sine)");
    std::string bandTime = header("vorblin_band_row_timestamp_seconds", "gauge", "UTC time of the latest band row");
    // Must hold every state that can be shown; one that is not listed would leave all the lines of
    // that colony at 0.
    static const char* const states[] = {"recording", "waiting", "no-device", "disk-full", "stopping", "not-running"};
    for (const auto& label : store.colonies()) {
      const ColonyStatus s = store.status(label, now);
      const std::string l = "colony=\"" + promLabel(label) + "\"";
      m += "vorblin_colony_up{" + l + "} " + (s.shownState == "not-running" ? "0" : "1") + "\n";
      // Every state gets a line, so a recording colony has 1 for "recording" and 0 for the other
      // five, and a graph can follow the changes.
      for (const char* st : states)
        state += "vorblin_colony_state{" + l + ",state=\"" + st + "\"} " + (s.shownState == st ? "1" : "0") + "\n";
      // An unknown count gives no line at all, so that it is not mistaken for 0.
      if (s.samplesLostToday >= 0)
        lost += "vorblin_samples_lost_today{" + l + "} " + std::to_string(s.samplesLostToday) + "\n";
      if (s.samplesToday >= 0) today += "vorblin_samples_today{" + l + "} " + std::to_string(s.samplesToday) + "\n";
      if (s.freeBytes >= 0) free += "vorblin_free_bytes{" + l + "} " + std::to_string(s.freeBytes) + "\n";
      if (const auto latest = store.latestBands(label)) {
        // Levels that are not finite are left out here, whereas the JSON answers show them as
        // null.
        for (std::size_t i = 0; i < latest->names.size() && i < latest->levels.size(); ++i)
          if (std::isfinite(latest->levels[i]))
            band += "vorblin_band_level_db{" + l + ",band=\"" + promLabel(latest->names[i]) + "\"} " +
                    jsonNumber(latest->levels[i]) + "\n";
        char t[32];
        // Prometheus counts time in seconds: 1500 ms becomes 1.500.
        std::snprintf(t, sizeof t, "%.3f", static_cast<double>(latest->utcMs) / 1000.0);
        bandTime += "vorblin_band_row_timestamp_seconds{" + l + "} " + t + "\n";
      }
    }
    m += state + lost + today + free + band + bandTime;
    // For metrics of the server itself, which have one value and no labels; it appends straight to
    // m.
    const auto single = [&](const char* name, const char* type, const char* help, std::uint64_t value) {
      m += header(name, type, help) + name + " " + std::to_string(value) + "\n";
    };
    single("vorblin_web_live_viewers", "gauge", "Live spectrogram streams open now", hub.viewers());
    single("vorblin_web_live_rows_painted_total", "counter", "Live rows painted", hub.rowsPainted());
    single("vorblin_web_live_batches_dropped_total", "counter", "Live batches a slow viewer did not take",
           hub.batchesDropped());
    Reply r;
    r.type = "text/plain; version=0.0.4; charset=utf-8";
    r.body = m;
    return r;
  }

  // Sends a file whole or, when asked with a Range header, one part of it, which lets an audio
  // player jump within a recording. A downloadName that is not empty makes the browser save the
  // file instead of showing it.
  MHD_Result sendFile(MHD_Connection* c, const std::string& path, const std::string& type,
                      const std::string& downloadName) {
    const int fd = OpenListed(path);
    if (fd < 0) return send(c, jsonError(MHD_HTTP_NOT_FOUND, "not found"));
    struct stat st {};
    ::fstat(fd, &st);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // Both ends are inclusive. The empty file is a case of its own, since size - 1 would wrap
    // around to a huge number.
    std::uint64_t first = 0, last = size == 0 ? 0 : size - 1;
    bool partial = false;
    if (const char* range = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_RANGE)) {
      std::string r = range;
      // Only one range is served. A list of ranges, another unit, or a range on an empty file ends
      // in the 416 below.
      bool ok = r.rfind("bytes=", 0) == 0 && r.find(',') == std::string::npos && size > 0;
      if (ok) {
        const std::string byteRange = r.substr(6);
        const auto dash = byteRange.find('-');
        ok = dash != std::string::npos;
        if (ok) {
          const std::string a = byteRange.substr(0, dash), b = byteRange.substr(dash + 1);
          // At most 18 digits, so std::stoull cannot overflow 64 bits and throw.
          auto digits = [](const std::string& s) {
            return !s.empty() && s.size() < 19 && std::all_of(s.begin(), s.end(), ::isdigit);
          };
          // "bytes=-200" asks for the last 200 bytes: of 1000 bytes, first becomes 800 and last
          // stays 999. Asking for more than the file has gives the whole file.
          if (a.empty()) {
            ok = digits(b) && std::stoull(b) > 0;
            if (ok) first = size - std::min<std::uint64_t>(size, std::stoull(b));
          } else {
            ok = digits(a) && (b.empty() || digits(b));
            if (ok) {
              // With 1000 bytes, "bytes=990-2000" is cut to 990-999, and "bytes=1000-" fails
              // because first lies behind last.
              first = std::stoull(a);
              if (!b.empty()) last = std::min<std::uint64_t>(last, std::stoull(b));
              ok = first <= last && first < size;
            }
          }
        }
      }
      if (!ok) {
        ::close(fd);
        // The Content-Range with a star tells the client the true size, so it can ask again within
        // it.
        Reply reply = jsonError(MHD_HTTP_RANGE_NOT_SATISFIABLE, "range not satisfiable");
        reply.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
        return send(c, reply);
      }
      partial = true;
    }
    // Plus one because last is included: 800 to 999 are 200 bytes.
    const std::uint64_t length = size == 0 ? 0 : last - first + 1;
    // From here the response owns the descriptor and closes it when it is destroyed; only when
    // creation fails must it be closed here.
    MHD_Response* response = MHD_create_response_from_fd_at_offset64(length, fd, first);
    if (response == nullptr) {
      ::close(fd);
      return send(c, jsonError(MHD_HTTP_INTERNAL_SERVER_ERROR, "cannot send the file"));
    }
    addCommonHeaders(response, type);
    MHD_add_response_header(response, "Accept-Ranges", "bytes");
    MHD_add_response_header(response, "Cache-Control", "private, max-age=60");
    if (partial) {
      const std::string cr = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
      MHD_add_response_header(response, "Content-Range", cr.c_str());
    }
    if (!downloadName.empty()) {
      // Anything but ASCII letters, digits, dot, dash and underscore becomes '_', so the name
      // cannot end the quoted header value: "hive 1.flac" turns into "hive_1.flac".
      std::string safe;
      for (const char ch : downloadName)
        safe += (std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '_') ? ch : '_';
      const std::string cd = "attachment; filename=\"" + safe + "\"";
      MHD_add_response_header(response, "Content-Disposition", cd.c_str());
    }
    const MHD_Result result = MHD_queue_response(c, partial ? MHD_HTTP_PARTIAL_CONTENT : MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
  }

  // Called by libmicrohttpd whenever it can send more. It may block in take(), because each
  // connection has its own thread. The stream position argument is ignored, as LiveStream keeps
  // its own.
  static ssize_t liveRead(void* cls, std::uint64_t, char* buf, std::size_t max) {
    auto* s = static_cast<LiveStream*>(cls);
    if (s->offset >= s->pending.size()) {
      s->pending = s->viewer->take(10'000);
      s->offset = 0;
      // An empty text means either a time-out or a closed viewer, and closed() tells them apart.
      // Only a closed one ends the stream.
      if (s->pending.empty()) {
        if (s->viewer->closed()) return MHD_CONTENT_READER_END_OF_STREAM;
        // A line starting with a colon is a comment in Server-Sent Events. The browser skips it,
        // but the connection does not fall silent when no rows come.
        s->pending = ": keep-alive\n\n";
      }
    }
    // A batch may be larger than the buffer and then goes out over several calls: 40000 bytes with
    // a 16384-byte buffer make pieces of 16384, 16384 and 7232.
    const std::size_t n = std::min(max, s->pending.size() - s->offset);
    std::memcpy(buf, s->pending.data() + s->offset, n);
    s->offset += n;
    return static_cast<ssize_t>(n);
  }

  // Runs when the response is destroyed, whichever side ended the stream, so the viewer is always
  // taken off the hub before its LiveStream goes.
  static void liveFree(void* cls) {
    auto* s = static_cast<LiveStream*>(cls);
    s->hub->unwatch(s->label, s->viewer);
    delete s;
  }

  MHD_Result live(MHD_Connection* c, const std::string& label) {
    // The first text sent is "retry: 2000", which tells the browser to reconnect two seconds after
    // a broken stream. The viewer is registered here and removed in liveFree.
    auto* stream = new LiveStream{&hub, label, hub.watch(label, store.livePath(label)), "retry: 2000\n\n", 0};
    // The length is unknown because the stream has no planned end; 16384 is the size of the buffer
    // given to liveRead.
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16384, &liveRead, stream, &liveFree);
    addCommonHeaders(response, "text/event-stream; charset=utf-8");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    // Asks a reverse proxy that knows this header to pass events on at once instead of collecting
    // them.
    MHD_add_response_header(response, "X-Accel-Buffering", "no");
    const MHD_Result result = MHD_queue_response(c, MHD_HTTP_OK, response);
    // Only drops this function's reference; the stream object stays until the queued response is
    // finished.
    MHD_destroy_response(response);
    return result;
  }

  // Answers the login form once its whole body is there. The right token leads to a new session
  // cookie and a redirect to the overview, a wrong one to the form again with a message.
  MHD_Result login(MHD_Connection* c, const std::string& method, const std::string& lang, PostState* post) {
    if (method != "POST") return send(c, page("login", lang, ""));
    if (post->tooBig) return send(c, jsonError(MHD_HTTP_CONTENT_TOO_LARGE, "too large"));
    // A form from another site must not log this browser in.
    if (const char* origin = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Origin")) {
      const char* host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
      const std::string o = origin;
      const auto scheme = o.find("://");
      // Compares what follows "://" in Origin with the Host header, port included, so both must
      // name the same host and port.
      if (host == nullptr || scheme == std::string::npos || o.substr(scheme + 3) != host)
        return send(c, jsonError(MHD_HTTP_FORBIDDEN, "cross-origin login refused"));
    }
    std::string given;
    std::size_t pos = 0;
    const std::string& body = post->body;
    // Walks through the form's fields, which '&' separates. If token appears more than once, the
    // last one counts.
    while (pos <= body.size()) {
      auto amp = body.find('&', pos);
      if (amp == std::string::npos) amp = body.size();
      const std::string pair = body.substr(pos, amp - pos);
      if (pair.rfind("token=", 0) == 0) {
        std::string v = pair.substr(6);
        // In a form a '+' means a space. This has to come before the unescaping, or a real plus,
        // sent as %2B, would become a space too.
        std::replace(v.begin(), v.end(), '+', ' ');
        // MHD_http_unescape shortens the text in place and returns the new length; the resize cuts
        // off what is left behind it.
        v.resize(MHD_http_unescape(v.data()));
        given = v;
      }
      pos = amp + 1;
    }
    while (!given.empty() && std::isspace(static_cast<unsigned char>(given.back()))) given.pop_back();
    if (!constantTimeEqual(given, token)) {
      log("a login with a wrong token was refused");
      // Slows down repeated guesses. Only this connection's own thread sleeps, so other requests
      // go on.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      Reply r = page("login-failed", lang, "");
      r.status = MHD_HTTP_FORBIDDEN;
      return send(c, r);
    }
    Reply r;
    // A 303 makes the browser fetch the overview with GET, so reloading that page does not send
    // the form again.
    r.status = MHD_HTTP_SEE_OTHER;
    r.type = "text/plain; charset=utf-8";
    r.body = "logged in\n";
    r.headers.push_back({"Location", "/"});
    // HttpOnly keeps the id away from scripts, and SameSite=Strict from requests that other sites
    // start. Max-Age is 30 days, though the session may end earlier on the server's side.
    std::string cookie =
        std::string(kSessionCookie) + "=" + newSession() + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000";
    // Set only with TLS, since a browser would not send a Secure cookie back over plain HTTP.
    if (!tlsCert.empty()) cookie += "; Secure";
    r.headers.push_back({"Set-Cookie", cookie});
    return send(c, r);
  }

  // Called on the first handle() call of a request, when the headers are complete; the 0 makes the
  // watchdog leave the connection alone, even for a live stream that runs for hours.
  void requestStarted(MHD_Connection* c) {
    std::lock_guard lock(connectionsMutex);
    if (const auto it = connections.find(c); it != connections.end()) it->second.sinceMs = 0;
  }
  // Starts the clock again for the next request on the same connection, so a connection kept open
  // gets the same ten seconds as a new one.
  void requestDone(MHD_Connection* c) {
    std::lock_guard lock(connectionsMutex);
    if (const auto it = connections.find(c); it != connections.end()) it->second.sinceMs = steadyNowMs();
  }
  // The steady clock does not jump when the system time is set, which would otherwise cut off
  // connections or spare them.
  static std::int64_t steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // The watchdog thread's loop. It looks four times a second, so a slow client is cut at about 10
  // to 10.25 seconds, and stop() waits for it about a quarter of a second at most.
  void watch() {
    while (watching.load(std::memory_order_acquire)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      const std::int64_t now = steadyNowMs();
      std::lock_guard lock(connectionsMutex);
      for (auto& [c, w] : connections)
        if (w.sinceMs != 0 && now - w.sinceMs > kHeaderDeadlineMs && w.fd >= 0) {
          // The connection's own thread sees the end and closes it.
          ::shutdown(w.fd, SHUT_RDWR);
          // Keeps later rounds from shutting down the same descriptor again; the entry itself is
          // removed by connectionNotice.
          w.fd = -1;
        }
    }
  }

  // libmicrohttpd calls this at least once per request, and for a login form several times: with
  // the headers, with each piece of the body and once at the end. state is null on the first call
  // and stays so for all but the login form.
  MHD_Result handle(MHD_Connection* c, const char* urlText, const char* methodText, const char* upload,
                    std::size_t* uploadSize, void** state) {
    if (*state == nullptr) requestStarted(c);
    const std::string url = urlText, method = methodText;
    // Without a token there is nothing to log in to, so a POST to /login is then refused like any
    // other.
    const bool isLogin = url == "/login" && authRequired();
    if (method == "POST" && isLogin) {
      // The form arrives in pieces; the reply comes after the last one.
      if (*state == nullptr) {
        *state = new PostState;
        // Returning MHD_YES without queueing an answer tells the library to go on reading the
        // body.
        return MHD_YES;
      }
      auto* post = static_cast<PostState*>(*state);
      // Taken bytes are reported by setting uploadSize to 0. Pieces of a form that is too large
      // are taken as well, so that the answer can follow after the last one.
      if (*uploadSize != 0) {
        if (post->body.size() + *uploadSize > kMaxLoginBody) post->tooBig = true;
        else post->body.append(upload, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
      }
      return login(c, method, chooseLanguage(MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Accept-Language")), post);
    }
    if (method != "GET" && method != "HEAD") {
      Reply r = jsonError(MHD_HTTP_METHOD_NOT_ALLOWED, "read-only: GET and HEAD only");
      r.headers.push_back({"Allow", "GET, HEAD"});
      return send(c, r);
    }
    if (*uploadSize != 0) return MHD_NO;  // a GET with a body: not this server's business
    const std::string lang = chooseLanguage(MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Accept-Language"));
    bool bad = false;
    const auto parts = splitPath(url, bad);
    if (bad) return send(c, jsonError(MHD_HTTP_BAD_REQUEST, "bad path"));
    // Served before the access check, because the login page needs its styles and scripts before
    // anyone is logged in.
    if (parts.size() == 2 && parts[0] == "static") {
      const Asset* asset = FindAsset(parts[1]);
      if (asset == nullptr) return send(c, jsonError(MHD_HTTP_NOT_FOUND, "not found"));
      Reply r;
      r.type = asset->type;
      r.body.assign(reinterpret_cast<const char*>(asset->data), asset->size);
      // The browser may keep the file but has to ask before using it again; this replaces the
      // no-store that send() would add.
      r.headers.push_back({"Cache-Control", "no-cache"});
      return send(c, r);
    }
    if (url == "/login") {
      if (!authRequired()) {
        Reply r;
        r.status = MHD_HTTP_SEE_OTHER;
        r.type = "text/plain; charset=utf-8";
        r.headers.push_back({"Location", "/"});
        return send(c, r);
      }
      return send(c, page("login", lang, ""));
    }
    // Everything below needs the token or a session, so a new route that shows any colony's data
    // belongs after this check.
    if (!authorised(c)) {
      // A person opening a page is sent to the login form, while scripts and other requests get a
      // 401 they can act on.
      const bool pageRequest = parts.empty() || parts[0] == "colony";
      if (pageRequest) {
        Reply r;
        r.status = MHD_HTTP_SEE_OTHER;
        r.type = "text/plain; charset=utf-8";
        r.body = "log in first\n";
        r.headers.push_back({"Location", "/login"});
        return send(c, r);
      }
      Reply r = jsonError(MHD_HTTP_UNAUTHORIZED, "a token is needed");
      r.headers.push_back({"WWW-Authenticate", "Bearer realm=\"vorblin-web\""});
      return send(c, r);
    }
    if (parts.empty()) return send(c, page("overview", lang, ""));
    if (parts.size() == 1 && parts[0] == "metrics") return send(c, metrics());
    if (parts.size() == 2 && parts[0] == "colony") {
      // The label comes from the URL, so it is checked against the store's colonies before a page
      // is built for it.
      if (!store.isColony(parts[1])) return send(c, notFoundPage(lang));
      return send(c, page("colony", lang, parts[1]));
    }
    if (parts.size() == 4 && parts[0] == "files") {
      const std::string path = store.segmentPath(parts[1], parts[2], parts[3]);
      if (path.empty()) return send(c, jsonError(MHD_HTTP_NOT_FOUND, "no such recording"));
      // "?download=1" passes the file name on, which makes sendFile offer the recording for
      // saving; without it the browser can play it in the page.
      const char* download = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "download");
      return sendFile(c, path, "audio/flac", download != nullptr ? parts[3] : std::string());
    }
    if (parts.size() >= 2 && parts[0] == "api" && parts[1] == "colonies") {
      if (parts.size() == 2) return send(c, colonies());
      const std::string& label = parts[2];
      // One check for all the routes below, so their methods can take the label as that of a known
      // colony.
      if (!store.isColony(label)) return send(c, jsonError(MHD_HTTP_NOT_FOUND, "no such colony"));
      if (parts.size() == 4) {
        const std::string& what = parts[3];
        if (what == "status") return send(c, status(label));
        if (what == "bands") return send(c, bands(c, label));
        if (what == "events") return send(c, events(c, label));
        if (what == "segments") return send(c, segments(c, label));
        if (what == "dates") return send(c, dates(label));
        if (what == "live") return live(c, label);
        // The only one of these routes that sends a file, so its errors are sent here instead of
        // coming back as a Reply.
        if (what == "timeline") {
          Reply error;
          const auto date = dateArgument(c, label, error);
          if (!date) return send(c, error);
          const std::string path = store.timelinePath(label, *date);
          if (path.empty()) return send(c, jsonError(MHD_HTTP_NOT_FOUND, "no timeline for that date"));
          return sendFile(c, path, "image/png", {});
        }
      }
    }
    // Paths with a known beginning but too few or too many parts also end here.
    return send(c, jsonError(MHD_HTTP_NOT_FOUND, "not found"));
  }

  Reply notFoundPage(const std::string& lang) {
    Reply r = page("missing", lang, "");
    r.status = MHD_HTTP_NOT_FOUND;
    return r;
  }
};

namespace {

// A plain function, as the C library needs one; cls is the Impl given to MHD_start_daemon.
MHD_Result accessHandler(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                         const char* upload, std::size_t* uploadSize, void** state) {
  return static_cast<Server::Impl*>(cls)->handle(c, url, method, upload, uploadSize, state);
}

// Runs when a request has ended, also when the client broke it off, so the form state is freed in
// each case. For other requests the pointer is null and the delete does nothing.
void completed(void* cls, MHD_Connection* c, void** state, MHD_RequestTerminationCode) {
  delete static_cast<PostState*>(*state);
  *state = nullptr;
  static_cast<Server::Impl*>(cls)->requestDone(c);
}

void connectionNotice(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
  auto* s = static_cast<Server::Impl*>(cls);
  std::lock_guard lock(s->connectionsMutex);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    // The clock starts with the connection, so a client that connects and sends nothing is cut off
    // as well.
    s->connections[c] = {info != nullptr ? info->connect_fd : -1, Server::Impl::steadyNowMs()};
  } else {
    s->connections.erase(c);
  }
}

// Passes the library's own messages to the server's log. Messages are cut at 511 characters, and
// line breaks at the end are removed, as the log adds its own.
void mhdLog(void* cls, const char* format, va_list ap) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, ap);
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  (*static_cast<Server::Log*>(cls))("http: " + line);
}

}  // namespace

Server::Server(Options options, std::string token, std::string tlsCert, std::string tlsKey, Log log)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(token), std::move(tlsCert), std::move(tlsKey),
                                   std::move(log))) {}

// Safe to run after an explicit stop(), which leaves the daemon null.
Server::~Server() { stop(); }

// Opens the port and starts the threads. On failure it logs the reason and returns false, and no
// watchdog has been started.
bool Server::start() {
  Impl& s = *impl_;
  // Large enough for either kind of address, so one variable serves both branches.
  sockaddr_storage address{};
  socklen_t length = 0;
  if (s.options.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(s.options.port);
    inet_pton(AF_INET6, s.options.host.c_str(), &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(s.options.port);
    inet_pton(AF_INET, s.options.host.c_str(), &a->sin_addr);
    length = sizeof *a;
  }
  (void)length;
  // One thread per connection is what allows liveRead and a refused login to block without holding
  // up the others.
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
  if (s.options.ipv6) flags |= MHD_USE_IPv6;
  const bool tls = !s.tlsCert.empty();
  if (tls) {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
      s.log("this libmicrohttpd has no TLS");
      return false;
    }
    flags |= MHD_USE_TLS;
  }
  // An array instead of plain arguments, so that the TLS entries can be added only when needed.
  // The logger comes first so that messages about the later options already reach it.
  std::vector<MHD_OptionItem> items = {
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&mhdLog), &s.log},
      {MHD_OPTION_SOCK_ADDR, 0, &address},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(s.options.maxConnections), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(s.options.idleSeconds), nullptr},
      // Request line and headers must fit in 16 KiB; beyond: 431.
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, 16384, nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&completed), &s},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&connectionNotice), &s},
      {MHD_OPTION_LISTEN_BACKLOG_SIZE, 128, nullptr},
  };
  if (tls) {
    // These point into the strings of Impl, which live as long as the daemon.
    items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(s.tlsCert.c_str())});
    items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(s.tlsKey.c_str())});
  }
  // Marks the end of the array; entries added after it would not be read.
  items.push_back({MHD_OPTION_END, 0, nullptr});
  s.daemon = MHD_start_daemon(flags, s.options.port, nullptr, nullptr, &accessHandler, &s, MHD_OPTION_ARRAY,
                              items.data(), MHD_OPTION_END);
  // The watchdog starts only when the daemon runs, so stop() has one thing to check for both.
  if (s.daemon != nullptr) {
    s.watching.store(true, std::memory_order_release);
    s.watchdog = std::thread([&s] { s.watch(); });
  }
  if (s.daemon == nullptr) {
    s.log("cannot listen on " + s.options.host + ":" + std::to_string(s.options.port) + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

// The port really bound, which differs from the option when that is 0; returns 0 while the server
// is not running.
std::uint16_t Server::port() const {
  if (impl_->daemon == nullptr) return 0;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_BIND_PORT);
  return info != nullptr ? info->port : 0;
}

// Ends streams, watchdog and daemon in this order; does nothing when the server is not running.
void Server::stop() {
  if (impl_->daemon == nullptr) return;
  // The live streams end first, so that their connections' threads return.
  impl_->hub.stop();
  impl_->watching.store(false, std::memory_order_release);
  // After the join nothing but the library's own threads uses the connection table.
  if (impl_->watchdog.joinable()) impl_->watchdog.join();
  // Waits for the connection threads, which may still call completed and connectionNotice, so Impl
  // must be alive until it returns. A stream still blocked in take() would hold it up for as long
  // as ten seconds.
  MHD_stop_daemon(impl_->daemon);
  impl_->daemon = nullptr;
}

}  // namespace vorblin::web
