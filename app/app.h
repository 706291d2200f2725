#pragma once
#include <memory>

#include "config/agent_config.h"

class QApplication;
class QSocketNotifier;
class UiDispatcher;

// The one application object. Lives on the UI thread and owns the
// configuration, every window, every network client and the support flow.
// Other threads reach it only through PostUiTask.
class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the program until its main window closes or SIGINT/SIGTERM arrives.
  // Returns the process exit code (1 when the main window cannot be made).
  int Run(int& argc, char** argv);

  // The same path as closing the main window.
  void RequestClose();

 private:
  void StartActivationListener();
  void StopActivationListener();
  void BringToFront();

  AgentConfig config;
  bool elevated = false;

  std::unique_ptr<UiDispatcher> dispatcher;
  std::unique_ptr<QSocketNotifier> terminationNotifier;
  std::unique_ptr<QSocketNotifier> activationNotifier;
  int activationFd = -1;
};
