/*
 * Relays live rows from Unix sockets to viewers as server-sent events. The hub keeps one Source
 * per label, whose thread connects, decodes, paints and batches rows, then pushes the text into
 * the bounded queue of each viewer, from which take() draws it. The hub's mutex guards the source
 * map, the viewer lists and the kept events. Each Viewer has its own mutex, which may be taken
 * while the hub's is held, so the reverse order must not be introduced. The threads hold plain
 * pointers to their sources and must be joined before these are freed.
 */
#include "web/live.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "display/waterfall.h"
#include "monitor/live_feed.h"
#include "platform/surface.h"

namespace vorblin::web {

namespace {

std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The blank line ends the event, so `json` must not contain line breaks.
std::string event(const char* name, const std::string& json) {
  return std::string("event: ") + name + "\ndata: " + json + "\n\n";
}

}  // namespace

std::vector<unsigned char> PaintLiveRow(const MagnitudeArray& magnitudes, float sensitivity, std::uint32_t rate,
                                        const ColourTable& table) {
  Surface row(kSpectrogramWidth, 1, kBlack);
  PaintRow(row, 0, magnitudes, sensitivity, table);
  BrightenGridRow(row, 0, rate);
  std::vector<unsigned char> rgb(static_cast<std::size_t>(kSpectrogramWidth) * 3);
  for (int x = 0; x < kSpectrogramWidth; ++x) {
    Colour c = row.pixel(x, 0);
    if (c == kOutside) c = kBlack;
    // The low byte of a Colour goes first: 0x123456 becomes the bytes 0x56, 0x34, 0x12.
    rgb[static_cast<std::size_t>(x) * 3] = static_cast<unsigned char>(c & 0xFF);
    rgb[static_cast<std::size_t>(x) * 3 + 1] = static_cast<unsigned char>((c >> 8) & 0xFF);
    rgb[static_cast<std::size_t>(x) * 3 + 2] = static_cast<unsigned char>((c >> 16) & 0xFF);
  }
  return rgb;
}

std::string ScaleJson(std::uint32_t rate) {
  std::string json =
      "{\"rate\":" + std::to_string(rate) + ",\"width\":" + std::to_string(kSpectrogramWidth) + ",\"grid\":[";
  // The comma depends on what has been written, not on i, because grid lines outside the picture
  // are skipped.
  bool first = true;
  for (int i = 0; i < kGridLines; ++i) {
    const int x = GridColumn(i, rate);
    if (x < 0 || x >= kSpectrogramWidth) continue;
    json +=
        (first ? "" : ",") + std::string("{\"x\":") + std::to_string(x) + ",\"hz\":" + std::to_string(250 * i) + "}";
    first = false;
  }
  return json + "]}";
}

// Three bytes become four digits, and a shorter rest is padded with '='. The single byte 0x4D
// gives the digits 19 and 16, so "TQ==".
std::string Base64(const unsigned char* data, std::size_t size) {
  static const char* const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < size; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  if (i < size) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (i + 1 < size ? std::uint32_t{data[i + 1]} << 8 : 0);
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += i + 1 < size ? digits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// --- Viewer ---------------------------------------------------------------------

void Viewer::push(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // A full queue loses the new text instead of making the caller wait: the source thread pushes
    // with the hub's mutex held, so one slow viewer would hold up all the others.
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return;
    }
    queue_.push_back(text);
  }
  wake_.notify_one();
}

// Waits at most `ms` for a text. An empty result means that time ran out or that the viewer is
// closed and drained; texts queued before close() are still handed out.
std::string Viewer::take(int ms) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return {};
  std::string text = std::move(queue_.front());
  queue_.pop_front();
  return text;
}

void Viewer::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
}

bool Viewer::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::uint64_t Viewer::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

// --- LiveHub --------------------------------------------------------------------

struct LiveHub::Source {
  // Set before the thread starts and not changed afterwards, so run() reads the path without the
  // mutex.
  std::string label, socketPath;
  std::vector<std::shared_ptr<Viewer>> viewers;  // under the hub's mutex
  std::string scale;                             // the last scale event, under the hub's mutex
  std::string sourceState;                       // the last source event, under the hub's mutex
  std::int64_t idleSinceMs = 0;                  // no viewers since then, under the hub's mutex
  std::thread thread;
};

// Draws nothing; it fills the table that the source threads later read without a lock, so it has
// to run before the first of them starts.
void LiveHub::DrawColorBarTable() { table_ = WindowColourTable(); }

LiveHub::LiveHub(std::size_t viewerQueue) : viewerQueue_(viewerQueue) { DrawColorBarTable(); }

LiveHub::~LiveHub() { stop(); }

void LiveHub::stop() {
  // Set before the mutex is taken: a later watch() sees it and adds no source, so the map keeps
  // its shape while the threads are joined without the lock.
  stopping_.store(true, std::memory_order_release);
  std::map<std::string, std::unique_ptr<Source>> sources;
  {
    std::lock_guard lock(mutex_);
    for (auto& [label, source] : sources_)
      for (auto& viewer : source->viewers) viewer->close();
  }
  // The threads take the mutex themselves: join outside it.
  for (auto& [label, source] : sources_)
    if (source->thread.joinable()) source->thread.join();
  std::lock_guard lock(mutex_);
  sources_.clear();
}

std::shared_ptr<Viewer> LiveHub::watch(const std::string& label, const std::string& socketPath) {
  auto viewer = std::make_shared<Viewer>(viewerQueue_);
  std::lock_guard lock(mutex_);
  // A caller arriving during shutdown gets a closed viewer, not a null pointer.
  if (stopping_.load(std::memory_order_acquire)) {
    viewer->close();
    return viewer;
  }
  auto& source = sources_[label];
  if (!source) {
    source = std::make_unique<Source>();
    source->label = label;
    source->socketPath = socketPath;
    // The map holds the Source through a unique_ptr, so this address stays valid when other labels
    // are added.
    Source* s = source.get();
    source->thread = std::thread([this, s] { run(*s); });
  }
  // Scale and state are sent only when they change, so a newcomer needs the kept ones. Pushing
  // them under the mutex, before the viewer joins the list, puts them ahead of any later event.
  if (!source->scale.empty()) viewer->push(source->scale);
  if (!source->sourceState.empty()) viewer->push(source->sourceState);
  source->viewers.push_back(viewer);
  return viewer;
}

void LiveHub::unwatch(const std::string& label, const std::shared_ptr<Viewer>& viewer) {
  viewer->close();
  std::lock_guard lock(mutex_);
  const auto it = sources_.find(label);
  if (it == sources_.end()) return;
  auto& viewers = it->second->viewers;
  const auto v = std::find(viewers.begin(), viewers.end(), viewer);
  if (v == viewers.end()) return;
  // Keeps batchesDropped() from falling when a viewer leaves. The viewer was closed above, so its
  // count no longer grows.
  droppedByGone_ += viewer->dropped();
  viewers.erase(v);
  if (viewers.empty()) it->second->idleSinceMs = steadyMs();
}

std::size_t LiveHub::viewers() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [label, source] : sources_) n += source->viewers.size();
  return n;
}

std::uint64_t LiveHub::batchesDropped() const {
  std::lock_guard lock(mutex_);
  std::uint64_t n = droppedByGone_;
  for (const auto& [label, source] : sources_)
    for (const auto& viewer : source->viewers) n += viewer->dropped();
  return n;
}

// The thread of one source: while there are viewers it keeps a connection, cuts the byte stream
// into messages of kLiveMessageBytes, paints every second row and sends the rows in batches. Waits
// inside the loop last about 100 ms, so that it notices stop() soon.
void LiveHub::run(Source& source) {
  using monitor::kLiveMessageBytes;
  int fd = -1;
  // Less than one message is left over after each pass, so recv always has room; a length of 0
  // would make it return 0, which is read as a closed connection.
  std::vector<unsigned char> buffer(kLiveMessageBytes * 64);
  std::size_t filled = 0;
  std::uint32_t rate = 0;
  std::uint64_t blocks = 0;
  std::vector<std::int64_t> times;
  std::vector<unsigned char> rgb;
  std::uint64_t monitorDropped = 0;
  std::int64_t batchStart = 0, nextTry = 0;
  int live = -1;  // unknown
  // Storing and sending under one lock means that a viewer joining meanwhile gets the event once,
  // either from the kept copy or from the push.
  auto broadcast = [&](const std::string& text, std::string* keep) {
    std::lock_guard lock(mutex_);
    if (keep != nullptr) *keep = text;
    for (auto& viewer : source.viewers) viewer->push(text);
  };
  auto setLive = [&](bool on) {
    // Repeated failed attempts therefore send a single "live":false event, not one a second.
    if (live == static_cast<int>(on)) return;
    live = on;
    broadcast(event("source", on ? "{\"live\":true}" : "{\"live\":false}"), &source.sourceState);
  };
  while (!stopping_.load(std::memory_order_acquire)) {
    {
      // Without viewers for 10 s the source lets the socket go; its thread
      // stays, idle, until the hub stops (one per colony at most).
      std::lock_guard lock(mutex_);
      if (source.viewers.empty() && fd >= 0 && steadyMs() - source.idleSinceMs > 10'000) {
        ::close(fd);
        fd = -1;
        // Back to unknown, so the next attempt reports its result whatever the last state was; the
        // kept event goes too, lest a newcomer be told an outdated state.
        live = -1;
        source.sourceState.clear();
      }
      if (source.viewers.empty() && fd < 0) {
        // Waiting for a viewer.
      }
    }
    bool wanted;
    {
      std::lock_guard lock(mutex_);
      wanted = !source.viewers.empty();
    }
    if (fd < 0) {
      if (!wanted || steadyMs() < nextTry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // Strictly less, because the path's terminating zero must fit as well.
      const bool fits = source.socketPath.size() < sizeof address.sun_path;
      if (fits) std::memcpy(address.sun_path, source.socketPath.c_str(), source.socketPath.size() + 1);
      if (!fits || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        fd = -1;
        nextTry = steadyMs() + 1000;
        setLive(false);
        continue;
      }
      filled = 0;
      setLive(true);
    }
    pollfd p{fd, POLLIN, 0};
    // The timeout lets a waiting batch go out and the idle check run even when the monitor sends
    // nothing.
    const int ready = ::poll(&p, 1, 100);
    if (ready > 0) {
      const ssize_t n = ::recv(fd, buffer.data() + filled, buffer.size() - filled, 0);
      if (n <= 0) {
        ::close(fd);
        fd = -1;
        nextTry = steadyMs() + 1000;
        setLive(false);
        continue;
      }
      filled += static_cast<std::size_t>(n);
      std::size_t used = 0;
      for (; filled - used >= kLiveMessageBytes; used += kLiveMessageBytes) {
        monitor::LiveRow row;
        if (!monitor::DecodeLiveRow(buffer.data() + used, row)) {
          // Not the format this program reads: give up on this connection.
          filled = used = 0;
          ::close(fd);
          fd = -1;
          nextTry = steadyMs() + 5000;
          setLive(false);
          break;
        }
        monitorDropped = row.dropped;
        if (row.rate != rate) {
          rate = row.rate;
          // Restarts the count so that the first row at the new rate is painted: rows 0, 2 and 4
          // are, 1 and 3 are not.
          blocks = 0;
          broadcast(event("scale", ScaleJson(rate)), &source.scale);
        }
        // The window shows one row per refresh tick of 1024 samples.
        if (blocks++ % 2 != 0) continue;
        const auto pixels = PaintLiveRow(row.magnitudes, row.sensitivity, row.rate, table_);
        if (times.empty()) batchStart = steadyMs();
        times.push_back(row.utcMs);
        rgb.insert(rgb.end(), pixels.begin(), pixels.end());
        rowsPainted_.fetch_add(1, std::memory_order_relaxed);
      }
      if (fd >= 0 && used > 0) {
        // Moves an incomplete message to the front, where the next recv continues it: of two and a
        // half messages, the half stays. The ranges may overlap, hence memmove.
        std::memmove(buffer.data(), buffer.data() + used, filled - used);
        filled -= used;
      }
    }
    // A batch goes out once its first row is 100 ms old or it holds 32 rows, which spares the
    // viewers' queues an entry for each row.
    if (!times.empty() && (steadyMs() - batchStart >= 100 || times.size() >= 32)) {
      std::string json = "{\"t\":[";
      for (std::size_t i = 0; i < times.size(); ++i) json += (i ? "," : "") + std::to_string(times[i]);
      json += "],\"width\":" + std::to_string(kSpectrogramWidth) + ",\"rgb\":\"" + Base64(rgb.data(), rgb.size()) +
              "\",\"dropped\":" + std::to_string(monitorDropped) + "}";
      // Rows are not kept: a new viewer starts with the next batch.
      broadcast(event("rows", json), nullptr);
      times.clear();
      rgb.clear();
    }
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace vorblin::web
