#pragma once
// One direction of an in-memory message channel with a real buffered
// amount: messages are queued by Send and handed to the receiver, in order,
// on the pipe's own thread; their bytes count as buffered until delivered.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "transfer/file_transfer.h"

class MemoryPipe {
 public:
  using Deliver = std::function<void(const FileMessage&)>;

  MemoryPipe() : thread_([this] { Run(); }) {}
  ~MemoryPipe() { Close(); }

  // Set before the first Send.
  void SetReceiver(Deliver d) { deliver_ = std::move(d); }

  bool SendText(const std::string& text) { return Push(FileMessage(text), text.size()); }
  bool SendBinary(std::span<const std::byte> data) {
    return Push(FileMessage(std::vector<std::byte>(data.begin(), data.end())), data.size());
  }
  size_t Buffered() const { return buffered_.load(); }
  size_t MaxBuffered() const { return maxBuffered_.load(); }
  size_t BinaryMessages() const { return binaryMessages_.load(); }

  // Stops delivery; later sends fail. Queued messages are dropped.
  void Close() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // The callbacks an engine needs to send through this pipe.
  FileTransferCallbacks SenderCallbacks(std::function<void(const std::string&, bool, const std::string&)> status) {
    FileTransferCallbacks cb;
    cb.sendText = [this](const std::string& t) { SendText(t); };
    cb.sendBinary = [this](std::span<const std::byte> d) { return SendBinary(d); };
    cb.bufferedAmount = [this] { return Buffered(); };
    cb.status = std::move(status);
    return cb;
  }

 private:
  bool Push(FileMessage m, size_t size) {
    bool wakeNeeded;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      if (std::holds_alternative<std::vector<std::byte>>(m)) ++binaryMessages_;
      wakeNeeded = queue_.empty();
      queue_.emplace_back(std::move(m), size);
      size_t now = buffered_ += size;
      size_t seen = maxBuffered_.load();
      while (now > seen && !maxBuffered_.compare_exchange_weak(seen, now)) {
      }
    }
    // The reader drains the whole queue before it sleeps again.
    if (wakeNeeded) wake_.notify_one();
    return true;
  }

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      auto [message, size] = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (deliver_) deliver_(message);
      buffered_ -= size;
      lock.lock();
    }
  }

  Deliver deliver_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<FileMessage, size_t>> queue_;
  bool closed_ = false;
  std::atomic<size_t> buffered_{0};
  std::atomic<size_t> maxBuffered_{0};
  std::atomic<size_t> binaryMessages_{0};
  std::thread thread_;
};
