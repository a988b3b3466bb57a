// The wave-in device over PulseAudio's asynchronous client library.
//
// Each open device (a Channel) holds the program-side state: the queue of
// blocks, a ring of samples that arrived while no block could take them, and
// whether input is started. Its sound comes through a Connection: a libpulse
// threaded main loop with its own thread, a context and one record stream.
//
// Parties and threads
// - The connection's main-loop thread: the stream's read callback copies what
//   the server sent into the ring, fills the queued blocks from it and posts a
//   notice for every full block. The stream asks for fragments of up to
//   100 ms (blocksPerFragment()), so this thread wakes far less often than
//   once per block (about 15 times a second at 48 000 Hz). Each notice carries the time at which its
//   block would have come back had the blocks arrived one by one
//   (ArrivalPacer), so the window still shows a fresh block at every tick.
// - The owner's thread (the user-interface thread): every operation. None of
//   them waits for the server longer than kServerTimeout; open() and the
//   device list are the only ones that wait for it at all. Stopping and
//   freeing a connection is handed to the device's service thread.
// - The device's service thread: tears connections down and reconnects
//   channels whose server died, so a stuck or vanished server never holds up
//   the user-interface thread.
// A channel's state is guarded by its mutex; notices are posted while it is
// held, so they reach the receiver in the order the blocks were handed back,
// whichever thread handed them back. Lock order: a main loop's lock may be
// held while taking a channel's mutex (the read callback does), never the
// other way round.

#include "capture/pulse_wave_in.h"

#ifdef VORBLIN_HAVE_PULSE

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/block_queue.h"

namespace vorblin {

namespace {

using Clock = std::chrono::steady_clock;

// The longest one connection waits for the server, from the start of
// connecting to a ready stream (or a list of sources). A local server answers
// within milliseconds; one that does not answer in this time counts as gone.
constexpr std::chrono::milliseconds kServerTimeout{700};
// Samples kept between the server and the queued blocks: about 1.4 s at the
// highest rate, 11.9 s at 44 100 Hz. The same size whatever the rate, and
// taken only once the stream is open.
constexpr std::size_t kRingSamples = std::size_t{1} << 19;
// How long a server that did not answer counts as unresponsive.
constexpr std::chrono::milliseconds kUnresponsiveFor{2000};
// The longest fragment the server is asked to send at a time (see
// Connection::record()).
constexpr std::chrono::milliseconds kLongestFragment{100};

// Blocks the server sends at a time: as many as fit in kLongestFragment (8
// at 44 100 and 48 000 Hz, 4 at 22 050 and 32 000 Hz), and at least the two
// that the window shows one of at each refresh tick.
std::size_t blocksPerFragment(std::uint32_t rate) {
  std::size_t blocks = 2;
  while (blocks < 8 && 2 * blocks * kBlockSamples * 1000 <= std::uint64_t{rate} * kLongestFragment.count()) blocks *= 2;
  return blocks;
}
// How long a closed stream lingers before it is torn down (see retire()).
constexpr std::chrono::milliseconds kLinger{500};

class Connection;

// One open device: its block queue (the program-side state) and the
// connection that feeds it, which a reconnection replaces.
struct Channel {
  WaveInHandle handle;
  std::uint32_t rate = 0;
  std::string source;            // empty: the server's default source
  std::uint32_t fragmentMs = 0;  // the sink's fragment (StreamSink::fragmentMs()); 0: blocksPerFragment()
  std::unique_ptr<BlockQueue> queue;

  std::mutex mutex;  // guards everything below; taken before the queue's
  bool closed = false;
  bool reconnecting = false;
  bool failedReported = false;   // StreamEvent::Failed was reported for `generation`
  std::uint64_t generation = 0;  // the connection whose input counts
  std::shared_ptr<Connection> connection;

  // From a connection's main-loop thread.
  void input(std::uint64_t fromGeneration, const Sample* samples, std::size_t count) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex);
    if (closed || fromGeneration != generation) return;
    queue->input(samples, count, now);
  }
  void silence(std::uint64_t fromGeneration, std::size_t count) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex);
    if (closed || fromGeneration != generation) return;
    queue->silence(count, now);
  }
  void report(std::uint64_t fromGeneration, const StreamEvent& event) {
    std::lock_guard lock(mutex);
    if (closed || fromGeneration != generation) return;
    if (event.kind == StreamEvent::Kind::Failed && std::exchange(failedReported, true)) return;
    queue->report(event);
  }
};

// A threaded main loop, a context connected to the server and, once
// record() succeeded, one record stream feeding a channel.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { teardown(); }

  // Connects to the server (never starting one). False on failure or when
  // the server does not answer in time.
  bool connect() {
    deadline_ = Clock::now() + kServerTimeout;
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return false;
    pa_threaded_mainloop_lock(loop_);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Vorblin");
    bool ok = context_ != nullptr;
    if (ok) {
      pa_context_set_state_callback(context_, &Connection::onContextState, this);
      ok = pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    }
    pa_threaded_mainloop_unlock(loop_);
    if (!ok || pa_threaded_mainloop_start(loop_) < 0) return false;
    return waitFor([this] {
             const pa_context_state_t s = pa_context_get_state(context_);
             return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
           }) &&
           pa_context_get_state(context_) == PA_CONTEXT_READY;
  }

  // The server's sources: the default one first (if the server has one), then
  // the others in the server's order. False when the server did not answer.
  bool sources(std::vector<std::string>& names) {
    names.clear();
    struct Query {
      std::string defaultName;
      std::vector<std::string> all;
      bool serverDone = false;
      bool listDone = false;
      Connection* self;
    } query{{}, {}, false, false, this};
    pa_threaded_mainloop_lock(loop_);
    pa_operation* server = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* q = static_cast<Query*>(user);
          if (info != nullptr && info->default_source_name != nullptr) q->defaultName = info->default_source_name;
          q->serverDone = true;
          q->self->signal();
        },
        &query);
    pa_operation* list = pa_context_get_source_info_list(
        context_,
        [](pa_context*, const pa_source_info* info, int eol, void* user) {
          auto* q = static_cast<Query*>(user);
          if (eol != 0) {
            q->listDone = true;
            q->self->signal();
          } else if (info != nullptr && info->name != nullptr) {
            q->all.emplace_back(info->name);
          }
        },
        &query);
    pa_threaded_mainloop_unlock(loop_);
    const bool answered =
        server != nullptr && list != nullptr && waitFor([&] { return query.serverDone && query.listDone; });
    pa_threaded_mainloop_lock(loop_);
    for (pa_operation* op : {server, list}) {
      if (op == nullptr) continue;
      // The callbacks must not run after this function has returned.
      pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(loop_);
    if (!answered) return false;
    const auto preferred = std::find(query.all.begin(), query.all.end(), query.defaultName);
    if (preferred != query.all.end()) names.push_back(*preferred);
    for (const std::string& name : query.all)
      if (name != query.defaultName) names.push_back(name);
    return true;
  }

  // Opens a corked record stream of mono 16-bit samples at `rate` from
  // `source` (empty: the default source) that feeds `channel` as
  // `generation`. On failure `refused` tells a format the server refused
  // from any other failure.
  bool record(const std::shared_ptr<Channel>& channel, std::uint64_t generation, bool& refused) {
    refused = false;
    channel_ = channel;
    generation_ = generation;
    // libpulse's description of the stream's samples: 16-bit mono at the rate.
    const pa_sample_spec format{PA_SAMPLE_S16LE, channel->rate, 1};
    if (!pa_sample_spec_valid(&format)) {
      refused = true;
      return false;
    }
    // Long fragments: every wake-up of this thread costs far more than the
    // samples it carries. The notices are paced (see BlockQueue::Settings::paced), so the
    // window's ticks still see a fresh block each; the price is that a block
    // reaches the screen up to one fragment's time later.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize =
        static_cast<std::uint32_t>((channel->fragmentMs != 0 ? std::uint64_t{channel->rate} * channel->fragmentMs / 1000
                                                             : blocksPerFragment(channel->rate) * kBlockSamples) *
                                   sizeof(Sample));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    pa_threaded_mainloop_lock(loop_);
    stream_ = pa_stream_new(context_, "Vorblin", &format, nullptr);
    bool ok = stream_ != nullptr;
    if (ok) {
      pa_stream_set_state_callback(stream_, &Connection::onStreamState, this);
      pa_stream_set_read_callback(stream_, &Connection::onRead, this);
      // A stream on a named source stays on it: when the source goes away
      // the stream fails (a device loss), it is never moved to another
      // microphone. A stream on the default source follows the server's
      // moves, which are reported.
      auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
      if (!channel->source.empty()) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
      pa_stream_set_moved_callback(stream_, &Connection::onMoved, this);
      ok = pa_stream_connect_record(stream_, channel->source.empty() ? nullptr : channel->source.c_str(), &attr,
                                    flags) >= 0;
    } else {
      refused = pa_context_errno(context_) == PA_ERR_INVALID || pa_context_errno(context_) == PA_ERR_NOTSUPPORTED;
    }
    pa_threaded_mainloop_unlock(loop_);
    if (!ok) return false;
    const bool settled = waitFor([this] {
      const pa_stream_state_t s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    pa_threaded_mainloop_lock(loop_);
    ok = settled && pa_stream_get_state(stream_) == PA_STREAM_READY;
    recording_ = ok;
    if (!ok && settled) {
      const int error = pa_context_errno(context_);
      refused = error == PA_ERR_INVALID || error == PA_ERR_NOTSUPPORTED;
    }
    pa_threaded_mainloop_unlock(loop_);
    return ok;
  }

  // True when a wait for the server ran out of time: a server is there (it
  // took the connection) but does not answer.
  bool timedOut() const { return timedOut_; }

  // Starts (false) or pauses (true) the stream; does not wait for the server.
  void cork(bool paused) {
    std::lock_guard life(life_);
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_lock(loop_);
    if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY) {
      if (pa_operation* op = pa_stream_cork(stream_, paused ? 1 : 0, nullptr, nullptr)) pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(loop_);
  }

  // Stops the main loop and frees everything. Run it on the service thread.
  void teardown() {
    std::lock_guard life(life_);
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_stop(loop_);  // the callbacks have stopped after this
    if (stream_ != nullptr) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_moved_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    channel_.reset();
  }

 private:
  // Waits until `done` (checked with the main loop's lock held) or the
  // connection's time is up. The callbacks signal every change.
  bool waitFor(const std::function<bool()>& done) {
    const auto deadline = deadline_;
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(signalMutex_);
        seen = signals_;
      }
      pa_threaded_mainloop_lock(loop_);
      const bool result = done();
      pa_threaded_mainloop_unlock(loop_);
      if (result) return true;
      std::unique_lock lock(signalMutex_);
      if (!signalled_.wait_until(lock, deadline, [&] { return signals_ != seen; })) {
        timedOut_ = true;
        return false;
      }
    }
  }

  void signal() {
    std::lock_guard lock(signalMutex_);
    ++signals_;
    signalled_.notify_all();
  }

  static void onContextState(pa_context* context, void* user) {
    auto* self = static_cast<Connection*>(user);
    self->signal();
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) self->failed();
  }
  // The stream that was recording ended on the server's side.
  void failed() {
    if (recording_ && channel_) channel_->report(generation_, StreamEvent{StreamEvent::Kind::Failed, {}});
  }
  static void onStreamState(pa_stream* stream, void* user) {
    auto* self = static_cast<Connection*>(user);
    self->signal();
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->failed();
  }
  static void onMoved(pa_stream* stream, void* user) {
    auto* self = static_cast<Connection*>(user);
    const char* name = pa_stream_get_device_name(stream);
    if (self->channel_)
      self->channel_->report(self->generation_, StreamEvent{StreamEvent::Kind::Moved, name != nullptr ? name : ""});
  }

  static void onRead(pa_stream* stream, std::size_t, void* user) {
    auto* self = static_cast<Connection*>(user);
    const std::shared_ptr<Channel>& channel = self->channel_;
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      if (channel) {
        if (data != nullptr)
          channel->input(self->generation_, static_cast<const Sample*>(data), bytes / sizeof(Sample));
        else  // a hole in the stream: keep the time line with silence
          channel->silence(self->generation_, bytes / sizeof(Sample));
      }
      pa_stream_drop(stream);
    }
  }

  // Held by cork() and teardown(): another thread may cork a connection that
  // the service thread is tearing down.
  std::mutex life_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::shared_ptr<Channel> channel_;
  std::uint64_t generation_ = 0;
  bool recording_ = false;  // the stream became ready (main loop's lock)
  Clock::time_point deadline_{};
  bool timedOut_ = false;
  std::mutex signalMutex_;
  std::condition_variable signalled_;
  std::uint64_t signals_ = 0;
};

// Runs jobs one after the other on a thread of its own.
class ServiceThread {
 public:
  ServiceThread() : thread_([this] { run(); }) {}
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  // Finishes the jobs queued so far, waiting at most `limit`; a thread still
  // busy after that (a server that never answers) is left to end on its own.
  ~ServiceThread() {
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
      state_->changed.notify_all();
    }
    std::unique_lock lock(state_->mutex);
    const bool finished = state_->changed.wait_for(lock, std::chrono::seconds(3), [this] { return state_->finished; });
    lock.unlock();
    if (finished) thread_.join();
    else thread_.detach();
  }

  // Runs `job` after the jobs posted before it, not before `due`.
  void post(Clock::time_point due, std::function<void()> job) {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back({due, std::move(job)});
    state_->changed.notify_all();
  }
  void post(std::function<void()> job) { post(Clock::time_point{}, std::move(job)); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    struct Job {
      Clock::time_point due;
      std::function<void()> run;
    };
    std::deque<Job> jobs;
    bool stopping = false;
    bool finished = false;
  };

  void run() {
    const std::shared_ptr<State> state = state_;  // outlives a detached thread's owner
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
        if (state->jobs.empty()) {
          state->finished = true;
          state->changed.notify_all();
          return;
        }
        // A job that is not yet due waits, unless the owner is stopping.
        if (!state->stopping) {
          const Clock::time_point due = state->jobs.front().due;
          state->changed.wait_until(lock, due, [&] { return state->stopping; });
        }
        job = std::move(state->jobs.front().run);
        state->jobs.pop_front();
      }
      job();
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;  // last: starts once the state exists
};

class PulseWaveIn final : public WaveInDevice {
 public:
  PulseWaveIn() = default;
  PulseWaveIn(const PulseWaveIn&) = delete;
  PulseWaveIn& operator=(const PulseWaveIn&) = delete;

  ~PulseWaveIn() override {
    for (auto& [id, channel] : channels_) retire(*channel);
    channels_.clear();
    // service_ is destroyed last and finishes the teardowns.
  }

  unsigned numDevs() override { return static_cast<unsigned>(deviceNames().size()); }

  std::vector<std::string> deviceNames() override {
    std::vector<std::string> names;
    auto connection = std::make_shared<Connection>();
    if (connect(*connection)) connection->sources(names);
    noteTimeout(*connection);
    dispose(std::move(connection));
    return names;
  }

  // True when the last attempt to reach the server found one that does not
  // answer (and for kUnresponsiveFor after it).
  bool serverUnresponsive() const { return Clock::now() < unresponsiveUntil_; }

  MMResult queryFormat(unsigned deviceId, const PcmWaveFormat& format) override {
    if (MMResult r = checkRecordingFormat(format)) return r;
    return deviceId < numDevs() ? kMMSysErrNoError : kMMSysErrBadDeviceId;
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
    // Checked before anything is allocated or the server is asked.
    if (MMResult r = checkRecordingFormat(format)) return r;
    auto connection = std::make_shared<Connection>();
    std::vector<std::string> names;
    if (!connect(*connection) || !connection->sources(names)) {
      noteTimeout(*connection);
      dispose(std::move(connection));
      return kMMSysErrNoDriver;
    }
    if (deviceId >= names.size()) {
      dispose(std::move(connection));
      return kMMSysErrBadDeviceId;
    }
    auto channel = std::make_shared<Channel>();
    channel->handle = WaveInHandle{nextHandle_++};
    channel->rate = format.nSamplesPerSec;
    BlockQueue::Settings settings;
    settings.rate = channel->rate;
    settings.ringSamples = kRingSamples;
    settings.paced = true;
    channel->queue = sink != nullptr ? std::make_unique<BlockQueue>(channel->handle, sink, settings)
                                     : std::make_unique<BlockQueue>(channel->handle, receiver, settings);
    if (deviceId > 0) channel->source = names[deviceId];  // device 0 follows the server's default,
    else if (sink != nullptr && !sink->namedSource().empty() && sink->namedSource() == names[0])
      channel->source = names[0];  // unless the sink asked for it by name (see StreamSink::namedSource())
    if (sink != nullptr) channel->fragmentMs = sink->fragmentMs();
    bool refused = false;
    if (!connection->record(channel, channel->generation, refused)) {
      noteTimeout(*connection);
      dispose(std::move(connection));
      return refused ? kWaveErrBadFormat : kMMSysErrError;
    }
    channel->connection = std::move(connection);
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

  MMResult start(WaveInHandle handle) override {
    Channel* channel = find(handle);
    if (channel == nullptr) return kMMSysErrInvalHandle;
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(channel->mutex);
      if (!channel->queue->start()) return kMMSysErrNoError;
      connection = channel->connection;
    }
    if (connection) connection->cork(false);
    return kMMSysErrNoError;
  }

  MMResult reset(WaveInHandle handle) override {
    Channel* channel = find(handle);
    if (channel == nullptr) return kMMSysErrInvalHandle;
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(channel->mutex);
      if (channel->queue->reset()) connection = channel->connection;
    }
    if (connection) connection->cork(true);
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
    retire(*it->second);
    channels_.erase(it);
    return kMMSysErrNoError;
  }

  MMResult reconnect(WaveInHandle handle) override {
    auto it = channels_.find(handle.value);
    if (it == channels_.end()) return kMMSysErrInvalHandle;
    std::shared_ptr<Channel> channel = it->second;
    {
      std::lock_guard lock(channel->mutex);
      if (channel->reconnecting) return kMMSysErrNoError;
      channel->reconnecting = true;
    }
    service_.post([channel] {
      std::uint64_t generation;
      {
        std::lock_guard lock(channel->mutex);
        if (channel->closed) return;
        generation = channel->generation + 1;
      }
      auto fresh = std::make_shared<Connection>();
      bool refused = false;
      const bool ok = fresh->connect() && fresh->record(channel, generation, refused);
      std::shared_ptr<Connection> old;
      bool installed = false, running = false;
      {
        std::lock_guard lock(channel->mutex);
        channel->reconnecting = false;
        if (ok && !channel->closed) {
          old = std::exchange(channel->connection, fresh);
          channel->generation = generation;
          channel->failedReported = false;
          installed = true;
          running = channel->queue->started();
        }
      }
      if (installed) {
        // A start() or reset() between the exchange and here corks or
        // uncorks the fresh stream itself; this may repeat the last of them.
        if (running) fresh->cork(false);
      } else {
        fresh->teardown();  // failed, or the channel closed meanwhile
      }
      // The connection that lost is torn down here, on the service thread.
      if (old) old->teardown();
    });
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

  // A server that did not answer in time is not asked again on this thread
  // for a while: one open asks three times (the device count, the format,
  // the open), and each would wait the whole time again. Reconnections on the
  // service thread still try.
  bool connect(Connection& connection) {
    if (serverUnresponsive()) return false;
    return connection.connect();
  }
  void noteTimeout(const Connection& connection) {
    if (connection.timedOut()) unresponsiveUntil_ = Clock::now() + kUnresponsiveFor;
  }

  // Stops a channel's input at once and hands its connection to the service
  // thread for teardown. The corked stream lives on for kLinger first: while
  // it exists the server keeps the source's short period that it asked for,
  // so a capture opened again at once (a rate change) gets its first block
  // within a period instead of after the long one the source falls back to.
  void retire(Channel& channel) {
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(channel.mutex);
      channel.closed = true;
      channel.queue->detach();
      connection = std::move(channel.connection);
    }
    dispose(std::move(connection), kLinger);
  }

  void dispose(std::shared_ptr<Connection> connection,
               std::chrono::milliseconds linger = std::chrono::milliseconds(0)) {
    if (connection) service_.post(Clock::now() + linger, [connection] { connection->teardown(); });
  }

  Clock::time_point unresponsiveUntil_{};
  std::map<std::uint64_t, std::shared_ptr<Channel>> channels_;
  // Apart from PortAudio's handles (which count from 1), so that one program
  // can hold handles of both.
  std::uint64_t nextHandle_ = (std::uint64_t{1} << 40) + 1;
  ServiceThread service_;
};

}  // namespace

std::unique_ptr<WaveInDevice> makePulseDevice() { return std::make_unique<PulseWaveIn>(); }

bool pulseServerUnresponsive(WaveInDevice& device) {
  auto* pulse = dynamic_cast<PulseWaveIn*>(&device);
  return pulse != nullptr && pulse->serverUnresponsive();
}

}  // namespace vorblin

#else  // built without libpulse

namespace vorblin {
std::unique_ptr<WaveInDevice> makePulseDevice() { return nullptr; }
bool pulseServerUnresponsive(WaveInDevice&) { return false; }
}  // namespace vorblin

#endif
