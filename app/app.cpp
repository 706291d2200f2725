/*
 * Drives the agent's support flow as a state machine on the UI thread: register with the server,
 * send a request, ask for consent, run the session, show how it ended. Input and file messages are
 * handled where they arrive; other connection events are posted to the UI thread with the
 * generation number of their source and dropped there once that number has moved on. StopSession
 * tears a session down, and ShowEnded drops the server connection and shows the notice. Code that
 * abandons a connection therefore raises its generation before closing it.
 */
#include "app/app.h"

#include <QApplication>
#include <QSocketNotifier>
#include <span>
#include <utility>
#include <variant>

#include "app/app_texts.h"
#include "app/screen_link.h"
#include "app/ui_dispatch.h"
#include "input/admin_notice.h"
#include "input/input_injector.h"
#include "platform/clock.h"
#include "platform/instance_lock.h"
#include "platform/log.h"
#include "platform/sysinfo.h"
#include "platform/termination.h"
#include "session/ctrl_router.h"
#include "session/fingerprint_code.h"
#include "session/rtc_session.h"
#include "signaling/signal_client.h"
#include "transfer/file_transfer.h"
#include "ui/main_window.h"
#include "ui/session_banner.h"
#include "ui/shell_dialogs.h"

using nlohmann::json;

namespace {

// Start value of the consent countdown, which Tick lowers by one per call.
constexpr int kConsentSeconds = 60;
// How long StartRtc gives a direct connection before it tries the relay.
constexpr int kRelayFallbackMs = 6000;

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  // A character other than whitespace exists here, so e is valid and not below b. For " 12 " b is
  // 1 and e is 2, which keeps two characters, "12".
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

App::App(AppOptions opts) : options(std::move(opts)) {}

// After Run both calls find their work done: Shutdown sees started false and the listener's
// descriptor is already -1.
App::~App() {
  Shutdown();
  StopActivationListener();
}

int App::Run(int& argc, char** argv) {
  // Lives only as long as Run, so both exits below tear down the windows and notifiers before
  // returning. Left to the App's destructor, they would outlive the QApplication they need.
  QApplication qapp(argc, argv);
  // Qt takes the X11 window class from the application name; a running
  // instance is known by the class "RavoRemoteAgentMain".
  QApplication::setApplicationName("RavoRemoteAgentMain");
  // By default Qt would leave the event loop by itself once the last visible window closes.
  QApplication::setQuitOnLastWindowClosed(false);
  SetProcessCommandLine(argc, argv);

  // The signal reaches the event loop as a readable descriptor, so closing runs as ordinary UI
  // code and not inside a signal handler. With a negative descriptor the program runs on without
  // this path.
  int termFd = InstallTerminationPipe();
  if (termFd >= 0) {
    terminationNotifier = std::make_unique<QSocketNotifier>(termFd, QSocketNotifier::Read);
    QObject::connect(terminationNotifier.get(), &QSocketNotifier::activated, [this, termFd] {
      // The notifier would fire again for as long as unread bytes remain in the pipe.
      DrainTerminationPipe(termFd);
      RequestClose();
    });
  }

  if (!Start()) {
    Shutdown();
    terminationNotifier.reset();
    return 1;
  }
  StartActivationListener();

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
  // Changes the configuration in memory only. CurrentPerms reports administrator access when both
  // flags are set, so an elevated start begins with it on.
  if (elevated) config.runAsAdmin = true;

  // Made before the parts whose callbacks post UI tasks, and dropped after them in Shutdown.
  dispatcher = std::make_unique<UiDispatcher>();
  if (!options.noInput) input = InputInjector::CreateForDisplay(elevated);
  adminNotice = std::make_unique<AdminNoticeGate>();
  callbacks = MakeCallbacks();
  MainWindowOptions windowOptions;
  windowOptions.dpi = options.dpi;
  windowOptions.listAddresses = [] { return ListIPv4Addresses(); };
  if (options.verifySettingsCode) windowOptions.verifySettingsCode = options.verifySettingsCode;
  try {
    mainWindow = std::make_unique<MainWindow>(callbacks, windowOptions);
  } catch (const std::exception& e) {
    WriteLog(std::string("main window: ") + e.what());
    return false;
  }
  banner = std::make_unique<SessionBanner>([this] { EndByUser(); }, options.dpi);
  // Set only once the window and the banner exist. When the window fails, the flag stays false and
  // Shutdown takes its short path.
  started = true;

  // No LAN listener yet: the window shows port 0.
  mainWindow->SetLanPort(0);
  mainWindow->show();

  // Runs before StartFlow, so the injector knows the permissions before a session can begin.
  ApplyPermissions();
  mainWindow->SetPerms(CurrentUiPerms());
  StartFlow();
  return true;
}

void App::Shutdown() {
  if (!started) {
    dispatcher.reset();
    return;
  }
  // Cleared first, so that a second call takes the short path above.
  started = false;
  StopSession();
  // Raised before Close, so that a closing report still queued or caused by Close is stale when
  // its task runs.
  ++testGeneration;
  if (testSignal) testSignal->Close();
  testSignal.reset();
  ++signalGeneration;
  if (signal) signal->Close();
  signal.reset();
  if (banner) banner->Destroy();
  banner.reset();
  if (mainWindow) mainWindow->Destroy();
  mainWindow.reset();
  // Cleared after the window is gone, because the window was built with them.
  callbacks = {};
  dispatcher.reset();  // queued tasks are freed unrun
}

// With a window the normal closing path runs, which sends "end" to the server; without one there
// is only the event loop to leave.
void App::RequestClose() {
  if (mainWindow)
    CloseWindow();
  else
    QApplication::quit();
}

void App::BringToFront() {
  if (mainWindow) mainWindow->BringToFront(false);
}

void App::StartActivationListener() {
  activationFd = OpenActivationListener();
  if (activationFd < 0) return;
  activationNotifier = std::make_unique<QSocketNotifier>(activationFd, QSocketNotifier::Read);
  QObject::connect(activationNotifier.get(), &QSocketNotifier::activated, [this] {
    if (AcceptActivationRequests(activationFd)) BringToFront();
  });
}

void App::StopActivationListener() {
  // The notifier goes before its descriptor is closed, so that it does not watch a closed or
  // reused number.
  activationNotifier.reset();
  if (activationFd >= 0) CloseActivationListener(activationFd);
  activationFd = -1;
}

UiCallbacks App::MakeCallbacks() {
  UiCallbacks cb;
  cb.submitIdentity = [this](const std::string& id, const std::string& name) { SubmitIdentity(id, name); };
  cb.sendRequest = [this](const std::string& problem) { SendRequest(problem); };
  cb.cancelRequest = [this] { CancelRequest(); };
  cb.changePermissions = [this](UiPerms perms) { ChangePermissions(perms); };
  cb.acceptConsent = [this] { AcceptConsent(); };
  // False marks the user's own refusal; Tick passes true when the countdown runs out.
  cb.denyConsent = [this] { DenyConsent(false); };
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
  // Connecting to another computer arrives with the LAN viewer.
  cb.lanConnect = [this](const std::string& address, const std::string&) { lanViewerAddress = Trim(address); };
  cb.lanDisconnect = [this] { LanDisconnect(); };
  cb.back = [this] { Back(); };
  return cb;
}

// ---- support flow -------------------------------------------------------

SignalPerms App::CurrentPerms() const {
  // Administrator access needs both the process's rights and the user's setting: a saved
  // runAsAdmin of true in a process that is not elevated still reports false.
  return SignalPerms{config.allowMouse, config.allowKeyboard, elevated && config.runAsAdmin};
}

UiPerms App::CurrentUiPerms() const {
  auto p = CurrentPerms();
  return UiPerms{p.mouse, p.keyboard, p.admin};
}

void App::SendSignal(const json& message) {
  if (signal) signal->Send(message);
}

void App::StartFlow() {
  if (config.lanOnly) {
    StartLanOnly();
    return;
  }
  // A saved id counts only together with a name, an id from the command line also without one, and
  // either must be valid. A saved id with an empty name therefore ends below as the unknown
  // clinic.
  if ((config.clinicIdFromCommandLine || !config.clinicName.empty()) && IsValidClinicId(config.clinicId)) {
    Connect();
    return;
  }
  // Reached only when the id from the command line is invalid. The user sees it in the setup form
  // instead of being registered under another id.
  if (config.clinicIdFromCommandLine) {
    state = AgentState::Identity;
    mainWindow->SetServerStatus(kServerDisconnected);
    mainWindow->ShowClinicSetup(config.clinicId, config.clinicName, kBadClinicFromCommandLine);
    return;
  }
  // Replaces the clinic in memory without saving it, so the files keep what they had.
  config.clinicId = kUnknownClinicId;
  config.clinicName = kUnknownClinicName;
  Connect();
}

void App::StartLanOnly() {
  StopSession();
  ++signalGeneration;
  if (signal) signal->Close();
  signal.reset();
  state = AgentState::Ended;
  mainWindow->SetServerStatus(kServerLan);
  // The LAN listener is not part of this build yet, so it never runs.
  if (config.lanPort < 1)
    mainWindow->ShowLanMode(kLanOff, true, false);
  else
    mainWindow->ShowLanMode(std::string(kLanPortPrefix) + std::to_string(config.lanPort) + kLanPortSuffix, true,
                            false);
}

// Starts over from nothing, whatever state the flow is in. Besides the first connection it serves
// retries, a cancelled request, a new clinic and changed settings.
void App::Connect() {
  StopSession();
  ++signalGeneration;
  if (signal) signal->Close();
  signal.reset();

  mainWindow->SetClinic(config.clinicName, config.clinicId);
  // The old code belonged to the connection just dropped; the server sends a new one after the
  // hello.
  mainWindow->SetCode("", "");

  std::string error = config.Validate(configPaths.moduleDir);
  if (!error.empty()) {
    // ShowEnded comes first because it sets the Ended state, from which SaveSettings connects
    // again once the values are corrected.
    ShowEnded(kConfigIncomplete + error, true);
    mainWindow->ShowSettings(UiSettings{config.serverAddress, config.serverPort, config.caFile},
                             !config.clinicIdFromCommandLine, error);
    return;
  }

  state = AgentState::Connecting;
  mainWindow->SetServerStatus(kServerConnecting);
  mainWindow->ShowConnecting();

  // Each callback carries this number by value and compares it inside the posted task, on the
  // thread that changes it. If generation 3 posts a closing report and Connect then moves on to 4,
  // the task finds 3 against 4 and does nothing.
  const int g = signalGeneration;
  SignalCallbacks cb;
  cb.onOpen = [this, g] {
    PostUiTask([this, g] {
      if (g == signalGeneration) OnSignalOpen();
    });
  };
  cb.onMessage = [this, g](const json& message) {
    PostUiTask([this, g, message] {
      if (g == signalGeneration) OnSignalMessage(message);
    });
  };
  cb.onClosed = [this, g](const std::string& reason) {
    PostUiTask([this, g, reason] {
      if (g == signalGeneration) OnSignalClosed(reason);
    });
  };
  // Relay frames arrive with the relay transport; until then they are dropped.
  signal = std::make_unique<SignalClient>(std::move(cb));
  signal->Connect(config);
}

void App::OnSignalOpen() {
  if (!signal) return;
  HelloInfo info{config.clinicId, config.clinicName, ComputerName(), WindowsUserName(), config.userName};
  // The state stays Connecting after the hello; only the server's "code" message makes it
  // Registered.
  signal->Send(HelloMessage(info, CurrentPerms()));
}

void App::OnSignalClosed(const std::string& reason) {
  // In these states the user already sees a setup form or a closing notice, which a late
  // connection loss must not replace. DenyConsent, for one, leaves the connection open in Ended.
  if (state == AgentState::Identity || state == AgentState::Ended) return;
  WriteLog("signaling closed: " + reason);
  StopSession();
  ShowEnded(kServerLost, true);
}

void App::OnSignalMessage(const json& message) {
  const std::string type = ReadString(message, "type");
  if (type == "code") {
    mainWindow->SetCode(FormatConnectionCode(ReadString(message, "code")), ReadString(message, "password"));
    // Only the first code opens the request form. A later one, such as the reply to an expired
    // code, replaces the digits and leaves the page alone.
    if (state == AgentState::Connecting) {
      state = AgentState::Registered;
      mainWindow->SetServerStatus(kServerConnected);
      mainWindow->ShowRequestForm();
    }
  } else if (type == "code-expired") {
    SendSignal(NewCodeMessage());
  } else if (type == "connect-request") {
    // A request that arrives while another awaits consent or a session runs is dropped, so the
    // technician's name and ICE servers stay those of the one being served.
    if (state != AgentState::Registered && state != AgentState::RequestSent) return;
    ConnectRequest req = ParseConnectRequest(message);
    technicianName = req.technician;
    mainWindow->SetSupportNumber(req.requestNo);
    iceServers = std::move(req.iceServers);
    state = AgentState::ConsentPending;
    countdown = kConsentSeconds;
    mainWindow->ShowConsent(technicianName, "", kConsentSeconds);
  } else if (type == "answer") {
    if (state != AgentState::InSession || !session) return;
    session->SetRemoteAnswer(ReadString(message, "sdp"));
    // AcceptConsent put up the banner with a placeholder; the verification code is read once the
    // answer has been applied.
    banner->BannerShow(technicianName, session->VerificationCode());
  } else if (type == "ice") {
    if (state != AgentState::InSession || !session) return;
    std::string mid = ReadString(message, "sdpMid");
    // A candidate without an sdpMid is assigned to "0".
    session->AddRemoteCandidate(ReadString(message, "candidate"), mid.empty() ? "0" : mid);
  } else if (type == "relay-key") {
    // Handled by the relay transport; a session never enters relay mode
    // without it, so the key is ignored.
  } else if (type == "ended") {
    const std::string reason = ReadString(message, "reason");
    StopSession();
    // A reason that matches none of the three gets the generic text.
    const char* text = reason == "consent-denied"            ? kEndedDenied
                       : reason == "consent-timeout"         ? kEndedTimeout
                       : reason == "technician-disconnected" ? kEndedTechnicianLeft
                                                             : kEndedGeneric;
    ShowEnded(text, true);
  } else if (type == "error") {
    // A refusal ends whatever ran, or the technician would keep the screen
    // while the window says it is over.
    StopSession();
    ShowEnded(kServerRefusedPrefix + ReadString(message, "reason") + kServerRefusedSuffix, true);
  }
}

// Ends the peer session but leaves the server connection and the state to the caller. It also
// works when no session runs, as Connect relies on, and during Shutdown.
void App::StopSession() {
  // Raised before the parts are stopped, so that whatever they still post counts as stale.
  ++sessionGeneration;
  {
    std::lock_guard lock(sessionMutex);
    relayTarget.reset();
  }
  // The streamer goes before the session it was given, so capture has ended by the time the
  // session closes.
  streamer.reset();  // stops and joins the capture thread
  fileTransfer.reset();
  if (session) {
    session->Close();
    session.reset();
  }
  if (mainWindow) mainWindow->SetSessionNote("", false);
  // Keys and buttons are released after the session has closed; released earlier, they could be
  // pressed again by input still arriving.
  if (input) input->ReleaseAll();
  lastClipText.clear();
  if (banner) banner->BannerHide();
}

// Drops the server connection as well, so going on afterwards needs a new Connect.
void App::ShowEnded(const std::string& text, bool retry) {
  ++signalGeneration;
  if (signal) signal->Close();
  signal.reset();
  state = AgentState::Ended;
  // The retry flag counts only in the server flow; the LAN-only view passes its own fixed flags.
  if (!config.lanOnly) {
    mainWindow->SetServerStatus(kServerDisconnected);
    mainWindow->ShowLanMode(text, retry, false);
  } else {
    mainWindow->SetServerStatus(kServerLan);
    mainWindow->ShowLanMode(text + kLanReadyAgain, false, true);
  }
}

// The injector's last argument is true in one case: an elevated process whose user has turned
// administrator access off. A process that is not elevated passes false whatever the setting.
void App::ApplyPermissions() {
  // The elevated-prompt handling joins here with the elevated relaunch.
  if (input) input->SetPermissions(config.allowMouse, config.allowKeyboard, elevated && !config.runAsAdmin);
  // Files have no permission of their own and follow the keyboard's, as StartRtc also sets it.
  if (fileTransfer) fileTransfer->allowed.store(config.allowKeyboard);
}

// ---- user actions -------------------------------------------------------

void App::SubmitIdentity(const std::string& rawId, const std::string& rawName) {
  const std::string id = Trim(rawId), name = Trim(rawName);
  if (!IsValidClinicId(id)) {
    mainWindow->ShowClinicSetup(id, name, kBadClinicId);
    return;
  }
  if (name.empty()) {
    mainWindow->ShowClinicSetup(id, name, kClinicNameMissing);
    return;
  }
  config.clinicId = id;
  config.clinicName = name;
  // Saved only after both checks, so a rejected entry leaves the configuration and the file as
  // they were.
  config.SaveClinic(configPaths);
  Connect();
}

void App::SendRequest(const std::string& rawProblem) {
  if (state != AgentState::Registered || !signal) return;
  const std::string problem = Trim(rawProblem);
  // Text of nothing but whitespace is ignored, and the form stays open in the Registered state.
  if (problem.empty()) return;
  signal->Send(RequestMessage(problem, CurrentPerms()));
  state = AgentState::RequestSent;
  mainWindow->ShowRequestRegistered();
}

void App::CancelRequest() {
  // No cancel message is sent: the connection is dropped and the agent registers anew, which
  // brings a new code.
  if (state == AgentState::RequestSent) Connect();
}

void App::ChangePermissions(UiPerms perms) {
  if (state == AgentState::ConsentPending || state == AgentState::InSession ||
      state == AgentState::LanConsentPending || state == AgentState::InLanSession) {
    // Permissions are fixed from the consent question on, so the window's switches are set back to
    // the values in force.
    mainWindow->SetPerms(CurrentUiPerms());
    return;
  }
  config.allowMouse = perms.mouse;
  config.allowKeyboard = perms.keyboard;
  if (!perms.admin || elevated) {
    config.runAsAdmin = perms.admin;
    config.SavePermissions(configPaths);
  } else {
    config.runAsAdmin = true;
    config.SavePermissions(configPaths);
    // No elevated relaunch in this build: the request is refused.
    mainWindow->ShowLanMode(kAdminRefused, !config.lanOnly, config.lanOnly);
  }
  // Nothing goes to the server here: the request and consent messages read the permissions afresh
  // when they are sent.
  ApplyPermissions();
  mainWindow->SetPerms(CurrentUiPerms());
}

void App::AcceptConsent() {
  if (state != AgentState::ConsentPending || !signal) return;
  // Set before StartRtc, which can fail at once and reach Ended through OnRtcClosed; set
  // afterwards, this would overwrite it. The technician's answer is also accepted only in this
  // state.
  state = AgentState::InSession;
  signal->Send(ConsentAcceptMessage(CurrentPerms()));
  ApplyPermissions();
  mainWindow->ShowSession(technicianName, false, "");
  banner->BannerShow(technicianName, kCodePlaceholder);
  StartRtc();
}

void App::DenyConsent(bool timedOut) {
  if (state != AgentState::ConsentPending || !signal) return;
  signal->Send(ConsentDenyMessage(timedOut));
  // The connection stays open, so an "ended" message from the server can still replace this text.
  state = AgentState::Ended;
  mainWindow->ShowLanMode(timedOut ? kDeniedByTimeout : kDeniedByUser, true, false);
}

void App::EndByUser() {
  if (state != AgentState::InSession) return;
  // Must go out before ShowEnded closes the connection.
  SendSignal(EndMessage());
  StopSession();
  ShowEnded(kEndedByUser, true);
}

void App::SendFiles() {
  if ((state != AgentState::InSession && state != AgentState::InLanSession) || !fileTransfer) return;
  // The state check alone would pass if one session ended and another began while the dialog was
  // open; the number keeps the files from going to the wrong session.
  const int g = sessionGeneration;
  std::vector<std::string> files = ChooseFilesToOpen(mainWindow.get(), kChooseFilesTitle);
  // The dialog ran a nested loop: the session may have ended meanwhile.
  if (g != sessionGeneration || !fileTransfer ||
      (state != AgentState::InSession && state != AgentState::InLanSession))
    return;
  for (const auto& path : files) fileTransfer->SendFile(path);
}

void App::CloseWindow() {
  if (state == AgentState::InSession || state == AgentState::InLanSession) EndByUser();
  // After InSession this does nothing, because EndByUser has sent "end" and dropped the
  // connection. It tells the server when the window closes in another state.
  if (signal) signal->Send(EndMessage());
  StopSession();
  ++signalGeneration;
  if (signal) signal->Close();
  signal.reset();
  ++testGeneration;
  if (testSignal) testSignal->Close();
  testSignal.reset();
  if (mainWindow) mainWindow->Destroy();
}

void App::Tick() {
  if (state != AgentState::ConsentPending && state != AgentState::LanConsentPending) return;
  // From 60 the first tick shows 59, and the sixtieth reaches 0 and refuses as a timeout.
  --countdown;
  if (countdown > 0)
    mainWindow->SetCountdown(countdown);
  else
    DenyConsent(true);
}

void App::OpenSettings() {
  mainWindow->ShowSettings(UiSettings{config.serverAddress, config.serverPort, config.caFile},
                           !config.clinicIdFromCommandLine, "");
}

// Works on a copy, so invalid values never reach the running configuration. The caller gets the
// finished copy and an empty string, or the error text.
std::string App::BuildSettingsCopy(const UiSettings& s, AgentConfig& copy) const {
  copy = config;
  copy.serverAddress = Trim(s.serverAddress);
  copy.serverPort = Trim(s.port);
  copy.caFile = Trim(s.caFile);
  // Cleared so that the copy is judged by the address and port just typed, not by a URL carried
  // over from the configuration.
  copy.serverUrl.clear();
  return copy.Validate(configPaths.moduleDir);
}

void App::SaveSettings(const UiSettings& s) {
  AgentConfig copy;
  std::string error = BuildSettingsCopy(s, copy);
  if (!error.empty()) {
    mainWindow->SetSettingsMessage(false, error);
    return;
  }
  // Compares the resulting URL and certificate instead of the typed fields, so an edit that leads
  // to the same server does not interrupt a session. It has to run before copy is moved from.
  const bool changed = copy.wsUrl != config.wsUrl || copy.caPem != config.caPem;
  config = std::move(copy);
  config.SaveServer(configPaths);
  mainWindow->LeaveSettings();
  // Ended and Connecting connect again even without a change, since no registered connection would
  // be lost. In Identity the clinic is not chosen yet, so saving only stores the values.
  if (state != AgentState::Identity &&
      (changed || state == AgentState::Ended || state == AgentState::Connecting))
    Connect();
}

void App::TestSettings(const UiSettings& s) {
  AgentConfig copy;
  std::string error = BuildSettingsCopy(s, copy);
  if (!error.empty()) {
    mainWindow->SetSettingsMessage(false, error);
    return;
  }
  ++testGeneration;
  if (testSignal) testSignal->Close();
  testSignal.reset();
  mainWindow->SetSettingsMessage(true, kTestingPrefix + copy.baseUrl + " \u2026");

  const int g = testGeneration;
  // The first report decides the test, because raising the generation makes later ones stale. If
  // test 5 opens, the number becomes 6, and the closing that follows from 5 cannot replace the
  // success message.
  auto finish = [this](bool ok, const std::string& text) {
    ++testGeneration;
    if (testSignal) testSignal->Close();
    testSignal.reset();
    mainWindow->SetSettingsMessage(ok, text);
  };
  SignalCallbacks cb;
  cb.onOpen = [this, g, finish] {
    PostUiTask([this, g, finish] {
      if (g == testGeneration) finish(true, kTestOk);
    });
  };
  cb.onClosed = [this, g, finish](const std::string& reason) {
    PostUiTask([this, g, finish, reason] {
      if (g == testGeneration) finish(false, kTestFailedPrefix + reason);
    });
  };
  // A connection of its own with the unsaved copy, so testing leaves the server connection and the
  // configuration alone.
  testSignal = std::make_unique<SignalClient>(std::move(cb));
  testSignal->Connect(copy);
}

void App::ChangeClinic() {
  ++signalGeneration;
  StopSession();
  if (signal) signal->Close();
  signal.reset();
  // Keeps SaveSettings from connecting until SubmitIdentity has a clinic; the old one stays in the
  // configuration until then.
  state = AgentState::Identity;
  mainWindow->SetServerStatus(kServerDisconnected);
  mainWindow->LeaveSettings();
  // The placeholder is not the user's entry, so the form starts empty instead of showing it.
  if (config.clinicId == kUnknownClinicId)
    mainWindow->ShowClinicSetup("", "", "");
  else
    mainWindow->ShowClinicSetup(config.clinicId, config.clinicName, "");
}

void App::OpenLanViewer() {
  if (state != AgentState::Registered && state != AgentState::InSession) return;
  mainWindow->ShowLanViewer(lanViewerAddress, "", false, false);
}

void App::LanDisconnect() {
  ++lanViewerGeneration;
  if (state == AgentState::Registered || state == AgentState::InSession)
    mainWindow->ShowLanViewer(lanViewerAddress, kLanViewerDisconnected, false, false);
}

// Opening the viewer does not change the state, so the state still tells which page to return to.
// In states other than these two nothing happens.
void App::Back() {
  if (state == AgentState::InSession)
    mainWindow->ShowSession(technicianName, false, "");
  else if (state == AgentState::Registered)
    mainWindow->ShowRequestForm();
}

// ---- peer session -------------------------------------------------------

void App::StartRtc() {
  // The injector gets the same number, so input from an earlier session can be told from this
  // one's.
  const int g = ++sessionGeneration;
  if (input) input->SetGeneration(g);
  adminNotice->Reset();
  // A quality chosen in the previous session does not carry over.
  quality = 1;

  RtcSessionCallbacks cb;
  cb.onLocalDescription = [this, g](const std::string& sdp) {
    PostUiTask([this, g, sdp] {
      // Once the session is on the relay, offers and candidates for a direct path are no longer
      // sent.
      if (g != sessionGeneration || !session || session->IsRelay()) return;
      SendSignal(OfferMessage(sdp));
    });
  };
  cb.onLocalCandidate = [this, g](const std::string& candidate, const std::string& mid) {
    PostUiTask([this, g, candidate, mid] {
      if (g != sessionGeneration || !session || session->IsRelay()) return;
      SendSignal(IceMessage(candidate, mid));
    });
  };
  cb.onConnected = [this, g] {
    PostUiTask([this, g] {
      if (g == sessionGeneration) OnRtcConnected();
    });
  };
  cb.onClosed = [this, g](const std::string& reason) {
    PostUiTask([this, g, reason] {
      if (g == sessionGeneration) OnRtcClosed(reason);
    });
  };
  // Not posted, because RouteCtrl runs on the calling thread and decides itself what must go to
  // the UI thread.
  cb.onCtrlMessage = [this, g](const std::string& text) { RouteCtrl(text, g); };
  cb.onNeedRelay = [this, g] {
    PostUiTask([this, g] {
      if (g != sessionGeneration) return;
      // Without a relay the session cannot go on: end it as a failure.
      if (!StartRelay()) OnRtcClosed("failed");
    });
  };

  // The file engine and the session point at each other weakly. The cell is
  // filled before the session starts, so no thread reads it earlier.
  auto sessionCell = std::make_shared<std::weak_ptr<RtcSession>>();
  FileTransferCallbacks fileCallbacks;
  fileCallbacks.sendText = [sessionCell](const std::string& text) {
    if (auto s = sessionCell->lock()) s->SendFileText(text);
  };
  // Returns false once the session is gone, so the file engine learns that its data was not sent.
  fileCallbacks.sendBinary = [sessionCell](std::span<const std::byte> data) {
    auto s = sessionCell->lock();
    return s && s->SendFileBinary(data.data(), data.size());
  };
  fileCallbacks.bufferedAmount = [sessionCell]() -> size_t {
    auto s = sessionCell->lock();
    return s ? s->FileBufferedAmount() : 0;
  };
  fileCallbacks.status = [this, g](const std::string& text, bool warning, const std::string& revealPath) {
    PostUiTask([this, g, text, warning, revealPath] {
      if (g != sessionGeneration || !mainWindow) return;
      mainWindow->SetSessionNote(text, warning);
      if (!revealPath.empty()) RevealInExplorer(revealPath);
    });
  };
  auto files = std::make_shared<FileTransfer>(std::move(fileCallbacks), kFilePeerName);
  files->allowed.store(config.allowKeyboard);

  std::weak_ptr<FileTransfer> weakFiles = files;
  // The session keeps this callback, and a strong pointer here would keep the file engine alive
  // after StopSession has reset fileTransfer.
  cb.onFileMessage = [weakFiles](const std::variant<std::vector<std::byte>, std::string>& message) {
    if (auto f = weakFiles.lock()) f->OnMessage(message);
  };

  RtcSessionOptions sessionOptions;
  sessionOptions.bindAddress = options.iceBindAddress;
  auto newSession = std::make_shared<RtcSession>(std::move(cb), sessionOptions);
  *sessionCell = newSession;
  if (session) session->Close();
  // The members are set before Start: its failure path cleans up through StopSession, and posted
  // callbacks look at session.
  session = newSession;
  fileTransfer = std::move(files);

  if (!session->Start(iceServers)) {
    OnRtcClosed("failed");
    return;
  }

  if (CommandLineHas("--force-relay")) {
    StartRelay();
  } else {
    // The timer cannot be withdrawn, so its task checks the generation: one left over from an
    // ended session must not act on the next.
    PostUiTaskAfter(kRelayFallbackMs, [this, g] {
      if (g != sessionGeneration || !session) return;
      if (!session->IsConnected() && !session->IsRelay()) StartRelay();
    });
  }
}

bool App::StartRelay() {
  // The encrypted relay arrives in a later build.
  return false;
}

void App::OnRtcConnected() {
  // A second connected report must not start a second capture.
  if (!session || streamer) return;
  // The raw pointer holds because StopSession joins the capture thread, and Shutdown calls it
  // before the destructor frees input.
  InputInjector* injector = input.get();
  streamer = std::make_unique<ScreenLink>(session, quality, [injector](const MonitorRect& rect) {
    if (injector) injector->SetCaptureRect(rect);
  });
  if (!streamer->Start()) {
    // The session stays up without a picture; with streamer empty again, another connected report
    // would retry.
    WriteLog("screen: streamer did not start");
    streamer.reset();
  }
}

void App::OnRtcClosed(const std::string& reason) {
  WriteLog("rtc closed: " + reason);
  // Sent before ShowEnded drops the connection it travels on.
  SendSignal(EndMessage("connection-lost"));
  StopSession();
  // "failed" means that no connection came about, which includes a failed Start and a missing
  // relay; other reasons count as a lost connection.
  ShowEnded(reason == "failed" ? kPeerUnreachable : kPeerLost, true);
}

void App::RouteCtrl(const std::string& text, int generation) {
  if (IsInputMessage(text)) {
    // Input stays on this thread; the injector checks the generation itself.
    if (input && input->Handle(std::string_view(text), generation)) {
      // sessionGeneration is a plain int that belongs to the UI thread, so it is compared only
      // inside the task.
      PostUiTask([this, generation] {
        if (generation == sessionGeneration) SendAdminWindowNotice();
      });
    }
    return;
  }
  PostUiTask([this, text, generation] { DispatchCtrl(text, generation); });
}

void App::SendAdminWindowNotice() {
  // The session is checked first, so that Admit is not asked for a notice that could not be sent.
  if (!session || !adminNotice->Admit(TickCountMs())) return;
  const bool adminAllowed = elevated && config.runAsAdmin;
  session->SendCtrl(AdminWindowNoticeMessage(elevated, adminAllowed));
  WriteLog(AdminWindowNoticeLogLine(elevated, adminAllowed));
}

void App::DispatchCtrl(const std::string& text, int generation) {
  // Checked here and not in RouteCtrl, because the session may end between posting and running.
  if (generation != sessionGeneration) return;
  if (state != AgentState::InSession && state != AgentState::InLanSession) return;
  CtrlCommand cmd = ParseCtrlCommand(text);
  switch (cmd.kind) {
    case CtrlCommand::Kind::Ack:
      if (streamer) streamer->Ack(cmd.ackId);
      break;
    case CtrlCommand::Kind::Monitor:
      if (streamer) streamer->SetMonitor(cmd.monitor);
      break;
    case CtrlCommand::Kind::Quality:
      // Remembered even before the streamer exists; OnRtcConnected hands the value to the new one.
      quality = cmd.quality;
      if (streamer) streamer->SetQuality(cmd.quality);
      break;
    case CtrlCommand::Kind::Clip:
      // The clipboard writer joins with clipboard sync; keyboard control gates it.
      break;
    case CtrlCommand::Kind::None:
    case CtrlCommand::Kind::Dropped:
      break;
  }
}
