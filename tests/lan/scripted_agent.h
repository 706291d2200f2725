#pragma once
// The agent's side of the LAN protocol, scripted by a test: a WebSocket
// server on loopback and, on request, an offering peer connection with the
// channels "screen", "ctrl" and "file", all on the real rtc library.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rtc/peerconnection.hpp"
#include "rtc/websocket.hpp"
#include "common/fingerprint_code.h"

class ScriptedAgent {
 public:
  using json = nlohmann::json;

  ScriptedAgent() {
    rtc::WebSocketServerConfiguration c;
    c.port = 0;
    c.bindAddress = "127.0.0.1";
    server = std::make_unique<rtc::WebSocketServer>(c);
    server->onClient([this](std::shared_ptr<rtc::WebSocket> ws) {
      {
        std::lock_guard lock(mutex);
        client = ws;
        ++clients;
      }
      ws->onMessage([this](rtc::message_variant m) {
        if (auto* s = std::get_if<std::string>(&m)) Push(signalsIn, json::parse(*s, nullptr, false));
      });
      ws->onClosed([this] {
        std::lock_guard lock(mutex);
        clientClosed = true;
      });
    });
  }
  ~ScriptedAgent() {
    for (auto& c : {screen, ctrl, file})
      if (c) c->resetCallbacks();
    if (pc) {
      pc->resetCallbacks();
      pc->close();
    }
    if (auto ws = Client()) {
      ws->resetCallbacks();
      ws->close();
    }
    server->stop();
  }

  uint16_t Port() const { return server->port(); }
  std::shared_ptr<rtc::WebSocket> Client() {
    std::lock_guard lock(mutex);
    return client;
  }
  int Clients() {
    std::lock_guard lock(mutex);
    return clients;
  }
  bool ClientClosed() {
    std::lock_guard lock(mutex);
    return clientClosed;
  }

  void Send(const json& m) {
    if (auto ws = Client()) try {
        ws->send(m.dump());
      } catch (const std::exception&) {
      }
  }
  void CloseSocket() {
    if (auto ws = Client()) ws->close();
  }

  // Creates the offering peer; the viewer's answer and candidates are fed
  // to it by Pump (call it from the test thread). Without `files`, as an
  // older agent, no "file" channel.
  // The offer commits to a code nonce, revealed once the answer is applied
  // (with `reveal` in its place when set: a party in the middle).
  void Offer(bool files = true) {
    rtc::Configuration c;
    c.bindAddress = "127.0.0.1";
    MakeCodeNonce(nonce);
    pc = std::make_shared<rtc::PeerConnection>(c);
    pc->onLocalDescription([this](rtc::Description d) {
      Send({{"type", "offer"}, {"sdp", std::string(d)}, {"commit", CodeCommitText(nonce)}});
    });
    pc->onLocalCandidate([this](rtc::Candidate k) {
      Send({{"type", "ice"}, {"candidate", k.candidate()}, {"sdpMid", k.mid()}, {"sdpMLineIndex", 0}});
    });
    screen = pc->createDataChannel("screen");
    ctrl = pc->createDataChannel("ctrl");
    if (files) file = pc->createDataChannel("file");
    ctrl->onMessage([this](rtc::message_variant m) {
      if (auto* s = std::get_if<std::string>(&m)) Push(ctrlIn, json::parse(*s, nullptr, false));
    });
    if (!file) return;
    file->onMessage([this](rtc::message_variant m) {
      std::lock_guard lock(mutex);
      fileIn.push_back(std::move(m));
      cv.notify_all();
    });
  }

  // The next viewer message of `type` (others are applied to the peer when
  // they are "answer" or "ice", and kept otherwise).
  std::optional<json> WaitSignal(const std::string& type, int ms = 10000) { return WaitIn(signalsIn, "type", type, ms); }
  std::optional<json> WaitCtrl(const std::string& t, int ms = 10000) { return WaitIn(ctrlIn, "t", t, ms); }
  // Every ctrl message received so far, in order, and forgets them.
  std::vector<json> TakeCtrl() {
    std::lock_guard lock(mutex);
    std::vector<json> out(ctrlIn.begin(), ctrlIn.end());
    ctrlIn.clear();
    return out;
  }

  // The code as the agent shows it once the answer is in.
  std::string Code() {
    std::lock_guard lock(mutex);
    return CommittedCode(DtlsFingerprints{pc->localFingerprint(), pc->remoteFingerprint()}, nonce, techNonce);
  }

  bool ChannelsOpen() { return screen && ctrl && screen->isOpen() && ctrl->isOpen() && (!file || file->isOpen()); }

  // Runs between polls of the waits (the viewer's task queue).
  std::function<void()> pump;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannel> screen, ctrl, file;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<rtc::message_variant> fileIn;
  CodeNonce nonce{};
  std::string techNonce;
  std::optional<std::string> reveal;

 private:
  void Push(std::deque<json>& q, json m) {
    if (!m.is_object()) return;
    // The peer's signalsIn are applied here, on the library thread.
    if (&q == &signalsIn && pc) {
      const std::string type = m.value("type", "");
      try {
        if (type == "answer") {
          pc->setRemoteDescription(rtc::Description(m.value("sdp", ""), "answer"));
          std::string revealed;
          {
            std::lock_guard lock(mutex);
            techNonce = m.value("nonce", "");
            revealed = reveal.value_or(CodeNonceText(nonce));
          }
          Send({{"type", "reveal"}, {"nonce", revealed}});
        }
        if (type == "ice") pc->addRemoteCandidate(rtc::Candidate(m.value("candidate", ""), m.value("sdpMid", "0")));
      } catch (const std::exception&) {
      }
    }
    std::lock_guard lock(mutex);
    q.push_back(std::move(m));
    cv.notify_all();
  }
  std::optional<json> WaitIn(std::deque<json>& q, const char* key, const std::string& value, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      {
        std::unique_lock lock(mutex);
        for (auto it = q.begin(); it != q.end(); ++it)
          if (it->value(key, "") == value) {
            json found = *it;
            q.erase(it);
            return found;
          }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        cv.wait_for(lock, std::chrono::milliseconds(2));
      }
      if (pump) pump();
    }
  }

  std::unique_ptr<rtc::WebSocketServer> server;
  std::shared_ptr<rtc::WebSocket> client;
  int clients = 0;
  bool clientClosed = false;
  std::deque<json> signalsIn, ctrlIn;
};
