#include <gtest/gtest.h>

#include "signaling/signal_client.h"
#include "signaling/signal_messages.h"

using nlohmann::json;

namespace {

TEST(SignalMessages, HelloCarriesUserNameOnlyWhenSet) {
  HelloInfo info{"C-1", "مرکز", "pc1", "sara", "", ""};
  SignalPerms perms{true, false, true};
  EXPECT_EQ(SerializeCompact(HelloMessage(info, perms)),
            R"({"admin":true,"agentVersion":"0.2.0","clinicId":"C-1","clinicName":"مرکز","keyboard":false,)"
            R"("machineName":"pc1","mouse":true,"type":"hello","windowsUser":"sara"})");
  info.userName = "Dr. K";
  EXPECT_EQ(HelloMessage(info, perms)["userName"], "Dr. K");
  EXPECT_FALSE(HelloMessage(info, perms).contains("computerSecret"));
  info.computerSecret = "c2VjcmV0LXNlY3JldC1zZWNyZXQ";
  EXPECT_EQ(HelloMessage(info, perms)["computerSecret"], info.computerSecret);
}

TEST(SignalMessages, AgentMessageShapes) {
  SignalPerms perms{false, true, false};
  EXPECT_EQ(SerializeCompact(ConsentDenyMessage(true)), R"({"accepted":false,"reason":"timeout","type":"consent"})");
  EXPECT_EQ(SerializeCompact(ConsentDenyMessage(false)), R"({"accepted":false,"type":"consent"})");
  EXPECT_EQ(SerializeCompact(ConsentAcceptMessage(perms)),
            R"({"accepted":true,"admin":false,"keyboard":true,"mouse":false,"type":"consent"})");
  EXPECT_EQ(SerializeCompact(IceMessage("candidate:1 1 UDP 1 127.0.0.1 5000 typ host", "0")),
            R"({"candidate":"candidate:1 1 UDP 1 127.0.0.1 5000 typ host","sdpMLineIndex":0,"sdpMid":"0","type":"ice"})");
  EXPECT_EQ(SerializeCompact(EndMessage()), R"({"type":"end"})");
  EXPECT_EQ(SerializeCompact(EndMessage("connection-lost")), R"({"reason":"connection-lost","type":"end"})");
  EXPECT_EQ(SerializeCompact(RequestMessage("چاپگر", perms)),
            R"({"admin":false,"keyboard":true,"mouse":false,"problem":"چاپگر","type":"request"})");
  // Invalid UTF-8 from anywhere never makes a send throw.
  EXPECT_NO_THROW(SerializeCompact(RequestMessage(std::string("a\xff"), perms)));
}

TEST(SignalMessages, ConnectRequestParsing) {
  struct Case {
    const char* text;
    const char* requestNo;
  } cases[] = {
      {R"({"requestNo":42})", "42"},
      {R"({"requestNo":-7})", "-7"},
      {R"({"requestNo":12.5})", ""},
      {R"({"requestNo":"9"})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseConnectRequest(json::parse(c.text)).requestNo, c.requestNo) << c.text;

  auto req = ParseConnectRequest(json::parse(R"({"technician":"Ali","iceServers":[
      {"urls":["stun:a:1",5,"turn:b"],"username":"u","credential":"p"},
      {"urls":"stun:single"},
      7]})"));
  EXPECT_EQ(req.technician, "Ali");
  ASSERT_EQ(req.iceServers.size(), 3u);
  EXPECT_EQ(req.iceServers[0].urls, (std::vector<std::string>{"stun:a:1", "turn:b"}));
  EXPECT_EQ(req.iceServers[0].username, "u");
  EXPECT_EQ(req.iceServers[0].credential, "p");
  EXPECT_TRUE(req.iceServers[1].urls.empty());
  EXPECT_TRUE(ParseConnectRequest(json::parse(R"({"iceServers":{}})")).iceServers.empty());
  EXPECT_EQ(ParseConnectRequest(json::parse(R"({"technician":5})")).technician, "");
  // Servers that send TURN only after the consent say so; older ones do not.
  EXPECT_FALSE(req.iceServersAtConsent);
  EXPECT_TRUE(ParseConnectRequest(json::parse(R"({"iceServersAtConsent":true})")).iceServersAtConsent);
  EXPECT_FALSE(ParseConnectRequest(json::parse(R"({"iceServersAtConsent":"yes"})")).iceServersAtConsent);
}

TEST(SignalMessages, CodeGrouping) {
  EXPECT_EQ(FormatConnectionCode("123456789"), "123 456 789");
  EXPECT_EQ(FormatConnectionCode("12345678"), "12345678");
  EXPECT_EQ(FormatConnectionCode("1234567890"), "1234567890");
  EXPECT_EQ(FormatConnectionCode(""), "");
  EXPECT_EQ(FormatConnectionCode("۱۲۳۴۵۶۷۸۹"), "۱۲۳ ۴۵۶ ۷۸۹");
}

}  // namespace
