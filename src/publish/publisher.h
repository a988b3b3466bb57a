#pragma once
// vorblin-publish's run: options, the destinations' checks, their threads,
// and the stop on SIGTERM or SIGINT.

#include <ostream>
#include <string>
#include <vector>

namespace vorblin::publish {

// Returns the exit status.
int RunPublish(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vorblin::publish
