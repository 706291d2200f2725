#include "platform/paths.h"

#include "platform/invoking_user.h"
#include "platform/safe_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

std::string EnvFolder(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return {};
  std::string s = v;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// A folder only we can change: a real directory (not a link), ours, and
// not writable by group or others.
bool IsPrivateFolder(const std::string& path) {
  struct stat st {};
  if (path.empty() || path.front() != '/' || ::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == CurrentActingUser().uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// `path` as a private folder, made (0700, one level) when missing; as root
// through no link anywhere on the path.
bool EnsurePrivateFolder(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  int fd = OpenFolderForWriting(path, 1, 0700);
  if (fd < 0) return false;
  ::close(fd);
  return IsPrivateFolder(path);
}

}  // namespace

std::string StateFolder() {
  if (std::string r = RuntimeFolder(); IsPrivateFolder(r)) return r;
  if (std::string s = EnvFolder("XDG_STATE_HOME"); EnsurePrivateFolder(s)) return s;
  if (std::string h = HomeFolder(); !h.empty() && EnsurePrivateFolder(h + "/.cache")) return h + "/.cache";
  // Last resort: a folder of our own in the shared temporary folder, never
  // one that someone else made for us.
  std::string own = TempFolder() + "/RavoRemote-" + std::to_string(CurrentActingUser().uid);
  return EnsurePrivateFolder(own) ? own : std::string();
}

std::string LogFilePath() {
  std::string folder = StateFolder();
  return folder.empty() ? std::string() : folder + "/RavoRemoteAgent.log";
}

std::string TempFolder() {
  std::string t = EnvFolder("TMPDIR");
  return t.empty() ? std::string("/tmp") : t;
}


std::string HomeFolder() {
  std::string h = EnvFolder("HOME");
  if (!h.empty()) return h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir) return out->pw_dir;
  return {};
}

std::string ConfigHome() {
  std::string c = EnvFolder("XDG_CONFIG_HOME");
  if (!c.empty() && c.front() == '/') return c;
  std::string h = HomeFolder();
  return h.empty() ? std::string() : h + "/.config";
}

std::string RuntimeFolder() {
  std::string r = EnvFolder("XDG_RUNTIME_DIR");
  struct stat st {};
  if (r.empty() || r.front() != '/' || ::stat(r.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return r;
}
