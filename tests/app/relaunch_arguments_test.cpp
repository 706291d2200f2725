#include <gtest/gtest.h>

#include "app/relaunch_arguments.h"

namespace {

using Args = std::vector<std::string>;

struct Case {
  const char* what;
  std::string clinicId, clinicName, userName, serverUrl;
  bool lanOnly;
  int lanPort;
  Args expected;
};

TEST(RelaunchArguments, OrderAndOmissions) {
  const Case cases[] = {
      {"nothing but the port", "", "", "", "", false, 47800, {"--lan-port", "47800", "--elevated-attempt"}},
      {"valid clinic with name, user, server, LAN-only",
       "C-17",
       "درمانگاه «نمونه»",
       "مریم رضایی",
       "https://support.example:8443",
       true,
       0,
       {"--clinic-id", "C-17", "--clinic-name", "درمانگاه «نمونه»", "--user-name", "مریم رضایی", "--server",
        "https://support.example:8443", "--lan", "--lan-port", "0", "--elevated-attempt"}},
      {"valid clinic without name", "C-9", "", "", "", false, 5000,
       {"--clinic-id", "C-9", "--lan-port", "5000", "--elevated-attempt"}},
      {"invalid clinic id drops its name too", "bad id!", "مرکز", "علی", "", false, 47800,
       {"--user-name", "علی", "--lan-port", "47800", "--elevated-attempt"}},
      {"quotes and spaces stay inside one argument", "C-1", "a \"b\" c\\", "", "", false, -1,
       {"--clinic-id", "C-1", "--clinic-name", "a \"b\" c\\", "--lan-port", "-1", "--elevated-attempt"}},
  };
  for (const Case& c : cases) {
    AgentConfig config;
    config.clinicId = c.clinicId;
    config.clinicName = c.clinicName;
    config.userName = c.userName;
    config.serverUrl = c.serverUrl;
    config.lanOnly = c.lanOnly;
    config.lanPort = c.lanPort;
    // What only shapes this run never passes on.
    config.serverAddress = "https://other.example";
    config.serverPort = "9443";
    EXPECT_EQ(RelaunchArguments(config), c.expected) << c.what;
  }
}

}  // namespace
