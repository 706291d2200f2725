#pragma once
// The Node technician of tests/node/relay_technician.js (--link) as a child
// process. Frames it sends to the agent arrive on its reader thread, like
// binary messages on the signaling socket's receive thread; frames for it
// are written by a writer thread, so neither side can block the other.
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

inline std::string Base64(const std::byte* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(data),
                            static_cast<int>(n));
  out.resize(len > 0 ? static_cast<size_t>(len) : 0);
  return out;
}

inline std::string Base64(const std::string& text) {
  return Base64(reinterpret_cast<const std::byte*>(text.data()), text.size());
}

inline std::vector<std::byte> Unbase64(const std::string& text) {
  if (text.empty()) return {};
  std::vector<std::byte> out(text.size());
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  size_t pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : text.back() == '=' ? 1 : 0;
  out.resize(n < 0 ? 0 : static_cast<size_t>(n) - pad);
  return out;
}

class NodeRelayLink {
 public:
  using Frame = std::vector<std::byte>;

  // `deliver` receives every frame the technician sends, unless holding.
  explicit NodeRelayLink(std::function<void(const Frame&)> deliver) : deliver_(std::move(deliver)) {
    const char* src = std::getenv("RAVO_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/node/relay_technician.js";
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl("/usr/bin/node", "node", script.c_str(), "--link", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { ReadLoop(fd); });
    writer_ = std::thread([this] { WriteLoop(); });
  }

  ~NodeRelayLink() {
    {
      std::lock_guard l(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (toChild_ >= 0) close(toChild_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  bool Started() const { return pid_ > 0; }

  // Queues one command line.
  void Send(const std::string& line) {
    {
      std::lock_guard l(m_);
      outgoing_.push_back(line + "\n");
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
      if (eof_) return {};
      if (cv_.wait_until(l, end) == std::cv_status::timeout && lines_.empty()) return {};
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
      if (eof_ || cv_.wait_until(l, end) == std::cv_status::timeout) return {};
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
  void ReadLoop(int fd) {
    std::string buf;
    std::vector<char> chunk(1 << 16);
    for (;;) {
      ssize_t n = read(fd, chunk.data(), chunk.size());
      if (n <= 0) break;
      buf.append(chunk.data(), static_cast<size_t>(n));
      size_t start = 0, nl;
      while ((nl = buf.find('\n', start)) != std::string::npos) {
        Line(buf.substr(start, nl - start));
        start = nl + 1;
      }
      buf.erase(0, start);
    }
    close(fd);
    std::lock_guard l(m_);
    eof_ = true;
    cv_.notify_all();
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
      size_t at = 0;
      while (at < chunk.size()) {
        ssize_t w = write(toChild_, chunk.data() + at, chunk.size() - at);
        if (w <= 0) break;
        at += static_cast<size_t>(w);
      }
      l.lock();
    }
  }

  std::function<void(const Frame&)> deliver_;
  pid_t pid_ = -1;
  int toChild_ = -1;
  std::thread reader_, writer_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> lines_, outgoing_;
  std::vector<Frame> held_;
  bool hold_ = false, eof_ = false, stopping_ = false;
  size_t delivered_ = 0;
};
