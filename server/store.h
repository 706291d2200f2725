#pragma once
// The server's database: clinics, computers, requests, sessions,
// technicians and their login tokens, in an SQLite file (one server) or
// PostgreSQL (servers sharing it). Every query binds its parameters.
// Thread-safe (one connection, one mutex).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Db;

// Technicians' names: 1 to 64 of a-z, 0-9, '.', '_', '-', stored and
// compared in lower case (NameKey lowers ASCII letters only).
bool ValidTechnicianName(std::string_view name);
std::string NameKey(std::string_view typed);

struct TechnicianRow {
  int64_t id = 0;
  std::string name;
  std::string displayName;
  std::string passwordHash;
  bool disabled = false;
};

struct ComputerRegistration {
  int64_t id = 0;         // 0: not stored
  bool verified = false;  // registered with the secret it is pinned to
  bool refused = false;   // pinned to another secret
};

struct SessionRow {
  int64_t id = 0;
  std::string technician;
  std::string clinicId;
  std::string machineName;
  int64_t requestNo = 0;  // 0: connected by code
  int64_t startedAt = 0;
  int64_t endedAt = 0;  // 0: not ended
  std::string consent;  // pending, accepted, denied, timeout
  std::string path;     // direct, relay, or empty before a path exists
  std::string verificationCode;
  std::string endReason;
};

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (creating) the file and brings the schema up to date.
  static std::unique_ptr<Store> Open(const std::string& path, std::string& error);
  // The same on PostgreSQL; conninfo is libpq's string or URI.
  static std::unique_ptr<Store> OpenPostgres(const std::string& conninfo, std::string& error);
  static constexpr int kSchemaVersion = 2;
  int SchemaVersion();

  // Clinic and computer from a "hello". A computer is pinned to the first
  // secret (its hash) it registers with; another (or none) is refused then.
  ComputerRegistration RegisterComputer(const std::string& clinicId, const std::string& clinicName,
                                        const std::string& machineName, const std::string& windowsUser,
                                        const std::string& userName, const std::string& agentVersion,
                                        const std::string& secretHash, int64_t now);
  // Forgets a computer's secret (a reinstalled agent); false when unknown.
  bool ReleaseComputer(const std::string& clinicId, const std::string& machineName);
  void ComputerSeen(int64_t computerId, int64_t now);

  int64_t AddRequest(int64_t computerId, const std::string& problem, int64_t now);
  // With an id the caller chose (above MaxIds'); false when not stored.
  bool AddRequestWithId(int64_t requestId, int64_t computerId, const std::string& problem, int64_t now);
  // outcome: served, denied, timeout, cancelled, abandoned
  void CloseRequest(int64_t requestId, const std::string& outcome, int64_t now);
  std::optional<std::string> RequestOutcome(int64_t requestId);

  int64_t AddSession(int64_t technicianId, int64_t computerId, int64_t requestId, int64_t now);
  bool AddSessionWithId(int64_t sessionId, int64_t technicianId, int64_t computerId, int64_t requestId,
                        int64_t now);
  // The highest request and session ids stored.
  std::pair<int64_t, int64_t> MaxIds();
  // Everything between runs as one transaction (a writer's batch).
  void BeginBatch();
  void EndBatch();
  void SetSessionConsent(int64_t sessionId, const std::string& consent);
  void SetSessionPath(int64_t sessionId, const std::string& path, const std::string& verificationCode);
  void EndSession(int64_t sessionId, const std::string& reason, int64_t now);
  std::vector<SessionRow> ListSessions(int limit);

  // Technicians; names are stored in lower case.
  bool AddTechnician(const std::string& name, const std::string& displayName, const std::string& passwordHash,
                     int64_t now, std::string& error);
  bool SetPassword(const std::string& name, const std::string& passwordHash);
  bool SetDisabled(const std::string& name, bool disabled);
  std::optional<TechnicianRow> FindTechnician(const std::string& name);
  std::optional<TechnicianRow> TechnicianById(int64_t id);
  std::vector<TechnicianRow> ListTechnicians();

  // Login tokens, kept only as their SHA-256.
  // False when it could not be stored.
  bool AddToken(const std::string& tokenHash, int64_t technicianId, int64_t expiresAt);
  // Technician id and expiry of a live token.
  std::optional<std::pair<int64_t, int64_t>> FindToken(const std::string& tokenHash, int64_t now);
  void RevokeToken(const std::string& tokenHash);
  void RevokeTokensOf(int64_t technicianId);
  void PruneTokens(int64_t now);

  // Sessions and requests the previous run left open are closed.
  void CloseLeftovers(int64_t now);

 private:
  explicit Store(std::unique_ptr<Db> db);
  bool Migrate(std::string& error);

  std::mutex mutex;
  std::unique_ptr<Db> db;
};
