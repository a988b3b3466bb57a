/*
 * Writes dated CSV files into a temporary directory and checks which rows a RowStream gives as the
 * files grow, are cut off, are replaced or are joined by newer ones. Rows are recognised by their
 * time_s number, so a test can state the expected order as a short list of seconds. A stream keeps
 * its place between calls, and a Cursor carries that place to another stream. CursorStore saves
 * such cursors by key, and its test covers saving, reopening and a damaged file.
 */
#include "publish/row_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <cstdio>
#include <fstream>

namespace vorblin::publish {
namespace {

const char* kHeader = "file,colony,utc,time_s,blocks,hum,total\n";

// The second goes into both the utc time and time_s, and must stay below 60 for the time to be
// valid. The date is fixed, so rows put into another day's file still carry 2026-05-14.
std::string row(int second, const char* hum = "-20.00") {
  char buf[128];
  std::snprintf(buf, sizeof buf, "7_a.flac,7,2026-05-14T06:30:%02d.000Z,%d,86,%s,-10.00\n", second, second, hum);
  return buf;
}

class RowStreamTest : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  // Initialised from tmp, so it must stay declared after it.
  std::string dir = tmp.path().toStdString();
  void append(const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name, std::ios::app) << text;
  }
  // The seconds of the rows the stream gives now.
  std::vector<int> take(RowStream& s) {
    // Reads until the stream has nothing more for now. The stream stays at that point, so the next
    // call returns only what has been added since.
    std::vector<int> seconds;
    Row r;
    while (s.next(r)) seconds.push_back(std::stoi(*r.cell("time_s")));
    return seconds;
  }
};

TEST_F(RowStreamTest, FollowsAppendsAndWaitsForUnfinishedRows) {
  append("bands-2026-05-14.csv", std::string(kHeader) + row(0) + row(1));
  RowStream s(dir, "bands");
  EXPECT_EQ(take(s), (std::vector<int>{0, 1}));
  const std::string third = row(2);
  // Twenty characters end inside the utc field. The stream must neither give this piece nor move
  // past it, or the rest would later look like a malformed row.
  append("bands-2026-05-14.csv", third.substr(0, 20));
  EXPECT_TRUE(take(s).empty());
  append("bands-2026-05-14.csv", third.substr(20));
  EXPECT_EQ(take(s), (std::vector<int>{2}));
  Row r;
  // An empty cursor means the beginning of the oldest file, so row 0 comes again.
  s.seek(Cursor{});
  ASSERT_TRUE(s.next(r));
  EXPECT_EQ(*r.cell("hum"), "-20.00");
  EXPECT_EQ(r.utcMs, 1778740200000);
  EXPECT_EQ(r.file, "bands-2026-05-14.csv");
}

TEST_F(RowStreamTest, DaysAndBandChangesInOrder) {
  // The files are created out of order on purpose, so the order must come from their names.
  append("bands-2026-05-15.csv", std::string(kHeader) + row(5));
  append("bands-2026-05-14-2.csv",
         "file,colony,utc,time_s,blocks,warble\n7_a.flac,7,2026-05-14T06:30:03.000Z,3,86,-1.00\n");
  append("bands-2026-05-14.csv", std::string(kHeader) + row(1));
  append("bands-2026-05-14-10.csv",
         "file,colony,utc,time_s,blocks,x\n7_a.flac,7,2026-05-14T06:30:04.000Z,4,86,-2.00\n");
  append("bands-2026-05-14.txt", "not a bands file\n");
  append("events-2026-05-14.csv", "utc,event,detail\n");
  // The suffix is compared as a number: plain text order would put -10 before -2. The file without
  // a suffix comes first in its day, and the .txt file and the events file are left out. Each file
  // has its own header, so band columns may change from one to the next.
  EXPECT_EQ(DatedFiles(dir, "bands"), (std::vector<std::string>{"bands-2026-05-14.csv", "bands-2026-05-14-2.csv",
                                                                "bands-2026-05-14-10.csv", "bands-2026-05-15.csv"}));
  RowStream s(dir, "bands");
  EXPECT_EQ(take(s), (std::vector<int>{1, 3, 4, 5}));
  // A new day begins while the stream waits at the end.
  append("bands-2026-05-16.csv", std::string(kHeader) + row(6));
  EXPECT_EQ(take(s), (std::vector<int>{6}));
}

TEST_F(RowStreamTest, ResumesAtACursorAndSkipsWhatAReplacedFileRepeats) {
  append("bands-2026-05-14.csv", std::string(kHeader) + row(0) + row(1));
  RowStream s(dir, "bands");
  EXPECT_EQ(take(s), (std::vector<int>{0, 1}));
  // Taken after rows 0 and 1, so row 2 is the first one a stream resumed here may give.
  const Cursor c = s.position();
  append("bands-2026-05-14.csv", row(2));

  RowStream resumed(dir, "bands");
  resumed.seek(c);
  EXPECT_EQ(take(resumed), (std::vector<int>{2}));

  // A restarted monitor writes the file anew, under the same name, holding
  // the old rows again and new ones.
  const std::string replacement = dir + "/new.csv";
  std::ofstream(replacement) << kHeader << row(0) << row(1) << row(2) << row(3);
  // The rename swaps in a complete file under the old name, so a place in the old file says
  // nothing about the new one.
  ASSERT_EQ(std::rename(replacement.c_str(), (dir + "/bands-2026-05-14.csv").c_str()), 0);
  RowStream afterRestart(dir, "bands");
  afterRestart.seek(c);
  // Rows 0 and 1 are in the new file too but lie before the cursor. The stream resumed earlier has
  // already given row 2, so it adds only row 3.
  EXPECT_EQ(take(afterRestart), (std::vector<int>{2, 3}));
  EXPECT_EQ(take(resumed), (std::vector<int>{3}));  // the running reader sees it too
}

TEST_F(RowStreamTest, AnUnfinishedLastRowOrEmptyFileDoesNotHoldUpTheNextFile) {
  // A crash in the middle of a row's write, then the next day; a file that
  // never got its header, then another.
  append("bands-2026-05-14.csv", std::string(kHeader) + row(0) + row(1).substr(0, 15));
  append("bands-2026-05-15.csv", "");
  RowStream s(dir, "bands");
  EXPECT_EQ(take(s), (std::vector<int>{0}));
  // Only a later file shows that the cut-off row will never be finished. It then counts as
  // malformed once, while the empty file adds nothing to the count.
  append("bands-2026-05-16.csv", std::string(kHeader) + row(2));
  EXPECT_EQ(take(s), (std::vector<int>{2}));
  EXPECT_EQ(s.malformed(), 1u);
  EXPECT_EQ(s.position().file, "bands-2026-05-16.csv");
}

TEST_F(RowStreamTest, CountsMalformedRowsAndGoesOn) {
  // The second row has too few fields and the third a time that cannot be parsed; each is counted,
  // and row 3 after them still comes through.
  append("bands-2026-05-14.csv",
         std::string(kHeader) + row(0) + "short,row\n" + "7_a.flac,7,not-a-time,1,86,-1.00,-1.00\n" + row(3));
  RowStream s(dir, "bands");
  EXPECT_EQ(take(s), (std::vector<int>{0, 3}));
  EXPECT_EQ(s.malformed(), 2u);
}

TEST_F(RowStreamTest, FromTheEndOnlyNewRows) {
  append("events-2026-05-14.csv", "utc,event,detail\n2026-05-14T06:00:00.000Z,started,\n");
  RowStream s(dir, "events");
  s.seekToEnd();
  Row r;
  EXPECT_FALSE(s.next(r));
  append("events-2026-05-14.csv", "2026-05-14T06:10:00.000Z,device-lost,\"device=usb, left\"\n");
  // The quoted comma belongs to the detail and does not split the field.
  ASSERT_TRUE(s.next(r));
  EXPECT_EQ(*r.cell("event"), "device-lost");
  EXPECT_EQ(*r.cell("detail"), "device=usb, left");

  // A directory that does not exist acts like one without files: there are no rows and no failure.
  RowStream none(dir + "/missing", "events");
  none.seekToEnd();
  EXPECT_FALSE(none.next(r));
}

TEST_F(RowStreamTest, CursorStoreKeepsCursorsWhole) {
  std::string error;
  {
    CursorStore store(dir + "/state/mqtt");
    ASSERT_TRUE(store.open(error)) << error;
    EXPECT_FALSE(store.load("7.bands"));
    store.set("7.bands", Cursor{"bands-2026-05-14.csv", 1234, 99, 1778740200000});
    store.set("7.events", Cursor{});
    ASSERT_TRUE(store.save(error)) << error;
    // Changes the store in memory only. The block ends without a save, so the reopened store must
    // still give 1234.
    store.set("7.bands", Cursor{"bands-2026-05-14.csv", 9999, 99, 1778740201000});  // not saved
  }
  CursorStore again(dir + "/state/mqtt");
  ASSERT_TRUE(again.open(error)) << error;
  EXPECT_EQ(again.load("7.bands"), (Cursor{"bands-2026-05-14.csv", 1234, 99, 1778740200000}));
  // A saved empty cursor is found again and differs from a key that was never set, which gives
  // nothing.
  EXPECT_EQ(again.load("7.events"), Cursor{});
  EXPECT_FALSE(again.load("8.bands"));

  std::ofstream(dir + "/state/mqtt/cursors", std::ios::app) << "8.bands bands.csv 12\n";
  CursorStore damaged(dir + "/state/mqtt");
  EXPECT_FALSE(damaged.open(error));
  EXPECT_NE(error.find("line 3 is damaged"), std::string::npos) << error;
  EXPECT_FALSE(ParseCursor("bands.csv 12"));
  EXPECT_FALSE(ParseCursor("bands.csv 12 3 4 extra"));
}

}  // namespace
}  // namespace vorblin::publish
