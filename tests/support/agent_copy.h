#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

// The agent saves options to agent.ini beside its executable, so tests run a
// copy in their own folder and the build's bin folder stays as it was.
// Returns the copy's path, or "" when the built binary is missing.
inline std::string PrivateAgentCopy(const std::string& folder) {
  namespace fs = std::filesystem;
  const char* dir = std::getenv("RAVO_BINARY_DIR");
  const fs::path built = fs::path(dir ? dir : ".") / "bin" / "RavoRemoteAgent";
  std::error_code ec;
  if (!fs::exists(built, ec)) return "";
  fs::create_directories(fs::path(folder) / "bin", ec);
  const fs::path copy = fs::path(folder) / "bin" / "RavoRemoteAgent";
  fs::copy_file(built, copy, fs::copy_options::overwrite_existing, ec);
  return ec ? "" : copy.string();
}
