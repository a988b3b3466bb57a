#include "app/views.h"

#include "platform/changed_tiles.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

namespace vorblin {

namespace {

// Draws the region's rectangles of `picture`, each clipped to itself. A
// repaint of a few tiles comes with a clip of many rectangles, under which
// Qt blends row by row (on its pooled threads for tall areas); clipped to one
// rectangle it copies the pixels straight.
void drawRegion(QPainter& painter, const QImage& picture, const QRegion& region) {
  for (const QRect& area : region) {
    painter.setClipRect(area);
    painter.drawImage(area.topLeft(), picture, area);
  }
}

// Takes what differs from the pixels on screen within the drawing's changed
// box into `onScreen` and asks the widget to repaint just those tiles.
void showChanges(QWidget& widget, const QImage& now, QImage& onScreen, const QRect& changed) {
  const QRegion tiles = takeChangedTiles(now, onScreen, changed);
  if (!tiles.isEmpty()) widget.update(tiles);
}

}  // namespace

ImageView::ImageView(QWidget* parent, const char* name, int left, int top, int width, int height)
    : QWidget(parent),
      surface_(std::make_unique<Surface>(width, height)),
      onScreen_(surface_->image().copy()) {
  setObjectName(QString::fromLatin1(name));
  setGeometry(left, top, width, height);
  // Every pixel is painted, see-through ones in the face colour: nothing
  // beneath needs painting first.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void ImageView::setTransparent(bool transparent) {
  transparent_ = transparent;
  cacheStale_ = true;
  // A see-through view does not keep the pixels on screen up to date.
  if (!transparent) onScreen_ = surface_->image().copy();
  update();
}

void ImageView::setHeight(int height) {
  if (height == this->height()) return;
  resize(width(), height);
  surface_ = std::make_unique<Surface>(width(), height);
  surface_->takeDirty();
  onScreen_ = surface_->image().copy();
  cacheStale_ = true;
  update();
}

void ImageView::refresh() {
  const QRect changed = surface_->takeDirty();
  if (changed.isEmpty()) return;
  if (transparent_) {
    // The see-through colour is the bottom-left pixel's: any change may move it.
    cacheStale_ = true;
    update();
    return;
  }
  showChanges(*this, surface_->image(), onScreen_, changed);
}

void ImageView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange) cacheStale_ = true;
  QWidget::changeEvent(event);
}

QImage ImageView::shown(QColor face) const {
  QImage picture = surface_->image().convertToFormat(QImage::Format_RGB32);
  if (!transparent_ || picture.isNull()) return picture;
  const QRgb key = picture.pixel(0, picture.height() - 1) | 0xFF000000u;
  const QRgb faceRgb = face.rgb() | 0xFF000000u;
  for (int y = 0; y < picture.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
    for (int x = 0; x < picture.width(); ++x)
      if ((line[x] | 0xFF000000u) == key) line[x] = faceRgb;
  }
  return picture;
}

// Only the parts asked for, straight from the pixels on screen (or the
// see-through picture as shown): no copy of the picture per paint.
void ImageView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  if (transparent_ && cacheStale_) {
    shownCache_ = shown(palette().color(QPalette::Window));
    cacheStale_ = false;
  }
  const QImage& picture = transparent_ ? shownCache_ : onScreen_;
  drawRegion(painter, picture, event->region());
}

PaintBox::PaintBox(QWidget* parent, const char* name, int left, int top, int width, int height,
                   Colour face, Colour fontColour)
    : QWidget(parent),
      surface_(width, height, face, fontColour, /*seeThrough=*/true),
      onScreen_(surface_.image().copy()) {
  setObjectName(QString::fromLatin1(name));
  setGeometry(left, top, width, height);
}

// Blended over what lies beneath: the unpainted pixels are transparent.
void PaintBox::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  drawRegion(painter, onScreen_, event->region());
}

void PaintBox::refresh() {
  const QRect changed = surface_.takeDirty();
  if (!changed.isEmpty()) showChanges(*this, surface_.image(), onScreen_, changed);
}

void PaintBox::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton;
}

// A click: the left button pressed and released on the panel.
void PaintBox::mouseReleaseEvent(QMouseEvent* event) {
  const bool click = pressed_ && event->button() == Qt::LeftButton &&
                     rect().contains(event->position().toPoint());
  pressed_ = false;
  if (click && onClick) onClick();
}

}  // namespace vorblin
