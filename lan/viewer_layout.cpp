#include "lan/viewer_layout.h"

#include <algorithm>
#include <cstdint>

#include "lan/viewer_texts.h"
#include "common/text.h"

namespace t = viewer_text;

ViewerRect PictureRect(int cw, int ch, int w, int h) {
  cw = std::max(cw, 0);
  ch = std::max(ch, 0);
  if (w <= 0 || h <= 0) return {0, 0, cw, ch};
  const int bar = std::min(ch, kToolbarHeight);
  const int64_t aw = cw, ah = ch - bar;
  int64_t hp = aw * h / w, wp = aw;
  if (ah < hp) {
    hp = ah;
    wp = ah * w / h;
  }
  if (w < wp && h < hp) {
    wp = w;
    hp = h;
  }
  ViewerRect r;
  r.left = static_cast<int>((aw - wp) / 2);
  r.top = bar + static_cast<int>((ah - hp) / 2);
  r.right = r.left + static_cast<int>(wp);
  r.bottom = r.top + static_cast<int>(hp);
  return r;
}

std::optional<std::pair<double, double>> MapPoint(const ViewerRect& p, int x, int y) {
  const int width = p.Width(), height = p.Height();
  if (width <= 1 || height <= 1) return std::nullopt;
  const double sx = static_cast<int16_t>(x), sy = static_cast<int16_t>(y);
  const double fx = (sx - p.left) / (width - 1), fy = (sy - p.top) / (height - 1);
  return std::make_pair(std::clamp(fx, 0.0, 1.0), std::clamp(fy, 0.0, 1.0));
}

std::vector<ToolbarItem> ToolbarItems(int cw, const ToolbarState& s) {
  std::vector<ToolbarItem> items;
  int x = 10;
  auto add = [&](int w, int id, std::string label, bool checked, bool enabled) {
    items.push_back({{x, 6, x + w, 32}, id, std::move(label), checked, false, enabled});
    x += w + 6;
  };
  if (s.monitorCount > 1) {
    const int n = std::min(s.monitorCount, 16);
    for (int k = 1; k <= n; ++k) add(34, kToolAllMonitors + k, std::to_string(k), k == s.monitorIndex + 1, true);
    add(52, kToolAllMonitors, t::kAll, s.monitorIndex == -1, true);
    x += 14;
  }
  add(196, kToolTaskManager, t::kTaskManager, false, s.allowKeyboard);
  add(54, kToolWin, t::kWin, false, s.allowKeyboard);
  add(74, kToolAltTab, t::kAltTab, false, s.allowKeyboard);
  x += 14;
  add(84, kToolSendFile, t::kSendFile, false, s.allowKeyboard && s.filesReady);
  x += 14;
  add(84, kToolQuality + 0, t::kQualityLow, s.quality == 0, true);
  add(52, kToolQuality + 1, t::kQualityMedium, s.quality == 1, true);
  add(46, kToolQuality + 2, t::kQualityHigh, s.quality == 2, true);
  if (x < cw - 114) items.push_back({{cw - 114, 6, cw - 10, 32}, kToolEnd, t::kEnd, false, true, true});
  return items;
}

int HitTest(const std::vector<ToolbarItem>& items, int x, int y) {
  if (y >= kToolbarHeight) return -1;
  for (const auto& item : items)
    if (item.enabled && item.rect.Contains(x, y)) return item.id;
  return -1;
}

ViewerRect OverlayRect(const std::vector<ToolbarItem>& items, int cw) {
  int left = 0, right = cw - 10;
  for (const auto& item : items) {
    if (item.id == kToolEnd)
      right = item.rect.left - 10;
    else
      left = std::max(left, item.rect.right + 10);
  }
  if (right - left < 41) return {};
  return {left, 0, right, kToolbarHeight};
}

Rgb ButtonFill(const ToolbarItem& item, int hotItem) {
  const bool hot = item.enabled && item.id == hotItem;
  if (item.accent) return hot ? Rgb{225, 60, 60} : Rgb{200, 40, 40};
  if (item.checked) return hot ? Rgb{255, 190, 60} : Rgb{251, 173, 26};
  return hot ? Rgb{72, 110, 178} : Rgb{52, 88, 150};
}

Rgb ButtonLabel(const ToolbarItem& item) {
  if (!item.enabled) return {140, 155, 185};
  if (item.checked && !item.accent) return {30, 30, 30};
  return {255, 255, 255};
}

std::string ViewerTitle(const TitleState& s) {
  std::string title = t::kTitlePrefix + s.target;
  // Isolated left to right, as the agent's banner shows it: "318 504" must
  // not read as "504 318" inside the right-to-left title.
  if (!s.securityCode.empty()) title += t::kTitleCode + ("\u2066" + s.securityCode + "\u2069");
  if (!s.allowMouse && !s.allowKeyboard) title += t::kTitleViewOnly;
  if (s.adminNotice) title += s.adminNoticeSystem ? t::kTitleSystemWindow : t::kTitleAdminWindow;
  if (s.monitorCount > 1) {
    if (s.monitorIndex == -1)
      title += t::kTitleAllMonitors;
    else
      title += t::kTitleMonitor + std::to_string(s.monitorIndex + 1) + t::kTitleOf + std::to_string(s.monitorCount);
  }
  return title;
}

std::vector<MonitorMenuEntry> MonitorMenu(int count, int index) {
  std::vector<MonitorMenuEntry> menu;
  if (count < 2) return menu;
  for (int k = 0; k < count && k < 16; ++k)
    menu.push_back({t::kMenuMonitor + std::to_string(k + 1) + (k == 0 ? t::kMenuPrimary : ""), k, k == index});
  menu.push_back({t::kMenuAllMonitors, -1, index == -1});
  return menu;
}

namespace {

// As the C library reads a number: white space, a sign, then the digits as
// far as they go; 0 without digits. Saturates far above any port.
long ReadPort(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = std::min<long>(v * 10 + (s[i] - '0'), 1000000);
  return negative ? -v : v;
}

bool HostCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
         c == ':';
}

}  // namespace

std::optional<LanAddress> ParseLanAddress(const std::string& raw, int defaultPort) {
  const std::string text = TrimWhiteSpace(raw);
  std::string host = text;
  long port = defaultPort >= 1 ? defaultPort : 47800;
  const size_t first = text.find(':');
  if (first != std::string::npos && first == text.rfind(':')) {
    host = text.substr(0, first);
    port = ReadPort(text.substr(first + 1));
  }
  if (host.empty() || host.size() > 63 || !std::all_of(host.begin(), host.end(), HostCharacter)) return std::nullopt;
  if (port < 1 || port > 65535) return std::nullopt;
  return LanAddress{host, static_cast<uint16_t>(port)};
}

std::string LanUrl(const std::string& host, uint16_t port) {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "ws://" + h + ":" + std::to_string(port) + "/lan";
}
