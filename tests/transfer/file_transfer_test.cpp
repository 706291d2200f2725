#include "transfer/file_transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "rtc/common.hpp"
#include "transfer/memory_channel.h"
#include "transfer/transfer_helpers.h"

namespace {

// A data channel's messages are handed over as they are.
static_assert(std::is_same_v<FileMessage, rtc::message_variant>);

using Json = nlohmann::json;
const std::string kPeer = "کارشناس";

std::vector<std::byte> Chunk(uint32_t id, const std::string& data) {
  std::vector<std::byte> m(4 + data.size());
  for (int i = 0; i < 4; ++i) m[i] = static_cast<std::byte>(id >> (8 * i));
  std::memcpy(m.data() + 4, data.data(), data.size());
  return m;
}

// The engine alone, driven by the test as its peer.
struct Receiver {
  TempDir dir;
  StatusLog status;
  std::mutex mutex;
  std::vector<Json> replies;
  std::unique_ptr<FileTransfer> engine;

  // `chooseFolder`: into the test's folder; otherwise the default one.
  explicit Receiver(bool chooseFolder = true) {
    FileTransferCallbacks cb;
    cb.sendText = [this](const std::string& t) {
      std::lock_guard lock(mutex);
      replies.push_back(Json::parse(t));
    };
    cb.sendBinary = [](std::span<const std::byte>) { return true; };
    cb.bufferedAmount = [] { return size_t{0}; };
    cb.status = status.Callback();
    engine = std::make_unique<FileTransfer>(std::move(cb), kPeer);
    if (chooseFolder) engine->SetDownloadFolder(dir.path);
    engine->allowed = true;
  }
  void Text(const Json& j) { engine->OnMessage(FileMessage(j.dump())); }
  void Start(uint32_t id, const std::string& name, uint64_t size) {
    Text({{"t", "file-start"}, {"id", id}, {"name", name}, {"size", size}});
  }
  void Data(uint32_t id, const std::string& data) { engine->OnMessage(FileMessage(Chunk(id, data))); }
  void End(uint32_t id) { Text({{"t", "file-end"}, {"id", id}}); }
  std::vector<Json> Replies() {
    std::lock_guard lock(mutex);
    return replies;
  }
  Json Error(uint32_t id, const char* reason) { return {{"t", "file-error"}, {"id", id}, {"reason", reason}}; }
};

TEST(FileReceive, StoresFileReportsProgressAndConfirms) {
  Receiver r;
  r.Start(7, "../notes.txt", 10);
  EXPECT_EQ(r.dir.Names(), std::vector<std::string>{"notes.txt.part"});
  r.Data(7, "abcd");
  r.Data(7, "efghij");
  r.End(7);
  EXPECT_EQ(ReadFile(r.dir / "notes.txt"), "abcdefghij");
  EXPECT_EQ(r.dir.Names(), std::vector<std::string>{"notes.txt"});
  ASSERT_EQ(r.Replies().size(), 1u);
  EXPECT_EQ(r.Replies()[0].dump(), R"({"id":7,"name":"notes.txt","t":"file-ok"})");
  std::vector<std::string> texts;
  for (auto& l : r.status.Lines()) texts.push_back(l.text);
  // Root shows no folder (that would start a program as root): the notice
  // says where the file is.
  const bool root = ::geteuid() == 0;
  EXPECT_EQ(texts, (std::vector<std::string>{"در حال دریافت «notes.txt» از کارشناس: 0%",
                                             "در حال دریافت «notes.txt» از کارشناس: 40%",
                                             "در حال دریافت «notes.txt» از کارشناس: 100%",
                                             root ? "فایل «notes.txt» در پوشه «" + r.dir.path + "» ذخیره شد."
                                                  : "فایل «notes.txt» در پوشه Downloads\\Tandriel ذخیره شد."}));
  EXPECT_FALSE(r.status.Last().warning);
  EXPECT_EQ(r.status.Last().reveal, root ? "" : r.dir / "notes.txt");
  struct stat st {};
  ASSERT_EQ(::stat((r.dir / "notes.txt").c_str(), &st), 0);
  if (root) EXPECT_EQ(st.st_mode & 077, 0u) << "root's received file is its own alone";
}

// As root nothing is made through a link, anywhere on the way to the
// folder, nor in a folder of another user; a plain user's links are theirs
// to set and are followed.
TEST(FileReceive, RootRefusesLinkedOrForeignFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* what;
    // Builds the situation under `base`; returns the folder to choose, or
    // "" for the default download folder under base/home.
    std::function<std::string(const std::string& base, const std::string& victim)> make;
  } const cases[] = {
      {"the chosen folder is a link",
       [](const std::string& b, const std::string& v) {
         fs::create_directory_symlink(v, b + "/dl");
         return b + "/dl";
       }},
      {"a folder above the chosen one is a link",
       [](const std::string& b, const std::string& v) {
         fs::create_directory_symlink(v, b + "/up");
         return b + "/up/dl";
       }},
      {"Downloads is a link",
       [](const std::string& b, const std::string& v) {
         fs::create_directory_symlink(v, b + "/home/Downloads");
         return std::string();
       }},
      {"Tandriel is a link",
       [](const std::string& b, const std::string& v) {
         fs::create_directory(b + "/home/Downloads");
         fs::create_directory_symlink(v, b + "/home/Downloads/Tandriel");
         return std::string();
       }},
      {"the home folder is a link",
       [](const std::string& b, const std::string& v) {
         fs::remove(b + "/home");
         fs::create_directory(v + "/Downloads");
         fs::create_directory_symlink(v, b + "/home");
         return std::string();
       }},
      {"user-dirs names a link",
       [](const std::string& b, const std::string& v) {
         fs::create_directory(b + "/home/.config");
         fs::create_directory_symlink(v, b + "/elsewhere");
         WriteFile(b + "/home/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + b + "/elsewhere\"\n");
         return std::string();
       }},
      {"the home folder belongs to another user",
       [](const std::string& b, const std::string&) {
         (void)::chown((b + "/home").c_str(), 65534, 65534);
         return std::string();
       }},
      {"Downloads belongs to another user",
       [](const std::string& b, const std::string&) {
         fs::create_directory(b + "/home/Downloads");
         (void)::chown((b + "/home/Downloads").c_str(), 65534, 65534);
         return std::string();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir base;
    const std::string victim = base / "victim", home = base / "home";
    fs::create_directory(victim);
    fs::create_directory(home);
    const std::string before = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    const std::string chosen = c.make(base.path, victim);
    auto listing = [](const std::string& folder) {
      std::vector<std::string> names;
      std::error_code ec;
      if (fs::is_directory(fs::symlink_status(folder)))
        for (auto& e : fs::recursive_directory_iterator(folder, ec)) names.push_back(e.path());
      return names;
    };
    const auto victimBefore = listing(victim), downloadsBefore = listing(home + "/Downloads");
    {
      Receiver r(false);
      if (!chosen.empty()) r.engine->SetDownloadFolder(chosen);
      r.Start(1, "run-parts", 4);
      r.Data(1, "evil");
      r.End(1);
      EXPECT_EQ(r.Replies(), std::vector<Json>{r.Error(1, "cannot-write")});
      EXPECT_TRUE(r.status.Last().warning);
      EXPECT_NE(r.status.Last().text.find("پوشه عادی این کاربر نیست"), std::string::npos) << r.status.Last().text;
    }
    setenv("HOME", before.c_str(), 1);
    EXPECT_EQ(listing(victim), victimBefore) << "something was made through the link";
    // Nor in another user's folder.
    EXPECT_EQ(listing(home + "/Downloads"), downloadsBefore);
  }
}

TEST(FileReceive, ChunksOfAnyLengthAreStoredInOrder) {
  Receiver r;
  std::string data = RandomBytes(1200000, 9);
  r.Start(1, "mixed.bin", data.size());
  size_t at = 0;
  for (size_t len : {size_t{1}, size_t{16384}, size_t{262143}, size_t{300000}, size_t{5}, size_t{262144}}) {
    r.Data(1, data.substr(at, len));
    at += len;
  }
  r.Data(1, data.substr(at));
  r.End(1);
  EXPECT_EQ(r.Replies().size(), 1u);
  EXPECT_TRUE(ReadFile(r.dir / "mixed.bin") == data);
}

TEST(FileReceive, EmptyFileAndSameNameTwice) {
  Receiver r;
  r.Start(1, "a.txt", 0);
  r.End(1);
  r.Start(2, "a.txt", 3);
  r.Data(2, "xyz");
  r.End(2);
  EXPECT_EQ(r.dir.Names(), (std::vector<std::string>{"a (2).txt", "a.txt"}));
  EXPECT_EQ(ReadFile(r.dir / "a.txt"), "");
  EXPECT_EQ(ReadFile(r.dir / "a (2).txt"), "xyz");
  ASSERT_EQ(r.Replies().size(), 2u);
  EXPECT_EQ(r.Replies()[1]["name"], "a (2).txt");
}

TEST(FileReceive, LeftoverPartFileBlocksItsName) {
  Receiver r;
  WriteFile(r.dir / "a.txt.part", "old");
  r.Start(1, "a.txt", 1);
  r.Data(1, "n");
  r.End(1);
  EXPECT_EQ(ReadFile(r.dir / "a (2).txt"), "n");
  EXPECT_EQ(ReadFile(r.dir / "a.txt.part"), "old");
}

TEST(FileReceive, MalformedMessagesGetNoAnswer) {
  Receiver r;
  r.engine->allowed = false;  // every valid start would be answered "not-allowed"
  for (const char* text : {R"({"t":"file-start","id":0,"name":"a","size":1})",
                           R"({"t":"file-start","id":-1,"name":"a","size":1})",
                           R"({"t":"file-start","name":"a","size":1})",
                           R"({"t":"file-start","id":1.5,"name":"a","size":1})",
                           R"({"t":"file-start","id":"1","name":"a","size":1})",
                           R"({"t":"file-start","id":4294967296,"name":"a","size":1})",
                           R"(["file-start",1])", "not json", ""})
    r.engine->OnMessage(FileMessage(std::string(text)));
  r.engine->OnMessage(FileMessage(std::vector<std::byte>(4)));
  EXPECT_TRUE(r.Replies().empty());

  // 8192 bytes is still read, 8193 is not
  std::string start = R"({"t":"file-start","id":9,"name":"a","size":1})";
  r.engine->OnMessage(FileMessage(start + std::string(8193 - start.size(), ' ')));
  EXPECT_TRUE(r.Replies().empty());
  r.engine->OnMessage(FileMessage(start + std::string(8192 - start.size(), ' ')));
  ASSERT_EQ(r.Replies().size(), 1u);
  EXPECT_EQ(r.Replies()[0], r.Error(9, "not-allowed"));
  EXPECT_EQ(r.status.Last().text, "دریافت فایل «a» رد شد: اجازه کنترل صفحهکلید داده نشده است.");
  EXPECT_TRUE(r.status.Last().warning);
  EXPECT_TRUE(r.dir.Names().empty());
}

TEST(FileReceive, NameThatIsNotAStringBecomesFile) {
  Receiver r;
  r.Text({{"t", "file-start"}, {"id", 1}, {"name", 42}, {"size", 1}});
  r.Data(1, "z");
  r.End(1);
  EXPECT_EQ(ReadFile(r.dir / "file"), "z");
}

TEST(FileReceive, SizeLimitIsOneGiB) {
  Receiver r;
  struct statvfs st {};
  ASSERT_EQ(statvfs(r.dir.path.c_str(), &st), 0);
  if (static_cast<uint64_t>(st.f_bavail) * st.f_frsize < FileTransfer::kMaxFileSize + (100u << 20))
    GTEST_SKIP() << "not enough free space for the 1 GiB start";
  r.Start(1, "big.bin", FileTransfer::kMaxFileSize);
  EXPECT_TRUE(r.Replies().empty());
  EXPECT_EQ(r.dir.Names(), std::vector<std::string>{"big.bin.part"});
  r.Text({{"t", "file-cancel"}, {"id", 1}});
  r.Start(2, "big.bin", FileTransfer::kMaxFileSize + 1);
  EXPECT_EQ(r.Replies(), std::vector<Json>{r.Error(2, "too-large")});
  EXPECT_TRUE(r.dir.Names().empty());
}

TEST(FileReceive, FailuresDeleteThePartFileAndTellThePeer) {
  struct Case {
    const char* what;
    std::function<void(Receiver&)> after_start;
    std::vector<Json> replies;
    std::string text;
  } cases[] = {
      {"more data than declared", [](Receiver& r) { r.Data(5, "12345"); r.Data(5, "6789"); },
       {Json{{"t", "file-error"}, {"id", 5}, {"reason", "too-large"}}},
       "فایل «f.bin» بزرگتر از اندازه اعلامشده بود و ذخیره نشد."},
      {"end before all bytes", [](Receiver& r) { r.Data(5, "1234567"); r.End(5); },
       {Json{{"t", "file-error"}, {"id", 5}, {"reason", "incomplete"}}},
       "فایل «f.bin» کامل دریافت نشد."},
      {"sender cancels", [](Receiver& r) { r.Data(5, "1"); r.Text({{"t", "file-cancel"}, {"id", 5}}); },
       {},
       "کارشناس ارسال فایل «f.bin» را لغو کرد."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Receiver r;
    r.Start(5, "f.bin", 8);
    c.after_start(r);
    EXPECT_EQ(r.Replies(), c.replies);
    EXPECT_EQ(r.status.Last().text, c.text);
    EXPECT_TRUE(r.status.Last().warning);
    EXPECT_TRUE(r.dir.Names().empty());
    // idle again: stale data and ends are ignored, a new file is taken
    r.Data(5, "x");
    r.End(5);
    EXPECT_EQ(r.Replies().size(), c.replies.size());
    r.Start(6, "g", 1);
    r.Data(6, "g");
    r.End(6);
    EXPECT_EQ(ReadFile(r.dir / "g"), "g");
  }
}

TEST(FileReceive, SecondStartWhileReceivingDoesNotDisturbIt) {
  Receiver r;
  r.Start(1, "one", 6);
  r.Data(1, "abc");
  r.Start(2, "two", 1);
  r.engine->allowed = false;
  r.Start(3, "three", 1);
  r.engine->allowed = true;
  r.Data(2, "X");  // another id: ignored
  r.Data(1, "def");
  r.End(1);
  EXPECT_EQ(r.Replies(), (std::vector<Json>{r.Error(2, "busy"), r.Error(3, "not-allowed"),
                                            Json{{"t", "file-ok"}, {"id", 1}, {"name", "one"}}}));
  EXPECT_EQ(r.dir.Names(), std::vector<std::string>{"one"});
  EXPECT_EQ(ReadFile(r.dir / "one"), "abcdef");
}

TEST(FileReceive, ChunkWhileIdleIsIgnored) {
  Receiver r;
  r.Data(1, "data");
  r.End(1);
  EXPECT_TRUE(r.Replies().empty());
  EXPECT_TRUE(r.status.Lines().empty());
}

TEST(FileReceive, FileThatAppearsMeanwhileIsNotReplaced) {
  Receiver r;
  r.Start(1, "a.txt", 2);
  r.Data(1, "ab");
  WriteFile(r.dir / "a.txt", "theirs");
  r.End(1);
  EXPECT_EQ(r.Replies(), std::vector<Json>{r.Error(1, "cannot-write")});
  EXPECT_EQ(r.status.Last().text, "ذخیره فایل «a.txt» ممکن نشد.");
  EXPECT_TRUE(r.status.Last().warning);
  EXPECT_EQ(ReadFile(r.dir / "a.txt"), "theirs");
  EXPECT_EQ(r.dir.Names(), std::vector<std::string>{"a.txt"});
}

TEST(FileReceive, DestroyingTheEngineMidTransferDeletesThePart) {
  Receiver r;
  r.Start(1, "half.bin", 100);
  r.Data(1, "0123456789");
  EXPECT_EQ(r.dir.Names(), std::vector<std::string>{"half.bin.part"});
  r.engine.reset();
  EXPECT_TRUE(r.dir.Names().empty());
}

TEST(FileReceive, UnwritableFolderIsCannotWrite) {
  Receiver r;
  WriteFile(r.dir / "plain", "");
  r.engine->SetDownloadFolder(r.dir / "plain/sub");
  r.Start(1, "a", 1);
  EXPECT_EQ(r.Replies(), std::vector<Json>{r.Error(1, "cannot-write")});
}

}  // namespace
