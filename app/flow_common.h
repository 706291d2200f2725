#pragma once
// Small helpers shared by the flows of App.
#include <string>

#include "common/text.h"

namespace app_flow {

inline constexpr int kConsentSeconds = 60;
// How long the technician has to answer the agent's relay key.
inline constexpr int kRelayAnswerMs = 15000;

// Texts typed by the user: white space trimmed at both ends, as agent.ini's.
inline std::string Trim(const std::string& s) { return TrimWhiteSpace(s); }

}  // namespace app_flow
