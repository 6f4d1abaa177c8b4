// Qt's own Russian texts for the standard dialogs, menus and buttons.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

class QCoreApplication;

namespace kalvido::app {

// Where "qtbase_ru.qm" is looked for, in this order: "translations" beside the executable
// (a portable copy), then Qt's own translations folder (the installed package's dependency).
std::vector<std::filesystem::path> translation_folders();

// Loads and installs Qt's Russian translations into the application. Returns the file that
// was loaded, or an empty path when none was found (the dialogs then stay in English).
std::filesystem::path install_qt_translations(QCoreApplication* application);

}  // namespace kalvido::app
