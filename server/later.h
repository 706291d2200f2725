#pragma once
// Runs jobs after a delay on a thread of its own; what is still waiting
// when it goes is dropped.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

class Later {
 public:
  Later() : thread([this] { Run(); }) {}
  ~Later() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_one();
    thread.join();
  }
  Later(const Later&) = delete;
  Later& operator=(const Later&) = delete;

  void Post(int64_t delayMs, std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
      jobs.emplace(Clock::now() + std::chrono::milliseconds(delayMs), std::move(job));
    }
    wake.notify_one();
  }

 private:
  using Clock = std::chrono::steady_clock;
  void Run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (jobs.empty()) {
        wake.wait(lock);
        continue;
      }
      auto first = jobs.begin();
      if (Clock::now() < first->first) {
        wake.wait_until(lock, first->first);
        continue;
      }
      auto job = std::move(first->second);
      jobs.erase(first);
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex;
  std::condition_variable wake;
  std::multimap<Clock::time_point, std::function<void()>> jobs;
  bool stopping = false;
  std::thread thread;  // last: starts once the rest is built
};
