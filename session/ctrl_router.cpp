#include "session/ctrl_router.h"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <optional>

using nlohmann::json;

bool IsInputMessage(std::string_view text) {
  // One pass over the text: every marker is `"t":"` and a kind of two
  // letters with its closing quote.
  static constexpr std::string_view kPrefix = R"("t":")";
  static constexpr std::array<std::string_view, 6> kKinds = {"mm", "md", "mu", "wh", "kd", "ku"};
  for (size_t at = text.find(kPrefix); at != std::string_view::npos; at = text.find(kPrefix, at + 1)) {
    const std::string_view rest = text.substr(at + kPrefix.size());
    if (rest.size() < 3 || rest[2] != '"') continue;
    for (auto kind : kKinds)
      if (rest.substr(0, 2) == kind) return true;
  }
  return false;
}

namespace {

// The text parsed on first use; every test reads the same result.
class LazyParse {
 public:
  explicit LazyParse(std::string_view t) : text(t) {}
  // The object when it is one and its "t" is `kind`, else null.
  const json* OfKind(const char* kind) {
    if (!parsed) parsed = json::parse(text, nullptr, false, false);
    if (!parsed->is_object()) return nullptr;
    auto it = parsed->find("t");
    if (it == parsed->end() || !it->is_string() || it->get_ref<const std::string&>() != kind) return nullptr;
    return &*parsed;
  }

 private:
  std::string_view text;
  std::optional<json> parsed;
};

bool Has(std::string_view text, std::string_view marker) { return text.find(marker) != std::string_view::npos; }

enum class Field { Mistyped, OutOfRange, Ok };

// An integer member, signed or unsigned, checked against [lo, hi] as a whole
// number: values beyond 32 bits are out of range rather than wrapped.
Field ReadRanged(const json& obj, const char* name, int64_t lo, int64_t hi, int32_t& out) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_number_integer()) return Field::Mistyped;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(hi)) return Field::OutOfRange;
  const int64_t v = it->get<int64_t>();
  if (v < lo || v > hi) return Field::OutOfRange;
  out = static_cast<int32_t>(v);
  return Field::Ok;
}

}  // namespace

CtrlCommand ParseCtrlCommand(std::string_view text) {
  CtrlCommand cmd;
  LazyParse parse(text);
  if (Has(text, R"("ack")")) {
    if (const json* j = parse.OfKind("ack")) {
      auto it = j->find("id");
      if (it != j->end() && it->is_number_unsigned()) {
        const uint64_t id = it->get<uint64_t>();
        if (id > std::numeric_limits<uint32_t>::max()) {
          cmd.kind = CtrlCommand::Kind::Dropped;
          return cmd;
        }
        cmd.kind = CtrlCommand::Kind::Ack;
        cmd.ackId = static_cast<uint32_t>(id);
        return cmd;
      }
    }
  }
  if (Has(text, R"("monitor")")) {
    if (const json* j = parse.OfKind("monitor")) {
      if (Field f = ReadRanged(*j, "i", -1, 15, cmd.monitor); f != Field::Mistyped) {
        cmd.kind = f == Field::Ok ? CtrlCommand::Kind::Monitor : CtrlCommand::Kind::Dropped;
        return cmd;
      }
    }
  }
  if (Has(text, R"("quality")")) {
    if (const json* j = parse.OfKind("quality")) {
      if (Field f = ReadRanged(*j, "q", 0, 2, cmd.quality); f != Field::Mistyped) {
        cmd.kind = f == Field::Ok ? CtrlCommand::Kind::Quality : CtrlCommand::Kind::Dropped;
        return cmd;
      }
    }
  }
  if (Has(text, R"("clip")")) {
    if (const json* j = parse.OfKind("clip")) {
      auto it = j->find("text");
      if (it != j->end() && it->is_string()) {
        cmd.kind = CtrlCommand::Kind::Clip;
        cmd.clipText = it->get<std::string>();
      } else {
        cmd.kind = CtrlCommand::Kind::Dropped;
      }
      return cmd;
    }
  }
  return cmd;
}

void CtrlRouter::Route(std::string_view text) const {
  if (IsInputMessage(text)) {
    if (to.input && to.input(text) && to.inputHeldBack) to.inputHeldBack();
    return;
  }
  CtrlCommand cmd = ParseCtrlCommand(text);
  switch (cmd.kind) {
    case CtrlCommand::Kind::Ack:
      if (to.ack) to.ack(cmd.ackId);
      break;
    case CtrlCommand::Kind::Monitor:
      if (to.monitor) to.monitor(cmd.monitor);
      break;
    case CtrlCommand::Kind::Quality:
      if (to.quality) to.quality(cmd.quality);
      break;
    case CtrlCommand::Kind::Clip:
      if (to.clip) to.clip(std::move(cmd.clipText));
      break;
    case CtrlCommand::Kind::None:
    case CtrlCommand::Kind::Dropped:
      break;
  }
}
