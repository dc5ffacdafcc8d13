/*
 * Loads Qt's Italian texts from the directory where Qt keeps its translations and installs them on
 * the application, whose object owns the translator.
 */
#include "dezazo-rurodir/src/app/qt_italian.hpp"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace pomeli {

bool install_qt_italian(QCoreApplication& app) {
    auto* translator = new QTranslator(&app);
    if (!translator->load(QLocale(QLocale::Italian, QLocale::Italy), QStringLiteral("qtbase"),
                          QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator)) {
        // Deleted here because the parent would otherwise keep it until the application ends.
        delete translator;
        return false;
    }
    return true;
}

} // namespace pomeli
