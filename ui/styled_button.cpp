#include "ui/styled_button.h"

#include <QPainter>
#include <QPainterPath>

#include "ui/ui_style.h"

StyledButton::StyledButton(ButtonStyle style, const FontSet& fonts, int dpi, QWidget* parent)
    : QAbstractButton(parent), style_(style), fonts_(fonts), dpi_(dpi) {
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover, false);
  setCursor(Qt::ArrowCursor);
}

void StyledButton::SetStyle(ButtonStyle style) {
  style_ = style;
  update();
}

void StyledButton::SetOn(bool on) {
  if (on_ == on) return;
  on_ = on;
  update();
}

QSize StyledButton::sizeHint() const {
  Scale s{dpi_};
  return QSize(s(140), s(36));
}

void StyledButton::paintEvent(QPaintEvent*) {
  Scale s{dpi_};
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect());
  const bool down = isDown();
  const bool focused = hasFocus();
  const qreal radius = s(10);
  const qreal pen = std::max(1, s(1));
  auto fill = [&](const QColor& c) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(r, radius, radius);
  };
  auto label = [&](const QColor& c, FontRole role, unsigned flags, const QRect& area) {
    DrawUiText(p, area, text(), fonts_.Get(role), c, flags | kVCenter);
  };

  switch (style_) {
    case ButtonStyle::Primary:
      fill(down ? colors::kPrimaryPressed : colors::kPrimary);
      label(colors::kWhite, FontRole::Button, kAlignCenter, rect());
      break;
    case ButtonStyle::Danger:
      fill(down ? colors::kRedPressed : colors::kRed);
      label(colors::kWhite, FontRole::Button, kAlignCenter, rect());
      break;
    case ButtonStyle::Success:
      fill(down ? colors::kGreenPressed : colors::kGreen);
      label(colors::kWhite, FontRole::Button, kAlignCenter, rect());
      break;
    case ButtonStyle::Secondary: {
      p.setBrush(down ? colors::kCard : colors::kWhite);
      p.setPen(QPen(focused ? colors::kPrimary : colors::kBorder, focused ? pen * 2 : pen));
      const qreal in = focused ? pen : pen / 2;
      p.drawRoundedRect(r.adjusted(in, in, -in, -in), radius, radius);
      label(colors::kText, FontRole::Button, kAlignCenter, rect());
      break;
    }
    case ButtonStyle::Toggle: {
      p.fillRect(rect(), colors::kWhite);
      const int box = s(18);
      const QRectF b(width() - box - s(4), (height() - box) / 2.0, box, box);
      const qreal br = s(4);
      if (on_) {
        p.setPen(Qt::NoPen);
        p.setBrush(colors::kPrimary);
        p.drawRoundedRect(b, br, br);
        QPainterPath tick;
        tick.moveTo(b.left() + b.width() * 0.24, b.top() + b.height() * 0.52);
        tick.lineTo(b.left() + b.width() * 0.43, b.top() + b.height() * 0.71);
        tick.lineTo(b.left() + b.width() * 0.77, b.top() + b.height() * 0.31);
        p.setPen(QPen(colors::kWhite, std::max<qreal>(1.5, s(2)), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
      } else {
        p.setBrush(colors::kWhite);
        p.setPen(QPen(focused ? colors::kPrimary : colors::kBorder, pen));
        p.drawRoundedRect(b.adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2), br, br);
      }
      const QRect textArea(s(8), 0, int(b.left()) - s(8) - s(8), height());
      label(colors::kText, focused ? FontRole::ToggleFocus : FontRole::Body, kAlignRight, textArea);
      break;
    }
    case ButtonStyle::Gear:
      fill(down ? colors::kPrimaryPressed : colors::kPrimary);
      if (gearAsText_)
        label(focused ? colors::kGearFocus : colors::kWhite, FontRole::Body, kAlignCenter, rect());
      else
        DrawUiText(p, rect(), QString(QChar(0x2699)), fonts_.Get(FontRole::Symbol),
                   focused ? colors::kGearFocus : colors::kWhite, kAlignCenter | kVCenter | kLeftToRight);
      break;
  }

  if (focused && style_ != ButtonStyle::Secondary) {
    const qreal inset = s(3);
    QPen dotted(colors::kSubtitle, pen, Qt::DotLine);
    p.setPen(dotted);
    p.setBrush(Qt::NoBrush);
    const qreal fr = std::max<qreal>(0, radius - inset);
    p.drawRoundedRect(r.adjusted(inset, inset, -inset, -inset), fr, fr);
  }
}
