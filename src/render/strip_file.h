#pragma once
// The strip written to its file row by row as it is painted, so that the
// memory it needs does not grow with the recording. A BMP is byte for byte
// what SaveBmp makes of the whole picture; a PNG holds the same pixels and
// resolution as Qt's writer would give (its bytes differ: no row filter,
// which is faster and smaller for a strip).
//
// The number of rows is known only at the end: the header's frame count
// gives an expectation that may be wrong. A BMP stores its rows bottom-up,
// so each row goes to the place the expectation gives it and the rows are
// moved into their final places at the end when the count differs; the
// header is written last. A PNG announces its height before the pixel data,
// so the rows go to an unnamed spill file beside the output and are
// compressed into the PNG at the end, a piece at a time.

#include <QRgb>
#include <cstdint>
#include <memory>
#include <string>

#include "render/render.h"

namespace vorblin {

class StripFile {
 public:
  virtual ~StripFile() = default;
  // One row of `width` pixels, the next one down.
  virtual void addRow(const QRgb* pixels) = 0;
  // Completes the file with the rows added (at least one). Throws WriteError
  // naming `name`.
  virtual void finish() = 0;
};

// Writes to the open, readable and writable descriptor `fd` (a
// PendingOutput's temporary), which it leaves open; `name` is the file named
// in errors. `expectedRows` is what the header announces (0 when unknown).
std::unique_ptr<StripFile> MakeStripFile(PictureFormat format, int fd, std::string name, int width,
                                         std::int64_t expectedRows);

}  // namespace vorblin
