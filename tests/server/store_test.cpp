// The server's database on each backend: the embedded SQLite file and a
// private PostgreSQL cluster (one per run of this program).
#include "server/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "tests/server/pg_cluster.h"

namespace fs = std::filesystem;

namespace {

PgCluster cluster;  // stopped and removed at exit

// Started on first use; the reason it cannot run, or empty.
const std::string& ClusterProblem() {
  // The static runs the start once, at the first call; a failure is remembered too, so later tests
  // skip without trying again.
  static const std::string problem = [] {
    std::string why;
    return cluster.Start(why) ? std::string() : why;
  }();
  return problem;
}

// Runs each test body once per backend, on a database of its own: a new one in the shared cluster,
// or a file in a new temporary folder. Only the SQLite case sets dir, and only the PostgreSQL case
// sets dbname.
class StoreTest : public ::testing::TestWithParam<const char*> {
 protected:
  bool Postgres() const { return std::string(GetParam()) == "postgresql"; }

  void SetUp() override {
    if (Postgres()) {
      // A cluster that cannot run skips the test, while a running cluster that gives no database
      // fails it.
      if (!ClusterProblem().empty()) GTEST_SKIP() << ClusterProblem();
      dbname = cluster.NewDatabase();
      ASSERT_FALSE(dbname.empty()) << "cannot make a database in the test cluster";
    } else {
      char tmpl[] = "/tmp/ravo-store-test-XXXXXX";
      ASSERT_TRUE(mkdtemp(tmpl));
      dir = tmpl;
    }
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }

  // Can be called repeatedly in one test: it reaches the same database each time, which is how the
  // tests reopen a store.
  std::unique_ptr<Store> Open(std::string& error) {
    return Postgres() ? Store::OpenPostgres(cluster.Conninfo(dbname), error)
                      : Store::Open((dir / "db.sqlite").string(), error);
  }
  // A failure is recorded here but null is still returned, so callers assert on the result before
  // using it.
  std::unique_ptr<Store> Open() {
    std::string error;
    auto s = Open(error);
    EXPECT_TRUE(s) << error;
    return s;
  }
  // Behind the store's back, as a newer program would leave it.
  bool SetSchemaVersion(int v) {
    const std::string n = std::to_string(v);
    if (Postgres()) return cluster.Exec(dbname, "UPDATE schema_version SET version = " + n);
    return std::system(
               ("sqlite3 " + (dir / "db.sqlite").string() + " 'PRAGMA user_version=" + n + "'").c_str()) == 0;
  }

  std::string dbname;
  fs::path dir;
};

TEST_P(StoreTest, MigratesOnceAndKeepsData) {
  std::string error;
  {
    // The scope destroys this store, so the one opened below has to read everything back from the
    // database.
    auto s = Open();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->SchemaVersion(), Store::kSchemaVersion);
    ASSERT_TRUE(s->AddTechnician("sara", "سارا", "h", 1, error));
    EXPECT_FALSE(s->AddTechnician("sara", "x", "h", 1, error));
    int64_t computer = s->RegisterComputer("C1", "مهر", "PC1", "u", "", "0.2.0", "", 10).id;
    // The same clinic and machine give the same row, although the display name, user and time
    // differ.
    EXPECT_EQ(s->RegisterComputer("C1", "مهر ۲", "PC1", "u2", "", "0.2.0", "", 20).id, computer);
    int64_t req = s->AddRequest(computer, "'); DROP TABLE requests; --", 10);
    int64_t session = s->AddSession(1, computer, req, 11);
    EXPECT_GT(session, 0);
  }
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->SchemaVersion(), Store::kSchemaVersion);
  EXPECT_TRUE(s->FindTechnician("sara"));
  // The session and its request were never closed above, as after a crash. This call ends the
  // session as "server-restart" and settles the request as "abandoned".
  s->CloseLeftovers(30);
  auto rows = s->ListSessions(10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].endReason, "server-restart");
  EXPECT_EQ(s->RequestOutcome(rows[0].requestNo).value_or(""), "abandoned");
}

// The first secret a computer registers with pins it: the same one is
// verified, another or none refused, until an administrator releases it.
TEST_P(StoreTest, ComputersArePinnedToTheirFirstSecret) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto reg = [&](const std::string& secret) {
    return s->RegisterComputer("C1", "مهر", "PC1", "u", "", "1", secret, 1);
  };
  // An empty secret pins nothing, so the computer is neither verified nor refused.
  auto old = reg("");
  EXPECT_TRUE(old.id && !old.verified && !old.refused);
  // The first real secret pins the row that already exists, hence the unchanged id.
  auto pinned = reg("aaaa");
  EXPECT_TRUE(pinned.verified && !pinned.refused);
  EXPECT_EQ(pinned.id, old.id);
  EXPECT_TRUE(reg("aaaa").verified);
  EXPECT_TRUE(reg("bbbb").refused);
  EXPECT_TRUE(reg("").refused);
  // A release must match both clinic and machine; with PC9 nothing is released and the pin on PC1
  // stays.
  EXPECT_FALSE(s->ReleaseComputer("C1", "PC9"));
  EXPECT_TRUE(s->ReleaseComputer("C1", "PC1"));
  // After the release the next secret is pinned as if it were the first, so the old "aaaa" is now
  // the one refused.
  EXPECT_TRUE(reg("bbbb").verified);
  EXPECT_TRUE(reg("aaaa").refused);
}

TEST_P(StoreTest, RefusesANewerSchema) {
  // Creates the schema; the temporary store is destroyed within this statement, before the version
  // is changed.
  ASSERT_TRUE(Open());
  ASSERT_TRUE(SetSchemaVersion(99));
  std::string error;
  EXPECT_FALSE(Open(error));
  EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

// Quotes, placeholders and SQL in every text a peer or an administrator
// chooses come back as they went in, and the tables stay.
TEST_P(StoreTest, HostileTextIsStoredLiterally) {
  const std::string hostile[] = {
      "'); DROP TABLE technicians; --", "\" OR \"1\"=\"1", "$1 ?1 :x @y", "O'Brien \\' \\\\",
      "'';SELECT pg_sleep(5);--",       "مهر' OR 1=1 --"};
  auto s = Open();
  ASSERT_TRUE(s);
  std::string error;
  for (size_t i = 0; i < std::size(hostile); ++i) {
    const std::string& h = hostile[i];
    // The login name is a plain one, so the lookup by the hostile text further down must find
    // nobody.
    const std::string name = "tech" + std::to_string(i);
    ASSERT_TRUE(s->AddTechnician(name, h, h, 1, error)) << error;
    auto t = s->FindTechnician(name);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->displayName, h);
    EXPECT_EQ(t->passwordHash, h);
    // Doubling the text makes the new hash differ from the old, so the next check proves that the
    // update was stored.
    EXPECT_TRUE(s->SetPassword(name, h + h));
    EXPECT_EQ(s->FindTechnician(name)->passwordHash, h + h);
    EXPECT_FALSE(s->FindTechnician(h));

    // The text is also the secret here: the first call pins it and the second must match it
    // exactly to be verified again.
    auto reg = s->RegisterComputer(h, h, h, h, h, h, h, 2);
    ASSERT_GT(reg.id, 0);
    EXPECT_TRUE(reg.verified);
    EXPECT_TRUE(s->RegisterComputer(h, h, h, h, h, h, h, 3).verified);
    int64_t req = s->AddRequest(reg.id, h, 4);
    ASSERT_GT(req, 0);
    s->CloseRequest(req, h, 5);
    EXPECT_EQ(s->RequestOutcome(req).value_or(""), h);
    int64_t session = s->AddSession(t->id, reg.id, req, 6);
    ASSERT_GT(session, 0);
    s->SetSessionConsent(session, h);
    s->SetSessionPath(session, h, h);
    s->EndSession(session, h, 7);
    // A limit of one must return the session just ended, so the listing has to start with the
    // newest.
    auto rows = s->ListSessions(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].clinicId, h);
    EXPECT_EQ(rows[0].machineName, h);
    EXPECT_EQ(rows[0].consent, h);
    EXPECT_EQ(rows[0].path, h);
    EXPECT_EQ(rows[0].verificationCode, h);
    EXPECT_EQ(rows[0].endReason, h);
    ASSERT_TRUE(s->AddToken(h, t->id, 100));
    // Asked at 50, before the expiry of 100, so the failed lookup after the revocation cannot be
    // due to age.
    EXPECT_TRUE(s->FindToken(h, 50));
    s->RevokeToken(h);
    EXPECT_FALSE(s->FindToken(h, 50));
    EXPECT_TRUE(s->ReleaseComputer(h, h));
  }
  // One account and one session per string, six of each: no text removed rows or added others.
  EXPECT_EQ(s->ListTechnicians().size(), std::size(hostile));
  EXPECT_EQ(s->ListSessions(100).size(), std::size(hostile));
}

// A write that fails inside a writer's batch is dropped alone; the rest of
// the batch is committed.
TEST_P(StoreTest, AFailedWriteLeavesTheRestOfItsBatch) {
  auto s = Open();
  ASSERT_TRUE(s);
  int64_t computer = s->RegisterComputer("C1", "c", "PC1", "u", "", "1", "", 1).id;
  ASSERT_TRUE(s->AddRequestWithId(100, computer, "a", 1));
  s->BeginBatch();
  // Id 100 is already taken. On PostgreSQL a failed statement aborts its whole transaction unless
  // it is isolated, so the two writes after this one show that the store contains the failure.
  EXPECT_FALSE(s->AddRequestWithId(100, computer, "again", 2));
  s->CloseRequest(100, "served", 3);
  EXPECT_TRUE(s->AddRequestWithId(101, computer, "b", 3));
  s->EndBatch();
  EXPECT_EQ(s->RequestOutcome(100).value_or(""), "served");
  EXPECT_TRUE(s->RequestOutcome(101));
  // Ids continue after the highest one stored: 100 and 101 were given explicitly, so the next is
  // 102.
  EXPECT_EQ(s->AddRequest(computer, "c", 4), 102);
  EXPECT_EQ(s->MaxIds(), std::make_pair(int64_t{102}, int64_t{0}));
}

// Accounts and logins: counts of changed rows, expiry and revocation.
TEST_P(StoreTest, TechniciansAndTokens) {
  auto s = Open();
  ASSERT_TRUE(s);
  std::string error;
  ASSERT_TRUE(s->AddTechnician("ali", "علی", "h1", 1, error));
  ASSERT_TRUE(s->AddTechnician("sara", "سارا", "h2", 1, error));
  // No row has this name, so nothing changes and the result is false.
  EXPECT_FALSE(s->SetPassword("nobody", "x"));
  EXPECT_TRUE(s->SetDisabled("ali", true));
  EXPECT_TRUE(s->FindTechnician("ali")->disabled);
  EXPECT_FALSE(s->FindTechnician("sara")->disabled);
  auto list = s->ListTechnicians();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "ali");
  EXPECT_EQ(list[0].passwordHash, "");  // a listing carries no hashes
  int64_t ali = list[0].id, sara = list[1].id;
  EXPECT_EQ(s->TechnicianById(sara)->name, "sara");
  ASSERT_TRUE(s->AddToken("t1", ali, 100));
  ASSERT_TRUE(s->AddToken("t2", ali, 200));
  ASSERT_TRUE(s->AddToken("t3", sara, 50));
  // A token that exists is not replaced, even with a later expiry.
  EXPECT_FALSE(s->AddToken("t3", sara, 60));
  // The expiry is exclusive: a token that ends at 100 is found at 99 and gone at 100. The result
  // pairs the owner's id with the expiry.
  EXPECT_EQ(s->FindToken("t1", 99), std::make_pair(ali, int64_t{100}));
  EXPECT_FALSE(s->FindToken("t1", 100));
  s->PruneTokens(60);
  // Pruning at 60 deleted this token, which expired at 50. Asking at 10, when it would still be
  // valid, shows that the row is gone and not merely expired.
  EXPECT_FALSE(s->FindToken("t3", 10));
  s->RevokeTokensOf(ali);
  // Its expiry of 200 outlasts the pruning, so only the revocation explains its absence.
  EXPECT_FALSE(s->FindToken("t2", 10));
}

// A database server that restarts: reads are asked again on a new
// connection, later writes land.
TEST_P(StoreTest, ComesBackAfterTheDatabaseServerRestarts) {
  if (!Postgres()) GTEST_SKIP() << "a file does not restart";
  auto s = Open();
  ASSERT_TRUE(s);
  std::string error;
  ASSERT_TRUE(s->AddTechnician("sara", "s", "h", 1, error));
  ASSERT_TRUE(cluster.Restart()) << "the test cluster did not restart";
  // The restart broke the store's connection, so this read succeeds only if the store connects
  // again by itself.
  EXPECT_TRUE(s->FindTechnician("sara"));
  s->BeginBatch();
  EXPECT_TRUE(s->SetPassword("sara", "h2"));
  s->EndBatch();
  EXPECT_EQ(s->FindTechnician("sara")->passwordHash, "h2");
}

// The value selects the backend in Postgres() and also ends the test's name, so it may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
