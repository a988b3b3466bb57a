#pragma once
// Pacing for sound that arrives several blocks at a time. A sound server
// that sends a long fragment at once wakes the receiving thread less often,
// but then hands back all of the fragment's blocks in one moment and none
// until the next fragment. A display that shows the latest block at a steady
// pace would show one block per fragment and repeat it. ArrivalPacer tells,
// for each block, when it would have come back had the blocks arrived one by
// one: the fragment's blocks are spread over the time until the next
// fragment, one block's time apart, the first at the fragment's arrival.
// Each block then reaches the screen one fragment's time later, less one
// block's time, than the sound server sent it.
//
// Fragments do not come exactly on time (PipeWire's come in bursts). A
// fragment that comes early would make its first block due at once, only a
// moment after the previous fragment's last block, and leave a gap of more
// than a block's time later on, in which a reader at a steady pace finds no
// fresh block. So a fragment whose first block would be due less than one
// block's time after the block before it is shifted later as a whole, to
// one block's time after it, by at most the fragment's own length: what is
// shown is then delayed by at most one more fragment, and the blocks keep
// their spacing across fragments.
//
// The pacer follows the stream of samples by position: arrived() for what is
// stored, removed() for what is taken out (into blocks, or thrown away), in
// that order. It keeps no samples. Not thread-safe: the caller serialises it.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace vorblin {

class ArrivalPacer {
 public:
  using Clock = std::chrono::steady_clock;

  ArrivalPacer(std::uint32_t rate, std::size_t blockSamples) : rate_(rate), block_(blockSamples) {}

  // `count` samples were stored after all earlier ones; they came at `at`.
  // Pieces that come within one block's time of the last one (a fragment
  // that the sound system handed over in several pieces) count as one
  // arrival, so that they are spread over their whole length together.
  void arrived(std::size_t count, Clock::time_point at) {
    if (count == 0) return;
    stored_ += count;
    if (!arrivals_.empty() && at - arrivals_.back().at < blockTime()) {
      arrivals_.back().end = stored_;
      arrivals_.back().count += count;
      return;
    }
    arrivals_.push_back({stored_, count, at, {}, false});
    // A reader that takes nothing for long (no block queued) must not make
    // the list grow without bound: the oldest arrivals only lose their pace.
    if (arrivals_.size() > kMaxArrivals) arrivals_.pop_front();
  }

  // `count` samples were taken out, the oldest first.
  void removed(std::size_t count) {
    removed_ += count;
    while (!arrivals_.empty() && arrivals_.front().end < removed_) arrivals_.pop_front();
  }

  // When the block that ends with the last sample removed may come back.
  // A time long past (the clock's epoch) when that sample's arrival is not
  // known: at once.
  // Asked once per block, in order.
  Clock::time_point dueOfLastRemoved() {
    if (removed_ == 0 || arrivals_.empty()) return {};
    Arrival& a = arrivals_.front();  // holds the last sample removed
    if (a.end - a.count >= removed_) return {};
    // Samples of the arrival up to and including the block's last one,
    // less one block: the first whole block of an arrival is due at once.
    const std::uint64_t through = removed_ - (a.end - a.count);
    const Clock::time_point spread = through <= block_ ? a.at : a.at + samplesTime(through - block_);
    if (!a.shiftChosen) {
      // The arrival's first block asked for: keep one block's time after
      // the block before it, shifting the whole arrival by at most its length.
      a.shiftChosen = true;
      if (lastDue_ != Clock::time_point{} && lastDue_ + blockTime() > spread)
        a.shift = std::min<Clock::duration>(lastDue_ + blockTime() - spread, samplesTime(a.count));
    }
    lastDue_ = spread + a.shift;
    return lastDue_;
  }

  // Forgets every arrival: what was stored and not yet removed was thrown
  // away with the ring that held it.
  void clear() {
    arrivals_.clear();
    removed_ = stored_;
    lastDue_ = {};
  }

 private:
  Clock::duration samplesTime(std::uint64_t samples) const {
    if (rate_ == 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(samples * 1'000'000'000 / rate_));
  }
  Clock::duration blockTime() const { return samplesTime(block_); }

  struct Arrival {
    std::uint64_t end;  // position after the arrival's last sample
    std::size_t count;  // samples in the arrival
    Clock::time_point at;
    Clock::duration shift{};   // how much later than spread its blocks are due
    bool shiftChosen = false;  // chosen when its first block is asked for
  };
  static constexpr std::size_t kMaxArrivals = 4096;

  std::uint32_t rate_;
  std::uint64_t block_;
  std::uint64_t stored_ = 0;     // samples stored so far
  std::uint64_t removed_ = 0;    // samples taken out so far
  Clock::time_point lastDue_{};  // of the block asked for last; none after clear()
  std::deque<Arrival> arrivals_;
};

}  // namespace vorblin
