/*
 * Turns band rows, event rows and status files into the exact text that MQTT, InfluxDB and
 * notifications carry. A band row first passes through bandCells, which checks and gathers its
 * cells, so BandsJson and BandsLine accept and refuse the same rows. Input that cannot be used
 * comes back as an empty optional, and the caller decides whether to skip it. Most JSON is
 * appended piece by piece so that CSV numbers keep their own digits, while strings go through one
 * escaping helper; only the status is parsed and written by Qt. No result depends on an earlier
 * call.
 */
#include "publish/messages.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>

#include "summary/bands.h"
#include "summary/start_time.h"

namespace vorblin::publish {

namespace {

// Appends to `out` so that callers can build an object in one string. The loop variable is
// unsigned because a UTF-8 byte of 0x80 or above would be negative as a signed char and fall into
// the control-character branch; here such bytes pass unchanged.
void putJsonString(std::string& out, const std::string& text) {
  out += '"';
  for (unsigned char c : text) {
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
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Tag values and keys: ',', '=' and ' ' escaped; line breaks become spaces.
std::string tagText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r') c = ' ';
    if (c == ',' || c == '=' || c == ' ' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A quoted string field: inside the quotes only '"' and '\' need a backslash, so commas, spaces
// and '=' stay as they are, unlike in tagText. Line breaks become spaces to keep each point on one
// line.
std::string fieldString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n' || c == '\r') c = ' ';
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// Milliseconds to nanoseconds by appending six zeros to the text, so no multiplication can
// overflow.
std::string nanos(std::int64_t ms) { return std::to_string(ms) + "000000"; }

// [a-zA-Z0-9_-] only, as discovery topics and ids want.
std::string idText(const std::string& text) {
  std::string out;
  for (char c : text) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
  return out;
}

std::string localTime(std::int64_t utcMs) {
  const std::time_t t = static_cast<std::time_t>(utcMs / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%H:%M", &tm);
  return buf;
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out;
  putJsonString(out, text);
  return out;
}

// Takes an optional '-', at least one digit, then optionally a '.' with at least one digit after
// it, and must end exactly at the end of the text. For "-12.34" the index goes 1, 3, 4, 6, which
// is the size. Empty text, "-", "5.", ".5", "+1", "1e5" and "nan" are refused.
bool IsCsvNumber(const std::string& text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  const std::size_t digits = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == digits) return false;
  if (i < text.size() && text[i] == '.') {
    const std::size_t frac = ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == frac) return false;
  }
  return i == text.size();
}

std::vector<std::string> BandNames(const std::vector<std::string>& header) {
  std::vector<std::string> names;
  bool after = false;
  for (const auto& h : header) {
    // Tested before the flag is set, so "blocks" itself is left out. Without a "blocks" column the
    // result is empty.
    if (after) names.push_back(h);
    if (h == "blocks") after = true;
  }
  return names;
}

namespace {

// Points into the row and its header instead of copying, so it must not outlive them or be kept
// while the row is refilled.
struct BandCells {
  const std::string* utc = nullptr;
  const std::string* blocks = nullptr;
  std::vector<std::pair<const std::string*, const std::string*>> levels;  // name, value
};

std::optional<BandCells> bandCells(const Row& row) {
  BandCells b;
  b.utc = row.cell("utc");
  b.blocks = row.cell("blocks");
  // The count must be a whole number without a sign, since BandsLine writes it as an integer
  // field: "86" passes, "86.0" and "-1" do not. IsCsvNumber has to come before front(), because it
  // is what rules out an empty cell.
  if (!b.utc || !b.blocks || !IsCsvNumber(*b.blocks) || b.blocks->front() == '-' ||
      b.blocks->find('.') != std::string::npos)
    return std::nullopt;
  const auto& header = *row.header;
  bool after = false;
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (after) {
      // Levels are later pasted unquoted into JSON and line protocol, so a single bad one refuses
      // the whole row.
      if (!IsCsvNumber(row.cells[i])) return std::nullopt;
      b.levels.emplace_back(&header[i], &row.cells[i]);
    }
    if (header[i] == "blocks") after = true;
  }
  return b;
}

}  // namespace

std::optional<std::string> BandsJson(const Row& row, std::optional<double> intervalSeconds) {
  const auto b = bandCells(row);
  if (!b) return std::nullopt;
  std::string out = "{\"time\":";
  putJsonString(out, *b->utc);
  out += ",\"interval\":";
  if (intervalSeconds) {
    char buf[64];
    // Gives the shortest digits that read back as the same double, whatever the locale: 1.0
    // becomes "1". No terminating zero is written, hence the append up to r.ptr.
    const auto r = std::to_chars(buf, buf + sizeof buf, *intervalSeconds);
    out.append(buf, r.ptr);
  } else {
    out += "null";
  }
  out += ",\"blocks\":" + *b->blocks + ",\"bands\":{";
  bool first = true;
  for (const auto& [name, value] : b->levels) {
    if (!first) out += ',';
    first = false;
    putJsonString(out, *name);
    out += ':';
    out += *value;
  }
  out += "}}";
  return out;
}

std::optional<std::string> EventJson(const Row& row) {
  const std::string* utc = row.cell("utc");
  const std::string* event = row.cell("event");
  const std::string* detail = row.cell("detail");
  if (!utc || !event) return std::nullopt;
  std::string out = "{\"time\":";
  putJsonString(out, *utc);
  out += ",\"event\":";
  putJsonString(out, *event);
  out += ",\"detail\":";
  putJsonString(out, detail ? *detail : std::string());
  out += '}';
  return out;
}

std::optional<std::string> BandsLine(const Row& row, const std::string& colony, const std::string& host) {
  const auto b = bandCells(row);
  if (!b) return std::nullopt;
  std::string out = "vorblin_bands,colony=" + tagText(colony) + ",host=" + tagText(host) + ' ';
  for (const auto& [name, value] : b->levels) out += tagText(*name) + '=' + *value + ',';
  // "blocks" comes last so that each band can end with a comma, and a row with no bands still has
  // one field. The "i" suffix marks an integer.
  out += "blocks=" + *b->blocks + "i " + nanos(row.utcMs);
  return out;
}

std::optional<std::string> EventLine(const Row& row, const std::string& colony, const std::string& host) {
  const std::string* event = row.cell("event");
  const std::string* detail = row.cell("detail");
  // An event becomes a tag here, and line protocol has no empty tag values; EventJson does accept
  // an empty event.
  if (!event || event->empty()) return std::nullopt;
  return "vorblin_events,colony=" + tagText(colony) + ",host=" + tagText(host) + ",event=" + tagText(*event) +
         " detail=" + fieldString(detail ? *detail : std::string()) + ' ' + nanos(row.utcMs);
}

std::vector<Discovery> HaDiscovery(const std::string& haPrefix, const std::string& prefix, const std::string& host,
                                   const std::string& colony, const std::vector<std::string>& bands,
                                   const std::string& version) {
  // Shared by every sensor of this colony and host: it is the device identifier that groups them,
  // and the start of each unique id.
  const std::string node = idText("vorblin_" + host + "_" + colony);
  std::string device = "{\"identifiers\":[";
  putJsonString(device, node);
  device += "],\"name\":";
  putJsonString(device, "Vorblin colony " + colony + " (" + host + ")");
  device += ",\"manufacturer\":\"Vorblin\",\"model\":\"vorblin-monitor\",\"sw_version\":";
  putJsonString(device, version);
  device += '}';
  const std::string availability = prefix + "/availability";
  auto sensor = [&](const std::string& object, const std::string& name, const std::string& stateTopic,
                    const std::string& tmpl, bool decibels) {
    std::string p = "{\"name\":";
    putJsonString(p, name);
    p += ",\"unique_id\":";
    putJsonString(p, node + "_" + object);
    p += ",\"object_id\":";
    putJsonString(p, node + "_" + object);
    p += ",\"state_topic\":";
    putJsonString(p, stateTopic);
    p += ",\"value_template\":";
    putJsonString(p, tmpl);
    if (decibels) p += ",\"unit_of_measurement\":\"dB\",\"state_class\":\"measurement\"";
    p += ",\"availability_topic\":";
    putJsonString(p, availability);
    p += ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\",\"device\":" + device + '}';
    return Discovery{haPrefix + "/sensor/" + node + "/" + object + "/config", p};
  };
  std::vector<Discovery> out;
  for (const auto& band : bands)
    out.push_back(sensor("band_" + idText(band), band, prefix + "/" + colony + "/bands",
                         "{{ value_json.bands['" + band + "'] }}", true));
  out.push_back(sensor("state", "state", prefix + "/" + colony + "/status", "{{ value_json.state }}", false));
  return out;
}

// `running` is written only on success, so the caller should initialise it. The answer depends on
// `nowMs`, so it can turn false while the file stays unchanged; publishStates compares it as well
// as the file's time for that reason.
std::optional<std::string> StatusPayload(const std::string& statusJson, std::int64_t nowMs, bool* running) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(statusJson), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  QJsonObject object = doc.object();
  bool isRunning = object.value("state").toString() != "stopped";
  const auto updated = ParseRfc3339(object.value("updated").toString().toStdString());
  // `updated` is in microseconds, hence the division. An age of exactly 30000 ms still counts as
  // running, 30001 does not; an unreadable time counts as not running.
  if (!updated || nowMs - *updated / 1000 > 30'000) isRunning = false;
  object.insert("running", isRunning);
  if (running) *running = isRunning;
  return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

std::string EventNotice(const std::string& colony, const std::string& event, const std::string& detail,
                        std::int64_t utcMs) {
  static const std::map<std::string, std::string> kSince = {
      {"device-lost", "no microphone since"},    {"disk-full", "disk full since"},
      {"stopped", "monitor stopped at"},         {"started", "monitor started at"},
      {"device-back", "microphone back at"},     {"disk-writable", "disk writable again at"},
      {"samples-lost", "samples lost at"},       {"segment-recovered", "segment recovered at"},
      {"clock-jumped", "clock jumped at"},       {"config-error", "configuration error at"},
      {"waiting", "waiting for a device since"}, {"device-moved", "device moved at"}};
  const auto it = kSince.find(event);
  std::string text =
      "colony " + colony + ": " + (it != kSince.end() ? it->second : event + " at") + " " + localTime(utcMs);
  if (!detail.empty()) text += " (" + detail + ")";
  return text;
}

std::string NoRowsNotice(const std::string& colony, std::int64_t lastMs) {
  return "colony " + colony + ": no band rows since " + localTime(lastMs);
}

std::string NoticeJson(const std::string& title, const std::string& message, const std::string& host,
                       const std::string& colony, const std::string& event, std::int64_t utcMs) {
  std::string out = "{\"title\":";
  putJsonString(out, title);
  out += ",\"message\":";
  putJsonString(out, message);
  out += ",\"host\":";
  putJsonString(out, host);
  out += ",\"colony\":";
  putJsonString(out, colony);
  out += ",\"event\":";
  putJsonString(out, event);
  out += ",\"time\":";
  // FormatUtc takes microseconds.
  putJsonString(out, FormatUtc(utcMs * 1000));
  out += '}';
  return out;
}

}  // namespace vorblin::publish
