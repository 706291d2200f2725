// Clipboard sync in real sessions: the technician is node-datachannel behind
// the scriptable support server, the other program on the clipboard xclip.
#include <cstdlib>

#include "app/app_fixture.h"
#include "tests/ui/xclip.h"

using nlohmann::json;

namespace {

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

class AppClipboard : public AppFixture {
 protected:
  void SetUp() override {
    if (std::string why = XclipMissingReason(); !why.empty()) GTEST_SKIP() << why;
    AppFixture::SetUp();
  }
  void TearDown() override {
    copier.Stop();
    AppFixture::TearDown();
  }

  // A technician asks, the user allows, the channels open.
  void ToSession() {
    server.Command({{"cmd", "tech"}});
    ToConsent("مریم");
    app->Callbacks().acceptConsent();
    ASSERT_EQ(app->State(), AgentState::InSession);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.WaitFor(SupportServer::IsEvent("tech-channel"), 15000, Pump));
    ASSERT_TRUE(PumpUntil([&] { return app->StreamerRunning(); }, 15000, Pump));
  }

  // "clip" messages the technician received with this text.
  int ClipsSent(const std::string& text) {
    return server.Count([text](const json& e) {
      if (e.value("ev", "") != "tech-ctrl") return false;
      const json m = json::parse(e.value("text", ""), nullptr, false);
      return m.is_object() && m.value("t", "") == "clip" && m.value("text", "") == text;
    });
  }
  bool WaitClipSent(const std::string& text, int count = 1) {
    return PumpUntil([&] { return ClipsSent(text) >= count; }, 10000, Pump);
  }
  void TechnicianCopies(const std::string& text) {
    server.Command({{"cmd", "tech-send"}, {"text", json{{"t", "clip"}, {"text", text}}.dump()}});
  }
  bool PasteIs(const std::string& text) {
    return PumpUntil([&] { return XclipPaste() == text; }, 5000, Pump);
  }

  XclipCopier copier;
};

TEST_F(AppClipboard, TextsMoveBothWaysOnceWithinTheLimit) {
  ToRegistered(BaseConfig());
  ToSession();

  // A copy reaches the technician once, also when copied again.
  ASSERT_TRUE(copier.Copy("نسخه اول"));
  ASSERT_TRUE(WaitClipSent("نسخه اول"));
  ASSERT_TRUE(copier.Copy("نسخه اول"));
  Settle(800);
  EXPECT_EQ(ClipsSent("نسخه اول"), 1);

  // The technician's text lands in the other program's paste and is not
  // sent back.
  TechnicianCopies("از کارشناس 😀");
  ASSERT_TRUE(PasteIs("از کارشناس 😀"));
  Settle(800);
  EXPECT_EQ(ClipsSent("از کارشناس 😀"), 0);

  // 60000 UTF-16 units move, 60001 do not; a character outside the BMP
  // counts twice and sits at the boundary.
  const std::string fits = Repeat("ش", 59998) + "😀";
  const std::string over = Repeat("ش", 59999) + "😀";
  TechnicianCopies(over);
  TechnicianCopies("م" + fits.substr(2));  // another text of exactly 60000 units
  ASSERT_TRUE(PasteIs("م" + fits.substr(2)));
  TechnicianCopies(over);
  Settle(800);
  EXPECT_TRUE(PasteIs("م" + fits.substr(2))) << "a text over the limit leaves the clipboard";
  ASSERT_TRUE(copier.Copy(over));
  ASSERT_TRUE(copier.Copy(fits));
  ASSERT_TRUE(WaitClipSent(fits));
  EXPECT_EQ(ClipsSent(over), 0);

  // The last text from the technician stays pasteable after the session.
  TechnicianCopies("آخرین متن");
  ASSERT_TRUE(PasteIs("آخرین متن"));
  app->Callbacks().endSession();
  ASSERT_EQ(app->State(), AgentState::Ended);
  EXPECT_TRUE(PasteIs("آخرین متن"));

  // In the next session the first copy is sent even if it equals the last
  // text of the one before.
  app->Callbacks().restart();
  ASSERT_TRUE(WaitState(AgentState::Registered));
  ToSession();
  ASSERT_TRUE(copier.Copy("آخرین متن"));
  ASSERT_TRUE(WaitClipSent("آخرین متن"));
}

TEST_F(AppClipboard, KeyboardControlOffMovesNothing) {
  AgentConfig config = BaseConfig();
  config.allowKeyboard = false;
  ToRegistered(config);
  ToSession();
  ASSERT_TRUE(copier.Copy("محلی"));
  TechnicianCopies("از کارشناس");
  Settle(1500);
  EXPECT_EQ(ClipsSent("محلی"), 0);
  EXPECT_TRUE(PasteIs("محلی")) << "the technician's text did not touch the clipboard";
}

}  // namespace

int main(int argc, char** argv) {
  // Without an X server the tests skip; Qt must not try to reach one.
  if (!XclipMissingReason().empty()) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  DisplayHold hold;
  return RunAppTests(argc, argv);
}
