#include "platform/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/invoking_user.h"
#include "platform/paths.h"
#include "common/utf8.h"

namespace {

// Characters that could end a line, reorder it on screen or hide text.
bool NeedsEscape(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x200E || cp == 0x200F || cp == 0x2028 ||
         cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Texts from peers and servers reach the log through many callers; escaping
// here keeps every line one line of valid UTF-8, whoever wrote the text.
void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t cp = NextCodePoint(text, i);
    if (cp == kInvalidCodePoint || cp < 0x80) {
      const auto byte = static_cast<unsigned char>(text[start]);
      if (cp != kInvalidCodePoint && !NeedsEscape(cp)) {
        out.push_back(static_cast<char>(byte));
      } else {
        out += "\\x";
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
      }
    } else if (NeedsEscape(cp)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
}

}  // namespace

void WriteLog(std::string_view text) noexcept {
  try {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const std::string path = LogFilePath();
    if (path.empty()) return;

    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm tm{};
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm);
    char stamp[32];
    int n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                          static_cast<int>(tv.tv_usec / 1000));
    if (n <= 0) return;

    std::string line;
    line.reserve(static_cast<size_t>(n) + text.size() + 2);
    line.append(stamp, static_cast<size_t>(n));
    AppendEscaped(line, text);
    line.append("\r\n");

    // Opened per line so other processes may read or delete the file between
    // lines; one write() on an O_APPEND file keeps lines whole across processes.
    // Never through a link, and only into a plain file of ours.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) return;
    struct stat st {};
    const uid_t owner = CurrentActingUser().uid;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner) {
      ::close(fd);
      return;
    }
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w <= 0) break;
      p += w;
      left -= static_cast<size_t>(w);
    }
    ::close(fd);
  } catch (...) {
  }
}
