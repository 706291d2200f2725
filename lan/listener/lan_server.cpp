#include "lan/listener/lan_server.h"

#include <exception>
#include <variant>
#include <vector>

#include "lan/listener/lan_address.h"
#include "platform/log.h"
#include "rtc/websocket.hpp"

using nlohmann::json;

// What the library's handlers share with the server object. They hold it
// weakly, and `alive` turns them into no-ops the moment destruction starts.
struct LanServer::Core {
  Post post;
  LanServer::OnMessage onMessage;
  LanServer::OnClosed onClosed;
  std::atomic<bool> alive{true};
  std::mutex clientsMutex;
  std::map<LanClientId, std::shared_ptr<rtc::WebSocket>> clients;
  LanClientId nextClientId = 0;

  void Post_(std::function<void()> task) {
    try {
      post(std::move(task));
    } catch (const std::exception&) {
      // The UI queue is gone: nobody left to tell.
    }
  }
};

namespace {

void Shut(const std::shared_ptr<rtc::WebSocket>& socket) {
  try {
    socket->resetCallbacks();
    socket->close();
  } catch (const std::exception&) {
  }
}

}  // namespace

LanServer::LanServer(Post post, OnMessage onMessage, OnClosed onClosed) : core(std::make_shared<Core>()) {
  core->post = std::move(post);
  core->onMessage = std::move(onMessage);
  core->onClosed = std::move(onClosed);
}

LanServer::~LanServer() {
  core->alive = false;
  std::map<LanClientId, std::shared_ptr<rtc::WebSocket>> clients;
  {
    std::lock_guard lock(core->clientsMutex);
    clients.swap(core->clients);
  }
  for (auto& [id, socket] : clients) Shut(socket);
  if (server) {
    try {
      server->stop();
    } catch (const std::exception&) {
    }
  }
}

bool LanServer::Start(uint16_t wanted, std::optional<std::string> bindAddress) {
  rtc::WebSocketServerConfiguration config;
  config.port = wanted;
  config.enableTls = false;
  config.bindAddress = std::move(bindAddress);
  config.connectionTimeout = std::chrono::milliseconds(kHandshakeTimeoutMs);
  config.maxMessageSize = kMaxMessageSize;
  try {
    server = std::make_unique<rtc::WebSocketServer>(config);
    port = server->port();
    std::weak_ptr<Core> weak = core;
    server->onClient([weak](std::shared_ptr<rtc::WebSocket> socket) {
      if (auto c = weak.lock()) Accept(c, std::move(socket));
    });
  } catch (const std::exception& e) {
    WriteLog(std::string("lan listen failed: ") + e.what());
    server.reset();
    return false;
  }
  WriteLog("lan listening on " + std::to_string(port));
  return true;
}

// Library thread.
void LanServer::Accept(const std::shared_ptr<Core>& core, std::shared_ptr<rtc::WebSocket> socket) {
  if (!core->alive) return Shut(socket);
  LanClientId id;
  {
    std::lock_guard lock(core->clientsMutex);
    if (core->clients.size() >= kMaxClients) {
      id = 0;
    } else {
      id = ++core->nextClientId;
      core->clients[id] = socket;
    }
  }
  if (id == 0) return Shut(socket);

  std::string peerAddress = NormalizePeerAddress(socket->remoteAddress().value_or(""));
  WriteLog("lan client " + std::to_string(id) + " from " + peerAddress);

  std::weak_ptr<Core> weak = core;
  socket->onMessage([weak, id, peerAddress](rtc::message_variant data) {
    auto c = weak.lock();
    if (!c || !c->alive) return;
    auto* text = std::get_if<std::string>(&data);
    if (!text) return;
    json message = json::parse(*text, nullptr, false);
    if (!message.is_object()) return;
    c->Post_([weak, id, peerAddress, message = std::move(message)] {
      auto c = weak.lock();
      if (!c || !c->alive || !c->onMessage) return;
      // Messages still queued when the owner dropped the client are stale:
      // a hello from it must not start a request nobody can answer.
      {
        std::lock_guard lock(c->clientsMutex);
        if (!c->clients.count(id)) return;
      }
      c->onMessage(id, peerAddress, message);
    });
  });
  auto gone = [weak, id] {
    auto c = weak.lock();
    if (!c || !c->alive) return;
    c->Post_([weak, id] {
      auto c = weak.lock();
      if (!c || !c->alive) return;
      std::shared_ptr<rtc::WebSocket> removed;
      {
        std::lock_guard lock(c->clientsMutex);
        auto it = c->clients.find(id);
        if (it == c->clients.end()) return;
        removed = std::move(it->second);
        c->clients.erase(it);
      }
      // The socket is done; its handlers must not keep it alive.
      try {
        removed->resetCallbacks();
      } catch (const std::exception&) {
      }
      if (c->onClosed) c->onClosed(id);
    });
  };
  socket->onClosed(gone);
  socket->onError([gone](std::string) { gone(); });
}

void LanServer::Send(LanClientId client, const json& message) {
  std::shared_ptr<rtc::WebSocket> socket;
  {
    std::lock_guard lock(core->clientsMutex);
    auto it = core->clients.find(client);
    if (it == core->clients.end()) return;
    socket = it->second;
  }
  try {
    if (socket->isOpen()) socket->send(message.dump(-1, ' ', false, json::error_handler_t::replace));
  } catch (const std::exception&) {
    // Gone while we were sending: its close report follows.
  }
}

void LanServer::Drop(LanClientId client) {
  std::shared_ptr<rtc::WebSocket> socket;
  {
    std::lock_guard lock(core->clientsMutex);
    auto it = core->clients.find(client);
    if (it == core->clients.end()) return;
    socket = std::move(it->second);
    core->clients.erase(it);
  }
  Shut(socket);
}

size_t LanServer::ClientCount() const {
  std::lock_guard lock(core->clientsMutex);
  return core->clients.size();
}
