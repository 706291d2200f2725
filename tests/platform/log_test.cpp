#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace {

constexpr uid_t kNobody = 65534;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    for (const char* v : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "HOME", "TMPDIR"}) {
      const char* old = getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  static std::string Read(const std::string& path) { return ReadBytes(path); }
  std::string ReadLog() { return Read(LogFilePath()); }
  // Only the given folders to choose from; the others are unusable.
  void Candidates(const std::string& runtime, const std::string& state, const std::string& home,
                  const std::string& tmp) {
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
  }

  TempDir dir_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(LogTest, LineFormatIsTimestampTextCrlf) {
  EXPECT_EQ(LogFilePath(), dir_.File("RavoRemoteAgent.log"));
  WriteLog("agent start v0.2.0");
  WriteLog("rtc: \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85");  // UTF-8 written unchanged
  std::string log = ReadLog();
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} agent start v0\.2\.0\r\n)"
                  R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} rtc: \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85\r\n)");
  EXPECT_TRUE(std::regex_match(log, line)) << log;
}

TEST_F(LogTest, OutsideTextCannotForgeLinesOrHideText) {
  struct Case {
    std::string text, written;
  } cases[] = {
      {"rtc: channel ctrl\r\n2026-01-01 00:00:00.000 forged", "rtc: channel ctrl\\x0d\\x0a2026-01-01 00:00:00.000 forged"},
      {std::string("nul\0tab\tesc\x1b[31m del\x7f", 21), "nul\\x00tab\\x09esc\\x1b[31m del\\x7f"},
      {"c1 \xc2\x85 \xc2\x9b", "c1 \\u0085 \\u009b"},
      {"ls \xe2\x80\xa8 ps \xe2\x80\xa9", "ls \\u2028 ps \\u2029"},
      {"name \xe2\x80\xae" "fdp.exe \xe2\x81\xa6x\xe2\x81\xa9 \xe2\x80\x8f", "name \\u202efdp.exe \\u2066x\\u2069 \\u200f"},
      {"bad \xff\xc3 end", "bad \\xff\\xc3 end"},
      {"فایل «سند.pdf»", "فایل «سند.pdf»"},
  };
  for (const Case& c : cases) WriteLog(c.text);
  std::istringstream in(ReadLog());
  std::string l;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    ASSERT_TRUE(std::getline(in, l));
    ASSERT_GE(l.size(), 25u);
    EXPECT_EQ(l.substr(24), c.written + "\r");
  }
  EXPECT_FALSE(std::getline(in, l));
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

TEST_F(LogTest, NoUsableFolderIsHarmless) {
  const std::string missing = dir_.File("missing/deeper");
  Candidates(missing, missing, missing, missing);
  EXPECT_EQ(LogFilePath(), "");
  WriteLog("nothing lands");
  Candidates(dir_.path(), missing, missing, missing);
  WriteLog("after");
  EXPECT_NE(ReadLog().find("after"), std::string::npos);
}

// The log goes to the first folder that only we can change.
TEST_F(LogTest, FolderIsTheFirstPrivateOneOfOurs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  const std::string runtime = dir_.File("runtime"), state = dir_.File("state"), home = dir_.File("home"),
                    tmp = dir_.File("tmp"), missing = dir_.File("missing/x");
  for (const std::string& d : {runtime, home, tmp}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);  // shared, as /tmp is
  const std::string ownTmp = tmp + "/RavoRemote-0";

  Candidates(runtime, state, home, tmp);
  EXPECT_EQ(LogFilePath(), runtime + "/RavoRemoteAgent.log");

  // Someone else's runtime folder, or one that others may write, is passed over.
  ASSERT_EQ(chown(runtime.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(LogFilePath(), state + "/RavoRemoteAgent.log");  // made on the way
  struct stat st {};
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(chmod(state.c_str(), 0777), 0);
  EXPECT_EQ(LogFilePath(), home + "/.cache/RavoRemoteAgent.log");

  // Nothing but the shared folder: a private folder of ours in it.
  Candidates(missing, missing, missing, tmp);
  EXPECT_EQ(LogFilePath(), ownTmp + "/RavoRemoteAgent.log");
  ASSERT_EQ(stat(ownTmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // One that another user made for us there is refused, and nothing is written.
  ASSERT_EQ(chown(ownTmp.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(LogFilePath(), "");
  WriteLog("not into their folder");
  EXPECT_EQ(access((ownTmp + "/RavoRemoteAgent.log").c_str(), F_OK), -1);
  ASSERT_EQ(rmdir(ownTmp.c_str()), 0);
  ASSERT_EQ(symlink(runtime.c_str(), ownTmp.c_str()), 0);  // nor a link to a folder
  EXPECT_EQ(LogFilePath(), "");
}

TEST_F(LogTest, LinksAndOthersFilesAreNeverWritten) {
  const std::string log = LogFilePath();
  const std::string victim = dir_.File("victim");
  WriteBytes(victim, "precious\n");

  ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
  WriteLog("through the link");
  EXPECT_EQ(Read(victim), "precious\n");
  ASSERT_EQ(unlink(log.c_str()), 0);

  ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
  WriteLog("into a pipe");  // returns at once, nothing written
  ASSERT_EQ(unlink(log.c_str()), 0);

  if (geteuid() == 0) {
    WriteBytes(log, "theirs\n");
    ASSERT_EQ(chown(log.c_str(), kNobody, kNobody), 0);
    WriteLog("into another user's file");
    EXPECT_EQ(Read(log), "theirs\n");
    ASSERT_EQ(unlink(log.c_str()), 0);
  }
  WriteLog("a file of our own");
  EXPECT_NE(ReadLog().find("a file of our own"), std::string::npos);
}

}  // namespace
