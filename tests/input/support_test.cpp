// The admin-window notice, its rate gate and the /proc process table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "input/admin_notice.h"
#include "platform/window_level.h"

namespace {

TEST(AdminNotice, MessageAndLogLine) {
  struct Case {
    bool elevated, admin;
    const char* message;
    const char* log;
  } cases[] = {
      {false, false, R"({"code":"admin-window","elevated":false,"system":false,"t":"notice"})",
       "input to a higher-level window blocked (agent not elevated)"},
      {false, true, R"({"code":"admin-window","elevated":false,"system":false,"t":"notice"})",
       "input to a higher-level window blocked (agent not elevated)"},
      {true, true, R"({"code":"admin-window","elevated":true,"system":true,"t":"notice"})",
       "input to a higher-level window blocked (agent elevated, admin on: SYSTEM-level window)"},
      {true, false, R"({"code":"admin-window","elevated":true,"system":false,"t":"notice"})",
       "input to a higher-level window blocked (agent elevated, admin off)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AdminWindowNoticeMessage(c.elevated, c.admin), c.message);
    EXPECT_EQ(AdminWindowNoticeLogLine(c.elevated, c.admin), c.log);
  }
}

TEST(AdminNotice, OneNoticePerFiveSeconds) {
  AdminNoticeGate gate;
  EXPECT_TRUE(gate.Admit(0));  // the first always goes out
  EXPECT_FALSE(gate.Admit(1));
  EXPECT_FALSE(gate.Admit(4999));
  EXPECT_TRUE(gate.Admit(5000));
  EXPECT_FALSE(gate.Admit(9999));  // suppressed ones do not move the window
  EXPECT_TRUE(gate.Admit(10000));
}

TEST(ProcessTable, ReadsProc) {
  auto table = MakeSystemProcessTable();
  int self = static_cast<int>(getpid());
  EXPECT_EQ(table->OwnPid(), self);
  EXPECT_EQ(table->EffectiveUid(self), geteuid());
  EXPECT_EQ(table->ImageName(self), "input_support_test");
  EXPECT_EQ(DescribeProcess(*table, self), "input_support_test");

  // A pid that cannot exist (above the kernel's limit).
  constexpr int kGone = 0x7ffffff0;
  EXPECT_FALSE(table->EffectiveUid(kGone).has_value());
  EXPECT_EQ(DescribeProcess(*table, kGone), "pid 2147483632");
  EXPECT_EQ(ProcessLevel(*table, kGone, kLevelUser), kLevelUnknown);
  EXPECT_EQ(ProcessLevel(*table, 0, kLevelUser), kLevelNone);
  EXPECT_EQ(ProcessLevel(*table, self, kLevelUser), kLevelUser);
  EXPECT_EQ(DescribeProcess(*table, 0), "pid 0");
}

}  // namespace
