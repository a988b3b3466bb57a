#pragma once
// Renders a recorded audio file the way the live program would have shown it.
//
// The samples go block by block through the live notice handler MMWimData:
// its queueBlock hands the next 512 samples to the buffer it queues, as the
// recording device would, and the returned buffer is analysed. The live model
// of time is kept: a refresh tick after every second block (one per 1024
// samples), so row r is painted from block 2r + 1, and a final odd block is
// analysed but reaches no row.
//
// Outputs, any combination:
//  - the view: the 259 x 229 spectrogram as the live window shows it after
//    the recording was played into it from a fresh start, with its wrap and
//    cursor line, and the colony label if one is given;
//  - the strip: one row per tick, top to bottom, 259 pixels wide, painted and
//    brightened as AddRow paints and brightens, without wrap or cursor;
//  - the CSV of every block's magnitudes;
//  - the band levels per interval (summary/bands.h);
//  - the blocks' magnitudes added to a timeline's rows at their clock time
//    (summary/timeline.h), when the recording's start time is known.
//
// With a resampling rate the file is converted to that rate first and every
// output is what the live window would show at that rate.

#include <QImage>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/block_analysis.h"
#include "display/colour_scale.h"
#include "platform/surface.h"
#include "summary/bands.h"
#include "summary/timeline.h"

namespace vorblin {

// Why one input could not be rendered; what() is the reason without the file.
class RenderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The strip's height limit: PNG readers and writers (libpng) refuse more
// than a million rows, and at 1036 bytes a row the picture is then 1 GB.
// At 44100 Hz this is 6 h 27 min of sound.
inline constexpr int kMaxStripRows = 1'000'000;

struct RenderSettings {
  float sensitivity = 0.5f;      // the live start-up value
  std::optional<QString> label;  // stamped onto the view when set
  int channel = 0;               // 0-based
  int maxStripRows = kMaxStripRows;
  // --strip-rows: the strip in numbered pages of at most this many rows
  // (StripPageName); 0: one picture.
  int stripPageRows = 0;
  std::vector<Band> bands = DefaultBands();
  double intervalSeconds = 1.0;    // of the band rows
  std::uint32_t resampleRate = 0;  // 0: the file's own rate
  std::optional<UtcMicros> start;  // when the recording started, if known
  std::string fileName;            // the bands CSV's file column; the input's name when empty
};

// One row of the bands CSV, kept for a file that gathers the rows of
// several inputs.
struct BandLine {
  std::optional<UtcMicros> utc;
  std::string text;  // the whole line, '\n' at its end
};

struct RenderOutputs {
  std::string view, strip, csv, bands;  // empty: not wanted
  // Band rows go here instead of to a file of their own (bands then empty).
  std::vector<BandLine>* bandLines = nullptr;
  // Rows that every block is added to (needs settings.start); not written.
  TimelineRows* timeline = nullptr;
};

// What one rendered input reports besides its outputs.
struct RenderReport {
  std::uint32_t rate = 0;             // of the analysis (after any conversion)
  std::int64_t blocks = 0;            // analysed
  std::int64_t nonFiniteSamples = 0;  // NaN or infinite float samples, read as 0 or full scale
  std::string damage;                 // AudioReader::damage(): empty when read whole
  std::string headerWarning;          // AudioReader::headerWarning()
};

enum class PictureFormat { Bmp, Png };
// By the file name's extension, .bmp or .png in any case; nothing otherwise.
std::optional<PictureFormat> PictureFormatFor(const std::string& path);

// Seconds spent in each stage of RenderFile, added to what the struct holds.
struct StageTimes {
  double read = 0, transform = 0, paint = 0, write = 0;
};

// Called after every block with the frames read so far and the frames the
// header announces.
using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;

// Renders one input to the wanted outputs. Either every output is written
// or none is touched. Throws RenderError.
RenderReport RenderFile(const std::string& input, const RenderOutputs& outputs, const RenderSettings& settings,
                        const ProgressFn& progress = {}, StageTimes* times = nullptr);

// The colour bar and the table read back from it, made as the live start-up
// sequence makes them.
struct ColourScale {
  ColourScale();
  Surface bar;
  ColourTable table{};
};

// The live spectrogram image from a fresh start-up: cleared with the
// creation pen, grid drawn for the rate, WriteRow 0.
class ViewPainter {
 public:
  ViewPainter(std::uint32_t sampleRate, float sensitivity, const ColourTable& table);
  // One refresh tick that is not paused: SetCursorPen, then AddRow.
  void tick(const MagnitudeArray& magnitude);
  // The colony-label command's stamp.
  void stampLabel(const QString& label);
  const Surface& surface() const { return image_; }
  std::int32_t writeRow() const { return writeRow_; }

 private:
  Surface image_;
  std::int32_t writeRow_ = 0;
  std::uint32_t sampleRate_;
  float sensitivity_;
  const ColourTable& table_;
};

class StripFile;

// The name of page `page` (1, 2, ...) of a strip split into pages: the
// number before the extension, "s.png" -> "s-1.png".
std::string StripPageName(const std::string& path, int page);

// The whole recording, one row per tick, handed to its file as it is made.
// Each row is painted on a one-row image cleared and gridded as a fresh
// spectrogram, which gives exactly what that row of a tall cleared and
// gridded image would become; so the height need not be known in advance.
class StripPainter {
 public:
  StripPainter(std::uint32_t sampleRate, float sensitivity, const ColourTable& table, int maxRows,
               std::unique_ptr<StripFile> file);
  // A strip in pages of `pageRows` rows: `nextPage(k)` gives the file of
  // page k (1, 2, ...); page 1 is asked for here, each next one when its
  // first row comes, after the page before it was finished.
  using PageFn = std::function<std::unique_ptr<StripFile>(int page)>;
  StripPainter(std::uint32_t sampleRate, float sensitivity, const ColourTable& table, int pageRows, PageFn nextPage);
  ~StripPainter();
  // PaintRow + BrightenGridRow, then the row to the file. Throws RenderError
  // beyond maxRows (of one picture; pages have no limit in all).
  void addRow(const MagnitudeArray& magnitude);
  std::int64_t rows() const { return rows_; }
  // Completes the file. Needs at least one row. Throws WriteError.
  void finish();

 private:
  Surface row_;
  std::unique_ptr<StripFile> file_;
  PageFn nextPage_;
  std::int64_t rows_ = 0;
  int page_ = 1, pageRows_ = 0;  // pages: the current one and the rows on it
  std::uint32_t sampleRate_;
  float sensitivity_;
  const ColourTable& table_;
  int maxRows_;
};

}  // namespace vorblin
