#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "transfer/file_transfer.h"
#include "transfer/transfer_helpers.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A sending engine whose peer is the test: it records what is sent and
// lets the test hold the channel's buffered amount high.
struct Sender {
  TempDir dir;
  StatusLog status;
  std::mutex mutex;
  std::vector<Json> texts;
  std::atomic<uint64_t> binaryBytes{0};
  std::atomic<size_t> binaryMessages{0};
  std::atomic<size_t> buffered{0};
  std::atomic<bool> channelOpen{true};
  std::unique_ptr<FileTransfer> engine;

  Sender() {
    FileTransferCallbacks cb;
    cb.sendText = [this](const std::string& t) {
      std::lock_guard lock(mutex);
      texts.push_back(Json::parse(t));
    };
    cb.sendBinary = [this](std::span<const std::byte> d) {
      if (!channelOpen) return false;
      EXPECT_GT(d.size(), 4u);
      EXPECT_LE(d.size(), 4 + FileTransfer::kChunkData);
      binaryBytes += d.size() - 4;
      ++binaryMessages;
      return true;
    };
    cb.bufferedAmount = [this] { return buffered.load(); };
    cb.status = status.Callback();
    engine = std::make_unique<FileTransfer>(std::move(cb), "کارشناس");
  }
  std::vector<Json> Texts() {
    std::lock_guard lock(mutex);
    return texts;
  }
  bool WaitForText(const std::string& type, uint32_t id) {
    return WaitUntil([&] {
      for (auto& t : Texts())
        if (t["t"] == type && t["id"] == id) return true;
      return false;
    });
  }
};

TEST(FileSend, FilesGoInOrderWithIdsFromOne) {
  Sender s;
  WriteFile(s.dir / "a", "aaa");
  WriteFile(s.dir / "b", "");
  WriteFile(s.dir / "c", RandomBytes(40000, 1));
  for (auto n : {"a", "b", "c"}) s.engine->SendFile(s.dir / n);
  ASSERT_TRUE(s.WaitForText("file-end", 3));
  std::vector<std::string> seen;
  for (auto& t : s.Texts()) seen.push_back(t.dump());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"({"id":1,"name":"a","size":3,"t":"file-start"})", R"({"id":1,"t":"file-end"})",
                      R"({"id":2,"name":"b","size":0,"t":"file-start"})", R"({"id":2,"t":"file-end"})",
                      R"({"id":3,"name":"c","size":40000,"t":"file-start"})", R"({"id":3,"t":"file-end"})"}));
  EXPECT_EQ(s.binaryBytes, 40003u);
  EXPECT_EQ(s.binaryMessages, 1u + 3u);  // 3 bytes, then 16384 + 16384 + 7232
  EXPECT_TRUE(s.status.Has("در حال ارسال «c» برای کارشناس: 40%"));
  EXPECT_TRUE(s.status.Has("فایل «b» فرستاده شد؛ منتظر تأیید دریافت…"));

  // confirmations, matched by id whenever they come
  s.engine->OnMessage(FileMessage(std::string(R"({"t":"file-ok","id":3,"name":"c"})")));
  s.engine->OnMessage(FileMessage(std::string(R"({"t":"file-ok","id":1,"name":"a"})")));
  s.engine->OnMessage(FileMessage(std::string(R"({"t":"file-ok","id":1,"name":"a"})")));  // answered already
  EXPECT_EQ(s.status.Count("فایل «c» به کارشناس رسید."), 1u);
  EXPECT_EQ(s.status.Count("فایل «a» به کارشناس رسید."), 1u);
}

TEST(FileSend, NameThatIsNotUtf8IsStillAnnounced) {
  Sender s;
  WriteFile(s.dir / "bad\xff.txt", "x");
  s.engine->SendFile(s.dir / "bad\xff.txt");
  ASSERT_TRUE(s.WaitForText("file-end", 1));
  EXPECT_EQ(s.Texts()[0]["name"], "bad\uFFFD.txt");
}

TEST(FileSend, OneGiBIsSentOneByteMoreIsRefusedLocally) {
  Sender s;
  ASSERT_TRUE(MakeSparseFile(s.dir / "over.bin", FileTransfer::kMaxFileSize + 1, false));
  ASSERT_TRUE(MakeSparseFile(s.dir / "max.bin", FileTransfer::kMaxFileSize, false));
  s.engine->SendFile(s.dir / "over.bin");
  s.engine->SendFile(s.dir / "max.bin");
  ASSERT_TRUE(s.WaitForText("file-end", 2));
  EXPECT_TRUE(s.status.Has("فایل «over.bin» بزرگتر از ۱ گیگابایت است و فرستاده نمیشود."));
  auto texts = s.Texts();
  ASSERT_EQ(texts.size(), 2u);  // nothing about id 1
  EXPECT_EQ(texts[0]["size"], FileTransfer::kMaxFileSize);
  EXPECT_EQ(s.binaryBytes, FileTransfer::kMaxFileSize);
}

TEST(FileSend, UnopenableFilesAreReportedAndNotAnnounced) {
  Sender s;
  fs::create_directory(s.dir / "folder");
  ASSERT_EQ(mkfifo((s.dir / "fifo").c_str(), 0600), 0);
  for (auto n : {"missing", "folder", "fifo"}) s.engine->SendFile(s.dir / n);
  ASSERT_TRUE(WaitUntil([&] { return s.status.Lines().size() == 3; }));
  for (auto n : {"missing", "folder", "fifo"})
    EXPECT_TRUE(s.status.Has("فایل «" + std::string(n) + "» باز نشد (شاید برنامه دیگری از آن استفاده میکند)."));
  EXPECT_TRUE(s.Texts().empty());
}

TEST(FileSend, ReceiverErrorStopsTheTransferAtTheNextCheck) {
  struct Case {
    const char* reason;
    std::string text;
  } cases[] = {{"busy", "ارسال فایل «f» ناموفق بود."},
               {"not-allowed", "ارسال فایل «f» ناموفق بود."},
               {"cancelled", "کارشناس دریافت فایل «f» را لغو کرد."}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Sender s;
    WriteFile(s.dir / "f", RandomBytes(200000, 2));
    s.buffered = 2u << 20;  // the channel is full: the sender waits before its first chunk
    s.engine->SendFile(s.dir / "f");
    ASSERT_TRUE(s.WaitForText("file-start", 1));
    s.engine->OnMessage(FileMessage(Json{{"t", "file-error"}, {"id", 1}, {"reason", c.reason}}.dump()));
    EXPECT_EQ(s.status.Last().text, c.text);
    EXPECT_TRUE(s.status.Last().warning);
    s.buffered = 0;
    // the next file proves the first one was given up
    WriteFile(s.dir / "g", "g");
    s.engine->SendFile(s.dir / "g");
    ASSERT_TRUE(s.WaitForText("file-end", 2));
    EXPECT_EQ(s.binaryMessages, 1u);
    for (auto& t : s.Texts()) EXPECT_FALSE(t["t"] == "file-end" && t["id"] == 1);
  }
}

TEST(FileSend, ReadFailureAfterStartCancels) {
  Sender s;
  WriteFile(s.dir / "shrinks", RandomBytes(100000, 3));
  s.buffered = 2u << 20;
  s.engine->SendFile(s.dir / "shrinks");
  ASSERT_TRUE(s.WaitForText("file-start", 1));
  ASSERT_EQ(truncate((s.dir / "shrinks").c_str(), 0), 0);
  s.buffered = 0;
  ASSERT_TRUE(s.WaitForText("file-cancel", 1));
  EXPECT_EQ(s.status.Last().text, "خواندن فایل «shrinks» ممکن نشد.");
  EXPECT_TRUE(s.status.Last().warning);
  EXPECT_EQ(s.Texts().back(), (Json{{"t", "file-cancel"}, {"id", 1}}));
}

TEST(FileSend, ClosedChannelOrShutdownStopsWithoutEnd) {
  {
    Sender s;
    s.channelOpen = false;
    WriteFile(s.dir / "f", RandomBytes(50000, 4));
    s.engine->SendFile(s.dir / "f");
    ASSERT_TRUE(s.WaitForText("file-start", 1));
    WriteFile(s.dir / "g", "");
    s.engine->SendFile(s.dir / "g");
    ASSERT_TRUE(s.WaitForText("file-end", 2));
    EXPECT_FALSE(s.status.Has("فایل «f» فرستاده شد؛ منتظر تأیید دریافت…"));
    EXPECT_EQ(s.Texts().size(), 3u);
  }
  {
    Sender s;
    s.buffered = 2u << 20;
    WriteFile(s.dir / "f", RandomBytes(50000, 5));
    s.engine->SendFile(s.dir / "f");
    s.engine->SendFile(s.dir / "f");
    ASSERT_TRUE(s.WaitForText("file-start", 1));
    auto before = std::chrono::steady_clock::now();
    s.engine.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ(s.Texts().size(), 1u);  // no file-end, and the second file never started
  }
}

TEST(FileSend, ConfirmationsBelongToTheEngineThatSent) {
  Sender a, b;
  WriteFile(a.dir / "from-a", "a");
  WriteFile(b.dir / "from-b", "b");
  a.engine->SendFile(a.dir / "from-a");
  b.engine->SendFile(b.dir / "from-b");
  ASSERT_TRUE(a.WaitForText("file-end", 1));
  ASSERT_TRUE(b.WaitForText("file-end", 1));
  b.engine->OnMessage(FileMessage(std::string(R"({"t":"file-ok","id":1})")));
  EXPECT_TRUE(b.status.Has("فایل «from-b» به کارشناس رسید."));
  EXPECT_FALSE(a.status.Has("فایل «from-a» به کارشناس رسید."));
  b.engine.reset();  // does not forget a's transfer
  a.engine->OnMessage(FileMessage(std::string(R"({"t":"file-ok","id":1})")));
  EXPECT_TRUE(a.status.Has("فایل «from-a» به کارشناس رسید."));
}

}  // namespace
