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

class QGuiApplication;

namespace vorblin {

// Before the application is made: chooses the connection for the pixels.
void chooseDisplayTransport();

// Once the application has connected to its display: widens the send buffer
// of an X11 connection (harmless when the pixels go through shared memory).
// Returns the buffer's size in bytes, or 0 when the display is not X11.
int widenDisplaySendBuffer(QGuiApplication& app);

}  // namespace vorblin
