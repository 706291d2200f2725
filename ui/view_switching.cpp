// Switching the main window's views and running their actions: the page
// table's entries are entered, laid out, focused and left here.
#include <algorithm>

#include "ui/ui_texts.h"
#include "ui/window_impl.h"

namespace {

namespace t = ui_text;

}  // namespace

// --- switching views ---------------------------------------------------------

void MainWindow::Impl::SetView(int v, bool leavingSettings) {
  if (view == kViewSettings && !leavingSettings && v >= kViewClinicSetup && v <= kViewWaiting) {
    settingsReturnView = v;
    return;
  }
  if (v != view) Fire(Page().leave);
  const bool entering = v != view;
  view = v;
  if (entering) Fire(Page().enter);
  Layout();
  q->update();
  FocusView();
}

// Places the controls of the current view and shows only them; controls
// that stay visible keep their focus.
void MainWindow::Impl::Layout() {
  actions.clear();
  Controls c{*this, {}};
  if (Page().gear) {
    c.Button(MainButton::Gear, ButtonStyle::Gear, "", {12, 20, fonts.HasGearGlyph() ? 34 : 70, 32},
             [this] { Fire(cb.openSettings); });
    if (!fonts.HasGearGlyph()) Button(MainButton::Gear)->setText(QString::fromUtf8(t::kGearFallback));
  }
  Fire(Page().layout, c);

  std::vector<QWidget*> all{editClinicId, editClinicName, editProblem,     editServer, editPort,
                            editCaFile,   editLanIp,      editLanPassword, editCode};
  for (const auto& [id, b] : buttons) all.push_back(b);
  for (QWidget* w : all)
    if (std::find(c.shown.begin(), c.shown.end(), w) == c.shown.end()) w->hide();
  for (QWidget* w : c.shown) w->show();
  const Qt::FocusPolicy policy = Page().keysPressNothing ? Qt::NoFocus : Qt::StrongFocus;
  for (const auto& [id, b] : buttons) b->setFocusPolicy(policy);
}

// The view's own focus, or the window itself so that a button of an
// earlier view cannot keep Enter.
void MainWindow::Impl::FocusView() {
  QWidget* target = Page().focus ? Page().focus() : nullptr;
  Focus(target ? target : q);
}

void MainWindow::Impl::Focus(QWidget* w) {
  if (w->isVisible() || !q->isVisible()) w->setFocus(Qt::OtherFocusReason);
}

void MainWindow::Impl::RefreshAddresses() {
  if (opt.listAddresses) addresses = opt.listAddresses();
}

// --- actions -----------------------------------------------------------------

// Runs what the button does in the current view. The action is copied out
// first: the application's reaction may switch views and rebind them.
void MainWindow::Impl::OnButton(MainButton id) {
  const auto it = actions.find(id);
  if (it == actions.end() || !it->second) return;
  const auto action = it->second;
  action();
}

void MainWindow::Impl::Primary() {
  if (actions.count(MainButton::Primary) && Button(MainButton::Primary)->isVisibleTo(q))
    OnButton(MainButton::Primary);
}

void MainWindow::Impl::Escape() { Fire(Page().escape); }

void MainWindow::Impl::Close() {
  if (Page().close)
    Page().close();
  else
    Fire(cb.closeWindow);
}

void MainWindow::Impl::FlipPermission(int i) {
  bool& flag = i == 0 ? perms.mouse : i == 1 ? perms.keyboard : perms.admin;
  flag = !flag;
  UpdateToggles();
  Fire(cb.changePermissions, perms);
}

void MainWindow::Impl::UpdateToggles() {
  for (int i = 0; i < 3; ++i) toggles[i]->SetOn(PermissionAt(i));
  q->update();
}

void MainWindow::Impl::Leave() {
  if (view != kViewSettings) return;
  SetView(settingsReturnView == kViewSettings ? kViewConnecting : settingsReturnView, true);
}
