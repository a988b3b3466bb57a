#include "display/scales.h"

#include <QString>
#include <algorithm>
#include <cstdint>

#include "analysis/extended.h"

namespace vorblin {

namespace {

constexpr int kTimeTicks = 101;      // 0 .. 100 seconds
constexpr int kFrequencyTicks = 49;  // 0 .. 48 steps
constexpr int kScaleOffset = 8;      // scale column of spectrogram column 0

struct Band {
  std::int64_t positionFactor;  // 2048 x step
  int step;                     // Hz between numbered ticks
};

Band bandFor(uint32_t SampleRate) {
  if (SampleRate < 20000) return {512000, 250};
  if (SampleRate < 30000) return {1024000, 500};
  return {2048000, 1000};
}

// round(factor * i / SampleRate): the product is exact, the quotient real.
int tickColumn(std::int64_t factor, int i, uint32_t SampleRate) {
  const std::int64_t d = roundToInt64(static_cast<long double>(factor * i) / SampleRate);
  return static_cast<int>(std::min<std::int64_t>(d, INT32_MAX - kScaleOffset));
}

}  // namespace

void DrawTimeScale(Surface& imgScaleY, uint32_t SampleRate) {
  imgScaleY.reset();
  imgScaleY.setPenColour(kBlack);
  imgScaleY.setFontColour(kBlack);
  if (SampleRate == 0) return;
  // Seconds per row first, then rows per tick, both rounded to 64 bits:
  // this order decides where the ticks that lie on a half land.
  const Extended q = Extended::fromInt(1024) / Extended::fromInt(SampleRate);
  for (int i = 0; i < kTimeTicks; ++i) {
    const auto y = static_cast<int>((Extended::fromInt(i) / q).roundToInt64());
    imgScaleY.moveTo(4, y);
    imgScaleY.lineTo(8, y);
  }
}

void DrawFrequencyScale(Surface& imgScale, uint32_t SampleRate) {
  imgScale.reset();
  imgScale.setPenColour(kBlack);
  imgScale.setFontColour(kBlack);
  if (SampleRate == 0) return;

  for (int i = 0; i < kFrequencyTicks; ++i) {
    const int x = tickColumn(512000, i, SampleRate) + kScaleOffset;
    imgScale.moveTo(x, 0);
    imgScale.lineTo(x, 2);
  }

  const Band band = bandFor(SampleRate);
  for (int i = 0; i < kFrequencyTicks; ++i) {
    const int d = tickColumn(band.positionFactor, i, SampleRate);
    imgScale.moveTo(d + kScaleOffset, 0);
    imgScale.lineTo(d + kScaleOffset, 6);
    // Black on the white brush of the fresh picture; the cell covers the
    // lower rows of its own tick.
    imgScale.textOut(d + 4, 4, QString::number(band.step * i));
  }
}

}  // namespace vorblin
