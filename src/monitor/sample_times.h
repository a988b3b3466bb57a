#pragma once
// The wall-clock times of the samples the writer takes from the feed.
//
// While the writer keeps up, a batch's time is the clock's now less what is
// still waiting behind it. While it is behind (a slow disk held it), the
// clock says nothing about samples taken long ago: their times follow the
// sample count from the last time it kept up, and samples lost to a full
// ring move the count on by exactly as many. So a stall never shifts what
// was kept: the break lies where the samples were dropped, and what follows
// it is stamped with the time its first sample was taken. After a gap in
// the input (a device lost and back) the count says nothing about the time
// that passed: the next batch takes the clock's time afresh.
//
// Writer thread only.

#include <cstdint>

namespace vorblin::monitor {

class SampleTimes {
 public:
  // `keptUpSamples`: a backlog at most this long counts as keeping up.
  SampleTimes(std::uint32_t rate, std::uint64_t keptUpSamples) : rate_(rate), keptUp_(keptUpSamples) {}

  // The time of the first of the `count` samples about to be written, with
  // `backlog` samples stored behind them and `lostAhead` lost among those, at
  // the clock's `nowMs`. `gapAhead`: a gap in the input lies among them, so
  // the clock cannot tell these samples' time.
  std::int64_t next(std::int64_t nowMs, std::uint64_t count, std::uint64_t backlog, std::uint64_t lostAhead = 0,
                    bool gapAhead = false) {
    const std::uint64_t behind = count + backlog + lostAhead;
    if (!anchored_ || (behind <= keptUp_ && !gapAhead)) {
      anchorMs_ = nowMs - static_cast<std::int64_t>(behind * 1000 / rate_);
      since_ = 0;
      anchored_ = true;
    }
    const std::int64_t t = anchorMs_ + static_cast<std::int64_t>(since_ * 1000 / rate_);
    since_ += count;
    return t;
  }

  // `count` samples were lost at this point of the stream.
  void lost(std::uint64_t count) { since_ += count; }

  // The input broke off for an unknown time.
  void gap() { anchored_ = false; }

 private:
  std::uint32_t rate_;
  std::uint64_t keptUp_;
  bool anchored_ = false;
  std::int64_t anchorMs_ = 0;
  std::uint64_t since_ = 0;  // samples (kept and lost) since the anchor
};

}  // namespace vorblin::monitor
