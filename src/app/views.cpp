#include "app/views.h"

#include "app/changed_tiles.h"
#include "app/display_link.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <cstring>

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
// box into `onScreen`; these tiles are what the widget has to repaint.
QRegion takeChanges(const QImage& now, QImage& onScreen, const QRect& changed) {
  return changed.isEmpty() ? QRegion() : takeChangedTiles(now, onScreen, changed);
}

}  // namespace

ImageView::ImageView(QWidget* parent, const char* name, int left, int top, int width, int height)
    : QWidget(parent), surface_(std::make_unique<Surface>(width, height)), onScreen_(surface_->image().copy()) {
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
  ++shownVersion_;
  update();
}

void ImageView::setHeight(int height) {
  if (height == this->height()) return;
  resize(width(), height);
  surface_ = std::make_unique<Surface>(width(), height);
  surface_->takeDirty();
  onScreen_ = surface_->image().copy();
  cacheStale_ = true;
  ++shownVersion_;
  update();
}

void ImageView::refresh() {
  const QRect changed = surface_->takeDirty();
  if (changed.isEmpty()) return;
  if (transparent_) {
    // The see-through colour is the bottom-left pixel's: any change may move it.
    cacheStale_ = true;
    ++shownVersion_;
    update();
    return;
  }
  const QRegion tiles = takeChanges(surface_->image(), onScreen_, changed);
  if (tiles.isEmpty()) return;
  ++shownVersion_;
  // Shown now rather than at an update request: posting the request
  // signals the event loop's wake-up descriptor, which the loop then polls
  // and reads, three more system calls at every tick.
  presentTiles(this, onScreen_, tiles);
}

void ImageView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange) {
    cacheStale_ = true;
    ++shownVersion_;
  }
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

PaintBox::PaintBox(QWidget* parent, const char* name, int left, int top, int width, int height, Colour face,
                   Colour fontColour)
    : QWidget(parent),
      surface_(width, height, face, fontColour, /*seeThrough=*/true),
      onScreen_(surface_.image().copy()) {
  setObjectName(QString::fromLatin1(name));
  setGeometry(left, top, width, height);
  settleBeneath();
}

PaintBox::Beneath PaintBox::beneath() const {
  Beneath now;
  now.geometry = geometry();
  now.face = palette().color(QPalette::Window).rgb();
  const QWidget* parent = parentWidget();
  if (parent == nullptr) return now;
  // Siblings come in stacking order, the lowest first.
  for (const QObject* child : parent->children()) {
    if (child == this) break;
    const auto* sibling = qobject_cast<const QWidget*>(child);
    if (sibling == nullptr || sibling->isWindow() || sibling->isHidden() ||
        !sibling->geometry().intersects(now.geometry))
      continue;
    if (const auto* view = dynamic_cast<const ImageView*>(sibling))
      now.views.push_back({view, view->geometry(), view->shownVersion()});
    else now.onlyViews = false;
  }
  return now;
}

bool PaintBox::settleBeneath() {
  Beneath now = beneath();
  if (settled_ && now == beneath_) return false;
  beneath_ = std::move(now);
  settled_ = true;
  setAttribute(Qt::WA_OpaquePaintEvent, beneath_.onlyViews);
  if (!beneath_.onlyViews) {
    backdrop_ = shown_ = QImage();
    return true;
  }
  backdrop_ = QImage(onScreen_.size(), QImage::Format_RGB32);
  backdrop_.fill(beneath_.face);
  QPainter painter(&backdrop_);
  for (const Beneath::View& v : beneath_.views)
    painter.drawImage(v.geometry.topLeft() - beneath_.geometry.topLeft(),
                      v.view->shown(v.view->palette().color(QPalette::Window)));
  painter.end();
  shown_ = QImage(onScreen_.size(), QImage::Format_RGB32);
  compose(shown_.rect());
  return true;
}

void PaintBox::compose(const QRegion& area) {
  // Unpainted pixels are 0 and painted ones opaque: a pixel of the backdrop
  // shows where the panel's is 0. Four pixels at a time, in the platform's
  // baseline vectors.
  using Pixels4 = std::uint32_t __attribute__((vector_size(16)));
  for (const QRect& r : area) {
    for (int y = r.top(); y <= r.bottom(); ++y) {
      const auto* top = reinterpret_cast<const QRgb*>(onScreen_.constScanLine(y));
      const auto* under = reinterpret_cast<const QRgb*>(backdrop_.constScanLine(y));
      auto* out = reinterpret_cast<QRgb*>(shown_.scanLine(y));
      int x = r.left();
      for (; x + 4 <= r.right() + 1; x += 4) {
        Pixels4 t, u;
        std::memcpy(&t, top + x, sizeof t);
        std::memcpy(&u, under + x, sizeof u);
        const Pixels4 picked = t | (u & reinterpret_cast<Pixels4>(t == 0));
        std::memcpy(out + x, &picked, sizeof picked);
      }
      for (; x <= r.right(); ++x) out[x] = top[x] != 0 ? top[x] : under[x];
    }
  }
}

// An opaque panel copies its composed pixels; a see-through one is blended
// over what the window painted beneath it.
void PaintBox::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  drawRegion(painter, paintsBeneath() ? shown_ : onScreen_, event->region());
}

// What lies beneath is checked at each refresh (the tick's repaint comes
// straight after it) and when the panel shows, not at every paint.
void PaintBox::showEvent(QShowEvent* event) {
  settleBeneath();
  QWidget::showEvent(event);
}

void PaintBox::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange && settleBeneath()) update();
  QWidget::changeEvent(event);
}

void PaintBox::refresh() {
  const QRegion tiles = takeChanges(surface_.image(), onScreen_, surface_.takeDirty());
  if (settleBeneath()) {
    update();
    return;
  }
  if (tiles.isEmpty()) return;
  if (!paintsBeneath()) {
    repaint(tiles);  // now, as in ImageView::refresh; blended by Qt
    return;
  }
  compose(tiles);
  presentTiles(this, shown_, tiles);
}

void PaintBox::mousePressEvent(QMouseEvent* event) { pressed_ = event->button() == Qt::LeftButton; }

// A click: the left button pressed and released on the panel.
void PaintBox::mouseReleaseEvent(QMouseEvent* event) {
  const bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  pressed_ = false;
  if (click && onClick) onClick();
}

}  // namespace vorblin
