/*
 * Keeps at most one Qt translator installed: each call removes the previous one, sets the default
 * locale from the language id, and loads a qtbase Chinese catalogue from Qt's translations folder
 * when one is needed.
 */
#include "common/ui/qt/qt_translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <memory>

namespace kv::ui {
namespace {

// The function-local static owns the installed translator for the program's lifetime, so the next
// call can remove it.
std::unique_ptr<QTranslator>& Installed() {
    static std::unique_ptr<QTranslator> t;
    return t;
}

}  // namespace

bool UseQtTranslation(std::uint32_t languageId) {
    auto& installed = Installed();
    if (installed) {
        QCoreApplication::removeTranslator(installed.get());
        installed.reset();
    }
    QLocale locale(QLocale::English, QLocale::UnitedStates);
    if (languageId == 2052)
        locale = QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
    else if (languageId == 1028 || languageId == 3076)
        locale = QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan);
    QLocale::setDefault(locale);
    // English needs no catalogue, so any earlier translator simply stays removed.
    if (locale.language() == QLocale::English) return true;
    auto t = std::make_unique<QTranslator>();
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // qtbase_zh_CN / qtbase_zh_TW (the region decides between the two).
    const QString name = locale.territory() == QLocale::China ? QStringLiteral("qtbase_zh_CN")
                                                              : QStringLiteral("qtbase_zh_TW");
    // On a failed load no translator is installed, though the default locale has already changed.
    if (!t->load(name, folder)) return false;
    QCoreApplication::installTranslator(t.get());
    installed = std::move(t);
    return true;
}

}  // namespace kv::ui
