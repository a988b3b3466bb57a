#pragma once
// How the window's pixels reach an X11 display server.
//
// Qt's X11 backing store normally hands the window's pixels to the server
// through shared memory. Before it paints again over an area it has handed
// over that way, it waits for the server to answer a request (a round trip),
// so that it never writes pixels the server may still be reading. The
// refresh tick changes the panels at every tick, so every tick would wait:
// two extra wake-ups of the program per tick, which cost more than the few
// tiles of pixels a tick really changes (see ImageView and PaintBox) take
// through the connection itself. So the program sends its pixels through the
// connection, with a send buffer large enough that a tick's pixels go out
// without waiting for the server to read them.
//
// Setting VORBLIN_X11_SHM=1 keeps Qt's shared memory; QT_XCB_NO_MITSHM, when
// set, is left as it is. Nothing here matters on other platforms.
//
// The views that change at every tick go further (WindowPresenter): they put
// their changed tiles straight into the window, without Qt's repaint of the
// widget, its copy into the backing store and the store's own upload.

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRegion>
#include <cstdint>
#include <vector>

class QGuiApplication;
class QWidget;
class QWindow;

namespace vorblin {

// Before the application is made: chooses the connection for the pixels.
void chooseDisplayTransport();

// Once the application has connected to its display: widens the send buffer
// of an X11 connection (harmless when the pixels go through shared memory).
// Returns the buffer's size in bytes, or 0 when the display is not X11.
int widenDisplaySendBuffer(QGuiApplication& app);

// The part of `widget`'s rectangle, in its own coordinates, that nothing
// else in its window covers: inside each of its ancestors, and outside every
// shown sibling stacked above it or above one of its ancestors.
QRegion uncoveredArea(const QWidget* widget);

// Puts a widget's pixels straight into its window on an X11 display, one
// request per rectangle, where Qt would repaint the widget, copy the pixels
// into the window's backing store and upload the store.
//
// Qt's store then lacks those pixels, and Qt shows the store again when the
// server asks for the window to be drawn (an expose, as when it is mapped or
// uncovered). So at an expose the presenter first asks every widget it has
// put pixels for to repaint, and Qt paints them before it shows the store.
class WindowPresenter : public QObject {
 public:
  // The presenter of `widget`'s window, or null where pixels cannot go
  // straight: another platform than X11, a window that is not exposed, a
  // scaled screen, a visual other than 24-bit true colour at 32 bits a pixel
  // in this machine's byte order, or VORBLIN_DIRECT_X11=0 in the environment.
  static WindowPresenter* of(QWidget* widget);

  // Puts the pixels of `picture` (32 bits a pixel, 0xffRRGGBB) within `area`
  // (`widget`'s coordinates) at the widget's place in the window, and sends
  // them.
  void put(QWidget* widget, const QImage& picture, const QRegion& area);

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit WindowPresenter(QWidget* window);
  // Finds out whether and how the window's pixels can go straight.
  void probe();

  QWidget* window_;
  QPointer<QWindow> handle_;  // the native window probed, while it lasts
  std::uintptr_t windowId_ = 0;
  bool usable_ = false;
  void* connection_ = nullptr;  // xcb_connection_t
  std::uint32_t gc_ = 0;
  std::uint8_t depth_ = 0;
  std::size_t maxRequestBytes_ = 0;
  std::vector<std::uint32_t> rows_;        // one rectangle's rows, packed
  std::vector<QPointer<QWidget>> putFor_;  // widgets whose pixels the store lacks
};

// Shows `tiles` of `picture` on `widget`: straight into the window where
// nothing covers the widget (WindowPresenter), by Qt's repaint elsewhere and
// wherever the window cannot take them straight.
void presentTiles(QWidget* widget, const QImage& picture, const QRegion& tiles);

}  // namespace vorblin
