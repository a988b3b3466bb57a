#pragma once
// The axis scales beside the spectrogram: the time scale (a short tick at
// every whole second of rows) and the frequency scale (a short tick every
// 250 Hz, a longer numbered one every 250, 500 or 1000 Hz by rate band). Each
// starts from a fresh white picture, so nothing of an earlier rate remains.
//
// Sampling rate 0: no tick has a position, so both scales are left as their
// fresh white picture.

#include <cstdint>

#include "platform/surface.h"

namespace vorblin {

inline constexpr int kTimeScaleWidth = 8, kFrequencyScaleWidth = 265, kFrequencyScaleHeight = 16;

void DrawTimeScale(Surface& imgScaleY, uint32_t SampleRate);      // empties the picture first
void DrawFrequencyScale(Surface& imgScale, uint32_t SampleRate);  // empties the picture first

}  // namespace vorblin
