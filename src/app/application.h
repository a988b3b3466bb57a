#pragma once
// The application's own title.

namespace vorblin {

// The caption of the application's error box.
inline constexpr const char* kApplicationTitle = "Tesmarok";

}  // namespace vorblin
