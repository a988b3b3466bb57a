// Throughput of vorblin-render on a 10-minute 44100 Hz recording: seconds of
// sound per CPU second, and the share of each stage (reading the file, block
// analysis, painting, writing the output). The band levels and the timeline
// are measured against the analysis alone (no output), and a batch of files
// with one job against two.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>
#include <QGuiApplication>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "render/cli.h"
#include "render/render.h"
#include "summary/timeline.h"

namespace {

using namespace vorblin;

constexpr int kRate = 44100;
constexpr double kSeconds = 600.0;

// A hive-like recording: a 250 Hz hum with harmonics, a piping tone that
// comes and goes, and noise. Written once per run into a temporary folder.
class Recording {
 public:
  Recording() {
    char pattern[] = "/tmp/vorblin-bench-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    path_ = dir_ + "/hive.wav";
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path_.c_str(), SFM_WRITE, &info);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 600.0);
    std::vector<short> chunk(kRate);
    for (int second = 0; second < static_cast<int>(kSeconds); ++second) {
      for (int i = 0; i < kRate; ++i) {
        const double t = second + static_cast<double>(i) / kRate;
        double v = 0;
        for (int h = 1; h <= 4; ++h) v += 4000.0 / h * std::sin(2 * M_PI * 250.0 * h * t);
        if (std::fmod(t, 7.0) < 2.5) v += 3000.0 * std::sin(2 * M_PI * (420.0 + 40.0 * std::sin(t)) * t);
        chunk[static_cast<std::size_t>(i)] =
            static_cast<short>(std::lrint(std::clamp(v + noise(rng), -32768.0, 32767.0)));
      }
      sf_writef_short(f, chunk.data(), kRate);
    }
    sf_close(f);
  }
  ~Recording() {
    for (const char* name :
         {"/hive.wav", "/out.csv", "/out.png", "/out.bmp", "/view.png", "/bands.csv", "/timeline.png"})
      std::remove((dir_ + name).c_str());
    for (int i = 0; i < kBatchFiles; ++i) {
      std::remove(batchInput(i).c_str());
      std::remove((dir_ + "/batch/hive" + std::to_string(i) + ".csv").c_str());
    }
    ::rmdir((dir_ + "/batch").c_str());
    ::rmdir(dir_.c_str());
  }
  static constexpr int kBatchFiles = 4;
  // Links to the recording under names with start times, for the batches.
  std::string batchInput(int i) const {
    const std::string name = dir_ + "/hive" + std::to_string(i) + "_20210817_0" + std::to_string(i) + "0000.wav";
    if (::access(name.c_str(), F_OK) != 0) (void)::symlink(path_.c_str(), name.c_str());
    return name;
  }
  const std::string& path() const { return path_; }
  std::string out(const char* name) const { return dir_ + "/" + name; }

 private:
  std::string dir_, path_;
};

const Recording& recording() {
  static const Recording r;
  return r;
}

void run(benchmark::State& state, const RenderOutputs& outputs) {
  StageTimes times;
  for (auto _ : state) RenderFile(recording().path(), outputs, RenderSettings{}, {}, &times);
  const double total = times.read + times.transform + times.paint + times.write;
  state.counters["audio_s_per_s"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["read_%"] = 100.0 * times.read / total;
  state.counters["transform_%"] = 100.0 * times.transform / total;
  state.counters["paint_%"] = 100.0 * times.paint / total;
  state.counters["write_%"] = 100.0 * times.write / total;
}

// Every block analysed, nothing written: what the summaries add to.
void BM_Render10MinAnalysisOnly(benchmark::State& state) { run(state, {}); }
BENCHMARK(BM_Render10MinAnalysisOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Render10MinBands(benchmark::State& state) { run(state, {"", "", "", recording().out("bands.csv")}); }
BENCHMARK(BM_Render10MinBands)->Unit(benchmark::kMillisecond)->Iterations(3);

// Text on pictures needs a GUI application; no display: the offscreen one.
void ensureGuiApplication() {
  if (QGuiApplication::instance()) return;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "vorblin_bench";
  static char* argv[] = {name, nullptr};
  static QGuiApplication app(argc, argv);
}

// The timeline's rows filled block by block, then painted and saved (600
// rows at the default second a row).
void BM_Render10MinTimeline(benchmark::State& state) {
  ensureGuiApplication();
  StageTimes times;
  RenderSettings settings;
  settings.start = UtcMicros{1629183600'000000};
  for (auto _ : state) {
    TimelineRows rows(TimelineRowMicros(1.0));
    RenderOutputs outputs;
    outputs.timeline = &rows;
    RenderFile(recording().path(), outputs, settings, {}, &times);
    TimelineSettings ts;
    ts.sampleRate = kRate;
    SaveTimelinePng(PaintTimeline(rows, ts, rows.firstRow(), rows.lastRow()), recording().out("timeline.png"));
  }
  state.counters["audio_s_per_s"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Render10MinTimeline)->Unit(benchmark::kMillisecond)->Iterations(3);

// Per block, the same comparison without the reading and the machine's
// noise: one block analysed, one block added to the band sums, one block
// added to a timeline row.
MagnitudeArray someMagnitudes() {
  MagnitudeArray m{};
  for (int k = 0; k < kMagnitudeCount; ++k) m[static_cast<std::size_t>(k)] = 1.0f + static_cast<float>(k % 17);
  return m;
}

void BM_PerBlockAnalysis(benchmark::State& state) {
  BlockSpectrum analysis;
  SampleBuffer block{};
  for (int n = 0; n < kBlockSamples; ++n)
    block[static_cast<std::size_t>(n)] = static_cast<Sample>((n * 7919) % 20000 - 10000);
  for (auto _ : state) {
    AnalyseBuffer(analysis, block);
    benchmark::DoNotOptimize(analysis.Magnitude.data());
  }
}
BENCHMARK(BM_PerBlockAnalysis);

void BM_PerBlockBands(benchmark::State& state) {
  const MagnitudeArray m = someMagnitudes();
  BandAccumulator acc(DefaultBands(), kRate);
  for (auto _ : state) {
    acc.add(m);
    benchmark::DoNotOptimize(acc);
  }
}
BENCHMARK(BM_PerBlockBands);

void BM_PerBlockTimeline(benchmark::State& state) {
  const MagnitudeArray m = someMagnitudes();
  TimelineRows rows(TimelineRowMicros(1.0));
  UtcMicros t = 0;
  for (auto _ : state) {
    rows.addBlock(t, m);
    t += 11610;  // 512 samples at 44100 Hz
  }
}
BENCHMARK(BM_PerBlockTimeline);

// Four 10-minute files to band levels, with --jobs 1 and --jobs 2: files per
// second of wall-clock time.
void BM_BatchBands(benchmark::State& state) {
  std::vector<std::string> args;
  for (int i = 0; i < Recording::kBatchFiles; ++i) args.push_back(recording().batchInput(i));
  args.insert(args.end(), {"--out-dir", recording().out("batch"), "--bands", ".csv", "--quiet", "--jobs",
                           std::to_string(state.range(0))});
  for (auto _ : state) {
    std::ostringstream out, err;
    if (RunRender(args, out, err, false) != 0) state.SkipWithError(err.str().c_str());
  }
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(Recording::kBatchFiles) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BatchBands)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The view alone: every second block analysed and painted, one small PNG.
void BM_Render10MinView(benchmark::State& state) { run(state, {recording().out("view.png"), "", "", ""}); }
BENCHMARK(BM_Render10MinView)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Render10MinCsv(benchmark::State& state) { run(state, {"", "", recording().out("out.csv"), ""}); }
BENCHMARK(BM_Render10MinCsv)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Render10MinStripPng(benchmark::State& state) { run(state, {"", recording().out("out.png"), "", ""}); }
BENCHMARK(BM_Render10MinStripPng)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Render10MinStripBmp(benchmark::State& state) { run(state, {"", recording().out("out.bmp"), "", ""}); }
BENCHMARK(BM_Render10MinStripBmp)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
