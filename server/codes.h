#pragma once
// Connection codes (nine digits) and their passwords (six characters), both
// from the secure generator. A code is held by one agent at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct CodePair {
  std::string code;
  std::string password;
};

class CodeBook {
 public:
  static constexpr const char* kPasswordAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
  // A fresh pair for `owner`, or nullopt when the generator fails.
  std::optional<CodePair> Allocate(uint64_t owner);
  void Release(const std::string& code);
  // The owner of a live code.
  std::optional<uint64_t> Owner(const std::string& code) const;
  size_t Size() const { return owners.size(); }

 private:
  std::unordered_map<std::string, uint64_t> owners;
};

// Spaces and dashes a person may type between the groups are dropped;
// anything but nine digits then is not a code.
std::optional<std::string> NormaliseCode(const std::string& typed);

struct IceServerEntry {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// coturn's REST-API credentials: username "expiry:name", credential
// base64(HMAC-SHA1(secret, username)).
IceServerEntry TurnCredentials(const std::vector<std::string>& urls, const std::string& secret,
                               const std::string& name, int64_t expiresAt);
