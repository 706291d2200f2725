#pragma once
// The server's configuration file: "key = value" lines, '#' comments,
// repeated keys for lists.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ServerConfig {
  std::string listen = "0.0.0.0";
  uint16_t port = 3219;
  std::string certFile;  // both empty: a self-signed certificate beside the database
  std::string keyFile;
  std::string database = "ravo-server.db";
  // A libpq connection string or postgresql:// URI: the records live there
  // (servers may share it) and `database` only names the data folder.
  std::string postgresql;
  std::string consoleDir;  // empty: no static files
  std::vector<std::string> allowedOrigins;
  int threads = 2;

  int codeTtlSeconds = 600;
  int tokenTtlSeconds = 12 * 3600;
  int consentTimeoutSeconds = 75;
  int loginTimeoutSeconds = 30;

  std::vector<std::string> stunUrls;
  std::vector<std::string> turnUrls;
  std::string turnSecret;  // coturn's static-auth-secret
  // A session's TURN credentials: handed out at consent, renewed before
  // they run out while the session lasts.
  int turnTtlSeconds = 600;

  // Limits per client address.
  int maxConnectionsPerAddress = 200;
  int connectionsPerMinute = 60;
  int connectionBurst = 120;
  int loginFailuresPerName = 5;
  int loginFailuresPerAddress = 10;
  int codeFailuresPerTechnician = 5;
  int codeFailuresPerAddress = 5;
  int failureWindowSeconds = 900;
  int lockSeconds = 900;
  int wrongPasswordsPerCode = 3;
  // Open requests in the queue per address and per clinic.
  int openRequestsPerAddress = 20;
  int openRequestsPerClinic = 20;
  // Password checks at once.
  int hashThreads = 2;

  size_t maxMessageBytes = 263168;
  size_t relayQueueBytes = 16u << 20;
  // Text waiting for one peer (room for the largest full queue).
  size_t sendQueueBytes = 16u << 20;
  // A closing peer that lets nothing out is cut after this long.
  int closeGraceMs = 10000;
};

struct ConfigResult {
  std::optional<ServerConfig> config;
  std::string error;  // "line N: ..." when config is empty
};

ConfigResult ParseServerConfig(const std::string& text, const std::string& baseDir);
ConfigResult LoadServerConfig(const std::string& path);
