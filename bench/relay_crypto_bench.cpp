// Sealing plus opening of 64 KiB relay frames against a bare AES-256-GCM
// encrypt and decrypt loop over the same sizes, in the same run.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "session/relay_crypto.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPayload = 65536;

double RelayLoop(int frames) {
  RelayCrypto agent, tech;
  if (!agent.GenerateKeyPair() || !tech.GenerateKeyPair() ||
      !agent.DeriveKeys(tech.PublicKeyText(), RelayRole::Agent) ||
      !tech.DeriveKeys(agent.PublicKeyText(), RelayRole::Technician))
    std::abort();
  std::vector<std::byte> payload(kPayload, std::byte{0x5a}), frame, opened;
  uint8_t channel;
  auto t0 = Clock::now();
  for (int i = 0; i < frames; ++i) {
    if (!agent.Seal(1, payload, frame) || !tech.Open(frame, channel, opened)) std::abort();
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double BareLoop(int frames) {
  unsigned char key[32] = {1}, iv[12] = {};
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(enc, EVP_aes_256_gcm(), key, nullptr, nullptr);
  EVP_DecryptInit_ex2(dec, EVP_aes_256_gcm(), key, nullptr, nullptr);
  std::vector<unsigned char> plain(kPayload + 1, 0x5a), sealed(kPayload + 17), opened(kPayload + 1);
  int len;
  auto t0 = Clock::now();
  for (int i = 0; i < frames; ++i) {
    iv[11] = static_cast<unsigned char>(i);
    iv[10] = static_cast<unsigned char>(i >> 8);
    bool ok = EVP_EncryptInit_ex2(enc, nullptr, nullptr, iv, nullptr) == 1 &&
              EVP_EncryptUpdate(enc, sealed.data(), &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(enc, sealed.data() + plain.size(), &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + plain.size()) == 1 &&
              EVP_DecryptInit_ex2(dec, nullptr, nullptr, iv, nullptr) == 1 &&
              EVP_DecryptUpdate(dec, opened.data(), &len, sealed.data(), static_cast<int>(plain.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + plain.size()) == 1 &&
              EVP_DecryptFinal_ex(dec, opened.data(), &len) == 1;
    if (!ok) std::abort();
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  double relay = 1e9, bare = 1e9;
  for (int i = 0; i < rounds; ++i) {
    bare = std::min(bare, BareLoop(frames));
    relay = std::min(relay, RelayLoop(frames));
  }
  double mib = static_cast<double>(frames) * kPayload / (1 << 20);
  std::printf("frames            %d x 64 KiB, best of %d\n", frames, rounds);
  std::printf("bare AES-256-GCM  %8.1f MiB/s (seal + open)\n", mib / bare);
  std::printf("relay frames      %8.1f MiB/s (seal + open)\n", mib / relay);
  std::printf("ratio             %8.3f (goal >= 0.9)\n", bare / relay);
  return 0;
}
