// The encoder's worker pool: every job of a batch runs exactly once, a lane
// never runs two jobs at once, and Run returns only when all are done.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "screen/worker_pool.h"

TEST(WorkerPool, EveryJobOnceLanesExclusive) {
  for (int lanes : {1, 2, 4}) {
    WorkerPool pool(lanes);
    ASSERT_GE(pool.Lanes(), 1);
    ASSERT_LE(pool.Lanes(), lanes);
    std::vector<std::atomic<int>> busy(static_cast<size_t>(pool.Lanes()));
    std::atomic<bool> bad{false};  // a lane out of range or running two jobs
    std::atomic<size_t> sink{0};
    for (size_t jobs : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(40), size_t(257)}) {
      for (int batch = 0; batch < 50; ++batch) {
        std::vector<std::atomic<int>> runs(jobs);
        auto fn = [&](size_t job, int lane) {
          if (lane < 0 || lane >= pool.Lanes()) {
            bad = true;
            return;
          }
          if (busy[static_cast<size_t>(lane)].fetch_add(1) != 0) bad = true;
          size_t spin = 0;
          for (size_t k = 0; k < 200 * (job % 7); ++k) spin += k;
          sink.fetch_add(spin, std::memory_order_relaxed);
          runs[job].fetch_add(1);  // last: a job still running at Run's return shows as 0
          busy[static_cast<size_t>(lane)].fetch_sub(1);
        };
        pool.Run(jobs, fn);
        for (size_t j = 0; j < jobs; ++j)
          ASSERT_EQ(runs[j].load(), 1) << lanes << " lanes, job " << j << " of " << jobs;
      }
    }
    EXPECT_FALSE(bad) << lanes;
  }
}
