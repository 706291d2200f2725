// Feeds a sequence of file-channel messages to a receiving engine. Input:
// records of [kind byte][length, 2 bytes LE][bytes]; kind even = text.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "transfer/file_transfer.h"

namespace {

// Kept alive until exit so the clean-up handler can still use it.
const std::string& Folder() {
  static const std::string* folder = [] {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/ravo-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    auto* kept = new std::string(pattern);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*folder, ec);
    });
    return kept;
  }();
  return *folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    FileTransferCallbacks cb;
    cb.sendText = [](const std::string&) {};
    cb.sendBinary = [](std::span<const std::byte>) { return true; };
    cb.bufferedAmount = [] { return size_t{0}; };
    cb.status = [](const std::string&, bool, const std::string&) {};
    FileTransfer engine(std::move(cb), "peer");
    engine.SetDownloadFolder(Folder());
    engine.allowed = true;
    size_t at = 0;
    while (at + 3 <= size) {
      uint8_t kind = data[at];
      size_t len = std::min<size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
      const uint8_t* body = data + at + 3;
      if (kind % 2 == 0) engine.OnText({reinterpret_cast<const char*>(body), len});
      else engine.OnBinary(reinterpret_cast<const std::byte*>(body), len);
      at += 3 + len;
    }
  }
  // Whatever was stored goes, so that runs do not pile up names.
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(Folder(), ec)) std::filesystem::remove_all(e.path(), ec);
  return 0;
}
