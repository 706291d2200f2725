// The peer session's wiring, shared by every path that carries a session:
// the session's callbacks, the file engine, the control routing and the
// screen link.
#include <span>
#include <utility>
#include <variant>

#include "app/app.h"
#include "platform/elevation.h"
#include "app/app_texts.h"
#include "app/peer_mailbox.h"
#include "app/flow_common.h"
#include "app/screen_link.h"
#include "app/ui_dispatch.h"
#include "input/admin_notice.h"
#include "input/input_injector.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/sysinfo.h"
#include "session/rtc_session.h"
#include "transfer/file_transfer.h"
#include "ui/clipboard.h"
#include "ui/main_window.h"
#include "ui/session_banner.h"
#include "ui/shell_dialogs.h"

void App::StartPeerSession(PeerSignaling signaling) {
  const int g = ++sessionGeneration;
  peerSignaling = std::move(signaling);
  if (input) input->SetGeneration(g);
  adminNotice->Reset();
  quality = 1;
  revealedThisSession = false;

  RtcSessionCallbacks cb;
  cb.onLocalDescription = [this, g](const std::string& sdp) {
    PostUiTask([this, g, sdp] {
      if (g != sessionGeneration || !session || session->IsRelay()) return;
      if (peerSignaling.sendOffer) peerSignaling.sendOffer(sdp);
    });
  };
  cb.onLocalCandidate = [this, g](const std::string& candidate, const std::string& mid) {
    PostUiTask([this, g, candidate, mid] {
      if (g != sessionGeneration || !session || session->IsRelay()) return;
      if (peerSignaling.sendCandidate) peerSignaling.sendCandidate(candidate, mid);
    });
  };
  cb.onConnected = [this, g] {
    PostUiTask([this, g] {
      if (g == sessionGeneration) OnPeerConnected();
    });
  };
  cb.onClosed = [this, g](const std::string& reason) {
    PostUiTask([this, g, reason] {
      if (g == sessionGeneration) LosePeer(reason);
    });
  };
  cb.onNeedRelay = [this, g] {
    PostUiTask([this, g] {
      if (g != sessionGeneration || !session || session->IsRelay()) return;
      // Without a relay the session cannot go on: end it as a failure.
      if (!peerSignaling.relayFallback) {
        LosePeer("failed");
        return;
      }
      // Ends the session itself when the relay cannot start.
      StartRelay();
    });
  };

  peerMailbox = std::make_shared<PeerMailbox>([this, g] { PostUiTask([this, g] { DrainPeerMailbox(g); }); });
  auto router = std::make_shared<const CtrlRouter>(MakeCtrlConsumers(g));
  cb.onCtrlMessage = [router](const std::string& text) { router->Route(text); };
  {
    std::lock_guard lock(sessionMutex);
    ctrlRouter = router;
  }

  // The file engine and the session point at each other weakly. The cell is
  // filled before the session starts, so no thread reads it earlier.
  auto sessionCell = std::make_shared<std::weak_ptr<RtcSession>>();
  FileTransferCallbacks fileCallbacks;
  fileCallbacks.sendText = [sessionCell](const std::string& text) {
    if (auto s = sessionCell->lock()) s->SendFileText(text);
  };
  fileCallbacks.sendBinary = [sessionCell](std::span<const std::byte> data) {
    auto s = sessionCell->lock();
    return s && s->SendFileBinary(data.data(), data.size());
  };
  fileCallbacks.bufferedAmount = [sessionCell]() -> size_t {
    auto s = sessionCell->lock();
    return s ? s->FileBufferedAmount() : 0;
  };
  std::weak_ptr<PeerMailbox> box = peerMailbox;
  fileCallbacks.status = [box](const std::string& text, bool warning, const std::string& revealPath) {
    if (auto b = box.lock()) b->PutStatus(text, warning, revealPath);
  };
  auto files = std::make_shared<FileTransfer>(std::move(fileCallbacks), kFilePeerName);
  files->allowed.store(config.allowKeyboard);

  std::weak_ptr<FileTransfer> weakFiles = files;
  cb.onFileMessage = [weakFiles](const std::variant<std::vector<std::byte>, std::string>& message) {
    if (auto f = weakFiles.lock()) f->OnMessage(message);
  };

  RtcSessionOptions sessionOptions;
  sessionOptions.bindAddress = options.iceBindAddress;
  auto newSession = std::make_shared<RtcSession>(std::move(cb), sessionOptions);
  *sessionCell = newSession;
  if (session) session->Close();
  session = newSession;
  fileTransfer = std::move(files);

  if (!session->Start(peerSignaling.iceServers)) {
    LosePeer("failed");
    return;
  }

  if (!peerSignaling.relayFallback) return;
  if (CommandLineHas("--force-relay")) {
    StartRelay();
  } else {
    PostUiTaskAfter(app_flow::kRelayFallbackMs, [this, g] {
      if (g != sessionGeneration || !session) return;
      if (!session->IsConnected() && !session->IsRelay()) StartRelay();
    });
  }
}

void App::LosePeer(const std::string& reason) {
  // The flow's handler ends the session, which clears peerSignaling.
  auto onLost = peerSignaling.onLost;
  if (onLost) onLost(reason);
}

bool App::ApplyRemoteAnswer(const std::string& sdp, const std::string& techNonce) {
  if (!session || !session->SetRemoteAnswer(sdp, techNonce)) return false;
  // The answer is fixed now: the nonce may open the commitment.
  const std::string nonce = session->CodeNonceReveal();
  if (!nonce.empty() && peerSignaling.sendReveal) peerSignaling.sendReveal(nonce);
  const std::string code = session->VerificationCode();
  WriteLog("rtc: verification code " + code);
  banner->BannerShow(BannerName(), code);
  return true;
}

void App::ApplyRemoteCandidate(const std::string& candidate, const std::string& mid) {
  if (session) session->AddRemoteCandidate(candidate, mid);
}

void App::OnPeerConnected() {
  if (!session || streamer) return;
  // Over the relay the code to compare is the relay's own.
  if (session->IsRelayOpen()) banner->BannerShow(technicianName, session->RelaySas());
  InputInjector* injector = input.get();
  {
    // Published before its thread starts, so the first acknowledgement finds it.
    std::lock_guard lock(screenMutex);
    streamer = std::make_unique<ScreenLink>(session, quality.load(), [injector](const MonitorRect& rect) {
      if (injector) injector->SetCaptureRect(rect);
    });
    streamerGeneration = sessionGeneration;
  }
  if (elevated && config.runAsAdmin) MoveUacPromptsToNormalDesktop();
  if (streamer->Start()) return;
  WriteLog("screen: streamer did not start");
  std::unique_ptr<ScreenLink> failed;
  std::lock_guard lock(screenMutex);
  failed = std::move(streamer);
}

void App::StopSession() {
  ++sessionGeneration;
  {
    std::lock_guard lock(sessionMutex);
    relayTarget.reset();
    ctrlRouter.reset();
  }
  std::unique_ptr<ScreenLink> oldStreamer;
  {
    std::lock_guard lock(screenMutex);
    oldStreamer = std::move(streamer);
  }
  oldStreamer.reset();  // stops and joins the capture thread
  // Empty until the next session's first frame announces its rectangle.
  if (input) input->SetCaptureRect(MonitorRect{});
  fileTransfer.reset();
  if (session) {
    session->Close();
    session.reset();
  }
  peerMailbox.reset();
  peerSignaling = {};
  if (mainWindow) mainWindow->SetSessionNote("", false);
  if (input) input->ReleaseAll();
  lastClipText.clear();
  if (banner) banner->BannerHide();
  RemoveLanViewer();
  RestoreUacPromptSetting();
}

void App::SendFiles() {
  if (!InAnySession() || !fileTransfer) return;
  const int g = sessionGeneration;
  std::vector<std::string> files =
      options.chooseFiles ? options.chooseFiles() : ChooseFilesToOpen(mainWindow.get(), kChooseFilesTitle);
  // The dialog ran a nested loop: the session may have ended meanwhile.
  if (g != sessionGeneration || !fileTransfer || !InAnySession()) return;
  for (const auto& path : files) fileTransfer->SendFile(path);
}

// Input goes to the injector and the screen controls to the streamer on the
// delivering thread; only what needs the UI thread waits in the mailbox.
CtrlConsumers App::MakeCtrlConsumers(int g) {
  std::weak_ptr<PeerMailbox> box = peerMailbox;
  CtrlConsumers to;
  // The injector checks the generation itself.
  to.input = [this, g](std::string_view text) { return input && input->Handle(text, g); };
  to.inputHeldBack = [box] {
    if (auto b = box.lock()) b->NoteInputHeldBack();
  };
  to.ack = [this, g](uint32_t id) {
    std::lock_guard lock(screenMutex);
    if (streamer && streamerGeneration == g) streamer->Ack(id);
  };
  to.monitor = [this, g](int32_t index) {
    std::lock_guard lock(screenMutex);
    if (streamer && streamerGeneration == g) streamer->SetMonitor(index);
  };
  to.quality = [this, g](int32_t level) {
    if (g != sessionGeneration) return;
    quality = level;
    std::lock_guard lock(screenMutex);
    if (streamer && streamerGeneration == g) streamer->SetQuality(level);
  };
  to.clip = [box](std::string text) {
    if (auto b = box.lock()) b->PutClip(std::move(text));
  };
  return to;
}

void App::DrainPeerMailbox(int g) {
  if (g != sessionGeneration || !peerMailbox) return;
  PeerMailbox::Batch batch = peerMailbox->Take();
  if (!InAnySession()) return;
  if (batch.inputHeldBack) SendAdminWindowNotice();
  if (batch.status && mainWindow) mainWindow->SetSessionNote(batch.status->text, batch.status->warning);
  if (!batch.revealPath.empty() && !revealedThisSession) {
    revealedThisSession = true;
    if (options.revealFile)
      options.revealFile(batch.revealPath);
    else
      RevealInExplorer(batch.revealPath);
  }
  if (batch.clip && config.allowKeyboard) WriteReceivedClip(*batch.clip);
}

void App::WriteReceivedClip(const std::string& text) {
  if (!clipboard || Utf16Length(text) > PeerMailbox::kMaxClipUnits) return;
  if (!clipboard->WriteText(text)) return;
  lastClipText = text;
  lastOwnClipSeq = clipboard->Sequence();
}

void App::OnLocalClipboardChange() {
  try {
    if (!clipboard || clipboard->Sequence() == lastOwnClipSeq) return;
    const bool sending = InAnySession() && config.allowKeyboard && session;
    if (!sending && !lanViewerSendClip) return;
    std::optional<std::string> text = clipboard->ReadText();
    if (!text || text->empty() || Utf16Length(*text) > PeerMailbox::kMaxClipUnits) return;
    if (sending && *text != lastClipText) {
      lastClipText = *text;
      session->SendCtrl(nlohmann::json{{"t", "clip"}, {"text", *text}}.dump(-1, ' ', false,
                                                                           nlohmann::json::error_handler_t::replace));
    }
    if (lanViewerSendClip) lanViewerSendClip(*text);
  } catch (const std::exception& e) {
    WriteLog(std::string("clipboard: ") + e.what());
  }
}

void App::SendAdminWindowNotice() {
  if (!session || !adminNotice->Admit(TickCountMs())) return;
  const bool adminAllowed = elevated && config.runAsAdmin;
  session->SendCtrl(AdminWindowNoticeMessage(elevated, adminAllowed));
  WriteLog(AdminWindowNoticeLogLine(elevated, adminAllowed));
}
