#include "app/app.h"

#include <QApplication>
#include <QSocketNotifier>

#include "app/ui_dispatch.h"
#include "platform/instance_lock.h"
#include "platform/sysinfo.h"
#include "platform/termination.h"

App::App() = default;

App::~App() { StopActivationListener(); }

int App::Run(int& argc, char** argv) {
  QApplication qapp(argc, argv);
  QApplication::setApplicationName("RavoRemoteAgent");
  QApplication::setQuitOnLastWindowClosed(false);

  config = LoadConfig(argc, argv);
  elevated = IsProcessElevated();
  if (elevated) config.runAsAdmin = true;

  dispatcher = std::make_unique<UiDispatcher>();

  int termFd = InstallTerminationPipe();
  if (termFd >= 0) {
    terminationNotifier = std::make_unique<QSocketNotifier>(termFd, QSocketNotifier::Read);
    QObject::connect(terminationNotifier.get(), &QSocketNotifier::activated, [this, termFd] {
      DrainTerminationPipe(termFd);
      RequestClose();
    });
  }

  StartActivationListener();

  int rc = QApplication::exec();

  StopActivationListener();
  terminationNotifier.reset();
  dispatcher.reset();  // queued tasks are freed unrun
  return rc;
}

void App::RequestClose() { QApplication::quit(); }

void App::BringToFront() {}

void App::StartActivationListener() {
  activationFd = OpenActivationListener();
  if (activationFd < 0) return;
  activationNotifier = std::make_unique<QSocketNotifier>(activationFd, QSocketNotifier::Read);
  QObject::connect(activationNotifier.get(), &QSocketNotifier::activated, [this] {
    if (AcceptActivationRequests(activationFd)) BringToFront();
  });
}

void App::StopActivationListener() {
  activationNotifier.reset();
  if (activationFd >= 0) CloseActivationListener(activationFd);
  activationFd = -1;
}
