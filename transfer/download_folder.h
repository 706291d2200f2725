#pragma once
#include <optional>
#include <string>
#include <string_view>

// The XDG download folder from the text of a user-dirs.dirs file. Only
// "$HOME/..." (or "$HOME" alone) and absolute paths are taken; anything that
// would need shell expansion is ignored. nullopt when no usable entry exists.
std::optional<std::string> ParseUserDirsDownload(std::string_view text, const std::string& home);

// Where received files go: the XDG download folder (or ~/Downloads) with the
// subfolder "Tandriel". Empty when no home folder is known. Nothing is made.
std::string DefaultDownloadPath();

// The same folder, both levels made when missing (by OpenFolderForWriting's
// rules). The result is returned even if making it failed or was refused.
std::string DefaultDownloadFolder();
