#include "platform/invoking_user.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace {

ActingUser Decide() {
  ActingUser user;
  user.uid = ::geteuid();
  user.gid = ::getegid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  if (::getpwuid_r(user.uid, &pw, buf.data(), buf.size(), &out) == 0 && out) {
    user.name = out->pw_name ? out->pw_name : "";
    user.home = out->pw_dir ? out->pw_dir : "";
  }
  return user;
}

}  // namespace

const ActingUser& CurrentActingUser() {
  static const ActingUser user = Decide();
  return user;
}
