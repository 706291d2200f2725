#include "session/ctrl_router.h"

#include <nlohmann/json.hpp>

#include <array>

using nlohmann::json;

bool IsInputMessage(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kMarkers = {
      R"("t":"mm")", R"("t":"md")", R"("t":"mu")", R"("t":"wh")", R"("t":"kd")", R"("t":"ku")"};
  for (auto marker : kMarkers)
    if (text.find(marker) != std::string_view::npos) return true;
  return false;
}

namespace {

// The parsed object when it is one and its "t" is `kind`.
bool ParseKind(std::string_view text, const char* kind, json& out) {
  out = json::parse(text, nullptr, false, false);
  if (!out.is_object()) return false;
  auto it = out.find("t");
  return it != out.end() && it->is_string() && it->get_ref<const std::string&>() == kind;
}

// Reads an integer member as a 32-bit value (truncating like a C cast).
bool ReadInt(const json& obj, const char* name, int32_t& out) {
  auto it = obj.find(name);
  if (it == obj.end()) return false;
  if (it->is_number_unsigned()) {
    out = static_cast<int32_t>(it->get<uint64_t>());
    return true;
  }
  if (it->is_number_integer()) {
    out = static_cast<int32_t>(it->get<int64_t>());
    return true;
  }
  return false;
}

}  // namespace

CtrlCommand ParseCtrlCommand(std::string_view text) {
  CtrlCommand cmd;
  json j;
  if (text.find(R"("ack")") != std::string_view::npos && ParseKind(text, "ack", j)) {
    auto it = j.find("id");
    if (it != j.end() && it->is_number_unsigned()) {
      cmd.kind = CtrlCommand::Kind::Ack;
      cmd.ackId = static_cast<uint32_t>(it->get<uint64_t>());
      return cmd;
    }
  }
  if (text.find(R"("monitor")") != std::string_view::npos && ParseKind(text, "monitor", j)) {
    int32_t i = 0;
    if (ReadInt(j, "i", i)) {
      cmd.kind = (i >= -1 && i <= 15) ? CtrlCommand::Kind::Monitor : CtrlCommand::Kind::Dropped;
      cmd.monitor = i;
      return cmd;
    }
  }
  if (text.find(R"("quality")") != std::string_view::npos && ParseKind(text, "quality", j)) {
    int32_t q = 0;
    if (ReadInt(j, "q", q)) {
      cmd.kind = (q >= 0 && q <= 2) ? CtrlCommand::Kind::Quality : CtrlCommand::Kind::Dropped;
      cmd.quality = q;
      return cmd;
    }
  }
  if (text.find(R"("clip")") != std::string_view::npos && ParseKind(text, "clip", j)) {
    auto it = j.find("text");
    if (it != j.end() && it->is_string()) {
      cmd.kind = CtrlCommand::Kind::Clip;
      cmd.clipText = it->get<std::string>();
    } else {
      cmd.kind = CtrlCommand::Kind::Dropped;
    }
    return cmd;
  }
  return cmd;
}
