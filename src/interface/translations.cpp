// Finds and installs qtbase_ru.qm. Paths pass between Qt and the file system as UTF-8
// text, so a program folder with Cyrillic letters works on Windows too.
#include "interface/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "common/paths.h"
#include "settings/config.h"

namespace kalvido::app {

std::vector<std::filesystem::path> translation_folders() {
    return {
        config::executable_dir() / "translations",
        common::path_from_utf8(QLibraryInfo::path(QLibraryInfo::TranslationsPath).toStdString())};
}

std::filesystem::path install_qt_translations(QCoreApplication* application) {
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    for (const std::filesystem::path& folder : translation_folders()) {
        auto* translator = new QTranslator(application);
        const QString dir = QString::fromStdString(common::path_to_utf8(folder));
        if (translator->load(russian, QStringLiteral("qtbase"), QStringLiteral("_"), dir) &&
            QCoreApplication::installTranslator(translator)) {
            return common::path_from_utf8(translator->filePath().toStdString());
        }
        delete translator;
    }
    return {};
}

}  // namespace kalvido::app
