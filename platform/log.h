#pragma once
#include <string_view>

// Appends one time-stamped line to RavoRemoteAgent.log in the user's
// private state folder (StateFolder). Control characters, line and
// direction marks and malformed bytes in `text` are written as \xNN or
// \uNNNN, so a line is always one line. Callable from any thread; never
// throws. For rare events only: nothing on a per-frame or per-input path
// may call it.
void WriteLog(std::string_view text) noexcept;
