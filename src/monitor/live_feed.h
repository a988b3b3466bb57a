#pragma once
// The monitor's live rows: every analysed block, as it is analysed, to any
// local reader (vorblin-web) that connects to OUT/LABEL/live.sock.
//
// The socket is a Unix stream socket, mode 0660, so that the group of the
// monitor's folder can read it. A reader connects and then only reads; what it
// sends is read and thrown away. Each message is one analysed block, 2076
// bytes, every number little-endian:
//
//   offset size  field
//        0    4  magic "VLR1"
//        4    4  uint32 number of magnitudes (511)
//        8    8  int64  UTC milliseconds of the block's first sample
//       16    4  uint32 sampling rate in Hz
//       20    4  float32 sensitivity (the monitor's --sensitivity)
//       24    8  uint64 rows dropped for this reader so far
//       32 2044  511 x float32, the magnitudes of bins 1..511
//
// The reader paints a row from it with the same row painting as the window
// (PaintRow in src/display). Blocks are those of the recorded segments, 512
// samples each, counted from each segment's first sample.
//
// Recording never waits for a reader: publish() copies the row into a
// bounded queue per reader under a short lock and returns; a queue that is
// full drops the row and counts it. The socket work (accepting, sending,
// dropping readers that hang up) runs on the feed's own thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analysis/block_analysis.h"
#include "monitor/recorder.h"

namespace vorblin::monitor {

inline constexpr char kLiveMagic[4] = {'V', 'L', 'R', '1'};
inline constexpr std::size_t kLiveBins = 511;
inline constexpr std::size_t kLiveHeaderBytes = 32;
inline constexpr std::size_t kLiveMessageBytes = kLiveHeaderBytes + 4 * kLiveBins;

// One decoded message.
struct LiveRow {
  std::int64_t utcMs = 0;
  std::uint32_t rate = 0;
  float sensitivity = 0;
  std::uint64_t dropped = 0;
  MagnitudeArray magnitudes{};  // entry k - 1: bin k
};

// Encodes and decodes the message above (exactly kLiveMessageBytes bytes).
void EncodeLiveRow(const LiveRow& row, unsigned char* out);
bool DecodeLiveRow(const unsigned char* in, LiveRow& row);

class LiveFeed {
 public:
  using Log = std::function<void(const std::string&)>;
  struct Settings {
    std::string socketPath;      // OUT/LABEL/live.sock
    std::size_t queueRows = 64;  // per reader: about 0.7 s at 44 100 Hz
    std::size_t maxReaders = 16;
  };

  LiveFeed(Settings settings, Log log);
  ~LiveFeed();  // stops the thread, closes the readers, removes the socket
  LiveFeed(const LiveFeed&) = delete;
  LiveFeed& operator=(const LiveFeed&) = delete;

  // Whether the socket is listening.
  bool listening() const { return listenFd_ >= 0; }

  // Writer thread: one analysed row. Never blocks on a reader.
  void publish(std::int64_t utcMs, std::uint32_t rate, float sensitivity, const MagnitudeArray& magnitudes);

  // Any thread: rows dropped so far because a reader's queue was full, and
  // readers connected now.
  std::uint64_t droppedRows() const { return dropped_.load(std::memory_order_relaxed); }
  std::size_t readers() const { return readerCount_.load(std::memory_order_relaxed); }

 private:
  struct Reader;
  void run();
  void wake();

  Settings settings_;
  Log log_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd: a row is waiting or the feed stops
  std::atomic<bool> stop_{false};
  std::atomic<bool> pending_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::size_t> readerCount_{0};
  std::mutex mutex_;  // guards readers_' queues
  std::vector<std::shared_ptr<Reader>> readers_;
  std::thread thread_;
};

// Passes the recorder's analysis to the day's summaries and, with the time
// of each block, to the live feed.
class LiveTee : public AnalysisSink {
 public:
  LiveTee(AnalysisSink& next, LiveFeed& feed, std::uint32_t rate, float sensitivity)
      : next_(next), feed_(feed), rate_(rate), sensitivity_(sensitivity) {}
  void segmentStarted(const std::string& fileName, std::int64_t utcMs) override;
  void block(const MagnitudeArray& magnitudes) override;
  void segmentEnded() override { next_.segmentEnded(); }
  void segmentKeptAs(const std::string& fileName, const std::string& keptAs) override {
    next_.segmentKeptAs(fileName, keptAs);
  }
  void tick(std::int64_t nowMs) override { next_.tick(nowMs); }
  void finish(std::int64_t nowMs) override { next_.finish(nowMs); }

 private:
  AnalysisSink& next_;
  LiveFeed& feed_;
  std::uint32_t rate_;
  float sensitivity_;
  std::int64_t segmentStartMs_ = 0;
  std::uint64_t blocks_ = 0;  // of the current segment
};

}  // namespace vorblin::monitor
