#pragma once
// The configuration files and command lines of the programs that run as
// services (vorblin-monitor, vorblin-publish): one reader, one set of rules.
//
// A configuration file holds the command line's options, one per line
// ("--out /var/lib/vorblin", "out /var/lib/vorblin" or "out = /var/lib/vorblin");
// blank lines and lines starting with '#' are ignored, a UTF-8 byte-order
// mark is skipped. It is a regular file of at most 64 KiB: a folder, a
// device or a runaway file is no configuration, and reading one must not
// take the memory.

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vorblin {

inline constexpr std::size_t kMaxOptionFileBytes = 64 * 1024;

struct OptionLine {
  int number = 0;     // the line's number in the file, from 1
  std::string name;   // without "--"
  std::string value;  // trimmed; empty when the line gives none
};

// The option lines of the file at `path`, or nothing with the one-line
// reason in *error ("--config 'PATH': ...").
std::optional<std::vector<OptionLine>> ReadOptionFile(const std::string& path, std::string* error);

// The names a program takes: those that take a value and the flags.
struct OptionNames {
  std::set<std::string> withValue;
  std::set<std::string> flags;
};

// Applies one option; false, with the reason already kept by the caller,
// stops the walk.
using ApplyOption = std::function<bool(const std::string& name, const std::string& value)>;

// Walks a command line ("--name value", "--name=value", "--flag"), calling
// `apply` for each option (a flag with an empty value). False, with the
// reason in *error when the walk itself found it (an unknown option, a
// missing value), when something was wrong.
bool WalkCommandLine(const std::vector<std::string>& args, const OptionNames& names, const ApplyOption& apply,
                     std::string* error);

// Walks the lines of a configuration file: a name that is not an option,
// a value missing or a flag given one is refused with "PATH:LINE: ..." in
// *error; so is every name in `commandLineOnly` (options such as --help or
// --list-devices, which would end a service at once). An error that
// `apply` keeps in *error gets the same "PATH:LINE: " in front.
bool WalkOptionFile(const std::string& path, const std::vector<OptionLine>& lines, const OptionNames& names,
                    const std::set<std::string>& commandLineOnly, const ApplyOption& apply, std::string* error);

std::string TrimSpace(const std::string& s);

}  // namespace vorblin
