#pragma once
// The way from the capture to the writer thread: a lock-free ring of samples
// plus the breaks in the input (samples lost to a full ring, a device that
// went away), each at the place in the sample stream where it happened, so
// that the writer can end a recording exactly there and no file pretends to
// be contiguous.
//
// One producer thread (the capture's) and one consumer thread (the writer's).
// The sample path never locks; the rare breaks go through a small mutex.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "capture/sample_ring.h"

namespace vorblin::monitor {

class CaptureFeed {
 public:
  struct Break {
    std::uint64_t position = 0;  // in samples stored so far
    std::uint64_t lost = 0;      // samples dropped because the ring was full
    bool deviceGap = false;      // the input stopped and started again
  };

  // Samples that wake a waiting writer: 186 ms at 44 100 Hz, so that a
  // device that delivers in short periods wakes it about 5 times a second
  // (less in a ring too small to hold two batches: half the ring).
  static constexpr std::uint64_t kWakeBatch = 8192;

  explicit CaptureFeed(std::size_t capacity)
      : ring_(capacity), wakeBatch_(std::min<std::uint64_t>(kWakeBatch, std::max<std::size_t>(1, capacity / 2))) {}

  // Producer: stores the samples; those that do not fit are dropped, counted,
  // and a break is placed where they would have gone.
  void push(const Sample* data, std::size_t count) {
    const std::size_t stored = ring_.write(data, count);
    const std::uint64_t at = stored_.load(std::memory_order_relaxed) + stored;
    if (stored < count) addBreak(at, count - stored, false);
    stored_.store(at, std::memory_order_seq_cst);
    // The writer is woken once a batch is waiting, not at every push: a
    // sound server may deliver a hundred times a second.
    if (waiting_.load(std::memory_order_seq_cst) && at - wokenAt_ >= wakeBatch_) {
      wokenAt_ = at;
      wake();
    }
  }

  // Producer: the input was interrupted; what comes next does not follow on
  // from what came before.
  void markGap() { addBreak(stored_.load(std::memory_order_relaxed), 0, true); }

  // Producer: `count` samples were lost before they reached the feed (in the
  // device's own buffer); the recording splits here.
  void markLoss(std::uint64_t count) { addBreak(stored_.load(std::memory_order_relaxed), count, false); }

  // Consumer: reads up to `max` samples but never across a break; when the
  // next samples lie behind a break, returns 0 and the break in `brk`.
  std::size_t read(Sample* out, std::size_t max, std::optional<Break>& brk) {
    brk.reset();
    // Every break before `stored` was registered before `stored` was
    // published, so the check below sees all breaks that matter.
    const std::uint64_t stored = stored_.load(std::memory_order_acquire);
    std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(max, stored - consumed_));
    {
      std::lock_guard lock(mutex_);
      if (!breaks_.empty()) {
        if (breaks_.front().position <= consumed_) {
          brk = breaks_.front();
          breaks_.pop_front();
          return 0;
        }
        limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit, breaks_.front().position - consumed_));
      }
    }
    const std::size_t n = ring_.read(out, limit);
    consumed_ += n;
    return n;
  }

  // Consumer: the samples lost in the breaks not read yet, and whether one
  // of them is a gap in the input (after which the sample count says nothing
  // about the time).
  std::uint64_t lostAhead(bool& gapAhead) {
    std::lock_guard lock(mutex_);
    std::uint64_t lost = 0;
    gapAhead = false;
    for (const Break& b : breaks_) {
      lost += b.lost;
      gapAhead = gapAhead || b.deviceGap;
    }
    return lost;
  }

  // Consumer: sleeps until kWakeBatch samples or a break are there to read,
  // wake() is called, or `timeout` has passed (fewer samples are read then).
  // The producer wakes it only while it waits, so a push costs one atomic
  // load otherwise.
  void waitForInput(std::chrono::milliseconds timeout) {
    std::unique_lock lock(waitMutex_);
    waiting_.store(true, std::memory_order_seq_cst);
    const auto ready = [&] {
      return woken_ || stored_.load(std::memory_order_seq_cst) - consumed_ >= wakeBatch_ || hasBreaks();
    };
    if (!ready()) wakeup_.wait_for(lock, timeout, ready);
    woken_ = false;
    waiting_.store(false, std::memory_order_relaxed);
  }

  // Any thread: ends a waitForInput() at once (or the next one).
  void wake() {
    std::lock_guard lock(waitMutex_);
    woken_ = true;
    wakeup_.notify_one();
  }

  // Consumer: samples stored but not yet read (the writer's backlog).
  std::uint64_t backlog() const { return stored_.load(std::memory_order_acquire) - consumed_; }

  // Any thread: samples in the ring now (a snapshot).
  std::size_t pending() const { return ring_.available(); }

  // Any thread: samples lost so far to a full ring.
  std::uint64_t lostTotal() const { return lost_.load(std::memory_order_relaxed); }

 private:
  bool hasBreaks() {
    std::lock_guard lock(mutex_);
    return !breaks_.empty();
  }

  void addBreak(std::uint64_t at, std::uint64_t lost, bool gap) {
    lost_.fetch_add(lost, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    // Breaks at the same place merge: one split, the losses added up.
    if (!breaks_.empty() && breaks_.back().position == at) {
      breaks_.back().lost += lost;
      breaks_.back().deviceGap = breaks_.back().deviceGap || gap;
      return;
    }
    breaks_.push_back({at, lost, gap});
  }

  SampleRing ring_;
  const std::uint64_t wakeBatch_;  // at most kWakeBatch
  std::atomic<std::uint64_t> stored_{0};
  std::atomic<std::uint64_t> lost_{0};
  std::uint64_t consumed_ = 0;  // consumer only
  std::uint64_t wokenAt_ = 0;   // producer only: stored_ at the last wake
  std::mutex mutex_;
  std::deque<Break> breaks_;
  std::mutex waitMutex_;  // guards woken_; the consumer waits under it
  std::condition_variable wakeup_;
  bool woken_ = false;
  std::atomic<bool> waiting_{false};  // the consumer is in waitForInput()
};

}  // namespace vorblin::monitor
