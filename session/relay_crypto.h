#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/relay_sas.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

enum class RelayRole { Agent, Technician };

// Key agreement and frame cipher of the relay: an ephemeral P-256 ECDH
// exchange, one AES-256-GCM key per direction from HKDF-SHA256 over the
// shared secret salted with the transcript hash, and a six-digit SAS.
//
// Frames are the ciphertext of (channel byte, payload) followed by the
// 16-byte tag; the 12-byte nonce is four zero bytes and the direction's
// frame counter in big-endian order, never sent. Not internally locked:
// the owner serialises sealing, and separately opening; the two directions
// share no state once keys are derived.
class RelayCrypto {
 public:
  static constexpr size_t kPublicKeySize = kRelayPublicKeySize;
  static constexpr size_t kTagSize = 16;
  static constexpr size_t kFrameOverhead = 1 + kTagSize;

  RelayCrypto();
  ~RelayCrypto();
  RelayCrypto(const RelayCrypto&) = delete;
  RelayCrypto& operator=(const RelayCrypto&) = delete;

  // Forgets all keys and state and makes a fresh key pair.
  bool GenerateKeyPair();
  // Own public key (uncompressed point) in Base64, 88 characters; empty
  // without a key pair.
  std::string PublicKeyText() const;
  // What the agent sends before its key: Base64 of SHA-256 over the label
  // "Tandriel relay commit" and the 65-byte key. Empty without a key pair.
  std::string CommitmentText() const;
  // Agrees keys with the peer's key text. Fails without a key pair, once
  // keys exist, or for any malformed or invalid peer key.
  bool DeriveKeys(std::string_view peerKeyText, RelayRole role);
  bool Ready() const { return ready.load(); }
  // "123 456" once ready, else empty.
  std::string Sas() const { return sas; }

  // Encrypts (channel, payload) into `frame` (resized to payload + 17). The
  // send counter advances whether or not sealing succeeds.
  bool Seal(uint8_t channel, std::span<const std::byte> payload, std::vector<std::byte>& frame);
  // Decrypts and authenticates one frame; the receive counter advances only
  // on success. A frame shorter than 17 bytes never opens.
  bool Open(std::span<const std::byte> frame, uint8_t& channel, std::vector<std::byte>& payload);

  // Test seams: key both directions directly, and start the counters
  // anywhere (to cross 2^32 without sealing four billion frames).
  bool SetKeysForTesting(std::span<const uint8_t, 32> sendKey, std::span<const uint8_t, 32> receiveKey);
  void SetCountersForTesting(uint64_t send, uint64_t receive);

 private:
  void Reset();

  EVP_PKEY* keyPair = nullptr;
  uint8_t ownPublic[kPublicKeySize] = {};
  EVP_CIPHER_CTX* sendCipher = nullptr;
  EVP_CIPHER_CTX* receiveCipher = nullptr;
  uint64_t sendCounter = 0;
  uint64_t receiveCounter = 0;
  std::atomic<bool> ready{false};
  std::string sas;
};

// The commitment to a key text ("" for a malformed key), and whether a
// revealed key text opens a commitment text (compared in constant time).
std::string RelayKeyCommitText(std::string_view keyText);
bool RelayKeyMatchesCommit(std::string_view commitText, std::string_view keyText);

// HKDF-SHA256 (extract and expand) into `out`.
bool HkdfSha256(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::string_view info,
                std::span<uint8_t> out);
