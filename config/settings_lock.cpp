#include "config/settings_lock.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include "config/agent_config.h"
#include "config/profile.h"
#include "common/digest.h"
#include "platform/log.h"

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool VerifySettingsCode(std::string_view prefix, std::string_view expectedDigest,
                        std::string_view code) {
  if (code.empty() || expectedDigest.size() != 64) return false;
  Sha256Digest digest{};
  if (!Sha256({prefix, code}, digest)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned diff = 0;
  for (size_t i = 0; i < 32; ++i) {
    diff |= static_cast<unsigned char>(expectedDigest[2 * i] | 0x20) ^
            static_cast<unsigned char>(kHex[digest[i] >> 4]);
    diff |= static_cast<unsigned char>(expectedDigest[2 * i + 1] | 0x20) ^
            static_cast<unsigned char>(kHex[digest[i] & 15]);
  }
  return diff == 0;
}

bool IsValidSettingsLockProvision(const SettingsLockProvision& p) {
  if (p.prefix.size() != 18 || p.digest.size() != 64) return false;
  for (char c : p.prefix)
    if (c < 0x20 || c > 0x7e) return false;
  for (char c : p.digest)
    if (!IsHex(c)) return false;
  return true;
}

std::optional<SettingsLockProvision> ReadSettingsLockProvision(const std::string& iniPath) {
  auto prefix = ReadProfileString(iniPath, "Agent", "SettingsHashPrefix");
  auto digest = ReadProfileString(iniPath, "Agent", "SettingsHash");
  if (!prefix && !digest) return std::nullopt;
  SettingsLockProvision p{prefix.value_or(""), digest.value_or("")};
  if (!IsValidSettingsLockProvision(p)) {
    WriteLog("settings: security code provisioning in " + iniPath + " is invalid; settings stay locked");
    return std::nullopt;
  }
  return p;
}

std::optional<SettingsLockProvision> ReadProgramSettingsLockProvision() {
  return ReadSettingsLockProvision(ProgramConfigPath());
}

std::optional<DevelopmentSettingsCode> MakeDevelopmentSettingsCode() {
  unsigned char bytes[8 + 9];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  DevelopmentSettingsCode dev;
  // 256 is not a multiple of 10: draw again rather than favour small digits.
  for (size_t i = 0; dev.code.size() < 8;) {
    if (i == 8) {
      if (RAND_bytes(bytes, 8) != 1) return std::nullopt;
      i = 0;
    }
    unsigned char b = bytes[i++];
    if (b < 250) dev.code.push_back(static_cast<char>('0' + b % 10));
  }
  for (size_t i = 8; i < sizeof bytes; ++i) {
    dev.provision.prefix.push_back(kHex[bytes[i] >> 4]);
    dev.provision.prefix.push_back(kHex[bytes[i] & 15]);
  }
  Sha256Digest digest{};
  if (!Sha256({dev.provision.prefix, dev.code}, digest)) return std::nullopt;
  for (unsigned char b : digest) {
    dev.provision.digest.push_back(kHex[b >> 4]);
    dev.provision.digest.push_back(kHex[b & 15]);
  }
  return dev;
}
