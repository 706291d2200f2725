#pragma once
// One timed call, in microseconds, for the benchmarks' best-of loops.
#include <chrono>
#include <functional>

inline double MicrosOnce(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}
