#include "platform/surface.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vorblin {

QRgb toQRgb(Colour c) {
  // The value that reads back from outside a surface paints black.
  if (c == kOutside) return qRgb(0, 0, 0);
  return qRgb(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF), static_cast<int>((c >> 16) & 0xFF));
}

Colour fromQRgb(QRgb rgb) {
  return static_cast<Colour>(qRed(rgb)) | (static_cast<Colour>(qGreen(rgb)) << 8) |
         (static_cast<Colour>(qBlue(rgb)) << 16);
}

namespace {

// The font of every surface: a sans-serif face whose line is 13 pixels, drawn
// without antialiasing so that the text shows only the font and cell colours.
QFont surfaceFont() {
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(11);
  font.setStyleStrategy(QFont::NoAntialias);
  font.setHintingPreference(QFont::PreferFullHinting);
  return font;
}

// Sets `count` pixels from `row` on to `c`, sixteen bytes at a time where
// the compiler offers vector types: std::fill stores one pixel at a time, and
// the panels' wipe fills some 40 000 pixels at every tick.
void fillPixels(QRgb* row, std::size_t count, QRgb c) {
  std::size_t i = 0;
#if defined(__GNUC__)
  typedef QRgb Four __attribute__((vector_size(16)));
  const Four four = {c, c, c, c};
  for (; i + 8 <= count; i += 8) {
    std::memcpy(row + i, &four, sizeof four);
    std::memcpy(row + i + 4, &four, sizeof four);
  }
  if (i + 4 <= count) {
    std::memcpy(row + i, &four, sizeof four);
    i += 4;
  }
#endif
  for (; i < count; ++i) row[i] = c;
}

}  // namespace

Surface::Surface(int width, int height, Colour background, Colour fontColour, bool seeThrough)
    : image_(std::max(width, 0), std::max(height, 0),
             seeThrough ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32),
      seeThrough_(seeThrough),
      background_(background),
      defaultFont_(fontColour),
      font_(fontColour) {
  fillBackground();
}

// The background colour; on a see-through surface fully transparent pixels,
// which read back as the background but show what lies beneath. Either way
// the whole picture has changed.
void Surface::fillBackground() {
  image_.fill(seeThrough_ ? QRgb(0) : toQRgb(background_));
  markDirty(0, 0, image_.width() - 1, image_.height() - 1);
}

void Surface::markDirty(int left, int top, int right, int bottom) {
  dirtyLeft_ = std::min(dirtyLeft_, left);
  dirtyTop_ = std::min(dirtyTop_, top);
  dirtyRight_ = std::max(dirtyRight_, right);
  dirtyBottom_ = std::max(dirtyBottom_, bottom);
}

QRect Surface::takeDirty() {
  if (dirtyLeft_ > dirtyRight_ || dirtyTop_ > dirtyBottom_) return QRect();
  const QRect changed(QPoint(dirtyLeft_, dirtyTop_), QPoint(dirtyRight_, dirtyBottom_));
  dirtyLeft_ = dirtyTop_ = INT_MAX;
  dirtyRight_ = dirtyBottom_ = INT_MIN;
  return changed;
}

int Surface::width() const { return image_.width(); }
int Surface::height() const { return image_.height(); }

void Surface::reset() {
  fillBackground();
  pen_ = kBlack;
  penStyle_ = PenStyle::Solid;
  penWidth_ = 1;
  brush_ = kWhite;
  brushStyle_ = BrushStyle::Solid;
  font_ = defaultFont_;
  curX_ = 0;
  curY_ = 0;
}

Colour Surface::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= image_.width() || y >= image_.height()) return kOutside;
  const QRgb p = reinterpret_cast<const QRgb*>(image_.constScanLine(y))[x];
  // Painted pixels are opaque, so their premultiplied value is the colour.
  if (seeThrough_ && qAlpha(p) == 0) return background_;
  return fromQRgb(p);
}

void Surface::setPixel(int x, int y, Colour c) {
  if (x < 0 || y < 0 || x >= image_.width() || y >= image_.height()) return;
  reinterpret_cast<QRgb*>(image_.scanLine(y))[x] = toQRgb(c);
  markDirty(x, y, x, y);
}

void Surface::setPenColour(Colour c) { pen_ = c; }
void Surface::setPenStyle(PenStyle s) { penStyle_ = s; }
void Surface::setPenWidth(int w) { penWidth_ = std::max(w, 1); }
Colour Surface::penColour() const { return pen_; }
PenStyle Surface::penStyle() const { return penStyle_; }
int Surface::penWidth() const { return penWidth_; }

void Surface::setBrushColour(Colour c) { brush_ = c; }
void Surface::setBrushStyle(BrushStyle s) { brushStyle_ = s; }
Colour Surface::brushColour() const { return brush_; }
BrushStyle Surface::brushStyle() const { return brushStyle_; }

void Surface::setFontColour(Colour c) { font_ = c; }
Colour Surface::fontColour() const { return font_; }

void Surface::moveTo(int x, int y) {
  curX_ = x;
  curY_ = y;
}

int Surface::currentX() const { return curX_; }
int Surface::currentY() const { return curY_; }

// One point of the pen: a single pixel at width 1, a square of the pen's
// width centred on the point otherwise.
void Surface::penDot(int x, int y) {
  if (penWidth_ == 1) {
    setPixel(x, y, pen_);
    return;
  }
  const int lo = -(penWidth_ - 1) / 2;
  for (int dy = 0; dy < penWidth_; ++dy)
    for (int dx = 0; dx < penWidth_; ++dx) setPixel(x + lo + dx, y + lo + dy, pen_);
}

void Surface::lineTo(int x, int y) {
  const int x0 = curX_, y0 = curY_;
  curX_ = x;
  curY_ = y;
  if (penStyle_ == PenStyle::Clear) return;

  // Bresenham over 64-bit error terms (coordinates may lie far outside the
  // bitmap); the end point is not painted.
  const std::int64_t dx = std::llabs(static_cast<std::int64_t>(x) - x0);
  const std::int64_t dy = std::llabs(static_cast<std::int64_t>(y) - y0);
  const int sx = x0 < x ? 1 : -1;
  const int sy = y0 < y ? 1 : -1;

  // A straight line is clipped to the bitmap first, so that a long wipe or
  // tick far outside costs nothing.
  if (dx == 0 || dy == 0) {
    if (dx == 0 && dy == 0) return;
    if (penWidth_ == 1) {
      if (dy == 0) {
        if (y0 < 0 || y0 >= height()) return;
        // Columns x0 .. x (exclusive) in the direction of travel.
        std::int64_t a = x0, b = static_cast<std::int64_t>(x) - sx;
        if (a > b) std::swap(a, b);
        a = std::max<std::int64_t>(a, 0);
        b = std::min<std::int64_t>(b, width() - 1);
        QRgb* row = reinterpret_cast<QRgb*>(image_.scanLine(y0));
        const QRgb c = toQRgb(pen_);
        if (a > b) return;
        fillPixels(row + a, static_cast<std::size_t>(b - a + 1), c);
        markDirty(int(a), y0, int(b), y0);
      } else {
        if (x0 < 0 || x0 >= width()) return;
        std::int64_t a = y0, b = static_cast<std::int64_t>(y) - sy;
        if (a > b) std::swap(a, b);
        a = std::max<std::int64_t>(a, 0);
        b = std::min<std::int64_t>(b, height() - 1);
        const QRgb c = toQRgb(pen_);
        uchar* bits = image_.bits();
        const qsizetype stride = image_.bytesPerLine();
        for (std::int64_t i = a; i <= b; ++i) reinterpret_cast<QRgb*>(bits + i * stride)[x0] = c;
        if (a <= b) markDirty(x0, int(a), x0, int(b));
      }
      return;
    }
  }

  // Bresenham's walk from (x0, y0) up to, not including, (x, y).
  const auto walk = [&](auto&& plot) {
    std::int64_t err = dx - dy;
    int cx = x0, cy = y0;
    while (cx != x || cy != y) {
      plot(cx, cy);
      const std::int64_t e2 = 2 * err;
      if (e2 > -dy) {
        err -= dy;
        cx += sx;
      }
      if (e2 < dx) {
        err += dx;
        cy += sy;
      }
    }
  };
  if (penWidth_ != 1) {
    walk([this](int px, int py) { penDot(px, py); });
    return;
  }
  // At width 1 the pixels go straight into the bitmap (the oscillogram
  // draws hundreds of such segments at every tick), and the box of the
  // painted ones is marked changed once at the end.
  const int w = width(), h = height();
  const QRgb c = toQRgb(pen_);
  uchar* const bits = image_.bits();
  const qsizetype stride = image_.bytesPerLine();
  int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
  walk([&](int px, int py) {
    if (px < 0 || py < 0 || px >= w || py >= h) return;
    reinterpret_cast<QRgb*>(bits + py * stride)[px] = c;
    left = std::min(left, px);
    right = std::max(right, px);
    top = std::min(top, py);
    bottom = std::max(bottom, py);
  });
  if (left <= right) markDirty(left, top, right, bottom);
}

void Surface::rectangle(int x1, int y1, int x2, int y2) {
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  if (x1 == x2 || y1 == y2) return;

  const int left = std::max(x1, 0), right = std::min(x2, width());
  const int top = std::max(y1, 0), bottom = std::min(y2, height());
  if (brushStyle_ == BrushStyle::Solid && left < right) {
    const QRgb c = toQRgb(brush_);
    for (int y = top; y < bottom; ++y) {
      QRgb* row = reinterpret_cast<QRgb*>(image_.scanLine(y));
      fillPixels(row + left, static_cast<std::size_t>(right - left), c);
    }
    if (top < bottom) markDirty(left, top, right - 1, bottom - 1);
  }
  if (penStyle_ == PenStyle::Clear) return;
  // The outline lies inside the rectangle: the pen's width grows it inwards.
  const int w = std::min({penWidth_, x2 - x1, y2 - y1});
  // Only the visible part of each edge is walked.
  for (int t = 0; t < w; ++t) {
    for (int x = left; x < right; ++x) {
      setPixel(x, y1 + t, pen_);
      setPixel(x, y2 - 1 - t, pen_);
    }
    for (int y = top; y < bottom; ++y) {
      setPixel(x1 + t, y, pen_);
      setPixel(x2 - 1 - t, y, pen_);
    }
  }
}

int Surface::textWidth(const QString& text) const { return QFontMetrics(surfaceFont()).horizontalAdvance(text); }

void Surface::textOut(int x, int y, const QString& text) {
  const QFont font = surfaceFont();
  const int w = QFontMetrics(font).horizontalAdvance(text);
  curX_ = x + w;
  curY_ = y;
  const QRect cell(x, y, w, kLineHeight);
  if (w <= 0 || !cell.intersects(image_.rect())) return;

  const QRect inside = cell & image_.rect();
  markDirty(inside.left(), inside.top(), inside.right(), inside.bottom());
  QPainter painter(&image_);
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setRenderHint(QPainter::TextAntialiasing, false);
  painter.setClipRect(cell);
  if (brushStyle_ == BrushStyle::Solid) painter.fillRect(cell, QColor(toQRgb(brush_)));
  painter.setFont(font);
  painter.setPen(QColor(toQRgb(font_)));
  // The baseline sits one ascent below the cell's top.
  painter.drawText(QPoint(x, y + QFontMetrics(font).ascent()), text);
}

const QImage& Surface::image() const { return image_; }

}  // namespace vorblin
