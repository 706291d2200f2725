#pragma once
#include <string>

// The user's temporary folder ($TMPDIR, else /tmp), without a trailing '/'.
std::string TempFolder();
// Full path of the log file.
std::string LogFilePath();
// $XDG_CONFIG_HOME or ~/.config; empty when neither can be determined.
std::string ConfigHome();
// The user's home folder ($HOME, else the password database); may be empty.
std::string HomeFolder();
// $XDG_RUNTIME_DIR when it is a usable folder; empty otherwise.
std::string RuntimeFolder();
