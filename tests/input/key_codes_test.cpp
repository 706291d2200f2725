#include <gtest/gtest.h>

#include <set>
#include <string>

#include "input/key_codes.h"

namespace {

struct NamedKey {
  std::string name;
  uint16_t vk;
  bool extended;
};

// The full key table, written out independently of the implementation.
std::vector<NamedKey> AllKeys() {
  std::vector<NamedKey> keys;
  for (char c = 'A'; c <= 'Z'; ++c) keys.push_back({std::string("Key") + c, static_cast<uint16_t>(c), false});
  for (int d = 0; d <= 9; ++d) keys.push_back({"Digit" + std::to_string(d), static_cast<uint16_t>(48 + d), false});
  for (int d = 0; d <= 9; ++d) keys.push_back({"Numpad" + std::to_string(d), static_cast<uint16_t>(96 + d), false});
  for (int f = 1; f <= 24; ++f) keys.push_back({"F" + std::to_string(f), static_cast<uint16_t>(111 + f), false});
  std::vector<NamedKey> singles = {
      {"Enter", 13, false},        {"NumpadEnter", 13, true},    {"Escape", 27, false},
      {"Backspace", 8, false},     {"Tab", 9, false},            {"Space", 32, false},
      {"Minus", 189, false},       {"Equal", 187, false},        {"BracketLeft", 219, false},
      {"BracketRight", 221, false}, {"Backslash", 220, false},   {"Semicolon", 186, false},
      {"Quote", 222, false},       {"Backquote", 192, false},    {"Comma", 188, false},
      {"Period", 190, false},      {"Slash", 191, false},        {"IntlBackslash", 226, false},
      {"CapsLock", 20, false},     {"ScrollLock", 145, false},   {"NumLock", 144, true},
      {"Pause", 19, false},        {"PrintScreen", 44, true},    {"ShiftLeft", 160, false},
      {"ShiftRight", 161, false},  {"ControlLeft", 162, false},  {"ControlRight", 163, true},
      {"AltLeft", 164, false},     {"AltRight", 165, true},      {"MetaLeft", 91, true},
      {"MetaRight", 92, true},     {"ContextMenu", 93, true},    {"Insert", 45, true},
      {"Delete", 46, true},        {"Home", 36, true},           {"End", 35, true},
      {"PageUp", 33, true},        {"PageDown", 34, true},       {"ArrowUp", 38, true},
      {"ArrowDown", 40, true},     {"ArrowLeft", 37, true},      {"ArrowRight", 39, true},
      {"NumpadDivide", 111, true}, {"NumpadMultiply", 106, false}, {"NumpadSubtract", 109, false},
      {"NumpadAdd", 107, false},   {"NumpadDecimal", 110, false},
  };
  keys.insert(keys.end(), singles.begin(), singles.end());
  return keys;
}

TEST(KeyCodes, EveryNameMapsToItsVirtualKeyAndBack) {
  std::set<uint8_t> xCodes;
  for (const NamedKey& k : AllKeys()) {
    SCOPED_TRACE(k.name);
    auto code = LookupKeyCode(k.name);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(code->virtualKey, k.vk);
    EXPECT_EQ(code->extended, k.extended);
    // Every key has its own physical key on X.
    uint8_t x = XKeyCodeFor(*code);
    EXPECT_GE(x, 8);
    EXPECT_TRUE(xCodes.insert(x).second) << "shared X key code " << int(x);
    EXPECT_EQ(KeyNameForXKeyCode(x), k.name);
    // A keyboard reports the key with its own scan code and flag; the name
    // comes back (the generic modifiers are covered below).
    auto back = KeyCodeName(k.vk, ScanCodeForVirtualKey(k.vk), k.extended);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, k.name);
  }
  EXPECT_EQ(xCodes.size(), 117u);
}

TEST(KeyCodes, NamesAreCaseSensitiveAndWhole) {
  for (const char* name : {"keyq", "KEYQ", "KeyQ ", " KeyQ", "Key", "F25", "F01", "F0", "Digit10", "Numpad", "",
                           "Shift", "Control", "NumpadEnter\n", "Fn"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(LookupKeyCode(name).has_value());
  }
  EXPECT_EQ(LookupKeyCode(std::string_view("KeyQ\0", 5)), std::nullopt);
  EXPECT_EQ(LookupKeyCode("KeyQ"), (KeyCode{81, false}));
  EXPECT_EQ(LookupKeyCode("F24"), (KeyCode{135, false}));
}

TEST(KeyCodes, KeyCodeNameRules) {
  struct Case {
    uint16_t vk;
    uint16_t scan;
    bool extended;
    const char* name;  // nullptr: none
  } cases[] = {
      {13, 0x1C, false, "Enter"},
      {13, 0x1C, true, "NumpadEnter"},
      {16, 0x36, false, "ShiftRight"},
      {16, 0x36, true, "ShiftRight"},
      {16, 0x2A, false, "ShiftLeft"},
      {16, 0, false, "ShiftLeft"},
      {17, 0x1D, false, "ControlLeft"},
      {17, 0x1D, true, "ControlRight"},
      {18, 0x38, false, "AltLeft"},
      {18, 0x38, true, "AltRight"},
      // Number pad with Num Lock off versus the navigation block.
      {12, 0x4C, false, "Numpad5"},
      {33, 0x49, false, "Numpad9"},
      {34, 0x51, false, "Numpad3"},
      {35, 0x4F, false, "Numpad1"},
      {36, 0x47, false, "Numpad7"},
      {37, 0x4B, false, "Numpad4"},
      {38, 0x48, false, "Numpad8"},
      {39, 0x4D, false, "Numpad6"},
      {40, 0x50, false, "Numpad2"},
      {45, 0x52, false, "Numpad0"},
      {46, 0x53, false, "NumpadDecimal"},
      {36, 0x47, true, "Home"},
      {45, 0x52, true, "Insert"},
      {12, 0x4C, true, nullptr},  // Clear has no name of its own
      {160, 0x2A, false, "ShiftLeft"},
      {161, 0x36, false, "ShiftRight"},
      {65, 0x1E, true, "KeyA"},  // the flag matters only where a rule says so
      {0, 0, false, nullptr},
      {255, 0, false, nullptr},
      {256, 0, false, nullptr},
      {0xFFFF, 0, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.vk << "/" << c.scan << "/" << c.extended);
    auto name = KeyCodeName(c.vk, c.scan, c.extended);
    if (c.name) {
      ASSERT_TRUE(name.has_value());
      EXPECT_EQ(*name, c.name);
    } else {
      EXPECT_FALSE(name.has_value());
    }
  }
}

}  // namespace
