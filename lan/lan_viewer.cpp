/*
 * Runs one viewing session from the first signal to the finish report. Connect opens the
 * WebSocket; an "accepted" signal creates the peer and the window, the agent's offer leads to an
 * answer, and the agent's channels then bring the picture, control messages and files. Signals,
 * screen data and control text reach the UI thread through post, with a copy of alive that tells
 * the posted task whether the viewer still exists. Ends from either side meet in Finish, which
 * reports once; the connections themselves are closed by the destructor.
 */
#include "lan/lan_viewer.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <span>
#include <variant>

#include "input/key_codes.h"
#include "lan/viewer_texts.h"
#include "platform/log.h"
#include "common/utf8.h"
#include "rtc/peerconnection.hpp"
#include "rtc/websocket.hpp"
#include "common/fingerprint_code.h"
#include "transfer/file_transfer.h"

namespace t = viewer_text;
using json = nlohmann::json;

namespace {

std::atomic<int> rememberedQuality{1};

// The code's placeholder until the agent's reveal.
constexpr const char* kNoCode = "------";

// Text that is not valid UTF-8 would make dump throw; with replace the bad bytes become U+FFFD and
// the message still goes out.
std::string Compact(const json& message) {
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A missing member and one of another type both come back empty, so {"type": 5} matches no branch
// in OnSignal instead of throwing.
std::string StringMember(const json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

int LanViewer::RememberedQuality() { return rememberedQuality.load(); }
// Clamped to the three levels: 5 is stored as 2 and -1 as 0.
void LanViewer::SetRememberedQuality(int q) { rememberedQuality.store(std::clamp(q, 0, 2)); }

// alive and pendingScreen are shared pointers because callbacks and posted tasks hold copies that
// may outlive the viewer.
LanViewer::LanViewer(Post post, Status status, Finished finish, LanViewerOptions options)
    : post(std::move(post)),
      status(std::move(status)),
      finish(std::move(finish)),
      options(std::move(options)),
      alive(std::make_shared<std::atomic<bool>>(true)),
      pendingScreen(std::make_shared<std::atomic<size_t>>(0)) {}

LanViewer::~LanViewer() {
  // Cleared first: tasks still queued in post then return without touching the members torn down
  // below.
  alive->store(false);
  finished = true;
  for (auto* channel : {&screenChannel, &ctrlChannel, &fileChannel}) {
    if (!*channel) continue;
    // Callbacks are removed before close, so that closing does not come back as a lost connection.
    // Exceptions are swallowed because they must not leave a destructor.
    try {
      (*channel)->resetCallbacks();
      (*channel)->close();
    } catch (const std::exception&) {
    }
  }
  if (peer) {
    try {
      peer->resetCallbacks();
      peer->close();
    } catch (const std::exception&) {
    }
  }
  if (socket) {
    try {
      socket->resetCallbacks();
      socket->close();
    } catch (const std::exception&) {
    }
  }
  window.reset();
  // The engine's sender thread ends with the last reference.
  fileTransfer.reset();
}

// ---- connection

void LanViewer::Connect(const std::string& ip, uint16_t port, const json& hello) {
  target = ip;
  auto a = alive;
  try {
    rtc::WebSocketConfiguration config;
    config.connectionTimeout = std::chrono::milliseconds(8000);
    config.pingInterval = std::chrono::milliseconds(10000);
    config.maxMessageSize = 65536;
    socket = std::make_shared<rtc::WebSocket>(config);
    socket->onOpen([this, a, hello, p = post] {
      p([this, a, hello] {
        if (!*a || finished) return;
        SendSignal(hello);
        status(t::kSocketOpen);
      });
    });
    socket->onMessage([this, a, p = post](rtc::message_variant data) {
      if (!*a) return;
      auto* text = std::get_if<std::string>(&data);
      if (!text) return;
      // With exceptions off, bad JSON gives a discarded value, which is_object rejects along with
      // arrays and bare values.
      json message = json::parse(*text, nullptr, false);
      if (!message.is_object()) return;
      p([this, a, message = std::move(message)] {
        if (*a) OnSignal(message);
      });
    });
    socket->onClosed([this, a, p = post] {
      p([this, a] {
        if (*a) OnSocketDown("closed");
      });
    });
    socket->onError([this, a, p = post](std::string error) {
      p([this, a, error] {
        if (*a) OnSocketDown(error);
      });
    });
    socket->open(LanUrl(ip, port));
  } catch (const std::exception& e) {
    WriteLog(std::string("lan open: ") + e.what());
    post([this, a] {
      if (*a) Finish(t::kUrlRefused, true);
    });
  }
}

void LanViewer::SendSignal(const json& message) {
  if (!socket) return;
  try {
    if (socket->isOpen()) socket->send(Compact(message));
  } catch (const std::exception&) {
  }
}

void LanViewer::OnSocketDown(const std::string& reason) {
  if (finished) return;
  WriteLog("lan viewer socket closed: " + reason);
  // Once the picture flows the session lives on the peer connection alone.
  if (peer && screenChannel && screenChannel->isOpen()) return;
  // A peer is created only on "accepted", so without one the user's permission never came, and the
  // text names the target that could not be reached.
  if (peer)
    Finish(t::kLost, true);
  else
    Finish(t::kNotEstablishedPrefix + target + t::kNotEstablishedSuffix, true);
}

void LanViewer::OnSignal(const json& message) {
  if (finished) return;
  const std::string type = StringMember(message, "type");
  if (type == "waiting") {
    status(t::kWaiting);
  } else if (type == "busy") {
    Finish(t::kBusy, true);
  } else if (type == "denied") {
    const std::string reason = StringMember(message, "reason");
    Finish(reason == "timeout" ? t::kDeniedTimeout : reason == "bad-password" ? t::kDeniedPassword : t::kDenied, true);
  } else if (type == "accepted") {
    if (peer) return;  // a second "accepted" changes nothing
    // A permission the agent leaves out, or sends as something other than true or false, counts as
    // granted: {"mouse": false} alone takes away the mouse but leaves the keyboard.
    auto flag = [&](const char* key) {
      auto it = message.find(key);
      return it == message.end() || !it->is_boolean() || it->get<bool>();
    };
    allowMouse = flag("mouse");
    allowKeyboard = flag("keyboard");
    status(t::kAccepted);
    StartPeer();
    OpenWindow();
  } else if (type == "offer") {
    if (!peer) return;
    remoteSdp = StringMember(message, "sdp");
    offerCommit = StringMember(message, "commit");
    try {
      // The answer is not made here: taking an offer makes the library create one by itself, and
      // it comes back through onLocalDescription.
      peer->setRemoteDescription(rtc::Description(remoteSdp, rtc::Description::Type::Offer));
    } catch (const std::exception& e) {
      WriteLog(std::string("lan viewer offer: ") + e.what());
    }
  } else if (type == "ice") {
    if (!peer) return;
    std::string mid = StringMember(message, "sdpMid");
    if (mid.empty()) mid = "0";
    try {
      peer->addRemoteCandidate(rtc::Candidate(StringMember(message, "candidate"), mid));
    } catch (const std::exception&) {
    }
  } else if (type == "reveal") {
    OnReveal(StringMember(message, "nonce"));
  } else if (type == "end") {
    WriteLog("lan viewer: the agent ended the session");
    Finish(t::kAgentEnded, true);
  }
}

void LanViewer::StartPeer() {
  rtc::Configuration config;
  config.portRangeBegin = 1024;
  config.portRangeEnd = 65535;
  config.maxMessageSize = 262144;
  if (options.iceBindAddress) config.bindAddress = options.iceBindAddress;
  auto a = alive;
  try {
    peer = std::make_shared<rtc::PeerConnection>(config);
  } catch (const std::exception& e) {
    WriteLog(std::string("lan viewer peer: ") + e.what());
    Finish(t::kPeerFailed, true);
    return;
  }
  peer->onLocalDescription([this, a, p = post](rtc::Description d) {
    p([this, a, sdp = std::string(d)] {
      if (*a && !finished) OnLocalDescription(sdp);
    });
  });
  peer->onLocalCandidate([this, a, p = post](rtc::Candidate c) {
    p([this, a, candidate = c.candidate(), mid = c.mid()] {
      if (!*a || finished) return;
      SendSignal({{"type", "ice"}, {"candidate", candidate}, {"sdpMid", mid}, {"sdpMLineIndex", 0}});
    });
  });
  peer->onStateChange([this, a, p = post](rtc::PeerConnection::State s) {
    using S = rtc::PeerConnection::State;
    if (s != S::Disconnected && s != S::Failed && s != S::Closed) return;
    WriteLog("lan viewer peer state " + std::to_string(static_cast<int>(s)));
    p([this, a, s] {
      if (*a) Finish(s == S::Failed ? t::kPeerFailed : t::kLost, true);
    });
  });
  // Not posted: OnDataChannel runs on the library thread, so the channel has its message handler
  // before this callback returns.
  peer->onDataChannel([this, a](std::shared_ptr<rtc::DataChannel> channel) {
    if (*a) OnDataChannel(std::move(channel));
  });
}

void LanViewer::OnLocalDescription(const std::string& sdp) {
  localSdp = sdp;
  CodeNonce nonce;
  // Made once and kept, so a repeated description sends the same nonce; if none can be made, the
  // answer goes out without it.
  if (ownNonce.empty() && MakeCodeNonce(nonce)) ownNonce = CodeNonceText(nonce);
  json answer = {{"type", "answer"}, {"sdp", localSdp}};
  if (!ownNonce.empty()) answer["nonce"] = ownNonce;
  // Each new answer puts the title back to no code, which is also the state OnReveal needs to
  // accept a nonce.
  securityCode = kNoCode;
  UpdateTitle();
  SendSignal(answer);
}

// The code exists only once the agent's nonce opens the commitment its offer
// made; until then, and for a nonce that does not, the title shows none.
void LanViewer::OnReveal(const std::string& nonce) {
  // Works only between the answer and the first matching reveal. A nonce that fails leaves kNoCode
  // in place, so a later one is still checked, while a code once set stays until a new answer
  // clears it.
  if (!peer || localSdp.empty() || securityCode != kNoCode) return;
  auto agentNonce = DecodeCodeNonce(nonce);
  if (!agentNonce || !CodeCommitMatches(offerCommit, nonce)) {
    WriteLog("lan viewer: the code nonce does not match its commitment");
    return;
  }
  // Both fingerprints and both nonces go into the code, so it depends on this very connection and
  // on neither side alone.
  securityCode = CommittedCode(DtlsFingerprints{peer->localFingerprint(), peer->remoteFingerprint()}, *agentNonce,
                               ownNonce);
  UpdateTitle();
}

// Library thread: touches no member but the constant ones.
void LanViewer::OnDataChannel(std::shared_ptr<rtc::DataChannel> channel) {
  auto a = alive;
  const std::string label = channel->label();
  if (label == "screen") {
    channel->onMessage([this, a, p = post, pending = pendingScreen](rtc::message_variant data) {
      auto* bytes = std::get_if<rtc::binary>(&data);
      if (!bytes || !*a) return;
      const size_t size = bytes->size();
      // Bytes are counted before the copy is made. The limit is 67108864: with 67000000 waiting, a
      // message of 200000 brings 67200000 and ends the session instead of growing the queue.
      if (pending->fetch_add(size) + size > kMaxPendingScreenBytes) {
        // Held high from here on, so this is posted once.
        if (pending->exchange(SIZE_MAX / 2) < SIZE_MAX / 2)
          p([this, a] {
            if (*a) Finish(t::kScreenOverload, true);
          });
        return;
      }
      std::vector<uint8_t> copy(size);
      if (size) std::memcpy(copy.data(), bytes->data(), size);
      p([this, a, pending, copy = std::move(copy)] {
        pending->fetch_sub(copy.size());
        if (*a) OnScreenMessage(copy);
      });
    });
  } else if (label == "ctrl") {
    channel->onMessage([this, a, p = post](rtc::message_variant data) {
      auto* text = std::get_if<std::string>(&data);
      if (!text || text->size() > kMaxCtrlMessage || !*a) return;
      p([this, a, text = std::move(*text)] {
        if (*a) OnCtrlMessage(text);
      });
    });
  } else if (label == "file") {
    SetupFiles(std::move(channel));
    return;
  }
  // The members are set on the UI thread, where SendCtrl and OnSocketDown read them; until this
  // task runs, SendCtrl finds no channel and drops what it is given.
  post([this, a, label, channel] {
    if (!*a) return;
    if (label == "screen")
      screenChannel = channel;
    else if (label == "ctrl")
      ctrlChannel = channel;
  });
}

// Library thread, like OnDataChannel.
void LanViewer::SetupFiles(std::shared_ptr<rtc::DataChannel> channel) {
  auto a = alive;
  // The engine's callbacks hold the channel weakly and the channel's handler holds the engine
  // weakly; strong pointers both ways would form a cycle and neither would be freed.
  std::weak_ptr<rtc::DataChannel> weak = channel;
  FileTransferCallbacks cb;
  cb.sendText = [weak](const std::string& text) {
    auto c = weak.lock();
    if (!c || !c->isOpen()) return;
    try {
      c->send(text);
    } catch (const std::exception&) {
    }
  };
  cb.sendBinary = [weak](std::span<const std::byte> bytes) {
    auto c = weak.lock();
    if (!c) return false;
    try {
      // The result tells only that the channel was there and send did not throw. Data the library
      // merely queues counts as sent too, and bufferedAmount shows how much is queued.
      c->send(bytes.data(), bytes.size());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  cb.bufferedAmount = [weak]() -> size_t {
    auto c = weak.lock();
    if (!c) return 0;
    try {
      return c->bufferedAmount();
    } catch (const std::exception&) {
      return 0;
    }
  };
  cb.status = [this, a, p = post](const std::string& text, bool warning, const std::string& reveal) {
    p([this, a, text, warning, reveal] {
      if (*a) OnFileStatus(text, warning, reveal);
    });
  };
  auto engine = std::make_shared<FileTransfer>(std::move(cb), t::kFilePeerName);
  if (!options.downloadFolder.empty()) engine->SetDownloadFolder(options.downloadFolder);
  // The technician's side always takes files.
  engine->allowed.store(true);
  std::weak_ptr<FileTransfer> weakEngine = engine;
  channel->onMessage([weakEngine](rtc::message_variant data) {
    if (auto e = weakEngine.lock()) e->OnMessage(data);
  });
  post([this, a, channel, engine] {
    if (!*a) return;
    fileChannel = channel;
    fileTransfer = engine;
    if (window) window->RepaintToolbar();
  });
}

void LanViewer::OnFileStatus(const std::string& text, bool warning, const std::string& reveal) {
  SetOverlay(text, warning);
  if (reveal.empty() || revealed || !options.revealFile) return;
  revealed = true;
  options.revealFile(reveal);
}

void LanViewer::Finish(const std::string& text, bool isError) {
  if (finished) return;
  // Set before anything else, so that whatever HideWindow or finish sets off cannot report a
  // second end. SendCtrl does not look at it, so the key releases below still go out and no key
  // stays down on the agent's computer.
  finished = true;
  ReleaseHeldKeys();
  if (window) window->HideWindow();
  // Comes last, so nothing here touches a member after the owner has been told.
  finish(text, isError);
}

void LanViewer::Disconnect() {
  if (finished) return;
  // Sent before Finish, since the owner may drop the viewer, and the socket with it, once the end
  // is reported.
  SendSignal({{"type", "end"}});
  Finish(t::kYouEndedPrefix + target + t::kYouEndedSuffix, false);
}

// ---- window

void LanViewer::OpenWindow() {
  if (window || !options.makeWindow) return;
  window = options.makeWindow(*this);
  if (!window) return;
  UpdateTitle();
  window->ShowAndRaise();
}

std::string LanViewer::Title() const {
  return ViewerTitle({target, securityCode, allowMouse, allowKeyboard, adminNotice, adminNoticeSystem, monitorCount,
                      monitorIndex});
}

void LanViewer::UpdateTitle() {
  if (window) window->SetTitle(Title());
}

void LanViewer::SetClientSize(int width, int height) {
  clientWidth = width;
  clientHeight = height;
}

ViewerRect LanViewer::Picture() const {
  return PictureRect(clientWidth, clientHeight, canvas.Width(), canvas.Height());
}

std::vector<ToolbarItem> LanViewer::Toolbar() const {
  // Built afresh on each call, so the hit tests in MouseMove and MouseButton go by the current
  // width, monitors and permissions.
  return ToolbarItems(clientWidth, {monitorCount, monitorIndex, allowKeyboard, fileTransfer != nullptr,
                                    RememberedQuality()});
}

void LanViewer::SetOverlay(const std::string& text, bool isError) {
  overlayText = text;
  overlayIsError = isError;
  if (window) window->RepaintToolbar();
}

void LanViewer::SendCtrl(const json& message) {
  if (!ctrlChannel) return;
  try {
    if (ctrlChannel->isOpen()) ctrlChannel->send(Compact(message));
  } catch (const std::exception&) {
  }
}

void LanViewer::OnScreenMessage(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return;
  // A message may carry only part of a frame. A value comes back once a frame is complete, and
  // only then is it repainted and acknowledged, with or without a window.
  std::optional<uint32_t> frameEnd = canvas.ApplyMessage(bytes.data(), bytes.size());
  if (!frameEnd) return;
  if (window) window->RepaintPicture();
  SendCtrl({{"t", "ack"}, {"id", *frameEnd}});
  if (options.frameDrawn) options.frameDrawn(*frameEnd);
}

void LanViewer::OnCtrlMessage(const std::string& text) {
  json message = json::parse(text, nullptr, false);
  if (!message.is_object()) return;
  const std::string type = StringMember(message, "t");
  if (type == "screen") {
    std::optional<ScreenHeaderInfo> info = canvas.ApplyHeader(message);
    if (!info) return;
    monitorCount = info->monitors;
    monitorIndex = info->monitor;
    if (window) {
      window->RebuildMonitorMenu();
      window->RepaintAll();
    }
    UpdateTitle();
    // Sent after each accepted header, so a new connection learns the quality remembered from an
    // earlier one.
    SendCtrl({{"t", "quality"}, {"q", RememberedQuality()}});
  } else if (type == "notice") {
    if (StringMember(message, "code") != "admin-window") return;
    auto it = message.find("system");
    adminNotice = true;
    adminNoticeSystem = it != message.end() && it->is_boolean() && it->get<bool>();
    UpdateTitle();
    if (window) window->StartNotice();
  } else if (type == "clip") {
    auto it = message.find("text");
    if (it == message.end() || !it->is_string() || !allowKeyboard) return;
    std::string clip = it->get<std::string>();
    if (Utf16Length(clip) > kMaxClipUnits) return;
    // Remembered before writing, so that when the local clipboard reports this very text as a
    // change, SendClip drops it rather than echoing it to the agent.
    lastSentClip = clip;
    if (window && !window->IsActive()) {
      // A later text overwrites this one, so WindowActivated writes only the newest.
      heldClip = std::move(clip);
      return;
    }
    // This newer text replaces one still held; otherwise the next activation would put the old one
    // back.
    heldClip.reset();
    if (options.writeClipboard)
      options.writeClipboard(clip);
    else if (window)
      window->WriteClipboardText(clip);
  }
}

void LanViewer::WindowActivated() {
  if (!heldClip || finished) return;
  std::string clip = std::move(*heldClip);
  heldClip.reset();
  if (options.writeClipboard)
    options.writeClipboard(clip);
  else if (window)
    window->WriteClipboardText(clip);
}

void LanViewer::NoticeExpired() {
  adminNotice = false;
  UpdateTitle();
}
