// Finds and installs qtbase_ru.qm.
#include "interface/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "settings/config.h"

namespace kalvido::app {

std::vector<std::filesystem::path> translation_folders() {
    return {
        config::executable_dir() / "translations",
        std::filesystem::path(QLibraryInfo::path(QLibraryInfo::TranslationsPath).toStdString())};
}

std::filesystem::path install_qt_translations(QCoreApplication* application) {
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    for (const std::filesystem::path& folder : translation_folders()) {
        auto* translator = new QTranslator(application);
        const QString dir = QString::fromStdString(folder.string());
        if (translator->load(russian, QStringLiteral("qtbase"), QStringLiteral("_"), dir) &&
            QCoreApplication::installTranslator(translator)) {
            return std::filesystem::path(translator->filePath().toStdString());
        }
        delete translator;
    }
    return {};
}

}  // namespace kalvido::app
