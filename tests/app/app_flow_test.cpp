/*
 * Runs the whole agent against a scripted support server and checks it from three sides: the
 * messages the server receives, the state of App and the texts its window draws. A test acts
 * through the window's callbacks or has the server send a message, then waits while the Qt event
 * loop is pumped, because replies arrive on other threads. Settle() gives an unwanted effect time
 * to show before a test checks that it did not happen.
 */
#include "app_fixture.h"
#include "app/app_texts.h"

using nlohmann::json;

namespace {

class AppFlow : public AppFixture {};

TEST_F(AppFlow, FirstStartRegistersAsUnknownAndShowsGroupedCode) {
  AgentConfig c = BaseConfig();
  // Without a clinic id and name the agent still registers, under the placeholder values checked
  // below, instead of asking for them first.
  c.clinicId.clear();
  c.clinicName.clear();
  ToRegistered(c);
  auto hello = server.Events();
  auto msg = server.WaitFor(SupportServer::IsAgent("hello"), 1000);
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["msg"]["clinicId"], "UNKNOWN");
  EXPECT_EQ((*msg)["msg"]["clinicName"], "ناشناس");
  EXPECT_EQ((*msg)["msg"]["agentVersion"], "0.2.0");
  EXPECT_FALSE((*msg)["msg"].contains("userName"));
  EXPECT_EQ(app->Window()->CurrentView(), kViewRequestForm);
  // Nine characters are drawn in threes, the grouping FormatConnectionCode makes.
  EXPECT_TRUE(Shows("123 456 789"));
  Snap("2-registered");

  // An eight-character code is shown as it came.
  server.Command({{"cmd", "send"}, {"msg", {{"type", "code"}, {"code", "ABCD1234"}, {"password", "77"}}}});
  ASSERT_TRUE(PumpUntil([&] { return Shows("ABCD1234"); }, 10000, Pump));

  // "code-expired" asks for a new one.
  server.Command({{"cmd", "send"}, {"msg", {{"type", "code-expired"}}}});
  ASSERT_TRUE(WaitAgent("new-code"));

  // Changing the clinic of an unknown identity shows empty fields.
  app->Callbacks().changeClinic();
  EXPECT_EQ(app->State(), AgentState::Identity);
  EXPECT_EQ(app->Window()->CurrentView(), kViewClinicSetup);
  Snap("0-identity");
  // Going to the identity form also gives up the server connection.
  ASSERT_TRUE(server.WaitFor(SupportServer::IsEvent("agent-closed"), 10000, Pump));
}

TEST_F(AppFlow, ConsentTimesOutOnceAndLaterServerCloseShowsNothingNew) {
  ToRegistered(BaseConfig());
  ToConsent("علی");
  auto req = server.WaitFor(SupportServer::IsAgent("request"), 1000);
  EXPECT_EQ(app->Window()->CurrentView(), kViewConsent);
  EXPECT_TRUE(Shows("علی"));
  EXPECT_TRUE(ShowsExact("60 ثانیه تا رد خودکار"));
  Snap("4-consent");

  // A second request while consent is pending is ignored.
  server.Command({{"cmd", "send"}, {"msg", {{"type", "connect-request"}, {"technician", "دیگری"}}}});
  Settle();
  EXPECT_FALSE(Shows("دیگری"));

  // The window's one-second timer drives the countdown through `tick`; the
  // test ticks for it (the real timer may add a tick or two meanwhile).
  for (int i = 0; i < 60 && !ShowsExact("1 ثانیه تا رد خودکار"); ++i) app->Callbacks().tick();
  // With one second left nothing may have been decided or sent; the denial belongs to the next
  // tick.
  EXPECT_EQ(app->State(), AgentState::ConsentPending);
  EXPECT_EQ(server.Count(SupportServer::IsAgent("consent")), 0);
  // One tick is enough to time out. The others check that an expired countdown does not answer
  // again, which the count of one consent below confirms.
  for (int i = 0; i < 5; ++i) app->Callbacks().tick();
  auto consent = WaitAgent("consent");
  ASSERT_TRUE(consent);
  // Comparing the raw frame also pins the sorted members and the compact form that
  // SerializeCompact produces.
  EXPECT_EQ((*consent)["raw"], R"({"accepted":false,"reason":"timeout","type":"consent"})");
  Settle();
  EXPECT_EQ(server.Count(SupportServer::IsAgent("consent")), 1);
  EXPECT_EQ(app->State(), AgentState::Ended);
  EXPECT_EQ(app->Window()->CurrentView(), kViewLanMode);
  EXPECT_TRUE(Shows(kDeniedByTimeout));
  Snap("6-ended-timeout");

  // The server closing afterwards changes only the connection indicator.
  auto before = Texts();
  ASSERT_TRUE(ShowsExact("متصل به سرور"));
  // Only the indicator's text is swapped in the earlier snapshot, so equality afterwards proves
  // that no other text changed.
  std::replace(before.begin(), before.end(), std::string("متصل به سرور"), std::string("قطع از سرور"));
  server.Command({{"cmd", "close"}});
  ASSERT_TRUE(server.WaitFor(SupportServer::IsEvent("agent-closed"), 10000, Pump));
  Settle();
  EXPECT_EQ(Texts(), before);
  EXPECT_TRUE(ShowsExact("قطع از سرور"));
  Snap("6-ended-timeout-server-closed");
  EXPECT_EQ(app->State(), AgentState::Ended);
}

TEST_F(AppFlow, DenyByUserAndRequestCarriesChangedPermissions) {
  ToRegistered(BaseConfig());
  app->Callbacks().changePermissions(UiPerms{false, true, false});
  Settle();
  // Counts agent messages of every type: changed permissions are not sent on their own but wait
  // for the next request.
  EXPECT_EQ(server.Count([](const json& e) { return e.value("ev", "") == "agent"; }), 1);  // only hello
  app->Callbacks().sendRequest("   ");  // blank: nothing
  app->Callbacks().sendRequest("  صفحه سیاه  ");
  auto req = WaitAgent("request");
  ASSERT_TRUE(req);
  // The problem text arrives trimmed, and the flags are the changed ones, not those sent with
  // hello.
  EXPECT_EQ((*req)["raw"], R"({"admin":false,"keyboard":true,"mouse":false,"problem":"صفحه سیاه","type":"request"})");
  EXPECT_EQ(server.Count(SupportServer::IsAgent("request")), 1);
  EXPECT_EQ(app->Window()->CurrentView(), kViewWaiting);
  Snap("3-request-sent");

  // A negative number takes the signed branch of ParseConnectRequest, and the absent iceServers
  // gives an empty list; neither may keep the consent page from opening.
  server.Command({{"cmd", "send"}, {"msg", {{"type", "connect-request"}, {"technician", "Sara"}, {"requestNo", -7}}}});
  ASSERT_TRUE(WaitState(AgentState::ConsentPending));
  // Permissions are frozen while a technician waits.
  app->Callbacks().changePermissions(UiPerms{true, true, true});
  EXPECT_EQ(app->Window()->Perms(), (UiPerms{false, true, false}));
  app->Callbacks().denyConsent();
  auto consent = WaitAgent("consent");
  ASSERT_TRUE(consent);
  // Unlike the timeout, a denial by the user has no "reason" member.
  EXPECT_EQ((*consent)["raw"], R"({"accepted":false,"type":"consent"})");
  EXPECT_TRUE(Shows(kDeniedByUser));
}

TEST_F(AppFlow, EachEndedReasonShowsItsText) {
  ToRegistered(BaseConfig());
  // The last entry is a reason the agent does not know, which must fall back to the general text.
  const std::pair<const char*, const char*> cases[] = {
      {"consent-denied", kEndedDenied},
      {"consent-timeout", kEndedTimeout},
      {"technician-disconnected", kEndedTechnicianLeft},
      {"something-else", kEndedGeneric},
  };
  for (const auto& [reason, text] : cases) {
    SCOPED_TRACE(reason);
    server.Command({{"cmd", "send"}, {"msg", {{"type", "ended"}, {"reason", reason}}}});
    ASSERT_TRUE(WaitState(AgentState::Ended));
    EXPECT_TRUE(Shows(text));
    // Returning to Registered makes the next wait meaningful; otherwise the Ended state left by
    // this case would satisfy it at once.
    app->Callbacks().restart();
    ASSERT_TRUE(WaitState(AgentState::Registered));
  }
  // A server error ends the session too, but its reason is shown word for word between the prefix
  // and the suffix.
  server.Command({{"cmd", "send"}, {"msg", {{"type", "error"}, {"reason", "busy"}}}});
  ASSERT_TRUE(WaitState(AgentState::Ended));
  EXPECT_TRUE(Shows(std::string(kServerRefusedPrefix) + "busy" + kServerRefusedSuffix));
}

TEST_F(AppFlow, SavingUnchangedSettingsReconnectsOnlyWhenEnded) {
  AgentConfig c = BaseConfig();
  ToRegistered(c);
  // The spaces around the address must be trimmed before the comparison, or these settings would
  // count as changed.
  UiSettings same{" " + c.serverAddress + " ", c.serverPort, c.caFile};
  app->Callbacks().openSettings();
  EXPECT_EQ(app->Window()->CurrentView(), kViewSettings);
  app->Callbacks().saveSettings(same);
  Settle(500);
  // Still a single hello, so the live connection was kept.
  EXPECT_EQ(server.Count(SupportServer::IsAgent("hello")), 1);
  EXPECT_EQ(app->State(), AgentState::Registered);

  server.Command({{"cmd", "send"}, {"msg", {{"type", "ended"}}}});
  ASSERT_TRUE(WaitState(AgentState::Ended));
  // The same values now act as a retry, since the session has ended; the second hello shows that a
  // new connection was made.
  app->Callbacks().saveSettings(same);
  ASSERT_TRUE(WaitState(AgentState::Registered));
  EXPECT_EQ(server.Count(SupportServer::IsAgent("hello")), 2);

  // An invalid port is refused on the page and changes nothing.
  app->Callbacks().openSettings();
  app->Callbacks().saveSettings(UiSettings{c.serverAddress, "port", c.caFile});
  Settle();
  EXPECT_EQ(app->Window()->CurrentView(), kViewSettings);
  // The refused port must not reach the running configuration either.
  EXPECT_EQ(app->Config().serverPort, c.serverPort);
}

TEST_F(AppFlow, WrongCertificateAuthorityFailsWithNotice) {
  AgentConfig c = BaseConfig();
  // The server's certificate does not chain to this authority, so the TLS handshake fails and the
  // agent never registers.
  c.caFile = certs->otherCaFile;
  StartApp(c);
  Snap("1-connecting");
  ASSERT_TRUE(WaitState(AgentState::Ended));
  EXPECT_TRUE(Shows("ارتباط با سرور پشتیبانی برقرار نشد یا قطع شد."));
  Snap("6-ended-server-lost");
  std::string log = ReadLog();
  // SignalClient writes this line in its error handler; an exception while opening would be logged
  // as "ws open: " instead.
  EXPECT_NE(log.find("ws error: "), std::string::npos);
  EXPECT_NE(log.find("signaling closed: "), std::string::npos);
}

TEST_F(AppFlow, SettingsTestUsesItsOwnConnection) {
  AgentConfig c = BaseConfig();
  ToRegistered(c);
  OpenUnlockedSettings();
  app->Callbacks().testSettings(UiSettings{c.serverAddress, c.serverPort, c.caFile});
  // Checked without pumping, so the progress text must be set within the call itself.
  EXPECT_TRUE(Shows(std::string(kTestingPrefix) + "https://127.0.0.1:" + c.serverPort));
  ASSERT_TRUE(PumpUntil([&] { return Shows(kTestOk); }, 15000, Pump));
  Snap("7-settings-test-ok");

  app->Callbacks().testSettings(UiSettings{c.serverAddress, c.serverPort, certs->otherCaFile});
  ASSERT_TRUE(PumpUntil([&] { return Shows(kTestFailedPrefix); }, 15000, Pump));
  // The support connection was left alone.
  EXPECT_EQ(app->State(), AgentState::Registered);
  // The first hello belongs to the support connection, because the agent registered before the
  // settings tests opened theirs; later hellos are passed over.
  int supportConn = -1;
  for (const auto& e : server.Events())
    if (SupportServer::IsAgent("hello")(e) && supportConn < 0) supportConn = e["conn"];
  ASSERT_GT(supportConn, 0);
  // Matching the connection number matters: the settings tests may close connections of their own,
  // and those must not count.
  EXPECT_EQ(server.Count([&](const json& e) { return e.value("ev", "") == "agent-closed" && e["conn"] == supportConn; }), 0);
}

TEST_F(AppFlow, InvalidClinicFromCommandLineShowsIdentityForm) {
  AgentConfig c = BaseConfig();
  // The space and the exclamation mark make the id invalid. The agent must stop at the form at
  // once, without waiting for the server.
  c.clinicId = "bad id!";
  c.clinicIdFromCommandLine = true;
  StartApp(c);
  EXPECT_EQ(app->State(), AgentState::Identity);
  EXPECT_TRUE(Shows(kBadClinicFromCommandLine));

  // Trimming removes only the outer spaces, so " x y " stays invalid for its inner one, while "
  // C-9 " below is accepted as "C-9".
  app->Callbacks().submitIdentity(" x y ", "name");
  EXPECT_TRUE(Shows(kBadClinicId));
  // A name of spaces only is empty after trimming and counts as missing.
  app->Callbacks().submitIdentity("C-9", "  ");
  EXPECT_TRUE(Shows(kClinicNameMissing));
  app->Callbacks().submitIdentity(" C-9 ", " مرکز ");
  ASSERT_TRUE(WaitState(AgentState::Registered));
  auto hello = server.WaitFor(SupportServer::IsAgent("hello"), 1000);
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["msg"]["clinicId"], "C-9");
  EXPECT_EQ((*hello)["msg"]["clinicName"], "مرکز");
}

TEST_F(AppFlow, AdminRequestWithoutElevationIsRefused) {
  ToRegistered(BaseConfig());
  app->Callbacks().changePermissions(UiPerms{true, true, true});
  // The fixture's system bus does not exist: polkit cannot be asked (4).
  ASSERT_TRUE(PumpUntil([&] { return Shows("دسترسی مدیر (Administrator) داده نشد."); }, 10000, Pump));
  EXPECT_NE(ReadLog().find("elevation declined or failed: 4"), std::string::npos);
  EXPECT_FALSE(app->Elevated());
  Snap("admin-refused");
  EXPECT_EQ(app->State(), AgentState::Registered);
  // The refused permission is taken back in the window, while the registration stays as it was.
  EXPECT_FALSE(app->Window()->Perms().admin);
}

TEST_F(AppFlow, LanOnlyWithoutListenerExplainsWhy) {
  AgentConfig c = BaseConfig();
  // BaseConfig sets lanPort to 0, so there is no listener, and this flag rules out the server: no
  // way to connect is left and the session ends during the start.
  c.lanOnly = true;
  StartApp(c);
  EXPECT_EQ(app->State(), AgentState::Ended);
  EXPECT_TRUE(Shows(kLanOff));
  Settle();
  // A late connection attempt would show up only after a while, hence the settling before this
  // count.
  EXPECT_EQ(server.Count(SupportServer::IsEvent("connected")), 0);
}

}  // namespace

// The tests need their own main, because Qt requires a QApplication before the first widget is
// made.
int main(int argc, char** argv) { return RunAppTests(argc, argv); }
