// The main window and the window manager: restoring, staying on top.
#include <QWindow>

#include "ui/window_impl.h"

void MainWindow::Impl::SetTopmost(bool on) {
  Qt::WindowFlags flags = q->windowFlags();
  flags.setFlag(Qt::WindowStaysOnTopHint, on);
  if (flags == q->windowFlags()) return;
  if (QWindow* w = q->windowHandle()) {
    // Changing the widget's flags would recreate and hide the window.
    q->overrideWindowFlags(flags);
    w->setFlags(flags);
  } else {
    q->setWindowFlags(flags);
  }
}

void MainWindow::Impl::Restore() {
  if (q->isMinimized())
    q->showNormal();
  else if (!q->isVisible())
    q->show();
}

void MainWindow::BringToFront(bool keepTopmost) {
  d->Restore();
  d->SetTopmost(true);
  show();
  raise();
  activateWindow();
  d->keepTopmost = keepTopmost;
  if (!keepTopmost) d->SetTopmost(false);
}
