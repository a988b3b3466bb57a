#pragma once
// Notices that a lost input may be there again, so that a capture that lost
// its device need not wait for its next scheduled try: a PulseAudio server
// that comes back, a source added to a running server (a microphone plugged
// in again), the server's default source changed.
//
// How it knows, without polling:
// - the server's socket: the folder that holds it (`$PULSE_SERVER` when it
//   names a local socket, else `$PULSE_RUNTIME_PATH` or
//   `$XDG_RUNTIME_DIR/pulse`, as libpulse finds it) is watched with inotify;
//   a socket created there makes a connection attempt;
// - while the server runs: a context of its own subscribed to the server's
//   source and server events (pa_context_subscribe), idle until the server
//   sends one.
// Both are served by one libpulse threaded main loop, asleep in poll() until
// something happens: while nothing changes it costs no wake-up at all. A
// server reached over TCP has no socket to watch: the context is tried again
// every kTcpRetry instead.
//
// takeNotice() may be called from any thread; the main loop's thread only
// sets an atomic flag.

#include <functional>
#include <memory>

namespace vorblin {

class PulseReturnWatch {
 public:
  PulseReturnWatch();
  ~PulseReturnWatch();
  PulseReturnWatch(const PulseReturnWatch&) = delete;
  PulseReturnWatch& operator=(const PulseReturnWatch&) = delete;

  // True once for everything noticed since the last call: the server became
  // reachable, or a source was added, or the server's defaults changed.
  bool takeNotice();
  // True when the watch runs (built with libpulse, its main loop started).
  bool active() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A notice hook for a capture supervisor: the watch above, shared by the
// returned function. Null when the watch cannot run.
std::function<bool()> makePulseReturnNotice();

}  // namespace vorblin
