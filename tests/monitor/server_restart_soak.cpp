// The monitor while its sound server restarts every few seconds for a
// minute: every life of the server is recorded, no sample is lost or doubled
// within a file (the sine's phase shows it), and no file holds the other
// source's sound. Prints the figures (recorded share of the server's
// up-time, loss beyond each outage) for the closing note of a fault hunt.
#include <gtest/gtest.h>
#include <signal.h>

#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "monitor/flac_tags.h"
#include "monitor_process.h"
#include "monitor_test_util.h"
#include "support/pulse_fixture.h"

namespace vorblin::monitor {
namespace {

using test_support::decode;
using test_support::listFolder;
using test_support::Program;
using vorblin::test_support::PulseServer;

constexpr int kRate = 44100;
constexpr double kHz = 1000;  // the colony's sound, played into the null sink

std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "2026-05-14T06:30:00.123Z" in ms since the epoch; -1 when it is not one.
std::int64_t parseUtcMs(const std::string& text) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &ms) != 7)
    return -1;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(::timegm(&tm)) * 1000 + ms;
}

struct Segment {
  std::string path;
  std::int64_t startMs = 0;
  std::vector<Sample> samples;
  double endMs() const { return startMs + 1000.0 * samples.size() / kRate; }
};

// The phase (radians) of the sine at `hz` in samples [from, from + n), as
// the phase it would have at sample 0 of the stretch's own count.
double phaseAt(const std::vector<Sample>& s, std::size_t from, std::size_t n, std::uint64_t count) {
  double re = 0, im = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 2 * M_PI * kHz * static_cast<double>((count + i) % kRate) / kRate;
    re += s[from + i] * std::cos(w);
    im += s[from + i] * std::sin(w);
  }
  return std::atan2(im, re);
}

// How far apart two phases are, in (-pi, pi].
double phaseStep(double a, double b) { return std::remainder(b - a, 2 * M_PI); }

using test_support::toneShare;

TEST(MonitorServerSoak, RestartsEveryFewSecondsForAMinuteLoseOnlyTheOutages) {
  PulseServer pulse;
  if (!pulse.start()) GTEST_SKIP() << "no private PulseAudio server: " << pulse.error().toStdString();
  // The colony's microphone is the null sink's monitor, fed by a player
  // with a short latency (a player's default 2 s would delay the sound of
  // each new stream by as much and hide the resume time). A sine source
  // would not do: it hands a new stream up to 2 s of sound at once.
  const QString tone = pulse.runtimeDir() + "/tone.wav";
  ASSERT_TRUE(pulse.makeTone(tone, kHz, kRate, 90));
  const std::string colonySource = std::string(PulseServer::kSinkName) + ".monitor";
  // Another microphone, the default input: a stream moved to it would
  // bring its 250 Hz into the colony's files.
  const auto addOther = [&] {
    return pulse.play(tone, 50) &&
           pulse.run("pactl",
                     {"load-module", "module-sine-source", "source_name=other", "rate=44100", "frequency=250"}) &&
           pulse.run("pactl", {"set-default-source", "other"});
  };
  ASSERT_TRUE(addOther());
  QTemporaryDir dir;
  const std::string out = dir.path().toStdString() + "/out";
  Program p;
  ASSERT_TRUE(p.start({"--out", out, "--colony", "c7", "--segment", "2s", "--device", colonySource},
                      dir.filePath("log").toStdString()));
  ASSERT_TRUE(p.waitForLog("listening to", 10)) << p.log();

  // Lives of 2-5 s and outages of 0.5-8 s, for a minute; the first life
  // counts from here.
  struct Life {
    std::int64_t up, down;
  };
  std::vector<Life> lives;
  std::vector<double> outages;
  std::mt19937 random(29);
  std::int64_t up = wallMs();
  const std::int64_t end = up + 60000;
  while (wallMs() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(2000, 5000)(random)));
    pulse.kill();
    const std::int64_t down = wallMs();
    lives.push_back({up, down});
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 8000)(random)));
    ASSERT_TRUE(pulse.restart()) << pulse.error().toStdString();
    // The server counts as up once it answers (restart() waits for that).
    up = wallMs();
    ASSERT_TRUE(addOther());
    outages.push_back((up - down) / 1000.0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  lives.push_back({up, wallMs()});
  ASSERT_EQ(p.stop(SIGTERM), 0) << p.log();
  const std::string log = p.log();

  // The files, in time order.
  std::vector<Segment> segments;
  const std::string base = out + "/c7";
  for (const auto& day : listFolder(base)) {
    if (day.find('.') != std::string::npos) continue;
    for (const auto& name : listFolder(base + "/" + day, true)) {
      Segment s;
      s.path = base + "/" + day + "/" + name;
      ASSERT_EQ(name.find('.'), name.rfind(".flac")) << "a temporary or partial left: " << s.path;
      for (const auto& c : ReadFlacComments(s.path))
        if (c.rfind("VORBLIN_START=", 0) == 0) s.startMs = parseUtcMs(c.substr(14));
      ASSERT_GT(s.startMs, 0) << s.path;
      bool ok = false;
      s.samples = decode(s.path, &ok);
      ASSERT_TRUE(ok) << s.path;
      segments.push_back(std::move(s));
    }
  }
  std::sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) { return a.startMs < b.startMs; });
  ASSERT_FALSE(segments.empty()) << log;

  // The event log's gaps, in order.
  std::vector<double> backGaps;
  for (const auto& name : listFolder(base)) {
    if (name.rfind("events-", 0) != 0) continue;
    std::ifstream in(base + "/" + name);
    std::string line;
    while (std::getline(in, line))
      if (const auto at = line.find(",device-back,gap_samples="); at != std::string::npos)
        backGaps.push_back(std::stod(line.substr(at + 25)) / kRate);
  }

  // The recorded share of the server's up-time, and the loss beyond each outage.
  double upTime = 0, recorded = 0;
  for (const auto& life : lives) {
    upTime += (life.down - life.up) / 1000.0;
    for (const auto& s : segments)
      recorded += std::max(0.0, (std::min<double>(s.endMs(), life.down) - std::max<double>(s.startMs, life.up)) / 1000);
  }
  // The loss beyond an outage: from the server's start to the first sample
  // recorded after it went down (a life missed whole counts to the next).
  std::vector<double> extra;
  for (std::size_t i = 0; i + 1 < lives.size(); ++i) {
    const auto next =
        std::find_if(segments.begin(), segments.end(), [&](const Segment& s) { return s.startMs >= lives[i].down; });
    if (next != segments.end()) extra.push_back((next->startMs - lives[i + 1].up) / 1000.0);
  }
  std::sort(extra.begin(), extra.end());
  const double median = extra.empty() ? 0 : extra[extra.size() / 2];
  // The resume itself: from the server's answering to the log's "is back"
  // (the log's times are UTC with milliseconds). What comes after it, the
  // first sound of the new stream, is the server's.
  std::vector<double> resumes;
  {
    std::istringstream lines(log);
    std::string line;
    std::vector<std::int64_t> backs;
    while (std::getline(lines, line))
      if (line.find(" is back; recording resumes") != std::string::npos)
        backs.push_back(parseUtcMs(line.substr(0, line.find(' '))));
    for (std::size_t i = 1; i < lives.size(); ++i) {
      const auto b = std::find_if(backs.begin(), backs.end(), [&](std::int64_t t) { return t >= lives[i - 1].down; });
      if (b != backs.end()) resumes.push_back((*b - lives[i].up) / 1000.0);
    }
    std::sort(resumes.begin(), resumes.end());
  }
  std::printf(
      "soak: %zu outages of %.1f-%.1f s; recorded %.1f of %.1f s of server up-time (%.1f %%); "
      "extra loss per outage: median %.2f s (%.2f-%.2f); \"is back\" after the server answers: "
      "median %.2f s (%.2f-%.2f)\n",
      outages.size(), *std::min_element(outages.begin(), outages.end()),
      *std::max_element(outages.begin(), outages.end()), recorded, upTime, 100 * recorded / upTime, median,
      extra.empty() ? 0 : extra.front(), extra.empty() ? 0 : extra.back(),
      resumes.empty() ? 0 : resumes[resumes.size() / 2], resumes.empty() ? 0 : resumes.front(),
      resumes.empty() ? 0 : resumes.back());
  // Only the colony's own sound, everywhere. Within a file the tone's phase
  // runs on (a lost or doubled sample moves it by 0.14 rad); it is compared
  // over stretches that are tone throughout (the sink is silent until the
  // player starts, and where the player ran dry).
  std::size_t stretches = 0;
  for (const Segment& s : segments) {
    double phase = 0;
    bool havePhase = false;
    for (std::size_t at = 0; at + 441 <= s.samples.size(); at += 441) {
      EXPECT_LT(toneShare(s.samples, at, 441, 250, kRate), 0.01) << s.path << " at " << at;
      bool full = true;
      for (std::size_t q = at; q < at + 441; q += 147) {
        double energy = 0;
        for (std::size_t i = q; i < q + 147; ++i) energy += static_cast<double>(s.samples[i]) * s.samples[i];
        full = full && energy > 147.0 * 1e7;  // the tone is at half of full scale: 1.3e8 a sample
      }
      if (!full) {
        havePhase = false;
        continue;
      }
      ++stretches;
      const double ph = phaseAt(s.samples, at, 441, at);
      if (havePhase) {
        EXPECT_LT(std::abs(phaseStep(phase, ph)), 0.05) << s.path << " at sample " << at;
      }
      phase = ph;
      havePhase = true;
    }
  }
  // Every outage was noticed and every life of the server recorded.
  std::size_t livesRecorded = 0;
  for (const auto& life : lives)
    livesRecorded += std::any_of(segments.begin(), segments.end(),
                                 [&](const Segment& s) { return s.endMs() > life.up && s.startMs < life.down; });
  EXPECT_EQ(livesRecorded, lives.size()) << log;
  EXPECT_GE(backGaps.size(), outages.size()) << log;
  EXPECT_GE(stretches, 1000u) << log;  // 10 s of the tone at the least
}

}  // namespace
}  // namespace vorblin::monitor
