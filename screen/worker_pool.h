#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// A few threads that, together with the caller, work through one batch of
// numbered jobs at a time. Jobs are taken in index order, each by exactly
// one lane; Run returns when every job of the batch has finished. Used by
// one calling thread.
class WorkerPool {
 public:
  // lanes counts the caller; fewer start when threads cannot be created.
  explicit WorkerPool(int lanes);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int Lanes() const { return static_cast<int>(threads_.size()) + 1; }

  // Calls fn(job, lane) for job 0..jobs-1; lane 0 is the caller, 1.. the
  // workers, and a lane runs one job at a time. fn must not throw.
  template <typename Fn>
  void Run(size_t jobs, Fn& fn) {
    RunBatch(jobs, [](void* ctx, size_t job, int lane) { (*static_cast<Fn*>(ctx))(job, lane); }, &fn);
  }

  // Cores this process may run on (at least 1).
  static int AvailableCores();

 private:
  using JobFn = void (*)(void*, size_t, int);
  void RunBatch(size_t jobs, JobFn fn, void* ctx);
  void Work(size_t jobs, JobFn fn, void* ctx, int lane);
  void Loop(int lane);

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  uint64_t batch_ = 0;  // guarded by mutex_
  bool stop_ = false;
  int busy_ = 0;        // workers still in the current batch
  size_t jobs_ = 0;
  JobFn fn_ = nullptr;
  void* ctx_ = nullptr;
  std::atomic<size_t> next_{0};
};
