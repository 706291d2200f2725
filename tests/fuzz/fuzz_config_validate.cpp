// Server settings come from agent.ini, the command line and the settings
// page. Validation must never crash, and a usable result never names a
// plain-text server other than this computer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/agent_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Fields separated by NUL: serverUrl, serverAddress, serverPort.
  std::string parts[3];
  for (size_t i = 0, field = 0; i < in.size() && field < 3; ++i) {
    if (in[i] == '\0') {
      ++field;
    } else {
      parts[field] += in[i];
    }
  }
  AgentConfig c;
  c.serverUrl = parts[0];
  c.serverAddress = parts[1];
  c.serverPort = parts[2];
  c.caFile = "";
  std::string error = c.Validate("/nonexistent");
  if (error.empty()) {
    std::string_view ws = c.wsUrl;
    bool secure = ws.substr(0, 6) == "wss://";
    bool local = ws.substr(0, 15) == "ws://localhost/" || ws.substr(0, 15) == "ws://localhost:" ||
                 ws.substr(0, 15) == "ws://127.0.0.1/" || ws.substr(0, 15) == "ws://127.0.0.1:";
    // The scheme is compared ignoring case, so the host keeps its letters.
    std::string lower(ws);
    for (char& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
    local = local || lower.substr(0, 15) == "ws://localhost/" || lower.substr(0, 15) == "ws://localhost:";
    if (!secure && !local) std::abort();
    if (c.caPem.empty() || c.baseUrl.empty()) std::abort();
  } else if (!c.wsUrl.empty() || !c.caPem.empty()) {
    std::abort();
  }
  return 0;
}
