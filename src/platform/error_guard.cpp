/*
 * Turns an error message into the error box's text and shows it, dropping whatever the box throws.
 */
#include "platform/error_guard.h"

namespace vorblin {

QString errorBoxText(const QString& message) {
  if (!message.isEmpty() && message.back() > QLatin1Char('.')) return message + QLatin1Char('.');
  return message;
}

void ErrorGuard::report(const QString& message) noexcept {
  try {
    dialogs_.errorBox(errorBoxText(message));
  } catch (...) {
  }
}

}  // namespace vorblin
