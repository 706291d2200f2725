#pragma once
// The database under the Store: one connection to SQLite or PostgreSQL.
// Statements are written once with ?N placeholders; values are always bound,
// never pasted into the text. Not thread-safe: the Store holds the lock.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

using DbValue = std::variant<int64_t, std::string>;

struct DbResult {
  bool ok = false;
  int64_t changes = 0;  // rows an INSERT, UPDATE or DELETE touched
  // Every column as text; NULL is empty.
  std::vector<std::vector<std::optional<std::string>>> rows;

  bool HasRow() const { return !rows.empty(); }
  int64_t Int(size_t row, size_t col) const;
  std::string Text(size_t row, size_t col) const;
};

class Db {
 public:
  virtual ~Db() = default;
  virtual DbResult Run(const char* sql, std::initializer_list<DbValue> params) = 0;
  // Everything between runs as one transaction; a statement that fails in it
  // leaves the others standing.
  virtual void Begin() = 0;
  virtual void Commit() = 0;
  // -1 when it cannot be read.
  virtual int SchemaVersion() = 0;
  // Brings the schema up to `latest`; refuses a newer one.
  virtual bool Migrate(std::string& error) = 0;
};

std::unique_ptr<Db> OpenSqliteDb(const std::string& path, std::string& error);
// conninfo: a libpq connection string or postgresql:// URI.
std::unique_ptr<Db> OpenPostgresDb(const std::string& conninfo, std::string& error);
