#pragma once
// One time-stamped line on standard error (journald keeps it). Never give it
// a secret: no passwords, tokens, codes or connection passwords.
#include <string>
#include <string_view>

void ServerLog(const std::string& line);
// Outside text made safe for a log line: control characters replaced,
// cut to `max` bytes.
std::string LogSafe(std::string_view text, size_t max = 80);
