#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "transfer/file_transfer.h"
#include "transfer/transfer_helpers.h"

namespace {

using Json = nlohmann::json;

// A small tmpfs of our own, unmounted again whatever happens.
struct SmallDisk {
  TempDir dir;
  bool mounted = false;
  explicit SmallDisk(const char* size) {
    std::string opts = std::string("size=") + size + ",mode=0755";
    mounted = ::mount("ravo-test", dir.path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(dir.path.c_str(), MNT_DETACH);
  }
  uint64_t Available() const {
    struct statvfs st {};
    statvfs(dir.path.c_str(), &st);
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  }
};

struct Engine {
  StatusLog status;
  std::vector<Json> replies;  // only the test thread delivers
  std::unique_ptr<FileTransfer> engine;
  explicit Engine(const std::string& folder) {
    FileTransferCallbacks cb;
    cb.sendText = [this](const std::string& t) { replies.push_back(Json::parse(t)); };
    cb.sendBinary = [](std::span<const std::byte>) { return true; };
    cb.bufferedAmount = [] { return size_t{0}; };
    cb.status = status.Callback();
    engine = std::make_unique<FileTransfer>(std::move(cb), "کارشناس");
    engine->SetDownloadFolder(folder);
    engine->allowed = true;
  }
  void Text(const Json& j) { engine->OnMessage(FileMessage(j.dump())); }
  void Start(uint32_t id, uint64_t size) { Text({{"t", "file-start"}, {"id", id}, {"name", "f.bin"}, {"size", size}}); }
};

class FileDiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  }
};

TEST_F(FileDiskFull, FreeSpaceMustCoverTheSizePlusFiftyMiB) {
  SmallDisk disk("80m");
  ASSERT_TRUE(disk.mounted);
  Engine e(disk.dir.path);
  const uint64_t fits = disk.Available() - FileTransfer::kFreeSpaceMargin;
  e.Start(1, fits);
  EXPECT_TRUE(e.replies.empty());
  e.Text({{"t", "file-cancel"}, {"id", 1}});
  ASSERT_EQ(disk.Available() - FileTransfer::kFreeSpaceMargin, fits);
  e.Start(2, fits + 1);
  EXPECT_EQ(e.replies, (std::vector<Json>{{{"t", "file-error"}, {"id", 2}, {"reason", "disk-full"}}}));
  EXPECT_EQ(e.status.Last().text, "دریافت فایل «f.bin» ممکن نشد: فضای دیسک کافی نیست.");
  EXPECT_TRUE(e.status.Last().warning);
  EXPECT_TRUE(disk.dir.Names().empty());
}

TEST_F(FileDiskFull, WriteFailureAbortsAndDeletesThePart) {
  SmallDisk disk("64m");
  ASSERT_TRUE(disk.mounted);
  fs::create_directory(disk.dir / "in");
  Engine e(disk.dir / "in");
  e.Start(1, 8u << 20);
  ASSERT_TRUE(e.replies.empty());
  // someone else fills the disk meanwhile
  {
    std::ofstream filler(disk.dir / "filler", std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 80 && filler; ++i) filler.write(block.data(), block.size());
  }
  std::string data(16384, 'd');
  std::vector<std::byte> chunk(4 + data.size());
  chunk[0] = std::byte{1};
  std::memcpy(chunk.data() + 4, data.data(), data.size());
  for (int i = 0; i < 512 && e.replies.empty(); ++i) e.engine->OnMessage(FileMessage(chunk));
  EXPECT_EQ(e.replies, (std::vector<Json>{{{"t", "file-error"}, {"id", 1}, {"reason", "cannot-write"}}}));
  EXPECT_EQ(e.status.Last().text, "نوشتن فایل «f.bin» روی دیسک ممکن نشد.");
  EXPECT_TRUE(fs::is_empty(disk.dir / "in"));
}

}  // namespace
