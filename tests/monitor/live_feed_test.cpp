/*
 * Checks the live rows from their byte layout to their delivery over a Unix stream socket. The
 * tests act as the readers: they connect to the feed's socket, wait until the feed counts them,
 * publish rows and decode what arrives. Because the feed accepts readers on its own thread, that
 * wait has to come before any publish whose row a test expects to read. Other tests cover a reader
 * that stalls, one beyond the limit, and what the feed does with a file already at its path. The
 * last one puts a tee between an analysis sink and the feed and checks both sides.
 */
#include "monitor/live_feed.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace vorblin::monitor {
namespace {

// Gives neighbouring bins different values whenever scale is not 0, so a shifted or swapped bin
// shows up in a comparison. With scale 1.5, bin 2 holds 3.25.
MagnitudeArray rampMagnitudes(float scale) {
  MagnitudeArray m{};
  for (std::size_t k = 0; k < m.size(); ++k) m[k] = scale * static_cast<float>(k) + 0.25f;
  return m;
}

// Returns a descriptor the caller must close, or -1. The connection can succeed before the feed
// has accepted it, so success here does not mean the feed counts this reader yet.
int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads one whole message, waiting at most `ms`.
bool readMessage(int fd, LiveRow& row, int ms = 2000) {
  unsigned char buffer[kLiveMessageBytes];
  std::size_t got = 0;
  // One deadline covers the whole message, since a stream socket may hand it over in several
  // pieces.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got < sizeof buffer) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The time left is tested before the call because poll takes a negative timeout as a wait
    // without end.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, buffer + got, sizeof buffer - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return DecodeLiveRow(buffer, row);
}

// The feed sees a reader only once its thread has accepted it.
bool waitForReaders(const LiveFeed& feed, std::size_t n) {
  for (int i = 0; i < 200 && feed.readers() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return feed.readers() == n;
}

TEST(LiveRowMessage, RoundTripsEveryFieldLittleEndian) {
  LiveRow row;
  row.utcMs = 1797382800123;
  row.rate = 48000;
  row.sensitivity = 0.75f;
  row.dropped = 0x0102030405060708ull;
  row.magnitudes = rampMagnitudes(1.5f);
  unsigned char bytes[kLiveMessageBytes];
  EncodeLiveRow(row, bytes);
  EXPECT_EQ(0, std::memcmp(bytes, "VLR1", 4));
  // 511 is 0x01FF, so the low byte 0xFF comes first and 0x01 follows.
  EXPECT_EQ(bytes[4], 511 & 0xFF);
  EXPECT_EQ(bytes[5], 511 >> 8);
  EXPECT_EQ(bytes[24], 0x08);  // least significant byte first
  EXPECT_EQ(bytes[31], 0x01);
  LiveRow back;
  ASSERT_TRUE(DecodeLiveRow(bytes, back));
  EXPECT_EQ(back.utcMs, row.utcMs);
  EXPECT_EQ(back.rate, row.rate);
  EXPECT_EQ(back.sensitivity, row.sensitivity);
  EXPECT_EQ(back.dropped, row.dropped);
  EXPECT_EQ(back.magnitudes, row.magnitudes);
  bytes[0] = 'X';
  EXPECT_FALSE(DecodeLiveRow(bytes, back));
}

struct LiveFeedTest : ::testing::Test {
  QTemporaryDir dir;
  std::vector<std::string> log;
  std::string path() const { return dir.path().toStdString() + "/live.sock"; }
  LiveFeed::Log logger() {
    return [this](const std::string& line) { log.push_back(line); };
  }
};

TEST_F(LiveFeedTest, ReaderGetsEveryRowInOrderOnASocketOfMode0660) {
  LiveFeed feed({path(), 64, 4}, logger());
  ASSERT_TRUE(feed.listening());
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  const int fd = connectTo(path());
  ASSERT_GE(fd, 0);
  // Row 0 is expected below, so the reader has to be accepted before the first publish.
  ASSERT_TRUE(waitForReaders(feed, 1));
  for (int i = 0; i < 10; ++i) feed.publish(1000 + i, 44100, 0.5f, rampMagnitudes(static_cast<float>(i)));
  for (int i = 0; i < 10; ++i) {
    LiveRow row;
    ASSERT_TRUE(readMessage(fd, row)) << i;
    EXPECT_EQ(row.utcMs, 1000 + i);
    EXPECT_EQ(row.rate, 44100u);
    EXPECT_EQ(row.sensitivity, 0.5f);
    EXPECT_EQ(row.dropped, 0u);
    EXPECT_EQ(row.magnitudes, rampMagnitudes(static_cast<float>(i)));
  }
  ::close(fd);
  EXPECT_TRUE(waitForReaders(feed, 0));
  EXPECT_TRUE(log.empty());
}

TEST_F(LiveFeedTest, AReaderThatNeverReadsCostsThePublisherNothingAndItsRowsAreCounted) {
  LiveFeed feed({path(), 8, 4}, logger());
  const int stalled = connectTo(path());
  const int reading = connectTo(path());
  ASSERT_GE(stalled, 0);
  ASSERT_GE(reading, 0);
  ASSERT_TRUE(waitForReaders(feed, 2));
  // Far more than a socket buffer and the queue hold: publish never waits.
  const MagnitudeArray m = rampMagnitudes(2.0f);
  std::uint64_t received = 0;
  for (int i = 0; i < 5000; ++i) {
    feed.publish(i, 8000, 1.0f, m);
    // The other reader keeps up now and then.
    if (i % 4 == 3) {
      LiveRow row;
      while (received < static_cast<std::uint64_t>(i) + 1 && readMessage(reading, row, 200)) ++received;
    }
  }
  EXPECT_GT(feed.droppedRows(), 0u);
  // The stalled reader gets what its socket and queue held, then, with the
  // next row, the count of the rows it missed.
  LiveRow row;
  // Counts rows until none has come for 300 ms, which empties both the socket and the queue. The
  // row published next then has room to get through.
  int got = 0;
  while (readMessage(stalled, row, 300)) ++got;
  EXPECT_GT(got, 0);
  feed.publish(9999, 8000, 1.0f, m);
  ASSERT_TRUE(readMessage(stalled, row));
  EXPECT_EQ(row.utcMs, 9999);
  // Covers the 5000 rows of the loop, not row 9999 itself. If 300 of them had arrived, row 9999
  // would have to report 4700 dropped.
  EXPECT_EQ(row.dropped + static_cast<std::uint64_t>(got), 5000u) << "every row either arrived or was counted";
  EXPECT_EQ(feed.readers(), 2u);
  ::close(stalled);
  ::close(reading);
}

TEST_F(LiveFeedTest, ReadersBeyondTheLimitAreTurnedAway) {
  LiveFeed feed({path(), 8, 2}, logger());
  const int a = connectTo(path()), b = connectTo(path());
  ASSERT_TRUE(waitForReaders(feed, 2));
  // The first two readers are already counted, so this one is surely the third. Its connect still
  // succeeds; being turned away shows only as an end of stream, where poll reports the socket
  // readable and recv returns 0.
  const int c = connectTo(path());
  ASSERT_GE(c, 0);
  char byte;
  pollfd p{c, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_EQ(::recv(c, &byte, 1, 0), 0);  // closed by the feed
  EXPECT_EQ(feed.readers(), 2u);
  for (int fd : {a, b, c}) ::close(fd);
}

TEST_F(LiveFeedTest, ReplacesAStaleSocketButNoOtherFileAndRemovesItsOwn) {
  {
    LiveFeed first({path(), 8, 2}, logger());
    ASSERT_TRUE(first.listening());
  }
  struct stat st {};
  EXPECT_NE(::stat(path().c_str(), &st), 0) << "the socket is removed when the feed ends";

  // A socket left by a process that died.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path().c_str(), sizeof address.sun_path - 1);
  // Binding creates the socket file, and closing the descriptor does not remove it. That leaves a
  // path on which nobody listens.
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  {
    LiveFeed second({path(), 8, 2}, logger());
    EXPECT_TRUE(second.listening());
  }
  // The temporary stream is closed at the end of this statement, so the regular file is complete
  // before the third feed looks at the path.
  std::ofstream(path()) << "not a socket";
  LiveFeed third({path(), 8, 2}, logger());
  EXPECT_FALSE(third.listening());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("live rows are off"), std::string::npos);
  EXPECT_NE(::stat(path().c_str(), &st), -1);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  third.publish(0, 8000, 1.0f, rampMagnitudes(1));  // harmless
}

TEST(LiveTee, GivesEachBlockTheTimeOfItsFirstSampleAndPassesEverythingOn) {
  // Counts the calls of each method, so one that the tee swallowed or passed on twice would show.
  struct Count : AnalysisSink {
    int started = 0, blocks = 0, ended = 0, ticks = 0, finished = 0;
    void segmentStarted(const std::string&, std::int64_t) override { ++started; }
    void block(const MagnitudeArray&) override { ++blocks; }
    void segmentEnded() override { ++ended; }
    void tick(std::int64_t) override { ++ticks; }
    void finish(std::int64_t) override { ++finished; }
  } next;
  QTemporaryDir dir;
  const std::string path = dir.path().toStdString() + "/live.sock";
  LiveFeed feed({path, 64, 2}, [](const std::string&) {});
  LiveTee tee(next, feed, 8000, 0.5f);
  const int fd = connectTo(path);
  ASSERT_TRUE(waitForReaders(feed, 1));
  tee.segmentStarted("x.flac", 10000);
  for (int i = 0; i < 3; ++i) tee.block(rampMagnitudes(1));
  tee.segmentEnded();
  // A new segment restarts the reckoning: its first block is stamped 20000, not 10192, where a
  // fourth block of the first segment would have fallen.
  tee.segmentStarted("y.flac", 20000);
  tee.block(rampMagnitudes(1));
  tee.tick(1);
  tee.finish(2);
  // 512 samples at 8000 Hz are 64 ms.
  for (std::int64_t expected : {10000, 10064, 10128, 20000}) {
    LiveRow row;
    ASSERT_TRUE(readMessage(fd, row));
    EXPECT_EQ(row.utcMs, expected);
    EXPECT_EQ(row.sensitivity, 0.5f);
  }
  EXPECT_EQ(next.started, 2);
  EXPECT_EQ(next.blocks, 4);
  // The second segment is never ended here, so a count of 1 also shows that the tee adds no end of
  // its own at finish.
  EXPECT_EQ(next.ended, 1);
  EXPECT_EQ(next.ticks, 1);
  EXPECT_EQ(next.finished, 1);
  ::close(fd);
}

}  // namespace
}  // namespace vorblin::monitor
