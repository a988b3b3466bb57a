// Helper of the end-to-end window test, talking to the X server directly so
// that no window manager is needed:
//   e2e_tool shot  <window-id> <out.png>   screenshot of the window's pixels
//   e2e_tool close <window-id>             asks the window to close, as a
//                                          window manager's close button does
//                                          (WM_PROTOCOLS / WM_DELETE_WINDOW)
//   e2e_tool expose <window-id>            asks the server to expose the
//                                          whole window, as when it is
//                                          uncovered: the program must draw
//                                          it all again as it is now
//   e2e_tool check <shot.png>              checks the three views for a
//                                          1000 Hz tone at 44100 Hz
// Exit status 0 on success; messages on stderr.
#include <QImage>

// Xlib after Qt: its macros (Status, None, …) break Qt's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "e2e: %s\n", message.c_str());
  return 1;
}

int shot(Window window, const char* out) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail("cannot open the display");
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return fail("no such window");
  XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return fail("cannot read the window's pixels");
  QImage picture(attributes.width, attributes.height, QImage::Format_RGB32);
  for (int y = 0; y < attributes.height; ++y)
    for (int x = 0; x < attributes.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      const int r = (p & image->red_mask) >> __builtin_ctzl(image->red_mask);
      const int g = (p & image->green_mask) >> __builtin_ctzl(image->green_mask);
      const int b = (p & image->blue_mask) >> __builtin_ctzl(image->blue_mask);
      picture.setPixel(x, y, qRgb(r, g, b));
    }
  XDestroyImage(image);
  XCloseDisplay(display);
  return picture.save(QString::fromLocal8Bit(out)) ? 0 : fail("cannot write the screenshot");
}

int close(Window window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail("cannot open the display");
  XEvent event;
  std::memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  return sent ? 0 : fail("cannot send the close request");
}

int expose(Window window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail("cannot open the display");
  XClearArea(display, window, 0, 0, 0, 0, True);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}

// The views in the client area (below the menu bar, 428 x 433).
constexpr int kClientHeight = 433;
constexpr int kFftLeft = 8, kFftTop = 185, kFftHeight = 229;
constexpr int kSpectrumLeft = 8, kSpectrumTop = 100, kSpectrumHeight = 85;
constexpr int kScopeLeft = 8, kScopeTop = 0, kScopeHeight = 100;
// 1000 Hz at 44100 Hz is bin 23: spectrogram columns 45 and 46, spectrum
// panel column 46.
constexpr int kToneColumns[] = {45, 46};
constexpr int kQuietColumn = 150;  // bin 75, no grid line there

bool black(QRgb p) { return qRed(p) < 40 && qGreen(p) < 40 && qBlue(p) < 40; }
bool green(QRgb p) { return qRed(p) < 40 && qGreen(p) > 100 && qGreen(p) < 160 && qBlue(p) < 40; }

int check(const char* file) {
  QImage shot(QString::fromLocal8Bit(file));
  if (shot.isNull()) return fail("cannot read the screenshot");
  const int top = shot.height() - kClientHeight;  // height of the menu bar
  if (top < 0) return fail("window smaller than its client area");
  auto at = [&](int x, int y) { return shot.pixel(x, top + y); };
  bool ok = true;

  // Spectrogram: rows where the tone's columns are bright (red channel high:
  // yellow to red in the colour scale) and a column far from the tone dark
  // (black to blue-green: little red).
  int toneRows = 0, quietDark = 0;
  for (int row = 1; row < kFftHeight - 1; ++row) {
    bool tone = true;
    for (int c : kToneColumns) tone = tone && qRed(at(kFftLeft + c, kFftTop + row)) >= 200;
    if (!tone) continue;
    ++toneRows;
    if (qRed(at(kFftLeft + kQuietColumn, kFftTop + row)) < 100) ++quietDark;
  }
  std::fprintf(stderr, "spectrogram: %d rows with the tone line, %d of them dark at column %d\n", toneRows, quietDark,
               kQuietColumn);
  if (toneRows < 20 || quietDark < toneRows * 9 / 10) ok = !fail("no bright vertical line at the tone's columns");

  // Spectrum panel: a tall bar in column 46, green (no bar) far away.
  int barRows = 0, quietGreen = 0;
  for (int y = 0; y < kSpectrumHeight; ++y) {
    if (black(at(kSpectrumLeft + 46, kSpectrumTop + y))) ++barRows;
    if (green(at(kSpectrumLeft + 300, kSpectrumTop + y))) ++quietGreen;
  }
  std::fprintf(stderr, "spectrum: bar of %d rows at column 46, %d green rows at column 300\n", barRows, quietGreen);
  if (barRows < 60 || quietGreen < kSpectrumHeight - 5) ok = !fail("no tall bar at the tone's column");

  // Oscillogram: a trace of about 44 samples per period crosses the midline
  // about twice per period over 414 columns and swings well away from it.
  std::vector<double> centre;
  int highest = kScopeHeight, lowest = -1;
  for (int x = 2; x < 416; ++x) {
    int sum = 0, n = 0;
    for (int y = 0; y < kScopeHeight; ++y)
      if (black(at(kScopeLeft + x, kScopeTop + y))) {
        sum += y;
        ++n;
        highest = std::min(highest, y);
        lowest = std::max(lowest, y);
      }
    if (n) centre.push_back(double(sum) / n);
  }
  int crossings = 0;
  for (size_t i = 1; i < centre.size(); ++i)
    if ((centre[i - 1] < 50) != (centre[i] < 50)) ++crossings;
  std::fprintf(stderr, "oscillogram: %zu traced columns, rows %d..%d, %d midline crossings\n", centre.size(), highest,
               lowest, crossings);
  if (centre.size() < 400 || crossings < 12 || crossings > 26 || highest > 35 || lowest < 65)
    ok = !fail("the oscillogram shows no sine");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "shot") return shot(std::strtoul(argv[2], nullptr, 0), argv[3]);
  if (argc == 3 && std::string(argv[1]) == "close") return close(std::strtoul(argv[2], nullptr, 0));
  if (argc == 3 && std::string(argv[1]) == "expose") return expose(std::strtoul(argv[2], nullptr, 0));
  if (argc == 3 && std::string(argv[1]) == "check") return check(argv[2]);
  return fail("usage: e2e_tool shot <window> <out.png> | close <window> | expose <window> | check <shot.png>");
}
