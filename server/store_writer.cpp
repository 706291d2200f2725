#include "server/store_writer.h"

#include <vector>

#include "server/store.h"

StoreWriter::StoreWriter(Store& s) : store(s), thread([this] { Run(); }) {}

StoreWriter::~StoreWriter() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  wake.notify_one();
  thread.join();
}

void StoreWriter::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex);
    jobs.push_back(std::move(job));
  }
  wake.notify_one();
}

void StoreWriter::Run() {
  std::vector<std::function<void()>> batch;
  std::unique_lock lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return stopping || !jobs.empty(); });
    if (jobs.empty()) return;
    while (!jobs.empty() && batch.size() < kBatch) {
      batch.push_back(std::move(jobs.front()));
      jobs.pop_front();
    }
    lock.unlock();
    store.BeginBatch();
    for (auto& job : batch) job();
    store.EndBatch();
    batch.clear();
    lock.lock();
  }
}
