#pragma once
#include <optional>
#include <string>
#include <vector>

#include "rtc/configuration.hpp"
#include "session/ice_server_spec.h"

// One "stun:" or "turn:" URL of `spec` as an ICE server, or nullopt when the
// URL names nothing we can use (turns, TURN over TCP, TURN without a user
// name, unknown schemes, an empty host). Throws std::invalid_argument or
// std::out_of_range when the port is not a number.
std::optional<rtc::IceServer> ParseIceUrl(const std::string& url, const IceServerSpec& spec);

// Every usable server of the list, in order; bad URLs are logged and skipped.
std::vector<rtc::IceServer> BuildIceServers(const std::vector<IceServerSpec>& specs);
