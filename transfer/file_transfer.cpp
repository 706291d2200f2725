#include "transfer/file_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/log.h"
#include "transfer/download_folder.h"
#include "transfer/file_name.h"
#include "platform/safe_folder.h"

namespace {

using Json = nlohmann::json;

// Outgoing transfers awaiting "file-ok" or "file-error", shared by all
// engines of the process. Keyed by engine as well as id: every engine
// numbers from 1, and two engines can be alive at once (a session and the
// LAN viewer).
struct PendingSends {
  std::mutex mutex;
  std::map<std::pair<const FileTransfer*, uint32_t>, std::string> names;
};

PendingSends& pendingSends() {
  static PendingSends table;
  return table;
}

std::string Quoted(const std::string& name) { return "«" + name + "»"; }

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

uint64_t UnsignedMember(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return 0;
  return it->get<uint64_t>();
}

std::string StringMember(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool WriteAll(int fd, const std::byte* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Moves `from` to `to` within the folder only if `to` does not exist, so
// that a file that appeared meanwhile is never replaced.
bool RenameNoReplace(int folder, const std::string& from, const std::string& to) {
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  // File systems without RENAME_NOREPLACE: link fails when `to` exists.
  if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return false;
  ::unlinkat(folder, from.c_str(), 0);
  return true;
}

int Percent(uint64_t done, uint64_t total) {
  return total == 0 ? 100 : static_cast<int>(done * 100 / total);
}

}  // namespace

FileTransfer::FileTransfer(FileTransferCallbacks callbacks, std::string peerName)
    : callbacks_(std::move(callbacks)), asRoot(::geteuid() == 0), peerName(std::move(peerName)) {
  sender = std::thread([this] { SenderLoop(); });
}

FileTransfer::~FileTransfer() {
  {
    std::lock_guard lock(sendMutex);
    stopping = true;
    sendQueue.clear();
  }
  sendWake.notify_all();
  if (sender.joinable()) sender.join();
  {
    std::lock_guard lock(receiveMutex);
    CloseAndDeletePart();
  }
  auto& table = pendingSends();
  std::lock_guard lock(table.mutex);
  for (auto it = table.names.begin(); it != table.names.end();) {
    if (it->first.first == this) it = table.names.erase(it);
    else ++it;
  }
}

void FileTransfer::SetDownloadFolder(std::string folder) {
  std::lock_guard lock(receiveMutex);
  downloadFolder = std::move(folder);
}

void FileTransfer::Status(const std::string& text, bool warning, const std::string& reveal) {
  if (callbacks_.status) callbacks_.status(text, warning, reveal);
}

void FileTransfer::Reply(const char* type, uint32_t id, const char* reason) {
  Json j = {{"t", type}, {"id", id}};
  if (reason) j["reason"] = reason;
  if (callbacks_.sendText) callbacks_.sendText(Dump(j));
}

void FileTransfer::OnMessage(const FileMessage& message) {
  if (auto* bytes = std::get_if<std::vector<std::byte>>(&message)) OnBinary(bytes->data(), bytes->size());
  else OnText(std::get<std::string>(message));
}

void FileTransfer::OnBinary(const std::byte* data, size_t size) {
  if (size <= 4) return;
  uint32_t id = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  OnChunk(id, data + 4, size - 4);
}

void FileTransfer::OnText(std::string_view text) {
  if (text.size() > kMaxTextMessage) return;
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return;
  std::string type = StringMember(j, "t");
  uint64_t id = UnsignedMember(j, "id");
  if (id == 0 || id > UINT32_MAX) return;
  auto id32 = static_cast<uint32_t>(id);
  if (type == "file-start") OnFileStart(id32, StringMember(j, "name"), UnsignedMember(j, "size"));
  else if (type == "file-end") OnFileEnd(id32);
  else if (type == "file-cancel") OnFileCancel(id32);
  else OnConfirmation(id32, type, StringMember(j, "reason"));
}

// ---- receiving ------------------------------------------------------------


void FileTransfer::OnFileStart(uint32_t id, const std::string& rawName, uint64_t size) {
  std::string name = SanitizeFileName(rawName);
  // Each refusal is recorded before the peer hears of it, so whoever
  // reacts to the answer finds this side's status already there.
  if (!allowed.load()) {
    Status("دریافت فایل " + Quoted(name) + " رد شد: اجازه کنترل صفحهکلید داده نشده است.", true);
    Reply("file-error", id, "not-allowed");
    return;
  }
  if (size > kMaxFileSize) {
    Reply("file-error", id, "too-large");
    return;
  }
  std::lock_guard lock(receiveMutex);
  if (partFd >= 0) {
    Reply("file-error", id, "busy");
    return;
  }
  // The chosen folder, made when missing; else Downloads/Tandriel.
  const bool chosen = !downloadFolder.empty();
  std::string folder = chosen ? downloadFolder : DefaultDownloadPath();
  if (folder.empty()) {
    Reply("file-error", id, "no-folder");
    return;
  }
  bool refused = false;
  const int dir = OpenFolderForWriting(folder, chosen ? 1 : 2, 0777, &refused);
  if (dir < 0) {
    if (refused) {
      WriteLog("file receive: download folder refused (a link, or not a plain folder of this user): " + folder);
      Status("دریافت فایل " + Quoted(name) + " ممکن نشد: پوشه " + Quoted(folder) +
                 " پوشه عادی این کاربر نیست.",
             true);
    }
    Reply("file-error", id, "cannot-write");
    return;
  }
  struct CloseUnlessKept {
    int fd;
    ~CloseUnlessKept() {
      if (fd >= 0) ::close(fd);
    }
  } folderGuard{dir};
  struct statvfs fs {};
  if (::fstatvfs(dir, &fs) == 0) {
    unsigned __int128 avail = static_cast<unsigned __int128>(fs.f_bavail) * fs.f_frsize;
    if (avail < static_cast<unsigned __int128>(size) + kFreeSpaceMargin) {
      Status("دریافت فایل " + Quoted(name) + " ممکن نشد: فضای دیسک کافی نیست.", true);
      Reply("file-error", id, "disk-full");
      return;
    }
  }
  auto fileName = UniqueFileName(dir, name);
  if (!fileName) {
    Reply("file-error", id, "no-name");
    return;
  }
  std::string part = *fileName + ".part";
  // O_EXCL: never reuse or follow whatever else may sit under that name.
  int fd = ::openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    asRoot ? 0600 : 0666);
  if (fd < 0) {
    Reply("file-error", id, "cannot-write");
    return;
  }
  partFd = fd;
  folderFd = std::exchange(folderGuard.fd, -1);
  folderPath = folder;
  writeBuffer.resize(kWriteBuffer);
  writePending = 0;
  receiveId = id;
  expectedSize = size;
  receivedSize = 0;
  lastPercent = -1;
  finalName = *fileName;
  partName = part;
  displayName = finalName;
  Status("در حال دریافت " + Quoted(displayName) + " از " + peerName + ": 0%", false);
}

void FileTransfer::OnChunk(uint32_t id, const std::byte* data, size_t n) {
  std::lock_guard lock(receiveMutex);
  if (partFd < 0 || id != receiveId) return;
  if (receivedSize + n > expectedSize) {
    Abort("too-large", true, "فایل " + Quoted(displayName) + " بزرگتر از اندازه اعلامشده بود و ذخیره نشد.");
    return;
  }
  bool written = writePending + n <= kWriteBuffer || FlushWrites();
  if (written && n >= kWriteBuffer) {
    written = WriteAll(partFd, data, n);
  } else if (written) {
    std::memcpy(writeBuffer.data() + writePending, data, n);
    writePending += n;
  }
  if (!written) {
    Abort("cannot-write", true, "نوشتن فایل " + Quoted(displayName) + " روی دیسک ممکن نشد.");
    return;
  }
  receivedSize += n;
  int percent = Percent(receivedSize, expectedSize);
  if (percent != lastPercent) {
    lastPercent = percent;
    Status("در حال دریافت " + Quoted(displayName) + " از " + peerName + ": " + std::to_string(percent) + "%",
           false);
  }
}

void FileTransfer::OnFileEnd(uint32_t id) {
  std::lock_guard lock(receiveMutex);
  if (partFd < 0 || id != receiveId) return;
  if (receivedSize != expectedSize) {
    Abort("incomplete", true, "فایل " + Quoted(displayName) + " کامل دریافت نشد.");
    return;
  }
  if (!FlushWrites()) {
    Abort("cannot-write", true, "نوشتن فایل " + Quoted(displayName) + " روی دیسک ممکن نشد.");
    return;
  }
  // A failing close can mean lost data on some file systems: treat it as a
  // failed store rather than keep a file that may be short.
  bool closed = ::close(partFd) == 0;
  partFd = -1;
  const bool stored = closed && RenameNoReplace(folderFd, partName, finalName);
  if (!stored) ::unlinkat(folderFd, partName.c_str(), 0);
  ::close(folderFd);
  folderFd = -1;
  if (stored) {
    if (asRoot) {
      // Root shows no folder: that would start the user's file manager as
      // root. The notice says where the file is instead.
      Status("فایل " + Quoted(displayName) + " در پوشه " + Quoted(folderPath) + " ذخیره شد.", false);
    } else {
      Status("فایل " + Quoted(displayName) + " در پوشه Downloads\\Tandriel ذخیره شد.", false,
             folderPath + "/" + finalName);
    }
    Json ok = {{"t", "file-ok"}, {"id", id}, {"name", displayName}};
    if (callbacks_.sendText) callbacks_.sendText(Dump(ok));
    return;
  }
  Status("ذخیره فایل " + Quoted(displayName) + " ممکن نشد.", true);
  Reply("file-error", id, "cannot-write");
}

void FileTransfer::OnFileCancel(uint32_t id) {
  std::lock_guard lock(receiveMutex);
  if (partFd < 0 || id != receiveId) return;
  Abort(nullptr, false, peerName + " ارسال فایل " + Quoted(displayName) + " را لغو کرد.");
}

void FileTransfer::Abort(const char* reason, bool notifyPeer, const std::string& text) {
  CloseAndDeletePart();
  Status(text, true);
  if (notifyPeer) Reply("file-error", receiveId, reason);
}

bool FileTransfer::FlushWrites() {
  size_t n = std::exchange(writePending, 0);
  return n == 0 || WriteAll(partFd, writeBuffer.data(), n);
}

void FileTransfer::CloseAndDeletePart() {
  writePending = 0;
  if (partFd < 0) return;
  ::close(partFd);
  partFd = -1;
  ::unlinkat(folderFd, partName.c_str(), 0);
  ::close(folderFd);
  folderFd = -1;
}

// ---- sending --------------------------------------------------------------

void FileTransfer::SendFile(const std::string& path) {
  {
    std::lock_guard lock(sendMutex);
    if (stopping) return;
    sendQueue.push_back(path);
  }
  sendWake.notify_all();
}

void FileTransfer::SenderLoop() {
  for (;;) {
    std::string path;
    uint32_t id;
    {
      std::unique_lock lock(sendMutex);
      sendWake.wait(lock, [this] { return stopping || !sendQueue.empty(); });
      if (stopping) return;
      path = std::move(sendQueue.front());
      sendQueue.pop_front();
      id = nextId++;
    }
    try {
      SendOne(path, id);
    } catch (const std::exception& e) {
      WriteLog(std::string("file send: ") + e.what());
    } catch (...) {
      WriteLog("file send: unknown error");
    }
  }
}

bool FileTransfer::SendStopped(uint32_t id) { return stopping.load() || peerFailedId.load() == id; }

// Waits while more than the threshold is queued towards the peer. The poll
// starts short so a fast channel is refilled before it runs dry, and backs
// off to 5 ms so a slow one costs little. False when the transfer must stop.
bool FileTransfer::WaitForRoom(uint32_t id) {
  if (!callbacks_.bufferedAmount) return !SendStopped(id);
  auto delay = std::chrono::microseconds(100);
  while (callbacks_.bufferedAmount() > kPacingThreshold) {
    if (SendStopped(id)) return false;
    std::unique_lock lock(sendMutex);
    sendWake.wait_for(lock, delay, [this] { return stopping.load(); });
    delay = std::min<std::chrono::microseconds>(delay * 2, std::chrono::milliseconds(5));
  }
  return !SendStopped(id);
}

void FileTransfer::SendOne(const std::string& path, uint32_t id) {
  std::string name = LastPathComponent(path);
  // O_NONBLOCK so that a FIFO cannot hang the sender; only regular files go.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    Status("فایل " + Quoted(name) + " باز نشد (شاید برنامه دیگری از آن استفاده میکند).", true);
    return;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  auto size = static_cast<uint64_t>(st.st_size);
  if (size > kMaxFileSize) {
    ::close(fd);
    Status("فایل " + Quoted(name) + " بزرگتر از ۱ گیگابایت است و فرستاده نمیشود.", true);
    return;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  {
    auto& table = pendingSends();
    std::lock_guard lock(table.mutex);
    table.names[{this, id}] = name;
  }
  Json start = {{"t", "file-start"}, {"id", id}, {"name", name}, {"size", size}};
  if (callbacks_.sendText) callbacks_.sendText(Dump(start));
  Status("در حال ارسال " + Quoted(name) + " برای " + peerName + ": 0%", false);

  std::vector<std::byte> chunk(4 + kChunkData);
  chunk[0] = static_cast<std::byte>(id);
  chunk[1] = static_cast<std::byte>(id >> 8);
  chunk[2] = static_cast<std::byte>(id >> 16);
  chunk[3] = static_cast<std::byte>(id >> 24);
  uint64_t sent = 0;
  int lastPercentSent = 0;
  while (sent < size) {
    if (!WaitForRoom(id)) {
      ::close(fd);
      return;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkData, size - sent));
    ssize_t r;
    do {
      r = ::read(fd, chunk.data() + 4, want);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
      Reply("file-cancel", id, nullptr);
      Status("خواندن فایل " + Quoted(name) + " ممکن نشد.", true);
      ::close(fd);
      return;
    }
    if (!callbacks_.sendBinary || !callbacks_.sendBinary({chunk.data(), 4 + static_cast<size_t>(r)})) {
      ::close(fd);
      return;
    }
    sent += static_cast<uint64_t>(r);
    int percent = Percent(sent, size);
    if (percent != lastPercentSent) {
      lastPercentSent = percent;
      Status("در حال ارسال " + Quoted(name) + " برای " + peerName + ": " + std::to_string(percent) + "%", false);
    }
  }
  ::close(fd);
  Reply("file-end", id, nullptr);
  Status("فایل " + Quoted(name) + " فرستاده شد؛ منتظر تأیید دریافت…", false);
}

void FileTransfer::OnConfirmation(uint32_t id, const std::string& type, const std::string& reason) {
  std::string name;
  {
    auto& table = pendingSends();
    std::lock_guard lock(table.mutex);
    auto it = table.names.find({this, id});
    if (it == table.names.end()) return;
    name = std::move(it->second);
    table.names.erase(it);
  }
  if (type == "file-ok") {
    Status("فایل " + Quoted(name) + " به " + peerName + " رسید.", false);
  } else if (type == "file-error") {
    peerFailedId = id;
    sendWake.notify_all();
    if (reason == "cancelled") Status(peerName + " دریافت فایل " + Quoted(name) + " را لغو کرد.", true);
    else Status("ارسال فایل " + Quoted(name) + " ناموفق بود.", true);
  }
}
