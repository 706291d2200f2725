#include "platform/log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/paths.h"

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
    line.append(text);
    line.append("\r\n");

    // Opened per line so other processes may read or delete the file between
    // lines; one write() on an O_APPEND file keeps lines whole across processes.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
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
