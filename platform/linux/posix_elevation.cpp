#include "platform/elevation.h"

bool MoveUacPromptsToNormalDesktop() { return true; }

void RestoreUacPromptSetting() {}
