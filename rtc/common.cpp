#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "rtc/log.hpp"

namespace rtc {
namespace {

struct LoggerState {
  std::mutex mutex;
  LogCallback callback;
};

LoggerState& Logger() {
  static LoggerState* state = new LoggerState;  // outlives static destructors of other units
  return *state;
}

std::atomic<int> g_level{static_cast<int>(LogLevel::Warning)};

struct CleanupState {
  std::mutex mutex;
  std::vector<std::function<void()>> hooks;
};

CleanupState& Hooks() {
  static CleanupState* state = new CleanupState;
  return *state;
}

}  // namespace

void InitLogger(LogLevel level, LogCallback callback) {
  std::lock_guard lock(Logger().mutex);
  Logger().callback = std::move(callback);
  g_level = static_cast<int>(level);
}

std::shared_future<void> Cleanup() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(Hooks().mutex);
    hooks.swap(Hooks().hooks);
  }
  std::promise<void> done;
  std::shared_future<void> future = done.get_future().share();
  std::thread([hooks = std::move(hooks), done = std::move(done)]() mutable {
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
      try {
        (*it)();
      } catch (...) {
      }
    }
    done.set_value();
  }).detach();
  return future;
}

namespace impl {

bool LogEnabled(LogLevel level) noexcept {
  return level != LogLevel::None && static_cast<int>(level) <= g_level.load(std::memory_order_relaxed);
}

void Log(LogLevel level, std::string_view message) noexcept {
  try {
    std::lock_guard lock(Logger().mutex);
    if (Logger().callback)
      Logger().callback(level, std::string(message));
    else
      std::fprintf(stderr, "rtc: %.*s\n", static_cast<int>(message.size()), message.data());
  } catch (...) {
  }
}

std::string Printable(std::string_view text, size_t limit) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

void RegisterCleanup(std::function<void()> hook) {
  std::lock_guard lock(Hooks().mutex);
  Hooks().hooks.push_back(std::move(hook));
}

}  // namespace impl
}  // namespace rtc
