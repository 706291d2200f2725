#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/shell.h"

// The agent saves options to agent.ini beside its executable, so tests run a
// copy in their own folder and the build's bin folder stays as it was.
// Returns the copy's path, or "" when the built binary is missing.
inline std::string PrivateAgentCopy(const std::string& folder) {
  namespace fs = std::filesystem;
  const fs::path built = fs::path(EnvOr("RAVO_BINARY_DIR", ".")) / "bin" / "RavoRemoteAgent";
  std::error_code ec;
  if (!fs::exists(built, ec)) return "";
  fs::create_directories(fs::path(folder) / "bin", ec);
  const fs::path copy = fs::path(folder) / "bin" / "RavoRemoteAgent";
  // A hard link where the folders share a file system: the binary with its
  // debug information is large, and a link still runs from the test's folder.
  fs::remove(copy, ec);
  fs::create_hard_link(built, copy, ec);
  if (ec) fs::copy_file(built, copy, fs::copy_options::overwrite_existing, ec);
  return ec ? "" : copy.string();
}

// The folders the agent wants under `home`: its settings folder and a
// runtime folder of its own (the log goes there).
inline void MakeAgentHome(const std::string& home) {
  namespace fs = std::filesystem;
  fs::create_directories(home + "/config/RavoRemote");
  fs::create_directories(home + "/run");
  fs::permissions(home + "/run", fs::perms::owner_all);
}

// `env ... AGENT --no-single-instance` after `prefix` (e.g. ip netns exec
// NAME): the agent on `display` with its settings, runtime folder and
// temporary files under `home`. In the sanitizer build its leak check skips
// the toolkit's process-lifetime bus connection.
inline std::vector<std::string> AgentCommand(const std::vector<std::string>& prefix, const std::string& agent,
                                             const std::string& home, const std::string& display) {
  std::string lsan = EnvOr("LSAN_OPTIONS");
  lsan += std::string(lsan.empty() ? "" : ":") + "suppressions=" + TestSourceDir() + "/tests/e2e/lsan.supp";
  std::vector<std::string> args = prefix;
  args.insert(args.end(), {"env", "DISPLAY=" + display, "HOME=" + home, "LSAN_OPTIONS=" + lsan,
                           "XDG_CONFIG_HOME=" + home + "/config", "XDG_RUNTIME_DIR=" + home + "/run",
                           "TMPDIR=" + home, "QT_QPA_PLATFORM=xcb", agent, "--no-single-instance"});
  return args;
}
