// The paint boxes: what shows in their unpainted pixels, and who paints it.
#include <gtest/gtest.h>
#include <QLabel>
#include <QPalette>
#include <QWidget>

#include "app/views.h"

namespace vorblin {
namespace {

QImage shot(QWidget& w) { return w.grab().toImage().convertToFormat(QImage::Format_RGB32); }

// Over the face and image controls, a panel paints what they show in its
// unpainted pixels itself and follows their changes; with any other control
// beneath, it lets the window paint that control there.
TEST(PaintBoxBeneath, PaintsImageControlsItselfAndLetsOtherControlsShowThrough) {
  QWidget window;
  window.resize(40, 40);
  const QRgb face = window.palette().color(QPalette::Window).rgb();
  auto* image = new ImageView(&window, "image", 0, 0, 20, 10);
  image->surface().setPixel(5, 5, kRed);
  image->refresh();
  auto* label = new QLabel(&window);
  label->setGeometry(30, 30, 10, 10);
  label->setAutoFillBackground(true);
  QPalette blue = label->palette();
  blue.setColor(QPalette::Window, QColor(0, 0, 255));
  label->setPalette(blue);
  auto* panel = new PaintBox(&window, "panel", 4, 4, 20, 20, fromQRgb(face), kBlack);
  panel->surface().setPixel(10, 10, kGreen);
  panel->refresh();
  window.show();

  EXPECT_TRUE(panel->paintsBeneath());
  QImage s = shot(window);
  EXPECT_EQ(s.pixel(5, 5), qRgb(255, 0, 0));     // the image control beneath
  EXPECT_EQ(s.pixel(14, 14), qRgb(0, 0x80, 0));  // the panel's own pixel
  EXPECT_EQ(s.pixel(20, 20), face);              // nothing beneath but the face

  // The image control changes beneath the panel; the panel's next refresh
  // takes it up.
  image->surface().setPixel(6, 5, kBlack);
  image->refresh();
  panel->refresh();
  EXPECT_EQ(shot(window).pixel(6, 5), qRgb(0, 0, 0));

  // A label moves beneath the panel: from the next refresh the window paints
  // it there, and the rest shows as before.
  label->move(18, 18);
  panel->refresh();
  EXPECT_FALSE(panel->paintsBeneath());
  s = shot(window);
  EXPECT_EQ(s.pixel(20, 20), qRgb(0, 0, 255));
  EXPECT_EQ(s.pixel(14, 14), qRgb(0, 0x80, 0));
  EXPECT_EQ(s.pixel(6, 5), qRgb(0, 0, 0));
  EXPECT_EQ(s.pixel(12, 15), face);
  EXPECT_EQ(s.pixel(8, 8), qRgb(255, 255, 255));  // the image control's background
}

}  // namespace
}  // namespace vorblin
