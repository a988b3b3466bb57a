#pragma once
// The emulated recording device's semantics, once for every device layer:
// header preparation, the queue of blocks, filling them in arrival order,
// handing them back with a notice each (in queue order, never inside the call
// that queued them), the reset that hands back every queued block with what
// it holds, the close check and the count of dropped samples. A backend
// keeps one BlockQueue per open handle and only adds its library's calls:
// it feeds the sound in and starts and stops its stream when the queue's
// start() and reset() say input starts or stops.
//
// Two ways to feed sound in:
// - input() (with the queue's mutex): stores the samples and fills the
//   queued blocks at once; for a library thread that may take a lock
//   (libpulse's main loop, a test's driver).
// - offer() (lock-free, never waits, allocates or locks) from a real-time
//   callback, followed by drain() on a thread of the backend's own.
// Input counts only while the owner has started it (start() until reset());
// what arrives while no block is queued stays in the ring and fills the next
// block queued, so consecutive blocks are contiguous; what overflows the ring
// is dropped and counted.
//
// A queue opened with a StreamSink instead of a receiver has no blocks: every
// sample that counts goes straight to the sink, on the thread that fed it in
// (under the queue's mutex, so in order), with no event loop in between. The
// header operations then fail with kMMSysErrNotSupported.
//
// Thread safety: every member may be called from any thread; the owner's
// operations and the feeding threads are serialised by one mutex, and
// notices are posted while it is held, so they reach the receiver in the
// order the blocks were handed back whichever thread handed them back.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/arrival_pacer.h"
#include "capture/sample_ring.h"
#include "capture/wave_in.h"

namespace vorblin {

class BlockQueue {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    std::uint32_t rate = 0;
    // Samples kept between the sound system and the queued blocks.
    std::size_t ringSamples = std::size_t{1} << 19;
    // Spread the blocks of one arrival over the time until the next one (see
    // ArrivalPacer); off: every block is due at once.
    bool paced = false;
  };

  // A queue handing blocks back to `receiver`.
  BlockQueue(WaveInHandle handle, WaveInNoticeReceiver* receiver, Settings settings);
  // A queue streaming every sample to `sink` (see above).
  BlockQueue(WaveInHandle handle, StreamSink* sink, Settings settings);
  BlockQueue(const BlockQueue&) = delete;
  BlockQueue& operator=(const BlockQueue&) = delete;

  WaveInHandle handle() const { return handle_; }
  bool streaming() const { return streamingQueue_; }

  // ---- The owner's operations ----
  MMResult prepareHeader(WaveHeader* header, std::uint32_t headerSize);
  MMResult addBuffer(WaveHeader* header, std::uint32_t headerSize);
  MMResult unprepareHeader(WaveHeader* header, std::uint32_t headerSize);
  // kWaveErrStillPlaying while a block is queued, 0 otherwise.
  MMResult closeCheck();
  // Input counts from now on. True when it did not count before (the backend
  // then starts its stream).
  bool start();
  // Input stops counting at once; what the ring held is taken into the
  // queued blocks, which then all come back, in queue order, with what they
  // hold. True when input counted before (the backend then stops its stream).
  bool reset();
  // The handle is closed: nothing more reaches the receiver or the sink.
  void detach();
  bool started();
  // Samples dropped since the open because the ring was full.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // ---- Feeding sound in ----
  // With the mutex: stores `count` samples that arrived at `at` and hands
  // back every block they fill. Nothing happens while input does not count.
  void input(const Sample* samples, std::size_t count, Clock::time_point at = Clock::now());
  // `count` samples of silence (a hole the sound system reported).
  void silence(std::size_t count, Clock::time_point at = Clock::now());
  // Lock-free: stores what fits into the ring while input counts; returns
  // the samples stored. Only one thread at a time may offer.
  std::size_t offer(const Sample* samples, std::size_t count) noexcept;
  // With the mutex: moves what offer() stored into the queued blocks (or to
  // the sink) and hands back every block that is full.
  void drain();
  // Sets whether offer() takes input (a backend whose stream starts later
  // than the owner's start() opens the gate just before it starts). What
  // the ring held while the gate was shut is thrown away when it opens.
  // Returns whether the gate is open now: it stays shut while input does not
  // count (the owner reset it meanwhile).
  bool openGate(bool open);
  // With the mutex: throws away what offer() stored and drain() has not
  // taken yet (a reconnection: the old stream's rest does not join the new
  // one's sound).
  void forgetInput();
  // The sound system reports an event of the stream (moved, failed) to the
  // sink; nothing happens for a queue with a receiver.
  void report(const StreamEvent& event);

  // ---- For a scripted device ----
  // Hands back the front block with exactly `samples` (at most its length),
  // past the ring. False when no block is queued or input does not count.
  bool handBackFront(std::span<const Sample> samples);
  // The queued headers, front first.
  std::vector<const WaveHeader*> queued();
  std::size_t frontLength();

 private:
  struct QueuedBlock {
    const WaveHeader* header;
    Sample* destination;
    std::vector<Sample> data;  // the device's own memory, one cell per sample of the block
    std::size_t filled = 0;
  };

  bool isQueuedLocked(const WaveHeader* header) const;
  void forgetInputLocked();
  void drainLocked();
  void handBackFrontLocked(Clock::time_point due = {});

  const WaveInHandle handle_;
  const bool streamingQueue_;
  const Settings settings_;
  SampleRing ring_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> gate_{false};          // offer() takes input
  std::atomic<std::uint64_t> offered_{0};  // samples offer() stored so far

  std::mutex mutex_;                          // guards what follows, and the ring's consumer side
  WaveInNoticeReceiver* receiver_ = nullptr;  // null once detached
  StreamSink* sink_ = nullptr;                // null once detached
  std::deque<QueuedBlock> blocks_;
  bool started_ = false;
  ArrivalPacer pacer_;
  std::vector<Sample> scratch_;        // drain()'s way from the ring to a sink
  std::uint64_t droppedReported_ = 0;  // dropped_ as last told to the sink
  std::uint64_t counted_ = 0;          // offered_ as the pacer last saw it
};

}  // namespace vorblin
