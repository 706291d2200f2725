#pragma once

// Loads Qt's own Persian texts (the file dialogs' buttons, labels and
// messages) for the whole program. Call once after the QApplication exists;
// false when the translation files are not installed (Qt's English stays).
bool InstallQtTranslations();
