#pragma once
// The Node technician of tests/node/relay_technician.js (--link) as a child
// process. Frames it sends to the agent arrive on its reader thread, like
// binary messages on the signaling socket's receive thread; frames for it
// are written by a writer thread, so neither side can block the other.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/base64.h"
#include "support/child_process.h"
#include "support/shell.h"

class NodeRelayLink {
 public:
  using Frame = std::vector<std::byte>;

  // `deliver` receives every frame the technician sends, unless holding.
  explicit NodeRelayLink(std::function<void(const Frame&)> deliver) : deliver_(std::move(deliver)) {
    const std::string script = TestSourceDir() + "/tests/node/relay_technician.js";
    if (!child_.Start({"/usr/bin/node", script, "--link"}, [this](std::string line) { Line(std::move(line)); }))
      return;
    writer_ = std::thread([this] { WriteLoop(); });
  }

  ~NodeRelayLink() {
    {
      std::lock_guard l(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (writer_.joinable()) writer_.join();
    child_.Stop(std::chrono::milliseconds(0));
  }

  bool Started() const { return child_.pid() > 0; }

  // Queues one command line.
  void Send(const std::string& line) {
    {
      std::lock_guard l(m_);
      outgoing_.push_back(line);
    }
    cv_.notify_all();
  }
  // A frame from the agent.
  bool FromAgent(const Frame& frame) {
    Send("in " + Base64(frame.data(), frame.size()));
    return true;
  }

  // The next line (not a frame) starting with `prefix`, skipping others;
  // empty after the timeout.
  std::string Next(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock l(m_);
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (!lines_.empty()) {
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
      }
      if (child_.Ended() || !WaitSlice(l, end)) return {};
    }
  }
  // Runs `cmd` and waits for its "ok" (or "refused").
  std::string Command(const std::string& cmd) {
    Send(cmd);
    std::unique_lock l(m_);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (*it == "ok" || *it == "refused") {
          std::string r = *it;
          lines_.erase(it);
          return r;
        }
      }
      if (child_.Ended() || !WaitSlice(l, end)) return {};
    }
  }
  // Lines seen and not yet consumed that start with `prefix`.
  size_t CountPending(const std::string& prefix) {
    std::lock_guard l(m_);
    size_t n = 0;
    for (const auto& line : lines_) n += line.rfind(prefix, 0) == 0;
    return n;
  }
  // Holding keeps the technician's frames here instead of delivering them.
  void Hold(bool on) {
    std::lock_guard l(m_);
    hold_ = on;
  }
  std::vector<Frame> TakeHeld() {
    std::lock_guard l(m_);
    return std::exchange(held_, {});
  }
  bool WaitHeld(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return held_.size() >= n; });
  }
  size_t FramesDelivered() {
    std::lock_guard l(m_);
    return delivered_;
  }

 private:
  // Waits for news, waking now and then to notice the child's end; false
  // once `end` has passed.
  bool WaitSlice(std::unique_lock<std::mutex>& l, std::chrono::steady_clock::time_point end) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    cv_.wait_until(l, std::min(end, now + std::chrono::milliseconds(50)));
    return true;
  }

  void Line(std::string line) {
    if (line.rfind("out ", 0) == 0) {
      Frame frame = Unbase64(line.substr(4));
      {
        std::lock_guard l(m_);
        if (hold_) {
          held_.push_back(std::move(frame));
          cv_.notify_all();
          return;
        }
      }
      deliver_(frame);
      std::lock_guard l(m_);
      ++delivered_;
      return;
    }
    std::lock_guard l(m_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }

  void WriteLoop() {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [&] { return stopping_ || !outgoing_.empty(); });
      if (outgoing_.empty()) return;
      std::string chunk = std::move(outgoing_.front());
      outgoing_.pop_front();
      l.unlock();
      child_.WriteLine(chunk);
      l.lock();
    }
  }

  std::function<void(const Frame&)> deliver_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> lines_, outgoing_;
  std::vector<Frame> held_;
  bool hold_ = false, stopping_ = false;
  size_t delivered_ = 0;
  // Last: its reader thread ends before the members it calls into go.
  ChildProcess child_;
  std::thread writer_;
};
