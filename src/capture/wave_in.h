#pragma once
// The recording device layer: a wave-in device with the operations of a
// waveform-audio input interface (device count, format query, open, header
// preparation, a queue of blocks handed back when full, start, reset,
// unpreparation, close), and the notices by which it hands blocks back.
//
// Threading contract
// - Every operation of a WaveInDevice is called from one thread, the owner's
//   (the user-interface thread). A device may record on threads of its own,
//   but it never writes program memory from them: it fills blocks in memory of
//   its own and copies the samples into the block's data area only when the
//   notice is dispatched, on the receiver's thread. The one exception is a
//   stream (openStream()): its sink is called on the device's thread, and
//   the sink's owner synchronises what it writes.
// - Notices are posted to a WaveInNoticeReceiver (a QObject living on the
//   user-interface thread) through Qt's event queue. They are never delivered
//   inside the call that caused them, and they arrive in the order in which
//   the device handed the blocks back.
// - Queue state lives in the device. In the header the device only sets and
//   clears kWhdrPrepared (in prepareHeader/unprepareHeader, on the caller's
//   thread) and zeroes dwBytesRecorded when the block is queued; the number of
//   bytes recorded travels with the notice.

#include <QEvent>
#include <QObject>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/block.h"

#include "values/command_values.h"

namespace vorblin {

// Result of a device operation; 0 means success.
using MMResult = std::uint32_t;
inline constexpr MMResult kMMSysErrNoError = 0;
inline constexpr MMResult kMMSysErrError = 1;         // unspecified failure
inline constexpr MMResult kMMSysErrBadDeviceId = 2;   // no such device
inline constexpr MMResult kMMSysErrAllocated = 4;     // the device is already open
inline constexpr MMResult kMMSysErrInvalHandle = 5;   // the handle refers to no open device
inline constexpr MMResult kMMSysErrNoDriver = 6;      // the sound system could not be reached
inline constexpr MMResult kMMSysErrNoMem = 7;         // out of memory
inline constexpr MMResult kMMSysErrNotSupported = 8;  // the device cannot do this
inline constexpr MMResult kMMSysErrInvalParam = 11;   // a null header, a wrong header size, no data area
inline constexpr MMResult kWaveErrBadFormat = 32;     // the format is refused
inline constexpr MMResult kWaveErrStillPlaying = 33;  // a block is still queued
inline constexpr MMResult kWaveErrUnprepared = 34;    // the header is not prepared

// The PCM format description: the fields of a wave format followed by the
// sample width, 16 bytes with no extension size.
struct PcmWaveFormat {
  std::uint16_t wFormatTag = 0;
  std::uint16_t nChannels = 0;
  std::uint32_t nSamplesPerSec = 0;
  std::uint32_t nAvgBytesPerSec = 0;
  std::uint16_t nBlockAlign = 0;
  std::uint16_t wBitsPerSample = 0;
};
static_assert(sizeof(PcmWaveFormat) == 16);
inline constexpr std::uint16_t kWaveFormatPcm = 1;

// True for the one kind of format the devices record: consistent mono 16-bit
// PCM at a non-zero rate.
bool isMono16BitPcm(const PcmWaveFormat& format);

// A block header. lpData and dwBufferLength (in bytes) say where the block's
// samples go and how many bytes it holds.
struct WaveHeader {
  Sample* lpData = nullptr;
  std::uint32_t dwBufferLength = 0;
  std::uint32_t dwBytesRecorded = 0;
  std::uintptr_t dwUser = 0;
  std::uint32_t dwFlags = 0;
  std::uint32_t dwLoops = 0;
  WaveHeader* lpNext = nullptr;  // unused
  std::uintptr_t reserved = 0;   // unused
};
inline constexpr std::uint32_t kWhdrPrepared = 0x02;  // the one dwFlags bit a device sets
// The header size every header operation is given, as the platform's callers
// pass it (the size of the platform's 32-bit header record). Any other value
// is refused with kMMSysErrInvalParam.
inline constexpr std::uint32_t kWaveHeaderSize = 32;

// The argument checks every header operation makes: a header, the right
// header size and a data area of at least one sample. 0 when they pass,
// kMMSysErrInvalParam otherwise.
MMResult checkHeaderArguments(const WaveHeader* header, std::uint32_t headerSize);

// An opaque device handle. The default value refers to no device: every
// operation given it fails with kMMSysErrInvalHandle and touches nothing.
// A device never reuses a handle value, so a closed handle stays invalid.
struct WaveInHandle {
  std::uint64_t value = 0;
  bool isNone() const { return value == 0; }
  friend bool operator==(const WaveInHandle&, const WaveInHandle&) = default;
};

// One block handed back by a device.
struct WaveInNotice {
  WaveInHandle handle;
  // The returned block's header, as an identity only: it may have been
  // released by the time the notice is dispatched, so it is never dereferenced.
  const WaveHeader* header = nullptr;
  // The header's lpData when the block was queued: where the samples go.
  Sample* destination = nullptr;
  // The samples recorded into the block (dwBytesRecorded / 2 of them), copied
  // out of the device's own memory.
  std::vector<Sample> samples;
  // The earliest time at which a batch delivery (deliverPending) dispatches
  // the notice; the default, a time long past, means at once. A device whose
  // sound arrives several blocks at a time spreads their notices over the
  // time until its next arrival, so that a thread which shows only the
  // latest block at a steady pace still sees each block at its own time.
  std::chrono::steady_clock::time_point due{};

  std::uint32_t bytesRecorded() const { return static_cast<std::uint32_t>(samples.size() * sizeof(Sample)); }
};

// Receives a device's notices on the thread it lives on (create it on the
// user-interface thread). post() may be called from any thread. When the
// thread's event loop (or a nested one, such as a modal box's) dispatches a
// notice, its samples are copied into its destination (bytesRecorded bytes,
// nothing else) and then the handler runs. Notices are dispatched in the
// order they were posted. The handler must not throw. A receiver must outlive
// every device that holds it (close the device, or destroy it, first);
// notices still pending when the receiver is destroyed are discarded.
//
// By default each notice wakes the thread and is dispatched as an event of
// its own. A thread that wakes at a steady pace anyway can batch them
// instead (batchDelivery): post() then only queues the notice, and the thread
// dispatches what is queued with deliverPending() when it next wakes. The
// live window does this at every refresh tick, which comes once every two
// blocks: that halves the thread's wake-ups and shows the same blocks, since
// a tick shows only what the latest block left. A batch delivery stops at
// the first notice that is not yet due (WaveInNotice::due); that one waits
// for a later call. So that a batch never waits for a poll that does not
// come, the thread is still woken as soon as `wakeAfter` notices are
// waiting, and that wake dispatches all of them, due or not.
class WaveInNoticeReceiver : public QObject {
 public:
  using Handler = std::function<void(const WaveInNotice&)>;

  explicit WaveInNoticeReceiver(Handler handler = {}, QObject* parent = nullptr);
  ~WaveInNoticeReceiver() override;
  void setHandler(Handler handler) { handler_ = std::move(handler); }

  // Thread-safe; never dispatches inside the call.
  void post(WaveInNotice notice);

  // On the receiver's thread. wakeAfter 0 ends batching (the notices waiting
  // are then dispatched by the event loop, as any later one); wakeAfter >= 1
  // batches, and wakes the thread once that many notices are waiting.
  void batchDelivery(std::size_t wakeAfter);
  // On the receiver's thread: dispatches the notices waiting, in order,
  // including those that the handlers post meanwhile, up to the first one
  // not yet due. Safe to call from a handler (a nested event loop); each
  // notice is dispatched once.
  void deliverPending();

  bool event(QEvent* event) override;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Takes the oldest waiting notice if it is due by `now`; false when none
  // is waiting or the oldest is not yet due.
  bool takeNext(WaveInNotice& notice, TimePoint now = TimePoint::max());
  // Dispatches the waiting notices that are due by `now`, in order.
  void deliverDue(TimePoint now);
  void dispatch(const WaveInNotice& notice);
  // With mutex_ held: posts the event that wakes the receiver's thread.
  void wakeLocked(bool all);

  Handler handler_;
  std::mutex mutex_;  // guards the members below
  std::deque<WaveInNotice> pending_;
  std::size_t wakeAfter_ = 0;
  bool batchWakePosted_ = false;  // a wake for the whole batch is on its way
};

// What the sound system says about a streaming input (see openStream()).
struct StreamEvent {
  enum class Kind {
    // The server moved the stream to another source (only a stream on the
    // default input can move); `device` names the new one.
    Moved,
    // The stream ended on the server's side: its source went away (a
    // microphone unplugged) or the server did. No more samples come.
    Failed,
  };
  Kind kind = Kind::Failed;
  std::string device;
};

// Takes the samples of a streaming input straight from the device's thread,
// with no event loop in between. Called in order, one call at a time, on
// whichever thread the sound system delivers on; a sink must not block for
// long, throw or call the device. It must outlive the handle (close it
// first).
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // `count` samples that follow on from the ones before.
  virtual void samples(WaveInHandle handle, const Sample* data, std::size_t count) = 0;
  // `count` samples were dropped here because the device's buffer was full.
  virtual void lost(WaveInHandle handle, std::uint64_t count) { (void)handle, (void)count; }
  virtual void event(WaveInHandle handle, const StreamEvent& event) { (void)handle, (void)event; }
  // How much sound the sink takes at a time, in milliseconds, where the
  // sound system lets the program choose (PulseAudio's fragment size); 0:
  // the device's own choice. Asked once, when the stream is opened. A sink
  // that needs no low latency saves a wake-up of the device's thread for
  // every fragment it does not take.
  virtual std::uint32_t fragmentMs() const { return 0; }
  // The source the sink asked for by name; empty: none. Where the sound
  // system records a source by name (PulseAudio), device 0 that is this very
  // source (the server's default input now) is recorded by its name: it stays
  // on that source when the server's default changes, instead of following
  // the default to another microphone. Asked once, when the stream is opened.
  virtual std::string namedSource() const { return {}; }
};

// The device operations. Device 0 is the first recording device.
class WaveInDevice {
 public:
  virtual ~WaveInDevice() = default;

  // The number of recording devices; 0 means none.
  virtual unsigned numDevs() = 0;
  // 0 when device `deviceId` accepts `format`; the device is not opened.
  virtual MMResult queryFormat(unsigned deviceId, const PcmWaveFormat& format) = 0;
  // Opens device `deviceId` for `format`; on success stores the new handle in
  // `handle` and from then on posts a notice to `receiver` for every block it
  // hands back. On failure stores the "no device" handle.
  virtual MMResult open(WaveInHandle& handle, unsigned deviceId, const PcmWaveFormat& format,
                        WaveInNoticeReceiver* receiver) = 0;
  // Prepares a header so that its block may be queued.
  virtual MMResult prepareHeader(WaveInHandle handle, WaveHeader* header, std::uint32_t headerSize) = 0;
  // Queues a prepared block; when its dwBufferLength bytes are recorded the
  // device hands it back with a notice. Input that arrives while input runs
  // but no block is queued is kept in the device's buffer and fills the next
  // block queued, so consecutive blocks are contiguous; only what overflows
  // that buffer is lost (counted by droppedSamples()).
  virtual MMResult addBuffer(WaveInHandle handle, WaveHeader* header, std::uint32_t headerSize) = 0;
  // Starts input; a call while input runs has no effect.
  virtual MMResult start(WaveInHandle handle) = 0;
  // Stops input and hands back every queued block with the bytes recorded so
  // far, each with its own notice, in queue order.
  virtual MMResult reset(WaveInHandle handle) = 0;
  // Undoes the preparation of a block that is not queued.
  virtual MMResult unprepareHeader(WaveInHandle handle, WaveHeader* header, std::uint32_t headerSize) = 0;
  // Closes the device; fails with kWaveErrStillPlaying while a block is queued.
  virtual MMResult close(WaveInHandle handle) = 0;

  // ---- Beyond the waveform-audio operations ----

  // The names of the recording devices, indexed by device id: entry 0 is the
  // system's default input, the others follow in the sound system's order.
  // The list is read afresh from the sound system at every call, so a device
  // that appeared (or a sound server that started) since the last call is
  // found. Pass the index of a name to queryFormat() and open() to record
  // from that device. Ids are only valid until the devices change; look the
  // name up again before reopening. The default gives numDevs() generic names.
  virtual std::vector<std::string> deviceNames();

  // Asks an open device whose input has stopped (the sound server died, the
  // device vanished or was suspended) to reconnect in the background. Returns
  // at once: the handle, the queued blocks and the started/stopped state are
  // kept, and blocks come back again once the reconnection succeeds. May be
  // called again while a reconnection is under way (it is not repeated).
  // kMMSysErrNotSupported from devices that cannot reconnect.
  virtual MMResult reconnect(WaveInHandle handle);

  // Opens device `deviceId` for `format` as a stream: no blocks are queued;
  // from start() to reset() every sample goes to `sink` on the device's own
  // thread (see StreamSink). The other operations take the handle as for
  // open(); the header operations fail with kMMSysErrNotSupported. A stream
  // on a device other than 0 stays on that device: when it goes away the
  // sink gets StreamEvent::Failed and the stream is not moved elsewhere.
  // kMMSysErrNotSupported from devices that cannot stream.
  virtual MMResult openStream(WaveInHandle& handle, unsigned deviceId, const PcmWaveFormat& format, StreamSink* sink);

  // Samples the device had to drop since the handle was opened because its
  // buffer between the sound system and the queued blocks was full (the
  // receiver's thread fell behind by longer than the buffer holds). 0 for a
  // handle that refers to no device.
  virtual std::uint64_t droppedSamples(WaveInHandle handle);

  // The one sampling rate the sound system records at when it accepts no
  // other (a JACK server runs at one rate); 0 when it takes several rates
  // or cannot be asked. For messages that say which rate to choose.
  virtual std::uint32_t serverRate();

  // True while a call into the sound library has not come back for longer
  // than kStuckFor (a wedged sound system holds it inside the library):
  // until it does, nothing can be opened through this layer. A program
  // that must record unattended may then end and be started afresh.
  static constexpr std::chrono::seconds kStuckFor{60};
  virtual bool stuck();
};

// The largest sampling rate any device layer accepts. Higher rates are
// refused before anything is allocated for them.
inline constexpr std::uint32_t kMaxSampleRate = kHighestRate;
// The smallest: below it a 512-sample block would take longer than a few
// seconds, and the sound systems refuse or mangle such rates.
inline constexpr std::uint32_t kMinSampleRate = kLowestRate;

// What every device layer answers for a format before it asks the sound
// system or allocates anything: kWaveErrBadFormat unless the format is mono
// 16-bit PCM at a rate from kMinSampleRate to kMaxSampleRate.
MMResult checkRecordingFormat(const PcmWaveFormat& format);

// The sound system's recording devices through PortAudio: device 0 is the
// default input device, the others follow in PortAudio's order. PortAudio is
// initialised at the first operation and terminated when the device is
// destroyed.
std::unique_ptr<WaveInDevice> makePortAudioDevice();

// The recording devices of a PulseAudio server (or PipeWire's PulseAudio
// service): device 0 is the server's default source, the others follow in the
// server's order. Every open talks to the server afresh, no call waits for
// the server longer than a bounded time, and an open device whose server
// died can reconnect(). nullptr when the program was built without libpulse.
std::unique_ptr<WaveInDevice> makePulseDevice();

// The device the program records from: the sources of a PulseAudio server
// when one answers and has any (where the program was built with libpulse),
// else the clients of a JACK server when one answers and has any, else
// PortAudio's devices (ALSA). The choice is made again at every reading of
// the device list, so a sound server that starts later is found.
std::unique_ptr<WaveInDevice> makeSystemDevice();

}  // namespace vorblin
