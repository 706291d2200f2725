#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/invoking_user.h"
#include "platform/paths.h"

namespace {

int g_lockFd = -1;
constexpr char kRequest[] = "raise\n";
constexpr char kReply[] = "ok\n";

// Per-user folder for the lock and socket: the runtime folder when there is
// one, else a private folder under /tmp that must belong to us.
std::string InstanceFolder() {
  std::string dir = RuntimeFolder();
  if (!dir.empty()) return dir;
  const uid_t owner = CurrentActingUser().uid;
  dir = "/tmp/ravo-remote-" + std::to_string(owner);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != owner) return {};
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return {};
  return dir;
}

// The lock and socket of this process's display: one agent per user and
// display, so each X session of a user has its own.
std::string InstancePath(const std::string& dir, const char* suffix) {
  const char* display = std::getenv("DISPLAY");
  return dir + "/RavoRemoteAgent-" + InstanceDisplayKey(display ? display : "") + suffix;
}

bool SocketAddress(sockaddr_un& addr) {
  std::string dir = InstanceFolder();
  if (dir.empty()) return false;
  std::string path = InstancePath(dir, ".sock");
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::string InstanceDisplayKey(std::string_view display) {
  // "host:number.screen": the screen is part of the same session; "unix"
  // and an empty host are the local server.
  std::string_view host, number = display;
  if (size_t colon = display.rfind(':'); colon != std::string_view::npos) {
    host = display.substr(0, colon);
    number = display.substr(colon + 1);
  }
  if (size_t dot = number.find('.'); dot != std::string_view::npos) number = number.substr(0, dot);
  if (host == "unix") host = {};
  std::string key;
  if (!host.empty()) key.append(host).push_back('_');
  key.append(number);
  if (key.empty()) return "none";
  // A file name of its own, short enough for a socket path.
  bool plain = key.size() <= 32;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      plain = false;
  if (plain) return key;
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (char c : display) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hashed = "h";
  for (int i = 60; i >= 0; i -= 4) hashed.push_back(kHex[(h >> i) & 15]);
  return hashed;
}

bool AcquireSingleInstance() {
  if (g_lockFd >= 0) return true;
  std::string dir = InstanceFolder();
  if (dir.empty()) return true;  // no place for a lock: run without one
  std::string path = InstancePath(dir, ".lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno != EACCES && errno != EPERM;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    return err != EWOULDBLOCK;
  }
  g_lockFd = fd;
  return true;
}

void ReleaseSingleInstance() {
  if (g_lockFd < 0) return;
  ::close(g_lockFd);
  g_lockFd = -1;
}

bool SignalRunningInstance() {
  sockaddr_un addr{};
  if (!SocketAddress(addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kRequest - 1)) {
    char buf[8] = {};
    ok = ::recv(fd, buf, sizeof buf, 0) > 0;
  }
  ::close(fd);
  return ok;
}

int OpenActivationListener() {
  sockaddr_un addr{};
  if (!SocketAddress(addr)) return -1;
  // We hold the instance lock, so a socket file left here is stale.
  ::unlink(addr.sun_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool AcceptActivationRequests(int listener) {
  bool raise = false;
  for (int i = 0; i < 16; ++i) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) break;
    timeval tv{0, 200000};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[16] = {};
    ssize_t n = ::recv(c, buf, sizeof buf - 1, 0);
    if (n > 0 && std::strncmp(buf, kRequest, sizeof kRequest - 1) == 0) {
      raise = true;
      ::send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
    }
    ::close(c);
  }
  return raise;
}

void CloseActivationListener(int listener) {
  if (listener < 0) return;
  sockaddr_un addr{};
  ::close(listener);
  if (SocketAddress(addr)) ::unlink(addr.sun_path);
}
