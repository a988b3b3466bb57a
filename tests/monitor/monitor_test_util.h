#pragma once
// Helpers for the monitor's tests: reading back recordings and folders.

#include <dirent.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/block_analysis.h"

namespace vorblin::monitor::test_support {

// The share of a stretch's energy at `hz` (a Goertzel filter), 0..1.
inline double toneShare(const std::vector<Sample>& s, std::size_t from, std::size_t n, double hz, int rate) {
  const double w = 2 * M_PI * hz / rate;
  double s1 = 0, s2 = 0, energy = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    const double x = s[i];
    energy += x * x;
    const double s0 = x + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  return energy > 0 ? 2 * power / (static_cast<double>(n) * energy) : 0;
}

// Every sample of an audio file (first channel); `ok` false when it cannot be
// opened or its length is not what its header says.
inline std::vector<Sample> decode(const std::string& path, bool* ok = nullptr, int* rate = nullptr) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  std::vector<Sample> samples;
  if (ok) *ok = f != nullptr;
  if (f == nullptr) return samples;
  if (rate) *rate = info.samplerate;
  std::vector<short> chunk(4096 * static_cast<std::size_t>(info.channels));
  for (;;) {
    const sf_count_t n = sf_readf_short(f, chunk.data(), 4096);
    if (n <= 0) break;
    for (sf_count_t i = 0; i < n; ++i) samples.push_back(chunk[static_cast<std::size_t>(i * info.channels)]);
  }
  if (ok) *ok = static_cast<sf_count_t>(samples.size()) == info.frames && info.channels == 1;
  sf_close(f);
  return samples;
}

// The names in a folder (no "." entries unless `hidden`), sorted.
inline std::vector<std::string> listFolder(const std::string& folder, bool hidden = false) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (!hidden && name[0] == '.') continue;
      names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A sequence in which every sample differs from the ones around it, so any
// sample lost or doubled shows.
inline Sample patternSample(std::uint64_t i) {
  std::uint64_t x = i * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  return static_cast<Sample>(static_cast<std::uint16_t>(x >> 16));
}

}  // namespace vorblin::monitor::test_support
