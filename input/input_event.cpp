/*
 * Turns a control message into an InputEvent, or into nothing when a member it needs is missing,
 * of the wrong type or out of range. Text first tries the flat parser and falls back to the
 * general one; an already parsed message joins at the fallback's second half. Both routes end in
 * FromMembers, so the same checks apply to either.
 */
#include "input/input_event.h"

#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>

#include "input/flat_json.h"

namespace {

using Kind = InputEvent::Kind;

std::optional<Kind> KindOf(std::string_view t) {
  if (t == "mm") return Kind::Move;
  if (t == "md") return Kind::ButtonDown;
  if (t == "mu") return Kind::ButtonUp;
  if (t == "wh") return Kind::Wheel;
  if (t == "kd") return Kind::KeyDown;
  if (t == "ku") return Kind::KeyUp;
  return std::nullopt;
}

// The members an input message may use.
constexpr std::string_view kMemberNames[] = {"t", "x", "y", "b", "d", "c"};

// A finite JSON number (integer or floating point; booleans are not numbers).
std::optional<double> NumberMember(const FlatObject& message, std::string_view name) {
  const FlatValue* v = message.Find(name);
  if (!v || v->type != FlatValue::Type::kNumber || !std::isfinite(v->number)) return std::nullopt;
  return v->number;
}

std::optional<double> UnitMember(const FlatObject& message, std::string_view name) {
  auto v = NumberMember(message, name);
  if (!v || *v < 0.0 || *v > 1.0) return std::nullopt;
  return v;
}

std::optional<InputEvent> FromMembers(const FlatObject& message) {
  const FlatValue* t = message.Find("t");
  if (!t || t->type != FlatValue::Type::kString) return std::nullopt;
  std::optional<Kind> kind = KindOf(t->text);
  if (!kind) return std::nullopt;

  InputEvent e;
  e.kind = *kind;
  switch (e.kind) {
    case Kind::ButtonDown:
    case Kind::ButtonUp: {
      auto b = NumberMember(message, "b");
      if (!b) return std::nullopt;
      // Fractions are cut toward zero before the range check, so 2.9 counts as button 2 and -0.5
      // as button 0, while 3 and -1 are refused.
      double button = std::trunc(*b);
      if (button < 0 || button > 2) return std::nullopt;
      e.button = static_cast<int>(button);
      // A button event needs a valid position as well, so it goes on to the x and y checks.
      [[fallthrough]];
    }
    case Kind::Move: {
      auto x = UnitMember(message, "x");
      auto y = UnitMember(message, "y");
      if (!x || !y) return std::nullopt;
      e.x = *x;
      e.y = *y;
      e.positioned = true;
      break;
    }
    case Kind::Wheel: {
      auto d = NumberMember(message, "d");
      if (!d) return std::nullopt;
      // Cut toward zero first: 120.7 passes as 120, 119.9 becomes 119 and is refused.
      double delta = std::trunc(*d);
      if (delta != 120 && delta != -120) return std::nullopt;
      e.delta = static_cast<int>(delta);
      break;
    }
    case Kind::KeyDown:
    case Kind::KeyUp: {
      const FlatValue* name = message.Find("c");
      if (!name || name->type != FlatValue::Type::kString) return std::nullopt;
      auto key = LookupKeyCode(name->text);
      if (!key) return std::nullopt;
      e.key = *key;
      // May be 0 for a key without an X key code; the event is still returned.
      e.xKey = XKeyCodeFor(*key);
      break;
    }
  }
  return e;
}

}  // namespace

std::optional<InputEvent> ParseInputMessage(std::string_view text) {
  if (auto flat = ParseFlatObject(text)) return FromMembers(*flat);
  // With exceptions off, malformed text gives a discarded value. That is not an object, so
  // ParseInputJson returns nullopt for it.
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  return ParseInputJson(message);
}

std::optional<InputEvent> ParseInputJson(const nlohmann::json& message) {
  auto members = FlattenMembers(message, kMemberNames, std::size(kMemberNames));
  if (!members) return std::nullopt;
  return FromMembers(*members);
}
