// Server and peer texts as the agent reads them: a server message, a
// control-channel message, a pair of SDPs for the verification code and the
// commitments and nonces behind it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "session/ctrl_router.h"
#include "common/fingerprint_code.h"
#include "session/ice_url.h"
#include "session/relay_crypto.h"
#include "signaling/signal_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  nlohmann::json message = nlohmann::json::parse(text, nullptr, false, false);
  if (message.is_object()) {
    ConnectRequest req = ParseConnectRequest(message);
    for (const auto& spec : req.iceServers)
      for (const auto& url : spec.urls) {
        try {
          ParseIceUrl(url, spec);
        } catch (const std::exception&) {
        }
      }
    FormatConnectionCode(ReadString(message, "code"));
  }

  IsInputMessage(text);
  ParseCtrlCommand(text);

  size_t split = text.find('\0');
  if (split == std::string_view::npos) split = size / 2;
  FingerprintCode(text.substr(0, split), text.substr(split));
  // The commitments and nonces of both paths, as a peer or the server sends them.
  const std::string_view first = text.substr(0, split), rest = text.substr(split);
  CodeCommitMatches(first, rest);
  RelayKeyMatchesCommit(first, rest);
  CommittedCode(first, rest, first, rest);
  return 0;
}
