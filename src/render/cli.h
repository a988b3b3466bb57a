#pragma once
// The command line of vorblin-render: options, checks, the loop over the
// input files, messages and the exit status.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "values/command_values.h"

namespace vorblin {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitInputFailed = 1;  // some input could not be rendered; the others were
inline constexpr int kExitUsage = 2;        // bad command line; nothing was rendered
inline constexpr int kExitPartlyRead = 3;   // all rendered, but some input was damaged and read only in part

// The value of --sensitivity: ParseSensitivity of the shared command-line
// values (the float nearest to the decimal text, as the live value, scroll
// position / 10, is the float nearest to a tenth).

// The text that --help prints.
std::string RenderHelpText();

// Runs the tool on `args` (without the program name). --help and --version
// print to `out`; errors, one line each as "vorblin-render: FILE: reason",
// and the progress bar (only when `errIsTerminal`) go to `err`.
int RunRender(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool errIsTerminal);

}  // namespace vorblin
