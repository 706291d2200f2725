#include "ui/settings_lock_state.h"

#include "platform/log.h"
#include "ui/ui_texts.h"

bool SettingsLockState::TryUnlock(const std::string& code, uint64_t now, const Verifier& verify) {
  if (now < lockUntil_) {
    const uint64_t seconds = (lockUntil_ - now) / 1000 + 1;
    message_ = LockoutText(seconds);
    return !locked_;
  }
  if (verify && verify(code)) {
    locked_ = false;
    failures_ = 0;
    message_.clear();
    return true;
  }
  WriteLog("settings: wrong security code");
  if (++failures_ < 5) {
    message_ = ui_text::kWrongCode;
  } else {
    failures_ = 0;
    lockUntil_ = now + 60000;
    message_ = ui_text::kWrongCodeLockedOut;
  }
  return false;
}
