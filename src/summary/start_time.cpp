/*
 * Works out when a recording started, as microseconds since the epoch in UTC, from texts of
 * different formats. The parsers share one path: digits() reads fixed-width fields into a
 * LocalTime, valid() rejects impossible ones, and the result becomes UTC either by subtracting an
 * offset found in the text or through toUtcSeconds() with the caller's zone. File names take the
 * same path after matchFrom() has bound a pattern's fields. FindStartTime() tries the sources by
 * rank and returns the first that parses, so a parser reports failure as an empty optional and
 * does not throw. The functions keep no state between calls apart from constant tables.
 */
#include "summary/start_time.h"

#include <QDateTime>
#include <cctype>

#include "values/time_zone.h"

namespace vorblin {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// The date starts at -1 so that a time whose date was not read fails valid(), while hour, minute
// and second start at 0 so that a pattern without them still gives a time.
struct LocalTime {
  std::int64_t year = -1;
  int month = -1, day = -1, hour = 0, minute = 0, second = 0;
  bool valid() const {
    // Seconds stop at 59, so a leap second written as :60 is rejected. Call this before
    // naiveSeconds(), which does no range checks.
    return year >= 0 && ValidDate(year, month, day) && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 &&
           second >= 0 && second <= 59;
  }
  // Seconds since the epoch if this were UTC.
  std::int64_t naiveSeconds() const {
    // The time of day adds to whole days: 09:15:00 adds 9 * 3600 + 15 * 60 = 33300 seconds.
    return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  }
};

// The offset is in seconds, positive east of UTC, and is looked up for an instant in UTC, not for
// a local time.
int offsetAt(const QTimeZone& zone, std::int64_t utcSeconds) {
  return zone.offsetFromUtc(QDateTime::fromSecsSinceEpoch(utcSeconds, QTimeZone::utc()));
}

// Local time to UTC seconds: the offset a day earlier if it still holds at
// the result (so a repeated hour takes the earlier offset), else the offset
// that holds after a change; a skipped time takes the earlier offset.
std::int64_t toUtcSeconds(const LocalTime& t, const QTimeZone& zone) {
  const std::int64_t naive = t.naiveSeconds();
  // The naive value is off from true UTC by the zone's offset, so looking a full day back lands
  // before a change near this time. Example for a repeated hour: the zone goes from +2 h to +1 h
  // at 01:00 UTC and the local time is 02:30. The day before has +2 h, which gives 00:30 UTC,
  // where +2 h still holds, so that is returned.
  const int before = offsetAt(zone, naive - 86400);
  const std::int64_t first = naive - before;
  if (offsetAt(zone, first) == before) return first;
  const int after = offsetAt(zone, first);
  const std::int64_t second = naive - after;
  // Example with a change from +1 h to +2 h at 01:00 UTC: local 03:30 first gives 02:30 UTC, where
  // +2 h holds, so the second try gives 01:30 UTC and is confirmed. Local 02:30 was skipped: the
  // second try gives 00:30 UTC, where +1 h still holds, so the first result, 01:30 UTC, is
  // returned.
  if (offsetAt(zone, second) == after) return second;
  return first;
}

// Reads exactly `width` digits at text[pos].
bool digits(const std::string& text, std::size_t pos, int width, std::int64_t& value) {
  // The length check comes first, so callers may pass a position near or past the end of the text.
  // On a non-digit, value is left partly built and must not be used.
  if (pos + static_cast<std::size_t>(width) > text.size()) return false;
  value = 0;
  for (int i = 0; i < width; ++i) {
    const char c = text[pos + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// What matchFrom() collects: the fields read so far and the index just past the last of them,
// which TimeFromName() needs to look for a 'Z'.
struct NameMatch {
  LocalTime time;
  std::size_t lastFieldEnd = 0;
};

// Matches pattern[pi..] against name[si..] whole; '*' takes as little as it
// can, so the fields bind to the first place where the rest matches too.
bool matchFrom(const std::string& pattern, std::size_t pi, const std::string& name, std::size_t si, NameMatch& m) {
  while (pi < pattern.size()) {
    const char p = pattern[pi];
    if (p == '*') {
      for (std::size_t skip = si; skip <= name.size(); ++skip) {
        // Each try works on a copy, so fields read by a failed try do not leak into the next. With
        // "*%Y%m%d_%H%M%S*" and "12320210817_091500.wav", skip 0 reads 1232, 02, 10 and fails on
        // '8' against '_'; skip 3 reads 2021, 08, 17 and matches.
        NameMatch trial = m;
        if (matchFrom(pattern, pi + 1, name, skip, trial)) {
          m = trial;
          return true;
        }
      }
      // The recursive call has already matched the rest of the pattern, so there is nothing to go
      // on with here when every skip fails.
      return false;
    }
    // "%%" is not a field and falls through to the literal comparison below.
    if (p == '%' && pi + 1 < pattern.size() && pattern[pi + 1] != '%') {
      const char f = pattern[pi + 1];
      const int width = f == 'Y' ? 4 : 2;
      std::int64_t v = 0;
      // Only the digits are checked here. Month 13 still matches, and the caller must test valid()
      // afterwards.
      if (!digits(name, si, width, v)) return false;
      switch (f) {
        case 'Y':
          m.time.year = v;
          break;
        case 'y':
          m.time.year = 2000 + v;
          break;
        case 'm':
          m.time.month = static_cast<int>(v);
          break;
        case 'd':
          m.time.day = static_cast<int>(v);
          break;
        case 'H':
          m.time.hour = static_cast<int>(v);
          break;
        case 'M':
          m.time.minute = static_cast<int>(v);
          break;
        case 'S':
          m.time.second = static_cast<int>(v);
          break;
        default:
          return false;
      }
      si += static_cast<std::size_t>(width);
      m.lastFieldEnd = std::max(m.lastFieldEnd, si);
      pi += 2;
      continue;
    }
    // A literal character ("%%" is a percent sign).
    const char literal = p == '%' ? '%' : p;
    if (si >= name.size() || name[si] != literal) return false;
    ++si;
    pi += p == '%' ? 2 : 1;
  }
  // Leftover characters in the name are a mismatch, so a pattern has to end in '*' to allow any
  // ending.
  return si == name.size();
}

// Without a '/' the whole path is the name; a path that ends in '/' gives an empty one.
std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

QTimeZone ParseTimeZone(const std::string& name) {
  if (auto zone = TimeZoneNamed(name)) return *zone;
  throw SummaryUsageError(UnknownTimeZoneText(name));
}

std::optional<UtcMicros> ParseRfc3339(const std::string& s) {
  LocalTime t;
  std::int64_t v = 0;
  // 19 is the length of "2021-08-17T09:15:00". Once it is known to be there, the fixed indexes up
  // to s[18] need no more bounds checks.
  if (!digits(s, 0, 4, v) || s.size() < 19) return std::nullopt;
  t.year = v;
  if (s[4] != '-' || !digits(s, 5, 2, v)) return std::nullopt;
  t.month = static_cast<int>(v);
  if (s[7] != '-' || !digits(s, 8, 2, v)) return std::nullopt;
  t.day = static_cast<int>(v);
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, v)) return std::nullopt;
  t.hour = static_cast<int>(v);
  if (s[13] != ':' || !digits(s, 14, 2, v)) return std::nullopt;
  t.minute = static_cast<int>(v);
  if (s[16] != ':' || !digits(s, 17, 2, v)) return std::nullopt;
  t.second = static_cast<int>(v);
  if (!t.valid()) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    // The first decimal is worth 100000 microseconds and each next one a tenth of that, so ".25"
    // gives 200000 + 50000 = 250000. After six digits scale is 0.
    std::int64_t scale = 100'000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      micros += (s[pos] - '0') * scale;  // digits beyond the sixth are dropped
      scale /= 10;
      ++pos;
      ++n;
    }
    if (n == 0) return std::nullopt;
  }
  // The offset is required: this function has no zone to fall back on, unlike TimeFromGuano().
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    std::int64_t oh = 0, om = 0;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" is -19800 seconds.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // An offset is local minus UTC, so it is subtracted: 09:15 at +02:00 is 07:15 UTC. The fraction
  // is added even before 1970, as it always moves the time forward.
  return (t.naiveSeconds() - offset) * kMicrosPerSecond + micros;
}

const std::vector<std::string>& BuiltInNamePatterns() {
  // The order counts, since FindStartTime() takes the first pattern that gives a valid time. The
  // list is built on the first call and lives as long as the program, so the reference stays good.
  static const std::vector<std::string> patterns = {"%d-%m-%Y_%Hh%M*", "*%Y%m%d_%H%M%S*", "*%Y-%m-%dT%H-%M-%S*",
                                                    "*%Y-%m-%d_%H-%M-%S*"};
  return patterns;
}

void CheckNamePattern(const std::string& pattern) {
  std::string seen;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    if (i + 1 >= pattern.size()) throw SummaryUsageError("--name-time: '" + pattern + "' ends in a lone '%'");
    // Stepping over the letter here keeps "%%Y" from being read as a year: it is a percent sign
    // followed by a plain Y.
    const char f = pattern[++i];
    if (f == '%') continue;
    if (std::string("YymdHMS").find(f) == std::string::npos)
      throw SummaryUsageError("--name-time: '" + pattern + "': unknown field '%" + f +
                              "' (known: %Y %y %m %d %H %M %S %%)");
    // Both widths are recorded as 'Y', so "%Y" with "%y" counts as given twice, and "%y" alone
    // meets the need for a year below.
    const char field = f == 'y' ? 'Y' : f;  // one year, of either width
    if (seen.find(field) != std::string::npos)
      throw SummaryUsageError("--name-time: '" + pattern + "': field '%" + f + "' given twice");
    seen += field;
  }
  for (char f : std::string("Ymd"))
    if (seen.find(f) == std::string::npos)
      throw SummaryUsageError("--name-time: '" + pattern + "' needs %Y, %m and %d (or %y for %Y)");
}

std::optional<UtcMicros> TimeFromName(const std::string& fileName, const std::string& pattern, const QTimeZone& zone) {
  NameMatch m;
  if (!matchFrom(pattern, 0, fileName, 0, m) || !m.time.valid()) return std::nullopt;
  // For "20210817_091500Z.wav" the last field ends at 15, where the 'Z' stands, so the zone is not
  // applied. The size check covers names that end right after the field.
  const bool utc = m.lastFieldEnd < fileName.size() && fileName[m.lastFieldEnd] == 'Z';
  const std::int64_t seconds = utc ? m.time.naiveSeconds() : toUtcSeconds(m.time, zone);
  return seconds * kMicrosPerSecond;
}

std::optional<UtcMicros> TimeFromBext(const std::string& date, const std::string& time, const QTimeZone& zone) {
  const auto sep = [](char c) { return c == '-' || c == '_' || c == ':' || c == ' ' || c == '.'; };
  LocalTime t;
  std::int64_t v = 0;
  // Only the first ten characters of the date are read; whatever follows them is ignored.
  if (date.size() < 10 || !digits(date, 0, 4, v) || !sep(date[4])) return std::nullopt;
  t.year = v;
  if (!digits(date, 5, 2, v) || !sep(date[7])) return std::nullopt;
  t.month = static_cast<int>(v);
  if (!digits(date, 8, 2, v)) return std::nullopt;
  t.day = static_cast<int>(v);
  // A date without a time is no start time: midnight would be made up.
  if (time.empty()) return std::nullopt;
  // Likewise only the first eight characters of the time count, but a shorter, non-empty time is
  // rejected as a whole.
  if (time.size() >= 8) {
    if (!digits(time, 0, 2, v) || !sep(time[2])) return std::nullopt;
    t.hour = static_cast<int>(v);
    if (!digits(time, 3, 2, v) || !sep(time[5])) return std::nullopt;
    t.minute = static_cast<int>(v);
    if (!digits(time, 6, 2, v)) return std::nullopt;
    t.second = static_cast<int>(v);
  } else if (!time.empty()) {
    return std::nullopt;
  }
  if (!t.valid()) return std::nullopt;
  return toUtcSeconds(t, zone) * kMicrosPerSecond;
}

std::optional<UtcMicros> TimeFromGuano(const std::string& value, const QTimeZone& zone) {
  // Trimmed in a copy, because the end of the text decides below whether an offset is there: a
  // trailing line break would otherwise look like a bad one.
  std::string s = value;
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  LocalTime t;
  std::int64_t v = 0;
  if (s.size() < 19 || !digits(s, 0, 4, v) || s[4] != '-') return std::nullopt;
  t.year = v;
  if (!digits(s, 5, 2, v) || s[7] != '-') return std::nullopt;
  t.month = static_cast<int>(v);
  if (!digits(s, 8, 2, v) || (s[10] != 'T' && s[10] != ' ')) return std::nullopt;
  t.day = static_cast<int>(v);
  if (!digits(s, 11, 2, v) || s[13] != ':') return std::nullopt;
  t.hour = static_cast<int>(v);
  if (!digits(s, 14, 2, v) || s[16] != ':') return std::nullopt;
  t.minute = static_cast<int>(v);
  if (!digits(s, 17, 2, v)) return std::nullopt;
  t.second = static_cast<int>(v);
  if (!t.valid()) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    std::int64_t scale = 100'000;
    const std::size_t first = ++pos;
    for (; pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])); ++pos, scale /= 10)
      micros += (s[pos] - '0') * scale;
    // A '.' must be followed by at least one digit.
    if (pos == first) return std::nullopt;
  }
  if (pos == s.size()) return toUtcSeconds(t, zone) * kMicrosPerSecond + micros;  // local time
  std::int64_t offset = 0;
  if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    offset = 0;
  } else if (s[pos] == '+' || s[pos] == '-') {
    std::int64_t oh = 0, om = 0;
    // The number of characters after the sign picks the form: 5 for HH:MM, 4 for HHMM, 2 for HH.
    // Any other length fails, which also rejects trailing text. "+0530" has 4, giving 5 h and 30
    // min, or 19800 seconds.
    const std::size_t rest = s.size() - pos - 1;
    bool ok = digits(s, pos + 1, 2, oh);
    if (ok && rest == 5) ok = s[pos + 3] == ':' && digits(s, pos + 4, 2, om);
    else if (ok && rest == 4) ok = digits(s, pos + 3, 2, om);
    else if (rest != 2) ok = false;
    if (!ok || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  return (t.naiveSeconds() - offset) * kMicrosPerSecond + micros;
}

std::optional<UtcMicros> TimeFromAudioMothComment(const std::string& comment) {
  static const std::string lead = "Recorded at ";
  // The lead may stand anywhere in the comment. Any other comment gives nothing, so callers can
  // pass one without checking it first.
  const std::size_t at = comment.find(lead);
  if (at == std::string::npos) return std::nullopt;
  const std::string s = comment.substr(at + lead.size());
  // "09:15:00 17/08/2021 (UTC+5:30)"
  LocalTime t;
  std::int64_t v = 0;
  // 24 is the 19 characters of time and date plus the 5 of " (UTC", so the fixed indexes below
  // stay within the text.
  if (!digits(s, 0, 2, v) || s.size() < 24 || s[2] != ':') return std::nullopt;
  t.hour = static_cast<int>(v);
  if (!digits(s, 3, 2, v) || s[5] != ':') return std::nullopt;
  t.minute = static_cast<int>(v);
  if (!digits(s, 6, 2, v) || s[8] != ' ') return std::nullopt;
  t.second = static_cast<int>(v);
  if (!digits(s, 9, 2, v) || s[11] != '/') return std::nullopt;
  t.day = static_cast<int>(v);
  if (!digits(s, 12, 2, v) || s[14] != '/') return std::nullopt;
  t.month = static_cast<int>(v);
  if (!digits(s, 15, 4, v) || s.compare(19, 5, " (UTC") != 0) return std::nullopt;
  t.year = v;
  if (!t.valid()) return std::nullopt;
  std::size_t pos = 24;
  std::int64_t offset = 0;
  // A plain "(UTC)" skips this block and keeps offset 0.
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    std::int64_t h = 0;
    int n = 0;
    // Takes one or two hour digits; a third stops the loop and then fails the test for ')'.
    for (; pos < s.size() && n < 2 && std::isdigit(static_cast<unsigned char>(s[pos])); ++pos, ++n)
      h = h * 10 + (s[pos] - '0');
    if (n == 0 || h > 23) return std::nullopt;
    std::int64_t m = 0;
    if (pos < s.size() && s[pos] == ':') {
      if (!digits(s, pos + 1, 2, m) || m > 59) return std::nullopt;
      pos += 3;
    }
    // "(UTC+5:30)" gives 19800 seconds, so 09:15:00 there is 03:45:00 UTC.
    offset = sign * (h * 3600 + m * 60);
  }
  // The closing bracket ends the part that is checked; the text after it is free.
  if (pos >= s.size() || s[pos] != ')') return std::nullopt;
  return (t.naiveSeconds() - offset) * kMicrosPerSecond;
}

std::optional<UtcMicros> TimeFromAudioMothName(const std::string& fileName) {
  NameMatch m;
  if (!matchFrom("%Y%m%d_%H%M%S.*", 0, fileName, 0, m) || !m.time.valid()) return std::nullopt;
  // Nothing but an extension after the time: letters and digits.
  for (std::size_t i = 16; i < fileName.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(fileName[i]))) return std::nullopt;
  // The '*' also matches nothing, so a name that stops at the '.' has to be refused here.
  if (fileName.size() <= 16) return std::nullopt;
  return m.time.naiveSeconds() * kMicrosPerSecond;
}

std::string NamePatternHint(const std::vector<std::string>& userPatterns) {
  // Names the first pattern without a final '*'. For example, "%Y%m%d_%H%M%S" stops at index 15 of
  // "20210817_091500.wav" and fails on the ".wav" left over.
  for (const std::string& p : userPatterns)
    if (p.empty() || p.back() != '*')
      return " (a --name-time pattern must match the whole name, extension included: '" + p +
             "' ends without *; end it with * to allow any ending)";
  return {};
}

StartTime FindStartTime(const std::optional<UtcMicros>& option, const StartClues& clues, const std::string& path,
                        const std::vector<std::string>& userPatterns, const QTimeZone& zone) {
  // An explicit time wins without a look at the clues, even when they disagree.
  if (option) return {option, StartSource::Option, "--start"};
  if (clues.vorblinStart)
    if (auto t = ParseRfc3339(*clues.vorblinStart))
      return {t, StartSource::Tag, "VORBLIN_START tag " + *clues.vorblinStart};
  if (clues.guanoTimestamp)
    if (auto t = TimeFromGuano(*clues.guanoTimestamp, zone))
      return {t, StartSource::Guano, "GUANO Timestamp " + *clues.guanoTimestamp};
  if (clues.comment)
    if (auto t = TimeFromAudioMothComment(*clues.comment)) return {t, StartSource::AudioMoth, "AudioMoth comment"};
  if (clues.bext)
    if (auto t = TimeFromBext(clues.bext->date, clues.bext->time, zone))
      return {t, StartSource::Bext, "bext origination " + clues.bext->date + " " + clues.bext->time};
  // Patterns must match from the first character, so folders would make a pattern such as
  // "%Y%m%d*" fail.
  const std::string name = baseName(path);
  for (const std::string& p : userPatterns)
    if (auto t = TimeFromName(name, p, zone)) return {t, StartSource::Name, "file name, pattern " + p};
  // This has to come before the built-in patterns, one of which also matches such names but would
  // read them in the zone. "20210817_091500.WAV" is UTC here, while "site_20210817_091500.WAV"
  // falls through and is local. User patterns come earlier still, so they can override the UTC
  // reading.
  if (auto t = TimeFromAudioMothName(name)) return {t, StartSource::Name, "AudioMoth file name (UTC)"};
  for (const std::string& p : BuiltInNamePatterns())
    if (auto t = TimeFromName(name, p, zone)) return {t, StartSource::Name, "file name, pattern " + p};
  if (clues.fromMtime)
    return {clues.fromMtime, StartSource::Mtime, "modification time less the duration (--start-from mtime)"};
  // Nothing gave a time: utc is empty and the source stays Unknown.
  return {};
}

StartTime FindStartTime(const std::optional<UtcMicros>& option, const std::optional<BextTime>& bext,
                        const std::string& path, const std::vector<std::string>& userPatterns, const QTimeZone& zone) {
  StartClues clues;
  clues.bext = bext;
  // Passing a StartClues selects the other overload, so this does not call itself.
  return FindStartTime(option, clues, path, userPatterns, zone);
}

const char* StartSourceName(StartSource source) {
  // Without a default label, a compiler can warn when a new source is not handled; until then it
  // would be named "unknown".
  switch (source) {
    case StartSource::Option:
      return "--start";
    case StartSource::Tag:
      return "VORBLIN_START";
    case StartSource::Guano:
      return "GUANO";
    case StartSource::AudioMoth:
      return "AudioMoth";
    case StartSource::Mtime:
      return "mtime";
    case StartSource::Bext:
      return "bext";
    case StartSource::Name:
      return "name";
    case StartSource::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace vorblin
