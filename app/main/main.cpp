#include <string>

#include "app/app.h"
#include "config/agent_config.h"
#include "platform/instance_lock.h"
#include "platform/log.h"
#include "platform/sysinfo.h"
#include "rtc/common.hpp"

int main(int argc, char** argv) {
  SetProcessCommandLine(argc, argv);

  // Admission: one agent per user session unless told otherwise.
  if (!CommandLineHas("--no-single-instance")) {
    if (SignalRunningInstance()) return 0;
    if (!AcquireSingleInstance()) {
      SignalRunningInstance();
      return 0;
    }
  }

  rtc::InitLogger(rtc::LogLevel::Warning, [](rtc::LogLevel, std::string message) { WriteLog("rtc: " + message); });
  WriteLog(std::string("agent start v0.2.0") + (IsProcessElevated() ? " (elevated)" : ""));

  int code;
  {
    App app;
    code = app.Run(argc, argv);
  }

  rtc::Cleanup();
  ReleaseSingleInstance();
  return code;
}
