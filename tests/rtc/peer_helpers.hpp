#pragma once
// Helpers of the peer-connection tests: a node-datachannel peer in a child
// process, driven by JSON lines, and waiting with a deadline.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "rtc/rtc.hpp"
#include "support/wait.h"

namespace peertest {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The source root, where the Node helpers live: $RAVO_SOURCE_DIR (set by
// ctest), else the root the program was built from (RAVO_SOURCE_ROOT), else
// the nearest folder above the executable that holds them. "." if none.
inline std::string SourceDir() {
  auto holdsHelpers = [](const std::string& root) {
    return !root.empty() && access((root + "/tests/node/peer_node.js").c_str(), R_OK) == 0;
  };
  if (const char* dir = std::getenv("RAVO_SOURCE_DIR"); dir && holdsHelpers(dir)) return dir;
#ifdef RAVO_SOURCE_ROOT
  if (holdsHelpers(RAVO_SOURCE_ROOT)) return RAVO_SOURCE_ROOT;
#endif
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
  for (int up = 0; up < 6 && !dir.empty(); ++up) {
    dir = dir.substr(0, dir.find_last_of('/') == std::string::npos ? 0 : dir.find_last_of('/'));
    if (holdsHelpers(dir)) return dir;
  }
  return ".";
}

inline std::string NodeHelperDir() { return SourceDir() + "/tests/node"; }

inline std::string Sha256Hex(const void* data, size_t size) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(static_cast<const unsigned char*>(data), size, digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// Byte i of pattern message n is (n + i) & 255, as in peer_node.js.
inline rtc::binary Pattern(int n, size_t size) {
  rtc::binary b(size);
  for (size_t i = 0; i < size; ++i) b[i] = std::byte((n + i) & 255);
  return b;
}

// The write end of the pipe to the child; shared with callbacks that may
// outlive the NodePeer.
struct NodePipe {
  std::mutex mutex;
  int fd = -1;
  void Send(const json& message) {
    std::lock_guard lock(mutex);
    if (fd < 0) return;
    std::string line = message.dump() + "\n";
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = write(fd, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  void Close() {
    std::lock_guard lock(mutex);
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// Declare the PeerConnection it is linked with before it, so that it goes first.
class NodePeer {
 public:
  // role "offer" or "answer"; options as in peer_node.js.
  NodePeer(const std::string& role, const json& options = json::object()) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) std::abort();
    std::string script = NodeHelperDir() + "/peer_node.js";
    std::string opts = options.dump();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      execl("/usr/bin/node", "node", script.c_str(), role.c_str(), opts.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    pipe_->fd = toChild[1];
    out_ = fromChild[0];
    reader_ = std::thread([this] { ReadLoop(); });
  }

  ~NodePeer() {
    {
      std::lock_guard lock(handlerMutex_);
      handler_ = nullptr;
    }
    Send({{"type", "exit"}});
    pipe_->Close();
    bool exited = false;
    for (int i = 0; i < 300 && !exited; ++i) {
      exited = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!exited) std::this_thread::sleep_for(10ms);
    }
    if (!exited) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    reader_.join();
    close(out_);
  }

  void Send(const json& message) { pipe_->Send(message); }

  void Kill() { kill(pid_, SIGKILL); }

  // Handler for every event as it arrives, on the reader thread.
  void OnEvent(std::function<void(const json&)> handler) {
    std::lock_guard lock(handlerMutex_);
    handler_ = std::move(handler);
  }

  // Removes and returns the first event (earlier ones included) that matches.
  std::optional<json> WaitFor(const std::function<bool(const json&)>& match,
                              std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (match(*it)) {
          json found = *it;
          events_.erase(it);
          return found;
        }
      }
      if (eof_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        for (auto it = events_.begin(); it != events_.end(); ++it)
          if (match(*it)) {
            json found = *it;
            events_.erase(it);
            return found;
          }
        return std::nullopt;
      }
    }
  }

  std::optional<json> WaitType(const std::string& type, const std::string& label = "",
                               std::chrono::milliseconds timeout = 20s) {
    return WaitFor(
        [&](const json& e) { return e.value("type", "") == type && (label.empty() || e.value("label", "") == label); },
        timeout);
  }

  // Connects `pc` with this peer: signaling both ways.
  void Link(rtc::PeerConnection& pc) {
    auto pipe = pipe_;
    pc.onLocalDescription([pipe](rtc::Description d) {
      pipe->Send({{"type", "description"}, {"sdp", d.sdp()}, {"descType", d.type() == rtc::Description::Type::Offer ? "offer" : "answer"}});
    });
    pc.onLocalCandidate([pipe](rtc::Candidate c) {
      pipe->Send({{"type", "candidate"}, {"candidate", c.candidate()}, {"mid", c.mid()}});
    });
    OnEvent([&pc](const json& e) {
      try {
        std::string type = e.value("type", "");
        if (type == "description")
          pc.setRemoteDescription(rtc::Description(e["sdp"].get<std::string>(), e["descType"].get<std::string>() == "offer" ? "offer" : "answer"));
        else if (type == "candidate")
          pc.addRemoteCandidate(rtc::Candidate(e["candidate"].get<std::string>(), e["mid"].get<std::string>()));
      } catch (const std::exception& ex) {
        ADD_FAILURE() << "signaling: " << ex.what();
      }
    });
  }

 private:
  void ReadLoop() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t pos;
      while ((pos = buffer.find('\n')) != std::string::npos) {
        json e = json::parse(buffer.substr(0, pos), nullptr, false);
        buffer.erase(0, pos + 1);
        if (e.is_discarded()) continue;
        {
          std::lock_guard lock(handlerMutex_);
          if (handler_) handler_(e);
        }
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  std::shared_ptr<NodePipe> pipe_ = std::make_shared<NodePipe>();
  int out_ = -1;
  std::thread reader_;
  std::mutex handlerMutex_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<json> events_;
  std::function<void(const json&)> handler_;
  bool eof_ = false;
};

inline rtc::Configuration LoopbackConfig() {
  rtc::Configuration config;
  config.bindAddress = "127.0.0.1";
  config.maxMessageSize = 262144;
  return config;
}

// Two of our connections signalling each other directly.
inline void LinkPair(rtc::PeerConnection& a, rtc::PeerConnection& b) {
  a.onLocalDescription([&b](rtc::Description d) { b.setRemoteDescription(d); });
  b.onLocalDescription([&a](rtc::Description d) { a.setRemoteDescription(d); });
  a.onLocalCandidate([&b](rtc::Candidate c) { b.addRemoteCandidate(c); });
  b.onLocalCandidate([&a](rtc::Candidate c) { a.addRemoteCandidate(c); });
}

// Collects what a channel receives.
struct Inbox {
  std::mutex mutex;
  std::vector<rtc::message_variant> messages;
  std::atomic<bool> open{false}, closed{false};

  void Attach(rtc::DataChannel& dc) {
    dc.onOpen([this] { open = true; });
    dc.onClosed([this] { closed = true; });
    dc.onMessage([this](rtc::message_variant m) {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(m));
    });
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
};

}  // namespace peertest
