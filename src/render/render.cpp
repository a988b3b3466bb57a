#include "render/render.h"

#include <QFile>
#include <QImageWriter>
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include "analysis/extended.h"
#include "display/bmp_file.h"
#include "display/waterfall.h"
#include "output/pending_output.h"
#include "render/audio_reader.h"
#include "render/block_source.h"
#include "render/csv_writer.h"
#include "render/strip_file.h"

namespace vorblin {
namespace {

std::string lowerExtension(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot);
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext;
}

// Adds the time since the last lap to one of the stage totals; does nothing
// without a StageTimes to fill.
class Stopwatch {
 public:
  explicit Stopwatch(StageTimes* times) : times_(times) {
    if (times_) last_ = Clock::now();
  }
  void lap(double StageTimes::*stage) {
    if (!times_) return;
    const auto now = Clock::now();
    times_->*stage += std::chrono::duration<double>(now - last_).count();
    last_ = now;
  }

 private:
  using Clock = std::chrono::steady_clock;
  StageTimes* times_;
  Clock::time_point last_;
};

void savePicture(const QImage& image, PendingOutput& out) {
  out.closeDescriptor();
  const QString temp = QFile::decodeName(out.tempPath().c_str());
  if (PictureFormatFor(out.finalPath()) == PictureFormat::Bmp) {
    try {
      SaveBmp(image, temp);
    } catch (const Error& e) {
      throw WriteError("cannot write " + out.finalPath() + ": " + e.what());
    }
  } else {
    QImageWriter writer(temp, "png");
    // zlib's fastest level: a strip is megabytes of pixels, and the default
    // level takes twice as long for a file only a fifth smaller.
    writer.setQuality(80);
    if (!writer.write(image))
      throw WriteError("cannot write " + out.finalPath() + ": " + writer.errorString().toStdString());
  }
}

}  // namespace

std::optional<PictureFormat> PictureFormatFor(const std::string& path) {
  const std::string ext = lowerExtension(path);
  if (ext == ".bmp") return PictureFormat::Bmp;
  if (ext == ".png") return PictureFormat::Png;
  return std::nullopt;
}

ColourScale::ColourScale() : bar(kColourBarWidth, kColourBarHeight) {
  DrawColorBar(bar);
  ReadColorTable(bar, table);
}

ViewPainter::ViewPainter(std::uint32_t sampleRate, float sensitivity, const ColourTable& table)
    : image_(kSpectrogramWidth, kSpectrogramHeight), sampleRate_(sampleRate), sensitivity_(sensitivity), table_(table) {
  // The first start-up's steps for the spectrogram, in their order; the
  // colour table comes from the caller's colour bar.
  writeRow_ = 0;
  ClearSpectrogram(image_);
  DrawGrid(image_, sampleRate_);
}

void ViewPainter::tick(const MagnitudeArray& magnitude) {
  SetCursorPen(image_);
  AddRow(image_, writeRow_, magnitude, sensitivity_, sampleRate_, table_);
}

void ViewPainter::stampLabel(const QString& label) { DrawColonyLabel(image_, label); }

StripPainter::StripPainter(std::uint32_t sampleRate, float sensitivity, const ColourTable& table, int maxRows,
                           std::unique_ptr<StripFile> file)
    : row_(kSpectrogramWidth, 1),
      file_(std::move(file)),
      sampleRate_(sampleRate),
      sensitivity_(sensitivity),
      table_(table),
      maxRows_(maxRows) {
  ClearSpectrogram(row_);
  DrawGrid(row_, sampleRate_);
}

StripPainter::StripPainter(std::uint32_t sampleRate, float sensitivity, const ColourTable& table, int pageRows,
                           PageFn nextPage)
    : StripPainter(sampleRate, sensitivity, table, pageRows, nextPage(1)) {
  nextPage_ = std::move(nextPage);
}

StripPainter::~StripPainter() = default;

std::string StripPageName(const std::string& path, int page) {
  const std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = path.size();
  return path.substr(0, dot) + "-" + std::to_string(page) + path.substr(dot);
}

void StripPainter::addRow(const MagnitudeArray& magnitude) {
  if (nextPage_ && pageRows_ == maxRows_) {
    file_->finish();
    file_ = nextPage_(++page_);
    pageRows_ = 0;
  }
  if (!nextPage_ && rows_ >= maxRows_)
    throw RenderError("too long for --strip: more than " + std::to_string(maxRows_) + " rows");
  // The one-row image is cleared and gridded once. What an earlier row left
  // on it does not change the next: PaintRow rewrites columns 1..258, and
  // column 0, which no row paints, is the 0 Hz grid column, grey after the
  // grid and white from its first brightening on; white stays white.
  PaintRow(row_, 0, magnitude, sensitivity_, table_);
  BrightenGridRow(row_, 0, sampleRate_);
  file_->addRow(reinterpret_cast<const QRgb*>(row_.image().constScanLine(0)));
  ++rows_;
  ++pageRows_;
}

void StripPainter::finish() { file_->finish(); }

namespace {

// The name that the bands CSV's file column gives the input.
std::string bandsFileName(const std::string& input, const RenderSettings& settings) {
  if (!settings.fileName.empty()) return settings.fileName;
  const std::size_t slash = input.rfind('/');
  return slash == std::string::npos ? input : input.substr(slash + 1);
}

// Everything one input's outputs need while its blocks go through: the
// temporaries, the writers and the painters. Made before the recording is
// read, so that an unwritable destination fails first.
struct FileOutputs {
  const RenderOutputs& wanted;
  std::unique_ptr<PendingOutput> viewOut, stripOut, csvOut, bandsOut;
  std::vector<std::unique_ptr<PendingOutput>> stripPages;  // --strip-rows
  std::unique_ptr<CsvWriter> csv;
  std::unique_ptr<BandRowMaker> bandRows;
  std::string bandText;  // rows not yet written to bandsOut
  std::unique_ptr<ColourScale> scale;
  std::unique_ptr<ViewPainter> view;
  std::unique_ptr<StripPainter> strip;
  TimelineRows* timeline = nullptr;

  FileOutputs(const RenderOutputs& outputs, const std::string& input, const RenderSettings& settings,
              std::uint32_t rate, std::int64_t frames)
      : wanted(outputs) {
    const bool wantView = !outputs.view.empty(), wantStrip = !outputs.strip.empty(), wantCsv = !outputs.csv.empty();
    timeline = settings.start ? outputs.timeline : nullptr;
    if (!outputs.bands.empty() || outputs.bandLines)
      bandRows = std::make_unique<BandRowMaker>(
          settings.bands, rate, IntervalBlocks(settings.intervalSeconds, rate), bandsFileName(input, settings),
          settings.label ? settings.label->toStdString() : std::string(), settings.start);
    if (wantView) viewOut = std::make_unique<PendingOutput>(outputs.view);
    if (wantStrip && settings.stripPageRows == 0) stripOut = std::make_unique<PendingOutput>(outputs.strip);
    if (wantCsv) csvOut = std::make_unique<PendingOutput>(outputs.csv);
    if (!outputs.bands.empty()) bandsOut = std::make_unique<PendingOutput>(outputs.bands);
    if (wantCsv) {
      csv = std::make_unique<CsvWriter>(csvOut->fd(), outputs.csv);
      csv->header(rate);
    }
    if (bandsOut) bandText = BandsCsvHeader(settings.bands);
    if (wantView || wantStrip) scale = std::make_unique<ColourScale>();
    if (wantView) view = std::make_unique<ViewPainter>(rate, settings.sensitivity, scale->table);
    const std::int64_t expectedRows = frames / (2 * kBlockSamples);
    const PictureFormat format =
        PictureFormatFor(outputs.strip) == PictureFormat::Bmp ? PictureFormat::Bmp : PictureFormat::Png;
    if (wantStrip && settings.stripPageRows == 0) {
      strip = std::make_unique<StripPainter>(
          rate, settings.sensitivity, scale->table, settings.maxStripRows,
          MakeStripFile(format, stripOut->fd(), outputs.strip, kSpectrogramWidth, expectedRows));
    } else if (wantStrip) {
      const int pageRows = settings.stripPageRows;
      strip = std::make_unique<StripPainter>(
          rate, settings.sensitivity, scale->table, pageRows, [this, format, expectedRows, pageRows](int page) {
            const std::string name = StripPageName(wanted.strip, page);
            stripPages.push_back(std::make_unique<PendingOutput>(name));
            const std::int64_t before = static_cast<std::int64_t>(page - 1) * pageRows;
            const std::int64_t expected = std::clamp<std::int64_t>(expectedRows - before, 0, pageRows);
            return MakeStripFile(format, stripPages.back()->fd(), name, kSpectrogramWidth, expected);
          });
    }
  }

  // Does any output take every block, not only every second one?
  bool everyBlock() const { return csv || bandRows || timeline; }

  void addBandRow(const BandRow& row) {
    if (wanted.bandLines) {
      wanted.bandLines->push_back({row.utc, BandsCsvRow(row)});
      return;
    }
    bandText += BandsCsvRow(row);
    flushBands(false);
  }

  void flushBands(bool always) {
    if (!bandsOut || bandText.empty() || (!always && bandText.size() < (1u << 16))) return;
    try {
      WriteAll(bandsOut->fd(), bandText.data(), bandText.size());
    } catch (const WriteError& e) {
      throw WriteError("cannot write " + wanted.bands + ": " + e.what());
    }
    bandText.clear();
  }

  // The end of the recording: the last rows, the label, then every output
  // completed and put in its place.
  void finish(const RenderSettings& settings, Stopwatch& clock) {
    if (bandRows) {
      if (auto row = bandRows->finish()) addBandRow(*row);
      flushBands(true);
    }
    if (strip && strip->rows() == 0) throw RenderError("too short for --strip: fewer than 1024 samples give no row");
    if (view && settings.label) {
      view->stampLabel(*settings.label);
      clock.lap(&StageTimes::paint);
    }
    if (csv) csv->flush();
    if (view) savePicture(view->surface().image(), *viewOut);
    if (strip) strip->finish();
    for (PendingOutput* out : {viewOut.get(), stripOut.get(), csvOut.get(), bandsOut.get()})
      if (out) out->commit();
    for (auto& page : stripPages) page->commit();
    clock.lap(&StageTimes::write);
  }
};

// Refuses, before any work, a strip longer than it may be by what the header
// announces (a header that understates is caught by the painter).
void checkStripLength(const RenderOutputs& outputs, const RenderSettings& settings, std::int64_t frames) {
  if (!outputs.strip.empty() && settings.stripPageRows == 0 && frames / (2 * kBlockSamples) > settings.maxStripRows)
    throw RenderError("too long for --strip: " + std::to_string(frames / (2 * kBlockSamples)) + " rows, at most " +
                      std::to_string(settings.maxStripRows));
}

// Every block of the source through the block analysis, each result
// to the outputs that take it. Returns the number of blocks analysed.
std::int64_t analyseBlocks(BlockSource& source, AudioReader& reader, FileOutputs& o, const RenderSettings& settings,
                           std::uint32_t rate, const ProgressFn& progress, Stopwatch& clock) {
  const std::int64_t total = reader.format().frames;
  TimelineRows* const timeline = o.timeline;
  // Block in, magnitudes out: one block at a time, analysed when an output
  // takes it.
  auto spectrum = std::make_unique<BlockSpectrum>();
  std::array<Sample, kBlockSamples> block{};
  bool more = source.nextBlock(block.data());
  if (!more) throw RenderError("no complete block of 512 samples");
  clock.lap(&StageTimes::read);

  // The view and the strip take the spectrum of every second block only;
  // the others need no transform unless an output takes every block. A
  // skipped block changes nothing that a later one reads: each analysis
  // overwrites the transform arrays and the magnitudes whole.
  const bool everyBlock = o.everyBlock();
  const MagnitudeArray& magnitude = spectrum->Magnitude;
  std::int64_t index = 0;
  for (; more; ++index) {
    if (!everyBlock && index % 2 == 0) {
      more = source.nextBlock(block.data());
      clock.lap(&StageTimes::read);
      if (progress) progress(reader.framesRead(), total);
      continue;
    }
    AnalyseBlock(*spectrum, block.data());
    clock.lap(&StageTimes::transform);
    if (o.csv) {
      o.csv->block(index, rate, magnitude);
      clock.lap(&StageTimes::write);
    }
    if (o.bandRows)
      if (auto row = o.bandRows->add(magnitude)) o.addBandRow(*row);
    if (timeline) timeline->addBlock(*settings.start + BlockOffsetMicros(index, rate), magnitude);
    if (index % 2 == 1) {
      if (o.view) o.view->tick(magnitude);
      if (o.strip) o.strip->addRow(magnitude);
      clock.lap(&StageTimes::paint);
    }
    more = source.nextBlock(block.data());
    clock.lap(&StageTimes::read);
    if (progress) progress(reader.framesRead(), total);
  }
  return index;
}

}  // namespace

RenderReport RenderFile(const std::string& input, const RenderOutputs& outputs, const RenderSettings& settings,
                        const ProgressFn& progress, StageTimes* times) {
  try {
    Stopwatch clock(times);
    AudioReader reader(input);
    reader.selectChannel(settings.channel);
    const AudioFormat format = reader.format();
    BlockSource source(reader, settings.resampleRate);
    const std::uint32_t rate = source.rate();
    if (outputs.timeline && !settings.start) throw RenderError("start time unknown, needed for the timeline");
    // The frames the header announces, at the analysis rate (0 when it
    // announces none).
    const std::int64_t frames =
        static_cast<std::int64_t>(static_cast<double>(format.frames) * rate / format.sampleRate);
    checkStripLength(outputs, settings, frames);
    FileOutputs o(outputs, input, settings, rate, frames);
    clock.lap(&StageTimes::write);

    const std::int64_t blocks = analyseBlocks(source, reader, o, settings, rate, progress, clock);
    o.finish(settings, clock);
    RenderReport report;
    report.rate = rate;
    report.blocks = blocks;
    report.nonFiniteSamples = reader.nonFiniteSamples();
    report.damage = reader.damage();
    report.headerWarning = reader.headerWarning();
    return report;
  } catch (const SummaryUsageError& e) {
    throw RenderError(e.what());
  } catch (const ReadError& e) {
    throw RenderError(e.what());
  } catch (const WriteError& e) {
    throw RenderError(e.what());
  } catch (const std::bad_alloc&) {
    throw RenderError("out of memory");
  } catch (const Error& e) {
    throw RenderError(e.what());
  }
}

}  // namespace vorblin
