#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/x11_screen.h"

class MutterSession;

// Captures the monitor of a compositor's screen cast (PipeWire, frames in
// shared memory) into a reused BGRA buffer (stride width * 4), with the
// cursor drawn in by the compositor. The compositor's damage reports
// (SPA_META_VideoDamage) say what changed; a stream without them is
// compared against the previous frame. Same contract as ScreenCapturer:
// used on one thread; PipeWire's own thread only fills a staging copy.
class WaylandCapturer {
 public:
  explicit WaylandCapturer(std::shared_ptr<MutterSession> session, CaptureOptions options = {});
  ~WaylandCapturer();
  WaylandCapturer(const WaylandCapturer&) = delete;
  WaylandCapturer& operator=(const WaylandCapturer&) = delete;

  // False when the stream cannot be set up (the log says why).
  bool Ok() const { return stream_ != nullptr; }
  // The stream's monitor in desktop coordinates; empty before the first frame
  // when the compositor gave no size.
  MonitorRect Monitor() const;

  // True when the buffer holds the latest frame of the monitor. `rect` must
  // be the monitor (or its size at 0,0); waits up to a second for the first
  // frame.
  bool Capture(const MonitorRect& rect);
  const CaptureChanges& Changes() const { return changes_; }
  // Waits up to ms (less when a whole copy is due) for a new frame or for
  // wakeFd (or -1) to become readable.
  bool WaitForChange(uint32_t ms, int wakeFd);

  const uint8_t* Pixels() const { return pixels_.empty() ? nullptr : pixels_.data(); }
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  int32_t Stride() const { return width_ * 4; }
  // Frames PipeWire delivered, and those that came with damage reports.
  uint64_t Frames() const;
  uint64_t DamagedFrames() const;
  // Time PipeWire's thread spent taking frames in (copies and comparisons).
  uint64_t StagingMicros() const;

 private:
  struct Stream;
  std::shared_ptr<MutterSession> session_;
  CaptureOptions options_;
  Stream* stream_ = nullptr;
  std::vector<uint8_t> pixels_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  bool valid_ = false;
  uint64_t lastWholeMs_ = 0;
  CaptureChanges changes_;
};
