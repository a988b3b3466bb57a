// vorblin-monitor's writer side at 44100 Hz: FLAC encoding, block analysis,
// band levels (appended and synced every second) and the timeline, per
// second of sound. "x_realtime" is seconds of sound per CPU second; the
// share of one core the monitor needs is 100 / x_realtime percent (the
// capture's side is measured by the simulated day, vorblin-monitor-day).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QDir>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "monitor/day_summaries.h"
#include "monitor/options.h"
#include "monitor/recorder.h"
#include "monitor_hive_sound.h"
#include "summary/timeline.h"

namespace {

using namespace vorblin;
using namespace vorblin::monitor;

constexpr std::uint32_t kRate = 44100;

// The timeline's text needs a GUI application (offscreen: no display).
void ensureGuiApplication() {
  static std::unique_ptr<QGuiApplication> app;
  if (QCoreApplication::instance()) return;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "vorblin_bench";
  static char* argv[] = {name, nullptr};
  app = std::make_unique<QGuiApplication>(argc, argv);
}

void BM_MonitorWriterPerSecondOfSound(benchmark::State& state) {
  ensureGuiApplication();
  QTemporaryDir dir;
  const auto parsed = ParseOptions({"--out", dir.path().toStdString(), "--colony", "c7"});
  SummarySettings s;
  s.out = parsed.options->out;
  s.colony = "c7";
  s.rate = kRate;
  s.bands = parsed.options->bands;
  s.intervalBlocks = IntervalBlocks(1.0, kRate);
  RecorderSettings r;
  r.out = s.out;
  r.colony = "c7";
  r.rate = kRate;
  DaySummaries summaries(s, [](const std::string&) {});
  Recorder recorder(
      r, [](const std::string&) {}, &summaries);
  constexpr std::size_t kSeconds = 30;
  std::vector<Sample> sound(kSeconds * kRate);
  for (std::size_t i = 0; i < sound.size(); ++i) sound[i] = bench::hiveSample(i, kRate);
  std::int64_t t = 1797382800000;
  for (auto _ : state) {
    for (std::size_t i = 0; i < sound.size(); i += 16384) {
      const std::size_t n = std::min<std::size_t>(16384, sound.size() - i);
      recorder.feed(sound.data() + i, n, t + static_cast<std::int64_t>(i * 1000 / kRate));
    }
    t += kSeconds * 1000;
  }
  recorder.finish(t);
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(kSeconds * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MonitorWriterPerSecondOfSound)->Unit(benchmark::kMillisecond);

// One rewrite of a full day's timeline (1440 rows of a minute): done every
// 10 minutes, so its cost per second of sound is this time / 600.
void BM_MonitorTimelineRewriteOfADay(benchmark::State& state) {
  ensureGuiApplication();
  QTemporaryDir dir;
  TimelineRows rows(60'000'000);
  MagnitudeArray m{};
  for (int k = 0; k < kMagnitudeCount; ++k) m[k] = 10.0f / (1 + k % 37);
  const UtcMicros day = 1797379200000000;
  for (std::int64_t minute = 0; minute < 1440; ++minute)
    for (int b = 0; b < 5; ++b) rows.addBlock(day + minute * 60'000'000 + b * 11610, m);
  TimelineSettings ts;
  ts.sampleRate = kRate;
  ts.rowMicros = 60'000'000;
  ts.label = "c7";
  const std::string path = dir.filePath("timeline.png").toStdString();
  for (auto _ : state)
    SaveTimelinePng(PaintTimeline(rows, ts, rows.rowOf(day), rows.rowOf(day + 86'399'999'999)), path);
}
BENCHMARK(BM_MonitorTimelineRewriteOfADay)->Unit(benchmark::kMillisecond);

}  // namespace
