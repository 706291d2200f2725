// PeerSessionHost on its own, against a technician's answerer on loopback:
// what it reports arrives on the UI thread, and nothing after Stop.
#include "app/peer_session_host.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ui_dispatch.h"
#include "session/loopback_answerer.h"
#include "session/rtc_session.h"
#include "support/private_log.h"
#include "support/qt_app.h"
#include "support/wait.h"

namespace {

void Pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); }

bool PumpFor(const std::function<bool()>& done, int ms = 20000) { return PumpUntil(done, ms, Pump); }

// What the host reported; touched on the UI thread only.
struct Seen {
  std::vector<std::string> candidates, lost, clips;
  std::string offer;
  int connected = 0;
  PeerSessionEvents Events() {
    PeerSessionEvents e;
    e.localDescription = [this](const std::string& sdp) { offer = sdp; };
    e.localCandidate = [this](const std::string& c, const std::string&) { candidates.push_back(c); };
    e.connected = [this] { ++connected; };
    e.lost = [this](const std::string& reason) { lost.push_back(reason); };
    e.clip = [this](const std::string& text) { clips.push_back(text); };
    return e;
  }
};

class PeerSessionHostTest : public testing::Test {
 protected:
  PeerSessionSetup MakeSetup() {
    PeerSessionSetup s;
    s.generation = 7;
    s.iceBindAddress = "127.0.0.1";
    return s;
  }
  // Offer, answer and candidates both ways until the host reports the link.
  void Connect(PeerSessionHost& host) {
    ASSERT_TRUE(PumpFor([&] { return !seen.offer.empty(); }));
    tech.pc->setRemoteDescription(rtc::Description(seen.offer, rtc::Description::Type::Offer));
    ASSERT_TRUE(PumpFor([&] {
      std::lock_guard l(tech.m);
      return !tech.answer.empty();
    }));
    {
      std::lock_guard l(tech.m);
      ASSERT_TRUE(host.Session()->SetRemoteAnswer(tech.answer));
    }
    size_t toTech = 0, toAgent = 0;
    ASSERT_TRUE(PumpFor([&] {
      for (; toTech < seen.candidates.size(); ++toTech) tech.pc->addRemoteCandidate(rtc::Candidate(seen.candidates[toTech], "0"));
      {
        std::lock_guard l(tech.m);
        for (; toAgent < tech.candidates.size(); ++toAgent)
          host.Session()->AddRemoteCandidate(tech.candidates[toAgent].candidate(), tech.candidates[toAgent].mid());
      }
      return seen.connected > 0 && tech.Channel("ctrl") != nullptr;
    }));
  }

  PrivateLog log;
  UiDispatcher dispatcher;
  Seen seen;
  Answerer tech;
};

TEST_F(PeerSessionHostTest, ControlMessagesReachTheirPartsAndNothingFollowsStop) {
  std::shared_ptr<PeerSessionHost> host = PeerSessionHost::Start(MakeSetup(), seen.Events());
  ASSERT_TRUE(host);
  ASSERT_NO_FATAL_FAILURE(Connect(*host));
  EXPECT_EQ(seen.connected, 1);

  // The quality goes to the screen part on the delivering thread; the
  // clipboard text waits for the UI thread.
  std::shared_ptr<rtc::DataChannel> ctrl = tech.Channel("ctrl");
  ctrl->send(std::string(R"({"t":"quality","q":2})"));
  ctrl->send(std::string(R"({"t":"clip","text":"سلام"})"));
  ASSERT_TRUE(PumpFor([&] { return host->Quality() == 2 && seen.clips.size() == 1; }));
  EXPECT_EQ(seen.clips[0], "سلام");

  host->Stop();
  // The stop may have closed the channel already: then the send fails here.
  try {
    ctrl->send(std::string(R"({"t":"clip","text":"late"})"));
  } catch (const std::exception&) {
  }
  tech.pc->close();
  // A bounded look: nothing that arrives now may be reported.
  PumpFor([] { return false; }, 500);
  EXPECT_EQ(seen.clips.size(), 1u);
  EXPECT_TRUE(seen.lost.empty());
  EXPECT_EQ(host->Quality(), 2);
}

TEST_F(PeerSessionHostTest, AHostLetGoBeforeItsEventsRunReportsNothing) {
  std::shared_ptr<PeerSessionHost> host = PeerSessionHost::Start(MakeSetup(), seen.Events());
  ASSERT_TRUE(host);
  host.reset();  // its offer and candidates are still on their way
  PumpFor([] { return false; }, 500);
  EXPECT_TRUE(seen.offer.empty());
  EXPECT_TRUE(seen.candidates.empty());
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new QtAppEnvironment("peer_session_host_test"));
  return RUN_ALL_TESTS();
}
