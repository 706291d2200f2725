#include "lan/listener/lan_server.h"

#include <condition_variable>
#include <exception>
#include <variant>
#include <vector>

#include "lan/listener/lan_address.h"
#include "lan/listener/lan_gate.h"
#include "lan/listener/lan_log.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "rtc/websocket.hpp"

using nlohmann::json;

// What the library's handlers share with the server object. They hold it
// weakly, and `alive` turns them into no-ops the moment destruction starts.
struct LanServer::Core {
  struct Client {
    std::shared_ptr<rtc::WebSocket> socket;
    std::string address;
    uint64_t acceptedAt = 0;
    bool hello = false;
  };

  explicit Core(Clock c)
      : clock(c ? std::move(c) : Clock(TickCountMs)),
        connections("LAN sockets", clock),
        refusals("refused LAN requests", clock),
        requests("LAN requests", clock) {}

  Post post;
  LanServer::OnMessage onMessage;
  LanServer::OnClosed onClosed;
  Clock clock;
  LogThrottle connections;
  LogThrottle refusals;
  LogThrottle requests;
  std::atomic<bool> alive{true};
  std::mutex clientsMutex;
  std::map<LanClientId, Client> clients;
  LanClientId nextClientId = 0;
  // The sweeper thread waits on this until destruction.
  std::mutex sweepMutex;
  std::condition_variable sweepWake;
  bool stopping = false;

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

LanServer::LanServer(Post post, OnMessage onMessage, OnClosed onClosed, Clock clock)
    : core(std::make_shared<Core>(std::move(clock))) {
  core->post = std::move(post);
  core->onMessage = std::move(onMessage);
  core->onClosed = std::move(onClosed);
}

LanServer::~LanServer() {
  core->alive = false;
  {
    std::lock_guard lock(core->sweepMutex);
    core->stopping = true;
  }
  core->sweepWake.notify_all();
  if (sweeper.joinable()) sweeper.join();
  std::map<LanClientId, Core::Client> clients;
  {
    std::lock_guard lock(core->clientsMutex);
    clients.swap(core->clients);
  }
  for (auto& [id, client] : clients) Shut(client.socket);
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
  sweeper = std::thread([c = core] {
    std::unique_lock lock(c->sweepMutex);
    while (!c->stopping) {
      c->sweepWake.wait_for(lock, std::chrono::milliseconds(200));
      if (c->stopping) break;
      lock.unlock();
      Sweep(c);
      lock.lock();
    }
  });
  return true;
}

// Sweeper thread.
void LanServer::Sweep(const std::shared_ptr<Core>& core) {
  if (!core->alive) return;
  const uint64_t now = core->clock();
  std::vector<std::pair<LanClientId, Core::Client>> idle;
  {
    std::lock_guard lock(core->clientsMutex);
    for (auto it = core->clients.begin(); it != core->clients.end();) {
      if (!it->second.hello && now - it->second.acceptedAt >= kHelloTimeoutMs) {
        idle.emplace_back(it->first, std::move(it->second));
        it = core->clients.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The owner never heard of a socket without a hello: no close report.
  for (auto& [id, client] : idle) {
    Shut(client.socket);
    core->refusals.Line("lan: closed client " + std::to_string(id) + " from " + client.address + ": no hello in time");
  }
  core->connections.Flush();
  core->refusals.Flush();
  core->requests.Flush();
}

// Library thread.
void LanServer::Accept(const std::shared_ptr<Core>& core, std::shared_ptr<rtc::WebSocket> socket) {
  if (!core->alive) return Shut(socket);
  std::string peerAddress = NormalizePeerAddress(socket->remoteAddress().value_or(""));
  LanClientId id = 0;
  const char* refused = nullptr;
  std::optional<std::pair<LanClientId, Core::Client>> evicted;
  {
    std::lock_guard lock(core->clientsMutex);
    size_t fromAddress = 0;
    for (auto& [other, client] : core->clients) fromAddress += client.address == peerAddress;
    if (fromAddress >= kMaxClientsPerAddress) {
      refused = "too many sockets from that address";
    } else if (core->clients.size() >= kMaxClients) {
      // Full: the oldest socket still without a hello makes room, so that
      // sockets opened again as soon as they are closed cannot keep a viewer
      // out. One that said hello is being served and stays.
      auto oldest = core->clients.end();
      for (auto it = core->clients.begin(); it != core->clients.end(); ++it)
        if (!it->second.hello && (oldest == core->clients.end() || it->second.acceptedAt < oldest->second.acceptedAt))
          oldest = it;
      if (oldest == core->clients.end()) {
        refused = "too many sockets";
      } else {
        evicted.emplace(oldest->first, std::move(oldest->second));
        core->clients.erase(oldest);
      }
    }
    if (!refused) {
      id = ++core->nextClientId;
      core->clients[id] = Core::Client{socket, peerAddress, core->clock(), false};
    }
  }
  // As with the hello deadline, the owner never heard of the evicted one.
  if (evicted) {
    Shut(evicted->second.socket);
    core->refusals.Line("lan: closed client " + std::to_string(evicted->first) + " from " + evicted->second.address +
                        ": no hello, and the listener was full");
  }
  if (id == 0) {
    Shut(socket);
    core->refusals.Line(std::string("lan: refused a socket from ") + peerAddress + ": " + refused);
    return;
  }
  core->connections.Line("lan client " + std::to_string(id) + " from " + peerAddress);

  std::weak_ptr<Core> weak = core;
  socket->onMessage([weak, id, peerAddress](rtc::message_variant data) {
    auto c = weak.lock();
    if (!c || !c->alive) return;
    auto* text = std::get_if<std::string>(&data);
    if (!text) return;
    json message = json::parse(*text, nullptr, false);
    if (!message.is_object()) return;
    if (KindOfLanMessage(message) == LanMessageKind::Hello) {
      std::lock_guard lock(c->clientsMutex);
      if (auto it = c->clients.find(id); it != c->clients.end()) it->second.hello = true;
    }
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
        removed = std::move(it->second.socket);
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
    socket = it->second.socket;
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
    socket = std::move(it->second.socket);
    core->clients.erase(it);
  }
  Shut(socket);
}

void LanServer::LogRefusal(const std::string& text) { core->refusals.Line(text); }
void LanServer::LogRequest(const std::string& text) { core->requests.Line(text); }

size_t LanServer::ClientCount() const {
  std::lock_guard lock(core->clientsMutex);
  return core->clients.size();
}
