#pragma once
#include <string>
#include <vector>

#include "config/agent_config.h"

// The command line of the elevated copy, one argument each: the clinic (its
// name only with a valid id), the user name, the run's server URL, LAN-only,
// the LAN port, and the marker of an elevated attempt. Switches that only
// shape this run (no single instance, forced relay, server address and port)
// stay behind.
std::vector<std::string> RelaunchArguments(const AgentConfig& config);
