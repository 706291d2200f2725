/*
 * Lets a test's thread follow what sockets do on other threads. Recorder's callbacks change its
 * counters and lists under a mutex and signal a condition variable, on which the Wait functions
 * block for a limited time. RawServer passes each accepted descriptor and a stop flag to a
 * function supplied by the test; ReadHttpHeader and HoldUntilStopped are building blocks for such
 * functions and watch the flag so that shutdown is quick. Including this header also registers a
 * step that waits for the library's threads after the last test.
 */
#pragma once
// Helpers for the WebSocket tests: an event recorder with bounded waits and
// a raw TCP peer that misbehaves on purpose.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <future>

#include "rtc/websocket.hpp"
#include "support/wait.h"

using namespace std::chrono_literals;

// Drops the difference between text and binary, so a test that cares about the kind must check the
// variant's index too.
inline std::string Text(const rtc::message_variant& m) {
  if (auto* s = std::get_if<std::string>(&m)) return *s;
  const auto& b = std::get<rtc::binary>(m);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

inline rtc::binary Bytes(const std::string& s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return rtc::binary(p, p + s.size());
}

// Everything one socket reported, in order.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  int opened = 0;
  int closed = 0;
  std::vector<std::string> errors;
  std::vector<rtc::message_variant> messages;

  // Call this before open(), or early events are lost. The handlers hold a plain pointer to this
  // recorder and do not extend its life.
  void Attach(rtc::WebSocket& ws) {
    ws.onOpen([this] { Update([&] { ++opened; }); });
    ws.onClosed([this] { Update([&] { ++closed; }); });
    ws.onError([this](std::string e) { Update([&] { errors.push_back(std::move(e)); }); });
    ws.onMessage([this](rtc::message_variant m) { Update([&] { messages.push_back(std::move(m)); }); });
  }

  template <class F>
  void Update(F&& f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }

  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex);
    // The condition is tested before the first wait, so an event that has already happened counts.
    // It runs with the mutex held, so it must not call FirstError, which locks it again.
    return changed.wait_for(lock, timeout, [&] { return pred(); });
  }

  // A close ends the wait too, so a failed connect returns false at once instead of after ten
  // seconds. A socket that opened and then closed still gives true.
  bool WaitOpen() { return WaitFor([&] { return opened > 0 || closed > 0; }) && opened > 0; }
  bool WaitClosed() { return WaitFor([&] { return closed > 0; }); }
  bool WaitMessages(size_t n) { return WaitFor([&] { return messages.size() >= n; }); }
  std::string FirstError() {
    std::lock_guard lock(mutex);
    return errors.empty() ? std::string() : errors.front();
  }
};

// A TCP listener on 127.0.0.1 that serves each connection with `serve`
// (given the connected descriptor) on its own thread.
class RawServer {
 public:
  using Serve = std::function<void(int fd, const std::atomic<bool>& stop)>;

  explicit RawServer(Serve serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // The port was left at 0 for the system to choose, so the real number has to be read back
    // after the bind.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }

  ~RawServer() {
    // The order matters: once the accepting thread has been joined, workers_ can no longer grow
    // and is safe to walk. The serve function must return when the flag is set, or its join here
    // waits for it.
    stop_ = true;
    thread_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }

  uint16_t port() const { return port_; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 50 ms at a time, so the loop notices stop_ soon even when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Only the accepting thread touches workers_ until it is joined, so the vector needs no
      // lock. The descriptor is closed after serve_ returns, so serve_ must not close it.
      workers_.emplace_back([this, c] {
        serve_(c, stop_);
        ::close(c);
      });
    }
  }

  Serve serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// Reads until the end of an HTTP header block or until stop/timeout.
inline std::string ReadHttpHeader(int fd, const std::atomic<bool>& stop, std::chrono::milliseconds timeout = 5s) {
  std::string data;
  auto end = std::chrono::steady_clock::now() + timeout;
  // Searches everything read so far, so an end marker split across two reads is still found. On
  // stop, timeout or disconnect the caller gets the partial data.
  while (!stop && std::chrono::steady_clock::now() < end && data.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Keeps a serve function from returning, since RawServer closes the connection right after.
// Nothing is read meanwhile, so whatever the peer sends goes unanswered.
inline void HoldUntilStopped(int fd, const std::atomic<bool>& stop, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!stop && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
}

// "a.b.c.d:port" with a numeric port after `prefix`.
inline bool HasPortAfter(const std::string& text, const std::string& prefix) {
  if (text.rfind(prefix, 0) != 0 || text.size() == prefix.size() || text.size() > prefix.size() + 5) return false;
  for (size_t i = prefix.size(); i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// As the program does at exit: the library's threads are gone before the
// process ends, so nothing of theirs is mistaken for a leak.
class RtcCleanupEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { rtc::Cleanup().wait_for(std::chrono::seconds(15)); }
};
// An inline variable is initialized once per program, so the environment is registered once even
// when several test files include this header. GoogleTest takes ownership of the object.
inline const bool kRtcCleanupRegistered =
    (::testing::AddGlobalTestEnvironment(new RtcCleanupEnvironment), true);

