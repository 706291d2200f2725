#include "config/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "config/text_codec.h"

namespace {

std::string Utf16LeWithBom(const std::u16string& s) { return EncodeProfileUtf16(s); }

std::string Utf16BeWithBom(const std::u16string& s) {
  std::string out("\xFE\xFF", 2);
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c >> 8));
    out.push_back(static_cast<char>(c & 0xFF));
  }
  return out;
}

// "سلام" in Windows-1256.
const std::string kSalamCp1256 = "\xD3\xE1\xC7\xE3";
const std::string kSalam = "سلام";

// A file with other sections, comments and keys around the ones written.
const std::string kIni =
    "; agent settings\r\n"
    "[Other]\r\n"
    "ClinicId=not-this-one\r\n"
    "\r\n"
    "[Agent]\r\n"
    "ClinicId=old\r\n"
    "ClinicName=NAME\r\n"
    "ServerPort = 8443\r\n"
    "\r\n"
    "[Tail]\r\n"
    "Note=NAME\r\n";

struct EncodingCase {
  const char* label;
  std::string bytes;
};

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

TEST(Profile, EveryEncodingSurvivesAWriteWithItsOtherContent) {
  const std::string persian = Replace(kIni, "NAME", kSalam);
  const std::vector<EncodingCase> cases = {
      {"utf8-bom", "\xEF\xBB\xBF" + persian},
      {"utf8", persian},
      {"cp1256", Replace(kIni, "NAME", kSalamCp1256)},
      {"utf16le", Utf16LeWithBom(Utf8ToUtf16(persian))},
      {"utf16be", Utf16BeWithBom(Utf8ToUtf16(persian))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    std::string ini = dir.File("agent.ini");
    WriteBytes(ini, c.bytes);
    EXPECT_EQ(ReadProfileString(ini, "Agent", "ClinicName"), kSalam);

    ASSERT_TRUE(WriteProfileString(ini, "Agent", "ClinicId", "کلینیک-1"));
    ASSERT_TRUE(WriteProfileString(ini, "Agent", "AllowMouse", "0"));

    std::string expected = Replace(persian, "ClinicId=old", "ClinicId=کلینیک-1");
    expected = Replace(expected, "ServerPort = 8443\r\n", "ServerPort = 8443\r\nAllowMouse=0\r\n");
    EXPECT_EQ(ReadBytes(ini), Utf16LeWithBom(Utf8ToUtf16(expected)));
    EXPECT_EQ(ReadProfileString(ini, "Agent", "ClinicId"), "کلینیک-1");
    EXPECT_EQ(ReadProfileString(ini, "Other", "ClinicId"), "not-this-one");
    EXPECT_EQ(ReadProfileString(ini, "Tail", "Note"), kSalam);
  }
}

TEST(Profile, MissingFileIsCreatedAsUtf16) {
  TempDir dir;
  std::string ini = dir.File("agent.ini");
  EXPECT_EQ(ReadProfileString(ini, "Agent", "ClinicId"), std::nullopt);
  ASSERT_TRUE(WriteProfileString(ini, "Agent", "ClinicId", "c1"));
  EXPECT_EQ(ReadBytes(ini), Utf16LeWithBom(u"[Agent]\r\nClinicId=c1\r\n"));
  // A file with only line-feed endings keeps them.
  WriteBytes(ini, "[Agent]\nA=1\n");
  ASSERT_TRUE(WriteProfileString(ini, "Agent", "B", "2"));
  EXPECT_EQ(ReadBytes(ini), Utf16LeWithBom(u"[Agent]\nA=1\nB=2\n"));
}

TEST(Profile, ReadingFollowsTheWindowsReader) {
  TempDir dir;
  std::string ini = dir.File("agent.ini");
  std::string longValue(1500, 'x');
  WriteBytes(ini,
             "Loose=before any section\r\n"
             "[ agent ]\r\n"
             "  allowmouse  =  No  \r\n"
             "Empty=\r\n"
             "Bare\r\n"
             "Quoted=\"  spaced  \"\r\n"
             "Half=\"open\r\n"
             "Dup=first\r\n"
             "Dup=second\r\n"
             "Long=" + longValue + "\r\n"
             "[Other]\r\n"
             "Only=other\r\n"
             "[AGENT]\r\n"
             "Later=found\r\n");
  struct Case {
    const char* section;
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"Agent", "AllowMouse", "No"},
      {"Agent", "Empty", ""},
      {"Agent", "Bare", ""},
      {"Agent", "Quoted", "  spaced  "},
      {"Agent", "Half", "\"open"},
      {"Agent", "Dup", "first"},
      {"Agent", "Long", std::string(1023, 'x')},
      {"Agent", "Later", "found"},
      {"Agent", "Only", std::nullopt},
      {"Agent", "Loose", std::nullopt},
      {"Missing", "AllowMouse", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ReadProfileString(ini, c.section, c.key), c.want);
  }
  EXPECT_EQ(ReadProfileString(dir.File("none.ini"), "Agent", "AllowMouse"), std::nullopt);
}

TEST(Profile, LongValueIsNotCutInsideASurrogatePair) {
  // 1022 units, then an emoji (two units) across the 1023 limit.
  std::u16string v(1022, u'a');
  v += u"\U0001F600";
  std::u16string text = u"[Agent]\r\nK=" + v + u"\r\n";
  auto got = FindProfileValue(text, u"Agent", u"K");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::u16string(1022, u'a'));
}

TEST(Profile, ValueCannotAddLines) {
  TempDir dir;
  std::string ini = dir.File("agent.ini");
  ASSERT_TRUE(WriteProfileString(ini, "Agent", "ClinicName", "x\r\nRunAsAdmin=1\n[Evil]"));
  EXPECT_EQ(ReadProfileString(ini, "Agent", "RunAsAdmin"), std::nullopt);
  EXPECT_EQ(ReadProfileString(ini, "Agent", "ClinicName"), "x  RunAsAdmin=1 [Evil]");
  EXPECT_FALSE(WriteProfileString(ini, "Agent", "Bad=Key", "1"));
  EXPECT_FALSE(WriteProfileString(ini, "Agent", "", "1"));
}

TEST(Profile, FilesThatCannotBeReadWholeAreKept) {
  TempDir dir;
  // 1 MiB exactly, and larger: refused, bytes unchanged.
  for (size_t size : {kProfileMaxRewriteBytes, kProfileMaxRewriteBytes + 10}) {
    std::string ini = dir.File("big.ini");
    std::string big = "[Agent]\r\nClinicId=keep\r\n";
    big.resize(size, ';');
    WriteBytes(ini, big);
    EXPECT_FALSE(WriteProfileString(ini, "Agent", "ClinicId", "new"));
    EXPECT_EQ(ReadBytes(ini), big);
  }
  // Just under the limit is rewritten.
  {
    std::string ini = dir.File("under.ini");
    std::string text = "[Agent]\r\nClinicId=keep\r\n";
    text.resize(kProfileMaxRewriteBytes - 1, ';');
    WriteBytes(ini, text);
    EXPECT_TRUE(WriteProfileString(ini, "Agent", "ClinicId", "new"));
    EXPECT_EQ(ReadProfileString(ini, "Agent", "ClinicId"), "new");
  }
  // Not a regular file.
  std::string fifo = dir.File("fifo.ini");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(WriteProfileString(fifo, "Agent", "ClinicId", "new"));
  EXPECT_EQ(ReadProfileString(fifo, "Agent", "ClinicId"), std::nullopt);
  // A UTF-16 file with a stray odd byte.
  std::string odd = dir.File("odd.ini");
  std::string oddBytes = Utf16LeWithBom(u"[Agent]\r\nClinicId=keep\r\n") + "X";
  WriteBytes(odd, oddBytes);
  EXPECT_FALSE(WriteProfileString(odd, "Agent", "ClinicId", "new"));
  EXPECT_EQ(ReadBytes(odd), oddBytes);
  // Unreadable by its owner (root reads anything, so only checked as a user).
  if (::geteuid() != 0) {
    std::string locked = dir.File("locked.ini");
    WriteBytes(locked, "[Agent]\r\nClinicId=keep\r\n");
    ::chmod(locked.c_str(), 0200);
    EXPECT_FALSE(WriteProfileString(locked, "Agent", "ClinicId", "new"));
    ::chmod(locked.c_str(), 0600);
    EXPECT_EQ(ReadBytes(locked), "[Agent]\r\nClinicId=keep\r\n");
  }
}

TEST(Profile, ReplacementKeepsModeAndLinksAndLeavesNoTemporaryFiles) {
  TempDir dir;
  std::string real = dir.File("real.ini");
  std::string link = dir.File("agent.ini");
  WriteBytes(real, "[Agent]\r\nA=1\r\n");
  ::chmod(real.c_str(), 0640);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);

  ASSERT_TRUE(WriteProfileString(link, "Agent", "A", "2"));
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadProfileString(real, "Agent", "A"), "2");

  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);  // real.ini and the link, no leftovers
}

// An elevated agent with a user's home must not rewrite a file that the
// user's agent.ini (or its folder) links to.
TEST(Profile, LinksOfAnotherUserAreNeverWrittenThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own links as another user";
  constexpr uid_t kNobody = 65534;
  const std::string kSecret = "root:secret\n";
  struct Case {
    const char* label;
    bool folderLink;    // the folder holding agent.ini is the link
    uid_t linkOwner;
    uid_t targetOwner;  // of the file the link leads to
    bool written;
  } cases[] = {
      {"user's link to root's file", false, kNobody, 0, false},
      {"user's link to the user's file", false, kNobody, kNobody, false},
      {"our link to another user's file", false, 0, kNobody, false},
      {"our own link to our file", false, 0, 0, true},
      {"user's folder link to root's folder", true, kNobody, 0, false},
      {"our folder link to our folder", true, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string targetFolder = dir.File("etc");
    ASSERT_EQ(::mkdir(targetFolder.c_str(), 0755), 0);
    const std::string target = targetFolder + "/agent.ini";
    WriteBytes(target, kSecret);
    ASSERT_EQ(::chown(target.c_str(), c.targetOwner, c.targetOwner), 0);
    ASSERT_EQ(::chown(targetFolder.c_str(), c.targetOwner, c.targetOwner), 0);

    const std::string home = dir.File("home");
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    std::string ini;
    std::string link;
    if (c.folderLink) {
      link = home + "/RavoRemote";
      ASSERT_EQ(::symlink(targetFolder.c_str(), link.c_str()), 0);
      ini = link + "/agent.ini";
    } else {
      link = ini = home + "/agent.ini";
      ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    }
    ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);

    EXPECT_EQ(WriteProfileString(ini, "Agent", "ClinicId", "x"), c.written);
    if (c.written) {
      EXPECT_EQ(ReadProfileString(target, "Agent", "ClinicId"), "x");
    } else {
      EXPECT_EQ(ReadBytes(target), kSecret);
    }
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));  // the link itself stays a link
  }
}

// Root's write follows no link above agent.ini's folder either: a user's
// .config that links into a root-only folder must leave its files alone.
TEST(Profile, RootWritesThroughNoLinkHigherUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own links as another user";
  const std::string kSecret = "root:secret\n";
  TempDir dir;
  const std::string etc = dir.File("etc");
  ASSERT_EQ(::mkdir(etc.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((etc + "/RavoRemote").c_str(), 0700), 0);
  WriteBytes(etc + "/RavoRemote/agent.ini", kSecret);
  const std::string home = dir.File("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  const std::string config = home + "/.config";
  ASSERT_EQ(::symlink(etc.c_str(), config.c_str()), 0);
  ASSERT_EQ(::lchown(config.c_str(), 65534, 65534), 0);

  EXPECT_FALSE(WriteProfileString(config + "/RavoRemote/agent.ini", "Agent", "ClinicId", "x"));
  EXPECT_EQ(ReadBytes(etc + "/RavoRemote/agent.ini"), kSecret);
  EXPECT_EQ(std::filesystem::directory_iterator(etc + "/RavoRemote")->path().filename(), "agent.ini");
}

TEST(Profile, ElevatedWriteKeepsTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can change a file's owner";
  TempDir dir;
  std::string ini = dir.File("agent.ini");
  WriteBytes(ini, "[Agent]\r\nA=1\r\n");
  ASSERT_EQ(::chown(ini.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(WriteProfileString(ini, "Agent", "A", "2"));
  struct stat st {};
  ASSERT_EQ(::stat(ini.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

TEST(Profile, ReadOnlyFolderFailsWithoutDamage) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir dir;
  std::string ini = dir.File("agent.ini");
  WriteBytes(ini, "[Agent]\r\nA=1\r\n");
  ::chmod(dir.path().c_str(), 0500);
  EXPECT_FALSE(WriteProfileString(ini, "Agent", "A", "2"));
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(ReadBytes(ini), "[Agent]\r\nA=1\r\n");
}

TEST(Profile, MissingFolderFails) {
  TempDir dir;
  EXPECT_FALSE(WriteProfileString(dir.File("no/such/agent.ini"), "Agent", "A", "1"));
}

}  // namespace
