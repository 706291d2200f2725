#pragma once
#include <cstddef>
#include <memory>
#include <mutex>

#include "session/rtc_session.h"

// Where relay frames from the server connection go. The connection's
// socket thread hands every binary frame here; the session that switched
// to the relay takes them, and with no such session they are dropped.
class RelayRoute {
 public:
  void Set(std::shared_ptr<RtcSession> session) {
    std::lock_guard lock(mutex_);
    target_ = std::move(session);
  }
  // Clears the route only if it still leads to `session`.
  void Clear(const RtcSession* session) {
    std::lock_guard lock(mutex_);
    if (target_.get() == session) target_.reset();
  }
  void Deliver(const std::byte* data, size_t size) {
    std::shared_ptr<RtcSession> target;
    {
      std::lock_guard lock(mutex_);
      target = target_;
    }
    if (target) target->OnRelayBinary(data, size);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<RtcSession> target_;
};
