// Data channel control messages from the peer.
#include <cstddef>
#include <cstdint>

#include "rtc/dcep.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = rtc::impl::ParseDcep(reinterpret_cast<const std::byte*>(data), size);
  if (message && message->type == rtc::impl::DcepType::Open) {
    // An Open message must survive being rebuilt and parsed again with the same label and
    // protocol. A failed second parse traps before its result is dereferenced.
    auto bytes = rtc::impl::BuildDcepOpen(message->open);
    auto again = rtc::impl::ParseDcep(bytes.data(), bytes.size());
    if (!again || again->open.label != message->open.label || again->open.protocol != message->open.protocol)
      __builtin_trap();
  }
  return 0;
}
