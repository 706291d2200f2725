#pragma once
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/agent_config.h"
#include "lan/listener/lan_gate.h"
#include "session/ctrl_router.h"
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
class LanServer;
class PeerMailbox;
class LanViewer;
class Clipboard;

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
  // The LAN listener listens on this address only (tests: loopback).
  std::optional<std::string> lanBindAddress;
  // No input injection (tests without a display to spare).
  bool noInput = false;
  // Window DPI; 0 reads the screen's.
  int dpi = 0;
  // Replaces the settings lock's provisioned code check.
  std::function<bool(const std::string& code)> verifySettingsCode;
  // Shows a received file in the file manager; RevealInExplorer when unset.
  std::function<void(const std::string& path)> revealFile;
  // Picks the files the user sends; the open-file dialog when unset.
  std::function<std::vector<std::string>()> chooseFiles;
  // The authenticating program for the elevated copy; ElevationCommand()
  // when unset.
  std::optional<std::string> elevateCommand;
  // The executable the elevated copy runs; this process's own when unset.
  std::optional<std::string> relaunchProgram;
  // Where the LAN viewer puts received files; the download folder when unset.
  std::string viewerDownloadFolder;
  // Milliseconds of a steady clock for the LAN listener's time limits
  // (password checks, quiet times, the hello and answer deadlines);
  // TickCountMs when unset.
  std::function<uint64_t()> lanClock;
  // Run listens for activation requests; only the holder of the
  // single-instance lock may, or an unlocked instance would take the socket.
  bool listenForActivation = true;
};

// How one peer session reaches its technician. The server flow signals
// through the support server; a LAN session through the LAN socket, with no
// ICE servers and no relay. Every member runs on the UI thread.
struct PeerSignaling {
  std::function<void(const std::string& sdp)> sendOffer;
  std::function<void(const std::string& candidate, const std::string& mid)> sendCandidate;
  std::vector<IceServerSpec> iceServers;
  // Fall back to the encrypted relay when no direct path opens.
  bool relayFallback = false;
  // The session ended from the network's side ("failed", "closed", ...).
  std::function<void(const std::string& reason)> onLost;
};

// The one application object. Lives on the UI thread and owns the
// configuration, every window, every network client and the support flow.
// Other threads reach it only through PostUiTask; every posted closure
// carries the generation of its source and does nothing once that source
// has been abandoned. Its methods live in one file per flow:
//   app.cpp              shell: run, shutdown, termination, activation, callbacks
//   support_flow.cpp     the server support flow and its user actions
//   settings_flow.cpp    settings page, the test connection, clinic change
//   peer_session.cpp     the peer session's wiring, control routing, screen link
//   lan_flow.cpp         the LAN listener's sessions (room for the LAN listener)
//   lan_viewer_flow.cpp  the LAN viewer (room for the viewer)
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
  bool ElevationPending() const { return elevationPending; }
  AgentState State() const { return state; }
  const AgentConfig& Config() const { return config; }
  MainWindow* Window() const { return mainWindow.get(); }
  SessionBanner* Banner() const { return banner.get(); }
  const UiCallbacks& Callbacks() const { return callbacks; }
  std::shared_ptr<RtcSession> Session() const { return session; }
  bool StreamerRunning() const { return streamer != nullptr; }
  int RememberedQuality() const { return quality.load(); }
  const InputInjector* Injector() const { return input.get(); }
  LanViewer* Viewer() const { return lanViewer.get(); }
  // The listener's port (0 when none runs) and the current LAN password.
  uint16_t LanPort() const;
  const std::string& LanPassword() const { return lanGate.Password(); }

 private:
  UiCallbacks MakeCallbacks();

  // ---- shell (app.cpp)
  void CloseWindow();
  void Tick();
  void StartActivationListener();
  void StopActivationListener();
  void BringToFront();

  // ---- server support flow (support_flow.cpp)
  void StartFlow();
  void Connect();
  // Closes the server connection; its late events are dropped.
  void DropServerConnection();
  void ShowEnded(const std::string& text, bool retry);
  // No support server is set (or the build's default does not exist): the
  // LAN-ready view, saying so and how to set one.
  void ShowNoServer();
  void ApplyPermissions();
  SignalPerms CurrentPerms() const;
  UiPerms CurrentUiPerms() const;
  void SendSignal(const nlohmann::json& message);
  void OnSignalOpen();
  void OnSignalMessage(const nlohmann::json& message);
  void OnSignalClosed(const std::string& reason);
  void SubmitIdentity(const std::string& id, const std::string& name);
  void SendRequest(const std::string& problem);
  void CancelRequest();
  void ChangePermissions(UiPerms perms);
  void AcceptConsent();
  void DenyConsent(bool timedOut);
  void EndByUser();
  // The server path's peer session, and how it ends.
  void StartRtc();
  void OnRtcClosed(const std::string& reason);
  // Switches the server session to the relay; false when it did not start.
  bool StartRelay();
  // The relay could not be set up: "end" to the server, then the notice.
  void EndRelaySetup(const char* text);

  // ---- elevated relaunch (elevation_flow.cpp)
  // Starts the elevated copy and hands it the single instance. The answer
  // comes later: OnElevationOutcome closes this process, or takes the lock
  // back and shows the refusal.
  void RelaunchElevated();
  void OnElevationOutcome(bool started, int status);

  // ---- settings (settings_flow.cpp)
  void OpenSettings();
  void SaveSettings(const UiSettings& settings);
  void TestSettings(const UiSettings& settings);
  // Closes the settings test connection; its late events are dropped.
  void DropTestConnection();
  void ChangeClinic();
  // Settings copy with the page's values; "" or the validation error.
  std::string BuildSettingsCopy(const UiSettings& settings, AgentConfig& copy) const;

  // ---- peer session (peer_session.cpp), shared by the server and LAN flows
  void StartPeerSession(PeerSignaling signaling);
  // The technician's answer and candidates, from whichever path carries them.
  void ApplyRemoteAnswer(const std::string& sdp);
  void ApplyRemoteCandidate(const std::string& candidate, const std::string& mid);
  // Hands the end of the session to the flow that started it.
  void LosePeer(const std::string& reason);
  void OnPeerConnected();
  // Stops the streamer, the file engine and the session; releases held input.
  void StopSession();
  bool InAnySession() const { return state == AgentState::InSession || state == AgentState::InLanSession; }
  void SendFiles();
  // Network-thread consumers of the control channel.
  CtrlConsumers MakeCtrlConsumers(int generation);
  // UI side of what the peer's messages left waiting.
  void DrainPeerMailbox(int generation);
  void SendAdminWindowNotice();
  // Clipboard sync: a local change goes to the technician (and to a LAN
  // viewer); a text from the technician goes into the clipboard.
  void OnLocalClipboardChange();
  void WriteReceivedClip(const std::string& text);

  // ---- LAN listener flow (lan_flow.cpp)
  // The listener on config.lanPort (none when it is 0 or cannot be had).
  void StartLanServer();
  void StopLanServer();
  // A new one-time LAN password, shown at once.
  void GenerateLanPassword();
  // The main window's LAN block: port, addresses, password.
  void ShowLanInfo();
  void StartLanOnly();
  // The LAN-only view: ready, or why the listener is not there.
  void ShowLanOnlyHome();
  bool InLanSession() const { return state == AgentState::InLanSession; }
  void OnLanMessage(LanClientId client, const std::string& peerAddress, const nlohmann::json& message);
  void OnLanHello(LanClientId client, const std::string& peerAddress, const nlohmann::json& message);
  void OnLanClosed(LanClientId client);
  void OnLanRequesterGone();
  // Once a second while the listener runs: the answer deadline, the notice.
  void LanHousekeeping(int generation);
  uint64_t LanNow() const;
  void AcceptLanConsent();
  void DenyLanConsent(bool timedOut);
  void EndLanSession();
  void OnLanSessionLost(const std::string& reason);
  // Only the requester being served hears from the flow.
  void SendToRequester(const nlohmann::json& message);
  // Ends the conversation with the requester, if any.
  void DropLanRequester();
  // Who the banner names: the technician, or the requesting computer.
  std::string BannerName() const;

  // ---- LAN viewer (lan_viewer_flow.cpp)
  // The page may open: registered with the server, in a server session, or
  // ready in LAN-only mode.
  bool LanViewerAllowed() const;
  void OpenLanViewer();
  void LanConnect(const std::string& address, const std::string& password);
  void LanDisconnect();
  // Deletes the viewer after saying "end"; its late reports are dropped.
  void RemoveLanViewer();
  void Back();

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

  // Server connection and the settings test connection.
  std::unique_ptr<SignalClient> signal;
  std::unique_ptr<SignalClient> testSignal;
  int signalGeneration = 0;
  int testGeneration = 0;

  // Peer session. sessionGeneration is read by network threads.
  std::shared_ptr<RtcSession> session;
  std::atomic<int> sessionGeneration{0};
  PeerSignaling peerSignaling;
  std::mutex sessionMutex;  // guards relayTarget and ctrlRouter
  std::shared_ptr<RtcSession> relayTarget;
  // The current session's router: relay frames of the control channel are
  // routed by it on the thread that receives them, as data-channel ones are.
  std::shared_ptr<const CtrlRouter> ctrlRouter;
  // The streamer is replaced on the UI thread under screenMutex; network
  // threads reach it only under that lock, for its own generation.
  std::mutex screenMutex;
  std::unique_ptr<ScreenLink> streamer;
  int streamerGeneration = 0;
  std::atomic<int> quality{1};
  std::shared_ptr<FileTransfer> fileTransfer;
  std::shared_ptr<PeerMailbox> peerMailbox;
  // A received file is shown in the file manager once per session, never
  // once per file: the peer decides how many files arrive.
  bool revealedThisSession = false;

  AgentState state = AgentState::Identity;
  std::string technicianName;
  std::vector<IceServerSpec> iceServers;
  bool awaitingIceServers = false;  // the peer connection waits for "ice-servers"
  int countdown = 0;
  std::string lastClipText;
  std::unique_ptr<Clipboard> clipboard;
  // The clipboard's sequence right after the agent's own write.
  uint32_t lastOwnClipSeq = 0;
  // Set while a LAN viewer runs: hands it each local clipboard text
  // (LanViewer::SendClip).
  std::function<void(const std::string& text)> lanViewerSendClip;

  // LAN listener: the password, its wrong attempts and the requester
  // being served live in lanGate.
  std::unique_ptr<LanServer> lanServer;
  LanGate lanGate;
  // The requester as the user sees it: "machine (address)" or the address.
  std::string lanPeerName;
  // An accepted requester that has not answered by then is given up.
  uint64_t lanAnswerDeadline = 0;
  bool lanAnswered = false;
  // The notice of a password-guessing burst is on the window.
  bool lanNoticeShown = false;
  int lanHousekeepingGeneration = 0;

  // Elevated relaunch under way; elevationGeneration drops a late answer.
  bool elevationPending = false;
  int elevationGeneration = 0;
  // The watcher thread may outlive this App; its answer checks this first.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  // LAN viewer.
  std::unique_ptr<LanViewer> lanViewer;
  unsigned lanViewerGeneration = 0;
  std::string lanViewerAddress;

  std::unique_ptr<QSocketNotifier> terminationNotifier;
  std::unique_ptr<QSocketNotifier> activationNotifier;
  int activationFd = -1;
  bool started = false;
};
