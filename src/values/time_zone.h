#pragma once
// The time zone that several programs' command lines take (--tz), parsed in
// one place so that every program accepts the same names and says the same
// when a name is unknown.

#include <QTimeZone>
#include <optional>
#include <string>

namespace vorblin {

// The zone named by an IANA name ("Europe/Prague", "UTC"); the system's zone
// for an empty name; nothing for a name the system does not know.
std::optional<QTimeZone> TimeZoneNamed(const std::string& name);

// What the programs say of a --tz name the system does not know.
std::string UnknownTimeZoneText(const std::string& name);

}  // namespace vorblin
