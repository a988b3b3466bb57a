/*
 * Turns command-line arguments into render jobs, runs them on several threads and returns an exit
 * status. RunRender() parses the arguments, makePlan() checks them and collects what the input
 * headers tell, and renderAll() does the work; a RunPlan carries the state between them. Errors in
 * the command line are thrown and end the run before any input is rendered. A problem with a
 * single input is kept as text in its Job or JobResult instead, so the other inputs go on. Each
 * rendering task writes to the result slot of its own index.
 */
#include "render/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>

#include "output/pending_output.h"
#include "render/audio_reader.h"
#include "render/batch.h"
#include "render/block_source.h"
#include "render/decoder_messages.h"
#include "render/file_tags.h"
#include "render/input_stream.h"
#include "render/render.h"
#include "render/riff_chunks.h"
#include "summary/start_time.h"
#include "summary/timeline.h"
#include "vorblin_version.h"

namespace vorblin {
namespace {

constexpr const char* kProgram = "vorblin-render";
constexpr int kMaxLabelLength = 255;  // what the label prompt's field takes

// Thrown while parsing and planning; RunRender() turns it into a message with a hint at --help and
// returns kExitUsage.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The options as typed, still unchecked text. An unset optional means the option was not given,
// which differs from an option given with an empty value.
struct CommandLine {
  std::optional<std::string> view, strip, csv, bands, timeline, outDir, sensitivity, channel, label, interval, resample,
      start, tz, jobs, startFrom, stripRows;
  std::vector<std::string> band, nameTime;  // repeatable
  bool quiet = false, help = false, version = false, verbose = false, update = false;
  std::vector<std::string> inputs;
};

// Sorts the arguments into options and inputs. Each table maps an option's name to a pointer to
// the member that takes it, so a new option needs a member and a table entry but no new branch.
// The values themselves are checked later, by readOptions() and plan().
CommandLine parse(const std::vector<std::string>& args) {
  CommandLine cl;
  const std::map<std::string, std::optional<std::string> CommandLine::*> valued = {
      {"--view", &CommandLine::view},
      {"--strip", &CommandLine::strip},
      {"--csv", &CommandLine::csv},
      {"--out-dir", &CommandLine::outDir},
      {"--sensitivity", &CommandLine::sensitivity},
      {"--channel", &CommandLine::channel},
      {"--label", &CommandLine::label},
      {"--bands", &CommandLine::bands},
      {"--timeline", &CommandLine::timeline},
      {"--interval", &CommandLine::interval},
      {"--resample", &CommandLine::resample},
      {"--start", &CommandLine::start},
      {"--tz", &CommandLine::tz},
      {"--jobs", &CommandLine::jobs},
      {"--start-from", &CommandLine::startFrom},
      {"--strip-rows", &CommandLine::stripRows},
  };
  const std::map<std::string, std::vector<std::string> CommandLine::*> repeated = {
      {"--band", &CommandLine::band}, {"--name-time", &CommandLine::nameTime}};
  const std::map<std::string, bool CommandLine::*> flags = {{"--quiet", &CommandLine::quiet},
                                                            {"--help", &CommandLine::help},
                                                            {"--version", &CommandLine::version},
                                                            {"--verbose", &CommandLine::verbose},
                                                            {"--update", &CommandLine::update}};

  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone '-' is shorter than two characters and so counts as an input, as does an empty
    // argument. After '--' even names that begin with a dash are inputs.
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      cl.inputs.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    // Only the first '=' splits, so '--band=hum=190-300' gives the name '--band' and the value
    // 'hum=190-300'. Without an '=', eq is npos and substr takes the whole argument.
    const std::size_t eq = a.find('=');
    const std::string name = a.substr(0, eq);
    if (auto f = flags.find(name); f != flags.end()) {
      // A flag with a value, such as '--quiet=0', is refused, since storing true for it would turn
      // on what the user meant to turn off.
      if (eq != std::string::npos) throw UsageError("option '" + name + "' takes no value");
      cl.*(f->second) = true;
      continue;
    }
    auto v = valued.find(name);
    auto r = repeated.find(name);
    if (v == valued.end() && r == repeated.end()) throw UsageError("unknown option '" + name + "'");
    std::string value;
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
    } else {
      if (i + 1 >= args.size()) throw UsageError("option '" + name + "' needs a value");
      // The next argument is taken whatever it looks like: '--label --quiet' sets the label to
      // '--quiet' and leaves quiet off. The increment keeps the loop from reading it again.
      value = args[++i];
    }
    // Repeatable options collect their values in the order given and skip the check for a second
    // use below.
    if (r != repeated.end()) {
      (cl.*(r->second)).push_back(value);
      continue;
    }
    if ((cl.*(v->second)).has_value()) throw UsageError("option '" + name + "' given twice");
    cl.*(v->second) = value;
  }
  return cl;
}

// Takes the channel number as users count it and returns the index from 0: '1' gives 0. The whole
// text must be digits of a number that fits an int, so '2x', ' 2' and '+2' are refused.
int parseChannel(const std::string& text) {
  int n = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc() || ptr != end || n < 1)
    throw UsageError("--channel: '" + text + "' is not a channel number (1, 2, ...)");
  return n - 1;
}

// Tells whether two paths lead to one file. When both exist, device and inode decide, so hard and
// symbolic links to one file count as the same. Otherwise, as with an output not yet written, the
// normalized paths are compared; if that fails too, the files count as different.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  std::error_code ea, eb;
  const auto ca = std::filesystem::weakly_canonical(a, ea), cb = std::filesystem::weakly_canonical(b, eb);
  return !ea && !eb && ca == cb;
}

// One input with its own output paths and what planning found out about it. An empty output path
// means that output is not wanted. A job with a failure stays in the list, so that its error is
// reported in its turn.
struct Job {
  std::string input;  // as given, for messages
  RenderOutputs outputs;
  StartTime start;
  std::optional<std::string> failure;     // known before rendering
  bool forTimelineOnly = false;           // --update: its own outputs are up to date
  std::shared_ptr<SpooledInput> spooled;  // the copy of a stream input
  // Where the audio is read from: the input, or the copy of a stream.
  const std::string& readPath() const { return spooled ? spooled->path() : input; }
};

// Standard input, named in outputs made from its name.
std::string stemOf(const std::string& input) {
  // Only the last extension goes: 'rec/hive.2021.wav' becomes 'hive.2021'.
  return input == "-" ? "stdin" : std::filesystem::path(input).stem().string();
}

void checkPicturePath(const char* option, const std::string& path) {
  if (!PictureFormatFor(path)) throw UsageError(std::string(option) + ": '" + path + "' must end in .png or .bmp");
}

// Gives no value when the time cannot be read, as for a missing file; skipUpToDate() then treats
// the outputs concerned as out of date.
std::optional<std::filesystem::file_time_type> modified(const std::string& path) {
  std::error_code e;
  const auto t = std::filesystem::last_write_time(path, e);
  if (e) return std::nullopt;
  return t;
}

// Checks the options against each other and makes one Job per input, in the order given. It looks
// at existing files but writes nothing, so a UsageError from here leaves the disk as it was.
std::vector<Job> plan(const CommandLine& cl) {
  if (cl.inputs.empty()) throw UsageError("no input file");
  if (!cl.view && !cl.strip && !cl.csv && !cl.bands && !cl.timeline)
    throw UsageError("nothing to write: give --view, --strip, --csv, --bands or --timeline");
  if (cl.view) checkPicturePath("--view", *cl.view);
  if (cl.strip) checkPicturePath("--strip", *cl.strip);
  if (cl.timeline && PictureFormatFor(*cl.timeline) != PictureFormat::Png)
    throw UsageError("--timeline: '" + *cl.timeline + "' must end in .png");
  if (cl.start && cl.inputs.size() > 1) throw UsageError("--start needs exactly one input file");

  // Standard input can be read only once, so a second '-' would find nothing left.
  if (std::count(cl.inputs.begin(), cl.inputs.end(), std::string("-")) > 1)
    throw UsageError("standard input ('-') given twice");

  std::vector<Job> jobs;
  std::string dir;
  if (!cl.outDir) {
    if (cl.inputs.size() > 1 && (cl.view || cl.strip || cl.csv))
      throw UsageError("several input files need --out-dir (only --bands and --timeline take one file for all)");
    // Several inputs share one bands file here, so no single job may own its path. The first job
    // gets an empty bands path, and renderAll() collects the rows in memory instead.
    const bool oneBandsFile = cl.inputs.size() > 1 && cl.bands;  // its rows gathered by RunRender
    jobs.push_back({cl.inputs[0],
                    {cl.view.value_or(""), cl.strip.value_or(""), cl.csv.value_or(""),
                     oneBandsFile ? std::string() : cl.bands.value_or("")},
                    {},
                    {},
                    false,
                    {}});
    // Without --out-dir the output paths belong to the first input. The others get none, as
    // several inputs are allowed here only for the shared bands file and the timeline.
    for (std::size_t i = 1; i < cl.inputs.size(); ++i) jobs.push_back({cl.inputs[i], {}, {}, {}, false, {}});
  } else {
    struct stat st {};
    // A folder that does not exist yet passes, since makePlan() creates it later. Refusing the
    // empty name also matters for dir.back() below, which is undefined on an empty string.
    if (cl.outDir->empty() || (::stat(cl.outDir->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)))
      throw UsageError("--out-dir: '" + *cl.outDir + "' is not a folder");
    // A slash in a suffix would lead to another folder, and an empty suffix would leave an output
    // named after the bare stem.
    for (const auto* suffix : {&cl.view, &cl.strip, &cl.csv, &cl.bands})
      if (*suffix && (suffix->value().empty() || suffix->value().find('/') != std::string::npos))
        throw UsageError("with --out-dir, '" + suffix->value() + "' must be a file name suffix such as .view.png");
    dir = *cl.outDir;
    if (dir.back() != '/') dir += '/';
    for (const std::string& input : cl.inputs) {
      const std::string stem = stemOf(input);
      auto name = [&](const std::optional<std::string>& suffix) {
        return suffix ? dir + stem + *suffix : std::string();
      };
      jobs.push_back({input, {name(cl.view), name(cl.strip), name(cl.csv), name(cl.bands)}, {}, {}, false, {}});
    }
  }

  // No two outputs may be the same file, and no output may be an input.
  std::vector<std::pair<std::string, const std::string*>> all;  // output, its input
  // With '--out-dir out --csv .csv', the inputs a/hive.wav and b/hive.flac would both write
  // out/hive.csv. Both paths land in this list, so the comparison of pairs below finds the clash.
  for (const Job& j : jobs)
    for (const std::string* o : {&j.outputs.view, &j.outputs.strip, &j.outputs.csv, &j.outputs.bands})
      if (!o->empty()) all.push_back({*o, &j.input});
  // The list keeps a pointer to this text, so it has to outlive the loop below. The other pointers
  // lead into jobs, which must not grow while they are in use.
  static const std::string kAllInputs = "all inputs";
  if (cl.timeline) all.push_back({*cl.timeline, &kAllInputs});
  // This path is in no job's outputs, so it has to be added by itself. With a single input it is
  // already there through the first job.
  if (cl.bands && !cl.outDir && cl.inputs.size() > 1) all.push_back({*cl.bands, &kAllInputs});
  for (std::size_t i = 0; i < all.size(); ++i) {
    struct stat st {};
    if (::stat(all[i].first.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      throw UsageError(all[i].first + ": is a folder, not an output file");
    for (std::size_t k = i + 1; k < all.size(); ++k)
      if (sameFile(all[i].first, all[k].first))
        throw UsageError(all[k].first + ": written twice (for " + *all[i].second + " and " + *all[k].second + ")");
    for (const std::string& input : cl.inputs)
      if (sameFile(all[i].first, input))
        throw UsageError(input + ": output " + all[i].first + " would overwrite this input file");
  }
  return jobs;
}

// The batch's progress as one line on a terminal: the frames of all inputs
// together, drawn only when the batch takes a while and redrawn a few times
// a second by whichever thread gets there; removed at the end.
class BatchProgress {
 public:
  // Takes one total per job; a negative total counts as 0. The counters get their final number
  // here because atomics cannot be moved, which rules out growing the vector later.
  BatchProgress(std::ostream& err, std::vector<std::int64_t> totals)
      : err_(err), done_(totals.size()), start_(Clock::now()) {
    for (std::int64_t t : totals) total_ += std::max<std::int64_t>(t, 0);
    for (auto& d : done_) d.store(0);
    files_ = totals.size();
  }
  // Wipes the bar from its line, if it was ever drawn. renderAll() destroys the bar before it
  // prints its last messages for this reason.
  ~BatchProgress() {
    if (shown_) err_ << "\r\033[K" << std::flush;
  }
  // Called from the rendering threads. The count is stored before the lock is tried, so progress
  // is kept even when another thread is drawing, and no rendering thread waits for the terminal.
  void update(std::size_t job, std::int64_t done) {
    done_[job].store(done, std::memory_order_relaxed);
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const auto now = Clock::now();
    // Nothing is drawn in the first 300 ms, nor within 100 ms of the last drawing. A total of 0,
    // when no input has a known length, gives no bar and would otherwise be a division by zero
    // below.
    if (now - start_ < std::chrono::milliseconds(300) || now - last_ < std::chrono::milliseconds(100) || total_ <= 0)
      return;
    last_ = now;
    shown_ = true;
    std::int64_t sum = 0;
    for (const auto& d : done_) sum += d.load(std::memory_order_relaxed);
    // Inputs of unknown length add to the sum but not to the total, so the sum can pass it. The
    // cap keeps filled within kWidth; a larger value would make the count of dots negative. For
    // example, 150 of 200 frames gives 0.75, so 22 '#', 8 '.' and 75%.
    const double f = std::min(1.0, static_cast<double>(sum) / static_cast<double>(total_));
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(f * kWidth);
    err_ << '\r' << finished_.load() << "/" << files_ << " files ["
         << std::string(static_cast<std::size_t>(filled), '#')
         << std::string(static_cast<std::size_t>(kWidth - filled), '.') << "] " << static_cast<int>(f * 100) << "%"
         << std::flush;
  }
  void finished() { ++finished_; }
  // Messages go through here so that they never land inside the bar.
  void print(const std::string& line) {
    // Unlike update(), this waits for the lock, because a message must not be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    if (shown_) err_ << "\r\033[K";
    err_ << line << std::flush;
    // Forgetting the last drawing time lets the next update() bring the bar back without waiting
    // out the 100 ms.
    last_ = {};
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::ostream& err_;
  // One counter per job, written as its rendering goes on and summed by whichever thread draws.
  // Relaxed order is enough, as a slightly old count only affects the picture.
  std::vector<std::atomic<std::int64_t>> done_;
  std::int64_t total_ = 0;
  std::size_t files_ = 0;
  std::atomic<std::size_t> finished_{0};
  std::mutex mutex_;
  Clock::time_point start_, last_{};
  bool shown_ = false;
};

// Accepts a plain number from 1 to 1024 with nothing before or after it; a number too large for an
// int fails through ec.
int parseJobs(const std::string& text) {
  int n = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc() || ptr != end || n < 1 || n > 1024)
    throw UsageError("--jobs: '" + text + "' is not a number of parallel jobs from 1 to 1024");
  return n;
}

// The number is unsigned, so a minus sign is not accepted, and '48k' fails because reading stops
// at the 'k'. The limits are those in the header, and the message takes them from there too.
std::uint32_t parseResample(const std::string& text) {
  std::uint32_t n = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc() || ptr != end || n < kMinResampleRate || n > kMaxResampleRate)
    throw UsageError("--resample: '" + text + "' is not a sample rate from " + std::to_string(kMinResampleRate) +
                     " to " + std::to_string(kMaxResampleRate) + " Hz");
  return n;
}

std::string baseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// What the header of each input tells before any rendering: the rate of the
// analysis, the length and what the file says of its start.
struct Probe {
  // When readable is false the other fields keep their defaults, and probeInputs() leaves the
  // input alone after noting its length of 0.
  bool readable = false;
  std::uint32_t rate = 0;
  std::int64_t frames = 0;  // at the file's rate; 0 when unknown
  std::uint32_t fileRate = 0;
  bool lengthKnown = false;
  StartClues clues;
};

// Reads the header and tags without rendering. The path is opened more than once, so a stream must
// already have been copied by spoolStreams().
Probe probe(const std::string& path, std::uint32_t resample) {
  Probe p;
  try {
    AudioReader reader(path);
    p.readable = true;
    p.fileRate = reader.format().sampleRate;
    // This is the rate the analysis will see, while fileRate stays that of the file. The frame
    // count belongs to fileRate, so durations must be worked out from that one.
    p.rate = resample ? resample : p.fileRate;
    p.frames = reader.format().frames;
    p.lengthKnown = reader.format().lengthKnown;
    BextTime b;
    if (reader.broadcastOrigin(b.date, b.time)) p.clues.bext = b;
  } catch (const ReadError&) {
    // The rendering reports it, in the input's turn.
    return p;
  }
  p.clues.vorblinStart = ReadVorbisComment(path, "VORBLIN_START");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // If the file cannot be opened here, only the clues from its RIFF chunks are missing; the probe
  // still counts as readable.
  if (fd >= 0) {
    RiffFacts riff = ReadRiffFacts(fd);
    ::close(fd);
    if (auto t = GuanoValue(riff.guano, "Timestamp")) p.clues.guanoTimestamp = t;
    if (!riff.comment.empty()) p.clues.comment = riff.comment;
  }
  return p;
}

// --start-from mtime: recorders stamp a file when they close it, so its
// start is the modification time less the duration.
std::optional<UtcMicros> startFromMtime(const std::string& input, const Probe& p) {
  struct stat st {};
  // Takes the input's own path, not the copy of a stream, whose modification time says nothing of
  // the recording. Without a known length the duration cannot be taken off, so there is no answer.
  if (input == "-" || !p.lengthKnown || p.fileRate == 0 || ::stat(input.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  const UtcMicros modified = static_cast<UtcMicros>(st.st_mtim.tv_sec) * 1'000'000 + st.st_mtim.tv_nsec / 1000;
  // 480000 frames at 48000 Hz make 10,000,000 microseconds, so a file last changed at 12:00:10
  // began at 12:00:00.
  const auto duration = static_cast<UtcMicros>(std::llrint(static_cast<double>(p.frames) * 1e6 / p.fileRate));
  return modified - duration;
}

}  // namespace

// The defaults and limits in this text are written by hand and not taken from the constants, so a
// change to an option or its range has to be made here as well.
std::string RenderHelpText() {
  return R"(Usage: vorblin-render [OPTION]... FILE...
Shows recorded audio files the way Vorblin shows live sound: every block of 512
samples goes through the same analysis, and the spectrogram gets one row per
1024 samples, painted as the live window paints it.

Outputs (at least one; pictures as .png or .bmp, chosen by the extension):
  --view PATH        the 259 x 229 spectrogram as the live window shows it after
                     the recording was played into it from the start
  --strip PATH       the whole recording as one picture, 259 pixels wide, one row
                     per 1024 samples from top to bottom, without wrap or cursor
  --csv PATH         one line per block: index, start time in seconds and the
                     magnitudes of bins 1 to 511 (header: their frequencies in Hz)
  --bands PATH       band levels in dB, one line per --interval: file, colony,
                     utc, time_s, blocks and one column per band; without
                     --out-dir one file for all FILEs, rows in time order
  --timeline PATH    one PNG for all FILEs: time runs down a clock axis, one row
                     per --interval, grey where nothing was recorded

Options:
  --sensitivity S    gain of the spectrogram, 0.1 to 20.0 (default 0.5)
  --label TEXT       the colony label: stamped onto the view, written to the
                     bands' colony column and the timeline's header
  --channel N        analyse channel N of the file (default 1)
  --interval SECONDS length of a band row and of a timeline row (default 1)
  --band NAME=LOW-HIGH  a band of LOW <= f < HIGH Hz (repeatable); replaces the
                     default bands ventilation 50-190, hum 190-300,
                     piping 300-600, high 600-2000 and total 50-2000
  --resample RATE    convert the input to RATE Hz (1000 to 384000) first; at
                     8000 the view spans 0-1 kHz, at 16000 0-2 kHz
  --strip-rows N     split --strip into pages PATH-1.png, PATH-2.png, ... of at
                     most N rows (viewers and ImageMagick refuse tall images)
  --start TIME       the recording's start, RFC 3339 (one FILE only)
  --name-time PATTERN  read start times from file names: %Y %y %m %d %H %M %S,
                     * for any text; the whole name must match, extension
                     included (repeatable; tried before the built-in ones)
  --start-from mtime  as the last source of start times, the file's
                     modification time less its duration
  --tz ZONE          time zone of names and bext times (default the system's)
  --out-dir DIR      write the outputs of every FILE into the folder DIR (made
                     when missing); the values of --view, --strip, --csv and
                     --bands are then suffixes added to each FILE's name
                     without its extension:
                     --out-dir out --view .view.png writes out/hive.view.png
  --jobs N           render N files at a time (default: the number of cores)
  --update           skip a FILE whose outputs all exist and are newer than it
  --verbose          say, per FILE, where its start time came from
  --quiet            no progress bar
  --help             show this help and exit
  --version          show the version and exit

Start times come from --start, a VORBLIN_START tag, a GUANO Timestamp, an
AudioMoth comment, a bext date and time, the file name, then --start-from.
A FILE of '-' is standard input; it, pipes and FIFOs are read once.

Several FILEs need --out-dir for --view, --strip and --csv. A FILE with
fewer than 512 samples is an error; with fewer than 1024 it gives no spectrogram
row (the view stays empty and --strip fails). Outputs appear whole or not at
all; an input file is never overwritten. With --timeline, a FILE without a
known start time is an error; the others still go in.

Exit status: 0 if all went well, 1 if some FILE failed (the others are still
rendered), 2 if the command line is wrong (nothing is rendered), 3 if every
FILE was rendered but some was damaged and read only in part.
)";
}

namespace {

// Everything the command line decides before the first input is rendered.
struct RunPlan {
  CommandLine cl;
  RenderSettings settings;
  std::vector<Job> jobs;
  // hardware_concurrency() may return 0 when the number of cores is unknown, hence the lower bound
  // of 1. --jobs replaces this value.
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  QTimeZone zone;
  std::optional<UtcMicros> start;
  // 0 until probeInputs() meets the first input with a known start time, whose rate then holds for
  // the whole timeline.
  std::uint32_t timelineRate = 0;
  // Runs in step with jobs: entry i belongs to job i. Whatever drops a job must drop its total
  // too.
  std::vector<std::int64_t> totals;  // frames per job, for the progress bar
  bool oneBandsFile = false;         // --bands gathers the rows of several inputs
};

// The options' values, each checked; throws UsageError or SummaryUsageError.
void readOptions(RunPlan& r) {
  // Needs nothing but cl and opens no input, so a bad value is reported before a stream is read or
  // a header probed. Options not given leave the defaults of RenderSettings in place.
  const CommandLine& cl = r.cl;
  RenderSettings& settings = r.settings;
  if (cl.sensitivity) {
    const auto s = ParseSensitivity(*cl.sensitivity);
    if (!s) throw UsageError("--sensitivity: '" + *cl.sensitivity + "' is not a number from 0.1 to 20.0");
    settings.sensitivity = *s;
  }
  if (cl.channel) settings.channel = parseChannel(*cl.channel);
  if (cl.label) {
    settings.label = QString::fromLocal8Bit(cl.label->c_str());
    // The limit counts the UTF-16 units of the converted text, not the bytes typed, so a label
    // with accented letters may be longer than 255 bytes.
    if (settings.label->size() > kMaxLabelLength) throw UsageError("--label: longer than 255 characters");
  }
  if (cl.jobs) r.threads = parseJobs(*cl.jobs);
  if (cl.resample) settings.resampleRate = parseResample(*cl.resample);
  if (cl.interval) settings.intervalSeconds = ParseIntervalSeconds(*cl.interval);
  if (!cl.band.empty()) settings.bands = ParseBands(cl.band);
  // The patterns are used as text later, by FindStartTime(). Checking them here reports a bad one
  // even if no input would get as far as the file names.
  for (const std::string& p : cl.nameTime) CheckNamePattern(p);
  if (cl.stripRows) {
    int n = 0;
    const std::string& t = *cl.stripRows;
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (t.empty() || ec != std::errc() || ptr != t.data() + t.size() || n < 1 || n > kMaxStripRows)
      throw UsageError("--strip-rows: '" + t + "' is not a number of rows from 1 to " + std::to_string(kMaxStripRows));
    if (!cl.strip) throw UsageError("--strip-rows needs --strip");
    settings.stripPageRows = n;
  }
  if (cl.startFrom && *cl.startFrom != "mtime")
    throw UsageError("--start-from: '" + *cl.startFrom + "' is not a source of start times (only 'mtime')");
  r.zone = ParseTimeZone(cl.tz.value_or(""));
  if (cl.start) {
    r.start = ParseRfc3339(*cl.start);
    if (!r.start)
      throw UsageError("--start: '" + *cl.start + "' is not an RFC 3339 time such as 2021-08-17T09:15:00+02:00");
  }
}

// Stream inputs are read once, into a copy, before anything else reads them.
void spoolStreams(std::vector<Job>& jobs) {
  // A failed copy is noted in the job rather than thrown, so one bad stream does not stop the
  // other inputs.
  for (Job& job : jobs) {
    try {
      job.spooled = SpoolIfStream(job.input);
    } catch (const ReadError& e) {
      job.failure = e.what();
    }
  }
}

// The headers: rates for the band check and the timeline, start times.
void probeInputs(RunPlan& r, std::ostream& out) {
  // Goes through the jobs in input order, which matters for the timeline: the first input with a
  // start time sets the rate the later ones must match. It also adds one entry to totals for each
  // job.
  const CommandLine& cl = r.cl;
  for (Job& job : r.jobs) {
    const ReadingInput reading(job.input);
    // A job whose copy failed gets an empty Probe, since there is nothing to read.
    const Probe p = job.failure ? Probe{} : probe(job.readPath(), r.settings.resampleRate);
    // This has to come before the skip below, or totals would fall out of step with jobs.
    r.totals.push_back(p.frames);
    if (!p.readable) continue;
    if (cl.bands) {
      try {
        // Bands that do not suit the rate are treated as an error in the command line: they stop
        // the whole run, not just this input.
        CheckBandsAt(r.settings.bands, p.rate);
      } catch (const SummaryUsageError& e) {
        // The default bands lie below 2 kHz; a high rate leaves them too few bins.
        const std::string hint = p.rate > 48000 ? " (use --resample 48000)" : "";
        throw UsageError(job.input + ": " + e.what() + hint);
      }
    }
    StartClues clues = p.clues;
    if (cl.startFrom) clues.fromMtime = startFromMtime(job.input, p);
    job.start = FindStartTime(r.start, clues, job.input, cl.nameTime, r.zone);
    if (cl.verbose) {
      if (job.start.utc)
        out << job.input << ": start " << FormatUtc(*job.start.utc) << " from " << job.start.detail << "\n";
      else out << job.input << ": start time unknown" << NamePatternHint(cl.nameTime) << "\n";
    }
    if (cl.timeline) {
      if (!job.start.utc) {
        job.failure = "no start time known for --timeline (give --start, --name-time or --start-from mtime)" +
                      NamePatternHint(cl.nameTime);
      } else if (r.timelineRate == 0) {
        // If the first input has 48000 Hz, a later one at 44100 Hz fails. With --resample every
        // probed rate is the target rate, so they agree.
        r.timelineRate = p.rate;
      } else if (p.rate != r.timelineRate) {
        job.failure = "sample rate " + std::to_string(p.rate) + " Hz differs from the timeline's " +
                      std::to_string(r.timelineRate) + " Hz (use --resample)";
      }
    }
  }
}

// --update: a FILE whose outputs are all there and newer than it is
// skipped; the timeline, made from all FILEs, is up to date only when it is
// newer than every one of them.
void skipUpToDate(RunPlan& r, std::ostream& out) {
  // Runs after probeInputs(), so the start times and the totals are already there. Dropped jobs
  // leave both lists and do not appear in the reports or the progress bar.
  const CommandLine& cl = r.cl;
  bool timelineFresh = false;
  if (cl.timeline) {
    const auto t = modified(*cl.timeline);
    timelineFresh = t.has_value();
    for (const Job& job : r.jobs) {
      const auto in = modified(job.input);
      // Newer is meant strictly: an output with the same time as the input counts as out of date.
      // One unreadable time or one newer input is enough to make the timeline stale.
      if (!t || !in || !(*t > *in)) timelineFresh = false;
    }
  }
  std::vector<Job> kept;
  std::vector<std::int64_t> keptTotals;
  for (std::size_t i = 0; i < r.jobs.size(); ++i) {
    Job& job = r.jobs[i];
    const auto in = modified(job.input);
    // Starts from whether the input's time is known; each output below can only turn it to false.
    bool fresh = in.has_value();
    // Tells whether the job has outputs of its own. Without this, a job with none would pass as
    // fresh, as no output would have been checked.
    bool any = false;
    // A strip in pages is there when its first page is.
    const std::string strip = r.settings.stripPageRows && !job.outputs.strip.empty()
                                  ? StripPageName(job.outputs.strip, 1)
                                  : job.outputs.strip;
    const std::string* outputs[] = {&job.outputs.view, &strip, &job.outputs.csv, &job.outputs.bands};
    for (const std::string* o : outputs) {
      if (o->empty()) continue;
      any = true;
      const auto t = modified(*o);
      if (!t || !in || !(*t > *in)) fresh = false;
    }
    if (fresh && any) {
      // The files of this input are current but the timeline is not. It has to be read again for
      // its timeline rows, while its own outputs are left as they are.
      if (cl.timeline && !timelineFresh) {
        job.forTimelineOnly = true;
      } else {
        if (cl.verbose) out << job.input << ": up to date, skipped\n";
        continue;
      }
    } else if (!any && cl.timeline && timelineFresh && !r.oneBandsFile) {
      if (cl.verbose) out << job.input << ": up to date, skipped\n";
      continue;
    }
    // The job is moved out, so nothing may use it after this; its total goes along to keep both
    // lists in step.
    kept.push_back(std::move(job));
    keptTotals.push_back(r.totals[i]);
  }
  r.jobs = std::move(kept);
  r.totals = std::move(keptTotals);
}

// The whole plan; throws UsageError or SummaryUsageError.
void makePlan(RunPlan& r, std::ostream& out) {
  // The order matters. Probing needs the rate and bands from the options, and streams must be
  // copied before probing reads them several times. The age check needs the final list of outputs.
  readOptions(r);
  r.jobs = plan(r.cl);
  // The same condition as in plan(), which leaves the bands path of the first job empty in this
  // case. The two have to change together, or the rows would go nowhere or be written twice.
  r.oneBandsFile = r.cl.bands && !r.cl.outDir && r.cl.inputs.size() > 1;
  spoolStreams(r.jobs);
  probeInputs(r, out);
  if (r.cl.update) skipUpToDate(r, out);
  // The folder is made last, so a command line refused by an earlier step leaves no empty folder
  // behind.
  if (r.cl.outDir) {
    std::error_code e;
    std::filesystem::create_directories(*r.cl.outDir, e);
    if (e) throw UsageError("--out-dir: cannot make '" + *r.cl.outDir + "': " + e.message());
  }
}

// What one task leaves behind. The timeline rows are freed once they are merged, while the band
// lines stay until the shared file is written after the last job.
struct JobResult {
  std::optional<std::string> error;
  RenderReport report;
  std::unique_ptr<TimelineRows> rows;
  std::vector<BandLine> bandLines;  // for the one bands file of all inputs
};

// The lines one finished input adds to stderr.
std::string messagesOf(const Job& job, const JobResult& r) {
  const std::string prefix = std::string(kProgram) + ": " + job.input + ": ";
  // An error stands alone, with no warnings after it. Without an error there can be several
  // warnings, or an empty text when there is nothing to say.
  if (r.error) return prefix + *r.error + "\n";
  std::string text;
  if (!r.report.headerWarning.empty()) text += prefix + "warning: " + r.report.headerWarning + "\n";
  if (r.report.nonFiniteSamples > 0)
    text += prefix + "warning: " + std::to_string(r.report.nonFiniteSamples) +
            " samples are NaN or infinite (read as 0 or as full scale)\n";
  if (!r.report.damage.empty())
    text += prefix + "warning: read only in part, the outputs hold what could be read: " + r.report.damage + "\n";
  return text;
}

// The rows of every input in one file, in time order (rows without a time
// after them, in the order of the inputs); written whole or not at all.
void writeOneBandsFile(const std::string& path, const std::vector<Band>& bands, std::vector<JobResult>& results) {
  // Only pointers are sorted, which spares copying the text of each row; results must not change
  // while they are in use.
  std::vector<const BandLine*> lines;
  for (const JobResult& r : results)
    for (const BandLine& l : r.bandLines) lines.push_back(&l);
  // Rows with equal times, and rows without a time, compare as equal, and the stable sort keeps
  // them in input order. Rows at 10 s, without a time and at 5 s come out as 5 s, 10 s and the one
  // without a time.
  std::stable_sort(lines.begin(), lines.end(), [](const BandLine* a, const BandLine* b) {
    if (a->utc && b->utc) return *a->utc < *b->utc;
    return a->utc.has_value() && !b->utc.has_value();
  });
  PendingOutput out(path);
  std::string text = BandsCsvHeader(bands);
  for (const BandLine* l : lines) {
    text += l->text;
    // The text goes out in pieces of about 64 KiB, so it is not all held a second time in memory.
    // The write after the loop takes the rest.
    if (text.size() >= (1u << 16)) {
      WriteAll(out.fd(), text.data(), text.size());
      text.clear();
    }
  }
  WriteAll(out.fd(), text.data(), text.size());
  out.commit();
}

void writeTimeline(const RunPlan& r, const TimelineRows& rows, std::int64_t rowMicros) {
  // Happens when no input gave any rows, for example because all of them failed. There would be no
  // first or last row to paint between.
  if (rows.empty()) throw RenderError("no FILE with a known start time went into it");
  TimelineSettings ts;
  ts.sampleRate = r.timelineRate;
  ts.sensitivity = r.settings.sensitivity;
  ts.rowMicros = rowMicros;
  ts.label = r.settings.label.value_or(QString());
  ts.zone = r.zone;
  SaveTimelinePng(PaintTimeline(rows, ts, rows.firstRow(), rows.lastRow()), *r.cl.timeline);
}

// Renders every job, reports each in the order of the inputs and writes the
// outputs made from all of them. Returns the exit status.
int renderAll(RunPlan& r, std::ostream& err, bool errIsTerminal) {
  // Two functions share the work: task renders one job and touches only that job's slot, and
  // report takes the finished slots in input order. The exit status and the merged timeline are
  // built up in report.
  const CommandLine& cl = r.cl;
  const std::int64_t rowMicros = TimelineRowMicros(r.settings.intervalSeconds);
  // Given its full size before any task starts, because the tasks hold references into it and it
  // must not move.
  std::vector<JobResult> results(r.jobs.size());
  std::unique_ptr<BatchProgress> bar;
  if (errIsTerminal && !cl.quiet) bar = std::make_unique<BatchProgress>(err, r.totals);

  const auto task = [&](std::size_t i) {
    const Job& job = r.jobs[i];
    JobResult& res = results[i];
    if (job.failure) {
      res.error = *job.failure;
      return;
    }
    RenderOutputs outputs = job.outputs;
    // This has to come before the two destinations below are set, as it empties the whole struct.
    // It keeps files that are up to date from being written again.
    if (job.forTimelineOnly) outputs = {};
    if (r.oneBandsFile) outputs.bandLines = &res.bandLines;
    if (cl.timeline) {
      res.rows = std::make_unique<TimelineRows>(rowMicros);
      outputs.timeline = res.rows.get();
    }
    const ReadingInput reading(job.input);
    // A copy for each job, since the start time and file name differ and other threads read the
    // shared settings.
    RenderSettings s = r.settings;
    s.start = job.start.utc;
    // The name comes from the input as given, so the copy of a stream does not show up under its
    // own path.
    s.fileName = job.input == "-" ? "-" : baseName(job.input);
    try {
      if (bar)
        res.report =
            RenderFile(job.readPath(), outputs, s, [&](std::int64_t done, std::int64_t) { bar->update(i, done); });
      else res.report = RenderFile(job.readPath(), outputs, s);
    } catch (const std::exception& e) {
      res.error = e.what();
      res.rows.reset();
      res.bandLines.clear();
    }
    if (bar) bar->finished();
  };

  bool failed = false, partly = false;
  std::unique_ptr<TimelineRows> timeline;
  if (cl.timeline) timeline = std::make_unique<TimelineRows>(rowMicros);
  // Changes failed, partly and the merged timeline without a lock, so it must run for one job at a
  // time.
  const auto report = [&](std::size_t i) {
    JobResult& res = results[i];
    failed = failed || res.error.has_value();
    partly = partly || (!res.error && !res.report.damage.empty());
    const std::string text = messagesOf(r.jobs[i], res);
    if (!text.empty()) {
      if (bar) bar->print(text);
      else err << text;
    }
    // Rows are added in the order of the FILEs, whatever thread made them.
    if (timeline && res.rows && !res.error) timeline->merge(*res.rows);
    // The rows are no longer needed once merged; freeing them here keeps memory from growing with
    // the number of inputs.
    res.rows.reset();
  };
  RunTasksInOrder(r.jobs.size(), r.threads, task, report);
  // Removes the bar from the terminal before the messages below, which go to err directly.
  bar.reset();

  if (r.oneBandsFile) {
    // An error here is reported and the run goes on, so the timeline still gets its turn.
    try {
      writeOneBandsFile(*cl.bands, r.settings.bands, results);
    } catch (const std::exception& e) {
      err << kProgram << ": " << e.what() << "\n";
      failed = true;
    }
  }
  if (cl.timeline) {
    try {
      writeTimeline(r, *timeline, rowMicros);
    } catch (const std::exception& e) {
      err << kProgram << ": " << *cl.timeline << ": " << e.what() << "\n";
      failed = true;
    }
  }
  // A failed input outweighs a damaged one: with one of each, the status is kExitInputFailed.
  return failed ? kExitInputFailed : partly ? kExitPartlyRead : kExitOk;
}

}  // namespace

// The arguments are parsed in full before --help or --version is looked at, so an unknown option
// is an error even beside them. If both are given, --help wins.
int RunRender(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool errIsTerminal) {
  RunPlan r;
  try {
    r.cl = parse(args);
    if (r.cl.help) {
      out << RenderHelpText();
      return kExitOk;
    }
    if (r.cl.version) {
      out << kProgram << " " << VORBLIN_VERSION << "\n";
      return kExitOk;
    }
    makePlan(r, out);
  } catch (const UsageError& e) {
    err << kProgram << ": " << e.what() << "\nTry '" << kProgram << " --help' for more information.\n";
    return kExitUsage;
  } catch (const SummaryUsageError& e) {
    err << kProgram << ": " << e.what() << "\nTry '" << kProgram << " --help' for more information.\n";
    return kExitUsage;
  }
  return renderAll(r, err, errIsTerminal);
}

}  // namespace vorblin
