/*
 * Streams rows of magnitudes to local readers over a Unix socket without making the publishing
 * thread wait for them. publish() puts a copy of the row in each reader's bounded queue and wakes
 * the feed thread through an eventfd. That thread, in run(), accepts readers, drops those that
 * hung up, and encodes and sends the queued rows. mutex_ covers the queues and changes to the
 * reader list, while socket calls on readers' data stay outside it. LiveTee sits in front of
 * another receiver of segments and blocks, passes everything on and publishes each block with its
 * time.
 */
#include "monitor/live_feed.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

namespace vorblin::monitor {

namespace {

// Shifts rather than a memory copy make the bytes little-endian on any host.
void putU32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void putU64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint32_t getU32(const unsigned char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t getU64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
void putFloat(unsigned char* p, float f) {
  std::uint32_t v;
  std::memcpy(&v, &f, 4);
  putU32(p, v);
}
float getFloat(const unsigned char* p) {
  const std::uint32_t v = getU32(p);
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}

}  // namespace

// Fills kLiveMessageBytes at `out`: magic at 0, bin count at 4, time at 8, rate at 16, sensitivity
// at 20, dropped rows at 24, then the magnitudes from kLiveHeaderBytes on. DecodeLiveRow() reads
// the same offsets, so both must change together.
void EncodeLiveRow(const LiveRow& row, unsigned char* out) {
  std::memcpy(out, kLiveMagic, 4);
  putU32(out + 4, static_cast<std::uint32_t>(kLiveBins));
  putU64(out + 8, static_cast<std::uint64_t>(row.utcMs));
  putU32(out + 16, row.rate);
  putFloat(out + 20, row.sensitivity);
  putU64(out + 24, row.dropped);
  for (std::size_t k = 0; k < kLiveBins; ++k) putFloat(out + kLiveHeaderBytes + 4 * k, row.magnitudes[k]);
}

bool DecodeLiveRow(const unsigned char* in, LiveRow& row) {
  // A sender with another number of bins is refused before `row` is touched.
  if (std::memcmp(in, kLiveMagic, 4) != 0 || getU32(in + 4) != kLiveBins) return false;
  row.utcMs = static_cast<std::int64_t>(getU64(in + 8));
  row.rate = getU32(in + 16);
  row.sensitivity = getFloat(in + 20);
  row.dropped = getU64(in + 24);
  for (std::size_t k = 0; k < kLiveBins; ++k) row.magnitudes[k] = getFloat(in + kLiveHeaderBytes + 4 * k);
  return true;
}

// A connected reader. The queue is the writer's and the feed thread's (under
// the feed's mutex); the buffer being sent is the feed thread's alone.
struct LiveFeed::Reader {
  int fd = -1;
  std::deque<LiveRow> queue;  // under mutex_
  // A running total that is not reset; each queued row carries its value at that moment.
  std::uint64_t dropped = 0;  // under mutex_
  std::vector<unsigned char> sending;
  // Bytes of `sending` the socket has taken; equal to its size when nothing is half sent.
  std::size_t sent = 0;
};

LiveFeed::LiveFeed(Settings settings, Log log) : settings_(std::move(settings)), log_(std::move(log)) {
  // The socket is bound in a private folder (mode 0700), given its mode
  // there and only then moved to its name: it is never open to others for a
  // moment, and the process's umask, which other threads' files depend on,
  // is never changed.
  const auto slash = settings_.socketPath.rfind('/');
  std::string privateDir =
      (slash == std::string::npos ? std::string(".") : settings_.socketPath.substr(0, slash)) + "/.live.sock.XXXXXX";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The 2 is for "/s", and >= leaves a byte for the final NUL. With Linux's 108-byte sun_path, a
  // folder name of 105 bytes just fits.
  if (privateDir.size() + 2 >= sizeof address.sun_path) {
    log_("live rows are off: the socket path " + settings_.socketPath + " is too long for a Unix socket");
    return;
  }
  // A socket left behind by a monitor that died is replaced; anything else
  // at that name is left alone.
  struct stat st {};
  if (::lstat(settings_.socketPath.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
    log_("live rows are off: " + settings_.socketPath + " exists and is not a socket");
    return;
  }
  // mkdtemp() writes the real name over the X's, so the length checked above still holds.
  if (::mkdtemp(privateDir.data()) == nullptr) {
    log_("live rows are off: cannot make a folder beside " + settings_.socketPath + ": " + std::strerror(errno));
    return;
  }
  const std::string bound = privateDir + "/s";
  std::memcpy(address.sun_path, bound.c_str(), bound.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // The order matters: the socket has its mode and is listening before rename() makes it visible,
  // so a client that finds the name can connect. rename() also replaces an old socket in one step.
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::chmod(bound.c_str(), 0660) == 0 && ::listen(fd, 8) == 0 &&
                  ::rename(bound.c_str(), settings_.socketPath.c_str()) == 0;
  // Saved now because the clean-up calls below may overwrite errno.
  const int why = errno;
  ::unlink(bound.c_str());
  ::rmdir(privateDir.c_str());
  if (!ok) {
    log_("live rows are off: cannot listen on " + settings_.socketPath + ": " + std::strerror(why));
    if (fd >= 0) ::close(fd);
    return;
  }
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    log_(std::string("live rows are off: ") + std::strerror(errno));
    ::close(fd);
    ::unlink(settings_.socketPath.c_str());
    return;
  }
  // Set before the thread starts, because run() polls it. It is set only once all else has worked;
  // a negative value tells publish() and the destructor that the feed is off.
  listenFd_ = fd;
  thread_ = std::thread([this] { run(); });
}

// The thread is joined before anything is closed, so readers_ needs no lock here. No other thread
// may still be in publish() at this point. Rows still queued are not sent.
LiveFeed::~LiveFeed() {
  if (listenFd_ < 0) return;
  stop_.store(true, std::memory_order_release);
  wake();
  thread_.join();
  for (auto& reader : readers_) ::close(reader->fd);
  ::close(listenFd_);
  ::close(wakeFd_);
  ::unlink(settings_.socketPath.c_str());
}

void LiveFeed::wake() {
  const std::uint64_t one = 1;
  // The result can be ignored: a write refused because the counter is full leaves the eventfd
  // readable, which is all that is needed.
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void LiveFeed::publish(std::int64_t utcMs, std::uint32_t rate, float sensitivity, const MagnitudeArray& magnitudes) {
  // With no reader connected, a row costs one atomic load and no lock.
  if (listenFd_ < 0 || readerCount_.load(std::memory_order_relaxed) == 0) return;
  {
    std::lock_guard lock(mutex_);
    for (auto& reader : readers_) {
      // A slow reader loses the newest rows, and only its own. With queueRows 4 and six rows
      // before the thread looks, rows 5 and 6 are dropped and the next one queued says dropped =
      // 2.
      if (reader->queue.size() >= settings_.queueRows) {
        ++reader->dropped;
        dropped_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      LiveRow& row = reader->queue.emplace_back();
      row.utcMs = utcMs;
      row.rate = rate;
      row.sensitivity = sensitivity;
      row.dropped = reader->dropped;
      row.magnitudes = magnitudes;
    }
  }
  // One wake-up per batch of rows: the thread clears the flag when it looks.
  if (!pending_.exchange(true, std::memory_order_acq_rel)) wake();
}

void LiveFeed::run() {
  std::vector<pollfd> fds;
  std::vector<Reader*> polled;
  for (;;) {
    fds.clear();
    polled.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    // Read without the lock because only this thread changes the list while it runs; its changes
    // take mutex_, since publish() walks the list too.
    for (auto& reader : readers_) {
      // Readers' sockets are watched for hang-ups always and for room to
      // write while a message is half sent.
      const short events = static_cast<short>(POLLIN | (reader->sent < reader->sending.size() ? POLLOUT : 0));
      fds.push_back({reader->fd, events, 0});
      polled.push_back(reader.get());
    }
    // After EINTR the revents are still the zeros set above, so the pass goes on with nothing
    // marked ready.
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (stop_.load(std::memory_order_acquire)) break;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
      // Cleared after the eventfd is read and before the queues are taken. Cleared earlier, a new
      // wake-up could be swallowed with the flag left true, and later rows would wake nobody.
      // Cleared after the queues, a row added in between could lie there unsent.
      pending_.store(false, std::memory_order_release);
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        // Accepted and closed rather than left waiting, which would make poll() return at once
        // again and again.
        if (readers_.size() >= settings_.maxReaders) {
          ::close(fd);
          continue;
        }
        auto reader = std::make_shared<Reader>();
        reader->fd = fd;
        std::lock_guard lock(mutex_);
        readers_.push_back(std::move(reader));
        readerCount_.store(readers_.size(), std::memory_order_relaxed);
      }
    }
    std::vector<Reader*> gone;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      Reader& reader = *polled[i];
      // The eventfd and the listener hold the first two places. Readers accepted in this pass are
      // not in `polled`, but the send loop below already serves them.
      const short revents = fds[i + 2].revents;
      if (revents & (POLLERR | POLLNVAL)) {
        gone.push_back(&reader);
        continue;
      }
      if (revents & (POLLIN | POLLHUP)) {
        char discard[256];
        // Input from readers is thrown away; the call is there to notice a hang-up, which shows as
        // 0.
        const ssize_t n = ::recv(reader.fd, discard, sizeof discard, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          gone.push_back(&reader);
          continue;
        }
      }
    }
    // Send what is queued, as far as each socket takes it without waiting.
    for (auto& reader : readers_) {
      if (std::find(gone.begin(), gone.end(), reader.get()) != gone.end()) continue;
      for (;;) {
        // New rows are taken only when the buffer is fully sent, so messages stay whole and in
        // order. The swap empties the queue, so queueRows limits only the rows waiting behind this
        // buffer.
        if (reader->sent == reader->sending.size()) {
          std::deque<LiveRow> rows;
          {
            std::lock_guard lock(mutex_);
            rows.swap(reader->queue);
          }
          if (rows.empty()) break;
          reader->sending.resize(rows.size() * kLiveMessageBytes);
          reader->sent = 0;
          for (std::size_t r = 0; r < rows.size(); ++r)
            EncodeLiveRow(rows[r], reader->sending.data() + r * kLiveMessageBytes);
        }
        // MSG_NOSIGNAL turns a write to a closed socket into an error instead of a SIGPIPE, which
        // would by default end the process.
        const ssize_t n = ::send(reader->fd, reader->sending.data() + reader->sent,
                                 reader->sending.size() - reader->sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK) gone.push_back(reader.get());
          break;
        }
        reader->sent += static_cast<std::size_t>(n);
        if (reader->sent < reader->sending.size()) break;  // the socket is full
      }
    }
    if (!gone.empty()) {
      std::lock_guard lock(mutex_);
      // The predicate runs once for each reader, so each descriptor is closed once, under the lock
      // that keeps publish() out of the list.
      std::erase_if(readers_, [&](const std::shared_ptr<Reader>& r) {
        if (std::find(gone.begin(), gone.end(), r.get()) == gone.end()) return false;
        ::close(r->fd);
        return true;
      });
      readerCount_.store(readers_.size(), std::memory_order_relaxed);
    }
  }
}

void LiveTee::segmentStarted(const std::string& fileName, std::int64_t utcMs) {
  segmentStartMs_ = utcMs;
  blocks_ = 0;
  next_.segmentStarted(fileName, utcMs);
}

void LiveTee::block(const MagnitudeArray& magnitudes) {
  next_.block(magnitudes);
  // The time of the block's first sample, worked out from the segment's start so that rounding
  // does not add up. If blocks had 4096 samples at 44 100 Hz, blocks_ = 3 would give 278 ms, where
  // adding 92 ms three times gives 276. rate_ must not be 0.
  const std::int64_t at =
      segmentStartMs_ + static_cast<std::int64_t>(blocks_ * static_cast<std::uint64_t>(kBlockSamples) * 1000 / rate_);
  ++blocks_;
  feed_.publish(at, rate_, sensitivity_, magnitudes);
}

}  // namespace vorblin::monitor
