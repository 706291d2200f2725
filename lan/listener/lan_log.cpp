/*
 * Thins out repeated log lines by keeping a start time, a count and the latest text under one
 * mutex. The sink runs with that mutex held, so it must not call the same throttle.
 */
#include "lan/listener/lan_log.h"

#include <string_view>

#include "platform/clock.h"
#include "platform/log.h"

LogThrottle::LogThrottle(std::string w, Clock c, Sink s)
    : what(std::move(w)),
      clock(c ? std::move(c) : Clock(TickCountMs)),
      sink(s ? std::move(s) : Sink([](const std::string& line) { WriteLog(line); })) {}

void LogThrottle::SummaryLocked(uint64_t now) {
  if (suppressed > 0) {
    std::string_view tail = last;
    if (tail.rfind("lan: ", 0) == 0) tail.remove_prefix(5);
    sink("lan: " + std::to_string(suppressed) + " more " + what + " in the last " +
         std::to_string((now - start) / 1000) + " s, the last: " + std::string(tail));
  }
  suppressed = 0;
  last.clear();
  started = false;
}

void LogThrottle::Line(const std::string& text) {
  std::lock_guard lock(mutex);
  const uint64_t now = clock();
  // Lines at 0, 10, 20 and 65 s give the first, then a summary of 2 more in 65 s, then the fourth
  // as a new first line.
  if (started && now - start >= kIntervalMs) SummaryLocked(now);
  if (!started) {
    started = true;
    start = now;
    sink(text);
    return;
  }
  ++suppressed;
  last = text;
}

void LogThrottle::Flush() {
  std::lock_guard lock(mutex);
  const uint64_t now = clock();
  if (started && now - start >= kIntervalMs) SummaryLocked(now);
}
