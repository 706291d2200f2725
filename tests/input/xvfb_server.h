#pragma once
#include <sys/types.h>

#include <memory>
#include <string>

// A private Xvfb for one test binary, so that tests can pick the screen
// size and set window-manager properties without touching a shared server.
class XvfbServer {
 public:
  // Null when Xvfb cannot be started within a few seconds.
  static std::unique_ptr<XvfbServer> Start(int width, int height);
  ~XvfbServer();
  const std::string& DisplayName() const { return display_; }

 private:
  XvfbServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};
