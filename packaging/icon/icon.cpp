#include "icon.h"

#include <QColor>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRectF>

namespace vorblin::icon {

namespace {

// The design is drawn on a 256 x 256 grid whose unit cell is 16 x 16, so every
// bar edge falls on a pixel edge at every size down to 16 pixels and the bars
// stay sharp; only the bee is smoothed.
constexpr double kDesign = 256.0;
constexpr double kCell = 16.0;

// Dark blue as in the program's colour scale, lighter towards the top so the
// bee's black head and bands stand out.
const QColor kBackgroundTop(0x34, 0x5c, 0xc8);
const QColor kBackgroundBottom(0x08, 0x10, 0x48);

// Heights of the bars in cells, left to right: a spectrum with its peak on the
// low side, short on the right under the bee.
constexpr int kBarHeights[] = {8, 13, 7, 5, 3};

void paintBackground(QPainter& p) {
  QLinearGradient sky(0, 0, 0, kDesign);
  sky.setColorAt(0.0, kBackgroundTop);
  sky.setColorAt(1.0, kBackgroundBottom);
  p.fillRect(QRectF(0, 0, kDesign, kDesign), sky);
}

void paintBars(QPainter& p) {
  // One gradient for all bars, fixed to the picture, so a bar's top shows how
  // high it reaches: green at the bottom, yellow half-way, red at the top.
  QLinearGradient scale(0, kDesign - kCell, 0, kCell);
  scale.setColorAt(0.0, QColor(0x10, 0xa0, 0x20));
  scale.setColorAt(0.5, QColor(0xf0, 0xe0, 0x10));
  scale.setColorAt(1.0, QColor(0xe8, 0x20, 0x10));
  p.setPen(Qt::NoPen);
  p.setBrush(scale);
  double left = kCell;
  for (int cells : kBarHeights) {
    const double height = cells * kCell;
    p.drawRect(QRectF(left, kDesign - kCell - height, 2 * kCell, height));
    left += 3 * kCell;
  }
}

void paintBee(QPainter& p) {
  const QColor black(0x14, 0x0c, 0x04);
  p.setPen(Qt::NoPen);

  // Wings first, so the body covers their roots.
  p.setBrush(QColor(0xe4, 0xf2, 0xff));
  p.drawEllipse(QRectF(144, 12, 40, 52));
  p.drawEllipse(QRectF(178, 18, 34, 44));

  // Body: yellow with two black bands one cell wide, on cell edges so they
  // stay sharp in the smallest icon; clipped to the body's outline.
  QPainterPath body;
  body.addRoundedRect(QRectF(128, 48, 104, 64), 32, 32);
  p.setBrush(QColor(0xff, 0xc8, 0x00));
  p.drawPath(body);
  p.save();
  p.setClipPath(body);
  p.setBrush(black);
  p.drawRect(QRectF(160, 40, 16, 80));
  p.drawRect(QRectF(192, 40, 16, 80));
  p.restore();

  // Head in front (to the right), and the sting behind.
  p.setBrush(black);
  p.drawEllipse(QPointF(232, 78), 20, 22);
  QPainterPath sting;
  sting.moveTo(132, 70);
  sting.lineTo(106, 80);
  sting.lineTo(132, 90);
  sting.closeSubpath();
  p.drawPath(sting);
}

}  // namespace

QImage render(int size) {
  QImage image(size, size, QImage::Format_RGB32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.scale(size / kDesign, size / kDesign);
  paintBackground(p);
  paintBars(p);
  paintBee(p);
  p.end();
  return image;
}

QString fileName(int size) { return QStringLiteral("vorblin-%1.png").arg(size); }

}  // namespace vorblin::icon
