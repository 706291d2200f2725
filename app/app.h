#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/agent_config.h"
#include "session/ice_server_spec.h"
#include "signaling/signal_messages.h"
#include "ui/ui_types.h"

class QSocketNotifier;
class UiDispatcher;
class MainWindow;
class SessionBanner;
class SignalClient;
class RtcSession;
class ScreenLink;
class FileTransfer;
class InputInjector;
class AdminNoticeGate;

// The steps of the support flow.
enum class AgentState : int {
  Identity = 0,
  Connecting = 1,
  Registered = 2,
  RequestSent = 3,
  ConsentPending = 4,
  InSession = 5,
  Ended = 6,
  LanConsentPending = 7,
  InLanSession = 8,
};

// What a test may set instead of the process's own environment.
struct AppOptions {
  // Use this configuration instead of LoadConfig's.
  std::optional<AgentConfig> config;
  // Where agent.ini is read and written; DefaultConfigPaths() when unset.
  std::optional<ConfigPaths> configPaths;
  // Overrides IsProcessElevated().
  std::optional<bool> elevated;
  // Gather ICE host candidates on this address only.
  std::optional<std::string> iceBindAddress;
  // No input injection (tests without a display to spare).
  bool noInput = false;
  // Window DPI; 0 reads the screen's.
  int dpi = 0;
  // Replaces the settings lock's provisioned code check.
  std::function<bool(const std::string& code)> verifySettingsCode;
};

// The one application object. Lives on the UI thread and owns the
// configuration, every window, every network client and the support flow.
// Other threads reach it only through PostUiTask; every posted closure
// carries the generation of its source and does nothing once that source
// has been abandoned.
class App {
 public:
  explicit App(AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the program until its main window closes or SIGINT/SIGTERM arrives.
  // Returns the process exit code (1 when the main window cannot be made).
  int Run(int& argc, char** argv);

  // The steps of Run around the event loop, for a caller that owns the
  // QApplication (tests). Start returns false when the main window cannot
  // be made.
  bool Start();
  void Shutdown();

  // The same path as closing the main window.
  void RequestClose();

  // Inspection (tests and diagnostics).
  AgentState State() const { return state; }
  const AgentConfig& Config() const { return config; }
  MainWindow* Window() const { return mainWindow.get(); }
  SessionBanner* Banner() const { return banner.get(); }
  const UiCallbacks& Callbacks() const { return callbacks; }
  std::shared_ptr<RtcSession> Session() const { return session; }
  bool StreamerRunning() const { return streamer != nullptr; }
  int RememberedQuality() const { return quality; }

 private:
  UiCallbacks MakeCallbacks();

  // Support flow.
  void StartFlow();
  void StartLanOnly();
  void Connect();
  void StopSession();
  void ShowEnded(const std::string& text, bool retry);
  void ApplyPermissions();
  SignalPerms CurrentPerms() const;
  UiPerms CurrentUiPerms() const;
  void SendSignal(const nlohmann::json& message);

  // Server connection events, on the UI thread.
  void OnSignalOpen();
  void OnSignalMessage(const nlohmann::json& message);
  void OnSignalClosed(const std::string& reason);

  // User actions.
  void SubmitIdentity(const std::string& id, const std::string& name);
  void SendRequest(const std::string& problem);
  void CancelRequest();
  void ChangePermissions(UiPerms perms);
  void AcceptConsent();
  void DenyConsent(bool timedOut);
  void EndByUser();
  void SendFiles();
  void CloseWindow();
  void Tick();
  void OpenSettings();
  void SaveSettings(const UiSettings& settings);
  void TestSettings(const UiSettings& settings);
  void ChangeClinic();
  void OpenLanViewer();
  void LanDisconnect();
  void Back();
  // Settings copy with the page's values; "" or the validation error.
  std::string BuildSettingsCopy(const UiSettings& settings, AgentConfig& copy) const;

  // Peer session.
  void StartRtc();
  bool StartRelay();
  void OnRtcClosed(const std::string& reason);
  void OnRtcConnected();
  // The router's two halves: the network-thread fast path and the UI side.
  void RouteCtrl(const std::string& text, int generation);
  void DispatchCtrl(const std::string& text, int generation);
  void SendAdminWindowNotice();

  void StartActivationListener();
  void StopActivationListener();
  void BringToFront();

  AppOptions options;
  ConfigPaths configPaths;
  AgentConfig config;
  bool elevated = false;

  std::unique_ptr<UiDispatcher> dispatcher;
  UiCallbacks callbacks;
  std::unique_ptr<MainWindow> mainWindow;
  std::unique_ptr<SessionBanner> banner;
  std::unique_ptr<InputInjector> input;
  std::unique_ptr<AdminNoticeGate> adminNotice;
  std::unique_ptr<SignalClient> signal;
  std::unique_ptr<SignalClient> testSignal;
  std::shared_ptr<RtcSession> session;
  std::mutex sessionMutex;  // guards relayTarget
  std::shared_ptr<RtcSession> relayTarget;
  std::unique_ptr<ScreenLink> streamer;
  int quality = 1;
  std::shared_ptr<FileTransfer> fileTransfer;

  int lanViewerGeneration = 0;
  int signalGeneration = 0;
  int sessionGeneration = 0;
  int testGeneration = 0;
  AgentState state = AgentState::Identity;
  std::string technicianName;
  std::vector<IceServerSpec> iceServers;
  int countdown = 0;
  std::string lastClipText;
  std::string lanViewerAddress;

  std::unique_ptr<QSocketNotifier> terminationNotifier;
  std::unique_ptr<QSocketNotifier> activationNotifier;
  int activationFd = -1;
  bool started = false;
};
