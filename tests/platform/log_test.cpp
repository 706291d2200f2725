#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/paths.h"

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ravo-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unlink(LogFilePath().c_str());
    rmdir(dir_.c_str());
    unsetenv("TMPDIR");
  }
  std::string ReadLog() {
    std::ifstream in(LogFilePath(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(LogTest, LineFormatIsTimestampTextCrlf) {
  WriteLog("agent start v0.2.0");
  WriteLog("rtc: \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85");  // UTF-8 written unchanged
  std::string log = ReadLog();
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} agent start v0\.2\.0\r\n)"
                  R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} rtc: \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85\r\n)");
  EXPECT_TRUE(std::regex_match(log, line)) << log;
}

TEST_F(LogTest, ConcurrentWritersProduceWholeLines) {
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      std::string text = "test: thread " + std::to_string(t) + " " + std::string(200, char('a' + t));
      for (int i = 0; i < kLines; ++i) WriteLog(text);
    });
  for (auto& th : threads) th.join();

  std::istringstream in(ReadLog());
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} test: thread (\d) ([a-z])\2{199}\r)");
  std::string l;
  int counts[kThreads] = {};
  while (std::getline(in, l)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    int t = std::stoi(m[1]);
    ASSERT_EQ(m[2].str()[0], 'a' + t);
    counts[t]++;
  }
  for (int c : counts) EXPECT_EQ(c, kLines);
}

TEST_F(LogTest, UnwritableFolderIsHarmless) {
  setenv("TMPDIR", (dir_ + "/missing/deeper").c_str(), 1);
  WriteLog("nothing lands");
  EXPECT_NE(access(LogFilePath().c_str(), F_OK), 0);
  setenv("TMPDIR", dir_.c_str(), 1);
  WriteLog("after");
  EXPECT_NE(ReadLog().find("after"), std::string::npos);
}

}  // namespace
