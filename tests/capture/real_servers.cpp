// Recording from real sound servers that the tests start themselves: a JACK
// server with its dummy driver. Blocks come at the server's pace, the one
// rate it runs at is reported, a server that is killed and started again is
// recorded again after a reconnection, and PortAudio in a process that saw
// the server go does not abort.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <chrono>
#include <array>
#include <memory>
#include <vector>

#include "capture/jack_wave_in.h"
#include "capture/wave_in.h"
#include "support/events.h"
#include "support/jack_fixture.h"
#include "support/pulse_fixture.h"

namespace vorblin {
namespace {

using testing::JackServer;
using testing::PulseServer;
using Clock = std::chrono::steady_clock;

PcmWaveFormat mono16(std::uint32_t rate) {
  PcmWaveFormat f;
  f.wFormatTag = kWaveFormatPcm;
  f.nChannels = 1;
  f.nSamplesPerSec = rate;
  f.nAvgBytesPerSec = 2 * rate;
  f.nBlockAlign = 2;
  f.wBitsPerSample = 16;
  return f;
}

// Keeps four blocks queued with a device and counts the full ones that come
// back from the handle it opened.
class Recording {
 public:
  explicit Recording(WaveInDevice& device) : device_(device), receiver_([this](const WaveInNotice& n) { onNotice(n); }) {
    for (auto& b : buffers_) b.assign(kBlockSamples, 0);
  }
  ~Recording() { close(); }

  MMResult open(std::uint32_t rate, unsigned deviceId = 0) {
    const MMResult r = device_.open(handle_, deviceId, mono16(rate), &receiver_);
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

TEST(JackServerCapture, RecordsAtTheServersPaceAndAgainAfterTheServerRestarts) {
  JackServer jack;
  ASSERT_TRUE(jack.start(48000)) << jack.error().toStdString();
  auto device = makeJackDevice();
  const auto names = device->deviceNames();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "system");
  EXPECT_EQ(device->serverRate(), 48000u);
  EXPECT_EQ(device->queryFormat(0, mono16(44100)), kWaveErrBadFormat);
  EXPECT_EQ(device->queryFormat(0, mono16(48000)), kMMSysErrNoError);

  Recording refused(*device);
  EXPECT_EQ(refused.open(44100), kWaveErrBadFormat) << "JACK runs at one rate";
  EXPECT_TRUE(refused.handle().isNone());

  // Blocks over 20 s: as many as the server's clock gives, within a period
  // (1024 frames, two blocks) at either end.
  Recording r(*device);
  ASSERT_EQ(r.open(48000), kMMSysErrNoError);
  ASSERT_TRUE(testing::runEventsUntil([&] { return r.blocks() > 0; }, 3000)) << "no block";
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
    resumed = testing::runEventsUntil([&] { return r.blocks() > atDeath + 20; }, 500);
  }
  ASSERT_TRUE(resumed) << "no block after the server came back";
  const std::size_t resumedAt = r.blocks();
  runFor(std::chrono::seconds(2));
  EXPECT_GE(r.blocks() - resumedAt, std::size_t(2 * 48000 / kBlockSamples * 0.9));
  r.close();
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
  ASSERT_TRUE(testing::runEventsUntil([&] { return readLog().contains("list 2:"); }, 15000)) << readLog().toStdString();
  jack.kill();
  const auto status = PulseServer::wait(pid, 30000);
  if (!status) ::kill(pid, SIGKILL), PulseServer::wait(pid, 5000);
  ASSERT_TRUE(status.has_value()) << "the probe hung\n" << readLog().toStdString();
  EXPECT_EQ(*status, 0) << readLog().toStdString();
  EXPECT_TRUE(readLog().contains("hidden 1")) << readLog().toStdString();
  EXPECT_TRUE(readLog().contains("done")) << readLog().toStdString();
}

}  // namespace
}  // namespace vorblin
