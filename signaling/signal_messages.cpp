/*
 * Builds the agent's outgoing JSON messages and reads the server's incoming ones. The builders
 * only fill in members; json keeps those sorted by name, so the order of assignment does not
 * affect the wire text. The readers are lenient: a missing member or one of the wrong type becomes
 * an empty or false value instead of an exception, because the input comes from the network. The
 * connection code is also grouped here for display.
 */
#include "signaling/signal_messages.h"

using nlohmann::json;

namespace {

// Writes all three flags at the top level of the message, false ones included.
void AddPerms(json& j, const SignalPerms& perms) {
  j["mouse"] = perms.mouse;
  j["keyboard"] = perms.keyboard;
  j["admin"] = perms.admin;
}

}  // namespace

json HelloMessage(const HelloInfo& info, const SignalPerms& perms) {
  json j = {{"type", "hello"},
            {"clinicId", info.clinicId},
            {"clinicName", info.clinicName},
            {"machineName", info.machineName},
            {"windowsUser", info.windowsUser},
            {"agentVersion", kAgentVersion}};
  if (!info.userName.empty()) j["userName"] = info.userName;
  if (!info.computerSecret.empty()) j["computerSecret"] = info.computerSecret;
  AddPerms(j, perms);
  return j;
}

json NewCodeMessage() { return {{"type", "new-code"}}; }

json RequestMessage(const std::string& problem, const SignalPerms& perms) {
  json j = {{"type", "request"}, {"problem", problem}};
  AddPerms(j, perms);
  return j;
}

json ConsentAcceptMessage(const SignalPerms& perms) {
  json j = {{"type", "consent"}, {"accepted", true}};
  AddPerms(j, perms);
  return j;
}

json ConsentDenyMessage(bool timedOut) {
  json j = {{"type", "consent"}, {"accepted", false}};
  // Only a timeout carries a reason; a denial by the user is told by its absence.
  if (timedOut) j["reason"] = "timeout";
  return j;
}

json OfferMessage(const std::string& sdp, const std::string& commit) {
  json j = {{"type", "offer"}, {"sdp", sdp}};
  if (!commit.empty()) j["commit"] = commit;
  return j;
}

json RevealMessage(const std::string& nonce) { return {{"type", "reveal"}, {"nonce", nonce}}; }

// The line index is fixed at 0, so mid alone tells the media section.
json IceMessage(const std::string& candidate, const std::string& mid) {
  return {{"type", "ice"}, {"candidate", candidate}, {"sdpMid", mid}, {"sdpMLineIndex", 0}};
}

json RelayCommitMessage(const std::string& commit) { return {{"type", "relay-key"}, {"commit", commit}}; }

// Shares its type with the commitment message; the receiver tells them apart by "key" or "commit".
json RelayKeyMessage(const std::string& key) { return {{"type", "relay-key"}, {"key", key}}; }

json EndMessage(const std::string& reason) {
  json j = {{"type", "end"}};
  if (!reason.empty()) j["reason"] = reason;
  return j;
}

std::string ReadString(const json& message, const char* key) {
  auto it = message.find(key);
  // The type test must precede get<std::string>(), which throws on any other type.
  if (it == message.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::vector<IceServerSpec> ParseIceServers(const json& message) {
  std::vector<IceServerSpec> list;
  auto servers = message.find("iceServers");
  if (servers != message.end() && servers->is_array()) {
    for (const auto& s : *servers) {
      IceServerSpec spec;
      if (s.is_object()) {
        auto urls = s.find("urls");
        if (urls != s.end() && urls->is_array())
          for (const auto& u : *urls)
            if (u.is_string()) spec.urls.push_back(u.get<std::string>());
        spec.username = ReadString(s, "username");
        spec.credential = ReadString(s, "credential");
      }
      // Pushed even for a non-object entry, so the list keeps the length and order of the array.
      list.push_back(std::move(spec));
    }
  }
  return list;
}

ConnectRequest ParseConnectRequest(const json& message) {
  ConnectRequest req;
  req.technician = ReadString(message, "technician");
  auto no = message.find("requestNo");
  if (no != message.end()) {
    // Unsigned is tested first because is_number_integer() also accepts it, and
    // 18446744073709551615 read as int64_t would become -1. 31 gives "31", -7 gives "-7", and 31.5
    // leaves the text empty.
    if (no->is_number_unsigned())
      req.requestNo = std::to_string(no->get<uint64_t>());
    else if (no->is_number_integer())
      req.requestNo = std::to_string(no->get<int64_t>());
  }
  req.iceServers = ParseIceServers(message);
  auto at = message.find("iceServersAtConsent");
  req.iceServersAtConsent = at != message.end() && at->is_boolean() && at->get<bool>();
  return req;
}

namespace {

// Splits UTF-8 text into characters and counts them in UTF-16 units, the
// way the window measures the code.
std::vector<std::string> SplitCharacters(const std::string& text, size_t& utf16Units) {
  std::vector<std::string> chars;
  utf16Units = 0;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The top bits of the lead byte give the length: 0xD9 >> 5 is 6, so two bytes; 0xF0 >> 3 is
    // 30, so four. A stray continuation byte counts as one character.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is taken byte by byte, so joining the pieces gives
    // back the input.
    if (i + len > text.size()) len = 1;
    chars.push_back(text.substr(i, len));
    // A four-byte character is a surrogate pair in UTF-16.
    utf16Units += len == 4 ? 2 : 1;
    i += len;
  }
  return chars;
}

}  // namespace

std::string FormatConnectionCode(const std::string& code) {
  size_t units = 0;
  auto chars = SplitCharacters(code, units);
  // Both counts must be nine: eight characters with one emoji make nine units but are left
  // ungrouped.
  if (units != 9 || chars.size() != 9) return code;
  std::string out;
  for (size_t i = 0; i < chars.size(); ++i) {
    if (i == 3 || i == 6) out += ' ';
    out += chars[i];
  }
  return out;
}
