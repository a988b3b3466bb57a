/*
 * Reads option files and walks their lines or a command line, handing each accepted option to the
 * caller's callback. ReadOptionFile only splits the text into names and values; WalkOptionFile
 * later checks them against the program's option names. Both walks stop at the first error, so
 * options before it have already been applied.
 */
#include "values/option_file.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vorblin {

std::string TrimSpace(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::optional<std::vector<OptionLine>> ReadOptionFile(const std::string& path, std::string* error) {
  const auto fail = [&](const std::string& why) -> std::optional<std::vector<OptionLine>> {
    *error = "--config '" + path + "': " + why;
    return std::nullopt;
  };
  struct stat st {};
  // stat comes first because it gives a reason through errno and shows a folder, which a stream
  // might open without complaint.
  if (::stat(path.c_str(), &st) != 0) return fail(std::string("cannot be read: ") + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return fail("is a folder, not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot be read");
  // One byte more than the limit is asked for, so a file of exactly 65536 bytes passes and a
  // longer one shows itself without being read whole.
  std::string text(kMaxOptionFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // A file shorter than the buffer sets the eof and fail bits, which is normal here; only bad()
  // means a read error.
  if (in.bad()) return fail("cannot be read");
  if (text.size() > kMaxOptionFileBytes) return fail("larger than 64 KiB");
  // A byte-order mark, as some editors write at the start of UTF-8.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);

  std::vector<OptionLine> lines;
  std::istringstream stream(text);
  std::string line;
  int number = 0;
  while (std::getline(stream, line)) {
    // Counted before blank lines and comments are skipped, so that messages carry the line's true
    // number.
    ++number;
    line = TrimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    // "--name value", "name value" or "name = value".
    if (line.rfind("--", 0) == 0) line.erase(0, 2);
    std::size_t split = 0;
    while (split < line.size() && !std::isspace(static_cast<unsigned char>(line[split])) && line[split] != '=') ++split;
    OptionLine entry;
    entry.number = number;
    entry.name = line.substr(0, split);
    entry.value = TrimSpace(line.substr(split));
    // Only one '=' is removed: "out = /x" splits into "out" and "= /x", which becomes "/x", while
    // the value in "name a=b" keeps its '='.
    if (!entry.value.empty() && entry.value[0] == '=') entry.value = TrimSpace(entry.value.substr(1));
    lines.push_back(std::move(entry));
  }
  return lines;
}

bool WalkCommandLine(const std::vector<std::string>& args, const OptionNames& names, const ApplyOption& apply,
                     std::string* error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.rfind("--", 0) != 0 || arg.size() == 2) {
      *error = "unexpected argument '" + arg + "'";
      return false;
    }
    std::string name = arg.substr(2);
    // Being optional, it tells "--name=" (an empty value was given) from "--name" (the value is
    // the next argument).
    std::optional<std::string> value;
    // The first '=' splits, so "--a=b=c" gives the name "a" and the value "b=c".
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.erase(eq);
    }
    if (names.flags.count(name) != 0) {
      if (value) {
        *error = "--" + name + " takes no value";
        return false;
      }
      if (!apply(name, {})) return false;
    } else if (names.withValue.count(name) != 0) {
      if (!value) {
        if (i + 1 >= args.size()) {
          *error = "--" + name + " needs a value";
          return false;
        }
        // Taken as it stands, even if it begins with "--"; advancing i keeps it from being read as
        // an option.
        value = args[++i];
      }
      if (!apply(name, *value)) return false;
    } else {
      *error = "unknown option '--" + name + "' (see --help)";
      return false;
    }
  }
  return true;
}

bool WalkOptionFile(const std::string& path, const std::vector<OptionLine>& lines, const OptionNames& names,
                    const std::set<std::string>& commandLineOnly, const ApplyOption& apply, std::string* error) {
  for (const OptionLine& line : lines) {
    const std::string where = path + ":" + std::to_string(line.number) + ": ";
    const std::string& name = line.name;
    // Tested first, so that a name also listed in `names` is still refused here.
    if (commandLineOnly.count(name) != 0) {
      *error = where + "'" + name + "' belongs on the command line";
      return false;
    }
    if (names.flags.count(name) != 0) {
      if (!line.value.empty()) {
        *error = where + "'" + name + "' takes no value";
        return false;
      }
    } else if (names.withValue.count(name) == 0) {
      *error = where + "unknown option '" + name + "'";
      return false;
    } else if (line.value.empty()) {
      *error = where + "'" + name + "' needs a value";
      return false;
    }
    if (!apply(name, line.value)) {
      *error = where + *error;
      return false;
    }
  }
  return true;
}

}  // namespace vorblin
