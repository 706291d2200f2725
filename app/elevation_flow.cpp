// Administrator access: asked of polkit for this process, never by running
// anything as root. Granted, the agent counts as elevated for the rest of
// its run: input may then reach windows of root's programs when the user
// allows administrator windows.
#include <memory>
#include <string>
#include <utility>

#include "app/admin_authorization.h"
#include "app/app.h"
#include "app/app_texts.h"
#include "input/input_injector.h"
#include "platform/log.h"
#include "ui/main_window.h"

void App::AskForAdministratorAccess() {
  if (elevationPending || elevated) return;
  elevationPending = true;
  // The window keeps working while polkit's agent asks for the password;
  // the answer comes back through the event loop.
  authorization = AdminAuthorization::Ask(options.systemBusAddress,
                                          [this](AdminAnswer answer) { OnAdministratorAnswer(std::move(answer)); });
}

void App::OnAdministratorAnswer(AdminAnswer answer) {
  elevationPending = false;
  // Safe inside its own callback: the question's state outlives the call.
  authorization.reset();
  if (!answer.granted) {
    if (!answer.detail.empty()) WriteLog("elevation: polkit: " + answer.detail);
    WriteLog("elevation declined or failed: " + std::to_string(answer.code));
    if (mainWindow) mainWindow->ShowLanMode(kAdminRefused, !config.lanOnly, config.lanOnly);
    return;
  }
  elevated = true;
  WriteLog("elevation: administrator access granted for this run");
  if (input) input->SetAgentElevated(true);
  ApplyPermissions();
  if (mainWindow) mainWindow->SetPerms(CurrentUiPerms());
}
