#pragma once
// The live rows of every colony, for the browsers that watch them.
//
// One LiveSource per colony that has viewers: its thread reads the monitor's
// messages from OUT/LABEL/live.sock (src/monitor/live_feed.h), paints one row
// per 1024 samples, as the window shows them, with the window's row painting
// (PaintRow and BrightenGridRow of src/display, the window's colour table),
// 259 pixels wide, and hands the rows in batches of about 100 ms to each
// viewer as ready Server-Sent Events text. Each viewer has a bounded queue:
// a viewer that does not keep up loses batches (counted), never memory, and
// never slows the others or the monitor.
//
// Events (the data lines are JSON):
//   event: scale   {"rate":44100,"width":259,"grid":[{"x":0,"hz":0},...]}
//   event: rows    {"t":[utc ms of each row],"width":259,"rgb":"<base64 of 259*3 bytes per row>","dropped":N}
//   event: source  {"live":true|false}  (the monitor's socket answers or not)

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analysis/block_analysis.h"
#include "display/colour_scale.h"

namespace vorblin::web {

// The RGB pixels (259 * 3 bytes) of one spectrogram row painted from the
// magnitudes, grid points brightened, as a window row at that rate.
std::vector<unsigned char> PaintLiveRow(const MagnitudeArray& magnitudes, float sensitivity, std::uint32_t rate,
                                        const ColourTable& table);
// The scale event's JSON for a rate.
std::string ScaleJson(std::uint32_t rate);
std::string Base64(const unsigned char* data, std::size_t size);

class Viewer {
 public:
  explicit Viewer(std::size_t capacity) : capacity_(capacity) {}
  // Source side: queue an event; a full queue drops it.
  void push(const std::string& text);
  // Connection side: waits up to `ms` for text; empty on time-out or close.
  std::string take(int ms);
  void close();
  bool closed() const;
  std::uint64_t dropped() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  std::size_t capacity_;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
};

class LiveHub {
 public:
  explicit LiveHub(std::size_t viewerQueue = 30);
  ~LiveHub();  // closes every viewer and stops the sources

  // A new viewer of the colony whose socket is at `socketPath`.
  std::shared_ptr<Viewer> watch(const std::string& label, const std::string& socketPath);
  void unwatch(const std::string& label, const std::shared_ptr<Viewer>& viewer);
  void stop();

  std::size_t viewers() const;
  std::uint64_t rowsPainted() const { return rowsPainted_.load(std::memory_order_relaxed); }
  std::uint64_t batchesDropped() const;

 private:
  struct Source;
  void DrawColorBarTable();
  void run(Source& source);

  std::size_t viewerQueue_;
  ColourTable table_{};
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Source>> sources_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> rowsPainted_{0};
  std::uint64_t droppedByGone_ = 0;  // under mutex_
};

}  // namespace vorblin::web
