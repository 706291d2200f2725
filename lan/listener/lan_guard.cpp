/*
 * Keeps the limits on password checks and prompts: a record per address for waits and quiet times,
 * two token buckets shared by all addresses, and the times of recent wrong passwords for the
 * alarm. A caller asks TakeCheck first and then reports the outcome through WrongPassword or
 * RightPassword.
 */
#include "lan/listener/lan_guard.h"

#include <algorithm>

#include "platform/clock.h"

LanGuard::LanGuard(Clock c)
    : clock(c ? std::move(c) : Clock(TickCountMs)),
      checks{kCheckBurst, kCheckRefillMs, kCheckBurst, clock()},
      prompts{kPromptBurst, kPromptRefillMs, kPromptBurst, clock()} {}

LanGuard::Record& LanGuard::Touch(const std::string& address, uint64_t now) {
  auto it = addresses.find(address);
  if (it == addresses.end()) {
    // Room is made before the insert, so the map never exceeds kMaxAddresses.
    if (addresses.size() >= kMaxAddresses) {
      auto oldest = std::min_element(addresses.begin(), addresses.end(), [](const auto& a, const auto& b) {
        return a.second.lastSeen < b.second.lastSeen;
      });
      addresses.erase(oldest);
    }
    it = addresses.emplace(address, Record{}).first;
  }
  it->second.lastSeen = now;
  return it->second;
}

bool LanGuard::Bucket::Take(uint64_t now) {
  if (tokens >= burst || now < last) {
    last = now;
  } else if (const uint64_t earned = (now - last) / refillMs; earned > 0) {
    tokens = static_cast<int>(std::min<uint64_t>(burst, tokens + earned));
    // The unused part of a period is kept. With no tokens and 150 s gone at 60 s each, two are
    // earned and last moves by 120 s, leaving 30 s towards the next.
    last = tokens >= burst ? now : last + earned * refillMs;
  }
  if (tokens <= 0) return false;
  --tokens;
  return true;
}

bool LanGuard::Quiet(const std::string& address) const {
  auto it = addresses.find(address);
  return it != addresses.end() && clock() < it->second.quietUntil;
}

void LanGuard::StartQuiet(const std::string& address) {
  const uint64_t now = clock();
  Touch(address, now).quietUntil = now + kQuietMs;
}

bool LanGuard::TakeCheck(const std::string& address) {
  const uint64_t now = clock();
  // A waiting address is turned away before the shared budget is touched.
  if (auto it = addresses.find(address); it != addresses.end() && now < it->second.waitUntil) return false;
  return checks.Take(now);
}

bool LanGuard::TakePrompt() { return prompts.Take(clock()); }

bool LanGuard::WrongPassword(const std::string& address) {
  const uint64_t now = clock();
  Record& r = Touch(address, now);
  r.wrong = std::min(r.wrong + 1, 32);
  // Waits run 1 s, 2 s, 4 s; the 13th would be 4096 s and is cut to 3600 s.
  const uint64_t wait = std::min<uint64_t>(kMaxWaitMs, kFirstWaitMs << std::min(r.wrong - 1, 22));
  r.waitUntil = now + wait;

  recentWrong.push_back(now);
  while (!recentWrong.empty() && now - recentWrong.front() >= kAlarmWindowMs) recentWrong.pop_front();
  while (recentWrong.size() > static_cast<size_t>(kAlarmWrong)) recentWrong.pop_front();
  // Read before alarmUntil moves, so that only the wrong password that starts a burst returns
  // true.
  const bool wasAlarmed = Alarmed();
  if (!wasAlarmed && recentWrong.size() < static_cast<size_t>(kAlarmWrong)) return false;
  // Every wrong password during a burst holds it longer.
  alarmUntil = now + kAlarmHoldMs;
  return !wasAlarmed;
}

void LanGuard::RightPassword(const std::string& address) {
  auto it = addresses.find(address);
  if (it == addresses.end()) return;
  it->second.wrong = 0;
  it->second.waitUntil = 0;
}

bool LanGuard::Alarmed() const { return clock() < alarmUntil; }
