// ravo-server: the support server, and its administration commands.
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "server/config.h"
#include "server/crypto_util.h"
#include "server/fair_pool.h"
#include "server/first_start.h"
#include "server/hub.h"
#include "server/later.h"
#include "server/log.h"
#include "server/net.h"
#include "server/static_files.h"
#include "server/store.h"
#include "server/store_writer.h"

namespace {

constexpr const char* kUsage =
    "usage: ravo-server --config FILE                 serve\n"
    "       ravo-server [--config FILE] admin COMMAND administer (FILE: /etc/ravo-server/ravo-server.conf)\n"
    "       ravo-server --help | --version\n"
    "commands:\n"
    "  create-technician NAME [--display-name TEXT] [--generate-password]\n"
    "  reset-password NAME [--generate-password]\n"
    "  disable NAME | enable NAME\n"
    "  release-computer CLINIC COMPUTER   (after reinstalling its agent)\n"
    "  list-technicians\n"
    "  list-sessions [--limit N]\n"
    "Passwords are read from standard input (twice on a terminal) unless generated.\n"
    "Run as root, ravo-server acts as the owner of its database's folder.\n";

// Wall-clock seconds, since these times are stored and shown as dates.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 0 stands for no time and shows as "-". Other times print in UTC, 19 characters wide like the
// time columns of list-sessions.
std::string TimeText(int64_t t) {
  if (!t) return "-";
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Reads one line, with echo off when standard input is a terminal. The prompt goes to standard
// error, so standard output carries only results; with piped input there is neither a prompt nor a
// terminal change. False means nothing could be read.
bool ReadLineHidden(const char* prompt, std::string& out) {
  const bool tty = isatty(STDIN_FILENO);
  termios old{};
  if (tty) {
    std::fprintf(stderr, "%s", prompt);
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  bool ok = static_cast<bool>(std::getline(std::cin, out));
  // Echo is restored whether or not the read worked, or the shell would be left without it. The
  // newline the user typed was not shown, so one is printed.
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::fprintf(stderr, "\n");
  }
  // Input piped from a file with CRLF line ends would otherwise make '\r' part of the password.
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return ok;
}

std::optional<std::string> NewPassword(bool generate) {
  if (generate) {
    // 12 random bytes make 16 Base64 characters with no padding, so a generated password also
    // meets the 8-character minimum below. It is printed here because the callers hand only its
    // hash to the store.
    auto raw = SecureRandomBytes(12);
    if (!raw) return std::nullopt;
    std::string pw = Base64UrlEncode(*raw);
    std::printf("password: %s\n", pw.c_str());
    return pw;
  }
  std::string a, b;
  if (!ReadLineHidden("password: ", a)) return std::nullopt;
  // Piped input is taken once; on a terminal a typing slip would not be seen, so the password is
  // asked for twice.
  if (isatty(STDIN_FILENO) && (!ReadLineHidden("again: ", b) || a != b)) {
    std::fprintf(stderr, "the passwords differ\n");
    return std::nullopt;
  }
  if (a.size() < 8 || a.size() > 256) {
    std::fprintf(stderr, "a password has 8 to 256 characters\n");
    return std::nullopt;
  }
  return a;
}

// Runs one administration command against the open store and returns the exit code: 0 when done, 1
// when the command failed, 2 for wrong usage. args[0] is the command, and args[1] the technician's
// name for the commands that need one.
int Admin(Store& store, const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string& cmd = args[0];
  auto flag = [&](const char* name) {
    for (size_t i = 1; i < args.size(); ++i)
      if (args[i] == name) return true;
    return false;
  };
  // Stops one short of the end, so an option given as the last word has no value and counts as
  // absent.
  auto option = [&](const char* name) -> std::optional<std::string> {
    for (size_t i = 1; i + 1 < args.size(); ++i)
      if (args[i] == name) return args[i + 1];
    return std::nullopt;
  };
  std::string name = NameKey(args.size() > 1 ? args[1] : "");
  const bool needsName = cmd == "create-technician" || cmd == "reset-password" || cmd == "disable" || cmd == "enable";
  if (needsName && !ValidTechnicianName(name)) {
    std::fprintf(stderr, "a name has 1 to 64 of a-z, 0-9, '.', '_', '-'\n");
    return 2;
  }
  if (cmd == "create-technician") {
    if (store.FindTechnician(name)) {
      std::fprintf(stderr, "a technician named %s exists\n", name.c_str());
      return 1;
    }
    auto pw = NewPassword(flag("--generate-password"));
    if (!pw) return 1;
    auto hash = HashPassword(*pw);
    std::string error;
    // Without a hash AddTechnician is not called and error stays empty, which is how the message
    // below tells the two failures apart.
    if (!hash || !store.AddTechnician(name, option("--display-name").value_or(name), *hash, UnixNow(), error)) {
      std::fprintf(stderr, "%s\n", error.empty() ? "cannot hash the password" : error.c_str());
      return 1;
    }
    std::printf("technician %s created\n", name.c_str());
    return 0;
  }
  if (cmd == "reset-password") {
    auto row = store.FindTechnician(name);
    if (!row) {
      std::fprintf(stderr, "no technician named %s\n", name.c_str());
      return 1;
    }
    auto pw = NewPassword(flag("--generate-password"));
    if (!pw) return 1;
    auto hash = HashPassword(*pw);
    if (!hash || !store.SetPassword(name, *hash)) return 1;
    store.RevokeTokensOf(row->id);  // old logins end with the old password
    std::printf("password of %s reset\n", name.c_str());
    return 0;
  }
  if (cmd == "disable" || cmd == "enable") {
    auto row = store.FindTechnician(name);
    if (!row || !store.SetDisabled(name, cmd == "disable")) {
      std::fprintf(stderr, "no technician named %s\n", name.c_str());
      return 1;
    }
    // Disabling also ends the logins that exist; enabling does not bring them back, so the
    // technician has to log in anew.
    if (cmd == "disable") store.RevokeTokensOf(row->id);
    // The command plus "d" makes the word: disable gives "disabled".
    std::printf("%s %sd\n", name.c_str(), cmd.c_str());
    return 0;
  }
  if (cmd == "release-computer") {
    // The clinic and computer names as the agent sent them (list-sessions).
    if (args.size() != 3 || !store.ReleaseComputer(args[1], args[2])) {
      std::fprintf(stderr, "no such computer\n");
      return 1;
    }
    std::printf("%s/%s released: its next agent pins it anew\n", args[1].c_str(), args[2].c_str());
    return 0;
  }
  if (cmd == "list-technicians") {
    for (const auto& t : store.ListTechnicians())
      std::printf("%-24s %-32s %s\n", t.name.c_str(), t.displayName.c_str(), t.disabled ? "disabled" : "");
    return 0;
  }
  if (cmd == "list-sessions") {
    int limit = 50;
    // atoi gives 0 for text that is no number, which the bounds turn into 1; 500000 becomes
    // 100000.
    if (auto l = option("--limit")) limit = std::max(1, std::min(100000, std::atoi(l->c_str())));
    std::printf("%-6s %-19s %-19s %-12s %-16s %-20s %-8s %-7s %-7s %s\n", "id", "started (UTC)", "ended", "technician",
                "clinic", "computer", "consent", "path", "code", "end");
    for (const auto& s : store.ListSessions(limit))
      std::printf("%-6lld %-19s %-19s %-12s %-16s %-20s %-8s %-7s %-7s %s\n", static_cast<long long>(s.id),
                  TimeText(s.startedAt).c_str(), TimeText(s.endedAt).c_str(), s.technician.c_str(),
                  s.clinicId.c_str(), s.machineName.c_str(), s.consent.c_str(), s.path.empty() ? "-" : s.path.c_str(),
                  s.verificationCode.empty() ? "-" : s.verificationCode.c_str(), s.endReason.c_str());
    return 0;
  }
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

// Reads the words, loads the configuration, takes on the data folder's owner and opens the store;
// then it either runs one admin command or serves until Run returns. Usage and configuration
// errors give 2, later failures 1.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string configPath;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    // Recognised anywhere on the line, also after the command, so Admin does not get to see it.
    if (args[i] == "--config" && i + 1 < args.size()) {
      configPath = args[++i];
    } else if (args[i] == "--help" || args[i] == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (args[i] == "--config") {
      std::fprintf(stderr, "ravo-server: option --config needs a file\n");
      return 2;
    } else if (args[i] == "--version") {
      std::printf("ravo-server %s\n", RAVO_SERVER_VERSION);
      return 0;
    } else if (rest.empty() && args[i].size() > 1 && args[i][0] == '-') {
      // Before the command every word is ours; a mistyped one is refused.
      std::fprintf(stderr, "ravo-server: unknown option %s\n%s", args[i].c_str(), kUsage);
      return 2;
    } else {
      rest.push_back(args[i]);
    }
  }
  // An installed server is administered without naming its configuration.
  if (configPath.empty() && !rest.empty() && rest[0] == "admin") configPath = "/etc/ravo-server/ravo-server.conf";
  if (configPath.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto loaded = LoadServerConfig(configPath);
  if (!loaded.config) {
    std::fprintf(stderr, "ravo-server: %s\n", loaded.error.c_str());
    return 2;
  }
  // A copy, since certFile and keyFile may be filled in below; the hub and the server are given it
  // after that.
  ServerConfig config = *loaded.config;
  std::string error;
  // Must come before the store is opened: what root creates there would otherwise belong to root,
  // out of reach of a server running as the folder's owner.
  if (!BecomeOwnerOfDataFolder(config.database, error)) {
    std::fprintf(stderr, "ravo-server: %s\n", error.c_str());
    return 1;
  }
  auto store = config.postgresql.empty() ? Store::Open(config.database, error)
                                         : Store::OpenPostgres(config.postgresql, error);
  if (!store) {
    std::fprintf(stderr, "ravo-server: %s\n", error.c_str());
    return 1;
  }
  // Words left over are a command, and the first must be admin; with none left the server runs.
  if (!rest.empty()) {
    if (rest[0] != "admin") {
      std::fputs(kUsage, stderr);
      return 2;
    }
    return Admin(*store, std::vector<std::string>(rest.begin() + 1, rest.end()));
  }

  if (config.certFile.empty()) {
    SelfSigned self;
    if (!EnsureSelfSignedCertificate(config.database, self, error)) {
      std::fprintf(stderr, "ravo-server: %s\n", error.c_str());
      return 1;
    }
    ServerLog(std::string(self.made ? "tls: no cert and key configured; made a self-signed certificate "
                                    : "tls: no cert and key configured; using the self-signed certificate ") +
              self.certFile + " (SHA-256 " + self.fingerprint +
              "): give it to the agents as their CaFile, or configure cert and key");
    config.certFile = self.certFile;
    config.keyFile = self.keyFile;
  }
  store->CloseLeftovers(UnixNow());
  StaticFiles files(config.consoleDir);
  if (!config.consoleDir.empty() && !files.Ok())
    ServerLog("console: cannot open " + config.consoleDir + "; static files are off");
  // Password checks, fair across addresses; emptied before the hub goes.
  auto hashing = std::make_unique<FairPool>(config.hashThreads);
  // Database writes, in order, on their own thread; emptied before the hub goes.
  auto writer = std::make_unique<StoreWriter>(*store);
  // Spaced-out queue pushes; stopped before the hub goes.
  auto later = std::make_unique<Later>();
  HubHooks hooks;
  // The hooks hold references to the unique_ptrs, not to the workers, so a hook called after its
  // worker's reset would go through a null pointer.
  hooks.runAfter = [&later](int64_t delayMs, std::function<void()> job) { later->Post(delayMs, std::move(job)); };
  hooks.runWrite = [&writer](std::function<void()> job) { writer->Post(std::move(job)); };
  hooks.runBlocking = [&hashing](const std::string& key, std::function<void()> work) {
    hashing->Submit(key, std::move(work));
  };
  Hub hub(config, *store, hooks);
  Server server(config, hub, files);
  // Start only binds and listens; connections are accepted from Run on.
  if (!server.Start(error)) {
    std::fprintf(stderr, "ravo-server: %s\n", error.c_str());
    return 1;
  }
  ServerLog("listening on " + config.listen + ":" + std::to_string(server.Port()));
  server.Run(true);
  // Run has joined its threads, so of the threads started here only the workers can still call
  // into the hub, and each is stopped while the hub lives. A job may hand work only to a worker
  // reset after its own: later goes first, then hashing, then writer, which takes the last
  // database writes.
  later.reset();
  hashing.reset();
  writer.reset();
  ServerLog("stopped");
  return 0;
}
