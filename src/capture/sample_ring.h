#pragma once
// A fixed-size single-producer/single-consumer ring of samples. The producer
// (a real-time audio callback) never locks, allocates or waits: what does not
// fit is dropped and reported through the return value. The consumer side
// must be used by one thread at a time (callers serialise it with a lock of
// their own if several threads take turns).

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <vector>

#include "core/block.h"

namespace vorblin {

class SampleRing {
 public:
  // The capacity is rounded up to a power of two (at least 2).
  explicit SampleRing(std::size_t capacity)
      : cells_(std::bit_ceil(std::max<std::size_t>(capacity, 2))), mask_(cells_.size() - 1) {}

  std::size_t capacity() const noexcept { return cells_.size(); }

  // Producer: stores up to `count` samples; returns how many were stored.
  std::size_t write(const Sample* data, std::size_t count) noexcept {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    const std::size_t n = std::min(count, cells_.size() - (head - tail));
    copyIn(head, data, n);
    head_.store(head + n, std::memory_order_release);
    return n;
  }

  // Consumer: the number of samples ready to be read.
  std::size_t available() const noexcept {
    return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed);
  }

  // Consumer: moves up to `max` samples to `out`; returns how many.
  std::size_t read(Sample* out, std::size_t max) noexcept {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t n = std::min(max, head_.load(std::memory_order_acquire) - tail);
    copyOut(tail, out, n);
    tail_.store(tail + n, std::memory_order_release);
    return n;
  }

  // Consumer: throws away up to `max` samples; returns how many.
  std::size_t discard(std::size_t max) noexcept {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t n = std::min(max, head_.load(std::memory_order_acquire) - tail);
    tail_.store(tail + n, std::memory_order_release);
    return n;
  }

 private:
  void copyIn(std::size_t at, const Sample* data, std::size_t n) noexcept {
    const std::size_t first = std::min(n, cells_.size() - (at & mask_));
    std::copy_n(data, first, cells_.data() + (at & mask_));
    std::copy_n(data + first, n - first, cells_.data());
  }
  void copyOut(std::size_t at, Sample* out, std::size_t n) const noexcept {
    const std::size_t first = std::min(n, cells_.size() - (at & mask_));
    std::copy_n(cells_.data() + (at & mask_), first, out);
    std::copy_n(cells_.data(), n - first, out + first);
  }

  std::vector<Sample> cells_;
  std::size_t mask_;
  // Running totals of samples written and read; their difference is the fill.
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace vorblin
