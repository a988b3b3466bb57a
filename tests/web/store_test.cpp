/*
 * Checks the web side's reading code against files made on the spot: colony folders, monitor
 * status, band and event CSVs, recorded segments and FLAC headers, then the live row, its encoding
 * and the viewer queue. The store tests each build a throwaway output folder through `Folder`,
 * write exactly the files a case needs, and ask the store what it sees. Those files follow a
 * colony/file or colony/day/file layout, so parent folders have to be made before anything is
 * written below them. The live tests need no disk and compare results in memory.
 */
#include "web/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <cmath>
#include <fstream>

#include "display/waterfall.h"
#include "web/live.h"

namespace vorblin::web {
namespace {

// 2026-12-16T00:00:00Z
constexpr std::int64_t kDay = 1797379200000;

// Member order matters: `out` is taken from `dir`, and `store` is built from `out`. The temporary
// folder goes away with the object, so each test starts empty.
struct Folder {
  QTemporaryDir dir;
  std::string out = dir.path().toStdString();
  Store store{out};
  void write(const std::string& path, const std::string& text) {
    const auto slash = path.rfind('/');
    // Makes only the last folder of the path, so for "7/2026-12-16/x.flac" the caller must already
    // have made "7". The result is ignored because the folder often exists.
    if (slash != std::string::npos) ::mkdir((out + "/" + path.substr(0, slash)).c_str(), 0755);
    // The stream is a temporary, so the text is flushed and the file closed before the next
    // statement reads it. Writing a path again replaces its content.
    std::ofstream(out + "/" + path) << text;
  }
  // One band row a second from `first` for `count` seconds, level `level`.
  static std::string rows(std::int64_t first, int count, double level, int skipFrom = -1, int skipTo = -1) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      // Skips the half-open range skipFrom..skipTo-1. With the defaults of -1 nothing is skipped.
      // The later rows keep their own times, which leaves a real hole.
      if (i >= skipFrom && i < skipTo) continue;
      char line[200];
      // The two bands always differ by 10, so a test can tell `hum` from `total`: level -30 gives
      // -30.00 and -40.00.
      std::snprintf(line, sizeof line, "7_x.flac,7,%s,%d,86,%.2f,%.2f\n", FormatUtcMs(first + i * 1000LL).c_str(), i,
                    level, level - 10);
      text += line;
    }
    return text;
  }
};

constexpr const char* kHeader = "file,colony,utc,time_s,blocks,hum,total\n";

TEST(Store, FindsOnlyRealColonyFoldersThatAMonitorWrote) {
  Folder f;
  ::mkdir((f.out + "/7").c_str(), 0755);
  f.write("7/status.json", "{}");
  ::mkdir((f.out + "/12").c_str(), 0755);
  f.write("12/bands-2026-12-16.csv", kHeader);
  ::mkdir((f.out + "/empty").c_str(), 0755);
  ::mkdir((f.out + "/.hidden").c_str(), 0755);
  f.write(".hidden/status.json", "{}");
  // The link's target is itself a valid colony, so being a link is the only reason left to refuse
  // it.
  ASSERT_EQ(::symlink((f.out + "/7").c_str(), (f.out + "/link").c_str()), 0);
  // Either a status file or a bands file is enough. The order is that of strings, so "12" comes
  // before "7".
  EXPECT_EQ(f.store.colonies(), (std::vector<std::string>{"12", "7"}));
  EXPECT_TRUE(f.store.isColony("7"));
  for (const char* label : {"link", "empty", ".hidden", "..", "", "7/..", "nope"})
    EXPECT_FALSE(f.store.isColony(label)) << label;
}

TEST(Store, StatusIsShownAsNotRunningWhenMissingStaleOrStopped) {
  Folder f;
  ::mkdir((f.out + "/7").c_str(), 0755);
  const std::int64_t now = kDay + 3600'000;
  EXPECT_EQ(f.store.status("7", now).shownState, "not-running");
  struct Case {
    const char* state;
    std::int64_t age;
    // The ages of 29000 and 31000 ms bracket the staleness limit. A state the store doesn't know
    // is shown as not running, even when fresh.
    const char* shown;
  } cases[] = {{"recording", 1000, "recording"}, {"waiting", 0, "waiting"},           {"no-device", 29000, "no-device"},
               {"disk-full", 1000, "disk-full"}, {"recording", 31000, "not-running"}, {"stopped", 1000, "not-running"},
               {"nonsense", 1000, "not-running"}};
  for (const auto& c : cases) {
    f.write("7/status.json", std::string("{\"state\":\"") + c.state + "\",\"updated\":\"" + FormatUtcMs(now - c.age) +
                                 "\",\"free_bytes\":5,\"samples_lost_today\":3}");
    const auto s = f.store.status("7", now);
    EXPECT_EQ(s.shownState, c.shown) << c.state << " " << c.age;
    EXPECT_EQ(s.freeBytes, 5);
    EXPECT_EQ(s.samplesLostToday, 3);
  }
  f.write("7/status.json", "{\"state\":");  // half written: not trusted
  EXPECT_EQ(f.store.status("7", now).shownState, "not-running");
}

TEST(Store, BandsOfARangeAcrossFilesWithTheGapLeftOpen) {
  Folder f;
  ::mkdir((f.out + "/7").c_str(), 0755);
  // Day one: 100 rows with rows 40..59 missing; day two, a second file
  // after a change of bands, and a file far outside the range.
  f.write("7/bands-2026-12-16.csv", kHeader + Folder::rows(kDay + 86'300'000, 100, -30, 40, 60));
  f.write("7/bands-2026-12-17-2.csv", kHeader + Folder::rows(kDay + 86'400'000 + 100'000, 10, -20));
  f.write("7/bands-2026-11-01.csv", kHeader + Folder::rows(kDay - 40LL * 86'400'000, 10, 0));
  const std::int64_t from = kDay + 86'300'000, to = kDay + 86'400'000 + 200'000;
  // A limit of 100000 points is far above the 300 seconds asked for, so rows come back unmerged at
  // their own 1 s spacing.
  const BandSeries all = f.store.bands("7", from, to, 100000);
  EXPECT_EQ(all.names, (std::vector<std::string>{"hum", "total"}));
  EXPECT_EQ(all.rowsRead, 90u);
  ASSERT_EQ(all.times.size(), 90u);
  EXPECT_EQ(all.stepMs, 1000);
  // Index 39 is row 39 and index 40 is row 60, hence 21 s.
  EXPECT_EQ(all.times[40] - all.times[39], 21000) << "the missing rows stay missing";
  EXPECT_DOUBLE_EQ(all.levels[0][0], -30);
  // The last row is from day two: its `total` is -20 - 10 = -30.
  EXPECT_DOUBLE_EQ(all.levels[89][1], -30);

  // Fewer points: steps of 10 s, means of their rows, the gap still there.
  const BandSeries coarse = f.store.bands("7", from, from + 300'000, 30);
  // 300 s over at most 30 points gives 10 s a step.
  EXPECT_EQ(coarse.stepMs, 10000);
  // Day one's steps 0..30 s and 60..90 s, day two's at 200 s.
  ASSERT_EQ(coarse.times.size(), 9u);
  // Rows 30..39 fill the step at 30 s and the next rows start at 60 s. Steps without rows are left
  // out, not filled in.
  EXPECT_EQ(coarse.times[4] - coarse.times[3], 30000);
  EXPECT_DOUBLE_EQ(coarse.levels[0][0], -30);
  EXPECT_EQ(coarse.times[8], from + 200'000);
  EXPECT_DOUBLE_EQ(coarse.levels[8][0], -20);

  // The range's end is not included; an empty range has no rows.
  EXPECT_EQ(f.store.bands("7", from, from + 1000, 10).times.size(), 1u);
  EXPECT_TRUE(f.store.bands("7", from, from, 10).times.empty());
}

TEST(Store, EventsKeepQuotedCommasAndLineBreaksAndLoseTheFormulaGuard) {
  Folder f;
  ::mkdir((f.out + "/7").c_str(), 0755);
  // Covers the three things that break a plain split on commas and line ends: a comma inside
  // quotes, a line break with doubled quotes, and a leading apostrophe before a minus sign.
  f.write("7/events-2026-12-16.csv",
          "utc,event,detail\n"
          "2026-12-16T06:30:00.000Z,started,\"version=1.0.0; device=a,b; rate=44100\"\n"
          "2026-12-16T06:31:00.000Z,config-error,\"two\nlines \"\"quoted\"\"\"\n"
          "2026-12-16T06:32:00.000Z,clock-jumped,'-3600000\n");
  const auto events = f.store.events("7", "2026-12-16");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].detail, "version=1.0.0; device=a,b; rate=44100");
  EXPECT_EQ(events[1].detail, "two\nlines \"quoted\"");
  EXPECT_EQ(events[2].detail, "-3600000");
  EXPECT_EQ(f.store.events("7", "2026-12-16", 2).size(), 2u);
  EXPECT_EQ(f.store.events("7", "2026-12-16", 2)[1].event, "clock-jumped") << "the last ones are kept";
  EXPECT_TRUE(f.store.events("7", "2026-12-17").empty());
  // The day becomes part of a file name, so text that isn't a date must give no events.
  EXPECT_TRUE(f.store.events("7", "../../x").empty());
}

TEST(Store, SegmentsAreListedRegularFlacFilesAndNothingElseIsReached) {
  Folder f;
  ::mkdir((f.out + "/7").c_str(), 0755);
  f.write("7/status.json", "{}");
  ::mkdir((f.out + "/7/2026-12-16").c_str(), 0755);
  f.write("7/2026-12-16/7_2026-12-16T06-30-00Z.flac", "not really flac");
  f.write("7/2026-12-16/.7_2026-12-16T06-40-00Z.flac.part", "being written");
  f.write("secret.flac", "outside");
  // Has a .flac name inside the day's folder but points outside the colony, so a check of the name
  // alone would let it through.
  ASSERT_EQ(::symlink((f.out + "/secret.flac").c_str(), (f.out + "/7/2026-12-16/7_link.flac").c_str()), 0);
  const auto segments = f.store.segments("7", "2026-12-16");
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].name, "7_2026-12-16T06-30-00Z.flac");
  EXPECT_EQ(segments[0].start, "2026-12-16T06:30:00.000Z") << "from the name when the file has no tags";
  EXPECT_EQ(segments[0].seconds, 0);
  EXPECT_FALSE(f.store.segmentPath("7", "2026-12-16", "7_2026-12-16T06-30-00Z.flac").empty());
  for (const char* name : {"7_link.flac", ".7_2026-12-16T06-40-00Z.flac.part", "../../secret.flac", "nope.flac"})
    EXPECT_TRUE(f.store.segmentPath("7", "2026-12-16", name).empty()) << name;
  EXPECT_TRUE(f.store.segmentPath("8", "2026-12-16", "7_2026-12-16T06-30-00Z.flac").empty());
  // Opening refuses the link as well, independently of the listing.
  EXPECT_LT(OpenListed(f.out + "/7/2026-12-16/7_link.flac"), 0);
}

TEST(FlacHead, ReadsRateLengthAndComments) {
  // fLaC, STREAMINFO (44100 Hz, 441000 samples), VORBIS_COMMENT (last).
  std::string file = "fLaC";
  // Block header: type 0, not the last block, length 0x22 = 34. The explicit size is needed
  // because the literal starts with a zero byte.
  file += std::string("\x00\x00\x00\x22", 4);
  std::string info(34, '\0');
  const std::uint64_t rate = 44100, samples = 441000;
  // The rate is 20 bits, high bits first: 44100 is 0x0AC44, so bytes 10 and 11 are 0x0A and 0xC4,
  // and the final 4 goes in the top half of byte 12.
  info[10] = static_cast<char>(rate >> 12);
  info[11] = static_cast<char>((rate >> 4) & 0xFF);
  info[12] = static_cast<char>(((rate & 0xF) << 4) | (1 << 1));  // rate's last bits, one channel... 16 bits
  // The sample count is 36 bits: its top four share this byte, the rest fill bytes 14 to 17.
  // 441000 is 0x6BAA8, stored as 00 06 BA A8.
  info[13] = static_cast<char>(0xF0 | ((samples >> 32) & 0x0F));
  info[14] = static_cast<char>((samples >> 24) & 0xFF);
  info[15] = static_cast<char>((samples >> 16) & 0xFF);
  info[16] = static_cast<char>((samples >> 8) & 0xFF);
  info[17] = static_cast<char>(samples & 0xFF);
  file += info;
  // Lengths inside the comment block are little-endian, while the block headers around it are
  // big-endian.
  auto le = [](std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
  };
  const std::string c1 = "VORBLIN_START=2026-12-16T06:30:00.123Z", c2 = "encoder=vorblin-monitor 1.0.0";
  const std::string comments = le(3) + "abc" + le(2) + le(static_cast<std::uint32_t>(c1.size())) + c1 +
                               le(static_cast<std::uint32_t>(c2.size())) + c2;
  const auto n = static_cast<std::uint32_t>(comments.size());
  // 0x80 marks the last block and 4 is the comment type. The three bytes after it hold the length.
  file += static_cast<char>(0x84);
  file += static_cast<char>(n >> 16);
  file += static_cast<char>((n >> 8) & 0xFF);
  file += static_cast<char>(n & 0xFF);
  file += comments;
  Folder f;
  ::mkdir((f.out + "/7").c_str(), 0755);
  ::mkdir((f.out + "/7/2026-12-16").c_str(), 0755);
  f.write("7/2026-12-16/7_2026-12-16T06-30-00Z.flac", file);
  const int fd = OpenListed(f.out + "/7/2026-12-16/7_2026-12-16T06-30-00Z.flac");
  const auto head = ReadFlacHead(fd);
  ::close(fd);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->rate, 44100u);
  EXPECT_EQ(head->samples, 441000u);
  // Written as "encoder" but looked up in capitals, since comment names ignore case.
  EXPECT_EQ(head->comments.at("ENCODER"), "vorblin-monitor 1.0.0");
  const auto segments = f.store.segments("7", "2026-12-16");
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].start, "2026-12-16T06:30:00.123Z") << "the tag's milliseconds win over the name";
  // 441000 samples / 44100 Hz = 10 s, taken from the header alone, as no audio follows it.
  EXPECT_DOUBLE_EQ(segments[0].seconds, 10.0);
}

TEST(LiveRow, IsTheWindowsRowPixelForPixel) {
  const ColourTable table = WindowColourTable();
  MagnitudeArray m{};
  // Neighbouring values differ and one stands far above the rest, so a shifted or wrongly scaled
  // column shows up.
  for (std::size_t k = 0; k < m.size(); ++k) m[k] = static_cast<float>((k * 37) % 300) + (k == 46 ? 5000.0f : 0.0f);
  for (std::uint32_t rate : {8000u, 44100u, 48000u}) {
    // The window's spectrogram after one refresh-tick row.
    Surface window(kSpectrogramWidth, kSpectrogramHeight, kBlack);
    std::int32_t writeRow = 0;
    AddRow(window, writeRow, m, 0.5f, rate, table);
    const auto rgb = PaintLiveRow(m, 0.5f, rate, table);
    ASSERT_EQ(rgb.size(), static_cast<std::size_t>(kSpectrogramWidth) * 3);
    for (int x = 0; x < kSpectrogramWidth; ++x) {
      // The row just added is at y = 0 because `writeRow` started there. The lowest byte of the
      // colour is the first of the three output bytes.
      const Colour c = window.pixel(x, 0);
      ASSERT_EQ(rgb[static_cast<std::size_t>(x) * 3], c & 0xFF) << rate << " x=" << x;
      ASSERT_EQ(rgb[static_cast<std::size_t>(x) * 3 + 1], (c >> 8) & 0xFF) << rate << " x=" << x;
      ASSERT_EQ(rgb[static_cast<std::size_t>(x) * 3 + 2], (c >> 16) & 0xFF) << rate << " x=" << x;
    }
  }
}

TEST(LiveRow, Base64AndScale) {
  const unsigned char bytes[] = {'M', 'a', 'n', 'y', '!'};
  EXPECT_EQ(Base64(bytes, 0), "");
  // Lengths 1, 2 and 3 give two, one and no padding signs; 5 adds a partial group after a full
  // one.
  EXPECT_EQ(Base64(bytes, 1), "TQ==");
  EXPECT_EQ(Base64(bytes, 2), "TWE=");
  EXPECT_EQ(Base64(bytes, 3), "TWFu");
  EXPECT_EQ(Base64(bytes, 5), "TWFueSE=");
  const std::string scale = ScaleJson(44100);
  EXPECT_NE(scale.find("{\"x\":0,\"hz\":0}"), std::string::npos) << scale;
  EXPECT_NE(scale.find("{\"x\":" + std::to_string(GridColumn(4, 44100)) + ",\"hz\":1000}"), std::string::npos) << scale;
}

TEST(LiveViewer, AFullQueueDropsAndCountsAndCloseWakesTheReader) {
  Viewer v(2);
  v.push("a");
  v.push("b");
  // The queue holds two, so the newcomer is dropped and the waiting "a" and "b" stay in order.
  v.push("c");
  EXPECT_EQ(v.dropped(), 1u);
  EXPECT_EQ(v.take(0), "a");
  EXPECT_EQ(v.take(0), "b");
  EXPECT_EQ(v.take(10), "");
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    v.close();
  });
  const auto start = std::chrono::steady_clock::now();
  // An empty string means either a timeout or a close, so the elapsed time and `closed()` tell
  // them apart. The 5 s bound lies far above the 50 ms delay and well under the 10 s wait.
  EXPECT_EQ(v.take(10'000), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(v.closed());
  // The thread uses `v` by reference and must be joined before either is destroyed.
  closer.join();
}

}  // namespace
}  // namespace vorblin::web
