#include "platform/window_level.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string_view>

namespace {

std::string ProcPath(int pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// The effective uid from the "Uid:" line of /proc/<pid>/status (real,
// effective, saved, filesystem).
std::optional<uint32_t> ReadEffectiveUid(int pid) {
  std::ifstream in(ProcPath(pid, "status"));
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    uint64_t real = 0, effective = 0;
    if (!(fields >> real >> effective) || effective > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(effective);
  }
  return std::nullopt;
}

std::string ReadImageName(int pid) {
  char buf[4096];
  ssize_t n = readlink(ProcPath(pid, "exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string_view path(buf, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted)
      path.remove_suffix(kDeleted.size());
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!name.empty()) return std::string(name);
  }
  // Another user's program path is private; its short name is not.
  std::ifstream in(ProcPath(pid, "comm"));
  std::string comm;
  if (in && std::getline(in, comm)) return comm;
  return {};
}

class SystemProcessTable final : public ProcessTable {
 public:
  int OwnPid() const override { return static_cast<int>(getpid()); }
  uint32_t OwnEffectiveUid() const override { return static_cast<uint32_t>(geteuid()); }
  std::optional<uint32_t> EffectiveUid(int pid) const override {
    if (pid <= 0) return std::nullopt;
    return ReadEffectiveUid(pid);
  }
  std::string ImageName(int pid) const override {
    if (pid <= 0) return {};
    return ReadImageName(pid);
  }
};

}  // namespace

std::unique_ptr<ProcessTable> MakeSystemProcessTable() {
  return std::make_unique<SystemProcessTable>();
}

uint32_t ProcessLevel(const ProcessTable& table, int pid, uint32_t ownLevel) {
  if (pid <= 0) return kLevelNone;
  if (pid == table.OwnPid()) return ownLevel;
  std::optional<uint32_t> euid = table.EffectiveUid(pid);
  if (!euid) return kLevelUnknown;
  return *euid == 0 ? kLevelRoot : kLevelUser;
}

std::string DescribeProcess(const ProcessTable& table, int pid) {
  std::string name = pid > 0 ? table.ImageName(pid) : std::string();
  if (!name.empty()) return name;
  return "pid " + std::to_string(pid);
}
