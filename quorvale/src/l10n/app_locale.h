#pragma once
// Which language the application speaks. Everything on screen (the application's screens, the
// messenger's pages and the root's snack bars and dialogs) and the language the server is told
// follow one rule, `appScopeLocale`, so a German or a C system never shows two languages side by
// side. `activeAppLocale` is only for holders made before any window exists (the tray, the
// desktop notifications). A locale without a language (C, POSIX) counts as English in both.
#include <memory>

#include <QLocale>
#include <QString>
#include <QStringList>

#include "l10n/quorvale_l10n.h"
#include "settings/locale_controller.h"

namespace quorvale {

// "en" or "ru": the chosen language; under "system", English for an English system locale
// (legacy codes mapped) or one without a language (C, POSIX), Russian for every other.
QString activeAppLocale(LocalePreference preference, const QLocale& systemLocale = QLocale::system());

// The language on screen and of the messenger session: the chosen one; under "system", the
// first of the system's preferred languages that is English or Russian, English when none is.
QString appScopeLocale(LocalePreference preference,
                       const QStringList& systemUiLanguages = QLocale::system().uiLanguages());

// The table of the texts shown on screen, from `appScopeLocale`.
std::shared_ptr<const QuorvaleL10n> loadScreenStrings(
    LocalePreference preference,
    const QStringList& systemUiLanguages = QLocale::system().uiLanguages());

// The table for start-up holders, loaded at once from `activeAppLocale`.
std::shared_ptr<const QuorvaleL10n> loadStartupStrings(LocalePreference preference,
                                                       const QLocale& systemLocale = QLocale::system());

}  // namespace quorvale
