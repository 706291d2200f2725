#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/x11_screen.h"

// One remote-desktop session of a GNOME compositor over its own D-Bus
// interfaces (org.gnome.Mutter.RemoteDesktop with a linked ScreenCast of the
// primary monitor): the PipeWire node that carries the monitor's picture and
// the input calls. The compositor ends the session when our private bus
// connection closes, so nothing outlives the process.
// Input calls are sent without waiting for replies; Flush pushes them out.
// Thread-safe.
class MutterSession {
 public:
  // The process's live session, or a new one; null (with a log line) when
  // the session bus or the compositor's interfaces are missing or refuse.
  static std::shared_ptr<MutterSession> Acquire();
  ~MutterSession();
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  uint32_t PipeWireNode() const { return node_; }
  // The monitor in desktop coordinates: its position from the stream's
  // parameters, its size in the stream's pixels once the capture has
  // negotiated them (on a scaled monitor they differ from the logical size).
  MonitorRect Monitor() const;
  void SetStreamSize(int32_t width, int32_t height);

  // Stream coordinates: pixels of the monitor, from its top left.
  void PointerMotionAbsolute(double x, double y);
  // Linux input button codes (BTN_LEFT...).
  void PointerButton(int32_t button, bool down);
  // Wheel clicks: axis 0 vertical (positive: down), 1 horizontal.
  void PointerAxisDiscrete(uint32_t axis, int32_t steps);
  // Linux input key codes (KEY_A...).
  void KeyboardKeycode(uint32_t keycode, bool down);
  void Flush();
  // False once the compositor closed the session or the bus went away.
  bool Alive();

 private:
  MutterSession() = default;
  bool Open();
  void Send(struct DBusMessage* message);  // takes it

  struct Bus;
  std::mutex mutex_;
  Bus* bus_ = nullptr;
  std::string rdSession_;  // object paths
  std::string scSession_;
  std::string stream_;
  std::string compositor_;  // its unique bus name: the only sender of signals we heed
  uint32_t node_ = 0;
  MonitorRect monitor_;
  std::atomic<uint64_t> streamSize_{0};  // width << 32 | height
  bool closed_ = false;
};
