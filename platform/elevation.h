#pragma once
#include <functional>
#include <string>
#include <vector>

// Starting an elevated copy of the agent, and the copy's side of the
// hand-over. The authenticating program (pkexec) runs `env`, which puts back
// the few variables the copy needs for this X session, and `env` runs the
// agent. No shell is involved: every argument stays one argument.

// $RAVO_ELEVATE_COMMAND when set, else the build's choice (pkexec).
std::string ElevationCommand();

// NAME=VALUE for each session variable that is set here and that the copy
// needs (display, X authority, the user's folders, language).
std::vector<std::string> SessionEnvironment();

struct ElevationOutcome {
  // The copy holds the instance lock and runs.
  bool started = false;
  // Otherwise the authenticating program's exit status (126: dismissed,
  // 127: not authorised or not found), 128 + the signal, or -1.
  int status = -1;
};

// Starts `command /usr/bin/env <environment> <program> <arguments>` and
// waits on a thread of its own; `done` runs once on that thread. False (and
// `done` never runs) when the program could not be started at all; `status`
// then holds 127.
bool StartElevatedCopy(const std::string& command, const std::string& program,
                       const std::vector<std::string>& environment, const std::vector<std::string>& arguments,
                       std::function<void(ElevationOutcome)> done, int& status);

// The copy's side: tells the process that started it (through standard
// output, which the authenticating program keeps) that it took over, then
// points standard output at /dev/null so later writes cannot fail.
void ReportElevatedStart();

// Full path of the running executable; empty when it cannot be read.
std::string ExecutablePath();

// Where administrator prompts appear. Under X11 the authentication dialogs
// are drawn on the display the agent captures and injects into, so there is
// no policy to change: the move succeeds without saving or logging anything,
// and there is never a setting to restore.
bool MoveUacPromptsToNormalDesktop();
void RestoreUacPromptSetting();
