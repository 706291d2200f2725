#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "app/app.h"
#include "config/agent_config.h"
#include "platform/instance_lock.h"
#include "platform/log.h"
#include "platform/sysinfo.h"
#include "platform/termination.h"
#include "platform/version.h"
#include "platform/x11_display.h"
#include "rtc/common.hpp"

int main(int argc, char** argv) {
  SetProcessCommandLine(argc, argv);

  // Admission: one agent per user session unless told otherwise.
  const bool unlocked = CommandLineHas("--no-single-instance");
  if (!unlocked) {
    if (SignalRunningInstance()) return 0;
    if (!AcquireSingleInstance()) {
      SignalRunningInstance();
      return 0;
    }
  }

  // From here on a SIGTERM or SIGINT waits in the pipe for the event loop,
  // which then closes the agent cleanly, however early it came.
  InstallTerminationPipe();
  rtc::InitLogger(rtc::LogLevel::Warning, [](rtc::LogLevel, std::string message) { WriteLog("rtc: " + message); });
  WriteLog(std::string("agent start v") + kProgramVersion + (IsProcessElevated() ? " (elevated)" : ""));

  // Without a display Qt would abort; say why and leave as a window failure.
  if (!WindowSystemAvailable()) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "RavoRemoteAgent: cannot open the X display \"%s\"; the agent needs an X11 session.\n",
                 display ? display : "");
    WriteLog("agent: no X display");
    ReleaseSingleInstance();
    return 1;
  }

  int code;
  {
    AppOptions options;
    options.listenForActivation = !unlocked;
    App app(std::move(options));
    code = app.Run(argc, argv);
  }

  rtc::Cleanup();
  ReleaseSingleInstance();
  return code;
}
