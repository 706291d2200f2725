// The agent's relay cipher against a technician written on Node's crypto.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "session/relay_crypto.h"

namespace {

std::string Base64(const std::byte* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(data),
                            static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

std::vector<std::byte> Unbase64(const std::string& text) {
  std::vector<std::byte> out(text.size());
  if (text.empty()) return {};
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  size_t pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : text.back() == '=' ? 1 : 0;
  out.resize(n < 0 ? 0 : static_cast<size_t>(n) - pad);
  return out;
}

// The Node technician as a child process, spoken to line by line.
class NodeTechnician {
 public:
  NodeTechnician() {
    const char* src = std::getenv("RAVO_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/node/relay_technician.js";
    signal(SIGPIPE, SIG_IGN);  // a dead child must fail the test, not kill it
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl("/usr/bin/node", "node", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~NodeTechnician() {
    if (toChild_ >= 0) close(toChild_);
    if (fromChild_ >= 0) close(fromChild_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Started() const { return pid_ > 0; }

  bool Send(const std::string& line) {
    std::string all = line + "\n";
    size_t at = 0;
    while (at < all.size()) {
      ssize_t w = write(toChild_, all.data() + at, all.size() - at);
      if (w <= 0) return false;
      at += static_cast<size_t>(w);
    }
    return true;
  }

  // One line, or empty after 30 s or at the end of output.
  std::string Line() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fromChild_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[65536];
      ssize_t n = read(fromChild_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
  std::string buffer_;
};

TEST(RelayCryptoNode, AgentAndNodeTechnicianAgreeAndExchangeFrames) {
  NodeTechnician tech;
  ASSERT_TRUE(tech.Started());
  std::string techKey = tech.Line();
  ASSERT_EQ(techKey.size(), 88u) << techKey;

  RelayCrypto agent;
  ASSERT_TRUE(agent.GenerateKeyPair());
  ASSERT_TRUE(agent.DeriveKeys(techKey, RelayRole::Agent));
  ASSERT_TRUE(tech.Send(agent.PublicKeyText()));
  EXPECT_EQ(tech.Line(), agent.Sas());

  struct Frame {
    uint8_t channel;
    size_t size;
  } frames[] = {{2, 20}, {4, 16388}, {1, 262144}, {3, 0}, {0, 4}};
  for (auto [channel, size] : frames) {
    SCOPED_TRACE(size);
    std::vector<std::byte> payload(size);
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<std::byte>(i * 31 + channel);
    std::vector<std::byte> frame;
    ASSERT_TRUE(agent.Seal(channel, payload, frame));
    ASSERT_TRUE(tech.Send("open " + Base64(frame.data(), frame.size())));
    EXPECT_EQ(tech.Line(), "ok " + std::to_string(channel) + " " + Base64(payload.data(), payload.size()));

    ASSERT_TRUE(tech.Send("seal " + std::to_string(channel) + " " + Base64(payload.data(), payload.size())));
    std::vector<std::byte> reply = Unbase64(tech.Line()), opened;
    uint8_t got = 0xFF;
    ASSERT_TRUE(agent.Open(reply, got, opened));
    EXPECT_EQ(got, channel);
    EXPECT_EQ(opened, payload);
  }
  // The technician refuses a frame out of order just as the agent would.
  std::vector<std::byte> skipped, next;
  ASSERT_TRUE(agent.Seal(2, std::vector<std::byte>(3), skipped));
  ASSERT_TRUE(agent.Seal(2, std::vector<std::byte>(3), next));
  ASSERT_TRUE(tech.Send("open " + Base64(next.data(), next.size())));
  EXPECT_EQ(tech.Line(), "fail");
}

}  // namespace
