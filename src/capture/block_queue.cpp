/*
 * Carries captured samples to a client in one of two modes fixed by the constructor: filling
 * queued wave blocks that go back to a receiver as notices, or passing samples to a stream sink.
 * Samples enter through input(), which delivers at once, or through offer(), which takes no lock
 * and leaves them in the ring until drainLocked() next runs. mutex_ guards the blocks, the pacer
 * and the started flag, and methods ending in Locked expect it held.
 */
#include "capture/block_queue.h"

#include <algorithm>

namespace vorblin {

BlockQueue::BlockQueue(WaveInHandle handle, WaveInNoticeReceiver* receiver, Settings settings)
    : handle_(handle),
      streamingQueue_(false),
      settings_(settings),
      ring_(settings.ringSamples),
      receiver_(receiver),
      pacer_(settings.paced ? settings.rate : 0, kBlockSamples) {}

BlockQueue::BlockQueue(WaveInHandle handle, StreamSink* sink, Settings settings)
    : handle_(handle),
      streamingQueue_(true),
      settings_(settings),
      ring_(settings.ringSamples),
      sink_(sink),
      pacer_(0, kBlockSamples),
      scratch_(4096) {}

bool BlockQueue::isQueuedLocked(const WaveHeader* header) const {
  return std::any_of(blocks_.begin(), blocks_.end(), [&](const QueuedBlock& b) { return b.header == header; });
}

MMResult BlockQueue::prepareHeader(WaveHeader* header, std::uint32_t headerSize) {
  if (streamingQueue_) return kMMSysErrNotSupported;
  if (MMResult r = checkHeaderArguments(header, headerSize)) return r;
  header->dwFlags |= kWhdrPrepared;
  return kMMSysErrNoError;
}

MMResult BlockQueue::addBuffer(WaveHeader* header, std::uint32_t headerSize) {
  if (streamingQueue_) return kMMSysErrNotSupported;
  if (MMResult r = checkHeaderArguments(header, headerSize)) return r;
  if ((header->dwFlags & kWhdrPrepared) == 0) return kWaveErrUnprepared;
  // Allocated before the lock is taken, so input does not wait for it; a length that ends within a
  // sample is rounded down.
  QueuedBlock block{header, header->lpData, std::vector<Sample>(header->dwBufferLength / sizeof(Sample))};
  std::lock_guard lock(mutex_);
  if (isQueuedLocked(header)) return kWaveErrStillPlaying;
  header->dwBytesRecorded = 0;
  blocks_.push_back(std::move(block));
  drainLocked();  // input kept since the last block goes first
  return kMMSysErrNoError;
}

MMResult BlockQueue::unprepareHeader(WaveHeader* header, std::uint32_t headerSize) {
  if (streamingQueue_) return kMMSysErrNotSupported;
  if (MMResult r = checkHeaderArguments(header, headerSize)) return r;
  {
    std::lock_guard lock(mutex_);
    if (isQueuedLocked(header)) return kWaveErrStillPlaying;
  }
  header->dwFlags &= ~kWhdrPrepared;
  return kMMSysErrNoError;
}

MMResult BlockQueue::closeCheck() {
  std::lock_guard lock(mutex_);
  return blocks_.empty() ? kMMSysErrNoError : kWaveErrStillPlaying;
}

bool BlockQueue::start() {
  std::lock_guard lock(mutex_);
  // True only for the call that changed the state, false when input was already started.
  return !std::exchange(started_, true);
}

bool BlockQueue::reset() {
  std::lock_guard lock(mutex_);
  // Comes before started_ is cleared, since drainLocked() does nothing once stopped: sound still
  // in the ring goes into the blocks first, and what finds no block is forgotten below.
  drainLocked();
  const bool was = std::exchange(started_, false);
  gate_.store(false, std::memory_order_release);
  // Input has stopped: the partial blocks come back at once.
  while (!blocks_.empty()) handBackFrontLocked();
  forgetInputLocked();
  return was;
}

void BlockQueue::detach() {
  // Calls to the receiver and sink are made under this mutex, so none is still running when the
  // pointers are cleared. Queued blocks are dropped without a notice.
  std::lock_guard lock(mutex_);
  started_ = false;
  gate_.store(false, std::memory_order_release);
  receiver_ = nullptr;
  sink_ = nullptr;
  blocks_.clear();
}

bool BlockQueue::started() {
  std::lock_guard lock(mutex_);
  return started_;
}

void BlockQueue::input(const Sample* samples, std::size_t count, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  if (!started_ || count == 0) return;
  if (streamingQueue_) {
    if (sink_ != nullptr) sink_->samples(handle_, samples, count);
    return;
  }
  const std::size_t stored = ring_.write(samples, count);
  if (stored < count) dropped_.fetch_add(count - stored, std::memory_order_relaxed);
  // Only what the ring took is announced, so the pacer's positions match its contents: of 1000
  // samples with room for 600, 400 count as dropped and 600 as arrived.
  pacer_.arrived(stored, at);
  drainLocked();
}

void BlockQueue::silence(std::size_t count, Clock::time_point at) {
  static const std::vector<Sample> zeros(4096, 0);
  while (count > 0) {
    // 10000 samples go in as 4096, 4096 and 1808, all with the same time, which lets a paced queue
    // treat them as one arrival.
    const std::size_t n = std::min(count, zeros.size());
    input(zeros.data(), n, at);
    count -= n;
  }
}

std::size_t BlockQueue::offer(const Sample* samples, std::size_t count) noexcept {
  if (!gate_.load(std::memory_order_acquire)) return 0;
  const std::size_t stored = ring_.write(samples, count);
  if (stored < count) dropped_.fetch_add(count - stored, std::memory_order_relaxed);
  offered_.fetch_add(stored, std::memory_order_release);
  return stored;
}

bool BlockQueue::openGate(bool open) {
  std::lock_guard lock(mutex_);
  if (open && !started_) return false;  // the owner stopped input meanwhile
  // Leftovers are cleared while the gate is still shut, so nothing offered after opening is lost
  // with them; a gate already open keeps its input.
  if (open && !gate_.load(std::memory_order_relaxed)) forgetInputLocked();
  gate_.store(open, std::memory_order_release);
  return open;
}

void BlockQueue::forgetInput() {
  std::lock_guard lock(mutex_);
  forgetInputLocked();
}

void BlockQueue::forgetInputLocked() {
  ring_.discard(ring_.capacity());
  pacer_.clear();
  // Catches up with offer(), or the next drain() would announce the discarded samples as new
  // arrivals.
  counted_ = offered_.load(std::memory_order_acquire);
}

void BlockQueue::drain() {
  // Read before the lock, so that waiting for it does not make the arrival look later.
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mutex_);
  // What offer() stored since the last drain arrived now.
  const std::uint64_t offered = offered_.load(std::memory_order_acquire);
  pacer_.arrived(static_cast<std::size_t>(offered - counted_), now);
  counted_ = offered;
  drainLocked();
}

void BlockQueue::report(const StreamEvent& event) {
  std::lock_guard lock(mutex_);
  if (sink_ != nullptr) sink_->event(handle_, event);
}

void BlockQueue::drainLocked() {
  if (!started_) return;
  if (streamingQueue_) {
    for (;;) {
      const std::size_t n = ring_.read(scratch_.data(), scratch_.size());
      if (n == 0) break;
      if (sink_ != nullptr) sink_->samples(handle_, scratch_.data(), n);
    }
    const std::uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    // dropped_ is a running total and only its growth is reported: 300 reported before and 450 now
    // gives a loss of 150, told after the samples.
    if (dropped != droppedReported_ && sink_ != nullptr) sink_->lost(handle_, dropped - droppedReported_);
    droppedReported_ = dropped;
    return;
  }
  while (!blocks_.empty()) {
    QueuedBlock& front = blocks_.front();
    // With 300 of 512 samples filled and 1000 in the ring, this block takes 212 and goes back, the
    // next takes 512, and a third keeps 276 until more arrives.
    const std::size_t got = ring_.read(front.data.data() + front.filled, front.data.size() - front.filled);
    front.filled += got;
    // Must precede dueOfLastRemoved(), which works from the position of the last sample removed.
    pacer_.removed(got);
    if (front.filled < front.data.size()) return;  // the ring is empty
    handBackFrontLocked(settings_.paced ? pacer_.dueOfLastRemoved() : Clock::time_point{});
  }
}

void BlockQueue::handBackFrontLocked(Clock::time_point due) {
  QueuedBlock block = std::move(blocks_.front());
  blocks_.pop_front();
  if (receiver_ == nullptr) return;
  // A block cut short by reset() carries only the samples it really got, possibly none.
  block.data.resize(block.filled);
  receiver_->post(WaveInNotice{handle_, block.header, block.destination, std::move(block.data), due});
}

bool BlockQueue::handBackFront(std::span<const Sample> samples) {
  std::lock_guard lock(mutex_);
  if (!started_ || blocks_.empty()) return false;
  QueuedBlock& front = blocks_.front();
  // Overwrites from the block's start, including any input already put there; samples beyond the
  // block's length are left out.
  const std::size_t n = std::min(samples.size(), front.data.size());
  std::copy_n(samples.begin(), n, front.data.begin());
  front.filled = n;
  handBackFrontLocked();
  return true;
}

std::vector<const WaveHeader*> BlockQueue::queued() {
  std::lock_guard lock(mutex_);
  std::vector<const WaveHeader*> out;
  for (const auto& b : blocks_) out.push_back(b.header);
  return out;
}

std::size_t BlockQueue::frontLength() {
  std::lock_guard lock(mutex_);
  return blocks_.empty() ? 0 : blocks_.front().data.size();
}

}  // namespace vorblin
