/*
 * Keeps clinics, computers, requests, sessions, technicians and tokens in SQL tables behind one Db
 * object, whichever of the two backends opened it. Open and OpenPostgres hand out a Store only
 * after Migrate has succeeded. Each method that uses the database holds the mutex for its whole
 * body, so its statements run with no other Store call in between, and none calls another locking
 * method meanwhile. Results arrive as text in a DbResult, whose readers give 0 or an empty string
 * for what is missing, so 0 doubles as "no id".
 */
#include "server/store.h"

#include <charconv>
#include <memory>

#include "server/log.h"
#include "server/store_db.h"

// A missing row or column, NULL and text that is no number all give 0. from_chars stops at the
// first non-digit, so "12x" reads as 12, and it leaves `n` at 0 when the number does not fit.
int64_t DbResult::Int(size_t row, size_t col) const {
  if (row >= rows.size() || col >= rows[row].size() || !rows[row][col]) return 0;
  const std::string& s = *rows[row][col];
  int64_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

// NULL and a stored empty string look the same to the caller; a query that has to tell them apart
// needs HasRow or a condition in its SQL.
std::string DbResult::Text(size_t row, size_t col) const {
  if (row >= rows.size() || col >= rows[row].size() || !rows[row][col]) return {};
  return *rows[row][col];
}

// Accepts 1 to 64 characters. Capitals are refused, so two valid names cannot differ by case
// alone.
bool ValidTechnicianName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

// Folds ASCII capitals only, to the one case ValidTechnicianName accepts: "Desk-2" becomes
// "desk-2". It does not validate; other bytes, including UTF-8, pass through unchanged.
std::string NameKey(std::string_view typed) {
  std::string s(typed);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

Store::Store(std::unique_ptr<Db> d) : db(std::move(d)) {}
Store::~Store() = default;

std::unique_ptr<Store> Store::Open(const std::string& path, std::string& error) {
  auto db = OpenSqliteDb(path, error);
  if (!db) return nullptr;
  std::unique_ptr<Store> s(new Store(std::move(db)));
  // On failure the unique_ptr destroys the half-opened store together with its database, and
  // `error` comes from the migration.
  if (!s->Migrate(error)) return nullptr;
  return s;
}

std::unique_ptr<Store> Store::OpenPostgres(const std::string& conninfo, std::string& error) {
  auto db = OpenPostgresDb(conninfo, error);
  if (!db) return nullptr;
  std::unique_ptr<Store> s(new Store(std::move(db)));
  if (!s->Migrate(error)) return nullptr;
  return s;
}

int Store::SchemaVersion() {
  std::lock_guard lock(mutex);
  return db->SchemaVersion();
}

bool Store::Migrate(std::string& error) {
  std::lock_guard lock(mutex);
  return db->Migrate(error);
}

// Ties a computer to the first non-empty secret hash it registers with. The clinic row is written
// first because the computer row takes its clinic_id from there. A computer is identified by
// clinic key plus machine name, so the same machine name under two clinics makes two rows.
ComputerRegistration Store::RegisterComputer(const std::string& clinicId, const std::string& clinicName,
                                             const std::string& machineName, const std::string& windowsUser,
                                             const std::string& userName, const std::string& agentVersion,
                                             const std::string& secretHash, int64_t now) {
  std::lock_guard lock(mutex);
  // ?3 fills both times on a first insert; on a conflict only the name and last_seen change, so
  // first_seen keeps its original value.
  db->Run(
        "INSERT INTO clinics (clinic_key, name, first_seen, last_seen) VALUES (?1, ?2, ?3, ?3) "
        "ON CONFLICT (clinic_key) DO UPDATE SET name = excluded.name, last_seen = excluded.last_seen",
        {clinicId, clinicName, now})
      .ok;
  // Returns the computer's id, or 0 when it has no row yet, and copies the stored hash out if
  // asked. It runs under the lock already held.
  auto find = [&](std::string* pinned) {
    auto st = db->Run(
        "SELECT computers.id, computers.secret_hash FROM computers JOIN clinics ON clinics.id = "
        "computers.clinic_id "
        "WHERE clinics.clinic_key = ?1 AND computers.machine_name = ?2",
        {clinicId, machineName});
    if (!st.HasRow()) return int64_t{0};
    if (pinned) *pinned = st.Text(0, 1);
    return st.Int(0, 0);
  };
  std::string pinned;
  // With "h1" stored, a caller sending "h2" or an empty hash gets the id with the last flag set,
  // and the computer's row stays as it was. A new computer, or one with an empty stored hash, goes
  // on to the upsert.
  if (int64_t id = find(&pinned); id && !pinned.empty() && pinned != secretHash) return {id, false, true};
  // The SELECT turns the clinic key into its row id. On a conflict the details are refreshed, but
  // the CASE replaces the hash only while it is empty, so a stored one survives later
  // registrations.
  db->Run(
        "INSERT INTO computers (clinic_id, machine_name, windows_user, user_name, agent_version, first_seen, "
        "last_seen, "
        "secret_hash) SELECT id, ?2, ?3, ?4, ?5, ?6, ?6, ?7 FROM clinics WHERE clinic_key = ?1 "
        "ON CONFLICT (clinic_id, machine_name) DO UPDATE SET windows_user = excluded.windows_user, "
        "user_name = excluded.user_name, agent_version = excluded.agent_version, last_seen = "
        "excluded.last_seen, "
        "secret_hash = CASE WHEN computers.secret_hash = '' THEN excluded.secret_hash ELSE "
        "computers.secret_hash END",
        {clinicId, machineName, windowsUser, userName, agentVersion, now, secretHash})
      .ok;
  // The id is looked up again because the upsert returns none; it is 0 if no row could be stored.
  return {find(nullptr), !secretHash.empty(), false};
}

// Empties the stored hash, so the next RegisterComputer for this machine stores whichever hash it
// brings. The row and its id stay, and so do the sessions and requests that refer to it. False
// when the clinic or machine is unknown.
bool Store::ReleaseComputer(const std::string& clinicId, const std::string& machineName) {
  std::lock_guard lock(mutex);
  auto st = db->Run(
      "UPDATE computers SET secret_hash = '' WHERE machine_name = ?2 AND clinic_id = "
      "(SELECT id FROM clinics WHERE clinic_key = ?1)",
      {clinicId, machineName});
  return st.ok && st.changes > 0;
}

void Store::ComputerSeen(int64_t computerId, int64_t now) {
  std::lock_guard lock(mutex);
  db->Run("UPDATE computers SET last_seen = ?2 WHERE id = ?1", {computerId, now}).ok;
}

// The next id is taken as the embedded database always did (the highest
// plus one), so ids chosen by the caller and these never collide.
int64_t Store::AddRequest(int64_t computerId, const std::string& problem, int64_t now) {
  std::lock_guard lock(mutex);
  // On an empty table MAX gives NULL, which COALESCE turns into 0, so the first id is 1; with 5
  // and 9 present the next is 10. Choosing and inserting in one statement lets RETURNING report
  // the id used.
  auto r = db->Run(
      "INSERT INTO requests (id, computer_id, problem, filed_at) "
      "SELECT COALESCE(MAX(id), 0) + 1, ?1, ?2, ?3 FROM requests RETURNING id",
      {computerId, problem, now});
  // 0 means the insert failed; real ids start at 1.
  return r.ok ? r.Int(0, 0) : 0;
}

// For callers that choose ids themselves; MaxIds tells them where the used ones end. False when
// the insert fails.
bool Store::AddRequestWithId(int64_t requestId, int64_t computerId, const std::string& problem, int64_t now) {
  std::lock_guard lock(mutex);
  return db
      ->Run("INSERT INTO requests (id, computer_id, problem, filed_at) VALUES (?1, ?2, ?3, ?4)",
            {requestId, computerId, problem, now})
      .ok;
}

bool Store::AddSessionWithId(int64_t sessionId, int64_t technicianId, int64_t computerId, int64_t requestId,
                             int64_t now) {
  std::lock_guard lock(mutex);
  // Without a request the column is left out rather than set to 0, so the row does not point at a
  // request that does not exist. ListSessions reads a NULL there back as 0.
  return requestId > 0
             ? db->Run(
                     "INSERT INTO sessions (id, technician_id, computer_id, request_id, started_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     {sessionId, technicianId, computerId, requestId, now})
                   .ok
             : db->Run(
                     "INSERT INTO sessions (id, technician_id, computer_id, started_at) "
                     "VALUES (?1, ?2, ?3, ?4)",
                     {sessionId, technicianId, computerId, now})
                   .ok;
}

// The highest request id and session id, in that order, 0 for an empty table. From {12, 7} a
// caller would continue with request 13 and session 8.
std::pair<int64_t, int64_t> Store::MaxIds() {
  std::lock_guard lock(mutex);
  auto r = db->Run("SELECT COALESCE(MAX(id), 0) FROM requests", {});
  auto s = db->Run("SELECT COALESCE(MAX(id), 0) FROM sessions", {});
  int64_t requests = r.Int(0, 0);
  int64_t sessions = s.Int(0, 0);
  return {requests, sessions};
}

// The mutex is held only for the Begin call itself, not until EndBatch, so calls from other
// threads can come in between.
void Store::BeginBatch() {
  std::lock_guard lock(mutex);
  db->Begin();
}

void Store::EndBatch() {
  std::lock_guard lock(mutex);
  db->Commit();
}

// Only an open request, one with a NULL outcome, is changed: the first outcome and its time stand,
// and a second call does nothing.
void Store::CloseRequest(int64_t requestId, const std::string& outcome, int64_t now) {
  std::lock_guard lock(mutex);
  db->Run("UPDATE requests SET outcome = ?2, closed_at = ?3 WHERE id = ?1 AND outcome IS NULL",
          {requestId, outcome, now})
      .ok;
}

// Three answers: nullopt for an unknown id, an empty string while the request is open, otherwise
// the outcome it was closed with.
std::optional<std::string> Store::RequestOutcome(int64_t requestId) {
  std::lock_guard lock(mutex);
  auto st = db->Run("SELECT COALESCE(outcome, '') FROM requests WHERE id = ?1", {requestId});
  if (!st.HasRow()) return std::nullopt;
  return st.Text(0, 0);
}

// Numbers sessions the way AddRequest numbers requests and returns 0 on failure. A `requestId` of
// 0 or less stores a session without a request.
int64_t Store::AddSession(int64_t technicianId, int64_t computerId, int64_t requestId, int64_t now) {
  std::lock_guard lock(mutex);
  auto r = requestId > 0
               ? db->Run(
                     "INSERT INTO sessions (id, technician_id, computer_id, request_id, started_at) "
                     "SELECT COALESCE(MAX(id), 0) + 1, ?1, ?2, ?3, ?4 FROM sessions RETURNING id",
                     {technicianId, computerId, requestId, now})
               : db->Run(
                     "INSERT INTO sessions (id, technician_id, computer_id, started_at) "
                     "SELECT COALESCE(MAX(id), 0) + 1, ?1, ?2, ?3 FROM sessions RETURNING id",
                     {technicianId, computerId, now});
  return r.ok ? r.Int(0, 0) : 0;
}

void Store::SetSessionConsent(int64_t sessionId, const std::string& consent) {
  std::lock_guard lock(mutex);
  db->Run("UPDATE sessions SET consent = ?2 WHERE id = ?1", {sessionId, consent}).ok;
}

// Overwrites both values together, so a later call replaces the earlier path and code. An unknown
// id changes nothing.
void Store::SetSessionPath(int64_t sessionId, const std::string& path, const std::string& verificationCode) {
  std::lock_guard lock(mutex);
  db->Run("UPDATE sessions SET path = ?2, verification_code = ?3 WHERE id = ?1",
          {sessionId, path, verificationCode})
      .ok;
}

// The ended_at condition keeps the first reason and time when several causes end the same session.
// Parameters are numbered, so the list order need not follow the order in the SQL.
void Store::EndSession(int64_t sessionId, const std::string& reason, int64_t now) {
  std::lock_guard lock(mutex);
  db->Run("UPDATE sessions SET ended_at = ?3, end_reason = ?2 WHERE id = ?1 AND ended_at IS NULL",
          {sessionId, reason, now})
      .ok;
}

// Newest first by id, not by start time. The joins are inner, so a session appears only if its
// technician, computer and clinic rows exist. An ended_at of 0 marks a session still running.
std::vector<SessionRow> Store::ListSessions(int limit) {
  std::lock_guard lock(mutex);
  std::vector<SessionRow> rows;
  auto st = db->Run(
      "SELECT s.id, t.name, cl.clinic_key, c.machine_name, COALESCE(s.request_id, 0), s.started_at, "
      "COALESCE(s.ended_at, 0), s.consent, s.path, s.verification_code, s.end_reason "
      "FROM sessions s JOIN technicians t ON t.id = s.technician_id "
      "JOIN computers c ON c.id = s.computer_id JOIN clinics cl ON cl.id = c.clinic_id "
      "ORDER BY s.id DESC LIMIT ?1",
      {int64_t{limit}});
  for (size_t i = 0; i < st.rows.size(); ++i) {
    // The indexes follow the SELECT's column order, and the values fill SessionRow by position; a
    // change to either has to be made in both.
    rows.push_back(SessionRow{st.Int(i, 0), st.Text(i, 1), st.Text(i, 2), st.Text(i, 3), st.Int(i, 4),
                              st.Int(i, 5), st.Int(i, 6), st.Text(i, 7), st.Text(i, 8), st.Text(i, 9),
                              st.Text(i, 10)});
  }
  return rows;
}

bool Store::AddTechnician(const std::string& name, const std::string& displayName,
                          const std::string& passwordHash, int64_t now, std::string& error) {
  std::lock_guard lock(mutex);
  {
    // Looked up first so that a taken name gets its own message instead of the general one below.
    // The lock spans both statements, so no other call on this Store can add the name in between.
    auto st = db->Run("SELECT 1 FROM technicians WHERE name = ?1", {name});
    if (st.HasRow()) {
      error = "a technician named " + name + " exists";
      return false;
    }
  }
  if (!db->Run("INSERT INTO technicians (name, display_name, password_hash, created_at) VALUES (?1, ?2, ?3, "
               "?4)",
               {name, displayName, passwordHash, now})
           .ok) {
    error = "cannot store the technician";
    return false;
  }
  return true;
}

// True only if exactly one row matched, so an unknown name gives false. Tokens already issued are
// left alone; RevokeTokensOf is the separate call for those.
bool Store::SetPassword(const std::string& name, const std::string& passwordHash) {
  std::lock_guard lock(mutex);
  return db->Run("UPDATE technicians SET password_hash = ?2 WHERE name = ?1", {name, passwordHash}).changes ==
         1;
}

bool Store::SetDisabled(const std::string& name, bool disabled) {
  std::lock_guard lock(mutex);
  // The flag is stored as 0 or 1, and ReadTechnician takes anything but 0 as disabled.
  return db->Run("UPDATE technicians SET disabled = ?2 WHERE name = ?1", {name, int64_t{disabled}}).changes ==
         1;
}

namespace {
// Expects the columns id, name, display_name, password_hash, disabled in this order; each query
// that uses it has to select them so.
TechnicianRow ReadTechnician(const DbResult& st, size_t i) {
  return TechnicianRow{st.Int(i, 0), st.Text(i, 1), st.Text(i, 2), st.Text(i, 3), st.Int(i, 4) != 0};
}
}  // namespace

std::optional<TechnicianRow> Store::FindTechnician(const std::string& name) {
  std::lock_guard lock(mutex);
  auto st = db->Run("SELECT id, name, display_name, password_hash, disabled FROM technicians WHERE name = ?1",
                    {name});
  if (!st.HasRow()) return std::nullopt;
  return ReadTechnician(st, 0);
}

std::optional<TechnicianRow> Store::TechnicianById(int64_t id) {
  std::lock_guard lock(mutex);
  auto st =
      db->Run("SELECT id, name, display_name, password_hash, disabled FROM technicians WHERE id = ?1", {id});
  if (!st.HasRow()) return std::nullopt;
  return ReadTechnician(st, 0);
}

std::vector<TechnicianRow> Store::ListTechnicians() {
  std::lock_guard lock(mutex);
  std::vector<TechnicianRow> rows;
  // The empty literal stands in the password hash's place, which keeps the column positions
  // ReadTechnician relies on while the hashes stay out of the list.
  auto st = db->Run("SELECT id, name, display_name, '', disabled FROM technicians ORDER BY name", {});
  for (size_t i = 0; i < st.rows.size(); ++i) rows.push_back(ReadTechnician(st, i));
  return rows;
}

// Stores the hash exactly as given; FindToken and RevokeToken have to be passed the same form, as
// no hashing happens here.
bool Store::AddToken(const std::string& tokenHash, int64_t technicianId, int64_t expiresAt) {
  std::lock_guard lock(mutex);
  return db
      ->Run("INSERT INTO tokens (token_hash, technician_id, expires_at) VALUES (?1, ?2, ?3)",
            {tokenHash, technicianId, expiresAt})
      .ok;
}

// Gives the technician's id and the expiry. The comparison is strict: a token expiring at 1000 is
// found at 999 but no longer at 1000, whether or not PruneTokens has removed it yet.
std::optional<std::pair<int64_t, int64_t>> Store::FindToken(const std::string& tokenHash, int64_t now) {
  std::lock_guard lock(mutex);
  auto st = db->Run("SELECT technician_id, expires_at FROM tokens WHERE token_hash = ?1 AND expires_at > ?2",
                    {tokenHash, now});
  if (!st.HasRow()) return std::nullopt;
  return std::make_pair(st.Int(0, 0), st.Int(0, 1));
}

void Store::RevokeToken(const std::string& tokenHash) {
  std::lock_guard lock(mutex);
  db->Run("DELETE FROM tokens WHERE token_hash = ?1", {tokenHash}).ok;
}

void Store::RevokeTokensOf(int64_t technicianId) {
  std::lock_guard lock(mutex);
  db->Run("DELETE FROM tokens WHERE technician_id = ?1", {technicianId}).ok;
}

// The exact complement of FindToken's test, so it deletes only tokens that could no longer be
// found at `now`.
void Store::PruneTokens(int64_t now) {
  std::lock_guard lock(mutex);
  db->Run("DELETE FROM tokens WHERE expires_at <= ?1", {now}).ok;
}

// Closes everything still open, with no way to tell an old session from a live one, so it has to
// run before new sessions or requests are added. Rows that already ended keep their reason and
// time.
void Store::CloseLeftovers(int64_t now) {
  std::lock_guard lock(mutex);
  db->Run("UPDATE sessions SET ended_at = ?1, end_reason = 'server-restart' WHERE ended_at IS NULL", {now})
      .ok;
  db->Run("UPDATE requests SET closed_at = ?1, outcome = 'abandoned' WHERE outcome IS NULL", {now}).ok;
}
