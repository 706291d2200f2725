#pragma once
// Shared types of the rtc library: messages, logging, process clean-up.
#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <variant>
#include <vector>

namespace rtc {

using binary = std::vector<std::byte>;
using message_variant = std::variant<binary, std::string>;

enum class LogLevel { None = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Verbose = 6 };
using LogCallback = std::function<void(LogLevel level, std::string message)>;

// Messages at `level` or more severe go to `callback` (stderr when empty).
// LogLevel::None silences the library.
void InitLogger(LogLevel level, LogCallback callback = nullptr);

// Stops the library's process-wide threads once every connection is gone.
// The future completes when that is done; callers may drop it.
std::shared_future<void> Cleanup();

}  // namespace rtc
