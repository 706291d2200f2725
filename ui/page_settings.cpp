// View 7: the connection settings behind the settings lock
// (settings_lock_view.cpp draws the locked face).
#include "ui/ui_texts.h"
#include "ui/window_impl.h"

namespace {

namespace t = ui_text;

}  // namespace

void MainWindow::Impl::BuildSettingsPage() {
  ViewPage& p = pages[kViewSettings];
  p.layout = [this](Controls& c) { LayoutSettings(c); };
  p.paint = [this](Canvas& c) { PaintSettings(c); };
  p.escape = [this] { Leave(); };
  p.focus = [this]() -> QWidget* { return lock.Locked() ? editCode : editServer; };
}

void MainWindow::Impl::LayoutSettings(Controls& c) {
  if (lock.Locked()) {
    LayoutLockedSettings(c);
    return;
  }
  c.Box(editServer, {20, 140, 400, 34});
  c.Box(editPort, {300, 206, 120, 34});
  c.Box(editCaFile, {130, 272, 290, 34});
  c.Button(MainButton::ChooseFile, ButtonStyle::Secondary, t::kChooseFile, {20, 272, 100, 34}, [this] {
    if (auto path = opt.chooseCertificateFile(q)) editCaFile->setText(Q(*path));
  });
  c.Button(MainButton::Primary, ButtonStyle::Primary, t::kSave, kHalfRight,
           [this] { Fire(cb.saveSettings, SettingsTexts()); });
  c.Button(MainButton::Secondary, ButtonStyle::Secondary, t::kTestConnection, kHalfLeft,
           [this] { Fire(cb.testSettings, SettingsTexts()); });
  if (clinicChangeAllowed) {
    c.Button(MainButton::Third, ButtonStyle::Secondary, t::kBack, {226, 416, 194, 40}, [this] { Leave(); });
    c.Button(MainButton::Fourth, ButtonStyle::Secondary, t::kChangeClinic, {20, 416, 194, 40},
             [this] { Fire(cb.changeClinic); });
  } else {
    c.Button(MainButton::Third, ButtonStyle::Secondary, t::kBack, kSecondarySlot, [this] { Leave(); });
  }
}

void MainWindow::Impl::PaintSettings(Canvas& c) const {
  if (lock.Locked()) {
    PaintLockedSettings(c);
    return;
  }
  const QFont& body = fonts.Get(FontRole::Body);
  const QFont& title = fonts.Get(FontRole::Title);
  c.Text({20, 86, 400, 26}, t::kSettingsTitle, title, colors::kText);
  c.Text({20, 118, 400, 20}, t::kServerAddressLabel, body, colors::kText);
  c.Text({20, 184, 400, 20}, t::kPortLabel, body, colors::kText);
  c.Text({20, 250, 400, 20}, t::kCaFileLabel, body, colors::kText);
  c.Text({20, 314, 400, 46}, settingsMessage, body, settingsMessageOk ? colors::kGreen : colors::kRed,
         kWordWrap);
}

UiSettings MainWindow::Impl::SettingsTexts() const {
  return UiSettings{U(editServer->text()), U(editPort->text()), U(editCaFile->text())};
}
