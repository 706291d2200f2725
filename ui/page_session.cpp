// View 5: the session in progress.
#include "ui/ui_texts.h"
#include "ui/window_impl.h"

namespace {

namespace t = ui_text;

}  // namespace

void MainWindow::Impl::BuildSessionPage() {
  ViewPage& p = pages[kViewSession];
  p.layout = [this](Controls& c) {
    auto sendFile = [this] { Fire(cb.sendFile); };
    if (sessionLanOffered) {
      c.Button(MainButton::Fourth, ButtonStyle::Secondary, t::kSendFile, kHalfRight, sendFile);
      c.Button(MainButton::Third, ButtonStyle::Secondary, t::kLanConnectInSession, kHalfLeft,
               [this] { Fire(cb.openLanViewer); });
    } else {
      c.Button(MainButton::Fourth, ButtonStyle::Secondary, t::kSendFile, QRect(20, 364, 400, 40), sendFile);
    }
    c.Button(MainButton::Primary, ButtonStyle::Danger, t::kEndSession, kPrimarySlot,
             [this] { Fire(cb.endSession); });
  };
  p.paint = [this](Canvas& c) {
    const QFont &body = Font(FontRole::Body), &title = Font(FontRole::Title);
    c.FittedText({20, 86, 400, 50}, title, colors::kText, kWordWrap,
                 [this](size_t n) { return SessionTitle(CapText(technician, n)); });
    c.Text({20, 140, 400, 112}, SessionBody(lanComputer), body, colors::kSecondaryText, kWordWrap);
    c.Text({20, 262, 400, 40}, t::kPermsPrefix + PermissionSummary(perms), body, colors::kText, kWordWrap);
    if (lanComputer.empty() && !supportNumber.empty())
      c.Text({20, 306, 400, 24}, SupportNumberLine(supportNumber), body, colors::kSecondaryText,
             kAlignCenter);
    c.Text({20, 332, 400, 28}, sessionNote, body, sessionNoteWarning ? colors::kRed : colors::kText,
           kEllipsis);
  };
  p.keysPressNothing = true;
}
