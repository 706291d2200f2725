// The agent's relay cipher against a technician written on Node's crypto.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "session/relay_crypto.h"
#include "support/base64.h"
#include "support/child_process.h"
#include "support/shell.h"

namespace {

// The Node technician as a child process, spoken to line by line.
class NodeTechnician {
 public:
  NodeTechnician() { child_.Start({"/usr/bin/node", TestSourceDir() + "/tests/node/relay_technician.js"}); }
  bool Started() const { return child_.pid() > 0; }
  bool Send(const std::string& line) { return child_.WriteLine(line); }
  // One line, or empty after 30 s or at the end of output.
  std::string Line() { return child_.NextLine(std::chrono::seconds(30)).value_or(""); }

 private:
  ChildProcess child_;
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
