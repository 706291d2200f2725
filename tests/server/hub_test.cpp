// The protocol core against fake peers: every state, timeout and limit, with
// a hand-driven clock.
#include "server/hub.h"

#include <set>

#include "hub_fixture.h"
#include "common/fingerprint_code.h"
#include "session/relay_crypto.h"

using nlohmann::json;

// All fifty agents stay connected, so their codes are live at the same time and have to differ.
// Registering alone opens no session, which is why the session list is still empty at the end.
TEST_F(HubTest, HelloGetsAUniqueCodeAndPassword) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    Conn a = Registered("PC" + std::to_string(i));
    json code = a.peer->Last("code");
    ASSERT_TRUE(code.contains("code"));
    std::string c = code["code"], p = code["password"];
    EXPECT_EQ(c.size(), 9u);
    EXPECT_EQ(c.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(p.size(), 6u);
    EXPECT_EQ(p.find_first_not_of(CodeBook::kPasswordAlphabet), std::string::npos);
    // insert reports false for a value already in the set, so a repeated code fails here.
    EXPECT_TRUE(seen.insert(c).second);
  }
  auto rows = store->ListSessions(10);
  EXPECT_TRUE(rows.empty());
}

TEST_F(HubTest, BadHellosAreRefusedAndASecondHelloIgnored) {
  // The optional userName is left out of this hello, so the case that patches it in tests a field
  // that may be absent but must be a string when present.
  const json good = {{"type", "hello"},      {"clinicId", "C1"},          {"clinicName", "x"},
                     {"machineName", "PC"},  {"windowsUser", "u"},        {"agentVersion", "0.2.0"}};
  struct Case {
    const char* what;
    json patch;
  } cases[] = {
      {"clinic id with a space", {{"clinicId", "C 1"}}},
      {"clinic id missing", {{"clinicId", nullptr}}},
      {"machine name a number", {{"machineName", 5}}},
      {"empty machine name", {{"machineName", ""}}},
      {"user name not a string", {{"userName", true}}},
      {"clinic name too long", {{"clinicName", std::string(201, 'x')}}},
  };
  for (const auto& c : cases) {
    json m = good;
    // A null in the patch removes the field from the copy and any other value replaces or adds it.
    // That way one table covers missing and malformed fields alike.
    for (auto& [k, v] : c.patch.items()) {
      if (v.is_null())
        m.erase(k);
      else
        m[k] = v;
    }
    // Each case gets its own connection, so an earlier refusal cannot influence the next result.
    Conn a = NewAgent();
    Say(a, m);
    EXPECT_EQ(a.peer->Last("error").value("reason", ""), "bad-hello") << c.what;
    EXPECT_TRUE(a.peer->Of("code").empty()) << c.what;
  }
  Conn a = NewAgent();
  Say(a, good);
  Say(a, good);
  // The repeated hello brings no second code; the first one stays the agent's only code.
  EXPECT_EQ(a.peer->Of("code").size(), 1u);
}

TEST_F(HubTest, CodesExpireAndAreRenewedButNotDuringConsent) {
  ServerConfig c;
  // With ten seconds to live the code still stands after 9 s and has expired at exactly 10 s, so
  // the limit itself counts as expired.
  c.codeTtlSeconds = 10;
  Make(c);
  Conn a = Registered();
  std::string first = a.peer->Last("code")["code"];
  Advance(9000);
  EXPECT_TRUE(a.peer->Of("code-expired").empty());
  Advance(1000);
  ASSERT_EQ(a.peer->Of("code-expired").size(), 1u);
  // The expired code connects nobody.
  Conn t = LoggedIn();
  // The password is the one issued with this code, so only the expiry can explain the refusal.
  Say(t, {{"type", "connect"}, {"code", first}, {"password", a.peer->Last("code")["password"]}});
  EXPECT_EQ(t.peer->Last("connect-failed")["reason"], "bad-code");
  Say(a, {{"type", "new-code"}});
  // The hub does not replace an expired code by itself. The second code appears only after the
  // agent's new-code message.
  ASSERT_EQ(a.peer->Of("code").size(), 2u);
  json fresh = a.peer->Last("code");
  Say(t, {{"type", "connect"}, {"code", fresh["code"]}, {"password", fresh["password"]}});
  EXPECT_TRUE(t.peer->Last("connecting").contains("sessionId"));
  // A consent prompt is open: the code does not expire under it.
  Advance(20000);
  // The count is still the one from the first expiry. Twenty seconds is twice the code's life but
  // less than the default 60 seconds for consent, so the prompt is still open.
  EXPECT_EQ(a.peer->Of("code-expired").size(), 1u);
}

// Here runAfter is not set, so each change reaches the technician before the call that caused it
// returns, and Last("queue") can be read straight after it.
TEST_F(HubTest, QueueIsPushedOnEveryChange) {
  Conn t = LoggedIn();
  ASSERT_EQ(t.peer->Of("login-ok").size(), 1u);
  EXPECT_TRUE(t.peer->Last("queue")["requests"].empty());
  Conn a = Registered("PC1", "  چاپگر کار نمی‌کند  ");
  json q = t.peer->Last("queue");
  ASSERT_EQ(q["requests"].size(), 1u);
  json r = q["requests"][0];
  // The spaces around the filed text are gone: the hub trims a problem before queueing it.
  EXPECT_EQ(r["problem"], "چاپگر کار نمی‌کند");
  EXPECT_EQ(r["clinicId"], "C102");
  EXPECT_EQ(r["machineName"], "PC1");
  EXPECT_EQ(r["mouse"], true);
  Conn b = Registered("PC2", "ایمیل");
  EXPECT_EQ(t.peer->Last("queue")["requests"].size(), 2u);
  Advance(30000);
  EXPECT_EQ(t.peer->Last("queue")["requests"].size(), 2u);  // nothing pushed for time alone
  // A closed agent socket takes its request out of the queue. The push this causes also refreshes
  // the waiting times, so PC2 now shows the 30 seconds that passed without a push.
  hub->OnClosed(a.id);
  q = t.peer->Last("queue");
  ASSERT_EQ(q["requests"].size(), 1u);
  EXPECT_EQ(q["requests"][0]["machineName"], "PC2");
  EXPECT_GE(q["requests"][0]["waitingSeconds"].get<int>(), 30);
  // Without a session, an agent's "end" takes back its open request.
  Say(b, {{"type", "end"}});  // withdrawn
  EXPECT_TRUE(t.peer->Last("queue")["requests"].empty());
  // PC1's request was lost with its socket before a technician took it, and the store keeps that
  // as its outcome.
  EXPECT_EQ(store->RequestOutcome(r["requestNo"]).value_or(""), "abandoned");
}

// A burst of changes costs one list, sent once the gap has passed, and it
// is the newest (a re-filed problem shows its new text).
TEST_F(HubTest, QueuePushesAreSpacedOutAndCarryTheNewest) {
  // Make installs the runAfter hook only if this is already set, so the fixture is rebuilt after
  // it.
  spaced = true;
  Make(ServerConfig{});
  Conn t = LoggedIn();
  Conn a = Registered("PC1", "چاپگر");
  ASSERT_EQ(t.peer->Of("queue").size(), 2u);  // at login, and the first change at once
  Conn b = Registered("PC2", "ایمیل");
  Say(a, {{"type", "request"}, {"problem", "صدا"}, {"mouse", true}, {"keyboard", true}, {"admin", false}});
  // PC2's request and PC1's new text both fall inside the gap. Neither is sent at once, and
  // together they leave a single delayed job in `later`.
  EXPECT_EQ(t.peer->Of("queue").size(), 2u);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_GT(later[0].first, 0);
  EXPECT_LE(later[0].first, 20);
  // The clock moves by exactly the delay the hub asked for before its job runs by hand, as a real
  // timer would do it.
  nowMs += later[0].first;
  later[0].second();
  ASSERT_EQ(t.peer->Of("queue").size(), 3u);
  json list = t.peer->Last("queue")["requests"];
  ASSERT_EQ(list.size(), 2u);
  // Filing again moves PC1 behind PC2: the request loses its old place along with its old text.
  EXPECT_EQ(list[0]["machineName"], "PC2");
  EXPECT_EQ(list[1]["problem"], "صدا");
  EXPECT_EQ(list[1]["waitingSeconds"], 0);
}

// The limit counts bytes and is inclusive: kMaxProblemBytes passes and one more is refused. Blank
// text counts as empty because it is trimmed first.
TEST_F(HubTest, RequestsNeedAProblemWithinTheLimit) {
  Conn a = Registered();
  Say(a, {{"type", "request"}, {"problem", "   "}});
  EXPECT_EQ(a.peer->Last("error")["reason"], "empty-problem");
  Say(a, {{"type", "request"}, {"problem", std::string(Hub::kMaxProblemBytes + 1, 'x')}});
  EXPECT_EQ(a.peer->Last("error")["reason"], "problem-too-long");
  Say(a, {{"type", "request"}, {"problem", std::string(Hub::kMaxProblemBytes, 'x')}});
  // Still the two errors from before, so the text of exactly the allowed length was accepted.
  EXPECT_EQ(a.peer->Of("error").size(), 2u);
  // Before hello nothing is queued.
  Conn b = NewAgent();
  Say(b, {{"type", "request"}, {"problem", "x"}});
  Conn t = LoggedIn();
  // The one entry is the longest allowed request of the first agent; the agent without a hello
  // added nothing.
  EXPECT_EQ(t.peer->Last("queue")["requests"].size(), 1u);
}

// Follows one request from the queue through connect and consent to the stored rows, with a second
// technician watching to show that a taken request is gone for everyone else.
TEST_F(HubTest, ConnectByRequestAndConsentAccepted) {
  Conn a = Registered("PC1", "چاپگر");
  Conn t = LoggedIn();
  Conn other = LoggedIn("reza", "10.0.9.2");
  int64_t no = t.peer->Last("queue")["requests"][0]["requestNo"];
  Say(t, {{"type", "connect"}, {"requestNo", no}});
  json req = a.peer->Last("connect-request");
  // The user sees the technician's display name, while the session row checked below keeps the
  // login name "sara".
  EXPECT_EQ(req["technician"], "سارا");
  EXPECT_EQ(req["requestNo"], no);
  EXPECT_TRUE(req["iceServers"].is_array());
  json connecting = t.peer->Last("connecting");
  EXPECT_EQ(connecting["requestNo"], no);
  EXPECT_EQ(connecting["consentSeconds"], 60);
  // Taken: out of every queue, and nobody else gets it.
  EXPECT_TRUE(other.peer->Last("queue")["requests"].empty());
  Say(other, {{"type", "connect"}, {"requestNo", no}});
  EXPECT_EQ(other.peer->Last("connect-failed")["reason"], "not-found");
  // The technician's own state is checked before the request is looked up. Otherwise this would
  // answer not-found, as it did for the other technician.
  Say(t, {{"type", "connect"}, {"requestNo", no}});
  EXPECT_EQ(t.peer->Last("connect-failed")["reason"], "already-connecting");
  Say(a, {{"type", "consent"}, {"accepted", true}, {"mouse", true}, {"keyboard", false}, {"admin", false}});
  json consent = t.peer->Last("consent");
  EXPECT_EQ(consent["result"], "accepted");
  // The request asked for the keyboard and the user left it out when allowing. The technician gets
  // what was granted, not what was asked for.
  EXPECT_EQ(consent["keyboard"], false);
  // The outcome is settled by the consent; it does not wait for the session to end.
  EXPECT_EQ(store->RequestOutcome(no).value_or(""), "served");
  auto rows = store->ListSessions(5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].consent, "accepted");
  EXPECT_EQ(rows[0].technician, "sara");
}

// Three ways to get no consent. When the agent answers, whether with a refusal or with its own
// timeout, it hears nothing back. When it stays silent the hub ends the wait and tells it so.
TEST_F(HubTest, ConsentDeniedTimedOutOrNeverAnswered) {
  struct Case {
    const char* what;
    json answer;  // null: the agent never answers
    const char* result;
    const char* agentEnded;  // what the agent hears, "" for nothing
  } cases[] = {
      {"denied", {{"type", "consent"}, {"accepted", false}}, "denied", ""},
      {"countdown ran out", {{"type", "consent"}, {"accepted", false}, {"reason", "timeout"}}, "timeout", ""},
      {"no answer at all", nullptr, "timeout", "consent-timeout"},
  };
  for (const auto& c : cases) {
    Conn a = Registered("PC", "x");
    Conn t = LoggedIn();
    int64_t no = t.peer->Last("queue")["requests"][0]["requestNo"];
    Say(t, {{"type", "connect"}, {"requestNo", no}});
    // Silence is played by moving the clock to exactly the configured limit, where the Tick inside
    // Advance ends the prompt.
    if (c.answer.is_null())
      Advance(int64_t{config.consentTimeoutSeconds} * 1000);
    else
      Say(a, c.answer);
    EXPECT_EQ(t.peer->Last("consent")["result"], c.result) << c.what;
    EXPECT_EQ(a.peer->Last("ended").value("reason", ""), c.agentEnded) << c.what;
    EXPECT_EQ(store->RequestOutcome(no).value_or(""), c.result) << c.what;
    // All cases share one store, so this relies on ListSessions giving the newest row first.
    EXPECT_EQ(store->ListSessions(1)[0].consent, c.result) << c.what;
    // The technician is free again; the session messages are refused.
    Say(t, {{"type", "answer"}, {"sdp", "v=0"}});
    EXPECT_EQ(t.peer->Last("error")["reason"], "not-in-session") << c.what;
    // Both sockets go before the next case, so its queue and its replies belong to its own pair
    // only.
    hub->OnClosed(a.id);
    hub->OnClosed(t.id);
  }
}

TEST_F(HubTest, ConnectByCodeIsBusyWhileAnotherTechnicianIsThere) {
  Conn a = Registered();
  json code = a.peer->Last("code");
  Conn t = LoggedIn();
  // Spaces in a typed code are ignored. The two inserts turn 123456789 into "123 456789" and then
  // "123 456 789", which still finds the agent.
  Say(t, {{"type", "connect"}, {"code", code["code"].get<std::string>().insert(3, " ").insert(7, " ")},
          {"password", code["password"]}});
  json connecting = t.peer->Last("connecting");
  ASSERT_TRUE(connecting.contains("sessionId"));
  // The agent filed no request, so neither side's message carries a request number.
  EXPECT_FALSE(connecting.contains("requestNo"));
  EXPECT_FALSE(a.peer->Last("connect-request").contains("requestNo"));
  Conn t2 = LoggedIn("reza", "10.0.9.2");
  Say(t2, {{"type", "connect"}, {"code", code["code"]}, {"password", code["password"]}});
  // The pair is right, so the answer is "busy" and not "bad-code": the agent already has a
  // technician at its consent prompt.
  EXPECT_EQ(t2.peer->Last("connect-failed")["reason"], "busy");
}

// Two limits work together here: one retires a code after wrongPasswordsPerCode wrong passwords,
// the other locks the technician who keeps failing. The first protects the agent's code, the
// second outlasts any new code.
TEST_F(HubTest, WrongPasswordsRetireTheCodeAndLockTheGuesser) {
  Conn a = Registered();
  json code = a.peer->Last("code");
  Conn t = LoggedIn();
  for (int i = 0; i < config.wrongPasswordsPerCode; ++i) {
    Say(t, {{"type", "connect"}, {"code", code["code"]}, {"password", "zzzzzz"}});
    EXPECT_EQ(t.peer->Last("connect-failed")["reason"], "bad-code");
  }
  // Retired: even the right password fails now, and the agent asks anew.
  EXPECT_EQ(a.peer->Of("code-expired").size(), 1u);
  // This attempt uses the right password, yet it gets the same "bad-code" as a wrong one because
  // the code no longer exists.
  Say(t, {{"type", "connect"}, {"code", code["code"]}, {"password", code["password"]}});
  EXPECT_EQ(t.peer->Last("connect-failed")["reason"], "bad-code");
  Say(t, {{"type", "connect"}, {"code", "12345678x"}, {"password", "a"}});  // also a failure
  // Malformed and unknown codes count as failures like wrong passwords do. With those above they
  // bring the technician to the lock, at the latest by this attempt.
  Say(t, {{"type", "connect"}, {"code", "1"}, {"password", "a"}});
  EXPECT_EQ(t.peer->Last("connect-failed")["reason"], "locked");
  EXPECT_GT(t.peer->Last("connect-failed")["retryAfterSeconds"].get<int>(), 0);
  // The lock holds even for a right pair, until it runs out.
  Say(a, {{"type", "new-code"}});
  // A fresh code is needed for this check, since the retired one would fail even without a lock.
  json fresh = a.peer->Last("code");
  Say(t, {{"type", "connect"}, {"code", fresh["code"]}, {"password", fresh["password"]}});
  EXPECT_EQ(t.peer->Last("connect-failed")["reason"], "locked");
  // The lock is over at exactly lockSeconds; no earlier success or extra message is needed to lift
  // it.
  Advance(int64_t{config.lockSeconds} * 1000);
  Say(a, {{"type", "new-code"}});  // the old one has expired meanwhile
  fresh = a.peer->Last("code");
  Say(t, {{"type", "connect"}, {"code", fresh["code"]}, {"password", fresh["password"]}});
  EXPECT_TRUE(t.peer->Last("connecting").contains("sessionId"));
}

// Failures are counted twice, with different effects: per name they only delay the next check, per
// address they lock. A stranger guessing at a name can therefore slow its owner but not shut the
// owner out.
TEST_F(HubTest, LoginFailuresSlowTheNameAndLockTheAddress) {
  Conn t = NewTech("10.0.9.5");
  Say(t, {{"type", "queue"}});
  EXPECT_EQ(t.peer->Last("error")["reason"], "not-logged-in");
  // These failures are free: each is answered at once, without the clock moving.
  for (int i = 0; i < config.loginFailuresPerName; ++i) {
    Say(t, {{"type", "login"}, {"name", "sara"}, {"password", "wrong"}});
    EXPECT_EQ(t.peer->Last("login-failed")["reason"], "bad-credentials");
  }
  // Past the name's free failures each check waits, longer each time.
  for (int64_t wait : {1000, 2000}) {
    size_t before = t.peer->Of("login-failed").size();
    Say(t, {{"type", "login"}, {"name", "sara"}, {"password", "wrong"}});
    Advance(wait - 250);
    EXPECT_EQ(t.peer->Of("login-failed").size(), before) << wait;
    Advance(250);
    EXPECT_EQ(t.peer->Of("login-failed").size(), before + 1) << wait;
  }
  // The owner, from elsewhere, is slowed too but gets in: no lock on a name.
  Conn u = NewTech("10.0.9.6");
  // The different case still means the same technician, so this login shares the delay built up by
  // the failures from the other address. It is answered within 4 seconds.
  Say(u, {{"type", "login"}, {"name", "SARA"}, {"password", "right"}});
  EXPECT_TRUE(u.peer->Of("login-ok").empty());
  Advance(4000);
  EXPECT_TRUE(u.peer->Last("login-ok").contains("token"));
  // Unknown names count against the address, which is locked.
  Conn v = NewTech("10.0.9.7");
  // Every attempt uses another name, so no single name collects enough failures to be delayed and
  // only the address's count grows.
  for (int i = 0; i < config.loginFailuresPerAddress; ++i)
    Say(v, {{"type", "login"}, {"name", "nobody" + std::to_string(i)}, {"password", "x"}});
  Say(v, {{"type", "login"}, {"name", "reza"}, {"password", "other"}});
  // The name and password are right and the name has no failures of its own, so only the lock on
  // the address can refuse this login.
  EXPECT_EQ(v.peer->Last("login-failed")["reason"], "locked");
  Advance(int64_t{config.lockSeconds} * 1000);
  Say(v, {{"type", "login"}, {"name", "reza"}, {"password", "other"}});
  EXPECT_TRUE(v.peer->Last("login-ok").contains("token"));
}

// Attempts sent at once count before their checks: no more than the
// address's limit are checked, whatever their order.
TEST_F(HubTest, ParallelLoginsCannotOvertakeTheAddressLimit) {
  // From here password checks are held back, so no result is known while the thirty attempts
  // arrive.
  park = true;
  std::vector<Conn> socks;
  for (int i = 0; i < 30; ++i) {
    socks.push_back(NewTech("10.0.9.8"));
    Say(socks.back(), {{"type", "login"},
                       {"name", i < 29 ? "nobody" + std::to_string(i) : std::string("sara")},
                       {"password", i < 29 ? "x" : "right"}});
  }
  // Only as many checks as the address may fail are started at all. The attempts after that are
  // refused without looking at the password, which is why the last one is locked although its
  // password is right.
  EXPECT_EQ(parked.size(), static_cast<size_t>(config.loginFailuresPerAddress));
  EXPECT_EQ(socks.back().peer->Last("login-failed")["reason"], "locked");
  // Finishing the held checks afterwards changes nothing for the refused attempts: nobody is
  // logged in.
  for (auto& job : parked) job();
  for (auto& c : socks) EXPECT_TRUE(c.peer->Of("login-ok").empty());
}

TEST_F(HubTest, TokensResumeUntilTheyExpireOrAreRevoked) {
  ServerConfig c;
  c.tokenTtlSeconds = 3600;
  Make(c);
  Conn t = LoggedIn();
  json ok = t.peer->Last("login-ok");
  std::string token = ok["token"];
  EXPECT_EQ(token.size(), 43u);
  Conn again = NewTech();
  Say(again, {{"type", "resume"}, {"token", token}});
  // Resuming keeps the expiry of the original login, so reconnecting cannot stretch a token's
  // life.
  EXPECT_EQ(again.peer->Last("login-ok")["expiresAt"], ok["expiresAt"]);
  EXPECT_TRUE(again.peer->Last("queue").contains("requests"));
  Conn bad = NewTech();
  // The real token with one character added must not match, so a token is compared in full.
  Say(bad, {{"type", "resume"}, {"token", token + "x"}});
  EXPECT_EQ(bad.peer->Last("login-failed")["reason"], "bad-token");
  // Logging out revokes the token.
  Say(again, {{"type", "logout"}});
  EXPECT_TRUE(again.peer->closed);
  // This local name hides the fixture's list of delayed jobs for the rest of the test.
  Conn later = NewTech();
  Say(later, {{"type", "resume"}, {"token", token}});
  EXPECT_EQ(later.peer->Last("login-failed")["reason"], "bad-token");
  // An expired one too.
  Conn t2 = LoggedIn();
  std::string token2 = t2.peer->Last("login-ok")["token"];
  // The clock moves one second past the token's life without a Tick, so the resume itself has to
  // notice the expiry.
  nowMs += 3601 * 1000;
  Conn late = NewTech("10.0.9.77");
  Say(late, {{"type", "resume"}, {"token", token2}});
  EXPECT_EQ(late.peer->Last("login-failed")["reason"], "bad-token");
}

// The password is right, so the reason tells a disabled account apart from wrong credentials.
TEST_F(HubTest, DisabledTechnicianCannotLogIn) {
  store->SetDisabled("reza", true);
  Conn t = NewTech();
  Say(t, {{"type", "login"}, {"name", "reza"}, {"password", "other"}});
  EXPECT_EQ(t.peer->Last("login-failed")["reason"], "disabled");
}

// The hub passes offers, answers and candidates on unchanged, but it still checks them: a repeated
// answer is dropped and a candidate that is not a string is refused.
TEST_F(HubTest, NegotiationIsForwardedBothWays) {
  auto [a, t] = InSession();
  const std::string offer = "v=0\r\na=fingerprint:sha-256 AA:BB\r\n";
  const std::string answer = "v=0\r\na=fingerprint:sha-256 CC:DD\r\n";
  Say(a, {{"type", "offer"}, {"sdp", offer}});
  Say(a, {{"type", "ice"}, {"candidate", "a=candidate:1 1 UDP 1 10.0.0.5 5000 typ host"}, {"sdpMid", "0"},
          {"sdpMLineIndex", 0}});
  Say(a, {{"type", "ice"}, {"candidate", ""}, {"sdpMid", "0"}});  // end of candidates: dropped
  EXPECT_EQ(t.peer->Last("offer")["sdp"], offer);
  ASSERT_EQ(t.peer->Of("ice").size(), 1u);
  EXPECT_EQ(t.peer->Last("ice")["candidate"], "a=candidate:1 1 UDP 1 10.0.0.5 5000 typ host");
  Say(t, {{"type", "answer"}, {"sdp", answer}});
  // An answer is taken once per session. The agent must keep seeing the first one, as the count
  // and the text below confirm.
  Say(t, {{"type", "answer"}, {"sdp", "second"}});
  Say(t, {{"type", "ice"}, {"candidate", "candidate:2 1 udp 1 10.0.0.9 6000 typ host"}, {"sdpMid", ""}});
  ASSERT_EQ(a.peer->Of("answer").size(), 1u);
  EXPECT_EQ(a.peer->Last("answer")["sdp"], answer);
  // An empty sdpMid is passed on as it is, unlike an empty candidate, which ends the list and is
  // dropped.
  EXPECT_EQ(a.peer->Last("ice")["sdpMid"], "");
  Say(t, {{"type", "ice"}, {"candidate", 5}});
  EXPECT_EQ(t.peer->Last("error")["reason"], "bad-message");
  auto row = store->ListSessions(1)[0];
  EXPECT_EQ(row.path, "direct");
  // Neither side sent a commitment or a nonce, so the recorded code comes from the offer and the
  // answer alone.
  EXPECT_EQ(row.verificationCode.size(), 7u);  // "123 456"
}

// The commitments pass unchanged and in order; the code recorded is the one
// both ends compute once the agent has revealed.
TEST_F(HubTest, CommittedCodesAreForwardedAndRecorded) {
  auto [a, t] = InSession();
  const std::string offer = "v=0\r\na=fingerprint:sha-256 AA:BB\r\n";
  const std::string answer = "v=0\r\na=fingerprint:sha-256 CC:DD\r\n";
  CodeNonce agentNonce, techNonce;
  ASSERT_TRUE(MakeCodeNonce(agentNonce) && MakeCodeNonce(techNonce));
  const std::string commit = CodeCommitText(agentNonce), reveal = CodeNonceText(agentNonce);
  Say(a, {{"type", "offer"}, {"sdp", offer}, {"commit", commit}});
  EXPECT_EQ(t.peer->Last("offer")["commit"], commit);
  Say(a, {{"type", "reveal"}, {"nonce", reveal}});  // before the answer: dropped
  EXPECT_TRUE(t.peer->Of("reveal").empty());
  Say(t, {{"type", "answer"}, {"sdp", answer}, {"nonce", CodeNonceText(techNonce)}});
  EXPECT_EQ(a.peer->Last("answer")["nonce"], CodeNonceText(techNonce));
  // Both descriptions are known by now, but the agent's nonce is not, so the row holds dashes in
  // place of a code.
  EXPECT_EQ(store->ListSessions(1)[0].verificationCode, "------");
  Say(a, {{"type", "reveal"}, {"nonce", reveal}});
  // A second reveal is dropped, so the nonce that went into the recorded code cannot be replaced.
  Say(a, {{"type", "reveal"}, {"nonce", "second"}});
  ASSERT_EQ(t.peer->Of("reveal").size(), 1u);
  EXPECT_EQ(t.peer->Last("reveal")["nonce"], reveal);
  const std::string code = CommittedCode(offer, answer, reveal, CodeNonceText(techNonce));
  // Without this check the comparison below would also pass if both the computed and the stored
  // code were still the dashes.
  EXPECT_NE(code, "------");
  EXPECT_EQ(store->ListSessions(1)[0].verificationCode, code);
}

// The relay has the same three steps: the agent's commitment, the technician's key, then the
// agent's key. Binary frames pass only once the last of them has gone through.
TEST_F(HubTest, CommittedRelayKeysAreForwardedInOrderAndTheSasRecorded) {
  auto [a, t] = InSession();
  auto frame = [](std::string s) { return std::make_shared<const std::string>(std::move(s)); };
  RelayCrypto agentSide, techSide;
  ASSERT_TRUE(agentSide.GenerateKeyPair() && techSide.GenerateKeyPair());
  Say(a, {{"type", "relay-key"}, {"commit", agentSide.CommitmentText()}});
  EXPECT_EQ(t.peer->Last("relay-key")["commit"], agentSide.CommitmentText());
  EXPECT_FALSE(t.peer->Last("relay-key").contains("key"));
  // The agent's key before the technician's is not forwarded, nor frames.
  Say(a, {{"type", "relay-key"}, {"key", agentSide.PublicKeyText()}});
  EXPECT_EQ(t.peer->Of("relay-key").size(), 1u);
  // A null result means the frame went to nobody.
  EXPECT_EQ(hub->OnBinary(a.id, frame("early")), nullptr);
  Say(t, {{"type", "relay-key"}, {"key", techSide.PublicKeyText()}});
  EXPECT_EQ(a.peer->Last("relay-key")["key"], techSide.PublicKeyText());
  // The agent's early key was dropped, not kept for later, so the agent has to send it again after
  // the technician's.
  Say(a, {{"type", "relay-key"}, {"key", agentSide.PublicKeyText()}});
  EXPECT_EQ(t.peer->Last("relay-key")["key"], agentSide.PublicKeyText());
  EXPECT_NE(hub->OnBinary(a.id, frame("sealed")), nullptr);
  ASSERT_TRUE(agentSide.DeriveKeys(techSide.PublicKeyText(), RelayRole::Agent));
  auto row = store->ListSessions(1)[0];
  EXPECT_EQ(row.path, "relay");
  // The agent's side computes the SAS from its own key pair and the technician's public key; the
  // server has to reach the same value from the two public keys it forwarded.
  EXPECT_EQ(row.verificationCode, agentSide.Sas());
}

// Two sessions run side by side, but only the first opens its relay. In this one the agent sends
// its key without a commitment, and the hub passes it on at once.
TEST_F(HubTest, RelayFramesStayInTheirSessionByteForByte) {
  auto [a1, t1] = InSession();
  Conn a2 = Registered("PC2", "y");
  Conn t2 = LoggedIn("reza", "10.0.9.2");
  // The first session's request has left the queue, so the only entry is PC2's.
  int64_t no = t2.peer->Last("queue")["requests"][0]["requestNo"];
  Say(t2, {{"type", "connect"}, {"requestNo", no}});
  Say(a2, {{"type", "consent"}, {"accepted", true}});

  auto frame = [](std::string s) { return std::make_shared<const std::string>(std::move(s)); };
  // Before the agent opens the relay nothing is forwarded, nor a tech's early key.
  EXPECT_EQ(hub->OnBinary(t1.id, frame("early")), nullptr);
  Say(t1, {{"type", "relay-key"}, {"key", std::string(88, 'T')}});
  EXPECT_TRUE(a1.peer->Of("relay-key").empty());

  RelayCrypto agentSide, techSide;
  ASSERT_TRUE(agentSide.GenerateKeyPair());
  ASSERT_TRUE(techSide.GenerateKeyPair());
  Say(a1, {{"type", "relay-key"}, {"key", agentSide.PublicKeyText()}});
  EXPECT_EQ(t1.peer->Last("relay-key")["key"], agentSide.PublicKeyText());
  Say(t1, {{"type", "relay-key"}, {"key", techSide.PublicKeyText()}});
  EXPECT_EQ(a1.peer->Last("relay-key")["key"], techSide.PublicKeyText());

  std::string bytes;
  // Every byte value appears once, the zero byte included, so a frame cut at a zero or treated as
  // text would not compare equal.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // The peer each frame went to comes back, its queue grown by the frame:
  // the connection reads no more from the sender while that queue is full.
  t1.peer->Drain();
  // The key messages have already been added to both queues. Emptying them makes the sizes below
  // exactly the frames: 256 bytes one way and 512 the other.
  a1.peer->Drain();
  EXPECT_EQ(hub->OnBinary(a1.id, frame(bytes)), t1.peer);
  EXPECT_EQ(t1.peer->QueuedBytes(), bytes.size());
  // The reply is twice as long, so a frame delivered in the wrong direction would show in the
  // sizes as well as in the contents.
  EXPECT_EQ(hub->OnBinary(t1.id, frame(bytes + bytes)), a1.peer);
  EXPECT_EQ(a1.peer->QueuedBytes(), 2 * bytes.size());
  ASSERT_EQ(t1.peer->binaries.size(), 1u);
  EXPECT_EQ(t1.peer->binaries[0], bytes);
  ASSERT_EQ(a1.peer->binaries.size(), 1u);
  EXPECT_EQ(a1.peer->binaries[0], bytes + bytes);
  // The other session has not started its relay: its frames go nowhere, and
  // nothing of session 1 reached it.
  EXPECT_EQ(hub->OnBinary(a2.id, frame("x")), nullptr);
  EXPECT_TRUE(a2.peer->binaries.empty());
  EXPECT_TRUE(t2.peer->binaries.empty());
  // Not logged in, or no session: dropped.
  Conn stray = NewTech();
  EXPECT_EQ(hub->OnBinary(stray.id, frame("x")), nullptr);

  // The SAS the server records is the one both ends show.
  ASSERT_TRUE(agentSide.DeriveKeys(techSide.PublicKeyText(), RelayRole::Agent));
  auto row = store->ListSessions(5);
  bool found = false;
  // The store holds a row for each session, so the right one is picked by its path and not by its
  // position.
  for (const auto& r : row)
    if (r.path == "relay") {
      EXPECT_EQ(r.verificationCode, agentSide.Sas());
      found = true;
    }
  // Makes sure the loop did compare a row; with no relay row it would have passed without checking
  // anything.
  EXPECT_TRUE(found);
}

// Each row ends a running session in another way and gives what either side hears and what the
// store keeps. A side whose socket has gone hears nothing, nor does an agent that ended the
// session itself, while a technician who ends it gets a confirmation.
TEST_F(HubTest, EveryEndReachesTheOtherSideWithItsReason) {
  struct Case {
    const char* what;
    // Takes the fixture as an argument, since the table's lambdas capture nothing.
    std::function<void(HubTest&, Conn&, Conn&)> end;
    const char* agentHears;  // "" for nothing
    const char* techHears;
    const char* recorded;
  } cases[] = {
      {"technician ends", [](HubTest& h, Conn&, Conn& t) { h.Say(t, {{"type", "end"}}); }, "technician-ended",
       "technician-ended", "technician-ended"},
      {"technician's socket drops", [](HubTest& h, Conn&, Conn& t) { h.hub->OnClosed(t.id); },
       "technician-disconnected", "", "technician-disconnected"},
      {"user ends", [](HubTest& h, Conn& a, Conn&) { h.Say(a, {{"type", "end"}}); }, "", "agent-ended",
       "agent-ended"},
      {"agent lost the peer", [](HubTest& h, Conn& a, Conn&) {
         h.Say(a, {{"type", "end"}, {"reason", "connection-lost"}});
       }, "", "connection-lost", "connection-lost"},
      {"agent's socket drops", [](HubTest& h, Conn& a, Conn&) { h.hub->OnClosed(a.id); }, "", "agent-disconnected",
       "agent-disconnected"},
      {"server stops", [](HubTest& h, Conn&, Conn&) { h.hub->Shutdown(); }, "server-shutdown", "server-shutdown",
       "server-shutdown"},
  };
  for (const auto& c : cases) {
    // The last case shuts the hub down, and each case expects its own session as the newest row,
    // so every case starts with a fresh hub and store.
    Make(ServerConfig{});
    auto [a, t] = InSession();
    c.end(*this, a, t);
    EXPECT_EQ(a.peer->Last("ended").value("reason", ""), c.agentHears) << c.what;
    EXPECT_EQ(t.peer->Last("ended").value("reason", ""), c.techHears) << c.what;
    auto row = store->ListSessions(1)[0];
    EXPECT_EQ(row.endReason, c.recorded) << c.what;
    // An end time of zero would mark a row that is still open.
    EXPECT_NE(row.endedAt, 0) << c.what;
  }
}

// The two sides hear different reasons for the same event: the technician gets confirmation of the
// cancel, while the agent is told that the technician ended it and can close its prompt.
TEST_F(HubTest, CancelWhileWaitingForConsent) {
  Conn a = Registered("PC", "x");
  Conn t = LoggedIn();
  Say(t, {{"type", "connect"}, {"requestNo", t.peer->Last("queue")["requests"][0]["requestNo"]}});
  Say(t, {{"type", "cancel"}});
  EXPECT_EQ(t.peer->Last("ended")["reason"], "cancelled");
  EXPECT_EQ(a.peer->Last("ended")["reason"], "technician-ended");
  // A late consent of that prompt does nothing.
  Say(a, {{"type", "consent"}, {"accepted", true}});
  // The prompt is gone, so the late "yes" must not start a session or reach the technician.
  EXPECT_TRUE(t.peer->Of("consent").empty());
}

// The messages carry the fields of several types at once, so they are dropped for their state and
// not for a missing field. "bogus" stands for a type the hub does not know.
TEST_F(HubTest, MessagesOutOfTheirStateAreIgnored) {
  Conn a = Registered();
  // No session: nothing of these goes anywhere and nothing breaks.
  for (const char* type : {"consent", "offer", "ice", "relay-key", "answer", "bogus"})
    Say(a, {{"type", type}, {"sdp", "x"}, {"candidate", "x"}, {"key", "x"}, {"accepted", true}});
  // Valid JSON that is not an object, then text that is not JSON. An agent gets no error for
  // either, unlike a technician in the next test.
  hub->OnText(a.id, "[1,2,3]");
  hub->OnText(a.id, "not json");
  EXPECT_TRUE(a.peer->Of("error").empty());
  EXPECT_FALSE(a.peer->closed);
}

TEST_F(HubTest, TechnicianGarbageIsAnsweredThenCutOff) {
  Conn t = LoggedIn();
  hub->OnText(t.id, "{\"type\":5}");
  EXPECT_EQ(t.peer->Last("error")["reason"], "bad-message");
  // The bound of 25 only keeps the loop from running forever if the hub never closes the socket.
  for (int i = 0; i < 25 && !t.peer->closed; ++i) hub->OnText(t.id, "[]");
  EXPECT_TRUE(t.peer->closed);
}

TEST_F(HubTest, MessageFloodsAreRateLimited) {
  Conn t = LoggedIn();
  int limited = 0;
  // The clock stands still, so all 400 messages fall in one instant and no allowance comes back
  // between them.
  for (int i = 0; i < 400; ++i) {
    Say(t, {{"type", "cancel"}});
    if (t.peer->Last("error").value("reason", "") == "rate-limited") ++limited;
  }
  EXPECT_GT(limited, 0);
  // No Tick is run here: the allowance is worked out from the clock when the next message arrives.
  // The "not-found" shows that this message was handled again and not just refused for its rate.
  nowMs += 10000;
  Say(t, {{"type", "connect"}, {"requestNo", 999}});
  EXPECT_EQ(t.peer->Last("connect-failed")["reason"], "not-found");
}

// The same limit covers an agent that sends no hello and a technician who does not log in. Once
// either has done so, silence no longer closes the socket.
TEST_F(HubTest, SilentSocketsAreClosed) {
  Conn a = NewAgent();
  Conn b = Registered();
  Conn t = NewTech();
  Advance(int64_t{config.loginTimeoutSeconds} * 1000);
  EXPECT_TRUE(t.peer->closed);
  EXPECT_TRUE(a.peer->closed);
  EXPECT_FALSE(b.peer->closed);
  Conn u = LoggedIn();
  // A second full wait after the login shows that the limit is lifted for this connection, not
  // just started again.
  Advance(int64_t{config.loginTimeoutSeconds} * 1000);
  EXPECT_FALSE(u.peer->closed);
}

// TURN credentials reach neither side before the user's consent; then both
// get the same ones, valid for the configured time and renewed at half of it.
TEST_F(HubTest, TurnCredentialsOnlyAfterConsentAndRenewedInSession) {
  ServerConfig c;
  c.stunUrls = {"stun:stun.example.org:3478"};
  c.turnUrls = {"turn:turn.example.org:3478?transport=udp"};
  c.turnSecret = "s3cret";
  c.turnTtlSeconds = 600;
  Make(c);
  Conn a = Registered("PC", "x");
  Conn t = LoggedIn();
  Say(t, {{"type", "connect"}, {"requestNo", t.peer->Last("queue")["requests"][0]["requestNo"]}});
  // Before consent the list has only the STUN entry, which needs no credentials, and both sides
  // get the same list.
  json early = a.peer->Last("connect-request")["iceServers"];
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0]["urls"][0], "stun:stun.example.org:3478");
  EXPECT_FALSE(early[0].contains("credential"));
  EXPECT_EQ(t.peer->Last("connecting")["iceServers"], early);
  EXPECT_TRUE(a.peer->Of("ice-servers").empty());
  Say(a, {{"type", "consent"}, {"accepted", true}, {"mouse", true}, {"keyboard", false}, {"admin", false}});
  json ice = a.peer->Last("ice-servers")["iceServers"];
  ASSERT_EQ(ice.size(), 2u);
  std::string user = ice[1]["username"];
  // The username starts with the expiry in Unix seconds, up to the first colon. With the fixture's
  // clock and 600 seconds to live that is 1767000600.
  int64_t expiry = std::stoll(user.substr(0, user.find(':')));
  EXPECT_NEAR(static_cast<double>(expiry), static_cast<double>(unixNow + 600), 2.0);
  // Recomputing the credential from the secret, the expiry and the rest of the username shows that
  // it is bound to exactly these values.
  EXPECT_EQ(ice[1]["credential"], TurnCredentials(c.turnUrls, "s3cret", user.substr(user.find(':') + 1), expiry).credential);
  // The technician gets the new list inside the consent message, while the agent, which sent the
  // consent, gets a message of its own.
  EXPECT_EQ(t.peer->Last("consent")["iceServers"], ice);
  // Half of 600 is 300 seconds: nothing is sent at 299, and both sides get a new set at 300, well
  // before the first one runs out.
  Advance(299000);
  EXPECT_EQ(a.peer->Of("ice-servers").size(), 1u);
  Advance(1000);
  ASSERT_EQ(a.peer->Of("ice-servers").size(), 2u);
  json renewed = t.peer->Last("ice-servers")["iceServers"];
  EXPECT_EQ(renewed, a.peer->Last("ice-servers")["iceServers"]);
  std::string user2 = renewed[1]["username"];
  EXPECT_GT(std::stoll(user2.substr(0, user2.find(':'))), expiry);
}

// Junk from a few addresses cannot hide a real request: open requests are
// capped per address and per clinic, and beyond the entries shown every
// clinic's oldest comes before anyone's later ones.
TEST_F(HubTest, FloodsCannotPushARealRequestOutOfTheQueue) {
  ServerConfig c;
  // The 600 junk agents share three addresses and three clinics, 200 to each. The cap of 199 per
  // address therefore refuses the last of each group, number 599 among them, and the clinic cap of
  // 200 is not reached.
  c.openRequestsPerAddress = 199;
  c.openRequestsPerClinic = 200;
  Make(c);
  std::vector<Conn> junk;
  for (int i = 0; i < 600; ++i)
    junk.push_back(Registered("J" + std::to_string(i), "junk", "10.6.0." + std::to_string(i % 3),
                              "X" + std::to_string(i % 3)));
  EXPECT_EQ(junk[599].peer->Last("error")["reason"], "too-many-requests");
  // Filed after all the junk, so it has the highest number, and a list that simply kept the oldest
  // entries would leave it out.
  Conn real = Registered("REAL", "چاپگر", "10.0.0.7", "C102");
  Conn t = LoggedIn();
  json list = t.peer->Last("queue")["requests"];
  ASSERT_EQ(list.size(), Hub::kMaxQueueEntries);
  bool seen = false;
  int64_t last = 0;
  for (const auto& r : list) {
    seen = seen || r["machineName"] == "REAL";
    // Choosing the entries clinic by clinic must not change how they are shown: the numbers still
    // rise from first to last.
    EXPECT_GT(r["requestNo"].get<int64_t>(), last);  // oldest first
    last = r["requestNo"];
  }
  EXPECT_TRUE(seen);
  // The cap per address counts open requests only.
  Say(junk[0], {{"type", "end"}});
  Conn more = Registered("J-again", "junk", "10.6.0.0", "X9");
  EXPECT_TRUE(more.peer->Of("error").empty());
}

// The account is changed in the store behind the hub's back, so the hub has to find out by itself;
// the test gives it one Tick after two seconds.
TEST_F(HubTest, DisablingOrResettingEndsOpenLogins) {
  auto [a, t] = InSession();
  Conn other = LoggedIn("reza", "10.0.9.2");
  ASSERT_TRUE(store->SetDisabled("sara", true));
  Advance(2000);
  EXPECT_EQ(t.peer->Last("logged-out")["reason"], "account-changed");
  EXPECT_TRUE(t.peer->closed);
  // For the user it looks like an ordinary end by the technician; the reason with the account goes
  // to the technician only.
  EXPECT_EQ(a.peer->Last("ended")["reason"], "technician-ended");
  EXPECT_FALSE(other.peer->closed);
  // A new password ends the login just as disabling does, even though the account stays usable.
  ASSERT_TRUE(store->SetPassword("reza", "plain$new"));
  Advance(2000);
  EXPECT_TRUE(other.peer->closed);
}

// Over the rate an agent is closed with a reason; a technician past 20
// errors is closed with 1008.
TEST_F(HubTest, AbusiveSocketsAreClosedWithAReason) {
  Conn a = Registered();
  // No time passes between the messages, so the agent runs into the rate limit before the 400 are
  // used up.
  for (int i = 0; i < 400 && !a.peer->closed; ++i) Say(a, {{"type", "new-code"}});
  EXPECT_TRUE(a.peer->closed);
  EXPECT_EQ(a.peer->closeCode, CloseCode::kPolicy);
  EXPECT_EQ(a.peer->closeReason, "rate-limited");
  Conn t = LoggedIn();
  for (int i = 0; i < 21; ++i) {
    // Checked before each message, so the socket survives twenty errors and closes on the
    // twenty-first, sent when i is 20.
    EXPECT_FALSE(t.peer->closed) << i;
    hub->OnText(t.id, "not json");
  }
  EXPECT_TRUE(t.peer->closed);
  EXPECT_EQ(t.peer->closeCode, CloseCode::kPolicy);
}

// A computer is pinned to the secret its agent first registers with: a
// second agent with another secret (or none) is refused; agents that send
// none on an unpinned computer work, shown unverified.
TEST_F(HubTest, ComputersArePinnedToTheirAgentsSecret) {
  // An empty secret leaves the field out altogether, which is how an agent without one registers.
  auto hello = [&](const std::string& secret, const std::string& machine) {
    Conn a = NewAgent();
    json m = {{"type", "hello"},       {"clinicId", "C102"},      {"clinicName", "درمانگاه"},
              {"machineName", machine}, {"windowsUser", "reception"}, {"agentVersion", "0.3.0"}};
    if (!secret.empty()) m["computerSecret"] = secret;
    Say(a, m);
    return a;
  };
  const std::string mine(43, 'A'), theirs(43, 'B');
  Conn first = hello(mine, "PC1");
  EXPECT_EQ(first.peer->Last("code")["code"].get<std::string>().size(), 9u);
  // The same secret may register the computer again even while its first connection is still open.
  Conn again = hello(mine, "PC1");
  EXPECT_TRUE(again.peer->Last("code").contains("code"));
  for (const std::string& other : {theirs, std::string()}) {
    Conn impostor = hello(other, "PC1");
    EXPECT_EQ(impostor.peer->Last("error")["reason"], "computer-mismatch");
    EXPECT_TRUE(impostor.peer->Of("code").empty());
  }
  // A secret of the wrong form is refused as a bad hello, not as a mismatch, though PC1 is pinned
  // to another one.
  EXPECT_EQ(hello("short", "PC1").peer->Last("error")["reason"], "bad-hello");
  Conn legacy = hello("", "PC2");
  Say(first, {{"type", "request"}, {"problem", "a"}});
  Say(legacy, {{"type", "request"}, {"problem", "b"}});
  Conn t = LoggedIn();
  json list = t.peer->Last("queue")["requests"];
  ASSERT_EQ(list.size(), 2u);
  // Oldest first: PC1 with its matching secret shows as verified, PC2 without any secret does not,
  // yet its request is queued all the same.
  EXPECT_EQ(list[0]["verified"], true);
  EXPECT_EQ(list[1]["verified"], false);
}
