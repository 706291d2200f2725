#pragma once
#include <string_view>

// Appends one time-stamped line to RavoRemoteAgent.log in the temporary
// folder. Callable from any thread; never throws. For rare events only:
// nothing on a per-frame or per-input path may call it.
void WriteLog(std::string_view text) noexcept;
