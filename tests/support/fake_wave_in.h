#pragma once
// A scriptable wave-in device for tests. No sound and no threads: the test
// says how many devices there are, which calls fail, and when the queued
// blocks come back with which samples. Every call is recorded with its
// arguments. Notices are posted exactly as the real device posts them
// (through the receiver given to open(), never inside the call that caused
// them, in order), so they are dispatched by the event loop; a test usually
// runs QCoreApplication::sendPostedEvents() to dispatch them.
//
// Typical use:
//   FakeWaveIn device;                    // one device that accepts any mono 16-bit PCM rate
//   Capture capture(device, state, dialogs);
//   capture.OpenCapture(44100);
//   capture.StartCapture();               // block A is now queued
//   device.completeFront(samples);        // A comes back: a notice is posted
//   QCoreApplication::sendPostedEvents(); // samples copied, notice handler runs
//
// Like the real device it allows one open device at a time, keeps the queue
// in its own records (the header only gets kWhdrPrepared), refuses calls with
// a handle that is not open (kMMSysErrInvalHandle), a header that is not
// prepared (kWaveErrUnprepared) or is already queued (kWaveErrStillPlaying),
// and refuses to close while a block is queued (kWaveErrStillPlaying).

#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "capture/block_queue.h"
#include "capture/wave_in.h"

namespace vorblin::test_support {

class FakeWaveIn : public WaveInDevice {
 public:
  enum class Op {
    NumDevs,
    QueryFormat,
    Open,
    PrepareHeader,
    AddBuffer,
    Start,
    Reset,
    UnprepareHeader,
    Close,
    Reconnect
  };

  // One recorded call. Fields that the operation does not take stay default.
  struct Call {
    Op op{};
    WaveInHandle handle;    // the handle passed (for Open: the one returned)
    unsigned deviceId = 0;  // QueryFormat, Open
    PcmWaveFormat format;   // QueryFormat, Open
    const WaveHeader* header = nullptr;
    WaveHeader headerSeen;  // the header's fields as the call found them
    std::uint32_t headerSize = 0;
    MMResult result = kMMSysErrNoError;
  };

  // ---- script ----
  // The number of devices numDevs() reports; with 0, device 0 does not exist
  // and QueryFormat/Open fail with kMMSysErrBadDeviceId.
  unsigned deviceCount = 1;
  // Which formats device 0 accepts (QueryFormat and Open); unset: every
  // consistent mono 16-bit PCM format.
  std::function<bool(const PcmWaveFormat&)> acceptsFormat;
  // Makes every later call of `op` fail with `result` (0: behave normally
  // again). A failed call has no effect; a failed Open leaves the "no device"
  // handle. NumDevs is scripted with deviceCount instead.
  void failWith(Op op, MMResult result);
  // Finer control, consulted before each call (after failWith): a non-zero
  // return fails that call. For example, fail only the preparation of the
  // header whose lpData is BufferB.
  std::function<MMResult(const Call&)> failIf;

  // ---- drive ----
  // Hands back the front queued block of the open device with `samples`
  // (at most the block's length), posting its notice. Input must have been
  // started. Returns false (and does nothing) when no block can come back.
  bool completeFront(std::span<const Sample> samples);
  // The same with the block filled with `value`.
  bool completeFront(Sample value);

  // ---- observe ----
  std::vector<Call> calls;
  std::vector<Op> ops() const;
  std::vector<Call> callsOf(Op op) const;
  // The headers queued with the open device, front first.
  std::vector<const WaveHeader*> queued() const;
  bool running() const;
  WaveInHandle openHandle() const { return open_; }

  // ---- WaveInDevice ----
  unsigned numDevs() override;
  MMResult queryFormat(unsigned deviceId, const PcmWaveFormat& format) override;
  MMResult open(WaveInHandle& handle, unsigned deviceId, const PcmWaveFormat& format,
                WaveInNoticeReceiver* receiver) override;
  MMResult prepareHeader(WaveInHandle handle, WaveHeader* header, std::uint32_t headerSize) override;
  MMResult addBuffer(WaveInHandle handle, WaveHeader* header, std::uint32_t headerSize) override;
  MMResult start(WaveInHandle handle) override;
  MMResult reset(WaveInHandle handle) override;
  MMResult unprepareHeader(WaveInHandle handle, WaveHeader* header, std::uint32_t headerSize) override;
  MMResult close(WaveInHandle handle) override;
  // Only recorded (and checked like every call): the test decides whether
  // blocks come back afterwards, as they do when a reconnection succeeds.
  MMResult reconnect(WaveInHandle handle) override;
  bool stuck() override { return libraryStuck; }
  // What stuck() answers.
  bool libraryStuck = false;

 private:
  static Call newCall(Op op, WaveInHandle handle = {}, const WaveHeader* header = nullptr,
                      std::uint32_t headerSize = 0);
  Call& record(Call call);
  MMResult scripted(const Call& call) const;
  MMResult formatResult(unsigned deviceId, const PcmWaveFormat& format) const;
  MMResult handleResult(WaveInHandle handle) const;

  std::vector<MMResult> forced_ = std::vector<MMResult>(10, kMMSysErrNoError);
  WaveInHandle open_;
  std::uint64_t nextHandle_ = 1;
  // The queue of the open device: the same queue semantics as the real
  // devices'; completeFront() hands its blocks back.
  std::unique_ptr<BlockQueue> queue_;
};

}  // namespace vorblin::test_support
