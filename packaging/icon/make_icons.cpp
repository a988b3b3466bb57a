// Writes the program's icons (vorblin-16.png ... vorblin-256.png) into the
// folder given as the only argument. Run by the target `vorblin-icons`, which
// refreshes packaging/icons/ in the source tree.
#include <QDir>
#include <QImage>
#include <cstdio>

#include "icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", argv[0]);
    return 2;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  if (!out.exists()) {
    std::fprintf(stderr, "%s: no such folder\n", argv[1]);
    return 1;
  }
  for (int size : vorblin::icon::kSizes) {
    const QString path = out.filePath(vorblin::icon::fileName(size));
    // Format_RGB32 is saved as an 8-bit-per-channel RGB PNG without alpha.
    if (!vorblin::icon::render(size).save(path, "PNG")) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
      return 1;
    }
  }
  return 0;
}
