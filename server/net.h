#pragma once
// HTTPS and WebSockets on one TLS port: "/ws/agent" and "/ws/tech" go to
// the hub, other GET/HEAD requests to the console's static files.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/config.h"

class Connections;
class StaticFiles;

class Server {
 public:
  Server(const ServerConfig& config, Connections& hub, const StaticFiles& files);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the certificate, binds and listens. False with `error` on failure.
  bool Start(std::string& error);
  uint16_t Port() const;
  // Serves on `threads` threads until Stop (or SIGINT/SIGTERM when
  // `handleSignals`); returns when everything has closed.
  void Run(bool handleSignals);
  // Thread-safe: ends sessions, closes connections, makes Run return.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};
