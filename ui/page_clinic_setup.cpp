// View 0: the clinic's identity, asked for on the first run.
#include "ui/ui_texts.h"
#include "ui/window_impl.h"

namespace {

namespace t = ui_text;

}  // namespace

void MainWindow::Impl::BuildClinicSetupPage() {
  ViewPage& p = pages[kViewClinicSetup];
  p.gear = true;
  p.layout = [this](Controls& c) {
    c.Box(editClinicId, {20, 188, 400, 34});
    c.Box(editClinicName, {20, 256, 400, 34});
    c.Button(MainButton::Primary, ButtonStyle::Primary, t::kContinue, kPrimarySlot,
             [this] { Fire(cb.submitIdentity, U(editClinicId->text()), U(editClinicName->text())); });
  };
  p.paint = [this](Canvas& c) {
    const QFont &body = Font(FontRole::Body), &title = Font(FontRole::Title);
    c.Text({20, 86, 400, 26}, t::kClinicTitle, title, colors::kText);
    c.Text({20, 116, 400, 42}, t::kClinicHint, body, colors::kSecondaryText, kWordWrap);
    c.Text({20, 166, 400, 20}, t::kClinicIdLabel, body, colors::kText);
    c.Text({20, 234, 400, 20}, t::kClinicNameLabel, body, colors::kText);
    c.Text({20, 302, 400, 44}, clinicSetupMessage, body, colors::kRed, kWordWrap);
  };
  p.focus = [this]() -> QWidget* {
    return editClinicId->text().isEmpty() ? static_cast<QWidget*>(editClinicId) : editClinicName;
  };
}
