#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

std::string EnvFolder(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return {};
  std::string s(v);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string TempFolder() {
  std::string t = EnvFolder("TMPDIR");
  return t.empty() ? std::string("/tmp") : t;
}

std::string LogFilePath() { return TempFolder() + "/RavoRemoteAgent.log"; }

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
