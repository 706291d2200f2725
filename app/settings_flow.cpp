// The settings page: saving, the test connection, changing the clinic.
#include "app/app.h"

#include "app/app_texts.h"
#include "app/flow_common.h"
#include "app/ui_dispatch.h"
#include "signaling/signal_client.h"
#include "ui/main_window.h"

using app_flow::Trim;

void App::OpenSettings() {
  mainWindow->ShowSettings(UiSettings{config.serverAddress, config.serverPort, config.caFile},
                           !config.clinicIdFromCommandLine, "");
}

std::string App::BuildSettingsCopy(const UiSettings& s, AgentConfig& copy) const {
  copy = config;
  copy.serverAddress = Trim(s.serverAddress);
  copy.serverPort = Trim(s.port);
  copy.caFile = Trim(s.caFile);
  copy.serverUrl.clear();
  return copy.Validate(configPaths.moduleDir);
}

void App::SaveSettings(const UiSettings& s) {
  AgentConfig copy;
  std::string error = BuildSettingsCopy(s, copy);
  if (!error.empty()) {
    mainWindow->SetSettingsMessage(false, error);
    return;
  }
  const bool changed = copy.wsUrl != config.wsUrl || copy.caPem != config.caPem;
  config = std::move(copy);
  config.SaveServer(configPaths);
  mainWindow->LeaveSettings();
  if (state != AgentState::Identity &&
      (changed || state == AgentState::Ended || state == AgentState::Connecting))
    Connect();
}

void App::DropTestConnection() {
  ++testGeneration;
  if (testSignal) testSignal->Close();
  testSignal.reset();
}

void App::TestSettings(const UiSettings& s) {
  AgentConfig copy;
  std::string error = BuildSettingsCopy(s, copy);
  if (!error.empty()) {
    mainWindow->SetSettingsMessage(false, error);
    return;
  }
  DropTestConnection();
  mainWindow->SetSettingsMessage(true, kTestingPrefix + copy.baseUrl + " \u2026");

  const int g = testGeneration;
  const UiPoster post = Poster();
  SignalCallbacks cb;
  cb.onOpen = [post, g] {
    post([g](App& app) {
      if (g == app.testGeneration) app.FinishTest(true, kTestOk);
    });
  };
  cb.onClosed = [post, g](const std::string& reason) {
    post([g, reason](App& app) {
      if (g == app.testGeneration) app.FinishTest(false, kTestFailedPrefix + reason);
    });
  };
  testSignal = std::make_unique<SignalClient>(std::move(cb));
  testSignal->Connect(copy);
}

void App::FinishTest(bool ok, const std::string& text) {
  DropTestConnection();
  mainWindow->SetSettingsMessage(ok, text);
}

void App::ChangeClinic() {
  AbandonServer();
  state = AgentState::Identity;
  mainWindow->SetServerStatus(kServerDisconnected);
  mainWindow->LeaveSettings();
  if (config.clinicId == kUnknownClinicId)
    mainWindow->ShowClinicSetup("", "", "");
  else
    mainWindow->ShowClinicSetup(config.clinicId, config.clinicName, "");
}
