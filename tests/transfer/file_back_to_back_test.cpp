#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "transfer/file_transfer.h"
#include "transfer/memory_channel.h"
#include "transfer/transfer_helpers.h"

namespace {

using Json = nlohmann::json;

// Two engines connected through two in-memory pipes, as agent and viewer.
struct Pair {
  TempDir source, target;
  StatusLog senderStatus, receiverStatus;
  MemoryPipe toReceiver, toSender;
  std::mutex mutex;
  std::vector<uint32_t> startedIds;
  std::unique_ptr<FileTransfer> sender, receiver;

  explicit Pair(std::function<void()> perBinary = nullptr) {
    sender = std::make_unique<FileTransfer>(toReceiver.SenderCallbacks(senderStatus.Callback()), "کارشناس");
    receiver = std::make_unique<FileTransfer>(toSender.SenderCallbacks(receiverStatus.Callback()), "کاربر");
    receiver->SetDownloadFolder(target.path);
    receiver->allowed = true;
    toReceiver.SetReceiver([this, perBinary](const FileMessage& m) {
      if (auto* t = std::get_if<std::string>(&m)) {
        Json j = Json::parse(*t);
        if (j["t"] == "file-start") {
          std::lock_guard lock(mutex);
          startedIds.push_back(j["id"]);
        }
      } else if (perBinary) {
        perBinary();
      }
      receiver->OnMessage(m);
    });
    toSender.SetReceiver([this](const FileMessage& m) { sender->OnMessage(m); });
  }
  ~Pair() {
    toReceiver.Close();
    toSender.Close();
  }
  bool WaitDelivered(const std::string& name) {
    return WaitUntil([&] { return senderStatus.Has("فایل «" + name + "» به کارشناس رسید."); });
  }
};

TEST(FileBackToBack, SeveralFilesArriveInOrderAndPacingHoldsTheBuffer) {
  Pair p;
  WriteFile(p.source / "one.bin", RandomBytes(100000, 1));
  WriteFile(p.source / "two.bin", RandomBytes(6u << 20, 2));
  WriteFile(p.source / "three.txt", "third");
  for (auto n : {"one.bin", "two.bin", "three.txt"}) p.sender->SendFile(p.source / n);
  for (auto n : {"one.bin", "two.bin", "three.txt"}) {
    ASSERT_TRUE(p.WaitDelivered(n)) << n;
    EXPECT_TRUE(SameContent(p.source / n, p.target / n)) << n;
  }
  EXPECT_EQ(p.startedIds, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(p.target.Names(), (std::vector<std::string>{"one.bin", "three.txt", "two.bin"}));
  // checked before every chunk: at most one chunk and the control texts above 1 MiB
  EXPECT_LE(p.toReceiver.MaxBuffered(), FileTransfer::kPacingThreshold + 4 + FileTransfer::kChunkData + 200);
  EXPECT_TRUE(p.receiverStatus.Has("در حال دریافت «two.bin» از کاربر: 50%"));
}

TEST(FileBackToBack, LargeFileArrivesByteIdentical) {
  Pair p;
  const uint64_t size = 300ull << 20;
  ASSERT_TRUE(MakeSparseFile(p.source / "large.img", size));
  p.sender->SendFile(p.source / "large.img");
  ASSERT_TRUE(p.WaitDelivered("large.img"));
  EXPECT_EQ(fs::file_size(p.target / "large.img"), size);
  EXPECT_TRUE(SameContent(p.source / "large.img", p.target / "large.img"));
  EXPECT_EQ(p.toReceiver.BinaryMessages(), size / FileTransfer::kChunkData);
}

TEST(FileBackToBack, ReceiverRefusalStopsTheSender) {
  // A slow channel, so that the sender is still at work when the answer comes.
  Pair p([] { std::this_thread::sleep_for(std::chrono::microseconds(500)); });
  p.receiver->allowed = false;
  ASSERT_TRUE(MakeSparseFile(p.source / "big.bin", 64u << 20));
  p.sender->SendFile(p.source / "big.bin");
  ASSERT_TRUE(WaitUntil([&] { return p.senderStatus.Has("ارسال فایل «big.bin» ناموفق بود."); }));
  EXPECT_TRUE(WaitUntil([&] { return p.receiverStatus.Has("دریافت فایل «big.bin» رد شد: اجازه کنترل صفحهکلید داده نشده است."); }));
  // the sender stops within the paced amount instead of pushing all 4096 chunks
  WriteFile(p.source / "after", "x");
  p.receiver->allowed = true;
  p.sender->SendFile(p.source / "after");
  ASSERT_TRUE(p.WaitDelivered("after"));
  EXPECT_LT(p.toReceiver.BinaryMessages(), 4096u / 2);
  EXPECT_EQ(p.target.Names(), std::vector<std::string>{"after"});
}

TEST(FileBackToBack, DestroyingBothEnginesMidTransferLeavesNoPart) {
  Pair p([] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
  ASSERT_TRUE(MakeSparseFile(p.source / "big.bin", 64u << 20));
  p.sender->SendFile(p.source / "big.bin");
  ASSERT_TRUE(WaitUntil([&] { return p.receiverStatus.Has("در حال دریافت «big.bin» از کاربر: 1%"); }));
  p.toReceiver.Close();
  p.toSender.Close();
  p.sender.reset();
  p.receiver.reset();
  EXPECT_TRUE(p.target.Names().empty());
}

}  // namespace
