/*
 * Writes log lines with a UTC time stamp to standard error and replaces control characters in
 * outside text. A mutex lets one line out at a time when several threads log.
 */
#include "server/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {
std::mutex logMutex;
}

void ServerLog(const std::string& line) {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  std::lock_guard lock(logMutex);
  std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
}

std::string LogSafe(std::string_view text, size_t max) {
  std::string out;
  // Bytes from 0x80 up pass, so UTF-8 letters are kept; a line break becomes '?' and cannot start
  // a second log line.
  for (char c : text.substr(0, max)) {
    unsigned char u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  if (text.size() > max) out += "...";
  return out;
}
