// Recordings as they come from the field: recorders' own start times,
// lossy files with overs, damaged and header-less files, streams, one CSV
// for many inputs, and the CSV's text cells. The files are made by the
// independent encoders Debian ships (sox, ffmpeg, flac, lame) or built by
// hand from the recorders' published chunk layouts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utime.h>

#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <thread>

#include "render_test_util.h"

namespace vorblin {
namespace {

using test_support::Cosine;
using test_support::ReadCsv;
using test_support::RunTool;
using test_support::WriteSound;

// Each test makes its own Folder, so file names such as b.csv can repeat between tests.
// QTemporaryDir removes the directory with its contents when the object goes out of scope.
struct Folder {
  QTemporaryDir dir;
  std::string p(const std::string& name) const { return dir.path().toStdString() + "/" + name; }
};

// Runs a test tool; false when it fails or is missing.
bool Tool(const QString& program, const QStringList& args) {
  // ADD_FAILURE records the failed command with its standard error but does not leave the caller.
  // Callers therefore wrap the call in ASSERT_TRUE, since the steps after it need the file the
  // tool makes. A program that cannot be started fails in waitForFinished and ends here as well.
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    ADD_FAILURE() << program.toStdString() << " " << args.join(' ').toStdString() << ": "
                  << p.readAllStandardError().toStdString();
    return false;
  }
  return true;
}

// Binary mode keeps the bytes as they are, which matters for the audio files cut and patched
// below. A file that cannot be opened gives an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteText(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// from_chars ignores the locale, so the decimal point is always '.'. Text that does not start with
// a number leaves v at 0.
double ToDouble(const std::string& text) {
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// Shifting puts the low byte first whatever the host's byte order: 16000 is 0x3E80 and becomes 80
// 3E 00 00.
std::string Le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
std::string Le16(std::uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }

// The id must have four characters. The size field holds the body's length without the pad byte: a
// body of 5 bytes is announced as 5 and takes 6, so that the next chunk starts at an even offset.
std::string Chunk(const std::string& id, const std::string& body) {
  std::string c = id + Le32(static_cast<std::uint32_t>(body.size())) + body;
  if (body.size() % 2) c += '\0';
  return c;
}

// A 16-bit mono WAV built chunk by chunk: fmt, the extra chunks, data.
// `dataSize` overrides the data chunk's size field.
std::string Wav(const std::vector<std::int16_t>& samples, std::uint32_t rate, const std::string& extra = {},
                std::optional<std::uint32_t> dataSize = {}) {
  // In order: PCM, one channel, sample rate, bytes per second, bytes per frame, bits per sample.
  // The bytes per second are computed in 32 unsigned bits, so a rate of 4000000000 wraps there to
  // 3705032704 while the rate field itself stays exact.
  const std::string fmt = Le16(1) + Le16(1) + Le32(rate) + Le32(rate * 2) + Le16(2) + Le16(16);
  std::string data;
  for (std::int16_t s : samples) data += Le16(static_cast<std::uint16_t>(s));
  // The data chunk is put together here and not by Chunk because its size field may be overridden.
  // It needs no pad byte, as each sample adds two bytes. The RIFF size is still taken from the
  // real body, so an override falsifies the data size alone.
  const std::string body = "WAVE" + Chunk("fmt ", fmt) + extra + "data" +
                           Le32(dataSize.value_or(static_cast<std::uint32_t>(data.size()))) + data;
  return "RIFF" + Le32(static_cast<std::uint32_t>(body.size())) + body;
}

// LIST/INFO with one ICMT comment, as AudioMoth writes it.
std::string InfoComment(const std::string& text) { return Chunk("LIST", "INFO" + Chunk("ICMT", text + '\0')); }

// A bext chunk (602 bytes) with the given origination date and time.
std::string Bext(const std::string& date, const std::string& time) {
  // The date belongs at offset 320 and the time right after its ten characters, at 330. Each
  // replace swaps as many bytes as it puts in, so the body stays 602 bytes long. An empty time
  // leaves zero bytes in the time field.
  std::string body(602, '\0');
  body.replace(320, date.size(), date);
  body.replace(330, time.size(), time);
  return Chunk("bext", body);
}

// Takes the 24 characters after the first ": start ", the length of "2021-08-17T09:15:00.000Z".
// Without that marker the whole output is returned, so that a failed comparison shows what was
// printed.
std::string StartLine(const std::string& verboseOut) {
  const std::size_t at = verboseOut.find(": start ");
  return at == std::string::npos ? verboseOut : verboseOut.substr(at + 8, 24);
}

// The clues within a file disagree on purpose, or the zone given by --tz would shift them
// differently, so the resulting time tells which source was used. Europe/Prague is two hours ahead
// of UTC in August: a bare 09:15 local time becomes 07:15Z.
TEST(RenderRecorders, EachRecordersStartTimeInUtc) {
  Folder f;
  const auto tone = Cosine(20, 8000, 4096);
  const std::string moth = " by AudioMoth 24F319055FDF2F5B at medium gain while battery was 4.2V.";
  WriteText(f.p("20210817_091500.WAV"), Wav(tone, 16000, InfoComment("Recorded at 09:15:00 17/08/2021 (UTC)" + moth)));
  WriteText(f.p("20210817_101500.WAV"), Wav(tone, 16000));  // an AudioMoth name without a comment
  // The comment's own offset counts, not --tz: 09:15 at UTC-5:30 is 14:45Z.
  WriteText(f.p("REC0001.WAV"), Wav(tone, 16000, InfoComment("Recorded at 09:15:00 17/08/2021 (UTC-5:30)" + moth)));
  // The timestamp's +01:00 gives 08:15Z, whereas the same clock time in the file name, read as
  // Prague time, would give 07:15Z.
  WriteText(f.p("SMU01234_20210817_091500.wav"), Wav(tone, 16000,
                                                     Chunk("guan",
                                                           "GUANO|Version: 1.0\nMake: Wildlife Acoustics\n"
                                                           "Timestamp: 2021-08-17T09:15:00+01:00\n")));
  // The date alone is no start time, so the name has to supply it; the bext.wav case below has
  // both fields and a name without a date.
  WriteText(f.p("hive_20210817_091500.wav"), Wav(tone, 16000, Bext("2021-08-17", "")));
  WriteText(f.p("bext.wav"), Wav(tone, 16000, Bext("2021-08-17", "09:15:00")));
  WriteText(f.p("210817_0915.WAV"), Wav(tone, 16000));
  WriteText(f.p("ZOOM0001.WAV"), Wav(tone, 16000));
  // 4096 samples at 16000 Hz end 0.256 s after the start.
  const struct utimbuf stamp { 1629191700, 1629191700 };
  // The time stamp has to be set after the file is written, because writing would set it anew.
  ASSERT_EQ(::utime(f.p("ZOOM0001.WAV").c_str(), &stamp), 0);
  // The monitor's tag beats the name; FLAC by flac, Ogg Vorbis by ffmpeg.
  WriteSound(f.p("plain.wav"), tone, 16000);
  // The tag says 09:15 and the name 10:00. The files tagged directly have different milliseconds
  // (.123, .500 and .250), so a start can be traced to its own file.
  ASSERT_TRUE(Tool(
      "flac", {"-s", "-f", "-T", "VORBLIN_START=2021-08-17T09:15:00.123Z", "-o",
               QString::fromStdString(f.p("7_2021-08-17T10-00-00Z.flac")), QString::fromStdString(f.p("plain.wav"))}));
  ASSERT_TRUE(Tool("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-i", QString::fromStdString(f.p("plain.wav")),
                              "-c:a", "libvorbis", "-metadata", "VORBLIN_START=2021-08-17T09:15:00.500Z",
                              QString::fromStdString(f.p("7_2021-08-17T10-00-00Z.ogg"))}));
  // A monitor's segment transcoded with its tags kept (ffmpeg keeps Vorbis
  // comments), and files tagged by the formats' own encoders.
  const QString segment = QString::fromStdString(f.p("7_2021-08-17T10-00-00Z.flac"));
  const std::pair<const char*, const char*> transcodes[] = {{".opus", "libopus"}, {".ogg", "libvorbis"}};
  // These read the FLAC tagged above, so they must come after it. The new names say 11:00, while
  // the expected start is still the copied tag's 09:15:00.123.
  for (const auto& [extension, codec] : transcodes)
    ASSERT_TRUE(Tool("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-i", segment, "-c:a", codec,
                                QString::fromStdString(f.p(std::string("7_2021-08-17T11-00-00Z") + extension))}));
  // The key is in lower case here, and the case below expects it to be found all the same.
  ASSERT_TRUE(Tool("opusenc", {"--quiet", "--comment", "vorblin_start=2021-08-17T09:15:00.250Z",
                               QString::fromStdString(f.p("plain.wav")),
                               QString::fromStdString(f.p("7_2021-08-17T10-00-00Z.opus"))}));
  // An Opus file without the tag: the name decides.
  ASSERT_TRUE(Tool("opusenc", {"--quiet", "--comment", "VORBLIN_COLONY=7", QString::fromStdString(f.p("plain.wav")),
                               QString::fromStdString(f.p("7_2021-08-17T12-00-00Z.opus"))}));

  // The utc value is compared exactly, the source just as a part of the verbose output. The
  // options come on top of the common arguments set in the loop.
  const struct {
    std::string file;
    std::vector<std::string> options;
    std::string utc, source;
  } cases[] = {
      {"20210817_091500.WAV", {}, "2021-08-17T09:15:00.000Z", "AudioMoth comment"},
      {"20210817_101500.WAV", {}, "2021-08-17T10:15:00.000Z", "AudioMoth file name (UTC)"},
      {"REC0001.WAV", {}, "2021-08-17T14:45:00.000Z", "AudioMoth comment"},
      {"SMU01234_20210817_091500.wav", {}, "2021-08-17T08:15:00.000Z", "GUANO Timestamp"},
      {"hive_20210817_091500.wav", {}, "2021-08-17T07:15:00.000Z", "file name"},  // bext without a time
      {"bext.wav", {}, "2021-08-17T07:15:00.000Z", "bext origination"},
      {"210817_0915.WAV", {"--name-time", "%y%m%d_%H%M*"}, "2021-08-17T07:15:00.000Z", "file name, pattern"},
      {"ZOOM0001.WAV", {"--start-from", "mtime"}, "2021-08-17T09:14:59.744Z", "modification time"},
      {"7_2021-08-17T10-00-00Z.flac", {}, "2021-08-17T09:15:00.123Z", "VORBLIN_START"},
      {"7_2021-08-17T10-00-00Z.ogg", {}, "2021-08-17T09:15:00.500Z", "VORBLIN_START"},
      {"7_2021-08-17T11-00-00Z.opus", {}, "2021-08-17T09:15:00.123Z", "VORBLIN_START"},
      {"7_2021-08-17T11-00-00Z.ogg", {}, "2021-08-17T09:15:00.123Z", "VORBLIN_START"},
      {"7_2021-08-17T10-00-00Z.opus", {}, "2021-08-17T09:15:00.250Z", "VORBLIN_START"},
      {"7_2021-08-17T12-00-00Z.opus", {}, "2021-08-17T12:00:00.000Z", "file name"},
      {"7_2021-08-17T10-00-00Z.flac", {"--start", "2021-08-17T09:00:00Z"}, "2021-08-17T09:00:00.000Z", "--start"},
  };
  // The cases share b.csv, so each run replaces the file of the one before. The start is checked
  // twice: in the verbose line and in the first data row, whose third cell is the row's start
  // time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> args = {f.p(c.file), "--bands", f.p("b.csv"), "--tz", "Europe/Prague", "--verbose"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = RunTool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(StartLine(r.out), c.utc) << r.out;
    EXPECT_NE(r.out.find(c.source), std::string::npos) << r.out;
    const auto rows = ReadCsv(f.p("b.csv"));
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[1][2], c.utc);
  }

  // Without the opt-in the Zoom file has no start; a pattern that does not
  // reach the extension is named.
  auto r = RunTool({f.p("ZOOM0001.WAV"), "--bands", f.p("b.csv"), "--verbose"});
  // A modification time is used just on request, so with neither a tag nor a date in the name the
  // start stays unknown.
  EXPECT_NE(r.out.find("start time unknown"), std::string::npos) << r.out;
  // The pattern is well formed but leaves ".WAV" unmatched, which is a failure of this file
  // (status 1). The case above ends its pattern in '*', which takes in the extension. An unknown
  // word after --start-from is a usage error (status 2).
  r = RunTool({f.p("210817_0915.WAV"), "--timeline", f.p("t.png"), "--name-time", "%y%m%d_%H%M"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("must match the whole name, extension included"), std::string::npos) << r.err;
  EXPECT_EQ(RunTool({f.p("ZOOM0001.WAV"), "--bands", f.p("b.csv"), "--start-from", "ctime"}).status, 2);
}

// The mean level of one band over the rows of a bands CSV.
double MeanLevel(const std::string& csv, const std::string& band) {
  const auto rows = ReadCsv(csv);
  // A file with no data rows gives NAN, which fails EXPECT_NEAR, so an empty result cannot pass as
  // a match.
  if (rows.size() < 2) return NAN;
  // The column is looked up by its header name, so the order of the columns does not matter. The
  // band must be one the header has, because the index is used below without a further check.
  std::size_t column = 0;
  while (column < rows[0].size() && rows[0][column] != band) ++column;
  double sum = 0;
  int n = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    sum += ToDouble(rows[i][column]);
    ++n;
  }
  return sum / n;
}

// Loud lossy files: decoded peaks above full scale are clipped, as ffmpeg's
// own 16-bit decode clips them, instead of wrapping to the other sign.
TEST(RenderLossy, OversAreClippedLikeAn16BitDecode) {
  // A square wave normalised to full scale leaves no headroom, so the ripple that lossy coding
  // adds at its edges goes beyond it. A peak that wrapped to the other sign would add broadband
  // noise and move the band levels.
  Folder f;
  const QString square = QString::fromStdString(f.p("square.wav"));
  ASSERT_TRUE(Tool(
      "sox", {"-n", "-r", "44100", "-c", "1", "-b", "16", square, "synth", "4", "square", "250", "gain", "-n", "0"}));
  const struct {
    std::string file;
    QString program;
    QStringList args;
  } encodes[] = {
      {"lame.mp3", "lame", {"--quiet", "-b", "128", square, QString::fromStdString(f.p("lame.mp3"))}},
      {"ffmpeg.mp3",
       "ffmpeg",
       {"-nostdin", "-loglevel", "error", "-i", square, "-c:a", "libmp3lame", "-b:a", "128k",
        QString::fromStdString(f.p("ffmpeg.mp3"))}},
      {"ffmpeg.ogg",
       "ffmpeg",
       {"-nostdin", "-loglevel", "error", "-i", square, "-c:a", "libvorbis",
        QString::fromStdString(f.p("ffmpeg.ogg"))}},
      {"ffmpeg.opus",
       "ffmpeg",
       {"-nostdin", "-loglevel", "error", "-i", square, "-c:a", "libopus", QString::fromStdString(f.p("ffmpeg.opus"))}},
  };
  for (const auto& e : encodes) {
    SCOPED_TRACE(e.file);
    ASSERT_TRUE(Tool(e.program, e.args));
    const std::string pcm = f.p(e.file + ".s16.wav");
    // The reference is ffmpeg's 16-bit decode of the same lossy file, rendered by the same tool.
    // What the encoder changed is thus in both, and the comparison shows how the overs were
    // handled.
    ASSERT_TRUE(Tool("ffmpeg", {"-nostdin", "-loglevel", "error", "-i", QString::fromStdString(f.p(e.file)), "-c:a",
                                "pcm_s16le", QString::fromStdString(pcm)}));
    ASSERT_EQ(RunTool({f.p(e.file), "--bands", f.p("lossy.csv")}).status, 0);
    ASSERT_EQ(RunTool({pcm, "--bands", f.p("pcm.csv")}).status, 0);
    for (const char* band : {"ventilation", "hum", "piping", "high", "total"})
      EXPECT_NEAR(MeanLevel(f.p("lossy.csv"), band), MeanLevel(f.p("pcm.csv"), band), 0.5) << band;
  }
}

// Flat batteries and pulled cards: what decodes is rendered, with one
// warning and exit status 3; a WAV whose header says "no data" is read to
// its end.
TEST(RenderDamaged, WhatDecodesIsRenderedAndThePartReadIsSaid) {
  Folder f;
  const auto tone = Cosine(40, 9000, 16000 * 10);  // 10 s at 16 kHz
  WriteSound(f.p("whole.wav"), tone, 16000);
  ASSERT_TRUE(Tool("flac", {"-s", "-f", "--no-padding", "-o", QString::fromStdString(f.p("whole.flac")),
                            QString::fromStdString(f.p("whole.wav"))}));
  const std::string flac = ReadText(f.p("whole.flac")), wav = ReadText(f.p("whole.wav"));
  WriteText(f.p("cut.flac"), flac.substr(0, flac.size() * 7 / 10));
  std::string damaged = flac;
  // Overwrites 64 bytes at six tenths of the file and keeps its length, so that this case has
  // damage in the middle and not an early end.
  for (std::size_t i = damaged.size() * 6 / 10; i < damaged.size() * 6 / 10 + 64; ++i) damaged[i] = '\x55';
  WriteText(f.p("damaged.flac"), damaged);
  // 44 header bytes and 192000 bytes of samples: 6 s at two bytes per sample, under a header that
  // still announces 10 s.
  WriteText(f.p("cut.wav"), wav.substr(0, 44 + 2 * 16000 * 6));  // 6 of 10 s
  // The size field says 0 although 160000 samples, or 320000 bytes, follow.
  WriteText(f.p("nosize.wav"), Wav(tone, 16000, {}, 0));
  WriteSound(f.p("whole.aiff"), tone, 16000, 1, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
  const std::string aiff = ReadText(f.p("whole.aiff"));
  // Cutting from the end takes samples away because the sound data comes last in this file: 128000
  // bytes are 4 s.
  WriteText(f.p("cut.aiff"), aiff.substr(0, aiff.size() - 2 * 16000 * 4));  // 4 of 10 s lost

  // 10 s hold 312 whole blocks of 512 samples, which is ten rows of 31 and a partial one: 11. 6 s
  // hold 187 blocks, which is six rows and one block more: 7. The two FLAC cases have ranges
  // because how much decodes depends on where the damage falls among the frames.
  const struct {
    std::string file;
    int status;
    std::string warning;
    std::size_t minRows, maxRows;  // band rows of 31 blocks (0.992 s); 10 s give 11
  } cases[] = {
      {"cut.flac", 3, "read only in part", 5, 8},
      {"damaged.flac", 3, "read only in part", 3, 8},
      {"cut.wav", 3, "cut short: 4.00 s of the 10.00 s the header announces are missing, from 6.00 s on", 7, 7},
      {"cut.aiff", 3, "cut short: 4.00 s of the 10.00 s the header announces are missing, from 6.00 s on", 7, 7},
      {"nosize.wav", 0, "the header says the data chunk is empty; read the 320000 bytes that follow it", 11, 11},
      {"whole.flac", 0, "", 11, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto r = RunTool({f.p(c.file), "--bands", f.p("b.csv"), "--strip", f.p("s.png")});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.warning.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find("vorblin-render: " + f.p(c.file) + ": warning: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
      // The first line break being the last character means exactly one line, so the warning is
      // not repeated although two outputs are made.
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
    // The header line is not a band row.
    const std::size_t rows = ReadCsv(f.p("b.csv")).size() - 1;
    EXPECT_GE(rows, c.minRows);
    EXPECT_LE(rows, c.maxRows);
  }
}

// Streams: a FLAC written to a pipe (no length in its header), standard
// input and a named pipe, each read once.
TEST(RenderStreams, PipesAndStandardInputAreReadOnceWithoutAnEstimate) {
  Folder f;
  WriteSound(f.p("t.wav"), Cosine(40, 9000, 16000 * 3), 16000);
  {
    // ffmpeg cannot seek back on a pipe to write the length.
    QProcess enc, cat;
    // Both redirections have to be set before the processes start. The encoder's output then goes
    // straight to cat, which ends when ffmpeg closes its side, so the encoder is waited for first.
    enc.setStandardOutputProcess(&cat);
    cat.setStandardOutputFile(QString::fromStdString(f.p("pipe.flac")));
    enc.start("ffmpeg",
              {"-nostdin", "-loglevel", "error", "-i", QString::fromStdString(f.p("t.wav")), "-f", "flac", "-"});
    cat.start("cat", {});
    ASSERT_TRUE(enc.waitForFinished(60000));
    ASSERT_TRUE(cat.waitForFinished(60000));
  }
  auto r = RunTool({f.p("pipe.flac"), "--resample", "8000", "--strip", f.p("s.png"), "--bands", f.p("b.csv")});
  EXPECT_EQ(r.status, 0) << r.err;
  // 3 s resampled to 8000 Hz are 24000 samples, and at 1024 samples a row that is 23 rows; the
  // rest makes no row.
  EXPECT_EQ(QImage(QString::fromStdString(f.p("s.png"))).height(), 8000 * 3 / 1024);
  const std::string expected = ReadText(f.p("b.csv"));

  // A named pipe: opened once; the writer runs beside the renderer.
  ASSERT_EQ(::mkfifo(f.p("fifo").c_str(), 0600), 0);
  // Opening a named pipe for writing blocks until a reader opens it, so the writer needs a thread
  // of its own. It is joined before the first assertion that could leave the test, as destroying a
  // thread that can still be joined ends the program.
  std::thread writer([&] { WriteText(f.p("fifo"), ReadText(f.p("pipe.flac"))); });
  r = RunTool({f.p("fifo"), "--resample", "8000", "--bands", f.p("fifo.csv")});
  writer.join();
  EXPECT_EQ(r.status, 0) << r.err;
  const auto rows = ReadCsv(f.p("fifo.csv"));
  // The header and three rows: 24000 samples hold 46 blocks, in rows of 16.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1][0], "fifo");

  // Standard input, through the program itself.
  QProcess p;
  p.setStandardInputFile(QString::fromStdString(f.p("pipe.flac")));
  p.start(VORBLIN_RENDER_EXE, {"-", "--resample", "8000", "--bands", QString::fromStdString(f.p("stdin.csv"))});
  ASSERT_TRUE(p.waitForFinished(60000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  const auto in = ReadCsv(f.p("stdin.csv"));
  ASSERT_EQ(in.size(), 4u);
  EXPECT_EQ(in[1][0], "'-");  // a text cell that begins with '-'
  // The first cell names the input and so differs; the other cells must equal those of the named
  // pipe. Both tables were found to have four rows, so the index is valid in each.
  for (std::size_t i = 1; i < in.size(); ++i)
    EXPECT_EQ(std::vector<std::string>(in[i].begin() + 1, in[i].end()),
              std::vector<std::string>(rows[i].begin() + 1, rows[i].end()));
}

// What a decoding library prints itself comes with the program's and the
// file's name, once.
TEST(RenderProcessMessages, DecoderWarningsArePrefixed) {
  // Runs the program as a process of its own, so that whatever reaches its standard error is
  // captured, including text a library writes there by itself.
  Folder f;
  WriteSound(f.p("t.wav"), Cosine(40, 9000, 16000 * 4), 16000);
  ASSERT_TRUE(Tool("lame", {"--quiet", "-b", "128", QString::fromStdString(f.p("t.wav")),
                            QString::fromStdString(f.p("whole.mp3"))}));
  // Cut short, its Xing header's size is wrong, which mpg123 says.
  const std::string mp3 = ReadText(f.p("whole.mp3"));
  WriteText(f.p("cut.mp3"), mp3.substr(0, mp3.size() / 2));
  QProcess p;
  p.start(VORBLIN_RENDER_EXE,
          {QString::fromStdString(f.p("cut.mp3")), "--bands", QString::fromStdString(f.p("b.csv"))});
  ASSERT_TRUE(p.waitForFinished(60000));
  const QString err = QString::fromUtf8(p.readAllStandardError());
  QStringList lines = err.split('\n', Qt::SkipEmptyParts);
  ASSERT_FALSE(lines.isEmpty()) << "mpg123 said nothing";
  for (const QString& line : lines)
    EXPECT_TRUE(line.startsWith(QString::fromStdString("vorblin-render: " + f.p("cut.mp3") + ": ")))
        << line.toStdString();
  // removeDuplicates returns how many lines it took out, so 0 means that no message came twice.
  EXPECT_EQ(lines.removeDuplicates(), 0) << err.toStdString();
}

TEST(RenderManyInputs, OneBandsFileInTimeOrder) {
  // The later recording is given first and two jobs run at once, so neither the order of the
  // arguments nor that of finishing may decide the order of the rows. With --tz UTC the times in
  // the names are the expected times.
  Folder f;
  WriteSound(f.p("hive_20210817_100000.wav"), Cosine(40, 9000, 8000 * 2), 8000);
  WriteSound(f.p("hive_20210817_090000.wav"), Cosine(20, 9000, 8000 * 3), 8000);
  const auto r = RunTool({f.p("hive_20210817_100000.wav"), f.p("hive_20210817_090000.wav"), "--bands", f.p("all.csv"),
                          "--tz", "UTC", "--jobs", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto rows = ReadCsv(f.p("all.csv"));
  // The header, then three rows for the 3 s file (46 blocks) and two for the 2 s file (31 blocks),
  // in rows of 16.
  ASSERT_EQ(rows.size(), 1u + 3 + 2);
  EXPECT_EQ(rows[0][0], "file");
  const std::vector<std::pair<std::string, std::string>> expected = {
      // Rows of 16 blocks, 1.024 s at 8000 Hz.
      {"hive_20210817_090000.wav", "2021-08-17T09:00:00.000Z"},
      {"hive_20210817_090000.wav", "2021-08-17T09:00:01.024Z"},
      {"hive_20210817_090000.wav", "2021-08-17T09:00:02.048Z"},
      {"hive_20210817_100000.wav", "2021-08-17T10:00:00.000Z"},
      {"hive_20210817_100000.wav", "2021-08-17T10:00:01.024Z"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(rows[i + 1][0], expected[i].first);
    EXPECT_EQ(rows[i + 1][2], expected[i].second);
  }
}

TEST(RenderCsvCells, LabelsAndNamesNeverBecomeFormulasAndAreUtf8) {
  Folder f;
  // The literal is split after \xe8 because a hex escape takes in each hex digit that follows, and
  // the next letter is an 'e'. That byte followed by 'e' is not valid UTF-8, so the CSV is
  // expected to hold U+FFFD (EF BF BD) in its place.
  const std::string formula = "=HYPERLINK(x)_20210817_091500.wav", latin1 =
                                                                       "v\xe8"
                                                                       "el_20210817_091500.wav";
  WriteSound(f.p(formula), Cosine(40, 9000, 8192), 8000);
  WriteSound(f.p(latin1), Cosine(40, 9000, 8192), 8000);
  for (const auto& [file, cell] :
       {std::pair{formula, "'" + formula}, std::pair{latin1, std::string("v\xef\xbf\xbd"
                                                                         "el_20210817_091500.wav")}}) {
    SCOPED_TRACE(cell);
    const auto r = RunTool({f.p(file), "--bands", f.p("b.csv"), "--label", "=1+1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = ReadCsv(f.p("b.csv"));
    // 8192 samples are exactly 16 blocks, one full row below the header.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][0], cell);
    EXPECT_EQ(rows[1][1], "'=1+1");
    EXPECT_EQ(rows[1][3], "0");  // numbers stay numbers
  }
  // Qt cannot name a file whose name is not UTF-8, so QTemporaryDir would leave it.
  ::unlink(f.p(latin1).c_str());
}

TEST(RenderHeaders, ImpossibleAndHighRatesAreNamed) {
  Folder f;
  // This rate does not fit a signed 32-bit number, whose largest value is 2147483647; the message
  // must still show it as the header has it.
  WriteText(f.p("rate4e9.wav"), Wav(Cosine(4, 1000, 2048), 4000000000u));
  auto r = RunTool({f.p("rate4e9.wav"), "--bands", f.p("b.csv")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("invalid header: a sample rate of 4000000000 Hz"), std::string::npos) << r.err;

  WriteSound(f.p("bat.wav"), Cosine(4, 1000, 4096), 192000);
  r = RunTool({f.p("bat.wav"), "--bands", f.p("b.csv")});
  // The header is sound here, but the bands do not suit the rate. That counts as a usage error
  // because an option cures it, and the last run follows the advice the message gives.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("holds no frequency bin at 192000 Hz"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("use --resample 48000"), std::string::npos) << r.err;
  EXPECT_EQ(RunTool({f.p("bat.wav"), "--bands", f.p("b.csv"), "--resample", "48000"}).status, 0);
}

// --strip-rows: pages that, stacked, are the strip in one picture.
TEST(RenderStripPages, PagesStackedAreTheWholeStrip) {
  Folder f;
  // The 300 samples beyond the last full 1024 make no row.
  WriteSound(f.p("t.wav"), Cosine(40, 9000, 1024 * 157 + 300), 16000);  // 157 rows
  for (const std::string ext : {".png", ".bmp"}) {
    SCOPED_TRACE(ext);
    ASSERT_EQ(RunTool({f.p("t.wav"), "--strip", f.p("whole" + ext)}).status, 0);
    // 50 rows give four pages of 50, 50, 50 and 7; 157 give a single page, still numbered p-1; 1
    // gives 157 pages.
    for (const int rows : {50, 157, 1}) {
      SCOPED_TRACE(rows);
      const auto r = RunTool({f.p("t.wav"), "--strip", f.p("p" + ext), "--strip-rows", std::to_string(rows)});
      ASSERT_EQ(r.status, 0) << r.err;
      const QImage whole(QString::fromStdString(f.p("whole" + ext)));
      // Division rounded up: (157 + 49) / 50 is 4.
      const int pages = (157 + rows - 1) / rows;
      int y = 0;
      for (int page = 1; page <= pages; ++page) {
        const QString name = QString::fromStdString(f.p("p-" + std::to_string(page) + ext));
        const QImage part(name);
        ASSERT_FALSE(part.isNull()) << name.toStdString();
        EXPECT_EQ(part.height(), std::min(rows, 157 - y));
        // Both pictures are brought to one pixel format, as QImage's comparison would otherwise
        // depend on the format each was loaded in and not just on the pixels.
        EXPECT_EQ(part.convertToFormat(QImage::Format_RGB32),
                  whole.copy(0, y, whole.width(), part.height()).convertToFormat(QImage::Format_RGB32));
        y += part.height();
        // The page is removed once compared. Otherwise p-2 from the run with 50 rows would still
        // be there after the run with 157, and the check for a surplus page would fail.
        QFile::remove(name);
      }
      EXPECT_EQ(y, 157);
      EXPECT_FALSE(QFile::exists(QString::fromStdString(f.p("p-" + std::to_string(pages + 1) + ext))));
    }
  }
  // A page of no rows is refused, and so is --strip-rows without a strip to divide; both are usage
  // errors.
  EXPECT_EQ(RunTool({f.p("t.wav"), "--strip", f.p("p.png"), "--strip-rows", "0"}).status, 2);
  EXPECT_EQ(RunTool({f.p("t.wav"), "--view", f.p("v.png"), "--strip-rows", "10"}).status, 2);
}

// Outputs keep the permissions the umask gives, however many threads make
// them at once.
TEST(RenderJobs, ManyParallelOutputsAllTakeTheUmask) {
  Folder f;
  std::vector<std::string> args;
  for (int i = 0; i < 48; ++i) {
    const std::string name = f.p("in" + std::to_string(i) + ".wav");
    WriteSound(name, Cosine(40, 9000, 2048), 8000);
    args.push_back(name);
  }
  // The test does not create the folder "out" itself, so the run has to.
  args.insert(args.end(), {"--out-dir", f.p("out"), "--bands", ".csv", "--view", ".bmp", "--jobs", "16"});
  // The umask belongs to the whole process, so it is changed just around the run and put back
  // before the first assertion. An ASSERT that failed earlier would return and leave 022 in force
  // for later tests.
  const mode_t old = ::umask(022);
  const auto r = RunTool(args);
  ::umask(old);
  ASSERT_EQ(r.status, 0) << r.err;
  int checked = 0;
  for (const QString& name : QDir(QString::fromStdString(f.p("out"))).entryList(QDir::Files)) {
    struct stat st {};
    ASSERT_EQ(::stat((f.p("out/") + name.toStdString()).c_str(), &st), 0);
    // 0666 without the bits of 022 is 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name.toStdString();
    ++checked;
  }
  // 48 inputs with two outputs each. Without this count an empty folder would pass, because the
  // loop would check nothing.
  EXPECT_EQ(checked, 96);
}

}  // namespace
}  // namespace vorblin
