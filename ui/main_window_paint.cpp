// The main window's painter: the frame every view is drawn in (header,
// status bar) and the clinic card several views share.
#include <QPainter>
#include <algorithm>

#include "platform/version.h"
#include "ui/ui_texts.h"
#include "ui/window_impl.h"

namespace {

namespace t = ui_text;

}  // namespace

// The common frame around the view's own drawing.
void MainWindow::Impl::Paint(QPainter& p, std::vector<std::string>* record) const {
  Canvas c{p, s, record};
  p.fillRect(QRect(0, 0, s(kClientWidth), s(kClientHeight)), colors::kWhite);
  p.fillRect(QRect(0, 0, s(kClientWidth), s(72)), colors::kPrimary);
  if (!logo.isNull()) p.drawImage(QPoint(s(kClientWidth) - s(20) - logo.width(), s(10)), logo);
  c.Text({20, 46, 400, 20}, t::kSubtitle, fonts.Get(FontRole::Body), colors::kSubtitle);
  p.setRenderHint(QPainter::Antialiasing);
  Fire(Page().paint, c);
  PaintStatusBar(c);
}

// The clinic card; with `codes` also the code and password boxes and the
// address lines under them.
void MainWindow::Impl::PaintClinic(Canvas& c, bool codes) const {
  QPainter& p = c.p;
  const QFont& body = fonts.Get(FontRole::Body);
  const QFont& small = fonts.Get(FontRole::Small);
  p.setPen(Qt::NoPen);
  p.setBrush(colors::kCard);
  p.drawRoundedRect(QRectF(s(20, 78, 400, 26)), s(8), s(8));
  // A Latin name such as "Clinic (North)" keeps its own order.
  c.Text({176, 78, 232, 26}, t::kClinicPrefix + clinicName, body, colors::kText, kVCenter | kEllipsis,
         t::kClinicPrefix + ("\u2068" + clinicName + "\u2069"));
  c.Text({32, 78, 136, 26}, t::kClinicIdPrefix + clinicId, small, colors::kSecondaryText,
         kVCenter | kEllipsis | kAlignLeft);
  if (!codes) return;

  auto box = [&](const QRect& r, const char* label, const std::string& value) {
    p.setPen(QPen(colors::kSeparator, std::max(1, s(1))));
    p.setBrush(colors::kWhite);
    p.drawRoundedRect(QRectF(s(r.x(), r.y(), r.width(), r.height())).adjusted(0.5, 0.5, -0.5, -0.5), s(10),
                      s(10));
    c.Text({r.x() + 10, r.y() + 4, r.width() - 20, 18}, label, small, colors::kSecondaryText);
    c.Text({r.x() + 4, r.y() + 20, r.width() - 8, 36}, value.empty() ? t::kNoValueYet : value,
           fonts.Get(FontRole::Digits), colors::kPrimary, kAlignCenter | kVCenter | kLeftToRight | kEllipsis);
  };
  box({226, 114, 194, 60}, t::kCodeLabel, code);
  box({20, 114, 194, 60}, t::kPasswordLabel, password);
  c.Text({20, 180, 400, 20}, IpLine(addresses), small, colors::kSecondaryText, kEllipsis);
  if (!lanPassword.empty())
    c.Text({20, 200, 400, 20}, t::kLanPasswordPrefix + lanPassword, small, colors::kSecondaryText);
}

void MainWindow::Impl::PaintStatusBar(Canvas& c) const {
  QPainter& p = c.p;
  const int lineY = kClientHeight - 28;
  p.fillRect(QRect(0, s(lineY), s(kClientWidth), std::max(1, s(1))), colors::kSeparator);
  const char* text = nullptr;
  QColor color;
  switch (serverStatus) {
    case kServerConnecting:
      text = t::kServerConnecting, color = colors::kAmber;
      break;
    case kServerConnected:
      text = t::kServerConnected, color = colors::kGreen;
      break;
    case kServerDisconnected:
      text = t::kServerDisconnected, color = colors::kRed;
      break;
    case kServerLan:
      text = t::kServerLan, color = colors::kGreen;
      break;
    default:
      break;
  }
  if (text) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    const QPointF center(s(kClientWidth - 24), s(lineY + 14));
    p.drawEllipse(center, s(4), s(4));
    c.Text({120, lineY, 286, 28}, text, fonts.Get(FontRole::Small), color, kVCenter);
  }
  c.Text({20, lineY, 100, 28}, std::string("v") + kProgramVersion, fonts.Get(FontRole::Small),
         colors::kSecondaryText, kVCenter | kAlignLeft | kLeftToRight);
}
