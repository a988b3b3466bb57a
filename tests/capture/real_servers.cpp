// Recording from real sound servers that the tests start themselves.
// - PipeWire (with WirePlumber and pipewire-pulse) and PulseAudio with a sine
//   source that keeps its own clock, through the window's capture at the
//   window's pace: every block over 20 s, a fresh row at nearly every tick,
//   the first fresh row soon after a rate change, no rows while the server
//   is gone and rows again once it is back.
// - A JACK server with its dummy driver: blocks at the server's pace, the
//   one rate it runs at reported, recording again after the server is killed
//   and started again, and PortAudio in a process that saw the server go
//   does not abort.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "analysis/block_analysis.h"
#include "app/main_window.h"
#include "capture/capture.h"
#include "capture/capture_pipeline.h"
#include "capture/capture_supervisor.h"
#include "capture/jack_wave_in.h"
#include "capture/wave_in.h"
#include "support/controls.h"
#include "support/events.h"
#include "support/jack_fixture.h"
#include "support/pulse_fixture.h"
#include "support/recorded_dialogs.h"

namespace vorblin {
namespace {

using test_support::JackServer;
using test_support::PulseServer;
using test_support::RecordedDialogs;
using Clock = std::chrono::steady_clock;

// Keeps four blocks queued with a device and counts the full ones that come
// back from the handle it opened.
class Recording {
 public:
  explicit Recording(WaveInDevice& device)
      : device_(device), receiver_([this](const WaveInNotice& n) { onNotice(n); }) {
    for (auto& b : buffers_) b.assign(kBlockSamples, 0);
  }
  ~Recording() { close(); }

  MMResult open(std::uint32_t rate, unsigned deviceId = 0) {
    const MMResult r = device_.open(handle_, deviceId, MonoPcm16(rate), &receiver_);
    if (r != kMMSysErrNoError) return r;
    for (std::size_t i = 0; i < headers_.size(); ++i) {
      headers_[i].lpData = buffers_[i].data();
      headers_[i].dwBufferLength = kBlockSamples * sizeof(Sample);
      device_.prepareHeader(handle_, &headers_[i], kWaveHeaderSize);
      device_.addBuffer(handle_, &headers_[i], kWaveHeaderSize);
    }
    return device_.start(handle_);
  }
  void close() {
    if (handle_.isNone()) return;
    closing_ = true;
    device_.reset(handle_);
    QCoreApplication::sendPostedEvents(&receiver_);
    for (auto& h : headers_) device_.unprepareHeader(handle_, &h, kWaveHeaderSize);
    device_.close(handle_);
    handle_ = WaveInHandle{};
  }
  WaveInHandle handle() const { return handle_; }
  std::size_t blocks() const { return blocks_; }
  Clock::time_point lastBlock() const { return last_; }

 private:
  void onNotice(const WaveInNotice& n) {
    if (n.handle != handle_ || closing_) return;
    if (n.samples.size() == kBlockSamples) {
      ++blocks_;
      last_ = Clock::now();
    }
    for (auto& h : headers_)
      if (&h == n.header) device_.addBuffer(handle_, &h, kWaveHeaderSize);
  }

  WaveInDevice& device_;
  WaveInNoticeReceiver receiver_;
  WaveInHandle handle_;
  std::array<WaveHeader, 4> headers_{};
  std::array<std::vector<Sample>, 4> buffers_;
  std::size_t blocks_ = 0;
  Clock::time_point last_{};
  bool closing_ = false;
};

void runFor(std::chrono::milliseconds time) {
  const auto end = Clock::now() + time;
  while (Clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

// The window's capture and its refresh tick, without the window: the tick
// dispatches the notices that are due and then takes a row when the capture
// has a fresh block, as TForm1's tick does.
struct WindowPace {
  RecordedDialogs dialogs;
  std::unique_ptr<WaveInDevice> device = makeSystemDevice();
  CapturePipeline pipeline{*device, dialogs};
  Capture& capture = pipeline.capture();
  std::size_t blocks = 0, rows = 0, ticks = 0;
  QTimer tick;

  WindowPace() {
    pipeline.setAfterBlock([this](BlockId) { ++blocks; });
    capture.batchNotices(4);
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [this] {
      capture.deliverNotices();
      ++ticks;
      if (capture.takeFreshInput()) ++rows;
    });
  }
  void open(std::uint32_t rate) {
    capture.OpenCapture(rate);
    capture.StartCapture();
    tick.setInterval(int(std::nearbyint(1024.0 / rate * 1000)));
    tick.start();
  }
  void count() { blocks = rows = ticks = 0; }
};

class PulseProtocolServer : public ::testing::TestWithParam<PulseServer::Kind> {};

TEST_P(PulseProtocolServer, BlocksAndRowsAtTheSoundsPaceThroughARateChangeAndARestart) {
  PulseServer server;
  ASSERT_TRUE(server.start(GetParam())) << server.error().toStdString();
  const QString tone = server.runtimeDir() + "/tone.wav";
  // The player asks for 100 ms (VORBLIN_PACE_PLAYER_MS for another latency;
  // 0: the player's default, about 2 s).
  const int playerMs = qEnvironmentVariableIsSet("VORBLIN_PACE_PLAYER_MS")
                           ? qEnvironmentVariableIntValue("VORBLIN_PACE_PLAYER_MS")
                           : 100;
  if (GetParam() != PulseServer::Kind::PulseAudioSine) {
    ASSERT_TRUE(server.makeTone(tone, 1000, 48000, 120)) << server.error().toStdString();
    ASSERT_TRUE(server.play(tone, playerMs)) << server.error().toStdString();
  }
  // scripts/measure-rows runs this for longer, and at either rate first.
  const double paceSeconds = qEnvironmentVariableIsSet("VORBLIN_PACE_SECONDS")
                                 ? qEnvironmentVariable("VORBLIN_PACE_SECONDS").toDouble()
                                 : 20.0;
  const std::uint32_t rate = qEnvironmentVariableIntValue("VORBLIN_PACE_RATE") == 48000 ? 48000 : 44100;
  const std::uint32_t otherRate = rate == 44100 ? 48000 : 44100;
  WindowPace w;
  w.open(rate);
  ASSERT_TRUE(w.dialogs.messageBoxes.empty()) << w.dialogs.messageTexts().join(" | ").toStdString();
  ASSERT_TRUE(test_support::runEventsUntil([&] { return w.blocks >= 20; }, 5000)) << "no sound";

  // 20 s: every block the sound's clock gives (within a fragment of 100 ms
  // at either end), and a row for nearly every two of them, or for nearly
  // every tick when the ticks came late.
  w.count();
  const auto from = Clock::now();
  runFor(std::chrono::milliseconds(std::llrint(paceSeconds * 1000)));
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  const double expected = seconds * rate / kBlockSamples;
  EXPECT_GE(double(w.blocks), 0.995 * expected - 9) << w.blocks << " blocks of " << expected;
  EXPECT_LE(double(w.blocks), expected + 9) << w.blocks << " blocks of " << expected;
  const double rowsDue = std::min(w.blocks / 2.0, double(w.ticks));
  EXPECT_GE(double(w.rows), 0.995 * rowsDue)
      << w.rows << " rows for " << w.blocks << " blocks and " << w.ticks << " ticks";
  std::printf("%u Hz over %.1f s: %zu blocks, %zu ticks, %zu rows (%.1f %% of blocks / 2)\n", rate, seconds, w.blocks,
              w.ticks, w.rows, 200.0 * w.rows / w.blocks);
  EXPECT_EQ(w.capture.droppedSamples(), 0u);

  // A rate change: the first fresh row comes with the new capture's first
  // block, well within a second.
  w.tick.stop();
  w.capture.CloseCapture();
  w.count();
  const auto changed = Clock::now();
  w.open(otherRate);
  ASSERT_TRUE(w.dialogs.messageBoxes.empty()) << w.dialogs.messageTexts().join(" | ").toStdString();
  ASSERT_TRUE(test_support::runEventsUntil([&] { return w.blocks > 0; }, 3000)) << "no block at " << otherRate;
  const auto firstBlock = Clock::now() - changed;
  EXPECT_LT(firstBlock, std::chrono::milliseconds(1000));
  const std::size_t rowsBefore = w.rows;
  ASSERT_TRUE(test_support::runEventsUntil([&] { return w.rows > rowsBefore; }, 500)) << "no row of the new block";
  // Six seconds, so that one hiccup of a loaded machine (half a second in
  // which the server's blocks came late and then together) does not decide.
  runFor(std::chrono::seconds(6));
  std::printf("%u Hz after the change: %zu blocks, %zu ticks, %zu rows\n", otherRate, w.blocks, w.ticks, w.rows);
  EXPECT_GE(double(w.rows), 0.9 * std::min(w.blocks / 2.0, double(w.ticks)));

  // The server is killed: once the input has stalled no tick paints a row;
  // the server comes back and the capture's own watchdog reconnects.
  server.kill();
  ASSERT_TRUE(test_support::runEventsUntil([&] { return w.capture.inputStalled(); }, 5000));
  const std::size_t rowsStalled = w.rows, blocksStalled = w.blocks;
  runFor(std::chrono::milliseconds(2500));
  EXPECT_EQ(w.rows, rowsStalled) << "rows without sound";
  EXPECT_EQ(w.blocks, blocksStalled);
  ASSERT_TRUE(server.restart()) << server.error().toStdString();
  if (GetParam() != PulseServer::Kind::PulseAudioSine) {
    ASSERT_TRUE(server.play(tone, playerMs));
  }
  const auto back = Clock::now();
  ASSERT_TRUE(test_support::runEventsUntil([&] { return w.blocks > blocksStalled + 20; }, 15000))
      << "no sound after the server came back";
  std::printf("recording again %.1f s after the server came back\n",
              std::chrono::duration<double>(Clock::now() - back).count());
  EXPECT_GT(w.rows, rowsStalled);
  EXPECT_TRUE(w.dialogs.messageBoxes.empty());
  w.tick.stop();
  w.capture.CloseCapture();
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseProtocolServer,
                         ::testing::Values(PulseServer::Kind::PipeWire, PulseServer::Kind::PulseAudioSine),
                         [](const auto& info) {
                           return std::string(info.param == PulseServer::Kind::PipeWire ? "PipeWire"
                                                                                        : "PulseAudioSine");
                         });

TEST(JackServerCapture, RecordsAtTheServersPaceAndAgainAfterTheServerRestarts) {
  JackServer jack;
  ASSERT_TRUE(jack.start(48000)) << jack.error().toStdString();
  auto device = makeJackDevice();
  const auto names = device->deviceNames();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "system");
  EXPECT_EQ(device->serverRate(), 48000u);
  EXPECT_EQ(device->queryFormat(0, MonoPcm16(44100)), kWaveErrBadFormat);
  EXPECT_EQ(device->queryFormat(0, MonoPcm16(48000)), kMMSysErrNoError);

  Recording refused(*device);
  EXPECT_EQ(refused.open(44100), kWaveErrBadFormat) << "JACK runs at one rate";
  EXPECT_TRUE(refused.handle().isNone());

  // Blocks over 20 s: as many as the server's clock gives, within a period
  // (1024 frames, two blocks) at either end.
  Recording r(*device);
  ASSERT_EQ(r.open(48000), kMMSysErrNoError);
  ASSERT_TRUE(test_support::runEventsUntil([&] { return r.blocks() > 0; }, 3000)) << "no block";
  const std::size_t first = r.blocks();
  const auto from = Clock::now();
  runFor(std::chrono::seconds(20));
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  const double expected = seconds * 48000 / kBlockSamples;
  const double got = double(r.blocks() - first);
  EXPECT_GE(got, 0.995 * expected - 4) << "blocks " << got << " of " << expected;
  EXPECT_LE(got, expected + 4) << "blocks " << got << " of " << expected;
  EXPECT_EQ(device->droppedSamples(r.handle()), 0u);

  // The server dies: no block comes, a reconnection while it is away fails
  // quietly, and once it is back a reconnection records again.
  jack.kill();
  runFor(std::chrono::milliseconds(1200));
  const std::size_t atDeath = r.blocks();
  runFor(std::chrono::milliseconds(800));
  EXPECT_EQ(r.blocks(), atDeath) << "blocks without a server";
  EXPECT_EQ(device->reconnect(r.handle()), kMMSysErrNoError);
  runFor(std::chrono::milliseconds(500));
  ASSERT_TRUE(jack.restart()) << jack.error().toStdString();
  const auto back = Clock::now();
  bool resumed = false;
  while (!resumed && Clock::now() - back < std::chrono::seconds(10)) {
    device->reconnect(r.handle());  // as the capture's watchdog asks while stalled
    resumed = test_support::runEventsUntil([&] { return r.blocks() > atDeath + 20; }, 500);
  }
  ASSERT_TRUE(resumed) << "no block after the server came back";
  const std::size_t resumedAt = r.blocks();
  runFor(std::chrono::seconds(2));
  EXPECT_GE(r.blocks() - resumedAt, std::size_t(2 * 48000 / kBlockSamples * 0.9));
  r.close();
}

// The window on a JACK server at 48 000 Hz: the designed 44 100 Hz is refused
// with the boxes of a refused format, in their order, and no row is painted;
// 48 000 Hz from the rate box records; the server is killed (no abort, no
// rows) and started again, and the window's own watchdog records again.
TEST(JackServerCapture, TheWindowRecordsAtTheServersRateAndAgainAfterARestart) {
  JackServer jack;
  ASSERT_TRUE(jack.start(48000)) << jack.error().toStdString();
  auto device = makeSystemDevice();
  RecordedDialogs dialogs;
  TForm1 form(*device, dialogs);
  EXPECT_EQ(dialogs.messageTexts(), (QStringList{kFormatRefused, kOpenFailed, kPrepareFailed, kPrepareFailed}));
  runFor(std::chrono::milliseconds(500));
  EXPECT_EQ(form.writeRow(), 0) << "rows without a capture";

  dialogs.messageBoxes.clear();
  test_support::findControl<QComboBox>(form, "cmBoxRate")->setEditText("48000");
  EXPECT_TRUE(dialogs.messageBoxes.empty()) << dialogs.messageTexts().join(" | ").toStdString();
  ASSERT_TRUE(test_support::runEventsUntil([&] { return form.writeRow() >= 100; }, 5000)) << "no rows at 48000 Hz";

  jack.kill();
  ASSERT_TRUE(test_support::runEventsUntil([&] { return form.capture().inputStalled(); }, 5000));
  const int stalledAt = form.writeRow();
  runFor(std::chrono::milliseconds(1500));
  EXPECT_EQ(form.writeRow(), stalledAt) << "rows without sound";
  ASSERT_TRUE(jack.restart()) << jack.error().toStdString();
  const auto back = Clock::now();
  ASSERT_TRUE(test_support::runEventsUntil([&] { return form.writeRow() != stalledAt; }, 15000))
      << "no rows after the server came back";
  std::printf("the window paints again %.1f s after the server came back\n",
              std::chrono::duration<double>(Clock::now() - back).count());
  EXPECT_TRUE(dialogs.messageBoxes.empty());
}

// PortAudio in a process started with JACK_DEFAULT_SERVER naming a running
// server: the server is killed while PortAudio is initialised again and
// again (as every reconnection and device list does). PortAudio's JACK host
// API would abort the process at the next termination; hidden from it, the
// process lists the other devices and ends normally.
TEST(JackServerCapture, PortAudioSurvivesTheServerGoing) {
  JackServer jack;
  ASSERT_TRUE(jack.start(48000)) << jack.error().toStdString();
  QTemporaryDir dir;
  const QByteArray log = QFile::encodeName(dir.filePath("probe.log"));
  const QByteArray server = "JACK_DEFAULT_SERVER=" + jack.name().toLocal8Bit();
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (QByteArray(*e).startsWith("JACK_DEFAULT_SERVER=") == false) env.push_back(*e);
  env.push_back(const_cast<char*>(server.constData()));
  env.push_back(nullptr);
  char seconds[] = "6";
  char* argv[] = {const_cast<char*>(VORBLIN_JACK_PROBE), seconds, nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(log.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execve(argv[0], argv, env.data());
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  const auto readLog = [&] {
    QFile f(QString::fromLocal8Bit(log));
    return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
  };
  ASSERT_TRUE(test_support::runEventsUntil([&] { return readLog().contains("list 2:"); }, 15000))
      << readLog().toStdString();
  jack.kill();
  const auto status = PulseServer::wait(pid, 30000);
  if (!status) {
    ::kill(pid, SIGKILL);
    PulseServer::wait(pid, 5000);
  }
  ASSERT_TRUE(status.has_value()) << "the probe hung\n" << readLog().toStdString();
  EXPECT_EQ(*status, 0) << readLog().toStdString();
  EXPECT_TRUE(readLog().contains("hidden 1")) << readLog().toStdString();
  EXPECT_TRUE(readLog().contains("done")) << readLog().toStdString();
}

}  // namespace
}  // namespace vorblin
