#pragma once
// Where the streamer's frames come from: the capturer part of the frame
// pump. Created and used on the capture thread only.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/x11_screen.h"

struct ScreenSource {
  virtual ~ScreenSource() = default;
  virtual std::vector<MonitorRect> Monitors() = 0;
  virtual MonitorRect CaptureRect(int index, const std::vector<MonitorRect>& monitors) = 0;
  virtual bool Capture(const MonitorRect& rect) = 0;
  virtual const uint8_t* Pixels() const = 0;  // stride Width() * 4
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
  // What the last capture changed; null: anything may have.
  virtual const CaptureChanges* Changes() const { return nullptr; }
  // After a capture that changed nothing: waits up to ms for the next
  // change or for wakeFd to become readable. False when the source cannot
  // wait (the caller sleeps briefly instead).
  virtual bool WaitForChange(uint32_t ms, int wakeFd) {
    (void)ms;
    (void)wakeFd;
    return false;
  }
};

// A source whose frames come from one capturer object: its capture, pixels,
// size, changes and waiting are the capturer's own.
template <class Capturer>
class CapturerSource : public ScreenSource {
 public:
  bool Capture(const MonitorRect& rect) override { return capturer_.Capture(rect); }
  const uint8_t* Pixels() const override { return capturer_.Pixels(); }
  int32_t Width() const override { return capturer_.Width(); }
  int32_t Height() const override { return capturer_.Height(); }
  const CaptureChanges* Changes() const override { return &capturer_.Changes(); }
  bool WaitForChange(uint32_t ms, int wakeFd) override { return capturer_.WaitForChange(ms, wakeFd); }

 protected:
  template <class... Args>
  explicit CapturerSource(Args&&... args) : capturer_(std::forward<Args>(args)...) {}
  Capturer capturer_;
};

// The X display of the calling thread.
std::unique_ptr<ScreenSource> MakeX11ScreenSource(const CaptureOptions& options = {});
// The primary monitor of a GNOME compositor's Wayland session; null when no
// remote-desktop session can be had.
std::unique_ptr<ScreenSource> MakeWaylandScreenSource(const CaptureOptions& options = {});
// The one of the two the process's desktop calls for.
std::unique_ptr<ScreenSource> MakeDesktopScreenSource(const CaptureOptions& options = {});
