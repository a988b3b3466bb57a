// The monitor while its sound server restarts every few seconds for a
// minute: every life of the server in which the colony's source gave sound is
// recorded, at least 90 % of the time the source gave sound is in the files,
// no sample is lost or doubled within a file (the sine's phase shows it), and
// no file holds the other source's sound. Prints the figures (recorded share
// of the source's and of the server's up-time, loss beyond each outage) for
// the closing note of a fault hunt.
//
// Why a reference recorder: the colony's source is the monitor of
// PulseAudio's null sink, and a new null sink gives no client any sound for
// about its first 2 s. At its creation it renders 2 s ahead, before any
// client has asked for a shorter latency, and sleeps until that time has
// passed; only then does its monitor deliver samples, to whoever asks. So a
// server that has just answered has nothing to record yet, and counting from
// its answer would charge the test sink's start-up to the monitor. The test
// therefore connects a recorder of its own to the colony's source at once
// after every start of the server, reading small fragments, and takes the
// time of the first sample it gets (its arrival less what was still held
// behind it) as the moment the source came up in that life. The monitor is
// held to what the source had to give: from that moment to the kill.
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>
#include <signal.h>

#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <functional>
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

// A recorder of the test's own on `source`, connected at construction (on a
// thread of its own), that notes when the first sample the source gave it was
// taken and then leaves the server. It ends when it has that sample or when
// the server goes away. It stays on that source (when the test makes another
// microphone the default, the server would otherwise move it there, and a
// sine source hands a new stream 2 s of sound at once). The time is the
// first sound's arrival less all that
// had arrived with it: the latency the server reports is of no use here, as
// it still tells the null sink's 2 s from the time the stream was opened.
class ReferenceRecorder {
 public:
  explicit ReferenceRecorder(std::string source) : thread_([this, source = std::move(source)] { run(source); }) {}
  ~ReferenceRecorder() { join(); }
  ReferenceRecorder(const ReferenceRecorder&) = delete;
  ReferenceRecorder& operator=(const ReferenceRecorder&) = delete;

  // Waits for the recorder to end (call it once the server is gone).
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // The wall-clock time (ms) of the first sample; -1 when none came.
  std::int64_t firstSampleMs() const { return firstMs_.load(); }
  // For the figures (read after join()): what had arrived with the first
  // sound, and the hole before it.
  std::int64_t heldMs() const { return heldMs_; }
  std::int64_t leadingHoleMs() const { return leadingHoleMs_; }

 private:
  void run(const std::string& source) {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "vorblin-soak-reference");
    pa_stream* stream = nullptr;
    // Runs the loop until `done`; false when the server (or the stream) failed first.
    const auto until = [&](const std::function<bool()>& done) {
      for (;;) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return false;
        if (stream != nullptr && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return false;
        if (done()) return true;
        if (pa_mainloop_iterate(loop, 1, nullptr) < 0) return false;
      }
    };
    const pa_sample_spec format{PA_SAMPLE_S16LE, kRate, 1};
    pa_buffer_attr attr;
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = kRate / 100 * sizeof(Sample);  // 10 ms
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
        until([&] { return pa_context_get_state(context) == PA_CONTEXT_READY; })) {
      stream = pa_stream_new(context, "reference", &format, nullptr);
      if (stream != nullptr &&
          pa_stream_connect_record(stream, source.c_str(), &attr,
                                   static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) >=
              0 &&
          until([&] { return pa_stream_get_state(stream) == PA_STREAM_READY; })) {
        // All that arrived with the first sound is taken off its arrival; a
        // hole before it (the server skipping ahead: no sound) does not count.
        std::size_t held = 0;
        while (held == 0 && until([&] { return pa_stream_readable_size(stream) > 0; })) {
          const std::int64_t arrived = wallMs();
          while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
            if (data == nullptr && held == 0)
              leadingHoleMs_ += static_cast<std::int64_t>(bytes / sizeof(Sample) * 1000 / kRate);
            else held += bytes / sizeof(Sample);
            pa_stream_drop(stream);
          }
          heldMs_ = static_cast<std::int64_t>(held * 1000 / kRate);
          if (held > 0) firstMs_ = arrived - heldMs_;
        }
      }
    }
    if (stream != nullptr) {
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
  }

  std::atomic<std::int64_t> firstMs_{-1};
  std::int64_t heldMs_ = 0, leadingHoleMs_ = 0;  // the recorder's thread, then read after join()
  std::thread thread_;                           // last: starts once the rest exists
};

TEST(MonitorServerSoak, RestartsEveryFewSecondsForAMinuteLoseOnlyTheOutages) {
  PulseServer pulse;
  if (!pulse.start()) GTEST_SKIP() << "no private PulseAudio server: " << pulse.error().toStdString();
  const std::string colonySource = std::string(PulseServer::kSinkName) + ".monitor";
  // One reference recorder for each life of the server, made as soon as it answers.
  std::vector<std::unique_ptr<ReferenceRecorder>> references;
  references.push_back(std::make_unique<ReferenceRecorder>(colonySource));
  // A recorder waits for the server until it goes: on the way out of the test
  // (an assertion that failed, too) the server is killed before they are joined.
  struct KillServerFirst {
    PulseServer& pulse;
    ~KillServerFirst() { pulse.kill(); }
  } killServerFirst{pulse};
  // The colony's microphone is the null sink's monitor, fed by a player
  // with a short latency (a player's default 2 s would delay the sound of
  // each new stream by as much and hide the resume time). A sine source
  // would not do: it hands a new stream up to 2 s of sound at once.
  const QString tone = pulse.runtimeDir() + "/tone.wav";
  ASSERT_TRUE(pulse.makeTone(tone, kHz, kRate, 90));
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

  // Server lives of 4-7 s (the source gives sound for 2-5 s of each) and
  // outages of 0.5-8 s, for a minute; the first life counts from here.
  struct Life {
    std::int64_t up, down;
    std::int64_t sourceUp = -1;  // the reference's first sample; -1: the source gave no sound in this life
    bool sourceWasUp() const { return sourceUp >= 0 && sourceUp < down; }
  };
  std::vector<Life> lives;
  std::vector<double> outages;
  std::mt19937 random(29);
  const auto lifeMs = [&] { return std::chrono::milliseconds(std::uniform_int_distribution<int>(4000, 7000)(random)); };
  std::int64_t up = wallMs();
  const std::int64_t end = up + 60000;
  while (wallMs() < end) {
    std::this_thread::sleep_for(lifeMs());
    pulse.kill();
    const std::int64_t down = wallMs();
    lives.push_back({up, down});
    references.back()->join();  // the server is gone: it has its first sample or never will
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 8000)(random)));
    ASSERT_TRUE(pulse.restart()) << pulse.error().toStdString();
    // The server counts as up once it answers (restart() waits for that).
    up = wallMs();
    references.push_back(std::make_unique<ReferenceRecorder>(colonySource));
    ASSERT_TRUE(addOther());
    outages.push_back((up - down) / 1000.0);
  }
  std::this_thread::sleep_for(lifeMs());
  lives.push_back({up, wallMs()});
  ASSERT_EQ(p.stop(SIGTERM), 0) << p.log();
  pulse.kill();
  references.back()->join();
  const std::string log = p.log();
  for (std::size_t i = 0; i < lives.size(); ++i) {
    lives[i].sourceUp = references[i]->firstSampleMs();
    // The first life counts from the monitor's start, whenever the source came up.
    if (i == 0 && lives[i].sourceUp >= 0) lives[i].sourceUp = std::max(lives[i].sourceUp, lives[i].up);
  }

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

  // The recorded share of the source's up-time and of the server's.
  // (Time covered by the files: stretches that files stamped late would
  // share count once.)
  const auto recordedIn = [&](double from, double to) {
    std::vector<std::pair<double, double>> spans;
    for (const auto& s : segments)
      if (std::min<double>(s.endMs(), to) > std::max<double>(s.startMs, from))
        spans.emplace_back(std::max<double>(s.startMs, from), std::min<double>(s.endMs(), to));
    std::sort(spans.begin(), spans.end());
    double seconds = 0, reached = from;
    for (const auto& [a, b] : spans) {
      seconds += std::max(0.0, b - std::max(a, reached)) / 1000;
      reached = std::max(reached, b);
    }
    return seconds;
  };
  double upTime = 0, recorded = 0, sourceUpTime = 0, sourceRecorded = 0;
  std::size_t sourceLives = 0;
  for (const auto& life : lives) {
    upTime += (life.down - life.up) / 1000.0;
    recorded += recordedIn(life.up, life.down);
    if (!life.sourceWasUp()) continue;
    ++sourceLives;
    sourceUpTime += (life.down - life.sourceUp) / 1000.0;
    sourceRecorded += recordedIn(life.sourceUp, life.down);
  }
  // The loss beyond an outage, at each end of a life of the source: from the
  // source's first sample to the first sample recorded in that life, and from
  // the last sample recorded in it to the kill (a life missed whole is left
  // out here; the count of recorded lives below catches it).
  std::vector<double> startLoss, endLoss, extra;
  for (std::size_t i = 0; i < lives.size(); ++i) {
    const Life& life = lives[i];
    if (!life.sourceWasUp()) continue;
    double first = -1, last = -1, samples = 0, stampedTo = -1;
    for (const auto& s : segments) {
      // All the samples of the files begun in this life, wherever their stamps put their end.
      if (s.startMs >= life.up && s.startMs < (i + 1 < lives.size() ? lives[i + 1].up : life.down + 60000)) {
        samples += s.samples.size();
        stampedTo = std::max(stampedTo, s.endMs());
      }
      if (s.endMs() <= life.sourceUp || s.startMs >= life.down) continue;
      if (first < 0) first = std::max<double>(s.startMs, life.sourceUp);
      last = std::min<double>(s.endMs(), life.down);
    }
    if (first < 0) continue;
    startLoss.push_back((first - life.sourceUp) / 1000);
    endLoss.push_back((life.down - last) / 1000);
    extra.push_back(startLoss.back() + endLoss.back());
    std::printf(
        "soak: life of %.2f s, source up after %.2f s (the reference got %.3f s at once, after a hole of %.3f s); "
        "lost %.3f s at its start, %.3f s at the kill; its files hold %.3f s, stamped to %.3f s after the kill\n",
        (life.down - life.up) / 1000.0, (life.sourceUp - life.up) / 1000.0, references[i]->heldMs() / 1000.0,
        references[i]->leadingHoleMs() / 1000.0, startLoss.back(), endLoss.back(), samples / kRate,
        (stampedTo - life.down) / 1000);
  }
  const auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char text[64];
    std::snprintf(text, sizeof text, "median %.2f s (%.2f-%.2f)", v.empty() ? 0 : v[v.size() / 2],
                  v.empty() ? 0 : v.front(), v.empty() ? 0 : v.back());
    return std::string(text);
  };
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
  }
  std::printf(
      "soak: %zu outages of %.1f-%.1f s; source up in %zu of %zu lives; recorded %.1f of %.1f s of the source's "
      "up-time (%.1f %%), %.1f of %.1f s of the server's (%.1f %%); extra loss per outage: %s (at the start %s, at "
      "the kill %s); \"is back\" after the server answers: %s\n",
      outages.size(), *std::min_element(outages.begin(), outages.end()),
      *std::max_element(outages.begin(), outages.end()), sourceLives, lives.size(), sourceRecorded, sourceUpTime,
      sourceUpTime > 0 ? 100 * sourceRecorded / sourceUpTime : 0, recorded, upTime, 100 * recorded / upTime,
      spread(extra).c_str(), spread(startLoss).c_str(), spread(endLoss).c_str(), spread(resumes).c_str());
  // A life of 4 s at the least outlasts the source's start-up: a life without
  // sound from it means the reference (or the server) failed, and the share
  // above would not be worth much.
  EXPECT_EQ(sourceLives, lives.size());
  EXPECT_GE(sourceRecorded, 0.9 * sourceUpTime) << log;
  // Only the colony's own sound, everywhere: no stretch holds the other
  // source's 250 Hz, except where the sound starts or stops within it (one of
  // its thirds silent, another not: the player is ended just before each kill,
  // and a tone cut off spreads over every frequency, up to 8 % at 250 Hz).
  // Within a file the tone's phase runs on (a lost or doubled sample moves it
  // by 0.14 rad); it is compared over stretches that are tone throughout (the
  // sink is silent until the player starts, and where the player ran dry).
  std::size_t stretches = 0;
  for (const Segment& s : segments) {
    double phase = 0;
    bool havePhase = false;
    for (std::size_t at = 0; at + 441 <= s.samples.size(); at += 441) {
      bool full = true, silentThird = false, soundThird = false;
      for (std::size_t q = at; q < at + 441; q += 147) {
        double energy = 0;
        for (std::size_t i = q; i < q + 147; ++i) energy += static_cast<double>(s.samples[i]) * s.samples[i];
        full = full && energy > 147.0 * 1e7;                       // the tone is at half of full scale: 1.3e8 a sample
        (energy < 147.0 * 1e2 ? silentThird : soundThird) = true;  // silence: below 10 in amplitude
      }
      if (!(silentThird && soundThird)) {
        EXPECT_LT(toneShare(s.samples, at, 441, 250, kRate), 0.01) << s.path << " at " << at;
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
  // Every outage was noticed and every life in which the source gave sound recorded.
  std::size_t livesRecorded = 0;
  for (const auto& life : lives)
    livesRecorded += life.sourceWasUp() && std::any_of(segments.begin(), segments.end(), [&](const Segment& s) {
                       return s.endMs() > life.sourceUp && s.startMs < life.down;
                     });
  EXPECT_EQ(livesRecorded, sourceLives) << log;
  EXPECT_GE(backGaps.size(), outages.size()) << log;
  EXPECT_GE(stretches, 1000u) << log;  // 10 s of the tone at the least
}

}  // namespace
}  // namespace vorblin::monitor
