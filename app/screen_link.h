#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/x11_screen.h"

class RtcSession;

// The screen streamer of one session, writing to that session's "screen"
// and "ctrl" channels. Destroying it stops and joins the capture thread.
class ScreenLink {
 public:
  using RectCallback = std::function<void(const MonitorRect&)>;

  // onRect runs on the capture thread with every newly announced rectangle.
  ScreenLink(std::shared_ptr<RtcSession> session, int quality, RectCallback onRect);
  ~ScreenLink();
  ScreenLink(const ScreenLink&) = delete;
  ScreenLink& operator=(const ScreenLink&) = delete;

  // False when the capture thread could not be started (logged).
  bool Start();
  void Ack(uint32_t frameId);
  void SetMonitor(int32_t index);
  void SetQuality(int32_t level);

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};
