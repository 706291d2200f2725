#pragma once
// HTTPS and WebSockets on one TLS port: "/ws/agent" and "/ws/tech" go to
// the hub, other GET/HEAD requests to the console's static files.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/config.h"

class Hub;
class StaticFiles;

class Server {
 public:
  Server(const ServerConfig& config, Hub& hub, const StaticFiles& files);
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

  // Runs `work` on the pool for slow jobs (password hashing).
  void RunBlocking(std::function<void()> work);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};
