#include "app/views.h"

#include <QMouseEvent>
#include <QPainter>

namespace vorblin {

ImageView::ImageView(QWidget* parent, const char* name, int left, int top, int width, int height)
    : QWidget(parent), surface_(std::make_unique<Surface>(width, height)) {
  setObjectName(QString::fromLatin1(name));
  setGeometry(left, top, width, height);
}

void ImageView::setTransparent(bool transparent) {
  transparent_ = transparent;
  update();
}

void ImageView::setHeight(int height) {
  if (height == this->height()) return;
  resize(width(), height);
  surface_ = std::make_unique<Surface>(width(), height);
  update();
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

void ImageView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.drawImage(0, 0, shown(palette().color(QPalette::Window)));
}

PaintBox::PaintBox(QWidget* parent, const char* name, int left, int top, int width, int height,
                   Colour face, Colour fontColour)
    : QWidget(parent), surface_(width, height, face, fontColour, /*seeThrough=*/true) {
  setObjectName(QString::fromLatin1(name));
  setGeometry(left, top, width, height);
}

// Blended over what lies beneath: the unpainted pixels are transparent.
void PaintBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.drawImage(0, 0, surface_.image());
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
