#pragma once
// Shell helpers that need the windowing toolkit.
#include <string>
#include <vector>

class QWidget;

// The open-file dialog for one or more existing files; full paths in the
// order given, empty when cancelled.
std::vector<std::string> ChooseFilesToOpen(QWidget* owner, const std::string& title);

// Opens a file manager window on the file's folder with the file selected.
// Falls back to opening the folder; does nothing for a path that does not
// name an existing file.
void RevealInExplorer(const std::string& path);
