#pragma once
// Small process-environment helpers for tests: quiet shell commands,
// environment values, the source tree.
#include <cstdlib>
#include <string>

// Runs `cmd` through the shell with its output discarded; true on exit 0.
inline bool RunQuiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The value of an environment variable, or `fallback` when it is unset.
inline std::string EnvOr(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// The source tree (ctest sets RAVO_SOURCE_DIR), "." when unset.
inline std::string TestSourceDir() { return EnvOr("RAVO_SOURCE_DIR", "."); }
