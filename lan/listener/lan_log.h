#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// Bounds a kind of log line a peer can cause at will (a socket, a refused
// request): the first line of each interval is written, the rest only
// counted, and one summary line with the count follows once the interval
// has passed (at the next line or Flush). An attack thus writes at most two
// lines of each kind per interval. Callable from any thread.
class LogThrottle {
 public:
  using Clock = std::function<uint64_t()>;
  using Sink = std::function<void(const std::string& line)>;
  static constexpr uint64_t kIntervalMs = 60 * 1000;

  // `what` names the counted lines in the summary ("refused LAN requests").
  // Without a clock TickCountMs, without a sink WriteLog.
  explicit LogThrottle(std::string what, Clock clock = {}, Sink sink = {});

  void Line(const std::string& text);
  // Writes the summary of an interval that has passed.
  void Flush();

 private:
  void SummaryLocked(uint64_t now);

  std::string what;
  Clock clock;
  Sink sink;
  std::mutex mutex;
  uint64_t start = 0;
  bool started = false;
  uint64_t suppressed = 0;
  std::string last;
};
