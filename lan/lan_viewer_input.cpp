// What the technician does in the viewer's window: pointer, keys, the
// clipboard, the toolbar and the files sent.
#include <algorithm>
#include <filesystem>

#include "common/utf8.h"
#include "input/key_codes.h"
#include "lan/lan_viewer.h"
#include "lan/viewer_texts.h"
#include "transfer/file_transfer.h"

namespace t = viewer_text;
using json = nlohmann::json;

void LanViewer::MouseMove(int x, int y) {
  // While a button is down the toolbar is left alone, so a drag begun on the picture carries on
  // across it. Otherwise a move over the toolbar only updates the highlighted item.
  if (pressedButtons == 0) {
    const int item = HitTest(Toolbar(), x, y);
    if (item != hotItem) {
      hotItem = item;
      if (window) window->RepaintToolbar();
    }
    if (y < kToolbarHeight) return;
  }
  if (!allowMouse) return;
  if (x == lastMouseX && y == lastMouseY) return;
  lastMouseX = x;
  lastMouseY = y;
  auto point = MapPoint(Picture(), x, y);
  if (!point) return;
  SendCtrl({{"t", "mm"}, {"x", point->first}, {"y", point->second}});
}

void LanViewer::MouseLeave() {
  if (hotItem == -1) return;
  hotItem = -1;
  if (window) window->RepaintToolbar();
}

void LanViewer::MouseButton(int b, bool down, int x, int y) {
  // With no button held on the picture, presses and releases over the toolbar stay local: they are
  // not counted in pressedButtons and nothing about them goes to the agent as a mouse message.
  if (pressedButtons == 0 && y < kToolbarHeight) {
    if (b == 0 && down) {
      const int hit = HitTest(Toolbar(), x, y);
      if (hit != -1) ToolbarCommand(hit);
    }
    return;
  }
  if (!allowMouse) return;
  auto point = MapPoint(Picture(), x, y);
  if (!point) return;
  if (down) {
    // The grab spans all held buttons: left and then right down count 1 and 2 with one grab, and
    // only the release that brings the count to 0 ends it.
    if (pressedButtons++ == 0 && window) window->GrabMouse();
    if (window) window->GiveFocusBack();
  } else if (pressedButtons > 0) {
    if (--pressedButtons == 0 && window) window->ReleaseMouse();
  }
  SendCtrl({{"t", down ? "md" : "mu"}, {"b", b}, {"x", point->first}, {"y", point->second}});
}

void LanViewer::Wheel(int delta) {
  if (!allowMouse) return;
  const int d = delta > 0 ? 120 : -120;
  // Whole notches go out one message each: 360 gives three of 120, while -30 still gives one of
  // -120.
  const int n = std::max(std::abs(delta) / 120, 1);
  for (int i = 0; i < n; ++i) SendCtrl({{"t", "wh"}, {"d", d}});
}

bool LanViewer::Key(uint8_t xKeyCode, bool down) {
  if (!allowKeyboard) return false;
  std::optional<std::string_view> name = KeyNameForXKeyCode(xKeyCode);
  if (!name) return true;  // swallowed
  const std::string code(*name);
  if (down) {
    const bool ctrl = heldKeys.count("ControlLeft") || heldKeys.count("ControlRight");
    const bool shift = heldKeys.count("ShiftLeft") || heldKeys.count("ShiftRight");
    // The text goes first, so the paste the key makes over there finds it.
    if ((ctrl && code == "KeyV") || (shift && code == "Insert")) {
      std::string clip;
      if (options.readClipboard)
        clip = options.readClipboard().value_or(std::string());
      else if (window)
        clip = window->ReadClipboardText();
      if (!clip.empty() && Utf16Length(clip) <= kMaxClipUnits) SendClip(clip);
    }
    // Being a set, it keeps one entry however often key repeat sends "kd", and ReleaseHeldKeys
    // then sends a single "ku".
    heldKeys.insert(code);
  } else {
    heldKeys.erase(code);
  }
  SendCtrl({{"t", down ? "kd" : "ku"}, {"c", code}});
  return true;
}

void LanViewer::ReleaseHeldKeys() {
  for (const auto& code : heldKeys) SendCtrl({{"t", "ku"}, {"c", code}});
  heldKeys.clear();
}

void LanViewer::SendChord(const std::vector<std::string>& codes) {
  if (!allowKeyboard || codes.empty()) return;
  for (const auto& c : codes) SendCtrl({{"t", "kd"}, {"c", c}});
  // Released in reverse order: ControlLeft, ShiftLeft, Escape go down, then Escape, ShiftLeft,
  // ControlLeft come up. The chord releases its own keys, so they are not entered in heldKeys.
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) SendCtrl({{"t", "ku"}, {"c", *it}});
}

void LanViewer::SendClip(const std::string& text) {
  // lastSentClip holds the text last sent or received, so this stops an echo between the two
  // clipboards and spares sending the same text again on each paste.
  if (!allowKeyboard || text == lastSentClip) return;
  lastSentClip = text;
  SendCtrl({{"t", "clip"}, {"text", text}});
}

void LanViewer::ChooseMonitor(int monitor) { SendCtrl({{"t", "monitor"}, {"i", monitor}}); }

void LanViewer::ToolbarCommand(int id) {
  if (id >= kToolAllMonitors && id <= kToolAllMonitors + 16) {
    ChooseMonitor(id - 101);
  } else if (id == kToolTaskManager) {
    SendChord({"ControlLeft", "ShiftLeft", "Escape"});
  } else if (id == kToolWin) {
    SendChord({"MetaLeft"});
  } else if (id == kToolAltTab) {
    SendChord({"AltLeft", "Tab"});
  } else if (id == kToolEnd) {
    Disconnect();
    return;
  } else if (id == kToolSendFile) {
    if (!window || !allowKeyboard || !fileTransfer) return;
    window->ChooseFiles(t::kChooseFiles);
    // The focus is not handed back yet, because the dialog needs it; FilesChosen does that once
    // files are chosen.
    return;
  } else if (id >= kToolQuality && id <= kToolQuality + 2) {
    SetRememberedQuality(id - kToolQuality);
    SendCtrl({{"t", "quality"}, {"q", RememberedQuality()}});
    if (window) window->RepaintToolbar();
  } else {
    return;
  }
  if (window) window->GiveFocusBack();
}

void LanViewer::FilesChosen(const std::vector<std::string>& paths) {
  if (finished) return;
  SendFiles(paths);
  if (window) window->GiveFocusBack();
}

void LanViewer::SendFiles(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  if (!fileTransfer) {
    SetOverlay(t::kNoFileChannel, true);
    return;
  }
  if (!allowKeyboard) {
    SetOverlay(t::kNoKeyboard, true);
    return;
  }
  for (const auto& path : paths) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    // Paths that cannot be read or do not exist are passed over silently, and a folder only sets
    // the overlay; the other files in the list are still sent.
    if (ec || !std::filesystem::exists(st)) continue;
    if (std::filesystem::is_directory(st)) {
      SetOverlay(t::kFolder, true);
      continue;
    }
    fileTransfer->SendFile(path);
  }
}
