#pragma once
// Bounded polling for tests: every wait has a deadline.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

// Polls `done` every `step` until it holds or `limit` has passed; `pump`
// (e.g. the Qt event loop) runs between polls. True when `done` held.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60),
                      const std::function<void()>& pump = {},
                      std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (pump) pump();
    std::this_thread::sleep_for(step);
  }
  return true;
}

// Looks with `find` at state guarded by `lock` (held) until it yields a
// value, `limit` passes or, without a pump, `ended` holds. `pump` runs
// with the lock released between looks; without it the wait sleeps on `cv`.
template <class T>
std::optional<T> WaitLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            const std::function<std::optional<T>()>& find, std::chrono::milliseconds limit,
                            const std::function<void()>& pump, const std::function<bool()>& ended) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto found = find()) return found;
    if (std::chrono::steady_clock::now() >= end || (!pump && ended())) return std::nullopt;
    if (pump) {
      lock.unlock();
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      lock.lock();
    } else {
      cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
}

// The same with the limit in milliseconds and the pump first, as the
// application tests call it.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs, const std::function<void()>& pump) {
  return WaitUntil(done, std::chrono::milliseconds(timeoutMs), pump);
}
