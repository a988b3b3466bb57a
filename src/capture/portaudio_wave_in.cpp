// The wave-in device over PortAudio.
//
// Each open device (a Stream) has four parties:
// - PortAudio's callback thread (real time): called once per block of 512
//   frames; copies them into a preallocated lock-free ring and wakes the
//   delivery thread. It never locks, allocates or waits; frames that do not
//   fit in the ring, or arrive while the stream's input does not count
//   (after a reset, before the next start), are dropped.
// - The delivery thread: sleeps until woken (no spinning), drains the ring
//   into the queued blocks, which live in the device's own memory, and posts
//   a notice for every block that is full. Input that arrives while no block
//   is queued stays in the ring and fills the next block queued, so
//   consecutive blocks are contiguous.
// - The PortAudio thread, one for the whole process: every call into
//   PortAudio, one after the other (PortAudio is not thread-safe: opening and
//   closing streams edit one global list, and reinitialising closes every
//   stream). Stopping, starting,
//   closing and reconnecting a stream are posted to it and never waited for:
//   when the sound system is wedged, PortAudio's teardown can block without
//   end (ALSA's pulse plugin waiting on a stuck server), and only this thread
//   waits then.
// - The owner's thread (the user-interface thread): every operation. It waits
//   for the PortAudio thread only for the device list, a format query and an
//   open, and never longer than kPortAudioTimeout; while a call it gave up on
//   is still running there, the next ones fail at once.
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
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/block_queue.h"
#include "capture/jack_wave_in.h"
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
  if (void* f = dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler")) reinterpret_cast<SetAlsaHandler>(f)(silentAlsaError);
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
      if (state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire) || expected == kSleeping)
        syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
    }
  }

 private:
  static constexpr int kIdle = 0, kSignalled = 1, kSleeping = 2;
  int* word() noexcept { return reinterpret_cast<int*>(&state_); }
  std::atomic<int> state_{kIdle};
};
static_assert(sizeof(std::atomic<int>) == sizeof(int));

using Clock = std::chrono::steady_clock;

// The longest the owner's thread waits for PortAudio (the device list, a
// format query, an open). Initialising PortAudio, which probes every card,
// takes a fraction of that (about 140 ms on a loaded two-core machine); a
// call that takes longer is stuck in a sound system that does not answer.
// Builds with a sanitizer run the probing more than ten times slower (2.3 s
// under ThreadSanitizer), so they wait ten times as long.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSlowBuild = 10;
#else
constexpr int kSlowBuild = 1;
#endif
constexpr std::chrono::milliseconds kPortAudioTimeout{1500 * kSlowBuild};

// One open device: its block queue, the delivery thread and the PortAudio
// stream that feeds them, which a reconnection replaces. Shared by the
// owner's map and the PortAudio thread's jobs; destroyed once its PortAudio
// stream is closed.
class Stream {
 public:
  Stream(WaveInHandle handle, WaveInNoticeReceiver* receiver, StreamSink* sink, double rate)
      : handle_(handle), rate_(rate), receiver_(receiver), sink_(sink) {}

  // The PortAudio stream must be closed before (no callback may run).
  ~Stream() {
    if (!delivery_.joinable()) return;
    stopping_.store(true, std::memory_order_release);
    wake_.signal();
    delivery_.join();
  }

  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Takes the queue and starts the delivery thread; run once the first
  // PortAudio stream is open, before it is started, so nothing is allocated
  // for a device that could not be opened.
  void begin(std::size_t ringCapacity) {
    BlockQueue::Settings settings;
    settings.rate = static_cast<std::uint32_t>(rate_);
    settings.ringSamples = ringCapacity;
    queue_ = sink_ != nullptr ? std::make_unique<BlockQueue>(handle_, sink_, settings)
                              : std::make_unique<BlockQueue>(handle_, receiver_, settings);
    delivery_ = std::thread([this] { deliver(); });
  }

  double rate() const { return rate_; }
  BlockQueue& queue() { return *queue_; }

  // PortAudio's callback: real-time safe.
  static int onInput(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                     PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<Stream*>(user);
    if (input != nullptr) self->queue_->offer(static_cast<const Sample*>(input), frames);
    self->wake_.signal();
    return paContinue;
  }

  // ---- The PortAudio thread's ----
  PaStream* pa = nullptr;      // null while no PortAudio stream is open (a failed reconnection)
  bool followsDefault = true;  // device 0: reopened on the default input, whichever it is then
  std::string deviceName;      // other devices: reopened by name
  // Set by the owner when it asks for a reconnection; cleared by the
  // PortAudio thread when the reconnection has run.
  std::atomic<bool> reconnecting{false};

 private:
  void deliver() {
    for (;;) {
      wake_.wait();
      if (stopping_.load(std::memory_order_acquire)) return;
      queue_->drain();
    }
  }

  const WaveInHandle handle_;
  const double rate_;
  WaveInNoticeReceiver* const receiver_;
  StreamSink* const sink_;
  std::unique_ptr<BlockQueue> queue_;  // made by begin()
  WakeFlag wake_;
  std::atomic<bool> stopping_{false};
  std::thread delivery_;  // started by begin()
};

// PortAudio itself, used by the PortAudio thread only: its initialisation,
// its device list and the streams open in it.
class PortAudio {
 public:
  ~PortAudio() {
    if (initialized_) Pa_Terminate();
  }

  // PortAudio reads the device list once, at initialisation. While no stream
  // is open it is initialised afresh, so a device or sound server that
  // appeared since is found; with a stream open that cannot be done, since
  // terminating PortAudio closes every stream.
  void refresh() {
    if (initTried_ && openStreams_ == 0) {
      if (initialized_) Pa_Terminate();
      initialized_ = false;
      initTried_ = false;
    }
  }

  bool ensureInitialized() {
    if (!initTried_) {
      initTried_ = true;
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

  std::vector<std::string> deviceNames() {
    std::vector<std::string> names;
    for (PaDeviceIndex i : inputDevices()) names.push_back(nameOf(i));
    return names;
  }

  // The device for an id; paNoDevice when there is none.
  MMResult resolve(unsigned deviceId, PaDeviceIndex& device) {
    if (!ensureInitialized()) return kMMSysErrNoDriver;
    const auto devices = inputDevices();
    if (deviceId >= devices.size()) return kMMSysErrBadDeviceId;
    device = devices[deviceId];
    return kMMSysErrNoError;
  }

  MMResult queryFormat(unsigned deviceId, double rate) {
    PaDeviceIndex device = paNoDevice;
    if (MMResult r = resolve(deviceId, device)) return r;
    const PaStreamParameters params = parameters(device);
    return Pa_IsFormatSupported(&params, nullptr, rate) == paFormatIsSupported ? kMMSysErrNoError : kWaveErrBadFormat;
  }

  // Opens `stream`'s PortAudio stream on `device`, stopped.
  MMResult open(Stream& stream, PaDeviceIndex device) {
    const PaStreamParameters params = parameters(device);
    // One callback per block: the callback thread and the delivery thread
    // wake once per 512 frames, and the low latency keeps the first block
    // prompt.
    PaStream* pa = nullptr;
    const PaError error =
        Pa_OpenStream(&pa, &params, nullptr, stream.rate(), kBlockSamples, paNoFlag, &Stream::onInput, &stream);
    if (error != paNoError) return fromPaError(error);
    stream.pa = pa;
    ++openStreams_;
    return kMMSysErrNoError;
  }

  // Opens `stream` again on the device it was opened for: the default input
  // as it is now, or the device of the same name.
  MMResult reopen(Stream& stream) {
    if (!ensureInitialized()) return kMMSysErrNoDriver;
    PaDeviceIndex device = paNoDevice;
    for (PaDeviceIndex i : inputDevices()) {
      if (stream.followsDefault || nameOf(i) == stream.deviceName) {
        device = i;
        break;
      }
    }
    if (device == paNoDevice) return kMMSysErrBadDeviceId;
    return open(stream, device);
  }

  // Starts `stream`'s PortAudio stream if the owner wants input and it does
  // not run yet.
  void start(Stream& stream) {
    if (stream.pa == nullptr) return;  // no stream since a failed reconnection: the next one starts it
    if (Pa_IsStreamActive(stream.pa) == 1) {
      stream.queue().openGate(true);
      return;
    }
    // A stream that ended on its own is neither active nor stopped.
    if (Pa_IsStreamStopped(stream.pa) == 0) Pa_AbortStream(stream.pa);
    if (stream.queue().openGate(true)) Pa_StartStream(stream.pa);
  }

  void stop(Stream& stream) {
    if (stream.pa != nullptr && Pa_IsStreamStopped(stream.pa) == 0) Pa_AbortStream(stream.pa);
  }

  // Stops and closes `stream`'s PortAudio stream; no callback runs after.
  void close(Stream& stream) {
    if (stream.pa == nullptr) return;
    stop(stream);
    Pa_CloseStream(stream.pa);
    stream.pa = nullptr;
    --openStreams_;
  }

  int openStreams() const { return openStreams_; }

 private:
  static std::string nameOf(PaDeviceIndex device) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    return info != nullptr && info->name != nullptr ? info->name : "";
  }

  static PaStreamParameters parameters(PaDeviceIndex device) {
    PaStreamParameters params{};
    params.device = device;
    params.channelCount = 1;
    params.sampleFormat = paInt16;
    params.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowInputLatency;
    params.hostApiSpecificStreamInfo = nullptr;
    return params;
  }

  bool initTried_ = false;
  bool initialized_ = false;
  int openStreams_ = 0;
};

// The thread that makes every PortAudio call, one job after the other. One
// serves the whole process: PortAudio's state is global, so two devices
// (or a device made while an earlier one's teardown is stuck) must not call
// it from two threads. It lives until the program ends.
class PortAudioThread {
 public:
  static PortAudioThread& instance() {
    static auto* const thread = new PortAudioThread;  // never destroyed: see above
    return *thread;
  }

  PortAudioThread(const PortAudioThread&) = delete;
  PortAudioThread& operator=(const PortAudioThread&) = delete;

  // Runs `job` on the thread after the jobs posted before it.
  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    changed_.notify_all();
  }

  // How long the call given up on last has been running; zero when none is.
  Clock::duration stuckFor() {
    std::lock_guard lock(mutex_);
    if (!stuck_ || !stuck_()) return Clock::duration::zero();
    return Clock::now() - stuckSince_;
  }

  // Runs `job` on the thread and waits for its result, at most
  // kPortAudioTimeout; nullopt when it did not come in time. `undo` then
  // runs on the thread with the result once the job has finished (to close
  // what an open opened). While a job given up on has not finished, the
  // thread counts as stuck and later calls fail at once without waiting.
  template <class R>
  std::optional<R> call(std::function<R()> job, std::function<void(R&)> undo = {}) {
    struct Shared {
      std::mutex mutex;
      std::condition_variable done;
      std::optional<R> result;
      bool finished = false;
      bool abandoned = false;
    };
    {
      std::lock_guard lock(mutex_);
      if (stuck_ && stuck_()) return std::nullopt;
      stuck_ = nullptr;
    }
    auto shared = std::make_shared<Shared>();
    const Clock::time_point started = Clock::now();
    post([shared, job = std::move(job), undo = std::move(undo)] {
      R result = job();
      std::unique_lock lock(shared->mutex);
      shared->finished = true;
      if (shared->abandoned) {
        lock.unlock();
        if (undo) undo(result);
        return;
      }
      shared->result = std::move(result);
      shared->done.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    if (!shared->done.wait_for(lock, kPortAudioTimeout, [&] { return shared->finished; })) {
      shared->abandoned = true;
      lock.unlock();  // never held while taking mutex_, which stuck_ is called under
      std::lock_guard stuckLock(mutex_);
      stuckSince_ = started;
      stuck_ = [shared] {
        std::lock_guard lock(shared->mutex);
        return !shared->finished;
      };
      return std::nullopt;
    }
    return std::move(shared->result);
  }

 private:
  PortAudioThread() : thread_([this] { run(); }) {}

  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();  // what the job holds is let go of here, on this thread
    }
  }

  std::mutex mutex_;  // guards jobs_ and stuck_
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  std::function<bool()> stuck_;
  Clock::time_point stuckSince_{};  // when the call given up on was made
  std::thread thread_;              // last: starts once the rest exists
};

class PortAudioWaveIn final : public WaveInDevice {
 public:
  // PortAudio must not see a JACK server (jack_wave_in.h): terminating it,
  // which every reconnection does, aborts the process once that server has
  // gone. The hiding is done at load time; asking for it links it in.
  PortAudioWaveIn() {
    quietenSoundLibraries();
    static_cast<void>(jackServerHiddenFromOthers());
  }
  PortAudioWaveIn(const PortAudioWaveIn&) = delete;
  PortAudioWaveIn& operator=(const PortAudioWaveIn&) = delete;

  // Closes the streams and terminates PortAudio on its thread, waiting as
  // long as a call may (not at all while the thread is stuck).
  ~PortAudioWaveIn() override {
    for (auto& [id, stream] : streams_) {
      stream->queue().detach();
      thread_.post([pa = pa_, stream = stream] { pa->close(*stream); });
    }
    streams_.clear();
    thread_.call<bool>([pa = std::move(pa_)]() mutable {
      pa.reset();  // the last hold: PortAudio is terminated
      return true;
    });
  }

  unsigned numDevs() override { return static_cast<unsigned>(deviceNames().size()); }

  std::vector<std::string> deviceNames() override {
    return thread_
        .call<std::vector<std::string>>([pa = pa_] {
          pa->refresh();
          return pa->deviceNames();
        })
        .value_or(std::vector<std::string>{});
  }

  std::uint64_t droppedSamples(WaveInHandle handle) override {
    Stream* stream = find(handle);
    return stream == nullptr ? 0 : stream->queue().dropped();
  }

  bool stuck() override { return thread_.stuckFor() > kStuckFor; }

  MMResult queryFormat(unsigned deviceId, const PcmWaveFormat& format) override {
    if (MMResult r = checkRecordingFormat(format)) return r;
    const double rate = format.nSamplesPerSec;
    return thread_.call<MMResult>([pa = pa_, deviceId, rate] { return pa->queryFormat(deviceId, rate); })
        .value_or(kMMSysErrNoDriver);
  }

  MMResult open(WaveInHandle& handle, unsigned deviceId, const PcmWaveFormat& format,
                WaveInNoticeReceiver* receiver) override {
    return openStreamFor(handle, deviceId, format, receiver, nullptr);
  }

  MMResult openStream(WaveInHandle& handle, unsigned deviceId, const PcmWaveFormat& format, StreamSink* sink) override {
    return openStreamFor(handle, deviceId, format, nullptr, sink);
  }

  MMResult openStreamFor(WaveInHandle& handle, unsigned deviceId, const PcmWaveFormat& format,
                         WaveInNoticeReceiver* receiver, StreamSink* sink) {
    handle = WaveInHandle{};
    if (MMResult r = checkRecordingFormat(format)) return r;
    const WaveInHandle opened{nextHandle_++};
    auto stream = std::make_shared<Stream>(opened, receiver, sink, format.nSamplesPerSec);
    const auto result = thread_.call<MMResult>(
        [pa = pa_, stream, deviceId] {
          PaDeviceIndex device = paNoDevice;
          if (MMResult r = pa->resolve(deviceId, device)) return r;
          stream->followsDefault = deviceId == 0;
          const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
          stream->deviceName = info != nullptr && info->name != nullptr ? info->name : "";
          if (MMResult r = pa->open(*stream, device)) return r;
          // The ring holds 1.4 s at the highest rate, 11.9 s at 44 100 Hz:
          // ALSA's pulse plugin hands over more than a second at once when a
          // stream starts.
          stream->begin(std::size_t{1} << 19);
          return kMMSysErrNoError;
        },
        [pa = pa_, stream](MMResult&) { pa->close(*stream); });  // the caller gave up
    if (!result) return kMMSysErrNoDriver;
    if (*result != kMMSysErrNoError) return *result;
    streams_.emplace(opened.value, std::move(stream));
    handle = opened;
    return kMMSysErrNoError;
  }

  MMResult prepareHeader(WaveInHandle handle, WaveHeader* header, std::uint32_t headerSize) override {
    Stream* stream = find(handle);
    return stream == nullptr ? kMMSysErrInvalHandle : stream->queue().prepareHeader(header, headerSize);
  }

  MMResult addBuffer(WaveInHandle handle, WaveHeader* header, std::uint32_t headerSize) override {
    Stream* stream = find(handle);
    return stream == nullptr ? kMMSysErrInvalHandle : stream->queue().addBuffer(header, headerSize);
  }

  // Starts input on the PortAudio thread, without waiting for it; a stream
  // that does not start delivers nothing, which the capture's watchdog
  // answers with a reconnection.
  MMResult start(WaveInHandle handle) override {
    auto it = streams_.find(handle.value);
    if (it == streams_.end()) return kMMSysErrInvalHandle;
    if (!it->second->queue().start()) return kMMSysErrNoError;
    thread_.post([pa = pa_, stream = it->second] { pa->start(*stream); });
    return kMMSysErrNoError;
  }

  MMResult reset(WaveInHandle handle) override {
    auto it = streams_.find(handle.value);
    if (it == streams_.end()) return kMMSysErrInvalHandle;
    it->second->queue().reset();
    thread_.post([pa = pa_, stream = it->second] { pa->stop(*stream); });
    return kMMSysErrNoError;
  }

  MMResult unprepareHeader(WaveInHandle handle, WaveHeader* header, std::uint32_t headerSize) override {
    Stream* stream = find(handle);
    return stream == nullptr ? kMMSysErrInvalHandle : stream->queue().unprepareHeader(header, headerSize);
  }

  MMResult close(WaveInHandle handle) override {
    auto it = streams_.find(handle.value);
    if (it == streams_.end()) return kMMSysErrInvalHandle;
    if (MMResult r = it->second->queue().closeCheck()) return r;
    it->second->queue().detach();
    // Closed on the PortAudio thread; the stream's memory and its delivery
    // thread go with the job's hold on it.
    thread_.post([pa = pa_, stream = std::move(it->second)] { pa->close(*stream); });
    streams_.erase(it);
    return kMMSysErrNoError;
  }

  // Closes the stream that stopped delivering and opens it again at the same
  // format on the same device, on the PortAudio thread. When no other stream
  // is open PortAudio is initialised afresh first, so a device that came back
  // (under another index) or a sound server that restarted is found; with
  // other streams open the device is looked up in the list PortAudio has.
  MMResult reconnect(WaveInHandle handle) override {
    auto it = streams_.find(handle.value);
    if (it == streams_.end()) return kMMSysErrInvalHandle;
    if (it->second->reconnecting.exchange(true)) return kMMSysErrNoError;
    thread_.post([pa = pa_, stream = it->second] {
      pa->close(*stream);
      pa->refresh();
      if (pa->reopen(*stream) == kMMSysErrNoError) pa->start(*stream);
      stream->reconnecting.store(false);
    });
    return kMMSysErrNoError;
  }

 private:
  Stream* find(WaveInHandle handle) {
    auto it = streams_.find(handle.value);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  std::map<std::uint64_t, std::shared_ptr<Stream>> streams_;
  std::uint64_t nextHandle_ = 1;
  // Only the PortAudio thread's jobs use it; each holds it.
  std::shared_ptr<PortAudio> pa_ = std::make_shared<PortAudio>();
  PortAudioThread& thread_ = PortAudioThread::instance();
};

}  // namespace

std::unique_ptr<WaveInDevice> makePortAudioDevice() { return std::make_unique<PortAudioWaveIn>(); }

}  // namespace vorblin
