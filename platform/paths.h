#pragma once
#include <string>

// The user's temporary folder ($TMPDIR, else /tmp), without a trailing '/'.
std::string TempFolder();
// A per-user folder that only this user can change, for the log and small
// state files: $XDG_RUNTIME_DIR, else $XDG_STATE_HOME, else ~/.cache, else
// RavoRemote-<uid> in the temporary folder; each used only when it is a
// real folder of ours that group and others cannot write. Empty when none
// qualifies.
std::string StateFolder();
// Full path of the log file; empty when there is no private folder.
std::string LogFilePath();
// $XDG_CONFIG_HOME or ~/.config; empty when neither can be determined.
std::string ConfigHome();
// The user's home folder ($HOME, else the password database); may be empty.
std::string HomeFolder();
// $XDG_RUNTIME_DIR when it is a usable folder; empty otherwise.
std::string RuntimeFolder();
