#pragma once
// A private PostgreSQL cluster for tests: initdb in a temporary folder, its
// own port on 127.0.0.1 and its socket inside the folder, run as nobody when
// the test runs as root (initdb refuses root), stopped and removed always.
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

class PgCluster {
 public:
  PgCluster() = default;
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;
  ~PgCluster() { Stop(); }

  // False with `why` when the binaries are absent or the cluster will not
  // start (the caller skips).
  bool Start(std::string& why) {
    namespace fs = std::filesystem;
    std::vector<fs::path> bins;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec))
      if (fs::exists(e.path() / "bin" / "initdb")) bins.push_back(e.path() / "bin");
    if (bins.empty()) {
      why = "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb; scripts/setup installs it)";
      return false;
    }
    std::sort(bins.begin(), bins.end());
    bin = bins.back();
    char tmpl[] = "/tmp/ravo-pg-XXXXXX";
    if (!mkdtemp(tmpl)) {
      why = "cannot make a temporary folder";
      return false;
    }
    dir = tmpl;
    fs::create_directories(dir / "sock");
    port = FreePort();
    std::string as;  // the postgres processes' identity
    if (geteuid() == 0) {
      if (std::system(("chown -R nobody:nogroup " + dir.string()).c_str()) != 0) {
        why = "cannot give the cluster's folder to nobody";
        return false;
      }
      as = "setpriv --reuid=nobody --regid=nogroup --clear-groups -- ";
    }
    const std::string d = dir.string();
    std::string init = "cd " + d + " && " + as + (bin / "initdb").string() + " -D " + d +
                       "/data -U ravo --auth-local=trust --auth-host=reject -E UTF8 --no-locale -N >" + d + "/initdb.log 2>&1";
    if (std::system(init.c_str()) != 0) {
      why = "initdb failed: " + Tail(dir / "initdb.log");
      return false;
    }
    // Logins only through the socket, whose folder only its owner reaches;
    // the loopback port refuses every login.
    std::string start = "cd " + d + " && " + as + (bin / "pg_ctl").string() + " -D " + d + "/data -l " + d +
                        "/server.log -w -t 30 -o \"-c listen_addresses=127.0.0.1 -p " + std::to_string(port) +
                        " -k " + d +
                        "/sock -c unix_socket_permissions=0700 -c fsync=off -c full_page_writes=off\" "
                        "start >/dev/null 2>&1";
    if (std::system(start.c_str()) != 0) {
      why = "the test cluster did not start within 30 s: " + Tail(dir / "server.log");
      return false;
    }
    running = true;
    return true;
  }

  // Every connection is cut; the cluster is back on the same port.
  bool Restart() {
    if (!running) return false;
    std::string as = geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups -- " : "";
    return std::system(("cd " + dir.string() + " && " + as + (bin / "pg_ctl").string() + " -D " +
                        dir.string() + "/data -m fast -w -t 30 restart >/dev/null 2>&1")
                           .c_str()) == 0;
  }

  void Stop() {
    if (dir.empty()) return;
    if (running) {
      std::string as = geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups -- " : "";
      std::system(("cd " + dir.string() + " && " + as + (bin / "pg_ctl").string() + " -D " + dir.string() +
                   "/data -m immediate -w -t 30 stop >/dev/null 2>&1")
                      .c_str());
      running = false;
    }
    std::filesystem::remove_all(dir);
    dir.clear();
  }

  // Through the socket; dbname "postgres" exists from the start.
  std::string Conninfo(const std::string& dbname) const {
    return "host=" + (dir / "sock").string() + " port=" + std::to_string(port) +
           " user=ravo dbname=" + dbname;
  }

  // Runs fixed SQL (no outside values) in one database.
  bool Exec(const std::string& dbname, const std::string& sql) const {
    PGconn* c = PQconnectdb(Conninfo(dbname).c_str());
    bool ok = PQstatus(c) == CONNECTION_OK;
    if (ok) {
      PGresult* r = PQexec(c, sql.c_str());
      ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
      PQclear(r);
    }
    PQfinish(c);
    return ok;
  }

  // The first value a fixed query returns, if any.
  std::optional<std::string> Value(const std::string& dbname, const std::string& sql) const {
    PGconn* c = PQconnectdb(Conninfo(dbname).c_str());
    std::optional<std::string> v;
    if (PQstatus(c) == CONNECTION_OK) {
      PGresult* r = PQexec(c, sql.c_str());
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 && !PQgetisnull(r, 0, 0))
        v = PQgetvalue(r, 0, 0);
      PQclear(r);
    }
    PQfinish(c);
    return v;
  }

  // A new empty database with a generated name.
  std::string NewDatabase() {
    std::string name = "t" + std::to_string(++databases);
    return Exec("postgres", "CREATE DATABASE " + name) ? name : "";
  }

  int Port() const { return port; }

 private:
  // The end of a log, for the skip message (the folder goes).
  static std::string Tail(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 600 ? text.substr(text.size() - 600) : text;
  }

  static int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    close(s);
    return port;
  }

  std::filesystem::path bin, dir;
  int port = 0;
  int databases = 0;
  bool running = false;
};
