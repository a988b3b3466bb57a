#pragma once
// The widgets that show drawing surfaces on the main window: the image
// controls (spectrogram, colour bar, the two scales) and the paint boxes (the
// oscillogram and spectrum panels). The displays draw into the surfaces; the
// widgets only show them.

#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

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

  // Grows whenever what the view shows may have changed.
  std::uint64_t shownVersion() const { return shownVersion_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  std::unique_ptr<Surface> surface_;
  std::uint64_t shownVersion_ = 0;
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
//
// Where nothing but the face and image controls lie beneath it, the panel
// keeps a copy of what they show there and paints every pixel itself: the
// window need not paint what lies beneath at each change of the panel. With
// any other control beneath, it lets the window show through.
class PaintBox : public QWidget {
 public:
  PaintBox(QWidget* parent, const char* name, int left, int top, int width, int height, Colour face, Colour fontColour);

  Surface& surface() { return surface_; }
  std::function<void()> onClick;

  // Shows again what the drawing has changed since the last call, and all
  // of the panel when what lies beneath it has changed.
  void refresh();

  // Whether the panel paints every pixel itself (see above).
  bool paintsBeneath() const { return testAttribute(Qt::WA_OpaquePaintEvent); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  // What lies beneath the panel: the face colour and the controls below it
  // in the stacking order that it overlaps.
  struct Beneath {
    struct View {
      const ImageView* view;
      QRect geometry;
      std::uint64_t version;
      bool operator==(const View&) const = default;
    };
    QRect geometry;  // the panel's own
    QRgb face = 0;
    std::vector<View> views;
    bool onlyViews = true;  // no other control among them
    bool operator==(const Beneath&) const = default;
  };
  Beneath beneath() const;
  // Takes up what lies beneath when it has changed since the last call;
  // returns whether it had.
  bool settleBeneath();
  // Makes `shown_` in `area`: the pixels on screen, and the backdrop where
  // they are unpainted.
  void compose(const QRegion& area);

  Surface surface_;
  QImage onScreen_;  // as in ImageView
  Beneath beneath_;
  bool settled_ = false;
  QImage backdrop_;  // what lies beneath, while the panel paints it
  QImage shown_;     // onScreen_ over the backdrop, while the panel paints it
  bool pressed_ = false;
};

}  // namespace vorblin
