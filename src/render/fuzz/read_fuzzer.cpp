// libFuzzer target for the reading path of vorblin-render: any byte string is
// handed to libsndfile through virtual I/O and read block by block by the
// same AudioReader the tool uses. Built by scripts/fuzz (clang only).
#include <cstddef>
#include <cstdint>

#include "render/audio_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorblin::CountBlocksInMemory(data, size);
  return 0;
}
