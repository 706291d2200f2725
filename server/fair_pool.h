#pragma once
// A fixed number of threads for slow jobs (password hashing), taken from
// per-key queues in turn: one address sending a hundred logins delays
// another's by one job, not by a hundred.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class FairPool {
 public:
  explicit FairPool(int threads);
  // Runs what was submitted, then joins.
  ~FairPool();
  FairPool(const FairPool&) = delete;
  FairPool& operator=(const FairPool&) = delete;

  void Submit(const std::string& key, std::function<void()> job);

 private:
  void Work();

  std::mutex mutex;
  std::condition_variable wake;
  std::unordered_map<std::string, std::deque<std::function<void()>>> queues;
  std::deque<std::string> turn;  // keys with work, in the order they are served
  bool stopping = false;
  std::vector<std::thread> threads;
};
