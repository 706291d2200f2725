// The settings' locked face: the security code box and the unlock attempt
// (SettingsLockState counts the wrong codes and shuts the lock).
#include "ui/ui_texts.h"
#include "ui/window_impl.h"

namespace {

namespace t = ui_text;

}  // namespace

void MainWindow::Impl::LayoutLockedSettings(Controls& c) {
  c.Box(editCode, {200, 194, 220, 34});
  c.Button(MainButton::Primary, ButtonStyle::Primary, t::kUnlock, kPrimarySlot, [this] { TryUnlock(); });
  c.Button(MainButton::Third, ButtonStyle::Secondary, t::kBack, kSecondarySlot, [this] { Leave(); });
}

void MainWindow::Impl::PaintLockedSettings(Canvas& c) const {
  const QFont& body = fonts.Get(FontRole::Body);
  const QFont& title = fonts.Get(FontRole::Title);
  c.Text({20, 86, 400, 26}, t::kSettingsLockedTitle, title, colors::kText);
  c.Text({20, 118, 400, 44}, t::kSettingsLockedHint, body, colors::kSecondaryText, kWordWrap);
  c.Text({20, 172, 400, 20}, t::kSecurityCodeLabel, body, colors::kText);
  c.Text({20, 240, 400, 44}, lock.Message(), body, colors::kRed, kWordWrap);
  if (!settingsMessageOk)
    c.Text({20, 292, 400, 64}, settingsMessage, body, colors::kSecondaryText, kWordWrap);
}

void MainWindow::Impl::TryUnlock() {
  const std::string typed = U(editCode->text());
  const bool provisioned = opt.settingsCodeProvisioned;
  const auto& verify = opt.verifySettingsCode;
  lock.TryUnlock(typed, opt.clock(),
                 [provisioned, &verify](const std::string& c) { return provisioned && verify && verify(c); });
  editCode->clear();
  Layout();
  q->update();
  FocusView();
}
