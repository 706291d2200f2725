// RtcSession against an in-process answerer built on the rtc library.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/paths.h"
#include "rtc/peerconnection.hpp"
#include "common/fingerprint_code.h"
#include "session/loopback_answerer.h"
#include "session/rtc_session.h"
#include "support/private_log.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// What the session reported, from library threads.
struct Reports {
  std::mutex m;
  std::string offer;
  std::vector<std::pair<std::string, std::string>> candidates;
  int connected = 0, needRelay = 0;
  std::vector<std::string> closed, ctrl, fileText;
  std::vector<size_t> fileBinary;

  RtcSessionCallbacks Callbacks() {
    RtcSessionCallbacks cb;
    cb.onLocalDescription = [this](const std::string& sdp) { std::lock_guard l(m); offer = sdp; };
    cb.onLocalCandidate = [this](const std::string& c, const std::string& mid) {
      std::lock_guard l(m);
      candidates.emplace_back(c, mid);
    };
    cb.onConnected = [this] { std::lock_guard l(m); ++connected; };
    cb.onClosed = [this](const std::string& r) { std::lock_guard l(m); closed.push_back(r); };
    cb.onCtrlMessage = [this](const std::string& t) { std::lock_guard l(m); ctrl.push_back(t); };
    cb.onFileMessage = [this](const std::variant<std::vector<std::byte>, std::string>& msg) {
      std::lock_guard l(m);
      if (auto* s = std::get_if<std::string>(&msg)) fileText.push_back(*s);
      else fileBinary.push_back(std::get<std::vector<std::byte>>(msg).size());
    };
    cb.onNeedRelay = [this] { std::lock_guard l(m); ++needRelay; };
    return cb;
  }
};

// Runs the negotiation in both directions until the session is usable.
void Connect(RtcSession& session, Reports& reports, Answerer& tech) {
  ASSERT_TRUE(WaitUntil([&] { std::lock_guard l(reports.m); return !reports.offer.empty(); }));
  {
    std::lock_guard l(reports.m);
    tech.pc->setRemoteDescription(rtc::Description(reports.offer, rtc::Description::Type::Offer));
  }
  ASSERT_TRUE(WaitUntil([&] { std::lock_guard l(tech.m); return !tech.answer.empty(); }));
  {
    std::lock_guard l(tech.m);
    EXPECT_TRUE(session.SetRemoteAnswer(tech.answer));
  }
  size_t sentToTech = 0, sentToAgent = 0;
  ASSERT_TRUE(WaitUntil([&] {
    {
      std::lock_guard l(reports.m);
      for (; sentToTech < reports.candidates.size(); ++sentToTech)
        tech.pc->addRemoteCandidate(rtc::Candidate(reports.candidates[sentToTech].first, reports.candidates[sentToTech].second));
    }
    {
      std::lock_guard l(tech.m);
      for (; sentToAgent < tech.candidates.size(); ++sentToAgent)
        session.AddRemoteCandidate(tech.candidates[sentToAgent].candidate(), tech.candidates[sentToAgent].mid());
    }
    std::lock_guard l(reports.m);
    return reports.connected > 0 && tech.Channel("file") != nullptr;
  }));
}

// Each case: the agent's session on loopback, logging into a folder of the
// case's own, and the technician's answerer.
class RtcSessionTest : public ::testing::Test {
 protected:
  PrivateLog log;
  Reports reports;
  Answerer tech;
  std::shared_ptr<RtcSession> session = std::make_shared<RtcSession>(reports.Callbacks(), RtcSessionOptions{"127.0.0.1"});
};

TEST_F(RtcSessionTest, ChannelsCarryEachKindAndCodesAgree) {
  // Nothing to send on before the start.
  EXPECT_FALSE(session->SendCtrl("x"));
  EXPECT_EQ(session->ScreenBufferedAmount(), 0u);
  ASSERT_TRUE(session->Start({{{"stun:bad:port"}, "", ""}}));  // a bad URL is skipped
  Connect(*session, reports, tech);
  EXPECT_TRUE(session->IsConnected());
  EXPECT_FALSE(session->IsRelay());
  {
    std::lock_guard l(tech.m);
    EXPECT_EQ(FingerprintCode(session->LocalSdp(), session->RemoteSdp()),
              FingerprintCode(tech.pc->localDescription()->sdp(), tech.pc->remoteDescription()->sdp()));
    EXPECT_NE(FingerprintCode(session->LocalSdp(), session->RemoteSdp()), "------");
  }

  const std::byte bytes[3] = {std::byte{1}, std::byte{2}, std::byte{3}};
  EXPECT_TRUE(session->SendCtrl(R"({"t":"screen"})"));
  EXPECT_TRUE(session->SendScreen(bytes, 3));
  session->SendFileText(R"({"t":"file-start"})");
  EXPECT_TRUE(session->SendFileBinary(bytes, 2));
  ASSERT_TRUE(WaitUntil([&] { return tech.Count("ctrl") == 1 && tech.Count("screen") == 1 && tech.Count("file") == 2; }));

  auto ctrl = tech.Channel("ctrl");
  ctrl->send(std::string(R"({"t":"ack","id":1})"));
  ctrl->send(rtc::binary{std::byte{7}});  // binary on ctrl is dropped
  ctrl->send(std::string(R"({"t":"quality","q":1})"));
  auto file = tech.Channel("file");
  file->send(std::string(R"({"t":"file-ok"})"));
  file->send(rtc::binary(5, std::byte{0}));
  ASSERT_TRUE(WaitUntil([&] { std::lock_guard l(reports.m); return reports.ctrl.size() == 2 && reports.fileBinary.size() == 1; }));
  std::lock_guard l(reports.m);
  EXPECT_EQ(reports.ctrl[0], R"({"t":"ack","id":1})");
  EXPECT_EQ(reports.fileText, std::vector<std::string>{R"({"t":"file-ok"})"});
  EXPECT_EQ(reports.fileBinary, std::vector<size_t>{5});
  EXPECT_EQ(reports.connected, 1);
  EXPECT_TRUE(reports.closed.empty());
}

TEST_F(RtcSessionTest, PeerLeavingIsReportedOnceAndCloseSilencesEverything) {
  ASSERT_TRUE(session->Start({}));
  Connect(*session, reports, tech);

  tech.Channel("ctrl")->close();
  tech.pc->close();
  ASSERT_TRUE(WaitUntil([&] { std::lock_guard l(reports.m); return !reports.closed.empty(); }));
  std::this_thread::sleep_for(500ms);
  {
    std::lock_guard l(reports.m);
    EXPECT_EQ(reports.closed.size(), 1u);
    EXPECT_TRUE(reports.closed[0] == "channel-closed" || reports.closed[0] == "closed") << reports.closed[0];
    EXPECT_EQ(reports.needRelay, 0);
  }
  session->Close();
  session->Close();
  EXPECT_FALSE(session->SendCtrl("x"));
  EXPECT_FALSE(session->SendScreen(nullptr, 0));
  EXPECT_EQ(session->FileBufferedAmount(), 0u);
  EXPECT_FALSE(session->IsConnected());
}

TEST_F(RtcSessionTest, BadAnswerIsLoggedAndIgnored) {
  ASSERT_TRUE(log.ok());
  EXPECT_FALSE(session->SetRemoteAnswer("v=0"));  // before the start: nothing to apply to
  ASSERT_TRUE(session->Start({}));
  ASSERT_TRUE(WaitUntil([&] { std::lock_guard l(reports.m); return !reports.offer.empty(); }));
  EXPECT_FALSE(session->SetRemoteAnswer("not an sdp"));
  session->AddRemoteCandidate("", "0");
  session->AddRemoteCandidate("garbage", "0");
  EXPECT_NE(log.Text().find("setRemoteDescription: "), std::string::npos);
  // A refused answer is not what the verification code is computed from.
  EXPECT_EQ(session->RemoteSdp(), "");
  session->Close();
  std::lock_guard l(reports.m);
  EXPECT_TRUE(reports.closed.empty());
}

}  // namespace
