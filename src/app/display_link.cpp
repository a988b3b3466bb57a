/*
 * Brings changed pixels of a widget to an X11 window by a shorter way than Qt's backing store. Two
 * start-up functions tune the connection: one sets an environment variable, the other needs the
 * running application. After that presentTiles splits each changed region: what nothing covers
 * goes through the window's WindowPresenter straight to the X server, the rest through an ordinary
 * repaint. Pixels sent straight never reach the backing store, so the presenter remembers their
 * widgets and has them painted again when the window is exposed. Without XCB, or where the
 * presenter finds the window unsuitable, everything is repainted.
 */
#include "app/display_link.h"

#include <QEvent>
#include <QGuiApplication>
#include <QSysInfo>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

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

// Has to run before the QGuiApplication is made, because Qt's xcb plugin reads the variable when
// it connects. A QT_XCB_NO_MITSHM already in the environment is kept, whatever its value.
void chooseDisplayTransport() {
  if (qEnvironmentVariableIntValue("VORBLIN_X11_SHM") == 1) return;
  if (qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) return;
  qputenv("QT_XCB_NO_MITSHM", "1");
}

// Returns the buffer size the kernel reports in the end, or 0 when there is no X11 connection or
// the size can't be read. On Linux a buffer of 212992 bytes is below 1048576, so it is widened,
// and 2097152 comes back if the limit allows the doubled request.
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

// Climbs from the widget to its window, cutting away at each level what the parent clips and what
// higher siblings cover. The result stays in the widget's own coordinates: for a widget at (10,
// 20), a sibling at (30, 20) is subtracted at (20, 0).
QRegion uncoveredArea(const QWidget* widget) {
  QRegion area(widget->rect());
  QPoint origin;  // of `widget`, in the coordinates of `w`'s parent
  for (const QWidget* w = widget; !w->isWindow() && w->parentWidget() != nullptr; w = w->parentWidget()) {
    const QWidget* parent = w->parentWidget();
    // Added before the clipping below, which needs the offset from the widget to this parent.
    origin += w->pos();
    area &= parent->rect().translated(-origin);
    // Siblings come in stacking order, the lowest first.
    const QObjectList& siblings = parent->children();
    auto it = std::find(siblings.begin(), siblings.end(), w);
    for (++it; it != siblings.end(); ++it) {
      if (!(*it)->isWidgetType()) continue;
      const auto* sibling = static_cast<const QWidget*>(*it);
      if (sibling->isWindow() || sibling->isHidden()) continue;
      // The cheap test against the bounding rectangle spares a region subtraction for siblings
      // that lie elsewhere.
      if (sibling->geometry().translated(-origin).intersects(area.boundingRect()))
        area -= sibling->geometry().translated(-origin);
    }
  }
  return area;
}

namespace {

constexpr char kPresenterName[] = "vorblin-window-presenter";

}  // namespace

// Being a child of the window, the presenter is destroyed with it; the object name is what of()
// searches for.
WindowPresenter::WindowPresenter(QWidget* window) : QObject(window), window_(window) {
  setObjectName(QString::fromLatin1(kPresenterName));
}

// Gives the window's presenter, made on first use, or null when the caller has to repaint. The
// pixel ratio must be 1 because put() sends picture pixels to window pixels one to one.
WindowPresenter* WindowPresenter::of(QWidget* widget) {
#if VORBLIN_HAVE_XCB
  static const bool allowed = qEnvironmentVariable("VORBLIN_DIRECT_X11") != QLatin1String("0");
  if (!allowed) return nullptr;
  QWidget* window = widget->window();
  QWindow* handle = window->windowHandle();
  if (handle == nullptr || !handle->isExposed() || window->devicePixelRatio() != 1) return nullptr;
  // The last window asked about and its presenter, so that a tick finds it
  // without searching the window's children.
  static QPointer<QWidget> lastWindow;
  // QPointers turn null when their object is destroyed, so a new window at a reused address isn't
  // taken for the old one.
  static QPointer<WindowPresenter> lastPresenter;
  WindowPresenter* presenter = window == lastWindow ? lastPresenter.data() : nullptr;
  if (presenter == nullptr) {
    presenter = window->findChild<WindowPresenter*>(QString::fromLatin1(kPresenterName), Qt::FindDirectChildrenOnly);
    if (presenter == nullptr) presenter = new WindowPresenter(window);
    lastWindow = window;
    lastPresenter = presenter;
  }
  // A window made anew (a new native window) is probed anew.
  if (presenter->handle_ != handle || presenter->windowId_ != handle->winId()) presenter->probe();
  // A presenter that failed its probe is kept as well, so the server isn't asked again at every
  // call while the native window stays the same.
  return presenter->usable_ ? presenter : nullptr;
#else
  (void)widget;
  return nullptr;
#endif
}

// Decides whether raw 32-bit pixels can go to the current native window. Everything is reset first
// and usable_ is set last, so each early return leaves the presenter unusable.
void WindowPresenter::probe() {
#if VORBLIN_HAVE_XCB
  QWindow* handle = window_->windowHandle();
  if (handle_ != nullptr) handle_->removeEventFilter(this);
  auto* c = static_cast<xcb_connection_t*>(connection_);
  // The old graphics context is freed through the connection it was made on, before connection_ is
  // replaced below.
  if (gc_ != 0 && c != nullptr) xcb_free_gc(c, gc_);
  gc_ = 0;
  usable_ = false;
  putFor_.clear();
  handle_ = handle;
  windowId_ = handle->winId();
  handle->installEventFilter(this);

  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  c = x11 != nullptr ? x11->connection() : nullptr;
  connection_ = c;
  if (c == nullptr || xcb_connection_has_error(c)) return;
  const auto window = static_cast<xcb_window_t>(windowId_);
  // The reply calls wait for the server, and xcb hands over replies that the caller must release
  // with free().
  const std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr), &std::free);
  const std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr), &std::free);
  if (!attributes || !geometry) return;

  // Pixels go in the server's byte order; a 32-bit pixel of the picture is
  // in this machine's.
  const xcb_setup_t* setup = xcb_get_setup(c);
  const auto hostOrder =
      QSysInfo::ByteOrder == QSysInfo::LittleEndian ? XCB_IMAGE_ORDER_LSB_FIRST : XCB_IMAGE_ORDER_MSB_FIRST;
  if (setup->image_byte_order != hostOrder) return;
  const std::uint8_t depth = geometry->depth;
  if (depth != 24 && depth != 32) return;
  // A depth of 24 doesn't settle how pixels are stored: a server may pack them in 24 bits, while
  // put() sends four bytes for each.
  bool fourBytes = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem != 0; xcb_format_next(&f))
    if (f.data->depth == depth) fourBytes = f.data->bits_per_pixel == 32;
  if (!fourBytes) return;
  // The window's own visual must have red, green and blue where a 32-bit QImage pixel has them,
  // since put() converts nothing.
  bool trueColour = false;
  for (auto s = xcb_setup_roots_iterator(setup); s.rem != 0; xcb_screen_next(&s))
    for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem != 0; xcb_depth_next(&d))
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem != 0; xcb_visualtype_next(&v))
        if (v.data->visual_id == attributes->visual)
          trueColour = d.data->depth == depth && v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR &&
                       v.data->red_mask == 0xff0000u && v.data->green_mask == 0xff00u && v.data->blue_mask == 0xffu;
  if (!trueColour) return;
  depth_ = depth;

  gc_ = xcb_generate_id(c);
  xcb_create_gc(c, gc_, window, 0, nullptr);
  // In 4-byte units, the big-requests extension counted in where the server has it.
  maxRequestBytes_ = std::size_t(xcb_get_maximum_request_length(c)) * 4;
  // The lower limit also keeps the subtraction of the request header in put() from wrapping below
  // zero.
  usable_ = maxRequestBytes_ > 1024;
#endif
}

// Sends the part of `area` that lies within the picture, both in the widget's coordinates. It
// relies on a successful probe() for the graphics context, the depth and the request limit.
void WindowPresenter::put(QWidget* widget, const QImage& picture, const QRegion& area) {
#if VORBLIN_HAVE_XCB
  if (area.isEmpty() || picture.depth() != 32) return;
  auto* c = static_cast<xcb_connection_t*>(connection_);
  const auto window = static_cast<xcb_window_t>(windowId_);
  const QPoint origin = widget->mapTo(window_, QPoint(0, 0));
  constexpr std::size_t kRequestHeader = 24;
  for (const QRect& r : area& QRegion(picture.rect())) {
    const std::size_t rowBytes = std::size_t(r.width()) * 4;
    // A request has a size limit, so tall rectangles go in strips. With a limit of 262140 bytes
    // and a width of 800, a row takes 3200 bytes and (262140 - 24) / 3200 gives 81 rows: 200 rows
    // go as 81, 81 and 38.
    const int rowsPerRequest = int(std::max<std::size_t>(1, (maxRequestBytes_ - kRequestHeader) / rowBytes));
    for (int top = r.top(); top <= r.bottom(); top += rowsPerRequest) {
      const int rows = std::min(rowsPerRequest, r.bottom() + 1 - top);
      const std::uint8_t* data;
      // Rows that span the whole picture without padding already lie end to end and are sent from
      // it directly; others are packed into rows_ first, because the request has no field for a
      // stride.
      if (r.width() == picture.width() && std::size_t(picture.bytesPerLine()) == rowBytes) {
        data = picture.constScanLine(top);
      } else {
        rows_.resize(std::size_t(rows) * r.width());
        for (int y = 0; y < rows; ++y)
          std::memcpy(rows_.data() + std::size_t(y) * r.width(), picture.constScanLine(top + y) + r.left() * 4,
                      rowBytes);
        data = reinterpret_cast<const std::uint8_t*>(rows_.data());
      }
      // xcb has written or copied the data when this returns, so rows_ can be refilled for the
      // next strip.
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc_, std::uint16_t(r.width()), std::uint16_t(rows),
                    std::int16_t(origin.x() + r.left()), std::int16_t(origin.y() + top), 0, depth_,
                    std::uint32_t(rowBytes * rows), data);
    }
  }
  // xcb queues requests, so without the flush the pixels could wait in its buffer.
  xcb_flush(c);
  if (std::find(putFor_.begin(), putFor_.end(), widget) == putFor_.end()) putFor_.emplace_back(widget);
#else
  (void)widget, (void)picture, (void)area;
#endif
}

// Qt answers an expose from its backing store, which lacks the pixels put() sent. The widgets
// concerned are therefore marked for painting, and the event is passed on for Qt to handle.
bool WindowPresenter::eventFilter(QObject* watched, QEvent* event) {
  if (watched == handle_ && event->type() == QEvent::Expose) {
    // Marked now, they are painted before the store is shown.
    for (const QPointer<QWidget>& widget : putFor_)
      if (widget) widget->update();
    // A widget enters the list again with its next put().
    putFor_.clear();
  }
  return false;
}

// Shows the changed tiles at once by either way. `picture` must hold the widget's content pixel
// for pixel, as the straight part is copied from it without a paint event.
void presentTiles(QWidget* widget, const QImage& picture, const QRegion& tiles) {
  WindowPresenter* presenter = widget->isVisible() ? WindowPresenter::of(widget) : nullptr;
  if (presenter == nullptr) {
    widget->repaint(tiles);
    return;
  }
  const QRegion straight = tiles & uncoveredArea(widget);
  presenter->put(widget, picture, straight);
  // Tiles under other widgets go through Qt, which composes the overlapping widgets in their
  // stacking order.
  const QRegion rest = tiles - straight;
  if (!rest.isEmpty()) widget->repaint(rest);
}

}  // namespace vorblin
