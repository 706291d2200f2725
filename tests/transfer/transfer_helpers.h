/*
 * Gives a test a folder of its own, fills it with small, random or sparse files, and compares two
 * files block by block. StatusLog hands out a callback that may run on another thread than the
 * test, so its lines sit behind one mutex and are read as copies.
 */
#pragma once
// Small helpers for the file engine's tests: a temporary folder, a status
// recorder, bounded waiting and file utilities.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "support/wait.h"

namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  TempDir() {
    std::string pattern = TempFolder() + "/ravo-transfer-XXXXXX";
    // mkdtemp fills in the X's in place, so it needs a writable, NUL-terminated copy. If it fails,
    // path stays empty and the destructor removes nothing.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data())) path = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(path, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

struct StatusLine {
  std::string text;
  bool warning;
  std::string reveal;
};

class StatusLog {
 public:
  std::function<void(const std::string&, bool, const std::string&)> Callback() {
    // The callback holds a bare pointer to this log, so the log has to outlive whatever stores it.
    return [this](const std::string& t, bool w, const std::string& r) {
      std::lock_guard lock(mutex_);
      lines_.push_back({t, w, r});
    };
  }
  std::vector<StatusLine> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool Has(const std::string& text) const {
    // Lines() returns a copy, so the loop runs without the lock and a callback can append
    // meanwhile.
    for (auto& l : Lines())
      if (l.text == text) return true;
    return false;
  }
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (auto& l : Lines()) n += l.text == text;
    return n;
  }
  StatusLine Last() const {
    std::lock_guard lock(mutex_);
    return lines_.empty() ? StatusLine{} : lines_.back();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<StatusLine> lines_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string RandomBytes(size_t n, uint32_t seed) {
  // The standard fixes mt19937's output, so the same n and seed give the same bytes in every run.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A sparse file of `size` bytes, holes apart from a few islands of data.
inline bool MakeSparseFile(const std::string& path, uint64_t size, bool withData = true) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (withData && size > 0) {
    // For 3,000,000 bytes the islands start at 0, 1,012,345, 1,500,001 and 2,930,000, the last one
    // reaching exactly the end. The start doubles as the seed, so islands differ from each other.
    for (uint64_t at : {uint64_t{0}, size / 3 + 12345, size / 2 + 1, size > 70000 ? size - 70000 : 0}) {
      std::string d = RandomBytes(static_cast<size_t>(std::min<uint64_t>(70000, size - at)), static_cast<uint32_t>(at));
      ok = ok && ::pwrite(fd, d.data(), d.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(d.size());
    }
  }
  ::close(fd);
  return ok;
}

inline bool SameContent(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), ba.size());
    fb.read(bb.data(), bb.size());
    // A short last read still reports its count and the read after it reports 0. Files of
    // different length part here; 0 on both sides means they ended together.
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0) return false;
  }
}
