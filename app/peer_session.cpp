// Starting the peer session host for whichever path carries the session,
// and taking its events on the UI thread: the banner, the file engine's
// notes, a clipboard text from the technician.
#include <utility>

#include "app/app.h"
#include "app/app_texts.h"
#include "app/peer_session_host.h"
#include "platform/log.h"
#include "app/relay_route.h"
#include "input/input_injector.h"
#include "platform/elevation.h"
#include "session/rtc_session.h"
#include "ui/main_window.h"
#include "ui/session_banner.h"
#include "ui/shell_dialogs.h"

void App::StartPeerSession(PeerSignaling signaling) {
  const int g = ++sessionGeneration;
  peerSignaling = std::move(signaling);
  if (peer) peer->Stop();
  peer.reset();

  PeerSessionSetup setup;
  setup.generation = g;
  setup.iceServers = peerSignaling.iceServers;
  setup.iceBindAddress = options.iceBindAddress;
  setup.relayFallback = peerSignaling.relayFallback;
  setup.keyboardAllowed = config.allowKeyboard;
  setup.agentElevated = elevated;
  setup.adminAllowed = elevated && config.runAsAdmin;
  setup.input = input;
  if (peerSignaling.relayFallback) setup.relayRoute = relayRoute;

  // Every event runs on the UI thread and only while this host runs.
  PeerSessionEvents events;
  events.localDescription = [this](const std::string& sdp) {
    if (peerSignaling.sendOffer) peerSignaling.sendOffer(sdp);
  };
  events.localCandidate = [this](const std::string& candidate, const std::string& mid) {
    if (peerSignaling.sendCandidate) peerSignaling.sendCandidate(candidate, mid);
  };
  events.connected = [this] { OnPeerConnected(); };
  events.lost = [this](const std::string& reason) { LosePeer(reason); };
  events.needRelay = [this] {
    if (peerSignaling.onNeedRelay) peerSignaling.onNeedRelay();
  };
  events.note = [this](const std::string& text, bool warning) { ShowFileNote(text, warning); };
  events.reveal = [this](const std::string& path) { RevealReceivedFile(path); };
  events.clip = [this](const std::string& text) {
    if (InAnySession() && config.allowKeyboard) WriteReceivedClip(text);
  };

  peer = PeerSessionHost::Start(std::move(setup), std::move(events));
  if (!peer) {
    LosePeer("failed");
    return;
  }
}

void App::LosePeer(const std::string& reason) {
  // The flow's handler ends the session, which clears peerSignaling.
  auto onLost = peerSignaling.onLost;
  if (onLost) onLost(reason);
}

bool App::ApplyRemoteAnswer(const std::string& sdp, const std::string& techNonce) {
  if (!Rtc() || !Rtc()->SetRemoteAnswer(sdp, techNonce)) return false;
  // The answer is fixed now: the nonce may open the commitment.
  const std::string nonce = Rtc()->CodeNonceReveal();
  if (!nonce.empty() && peerSignaling.sendReveal) peerSignaling.sendReveal(nonce);
  const std::string code = Rtc()->VerificationCode();
  WriteLog("rtc: verification code " + code);
  banner->BannerShow(BannerName(), code);
  return true;
}

void App::ApplyRemoteCandidate(const std::string& candidate, const std::string& mid) {
  if (Rtc()) Rtc()->AddRemoteCandidate(candidate, mid);
}

void App::OnPeerConnected() {
  // Over the relay the code to compare is the relay's own.
  if (Rtc()->IsRelayOpen()) banner->BannerShow(technicianName, Rtc()->RelaySas());
  if (elevated && config.runAsAdmin) MoveUacPromptsToNormalDesktop();
}

void App::SendFiles() {
  if (!InAnySession() || !peer) return;
  const int g = sessionGeneration;
  std::vector<std::string> files =
      options.chooseFiles ? options.chooseFiles() : ChooseFilesToOpen(mainWindow.get(), kChooseFilesTitle);
  // The dialog ran a nested loop: the session may have ended meanwhile.
  if (g != sessionGeneration || !peer || !InAnySession()) return;
  for (const auto& path : files) peer->SendFile(path);
}

void App::ShowFileNote(const std::string& text, bool warning) {
  if (InAnySession() && mainWindow) mainWindow->SetSessionNote(text, warning);
}

void App::RevealReceivedFile(const std::string& path) {
  if (!InAnySession()) return;
  if (options.revealFile)
    options.revealFile(path);
  else
    RevealInExplorer(path);
}
