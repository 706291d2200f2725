#include "app/peer_session_host.h"

#include <atomic>
#include <mutex>
#include <span>
#include <utility>
#include <variant>

#include "app/app_texts.h"
#include "app/peer_mailbox.h"
#include "app/relay_route.h"
#include "app/screen_link.h"
#include "app/ui_dispatch.h"
#include "input/admin_notice.h"
#include "input/input_injector.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "session/ctrl_router.h"
#include "session/rtc_session.h"
#include "transfer/file_transfer.h"

// The screen link as the control channel's threads see it. Replaced only on
// the UI thread, under the lock; once closed, nothing reaches it.
struct ScreenControl {
  std::mutex mutex;
  std::unique_ptr<ScreenLink> streamer;
  bool closed = false;
  std::atomic<int> quality{1};
};

namespace {

// Runs `task` on the UI thread while the host still lives and runs.
template <typename F>
void PostToHost(const std::weak_ptr<PeerSessionHost>& weak, F task) {
  PostUiTask([weak, task = std::move(task)]() mutable {
    if (auto host = weak.lock()) task(*host);
  });
}

// Input goes to the injector and the screen controls to the streamer on the
// delivering thread; only what needs the UI thread waits in the mailbox.
CtrlConsumers MakeCtrlConsumers(const PeerSessionSetup& setup, const std::shared_ptr<ScreenControl>& screen,
                                const std::shared_ptr<PeerMailbox>& mailbox) {
  std::weak_ptr<PeerMailbox> box = mailbox;
  CtrlConsumers to;
  // The injector checks the generation itself.
  to.input = [input = setup.input, g = setup.generation](std::string_view text) {
    return input && input->Handle(text, g);
  };
  to.inputHeldBack = [box] {
    if (auto b = box.lock()) b->NoteInputHeldBack();
  };
  to.ack = [screen](uint32_t id) {
    std::lock_guard lock(screen->mutex);
    if (screen->streamer) screen->streamer->Ack(id);
  };
  to.monitor = [screen](int32_t index) {
    std::lock_guard lock(screen->mutex);
    if (screen->streamer) screen->streamer->SetMonitor(index);
  };
  to.quality = [screen](int32_t level) {
    std::lock_guard lock(screen->mutex);
    if (screen->closed) return;
    screen->quality = level;
    if (screen->streamer) screen->streamer->SetQuality(level);
  };
  to.clip = [box](std::string text) {
    if (auto b = box.lock()) b->PutClip(std::move(text));
  };
  return to;
}

}  // namespace

PeerSessionHost::PeerSessionHost(Private, PeerSessionSetup setup, PeerSessionEvents events)
    : setup_(std::move(setup)),
      events_(std::move(events)),
      screen_(std::make_shared<ScreenControl>()),
      notices_(std::make_unique<AdminNoticeGate>()) {}

PeerSessionHost::~PeerSessionHost() { Stop(); }

std::shared_ptr<PeerSessionHost> PeerSessionHost::Start(PeerSessionSetup setup, PeerSessionEvents events) {
  auto host = std::make_shared<PeerSessionHost>(Private{}, std::move(setup), std::move(events));
  if (!host->StartSession()) {
    host->Stop();
    return nullptr;
  }
  return host;
}

bool PeerSessionHost::StartSession() {
  if (setup_.input) setup_.input->SetGeneration(setup_.generation);
  const std::weak_ptr<PeerSessionHost> weak = weak_from_this();

  RtcSessionCallbacks cb;
  cb.onLocalDescription = [weak](const std::string& sdp) {
    PostToHost(weak, [sdp](PeerSessionHost& h) {
      if (!h.stopped_ && !h.session_->IsRelay() && h.events_.localDescription) h.events_.localDescription(sdp);
    });
  };
  cb.onLocalCandidate = [weak](const std::string& candidate, const std::string& mid) {
    PostToHost(weak, [candidate, mid](PeerSessionHost& h) {
      if (!h.stopped_ && !h.session_->IsRelay() && h.events_.localCandidate) h.events_.localCandidate(candidate, mid);
    });
  };
  cb.onConnected = [weak] { PostToHost(weak, [](PeerSessionHost& h) { h.OnConnected(); }); };
  cb.onClosed = [weak](const std::string& reason) {
    PostToHost(weak, [reason](PeerSessionHost& h) { h.Lose(reason); });
  };
  cb.onNeedRelay = [weak] { PostToHost(weak, [](PeerSessionHost& h) { h.OnNeedRelay(); }); };

  mailbox_ = std::make_shared<PeerMailbox>([weak] { PostToHost(weak, [](PeerSessionHost& h) { h.DrainMailbox(); }); });
  auto router = std::make_shared<const CtrlRouter>(MakeCtrlConsumers(setup_, screen_, mailbox_));
  cb.onCtrlMessage = [router](const std::string& text) { router->Route(text); };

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
  std::weak_ptr<PeerMailbox> box = mailbox_;
  fileCallbacks.status = [box](const std::string& text, bool warning, const std::string& revealPath) {
    if (auto b = box.lock()) b->PutStatus(text, warning, revealPath);
  };
  files_ = std::make_shared<FileTransfer>(std::move(fileCallbacks), kFilePeerName);
  files_->allowed.store(setup_.keyboardAllowed);
  std::weak_ptr<FileTransfer> weakFiles = files_;
  cb.onFileMessage = [weakFiles](const std::variant<std::vector<std::byte>, std::string>& message) {
    if (auto f = weakFiles.lock()) f->OnMessage(message);
  };

  RtcSessionOptions sessionOptions;
  sessionOptions.bindAddress = setup_.iceBindAddress;
  session_ = std::make_shared<RtcSession>(std::move(cb), sessionOptions);
  *sessionCell = session_;
  if (!session_->Start(setup_.iceServers)) return false;

  if (setup_.relayFallback) {
    PostUiTaskAfter(kRelayFallbackMs, [weak] {
      auto h = weak.lock();
      if (!h || h->stopped_) return;
      if (!h->session_->IsConnected() && !h->session_->IsRelay() && h->events_.needRelay) h->events_.needRelay();
    });
  }
  return true;
}

void PeerSessionHost::OnNeedRelay() {
  if (stopped_ || session_->IsRelay()) return;
  // Without a relay the session cannot go on: end it as a failure.
  if (!setup_.relayFallback) {
    Lose("failed");
    return;
  }
  if (events_.needRelay) events_.needRelay();
}

void PeerSessionHost::Lose(const std::string& reason) {
  if (stopped_) return;
  if (events_.lost) events_.lost(reason);
}

void PeerSessionHost::OnConnected() {
  if (stopped_ || StreamerRunning()) return;
  if (events_.connected) events_.connected();
  if (stopped_) return;
  std::shared_ptr<InputInjector> input = setup_.input;
  ScreenLink* link = nullptr;
  {
    // Published before its thread starts, so the first acknowledgement finds it.
    std::lock_guard lock(screen_->mutex);
    screen_->streamer = std::make_unique<ScreenLink>(session_, screen_->quality.load(), [input](const MonitorRect& rect) {
      if (input) input->SetCaptureRect(rect);
    });
    link = screen_->streamer.get();
  }
  if (link->Start()) return;
  WriteLog("screen: streamer did not start");
  std::unique_ptr<ScreenLink> failed;
  std::lock_guard lock(screen_->mutex);
  failed = std::move(screen_->streamer);
}

void PeerSessionHost::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (setup_.relayRoute && session_) setup_.relayRoute->Clear(session_.get());
  std::unique_ptr<ScreenLink> oldStreamer;
  {
    std::lock_guard lock(screen_->mutex);
    screen_->closed = true;
    oldStreamer = std::move(screen_->streamer);
  }
  oldStreamer.reset();  // stops and joins the capture thread
  files_.reset();
  if (session_) session_->Close();
  mailbox_.reset();
}

std::string PeerSessionHost::BeginRelay(RelayTransport::Sender sender) {
  if (stopped_ || session_->IsConnected() || session_->IsRelay()) return "";
  std::string key = session_->BeginRelay(std::move(sender));
  if (!key.empty() && setup_.relayRoute) setup_.relayRoute->Set(session_);
  return key;
}

bool PeerSessionHost::SendCtrl(const std::string& text) { return !stopped_ && session_->SendCtrl(text); }

void PeerSessionHost::SendFile(const std::string& path) {
  if (files_) files_->SendFile(path);
}

void PeerSessionHost::SetKeyboardAllowed(bool allowed) {
  setup_.keyboardAllowed = allowed;
  if (files_) files_->allowed.store(allowed);
}

bool PeerSessionHost::StreamerRunning() const {
  std::lock_guard lock(screen_->mutex);
  return screen_->streamer != nullptr;
}

int PeerSessionHost::Quality() const { return screen_->quality.load(); }

void PeerSessionHost::DrainMailbox() {
  if (stopped_ || !mailbox_) return;
  PeerMailbox::Batch batch = mailbox_->Take();
  if (batch.inputHeldBack) SendAdminWindowNotice();
  if (batch.status && events_.note) events_.note(batch.status->text, batch.status->warning);
  if (stopped_) return;
  if (!batch.revealPath.empty() && !revealed_) {
    revealed_ = true;
    if (events_.reveal) events_.reveal(batch.revealPath);
  }
  if (stopped_) return;
  if (batch.clip && events_.clip) events_.clip(*batch.clip);
}

void PeerSessionHost::SendAdminWindowNotice() {
  if (!notices_->Admit(TickCountMs())) return;
  session_->SendCtrl(AdminWindowNoticeMessage(setup_.agentElevated, setup_.adminAllowed));
  WriteLog(AdminWindowNoticeLogLine(setup_.agentElevated, setup_.adminAllowed));
}
