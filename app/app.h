#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/agent_config.h"
#include "lan/listener/lan_gate.h"
#include "session/ice_server_spec.h"
#include "signaling/signal_messages.h"
#include "ui/ui_types.h"

class QSocketNotifier;
class UiDispatcher;
class MainWindow;
class SessionBanner;
class SignalClient;
class RtcSession;
class InputInjector;
class AdminAuthorization;
struct AdminAnswer;
class LanServer;
class PeerSessionHost;
class RelayRoute;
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
  // The D-Bus address polkit is asked on for administrator access; the
  // system bus when empty.
  std::string systemBusAddress;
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
  // The code nonce, revealed once the technician's answer is applied.
  std::function<void(const std::string& nonce)> sendReveal;
  std::vector<IceServerSpec> iceServers;
  // Fall back to the encrypted relay when no direct path opens.
  bool relayFallback = false;
  // The session ended from the network's side ("failed", "closed", ...).
  std::function<void(const std::string& reason)> onLost;
  // A session with relayFallback has not connected: try the relay.
  std::function<void()> onNeedRelay;
};

// The one application object. Lives on the UI thread, and only there: it
// owns the configuration, every window, every network client and the
// support flow. Other threads never touch it; what they report arrives as
// posted closures that carry the generation of their source and do nothing
// once that source has been abandoned. The running peer session is a
// PeerSessionHost of its own, which reports by events on the UI thread.
// Its methods live in one file per job, each building only on those below
// it, so that no flow reaches into another's teardown:
//   shell.cpp            run, start, shutdown, the window's callbacks, the
//                        countdown, where a flow starts and the user ends one
//   permissions_flow.cpp a change of the user's permissions
//   elevation_flow.cpp   the elevated relaunch
//   close_flow.cpp       closing the main window
//   settings_flow.cpp    settings page, the test connection, clinic change
//   support_flow.cpp     the server support flow and its user actions
//   lan_flow.cpp         the LAN listener's sessions (room for the LAN listener)
//   lan_viewer_flow.cpp  the LAN viewer (room for the viewer)
//   peer_session.cpp     starting the peer session host and taking its events
//   clipboard_flow.cpp   clipboard sync both ways
//   core.cpp             what all of them share and end in: stopping the
//                        session, dropping connections, the closing notice,
//                        the permissions as applied, posting, activation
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
  // Root, or administrator access granted by polkit during this run.
  bool Elevated() const { return elevated; }
  AgentState State() const { return state; }
  const AgentConfig& Config() const { return config; }
  MainWindow* Window() const { return mainWindow.get(); }
  SessionBanner* Banner() const { return banner.get(); }
  const UiCallbacks& Callbacks() const { return callbacks; }
  std::shared_ptr<RtcSession> Session() const;
  bool StreamerRunning() const;
  int RememberedQuality() const;
  const InputInjector* Injector() const { return input.get(); }
  InputInjector* Injector() { return input.get(); }
  LanViewer* Viewer() const { return lanViewer.get(); }
  // The listener's port (0 when none runs) and the current LAN password.
  uint16_t LanPort() const;
  const std::string& LanPassword() const { return lanGate.Password(); }

 private:
  UiCallbacks MakeCallbacks();

  // ---- shell (shell.cpp)
  void StartFlow();
  // The user ends whichever session runs.
  void EndByUser();
  void Tick();

  // ---- closing (close_flow.cpp)
  void CloseWindow();

  // ---- shared by every flow (core.cpp)
  // What network threads may hold instead of the App: it queues a task for
  // the UI thread, which runs it only while this App lives.
  using UiPoster = std::function<void(std::function<void(App&)>)>;
  UiPoster Poster() const;
  // Stops the peer session and what belongs to it: the LAN viewer, the
  // prompts' desktop.
  void StopSession();
  // Stops the session and closes the server connection: whatever waited
  // for the server is abandoned.
  void AbandonServer();
  // Closes the server connection and the LAN requester, then the notice.
  void ShowEnded(const std::string& text, bool retry);
  // The LAN-only view after `lead`: ready for LAN requests, or why not.
  void ShowLanReady(const std::string& lead);
  // Who may ask for a LAN session now: nobody while a request waits for the
  // user, a session runs, or this computer's own LAN viewer is open.
  bool Busy() const;
  void StartActivationListener();
  void StopActivationListener();
  void BringToFront();
  // Closes the server connection; its late events are dropped.
  void DropServerConnection();
  // Ends the conversation with the LAN requester, if any.
  void DropLanRequester();
  // Deletes the LAN viewer after saying "end"; its late reports are dropped.
  void RemoveLanViewer();
  // Stops the host (its streamer, file engine and session); releases held
  // input and hides the banner.
  void EndPeerSession();
  // The running session, or null.
  RtcSession* Rtc() const;
  // Pushes the permissions into the running parts.
  void ApplyPermissions();
  SignalPerms CurrentPerms() const;
  UiPerms CurrentUiPerms() const;

  // ---- server support flow (support_flow.cpp)
  void Connect();
  void SendSignal(const nlohmann::json& message);
  void OnSignalOpen();
  void OnSignalMessage(const nlohmann::json& message);
  void OnSignalClosed(const std::string& reason);
  // No support server is set (or the build's default does not exist): the
  // LAN-ready view, saying so and how to set one.
  void ShowNoServer();
  void SubmitIdentity(const std::string& id, const std::string& name);
  void SendRequest(const std::string& problem);
  void CancelRequest();
  void AcceptConsent();
  void DenyConsent(bool timedOut);
  void EndServerSessionByUser();
  // The server path's peer session, and how it ends.
  void StartRtc();
  void OnRtcClosed(const std::string& reason);
  // Switches the server session to the relay; false when it did not start.
  bool StartRelay();
  // The relay could not be set up: "end" to the server, then the notice.
  void EndRelaySetup(const char* text);

  // ---- a permission change (permissions_flow.cpp)
  void ChangePermissions(UiPerms perms);

  // ---- administrator access (elevation_flow.cpp)
  // Asks polkit; the answer comes later through the event loop.
  void AskForAdministratorAccess();
  void OnAdministratorAnswer(AdminAnswer answer);

  // ---- settings (settings_flow.cpp)
  void OpenSettings();
  void SaveSettings(const UiSettings& settings);
  void TestSettings(const UiSettings& settings);
  // Closes the settings test connection; its late events are dropped.
  void DropTestConnection();
  void FinishTest(bool ok, const std::string& text);
  void ChangeClinic();
  // Settings copy with the page's values; "" or the validation error.
  std::string BuildSettingsCopy(const UiSettings& settings, AgentConfig& copy) const;

  // ---- peer session (peer_session.cpp), shared by the server and LAN flows
  void StartPeerSession(PeerSignaling signaling);
  // The technician's answer and candidates, from whichever path carries them.
  // True when this answer was the one applied.
  bool ApplyRemoteAnswer(const std::string& sdp, const std::string& techNonce);
  void ApplyRemoteCandidate(const std::string& candidate, const std::string& mid);
  // Hands the end of the session to the flow that started it.
  void LosePeer(const std::string& reason);
  void OnPeerConnected();
  bool InAnySession() const { return state == AgentState::InSession || state == AgentState::InLanSession; }
  void SendFiles();
  // The file engine's status line and the first received file.
  void ShowFileNote(const std::string& text, bool warning);
  void RevealReceivedFile(const std::string& path);

  // ---- clipboard sync (clipboard_flow.cpp)
  // A local change goes to the technician (and to a LAN viewer); a text
  // from the technician goes into the clipboard.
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
  // Who the banner names: the technician, or the requesting computer.
  std::string BannerName() const;

  // ---- LAN viewer (lan_viewer_flow.cpp)
  // The page may open: registered with the server, in a server session, or
  // ready in LAN-only mode.
  bool LanViewerAllowed() const;
  void OpenLanViewer();
  void LanConnect(const std::string& address, const std::string& password);
  void LanDisconnect();
  // The viewer's one finish, on the UI thread.
  // usedPassword: a password was typed; spent or wrong, it is cleared.
  void OnLanViewerFinished(unsigned generation, bool usedPassword, const std::string& text, bool isError);
  void Back();

  AppOptions options;
  ConfigPaths configPaths;
  AgentConfig config;
  bool elevated = false;

  std::unique_ptr<UiDispatcher> dispatcher;
  UiCallbacks callbacks;
  std::unique_ptr<MainWindow> mainWindow;
  std::unique_ptr<SessionBanner> banner;
  // Shared with the sessions' network threads, which inject through it.
  std::shared_ptr<InputInjector> input;

  // Server connection and the settings test connection.
  std::unique_ptr<SignalClient> signal;
  std::unique_ptr<SignalClient> testSignal;
  int signalGeneration = 0;
  int testGeneration = 0;

  // Peer session: its host owns every part of it and its threads.
  std::shared_ptr<PeerSessionHost> peer;
  int sessionGeneration = 0;
  PeerSignaling peerSignaling;
  // The server connection's relay frames go to the session on the relay.
  std::shared_ptr<RelayRoute> relayRoute;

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

  // polkit's answer is awaited; dropping the question cancels it.
  bool elevationPending = false;
  std::unique_ptr<AdminAuthorization> authorization;

  // LAN viewer.
  std::unique_ptr<LanViewer> lanViewer;
  unsigned lanViewerGeneration = 0;
  std::string lanViewerAddress;

  std::unique_ptr<QSocketNotifier> terminationNotifier;
  std::unique_ptr<QSocketNotifier> activationNotifier;
  int activationFd = -1;
  bool started = false;
  // Cleared first when the App goes; what Poster queued then does nothing.
  std::shared_ptr<App*> self = std::make_shared<App*>(this);
};
