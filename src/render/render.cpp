#include "render/render.h"

#include <QFile>
#include <QImageWriter>
#include <algorithm>
#include <chrono>
#include <memory>

#include "summary/bmp_file.h"
#include "display/fft_image.h"
#include "analysis/extended.h"
#include "render/audio_reader.h"
#include "render/block_source.h"
#include "render/csv_writer.h"
#include "render/strip_file.h"
#include "output/pending_output.h"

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

StripPainter::~StripPainter() = default;

void StripPainter::addRow(const MagnitudeArray& magnitude) {
  if (rows_ >= maxRows_)
    throw RenderError("too long for --strip: more than " + std::to_string(maxRows_) + " rows");
  // The one-row image is cleared and gridded once. What an earlier row left
  // on it does not change the next: PaintRow rewrites columns 1..258, and
  // column 0, which no row paints, is the 0 Hz grid column, grey after the
  // grid and white from its first brightening on; white stays white.
  PaintRow(row_, 0, magnitude, sensitivity_, table_);
  BrightenGridRow(row_, 0, sampleRate_);
  file_->addRow(reinterpret_cast<const QRgb*>(row_.image().constScanLine(0)));
  ++rows_;
}

void StripPainter::finish() { file_->finish(); }

RenderReport RenderFile(const std::string& input, const RenderOutputs& outputs, const RenderSettings& settings,
                        const ProgressFn& progress, StageTimes* times) {
  try {
    Stopwatch clock(times);
    AudioReader reader(input);
    reader.selectChannel(settings.channel);
    const AudioFormat format = reader.format();
    BlockSource source(reader, settings.resampleRate);
    const std::uint32_t rate = source.rate();
    const bool wantView = !outputs.view.empty(), wantStrip = !outputs.strip.empty(), wantCsv = !outputs.csv.empty();
    const bool wantBands = !outputs.bands.empty();
    TimelineRows* const timeline = settings.start ? outputs.timeline : nullptr;
    if (outputs.timeline && !settings.start) throw RenderError("start time unknown, needed for the timeline");
    // The frames the header announces, at the analysis rate.
    const std::int64_t frames = static_cast<std::int64_t>(static_cast<double>(format.frames) * rate / format.sampleRate);

    // A header that announces more rows than a strip can hold is refused
    // before any work; a header that understates is caught by the painter.
    if (wantStrip && frames / (2 * kBlockSamples) > settings.maxStripRows)
      throw RenderError("too long for --strip: " + std::to_string(frames / (2 * kBlockSamples)) +
                        " rows, at most " + std::to_string(settings.maxStripRows));
    std::unique_ptr<BandRowMaker> bandRows;
    if (wantBands) {
      const std::string name =
          settings.fileName.empty() ? input.substr(input.rfind('/') == std::string::npos ? 0 : input.rfind('/') + 1)
                                    : settings.fileName;
      bandRows = std::make_unique<BandRowMaker>(settings.bands, rate, IntervalBlocks(settings.intervalSeconds, rate),
                                                name, settings.label ? settings.label->toStdString() : std::string(),
                                                settings.start);
    }

    // Create every temporary first, so that an unwritable destination fails
    // before the recording is read.
    std::unique_ptr<PendingOutput> viewOut, stripOut, csvOut, bandsOut;
    if (wantView) viewOut = std::make_unique<PendingOutput>(outputs.view);
    if (wantStrip) stripOut = std::make_unique<PendingOutput>(outputs.strip);
    if (wantCsv) csvOut = std::make_unique<PendingOutput>(outputs.csv);
    if (wantBands) bandsOut = std::make_unique<PendingOutput>(outputs.bands);

    std::unique_ptr<CsvWriter> csv;
    if (wantCsv) {
      csv = std::make_unique<CsvWriter>(csvOut->fd(), outputs.csv);
      csv->header(rate);
    }
    std::string bandText;
    const auto flushBands = [&](bool always) {
      if (bandText.empty() || (!always && bandText.size() < (1u << 16))) return;
      try {
        WriteAll(bandsOut->fd(), bandText.data(), bandText.size());
      } catch (const WriteError& e) {
        throw WriteError("cannot write " + outputs.bands + ": " + e.what());
      }
      bandText.clear();
    };
    if (wantBands) bandText = BandsCsvHeader(settings.bands);
    std::unique_ptr<ColourScale> scale;
    std::unique_ptr<ViewPainter> view;
    std::unique_ptr<StripPainter> strip;
    if (wantView || wantStrip) scale = std::make_unique<ColourScale>();
    if (wantView) view = std::make_unique<ViewPainter>(rate, settings.sensitivity, scale->table);
    if (wantStrip) {
      const PictureFormat format =
          PictureFormatFor(outputs.strip) == PictureFormat::Bmp ? PictureFormat::Bmp : PictureFormat::Png;
      strip = std::make_unique<StripPainter>(
          rate, settings.sensitivity, scale->table, settings.maxStripRows,
          MakeStripFile(format, stripOut->fd(), outputs.strip, kSpectrogramWidth, frames / (2 * kBlockSamples)));
    }
    clock.lap(&StageTimes::write);

    // The start-up queues block A: the first block goes into BufferA.
    auto state = std::make_unique<AnalysisState>();
    bool more = source.nextBlock(state->BufferA.data());
    if (!more) throw RenderError("no complete block of 512 samples");
    clock.lap(&StageTimes::read);

    // The view and the strip take the spectrum of every second block only;
    // the others need no transform unless an output takes every block. A
    // skipped block changes nothing that a later one reads: each analysis
    // overwrites the transform arrays and the magnitudes whole.
    const bool everyBlock = wantCsv || wantBands || timeline;
    std::int64_t index = 0;
    for (; more; ++index) {
      if (everyBlock || index % 2 == 1) {
        // The handler queues the other block before analysing the one that
        // came back; queueing here means filling that buffer's cells 0..511.
        MMWimData(*state, [&](BlockId queued) {
          clock.lap(&StageTimes::transform);
          more = source.nextBlock(state->buffer(queued).data());
          clock.lap(&StageTimes::read);
        });
        clock.lap(&StageTimes::transform);
      } else {
        ReturnBlock(*state, [&](BlockId queued) { more = source.nextBlock(state->buffer(queued).data()); });
        clock.lap(&StageTimes::read);
        if (progress) progress(reader.framesRead(), format.frames);
        continue;
      }
      if (csv) {
        csv->block(index, rate, state->Magnitude);
        clock.lap(&StageTimes::write);
      }
      if (bandRows) {
        if (auto row = bandRows->add(state->Magnitude)) {
          bandText += BandsCsvRow(*row);
          flushBands(false);
        }
      }
      if (timeline) timeline->addBlock(*settings.start + BlockOffsetMicros(index, rate), state->Magnitude);
      if (index % 2 == 1) {
        if (view) view->tick(state->Magnitude);
        if (strip) strip->addRow(state->Magnitude);
        clock.lap(&StageTimes::paint);
      }
      if (progress) progress(reader.framesRead(), format.frames);
    }
    if (bandRows) {
      if (auto row = bandRows->finish()) bandText += BandsCsvRow(*row);
      flushBands(true);
    }

    if (strip && strip->rows() == 0)
      throw RenderError("too short for --strip: fewer than 1024 samples give no row");
    if (view && settings.label) {
      view->stampLabel(*settings.label);
      clock.lap(&StageTimes::paint);
    }
    if (csv) csv->flush();
    if (view) savePicture(view->surface().image(), *viewOut);
    if (strip) strip->finish();
    for (PendingOutput* out : {viewOut.get(), stripOut.get(), csvOut.get(), bandsOut.get()})
      if (out) out->commit();
    clock.lap(&StageTimes::write);
    RenderReport report;
    report.rate = rate;
    report.blocks = index;
    report.nonFiniteSamples = reader.nonFiniteSamples();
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
