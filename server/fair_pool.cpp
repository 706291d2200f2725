/*
 * Serves keys in rotation: a worker takes one job from the key at the front of `turn` and puts the
 * key at the back if it has more.
 */
#include "server/fair_pool.h"

#include <algorithm>

FairPool::FairPool(int n) {
  for (int i = 0; i < std::max(1, n); ++i) threads.emplace_back([this] { Work(); });
}

FairPool::~FairPool() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  for (auto& t : threads) t.join();
}

void FairPool::Submit(const std::string& key, std::function<void()> job) {
  {
    std::lock_guard lock(mutex);
    auto& q = queues[key];
    // A key stands in `turn` once, exactly while its queue has jobs waiting.
    if (q.empty()) turn.push_back(key);
    q.push_back(std::move(job));
  }
  wake.notify_one();
}

void FairPool::Work() {
  std::unique_lock lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return stopping || !turn.empty(); });
    // Reached with no keys only when stopping, so queued jobs finish first.
    if (turn.empty()) return;
    std::string key = std::move(turn.front());
    turn.pop_front();
    auto it = queues.find(key);
    std::function<void()> job = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty())
      queues.erase(it);
    else
      turn.push_back(std::move(key));
    // Jobs run unlocked, so other workers and Submit can go on.
    lock.unlock();
    job();
    lock.lock();
  }
}
