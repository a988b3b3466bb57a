// The wave-in device over PortAudio.
//
// Each open device has three parties:
// - PortAudio's callback thread (real time): called once per block of 512
//   frames; copies them into a preallocated lock-free ring and wakes the
//   delivery thread. It never locks, allocates or waits; frames that do not
//   fit in the ring are dropped and counted.
// - The delivery thread: sleeps until woken (no spinning), drains the ring
//   into the queued blocks, which live in the device's own memory, and posts
//   a notice for every block that is full. Input that arrives while no block
//   is queued stays in the ring and fills the next block queued, so
//   consecutive blocks are contiguous.
// - The owner's thread (the user-interface thread): every operation. reset()
//   drains the ring itself and hands back the queued blocks.
// The queue of blocks and the ring's consumer side are guarded by one mutex,
// and notices are posted while it is held, so the notices of the delivery
// thread and those of reset() reach the receiver in the order the blocks were
// handed back.

#include <dlfcn.h>
#include <linux/futex.h>
#include <portaudio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/sample_ring.h"
#include "capture/wave_in.h"

namespace vorblin {

namespace {

void silentAlsaError(const char*, int, const char*, int, const char*, ...) {}
void silentJackMessage(const char*) {}

// PortAudio probes every ALSA card and JACK server at initialisation, and the
// ALSA and JACK libraries print each failed probe to stderr. Their message
// handlers are replaced by silent ones (looked up at run time, so a PortAudio
// built without either library needs nothing). Our own failures are reported
// through result codes, so nothing of ours is hidden. The JACK client library
// is also told not to start a JACK server of its own while probing.
void quietenSoundLibraries() {
  setenv("JACK_NO_START_SERVER", "1", /*overwrite=*/0);
  using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
  using SetAlsaHandler = int (*)(AlsaHandler);
  if (void* f = dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler"))
    reinterpret_cast<SetAlsaHandler>(f)(silentAlsaError);
  using JackHandler = void (*)(const char*);
  using SetJackHandler = void (*)(JackHandler);
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
    if (void* f = dlsym(RTLD_DEFAULT, name)) reinterpret_cast<SetJackHandler>(f)(silentJackMessage);
}

MMResult fromPaError(PaError error) {
  switch (error) {
    case paNoError:
      return kMMSysErrNoError;
    case paInvalidSampleRate:
    case paSampleFormatNotSupported:
    case paInvalidChannelCount:
      return kWaveErrBadFormat;
    case paInvalidDevice:
      return kMMSysErrBadDeviceId;
    case paDeviceUnavailable:
      return kMMSysErrAllocated;
    case paInsufficientMemory:
      return kMMSysErrNoMem;
    default:
      return kMMSysErrError;
  }
}

// A wake-up flag between the real-time callback and the delivery thread.
// signal() is one atomic exchange and, only when the waiter sleeps, one
// futex wake: it never blocks. wait() sleeps in the kernel until signalled,
// without spinning or yielding first.
class WakeFlag {
 public:
  void signal() noexcept {
    if (state_.exchange(kSignalled, std::memory_order_release) == kSleeping)
      syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  void wait() noexcept {
    for (;;) {
      int expected = kSignalled;
      if (state_.compare_exchange_strong(expected, kIdle, std::memory_order_acquire)) return;
      expected = kIdle;
      if (state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire) ||
          expected == kSleeping)
        syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
    }
  }

 private:
  static constexpr int kIdle = 0, kSignalled = 1, kSleeping = 2;
  int* word() noexcept { return reinterpret_cast<int*>(&state_); }
  std::atomic<int> state_{kIdle};
};
static_assert(sizeof(std::atomic<int>) == sizeof(int));

struct QueuedBlock {
  const WaveHeader* header;
  Sample* destination;
  std::vector<Sample> data;  // the device's own memory, one cell per sample of the block
  std::size_t filled = 0;
};

// One open device: its PortAudio stream, ring, queue and delivery thread.
class Stream {
 public:
  Stream(WaveInHandle handle, WaveInNoticeReceiver* receiver)
      : handle_(handle), receiver_(receiver) {}

  // The PortAudio stream must be closed before (no callback may run).
  ~Stream() {
    if (!delivery_.joinable()) return;
    stopping_.store(true, std::memory_order_release);
    wake_.signal();
    delivery_.join();
  }

  // Takes the ring and starts the delivery thread; run once the PortAudio
  // stream is open, before it is started, so nothing is allocated for a
  // stream that could not be opened.
  void begin(std::size_t ringCapacity) {
    ring_ = std::make_unique<SampleRing>(ringCapacity);
    delivery_ = std::thread([this] { deliver(); });
  }

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  PaStream*& pa() { return pa_; }

  // PortAudio's callback: real-time safe.
  static int onInput(const void* input, void*, unsigned long frames,
                     const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<Stream*>(user);
    if (input != nullptr) {
      const std::size_t stored = self->ring_->write(static_cast<const Sample*>(input), frames);
      if (stored < frames) self->dropped_.fetch_add(frames - stored, std::memory_order_relaxed);
    }
    self->wake_.signal();
    return paContinue;
  }

  bool isQueued(const WaveHeader* header) {
    std::lock_guard lock(mutex_);
    for (const auto& block : blocks_)
      if (block.header == header) return true;
    return false;
  }

  bool hasQueued() {
    std::lock_guard lock(mutex_);
    return !blocks_.empty();
  }

  void queue(const WaveHeader* header, Sample* destination, std::size_t samples) {
    QueuedBlock block{header, destination, std::vector<Sample>(samples)};
    std::lock_guard lock(mutex_);
    blocks_.push_back(std::move(block));
    drainLocked();  // input kept since the last block goes first
  }

  // Hands back every queued block with what it holds, after taking in what
  // is still in the ring. Input must be stopped.
  void handBackAll() {
    std::lock_guard lock(mutex_);
    drainLocked();
    while (!blocks_.empty()) handBackFrontLocked();
    ring_->discard(ring_->capacity());
  }

 private:
  void deliver() {
    for (;;) {
      wake_.wait();
      if (stopping_.load(std::memory_order_acquire)) return;
      std::lock_guard lock(mutex_);
      drainLocked();
    }
  }

  void drainLocked() {
    while (!blocks_.empty()) {
      QueuedBlock& front = blocks_.front();
      front.filled += ring_->read(front.data.data() + front.filled, front.data.size() - front.filled);
      if (front.filled < front.data.size()) return;  // the ring is empty
      handBackFrontLocked();
    }
  }

  void handBackFrontLocked() {
    QueuedBlock block = std::move(blocks_.front());
    blocks_.pop_front();
    if (receiver_ == nullptr) return;
    block.data.resize(block.filled);
    receiver_->post(WaveInNotice{handle_, block.header, block.destination, std::move(block.data)});
  }

  const WaveInHandle handle_;
  WaveInNoticeReceiver* const receiver_;
  std::unique_ptr<SampleRing> ring_;
  std::atomic<std::uint64_t> dropped_{0};
  WakeFlag wake_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards blocks_ and the ring's consumer side
  std::deque<QueuedBlock> blocks_;
  PaStream* pa_ = nullptr;
  std::thread delivery_;  // started by begin()
};

class PortAudioWaveIn final : public WaveInDevice {
 public:
  PortAudioWaveIn() = default;
  PortAudioWaveIn(const PortAudioWaveIn&) = delete;
  PortAudioWaveIn& operator=(const PortAudioWaveIn&) = delete;

  ~PortAudioWaveIn() override {
    for (auto& [id, stream] : streams_) {
      Pa_AbortStream(stream->pa());
      Pa_CloseStream(stream->pa());
    }
    streams_.clear();
    if (initialized_) Pa_Terminate();
  }

  // PortAudio reads the device list once, at initialisation; while no stream
  // is open it is initialised afresh, so a device or sound server that
  // appeared since is found.
  unsigned numDevs() override {
    refreshDeviceList();
    return static_cast<unsigned>(inputDevices().size());
  }

  std::vector<std::string> deviceNames() override {
    refreshDeviceList();
    std::vector<std::string> names;
    for (PaDeviceIndex i : inputDevices()) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      names.emplace_back(info != nullptr && info->name != nullptr ? info->name : "");
    }
    return names;
  }

  std::uint64_t droppedSamples(WaveInHandle handle) override {
    Stream* stream = find(handle);
    return stream == nullptr ? 0 : stream->dropped();
  }

  MMResult queryFormat(unsigned deviceId, const PcmWaveFormat& format) override {
    PaStreamParameters params;
    if (MMResult r = parameters(deviceId, format, params)) return r;
    return Pa_IsFormatSupported(&params, nullptr, format.nSamplesPerSec) == paFormatIsSupported
               ? kMMSysErrNoError
               : kWaveErrBadFormat;
  }

  MMResult open(WaveInHandle& handle, unsigned deviceId, const PcmWaveFormat& format,
                WaveInNoticeReceiver* receiver) override {
    handle = WaveInHandle{};
    PaStreamParameters params;
    if (MMResult r = parameters(deviceId, format, params)) return r;
    const WaveInHandle opened{nextHandle_++};
    auto stream = std::make_unique<Stream>(opened, receiver);
    // One callback per block: the callback thread and the delivery thread
    // wake once per 512 frames, and the low latency keeps the first block
    // prompt.
    const PaError error = Pa_OpenStream(&stream->pa(), &params, nullptr, format.nSamplesPerSec,
                                        kBlockSamples, paNoFlag, &Stream::onInput, stream.get());
    if (error != paNoError) return fromPaError(error);
    // The ring holds 1.4 s at the highest rate, 11.9 s at 44 100 Hz: ALSA's
    // pulse plugin hands over more than a second at once when a stream starts.
    stream->begin(std::size_t{1} << 19);
    streams_.emplace(opened.value, std::move(stream));
    handle = opened;
    return kMMSysErrNoError;
  }

  MMResult prepareHeader(WaveInHandle handle, WaveHeader* header,
                         std::uint32_t headerSize) override {
    if (find(handle) == nullptr) return kMMSysErrInvalHandle;
    if (MMResult r = checkHeaderArguments(header, headerSize)) return r;
    header->dwFlags |= kWhdrPrepared;
    return kMMSysErrNoError;
  }

  MMResult addBuffer(WaveInHandle handle, WaveHeader* header, std::uint32_t headerSize) override {
    Stream* stream = find(handle);
    if (stream == nullptr) return kMMSysErrInvalHandle;
    if (MMResult r = checkHeaderArguments(header, headerSize)) return r;
    if ((header->dwFlags & kWhdrPrepared) == 0) return kWaveErrUnprepared;
    if (stream->isQueued(header)) return kWaveErrStillPlaying;
    header->dwBytesRecorded = 0;
    stream->queue(header, header->lpData, header->dwBufferLength / sizeof(Sample));
    return kMMSysErrNoError;
  }

  MMResult start(WaveInHandle handle) override {
    Stream* stream = find(handle);
    if (stream == nullptr) return kMMSysErrInvalHandle;
    if (Pa_IsStreamActive(stream->pa()) == 1) return kMMSysErrNoError;
    // A stream that ended on its own is neither active nor stopped.
    if (Pa_IsStreamStopped(stream->pa()) == 0) Pa_AbortStream(stream->pa());
    return fromPaError(Pa_StartStream(stream->pa()));
  }

  MMResult reset(WaveInHandle handle) override {
    Stream* stream = find(handle);
    if (stream == nullptr) return kMMSysErrInvalHandle;
    if (Pa_IsStreamStopped(stream->pa()) == 0) Pa_AbortStream(stream->pa());
    stream->handBackAll();
    return kMMSysErrNoError;
  }

  MMResult unprepareHeader(WaveInHandle handle, WaveHeader* header,
                           std::uint32_t headerSize) override {
    Stream* stream = find(handle);
    if (stream == nullptr) return kMMSysErrInvalHandle;
    if (MMResult r = checkHeaderArguments(header, headerSize)) return r;
    if (stream->isQueued(header)) return kWaveErrStillPlaying;
    header->dwFlags &= ~kWhdrPrepared;
    return kMMSysErrNoError;
  }

  MMResult close(WaveInHandle handle) override {
    Stream* stream = find(handle);
    if (stream == nullptr) return kMMSysErrInvalHandle;
    if (stream->hasQueued()) return kWaveErrStillPlaying;
    if (Pa_IsStreamStopped(stream->pa()) == 0) Pa_AbortStream(stream->pa());
    Pa_CloseStream(stream->pa());
    streams_.erase(handle.value);  // joins the delivery thread
    return kMMSysErrNoError;
  }

 private:
  void refreshDeviceList() {
    if (initTried_ && streams_.empty()) {
      if (initialized_) Pa_Terminate();
      initialized_ = false;
      initTried_ = false;
    }
  }

  bool ensureInitialized() {
    if (!initTried_) {
      initTried_ = true;
      quietenSoundLibraries();
      initialized_ = Pa_Initialize() == paNoError;
    }
    return initialized_;
  }

  // Device 0 is the default input device; the other input devices follow.
  std::vector<PaDeviceIndex> inputDevices() {
    std::vector<PaDeviceIndex> devices;
    if (!ensureInitialized()) return devices;
    const PaDeviceIndex preferred = Pa_GetDefaultInputDevice();
    if (preferred != paNoDevice) devices.push_back(preferred);
    const PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < count; ++i) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      if (i != preferred && info != nullptr && info->maxInputChannels > 0) devices.push_back(i);
    }
    return devices;
  }

  MMResult parameters(unsigned deviceId, const PcmWaveFormat& format, PaStreamParameters& params) {
    // Checked before PortAudio is asked or anything is allocated.
    if (!isMono16BitPcm(format) || format.nSamplesPerSec < kMinSampleRate ||
        format.nSamplesPerSec > kMaxSampleRate)
      return kWaveErrBadFormat;
    if (!ensureInitialized()) return kMMSysErrNoDriver;
    const auto devices = inputDevices();
    if (deviceId >= devices.size()) return kMMSysErrBadDeviceId;
    params = PaStreamParameters{};
    params.device = devices[deviceId];
    params.channelCount = 1;
    params.sampleFormat = paInt16;
    params.suggestedLatency = Pa_GetDeviceInfo(params.device)->defaultLowInputLatency;
    params.hostApiSpecificStreamInfo = nullptr;
    return kMMSysErrNoError;
  }

  Stream* find(WaveInHandle handle) {
    auto it = streams_.find(handle.value);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  std::map<std::uint64_t, std::unique_ptr<Stream>> streams_;
  std::uint64_t nextHandle_ = 1;
  bool initTried_ = false;
  bool initialized_ = false;
};

}  // namespace

std::unique_ptr<WaveInDevice> makePortAudioDevice() { return std::make_unique<PortAudioWaveIn>(); }

}  // namespace vorblin
