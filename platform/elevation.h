#pragma once

// Where administrator prompts appear. Under X11 polkit's authentication
// dialogs are drawn on the display the agent captures and injects into, so
// there is no policy to change: the move succeeds without saving or logging
// anything, and there is never a setting to restore.
bool MoveUacPromptsToNormalDesktop();
void RestoreUacPromptSetting();
