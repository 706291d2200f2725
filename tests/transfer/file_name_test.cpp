#include <gtest/gtest.h>
#include <stdlib.h>

#include "transfer/download_folder.h"
#include "transfer/file_name.h"
#include "transfer/transfer_helpers.h"

namespace {

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

TEST(SanitizeFileName, Table) {
  const std::string fa = "\xD9\x81";  // a two-byte Persian letter
  const std::string smile = "\xF0\x9F\x98\x80";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"..\\..\\Windows\\evil.exe", "evil.exe"},
      {"../../etc/passwd", "passwd"},
      {"dir/", "file"},
      {"con.txt", "_con.txt"},
      {"CON", "_CON"},
      {"Lpt9.tar.gz", "_Lpt9.tar.gz"},
      {"com0.txt", "com0.txt"},
      {"console.txt", "console.txt"},
      {"report.", "report"},
      {"name. . .", "name"},
      {"   ", "file"},
      {"", "file"},
      {"..", "file"},
      {"  lead.txt", "lead.txt"},
      {"a:b?.txt", "a_b_.txt"},
      {"x<>|\"*.txt", "x_____.txt"},
      {"tab\tnew\nline\x7f", "tab_new_line_"},
      // Controls that reorder or hide what the name shows.
      {"invoice\u202Efdp.exe", "invoicefdp.exe"},                    // right-to-left override
      {"\u2066a\u2067b\u2068c\u2069.txt", "abc.txt"},                // isolates
      {"\u202Ax\u202By\u202Cz\u202D.txt", "xyz.txt"},                // embeddings
      {"\u200Eleft\u200Fright\u061C.txt", "leftright.txt"},          // direction marks
      {"a\u200Bb\u2060c\uFEFF.txt", "abc.txt"},                      // zero-width and invisible
      {"line\u2028para\u2029.txt", "line_para_.txt"},                 // separators
      {"c1\u0085\u009B.txt", "c1__.txt"},
      {"\u202E.txt", ".txt"},
      {"\u202E", "file"},
      {"نیم\u200Cفاصله.txt", "نیم\u200Cفاصله.txt"},                     // the non-joiner Persian needs stays
      {"report.pdf\u202E", "report.pdf"},
      {"\xff\xfe.txt", "\xEF\xBF\xBD\xEF\xBF\xBD.txt"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong '/' is not a separator
      {"گزارش.pdf", "گزارش.pdf"},
      // 150 UTF-16 units at most, extension kept when short
      {Repeat("a", 200) + ".txt", Repeat("a", 146) + ".txt"},
      {Repeat("a", 151), Repeat("a", 150)},
      {Repeat("a", 150), Repeat("a", 150)},
      {Repeat("a", 160) + "." + Repeat("b", 20), Repeat("a", 150)},
      {Repeat("a", 148) + " ." + Repeat("b", 20), Repeat("a", 148)},
      // a cut that leaves only dots and spaces
      {"...." + Repeat(" ", 150) + "x", "file"},
      // a character outside the BMP counts two units and is never split
      {Repeat("a", 149) + smile + smile, Repeat("a", 149)},
      // and the name must fit NAME_MAX in bytes with " (999).part" added
      {Repeat(fa, 200) + ".pdf", Repeat(fa, 120) + ".pdf"},
  };
  for (auto& c : cases) EXPECT_EQ(SanitizeFileName(c.in), c.out) << "input: " << c.in;
}

TEST(UniqueFilePath, SkipsTakenNamesAndLeftoverParts) {
  TempDir dir;
  EXPECT_EQ(UniqueFilePath(dir.path, "a.txt"), dir / "a.txt");
  WriteFile(dir / "a.txt", "x");
  EXPECT_EQ(UniqueFilePath(dir.path, "a.txt"), dir / "a (2).txt");
  WriteFile(dir / "a (2).txt.part", "");
  EXPECT_EQ(UniqueFilePath(dir.path, "a.txt"), dir / "a (3).txt");
  WriteFile(dir / "b.txt.part", "");
  EXPECT_EQ(UniqueFilePath(dir.path, "b.txt"), dir / "b (2).txt");
  WriteFile(dir / ".profile", "");
  EXPECT_EQ(UniqueFilePath(dir.path, ".profile"), dir / ".profile (2)");
  // a dangling symlink still occupies its name
  fs::create_symlink(dir / "nowhere", dir / "c");
  EXPECT_EQ(UniqueFilePath(dir.path, "c"), dir / "c (2)");

  WriteFile(dir / "d", "");
  for (int i = 2; i <= 999; ++i) WriteFile(dir / ("d (" + std::to_string(i) + ")"), "");
  EXPECT_EQ(UniqueFilePath(dir.path, "d"), std::nullopt);
}

TEST(DownloadFolder, ParsesUserDirs) {
  struct Case {
    std::string text;
    std::optional<std::string> out;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/u/Downloads"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR = \"$HOME/دانلود\"\r\n", "/home/u/دانلود"},
      {"XDG_DOWNLOAD_DIR=\"/data/dl/\"", "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", "/home/u"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/with \\\"quote\\\"\"", "/home/u/with \"quote\""},
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/dl\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$(rm -rf ~)/dl\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/`id`\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/$USER\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/dl", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/unterminated", std::nullopt},
      {"#XDG_DOWNLOAD_DIR=\"/x\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"bad\"\nXDG_DOWNLOAD_DIR=\"/last\"", "/last"},
  };
  for (auto& c : cases) EXPECT_EQ(ParseUserDirsDownload(c.text, "/home/u"), c.out) << c.text;
}

TEST(DownloadFolder, DefaultCreatesTandrielUnderXdgOrHome) {
  TempDir home;
  std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  std::string oldConfig = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
  setenv("HOME", home.path.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);

  EXPECT_EQ(DefaultDownloadFolder(), home / "Downloads/Tandriel");
  EXPECT_TRUE(fs::is_directory(home / "Downloads/Tandriel"));

  fs::create_directory(home / "cfg");
  WriteFile(home / "cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n");
  EXPECT_EQ(DefaultDownloadFolder(), home / "Dl/Tandriel");
  EXPECT_TRUE(fs::is_directory(home / "Dl/Tandriel"));

  setenv("HOME", oldHome.c_str(), 1);
  if (oldConfig.empty()) unsetenv("XDG_CONFIG_HOME");
  else setenv("XDG_CONFIG_HOME", oldConfig.c_str(), 1);
}

}  // namespace
