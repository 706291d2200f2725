#pragma once
// Small helpers shared by the flows of App.
#include <string>

namespace app_flow {

inline constexpr int kConsentSeconds = 60;
inline constexpr int kRelayFallbackMs = 6000;

// Texts typed by the user: white space trimmed at both ends.
inline std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace app_flow
