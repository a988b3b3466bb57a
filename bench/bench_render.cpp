// Throughput of vorblin-render on a 10-minute 44100 Hz recording: seconds of
// sound per CPU second, and the share of each stage (reading the file, block
// analysis, painting, writing the output).
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "render/render.h"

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
        chunk[static_cast<std::size_t>(i)] = static_cast<short>(std::lrint(std::clamp(v + noise(rng), -32768.0, 32767.0)));
      }
      sf_writef_short(f, chunk.data(), kRate);
    }
    sf_close(f);
  }
  ~Recording() {
    for (const char* name : {"/hive.wav", "/out.csv", "/out.png", "/out.bmp"}) std::remove((dir_ + name).c_str());
    ::rmdir(dir_.c_str());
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

void BM_Render10MinCsv(benchmark::State& state) { run(state, {"", "", recording().out("out.csv")}); }
BENCHMARK(BM_Render10MinCsv)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Render10MinStripPng(benchmark::State& state) { run(state, {"", recording().out("out.png"), ""}); }
BENCHMARK(BM_Render10MinStripPng)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Render10MinStripBmp(benchmark::State& state) { run(state, {"", recording().out("out.bmp"), ""}); }
BENCHMARK(BM_Render10MinStripBmp)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
