/*
 * Keeps a small record for each key and decides from it whether an attempt may go ahead, is
 * refused or has to wait. The time comes in from the caller in milliseconds, so the code reads no
 * clock itself. An attempt counted by Begin has to be given back by End with its outcome, and
 * Prune clears out old records.
 */
#include "server/limits.h"

#include <algorithm>

bool RateLimiter::Allow(const std::string& key, int64_t nowMs) {
  auto [it, fresh] = buckets.try_emplace(key, Bucket{burst, nowMs});
  Bucket& b = it->second;
  // Refills for the time since the last call, so no timer is needed: at rate 0.5 and burst 3, a
  // bucket at 0.2 tokens is at 1.2 after 2000 ms and lets one through.
  if (!fresh && nowMs > b.lastMs) {
    b.tokens = std::min(burst, b.tokens + rate * static_cast<double>(nowMs - b.lastMs) / 1000.0);
    b.lastMs = nowMs;
  }
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

void RateLimiter::Prune(int64_t nowMs) {
  for (auto it = buckets.begin(); it != buckets.end();) {
    double tokens = it->second.tokens + rate * static_cast<double>(nowMs - it->second.lastMs) / 1000.0;
    it = tokens >= burst ? buckets.erase(it) : std::next(it);
  }
}

int FailureLock::LockedFor(const std::string& key, int64_t nowMs) const {
  auto it = entries.find(key);
  if (it == entries.end() || it->second.lockedUntilMs <= nowMs) return 0;
  // Rounds up, so 1 ms left reads as 1 s and a key still locked does not give 0.
  return static_cast<int>((it->second.lockedUntilMs - nowMs + 999) / 1000);
}

void FailureLock::Fail(const std::string& key, int64_t nowMs) {
  Entry& e = entries[key];
  if (e.lockedUntilMs > nowMs) return;
  if (e.failures == 0 || nowMs - e.windowStartMs > windowMs) {
    e.failures = 0;
    e.windowStartMs = nowMs;
  }
  if (++e.failures >= maxFailures) {
    e.lockedUntilMs = nowMs + lockMs;
    e.failures = 0;
  }
}

void FailureLock::Succeed(const std::string& key) {
  // Never called while locked: a locked key is refused before checking.
  entries.erase(key);
}

bool FailureLock::Begin(const std::string& key, int64_t nowMs) {
  if (LockedFor(key, nowMs)) return false;
  Entry& e = entries[key];
  if (e.failures && nowMs - e.windowStartMs > windowMs) e.failures = 0;
  // With a limit of 5, 3 failures and 2 attempts under way refuse the next one.
  if (e.failures + e.pending >= maxFailures) {
    if (!e.failures && !e.pending && !e.lockedUntilMs) entries.erase(key);
    return false;
  }
  ++e.pending;
  return true;
}

void FailureLock::End(const std::string& key, bool failed, int64_t nowMs) {
  auto it = entries.find(key);
  if (it != entries.end() && it->second.pending > 0) --it->second.pending;
  if (failed) {
    Fail(key, nowMs);
  } else if (it != entries.end() && !it->second.pending && !it->second.failures && !it->second.lockedUntilMs) {
    entries.erase(it);
  }
}

int64_t FailureDelay::Begin(const std::string& key, int64_t nowMs) {
  Entry& e = entries[key];
  if (!e.pending && nowMs - e.lastMs > windowMs) e.failures = 0;
  e.lastMs = nowMs;
  // Taken before this attempt is counted: with freeFailures 3, the first three get -3 to -1 and no
  // wait, the fourth 0 and 1000 ms, the fifth 2000 ms.
  const int over = e.failures - freeFailures;
  ++e.failures;
  ++e.pending;
  if (over < 0) return 0;
  return over >= 16 ? maxDelayMs : std::min<int64_t>(maxDelayMs, int64_t{1000} << over);
}

void FailureDelay::End(const std::string& key, bool failed) {
  auto it = entries.find(key);
  if (it == entries.end()) return;
  if (it->second.pending > 0) --it->second.pending;
  if (!failed) {
    // Attempts still under way stay counted as failed until their own End.
    it->second.failures = it->second.pending;
    if (!it->second.pending) entries.erase(it);
  }
}

void FailureDelay::Prune(int64_t nowMs) {
  for (auto it = entries.begin(); it != entries.end();)
    it = !it->second.pending && nowMs - it->second.lastMs > windowMs ? entries.erase(it) : std::next(it);
}

void FailureLock::Prune(int64_t nowMs) {
  for (auto it = entries.begin(); it != entries.end();) {
    const Entry& e = it->second;
    bool stale = e.lockedUntilMs <= nowMs && nowMs - e.windowStartMs > windowMs;
    it = stale ? entries.erase(it) : std::next(it);
  }
}
