/*
 * Looks a zone name up with QTimeZone, giving nothing when the result is invalid, and words the
 * message for an unknown name.
 */
#include "values/time_zone.h"

#include <QByteArray>

namespace vorblin {

std::optional<QTimeZone> TimeZoneNamed(const std::string& name) {
  if (name.empty()) return QTimeZone::systemTimeZone();
  QTimeZone zone(QByteArray::fromStdString(name));
  if (!zone.isValid()) return std::nullopt;
  return zone;
}

std::string UnknownTimeZoneText(const std::string& name) {
  return "--tz: '" + name + "' is not a time zone this system knows (e.g. Europe/Prague, UTC)";
}

}  // namespace vorblin
