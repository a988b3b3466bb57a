#include "support/fake_wave_in.h"

#include <algorithm>

namespace vorblin::testing {

void FakeWaveIn::failWith(Op op, MMResult result) { forced_[static_cast<std::size_t>(op)] = result; }

FakeWaveIn::Call FakeWaveIn::newCall(Op op, WaveInHandle handle, const WaveHeader* header,
                                     std::uint32_t headerSize) {
  Call call;
  call.op = op;
  call.handle = handle;
  call.header = header;
  if (header != nullptr) call.headerSeen = *header;
  call.headerSize = headerSize;
  return call;
}

FakeWaveIn::Call& FakeWaveIn::record(Call call) {
  calls.push_back(call);
  return calls.back();
}

MMResult FakeWaveIn::scripted(const Call& call) const {
  if (MMResult r = forced_[static_cast<std::size_t>(call.op)]) return r;
  return failIf ? failIf(call) : kMMSysErrNoError;
}

MMResult FakeWaveIn::formatResult(unsigned deviceId, const PcmWaveFormat& format) const {
  if (deviceId >= deviceCount) return kMMSysErrBadDeviceId;
  const bool accepted = acceptsFormat ? acceptsFormat(format) : isMono16BitPcm(format);
  return accepted ? kMMSysErrNoError : kWaveErrBadFormat;
}

MMResult FakeWaveIn::handleResult(WaveInHandle handle) const {
  return handle.isNone() || handle != open_ ? kMMSysErrInvalHandle : kMMSysErrNoError;
}

MMResult FakeWaveIn::headerResult(WaveInHandle handle, const WaveHeader* header,
                                  std::uint32_t size) const {
  if (const MMResult r = handleResult(handle); r != kMMSysErrNoError) return r;
  return checkHeaderArguments(header, size);
}

bool FakeWaveIn::isQueued(const WaveHeader* header) const {
  return std::any_of(blocks_.begin(), blocks_.end(), [&](const Block& b) { return b.header == header; });
}

void FakeWaveIn::handBack(Block block, std::span<const Sample> samples) {
  if (receiver_ == nullptr) return;
  const std::size_t n = std::min(samples.size(), block.length);
  receiver_->post(WaveInNotice{open_, block.header, block.destination,
                               std::vector<Sample>(samples.begin(), samples.begin() + n)});
}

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
  handle = WaveInHandle{};
  call.result = scripted(call);
  if (call.result == kMMSysErrNoError) call.result = formatResult(deviceId, format);
  if (call.result == kMMSysErrNoError && !open_.isNone()) call.result = kMMSysErrAllocated;
  if (call.result == kMMSysErrNoError) {
    open_ = handle = WaveInHandle{nextHandle_++};
    receiver_ = receiver;
    running_ = false;
    call.handle = handle;
  }
  return record(call).result;
}

MMResult FakeWaveIn::prepareHeader(WaveInHandle handle, WaveHeader* header, std::uint32_t headerSize) {
  Call call = newCall(Op::PrepareHeader, handle, header, headerSize);
  call.result = scripted(call);
  if (call.result == kMMSysErrNoError) call.result = headerResult(handle, header, headerSize);
  if (call.result == kMMSysErrNoError) header->dwFlags |= kWhdrPrepared;
  return record(call).result;
}

MMResult FakeWaveIn::addBuffer(WaveInHandle handle, WaveHeader* header, std::uint32_t headerSize) {
  Call call = newCall(Op::AddBuffer, handle, header, headerSize);
  call.result = scripted(call);
  if (call.result == kMMSysErrNoError) call.result = headerResult(handle, header, headerSize);
  if (call.result == kMMSysErrNoError && (header->dwFlags & kWhdrPrepared) == 0)
    call.result = kWaveErrUnprepared;
  if (call.result == kMMSysErrNoError && isQueued(header)) call.result = kWaveErrStillPlaying;
  if (call.result == kMMSysErrNoError) {
    header->dwBytesRecorded = 0;
    blocks_.push_back({header, header->lpData, header->dwBufferLength / sizeof(Sample)});
  }
  return record(call).result;
}

MMResult FakeWaveIn::start(WaveInHandle handle) {
  Call call = newCall(Op::Start, handle);
  call.result = scripted(call);
  if (call.result == kMMSysErrNoError) call.result = handleResult(handle);
  if (call.result == kMMSysErrNoError) running_ = true;
  return record(call).result;
}

MMResult FakeWaveIn::reset(WaveInHandle handle) {
  Call call = newCall(Op::Reset, handle);
  call.result = scripted(call);
  if (call.result == kMMSysErrNoError) call.result = handleResult(handle);
  if (call.result == kMMSysErrNoError) {
    running_ = false;
    // Nothing was recorded into the blocks still queued: they come back empty.
    while (!blocks_.empty()) {
      Block block = blocks_.front();
      blocks_.pop_front();
      handBack(block, {});
    }
  }
  return record(call).result;
}

MMResult FakeWaveIn::unprepareHeader(WaveInHandle handle, WaveHeader* header, std::uint32_t headerSize) {
  Call call = newCall(Op::UnprepareHeader, handle, header, headerSize);
  call.result = scripted(call);
  if (call.result == kMMSysErrNoError) call.result = headerResult(handle, header, headerSize);
  if (call.result == kMMSysErrNoError && isQueued(header)) call.result = kWaveErrStillPlaying;
  if (call.result == kMMSysErrNoError) header->dwFlags &= ~kWhdrPrepared;
  return record(call).result;
}

MMResult FakeWaveIn::close(WaveInHandle handle) {
  Call call = newCall(Op::Close, handle);
  call.result = scripted(call);
  if (call.result == kMMSysErrNoError) call.result = handleResult(handle);
  if (call.result == kMMSysErrNoError && !blocks_.empty()) call.result = kWaveErrStillPlaying;
  if (call.result == kMMSysErrNoError) {
    open_ = WaveInHandle{};
    receiver_ = nullptr;
    running_ = false;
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
  if (open_.isNone() || !running_ || blocks_.empty()) return false;
  Block block = blocks_.front();
  blocks_.pop_front();
  handBack(block, samples);
  return true;
}

bool FakeWaveIn::completeFront(Sample value) {
  if (blocks_.empty()) return false;
  return completeFront(std::vector<Sample>(blocks_.front().length, value));
}

std::vector<FakeWaveIn::Op> FakeWaveIn::ops() const {
  std::vector<Op> out;
  for (const auto& c : calls) out.push_back(c.op);
  return out;
}

std::vector<FakeWaveIn::Call> FakeWaveIn::callsOf(Op op) const {
  std::vector<Call> out;
  for (const auto& c : calls)
    if (c.op == op) out.push_back(c);
  return out;
}

std::vector<const WaveHeader*> FakeWaveIn::queued() const {
  std::vector<const WaveHeader*> out;
  for (const auto& b : blocks_) out.push_back(b.header);
  return out;
}

}  // namespace vorblin::testing
