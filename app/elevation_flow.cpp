// The elevated relaunch: when administrator access is asked for without
// root, a copy is started through the authenticating program and takes the
// single instance over; this process closes once the copy runs.
#include <memory>
#include <string>
#include <utility>

#include "app/app.h"
#include "app/app_texts.h"
#include "app/relaunch_arguments.h"
#include "app/ui_dispatch.h"
#include "platform/elevation.h"
#include "platform/instance_lock.h"
#include "platform/log.h"
#include "ui/main_window.h"

std::vector<std::string> RelaunchArguments(const AgentConfig& config) {
  std::vector<std::string> args;
  if (IsValidClinicId(config.clinicId)) {
    args.insert(args.end(), {"--clinic-id", config.clinicId});
    if (!config.clinicName.empty()) args.insert(args.end(), {"--clinic-name", config.clinicName});
  }
  if (!config.userName.empty()) args.insert(args.end(), {"--user-name", config.userName});
  if (!config.serverUrl.empty()) args.insert(args.end(), {"--server", config.serverUrl});
  if (config.lanOnly) args.push_back("--lan");
  args.insert(args.end(), {"--lan-port", std::to_string(config.lanPort), "--elevated-attempt"});
  return args;
}

void App::RelaunchElevated() {
  if (elevationPending) return;
  const std::string program = options.relaunchProgram ? *options.relaunchProgram : ExecutablePath();
  if (program.empty()) {
    OnElevationOutcome(false, -1);
    return;
  }
  // The copy must find neither our lock nor our activation socket, or it
  // would hand itself back to us and quit.
  const bool holdsLock = options.listenForActivation;
  if (holdsLock) {
    StopActivationListener();
    ReleaseSingleInstance();
  }
  elevationPending = true;
  const int g = ++elevationGeneration;
  int status = 0;
  const std::string command = options.elevateCommand ? *options.elevateCommand : ElevationCommand();
  bool running = StartElevatedCopy(
      command, program, SessionEnvironment(), RelaunchArguments(config),
      // The watcher thread may outlive this App: it holds only a poster.
      [post = Poster(), g](ElevationOutcome outcome) {
        post([g, outcome](App& app) {
          if (g == app.elevationGeneration) app.OnElevationOutcome(outcome.started, outcome.status);
        });
      },
      status);
  if (!running) OnElevationOutcome(false, status);
}

void App::OnElevationOutcome(bool startedCopy, int status) {
  elevationPending = false;
  ++elevationGeneration;
  if (startedCopy) {
    WriteLog("elevation: the elevated copy took over");
    CloseWindow();
    return;
  }
  WriteLog("elevation declined or failed: " + std::to_string(status));
  if (options.listenForActivation) {
    AcquireSingleInstance();
    if (started) StartActivationListener();
  }
  if (mainWindow) mainWindow->ShowLanMode(kAdminRefused, !config.lanOnly, config.lanOnly);
}
