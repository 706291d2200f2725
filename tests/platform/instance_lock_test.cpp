#include "platform/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "support/temp_dir.h"

namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("DISPLAY", ":47", 1);
  }
  void TearDown() override { ReleaseSingleInstance(); }
  TempDir temp_;
  std::string dir_;
};

// Runs `body` in a child process and returns its exit code.
template <typename F>
int InChild(F body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(InstanceLockTest, SecondProcessIsRefusedWhileTheFirstHoldsTheLock) {
  ASSERT_TRUE(AcquireSingleInstance());
  EXPECT_TRUE(AcquireSingleInstance());  // already ours
  // The child drops its inherited copy first, as a separate process would
  // never have had it.
  auto other = [] {
    ReleaseSingleInstance();
    return AcquireSingleInstance() ? 1 : 0;
  };
  EXPECT_EQ(InChild(other), 0);
  ReleaseSingleInstance();
  EXPECT_EQ(InChild(other), 1);
}

TEST_F(InstanceLockTest, EachDisplayHasItsOwnInstance) {
  ASSERT_TRUE(AcquireSingleInstance());
  int listener = OpenActivationListener();
  ASSERT_GE(listener, 0);
  // Another X session of the same user runs its own agent, and a start on
  // it does not raise the window of this one.
  EXPECT_EQ(InChild([] {
              ReleaseSingleInstance();
              setenv("DISPLAY", ":48", 1);
              if (SignalRunningInstance()) return 2;
              return AcquireSingleInstance() ? 1 : 0;
            }),
            1);
  // Another screen of the same display is the same session.
  EXPECT_EQ(InChild([] {
              ReleaseSingleInstance();
              setenv("DISPLAY", ":47.1", 1);
              return AcquireSingleInstance() ? 1 : 0;
            }),
            0);
  CloseActivationListener(listener);
}

TEST(InstanceDisplayKey, NamesTheDisplayOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {":0", "0"}, {":0.1", "0"}, {"unix:0", "0"}, {"localhost:10.0", "localhost_10"}, {"", "none"},
  };
  for (const auto& [display, key] : cases) EXPECT_EQ(InstanceDisplayKey(display), key) << display;
  // Nothing from the variable reaches the file name unchecked.
  for (const char* odd : {"../../x:0", "[::1]:0", "a/b:3"}) {
    std::string key = InstanceDisplayKey(odd);
    EXPECT_EQ(key.find('/'), std::string::npos) << odd;
    EXPECT_EQ(key.size(), 17u) << odd;
  }
  EXPECT_NE(InstanceDisplayKey("a/b:3"), InstanceDisplayKey("a/b:4"));
}

TEST_F(InstanceLockTest, LockHeldByAnotherUserCountsAsHeld) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A lock file we may not open: the other user's agent is running.
  std::string lock = dir_ + "/RavoRemoteAgent-47.lock";
  ASSERT_EQ(InChild([&] {
              int fd = open(lock.c_str(), O_CREAT | O_WRONLY, 0600);
              return fd >= 0 ? 0 : 1;
            }),
            0);
  chmod(dir_.c_str(), 0777);
  EXPECT_EQ(InChild([] {
              if (setuid(65534) != 0) return 2;
              return AcquireSingleInstance() ? 1 : 0;
            }),
            0);
}

TEST_F(InstanceLockTest, ActivationRequestReachesTheRunningInstance) {
  EXPECT_FALSE(SignalRunningInstance());  // nobody listens yet
  ASSERT_TRUE(AcquireSingleInstance());
  int listener = OpenActivationListener();
  ASSERT_GE(listener, 0);
  pid_t pid = fork();
  if (pid == 0) _exit(SignalRunningInstance() ? 0 : 1);
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_TRUE(AcceptActivationRequests(listener));
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CloseActivationListener(listener);
  EXPECT_FALSE(SignalRunningInstance());
}

}  // namespace
