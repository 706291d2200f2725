#pragma once
// The JSON messages exchanged with the support server over "/ws/agent".
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "session/ice_server_spec.h"
#include "platform/version.h"

constexpr const char* kAgentVersion = kProgramVersion;

// The permissions reported with "hello", "request" and "consent".
struct SignalPerms {
  bool mouse = false;
  bool keyboard = false;
  bool admin = false;
};

struct HelloInfo {
  std::string clinicId;
  std::string clinicName;
  std::string machineName;
  std::string windowsUser;
  std::string userName;  // left out of the message when empty
  std::string computerSecret;  // left out when empty
};

nlohmann::json HelloMessage(const HelloInfo& info, const SignalPerms& perms);
nlohmann::json NewCodeMessage();
nlohmann::json RequestMessage(const std::string& problem, const SignalPerms& perms);
nlohmann::json ConsentAcceptMessage(const SignalPerms& perms);
nlohmann::json ConsentDenyMessage(bool timedOut);
// "offer", with the commitment to the code nonce in "commit" when there is one.
nlohmann::json OfferMessage(const std::string& sdp, const std::string& commit = {});
// "reveal": the code nonce, once the technician's answer is applied.
nlohmann::json RevealMessage(const std::string& nonce);
nlohmann::json IceMessage(const std::string& candidate, const std::string& mid);
// The relay's opening "relay-key" carries only the commitment to the key;
// the key itself follows the technician's.
nlohmann::json RelayCommitMessage(const std::string& commit);
nlohmann::json RelayKeyMessage(const std::string& key);
// "end", with "reason" only when one is given.
nlohmann::json EndMessage(const std::string& reason = {});

// Member `key` when it is a string, else "".
std::string ReadString(const nlohmann::json& message, const char* key);

struct ConnectRequest {
  std::string technician;
  std::string requestNo;  // decimal text; empty when missing or not an integer
  std::vector<IceServerSpec> iceServers;
  // The server sends the session's ICE servers (with TURN) in "ice-servers"
  // after the consent: start the peer connection only then.
  bool iceServersAtConsent = false;
};
ConnectRequest ParseConnectRequest(const nlohmann::json& message);
// Member "iceServers" of a message; malformed entries give empty specs.
std::vector<IceServerSpec> ParseIceServers(const nlohmann::json& message);

// A code of exactly nine characters as three groups of three separated by
// spaces; any other code unchanged.
std::string FormatConnectionCode(const std::string& code);
