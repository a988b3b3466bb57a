#pragma once
// The program's own error type.

#include <stdexcept>

namespace vorblin {

// An error that escapes an event handler and is shown in the application's
// error box (see ErrorGuard); what() is the text shown.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vorblin
