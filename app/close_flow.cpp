// Closing the main window, as the user does or the elevated copy's start
// asks: every running session and request ends, then the window goes.
#include "app/app.h"
#include "ui/main_window.h"

void App::CloseWindow() {
  if (state == AgentState::InSession) EndServerSessionByUser();
  if (InLanSession()) EndLanSession();
  if (state == AgentState::LanConsentPending) DenyLanConsent(false);
  SendSignal(EndMessage());
  StopSession();
  DropServerConnection();
  DropTestConnection();
  if (mainWindow) mainWindow->Destroy();
}
