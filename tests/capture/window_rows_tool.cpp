// Helper of the window's end-to-end row test: reads the spectrogram of the
// main window straight from the X server and checks that no painted row
// repeats the row before it. With white noise recorded every block has its
// own spectrum, so two equal neighbouring rows mean that one spectrum was
// painted twice.
//   window_rows_tool <window-id>
// Exit status 0 when every row is painted and none repeats; the counts on
// stderr.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The spectrogram in the client area (428 x 433, below the menu bar).
constexpr int kClientHeight = 433;
constexpr int kLeft = 8, kTop = 185, kWidth = 259, kHeight = 229;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: window_rows_tool <window-id>\n");
    return 2;
  }
  const Window window = std::strtoul(argv[1], nullptr, 0);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "rows: cannot open the display\n");
    return 1;
  }
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.height < kClientHeight) {
    std::fprintf(stderr, "rows: no such window, or smaller than its client area\n");
    return 1;
  }
  const int top = attributes.height - kClientHeight + kTop;
  XImage* image = XGetImage(display, window, kLeft, top, kWidth, kHeight, AllPlanes, ZPixmap);
  if (!image) {
    std::fprintf(stderr, "rows: cannot read the window's pixels\n");
    return 1;
  }
  std::vector<std::vector<unsigned long>> rows(kHeight, std::vector<unsigned long>(kWidth));
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) rows[y][x] = XGetPixel(image, x, y) & 0xFFFFFF;
  XDestroyImage(image);
  XCloseDisplay(display);

  // The cursor: the one row that is all white.
  int cursor = -1;
  for (int y = 0; y < kHeight; ++y) {
    bool white = true;
    for (unsigned long p : rows[y]) white = white && p == 0xFFFFFF;
    if (white) cursor = y;
  }
  int painted = 0, repeats = 0;
  for (int y = 0; y < kHeight; ++y) {
    if (y == cursor) continue;
    int black = 0;
    for (unsigned long p : rows[y]) black += p == 0;
    if (black < kWidth / 2) ++painted;
    const int next = (y + 1) % kHeight;
    if (next != cursor && rows[y] == rows[next]) {
      ++repeats;
      std::fprintf(stderr, "rows: row %d repeats in row %d\n", y, next);
    }
  }
  std::fprintf(stderr, "rows: cursor at %d, %d of %d rows painted with sound, %d repeated\n", cursor, painted,
               kHeight - 1, repeats);
  return painted == kHeight - 1 && repeats == 0 ? 0 : 1;
}
