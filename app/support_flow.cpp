// The server support flow: the server connection and its messages, the
// request, consent and the end of a server session.
#include "app/app.h"

#include "app/app_texts.h"
#include "app/flow_common.h"
#include "app/ui_dispatch.h"
#include "app/peer_session_host.h"
#include "app/relay_route.h"
#include "platform/log.h"
#include "platform/sysinfo.h"
#include "session/rtc_session.h"
#include "signaling/connection_failure.h"
#include "signaling/signal_client.h"
#include "ui/main_window.h"
#include "ui/session_banner.h"

using nlohmann::json;
using app_flow::Trim;

namespace {

// The notice of a failed or lost server connection: the reason, when it is
// known, after the first line of the usual text.
std::string ServerFailureNotice(const std::string& reason, const std::string& baseUrl) {
  const char* const* parts = nullptr;
  switch (ClassifyConnectionFailure(reason)) {
    case ConnectionFailure::NameNotFound: parts = kFailNameNotFound; break;
    case ConnectionFailure::Refused: parts = kFailRefused; break;
    case ConnectionFailure::Unreachable: parts = kFailUnreachable; break;
    case ConnectionFailure::TimedOut: parts = kFailTimedOut; break;
    case ConnectionFailure::CertificateUntrusted: parts = kFailUntrusted; break;
    case ConnectionFailure::CertificateExpired: parts = kFailExpired; break;
    case ConnectionFailure::WrongHostName: parts = kFailWrongHost; break;
    case ConnectionFailure::Other: return kServerLost;
  }
  std::string server = baseUrl;
  if (size_t scheme = server.find("://"); scheme != std::string::npos) server.erase(0, scheme + 3);
  return std::string(kServerLostFirstLine) + "\r\n\r\n" + parts[0] + server + parts[1];
}

}  // namespace

void App::SendSignal(const json& message) {
  if (signal) signal->Send(message);
}

void App::Connect() {
  AbandonServer();

  mainWindow->SetClinic(config.clinicName, config.clinicId);
  mainWindow->SetCode("", "");

  if (config.NoServerConfigured()) {
    ShowNoServer();
    return;
  }
  std::string error = config.Validate(configPaths.moduleDir);
  if (!error.empty()) {
    ShowEnded(kConfigIncomplete + error, true);
    mainWindow->ShowSettings(UiSettings{config.serverAddress, config.serverPort, config.caFile},
                             !config.clinicIdFromCommandLine, error);
    return;
  }

  state = AgentState::Connecting;
  mainWindow->SetServerStatus(kServerConnecting);
  mainWindow->ShowConnecting();

  const int g = signalGeneration;
  const UiPoster post = Poster();
  SignalCallbacks cb;
  cb.onOpen = [post, g] {
    post([g](App& app) {
      if (g == app.signalGeneration) app.OnSignalOpen();
    });
  };
  cb.onMessage = [post, g](const json& message) {
    post([g, message](App& app) {
      if (g == app.signalGeneration) app.OnSignalMessage(message);
    });
  };
  cb.onClosed = [post, g](const std::string& reason) {
    post([g, reason](App& app) {
      if (g == app.signalGeneration) app.OnSignalClosed(reason);
    });
  };
  // Relay frames stay on the socket's thread: the session that switched to
  // the relay takes them, and with no such session they are dropped.
  cb.onBinary = [route = relayRoute](const std::byte* data, size_t size) { route->Deliver(data, size); };
  signal = std::make_unique<SignalClient>(std::move(cb));
  signal->Connect(config);
}

void App::OnSignalOpen() {
  if (!signal) return;
  HelloInfo info{config.clinicId, config.clinicName, ComputerName(), WindowsUserName(), config.userName,
                 config.EnsureComputerSecret()};
  signal->Send(HelloMessage(info, CurrentPerms()));
}

void App::OnSignalClosed(const std::string& reason) {
  if (state == AgentState::Identity || state == AgentState::Ended) {
    // Nothing runs that the loss could end, but the indicator follows it.
    DropServerConnection();
    if (!config.lanOnly) mainWindow->SetServerStatus(kServerDisconnected);
    return;
  }
  WriteLog("signaling closed: " + reason);
  StopSession();
  // Nobody chose the build's default server: if it does not even exist,
  // this is a first start without one, not a failure.
  if (state == AgentState::Connecting && config.UsesBuiltInServer() &&
      ClassifyConnectionFailure(reason) == ConnectionFailure::NameNotFound) {
    ShowNoServer();
    return;
  }
  ShowEnded(ServerFailureNotice(reason, config.baseUrl), true);
}

void App::ShowNoServer() {
  WriteLog("signaling: no support server set; waiting for LAN connections");
  DropServerConnection();
  DropLanRequester();
  state = AgentState::Ended;
  ShowLanReady(std::string(kNoServer) + "\r\n\r\n");
}

void App::OnSignalMessage(const json& message) {
  const std::string type = ReadString(message, "type");
  if (type == "code") {
    mainWindow->SetCode(FormatConnectionCode(ReadString(message, "code")), ReadString(message, "password"));
    if (state == AgentState::Connecting) {
      state = AgentState::Registered;
      mainWindow->SetServerStatus(kServerConnected);
      mainWindow->ShowRequestForm();
    }
  } else if (type == "code-expired") {
    SendSignal(NewCodeMessage());
  } else if (type == "connect-request") {
    if (state != AgentState::Registered && state != AgentState::RequestSent) return;
    ConnectRequest req = ParseConnectRequest(message);
    technicianName = req.technician;
    mainWindow->SetSupportNumber(req.requestNo);
    iceServers = std::move(req.iceServers);
    awaitingIceServers = req.iceServersAtConsent;
    state = AgentState::ConsentPending;
    countdown = app_flow::kConsentSeconds;
    mainWindow->ShowConsent(technicianName, "", app_flow::kConsentSeconds);
  } else if (type == "ice-servers") {
    // After the consent (TURN credentials come only then), and renewed.
    if (state != AgentState::InSession) return;
    iceServers = ParseIceServers(message);
    if (awaitingIceServers) {
      awaitingIceServers = false;
      StartRtc();
    }
  } else if (type == "answer") {
    if (state != AgentState::InSession || !Rtc()) return;
    ApplyRemoteAnswer(ReadString(message, "sdp"), ReadString(message, "nonce"));
  } else if (type == "ice") {
    if (state != AgentState::InSession || !Rtc()) return;
    std::string mid = ReadString(message, "sdpMid");
    ApplyRemoteCandidate(ReadString(message, "candidate"), mid.empty() ? "0" : mid);
  } else if (type == "relay-key") {
    // The technician answers the agent's commitment; any other key is ignored.
    if (state != AgentState::InSession || !Rtc() || !Rtc()->IsRelay() || Rtc()->IsConnected()) return;
    // The technician's key is fixed now: ours may open the commitment, and
    // goes out before any frame.
    SendSignal(RelayKeyMessage(Rtc()->RelayKeyText()));
    if (!Rtc()->AcceptRelayKey(ReadString(message, "key"))) EndRelaySetup(kSecureLinkFailed);
  } else if (type == "ended") {
    const std::string reason = ReadString(message, "reason");
    StopSession();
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
  config.SaveClinic(configPaths);
  Connect();
}

void App::SendRequest(const std::string& rawProblem) {
  if (state != AgentState::Registered || !signal) return;
  const std::string problem = Trim(rawProblem);
  if (problem.empty()) return;
  signal->Send(RequestMessage(problem, CurrentPerms()));
  state = AgentState::RequestSent;
  mainWindow->ShowRequestRegistered();
}

void App::CancelRequest() {
  if (state == AgentState::RequestSent) Connect();
}

void App::AcceptConsent() {
  if (state != AgentState::ConsentPending || !signal) return;
  state = AgentState::InSession;
  signal->Send(ConsentAcceptMessage(CurrentPerms()));
  ApplyPermissions();
  mainWindow->ShowSession(technicianName, false, "");
  banner->BannerShow(technicianName, kCodePlaceholder);
  if (!awaitingIceServers) StartRtc();
}

void App::DenyConsent(bool timedOut) {
  if (state != AgentState::ConsentPending || !signal) return;
  signal->Send(ConsentDenyMessage(timedOut));
  state = AgentState::Ended;
  mainWindow->ShowLanMode(timedOut ? kDeniedByTimeout : kDeniedByUser, true, false);
}

void App::EndServerSessionByUser() {
  if (state != AgentState::InSession) return;
  SendSignal(EndMessage());
  StopSession();
  ShowEnded(kEndedByUser, true);
}

// The server path: offer and candidates go to the server as "offer" and
// "ice", the ICE servers of the request apply, and the relay may take over.
void App::StartRtc() {
  PeerSignaling s;
  s.sendOffer = [this](const std::string& sdp) {
    SendSignal(OfferMessage(sdp, Rtc() ? Rtc()->CodeCommitment() : std::string()));
  };
  s.sendCandidate = [this](const std::string& candidate, const std::string& mid) {
    SendSignal(IceMessage(candidate, mid));
  };
  s.sendReveal = [this](const std::string& nonce) { SendSignal(RevealMessage(nonce)); };
  s.iceServers = iceServers;
  s.relayFallback = true;
  s.onLost = [this](const std::string& reason) { OnRtcClosed(reason); };
  // Ends the session itself when the relay cannot start.
  s.onNeedRelay = [this] { StartRelay(); };
  StartPeerSession(std::move(s));
  if (peer && CommandLineHas("--force-relay")) StartRelay();
}

bool App::StartRelay() {
  if (state != AgentState::InSession || !peerSignaling.relayFallback || !peer || !signal) return false;
  if (Rtc()->IsConnected() || Rtc()->IsRelay()) return false;
  const std::string key = peer->BeginRelay(signal->BinarySender());
  if (key.empty()) {
    // Refused because the direct path opened just now; or the key pair could
    // not be made, which leaves no way to reach the technician.
    if (Rtc()->IsRelay()) EndRelaySetup(kSecureLinkFailed);
    return false;
  }
  SendSignal(RelayCommitMessage(key));
  const int g = sessionGeneration;
  PostUiTaskAfter(app_flow::kRelayAnswerMs, [this, g] {
    if (g != sessionGeneration || state != AgentState::InSession || !Rtc() || Rtc()->IsConnected()) return;
    WriteLog("relay: no answer from the technician");
    EndRelaySetup(kPeerUnreachable);
  });
  return true;
}

void App::EndRelaySetup(const char* text) {
  SendSignal(EndMessage("connection-lost"));
  StopSession();
  ShowEnded(text, true);
}

void App::OnRtcClosed(const std::string& reason) {
  WriteLog("rtc closed: " + reason);
  SendSignal(EndMessage("connection-lost"));
  StopSession();
  ShowEnded(reason == "failed" ? kPeerUnreachable : kPeerLost, true);
}
