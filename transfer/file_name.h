#pragma once
#include <optional>
#include <string>
#include <string_view>

// Turns a peer-supplied file name (UTF-8, possibly with a path) into a safe
// single file name: no directory part, no control characters, no
// direction marks or invisible characters that disguise a name, no
// characters that other systems reject, no reserved device name, at most 150 UTF-16 units and short enough
// in bytes that " (999)" and ".part" still fit a Linux file name.
// Invalid UTF-8 becomes U+FFFD so the result is always valid UTF-8.
std::string SanitizeFileName(std::string_view name);

// First of "name", "base (2).ext" ... "base (999).ext" in `folder` for which
// neither the path nor the path with ".part" exists; nullopt when all are taken.
std::optional<std::string> UniqueFilePath(const std::string& folder, const std::string& name);

// The same, relative to an open folder: the first free file name.
std::optional<std::string> UniqueFileName(int folder, const std::string& name);

// Last component after the final '/'.
std::string LastPathComponent(std::string_view path);
