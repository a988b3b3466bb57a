/*
 * Answers wave-in calls from a test's script and keeps a log of them. An operation on the device
 * runs through a chain of checks, first the scripted failures, then the handle or the format, then
 * the block queue, and the first non-zero result skips the rest. The call is logged with its
 * outcome at the end, refused or not. A successful open() creates `open_` and `queue_` together
 * and a successful close() clears both, so a handle that passes the check implies a queue. Blocks
 * come back when the test calls completeFront() or the device is reset.
 */
#include "support/fake_wave_in.h"

#include <algorithm>

namespace vorblin::test_support {

// The operation's enum value is the index, so `forced_` must have an entry for each Op; a new Op
// needs a larger vector.
void FakeWaveIn::failWith(Op op, MMResult result) { forced_[static_cast<std::size_t>(op)] = result; }

FakeWaveIn::Call FakeWaveIn::newCall(Op op, WaveInHandle handle, const WaveHeader* header, std::uint32_t headerSize) {
  Call call;
  call.op = op;
  call.handle = handle;
  call.header = header;
  // Copied by value before the queue sees the header, so the log keeps the fields as they were
  // even when the call or a later one changes them.
  if (header != nullptr) call.headerSeen = *header;
  call.headerSize = headerSize;
  return call;
}

// The reference points into `calls` and is good only until the next call is recorded; the callers
// read `result` from it at once.
FakeWaveIn::Call& FakeWaveIn::record(Call call) {
  calls.push_back(call);
  return calls.back();
}

// A result set by failWith() wins, and `failIf` is then not asked. The current call is not yet in
// `calls` when `failIf` runs.
MMResult FakeWaveIn::scripted(const Call& call) const {
  if (MMResult r = forced_[static_cast<std::size_t>(call.op)]) return r;
  return failIf ? failIf(call) : kMMSysErrNoError;
}

// The device number is checked first: with one device, number 1 gives kMMSysErrBadDeviceId
// whatever the format. `acceptsFormat`, when set, replaces the mono 16-bit check entirely.
MMResult FakeWaveIn::formatResult(unsigned deviceId, const PcmWaveFormat& format) const {
  if (deviceId >= deviceCount) return kMMSysErrBadDeviceId;
  const bool accepted = acceptsFormat ? acceptsFormat(format) : isMono16BitPcm(format);
  return accepted ? kMMSysErrNoError : kWaveErrBadFormat;
}

// The isNone() test matters while nothing is open: `open_` is then the empty handle too, and an
// empty argument would match it and lead to a null `queue_`.
MMResult FakeWaveIn::handleResult(WaveInHandle handle) const {
  return handle.isNone() || handle != open_ ? kMMSysErrInvalHandle : kMMSysErrNoError;
}

// Bypasses scripted(), so neither failWith() nor `failIf` affects it.
unsigned FakeWaveIn::numDevs() {
  record(newCall(Op::NumDevs));
  return deviceCount;
}

MMResult FakeWaveIn::queryFormat(unsigned deviceId, const PcmWaveFormat& format) {
  Call call = newCall(Op::QueryFormat);
  call.deviceId = deviceId;
  call.format = format;
  call.result = scripted(call);
  if (call.result == kMMSysErrNoError) call.result = formatResult(deviceId, format);
  return record(call).result;
}

MMResult FakeWaveIn::open(WaveInHandle& handle, unsigned deviceId, const PcmWaveFormat& format,
                          WaveInNoticeReceiver* receiver) {
  Call call = newCall(Op::Open);
  call.deviceId = deviceId;
  call.format = format;
  // Cleared before the checks, so whichever of them fails, the caller is left without a handle.
  handle = WaveInHandle{};
  call.result = scripted(call);
  if (call.result == kMMSysErrNoError) call.result = formatResult(deviceId, format);
  // Tested last: a second open with a refused format reports the format, not the busy device.
  if (call.result == kMMSysErrNoError && !open_.isNone()) call.result = kMMSysErrAllocated;
  if (call.result == kMMSysErrNoError) {
    // Numbers count up from 1 and are not reused, so a handle kept from before a close() is
    // refused after the next open().
    open_ = handle = WaveInHandle{nextHandle_++};
    queue_ = std::make_unique<BlockQueue>(open_, receiver, BlockQueue::Settings{format.nSamplesPerSec});
    call.handle = handle;
  }
  return record(call).result;
}

MMResult FakeWaveIn::prepareHeader(WaveInHandle handle, WaveHeader* header, std::uint32_t headerSize) {
  Call call = newCall(Op::PrepareHeader, handle, header, headerSize);
  call.result = scripted(call);
  if (call.result == kMMSysErrNoError) call.result = handleResult(handle);
  if (call.result == kMMSysErrNoError) call.result = queue_->prepareHeader(header, headerSize);
  return record(call).result;
}

MMResult FakeWaveIn::addBuffer(WaveInHandle handle, WaveHeader* header, std::uint32_t headerSize) {
  Call call = newCall(Op::AddBuffer, handle, header, headerSize);
  call.result = scripted(call);
  if (call.result == kMMSysErrNoError) call.result = handleResult(handle);
  if (call.result == kMMSysErrNoError) call.result = queue_->addBuffer(header, headerSize);
  return record(call).result;
}

MMResult FakeWaveIn::start(WaveInHandle handle) {
  Call call = newCall(Op::Start, handle);
  call.result = scripted(call);
  if (call.result == kMMSysErrNoError) call.result = handleResult(handle);
  if (call.result == kMMSysErrNoError) queue_->start();
  return record(call).result;
}

MMResult FakeWaveIn::reset(WaveInHandle handle) {
  Call call = newCall(Op::Reset, handle);
  call.result = scripted(call);
  if (call.result == kMMSysErrNoError) call.result = handleResult(handle);
  // Nothing was recorded into the blocks still queued: they come back empty.
  if (call.result == kMMSysErrNoError) queue_->reset();
  return record(call).result;
}

MMResult FakeWaveIn::unprepareHeader(WaveInHandle handle, WaveHeader* header, std::uint32_t headerSize) {
  Call call = newCall(Op::UnprepareHeader, handle, header, headerSize);
  call.result = scripted(call);
  if (call.result == kMMSysErrNoError) call.result = handleResult(handle);
  if (call.result == kMMSysErrNoError) call.result = queue_->unprepareHeader(header, headerSize);
  return record(call).result;
}

MMResult FakeWaveIn::close(WaveInHandle handle) {
  Call call = newCall(Op::Close, handle);
  call.result = scripted(call);
  if (call.result == kMMSysErrNoError) call.result = handleResult(handle);
  if (call.result == kMMSysErrNoError) call.result = queue_->closeCheck();
  // A refused close leaves `open_` and `queue_` untouched, so the test can reset the device and
  // close it again.
  if (call.result == kMMSysErrNoError) {
    queue_->detach();
    queue_.reset();
    open_ = WaveInHandle{};
  }
  return record(call).result;
}

MMResult FakeWaveIn::reconnect(WaveInHandle handle) {
  Call call = newCall(Op::Reconnect, handle);
  call.result = scripted(call);
  if (call.result == kMMSysErrNoError) call.result = handleResult(handle);
  return record(call).result;
}

bool FakeWaveIn::completeFront(std::span<const Sample> samples) {
  return queue_ != nullptr && queue_->handBackFront(samples);
}

bool FakeWaveIn::completeFront(Sample value) {
  // A front length of 0 leaves nothing to fill. Otherwise a length of 4 and a value of 7 hand back
  // 7, 7, 7, 7.
  if (queue_ == nullptr || queue_->frontLength() == 0) return false;
  return completeFront(std::vector<Sample>(queue_->frontLength(), value));
}

std::vector<FakeWaveIn::Op> FakeWaveIn::ops() const {
  std::vector<Op> out;
  for (const auto& c : calls) out.push_back(c.op);
  return out;
}

// Returns copies, which stay valid when later calls make `calls` grow.
std::vector<FakeWaveIn::Call> FakeWaveIn::callsOf(Op op) const {
  std::vector<Call> out;
  for (const auto& c : calls)
    if (c.op == op) out.push_back(c);
  return out;
}

std::vector<const WaveHeader*> FakeWaveIn::queued() const {
  return queue_ != nullptr ? queue_->queued() : std::vector<const WaveHeader*>{};
}

bool FakeWaveIn::running() const { return queue_ != nullptr && queue_->started(); }

}  // namespace vorblin::test_support
