#include "monitor/options.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <set>

#include "summary/start_time.h"
#include "values/command_values.h"

namespace vorblin::monitor {

namespace {

constexpr std::size_t kMaxConfigBytes = 64 * 1024;

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Options that take a value, and those that do not.
const std::set<std::string> kWithValue = {"out",      "colony", "rate",     "device",      "segment",
                                          "every",    "for",    "interval", "band",        "sensitivity",
                                          "config",   "tz"};
const std::set<std::string> kFlags = {"list-devices", "help", "version"};

struct Parser {
  Options options;
  std::vector<std::string> bandTexts;
  bool segmentGiven = false;
  std::string error;
  int configDepth = 0;

  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }

  bool apply(const std::string& name, const std::string& value) {
    if (name == "out") {
      if (value.empty()) return fail("--out needs a folder");
      options.out = value;
    } else if (name == "colony") {
      if (!IsValidColonyLabel(value))
        return fail("--colony '" + value +
                    "': use 1 to 64 letters, digits, '-', '_' or '.', not starting with '-' or '.'");
      options.colony = value;
    } else if (name == "rate") {
      const auto rate = ParseRate(value);
      if (!rate)
        return fail("--rate '" + value + "': give a sampling rate from " + std::to_string(kLowestRate) + " to " +
                    std::to_string(kHighestRate) + " Hz");
      options.rate = *rate;
    } else if (name == "device") {
      if (value.empty()) return fail("--device needs a name (see --list-devices)");
      options.device = value;
    } else if (name == "segment" || name == "every" || name == "for") {
      const auto ms = ParseDuration(value);
      if (!ms) return fail("--" + name + " '" + value + "': give a duration such as 90s, 10min or 1h");
      if (name == "segment") {
        options.segmentMs = *ms;
        segmentGiven = true;
      } else if (name == "every") {
        options.everyMs = *ms;
      } else {
        options.forMs = *ms;
      }
    } else if (name == "interval") {
      // A row a day at most: the monitor's files are daily.
      const auto seconds = ParseSeconds(value, 86400);
      if (!seconds) return fail("--interval '" + value + "': give a number of seconds above 0 and at most 86400");
      options.intervalSeconds = *seconds;
    } else if (name == "band") {
      bandTexts.push_back(value);
    } else if (name == "sensitivity") {
      const auto s = ParseSensitivity(value);
      if (!s) return fail("--sensitivity '" + value + "': give a value from 0.1 to 20.0");
      options.sensitivity = *s;
    } else if (name == "tz") {
      try {
        (void)ParseTimeZone(value);
      } catch (const SummaryUsageError& e) {
        return fail(e.what());
      }
      options.timezone = value;
    } else if (name == "config") {
      return readConfig(value);
    } else if (name == "list-devices") {
      options.listDevices = true;
    } else if (name == "help") {
      options.help = true;
    } else if (name == "version") {
      options.version = true;
    }
    return true;
  }

  bool readConfig(const std::string& path) {
    if (++configDepth > 4) return fail("--config '" + path + "': configuration files include each other");
    // A regular file of at most 64 KiB: a folder, a device or a runaway file
    // is no configuration, and reading one must not take the memory.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
      return fail("--config '" + path + "': cannot be read: " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return fail("--config '" + path + "': is a folder, not a file");
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("--config '" + path + "': cannot be read");
    std::string text(kMaxConfigBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return fail("--config '" + path + "': cannot be read");
    if (text.size() > kMaxConfigBytes) return fail("--config '" + path + "': larger than 64 KiB");
    // A byte-order mark, as some editors write at the start of UTF-8.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
      ++number;
      line = trim(line);
      if (line.empty() || line[0] == '#') continue;
      // "--name value", "name value" or "name = value".
      if (line.rfind("--", 0) == 0) line.erase(0, 2);
      std::size_t split = 0;
      while (split < line.size() && !std::isspace(static_cast<unsigned char>(line[split])) &&
             line[split] != '=')
        ++split;
      const std::string name = line.substr(0, split);
      std::string value = trim(line.substr(split));
      if (!value.empty() && value[0] == '=') value = trim(value.substr(1));
      const std::string where = path + ":" + std::to_string(number) + ": ";
      if (kFlags.count(name) != 0) {
        // --list-devices too: a service started with it would end at once.
        return fail(where + "'" + name + "' belongs on the command line");
      } else if (kWithValue.count(name) == 0) {
        return fail(where + "unknown option '" + name + "'");
      } else if (value.empty()) {
        return fail(where + "'" + name + "' needs a value");
      }
      if (!apply(name, value)) {
        error = where + error;
        return false;
      }
    }
    --configDepth;
    return true;
  }

  bool parse(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (arg.rfind("--", 0) != 0 || arg.size() == 2) return fail("unexpected argument '" + arg + "'");
      std::string name = arg.substr(2);
      std::optional<std::string> value;
      if (const auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.erase(eq);
      }
      if (kFlags.count(name) != 0) {
        if (value) return fail("--" + name + " takes no value");
        if (!apply(name, {})) return false;
      } else if (kWithValue.count(name) != 0) {
        if (!value) {
          if (i + 1 >= args.size()) return fail("--" + name + " needs a value");
          value = args[++i];
        }
        if (!apply(name, *value)) return false;
      } else {
        return fail("unknown option '--" + name + "' (see --help)");
      }
    }
    return true;
  }

  bool check() {
    if (options.help || options.version || options.listDevices) return true;
    if (options.out.empty()) return fail("--out DIR is needed");
    if (options.colony.empty()) return fail("--colony LABEL is needed");
    if ((options.everyMs != 0) != (options.forMs != 0)) return fail("--every and --for go together");
    try {
      options.bands = bandTexts.empty() ? DefaultBands() : ParseBands(bandTexts);
      CheckBandsAt(options.bands, options.rate);
    } catch (const SummaryUsageError& e) {
      return fail(e.what());
    }
    if (options.everyMs != 0) {
      if (segmentGiven) return fail("--segment cannot be combined with --every and --for");
      if (options.forMs > options.everyMs) return fail("--for must not be longer than --every");
    }
    return true;
  }
};

}  // namespace

bool IsValidColonyLabel(const std::string& label) {
  if (label.empty() || label.size() > 64 || label[0] == '.' || label[0] == '-') return false;
  for (char c : label)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

ParseResult ParseOptions(const std::vector<std::string>& args) {
  Parser parser;
  if (!parser.parse(args) || !parser.check())
    return {std::nullopt, parser.error, parser.options.out, parser.options.colony};
  return {parser.options, {}, parser.options.out, parser.options.colony};
}

std::string MonitorHelpText() {
  return R"(Usage: vorblin-monitor --out DIR --colony LABEL [options]
       vorblin-monitor --config FILE [options]
       vorblin-monitor --list-devices

Records one colony's microphone unattended: FLAC segments in
DIR/LABEL/YYYY-MM-DD/, band levels in DIR/LABEL/bands-YYYY-MM-DD.csv, the
day's timeline in DIR/LABEL/timeline-YYYY-MM-DD.png, what happened in
DIR/LABEL/events-YYYY-MM-DD.csv and the state now in DIR/LABEL/status.json.

  --out DIR             folder for everything the monitor writes
  --colony LABEL        the colony's label (letters, digits, '-', '_', '.';
                        not starting with '-' or '.')
  --rate HZ             sampling rate (default 44100)
  --device NAME         input device (see --list-devices; default: the system's)
  --segment DURATION    length of each recording file (default 10min)
  --every DURATION --for DURATION
                        record only DURATION of every DURATION
  --interval SECONDS    one row of band levels per interval (default 1)
  --band NAME=LOW-HIGH  a band in Hz (repeatable; replaces the default bands)
  --sensitivity S       the timeline's sensitivity, 0.1 to 20.0 (default 0.5)
  --tz ZONE             the time zone of the days, e.g. Europe/Prague
                        (default: the system's)
  --config FILE         read options from FILE, one per line
  --list-devices        print the input devices and exit
  --help, --version

Durations: 90s, 10min, 1h, 250ms, or plain seconds. See vorblin-monitor(1).
)";
}

}  // namespace vorblin::monitor
