#include "server/store.h"

#include <sqlite3.h>

#include <memory>
#include <variant>

#include "server/log.h"

namespace {

using Value = std::variant<int64_t, std::string>;

// One prepared statement with its parameters bound in order.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql, std::initializer_list<Value> params) {
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
      ServerLog("db: prepare failed: " + std::string(sqlite3_errmsg(db)));
      st = nullptr;
      return;
    }
    int i = 1;
    for (const Value& v : params) {
      if (auto* n = std::get_if<int64_t>(&v))
        sqlite3_bind_int64(st, i++, *n);
      else
        sqlite3_bind_text(st, i++, std::get<std::string>(v).c_str(), -1, SQLITE_TRANSIENT);
    }
  }
  ~Stmt() { sqlite3_finalize(st); }
  // True while a row is available.
  bool Step() {
    if (!st) return false;
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) {
      ServerLog("db: " + std::string(sqlite3_errmsg(sqlite3_db_handle(st))));
      failed = true;
    }
    return false;
  }
  bool Run() {
    Step();
    return st && !failed;
  }
  int64_t Int(int col) { return sqlite3_column_int64(st, col); }
  std::string Text(int col) {
    const unsigned char* t = sqlite3_column_text(st, col);
    return t ? reinterpret_cast<const char*>(t) : "";
  }

 private:
  sqlite3_stmt* st = nullptr;
  bool failed = false;
};

// Each entry moves the schema one version up.
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE clinics (
  id INTEGER PRIMARY KEY,
  clinic_key TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL
);
CREATE TABLE computers (
  id INTEGER PRIMARY KEY,
  clinic_id INTEGER NOT NULL REFERENCES clinics(id),
  machine_name TEXT NOT NULL,
  windows_user TEXT NOT NULL,
  user_name TEXT NOT NULL,
  agent_version TEXT NOT NULL,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  UNIQUE (clinic_id, machine_name)
);
CREATE TABLE technicians (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  disabled INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE tokens (
  token_hash TEXT PRIMARY KEY,
  technician_id INTEGER NOT NULL REFERENCES technicians(id),
  expires_at INTEGER NOT NULL
);
CREATE TABLE requests (
  id INTEGER PRIMARY KEY,
  computer_id INTEGER NOT NULL REFERENCES computers(id),
  problem TEXT NOT NULL,
  filed_at INTEGER NOT NULL,
  closed_at INTEGER,
  outcome TEXT
);
CREATE TABLE sessions (
  id INTEGER PRIMARY KEY,
  technician_id INTEGER NOT NULL REFERENCES technicians(id),
  computer_id INTEGER NOT NULL REFERENCES computers(id),
  request_id INTEGER REFERENCES requests(id),
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  consent TEXT NOT NULL DEFAULT 'pending',
  path TEXT NOT NULL DEFAULT '',
  verification_code TEXT NOT NULL DEFAULT '',
  end_reason TEXT NOT NULL DEFAULT ''
);
CREATE INDEX sessions_started ON sessions(started_at);
)sql",
    // A computer pinned to the secret its agent keeps (SHA-256, hex).
    R"sql(
ALTER TABLE computers ADD COLUMN secret_hash TEXT NOT NULL DEFAULT '';
)sql",
};

}  // namespace

bool ValidTechnicianName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

std::string NameKey(std::string_view typed) {
  std::string s(typed);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

Store::~Store() {
  if (db) sqlite3_close(db);
}

std::unique_ptr<Store> Store::Open(const std::string& path, std::string& error) {
  std::unique_ptr<Store> s(new Store);
  if (sqlite3_open_v2(path.c_str(), &s->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    error = "cannot open database " + path + ": " + (s->db ? sqlite3_errmsg(s->db) : "out of memory");
    return nullptr;
  }
  sqlite3_busy_timeout(s->db, 5000);
  sqlite3_exec(s->db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;", nullptr,
               nullptr, nullptr);
  if (!s->Migrate(error)) return nullptr;
  return s;
}

int Store::SchemaVersion() {
  std::lock_guard lock(mutex);
  Stmt st(db, "PRAGMA user_version", {});
  return st.Step() ? static_cast<int>(st.Int(0)) : -1;
}

bool Store::Migrate(std::string& error) {
  int version = 0;
  {
    Stmt st(db, "PRAGMA user_version", {});
    if (st.Step()) version = static_cast<int>(st.Int(0));
  }
  constexpr int latest = static_cast<int>(std::size(kMigrations));
  if (version > latest) {
    error = "database schema " + std::to_string(version) + " is newer than this program (" + std::to_string(latest) +
            ")";
    return false;
  }
  for (int v = version; v < latest; ++v) {
    std::string sql = std::string("BEGIN;") + kMigrations[v] + "PRAGMA user_version=" + std::to_string(v + 1) +
                      ";COMMIT;";
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      error = "database migration to " + std::to_string(v + 1) + " failed: " + (msg ? msg : "");
      sqlite3_free(msg);
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
  }
  return true;
}

ComputerRegistration Store::RegisterComputer(const std::string& clinicId, const std::string& clinicName,
                                             const std::string& machineName, const std::string& windowsUser,
                                             const std::string& userName, const std::string& agentVersion,
                                             const std::string& secretHash, int64_t now) {
  std::lock_guard lock(mutex);
  Stmt(db,
       "INSERT INTO clinics (clinic_key, name, first_seen, last_seen) VALUES (?1, ?2, ?3, ?3) "
       "ON CONFLICT (clinic_key) DO UPDATE SET name = excluded.name, last_seen = excluded.last_seen",
       {clinicId, clinicName, now})
      .Run();
  auto find = [&](std::string* pinned) {
    Stmt st(db,
            "SELECT computers.id, computers.secret_hash FROM computers JOIN clinics ON clinics.id = computers.clinic_id "
            "WHERE clinics.clinic_key = ?1 AND computers.machine_name = ?2",
            {clinicId, machineName});
    if (!st.Step()) return int64_t{0};
    if (pinned) *pinned = st.Text(1);
    return st.Int(0);
  };
  std::string pinned;
  if (int64_t id = find(&pinned); id && !pinned.empty() && pinned != secretHash) return {id, false, true};
  Stmt(db,
       "INSERT INTO computers (clinic_id, machine_name, windows_user, user_name, agent_version, first_seen, last_seen, "
       "secret_hash) SELECT id, ?2, ?3, ?4, ?5, ?6, ?6, ?7 FROM clinics WHERE clinic_key = ?1 "
       "ON CONFLICT (clinic_id, machine_name) DO UPDATE SET windows_user = excluded.windows_user, "
       "user_name = excluded.user_name, agent_version = excluded.agent_version, last_seen = excluded.last_seen, "
       "secret_hash = CASE WHEN computers.secret_hash = '' THEN excluded.secret_hash ELSE computers.secret_hash END",
       {clinicId, machineName, windowsUser, userName, agentVersion, now, secretHash})
      .Run();
  return {find(nullptr), !secretHash.empty(), false};
}

bool Store::ReleaseComputer(const std::string& clinicId, const std::string& machineName) {
  std::lock_guard lock(mutex);
  Stmt st(db,
          "UPDATE computers SET secret_hash = '' WHERE machine_name = ?2 AND clinic_id = "
          "(SELECT id FROM clinics WHERE clinic_key = ?1)",
          {clinicId, machineName});
  return st.Run() && sqlite3_changes(db) > 0;
}

void Store::ComputerSeen(int64_t computerId, int64_t now) {
  std::lock_guard lock(mutex);
  Stmt(db, "UPDATE computers SET last_seen = ?2 WHERE id = ?1", {computerId, now}).Run();
}

int64_t Store::AddRequest(int64_t computerId, const std::string& problem, int64_t now) {
  std::lock_guard lock(mutex);
  if (!Stmt(db, "INSERT INTO requests (computer_id, problem, filed_at) VALUES (?1, ?2, ?3)", {computerId, problem, now})
           .Run())
    return 0;
  return sqlite3_last_insert_rowid(db);
}

bool Store::AddRequestWithId(int64_t requestId, int64_t computerId, const std::string& problem, int64_t now) {
  std::lock_guard lock(mutex);
  return Stmt(db, "INSERT INTO requests (id, computer_id, problem, filed_at) VALUES (?1, ?2, ?3, ?4)",
              {requestId, computerId, problem, now})
      .Run();
}

bool Store::AddSessionWithId(int64_t sessionId, int64_t technicianId, int64_t computerId, int64_t requestId,
                             int64_t now) {
  std::lock_guard lock(mutex);
  return requestId > 0 ? Stmt(db,
                              "INSERT INTO sessions (id, technician_id, computer_id, request_id, started_at) "
                              "VALUES (?1, ?2, ?3, ?4, ?5)",
                              {sessionId, technicianId, computerId, requestId, now})
                             .Run()
                       : Stmt(db,
                              "INSERT INTO sessions (id, technician_id, computer_id, started_at) "
                              "VALUES (?1, ?2, ?3, ?4)",
                              {sessionId, technicianId, computerId, now})
                             .Run();
}

std::pair<int64_t, int64_t> Store::MaxIds() {
  std::lock_guard lock(mutex);
  Stmt r(db, "SELECT IFNULL(MAX(id), 0) FROM requests", {});
  Stmt s(db, "SELECT IFNULL(MAX(id), 0) FROM sessions", {});
  int64_t requests = r.Step() ? r.Int(0) : 0;
  int64_t sessions = s.Step() ? s.Int(0) : 0;
  return {requests, sessions};
}

void Store::BeginBatch() {
  std::lock_guard lock(mutex);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
}

void Store::EndBatch() {
  std::lock_guard lock(mutex);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    ServerLog("db: commit failed: " + std::string(sqlite3_errmsg(db)));
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Store::CloseRequest(int64_t requestId, const std::string& outcome, int64_t now) {
  std::lock_guard lock(mutex);
  Stmt(db, "UPDATE requests SET outcome = ?2, closed_at = ?3 WHERE id = ?1 AND outcome IS NULL",
       {requestId, outcome, now})
      .Run();
}

std::optional<std::string> Store::RequestOutcome(int64_t requestId) {
  std::lock_guard lock(mutex);
  Stmt st(db, "SELECT IFNULL(outcome, '') FROM requests WHERE id = ?1", {requestId});
  if (!st.Step()) return std::nullopt;
  return st.Text(0);
}

int64_t Store::AddSession(int64_t technicianId, int64_t computerId, int64_t requestId, int64_t now) {
  std::lock_guard lock(mutex);
  bool ok = requestId > 0 ? Stmt(db,
                                 "INSERT INTO sessions (technician_id, computer_id, request_id, started_at) "
                                 "VALUES (?1, ?2, ?3, ?4)",
                                 {technicianId, computerId, requestId, now})
                                .Run()
                          : Stmt(db,
                                 "INSERT INTO sessions (technician_id, computer_id, started_at) VALUES (?1, ?2, ?3)",
                                 {technicianId, computerId, now})
                                .Run();
  return ok ? sqlite3_last_insert_rowid(db) : 0;
}

void Store::SetSessionConsent(int64_t sessionId, const std::string& consent) {
  std::lock_guard lock(mutex);
  Stmt(db, "UPDATE sessions SET consent = ?2 WHERE id = ?1", {sessionId, consent}).Run();
}

void Store::SetSessionPath(int64_t sessionId, const std::string& path, const std::string& verificationCode) {
  std::lock_guard lock(mutex);
  Stmt(db, "UPDATE sessions SET path = ?2, verification_code = ?3 WHERE id = ?1", {sessionId, path, verificationCode})
      .Run();
}

void Store::EndSession(int64_t sessionId, const std::string& reason, int64_t now) {
  std::lock_guard lock(mutex);
  Stmt(db, "UPDATE sessions SET ended_at = ?3, end_reason = ?2 WHERE id = ?1 AND ended_at IS NULL",
       {sessionId, reason, now})
      .Run();
}

std::vector<SessionRow> Store::ListSessions(int limit) {
  std::lock_guard lock(mutex);
  std::vector<SessionRow> rows;
  Stmt st(db,
          "SELECT s.id, t.name, cl.clinic_key, c.machine_name, IFNULL(s.request_id, 0), s.started_at, "
          "IFNULL(s.ended_at, 0), s.consent, s.path, s.verification_code, s.end_reason "
          "FROM sessions s JOIN technicians t ON t.id = s.technician_id "
          "JOIN computers c ON c.id = s.computer_id JOIN clinics cl ON cl.id = c.clinic_id "
          "ORDER BY s.id DESC LIMIT ?1",
          {int64_t{limit}});
  while (st.Step()) {
    rows.push_back(SessionRow{st.Int(0), st.Text(1), st.Text(2), st.Text(3), st.Int(4), st.Int(5), st.Int(6),
                              st.Text(7), st.Text(8), st.Text(9), st.Text(10)});
  }
  return rows;
}

bool Store::AddTechnician(const std::string& name, const std::string& displayName, const std::string& passwordHash,
                          int64_t now, std::string& error) {
  std::lock_guard lock(mutex);
  {
    Stmt st(db, "SELECT 1 FROM technicians WHERE name = ?1", {name});
    if (st.Step()) {
      error = "a technician named " + name + " exists";
      return false;
    }
  }
  if (!Stmt(db, "INSERT INTO technicians (name, display_name, password_hash, created_at) VALUES (?1, ?2, ?3, ?4)",
            {name, displayName, passwordHash, now})
           .Run()) {
    error = "cannot store the technician";
    return false;
  }
  return true;
}

bool Store::SetPassword(const std::string& name, const std::string& passwordHash) {
  std::lock_guard lock(mutex);
  Stmt(db, "UPDATE technicians SET password_hash = ?2 WHERE name = ?1", {name, passwordHash}).Run();
  return sqlite3_changes(db) == 1;
}

bool Store::SetDisabled(const std::string& name, bool disabled) {
  std::lock_guard lock(mutex);
  Stmt(db, "UPDATE technicians SET disabled = ?2 WHERE name = ?1", {name, int64_t{disabled}}).Run();
  return sqlite3_changes(db) == 1;
}

namespace {
TechnicianRow ReadTechnician(Stmt& st) {
  return TechnicianRow{st.Int(0), st.Text(1), st.Text(2), st.Text(3), st.Int(4) != 0};
}
}  // namespace

std::optional<TechnicianRow> Store::FindTechnician(const std::string& name) {
  std::lock_guard lock(mutex);
  Stmt st(db, "SELECT id, name, display_name, password_hash, disabled FROM technicians WHERE name = ?1", {name});
  if (!st.Step()) return std::nullopt;
  return ReadTechnician(st);
}

std::optional<TechnicianRow> Store::TechnicianById(int64_t id) {
  std::lock_guard lock(mutex);
  Stmt st(db, "SELECT id, name, display_name, password_hash, disabled FROM technicians WHERE id = ?1", {id});
  if (!st.Step()) return std::nullopt;
  return ReadTechnician(st);
}

std::vector<TechnicianRow> Store::ListTechnicians() {
  std::lock_guard lock(mutex);
  std::vector<TechnicianRow> rows;
  Stmt st(db, "SELECT id, name, display_name, '', disabled FROM technicians ORDER BY name", {});
  while (st.Step()) rows.push_back(ReadTechnician(st));
  return rows;
}

bool Store::AddToken(const std::string& tokenHash, int64_t technicianId, int64_t expiresAt) {
  std::lock_guard lock(mutex);
  return Stmt(db, "INSERT INTO tokens (token_hash, technician_id, expires_at) VALUES (?1, ?2, ?3)",
              {tokenHash, technicianId, expiresAt})
      .Run();
}

std::optional<std::pair<int64_t, int64_t>> Store::FindToken(const std::string& tokenHash, int64_t now) {
  std::lock_guard lock(mutex);
  Stmt st(db, "SELECT technician_id, expires_at FROM tokens WHERE token_hash = ?1 AND expires_at > ?2",
          {tokenHash, now});
  if (!st.Step()) return std::nullopt;
  return std::make_pair(st.Int(0), st.Int(1));
}

void Store::RevokeToken(const std::string& tokenHash) {
  std::lock_guard lock(mutex);
  Stmt(db, "DELETE FROM tokens WHERE token_hash = ?1", {tokenHash}).Run();
}

void Store::RevokeTokensOf(int64_t technicianId) {
  std::lock_guard lock(mutex);
  Stmt(db, "DELETE FROM tokens WHERE technician_id = ?1", {technicianId}).Run();
}

void Store::PruneTokens(int64_t now) {
  std::lock_guard lock(mutex);
  Stmt(db, "DELETE FROM tokens WHERE expires_at <= ?1", {now}).Run();
}

void Store::CloseLeftovers(int64_t now) {
  std::lock_guard lock(mutex);
  Stmt(db, "UPDATE sessions SET ended_at = ?1, end_reason = 'server-restart' WHERE ended_at IS NULL", {now}).Run();
  Stmt(db, "UPDATE requests SET closed_at = ?1, outcome = 'abandoned' WHERE outcome IS NULL", {now}).Run();
}
