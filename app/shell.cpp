// The application shell: start and shutdown, termination, the window's
// callbacks, the consent countdown, where a flow starts and how the user
// ends one. It builds on every flow; none of them calls back into it.
#include "app/app.h"

#include <QApplication>
#include <QSocketNotifier>
#include <utility>

#include "app/admin_authorization.h"
#include "app/app_texts.h"
#include "app/flow_common.h"
#include "app/peer_session_host.h"
#include "app/relay_route.h"
#include "app/ui_dispatch.h"
#include "config/settings_lock.h"
#include "input/input_injector.h"
#include "platform/elevation.h"
#include "lan/lan_viewer.h"
#include "platform/instance_lock.h"
#include "platform/log.h"
#include "platform/sysinfo.h"
#include "platform/termination.h"
#include "session/rtc_session.h"
#include "signaling/signal_client.h"
#include "ui/clipboard.h"
#include "ui/main_window.h"
#include "ui/qt_translations.h"
#include "ui/session_banner.h"

App::App(AppOptions opts)
    : options(std::move(opts)), relayRoute(std::make_shared<RelayRoute>()), lanGate({}, options.lanClock) {}

App::~App() {
  self.reset();
  Shutdown();
  StopActivationListener();
}

int App::Run(int& argc, char** argv) {
  QApplication qapp(argc, argv);
  // Qt takes the X11 window class from the application name; a running
  // instance is known by the class "RavoRemoteAgentMain".
  QApplication::setApplicationName("RavoRemoteAgentMain");
  QApplication::setQuitOnLastWindowClosed(false);
  if (!InstallQtTranslations()) WriteLog("ui: Qt's Persian translations are not installed");
  SetProcessCommandLine(argc, argv);

  int termFd = InstallTerminationPipe();
  if (termFd >= 0) {
    terminationNotifier = std::make_unique<QSocketNotifier>(termFd, QSocketNotifier::Read);
    QObject::connect(terminationNotifier.get(), &QSocketNotifier::activated, [this, termFd] {
      DrainTerminationPipe(termFd);
      RequestClose();
    });
  }

  if (!Start()) {
    Shutdown();
    terminationNotifier.reset();
    return 1;
  }
  if (options.listenForActivation) StartActivationListener();

  int rc = QApplication::exec();

  StopActivationListener();
  Shutdown();
  terminationNotifier.reset();
  return rc;
}

bool App::Start() {
  configPaths = options.configPaths ? *options.configPaths : DefaultConfigPaths();
  config = options.config ? *options.config : LoadConfig();
  elevated = options.elevated ? *options.elevated : IsProcessElevated();
  if (elevated) config.runAsAdmin = true;
  // A session of an earlier run may have ended without restoring it.
  RestoreUacPromptSetting();

  dispatcher = std::make_unique<UiDispatcher>();
  if (!options.noInput) input = InputInjector::CreateForDisplay(elevated);
  callbacks = MakeCallbacks();
  MainWindowOptions windowOptions;
  windowOptions.dpi = options.dpi;
  windowOptions.listAddresses = [] { return ListIPv4Addresses(); };
  if (options.verifySettingsCode) {
    windowOptions.settingsCodeProvisioned = true;
    windowOptions.verifySettingsCode = options.verifySettingsCode;
  } else if (auto provision = ReadProgramSettingsLockProvision()) {
    windowOptions.settingsCodeProvisioned = true;
    windowOptions.verifySettingsCode = [p = *provision](const std::string& code) {
      return VerifySettingsCode(p.prefix, p.digest, code);
    };
  }
  try {
    mainWindow = std::make_unique<MainWindow>(callbacks, windowOptions);
  } catch (const std::exception& e) {
    WriteLog(std::string("main window: ") + e.what());
    return false;
  }
  banner = std::make_unique<SessionBanner>([this] { EndByUser(); }, options.dpi);
  clipboard = std::make_unique<Clipboard>([this] { OnLocalClipboardChange(); });
  started = true;

  StartLanServer();
  mainWindow->show();

  ApplyPermissions();
  mainWindow->SetPerms(CurrentUiPerms());
  StartFlow();
  if (config.lanConnect) {
    lanViewerAddress = config.lanConnectAddress;
    OpenLanViewer();
  }
  return true;
}

void App::Shutdown() {
  if (!started) {
    dispatcher.reset();
    return;
  }
  started = false;
  authorization.reset();
  elevationPending = false;
  StopSession();
  StopLanServer();
  DropTestConnection();
  DropServerConnection();
  clipboard.reset();
  if (banner) banner->Destroy();
  banner.reset();
  if (mainWindow) mainWindow->Destroy();
  mainWindow.reset();
  callbacks = {};
  dispatcher.reset();  // queued tasks are freed unrun
}

void App::RequestClose() {
  if (mainWindow)
    CloseWindow();
  else
    QApplication::quit();
}

// LAN-only, or the server flow with the clinic's identity.
void App::StartFlow() {
  if (config.lanOnly) {
    StartLanOnly();
    return;
  }
  if ((config.clinicIdFromCommandLine || !config.clinicName.empty()) && IsValidClinicId(config.clinicId)) {
    Connect();
    return;
  }
  if (config.clinicIdFromCommandLine) {
    state = AgentState::Identity;
    mainWindow->SetServerStatus(kServerDisconnected);
    mainWindow->ShowClinicSetup(config.clinicId, config.clinicName, kBadClinicFromCommandLine);
    return;
  }
  config.clinicId = kUnknownClinicId;
  config.clinicName = kUnknownClinicName;
  Connect();
}

void App::EndByUser() {
  if (InLanSession())
    EndLanSession();
  else
    EndServerSessionByUser();
}

// The consent countdown of both paths.
void App::Tick() {
  if (state != AgentState::ConsentPending && state != AgentState::LanConsentPending) return;
  --countdown;
  if (countdown > 0) {
    mainWindow->SetCountdown(countdown);
  } else if (state == AgentState::LanConsentPending) {
    DenyLanConsent(true);
  } else {
    DenyConsent(true);
  }
}

UiCallbacks App::MakeCallbacks() {
  UiCallbacks cb;
  cb.submitIdentity = [this](const std::string& id, const std::string& name) { SubmitIdentity(id, name); };
  cb.sendRequest = [this](const std::string& problem) { SendRequest(problem); };
  cb.cancelRequest = [this] { CancelRequest(); };
  cb.changePermissions = [this](UiPerms perms) { ChangePermissions(perms); };
  cb.acceptConsent = [this] {
    if (state == AgentState::LanConsentPending)
      AcceptLanConsent();
    else
      AcceptConsent();
  };
  cb.denyConsent = [this] {
    if (state == AgentState::LanConsentPending)
      DenyLanConsent(false);
    else
      DenyConsent(false);
  };
  cb.endSession = [this] { EndByUser(); };
  cb.sendFile = [this] { SendFiles(); };
  cb.restart = [this] { StartFlow(); };
  cb.closeWindow = [this] { CloseWindow(); };
  cb.tick = [this] { Tick(); };
  cb.openSettings = [this] { OpenSettings(); };
  cb.saveSettings = [this](const UiSettings& s) { SaveSettings(s); };
  cb.testSettings = [this](const UiSettings& s) { TestSettings(s); };
  cb.changeClinic = [this] { ChangeClinic(); };
  cb.openLanViewer = [this] { OpenLanViewer(); };
  cb.lanConnect = [this](const std::string& address, const std::string& password) { LanConnect(address, password); };
  cb.lanDisconnect = [this] { LanDisconnect(); };
  cb.back = [this] { Back(); };
  return cb;
}
