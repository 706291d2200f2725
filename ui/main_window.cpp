#include "ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <algorithm>

#include "platform/clock.h"
#include "platform/sysinfo.h"
#include "ui/resources.h"
#include "ui/ui_texts.h"
#include "ui/window_impl.h"

namespace {

namespace t = ui_text;

}  // namespace

MainWindow::Impl::Impl(MainWindow* owner, UiCallbacks callbacks, MainWindowOptions options)
    : q(owner), cb(std::move(callbacks)), opt(std::move(options)), s{ResolveDpi(opt.dpi)}, fonts(s.dpi) {
  if (!opt.clock) opt.clock = [] { return TickCountMs(); };
  if (!opt.listAddresses) opt.listAddresses = [] { return ListIPv4Addresses(); };
  if (!opt.beep) opt.beep = [](UiBeep) { QApplication::beep(); };
  if (!opt.chooseCertificateFile) {
    opt.chooseCertificateFile = [](QWidget* owner) -> std::optional<std::string> {
      const QString path =
          QFileDialog::getOpenFileName(owner, QString::fromUtf8(t::kCaFileLabel), QString(),
                                       QStringLiteral("Certificate (*.pem *.crt *.cer);;All files (*)"));
      if (path.isEmpty()) return std::nullopt;
      return U(path);
    };
  }
  const QImage source = LogoImage();
  if (!source.isNull() && source.height() > 0) {
    const int h = s(30);
    const int w = source.width() * h / source.height();
    logo = source.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  BuildPages();
}

// The page table: each view's entry is built in its page_*.cpp.
void MainWindow::Impl::BuildPages() {
  BuildClinicSetupPage();
  BuildConnectingPage();
  BuildRequestFormPage();
  BuildWaitingPage();
  BuildConsentPage();
  BuildSessionPage();
  BuildLanModePage();
  BuildSettingsPage();
  BuildLanViewerPage();
}

// --- the public operations ---------------------------------------------------

MainWindow::MainWindow(UiCallbacks callbacks, MainWindowOptions options)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      d(std::make_unique<Impl>(this, std::move(callbacks), std::move(options))) {
  setObjectName(QStringLiteral("RavoRemoteAgentMain"));
  setWindowTitle(QString::fromUtf8(ui_text::kWindowTitle));
  setWindowIcon(AppIcon());
  setLayoutDirection(Qt::RightToLeft);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAutoFillBackground(false);
  setFixedSize(d->s(Impl::kClientWidth), d->s(Impl::kClientHeight));
  d->CreateChildren();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect work = screen->availableGeometry();
    move(work.x() + (work.width() - width()) / 2, work.y() + (work.height() - height()) / 3);
  }
  d->Layout();
  d->FocusView();
}

MainWindow::~MainWindow() = default;

void MainWindow::ShowClinicSetup(const std::string& clinicId, const std::string& clinicName,
                                 const std::string& message) {
  if (d->view != kViewClinicSetup) {
    d->editClinicId->setText(Impl::Q(clinicId));
    d->editClinicName->setText(Impl::Q(clinicName));
  }
  d->clinicSetupMessage = message;
  d->SetView(kViewClinicSetup);
}

void MainWindow::ShowConnecting() { d->SetView(kViewConnecting); }

void MainWindow::ShowRequestForm() {
  d->RefreshAddresses();
  if (d->view != kViewRequestForm) d->problemRequired = false;
  d->SetView(kViewRequestForm);
}

void MainWindow::ShowRequestRegistered() {
  d->RefreshAddresses();
  d->SetView(kViewWaiting);
}

void MainWindow::ShowConsent(const std::string& technicianName, const std::string& lanComputerName,
                             int32_t seconds) {
  d->technician = CapName(technicianName);
  d->lanComputer = CapName(lanComputerName);
  d->countdown = seconds;
  d->SetView(kViewConsent);
  BringToFront(true);
  QApplication::alert(this, 0);
  d->opt.beep(UiBeep::Question);
  d->FocusView();
}

void MainWindow::SetCountdown(int32_t seconds) {
  d->countdown = seconds;
  if (d->view == kViewConsent) update();
}

void MainWindow::ShowSession(const std::string& technicianName, bool lanOffered,
                             const std::string& lanComputerName) {
  const bool wasThere = d->view == kViewSession || d->view == kViewLanViewer;
  d->technician = CapName(technicianName);
  d->sessionLanOffered = lanOffered;
  d->lanComputer = CapName(lanComputerName);
  d->SetView(kViewSession);
  if (!wasThere) showMinimized();
}

void MainWindow::ShowLanMode(const std::string& infoText, bool retryOffered, bool compact) {
  d->RefreshAddresses();
  d->lanInfo = CapNotice(infoText);
  d->lanRetry = retryOffered;
  d->lanCompact = compact;
  d->SetView(kViewLanMode);
  d->Restore();
}

void MainWindow::SetLanInfo(int port, const std::vector<std::string>& addresses,
                            const std::string& password) {
  d->lanPort = port;
  d->addresses = addresses;
  d->lanPassword = password;
  update();
}

void MainWindow::ShowLanViewer(const std::string& ip, const std::string& statusText, bool statusIsError,
                               bool connected) {
  const bool wasThere = d->view == kViewLanViewer;
  if (!ip.empty()) d->editLanIp->setText(Impl::Q(ip));
  if (!wasThere) d->editLanPassword->clear();
  d->lanViewerStatus = CapNotice(statusText);
  d->lanViewerStatusError = statusIsError;
  d->lanViewerConnected = connected;
  d->SetView(kViewLanViewer);
}

void MainWindow::SetLanViewerStatus(const std::string& statusText, bool statusIsError, bool connected) {
  d->lanViewerStatus = CapNotice(statusText);
  d->lanViewerStatusError = statusIsError;
  d->lanViewerConnected = connected;
  if (d->view == kViewLanViewer) {
    d->Layout();
    update();
  }
}

void MainWindow::SetClinic(const std::string& name, const std::string& clinicId) {
  d->clinicName = name;
  d->clinicId = clinicId;
  update();
}

void MainWindow::SetCode(const std::string& code, const std::string& password) {
  d->code = CapReason(code);
  d->password = CapReason(password);
  update();
}

void MainWindow::SetSupportNumber(const std::string& text, bool isNote) {
  if (isNote) {
    d->sessionNote = CapNotice(text);
    d->sessionNoteWarning = false;
  } else {
    d->supportNumber = CapReason(text);
  }
  update();
}

void MainWindow::SetSessionNote(const std::string& text, bool warning) {
  d->sessionNote = CapNotice(text);
  d->sessionNoteWarning = warning;
  update();
}

void MainWindow::SetLanNotice(const std::string& text) {
  d->lanNotice = CapNotice(text);
  update();
}

void MainWindow::ClearLanViewerPassword() { d->editLanPassword->clear(); }

void MainWindow::SetLanPassword(const std::string& password) {
  d->lanPassword = password;
  update();
}

void MainWindow::SetLanPort(int port) {
  d->lanPort = port;
  update();
}

void MainWindow::SetServerStatus(int indicator) {
  d->serverStatus = indicator;
  update();
}

void MainWindow::SetPerms(UiPerms perms) {
  d->perms = perms;
  d->UpdateToggles();
}

void MainWindow::ShowSettings(const UiSettings& current, bool clinicChangeAllowed,
                              const std::string& message) {
  if (d->view != kViewSettings) {
    d->settingsReturnView = d->view;
    d->lock.Lock();
    d->editCode->clear();
  }
  d->clinicChangeAllowed = clinicChangeAllowed;
  d->settingsMessage = CapNotice(message);
  d->settingsMessageOk = false;
  d->editServer->setText(Impl::Q(current.serverAddress));
  d->editPort->setText(Impl::Q(current.port));
  d->editCaFile->setText(Impl::Q(current.caFile));
  d->SetView(kViewSettings);
  d->Restore();
  d->FocusView();
}

void MainWindow::SetSettingsMessage(bool ok, const std::string& text) {
  d->settingsMessageOk = ok;
  d->settingsMessage = CapNotice(text);
  if (d->view == kViewSettings) update();
}

void MainWindow::LeaveSettings() { d->Leave(); }

void MainWindow::Destroy() {
  d->destroying = true;
  d->consentTimer.stop();
  close();
  QCoreApplication::quit();
}

int MainWindow::CurrentView() const { return d->view; }

UiPerms MainWindow::Perms() const { return d->perms; }

std::vector<std::string> MainWindow::DrawnTexts() const {
  std::vector<std::string> texts;
  QImage scratch(width(), height(), QImage::Format_ARGB32_Premultiplied);
  QPainter p(&scratch);
  d->Paint(p, &texts);
  return texts;
}

void MainWindow::paintEvent(QPaintEvent*) {
  // Qt double-buffers widgets already.
  QPainter p(this);
  d->Paint(p, nullptr);
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
  if (d->Page().keysPressNothing) {
    event->accept();
    return;
  }
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // A focused button takes Enter for itself, as in a dialog.
      if (auto* b = qobject_cast<QAbstractButton*>(focusWidget());
          b && b->parentWidget() == this && b->isVisible()) {
        b->click();
      } else {
        d->Primary();
      }
      event->accept();
      return;
    case Qt::Key_Escape:
      d->Escape();
      event->accept();
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (d->destroying) {
    event->accept();
    return;
  }
  event->ignore();
  QPointer<MainWindow> self(this);
  d->Close();
  // The application's reaction may have been to close for good.
  if (self && d->destroying) event->accept();
}
