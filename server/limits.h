#pragma once
// Per-key rate limits and failure locks (keys: client addresses, names).
// Not thread-safe: the owner locks.
#include <cstdint>
#include <string>
#include <unordered_map>

// Token bucket: `rate` tokens per second up to `burst`.
class RateLimiter {
 public:
  RateLimiter(double rate, double burst) : rate(rate), burst(burst) {}
  bool Allow(const std::string& key, int64_t nowMs);
  // Drops full buckets; call now and then so idle keys do not pile up.
  void Prune(int64_t nowMs);
  size_t Size() const { return buckets.size(); }

 private:
  struct Bucket {
    double tokens;
    int64_t lastMs;
  };
  double rate, burst;
  std::unordered_map<std::string, Bucket> buckets;
};

// `maxFailures` within `windowSeconds` lock the key for `lockSeconds`.
class FailureLock {
 public:
  FailureLock(int maxFailures, int windowSeconds, int lockSeconds)
      : maxFailures(maxFailures), windowMs(int64_t{windowSeconds} * 1000), lockMs(int64_t{lockSeconds} * 1000) {}
  // Seconds left of a lock, 0 when not locked.
  int LockedFor(const std::string& key, int64_t nowMs) const;
  void Fail(const std::string& key, int64_t nowMs);
  void Succeed(const std::string& key);
  void Prune(int64_t nowMs);
  // An attempt counts as a failure from its start, so attempts sent at once
  // cannot overtake the limit: false (locked) when failures and attempts
  // under way already reach it. End each begun attempt once.
  bool Begin(const std::string& key, int64_t nowMs);
  void End(const std::string& key, bool failed, int64_t nowMs);

 private:
  struct Entry {
    int pending = 0;
    int failures = 0;
    int64_t windowStartMs = 0;
    int64_t lockedUntilMs = 0;
  };
  int maxFailures;
  int64_t windowMs, lockMs;
  std::unordered_map<std::string, Entry> entries;
};

// Failures of a key make its next attempts wait, longer each time (1 s,
// 2 s, 4 s ... up to `maxDelayMs`) once `freeFailures` are used up; a
// success clears it. Slows guessing without locking the key's owner out.
class FailureDelay {
 public:
  FailureDelay(int freeFailures, int windowSeconds, int64_t maxDelayMs)
      : freeFailures(freeFailures), windowMs(int64_t{windowSeconds} * 1000), maxDelayMs(maxDelayMs) {}
  // Counts the attempt as failed until End; returns how long it waits.
  int64_t Begin(const std::string& key, int64_t nowMs);
  void End(const std::string& key, bool failed);
  void Prune(int64_t nowMs);

 private:
  struct Entry {
    int failures = 0;  // with the attempts under way
    int pending = 0;
    int64_t lastMs = 0;
  };
  int freeFailures;
  int64_t windowMs, maxDelayMs;
  std::unordered_map<std::string, Entry> entries;
};
