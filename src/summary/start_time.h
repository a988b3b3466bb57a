#pragma once
// When a recording started, from (in this order) an explicit time, the
// VORBLIN_START tag that vorblin-monitor writes, a GUANO Timestamp, an
// AudioMoth comment, the broadcast-wave origination date and time, the
// file's name, or (only when asked) the file's modification time.
//
// Names are matched against patterns of fixed-width fields: %Y (4 digits),
// %y (2 digits, 2000-2099), %m %d %H %M %S (2 digits each), %% a percent
// sign, * any text (also none), every other character itself; the whole
// name, extension included, must match. A pattern needs a year, %m and %d;
// missing %H, %M or %S count as 0. An AudioMoth name (20210817_091500.WAV,
// nothing before the date) is UTC, as AudioMoth's clock is. A name's time is local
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

// TimeZoneNamed (src/values/time_zone.h) for the summaries' callers: throws
// SummaryUsageError with UnknownTimeZoneText for a name the system does not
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

// A GUANO Timestamp: ISO 8601 date and time, '.' fractions allowed, with
// an offset (Z, +HH:MM, +HHMM or +HH) or without one (then local time in
// `zone`); nothing for anything else.
std::optional<UtcMicros> TimeFromGuano(const std::string& value, const QTimeZone& zone);

// The time of an AudioMoth comment, "Recorded at 09:15:00 17/08/2021 (UTC)
// by AudioMoth ...", in the zone it names: (UTC), (UTC+2), (UTC-5:30).
std::optional<UtcMicros> TimeFromAudioMothComment(const std::string& comment);

// The UTC time of an AudioMoth name: YYYYMMDD_HHMMSS and an extension.
std::optional<UtcMicros> TimeFromAudioMothName(const std::string& fileName);

// Text to add to "start time unknown" when the user's patterns may have
// failed only because they do not cover the whole name; empty otherwise.
std::string NamePatternHint(const std::vector<std::string>& userPatterns);

enum class StartSource { Unknown, Option, Tag, Guano, AudioMoth, Bext, Name, Mtime };

struct StartTime {
  std::optional<UtcMicros> utc;
  StartSource source = StartSource::Unknown;
  std::string detail;  // for --verbose: what gave the time ("--start", the pattern, ...)
};

struct BextTime {
  std::string date, time;
};

// What one file tells of its start besides its name, gathered by the caller.
struct StartClues {
  std::optional<std::string> vorblinStart;    // the VORBLIN_START Vorbis comment (RFC 3339)
  std::optional<std::string> guanoTimestamp;  // the GUANO Timestamp value
  std::optional<std::string> comment;         // a WAV's LIST/INFO ICMT
  std::optional<BextTime> bext;
  std::optional<UtcMicros> fromMtime;  // --start-from mtime: modification time less the duration
};

// Tries the sources in order: `option`, VORBLIN_START, GUANO, an AudioMoth
// comment, bext (a valid date and time), the user's patterns, an AudioMoth
// name, the built-in patterns against the file name (folders removed), and
// last the modification time when given. A source that is there but cannot
// be read gives way to the next.
StartTime FindStartTime(const std::optional<UtcMicros>& option, const StartClues& clues, const std::string& path,
                        const std::vector<std::string>& userPatterns, const QTimeZone& zone);
// The same with a bext chunk as the only clue.
StartTime FindStartTime(const std::optional<UtcMicros>& option, const std::optional<BextTime>& bext,
                        const std::string& path, const std::vector<std::string>& userPatterns, const QTimeZone& zone);

// "--start", "VORBLIN_START", "GUANO", "AudioMoth", "bext", "name", "mtime"
// or "unknown".
const char* StartSourceName(StartSource source);

}  // namespace vorblin
