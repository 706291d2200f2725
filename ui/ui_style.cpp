#include "ui/ui_style.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QRawFont>
#include <QScreen>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>
#include <memory>

#include <cstdlib>

int MulDiv(int value, int numerator, int denominator) {
  if (denominator == 0) return -1;
  long long p = static_cast<long long>(value) * numerator;
  long long half = std::llabs(static_cast<long long>(denominator)) / 2;
  bool negative = (p < 0) != (denominator < 0);
  long long q = (std::llabs(p) + half) / std::llabs(static_cast<long long>(denominator));
  return static_cast<int>(negative ? -q : q);
}

int ResolveDpi(int requested) {
  if (requested > 0) return requested;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const int dpi = qRound(screen->logicalDotsPerInchY());
    if (dpi > 0) return dpi;
  }
  return 96;
}

namespace {

QFont MakeFont(const QStringList& families, int points, int dpi, QFont::Weight weight) {
  QFont f;
  f.setFamilies(families);
  f.setPixelSize(MulDiv(points, dpi, 72));
  f.setWeight(weight);
  f.setStyleStrategy(QFont::PreferAntialias);
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

}  // namespace

FontSet::FontSet(int dpi) {
  const QStringList ui{"Tahoma", "Noto Sans Arabic UI", "Noto Sans Arabic", "Noto Sans", "DejaVu Sans"};
  const QStringList digits{"Segoe UI Semibold", "Segoe UI", "Noto Sans", "DejaVu Sans"};
  const QStringList symbol{"Segoe UI Symbol", "Noto Sans Symbols", "DejaVu Sans"};
  auto set = [&](FontRole r, QFont f) { fonts_[static_cast<int>(r)] = std::move(f); };
  set(FontRole::Body, MakeFont(ui, 9, dpi, QFont::Normal));
  set(FontRole::Small, MakeFont(ui, 8, dpi, QFont::Normal));
  set(FontRole::Button, MakeFont(ui, 10, dpi, QFont::Bold));
  set(FontRole::Title, MakeFont(ui, 11, dpi, QFont::Bold));
  set(FontRole::ToggleFocus, MakeFont(ui, 9, dpi, QFont::Bold));
  set(FontRole::Digits, MakeFont(digits, 20, dpi, QFont::DemiBold));
  set(FontRole::DigitsSmall, MakeFont(digits, 17, dpi, QFont::DemiBold));
  set(FontRole::Problem, MakeFont(ui, 11, dpi, QFont::Normal));
  set(FontRole::Symbol, MakeFont(symbol, 15, dpi, QFont::Normal));
  // Qt would borrow the glyph from any font; the button only shows it when
  // the chosen symbol face itself has it.
  hasGear_ = QRawFont::fromFont(Get(FontRole::Symbol)).supportsCharacter(QChar(0x2699));
}

namespace {

// Lays out `text` for DrawUiText; returns the height of the laid-out block.
qreal LayOutUiText(std::unique_ptr<QTextLayout>& out, QPaintDevice* device, QString t, const QRect& rect,
                   const QFont& font, unsigned flags) {
  t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  // Names in guillemets are isolated so that a Latin name with brackets,
  // such as "PC (192.168.1.30)", keeps its own order inside the Persian line.
  t.replace(QChar(0x00AB), QString(QChar(0x00AB)) + QChar(0x2068));
  t.replace(QChar(0x00BB), QString(QChar(0x2069)) + QChar(0x00BB));
  Qt::Alignment align = Qt::AlignAbsolute;
  if (flags & kAlignCenter)
    align |= Qt::AlignHCenter;
  else if (flags & kAlignLeft)
    align |= Qt::AlignLeft;
  else
    align |= Qt::AlignRight;
  QTextOption option(align);
  option.setTextDirection((flags & kLeftToRight) ? Qt::LeftToRight : Qt::RightToLeft);
  const QFontMetricsF fm(font);
  if (flags & kWordWrap) {
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  } else {
    option.setWrapMode(QTextOption::NoWrap);
    if (flags & kEllipsis) t = fm.elidedText(t, Qt::ElideRight, rect.width());
  }
  t.replace(QLatin1Char('\n'), QChar::LineSeparator);

  // The fallback Persian faces have a much taller line than Tahoma; wrapped
  // lines step at about the Windows spacing so the texts fit their boxes.
  const qreal natural = fm.ascent() + fm.descent();
  const qreal step = std::min<qreal>(fm.lineSpacing(), std::ceil(font.pixelSize() * 1.6));
  out = std::make_unique<QTextLayout>(t, font, device);
  QTextLayout& layout = *out;
  layout.setTextOption(option);
  layout.beginLayout();
  int lines = 0;
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(rect.width());
    line.setPosition(QPointF(0, lines * step - (natural - step) / 2));
    ++lines;
  }
  layout.endLayout();
  if (lines == 1) {
    // A single line keeps its natural box.
    layout.lineAt(0).setPosition(QPointF(0, 0));
  }
  return lines > 1 ? lines * step : natural;
}

}  // namespace

void DrawUiText(QPainter& p, const QRect& rect, const QString& text, const QFont& font,
                const QColor& color, unsigned flags) {
  std::unique_ptr<QTextLayout> layout;
  const qreal blockHeight = LayOutUiText(layout, p.device(), text, rect, font, flags);
  qreal top = rect.top();
  if (flags & kVCenter) top += (rect.height() - blockHeight) / 2;
  p.setPen(color);
  layout->draw(&p, QPointF(rect.left(), top));
}

qreal UiTextHeight(QPaintDevice* device, const QRect& rect, const QString& text, const QFont& font,
                   unsigned flags) {
  std::unique_ptr<QTextLayout> layout;
  return LayOutUiText(layout, device, text, rect, font, flags);
}
