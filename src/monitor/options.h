#pragma once
// The command line of vorblin-monitor and its configuration file.
//
// A configuration file holds the same options as the command line, one per
// line ("--out /var/lib/vorblin" or "out = /var/lib/vorblin"); blank lines and
// lines starting with '#' are ignored. Options on the command line after
// --config override or add to those of the file.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "summary/bands.h"
#include "values/command_values.h"

namespace vorblin::monitor {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the recording could not go on
inline constexpr int kExitUsage = 2;   // bad options or an unusable folder; nothing was started

struct Options {
  std::string out;     // --out DIR
  std::string colony;  // --colony LABEL
  std::uint32_t rate = 44100;
  std::string device;  // --device NAME; empty: the system's default input
  // Recording: one file per segment of segmentMs, or, when everyMs is set,
  // forMs of every everyMs, the windows starting at multiples of everyMs
  // counted from midnight UTC.
  std::int64_t segmentMs = 10 * 60 * 1000;
  std::int64_t everyMs = 0;
  std::int64_t forMs = 0;
  double intervalSeconds = 1.0;  // --interval: one bands row per interval
  std::vector<Band> bands;       // --band NAME=LOW-HIGH ...; the default bands when none is given
  float sensitivity = 0.5f;      // --sensitivity, for the timeline's colours
  std::string timezone;          // --tz ZONE: the zone of the days; empty: the system's
  bool listDevices = false;
  bool help = false;
  bool version = false;
};

// The parsed options, or the one-line reason why they are not usable.
struct ParseResult {
  std::optional<Options> options;
  std::string error;
  // The --out and --colony values given (also when the options are not
  // usable), so that a configuration error can be put in that colony's
  // event log.
  std::string out, colony;
};

// Parses the arguments (without the program name). Reads --config files.
ParseResult ParseOptions(const std::vector<std::string>& args);

// Durations (--segment, --every, --for): ParseDuration of the shared
// command-line values.

// A colony label usable as a folder and file name part: 1 to 64 letters,
// digits, '-', '_' or '.', not starting with '.' or '-' (a file name that
// starts with '-' reads as an option to other programs).
bool IsValidColonyLabel(const std::string& label);

std::string MonitorHelpText();

}  // namespace vorblin::monitor
