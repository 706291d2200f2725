// The embedded database: one SQLite file, its schema version in
// PRAGMA user_version.
#include <sqlite3.h>

#include "server/log.h"
#include "server/store_db.h"

namespace {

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

class SqliteDb final : public Db {
 public:
  ~SqliteDb() override {
    if (db) sqlite3_close(db);
  }

  bool Open(const std::string& path, std::string& error) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
      error = "cannot open database " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
      return false;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;", nullptr,
                 nullptr, nullptr);
    return true;
  }

  DbResult Run(const char* sql, std::initializer_list<DbValue> params) override {
    DbResult r;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
      ServerLog("db: prepare failed: " + std::string(sqlite3_errmsg(db)));
      return r;
    }
    int i = 1;
    for (const DbValue& v : params) {
      if (auto* n = std::get_if<int64_t>(&v))
        sqlite3_bind_int64(st, i++, *n);
      else
        sqlite3_bind_text(st, i++, std::get<std::string>(v).c_str(), -1, SQLITE_TRANSIENT);
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      auto& row = r.rows.emplace_back();
      for (int c = 0, n = sqlite3_column_count(st); c < n; ++c) {
        const unsigned char* t = sqlite3_column_text(st, c);
        if (t)
          row.emplace_back(std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, c)));
        else
          row.emplace_back(std::nullopt);
      }
    }
    if (rc == SQLITE_DONE) {
      r.ok = true;
      r.changes = sqlite3_changes(db);
    } else {
      ServerLog("db: " + std::string(sqlite3_errmsg(db)));
    }
    sqlite3_finalize(st);
    return r;
  }

  void Begin() override { sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr); }

  void Commit() override {
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      ServerLog("db: commit failed: " + std::string(sqlite3_errmsg(db)));
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }

  int SchemaVersion() override {
    DbResult r = Run("PRAGMA user_version", {});
    return r.HasRow() ? static_cast<int>(r.Int(0, 0)) : -1;
  }

  bool Migrate(std::string& error) override {
    int version = SchemaVersion();
    constexpr int latest = static_cast<int>(std::size(kMigrations));
    if (version < 0) {
      error = "cannot read the database's schema version";
      return false;
    }
    if (version > latest) {
      error = "database schema " + std::to_string(version) + " is newer than this program (" +
              std::to_string(latest) + ")";
      return false;
    }
    for (int v = version; v < latest; ++v) {
      std::string sql = std::string("BEGIN;") + kMigrations[v] +
                        "PRAGMA user_version=" + std::to_string(v + 1) + ";COMMIT;";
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

 private:
  sqlite3* db = nullptr;
};

}  // namespace

std::unique_ptr<Db> OpenSqliteDb(const std::string& path, std::string& error) {
  auto db = std::make_unique<SqliteDb>();
  if (!db->Open(path, error)) return nullptr;
  return db;
}
