#include "render/cli.h"

#include <sys/stat.h>

#include <QString>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>

#include "render/render.h"
#include "vorblin_version.h"

namespace vorblin {
namespace {

constexpr const char* kProgram = "vorblin-render";
constexpr int kMaxLabelLength = 255;  // what the label prompt's field takes

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CommandLine {
  std::optional<std::string> view, strip, csv, outDir, sensitivity, channel, label;
  bool quiet = false, help = false, version = false;
  std::vector<std::string> inputs;
};

CommandLine parse(const std::vector<std::string>& args) {
  CommandLine cl;
  const std::map<std::string, std::optional<std::string> CommandLine::*> valued = {
      {"--view", &CommandLine::view},       {"--strip", &CommandLine::strip},
      {"--csv", &CommandLine::csv},         {"--out-dir", &CommandLine::outDir},
      {"--sensitivity", &CommandLine::sensitivity}, {"--channel", &CommandLine::channel},
      {"--label", &CommandLine::label},
  };
  const std::map<std::string, bool CommandLine::*> flags = {
      {"--quiet", &CommandLine::quiet}, {"--help", &CommandLine::help}, {"--version", &CommandLine::version}};

  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      cl.inputs.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    const std::size_t eq = a.find('=');
    const std::string name = a.substr(0, eq);
    if (auto f = flags.find(name); f != flags.end()) {
      if (eq != std::string::npos) throw UsageError("option '" + name + "' takes no value");
      cl.*(f->second) = true;
      continue;
    }
    auto v = valued.find(name);
    if (v == valued.end()) throw UsageError("unknown option '" + name + "'");
    std::string value;
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
    } else {
      if (i + 1 >= args.size()) throw UsageError("option '" + name + "' needs a value");
      value = args[++i];
    }
    if ((cl.*(v->second)).has_value()) throw UsageError("option '" + name + "' given twice");
    cl.*(v->second) = value;
  }
  return cl;
}

int parseChannel(const std::string& text) {
  int n = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc() || ptr != end || n < 1)
    throw UsageError("--channel: '" + text + "' is not a channel number (1, 2, ...)");
  return n - 1;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  std::error_code ea, eb;
  const auto ca = std::filesystem::weakly_canonical(a, ea), cb = std::filesystem::weakly_canonical(b, eb);
  return !ea && !eb && ca == cb;
}

struct Job {
  std::string input;
  RenderOutputs outputs;
};

void checkPicturePath(const char* option, const std::string& path) {
  if (!PictureFormatFor(path))
    throw UsageError(std::string(option) + ": '" + path + "' must end in .png or .bmp");
}

std::vector<Job> plan(const CommandLine& cl) {
  if (cl.inputs.empty()) throw UsageError("no input file");
  if (!cl.view && !cl.strip && !cl.csv) throw UsageError("nothing to write: give --view, --strip or --csv");
  if (cl.view) checkPicturePath("--view", *cl.view);
  if (cl.strip) checkPicturePath("--strip", *cl.strip);

  std::vector<Job> jobs;
  if (!cl.outDir) {
    if (cl.inputs.size() > 1) throw UsageError("several input files need --out-dir");
    jobs.push_back({cl.inputs[0], {cl.view.value_or(""), cl.strip.value_or(""), cl.csv.value_or("")}});
  } else {
    struct stat st {};
    if (::stat(cl.outDir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw UsageError("--out-dir: '" + *cl.outDir + "' is not a folder");
    for (const auto* suffix : {&cl.view, &cl.strip, &cl.csv})
      if (*suffix && (suffix->value().empty() || suffix->value().find('/') != std::string::npos))
        throw UsageError("with --out-dir, '" + suffix->value() + "' must be a file name suffix such as .view.png");
    std::string dir = *cl.outDir;
    if (dir.back() != '/') dir += '/';
    for (const std::string& input : cl.inputs) {
      const std::string stem = std::filesystem::path(input).stem().string();
      auto name = [&](const std::optional<std::string>& suffix) { return suffix ? dir + stem + *suffix : std::string(); };
      jobs.push_back({input, {name(cl.view), name(cl.strip), name(cl.csv)}});
    }
  }

  // No two outputs may be the same file, and no output may be an input.
  std::vector<std::pair<std::string, const std::string*>> all;  // output, its input
  for (const Job& j : jobs)
    for (const std::string* o : {&j.outputs.view, &j.outputs.strip, &j.outputs.csv})
      if (!o->empty()) all.push_back({*o, &j.input});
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

// A one-line bar on a terminal, drawn only for inputs that take a while and
// redrawn a few times a second; removed when the input is done.
class ProgressBar {
 public:
  ProgressBar(std::ostream& err, std::string name) : err_(err), name_(std::move(name)), start_(Clock::now()) {}
  ~ProgressBar() {
    if (shown_) err_ << "\r\033[K" << std::flush;
  }
  void update(std::int64_t done, std::int64_t total) {
    const auto now = Clock::now();
    if (now - start_ < std::chrono::milliseconds(300) || now - last_ < std::chrono::milliseconds(100) || total <= 0)
      return;
    last_ = now;
    shown_ = true;
    const double f = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(f * kWidth);
    err_ << '\r' << name_ << " [" << std::string(static_cast<std::size_t>(filled), '#')
         << std::string(static_cast<std::size_t>(kWidth - filled), '.') << "] " << static_cast<int>(f * 100) << "%"
         << std::flush;
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::ostream& err_;
  std::string name_;
  Clock::time_point start_, last_{};
  bool shown_ = false;
};

}  // namespace

std::optional<float> ParseSensitivity(const std::string& text) {
  float s = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, s);
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(s) || s < 0.1f || s > 20.0f)
    return std::nullopt;
  return s;
}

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

Options:
  --sensitivity S    gain of the spectrogram, 0.1 to 20.0 (default 0.5)
  --label TEXT       stamp TEXT onto the view as the colony label
  --channel N        analyse channel N of the file (default 1)
  --out-dir DIR      write the outputs of every FILE into the folder DIR; the
                     values of --view, --strip and --csv are then suffixes added
                     to each FILE's name without its extension:
                     --out-dir out --view .view.png writes out/hive.view.png
  --quiet            no progress bar
  --help             show this help and exit
  --version          show the version and exit

Several FILEs need --out-dir. A FILE with fewer than 512 samples is an error; with
fewer than 1024 it gives no spectrogram row (the view stays empty and --strip
fails). Outputs appear whole or not at all; an input file is never overwritten.

Exit status: 0 if all went well, 1 if some FILE failed (the others are still
rendered), 2 if the command line is wrong (nothing is rendered).
)";
}

int RunRender(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool errIsTerminal) {
  CommandLine cl;
  RenderSettings settings;
  std::vector<Job> jobs;
  try {
    cl = parse(args);
    if (cl.help) {
      out << RenderHelpText();
      return kExitOk;
    }
    if (cl.version) {
      out << kProgram << " " << VORBLIN_VERSION << "\n";
      return kExitOk;
    }
    if (cl.sensitivity) {
      const auto s = ParseSensitivity(*cl.sensitivity);
      if (!s) throw UsageError("--sensitivity: '" + *cl.sensitivity + "' is not a number from 0.1 to 20.0");
      settings.sensitivity = *s;
    }
    if (cl.channel) settings.channel = parseChannel(*cl.channel);
    if (cl.label) {
      settings.label = QString::fromLocal8Bit(cl.label->c_str());
      if (settings.label->size() > kMaxLabelLength) throw UsageError("--label: longer than 255 characters");
    }
    jobs = plan(cl);
  } catch (const UsageError& e) {
    err << kProgram << ": " << e.what() << "\nTry '" << kProgram << " --help' for more information.\n";
    return kExitUsage;
  }

  int status = kExitOk;
  for (const Job& job : jobs) {
    try {
      if (errIsTerminal && !cl.quiet) {
        ProgressBar bar(err, std::filesystem::path(job.input).filename().string());
        RenderFile(job.input, job.outputs, settings,
                   [&](std::int64_t done, std::int64_t total) { bar.update(done, total); });
      } else {
        RenderFile(job.input, job.outputs, settings);
      }
    } catch (const RenderError& e) {
      err << kProgram << ": " << job.input << ": " << e.what() << "\n";
      status = kExitInputFailed;
    }
  }
  return status;
}

}  // namespace vorblin
