#pragma once
// The console's files, served from one folder: no way out of it (no "..",
// no symlink leading outside, no special files), a content type per
// extension, and the security headers every response carries.
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct StaticFile {
  int status = 200;  // 200, or 400/403/404/405/413 with an empty body
  std::string contentType;
  std::string body;
};

class StaticFiles {
 public:
  static constexpr size_t kMaxFileBytes = 32u << 20;
  // `root` empty: every request is 404.
  explicit StaticFiles(std::string root);
  ~StaticFiles();
  StaticFiles(const StaticFiles&) = delete;
  StaticFiles& operator=(const StaticFiles&) = delete;

  // `target` is the request target as received ("/js/app.js?v=2").
  StaticFile Get(const std::string& target) const;
  bool Ok() const { return rootFd >= 0; }

  static std::string ContentType(const std::string& path);
  static const std::vector<std::pair<std::string, std::string>>& SecurityHeaders();

 private:
  int rootFd = -1;
};

// The request path percent-decoded and checked: nullopt for anything that
// is not a plain relative path below the root.
std::optional<std::string> CleanRequestPath(const std::string& target);
