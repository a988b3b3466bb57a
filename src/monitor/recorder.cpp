/*
 * Cuts the incoming samples into FLAC segments by sample count and passes on to the analysis only
 * what the segment file accepted. Everything is driven by feed: each pass of its loop either skips
 * samples, during a disk pause or between windows, or opens a segment if none is open and writes
 * up to its end. A disk failure closes the segment and sets a retry time, and the next successful
 * open clears it. Retries and windows are judged by the time of the samples, so they do not move
 * on while no sound comes.
 */
#include "monitor/recorder.h"

#include <algorithm>

#include "monitor/event_log.h"
#include "monitor/status_file.h"
#include "summary/bands.h"

namespace vorblin::monitor {

namespace {

std::string fileNameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "DATE/NAME.flac": the last folder and the name.
std::string relativeToColony(const std::string& path) {
  // "/rec/hive/day/x.flac" gives "day/x.flac". The test for 0 keeps slash - 1 below from wrapping
  // around to npos.
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return path;
  const auto before = path.rfind('/', slash - 1);
  return before == std::string::npos ? path : path.substr(before + 1);
}

std::string secondsText(std::uint64_t samples, std::uint32_t rate) {
  char text[32];
  // The cast keeps the fraction that an integer division would drop: 66150 samples at 44100 give
  // "1.500 s".
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(samples) / rate);
  return text;
}

// Division rounding down, where C++ rounds towards zero: -1 by 1000 gives -1, not 0, so times
// before the epoch fall into the right window. b must not be 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

Recorder::Recorder(RecorderSettings settings, Log log, AnalysisSink* sink)
    : settings_(std::move(settings)), log_(std::move(log)), sink_(sink), analysis_(std::make_unique<BlockSpectrum>()) {}

Recorder::~Recorder() = default;

// ms must not be negative, as the result is unsigned. At 44100, 5 ms are 220.5 samples and give
// 221.
std::uint64_t Recorder::samplesFor(std::int64_t ms) const {
  // Whole samples, rounded to nearest; ms and rate are far below 2^63 / 1000.
  return static_cast<std::uint64_t>((ms * static_cast<std::int64_t>(settings_.rate) + 500) / 1000);
}

bool Recorder::startSegment(std::int64_t utcMs, std::uint64_t length) {
  // The folder's date comes from settings_.days but the stamp in the name is UTC, so the two can
  // differ around midnight. A taken name gets "-2", "-3" and so on.
  const std::string path =
      FreeSegmentPath(SegmentPath(settings_.out, settings_.colony, utcMs, settings_.days.dateAt(utcMs)));
  if (!segment_.open(path, settings_.rate, false,
                     SegmentTags(settings_.colony, utcMs, settings_.rate, settings_.device))) {
    diskTrouble(utcMs, segment_.error());
    return false;
  }
  // Still set from the failure, so this is the first segment to open since then. Both totals are
  // reported before they are reset, and -1 lets the next failure be logged anew.
  if (retryAtMs_ >= 0) {
    // One line for the whole time the disk would not take anything.
    char full[32];
    std::snprintf(full, sizeof full, "%.1f s", static_cast<double>(utcMs - troubleSinceMs_) / 1000.0);
    log_(std::string("writing again after ") + full + " (" + secondsText(skipped_, settings_.rate) +
         " not recorded): " + fileNameOf(segment_.finalPath()));
    if (settings_.events != nullptr)
      settings_.events->add(Event::DiskWritable, EventDetail({{"not_recorded_samples", std::to_string(skipped_)},
                                                              {"file", fileNameOf(segment_.finalPath())}}));
    retryAtMs_ = -1;
    skipped_ = 0;
    if (settings_.status != nullptr) settings_.status->setDiskFull(false);
  }
  remaining_ = length;
  blockFill_ = 0;
  if (settings_.status != nullptr) {
    settings_.status->setSegment(relativeToColony(segment_.finalPath()));
    if (waiting_) settings_.status->setWaiting(false);
  }
  waiting_ = false;
  if (sink_ != nullptr) sink_->segmentStarted(fileNameOf(segment_.finalPath()), utcMs);
  return true;
}

void Recorder::endSegment() {
  // Lets interrupt and finish call this at any time; the sink hears of an end only for a segment
  // that was open.
  if (!segment_.isOpen()) return;
  const std::string done = segment_.complete();
  if (done.empty()) {
    log_("cannot complete " + segment_.finalPath() + ": " + segment_.error());
  } else {
    ++completed_;
  }
  remaining_ = 0;
  blockFill_ = 0;
  if (settings_.status != nullptr) settings_.status->setSegment(std::nullopt);
  if (sink_ != nullptr) sink_->segmentEnded();
}

void Recorder::diskTrouble(std::int64_t atMs, const std::string& what) {
  std::string message = "cannot write: " + what;
  if (segment_.isOpen()) {
    // Copied now, because abandon gives up the pending file and with it this path.
    const std::string temporary = segment_.temporaryPath();
    const std::string partial = segment_.abandon();
    // What the kept file holds, as it decodes: the encoder's last frames
    // may not have reached the disk.
    if (!partial.empty()) message += "; kept " + secondsText(segment_.keptSamples(), settings_.rate) + " as " + partial;
    else if (!segment_.error().empty())
      message += "; the unfinished file stays as " + temporary + " (" + segment_.error() + ")";
    else message += "; none of the segment's samples had reached the disk";
    if (sink_ != nullptr) {
      sink_->segmentEnded();
      // The rows name the file that is on disk.
      if (!partial.empty()) sink_->segmentKeptAs(fileNameOf(segment_.finalPath()), fileNameOf(partial));
    }
  }
  if (settings_.status != nullptr) {
    settings_.status->setSegment(std::nullopt);
    settings_.status->setDiskFull(true);
  }
  remaining_ = 0;
  blockFill_ = 0;
  // Only the first failure of a row is logged and sets the start of the trouble; later ones just
  // move the next try on.
  if (retryAtMs_ < 0) {
    log_(message + "; recording paused, trying again every " + std::to_string(settings_.diskRetryMs / 1000) + " s");
    if (settings_.events != nullptr) settings_.events->add(Event::DiskFull, EventDetail({{"reason", what}}));
    troubleSinceMs_ = atMs;
  }
  retryAtMs_ = atMs + settings_.diskRetryMs;
}

// Collects samples into blocks across calls: with 512 to a block, 1300 samples on an empty block
// give two blocks and leave 276 waiting. blockFill_ is always below a full block here, so each
// pass takes at least one sample.
void Recorder::analyse(const Sample* data, std::size_t count) {
  if (sink_ == nullptr) return;
  while (count > 0) {
    const std::size_t n = std::min(count, static_cast<std::size_t>(kBlockSamples) - blockFill_);
    std::copy_n(data, n, block_.begin() + static_cast<std::ptrdiff_t>(blockFill_));
    blockFill_ += n;
    data += n;
    count -= n;
    if (blockFill_ == static_cast<std::size_t>(kBlockSamples)) {
      AnalyseBlock(*analysis_, block_.data());
      sink_->block(analysis_->Magnitude);
      blockFill_ = 0;
    }
  }
}

void Recorder::feed(const Sample* data, std::size_t count, std::int64_t firstMs) {
  const std::int64_t rate = settings_.rate;
  // Without an earlier sample there is no end to measure the gap from, so a gap before the first
  // batch gives no event.
  if (gapPending_ && haveEnd_ && settings_.events != nullptr) {
    // From the end of the last sample before the gap (by the sample count
    // from the first time of that stretch) to the first after it.
    const std::int64_t gap = firstMs * rate - (runStartMsTimesRate_ + static_cast<std::int64_t>(runSamples_) * 1000);
    // The gap is in milliseconds times the rate, so nothing is rounded before this line, and
    // halves round away from zero. At 44100, a stretch from 0 ms with 44100 samples and a next
    // sample at 3000 ms give 88200. A clock set back can make it negative.
    const std::int64_t samples = gap >= 0 ? (gap + 500) / 1000 : -((-gap + 500) / 1000);
    settings_.events->add(Event::DeviceBack, EventDetail({{"gap_samples", std::to_string(samples)}}));
  }
  if (gapPending_ || !haveEnd_) {
    runStartMsTimesRate_ = firstMs * rate;
    runSamples_ = 0;
  }
  gapPending_ = false;
  runSamples_ += count;
  haveEnd_ = true;
  std::size_t pos = 0;
  const auto timeAt = [&](std::size_t i) {
    return firstMs + static_cast<std::int64_t>(i) * 1000 / static_cast<std::int64_t>(settings_.rate);
  };
  while (pos < count) {
    const std::int64_t t = timeAt(pos);
    if (!segment_.isOpen()) {
      if (retryAtMs_ >= 0 && t < retryAtMs_) {
        // The disk failed: skip up to the next try.
        const std::size_t skip =
            std::min<std::uint64_t>(count - pos, std::max<std::uint64_t>(1, samplesFor(retryAtMs_ - t)));
        skipped_ += skip;
        pos += skip;
        continue;
      }
      std::uint64_t length = samplesFor(settings_.segmentMs);
      if (settings_.everyMs > 0) {
        // Record only inside the windows [k·every, k·every + for) of UTC.
        const std::int64_t window = floorDiv(t, settings_.everyMs) * settings_.everyMs;
        const std::int64_t into = t - window;
        // The sample count ends a segment, so the clock may still be just inside the window then;
        // the first test stops a second, tiny segment there.
        if (window == lastWindowMs_ || into >= settings_.forMs) {
          const std::int64_t next = window + settings_.everyMs;
          // Logged once for each wait, not for each batch; startSegment clears the flag.
          if (!waiting_) {
            waiting_ = true;
            log_("waiting until " + Rfc3339(next) + " for the next recording window");
            if (settings_.events != nullptr)
              settings_.events->add(Event::Waiting, EventDetail({{"until", FormatUtc(next * 1000)}}));
            if (settings_.status != nullptr) settings_.status->setWaiting(true);
          }
          const std::size_t skip =
              std::min<std::uint64_t>(count - pos, std::max<std::uint64_t>(1, samplesFor(next - t)));
          if (retryAtMs_ >= 0) skipped_ += skip;
          pos += skip;
          continue;
        }
        lastWindowMs_ = window;
        // Starting inside a window records only its rest, so the segment still ends with the
        // window.
        length = std::max<std::uint64_t>(1, samplesFor(settings_.forMs - into));
      }
      if (!startSegment(t, length)) {
        ++pos;  // the next try comes after the pause that diskTrouble set
        ++skipped_;
        continue;
      }
    }
    // A batch can span segments: with 1000 samples remaining, a batch of 4410 is split there and
    // the next segment takes its time from sample 1000.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count - pos, remaining_));
    if (!segment_.write(data + pos, n)) {
      diskTrouble(timeAt(pos + n), segment_.error());
      pos += n;
      skipped_ += n;
      continue;
    }
    if (settings_.status != nullptr) settings_.status->addSamples(n, timeAt(pos));
    analyse(data + pos, n);
    pos += n;
    remaining_ -= n;
    if (remaining_ == 0) endSegment();
  }
}

void Recorder::interrupt(std::uint64_t lostSamples, bool deviceGap) {
  endSegment();
  if (lostSamples != 0 && settings_.events != nullptr)
    settings_.events->add(Event::SamplesLost, EventDetail({{"lost_samples", std::to_string(lostSamples)}}));
  // The time given is where the loss began, so it is worked out before runSamples_ takes in the
  // lost samples. That later addition also keeps them out of a device gap reported by the next
  // feed.
  if (lostSamples != 0 && settings_.status != nullptr && haveEnd_)
    settings_.status->addLost(lostSamples, (runStartMsTimesRate_ + static_cast<std::int64_t>(runSamples_) * 1000) /
                                               static_cast<std::int64_t>(settings_.rate));
  if (deviceGap) gapPending_ = true;
  // The lost samples took their time: the next ones come that much later.
  runSamples_ += lostSamples;
}

void Recorder::tick(std::int64_t nowMs) {
  if (sink_ != nullptr) sink_->tick(nowMs);
}

void Recorder::finish(std::int64_t nowMs) {
  // Ended first, so that the sink has the end of the last segment before it writes out its state.
  endSegment();
  if (sink_ != nullptr) sink_->finish(nowMs);
}

}  // namespace vorblin::monitor
