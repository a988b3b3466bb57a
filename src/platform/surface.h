#pragma once
// A drawing surface: a true-colour bitmap with a pen, a brush and a font
// colour, offering the pixel, line, rectangle and text operations that every
// display draws with. Lines, rectangles and pixels are drawn by this class
// itself (one-pixel lines without their end point, rectangles filling
// x1..x2-1 by y1..y2-1); text is drawn with QPainter, antialiasing off.

#include <QImage>
#include <QRect>
#include <QString>
#include <climits>
#include <cstdint>

namespace vorblin {

// 0x00BBGGRR: red in the low byte.
using Colour = std::uint32_t;

inline constexpr Colour kBlack = 0x000000;
inline constexpr Colour kWhite = 0xFFFFFF;
inline constexpr Colour kGreen = 0x008000;
inline constexpr Colour kRed = 0x0000FF;
// What reading a pixel outside a surface gives; written, it paints black.
inline constexpr Colour kOutside = 0xFFFFFFFF;

enum class PenStyle { Solid, Clear };
enum class BrushStyle { Solid, Clear };

class Surface {
 public:
  // A bitmap of width x height filled with `background` (white for images;
  // the window's face colour for the paint boxes), with a black solid pen of
  // width 1, a white solid brush and the font colour `fontColour`.
  //
  // A see-through surface keeps its unpainted pixels transparent when shown:
  // they read back as `background`, but a widget that shows the surface lets
  // whatever lies beneath it show there. Every drawing operation paints
  // opaque pixels.
  Surface(int width, int height, Colour background = kWhite, Colour fontColour = kBlack, bool seeThrough = false);

  int width() const;
  int height() const;

  // Empties the picture: every pixel back to the creation background and the
  // pen, brush and font back to their creation defaults.
  void reset();

  Colour pixel(int x, int y) const;       // kOutside outside the bitmap
  void setPixel(int x, int y, Colour c);  // clipped outside; kOutside paints black

  void setPenColour(Colour c);
  void setPenStyle(PenStyle s);
  void setPenWidth(int w);
  Colour penColour() const;
  PenStyle penStyle() const;
  int penWidth() const;

  void setBrushColour(Colour c);
  void setBrushStyle(BrushStyle s);
  Colour brushColour() const;
  BrushStyle brushStyle() const;

  void setFontColour(Colour c);
  Colour fontColour() const;

  void moveTo(int x, int y);
  // One-pixel line from the current point to (x, y), end point not painted;
  // the current point moves to (x, y).
  void lineTo(int x, int y);
  // Fills columns x1..x2-1, rows y1..y2-1 with the brush and outlines them
  // with the pen.
  void rectangle(int x1, int y1, int x2, int y2);
  // Text with the top-left of its cell at (x, y), in the font colour on a cell
  // filled with the brush colour, one line (13 pixels) high; the current
  // point moves to the end of the text.
  void textOut(int x, int y, const QString& text);
  // Width in pixels of `text` in the surface's font.
  int textWidth(const QString& text) const;

  int currentX() const;
  int currentY() const;

  // The pixels, for showing on screen and for saving: Format_RGB32, or
  // Format_ARGB32_Premultiplied for a see-through surface, whose unpainted
  // pixels are 0 (fully transparent) and every painted one opaque. Both are
  // formats that Qt draws onto the screen without a conversion.
  const QImage& image() const;

  // The smallest rectangle holding every pixel changed since the last call
  // (empty when none), which a view has to show again; resets it.
  QRect takeDirty();
  bool seeThrough() const { return seeThrough_; }

  static constexpr int kLineHeight = 13;

 private:
  void penDot(int x, int y);  // one point of the pen at (x, y)
  void fillBackground();
  void markDirty(int left, int top, int right, int bottom);  // inclusive, inside the bitmap

  QImage image_;
  bool seeThrough_;
  Colour background_;
  Colour defaultFont_;
  Colour pen_ = kBlack;
  PenStyle penStyle_ = PenStyle::Solid;
  int penWidth_ = 1;
  Colour brush_ = kWhite;
  BrushStyle brushStyle_ = BrushStyle::Solid;
  Colour font_;
  int curX_ = 0;
  int curY_ = 0;
  int dirtyLeft_ = INT_MAX, dirtyTop_ = INT_MAX, dirtyRight_ = INT_MIN, dirtyBottom_ = INT_MIN;
};

// Conversions between Colour (0x00BBGGRR) and Qt's 0xAARRGGBB.
QRgb toQRgb(Colour c);
Colour fromQRgb(QRgb rgb);

}  // namespace vorblin
