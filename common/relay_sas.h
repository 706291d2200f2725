#pragma once
// The relay's key texts and six-digit code as the agent, the console and the
// server's record all compute them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/digest.h"

constexpr size_t kRelayPublicKeySize = 65;  // uncompressed P-256 point

// A public key's text: canonical Base64 of an uncompressed point, at most
// 256 characters. False for anything else.
bool DecodeRelayKeyText(std::string_view text, uint8_t (&out)[kRelayPublicKeySize]);
// SHA-256 of the agent's key, then the technician's.
bool RelayTranscript(const uint8_t* agentKey, const uint8_t* techKey, Sha256Digest& out);
// "123 456" from the transcript; empty when hashing fails.
std::string RelaySasCode(const Sha256Digest& transcript);
// From the two key texts; empty when either is not a key.
std::string RelaySas(std::string_view agentKeyText, std::string_view techKeyText);
