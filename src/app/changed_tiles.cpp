#include "app/changed_tiles.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/cpu_features.h"

namespace vorblin {

namespace {

constexpr int kBytes = 4;

// One column of tiles within the box: its first and last pixel, and whether
// its tile in the band at hand differs.
struct Column {
  int left, right;
  bool differs;
};

// The comparison runs inline, tile by tile, on words as wide as the
// processor's vector registers: a tile row is short (64 bytes at the usual
// width), so a library call per tile row cost as much as the comparison, and
// each panel is read whole at every tick. With the GCC/Clang vector
// extensions the words are 16 bytes (SSE2 on x86-64, NEON on aarch64) or 32
// bytes where the processor has AVX2, chosen at run time; otherwise 8.
#if defined(__GNUC__)
#define VORBLIN_TILES_INLINE __attribute__((always_inline)) inline
typedef std::uint32_t Word16 __attribute__((vector_size(16)));
VORBLIN_TILES_INLINE bool anyBits(Word16 w) {
  std::uint64_t h[2];
  std::memcpy(h, &w, sizeof h);
  return (h[0] | h[1]) != 0;
}
using BaselineWord = Word16;
#else
#define VORBLIN_TILES_INLINE inline
using BaselineWord = std::uint64_t;
VORBLIN_TILES_INLINE bool anyBits(std::uint64_t w) { return w != 0; }
#endif

#if defined(__GNUC__) && defined(__x86_64__)
// The 32-byte words exist only inside the AVX2 code: every function that
// returns one is inlined there, so the warning about how such a value would
// be returned without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef std::uint32_t Word32 __attribute__((vector_size(32)));

VORBLIN_TILES_INLINE bool anyBits(const Word32& w) {
  return anyBits(Word16(__builtin_shufflevector(w, w, 0, 1, 2, 3) | __builtin_shufflevector(w, w, 4, 5, 6, 7)));
}
#endif

template <typename Word>
VORBLIN_TILES_INLINE Word load(const uchar* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether the tile of `rows` rows of `bytes` bytes (a whole number of
// pixels) at `a` and `b` differs: the differences of its rows are gathered
// in words of `Word`, and of 8 and 4 bytes for what is left of a row, and
// looked at once at the end. Such tiles are the few cut by the box.
template <typename Word>
VORBLIN_TILES_INLINE bool tileDiffers(const uchar* a, qsizetype aStride, const uchar* b, qsizetype bStride, int rows,
                                      std::size_t bytes) {
  constexpr std::size_t W = sizeof(Word);
  const std::size_t whole = bytes / W * W;
  Word acc = {};
  std::uint64_t rest = 0;
  for (int r = 0; r < rows; ++r, a += aStride, b += bStride) {
    std::size_t i = 0;
    for (; i < whole; i += W) acc |= load<Word>(a + i) ^ load<Word>(b + i);
    for (; i + 8 <= bytes; i += 8) rest |= load<std::uint64_t>(a + i) ^ load<std::uint64_t>(b + i);
    if (i < bytes) rest |= load<std::uint32_t>(a + i) ^ load<std::uint32_t>(b + i);
  }
  return anyBits(acc) || rest != 0;
}

// The differences of one row of `Bytes` bytes (a width known when
// compiling, which the compiler unrolls).
template <typename Word, std::size_t Bytes>
VORBLIN_TILES_INLINE Word rowDifference(const uchar* a, const uchar* b) {
  static_assert(Bytes % sizeof(Word) == 0);
  Word acc = load<Word>(a) ^ load<Word>(b);
  for (std::size_t i = sizeof(Word); i < Bytes; i += sizeof(Word)) acc |= load<Word>(a + i) ^ load<Word>(b + i);
  return acc;
}

// The same as above for whole tiles of the usual width. The differences are
// looked at after every two rows: a tile on the trace usually differs early,
// and its rows need not all be read before it is copied.
template <typename Word, std::size_t Bytes>
VORBLIN_TILES_INLINE bool tileDiffers(const uchar* a, qsizetype aStride, const uchar* b, qsizetype bStride, int rows) {
  int r = 0;
  for (; r + 1 < rows; r += 2)
    if (anyBits(rowDifference<Word, Bytes>(a + r * aStride, b + r * bStride) |
                rowDifference<Word, Bytes>(a + (r + 1) * aStride, b + (r + 1) * bStride)))
      return true;
  return r < rows && anyBits(rowDifference<Word, Bytes>(a + r * aStride, b + r * bStride));
}

constexpr std::size_t kUsualTileBytes = static_cast<std::size_t>(kChangedTile.width()) * kBytes;

// Marks the tile columns whose tile in the band of rows `top` .. `bottom`
// differs; returns whether any does.
template <typename Word>
VORBLIN_TILES_INLINE bool takeBand(const uchar* src, qsizetype srcStride, const uchar* dst, qsizetype dstStride,
                                   int top, int bottom, Column* columns, std::size_t count) {
  const uchar* const a = src + top * srcStride;
  const uchar* const b = dst + top * dstStride;
  const int rows = bottom - top + 1;
  bool any = false;
  for (std::size_t c = 0; c < count; ++c) {
    const std::size_t offset = static_cast<std::size_t>(columns[c].left) * kBytes;
    const std::size_t bytes = static_cast<std::size_t>(columns[c].right - columns[c].left + 1) * kBytes;
    const bool differs = bytes == kUsualTileBytes
                             ? tileDiffers<Word, kUsualTileBytes>(a + offset, srcStride, b + offset, dstStride, rows)
                             : tileDiffers<Word>(a + offset, srcStride, b + offset, dstStride, rows, bytes);
    columns[c].differs = differs;
    any |= differs;
  }
  return any;
}

bool takeBandBaseline(const uchar* src, qsizetype srcStride, const uchar* dst, qsizetype dstStride, int top, int bottom,
                      Column* columns, std::size_t count) {
  return takeBand<BaselineWord>(src, srcStride, dst, dstStride, top, bottom, columns, count);
}

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) bool takeBandAvx2(const uchar* src, qsizetype srcStride, const uchar* dst,
                                                  qsizetype dstStride, int top, int bottom, Column* columns,
                                                  std::size_t count) {
  return takeBand<Word32>(src, srcStride, dst, dstStride, top, bottom, columns, count);
}

#endif

}  // namespace

QRegion takeChangedTiles(const QImage& now, QImage& shown, const QRect& box, QSize tile) {
  return detail::takeChangedTiles(now, shown, box, tile, detail::TileWords::Widest);
}

QRegion detail::takeChangedTiles(const QImage& now, QImage& shown, const QRect& box, QSize tile, TileWords words) {
  const QRect area = box & now.rect();
  QRegion changed;
  if (area.isEmpty()) return changed;
  const uchar* const src = now.constBits();
  uchar* const dst = shown.bits();
  const qsizetype srcStride = now.bytesPerLine(), dstStride = shown.bytesPerLine();

  auto takeBand = takeBandBaseline;
#if defined(__GNUC__) && defined(__x86_64__)
  if (words == TileWords::Widest && processorHasAvx2()) takeBand = takeBandAvx2;
#else
  (void)words;
#endif

  // The tile columns within the box.
  const int firstColumn = area.left() / tile.width() * tile.width();
  std::vector<Column> columns;
  columns.reserve(static_cast<std::size_t>((area.right() - firstColumn) / tile.width() + 1));
  for (int tx = firstColumn; tx <= area.right(); tx += tile.width())
    columns.push_back({std::max(tx, area.left()), std::min(tx + tile.width() - 1, area.right()), false});
  const std::size_t count = columns.size();

  for (int ty = area.top() / tile.height() * tile.height(); ty <= area.bottom(); ty += tile.height()) {
    const int top = std::max(ty, area.top());
    const int bottom = std::min(ty + tile.height() - 1, area.bottom());
    if (!takeBand(src, srcStride, dst, dstStride, top, bottom, columns.data(), count)) continue;
    // Each run of neighbouring changed tiles in this band is taken and
    // becomes one rectangle.
    for (std::size_t c = 0; c < count;) {
      if (!columns[c].differs) {
        ++c;
        continue;
      }
      const int left = columns[c].left;
      while (c < count && columns[c].differs) ++c;
      const int right = columns[c - 1].right;
      const std::size_t offset = static_cast<std::size_t>(left) * kBytes;
      const std::size_t bytes = static_cast<std::size_t>(right - left + 1) * kBytes;
      for (int y = top; y <= bottom; ++y)
        std::memcpy(dst + y * dstStride + offset, src + y * srcStride + offset, bytes);
      changed += QRect(QPoint(left, top), QPoint(right, bottom));
    }
  }
  return changed;
}

}  // namespace vorblin
