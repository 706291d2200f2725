#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// Privilege levels of the processes behind windows. A process running as
// root is above a normal user's; one that cannot be read counts as higher
// still, so that doubt errs towards reporting a block.
constexpr uint32_t kLevelNone = 0;        // no process
constexpr uint32_t kLevelUser = 0x2000;   // ordinary user
constexpr uint32_t kLevelRoot = 0x3000;   // effective uid 0
constexpr uint32_t kLevelUnknown = 0x4000;

// What the agent needs to know about processes. The real table reads /proc;
// tests supply their own.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual int OwnPid() const = 0;
  virtual uint32_t OwnEffectiveUid() const = 0;
  // nullopt when the process does not exist or cannot be read.
  virtual std::optional<uint32_t> EffectiveUid(int pid) const = 0;
  // File name of the process's program; empty when unknown.
  virtual std::string ImageName(int pid) const = 0;
};

std::unique_ptr<ProcessTable> MakeSystemProcessTable();

// Level of a process: kLevelNone for pid 0 (or below), ownLevel for the
// agent itself, else from its effective uid, kLevelUnknown when unreadable.
uint32_t ProcessLevel(const ProcessTable& table, int pid, uint32_t ownLevel);

// For log lines: the program's file name, else "pid N".
std::string DescribeProcess(const ProcessTable& table, int pid);
