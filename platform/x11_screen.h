#pragma once
#include <cstdint>
#include <vector>

// A rectangle in virtual-screen (root window) coordinates; right and bottom
// are exclusive.
struct MonitorRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;

  int32_t Width() const { return right - left; }
  int32_t Height() const { return bottom - top; }
  bool operator==(const MonitorRect&) const = default;
};

// One monitor as the display server reports it, before ordering.
struct MonitorEntry {
  MonitorRect rect;
  bool primary = false;
};

// Primary monitor first, the others in the order given; `screen` (the whole
// root window) when the list is empty.
std::vector<MonitorRect> OrderMonitors(const std::vector<MonitorEntry>& entries, const MonitorRect& screen);

// The rectangle shown for a monitor index: the virtual screen for -1 with at
// least two monitors, list[index] for a valid index, else the primary.
MonitorRect SelectCaptureRect(int index, const std::vector<MonitorRect>& list, const MonitorRect& virtualScreen);

// The index that SelectCaptureRect actually shows.
int ReportedMonitorIndex(int index, const std::vector<MonitorRect>& list);

// The functions below and ScreenCapturer use one X display connection per
// calling thread, opened on first use and closed when the thread ends.

// Monitors from XRandR, primary first; never empty while a display is
// reachable (empty when no display can be opened).
std::vector<MonitorRect> EnumerateMonitors();

// The root window's rectangle (0, 0, width, height); empty without a display.
MonitorRect VirtualScreenRect();

// SelectCaptureRect with the root window as the virtual screen.
MonitorRect SelectCaptureRect(int index, const std::vector<MonitorRect>& list);

// Captures a rectangle of the root window into a reused BGRA buffer (stride
// width * 4) with the pointer's image blended in. Used on one thread only.
class ScreenCapturer {
 public:
  ScreenCapturer();
  ~ScreenCapturer();
  ScreenCapturer(const ScreenCapturer&) = delete;
  ScreenCapturer& operator=(const ScreenCapturer&) = delete;

  // True when the buffer now holds the contents of rect. Failures (empty
  // rectangle, no display, rectangle outside the root window, a server
  // error) give false and leave the surface for the next attempt.
  bool Capture(const MonitorRect& rect);
  void Release();

  const uint8_t* Pixels() const { return pixels_; }
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  int32_t Stride() const { return width_ * 4; }
  // How often the surface has been (re)built; lets callers see a rebuild.
  uint32_t SurfaceBuilds() const { return builds_; }
  bool UsesSharedMemory() const { return shm_ != nullptr; }

 private:
  bool Rebuild(int32_t w, int32_t h);
  void DrawCursor(const MonitorRect& rect);

  struct Shm;
  Shm* shm_ = nullptr;          // MIT-SHM segment and image, when available
  std::vector<uint8_t> plain_;  // buffer used without MIT-SHM
  uint8_t* pixels_ = nullptr;
  int32_t width_ = 0;
  int32_t height_ = 0;
  uint32_t builds_ = 0;
};
