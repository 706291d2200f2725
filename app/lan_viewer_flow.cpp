// The LAN viewer: the technician's side inside this program. Connecting is
// not part of this build; LanConnect only remembers the address for the
// form. lanViewerGeneration guards the viewer's posted events.
#include "app/app.h"

#include "app/app_texts.h"
#include "app/flow_common.h"
#include "ui/main_window.h"

void App::OpenLanViewer() {
  if (state != AgentState::Registered && state != AgentState::InSession) return;
  mainWindow->ShowLanViewer(lanViewerAddress, "", false, false);
}

void App::LanConnect(const std::string& address, const std::string&) { lanViewerAddress = app_flow::Trim(address); }

void App::LanDisconnect() {
  ++lanViewerGeneration;
  if (state == AgentState::Registered || state == AgentState::InSession)
    mainWindow->ShowLanViewer(lanViewerAddress, kLanViewerDisconnected, false, false);
}

void App::Back() {
  if (state == AgentState::InSession)
    mainWindow->ShowSession(technicianName, false, "");
  else if (state == AgentState::Registered)
    mainWindow->ShowRequestForm();
}
