/*
 * Turns the monitor's arguments, and the configuration files they name, into one Options value or
 * one error text. ParseOptions hands the arguments to a Parser, whose apply() checks and stores
 * one option at a time; --config leads back into apply() for the lines of a file, so both sources
 * share the same checks and the same state. What depends on several options at once waits for
 * check(), which must run after the last option is read. A step that fails returns false, with the
 * reason left in the shared error text.
 */
#include "monitor/options.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include <cstring>
#include <set>

#include "summary/start_time.h"
#include "values/command_values.h"
#include "values/option_file.h"

namespace vorblin::monitor {

namespace {

// Options that take a value, and those that do not.
const OptionNames kNames = {
    {"out", "colony", "rate", "device", "segment", "every", "for", "interval", "band", "sensitivity", "config", "tz"},
    {"list-devices", "help", "version"}};

// State of a single parse, used once and then dropped. Band texts are kept raw because they
// replace the default bands as a set and are checked against the final rate. segmentGiven records
// that --segment was written out, which segmentMs cannot show, since it may simply hold its
// default.
struct Parser {
  Options options;
  std::vector<std::string> bandTexts;
  bool segmentGiven = false;
  std::string error;
  int configDepth = 0;

  // Keeps the first reason when called again, and returns false so that a caller can report and
  // leave in one statement.
  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }

  // A repeated option overwrites the earlier value, except --band, which adds to the list.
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
      // Parsed here only to reject a bad zone early; the text is what gets stored, and the
      // pipeline parses it again for its LocalDays.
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
    // A name that matches no branch also ends here as accepted, so an option added to kNames needs
    // its own branch above or it has no effect.
    return true;
  }

  bool readConfig(const std::string& path) {
    // Counts nesting, not files: four levels are read and a fifth is refused, which ends a file
    // that names itself. The decrement below lets files given one after another each start at
    // level 1.
    if (++configDepth > 4) return fail("--config '" + path + "': configuration files include each other");
    const auto lines = ReadOptionFile(path, &error);
    if (!lines) return false;
    // The flags belong on the command line: a service started with
    // --list-devices would end at once.
    if (!WalkOptionFile(path, *lines, kNames, kNames.flags, applier(), &error)) return false;
    --configDepth;
    return true;
  }

  ApplyOption applier() {
    return [this](const std::string& name, const std::string& value) { return apply(name, value); };
  }

  bool parse(const std::vector<std::string>& args) { return WalkCommandLine(args, kNames, applier(), &error); }

  bool check() {
    // These requests record nothing, so --help works without --out or --colony.
    if (options.help || options.version || options.listDevices) return true;
    if (options.out.empty()) return fail("--out DIR is needed");
    if (options.colony.empty()) return fail("--colony LABEL is needed");
    // Zero means not given: --every 1h alone compares true with false and is refused.
    if ((options.everyMs != 0) != (options.forMs != 0)) return fail("--every and --for go together");
    try {
      // Done after reading so that a --rate written after --band still counts.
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

// The label becomes a folder name under the output folder, so '/' is not accepted, and the ban on
// a leading '.' rules out "..".
bool IsValidColonyLabel(const std::string& label) {
  if (label.empty() || label.size() > 64 || label[0] == '.' || label[0] == '-') return false;
  for (char c : label)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// The folder and label go back even on failure, holding whatever was accepted by then, possibly
// nothing.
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
