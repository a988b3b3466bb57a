#pragma once
// Inside the capture subsystem: what the system device needs to know of the
// PulseAudio device beyond the device operations.

#include "capture/wave_in.h"

namespace vorblin {

// True when `device` is a PulseAudio device whose last attempt to reach the
// server found one that takes connections but does not answer (stopped, or
// stuck). Other sound libraries that reach PulseAudio through ALSA's pulse
// plugin would then wait for it without a time limit, so they are not tried.
bool pulseServerUnresponsive(WaveInDevice& device);

}  // namespace vorblin
