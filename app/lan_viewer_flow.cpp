// The LAN viewer: the technician's side inside this program. The page of
// the main window starts and ends it; the viewer reports progress and its
// one finish through callbacks that carry the generation it was made in, so
// a viewer the App has already removed changes nothing.
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/app_texts.h"
#include "app/flow_common.h"
#include "app/ui_dispatch.h"
#include "lan/lan_viewer.h"
#include "lan/lan_viewer_window.h"
#include "lan/viewer_texts.h"
#include "platform/sysinfo.h"
#include "signaling/signal_messages.h"
#include "ui/clipboard.h"
#include "ui/main_window.h"
#include "ui/shell_dialogs.h"

bool App::LanViewerAllowed() const {
  // With a server only once registered; in LAN-only mode whenever ready.
  return state == AgentState::Registered || state == AgentState::InSession ||
         (config.lanOnly && state == AgentState::Ended);
}

void App::OpenLanViewer() {
  if (!LanViewerAllowed()) return;
  if (lanViewer)
    mainWindow->ShowLanViewer(lanViewerAddress,
                              kLanViewerConnectedPrefix + lanViewer->Target() + kLanViewerConnectedSuffix, false, true);
  else
    mainWindow->ShowLanViewer(lanViewerAddress, "", false, false);
}

void App::LanConnect(const std::string& address, const std::string& password) {
  if (!LanViewerAllowed() || lanViewer) return;
  lanViewerAddress = app_flow::Trim(address);
  const std::optional<LanAddress> target =
      ParseLanAddress(lanViewerAddress, config.lanPort >= 1 ? config.lanPort : 47800);
  if (!target) {
    mainWindow->SetLanViewerStatus(viewer_text::kBadAddress, true, false);
    return;
  }
  const unsigned g = ++lanViewerGeneration;
  auto onLanPage = [this] { return mainWindow && mainWindow->CurrentView() == kViewLanViewer; };
  auto status = [this, g, onLanPage](const std::string& text) {
    if (g == lanViewerGeneration && onLanPage()) mainWindow->SetLanViewerStatus(text, false, true);
  };
  const bool usedPassword = !app_flow::Trim(password).empty();
  auto finish = [post = Poster(), g, usedPassword](const std::string& text, bool isError) {
    post([g, usedPassword, text, isError](App& app) { app.OnLanViewerFinished(g, usedPassword, text, isError); });
  };
  LanViewerOptions o;
  o.iceBindAddress = options.iceBindAddress;
  o.downloadFolder = options.viewerDownloadFolder;
  o.revealFile = options.revealFile ? options.revealFile : [](const std::string& path) { RevealInExplorer(path); };
  if (clipboard) {
    o.readClipboard = [this] { return clipboard->ReadText(); };
    o.writeClipboard = [this](const std::string& text) { WriteReceivedClip(text); };
  }
  o.makeWindow = [](LanViewer& viewer) -> std::unique_ptr<ViewerSurface> {
    return std::make_unique<LanViewerWindow>(viewer);
  };
  lanViewer = std::make_unique<LanViewer>(PostUiTask, status, finish, std::move(o));
  mainWindow->SetLanViewerStatus(viewer_text::kConnectingPrefix + target->host + viewer_text::kConnectingSuffix,
                                 false, true);
  nlohmann::json hello = {{"type", "lan-hello"},
                          {"machine", ComputerName()},
                          {"user", WindowsUserName()},
                          {"technician", state == AgentState::InSession ? technicianName : std::string()},
                          {"agentVersion", kAgentVersion},
                          {"password", app_flow::Trim(password)}};
  lanViewer->Connect(target->host, target->port, hello);
  // Local clipboard changes go to the remote computer (SendClip applies the
  // keyboard permission and drops repeats).
  lanViewerSendClip = [this](const std::string& text) {
    if (lanViewer) lanViewer->SendClip(text);
  };
}

void App::OnLanViewerFinished(unsigned g, bool usedPassword, const std::string& text, bool isError) {
  if (g != lanViewerGeneration) return;
  ++lanViewerGeneration;
  lanViewer.reset();
  lanViewerSendClip = nullptr;
  if (LanViewerAllowed() && mainWindow && mainWindow->CurrentView() == kViewLanViewer) {
    // The password was spent (or wrong): it is not offered again.
    if (usedPassword) mainWindow->ClearLanViewerPassword();
    mainWindow->SetLanViewerStatus(text, isError, false);
    BringToFront();
  }
}

void App::LanDisconnect() {
  const bool hadViewer = lanViewer != nullptr;
  RemoveLanViewer();
  if (!LanViewerAllowed()) return;
  if (hadViewer) mainWindow->ClearLanViewerPassword();
  mainWindow->ShowLanViewer(lanViewerAddress, kLanViewerDisconnected, false, false);
}

void App::Back() {
  if (state == AgentState::InSession)
    mainWindow->ShowSession(technicianName, false, "");
  else if (state == AgentState::Registered)
    mainWindow->ShowRequestForm();
  else if (config.lanOnly && state == AgentState::Ended)
    ShowLanReady("");
}
