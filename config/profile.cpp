#include "config/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "config/text_codec.h"
#include "common/text.h"
#include "platform/invoking_user.h"
#include "platform/log.h"
#include "platform/safe_folder.h"

namespace {

// The Windows reader hands back at most this many UTF-16 units.
constexpr size_t kMaxValueUnits = 1023;
// Reading bigger files is refused outright; nothing sane is that large.
constexpr size_t kMaxReadBytes = 16 * 1024 * 1024;

bool IsWhite16(char16_t c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

std::u16string_view Trim16(std::u16string_view s) {
  while (!s.empty() && IsWhite16(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWhite16(s.back())) s.remove_suffix(1);
  return s;
}

char16_t Lower16(char16_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<char16_t>(c - 'A' + 'a') : c; }

bool IEquals16(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower16(a[i]) != Lower16(b[i])) return false;
  }
  return true;
}

struct Line {
  size_t start = 0;       // first unit of the line
  size_t contentEnd = 0;  // before "\r\n" or "\n"
  enum Kind { Other, Section, Key } kind = Other;
  std::u16string_view name;   // section or key name, trimmed
  std::u16string_view value;  // key value, trimmed
};

std::vector<Line> SplitLines(const std::u16string& text) {
  std::vector<Line> lines;
  std::u16string_view all(text);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find(u'\n', start);
    size_t end = nl == std::u16string::npos ? text.size() : nl;
    Line line;
    line.start = start;
    line.contentEnd = (end > start && text[end - 1] == u'\r') ? end - 1 : end;
    std::u16string_view body = Trim16(all.substr(start, line.contentEnd - start));
    if (!body.empty() && body.front() == u'[') {
      size_t close = body.find(u']');
      if (close != std::u16string_view::npos) {
        line.kind = Line::Section;
        line.name = Trim16(body.substr(1, close - 1));
      }
    } else if (!body.empty()) {
      line.kind = Line::Key;
      size_t eq = body.find(u'=');
      line.name = Trim16(body.substr(0, eq));
      if (eq != std::u16string_view::npos) line.value = Trim16(body.substr(eq + 1));
    }
    lines.push_back(line);
    start = nl == std::u16string::npos ? text.size() : nl + 1;
  }
  return lines;
}

// Index of the first line holding `key` inside a section named `section`;
// also reports the last non-blank line of the first such section.
struct Located {
  std::optional<size_t> keyLine;
  std::optional<size_t> sectionLastLine;
};

Located Locate(const std::vector<Line>& lines, std::u16string_view section, std::u16string_view key) {
  Located found;
  bool inSection = false;
  bool firstSection = false;
  bool seenSection = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    if (l.kind == Line::Section) {
      inSection = IEquals16(l.name, section);
      firstSection = inSection && !seenSection;
      if (inSection) seenSection = true;
      if (firstSection) found.sectionLastLine = i;
      continue;
    }
    if (!inSection || l.kind != Line::Key) continue;
    if (firstSection) found.sectionLastLine = i;
    if (!found.keyLine && IEquals16(l.name, key)) found.keyLine = i;
  }
  return found;
}

std::u16string_view Unquote(std::u16string_view v) {
  if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

std::u16string_view CutValue(std::u16string_view v) {
  if (v.size() <= kMaxValueUnits) return v;
  size_t n = kMaxValueUnits;
  // Do not leave half of a surrogate pair behind.
  if (v[n - 1] >= 0xD800 && v[n - 1] <= 0xDBFF) --n;
  return v.substr(0, n);
}

std::u16string DecodeUtf16(std::string_view bytes, bool bigEndian) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto b0 = static_cast<uint8_t>(bytes[i]);
    auto b1 = static_cast<uint8_t>(bytes[i + 1]);
    out.push_back(static_cast<char16_t>(bigEndian ? (b0 << 8) | b1 : (b1 << 8) | b0));
  }
  return out;
}

enum class ReadStatus { Ok, Missing, Unusable };

// Reads a regular file whole, up to `limit` bytes (more counts as unusable).
// `path` relative to `dir` (AT_FDCWD for a plain path); `extraFlags` adds
// O_NOFOLLOW where no link may be followed.
ReadStatus ReadWhole(int dir, const std::string& path, size_t limit, std::string& bytes, struct stat* info,
                     int extraFlags = 0) {
  // O_NONBLOCK keeps a FIFO at this path from hanging the caller.
  int fd = ::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extraFlags);
  if (fd < 0) return errno == ENOENT ? ReadStatus::Missing : ReadStatus::Unusable;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<unsigned long long>(st.st_size) >= limit) {
    ::close(fd);
    return ReadStatus::Unusable;
  }
  bytes.clear();
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || bytes.size() + static_cast<size_t>(n) >= limit) {
      ::close(fd);
      return ReadStatus::Unusable;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (info) *info = st;
  return ReadStatus::Ok;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Replaces `target` (relative to `dir`, AT_FDCWD for a plain path) with
// `data` through a flushed temporary file in the same folder, keeping the
// old file's mode and owner.
bool ReplaceFile(int dir, const std::string& target, const std::string& data, const struct stat* old) {
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    unsigned salt = counter.fetch_add(1) * 2654435761u ^ static_cast<unsigned>(::getpid()) ^
                    static_cast<unsigned>(std::time(nullptr));
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".tmp%08x", salt);
    tmp = target + suffix;
    fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, old ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = true;
  if (old) {
    if (::geteuid() == 0 && (old->st_uid != 0 || old->st_gid != 0)) {
      // An elevated run must not take a user's file away from them.
      (void)::fchown(fd, old->st_uid, old->st_gid);
    }
    ok = ::fchmod(fd, old->st_mode & 07777) == 0;
  }
  ok = ok && WriteAll(fd, data) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::renameat(dir, tmp.c_str(), dir, target.c_str()) == 0;
  if (!ok) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return false;
  }
  if (dir != AT_FDCWD) {
    (void)::fsync(dir);
    return true;
  }
  int folder = ::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    (void)::fsync(folder);
    ::close(folder);
  }
  return true;
}

// Where a write of `path` lands. A link we made ourselves (a user keeping
// agent.ini elsewhere) is written through to its target; a link that
// someone else made, for the file or its folder, is refused: an elevated
// run would otherwise rewrite whatever file that user points it at. The
// reason is returned, empty when `target` is set.
std::string ResolveWriteTarget(const std::string& path, std::string& target) {
  const uid_t self = ::geteuid();
  for (const std::string& p : {FolderOf(path), path}) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (st.st_uid != self) return "is reached through a symbolic link of another user (" + p + ")";
  }
  target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return "is a symbolic link that leads nowhere";
    target = real;
    std::free(real);
    struct stat t {};
    if (::stat(target.c_str(), &t) == 0 && t.st_uid != self) return "links to a file of another user (" + target + ")";
  } else if (::lstat(FolderOf(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* real = ::realpath(FolderOf(path).c_str(), nullptr);
    if (!real) return "is in a folder link that leads nowhere";
    std::string folder = real;
    std::free(real);
    struct stat f {};
    if (::stat(folder.c_str(), &f) != 0 || f.st_uid != self) return "is in a linked folder of another user (" + folder + ")";
    size_t slash = path.rfind('/');
    target = folder + "/" + path.substr(slash + 1);
  }
  return {};
}

bool ValidName(std::string_view name, char forbidden) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c == '\r' || c == '\n' || c == '\0' || c == forbidden) return false;
  }
  return TrimWhiteSpace(name).size() == name.size();
}

}  // namespace

ProfileText DecodeProfileBytes(std::string_view bytes) {
  ProfileText out;
  auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  if (starts("\xFF\xFE") || starts("\xFE\xFF")) {
    std::string_view body = bytes.substr(2);
    out.text = DecodeUtf16(body, bytes[0] == '\xFE');
    // A trailing odd byte cannot be carried into a rewritten file.
    out.valid = body.size() % 2 == 0;
  } else if (starts("\xEF\xBB\xBF")) {
    out.text = Utf8ToUtf16(bytes.substr(3));
  } else if (IsValidUtf8(bytes)) {
    out.text = Utf8ToUtf16(bytes);
  } else {
    out.text = Cp1256ToUtf16(bytes);
  }
  return out;
}

std::optional<std::u16string> FindProfileValue(const std::u16string& text, std::u16string_view section,
                                               std::u16string_view key) {
  std::vector<Line> lines = SplitLines(text);
  Located where = Locate(lines, section, key);
  if (!where.keyLine) return std::nullopt;
  return std::u16string(CutValue(Unquote(lines[*where.keyLine].value)));
}

std::u16string SetProfileValue(const std::u16string& text, std::u16string_view section,
                               std::u16string_view key, std::u16string_view value) {
  std::vector<Line> lines = SplitLines(text);
  Located where = Locate(lines, section, key);
  size_t firstNl = text.find(u'\n');
  std::u16string nl = (firstNl == std::u16string::npos || (firstNl > 0 && text[firstNl - 1] == u'\r'))
                          ? std::u16string(u"\r\n")
                          : std::u16string(u"\n");
  std::u16string entry(key);
  entry += u'=';
  entry += value;
  std::u16string out = text;
  if (where.keyLine) {
    const Line& l = lines[*where.keyLine];
    out.replace(l.start, l.contentEnd - l.start, entry);
  } else if (where.sectionLastLine) {
    const Line& l = lines[*where.sectionLastLine];
    out.insert(l.contentEnd, nl + entry);
  } else {
    if (!out.empty() && out.back() != u'\n') out += nl;
    if (!TrimWhiteSpace(out).empty()) out += nl;
    out += u'[';
    out += section;
    out += u']';
    out += nl;
    out += entry;
    out += nl;
  }
  return out;
}

std::string EncodeProfileUtf16(const std::u16string& text) {
  std::string out("\xFF\xFE", 2);
  out.reserve(2 + text.size() * 2);
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

std::optional<std::string> ReadProfileString(const std::string& path, std::string_view section,
                                             std::string_view key) {
  if (path.empty()) return std::nullopt;
  std::string bytes;
  if (ReadWhole(AT_FDCWD, path, kMaxReadBytes, bytes, nullptr) != ReadStatus::Ok) return std::nullopt;
  ProfileText decoded = DecodeProfileBytes(bytes);
  auto value = FindProfileValue(decoded.text, Utf8ToUtf16(section), Utf8ToUtf16(key));
  if (!value) return std::nullopt;
  return Utf16ToUtf8(*value);
}

bool WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value) {
  if (path.empty() || !ValidName(section, ']') || !ValidName(key, '=')) return false;
  std::string clean(value);
  for (char& c : clean) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }

  // Root writes relative to a folder of its own that it reached through no
  // link: a user's link or folder swapped in on the way would otherwise let
  // it write wherever that user points. Only its own link to agent.ini, or
  // to the folder, was followed above.
  int dir = AT_FDCWD;
  int noFollow = 0;
  std::string target;
  if (std::string why = ResolveWriteTarget(path, target); !why.empty()) {
    WriteLog("config: " + path + " " + why + "; " + std::string(key) + " not saved");
    return false;
  }
  if (::geteuid() == 0) {
    const size_t slash = target.rfind('/');
    if (slash != std::string::npos && slash + 1 < target.size())
      dir = OpenFolderForWriting(slash == 0 ? std::string("/") : target.substr(0, slash), 0, 0700);
    if (dir < 0) {
      WriteLog("config: " + path + " is not in a folder of root reached through no link; " + std::string(key) +
               " not saved");
      return false;
    }
    target = target.substr(slash + 1);
    noFollow = O_NOFOLLOW;
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{dir == AT_FDCWD ? -1 : dir};

  std::string bytes;
  struct stat old {};
  ReadStatus status = ReadWhole(dir, target, kProfileMaxRewriteBytes, bytes, &old, noFollow);
  if (status == ReadStatus::Unusable) {
    WriteLog("config: " + target + " left unchanged (too large or unreadable); " + std::string(key) +
             " not saved");
    return false;
  }
  ProfileText decoded;
  if (status == ReadStatus::Ok) {
    decoded = DecodeProfileBytes(bytes);
    if (!decoded.valid) {
      WriteLog("config: " + target + " left unchanged (truncated UTF-16); " + std::string(key) + " not saved");
      return false;
    }
  }
  std::u16string updated =
      SetProfileValue(decoded.text, Utf8ToUtf16(section), Utf8ToUtf16(key), Utf8ToUtf16(clean));
  return ReplaceFile(dir, target, EncodeProfileUtf16(updated), status == ReadStatus::Ok ? &old : nullptr);
}
