#pragma once
#include <string>
#include <string_view>

// Six-digit verification code ("123 456") from the DTLS fingerprints that
// both SDPs announce; the same on both ends whichever SDP is local.
// "------" when fewer than two distinct fingerprints are found.
std::string FingerprintCode(std::string_view localSdp, std::string_view remoteSdp);
