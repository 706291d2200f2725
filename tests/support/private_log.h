#pragma once
// The agent's log (and its temporary files) in a fresh folder of the test's
// own, for the test to read back; the environment is put back afterwards.
#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "support/temp_dir.h"

class PrivateLog {
 public:
  PrivateLog() {
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
      const char* old = getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(name, dir_.path().c_str(), 1);
    }
  }
  ~PrivateLog() {
    for (auto& [name, value] : saved_) value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  PrivateLog(const PrivateLog&) = delete;
  PrivateLog& operator=(const PrivateLog&) = delete;

  bool ok() const { return !dir_.path().empty(); }
  const std::string& path() const { return dir_.path(); }
  // All the log holds so far.
  std::string Text() const { return ReadBytes(LogFilePath()); }

 private:
  TempDir dir_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};
