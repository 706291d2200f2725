// What every flow shares and ends in: stopping the session and dropping
// the connections, the notice at the end, the permissions as they apply to
// the running parts, the session's accessors, posting from other threads
// and the activation listener. Nothing here calls a flow, so the flows can
// all build on it without reaching into each other.
#include <QSocketNotifier>

#include "app/app.h"
#include "app/app_texts.h"
#include "app/peer_session_host.h"
#include "app/ui_dispatch.h"
#include "input/input_injector.h"
#include "lan/lan_viewer.h"
#include "lan/listener/lan_server.h"
#include "platform/elevation.h"
#include "platform/instance_lock.h"
#include "platform/log.h"
#include "session/rtc_session.h"
#include "signaling/signal_client.h"
#include "ui/main_window.h"
#include "ui/session_banner.h"

void App::StopSession() {
  EndPeerSession();
  RemoveLanViewer();
  RestoreUacPromptSetting();
}

void App::AbandonServer() {
  StopSession();
  DropServerConnection();
}

void App::ShowEnded(const std::string& text, bool retry) {
  DropServerConnection();
  DropLanRequester();
  state = AgentState::Ended;
  if (!config.lanOnly) {
    mainWindow->SetServerStatus(kServerDisconnected);
    mainWindow->ShowLanMode(text, retry, false);
  } else {
    mainWindow->SetServerStatus(kServerLan);
    mainWindow->ShowLanMode(text + kLanReadyAgain, false, true);
  }
}

void App::ShowLanReady(const std::string& lead) {
  mainWindow->SetServerStatus(kServerLan);
  if (lanServer)
    mainWindow->ShowLanMode(lead + kLanReady, false, true);
  else if (config.lanPort < 1)
    mainWindow->ShowLanMode(lead + kLanOff, true, false);
  else
    mainWindow->ShowLanMode(lead + kLanPortPrefix + std::to_string(config.lanPort) + kLanPortSuffix, true, false);
}

bool App::Busy() const {
  return state == AgentState::ConsentPending || state == AgentState::InSession ||
         state == AgentState::LanConsentPending || state == AgentState::InLanSession || lanViewer;
}

void App::BringToFront() {
  if (mainWindow) mainWindow->BringToFront(false);
}

void App::StartActivationListener() {
  activationFd = OpenActivationListener();
  if (activationFd < 0) return;
  activationNotifier = std::make_unique<QSocketNotifier>(activationFd, QSocketNotifier::Read);
  QObject::connect(activationNotifier.get(), &QSocketNotifier::activated, [this] {
    if (!AcceptActivationRequests(activationFd)) return;
    WriteLog("agent: activation request");
    BringToFront();
  });
}

void App::StopActivationListener() {
  activationNotifier.reset();
  if (activationFd >= 0) CloseActivationListener(activationFd);
  activationFd = -1;
}

App::UiPoster App::Poster() const {
  return [weak = std::weak_ptr<App*>(self)](std::function<void(App&)> task) {
    PostUiTask([weak, task = std::move(task)] {
      if (auto app = weak.lock()) task(**app);
    });
  };
}

void App::DropServerConnection() {
  ++signalGeneration;
  if (signal) signal->Close();
  signal.reset();
}

void App::DropLanRequester() {
  LanClientId client = lanGate.Release();
  if (client != 0 && lanServer) lanServer->Drop(client);
}

void App::RemoveLanViewer() {
  if (!lanViewer) return;
  ++lanViewerGeneration;
  lanViewer->Disconnect();
  lanViewer.reset();
  lanViewerSendClip = nullptr;
}

RtcSession* App::Rtc() const { return peer ? peer->Session().get() : nullptr; }

std::shared_ptr<RtcSession> App::Session() const { return peer ? peer->Session() : nullptr; }

bool App::StreamerRunning() const { return peer && peer->StreamerRunning(); }

int App::RememberedQuality() const { return peer ? peer->Quality() : 1; }

void App::EndPeerSession() {
  ++sessionGeneration;
  if (peer) peer->Stop();  // joins the capture thread, closes the session
  peer.reset();
  // Empty until the next session's first frame announces its rectangle.
  if (input) input->SetCaptureRect(MonitorRect{});
  peerSignaling = {};
  if (mainWindow) mainWindow->SetSessionNote("", false);
  if (input) input->ReleaseAll();
  lastClipText.clear();
  if (banner) banner->BannerHide();
}

SignalPerms App::CurrentPerms() const {
  return SignalPerms{config.allowMouse, config.allowKeyboard, elevated && config.runAsAdmin};
}

UiPerms App::CurrentUiPerms() const {
  auto p = CurrentPerms();
  return UiPerms{p.mouse, p.keyboard, p.admin};
}

void App::ApplyPermissions() {
  if (input) input->SetPermissions(config.allowMouse, config.allowKeyboard, elevated && !config.runAsAdmin);
  if (peer) peer->SetKeyboardAllowed(config.allowKeyboard);
}
