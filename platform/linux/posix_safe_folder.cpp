#include "platform/safe_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.emplace_back(path, start, end - start);
    start = end + 1;
  }
  return parts;
}

// Root's walk from "/": every step one component, opened without following
// a link, made only where the caller allows.
int OpenWithoutLinks(const std::string& path, int makeLevels, bool& refused) {
  const std::vector<std::string> parts = Components(path);
  for (const std::string& p : parts)
    if (p == "." || p == "..") {
      refused = true;
      return -1;
    }
  int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const size_t n = parts.size();
  for (size_t i = 0; i < n && dir >= 0; ++i) {
    const char* name = parts[i].c_str();
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(dir, name, kFlags);
    if (next < 0 && errno == ENOENT && i + makeLevels >= n) {
      // Root makes folders only inside its own: one of root's in a user's
      // folder would take that folder's name from the user's programs.
      struct stat parent {};
      if (::fstat(dir, &parent) != 0 || parent.st_uid != ::geteuid()) {
        ::close(dir);
        refused = true;
        return -1;
      }
      if (::mkdirat(dir, name, 0700) == 0 || errno == EEXIST) next = ::openat(dir, name, kFlags);
    }
    const int err = errno;
    ::close(dir);
    dir = next;
    if (dir < 0) {
      // A link, or something else than a folder, where a folder should be.
      refused = err == ELOOP || err == ENOTDIR;
      return -1;
    }
    if (i + 2 >= n) {
      struct stat st {};
      const bool own = ::fstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
      if (!own || (i + 1 == n && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        ::close(dir);
        refused = true;
        return -1;
      }
    }
  }
  return dir;
}

}  // namespace

int OpenFolderForWriting(const std::string& path, int makeLevels, unsigned mode, bool* refused) {
  bool refusedHere = false;
  int fd = -1;
  if (!path.empty() && path.front() == '/') {
    if (::geteuid() == 0) {
      fd = OpenWithoutLinks(path, makeLevels, refusedHere);
    } else {
      std::string_view rest = path;
      std::vector<std::string> toMake;
      for (int level = 0; level < makeLevels && rest.size() > 1; ++level) {
        toMake.insert(toMake.begin(), std::string(rest));
        size_t slash = rest.rfind('/');
        rest = rest.substr(0, slash == 0 ? 1 : slash);
      }
      for (const std::string& p : toMake) ::mkdir(p.c_str(), static_cast<mode_t>(mode));
      fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
  }
  if (refused) *refused = refusedHere;
  return fd;
}
