/*
 * Turns a request target into a file's bytes, status and content type. Get has CleanRequestPath
 * reduce the target to a relative name, then opens that name beneath the folder descriptor the
 * constructor opened once, so both the string check and the kernel's path resolution have to
 * accept it. A refused path, a failed open or an unsuitable file becomes a status with an empty
 * body. After construction rootFd is only read, and Get keeps the rest of its state in locals.
 */
#include "server/static_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

// -1 marks a character that is no hex digit, so callers have to test for it before doing
// arithmetic with the result.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// openat2 keeps every step beneath the root: ".." and absolute symlinks
// cannot leave it, magic links are refused.
int OpenBeneath(int rootFd, const std::string& rel, int flags) {
  // Zeroed first because openat2 rejects a nonzero mode when no file is being created.
  open_how how{};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how));
}

}  // namespace

// Decodes before splitting, so an encoded dot or slash is judged like a plain one: "/%2e%2e/x"
// becomes "/../x" and is refused. Decoding happens once; "%252e" ends as the literal text "%2e".
// The 1024 limit counts the still encoded path without its query.
std::optional<std::string> CleanRequestPath(const std::string& target) {
  std::string path = target.substr(0, target.find_first_of("?#"));
  if (path.empty() || path[0] != '/' || path.size() > 1024) return std::nullopt;
  std::string decoded;
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      if (i + 2 >= path.size()) return std::nullopt;
      int hi = HexValue(path[i + 1]), lo = HexValue(path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a slash, which then separates segments below.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
    // be refused as control characters.
    if (c == '\0' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    decoded += c;
  }
  // Every segment must be a plain name: no "", ".", ".." or hidden files.
  std::string out;
  size_t start = 1;
  while (start <= decoded.size()) {
    size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    std::string seg = decoded.substr(start, end - start);
    if (seg.empty()) {
      // An empty segment is accepted only at the very end, where it means a trailing slash: "/js/"
      // passes, "/js//a" does not.
      if (end != decoded.size()) return std::nullopt;  // "//"
    } else {
      if (seg[0] == '.') return std::nullopt;
      if (!out.empty()) out += '/';
      out += seg;
    }
    start = end + 1;
  }
  // "/" leaves `out` empty and gives "index.html"; "/js/" gives "js/index.html".
  if (decoded.back() == '/') out += out.empty() ? "index.html" : "/index.html";
  return out;
}

StaticFiles::StaticFiles(std::string root) {
  // If the open fails, or `root` is not a directory, rootFd stays negative and Get answers 404 for
  // every well-formed path.
  if (!root.empty()) rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

StaticFiles::~StaticFiles() {
  if (rootFd >= 0) close(rootFd);
}

std::string StaticFiles::ContentType(const std::string& path) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},               {".woff", "font/woff"},
      {".ttf", "font/ttf"},                   {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"}, {".wasm", "application/wasm"},
  };
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  // A dot counts only within the last segment: "v1.2/readme" has no extension, and "app.min.js"
  // has ".js".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    std::string ext = path.substr(dot);
    for (char& c : ext)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (auto& [e, t] : types)
      if (ext == e) return t;
  }
  return "application/octet-stream";
}

const std::vector<std::pair<std::string, std::string>>& StaticFiles::SecurityHeaders() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
       "connect-src 'self'; worker-src 'self' blob:; object-src 'none'; base-uri 'none'; "
       "form-action 'none'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Strict-Transport-Security", "max-age=31536000"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Permissions-Policy", "camera=(), microphone=(), geolocation=(), clipboard-read=(self), clipboard-write=(self)"},
      {"Cache-Control", "no-cache"},
  };
  return headers;
}

StaticFile StaticFiles::Get(const std::string& target) const {
  StaticFile r;
  auto rel = CleanRequestPath(target);
  if (!rel) {
    r.status = 400;
    return r;
  }
  if (rootFd < 0) {
    r.status = 404;
    return r;
  }
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the S_ISREG test below then
  // turns it away.
  int fd = OpenBeneath(rootFd, *rel, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    // EXDEV is the kernel's answer to a path that would leave the root, ELOOP to a refused magic
    // link or too many symlinks.
    r.status = (errno == EXDEV || errno == ELOOP || errno == EACCES) ? 403 : 404;
    return r;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    r.status = 404;
    return r;
  }
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    // A folder without the slash: its index, as if asked with one.
    return Get(target.substr(0, target.find_first_of("?#")) + "/");
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    r.status = 403;
    return r;
  }
  // Checked before the resize, so an oversized file never costs its memory. Exactly kMaxFileBytes
  // still passes.
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    close(fd);
    r.status = 413;
    return r;
  }
  r.body.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < r.body.size()) {
    ssize_t n = read(fd, r.body.data() + got, r.body.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // A file that shrank after fstat yields fewer bytes than planned; this cuts off the unused zero
  // bytes.
  r.body.resize(got);
  r.contentType = ContentType(*rel);
  return r;
}
