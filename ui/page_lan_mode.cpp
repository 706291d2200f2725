// View 6: a notice, and the LAN-ready form with the permission toggles, the
// LAN block and the way to the LAN viewer.
#include "ui/ui_texts.h"
#include "ui/window_impl.h"

namespace {

namespace t = ui_text;

}  // namespace

void MainWindow::Impl::BuildLanModePage() {
  ViewPage& p = pages[kViewLanMode];
  p.gear = true;
  p.layout = [this](Controls& c) {
    if (lanCompact) c.Toggles(266);
    if (lanRetry)
      c.Button(MainButton::Primary, ButtonStyle::Primary, t::kRetry, kPrimarySlot,
               [this] { Fire(cb.restart); });
    // LAN-ready: this computer may also give support on the network.
    else if (lanCompact)
      c.Button(MainButton::Third, ButtonStyle::Secondary, t::kLanConnect, kPrimarySlot,
               [this] { Fire(cb.openLanViewer); });
    c.Button(MainButton::Secondary, ButtonStyle::Secondary, t::kClose, kSecondarySlot,
             [this] { Fire(cb.closeWindow); });
  };
  p.paint = [this](Canvas& c) {
    const QFont& body = Font(FontRole::Body);
    const std::string info = lanNotice.empty() ? lanInfo : lanInfo + "\r\n\r\n" + lanNotice;
    if (lanCompact) {
      c.Text({30, 96, 380, 140}, info, body, colors::kText, kWordWrap);
      c.Text({20, 244, 400, 20}, t::kPermsHeading, body, colors::kText);
      if (lanPort > 0)
        c.Text({30, 342, 380, 70}, LanActiveText(addresses, lanPassword, lanPort), body,
               colors::kSecondaryText, kWordWrap);
    } else {
      PaintClinic(c, false);
      c.Text({30, 110, 380, 200}, info, body, colors::kText, kWordWrap);
      if (lanPort > 0)
        c.Text({30, 316, 380, 90}, LanActiveText(addresses, lanPassword, lanPort), body,
               colors::kSecondaryText, kWordWrap);
    }
  };
  // "Close" must not keep the focus it had in the connecting view:
  // Enter on a notice retries, or does nothing.
  p.focus = [this]() -> QWidget* { return lanRetry ? Button(MainButton::Primary) : nullptr; };
}
