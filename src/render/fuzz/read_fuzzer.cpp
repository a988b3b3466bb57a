// libFuzzer target for the reading path of vorblin-render: any byte string is
// handed to libsndfile through virtual I/O and read block by block by the
// same AudioReader the tool uses. Built by scripts/fuzz (clang only).
//
// libsndfile comes from the system and carries no coverage instrumentation,
// so the outcomes it reports are fed back to libFuzzer as extra counters:
// which container and encoding it recognised, how many channels and blocks it
// delivered, and which error it gave. Inputs that reach new outcomes are
// kept, which steers the search through libsndfile's format parsers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "render/audio_reader.h"

namespace {

constexpr std::size_t kCounters = 4096;
__attribute__((used, section("__libfuzzer_extra_counters"))) std::uint8_t counters[kCounters];

void hit(std::size_t region, std::size_t value) {
  // Four regions of 1024 counters each.
  std::uint8_t& c = counters[region * 1024 + value % 1024];
  if (c < 255) ++c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    vorblin::AudioReader reader(data, size);
    const vorblin::AudioFormat& f = reader.format();
    hit(0, static_cast<std::size_t>(f.sndfileFormat) * 31u);
    hit(1,
        static_cast<std::size_t>(f.channels) * 64 + (f.frames == 0 ? 0 : 1 + (f.frames >= 512) + (f.frames >= 4096)));
    vorblin::SampleBuffer block{};
    std::size_t blocks = 0;
    std::uint32_t mix = 0;
    while (reader.nextBlock(block.data())) {
      ++blocks;
      mix = mix * 31u + static_cast<std::uint16_t>(block[0]);
    }
    hit(2, blocks * 8 + (mix & 7));
  } catch (const vorblin::ReadError& e) {
    hit(3, std::hash<std::string>{}(e.what()));
  }
  return 0;
}
