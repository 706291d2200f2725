#pragma once
// The LAN viewer window's geometry, toolbar and title, as pure functions of
// the viewer's state, so that drawing, hit-testing and input mapping agree.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

inline constexpr int kToolbarHeight = 38;

struct ViewerRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool Empty() const { return right <= left || bottom <= top; }
  bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  bool operator==(const ViewerRect&) const = default;
};

// Where the remote screen (w x h; 0 when none yet) is drawn in a client area
// of cw x ch: under the toolbar, scaled down to fit with its aspect ratio,
// never enlarged, centred. The whole client area without a picture.
ViewerRect PictureRect(int cw, int ch, int w, int h);

// A client point as fractions 0..1 of the picture, clamped to its edges;
// nullopt when the picture is at most one pixel wide or high. x and y are
// taken as signed 16-bit values, as a window message carries them.
std::optional<std::pair<double, double>> MapPoint(const ViewerRect& picture, int x, int y);

enum ToolbarId : int {
  kToolAllMonitors = 100,  // 101.. monitor k = id - 101
  kToolTaskManager = 200,
  kToolWin = 201,
  kToolAltTab = 202,
  kToolEnd = 203,
  kToolSendFile = 204,
  kToolQuality = 300,  // 300..302
};

struct ToolbarItem {
  ViewerRect rect;
  int id = 0;
  std::string label;
  bool checked = false;
  bool accent = false;
  bool enabled = true;
};

struct ToolbarState {
  int monitorCount = 1;
  int monitorIndex = 0;  // -1: all monitors
  bool allowKeyboard = true;
  bool filesReady = false;  // the file channel is there
  int quality = 1;
};

std::vector<ToolbarItem> ToolbarItems(int cw, const ToolbarState& state);
// Id of the first enabled item under the point, -1 when none (or below the bar).
int HitTest(const std::vector<ToolbarItem>& items, int x, int y);
// The strip left for the overlay text; empty when too narrow for it.
ViewerRect OverlayRect(const std::vector<ToolbarItem>& items, int cw);

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
Rgb ButtonFill(const ToolbarItem& item, int hotItem);
Rgb ButtonLabel(const ToolbarItem& item);

namespace viewer_colour {
inline constexpr Rgb kSurround{30, 30, 34};
inline constexpr Rgb kNoPictureText{220, 220, 220};
inline constexpr Rgb kToolbar{30, 63, 119};
inline constexpr Rgb kOverlay{255, 255, 255};
inline constexpr Rgb kOverlayError{255, 150, 150};
}  // namespace viewer_colour

struct TitleState {
  std::string target;
  std::string securityCode;
  bool allowMouse = true;
  bool allowKeyboard = true;
  bool adminNotice = false;
  bool adminNoticeSystem = false;
  int monitorCount = 1;
  int monitorIndex = 0;
};
std::string ViewerTitle(const TitleState& state);

// What the monitor menu lists: (label, monitor index or -1 for all, checked),
// in menu order; empty with fewer than two monitors.
struct MonitorMenuEntry {
  std::string label;
  int monitor = 0;
  bool checked = false;
};
std::vector<MonitorMenuEntry> MonitorMenu(int monitorCount, int monitorIndex);

// A LAN address as typed: host and port.
struct LanAddress {
  std::string host;
  uint16_t port = 0;
};
// Trimmed text; "host" or "host:port" (one colon only: several colons are an
// IPv6 address with the default port). nullopt when the host or port is not
// acceptable.
std::optional<LanAddress> ParseLanAddress(const std::string& text, int defaultPort);
// ws://host:port/lan, the host in brackets when it contains a colon.
std::string LanUrl(const std::string& host, uint16_t port);
