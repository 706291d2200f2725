#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

// One message of the file channel: binary data or a JSON text. The same type
// as rtc::message_variant, so a data channel's messages can be passed as they are.
using FileMessage = std::variant<std::vector<std::byte>, std::string>;

struct FileTransferCallbacks {
  // A compact JSON control message to the peer.
  std::function<void(const std::string& text)> sendText;
  // One binary message to the peer; false only when the channel is closed or
  // gone (a message queued for later counts as accepted). Must not throw.
  std::function<bool(std::span<const std::byte> data)> sendBinary;
  // Bytes queued towards the peer and not yet sent.
  std::function<size_t()> bufferedAmount;
  // A line for the user; `revealPath` names a file to show, or is empty.
  std::function<void(const std::string& text, bool warning, const std::string& revealPath)> status;
};

// The file engine of one session: receives files into the download folder
// and sends queued files on its own thread, over one file channel. It knows
// nothing of the channel itself: it talks through the callbacks and is fed
// every message that arrives on the channel.
class FileTransfer {
 public:
  static constexpr uint64_t kMaxFileSize = 1073741824;      // 1 GiB
  static constexpr size_t kChunkData = 16384;
  static constexpr size_t kMaxTextMessage = 8192;
  static constexpr uint64_t kFreeSpaceMargin = 52428800;    // 50 MiB
  static constexpr size_t kPacingThreshold = 1048576;       // 1 MiB
  static constexpr size_t kWriteBuffer = 262144;

  FileTransfer(FileTransferCallbacks callbacks, std::string peerName);
  ~FileTransfer();
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;

  // Every message of the file channel, on the thread that delivered it.
  void OnMessage(const FileMessage& message);
  void OnText(std::string_view text);
  void OnBinary(const std::byte* data, size_t size);

  // Queues a file for sending; returns at once. Any thread.
  void SendFile(const std::string& path);

  // Folder that receives files; empty (the default) means the user's
  // download folder with its "Tandriel" subfolder, looked up at each start.
  void SetDownloadFolder(std::string folder);

  // Receiving is permitted; the owner keeps it equal to keyboard control.
  std::atomic<bool> allowed{false};

 private:
  // Receive side, all under receiveMutex.
  void OnFileStart(uint32_t id, const std::string& rawName, uint64_t size);
  void OnChunk(uint32_t id, const std::byte* data, size_t n);
  void OnFileEnd(uint32_t id);
  void OnFileCancel(uint32_t id);
  void Abort(const char* reason, bool notifyPeer, const std::string& text);
  void CloseAndDeletePart();
  bool FlushWrites();

  // Send side.
  void OnConfirmation(uint32_t id, const std::string& type, const std::string& reason);
  void SenderLoop();
  void SendOne(const std::string& path, uint32_t id);
  bool SendStopped(uint32_t id);
  bool WaitForRoom(uint32_t id);

  void Reply(const char* type, uint32_t id, const char* reason);
  void Status(const std::string& text, bool warning, const std::string& reveal = {});

  const FileTransferCallbacks callbacks_;
  // Root follows no link when it writes, and starts no program to show a
  // received file.
  const bool asRoot;
  const std::string peerName;

  std::mutex receiveMutex;
  int partFd = -1;  // open temporary file, -1 when idle
  // The folder it lies in, held open while it is written: the part and the
  // final name are made, renamed and removed relative to it.
  int folderFd = -1;
  std::string folderPath;
  // Chunks are gathered and written in larger pieces: far fewer system
  // calls, and a failure still stops the transfer before it completes.
  std::vector<std::byte> writeBuffer;
  size_t writePending = 0;
  uint32_t receiveId = 0;
  uint64_t expectedSize = 0;
  uint64_t receivedSize = 0;
  int lastPercent = -1;
  std::string partName;
  std::string finalName;
  std::string displayName;
  std::string downloadFolder;

  std::mutex sendMutex;
  std::condition_variable sendWake;
  std::deque<std::string> sendQueue;
  std::atomic<bool> stopping{false};
  std::atomic<uint32_t> peerFailedId{0};
  uint32_t nextId = 1;
  std::thread sender;
};
