#pragma once
// Runs event handlers so that an error escaping one is shown in the
// application's error box instead of ending the program: the rest of that
// handler is dropped and the program goes on.

#include <QString>
#include <exception>
#include <utility>

#include "platform/dialogs.h"

namespace vorblin {

// The error box text for an error message: the message with a full stop
// appended when its last character sorts after "." (so "...value" gets one,
// "...!" and the empty message do not).
QString errorBoxText(const QString& message);

class ErrorGuard {
 public:
  explicit ErrorGuard(Dialogs& dialogs) : dialogs_(dialogs) {}

  // Runs `handler`. An exception escaping it is shown in the error box and
  // swallowed. Returns true when the handler ran to its end.
  template <class F>
  bool run(F&& handler) noexcept {
    try {
      std::forward<F>(handler)();
      return true;
    } catch (const std::exception& e) {
      report(QString::fromUtf8(e.what()));
    } catch (...) {
      report(QStringLiteral("Unknown error"));
    }
    return false;
  }

 private:
  // Shows the box; an error thrown by the box itself is dropped, since there
  // is nowhere left to show it.
  void report(const QString& message) noexcept;

  Dialogs& dialogs_;
};

}  // namespace vorblin
