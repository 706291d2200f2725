// Remote descriptions and candidate lines: parsing never crashes, and what
// parses survives being rebuilt and parsed again.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "rtc/description.hpp"
#include "rtc/sdp.hpp"

// Tries the same bytes in two separate ways, first as a whole session description and then as a
// single candidate line. An std::invalid_argument is the accepted way to refuse either; another
// exception type leaves the function and ends the run, as does a mid or fingerprint that changes
// over the rebuild.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    auto sdp = rtc::impl::ParseSdp(text);
    rtc::impl::LocalSdpParams params;
    params.iceUfrag = sdp.iceUfrag;
    params.icePwd = sdp.icePwd;
    params.fingerprint = sdp.fingerprint;
    params.mid = sdp.mid;
    params.sctpPort = sdp.sctpPort;
    auto again = rtc::impl::ParseSdp(rtc::impl::BuildSdp(params));
    if (again.mid != sdp.mid || again.fingerprint != sdp.fingerprint) __builtin_trap();
    // Each line has its own try, so one refused candidate does not keep the later ones from being
    // parsed.
    for (const auto& line : sdp.candidates) {
      try {
        rtc::impl::ParseCandidate(line);
      } catch (const std::invalid_argument&) {
      }
    }
  } catch (const std::invalid_argument&) {
  }
  try {
    rtc::Candidate candidate(text, "0");
    rtc::impl::ParseCandidate(candidate.candidate());
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
