// WebSocket URLs come from settings and the command line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/ws_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto url = rtc::impl::ParseWsUrl(std::string_view(reinterpret_cast<const char*>(data), size));
  if (url) {
    // What is accepted must be safe to put in a request line and Host header.
    for (char c : url->target)
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) __builtin_trap();
    for (char c : url->hostHeader)
      if (c == '\r' || c == '\n' || c == ' ' || c == '/') __builtin_trap();
    if (url->port == 0 || url->target.empty() || url->target[0] != '/') __builtin_trap();
  }
  return 0;
}
