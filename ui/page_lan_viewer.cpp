// View 8: the LAN viewer form, to connect to another computer's agent.
#include "ui/ui_texts.h"
#include "ui/window_impl.h"

namespace {

namespace t = ui_text;

}  // namespace

void MainWindow::Impl::BuildLanViewerPage() {
  ViewPage& p = pages[kViewLanViewer];
  p.layout = [this](Controls& c) {
    c.Box(editLanIp, {200, 208, 220, 34});
    c.Box(editLanPassword, {300, 272, 120, 34});
    editLanIp->setReadOnly(lanViewerConnected);
    editLanPassword->setReadOnly(lanViewerConnected);
    if (lanViewerConnected)
      c.Button(MainButton::Primary, ButtonStyle::Primary, t::kLanViewerDisconnect, kPrimarySlot,
               [this] { Fire(cb.lanDisconnect); });
    else
      c.Button(MainButton::Primary, ButtonStyle::Primary, t::kLanViewerConnect, kPrimarySlot,
               [this] { Fire(cb.lanConnect, U(editLanIp->text()), U(editLanPassword->text())); });
    c.Button(MainButton::Secondary, ButtonStyle::Secondary, t::kBack, kSecondarySlot,
             [this] { Fire(cb.back); });
  };
  p.paint = [this](Canvas& c) {
    const QFont &body = Font(FontRole::Body), &title = Font(FontRole::Title);
    c.Text({20, 86, 400, 26}, t::kLanViewerTitle, title, colors::kText);
    c.Text({20, 116, 400, 66}, t::kLanViewerHint, body, colors::kSecondaryText, kWordWrap);
    c.Text({20, 186, 400, 20}, t::kLanViewerIpLabel, body, colors::kText);
    c.Text({20, 250, 400, 20}, t::kLanViewerPasswordLabel, body, colors::kText, kEllipsis);
    c.Text({20, 314, 400, 92}, lanViewerStatus, body, lanViewerStatusError ? colors::kRed : colors::kText,
           kWordWrap);
  };
  p.escape = [this] { Fire(cb.back); };
  p.focus = [this]() -> QWidget* {
    if (lanViewerConnected) return Button(MainButton::Primary);
    editLanIp->selectAll();
    return editLanIp;
  };
}
