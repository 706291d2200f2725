#pragma once
// The database's writes on a thread of their own, in the order they were
// posted, a batch at a time in one transaction: the hub posts under its
// lock and never waits for the disk.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class Store;

class StoreWriter {
 public:
  explicit StoreWriter(Store& store);
  // Writes what was posted, then joins.
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  void Post(std::function<void()> job);

 private:
  static constexpr size_t kBatch = 256;
  void Run();

  Store& store;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::thread thread;
};
