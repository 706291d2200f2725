#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "input/key_codes.h"
#include "platform/x11_input.h"

// One technician input, parsed once from its control message ("mm", "md",
// "mu", "wh", "kd", "ku") and then passed down the filter chain.
struct InputEvent {
  enum class Kind { Move, ButtonDown, ButtonUp, Wheel, KeyDown, KeyUp };
  Kind kind = Kind::Move;
  double x = 0, y = 0;      // the pointer kinds: 0..1 of the shown image
  ScreenPoint point{};      // x, y mapped onto the screen, when `positioned`
  bool positioned = false;  // false for a release the agent makes itself
  int button = 0;           // 0 left, 1 middle, 2 right
  int delta = 0;            // +120 or -120
  KeyCode key{};
  uint8_t xKey = 0;         // the key's X key code; 0 when it has none

  bool IsMouse() const { return kind != Kind::KeyDown && kind != Kind::KeyUp; }
  bool IsRelease() const { return kind == Kind::ButtonUp || kind == Kind::KeyUp; }
};

// Every rule for ignoring an input message, applied before anything is
// looked at or sent: nullopt means the message has no effect at all.
std::optional<InputEvent> ParseInputMessage(std::string_view text);
std::optional<InputEvent> ParseInputJson(const nlohmann::json& message);
