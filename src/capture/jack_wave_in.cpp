// The wave-in device over a JACK server, through the JACK client library.
//
// Why not through PortAudio: once PortAudio's JACK host API has connected to
// a server, every later Pa_Terminate() and every Pa_CloseStream() of a JACK
// stream asserts (and so aborts the process) when that server has gone away
// meanwhile, because the host API checks that jack_deactivate(),
// jack_client_close() and jack_port_unregister() succeed; and a close while
// the server is gone can wait inside PortAudio for minutes. A reconnection
// needs a fresh PortAudio, so PortAudio must never hold a JACK client: the
// process hides the JACK server from it (hideJackServerFromPortAudio()), and
// JACK is recorded here, where a client whose server died is simply closed,
// whatever that returns, and a fresh client is opened.
//
// Each open device has one JACK client at a time (a Connection) with one
// input port connected to the first audio output port of the chosen JACK
// client ("system", the sound card's capture ports, by default). Parties:
// - JACK's process thread (real time): converts the period to 16-bit samples
//   and offers them to the device's block queue (BlockQueue::offer(), into
//   its lock-free ring) and posts the device's semaphore. It never locks,
//   allocates or waits.
// - The delivery thread: waits on the semaphore and drains the queue's ring
//   into the queued blocks (or a stream's sink), which posts a notice for
//   every full block, paced as the blocks of one period would have come one
//   by one.
// - The owner's thread: every operation; the JACK calls of the device list,
//   the format query and the open run on a helper thread and are waited for
//   at most kJackTimeout, so a server that does not answer cannot hold the
//   user-interface thread or the recording.
// - Reconnections and teardowns run on helper threads of their own: a call
//   that hangs in a wedged server takes only its own thread with it; the
//   next reconnection after kAttemptGiveUp starts afresh beside it.

#include <jack/jack.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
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

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSlowBuild = 10;
#else
constexpr int kSlowBuild = 1;
#endif
// The longest the owner's thread waits for the JACK server.
constexpr std::chrono::milliseconds kJackTimeout{1500 * kSlowBuild};
// A reconnection still running after this long is taken as hung: the next
// request starts a fresh one beside it (the hung one loses when it ends).
constexpr std::chrono::milliseconds kAttemptGiveUp{10000};
// About 11.9 s at 44 100 Hz, 2.7 s at 192 000 Hz.
constexpr std::size_t kRingSamples = std::size_t{1} << 19;

// The name given to the JACK server at start-up, and the name that hides it.
constexpr const char* kHiddenServer = "vorblin-none";

std::mutex& serverNameMutex() {
  static std::mutex mutex;
  return mutex;
}
std::string& serverNameCell() {
  static std::string name;
  return name;
}

// Runs at load time, before main() and before any thread exists, so the
// environment changes with nobody reading it: the JACK server the user meant
// is kept for this device layer, and every other JACK client of the process
// (PortAudio's JACK host API, ALSA's jack plugin) looks for a server that
// does not exist and leaves JACK alone.
struct HideJackServer {
  HideJackServer() {
    const char* name = std::getenv("JACK_DEFAULT_SERVER");
    serverNameCell() = name != nullptr && *name != '\0' && std::string(name) != kHiddenServer ? name : "default";
    setenv("JACK_DEFAULT_SERVER", kHiddenServer, /*overwrite=*/1);
  }
};
const HideJackServer hideJackServer;

std::string serverName() {
  std::lock_guard lock(serverNameMutex());
  return serverNameCell();
}

// Runs `job` on a thread of its own and waits for it at most `timeout`;
// nullopt when it did not finish in time. `undo` then runs on that thread
// with the result once the job has finished.
template <class R>
std::optional<R> callWithTimeout(std::function<R()> job, std::function<void(R&)> undo = {},
                                 std::chrono::milliseconds timeout = kJackTimeout) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<R> result;
    bool abandoned = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, job = std::move(job), undo = std::move(undo)] {
    R result = job();
    std::unique_lock lock(shared->mutex);
    if (shared->abandoned) {
      lock.unlock();
      if (undo) undo(result);
      return;
    }
    shared->result = std::move(result);
    shared->done.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  if (!shared->done.wait_for(lock, timeout, [&] { return shared->result.has_value(); })) {
    shared->abandoned = true;
    return std::nullopt;
  }
  return std::move(shared->result);
}

jack_client_t* openClient(const char* name) {
  const std::string server = serverName();
  jack_status_t status{};
  return jack_client_open(name, static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                          server.c_str());
}

// The JACK clients that offer audio output ports, each with its ports in
// order: "system" (the sound card's capture ports) first, then the others
// in the server's order.
std::vector<std::pair<std::string, std::vector<std::string>>> sources(jack_client_t* client) {
  std::vector<std::pair<std::string, std::vector<std::string>>> list;
  const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
  if (ports == nullptr) return list;
  const std::string self = jack_get_client_name(client);
  for (const char** p = ports; *p != nullptr; ++p) {
    const std::string port = *p;
    const std::string owner = port.substr(0, port.find(':'));
    if (owner == self) continue;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == owner; });
    if (it == list.end()) it = list.insert(list.end(), {owner, {}});
    it->second.push_back(port);
  }
  jack_free(ports);
  std::stable_partition(list.begin(), list.end(), [](const auto& e) { return e.first == "system"; });
  return list;
}

struct Channel;

// One JACK client feeding a channel. Made and torn down off the owner's
// thread; the process callback uses only the channel's queue (offer(), which
// never locks) and semaphore.
struct Connection {
  jack_client_t* client = nullptr;
  jack_port_t* port = nullptr;
  Channel* channel = nullptr;     // outlives the connection (held by its owner)
  std::atomic<bool> gone{false};  // the server shut the client down

  ~Connection() { teardown(); }
  // Deactivates and closes the client. With the server gone both calls fail,
  // which changes nothing: the client's memory is released all the same.
  void teardown() {
    if (client == nullptr) return;
    jack_deactivate(client);
    jack_client_close(client);
    client = nullptr;
  }
};

struct Channel {
  WaveInHandle handle;
  std::uint32_t rate = 0;
  std::string source;                 // empty: device 0, whichever client is first then
  std::unique_ptr<BlockQueue> queue;  // the device's semantics; made at the open
  sem_t wake;

  std::mutex mutex;                        // guards everything below
  std::shared_ptr<Connection> connection;  // null while none is connected
  std::uint64_t generation = 0;
  bool closed = false;
  bool stopping = false;
  std::optional<Clock::time_point> attemptSince;  // a reconnection under way since
  std::thread delivery;

  Channel() { sem_init(&wake, 0, 0); }
  // Closes the client first: its callback uses the semaphore.
  ~Channel() {
    std::shared_ptr<Connection> last;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      last = std::move(connection);
    }
    last.reset();
    sem_post(&wake);
    if (delivery.joinable()) delivery.join();
    sem_destroy(&wake);
  }

  void deliver() {
    for (;;) {
      while (sem_wait(&wake) != 0) {
      }
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
      }
      queue->drain();
    }
  }
};

int onProcess(jack_nframes_t frames, void* user) {
  auto* c = static_cast<Connection*>(user);
  const auto* in = static_cast<const float*>(jack_port_get_buffer(c->port, frames));
  if (in == nullptr) return 0;
  Sample chunk[256];
  for (jack_nframes_t done = 0; done < frames;) {
    const jack_nframes_t n = std::min<jack_nframes_t>(frames - done, 256);
    for (jack_nframes_t i = 0; i < n; ++i) {
      // Full scale is ±1.0; ties to even, clipped to the 16-bit range.
      const float scaled = std::nearbyint(in[done + i] * 32768.0f);
      chunk[i] = static_cast<Sample>(std::clamp(scaled, -32768.0f, 32767.0f));
    }
    c->channel->queue->offer(chunk, n);  // nothing while input does not count
    done += n;
  }
  sem_post(&c->channel->wake);
  return 0;
}

void onShutdown(void* user) {
  auto* c = static_cast<Connection*>(user);
  c->gone.store(true, std::memory_order_release);
  c->channel->queue->report(StreamEvent{StreamEvent::Kind::Failed, {}});
}

// Opens a client feeding `channel` from its source at its rate and activates
// it. On failure `result` says why.
std::shared_ptr<Connection> connect(Channel& channel, const std::string& source, std::uint32_t rate, MMResult& result) {
  auto c = std::make_shared<Connection>();
  c->channel = &channel;
  c->client = openClient("vorblin");
  if (c->client == nullptr) {
    result = kMMSysErrNoDriver;
    return nullptr;
  }
  if (jack_get_sample_rate(c->client) != rate) {
    result = kWaveErrBadFormat;
    return nullptr;
  }
  const auto list = sources(c->client);
  auto it = source.empty() ? list.begin()
                           : std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == source; });
  if (it == list.end() || it->second.empty()) {
    result = kMMSysErrBadDeviceId;
    return nullptr;
  }
  c->port = jack_port_register(c->client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  if (c->port == nullptr || jack_set_process_callback(c->client, onProcess, c.get()) != 0) {
    result = kMMSysErrError;
    return nullptr;
  }
  jack_on_shutdown(c->client, onShutdown, c.get());
  if (jack_activate(c->client) != 0 ||
      jack_connect(c->client, it->second.front().c_str(), jack_port_name(c->port)) != 0) {
    result = kMMSysErrError;
    return nullptr;
  }
  result = kMMSysErrNoError;
  return c;
}

void silentJackMessage(const char*) {}

class JackWaveIn final : public WaveInDevice {
 public:
  // The client library prints every failed attempt to reach a server (no
  // server is the common case here); our failures travel as result codes.
  JackWaveIn() {
    jack_set_error_function(silentJackMessage);
    jack_set_info_function(silentJackMessage);
  }
  JackWaveIn(const JackWaveIn&) = delete;
  JackWaveIn& operator=(const JackWaveIn&) = delete;

  ~JackWaveIn() override {
    for (auto& [id, channel] : channels_) retire(channel);
  }

  unsigned numDevs() override { return static_cast<unsigned>(deviceNames().size()); }

  std::vector<std::string> deviceNames() override {
    return callWithTimeout<std::vector<std::string>>([] {
             std::vector<std::string> names;
             jack_client_t* client = openClient("vorblin-list");
             if (client == nullptr) return names;
             for (const auto& [name, ports] : sources(client)) names.push_back(name);
             jack_client_close(client);
             return names;
           })
        .value_or(std::vector<std::string>{});
  }

  std::uint32_t serverRate() override {
    return callWithTimeout<std::uint32_t>([] {
             jack_client_t* client = openClient("vorblin-rate");
             if (client == nullptr) return std::uint32_t{0};
             const std::uint32_t rate = jack_get_sample_rate(client);
             jack_client_close(client);
             return rate;
           })
        .value_or(0);
  }

  MMResult queryFormat(unsigned deviceId, const PcmWaveFormat& format) override {
    if (MMResult r = checkRecordingFormat(format)) return r;
    const auto names = deviceNames();
    if (names.empty()) return kMMSysErrNoDriver;
    if (deviceId >= names.size()) return kMMSysErrBadDeviceId;
    const std::uint32_t rate = serverRate();
    if (rate == 0) return kMMSysErrNoDriver;
    return rate == format.nSamplesPerSec ? kMMSysErrNoError : kWaveErrBadFormat;
  }

  MMResult open(WaveInHandle& handle, unsigned deviceId, const PcmWaveFormat& format,
                WaveInNoticeReceiver* receiver) override {
    return openChannel(handle, deviceId, format, receiver, nullptr);
  }

  MMResult openStream(WaveInHandle& handle, unsigned deviceId, const PcmWaveFormat& format, StreamSink* sink) override {
    return openChannel(handle, deviceId, format, nullptr, sink);
  }

  MMResult openChannel(WaveInHandle& handle, unsigned deviceId, const PcmWaveFormat& format,
                       WaveInNoticeReceiver* receiver, StreamSink* sink) {
    handle = WaveInHandle{};
    if (MMResult r = checkRecordingFormat(format)) return r;
    const auto names = deviceNames();
    if (names.empty()) return kMMSysErrNoDriver;
    if (deviceId >= names.size()) return kMMSysErrBadDeviceId;
    auto channel = std::make_shared<Channel>();
    channel->handle = WaveInHandle{nextHandle_++};
    channel->rate = format.nSamplesPerSec;
    BlockQueue::Settings settings;
    settings.rate = channel->rate;
    settings.ringSamples = kRingSamples;
    settings.paced = true;
    channel->queue = sink != nullptr ? std::make_unique<BlockQueue>(channel->handle, sink, settings)
                                     : std::make_unique<BlockQueue>(channel->handle, receiver, settings);
    if (deviceId > 0) channel->source = names[deviceId];  // device 0 follows whichever client is first
    const std::string source = channel->source;
    const std::uint32_t rate = channel->rate;
    struct Opened {
      MMResult result = kMMSysErrError;
      std::shared_ptr<Connection> connection;
    };
    const auto opened = callWithTimeout<Opened>(
        [channel, source, rate] {
          Opened o;
          o.connection = connect(*channel, source, rate, o.result);
          return o;
        },
        [channel](Opened& o) { o.connection.reset(); });  // given up: torn down there
    if (!opened) return kMMSysErrNoDriver;
    if (opened->result != kMMSysErrNoError) return opened->result;
    {
      std::lock_guard lock(channel->mutex);
      channel->connection = opened->connection;
    }
    channel->delivery = std::thread([c = channel.get()] { c->deliver(); });
    channels_.emplace(channel->handle.value, channel);
    handle = channel->handle;
    return kMMSysErrNoError;
  }

  MMResult prepareHeader(WaveInHandle handle, WaveHeader* header, std::uint32_t headerSize) override {
    Channel* channel = find(handle);
    return channel == nullptr ? kMMSysErrInvalHandle : channel->queue->prepareHeader(header, headerSize);
  }

  MMResult addBuffer(WaveInHandle handle, WaveHeader* header, std::uint32_t headerSize) override {
    Channel* channel = find(handle);
    return channel == nullptr ? kMMSysErrInvalHandle : channel->queue->addBuffer(header, headerSize);
  }

  // JACK's client runs from the open on; input counts only while started.
  MMResult start(WaveInHandle handle) override {
    Channel* channel = find(handle);
    if (channel == nullptr) return kMMSysErrInvalHandle;
    if (channel->queue->start()) channel->queue->openGate(true);
    return kMMSysErrNoError;
  }

  MMResult reset(WaveInHandle handle) override {
    Channel* channel = find(handle);
    if (channel == nullptr) return kMMSysErrInvalHandle;
    channel->queue->reset();
    return kMMSysErrNoError;
  }

  MMResult unprepareHeader(WaveInHandle handle, WaveHeader* header, std::uint32_t headerSize) override {
    Channel* channel = find(handle);
    return channel == nullptr ? kMMSysErrInvalHandle : channel->queue->unprepareHeader(header, headerSize);
  }

  MMResult close(WaveInHandle handle) override {
    auto it = channels_.find(handle.value);
    if (it == channels_.end()) return kMMSysErrInvalHandle;
    if (MMResult r = it->second->queue->closeCheck()) return r;
    retire(it->second);
    channels_.erase(it);
    return kMMSysErrNoError;
  }

  // Closes the client (whatever its server's state) and opens a fresh one,
  // on a thread of its own; the handle, the queue and the started state stay.
  MMResult reconnect(WaveInHandle handle) override {
    auto it = channels_.find(handle.value);
    if (it == channels_.end()) return kMMSysErrInvalHandle;
    std::shared_ptr<Channel> channel = it->second;
    std::uint64_t generation;
    {
      std::lock_guard lock(channel->mutex);
      const Clock::time_point now = Clock::now();
      if (channel->attemptSince && now - *channel->attemptSince < kAttemptGiveUp) return kMMSysErrNoError;
      channel->attemptSince = now;
      generation = ++channel->generation;
    }
    std::thread([channel, generation] {
      std::shared_ptr<Connection> old;
      {
        std::lock_guard lock(channel->mutex);
        if (channel->closed || generation != channel->generation) return;
        old = std::move(channel->connection);
      }
      old.reset();                    // the old client is closed here, before the fresh one opens
      channel->queue->forgetInput();  // its rest does not join the fresh client's sound
      MMResult result = kMMSysErrError;
      auto fresh = connect(*channel, channel->source, channel->rate, result);
      std::lock_guard lock(channel->mutex);
      if (generation == channel->generation) channel->attemptSince.reset();
      if (!fresh || channel->closed || generation != channel->generation) return;  // fresh closes on leaving
      channel->connection = std::move(fresh);
    }).detach();
    return kMMSysErrNoError;
  }

  std::uint64_t droppedSamples(WaveInHandle handle) override {
    Channel* channel = find(handle);
    return channel == nullptr ? 0 : channel->queue->dropped();
  }

 private:
  Channel* find(WaveInHandle handle) {
    auto it = channels_.find(handle.value);
    return it == channels_.end() ? nullptr : it->second.get();
  }

  // Nothing more reaches the receiver from here on; the client is closed and
  // the channel freed on a thread of their own, waited for as long as a call
  // may take.
  void retire(std::shared_ptr<Channel> channel) {
    {
      std::lock_guard lock(channel->mutex);
      channel->closed = true;
      channel->queue->detach();
      ++channel->generation;  // a reconnection under way loses
    }
    callWithTimeout<bool>([channel = std::move(channel)]() mutable {
      std::shared_ptr<Connection> connection;
      {
        std::lock_guard lock(channel->mutex);
        connection = std::move(channel->connection);
      }
      connection.reset();  // closes the client: no callback runs after
      channel.reset();
      return true;
    });
  }

  std::map<std::uint64_t, std::shared_ptr<Channel>> channels_;
  // Apart from PortAudio's (from 1) and PulseAudio's (from 2^40 + 1).
  std::uint64_t nextHandle_ = (std::uint64_t{1} << 41) + 1;
};

}  // namespace

std::string jackServerName() { return serverName(); }

void setJackServerName(const std::string& name) {
  std::lock_guard lock(serverNameMutex());
  serverNameCell() = name;
}

bool jackServerHiddenFromOthers() {
  const char* name = std::getenv("JACK_DEFAULT_SERVER");
  return name != nullptr && std::string(name) == kHiddenServer;
}

std::unique_ptr<WaveInDevice> makeJackDevice() { return std::make_unique<JackWaveIn>(); }

}  // namespace vorblin
