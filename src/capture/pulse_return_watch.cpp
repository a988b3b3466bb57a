#include "capture/pulse_return_watch.h"

#include <atomic>

#ifdef VORBLIN_HAVE_PULSE

#include <pulse/pulseaudio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace vorblin {

namespace {

// A socket that exists but refuses (a server starting up, or the leftover of
// a killed one) is tried again this often, this many times; a fresh socket
// in the folder starts the count again.
constexpr pa_usec_t kRefusedRetryUs = 100 * PA_USEC_PER_MSEC;
constexpr int kRefusedTries = 20;
// A new socket is connected to a moment after it appears: the server binds
// it just before it listens.
constexpr pa_usec_t kFreshSocketUs = 20 * PA_USEC_PER_MSEC;
// A server reached over TCP (no socket to watch) is tried again this often.
constexpr pa_usec_t kTcpRetryUs = 5 * PA_USEC_PER_SEC;

// The local socket libpulse connects to, or empty when the server is named
// otherwise (TCP) or there is no runtime folder.
std::string socketPath() {
  const char* server = std::getenv("PULSE_SERVER");
  if (server != nullptr && *server != 0) {
    std::string first(server);
    first = first.substr(0, first.find_first_of(" \t"));
    if (!first.empty() && first.front() == '{') {
      const auto close = first.find('}');
      first = close == std::string::npos ? std::string() : first.substr(close + 1);
    }
    if (first.rfind("unix:", 0) == 0) return first.substr(5);
    if (!first.empty() && first.front() == '/') return first;
    return {};
  }
  if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH"); runtime != nullptr && *runtime != 0)
    return std::string(runtime) + "/native";
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != 0)
    return std::string(xdg) + "/pulse/native";
  return {};
}

std::pair<std::string, std::string> split(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

struct PulseReturnWatch::Impl {
  std::atomic<bool> notice{false};
  pa_threaded_mainloop* loop = nullptr;
  pa_mainloop_api* api = nullptr;
  // Everything below: on the main loop's thread, or with its lock held.
  pa_context* context = nullptr;
  pa_time_event* timer = nullptr;
  pa_io_event* watchEvent = nullptr;
  int inotifyFd = -1;
  int folderWatch = -1;
  int parentWatch = -1;
  std::string socket, folder, folderName, socketName;
  int refused = 0;

  void start() {
    loop = pa_threaded_mainloop_new();
    if (loop == nullptr) return;
    api = pa_threaded_mainloop_get_api(loop);
    socket = socketPath();
    pa_threaded_mainloop_lock(loop);
    if (!socket.empty()) watchFolder();
    connect();
    pa_threaded_mainloop_unlock(loop);
    if (pa_threaded_mainloop_start(loop) < 0) stop();
  }

  void stop() {
    if (loop == nullptr) return;
    pa_threaded_mainloop_stop(loop);  // no callback runs after this
    dropContext();
    if (timer != nullptr) api->time_free(timer);
    if (watchEvent != nullptr) api->io_free(watchEvent);
    timer = nullptr;
    watchEvent = nullptr;
    pa_threaded_mainloop_free(loop);
    loop = nullptr;
    if (inotifyFd >= 0) ::close(inotifyFd);
    inotifyFd = -1;
  }

  // The socket's folder, and its parent for a folder that is made later (a
  // server's first start in a fresh runtime folder).
  void watchFolder() {
    std::tie(folder, socketName) = split(socket);
    std::string parent;
    std::tie(parent, folderName) = split(folder);
    inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0) return;
    parentWatch = ::inotify_add_watch(inotifyFd, parent.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    addFolderWatch();
    watchEvent = api->io_new(api, inotifyFd, PA_IO_EVENT_INPUT, &Impl::onInotify, this);
  }
  void addFolderWatch() {
    if (folderWatch < 0)
      folderWatch = ::inotify_add_watch(inotifyFd, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
  }

  static void onInotify(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    alignas(inotify_event) char buffer[4096];
    bool fresh = false;
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        const char* name = e->len > 0 ? e->name : "";
        if (e->wd == self->folderWatch && (e->mask & IN_IGNORED) != 0) self->folderWatch = -1;
        if (e->wd == self->parentWatch && self->folderName == name) {
          self->addFolderWatch();
          fresh = true;  // the socket may be in it already
        }
        if (e->wd == self->folderWatch && self->socketName == name) fresh = true;
      }
    }
    if (!fresh) return;
    self->refused = 0;
    if (self->context == nullptr) self->later(kFreshSocketUs);
  }

  // A connection attempt after `delay` (on the wall clock, as the main loop's
  // timers are: a clock step only moves one attempt).
  void later(pa_usec_t delay) {
    timeval due;
    pa_timeval_add(pa_gettimeofday(&due), delay);
    if (timer == nullptr) timer = api->time_new(api, &due, &Impl::onTimer, this);
    else api->time_restart(timer, &due);
  }
  static void onTimer(pa_mainloop_api* api, pa_time_event* e, const timeval*, void* user) {
    auto* self = static_cast<Impl*>(user);
    api->time_free(e);
    self->timer = nullptr;
    if (self->context == nullptr) self->connect();
  }

  void connect() {
    context = pa_context_new(api, "Vorblin watch");
    if (context == nullptr) return;
    pa_context_set_state_callback(context, &Impl::onState, this);
    pa_context_set_subscribe_callback(context, &Impl::onEvent, this);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      dropContext();
      retryAfterFailure();
    }
  }

  void dropContext() {
    if (context == nullptr) return;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }

  // The context failed or the server went away: what to wait for next.
  void retryAfterFailure() {
    if (socket.empty()) {
      later(kTcpRetryUs);
      return;
    }
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && ++refused <= kRefusedTries) later(kRefusedRetryUs);
    // Otherwise the next socket made in the folder wakes the watch.
  }

  static void onState(pa_context* context, void* user) {
    auto* self = static_cast<Impl*>(user);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
      self->refused = 0;
      self->notice.store(true, std::memory_order_release);
      const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
      if (pa_operation* op = pa_context_subscribe(context, mask, nullptr, nullptr)) pa_operation_unref(op);
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
      // Not freed inside its own callback: dropped on the next turn.
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_set_subscribe_callback(context, nullptr, nullptr);
      self->api->defer_enable(self->api->defer_new(self->api, &Impl::onFailed, self), 1);
    }
  }
  static void onFailed(pa_mainloop_api* api, pa_defer_event* e, void* user) {
    auto* self = static_cast<Impl*>(user);
    api->defer_free(e);
    if (self->context != nullptr) {
      pa_context_unref(self->context);
      self->context = nullptr;
    }
    self->retryAfterFailure();
  }

  static void onEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // A source added (a microphone plugged in), or the default source changed.
    if ((facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind == PA_SUBSCRIPTION_EVENT_NEW) ||
        facility == PA_SUBSCRIPTION_EVENT_SERVER)
      self->notice.store(true, std::memory_order_release);
  }
};

PulseReturnWatch::PulseReturnWatch() : impl_(std::make_unique<Impl>()) { impl_->start(); }
PulseReturnWatch::~PulseReturnWatch() { impl_->stop(); }
bool PulseReturnWatch::takeNotice() { return impl_->notice.exchange(false, std::memory_order_acq_rel); }
bool PulseReturnWatch::active() const { return impl_->loop != nullptr; }

std::function<bool()> makePulseReturnNotice() {
  auto watch = std::make_shared<PulseReturnWatch>();
  if (!watch->active()) return {};
  return [watch] { return watch->takeNotice(); };
}

}  // namespace vorblin

#else  // built without libpulse

namespace vorblin {
struct PulseReturnWatch::Impl {};
PulseReturnWatch::PulseReturnWatch() = default;
PulseReturnWatch::~PulseReturnWatch() = default;
bool PulseReturnWatch::takeNotice() { return false; }
bool PulseReturnWatch::active() const { return false; }
std::function<bool()> makePulseReturnNotice() { return {}; }
}  // namespace vorblin

#endif
