#pragma once
#include <sys/types.h>

#include <memory>
#include <string>

// A private Xvfb for one test binary, so that tests can pick the screen
// size and set window-manager properties without touching a shared server.
class XvfbServer {
 public:
  // Null when Xvfb cannot be started within a few seconds.
  // `tcp`: also listens on TCP, without access control, so that clients
  // of other users and over the network can connect.
  // `authFile`: the server accepts only clients with a cookie from it.
  static std::unique_ptr<XvfbServer> Start(int width, int height, bool tcp = false, const std::string& authFile = "");
  // The display over TCP on loopback ("127.0.0.1:N").
  std::string TcpDisplayName() const { return "127.0.0.1" + display_; }
  ~XvfbServer();
  const std::string& DisplayName() const { return display_; }

 private:
  XvfbServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};
