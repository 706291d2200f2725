#pragma once
// Colours, fonts and scaling shared by the windows. Lengths are given at
// 96 DPI and scaled to the window's logical DPI.
#include <QColor>
#include <QFont>
#include <QRect>
#include <QString>

class QPainter;
class QPaintDevice;

namespace colors {
inline const QColor kWhite{0xFF, 0xFF, 0xFF};
inline const QColor kPrimary{0x1E, 0x3F, 0x77};
inline const QColor kPrimaryPressed{0x16, 0x2F, 0x5A};
inline const QColor kSubtitle{0xB5, 0xD4, 0xF4};
inline const QColor kText{0x21, 0x25, 0x29};
inline const QColor kSecondaryText{0x60, 0x67, 0x70};
inline const QColor kCard{0xF0, 0xF4, 0xF8};
inline const QColor kSeparator{0xE6, 0xE9, 0xEE};
inline const QColor kBorder{0xC8, 0xCE, 0xD6};
inline const QColor kGreen{0x1D, 0x9E, 0x75};
inline const QColor kGreenPressed{0x14, 0x78, 0x58};
inline const QColor kAmber{0xBA, 0x75, 0x17};
inline const QColor kRed{0xC4, 0x2B, 0x2B};
inline const QColor kRedPressed{0xA0, 0x1E, 0x1E};
inline const QColor kErrorText{0x96, 0x00, 0x00};
inline const QColor kGearFocus{0xFB, 0xAD, 0x1A};
inline const QColor kBanner{0xC8, 0x1E, 0x28};
}  // namespace colors

// Win32 MulDiv: rounds half away from zero.
int MulDiv(int value, int numerator, int denominator);

// `requested` when above 0, else the primary screen's logical DPI (96 when
// there is no screen).
int ResolveDpi(int requested);

struct Scale {
  int dpi = 96;
  int operator()(int v) const { return MulDiv(v, dpi, 96); }
  QRect operator()(int x, int y, int w, int h) const { return QRect((*this)(x), (*this)(y), (*this)(w), (*this)(h)); }
};

enum class FontRole {
  Body,         // 9 pt
  Small,        // 8 pt
  Button,       // 10 pt bold
  Title,        // 11 pt bold
  ToggleFocus,  // 9 pt bold
  Digits,       // 20 pt semibold
  DigitsSmall,  // 17 pt semibold
  Problem,      // 11 pt
  Symbol,       // 15 pt
};

// The fonts of one DPI. Families prefer the Windows faces and fall back to
// Persian-capable fonts that the setup installs.
class FontSet {
 public:
  explicit FontSet(int dpi);
  const QFont& Get(FontRole role) const { return fonts_[static_cast<int>(role)]; }
  // Whether the symbol font has the gear glyph (U+2699).
  bool HasGearGlyph() const { return hasGear_; }

 private:
  QFont fonts_[9];
  bool hasGear_ = false;
};

// Text layout flags for DrawUiText.
enum TextFlag : unsigned {
  kAlignRight = 0,  // default: right-to-left, right-aligned
  kAlignCenter = 1u << 0,
  kAlignLeft = 1u << 1,
  kWordWrap = 1u << 2,
  kEllipsis = 1u << 3,
  kVCenter = 1u << 4,
  kLeftToRight = 1u << 5,
};

// Draws text in a device rectangle, right to left unless kLeftToRight.
// "\r\n" breaks lines.
void DrawUiText(QPainter& p, const QRect& rect, const QString& text, const QFont& font,
                const QColor& color, unsigned flags);
// The height DrawUiText's layout of `text` takes in `rect`.
qreal UiTextHeight(QPaintDevice* device, const QRect& rect, const QString& text, const QFont& font,
                   unsigned flags);
