/*
 * Turns the arguments of vorblin-publish into a checked Options, or into one error text.
 * Parser::parse walks the command line and hands each name and value to apply; a configuration
 * file reaches the same apply through readConfig, so a later setting overwrites an earlier one.
 * Once everything is read, check settles what depends on several options together, reads the
 * secret files, and fills in the host and then the prefix built from it. A step that finds a
 * problem records it with fail and returns false, which stops the rest.
 */
#include "publish/options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include "monitor/event_log.h"
#include "monitor/options.h"
#include "values/command_values.h"
#include "values/option_file.h"

namespace vorblin::publish {

namespace {

// The first set takes a value, the second holds plain switches. A new option needs its name here
// and a branch in Parser::apply: a name without a branch falls through to the end of apply and is
// accepted without effect.
const OptionNames kNames = {{"out", "state", "host", "prefix", "mqtt", "mqtt-user", "mqtt-password-file", "ca-file",
                             "ha-prefix", "influx", "influx-user", "influx-password-file", "influx-token-file", "batch",
                             "notify", "notify-on", "notify-format", "config"},
                            {"ha-discovery", "help", "version"}};

// The monitor's event tokens, from the monitor's own list.
const std::set<std::string>& eventTokens() {
  // Built at the first call and shared by later ones, so the references handed out stay valid for
  // the whole run.
  static const std::set<std::string> tokens = [] {
    std::set<std::string> t;
    // Walks the enumeration by number, so it relies on Started being the first event and
    // DeviceMoved the last, without gaps. An event added outside that range would be unknown to
    // --notify-on.
    for (int e = static_cast<int>(monitor::Event::Started); e <= static_cast<int>(monitor::Event::DeviceMoved); ++e)
      t.insert(monitor::EventToken(static_cast<monitor::Event>(e)));
    return t;
  }();
  return tokens;
}

// State of one parse. The paths of the secret files wait here until check, because only the
// secrets themselves belong in Options and a later option may still replace a path.
struct Parser {
  Options options;
  std::string error;
  int configDepth = 0;
  std::string mqttPasswordFile, influxPasswordFile, influxTokenFile;

  // Keeps the first reason given, so an outer step that fails as a consequence cannot hide the
  // cause. Returns false so that callers can write "return fail(...)".
  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }

  // Stores one option after checking its value alone. Rules that join two options belong in check,
  // since the options may come in either order.
  bool apply(const std::string& name, const std::string& value) {
    if (name == "out") {
      options.out = value;
    } else if (name == "state") {
      options.state = value;
    } else if (name == "host") {
      options.host = value;
    } else if (name == "prefix") {
      // Topic levels are joined with '/', so an ending '/' would make an empty level; '#' and '+'
      // are MQTT's wildcards and may not stand in a topic that is published to.
      if (!value.empty() && value.back() == '/') return fail("--prefix '" + value + "': no '/' at the end");
      if (value.find_first_of("#+") != std::string::npos || value.empty())
        return fail("--prefix '" + value + "': a topic without '#' or '+'");
      options.prefix = value;
    } else if (name == "mqtt") {
      options.mqtt = ParseMqttUrl(value);
      if (!options.mqtt) return fail("--mqtt '" + value + "': give mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    } else if (name == "mqtt-user") {
      options.mqttUser = value;
    } else if (name == "mqtt-password-file") {
      mqttPasswordFile = value;
    } else if (name == "ca-file") {
      options.caFile = value;
    } else if (name == "ha-prefix") {
      options.haPrefix = value;
    } else if (name == "influx") {
      if (value.rfind("http://", 0) != 0 && value.rfind("https://", 0) != 0)
        return fail("--influx '" + value +
                    "': give the write URL, http://HOST:8086/write?db=DB or .../api/v2/write?org=O&bucket=B");
      // The URL itself tells the InfluxDB version. Version 2 is tested first, because its path
      // also contains "/write?" and could otherwise be taken for version 1.
      if (value.find("/api/v2/write?") != std::string::npos) {
        if (value.find("org=") == std::string::npos || value.find("bucket=") == std::string::npos)
          return fail("--influx '" + value + "': a version 2 URL needs org= and bucket=");
        options.influxV2 = true;
      } else if (value.find("/write?") != std::string::npos && value.find("db=") != std::string::npos) {
        options.influxV2 = false;
      } else {
        return fail("--influx '" + value +
                    "': give the write URL, http://HOST:8086/write?db=DB or .../api/v2/write?org=O&bucket=B");
      }
      options.influx = value;
    } else if (name == "influx-user") {
      options.influxUser = value;
    } else if (name == "influx-password-file") {
      influxPasswordFile = value;
    } else if (name == "influx-token-file") {
      influxTokenFile = value;
    } else if (name == "batch") {
      int n = 0;
      // from_chars stops at the first character that is no digit, so the end is compared too:
      // "500x" is refused, as are an empty text and a number too large for int.
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > 100000)
        return fail("--batch '" + value + "': give 1 to 100000 lines");
      options.batch = n;
    } else if (name == "notify") {
      if (value.rfind("http://", 0) != 0 && value.rfind("https://", 0) != 0)
        return fail("--notify '" + value + "': give an http:// or https:// URL");
      options.notify = value;
    } else if (name == "notify-on") {
      return notifyOn(value);
    } else if (name == "notify-format") {
      if (value != "text" && value != "json") return fail("--notify-format '" + value + "': give text or json");
      options.notifyJson = value == "json";
    } else if (name == "config") {
      return readConfig(value);
    } else if (name == "ha-discovery") {
      options.haDiscovery = true;
    } else if (name == "help") {
      options.help = true;
    } else if (name == "version") {
      options.version = true;
    }
    return true;
  }

  // Replaces the whole choice instead of adding to it: with "stopped" in a configuration file and
  // a later --notify-on no-rows=10min, only the silence notice remains.
  bool notifyOn(const std::string& list) {
    options.notifyOn.clear();
    options.noRowsMs = 0;
    std::stringstream in(list);
    std::string item;
    // Spaces around an item are dropped. A comma at the very end adds no item, because getline
    // then finds nothing more to read.
    while (std::getline(in, item, ',')) {
      item = TrimSpace(item);
      if (item.rfind("no-rows=", 0) == 0) {
        // "no-rows=" is 8 characters long, so substr(8) is the duration: "no-rows=10min" gives
        // "10min", kept as 600000 ms.
        const auto ms = ParseDuration(item.substr(8));
        if (!ms) return fail("--notify-on '" + item + "': give a duration such as no-rows=10min");
        options.noRowsMs = *ms;
      } else if (eventTokens().count(item) != 0) {
        options.notifyOn.insert(item);
      } else {
        return fail("--notify-on: unknown event '" + item + "'");
      }
    }
    if (options.notifyOn.empty() && options.noRowsMs == 0) return fail("--notify-on needs at least one event");
    return true;
  }

  // Applies a file's options at the point where --config stands, so what follows on the command
  // line can still override them. A file may name further files through the same apply.
  bool readConfig(const std::string& path) {
    // Counts the files open inside one another: four levels are allowed, and the fifth is taken as
    // a loop. Without the limit, a file that names itself would recurse until the stack ran out.
    if (++configDepth > 4) return fail("--config '" + path + "': configuration files include each other");
    const auto lines = ReadOptionFile(path, &error);
    if (!lines) return false;
    // Checked before any option of the file is applied, since the file can hold the same private
    // settings as the command line.
    if (const std::string problem = SecretFileProblem(path); !problem.empty())
      return fail("--config '" + path + "': " + problem);
    if (!WalkOptionFile(path, *lines, kNames, {"help", "version"}, applier(), &error)) return false;
    // Goes down again after a file is done, so that several files one after another do not add up
    // to the limit.
    --configDepth;
    return true;
  }

  // The function returned holds this Parser by pointer and must not be used after it is gone.
  ApplyOption applier() {
    return [this](const std::string& name, const std::string& value) { return apply(name, value); };
  }

  bool parse(const std::vector<std::string>& args) {
    // Every value must say something, on the command line as in a file.
    return WalkCommandLine(
        args, kNames,
        [this](const std::string& name, const std::string& value) {
          // Only names that take a value are tested; for a switch such as --help an empty value is
          // no mistake.
          if (value.empty() && kNames.withValue.count(name) != 0) return fail("--" + name + " needs a value");
          return apply(name, value);
        },
        &error);
  }

  // Takes the first line of the file as the secret, so a newline at the end does no harm. An
  // option that was not given leaves the target as it is and succeeds.
  bool readSecret(const std::string& option, const std::string& path, std::string& into) {
    if (path.empty()) return true;
    std::ifstream in(path);
    if (!in) return fail("--" + option + " '" + path + "': cannot be read");
    if (const std::string problem = SecretFileProblem(path); !problem.empty())
      return fail("--" + option + " '" + path + "': " + problem);
    std::getline(in, into);
    // getline removes only the '\n'; a file with CRLF line ends would otherwise leave a '\r' in
    // the password.
    if (!into.empty() && into.back() == '\r') into.pop_back();
    if (into.empty()) return fail("--" + option + " '" + path + "': the first line is empty");
    return true;
  }

  // Runs after all options are known. The order matters: the secrets must be read before the rules
  // that ask whether they are empty, and the host must be settled before the default prefix is
  // made from it.
  bool check() {
    // Help and version must work without a destination, so they pass before the other rules.
    if (options.help || options.version) return true;
    if (!options.mqtt && options.influx.empty() && options.notify.empty())
      return fail("nothing to publish to: give --mqtt, --influx or --notify");
    if (!options.notify.empty() && options.notifyOn.empty() && options.noRowsMs == 0)
      return fail("--notify needs --notify-on LIST");
    if (options.notify.empty() && (!options.notifyOn.empty() || options.noRowsMs != 0))
      return fail("--notify-on needs --notify URL");
    if (options.haDiscovery && !options.mqtt) return fail("--ha-discovery needs --mqtt");
    if (!readSecret("mqtt-password-file", mqttPasswordFile, options.mqttPassword) ||
        !readSecret("influx-password-file", influxPasswordFile, options.influxPassword) ||
        !readSecret("influx-token-file", influxTokenFile, options.influxToken))
      return false;
    if (!options.mqttPassword.empty() && options.mqttUser.empty())
      return fail("--mqtt-password-file needs --mqtt-user");
    if (!options.influx.empty()) {
      // Version 2 must have a token and version 1 must not; the user and password of version 1 are
      // optional, but a password needs its user.
      if (options.influxV2 && options.influxToken.empty())
        return fail("--influx: a version 2 URL needs --influx-token-file");
      if (!options.influxV2 && !options.influxToken.empty())
        return fail("--influx-token-file is for version 2 URLs (.../api/v2/write?org=O&bucket=B)");
      if (!options.influxPassword.empty() && options.influxUser.empty())
        return fail("--influx-password-file needs --influx-user");
    }
    if (options.host.empty()) {
      // Zeroed, and one byte shorter for the call, so the name ends in 0 even when gethostname
      // cuts it off.
      char name[256] = {};
      if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0)
        return fail("--host: the machine has no name; give --host NAME");
      options.host = name;
    }
    // The name becomes a level of the default topic, so '/', '+', '#' and spaces must not get in.
    // A machine name is held to this as well as a given one. The cast is needed because isalnum is
    // undefined for negative char values.
    for (char c : options.host)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
        return fail("--host '" + options.host + "': use letters, digits, '-', '_' or '.'");
    if (options.prefix.empty()) options.prefix = "vorblin/" + options.host;
    return true;
  }
};

}  // namespace

std::optional<MqttUrl> ParseMqttUrl(const std::string& text) {
  MqttUrl url;
  std::string rest;
  if (text.rfind("mqtt://", 0) == 0) {
    rest = text.substr(7);
  } else if (text.rfind("mqtts://", 0) == 0) {
    url.tls = true;
    url.port = 8883;
    rest = text.substr(8);
  } else {
    return std::nullopt;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string host = rest;
  // The brackets are needed because an IPv6 address has colons of its own; after the ']' only a
  // colon or the end may follow.
  if (!rest.empty() && rest[0] == '[') {  // [IPv6]:PORT
    const auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return std::nullopt;
    if (!rest.empty()) rest = rest.substr(1);
    else rest.clear();
  } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    rest = rest.substr(colon + 1);
  } else {
    rest.clear();
  }
  // Refuses a path, a query and also USER@HOST: the user comes from --mqtt-user.
  if (host.empty() || host.find_first_of("/@?# ") != std::string::npos) return std::nullopt;
  // With nothing left, the port stays at the scheme's default.
  if (!rest.empty()) {
    int port = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    if (ec != std::errc() || end != rest.data() + rest.size() || port < 1 || port > 65535) return std::nullopt;
    url.port = port;
  }
  url.host = host;
  return url;
}

// Looks only at the bits for others; a file its group can read passes, so mode 0640 is accepted
// and 0644 is not. stat follows symbolic links, so the target's mode counts.
std::string SecretFileProblem(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "cannot be read";
  if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0) return "readable or writable by others; make it private (chmod o-rwx)";
  return {};
}

// check runs only when parse succeeded. The result holds either options or an error, never both.
ParseResult ParseOptions(const std::vector<std::string>& args) {
  Parser parser;
  if (!parser.parse(args) || !parser.check()) return {std::nullopt, parser.error};
  return {parser.options, {}};
}

// The defaults named here are repeated by hand from Options and Parser::check, so a change there
// needs one here.
std::string PublishHelpText() {
  return R"(Usage: vorblin-publish [--out DIR] DESTINATION... [options]
       vorblin-publish --config FILE [options]

Sends every colony's band levels, events and status under DIR (as
vorblin-monitor writes them) on to MQTT, InfluxDB and notifications, without
losing or doubling rows while a destination is away.

  --out DIR                 the monitors' folder (default /var/lib/vorblin)
  --state DIR               where the cursors are kept (default /var/lib/vorblin-publish)
  --host NAME               this apiary's name (default: the machine's name)
  --mqtt URL                mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
  --mqtt-user NAME          --mqtt-password-file FILE
  --prefix TOPIC            topics start with TOPIC (default vorblin/HOST)
  --ha-discovery            announce the colonies to Home Assistant
  --ha-prefix TOPIC         Home Assistant's discovery prefix (default homeassistant)
  --ca-file FILE            certificates of the authorities that sign the servers'
  --influx URL              http://HOST:8086/write?db=DB (version 1) or
                            http://HOST:8086/api/v2/write?org=O&bucket=B (version 2)
  --influx-user NAME        --influx-password-file FILE (version 1)
  --influx-token-file FILE  (version 2)
  --batch N                 lines per InfluxDB request (default 5000)
  --notify URL              POST a message for chosen events to URL
  --notify-on LIST          e.g. device-lost,disk-full,stopped,no-rows=10min
  --notify-format FORMAT    text (ntfy, Gotify) or json (default text)
  --config FILE             read options from FILE, one per line
  --help, --version

Exit status: 0 stopped by a signal, 1 failure while running, 2 bad options,
files or credentials, 3 a destination unreachable at start.
See vorblin-publish(1).
)";
}

}  // namespace vorblin::publish
