#pragma once
// Tests that need an X display skip, with the reason, when there is none.
#include <string>

// Empty when $DISPLAY names an X server that answers; otherwise why not.
std::string MissingDisplayReason();

// XOpenDisplay, tried again for up to two seconds: a connection to a busy
// test X server was seen to fail now and then although the next one worked.
// On failure `why` gets the last error.
struct _XDisplay* OpenTestDisplay(const std::string& name, std::string* why = nullptr);

// Inside a test or an environment's SetUp: skips when the display is missing.
#define RAVO_SKIP_WITHOUT_DISPLAY()                                            \
  do {                                                                         \
    if (std::string why = MissingDisplayReason(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

#include <gtest/gtest.h>

// Registered before anything opens the display: every test of the binary
// skips with the reason when the display is missing.
class DisplayRequired : public testing::Environment {
 public:
  void SetUp() override { RAVO_SKIP_WITHOUT_DISPLAY(); }
};
