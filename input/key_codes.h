#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

// Keys travel as physical key names ("KeyA", "ShiftLeft", ...), never as
// characters, so the layout of the computer that replays them decides what
// they type. Names map to virtual-key codes with an extended flag; the
// injector then goes virtual key -> keyboard scan code -> X key code.

struct KeyCode {
  uint16_t virtualKey = 0;
  bool extended = false;
  bool operator==(const KeyCode&) const = default;
};

// The key for a name (case-sensitive, whole name), or nullopt.
std::optional<KeyCode> LookupKeyCode(std::string_view name);

// The name for a key message: virtual key, scan code and extended flag as a
// keyboard reports them. nullopt when the key has no name.
std::optional<std::string_view> KeyCodeName(uint16_t virtualKey, uint16_t scanCode, bool extended);

// Scan code of a virtual key on a standard PC keyboard, without the E0
// prefix (as the left-hand key for codes that do not tell the sides apart);
// 0 for a virtual key outside the table.
uint16_t ScanCodeForVirtualKey(uint16_t virtualKey);

// X key code that a scan code (with its extended flag) has on an evdev
// keyboard, the standard X keyboard; 0 when the key has none.
uint8_t XKeyCodeForScanCode(uint16_t scanCode, bool extended);

// X key code for a key: the two steps above together.
uint8_t XKeyCodeFor(KeyCode key);

// The name of the key that an X key code belongs to, for describing local
// key presses (the X key code is the native scan code of a key event).
std::optional<std::string_view> KeyNameForXKeyCode(uint8_t xKeyCode);
