// View 1: connecting to the support server.
#include "ui/ui_texts.h"
#include "ui/window_impl.h"

namespace {

namespace t = ui_text;

}  // namespace

void MainWindow::Impl::BuildConnectingPage() {
  ViewPage& p = pages[kViewConnecting];
  p.gear = true;
  p.layout = [this](Controls& c) {
    c.Button(MainButton::Secondary, ButtonStyle::Secondary, t::kClose, kSecondarySlot,
             [this] { Fire(cb.closeWindow); });
  };
  p.paint = [this](Canvas& c) {
    const QFont& body = Font(FontRole::Body);
    c.Text({20, 230, 400, 30}, t::kConnecting, body, colors::kSecondaryText, kAlignCenter | kVCenter);
  };
}
