#pragma once
// A test suite against the scriptable support server: certificates made once
// for the suite, in a folder that also takes the log and temporary files,
// and a fresh server for each case.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/paths.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support_server/support_server.h"

class SupportServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs = new TestCerts(*MakeTestCerts());
    setenv("TMPDIR", certs->dir.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", certs->dir.c_str(), 1);  // the log
  }
  static void TearDownTestSuite() {
    if (certs) RemoveTestCerts(*certs);
    delete certs;
    certs = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server.Start(*certs)); }
  static std::string ReadLog() { return ReadBytes(LogFilePath()); }

  static inline TestCerts* certs = nullptr;
  SupportServer server;
};
