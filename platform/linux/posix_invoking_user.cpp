#include "platform/invoking_user.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

bool LookUp(uid_t uid, ActingUser& user) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0 || !out) return false;
  user.gid = out->pw_gid;
  user.name = out->pw_name ? out->pw_name : "";
  user.home = out->pw_dir ? out->pw_dir : "";
  return true;
}

ActingUser Decide() {
  ActingUser user;
  uid_t invoker = 0;
  if (ParseInvokingUid(std::getenv("PKEXEC_UID"), invoker)) {
    user.uid = invoker;
    if (LookUp(invoker, user)) {
      user.delegated = true;
      return user;
    }
  }
  user = ActingUser{};
  user.uid = ::geteuid();
  user.gid = ::getegid();
  LookUp(user.uid, user);
  user.gid = ::getegid();
  return user;
}

}  // namespace

bool ParseInvokingUid(const char* value, uid_t& uid) {
  // Only a process that is root through and through acts for someone else:
  // anybody can set the variable for their own, unprivileged process.
  if (::getuid() != 0 || ::geteuid() != 0 || !value || !*value) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(value, &end, 10);
  if (errno != 0 || *end != '\0' || value[0] < '0' || value[0] > '9' || v == 0 ||
      v >= static_cast<unsigned long>(static_cast<uid_t>(-1)))
    return false;
  uid = static_cast<uid_t>(v);
  return true;
}

const ActingUser& CurrentActingUser() {
  static const ActingUser user = Decide();
  return user;
}

std::string ActingUserEnvFolder(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return {};
  const ActingUser& user = CurrentActingUser();
  if (!user.delegated) return v;
  struct stat st {};
  if (v[0] != '/' || ::lstat(v, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != user.uid) return {};
  return v;
}

void GiveToActingUser(const std::string& path) {
  const ActingUser& user = CurrentActingUser();
  if (user.delegated && !path.empty()) (void)::lchown(path.c_str(), user.uid, user.gid);
}

void GiveToActingUser(int fd) {
  const ActingUser& user = CurrentActingUser();
  if (user.delegated && fd >= 0) (void)::fchown(fd, user.uid, user.gid);
}
