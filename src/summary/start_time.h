#pragma once
// When a recording started, from (in this order) an explicit time, the
// broadcast-wave origination date and time, or the file's name.
//
// Names are matched against patterns of fixed-width fields: %Y (4 digits),
// %m %d %H %M %S (2 digits each), %% a percent sign, * any text (also none),
// every other character itself; the whole name must match. A pattern needs
// %Y, %m and %d; missing %H, %M or %S count as 0. A name's time is local
// time in the given zone unless the character right after its last time
// field is 'Z' (then it is UTC). Broadcast-wave times are local time too.
// Local times that a clock change skips or repeats take the zone's offset
// before the change.

#include <QTimeZone>
#include <optional>
#include <string>
#include <vector>

#include "summary/bands.h"

namespace vorblin {

// The zone named by an IANA name ("Europe/Prague", "UTC"); the system's zone
// for an empty name. Throws SummaryUsageError for a name the system does not
// know.
QTimeZone ParseTimeZone(const std::string& name);

// RFC 3339 ("2021-08-17T09:15:00Z", "2021-08-17T09:15:00.25+02:00", 't', 'z'
// and ' ' between date and time accepted); nothing for anything else.
std::optional<UtcMicros> ParseRfc3339(const std::string& text);

// The built-in name patterns, in the order they are tried.
const std::vector<std::string>& BuiltInNamePatterns();

// Throws SummaryUsageError for a pattern that has an unknown %-field, a
// field twice, or lacks %Y, %m or %d.
void CheckNamePattern(const std::string& pattern);

// The start time that `fileName` (without folders) carries by `pattern`;
// nothing when it does not match or the date or time is impossible.
std::optional<UtcMicros> TimeFromName(const std::string& fileName, const std::string& pattern, const QTimeZone& zone);

// The origination date ("yyyy-mm-dd") and time ("hh:mm:ss") of a broadcast-
// wave file as local time in `zone`. Any of '-', '_', ':', ' ', '.' may
// separate the fields; nothing for an empty or impossible date.
std::optional<UtcMicros> TimeFromBext(const std::string& date, const std::string& time, const QTimeZone& zone);

enum class StartSource { Unknown, Option, Bext, Name };

struct StartTime {
  std::optional<UtcMicros> utc;
  StartSource source = StartSource::Unknown;
  std::string detail;  // for --verbose: what gave the time ("--start", the pattern, ...)
};

struct BextTime {
  std::string date, time;
};

// Tries the sources in order: `option`, `bext`, then the user's patterns and
// the built-in ones against the file name (folders removed).
StartTime FindStartTime(const std::optional<UtcMicros>& option, const std::optional<BextTime>& bext,
                        const std::string& path, const std::vector<std::string>& userPatterns, const QTimeZone& zone);

// "--start", "bext", "name" or "unknown".
const char* StartSourceName(StartSource source);

}  // namespace vorblin
