#pragma once
// The monitor program as a whole: options, checks, recovery of leftovers,
// the capture and writer, signals, and the exit status. Needs a running
// Q(Core|Gui)Application on the calling thread.

#include <iosfwd>
#include <string>
#include <vector>

namespace vorblin::monitor {

// Runs until SIGTERM or SIGINT (or, with --help, --version, --list-devices,
// at once). Log lines go to `err`.
int RunMonitor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vorblin::monitor
