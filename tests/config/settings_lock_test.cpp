/*
 * Checks the settings lock from three sides: a code is tested against a digest of prefix plus
 * code, the prefix and digest are read back from an ini file, and a generated development code is
 * tried on its own lock. The fixed digests tie the first two to known results. The ini test builds
 * its file up step by step, so its writes and reads must stay in order.
 */
#include "config/settings_lock.h"

#include <gtest/gtest.h>

#include <cctype>
#include <unistd.h>
#include <filesystem>
#include <string>

#include "config/profile.h"

namespace {

constexpr const char* kPrefix = "RAVO-SETTINGS-v1::";  // 18 characters
// SHA-256 of kPrefix followed by "2468", and by "رمز۱۲".
constexpr const char* kDigest = "acf3be85445e6ac5794f3e4fce126fa4150ed49b59505bbf365d665c0c58c139";
constexpr const char* kDigestPersian = "a3a2a41c04312c3ee36a5c9d5c2f70c014a1a3a12e439ce1f658995bf055cce3";

std::string Upper(std::string s) {
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(SettingsLock, VerifiesAgainstDigestOfPrefixAndCode) {
  const std::string digest = kDigest;
  std::string lastWrong = digest;
  // Changes only the last of the 64 digits, here '9' to '0', so a comparison that stopped early
  // would wrongly pass.
  lastWrong[63] = lastWrong[63] == '0' ? '1' : '0';
  struct Case {
    std::string digest, code;
    bool ok;
  } cases[] = {
      {digest, "2468", true},
      {Upper(digest), "2468", true},  // the configured side is compared case-insensitively
      {digest, "2469", false},
      {digest, "", false},
      {digest, "2468 ", false},
      {lastWrong, "2468", false},
      {digest.substr(0, 63), "2468", false},
      {digest + "0", "2468", false},
      {"", "2468", false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifySettingsCode(kPrefix, c.digest, c.code), c.ok) << c.code << " " << c.digest;
  // The prefix takes part in the hash.
  EXPECT_FALSE(VerifySettingsCode("RAVO-SETTINGS-v2::", digest, "2468"));
}

TEST(SettingsLock, VerifiesUtf8Codes) {
  // Five characters but ten bytes in UTF-8, the digits being Persian rather than ASCII.
  const std::string code = "رمز۱۲";
  EXPECT_TRUE(VerifySettingsCode(kPrefix, kDigestPersian, code));
}

TEST(SettingsLock, ProvisionIsReadFromIniAndValidated) {
  const auto dir = std::filesystem::temp_directory_path() / ("ravo-lock-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string ini = (dir / "agent.ini").string();
  const std::string digest = kDigest;

  // Only the folder exists so far; the first write below creates the file.
  EXPECT_FALSE(ReadSettingsLockProvision(ini).has_value()) << "missing file";

  ASSERT_TRUE(WriteProfileString(ini, "Agent", "ServerAddress", "example.org"));
  EXPECT_FALSE(ReadSettingsLockProvision(ini).has_value()) << "nothing provisioned";

  ASSERT_TRUE(WriteProfileString(ini, "Agent", "SettingsHashPrefix", kPrefix));
  EXPECT_FALSE(ReadSettingsLockProvision(ini).has_value()) << "prefix without digest";

  ASSERT_TRUE(WriteProfileString(ini, "Agent", "SettingsHash", digest));
  auto p = ReadSettingsLockProvision(ini);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->prefix, kPrefix);
  EXPECT_TRUE(VerifySettingsCode(p->prefix, p->digest, "2468"));

  // Each value breaks one rule: a 5-character prefix, one of 19, a digest of 63 digits, and one of
  // 64 whose first is not hexadecimal.
  struct Bad {
    const char* key;
    std::string value;
  } bad[] = {
      {"SettingsHashPrefix", "short"},
      {"SettingsHashPrefix", "RAVO-SETTINGS-v1::x"},
      {"SettingsHash", digest.substr(1)},
      {"SettingsHash", "g" + digest.substr(1)},
  };
  for (const auto& b : bad) {
    // Both good values are restored first, so a rejection can only come from the one key
    // overwritten next.
    ASSERT_TRUE(WriteProfileString(ini, "Agent", "SettingsHashPrefix", kPrefix));
    ASSERT_TRUE(WriteProfileString(ini, "Agent", "SettingsHash", digest));
    ASSERT_TRUE(WriteProfileString(ini, "Agent", b.key, b.value));
    EXPECT_FALSE(ReadSettingsLockProvision(ini).has_value()) << b.key << "=" << b.value;
  }
  std::filesystem::remove_all(dir);
}

TEST(SettingsLock, DevelopmentCodeOpensOnlyItsOwnLock) {
  auto a = MakeDevelopmentSettingsCode(), b = MakeDevelopmentSettingsCode();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->code.size(), 8u);
  EXPECT_EQ(a->code.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_TRUE(IsValidSettingsLockProvision(a->provision));
  EXPECT_TRUE(VerifySettingsCode(a->provision.prefix, a->provision.digest, a->code));
  // Each run its own: another run's code and prefix do not open it.
  EXPECT_NE(a->provision.prefix, b->provision.prefix);
  // Two random codes may coincide, and an equal code would rightly verify, hence the condition.
  if (a->code != b->code) EXPECT_FALSE(VerifySettingsCode(a->provision.prefix, a->provision.digest, b->code));
}

}  // namespace
