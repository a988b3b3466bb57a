#pragma once
// The widgets that show drawing surfaces on the main window: the image
// controls (spectrogram, colour bar, the two scales) and the paint boxes (the
// oscillogram and spectrum panels). The displays draw into the surfaces; the
// widgets only show them.

#include <QWidget>
#include <functional>
#include <memory>

#include "platform/surface.h"

namespace vorblin {

// An image control: a bitmap of the control's own size, white at creation.
// A see-through image shows the window's face colour wherever its bitmap has
// the colour of its own bottom-left pixel.
class ImageView : public QWidget {
 public:
  ImageView(QWidget* parent, const char* name, int left, int top, int width, int height);

  Surface& surface() { return *surface_; }
  const Surface& surface() const { return *surface_; }

  void setTransparent(bool transparent);
  bool transparent() const { return transparent_; }

  // Sets the control's height; the bitmap follows the control's size (a new,
  // empty one when the height changes).
  void setHeight(int height);

  // The picture as it shows on the window (see-through pixels in `face`).
  QImage shown(QColor face) const;

  // Shows again what the drawing has changed on the surface since the last
  // call, and nothing else.
  void refresh();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  std::unique_ptr<Surface> surface_;
  // The pixels as last sent to the screen (opaque mode): a paint shows these,
  // and a refresh sends again only the tiles of the surface that differ.
  QImage onScreen_;
  bool transparent_ = false;
  // A see-through picture as shown, made again only after it has changed.
  QImage shownCache_;
  bool cacheStale_ = true;
};

// A paint box: a panel whose surface the refresh tick draws on. Its surface
// reads back the window's face colour where nothing has painted it, and on
// the window those pixels show whatever lies beneath the panel (the window's
// face, or a control it overlaps). A click on it runs `onClick` when one is
// set.
class PaintBox : public QWidget {
 public:
  PaintBox(QWidget* parent, const char* name, int left, int top, int width, int height,
           Colour face, Colour fontColour);

  Surface& surface() { return surface_; }
  std::function<void()> onClick;

  // Shows again what the drawing has changed since the last call.
  void refresh();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  Surface surface_;
  QImage onScreen_;  // as in ImageView
  bool pressed_ = false;
};

}  // namespace vorblin
