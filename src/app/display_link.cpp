#include "app/display_link.h"

#include <QGuiApplication>

#if VORBLIN_HAVE_XCB
#include <QtGui/qguiapplication_platform.h>
#include <sys/socket.h>
#include <xcb/xcb.h>
#endif

namespace vorblin {

namespace {

// Room for a whole window's worth of pixels in flight (the kernel doubles the
// request, within its own limit): the socket counts as writable only while
// less than a quarter of its buffer is taken, and the library waits for that
// before each request.
constexpr int kSendBufferBytes = 1 << 20;

}  // namespace

void chooseDisplayTransport() {
  if (qEnvironmentVariableIntValue("VORBLIN_X11_SHM") == 1) return;
  if (qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) return;
  qputenv("QT_XCB_NO_MITSHM", "1");
}

int widenDisplaySendBuffer(QGuiApplication& app) {
#if VORBLIN_HAVE_XCB
  auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return 0;
  const int fd = xcb_get_file_descriptor(x11->connection());
  int size = 0;
  socklen_t length = sizeof size;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0) return 0;
  if (size < kSendBufferBytes) {
    const int wanted = kSendBufferBytes;
    // Best effort: the kernel may cap it; the window works either way.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
    length = sizeof size;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length);
  }
  return size;
#else
  (void)app;
  return 0;
#endif
}

}  // namespace vorblin
