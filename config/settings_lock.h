#pragma once
// The security code that guards the connection settings. The code is checked
// against a SHA-256 digest of a fixed prefix followed by the code; both are
// deployment values, never taken from the user's own settings file.
#include <optional>
#include <string>
#include <string_view>

struct SettingsLockProvision {
  std::string prefix;  // 18 printable ASCII characters
  std::string digest;  // 64 hexadecimal characters, either case
};

// True when `code` (UTF-8) hashes, behind `prefix`, to `expectedDigest`.
// An empty code, a digest that is not 64 characters long or a hashing
// failure is a wrong code. All 64 characters are compared before deciding.
bool VerifySettingsCode(std::string_view prefix, std::string_view expectedDigest,
                        std::string_view code);

// Validates a provision: the prefix must be 18 printable ASCII characters and
// the digest 64 hexadecimal characters.
bool IsValidSettingsLockProvision(const SettingsLockProvision& provision);

// Reads "SettingsHashPrefix" and "SettingsHash" from section "Agent" of the
// given agent.ini. Empty when either is missing or invalid.
std::optional<SettingsLockProvision> ReadSettingsLockProvision(const std::string& iniPath);

// The same from the agent.ini beside the executable, the only copy that is
// not the user's to edit.
std::optional<SettingsLockProvision> ReadProgramSettingsLockProvision();

// A development build's settings code when the program's agent.ini
// provisions none: eight random digits for this run only, never stored.
struct DevelopmentSettingsCode {
  std::string code;
  SettingsLockProvision provision;
};
std::optional<DevelopmentSettingsCode> MakeDevelopmentSettingsCode();
