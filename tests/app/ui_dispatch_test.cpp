#include "app/ui_dispatch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/private_log.h"
#include "support/wait.h"

namespace {

// Spins the loop until `done` or a few seconds passed.
void RunLoopUntil(const std::function<bool()>& done) {
  WaitUntil(done, std::chrono::seconds(5), [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); },
            std::chrono::milliseconds(1));
}

TEST(UiDispatch, TasksFromManyThreadsRunInPostingOrder) {
  UiDispatcher dispatcher;
  constexpr int kThreads = 4, kTasks = 500;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> posted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) {
        // The task touches `seen` on the UI thread only.
        EXPECT_TRUE(PostUiTask([&seen, t, i] { seen[t].push_back(i); }));
        posted++;
      }
    });
  for (auto& th : threads) th.join();
  int total = 0;
  RunLoopUntil([&] {
    total = 0;
    for (auto& s : seen) total += static_cast<int>(s.size());
    return total == kThreads * kTasks;
  });
  ASSERT_EQ(total, kThreads * kTasks);
  for (auto& s : seen)
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(s[i], i);
}

TEST(UiDispatch, ThrowingTaskIsLoggedAndLaterTasksRun) {
  PrivateLog log;
  ASSERT_TRUE(log.ok());

  UiDispatcher dispatcher;
  bool later = false;
  PostUiTask([] { throw std::runtime_error("boom"); });
  PostUiTask(UiTask());  // empty: a bad function call, logged the same way
  PostUiTask([&] { later = true; });
  RunLoopUntil([&] { return later; });
  EXPECT_TRUE(later);

  const std::string text = log.Text();
  EXPECT_NE(text.find(" ui task: boom\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" ui task: bad_function_call\r\n"), std::string::npos) << text;
}

TEST(UiDispatch, StaleGenerationDoesNothing) {
  UiDispatcher dispatcher;
  int generation = 0;
  int effects = 0;
  auto post = [&](int captured) {
    PostUiTask([&, captured] {
      if (captured != generation) return;
      effects++;
    });
  };
  post(generation);
  post(generation);
  generation++;  // the source is abandoned before its tasks run
  bool done = false;
  PostUiTask([&] { done = true; });
  RunLoopUntil([&] { return done; });
  EXPECT_EQ(effects, 0);
  post(generation);
  done = false;
  PostUiTask([&] { done = true; });
  RunLoopUntil([&] { return done; });
  EXPECT_EQ(effects, 1);
}

TEST(UiDispatch, PostingWithoutDispatcherFreesTheTaskUnrun) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> weak = token;
  bool ran = false;
  EXPECT_FALSE(PostUiTask([token = std::move(token), &ran] { ran = true; }));
  EXPECT_TRUE(weak.expired());

  // Tasks still queued when the dispatcher goes are freed unrun as well.
  auto queued = std::make_shared<int>(0);
  std::weak_ptr<int> weakQueued = queued;
  {
    UiDispatcher dispatcher;
    EXPECT_TRUE(PostUiTask([queued = std::move(queued), &ran] { ran = true; }));
    PostUiTaskAfter(50, [&ran] { ran = true; });
  }
  QCoreApplication::processEvents();
  EXPECT_TRUE(weakQueued.expired());
  EXPECT_FALSE(ran);
}

TEST(UiDispatch, DelayedTaskRunsAfterItsDelay) {
  UiDispatcher dispatcher;
  bool ran = false;
  auto start = std::chrono::steady_clock::now();
  PostUiTaskAfter(100, [&] { ran = true; });
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
  RunLoopUntil([&] { return ran; });
  EXPECT_TRUE(ran);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
