/*
 * Reads the server's key = value configuration into a ServerConfig, or reports the first problem
 * found. LoadServerConfig reads the file and passes its folder on, so that ParseServerConfig can
 * resolve relative paths. Each line is checked as it is read, and rules that involve two keys are
 * checked after the last line.
 */
#include "server/config.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "common/text.h"

namespace {

// The whole text must be a decimal number within lo and hi, both included. Empty text, 12x and +5
// are refused, and out is written only on success.
bool ParseInt(const std::string& v, long long lo, long long hi, long long& out) {
  long long n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc{} || p != v.data() + v.size() || n < lo || n > hi) return false;
  out = n;
  return true;
}

// Relative paths are taken from the configuration file's folder.
std::string Resolve(const std::string& path, const std::string& baseDir) {
  // An empty path stays empty, so a key with no value still counts as unset in the checks at the
  // end of parsing.
  if (path.empty() || path[0] == '/' || baseDir.empty()) return path;
  return baseDir + "/" + path;
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

// A repeated key overwrites the earlier value, except allowed_origin, stun and turn, which add to
// their lists.
ConfigResult ParseServerConfig(const std::string& text, const std::string& baseDir) {
  ServerConfig c;
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  auto fail = [&](const std::string& why) {
    return ConfigResult{std::nullopt, "line " + std::to_string(lineNo) + ": " + why};
  };
  while (std::getline(in, line)) {
    ++lineNo;
    std::string t = TrimWhiteSpace(line);
    // A # starts a comment only at the beginning of a line; later in a line it belongs to the
    // value.
    if (t.empty() || t[0] == '#') continue;
    // Splits at the first equals sign only, so postgresql = host=db keeps host=db as its value.
    size_t eq = t.find('=');
    if (eq == std::string::npos) return fail("expected key = value");
    std::string key = TrimWhiteSpace(t.substr(0, eq));
    std::string value = TrimWhiteSpace(t.substr(eq + 1));
    long long n = 0;
    // Has three outcomes: nullopt when the key is another one, a result with an error when the
    // number is bad, and a result with an empty error when the field was set. Either result ends
    // the chain of alternatives below.
    auto intKey = [&](const char* name, long long lo, long long hi, auto& field) -> std::optional<ConfigResult> {
      if (key != name) return std::nullopt;
      if (!ParseInt(value, lo, hi, n))
        return fail(key + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
      field = static_cast<std::remove_reference_t<decltype(field)>>(n);
      return ConfigResult{};
    };
    std::optional<ConfigResult> r;
    if (key == "listen") {
      c.listen = value;
    } else if (key == "cert") {
      c.certFile = Resolve(value, baseDir);
    } else if (key == "key") {
      c.keyFile = Resolve(value, baseDir);
    } else if (key == "database") {
      c.database = Resolve(value, baseDir);
    } else if (key == "postgresql") {
      if (value.empty()) return fail("postgresql needs a connection string");
      c.postgresql = value;
    } else if (key == "console_dir") {
      c.consoleDir = Resolve(value, baseDir);
    } else if (key == "allowed_origin") {
      c.allowedOrigins.push_back(value);
    } else if (key == "stun") {
      if (value.rfind("stun:", 0) != 0 && value.rfind("stuns:", 0) != 0) return fail("stun must be a stun: URL");
      c.stunUrls.push_back(value);
    } else if (key == "turn") {
      if (value.rfind("turn:", 0) != 0 && value.rfind("turns:", 0) != 0) return fail("turn must be a turn: URL");
      c.turnUrls.push_back(value);
    } else if (key == "turn_secret") {
      c.turnSecret = value;
    } else if (key == "turn_secret_file") {
      std::string secret;
      if (!ReadFile(Resolve(value, baseDir), secret)) return fail("cannot read turn_secret_file");
      // Trimming drops the line break that usually ends such a file. This sets the same field as
      // turn_secret, so whichever comes later wins.
      c.turnSecret = TrimWhiteSpace(secret);
    } else if ((r = intKey("port", 0, 65535, c.port)) || (r = intKey("threads", 1, 64, c.threads)) ||
               (r = intKey("code_ttl", 1, 86400, c.codeTtlSeconds)) ||
               (r = intKey("token_ttl", 60, 30 * 86400, c.tokenTtlSeconds)) ||
               (r = intKey("consent_timeout", 5, 600, c.consentTimeoutSeconds)) ||
               (r = intKey("login_timeout", 1, 600, c.loginTimeoutSeconds)) ||
               (r = intKey("turn_ttl", 60, 86400, c.turnTtlSeconds)) ||
               (r = intKey("max_connections_per_address", 1, 1000000, c.maxConnectionsPerAddress)) ||
               (r = intKey("connections_per_minute", 1, 1000000, c.connectionsPerMinute)) ||
               (r = intKey("connection_burst", 1, 1000000, c.connectionBurst)) ||
               (r = intKey("login_failures_per_name", 1, 1000, c.loginFailuresPerName)) ||
               (r = intKey("login_failures_per_address", 1, 1000, c.loginFailuresPerAddress)) ||
               (r = intKey("code_failures_per_technician", 1, 1000, c.codeFailuresPerTechnician)) ||
               (r = intKey("code_failures_per_address", 1, 1000, c.codeFailuresPerAddress)) ||
               (r = intKey("failure_window", 1, 86400, c.failureWindowSeconds)) ||
               (r = intKey("lock_time", 1, 86400, c.lockSeconds)) ||
               (r = intKey("wrong_passwords_per_code", 1, 100, c.wrongPasswordsPerCode)) ||
               (r = intKey("open_requests_per_address", 1, 10000, c.openRequestsPerAddress)) ||
               (r = intKey("open_requests_per_clinic", 1, 10000, c.openRequestsPerClinic)) ||
               (r = intKey("hash_threads", 1, 64, c.hashThreads)) ||
               (r = intKey("send_queue_bytes", 16 << 20, 1 << 30, c.sendQueueBytes)) ||
               (r = intKey("relay_queue_bytes", 1 << 20, 1 << 30, c.relayQueueBytes))) {
      // An empty error means the number was stored, and reading goes on with the next line.
      if (r->error.size()) return *r;
    } else {
      // Unknown keys stop the load, so a misspelt setting is not silently left at its default.
      return fail("unknown key \"" + key + "\"");
    }
  }
  // Neither: the server makes its own (server/first_start.h).
  if (c.certFile.empty() != c.keyFile.empty()) return ConfigResult{std::nullopt, "cert and key go together"};
  // Checked only now because the keys may come in any order.
  if (!c.turnUrls.empty() && c.turnSecret.empty())
    return ConfigResult{std::nullopt, "turn needs turn_secret or turn_secret_file"};
  return ConfigResult{c, {}};
}

ConfigResult LoadServerConfig(const std::string& path) {
  std::string text;
  if (!ReadFile(path, text)) return ConfigResult{std::nullopt, "cannot read " + path};
  size_t slash = path.rfind('/');
  // A bare file name gives the current folder; conf/server.conf gives conf.
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  auto r = ParseServerConfig(text, dir);
  if (!r.config) r.error = path + ": " + r.error;
  return r;
}
