// View 4: a technician's request, to allow or deny before the countdown
// runs out.
#include "ui/ui_texts.h"
#include "ui/window_impl.h"

namespace {

namespace t = ui_text;

}  // namespace

void MainWindow::Impl::BuildConsentPage() {
  ViewPage& p = pages[kViewConsent];
  p.layout = [this](Controls& c) {
    c.Button(MainButton::Primary, ButtonStyle::Success, t::kAllow, kPrimarySlot,
             [this] { Fire(cb.acceptConsent); });
    c.Button(MainButton::Secondary, ButtonStyle::Danger, t::kDeny, kSecondarySlot,
             [this] { Fire(cb.denyConsent); });
  };
  p.paint = [this](Canvas& c) {
    const QFont &body = Font(FontRole::Body), &title = Font(FontRole::Title);
    c.Text({20, 88, 400, 26}, ConsentTitle(lanComputer), title, colors::kText);
    c.FittedText({20, 122, 400, 48}, body, colors::kText, kWordWrap,
                 [this](size_t n) { return ConsentBody(CapText(technician, n), CapText(lanComputer, n)); });
    c.Text({20, 176, 400, 44}, t::kConsentPermsPrefix + PermissionSummary(perms), body,
           colors::kSecondaryText, kWordWrap);
    c.Text({20, 224, 400, 24}, t::kConsentDenyHint, body, colors::kSecondaryText);
    if (lanComputer.empty()) c.Text({20, 252, 400, 24}, t::kConsentRecorded, body, colors::kAmber);
    c.Text({20, 290, 400, 30}, CountdownText(countdown), fonts.Get(FontRole::Button), colors::kAmber,
           kAlignCenter | kVCenter);
  };
  p.escape = [this] { Fire(cb.denyConsent); };
  p.close = [this] { Fire(cb.denyConsent); };
  p.focus = [this]() -> QWidget* { return Button(MainButton::Primary); };
  p.enter = [this] { consentTimer.start(); };
  p.leave = [this] {
    consentTimer.stop();
    if (keepTopmost) {
      SetTopmost(false);
      keepTopmost = false;
    }
  };
}
