#pragma once
// The library's one callback primitive: slots that can be set and cleared
// from any thread, with the guarantee that after Reset() no callback starts
// and none is still running on another thread. No lock is held while a
// callback runs, so callbacks may call back into the library freely.
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/log.hpp"

namespace rtc::impl {

template <class Signature>
using CallbackSlot = std::shared_ptr<const std::function<Signature>>;

class CallbackGate {
 public:
  template <class Signature>
  void Set(CallbackSlot<Signature>& slot, std::function<Signature> fn) {
    CallbackSlot<Signature> fresh;
    if (fn) fresh = std::make_shared<const std::function<Signature>>(std::move(fn));
    std::unique_lock lock(mutex_);
    slot.swap(fresh);
    lock.unlock();
    // the old callback's captures die here, outside the lock
  }

  template <class Signature>
  bool IsSet(const CallbackSlot<Signature>& slot) {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(slot);
  }

  // Calls the callback in `slot` unless it is empty. Never holds the lock
  // while the callback runs; exceptions from it are logged and dropped.
  template <class Signature, class... Args>
  void Call(const CallbackSlot<Signature>& slot, Args&&... args) {
    CallbackSlot<Signature> fn;
    {
      std::lock_guard lock(mutex_);
      if (!slot) return;
      fn = slot;
      running_.push_back(std::this_thread::get_id());
    }
    try {
      (*fn)(std::forward<Args>(args)...);
    } catch (const std::exception& e) {
      RTC_LOG(Error, std::string("callback threw: ") + e.what());
    } catch (...) {
      RTC_LOG(Error, "callback threw");
    }
    {
      std::lock_guard lock(mutex_);
      running_.erase(std::find(running_.begin(), running_.end(), std::this_thread::get_id()));
    }
    done_.notify_all();
  }

  // Runs `clear` under the lock (it moves the slots out into storage the
  // caller destroys later), then waits for callbacks running on other
  // threads. A callback on this thread (reset from inside it) is not waited for.
  template <class Clear>
  void Reset(Clear&& clear) {
    std::unique_lock lock(mutex_);
    clear();
    auto self = std::this_thread::get_id();
    done_.wait(lock, [&] {
      return std::all_of(running_.begin(), running_.end(), [&](auto id) { return id == self; });
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::thread::id> running_;
};

}  // namespace rtc::impl
