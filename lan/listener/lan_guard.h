#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

// Limits on LAN requests over every socket and address together: how often
// a LAN password is even checked, how long an address waits after a wrong
// one, when a burst of wrong ones makes every request need the user, and the
// quiet time after the user refused an address. Without such limits a
// six-digit password falls to a fast client in minutes; with them the
// fastest allowed guessing takes years (README, "LAN password limits").
// Times are milliseconds of a steady clock. UI thread only.
class LanGuard {
 public:
  using Clock = std::function<uint64_t()>;

  // Each wrong password from an address makes it wait, doubling from 1 s up
  // to an hour; a right one forgets its record.
  static constexpr uint64_t kFirstWaitMs = 1000;
  static constexpr uint64_t kMaxWaitMs = 60ull * 60 * 1000;
  // Over all addresses: 3 checks at once, then one more each minute.
  static constexpr int kCheckBurst = 3;
  static constexpr uint64_t kCheckRefillMs = 60ull * 1000;
  // 3 wrong passwords within an hour are a burst: for an hour after the
  // last wrong one even the right password only leads to the consent prompt.
  static constexpr int kAlarmWrong = 3;
  static constexpr uint64_t kAlarmWindowMs = 60ull * 60 * 1000;
  static constexpr uint64_t kAlarmHoldMs = 60ull * 60 * 1000;
  // After the user refused an address (or let the prompt time out).
  static constexpr uint64_t kQuietMs = 30ull * 1000;
  // Consent prompts over all addresses: 3 at once, then one each 10 s, so
  // that requests withdrawn as soon as they are shown cannot flood the
  // user's screen or the log.
  static constexpr int kPromptBurst = 3;
  static constexpr uint64_t kPromptRefillMs = 10ull * 1000;
  // Addresses remembered at once; the oldest is forgotten first. The shared
  // check budget holds however many addresses a client uses.
  static constexpr size_t kMaxAddresses = 1024;

  // Without a clock, TickCountMs.
  explicit LanGuard(Clock clock = {});

  uint64_t Now() const { return clock(); }

  // Requests from the address are refused without a prompt for now.
  bool Quiet(const std::string& address) const;
  void StartQuiet(const std::string& address);
  // Whether a password from the address may be checked now; when it may,
  // one of the shared checks is spent.
  bool TakeCheck(const std::string& address);
  // The outcome of a check. True when this wrong one started a burst.
  bool WrongPassword(const std::string& address);
  void RightPassword(const std::string& address);
  // A burst of wrong passwords was seen within the hold time.
  bool Alarmed() const;
  // Whether the user may be asked now; when so, one prompt is spent.
  bool TakePrompt();

 private:
  struct Record {
    int wrong = 0;
    uint64_t waitUntil = 0;
    uint64_t quietUntil = 0;
    uint64_t lastSeen = 0;
  };
  // So many at once, then one more each refill period.
  struct Bucket {
    int burst;
    uint64_t refillMs;
    int tokens;
    uint64_t last;
    bool Take(uint64_t now);
  };
  Record& Touch(const std::string& address, uint64_t now);

  Clock clock;
  std::map<std::string, Record> addresses;
  Bucket checks;
  Bucket prompts;
  std::deque<uint64_t> recentWrong;
  uint64_t alarmUntil = 0;
};
