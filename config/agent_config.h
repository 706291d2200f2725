#pragma once
#include <string>
#include <string_view>
#include <vector>

// Where the two copies of agent.ini live and which folder relative
// certificate paths start from. An empty file path means "absent".
struct ConfigPaths {
  std::string userFile;
  std::string programFile;
  std::string moduleDir;
};
// UserConfigPath(), ProgramConfigPath() and ProgramConfigFolder().
ConfigPaths DefaultConfigPaths();

// The folder of the administrator's agent.ini, where relative CaFile paths
// start: /etc/ravo-remote for an agent installed in /usr/bin (the package),
// the executable's own folder for one run from its build tree.
std::string ProgramConfigFolder();
std::string ProgramConfigFolderFor(const std::string& moduleDir);

// $XDG_CONFIG_HOME/RavoRemote/agent.ini (the folder is created when
// missing); empty when no config folder is known.
std::string UserConfigPath();
// agent.ini in ProgramConfigFolder(); empty when the executable's path is
// unknown.
std::string ProgramConfigPath();

// The persistent configuration and the connection fields derived from it.
struct AgentConfig {
  std::string serverAddress;
  std::string serverPort = "443";
  std::string caFile = "ca.pem";
  std::string serverUrl;  // "--server" only; never stored
  std::string clinicId;
  std::string clinicName;
  bool clinicIdFromCommandLine = false;
  std::string userName;  // "--user-name" only
  bool allowMouse = true;
  bool allowKeyboard = true;
  bool runAsAdmin = false;
  int lanPort = 47800;  // 0: LAN listener off
  // This computer's secret for the support server ("ComputerSecret"): the
  // server pins the computer to it, so nobody else registers as it.
  std::string computerSecret;
  bool lanOnly = false;
  // "--lan-connect [ADDRESS]" only: LAN-only, starting on the LAN viewer
  // page with the address filled in.
  bool lanConnect = false;
  std::string lanConnectAddress;
  // Set by a successful Validate.
  std::string baseUrl;
  std::string wsUrl;
  std::string caPem;
  std::string caPath;

  // "" when the configuration is usable, otherwise the Persian message to
  // show. Recomputes baseUrl, wsUrl, caPem and caPath; relative CaFile paths
  // start at `moduleDir`.
  std::string Validate();
  std::string Validate(const std::string& moduleDir);

  // No server at all: neither "--server" nor an address (a build without a
  // default server, and nothing configured).
  bool NoServerConfigured() const;
  // The server is the build's default, chosen by nobody.
  bool UsesBuiltInServer() const;

  // Write their keys to both files (failures, e.g. a read-only program
  // folder, are ignored).
  void SaveClinic() const;
  void SaveServer() const;
  void SavePermissions() const;
  void SaveClinic(const ConfigPaths& paths) const;
  void SaveServer(const ConfigPaths& paths) const;
  void SavePermissions(const ConfigPaths& paths) const;
  // The secret, made (32 random bytes, base64url) and saved on first use;
  // empty when the secure generator fails.
  const std::string& EnsureComputerSecret();
  const std::string& EnsureComputerSecret(const ConfigPaths& paths);
};

// 1 to 64 bytes of A-Z, a-z, 0-9, '-', '.', '_'.
bool IsValidClinicId(std::string_view id);

// Keeps the process's arguments for LoadConfig() and CommandLineHas().
void SetProcessCommandLine(int argc, char** argv);
// True when `word` occurs anywhere in the arguments joined by spaces
// (used for "--no-single-instance" and "--force-relay").
bool CommandLineHas(std::string_view word);

// Defaults, then the files, then the command line (args[0] is the program).
// May write the server or clinic keys back when the command line changed
// them.
AgentConfig LoadConfig();  // the stored process command line, default paths
AgentConfig LoadConfig(int argc, char** argv);  // stores argc/argv first
AgentConfig LoadConfig(const ConfigPaths& paths, const std::vector<std::string>& args);

// Reading helpers over both files: the user file wins when it has the key.
std::string ReadSetting(const ConfigPaths& paths, std::string_view key, std::string_view defaultValue);
bool ReadBool(const ConfigPaths& paths, std::string_view key, bool defaultValue);
void WriteSetting(const ConfigPaths& paths, std::string_view key, std::string_view value);
