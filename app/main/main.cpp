#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "config/agent_config.h"
#include "config/build_settings.h"
#include "config/command_line.h"
#include "config/settings_lock.h"
#include "platform/instance_lock.h"
#include "platform/log.h"
#include "platform/sysinfo.h"
#include "platform/termination.h"
#include "platform/version.h"
#include "platform/x11_display.h"
#include "rtc/common.hpp"

int main(int argc, char** argv) {
  SetProcessCommandLine(argc, argv);

  // The command line is checked before anything else happens: a mistyped
  // option must not start an agent that then ignores it.
  const CommandLineCheck check = CheckCommandLine(std::vector<std::string>(argv, argv + argc));
  switch (check.action) {
    case CommandLineCheck::Action::Help:
      std::fputs(CommandLineHelp().c_str(), stdout);
      return 0;
    case CommandLineCheck::Action::Version:
      std::fputs(VersionText().c_str(), stdout);
      return 0;
    case CommandLineCheck::Action::Refuse:
      std::fprintf(stderr, "RavoRemoteAgent: %s\nTry \"RavoRemoteAgent --help\" for the options.\n",
                   check.error.c_str());
      return 2;
    case CommandLineCheck::Action::Run:
      break;
  }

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

  AppOptions options;
  options.listenForActivation = !unlocked;
  // A development build without a provisioned code would keep its settings
  // locked for good; it makes a code for this run and says which.
  if (kDevelopmentBuild && !ReadProgramSettingsLockProvision()) {
    if (auto dev = MakeDevelopmentSettingsCode()) {
      std::printf("RavoRemoteAgent: development build; the settings code of this run is %s\n", dev->code.c_str());
      std::fflush(stdout);
      WriteLog("settings: development build, code of this run " + dev->code);
      options.verifySettingsCode = [p = dev->provision](const std::string& code) {
        return VerifySettingsCode(p.prefix, p.digest, code);
      };
    }
  }

  int code;
  {
    App app(std::move(options));
    code = app.Run(argc, argv);
  }

  rtc::Cleanup();
  ReleaseSingleInstance();
  return code;
}
