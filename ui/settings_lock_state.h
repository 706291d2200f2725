#pragma once
// The lock in front of the connection settings: wrong codes are counted and
// five in a row shut the lock for a minute. The counter and the lockout
// live for the whole run; reopening the settings only locks them again.
#include <cstdint>
#include <functional>
#include <string>

class SettingsLockState {
 public:
  using Verifier = std::function<bool(const std::string& code)>;

  void Lock() { locked_ = true; }
  bool Locked() const { return locked_; }
  const std::string& Message() const { return message_; }

  // One attempt at `now` (steady milliseconds). Returns whether the lock is
  // open afterwards. During a lockout the code is not looked at.
  bool TryUnlock(const std::string& code, uint64_t now, const Verifier& verify);

 private:
  bool locked_ = true;
  int32_t failures_ = 0;
  uint64_t lockUntil_ = 0;
  std::string message_;
};
