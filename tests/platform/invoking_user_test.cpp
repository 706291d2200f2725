#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/invoking_user.h"

namespace {

// Only a root process honours PKEXEC_UID, and only for a plain other user.
TEST(InvokingUser, PkexecUidRule) {
  struct Case {
    const char* value;
    bool acceptedByRoot;
  } const cases[] = {{"1000", true}, {"65534", true}, {"0", false},  {"", false},     {nullptr, false},
                     {"12x", false}, {"-5", false},   {"+5", false}, {" 5", false},   {"99999999999999999999", false}};
  const bool root = ::getuid() == 0 && ::geteuid() == 0;
  for (const Case& c : cases) {
    uid_t uid = 7;
    EXPECT_EQ(ParseInvokingUid(c.value, uid), root && c.acceptedByRoot) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
