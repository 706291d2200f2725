#include "screen/worker_pool.h"

#include <sched.h>

#include <system_error>

WorkerPool::WorkerPool(int lanes) {
  for (int lane = 1; lane < lanes; ++lane) {
    try {
      threads_.emplace_back([this, lane] { Loop(lane); });
    } catch (const std::system_error&) {
      break;  // run with the lanes that started
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

int WorkerPool::AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

void WorkerPool::Work(size_t jobs, JobFn fn, void* ctx, int lane) {
  for (;;) {
    const size_t job = next_.fetch_add(1, std::memory_order_relaxed);
    if (job >= jobs) return;
    fn(ctx, job, lane);
  }
}

void WorkerPool::RunBatch(size_t jobs, JobFn fn, void* ctx) {
  if (jobs == 0) return;
  if (threads_.empty() || jobs == 1) {
    for (size_t i = 0; i < jobs; ++i) fn(ctx, i, 0);
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // A worker that woke after the last batch had ended may still be
    // looking at it; the counter must not restart under it.
    done_.wait(lock, [this] { return busy_ == 0; });
    jobs_ = jobs;
    fn_ = fn;
    ctx_ = ctx;
    next_.store(0, std::memory_order_relaxed);
    ++batch_;
  }
  wake_.notify_all();
  Work(jobs, fn, ctx, 0);
  // Every job has been taken; wait for the ones still running elsewhere.
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return busy_ == 0; });
}

void WorkerPool::Loop(int lane) {
  std::unique_lock<std::mutex> lock(mutex_);
  uint64_t seen = 0;
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || batch_ != seen; });
    if (stop_) return;
    seen = batch_;
    const size_t jobs = jobs_;
    const JobFn fn = fn_;
    void* const ctx = ctx_;
    ++busy_;
    lock.unlock();
    Work(jobs, fn, ctx, lane);
    lock.lock();
    if (--busy_ == 0) done_.notify_all();
  }
}
