// The X error trap on a real server: it sees the errors of its own
// requests, whether or not they have replies, and only those.
#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/linux/x11_connection.h"
#include "support/display.h"

namespace {

const auto* const kEnv = testing::AddGlobalTestEnvironment(new DisplayRequired);

class ErrorTrap : public testing::Test {
 protected:
  // Opened with the test support's retries (a busy test server refuses a
  // connection now and then) and adopted as one of ours.
  void SetUp() override {
    std::string why;
    const char* name = std::getenv("DISPLAY");
    dpy = OpenTestDisplay(name ? name : "", &why);
    ASSERT_TRUE(dpy) << why;
    AdoptDisplay(dpy);
    root = DefaultRootWindow(dpy);
  }
  void TearDown() override {
    if (!dpy) return;
    XCloseDisplay(dpy);
    ForgetDisplay(dpy);
  }
  // A window id nobody has: requests on it fail with BadWindow.
  Window Bogus() const { return root | 0x1FFFFF; }
  bool Geometry(Window w) {
    Window r = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    return XGetGeometry(dpy, w, &r, &x, &y, &width, &height, &border, &depth) != 0;
  }

  Display* dpy = nullptr;
  Window root = 0;
};

TEST_F(ErrorTrap, SeesErrorsOfItsRequestsWithAndWithoutReplies) {
  {
    XErrorTrap trap(dpy);
    EXPECT_TRUE(Geometry(root));
    EXPECT_TRUE(trap.Finish());
  }
  {
    // A failing request with a reply.
    XErrorTrap trap(dpy);
    EXPECT_FALSE(Geometry(Bogus()));
    EXPECT_FALSE(trap.Finish());
    EXPECT_EQ(trap.error(), BadDrawable);
  }
  {
    // A failing request without a reply, alone and followed by one that
    // has a reply (which Finish need not wait beyond).
    XErrorTrap trap(dpy);
    XMapWindow(dpy, Bogus());
    EXPECT_FALSE(trap.Finish());
    EXPECT_EQ(trap.error(), BadWindow);
  }
  {
    XErrorTrap trap(dpy);
    XMapWindow(dpy, Bogus());
    EXPECT_TRUE(Geometry(root));
    EXPECT_FALSE(trap.Finish());
    EXPECT_EQ(trap.error(), BadWindow);
  }
}

TEST_F(ErrorTrap, ErrorsOfEarlierRequestsAreNotTheTraps) {
  // Sent, not yet answered, when the trap starts; swallowed by the
  // connection's policy instead of ending the process.
  XMapWindow(dpy, Bogus());
  XFlush(dpy);
  XErrorTrap trap(dpy);
  EXPECT_TRUE(Geometry(root));
  EXPECT_TRUE(trap.Finish());
  // The trap is done: later errors are swallowed, not recorded.
  XMapWindow(dpy, Bogus());
  XSync(dpy, False);
  EXPECT_EQ(trap.error(), 0);
}

}  // namespace
