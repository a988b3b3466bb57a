// The event log: its rows, its days in the monitor's zone, and rows from
// several threads at once.
#include "monitor/event_log.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "summary/start_time.h"

namespace vorblin::monitor {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Fixture {
  QTemporaryDir dir;
  // Atomic because the clock callback handed to the log may be called from several threads at
  // once, as in the test with many threads.
  std::atomic<std::int64_t> now{0};
  std::vector<std::string> logged;
  std::string folder() const { return dir.path().toStdString(); }
  // The log's callbacks capture this fixture, so the fixture must outlive the log. A second call
  // makes a new log on the same folder and clock, which is how a test plays a later run of the
  // program.
  EventLog make(const char* zone = "UTC") {
    return EventLog(
        folder(), LocalDays(ParseTimeZone(zone)), [this] { return now.load(); },
        [this](const std::string& line) { logged.push_back(line); });
  }
};

TEST(EventLog, RowsHaveTheHeaderOnceMillisecondsAndSafeCells) {
  Fixture f;
  f.now = 1778740200000;  // 2026-05-14T06:30:00.000Z
  {
    EventLog log = f.make();
    log.add(Event::Started, EventDetail({{"version", "1.0.0"}, {"device", "default"}, {"rate", "44100"}}));
    f.now += 1234;
    log.add(Event::Stopped, "signal=SIGTERM");
  }
  {
    // A second run appends to the same day's file without a second header.
    EventLog log = f.make();
    f.now += 1;
    // A cell holding a comma or quotes is wrapped in quotes, with the inner ones doubled. The next
    // row's leading minus gets an apostrophe, which keeps a spreadsheet from reading the cell as a
    // formula.
    log.add(Event::DeviceLost, "device=a,b \"mic\"");
    log.add(Event::ConfigError, "-x");
    log.add(Event::Waiting);
  }
  EXPECT_EQ(readAll(f.folder() + "/events-2026-05-14.csv"),
            "utc,event,detail\n"
            "2026-05-14T06:30:00.000Z,started,version=1.0.0; device=default; rate=44100\n"
            "2026-05-14T06:30:01.234Z,stopped,signal=SIGTERM\n"
            "2026-05-14T06:30:01.235Z,device-lost,\"device=a,b \"\"mic\"\"\"\n"
            "2026-05-14T06:30:01.235Z,config-error,'-x\n"
            "2026-05-14T06:30:01.235Z,waiting,\n");
  EXPECT_TRUE(f.logged.empty());
}

TEST(EventLog, EveryTokenIsItsOwn) {
  const std::set<std::string> expected = {"started",      "stopped",      "device-lost",   "device-back",
                                          "samples-lost", "disk-full",    "disk-writable", "segment-recovered",
                                          "clock-jumped", "config-error", "waiting",       "device-moved"};
  std::set<std::string> seen;
  // The loop relies on DeviceMoved being the last enumerator, with values running on from 0. Two
  // events sharing a token would leave the set short of the twelve names.
  for (int e = 0; e <= static_cast<int>(Event::DeviceMoved); ++e) seen.insert(EventToken(static_cast<Event>(e)));
  EXPECT_EQ(seen, expected);
}

TEST(EventLog, TheFileFollowsTheLocalDate) {
  Fixture f;
  EventLog log = f.make("Europe/Prague");
  // 2026-05-14T21:59:59.999Z is 23:59:59.999 in Prague (summer time).
  f.now = 1778795999999;
  EXPECT_EQ(log.currentFileName(), "events-2026-05-14.csv");
  log.add(Event::Waiting);
  // One millisecond crosses Prague's midnight, 22:00:00.000Z. Only the file name follows the local
  // date: the row in the file of the 15th still carries a UTC time of the 14th.
  f.now += 1;
  EXPECT_EQ(log.currentFileName(), "events-2026-05-15.csv");
  log.add(Event::Started);
  EXPECT_EQ(readAll(f.folder() + "/events-2026-05-14.csv"), "utc,event,detail\n2026-05-14T21:59:59.999Z,waiting,\n");
  EXPECT_EQ(readAll(f.folder() + "/events-2026-05-15.csv"), "utc,event,detail\n2026-05-14T22:00:00.000Z,started,\n");
}

TEST(EventLog, RowsFromManyThreadsStayWhole) {
  Fixture f;
  f.now = 1778740200000;
  EventLog log = f.make();
  constexpr int kThreads = 4, kRows = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kRows; ++i)
        log.add(Event::SamplesLost, EventDetail({{"thread", std::to_string(t)}, {"lost_samples", std::to_string(i)}}));
    });
  for (auto& t : threads) t.join();
  std::istringstream lines(readAll(f.folder() + "/events-2026-05-14.csv"));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "utc,event,detail");
  // Holds the row number due next from each thread. Threads may interleave freely, but within one
  // thread the numbers must run 0, 1, 2 without a gap.
  std::vector<int> next(kThreads, 0);
  int rows = 0;
  while (std::getline(lines, line)) {
    int t = -1, i = -1;
    // A row torn by another thread would break the fixed text or lose a number, so fewer than two
    // fields would match. The range checks that follow stop the test before a bad t can index
    // next.
    ASSERT_EQ(std::sscanf(line.c_str(), "2026-05-14T06:30:00.000Z,samples-lost,thread=%d; lost_samples=%d", &t, &i), 2)
        << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << "rows of one thread keep their order";
    ++rows;
  }
  EXPECT_EQ(rows, kThreads * kRows);
}

TEST(EventLog, AFolderThatCannotBeWrittenIsSaidOnce) {
  Fixture f;
  EventLog log(
      f.folder() + "/missing", LocalDays(), [&f] { return f.now.load(); },
      [&f](const std::string& line) { f.logged.push_back(line); });
  // The clock stands at 0, hence the 1970-01-01 in the file name. Both adds fail because the
  // folder does not exist, yet only one line is logged.
  log.add(Event::Started);
  log.add(Event::Stopped);
  ASSERT_EQ(f.logged.size(), 1u);
  EXPECT_NE(f.logged[0].find("cannot open " + f.folder() + "/missing/events-1970-01-01.csv"), std::string::npos)
      << f.logged[0];
}

}  // namespace
}  // namespace vorblin::monitor
