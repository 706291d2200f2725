// The LAN listener's side of the program: LAN-only start, the listener and
// its one-time password, LAN requests with their consent, and LAN sessions.
//
// A LAN session reuses the peer session (StartPeerSession) with a
// PeerSignaling whose offer and candidates go over the LAN socket, with no
// ICE servers and no relay; its consent uses the shared countdown (Tick),
// StopSession ends it and ShowEnded shows the notice, which in LAN-only mode
// says the computer is ready again. What the server flow must give up when
// a request is taken up goes through the shell (AbandonServer, ShowEnded).
#include "app/app.h"

#include "app/app_texts.h"
#include "app/flow_common.h"
#include "app/ui_dispatch.h"
#include "lan/listener/lan_gate.h"
#include "lan/listener/lan_server.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/sysinfo.h"
#include "session/rtc_session.h"
#include "ui/main_window.h"
#include "ui/session_banner.h"

using nlohmann::json;

namespace {

// How long an accepted requester has to answer the offer.
constexpr uint64_t kLanAnswerTimeoutMs = 15000;
constexpr int kLanHousekeepingMs = 1000;

}  // namespace

void App::StartLanServer() {
  if (config.lanPort > 0) {
    lanServer = std::make_unique<LanServer>(
        [](std::function<void()> task) { PostUiTask(std::move(task)); },
        [this](LanClientId client, const std::string& peerAddress, const json& message) {
          OnLanMessage(client, peerAddress, message);
        },
        [this](LanClientId client) { OnLanClosed(client); }, options.lanClock);
    if (!lanServer->Start(static_cast<uint16_t>(config.lanPort), options.lanBindAddress)) lanServer.reset();
  }
  if (lanServer) {
    GenerateLanPassword();
    LanHousekeeping(lanHousekeepingGeneration);
  } else {
    ShowLanInfo();
  }
}

void App::StopLanServer() {
  ++lanHousekeepingGeneration;
  lanGate.Release();
  lanServer.reset();
  lanGate.Clear();
}

uint64_t App::LanNow() const { return options.lanClock ? options.lanClock() : TickCountMs(); }

void App::LanHousekeeping(int generation) {
  if (generation != lanHousekeepingGeneration || !lanServer) return;
  // Accepted, and the requester never answered: the attempt is over.
  if (InLanSession() && !lanAnswered && lanGate.Requester() != 0 && LanNow() >= lanAnswerDeadline) {
    WriteLog("lan: no answer from the requester in time");
    SendToRequester({{"type", "end"}, {"reason", "connection-lost"}});
    StopSession();
    ShowEnded(kLanDirectFailed, true);
  }
  if (lanNoticeShown != lanGate.Alarmed()) {
    lanNoticeShown = !lanNoticeShown;
    if (mainWindow) mainWindow->SetLanNotice(lanNoticeShown ? kLanGuessingNotice : "");
  }
  PostUiTaskAfter(kLanHousekeepingMs, [this, generation] { LanHousekeeping(generation); });
}

void App::GenerateLanPassword() {
  lanGate.Renew();
  ShowLanInfo();
}

void App::ShowLanInfo() {
  if (!mainWindow) return;
  if (!lanServer) {
    mainWindow->SetLanInfo(0, {}, "");
    return;
  }
  mainWindow->SetLanInfo(lanServer->Port(), ListIPv4Addresses(), lanGate.Password());
}

std::string App::BannerName() const {
  return technicianName.empty() && InLanSession() ? lanPeerName : technicianName;
}

void App::SendToRequester(const json& message) {
  if (lanServer && lanGate.Requester() != 0) lanServer->Send(lanGate.Requester(), message);
}

void App::StartLanOnly() {
  AbandonServer();
  state = AgentState::Ended;
  ShowLanReady("");
}

void App::OnLanMessage(LanClientId client, const std::string& peerAddress, const json& message) {
  const LanMessageKind kind = KindOfLanMessage(message);
  if (kind == LanMessageKind::Hello) {
    OnLanHello(client, peerAddress, message);
    return;
  }
  if (!lanGate.IsRequester(client)) return;
  switch (kind) {
    case LanMessageKind::Answer:
      if (InLanSession() && Rtc() && ApplyRemoteAnswer(LanAnswerSdp(message), ReadString(message, "nonce")))
        lanAnswered = true;
      break;
    case LanMessageKind::Ice:
      if (InLanSession() && Rtc()) ApplyRemoteCandidate(LanIceCandidate(message), LanIceMid(message));
      break;
    case LanMessageKind::End:
      if (InLanSession()) {
        StopSession();
        ShowEnded(kLanTechnicianEnded, true);
      } else if (state == AgentState::LanConsentPending) {
        ShowEnded(kLanRequestWithdrawn, true);
      }
      break;
    default:
      break;
  }
}

void App::OnLanHello(LanClientId client, const std::string& peerAddress, const json& message) {
  if (!lanServer) return;
  const bool busy = Busy();
  const bool fromRequester = lanGate.IsRequester(client);
  LanGate::HelloResult r = lanGate.OnHello(client, peerAddress, message, busy);
  if (r.passwordChanged) ShowLanInfo();
  if (r.burstStarted) {
    // Once per burst, never per guess.
    WriteLog("lan: a burst of wrong LAN passwords, the last from " + peerAddress +
             "; every LAN request needs the user's consent for now");
    lanNoticeShown = true;
    mainWindow->SetLanNotice(kLanGuessingNotice);
  }
  if (r.refusal == LanGate::Refusal::Quiet)
    lanServer->LogRefusal("lan: request from " + peerAddress + " refused: the user refused it a moment ago");
  else if (r.refusal == LanGate::Refusal::Unchecked)
    lanServer->LogRefusal("lan: password from " + peerAddress + " not checked: too many attempts");
  else if (r.refusal == LanGate::Refusal::Prompts)
    lanServer->LogRefusal("lan: request from " + peerAddress + " refused: too many requests lately");

  if (r.verdict == LanGate::Verdict::Busy) {
    lanServer->Send(client, {{"type", "busy"}});
    lanServer->Drop(client);
    // The requester asking again has lost its own request: its socket is gone.
    if (fromRequester) OnLanRequesterGone();
    return;
  }
  if (r.verdict == LanGate::Verdict::BadPassword) {
    lanServer->LogRefusal("lan: wrong password from " + peerAddress);
    lanServer->Send(client, {{"type", "denied"}, {"reason", "bad-password"}});
    lanServer->Drop(client);
    return;
  }

  // Taken up: whatever waited for the server is abandoned.
  AbandonServer();
  mainWindow->SetServerStatus(config.lanOnly ? kServerLan : kServerDisconnected);
  lanPeerName = r.peerName;
  technicianName = r.technician;
  lanServer->LogRequest("lan request from " + peerAddress);
  state = AgentState::LanConsentPending;
  countdown = app_flow::kConsentSeconds;
  mainWindow->LeaveSettings();
  if (r.verdict == LanGate::Verdict::Admitted) {
    WriteLog("lan: connected with the LAN password from " + peerAddress);
    AcceptLanConsent();
    return;
  }
  if (r.passwordChanged) WriteLog("lan: the right LAN password after a burst of wrong ones: asking the user");
  mainWindow->ShowConsent(technicianName, lanPeerName, countdown);
  lanServer->Send(client, {{"type", "waiting"}});
}

void App::OnLanClosed(LanClientId client) {
  if (lanGate.IsRequester(client)) OnLanRequesterGone();
}

void App::OnLanRequesterGone() {
  lanGate.Release();
  // A session goes on over its peer connection once that is open; a request,
  // or a session whose connection never opened, is withdrawn.
  if (state == AgentState::LanConsentPending) {
    ShowEnded(kLanRequestWithdrawn, true);
  } else if (InLanSession() && !(Rtc() && Rtc()->IsConnected())) {
    WriteLog("lan: the requester left before the session opened");
    StopSession();
    ShowEnded(kLanRequestWithdrawn, true);
  }
}

void App::AcceptLanConsent() {
  if (state != AgentState::LanConsentPending || lanGate.Requester() == 0) return;
  state = AgentState::InLanSession;
  lanAnswered = false;
  lanAnswerDeadline = LanNow() + kLanAnswerTimeoutMs;
  const SignalPerms perms = CurrentPerms();
  SendToRequester({{"type", "accepted"}, {"mouse", perms.mouse}, {"keyboard", perms.keyboard}});
  ApplyPermissions();
  mainWindow->ShowSession(technicianName, false, lanPeerName);
  banner->BannerShow(BannerName(), kCodePlaceholder);
  iceServers.clear();

  PeerSignaling s;
  s.sendOffer = [this](const std::string& sdp) {
    if (InLanSession()) SendToRequester(OfferMessage(sdp, Rtc() ? Rtc()->CodeCommitment() : std::string()));
  };
  s.sendReveal = [this](const std::string& nonce) {
    if (InLanSession()) SendToRequester(RevealMessage(nonce));
  };
  s.sendCandidate = [this](const std::string& candidate, const std::string& mid) {
    if (InLanSession())
      SendToRequester({{"type", "ice"}, {"candidate", candidate}, {"sdpMid", mid}, {"sdpMLineIndex", 0}});
  };
  s.relayFallback = false;
  s.onLost = [this](const std::string& reason) { OnLanSessionLost(reason); };
  StartPeerSession(std::move(s));
}

void App::DenyLanConsent(bool timedOut) {
  if (state != AgentState::LanConsentPending) return;
  // The same address is not put before the user again at once.
  lanGate.QuietRequester();
  if (LanClientId client = lanGate.Release(); client != 0 && lanServer) {
    json denied = {{"type", "denied"}};
    if (timedOut) denied["reason"] = "timeout";
    lanServer->Send(client, denied);
    lanServer->Drop(client);
  }
  ShowEnded(timedOut ? kDeniedByTimeout : kDeniedByUser, true);
}

void App::EndLanSession() {
  if (!InLanSession()) return;
  SendToRequester({{"type", "end"}});
  StopSession();
  ShowEnded(kEndedByUser, true);
}

void App::OnLanSessionLost(const std::string& reason) {
  if (!InLanSession()) return;
  WriteLog("rtc closed: " + reason);
  SendToRequester({{"type", "end"}, {"reason", "connection-lost"}});
  StopSession();
  ShowEnded(reason == "failed" ? kLanDirectFailed : kLanLinkLost, true);
}

uint16_t App::LanPort() const { return lanServer ? lanServer->Port() : 0; }
