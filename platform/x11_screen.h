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

// Parts of the capture buffer that may differ from the previous capture,
// in buffer coordinates. Rectangles that come from the server's damage
// reports are aligned to kChangeGrain pixels from the buffer's origin.
struct CaptureChanges {
  static constexpr int32_t kChangeGrain = 16;
  bool full = true;                // anything may differ
  std::vector<MonitorRect> rects;  // otherwise only these (maybe none)
  bool Nothing() const { return !full && rects.empty(); }
};

struct CaptureOptions {
  // Copy only what XDamage reports as changed; false (or a server without
  // XDamage): every capture copies and reports the whole rectangle.
  bool useDamage = true;
  // With damage: the whole rectangle is still copied and reported this
  // often, for servers and drivers that miss damage.
  uint32_t fullCheckMs = 3000;
};

// Captures a rectangle of the root window into a reused BGRA buffer (stride
// width * 4) with the pointer's image blended in. Used on one thread only.
// With XDamage, a capture while nothing was drawn and the pointer stayed
// where it was sends no request to the server and reports no change.
class ScreenCapturer {
 public:
  explicit ScreenCapturer(CaptureOptions options = {});
  ~ScreenCapturer();
  ScreenCapturer(const ScreenCapturer&) = delete;
  ScreenCapturer& operator=(const ScreenCapturer&) = delete;

  // True when the buffer now holds the contents of rect. Failures (empty
  // rectangle, no display, rectangle outside the root window, a server
  // error) give false and leave the surface for the next attempt, which
  // then copies the whole rectangle.
  bool Capture(const MonitorRect& rect);
  void Release();

  // What the last successful Capture changed.
  const CaptureChanges& Changes() const { return changes_; }
  bool TracksDamage() const;
  // Waits up to ms (less when the next whole copy is due sooner) until the
  // server reports something or wakeFd (an eventfd, or -1) becomes
  // readable; returns at once when something is already pending. Sends no
  // request. False without a display.
  bool WaitForChange(uint32_t ms, int wakeFd);
  // Forgets the damage reported so far without copying it: what a server
  // that misses damage would leave behind (for tests).
  void DropDamage();

  const uint8_t* Pixels() const { return pixels_; }
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  int32_t Stride() const { return width_ * 4; }
  // How often the surface has been (re)built; lets callers see a rebuild.
  uint32_t SurfaceBuilds() const { return builds_; }
  bool UsesSharedMemory() const { return shm_ != nullptr; }
  // Requests that copied pixels from the server so far (whole or part).
  uint64_t CopyRequests() const { return copies_; }

 private:
  struct Shm;
  struct CursorState;  // the pointer overlay (linux/x11_cursor.h)
  bool Rebuild(int32_t w, int32_t h);
  bool CopyWhole(const MonitorRect& rect);
  bool CopyPart(const MonitorRect& rect, const MonitorRect& part);

  CaptureOptions options_;
  Shm* shm_ = nullptr;          // MIT-SHM segment and image, when available
  Shm* scratch_ = nullptr;      // segment for parts, copied into the buffer
  std::vector<uint8_t> plain_;  // buffer used without MIT-SHM
  uint8_t* pixels_ = nullptr;
  int32_t width_ = 0;
  int32_t height_ = 0;
  uint32_t builds_ = 0;
  uint64_t copies_ = 0;
  CaptureChanges changes_;
  MonitorRect rect_;        // what the buffer holds
  bool valid_ = false;      // the buffer holds all of rect_
  uint64_t lastWholeMs_ = 0;
  std::vector<uint8_t> mask_;  // damaged grains
  CursorState* cursor_ = nullptr;
};
