/*
 * Translates between physical key names, virtual keys, set-1 scan codes and X key codes. One
 * constant table holds the keys, and the first lookup builds indexes from it by name, by virtual
 * key and by X key code. The way to an X key code goes from virtual key to scan code through an
 * index, then to the X code by fixed rules in XKeyCodeForScanCode. The way back from an X key code
 * is a single index lookup. Unknown keys come out as nullopt or 0, depending on the function.
 */
#include "input/key_codes.h"

#include <array>
#include <string>
#include <unordered_map>

namespace {

// One physical key. The pair of scanCode and extended tells keys apart where the scan code alone
// does not: 0x1C is Enter without the flag and NumpadEnter with it.
struct KeyEntry {
  std::string_view name;
  uint16_t virtualKey;
  bool extended;
  uint16_t scanCode;  // set-1 make code without the E0 prefix
};

// The one key table. Scan codes are those of a US PC keyboard: the same
// physical key has the same code in every layout.
constexpr KeyEntry kKeys[] = {
    {"KeyA", 65, false, 0x1E}, {"KeyB", 66, false, 0x30}, {"KeyC", 67, false, 0x2E},
    {"KeyD", 68, false, 0x20}, {"KeyE", 69, false, 0x12}, {"KeyF", 70, false, 0x21},
    {"KeyG", 71, false, 0x22}, {"KeyH", 72, false, 0x23}, {"KeyI", 73, false, 0x17},
    {"KeyJ", 74, false, 0x24}, {"KeyK", 75, false, 0x25}, {"KeyL", 76, false, 0x26},
    {"KeyM", 77, false, 0x32}, {"KeyN", 78, false, 0x31}, {"KeyO", 79, false, 0x18},
    {"KeyP", 80, false, 0x19}, {"KeyQ", 81, false, 0x10}, {"KeyR", 82, false, 0x13},
    {"KeyS", 83, false, 0x1F}, {"KeyT", 84, false, 0x14}, {"KeyU", 85, false, 0x16},
    {"KeyV", 86, false, 0x2F}, {"KeyW", 87, false, 0x11}, {"KeyX", 88, false, 0x2D},
    {"KeyY", 89, false, 0x15}, {"KeyZ", 90, false, 0x2C},

    {"Digit0", 48, false, 0x0B}, {"Digit1", 49, false, 0x02}, {"Digit2", 50, false, 0x03},
    {"Digit3", 51, false, 0x04}, {"Digit4", 52, false, 0x05}, {"Digit5", 53, false, 0x06},
    {"Digit6", 54, false, 0x07}, {"Digit7", 55, false, 0x08}, {"Digit8", 56, false, 0x09},
    {"Digit9", 57, false, 0x0A},

    {"Numpad0", 96, false, 0x52}, {"Numpad1", 97, false, 0x4F}, {"Numpad2", 98, false, 0x50},
    {"Numpad3", 99, false, 0x51}, {"Numpad4", 100, false, 0x4B}, {"Numpad5", 101, false, 0x4C},
    {"Numpad6", 102, false, 0x4D}, {"Numpad7", 103, false, 0x47}, {"Numpad8", 104, false, 0x48},
    {"Numpad9", 105, false, 0x49},

    {"F1", 112, false, 0x3B}, {"F2", 113, false, 0x3C}, {"F3", 114, false, 0x3D},
    {"F4", 115, false, 0x3E}, {"F5", 116, false, 0x3F}, {"F6", 117, false, 0x40},
    {"F7", 118, false, 0x41}, {"F8", 119, false, 0x42}, {"F9", 120, false, 0x43},
    {"F10", 121, false, 0x44}, {"F11", 122, false, 0x57}, {"F12", 123, false, 0x58},
    {"F13", 124, false, 0x64}, {"F14", 125, false, 0x65}, {"F15", 126, false, 0x66},
    {"F16", 127, false, 0x67}, {"F17", 128, false, 0x68}, {"F18", 129, false, 0x69},
    {"F19", 130, false, 0x6A}, {"F20", 131, false, 0x6B}, {"F21", 132, false, 0x6C},
    {"F22", 133, false, 0x6D}, {"F23", 134, false, 0x6E}, {"F24", 135, false, 0x76},

    {"Enter", 13, false, 0x1C},
    {"NumpadEnter", 13, true, 0x1C},
    {"Escape", 27, false, 0x01},
    {"Backspace", 8, false, 0x0E},
    {"Tab", 9, false, 0x0F},
    {"Space", 32, false, 0x39},
    {"Minus", 189, false, 0x0C},
    {"Equal", 187, false, 0x0D},
    {"BracketLeft", 219, false, 0x1A},
    {"BracketRight", 221, false, 0x1B},
    {"Backslash", 220, false, 0x2B},
    {"Semicolon", 186, false, 0x27},
    {"Quote", 222, false, 0x28},
    {"Backquote", 192, false, 0x29},
    {"Comma", 188, false, 0x33},
    {"Period", 190, false, 0x34},
    {"Slash", 191, false, 0x35},
    {"IntlBackslash", 226, false, 0x56},
    {"CapsLock", 20, false, 0x3A},
    {"ScrollLock", 145, false, 0x46},
    {"NumLock", 144, true, 0x45},
    // Pause reaches applications as 0x45 without the extended bit, and
    // Num Lock as 0x45 with it.
    {"Pause", 19, false, 0x45},
    // Print Screen's code is its Alt+Print (SysRq) code.
    {"PrintScreen", 44, true, 0x54},
    {"ShiftLeft", 160, false, 0x2A},
    {"ShiftRight", 161, false, 0x36},
    {"ControlLeft", 162, false, 0x1D},
    {"ControlRight", 163, true, 0x1D},
    {"AltLeft", 164, false, 0x38},
    {"AltRight", 165, true, 0x38},
    {"MetaLeft", 91, true, 0x5B},
    {"MetaRight", 92, true, 0x5C},
    {"ContextMenu", 93, true, 0x5D},
    {"Insert", 45, true, 0x52},
    {"Delete", 46, true, 0x53},
    {"Home", 36, true, 0x47},
    {"End", 35, true, 0x4F},
    {"PageUp", 33, true, 0x49},
    {"PageDown", 34, true, 0x51},
    {"ArrowUp", 38, true, 0x48},
    {"ArrowDown", 40, true, 0x50},
    {"ArrowLeft", 37, true, 0x4B},
    {"ArrowRight", 39, true, 0x4D},
    {"NumpadDivide", 111, true, 0x35},
    {"NumpadMultiply", 106, false, 0x37},
    {"NumpadSubtract", 109, false, 0x4A},
    {"NumpadAdd", 107, false, 0x4E},
    {"NumpadDecimal", 110, false, 0x53},
};

// Adding or removing a key means changing this number as well.
static_assert(std::size(kKeys) == 117);

// Indexes over kKeys. The names are views of string literals, which live as long as the program,
// so lookups can hand them out freely.
struct Tables {
  std::unordered_map<std::string_view, KeyCode> byName;
  std::array<std::string_view, 256> byVirtualKey{};  // empty: no name
  std::array<uint16_t, 256> scanByVirtualKey{};
  std::array<std::string_view, 256> byXKeyCode{};
};

const Tables& GetTables() {
  // Function-local static: built once, thread-safe, read-only afterwards.
  static const Tables tables = [] {
    Tables t;
    t.byName.reserve(std::size(kKeys));
    for (const KeyEntry& k : kKeys) {
      t.byName.emplace(k.name, KeyCode{k.virtualKey, k.extended});
      if (k.virtualKey < 256) {
        // Virtual key 13 names "Enter"; the extended form is found by rule.
        if (k.name != "NumpadEnter") t.byVirtualKey[k.virtualKey] = k.name;
        // The first entry with a virtual key wins. Only 13 occurs twice, for Enter and
        // NumpadEnter, and both have scan code 0x1C.
        if (t.scanByVirtualKey[k.virtualKey] == 0) t.scanByVirtualKey[k.virtualKey] = k.scanCode;
      }
      // Calls the rule-based function directly. XKeyCodeFor would come back into GetTables through
      // ScanCodeForVirtualKey while the static is still being initialised, which is undefined
      // behaviour.
      uint8_t x = XKeyCodeForScanCode(k.scanCode, k.extended);
      if (x != 0) t.byXKeyCode[x] = k.name;
    }
    return t;
  }();
  return tables;
}

}  // namespace

std::optional<KeyCode> LookupKeyCode(std::string_view name) {
  const auto& m = GetTables().byName;
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> KeyCodeName(uint16_t virtualKey, uint16_t scanCode, bool extended) {
  // Virtual keys 16, 17 and 18 do not say which side was pressed. Both Shift keys lack the
  // extended bit, so the scan code decides, and anything but 0x36 counts as left. Control and Alt
  // are told apart by the extended bit.
  switch (virtualKey) {
    case 13: return extended ? "NumpadEnter" : "Enter";
    case 16: return scanCode == 0x36 ? "ShiftRight" : "ShiftLeft";
    case 17: return extended ? "ControlRight" : "ControlLeft";
    case 18: return extended ? "AltRight" : "AltLeft";
    default: break;
  }
  // Virtual key 36 without the bit is therefore Numpad7; with it, the lookup below finds Home.
  // These cases must come before the table, which knows only the navigation names for such codes.
  if (!extended) {
    // The number pad with Num Lock off reports navigation keys; only the
    // separate navigation block sets the extended bit.
    switch (virtualKey) {
      case 12: return "Numpad5";
      case 33: return "Numpad9";
      case 34: return "Numpad3";
      case 35: return "Numpad1";
      case 36: return "Numpad7";
      case 37: return "Numpad4";
      case 38: return "Numpad8";
      case 39: return "Numpad6";
      case 40: return "Numpad2";
      case 45: return "Numpad0";
      case 46: return "NumpadDecimal";
      default: break;
    }
  }
  // Keeps the index inside the 256 entries; a gap in the table is caught by the empty name below.
  if (virtualKey >= 256) return std::nullopt;
  std::string_view name = GetTables().byVirtualKey[virtualKey];
  if (name.empty()) return std::nullopt;
  return name;
}

// The result does not carry the extended flag, so callers must pass that on themselves: 13 gives
// 0x1C for either Enter key.
uint16_t ScanCodeForVirtualKey(uint16_t virtualKey) {
  if (virtualKey >= 256) return 0;
  return GetTables().scanByVirtualKey[virtualKey];
}

uint8_t XKeyCodeForScanCode(uint16_t scanCode, bool extended) {
  // X key codes are Linux input event codes + 8. The main block's event
  // codes equal the set-1 scan codes; the E0 keys and F13 and above differ.
  if (extended) {
    // An extended code not listed here ends at 0 and never reaches the plain rules, which would
    // give it the X code of a different key.
    switch (scanCode) {
      case 0x1C: return 104;  // KP_Enter
      case 0x1D: return 105;  // Control_R
      case 0x35: return 106;  // KP_Divide
      case 0x37: return 107;  // Print
      case 0x38: return 108;  // Alt_R
      case 0x45: return 77;   // Num_Lock
      case 0x47: return 110;  // Home
      case 0x48: return 111;  // Up
      case 0x49: return 112;  // Prior
      case 0x4B: return 113;  // Left
      case 0x4D: return 114;  // Right
      case 0x4F: return 115;  // End
      case 0x50: return 116;  // Down
      case 0x51: return 117;  // Next
      case 0x52: return 118;  // Insert
      case 0x53: return 119;  // Delete
      case 0x54: return 107;  // Print (SysRq code)
      case 0x5B: return 133;  // Super_L
      case 0x5C: return 134;  // Super_R
      case 0x5D: return 135;  // Menu
      default: return 0;
    }
  }
  // These must be tested before the range rule, since 0x45 and 0x54 also lie inside it. By that
  // rule 0x45 would become 77, which is Num Lock's code, instead of 127.
  switch (scanCode) {
    case 0x45: return 127;  // Pause
    case 0x54: return 107;  // SysRq
    case 0x64: return 191;  // F13 ... F23
    case 0x65: return 192;
    case 0x66: return 193;
    case 0x67: return 194;
    case 0x68: return 195;
    case 0x69: return 196;
    case 0x6A: return 197;
    case 0x6B: return 198;
    case 0x6C: return 199;
    case 0x6D: return 200;
    case 0x6E: return 201;
    case 0x76: return 202;  // F24
    default: break;
  }
  // For example 0x1E (KeyA) is 30 and gives 38, and 0x58 (F12) is 88 and gives 96, so the sum fits
  // in eight bits. Scan code 0, which stands for no key, falls through to 0.
  if (scanCode >= 0x01 && scanCode <= 0x58) return static_cast<uint8_t>(scanCode + 8);
  return 0;
}

// For NumpadEnter, virtual key 13 gives scan code 0x1C, and with the extended flag that becomes
// 104; plain Enter takes the same scan code to 28 + 8 = 36. An unknown virtual key gives scan code
// 0 and so X key code 0.
uint8_t XKeyCodeFor(KeyCode key) {
  return XKeyCodeForScanCode(ScanCodeForVirtualKey(key.virtualKey), key.extended);
}

std::optional<std::string_view> KeyNameForXKeyCode(uint8_t xKeyCode) {
  // An eight-bit index cannot run past the 256 entries, so no range check is needed; 104 finds
  // NumpadEnter.
  std::string_view name = GetTables().byXKeyCode[xKeyCode];
  if (name.empty()) return std::nullopt;
  return name;
}
