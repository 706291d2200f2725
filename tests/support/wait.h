#pragma once
// Bounded polling for tests: every wait has a deadline.
#include <chrono>
#include <functional>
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

// The same with the limit in milliseconds and the pump first, as the
// application tests call it.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs, const std::function<void()>& pump) {
  return WaitUntil(done, std::chrono::milliseconds(timeoutMs), pump);
}
