// Views 2 and 3: the request form under the clinic card with the codes,
// and the wait for a technician once the request is registered.
#include "ui/ui_texts.h"
#include "ui/window_impl.h"

namespace {

namespace t = ui_text;

}  // namespace

void MainWindow::Impl::BuildRequestFormPage() {
  ViewPage& p = pages[kViewRequestForm];
  p.gear = true;
  p.layout = [this](Controls& c) {
    c.Box(editProblem, {20, 257, 400, 44});
    c.Toggles(324);
    c.Button(MainButton::Primary, ButtonStyle::Primary, t::kSendRequest, kPrimarySlot,
             [this] { SubmitProblem(); });
    c.Button(MainButton::Third, ButtonStyle::Secondary, t::kLanConnect, kSecondarySlot,
             [this] { Fire(cb.openLanViewer); });
  };
  p.paint = [this](Canvas& c) {
    const QFont& body = Font(FontRole::Body);
    PaintClinic(c, true);
    if (problemRequired)
      c.Text({20, 232, 400, 24}, t::kProblemRequired, body, colors::kErrorText);
    else
      c.Text({20, 232, 400, 24}, t::kProblemLabel, body, colors::kText);
    c.Text({20, 304, 400, 20}, t::kPermsHeading, body, colors::kText);
  };
  p.focus = [this]() -> QWidget* { return editProblem; };
}

void MainWindow::Impl::BuildWaitingPage() {
  ViewPage& p = pages[kViewWaiting];
  p.gear = true;
  p.layout = [this](Controls& c) {
    c.Button(MainButton::Secondary, ButtonStyle::Secondary, t::kCancelRequest, kSecondarySlot,
             [this] { Fire(cb.cancelRequest); });
  };
  p.paint = [this](Canvas& c) {
    const QFont &body = Font(FontRole::Body), &title = Font(FontRole::Title);
    PaintClinic(c, true);
    c.Text({20, 236, 400, 26}, t::kRegisteredTitle, title, colors::kText, kAlignCenter);
    c.Text({20, 268, 400, 42}, t::kRegisteredHint, body, colors::kSecondaryText, kAlignCenter | kWordWrap);
    c.Text({20, 318, 400, 40}, t::kPermsPrefix + PermissionSummary(perms), body, colors::kText,
           kAlignCenter | kWordWrap);
  };
}

void MainWindow::Impl::SubmitProblem() {
  const std::string text = U(editProblem->toPlainText());
  if (IsBlankProblemText(text)) {
    problemRequired = true;
    q->update();
    opt.beep(UiBeep::Warning);
    editProblem->setFocus(Qt::OtherFocusReason);
    return;
  }
  Fire(cb.sendRequest, text);
}
