/*
 * Loads the agent's settings, derives the server URLs and trusted certificates from them, and
 * writes selected settings back. LoadConfig reads the user's file before the program's, fills in
 * defaults, then applies the command line and saves accepted server and clinic overrides. Validate
 * is a separate step that callers need before using baseUrl, wsUrl or caPem. The command line is
 * kept in a mutex-guarded global, so SetProcessCommandLine has to run before the LoadConfig
 * without arguments can see any options.
 */
#include "config/agent_config.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>

#include "config/build_settings.h"
#include "config/profile.h"
#include "config/text_codec.h"
#include "common/base64.h"
#include "common/text.h"
#include "platform/invoking_user.h"
#include "platform/paths.h"
#include "platform/safe_folder.h"
#include "platform/sysinfo.h"

namespace {

constexpr std::string_view kSection = "Agent";
constexpr int kDefaultLanPort = 47800;
constexpr size_t kMaxCaBytes = 262144;
constexpr size_t kMaxUserNameUnits = 64;

constexpr const char* kMsgNoAddress = "آدرس سرور پشتیبانی وارد نشده است.";
constexpr const char* kMsgBadHost = "آدرس سرور معتبر نیست (فقط نام دامنه یا IP، مثل support.example.com).";
constexpr const char* kMsgBadPort = "پورت باید عددی بین ۱ تا ۶۵۵۳۵ باشد.";
constexpr const char* kMsgNeedHttps = "آدرس سرور باید با https باشد.";
constexpr const char* kMsgCaMissing = "فایل گواهی سرور پیدا نشد:\r\n";
constexpr const char* kMsgCaInvalid = "فایل گواهی سرور معتبر نیست (باید PEM باشد):\r\n";

std::mutex gCommandLineMutex;
std::vector<std::string> gArgs;

std::string JoinPath(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out = folder;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// Decimal parse with optional sign, stopping at the first non-digit, and
// saturating at the limits of a 32-bit int.
int ParseLeadingInt(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    // Clamping inside the loop keeps v small enough that the next multiplication by ten cannot
    // overflow, however many digits follow. One above INT_MAX is allowed so that INT_MIN can still
    // be reached after negation.
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return static_cast<int>(v);
}

int LanPortFrom(std::string_view text) {
  int v = ParseLeadingInt(TrimWhiteSpace(text));
  // The cast turns negative numbers into large ones, so one comparison covers both ends: -1 and
  // 70000 give the default. Text without leading digits parses as 0 and is returned as 0.
  return static_cast<unsigned>(v) >= 65536u ? kDefaultLanPort : v;
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Exact decimal 1..65535: no sign, no leading zero, no spaces.
bool IsPortText(std::string_view p) {
  // The limit of five digits also keeps v from overflowing; 99999 is the largest value that
  // reaches the final range test.
  if (p.empty() || p.size() > 5 || p[0] == '0') return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

void StripTrailingSlashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

// Plain ws:// is only for a server on this computer: the host must be
// exactly localhost or 127.0.0.1, not a longer name starting with them.
bool IsLocalHttp(std::string_view url) {
  for (std::string_view prefix : {std::string_view("http://localhost"), std::string_view("http://127.0.0.1")}) {
    if (!AsciiIStartsWith(url, prefix)) continue;
    if (url.size() == prefix.size()) return true;
    char next = url[prefix.size()];
    if (next == ':' || next == '/') return true;
  }
  return false;
}

enum class CaRead { Ok, NotFound, Invalid };

// A regular file's content, refusing anything larger than `limit`.
CaRead ReadCaFile(const std::string& path, std::string& content) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer; the fstat
  // check then turns such files away.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Every failure to open counts as NotFound, including a lack of permission. Validate relies on
  // the difference, because only NotFound can fall back to the embedded certificates.
  if (fd < 0) return CaRead::NotFound;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return CaRead::NotFound;
  }
  content.clear();
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return CaRead::Invalid;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    // The size is checked while reading rather than taken from fstat, so a file that grows
    // meanwhile is still caught, at most one buffer past the limit.
    if (content.size() > kMaxCaBytes) {
      ::close(fd);
      return CaRead::Invalid;
    }
  }
  ::close(fd);
  return CaRead::Ok;
}

std::string EmbeddedCa() {
  std::string pem = kEmbeddedCaPem;
  // The final newline keeps PEM blocks on separate lines when they are joined.
  if (!pem.empty() && pem.back() != '\n') pem += '\n';
  return pem;
}

std::vector<std::string> StoredArgs() {
  // Returns a copy, so callers can walk the arguments without holding the lock.
  std::lock_guard<std::mutex> lock(gCommandLineMutex);
  return gArgs;
}

}  // namespace

ConfigPaths DefaultConfigPaths() { return ConfigPaths{UserConfigPath(), ProgramConfigPath(), ProgramConfigFolder()}; }

std::string ProgramConfigFolderFor(const std::string& moduleDir) {
  // An executable in /usr/bin keeps its configuration under /etc; anywhere else the file sits
  // beside the executable.
  return moduleDir == "/usr/bin" ? "/etc/ravo-remote" : moduleDir;
}

std::string ProgramConfigFolder() { return ProgramConfigFolderFor(ModuleDirectory()); }

std::string UserConfigPath() {
  std::string home = ConfigHome();
  // An empty path means there is no such file; ReadSetting and WriteSetting both skip it.
  if (home.empty()) return {};
  std::string folder = home + "/RavoRemote";
  // As root through no link, and only inside root's own folders.
  if (int fd = OpenFolderForWriting(folder, 2, 0700); fd >= 0) ::close(fd);
  return folder + "/agent.ini";
}

std::string ProgramConfigPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminating NUL, so the path is built from the returned length.
  if (n <= 0) return {};
  std::string dir = DirectoryOfPath(std::string_view(buf, static_cast<size_t>(n)));
  return JoinPath(ProgramConfigFolderFor(dir), "agent.ini");
}

bool IsValidClinicId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_')) {
      return false;
    }
  }
  return true;
}

std::string ReadSetting(const ConfigPaths& paths, std::string_view key, std::string_view defaultValue) {
  // The order sets precedence: a key found in the user's file hides the one in the program's file.
  for (const std::string* file : {&paths.userFile, &paths.programFile}) {
    if (file->empty()) continue;
    if (auto v = ReadProfileString(*file, kSection, key)) return *v;
  }
  return std::string(defaultValue);
}

bool ReadBool(const ConfigPaths& paths, std::string_view key, bool defaultValue) {
  std::string v = ReadSetting(paths, key, defaultValue ? "1" : "0");
  // Anything but "0", "false" or "no" counts as true, so a mistyped value switches the setting on
  // even where the default is off.
  return !(v == "0" || AsciiIEquals(v, "false") || AsciiIEquals(v, "no"));
}

void WriteSetting(const ConfigPaths& paths, std::string_view key, std::string_view value) {
  for (const std::string* file : {&paths.userFile, &paths.programFile}) {
    // Both files are attempted and failures are ignored, since the program's file is often not
    // writable for an ordinary user. The setting then lives in the user's file, which is read
    // first.
    if (!file->empty()) (void)WriteProfileString(*file, kSection, key, value);
  }
}

std::string AgentConfig::Validate() { return Validate(ProgramConfigFolder()); }

// Returns an empty string on success and otherwise a message for the user. The derived fields are
// cleared first and again on later failures, so a non-empty wsUrl means the last call succeeded. A
// relative caFile is looked up in moduleDir.
std::string AgentConfig::Validate(const std::string& moduleDir) {
  baseUrl.clear();
  wsUrl.clear();
  caPem.clear();
  caPath.clear();
  std::string url = serverUrl;
  // A serverUrl, set by --server, bypasses the address and port fields and the host and port
  // checks in this block; only the scheme rules further down apply to it.
  if (url.empty()) {
    std::string s = TrimWhiteSpace(serverAddress);
    StripTrailingSlashes(s);
    if (s.empty()) return kMsgNoAddress;
    std::string scheme = "https";
    if (size_t sep = s.find("://"); sep != std::string::npos) {
      scheme = AsciiLower(s.substr(0, sep));
      s = s.substr(sep + 3);
    }
    if (size_t slash = s.find('/'); slash != std::string::npos) s.resize(slash);
    std::string port = TrimWhiteSpace(serverPort);
    // A port in the address wins over serverPort. "host:" leaves it empty, which selects the
    // scheme's default below.
    if (size_t colon = s.find(':'); colon != std::string::npos) {
      port = s.substr(colon + 1);
      s.resize(colon);
    }
    if (s.empty() || s.size() > 253) return kMsgBadHost;
    for (char c : s) {
      if (!IsHostChar(c)) return kMsgBadHost;
    }
    if (port.empty()) port = scheme == "http" ? "80" : "443";
    if (!IsPortText(port)) return kMsgBadPort;
    // http is let through at this point only so that IsLocalHttp can judge the finished URL.
    if (scheme != "https" && scheme != "http") return kMsgNeedHttps;
    url = scheme + "://" + s;
    bool defaultPort = (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
    if (!defaultPort) url += ":" + port;
  }
  StripTrailingSlashes(url);
  if (AsciiIStartsWith(url, "https://")) {
    wsUrl = "wss://" + url.substr(8) + "/ws/agent";
  } else if (IsLocalHttp(url)) {
    wsUrl = "ws://" + url.substr(7) + "/ws/agent";
  } else {
    return kMsgNeedHttps;
  }
  baseUrl = url;

  std::string p = TrimWhiteSpace(caFile);
  if (p.empty()) {
    caPem = EmbeddedCa();
    return {};
  }
  std::string full = p.front() == '/' ? p : JoinPath(moduleDir, p);
  std::string content;
  switch (ReadCaFile(full, content)) {
    case CaRead::NotFound:
      // "ca.pem" is the value LoadConfig supplies when nothing is set, so its absence is normal
      // and the embedded certificates serve alone. Any other missing file was named on purpose and
      // is an error.
      if (AsciiIEquals(p, "ca.pem")) {
        caPem = EmbeddedCa();
        return {};
      }
      wsUrl.clear();
      baseUrl.clear();
      return kMsgCaMissing + full;
    case CaRead::Invalid:
      break;
    case CaRead::Ok:
      if (content.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
        if (content.back() != '\n') content += '\n';
        // The embedded certificates are added to those from the file, not replaced by them. caPath
        // is set only here, so it stays empty when no file is in use.
        caPem = content + EmbeddedCa();
        caPath = full;
        return {};
      }
      break;
  }
  wsUrl.clear();
  baseUrl.clear();
  return kMsgCaInvalid + full;
}

void AgentConfig::SaveClinic() const { SaveClinic(DefaultConfigPaths()); }
void AgentConfig::SaveServer() const { SaveServer(DefaultConfigPaths()); }
void AgentConfig::SavePermissions() const { SavePermissions(DefaultConfigPaths()); }

void AgentConfig::SaveClinic(const ConfigPaths& paths) const {
  WriteSetting(paths, "ClinicId", clinicId);
  WriteSetting(paths, "ClinicName", clinicName);
}

void AgentConfig::SaveServer(const ConfigPaths& paths) const {
  WriteSetting(paths, "ServerAddress", serverAddress);
  WriteSetting(paths, "ServerPort", serverPort);
  WriteSetting(paths, "CaFile", caFile);
}

const std::string& AgentConfig::EnsureComputerSecret() { return EnsureComputerSecret(DefaultConfigPaths()); }

// Keeps an existing secret of sufficient length and otherwise creates and saves a new one. The
// result is empty when the random generator fails, so callers have to check for that.
const std::string& AgentConfig::EnsureComputerSecret(const ConfigPaths& paths) {
  if (computerSecret.size() >= 22) return computerSecret;
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    computerSecret.clear();
    return computerSecret;
  }
  // 32 bytes become 43 characters without padding, which is above the threshold, so later calls
  // return the same secret.
  computerSecret = Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  // Wipes the raw bytes from the stack; unlike a plain memset, this call is not dropped as a dead
  // store.
  OPENSSL_cleanse(raw, sizeof raw);
  WriteSetting(paths, "ComputerSecret", computerSecret);
  return computerSecret;
}

bool AgentConfig::NoServerConfigured() const {
  return serverUrl.empty() && TrimWhiteSpace(serverAddress).empty();
}

bool AgentConfig::UsesBuiltInServer() const {
  // The address and port must match what LoadConfig fills in as defaults, character for character,
  // so both places have to change together.
  return serverUrl.empty() && *kDefaultServerHost && serverAddress == std::string("https://") + kDefaultServerHost &&
         serverPort == "3219";
}

void AgentConfig::SavePermissions(const ConfigPaths& paths) const {
  WriteSetting(paths, "AllowMouse", allowMouse ? "1" : "0");
  WriteSetting(paths, "AllowKeyboard", allowKeyboard ? "1" : "0");
  WriteSetting(paths, "RunAsAdmin", runAsAdmin ? "1" : "0");
}

void SetProcessCommandLine(int argc, char** argv) {
  std::vector<std::string> args;
  // A null argv gives an empty list and a null entry an empty string, so positions are preserved.
  for (int i = 0; i < argc && argv; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  std::lock_guard<std::mutex> lock(gCommandLineMutex);
  gArgs = std::move(args);
}

bool CommandLineHas(std::string_view word) {
  std::string joined;
  for (const std::string& a : StoredArgs()) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  // This is a substring search over the joined arguments, program name included: "--lan" is also
  // found in "--lan-port", and a word containing a space can span two arguments.
  return joined.find(word) != std::string::npos;
}

AgentConfig LoadConfig() { return LoadConfig(DefaultConfigPaths(), StoredArgs()); }

AgentConfig LoadConfig(int argc, char** argv) {
  SetProcessCommandLine(argc, argv);
  return LoadConfig();
}

// Later sources override earlier ones: files, built-in defaults, then the command line. Only
// server and clinic overrides are written back; the remaining options last for this run.
AgentConfig LoadConfig(const ConfigPaths& paths, const std::vector<std::string>& args) {
  AgentConfig c;
  c.serverAddress = TrimWhiteSpace(ReadSetting(paths, "ServerAddress", ""));
  c.serverPort = TrimWhiteSpace(ReadSetting(paths, "ServerPort", ""));
  if (c.serverAddress.empty()) {
    std::string u = TrimWhiteSpace(ReadSetting(paths, "ServerUrl", ""));
    if (AsciiIStartsWith(u, "https://")) {
      std::string rest = u.substr(8);
      if (size_t slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
      if (size_t colon = rest.find(':'); colon != std::string::npos) {
        c.serverAddress = rest.substr(0, colon);
        c.serverPort = rest.substr(colon + 1);
      } else {
        c.serverAddress = rest;
      }
    } else {
      c.serverAddress = u;
    }
  }
  // A build without a default server leaves the address empty: no server.
  if (c.serverAddress.empty() && *kDefaultServerHost) {
    c.serverAddress = std::string("https://") + kDefaultServerHost;
    // The built-in port goes with the built-in host. A configured host without a port gets 443
    // below instead.
    if (c.serverPort.empty()) c.serverPort = "3219";
  }
  if (c.serverPort.empty()) c.serverPort = "443";
  c.caFile = TrimWhiteSpace(ReadSetting(paths, "CaFile", "ca.pem"));
  c.clinicId = TrimWhiteSpace(ReadSetting(paths, "ClinicId", ""));
  c.clinicName = TrimWhiteSpace(ReadSetting(paths, "ClinicName", ""));
  c.computerSecret = TrimWhiteSpace(ReadSetting(paths, "ComputerSecret", ""));
  c.allowMouse = ReadBool(paths, "AllowMouse", true);
  c.allowKeyboard = ReadBool(paths, "AllowKeyboard", true);
  c.runAsAdmin = ReadBool(paths, "RunAsAdmin", false);
  c.lanOnly = ReadBool(paths, "LanOnly", false);
  c.lanPort = LanPortFrom(ReadSetting(paths, "LanPort", "47800"));

  // These copies hold the values before the command line is applied, so the end of the function
  // can tell whether anything changed and skip needless writes.
  const std::string keptAddress = c.serverAddress;
  const std::string keptPort = c.serverPort;
  const std::string keptClinicId = c.clinicId;
  const std::string keptClinicName = c.clinicName;

  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--lan") c.lanOnly = true;
    if (args[i] == "--lan-connect") {
      // The viewer needs no server: this run is LAN-only.
      c.lanOnly = true;
      c.lanConnect = true;
      // The address is optional: a following word that starts with "--" is taken as the next
      // option, not as an address.
      if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) c.lanConnectAddress = TrimWhiteSpace(args[i + 1]);
    }
  }
  std::optional<std::string> addressOverride, portOverride;
  bool clinicIdGiven = false;
  // Options here come in pairs. A known one consumes its value, even if that looks like an option,
  // and an unknown word advances by one. An option at the very end has no value and is ignored.
  for (size_t i = 1; i + 1 < args.size();) {
    const std::string& opt = args[i];
    const std::string& val = args[i + 1];
    if (opt == "--lan-port") {
      c.lanPort = LanPortFrom(val);
    } else if (opt == "--server") {
      c.serverUrl = val;
    } else if (opt == "--clinic-id") {
      c.clinicId = TrimWhiteSpace(val);
      c.clinicIdFromCommandLine = true;
      clinicIdGiven = true;
    } else if (opt == "--clinic-name") {
      c.clinicName = TrimWhiteSpace(val);
    } else if (opt == "--user-name") {
      c.userName = CutUtf16Units(TrimWhiteSpace(val), kMaxUserNameUnits);
    } else if (opt == "--server-address") {
      addressOverride = TrimWhiteSpace(val);
    } else if (opt == "--server-port") {
      portOverride = TrimWhiteSpace(val);
    } else {
      ++i;
      continue;
    }
    i += 2;
  }

  if (addressOverride || portOverride) {
    // The overrides are tried on a copy because Validate fills derived fields and a rejected pair
    // must leave c as it was. An empty override keeps the current value.
    AgentConfig trial = c;
    if (addressOverride && !addressOverride->empty()) trial.serverAddress = *addressOverride;
    if (portOverride && !portOverride->empty()) trial.serverPort = *portOverride;
    // This also checks the certificate file, so an unusable one rejects the new address too.
    if (trial.Validate(paths.moduleDir).empty()) {
      c.serverAddress = trial.serverAddress;
      c.serverPort = trial.serverPort;
      if (c.serverAddress != keptAddress || c.serverPort != keptPort) c.SaveServer(paths);
    }
  }

  // An ID that fails the check still applies to this run but is not saved.
  if (clinicIdGiven && IsValidClinicId(c.clinicId)) {
    // A blank --clinic-name given with the stored ID does not erase the stored name.
    if (c.clinicName.empty() && c.clinicId == keptClinicId) c.clinicName = keptClinicName;
    if (!(c.clinicId == keptClinicId && c.clinicName == keptClinicName)) c.SaveClinic(paths);
  }
  return c;
}
