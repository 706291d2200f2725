// The user's permissions: what the server and the technician are told, how
// a change is taken, and how they reach the running parts.
#include "app/app.h"

#include "app/peer_session_host.h"
#include "input/input_injector.h"
#include "ui/main_window.h"

void App::ChangePermissions(UiPerms perms) {
  if (state == AgentState::ConsentPending || state == AgentState::InSession ||
      state == AgentState::LanConsentPending || state == AgentState::InLanSession) {
    mainWindow->SetPerms(CurrentUiPerms());
    return;
  }
  config.allowMouse = perms.mouse;
  config.allowKeyboard = perms.keyboard;
  if (!perms.admin || elevated) {
    config.runAsAdmin = perms.admin;
    config.SavePermissions(configPaths);
  } else {
    // Saved first: granted, it applies at once.
    config.runAsAdmin = true;
    config.SavePermissions(configPaths);
    AskForAdministratorAccess();
  }
  ApplyPermissions();
  mainWindow->SetPerms(CurrentUiPerms());
}
