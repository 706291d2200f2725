// The LAN listener's side of the program: LAN-only start, LAN sessions and
// their consent. The listener itself is not part of this build; these are
// the places it plugs into.
//
// A LAN session reuses the peer session (StartPeerSession) with a
// PeerSignaling whose offer and candidates go over the LAN socket, with no
// ICE servers and no relay; its consent uses the shared countdown (Tick),
// StopSession ends it and ShowEnded shows the notice, which in LAN-only mode
// says the computer is ready again.
#include "app/app.h"

#include "app/app_texts.h"
#include "signaling/signal_client.h"
#include "ui/main_window.h"

void App::StartLanOnly() {
  StopSession();
  DropServerConnection();
  state = AgentState::Ended;
  mainWindow->SetServerStatus(kServerLan);
  // The LAN listener is not part of this build yet, so it never runs.
  if (config.lanPort < 1)
    mainWindow->ShowLanMode(kLanOff, true, false);
  else
    mainWindow->ShowLanMode(std::string(kLanPortPrefix) + std::to_string(config.lanPort) + kLanPortSuffix, true,
                            false);
}

// A message of the LAN socket ("lan-hello", "answer", "ice", ...), on the UI
// thread. Nothing calls it until the listener lands.
void App::OnLanMessage(const nlohmann::json&) {}

// The LAN socket closed, on the UI thread.
void App::OnLanClosed(const std::string&) {}

// The user allowed a LAN viewer while in LanConsentPending.
void App::AcceptLanConsent() {}

// The user denied, or the countdown ran out, while in LanConsentPending.
void App::DenyLanConsent(bool) {}

// The banner's end button, or the window closing, during a LAN session.
void App::EndLanSession() {}
