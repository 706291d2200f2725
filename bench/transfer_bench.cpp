// File throughput of two engines back to back through an in-memory channel
// with a real buffered amount, against writing the same bytes straight to a
// file in 16 KiB writes, measured in the same run. Prints both and the ratio.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "transfer/file_name.h"
#include "transfer/file_transfer.h"
#include "transfer/memory_channel.h"
#include "transfer/transfer_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double DirectWrite(const std::string& path, const std::string& data) {
  auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  for (size_t at = 0; at < data.size(); at += FileTransfer::kChunkData) {
    size_t n = std::min(FileTransfer::kChunkData, data.size() - at);
    if (::write(fd, data.data() + at, n) != static_cast<ssize_t>(n)) std::abort();
  }
  ::close(fd);
  double s = Seconds(t0);
  ::unlink(path.c_str());
  return s;
}

double EngineTransfer(const std::string& source, const std::string& folder) {
  StatusLog senderStatus;
  MemoryPipe toReceiver, toSender;
  FileTransfer sender(toReceiver.SenderCallbacks(senderStatus.Callback()), "peer");
  FileTransfer receiver(toSender.SenderCallbacks(nullptr), "peer");
  receiver.SetDownloadFolder(folder);
  receiver.allowed = true;
  toReceiver.SetReceiver([&](const FileMessage& m) { receiver.OnMessage(m); });
  toSender.SetReceiver([&](const FileMessage& m) { sender.OnMessage(m); });
  auto t0 = Clock::now();
  sender.SendFile(source);
  std::string done = "فایل «" + LastPathComponent(source) + "» به peer رسید.";
  if (!WaitUntil([&] { return senderStatus.Last().text == done; }, std::chrono::minutes(5))) std::abort();
  double s = Seconds(t0);
  toReceiver.Close();
  toSender.Close();
  ::unlink((folder + "/" + LastPathComponent(source)).c_str());
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256) << 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  TempDir dir;
  std::string data = RandomBytes(size, 7);
  WriteFile(dir / "source.bin", data);
  fs::create_directory(dir / "in");
  double direct = 1e9, engine = 1e9;
  for (int i = 0; i < rounds; ++i) {
    direct = std::min(direct, DirectWrite(dir / "direct.bin", data));
    engine = std::min(engine, EngineTransfer(dir / "source.bin", dir / "in"));
  }
  double mib = static_cast<double>(size) / (1 << 20);
  std::printf("file bytes        %.0f MiB, best of %d\n", mib, rounds);
  std::printf("direct write      %8.1f MiB/s\n", mib / direct);
  std::printf("engine to engine  %8.1f MiB/s\n", mib / engine);
  std::printf("ratio             %8.3f (goal >= 0.8)\n", direct / engine);
  return 0;
}
