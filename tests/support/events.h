#pragma once
// The event loop in tests: dispatching the device's notices, and waiting for
// a condition (never a fixed sleep, which a loaded machine can outlast).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>

namespace vorblin::test_support {

// Dispatches the notices (and every other event) posted so far.
inline void dispatchNotices() { QCoreApplication::sendPostedEvents(); }

// Runs the event loop until `done` is true; false when `timeoutMs` passed first.
inline bool runEventsUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

// Waits without dispatching any event until `done` is true; false when
// `timeoutMs` passed first.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QThread::msleep(1);
  }
  return true;
}

}  // namespace vorblin::test_support
