#pragma once
// Internal logging of the rtc library; applications use InitLogger.
#include <functional>
#include <string>
#include <string_view>

#include "rtc/common.hpp"

namespace rtc::impl {

bool LogEnabled(LogLevel level) noexcept;
void Log(LogLevel level, std::string_view message) noexcept;

// Outside text made safe for one log line: control characters and bytes
// above 0x7e become \xNN, and the result is cut at `limit` bytes.
std::string Printable(std::string_view text, size_t limit = 200);

// Process-wide shutdown hooks run by Cleanup(), last registered first.
void RegisterCleanup(std::function<void()> hook);

}  // namespace rtc::impl

#define RTC_LOG(level, msg)                                                       \
  do {                                                                            \
    if (::rtc::impl::LogEnabled(::rtc::LogLevel::level)) ::rtc::impl::Log(::rtc::LogLevel::level, (msg)); \
  } while (0)
