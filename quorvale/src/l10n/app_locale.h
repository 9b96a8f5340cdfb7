#pragma once
// Which language the application speaks. Two rules, kept apart on purpose: start-up texts (the
// tray, notifications, the messenger runtime) follow `activeAppLocale`, while the screens
// follow the toolkit-style match of the system's preferred languages. A German system thus
// gets English screens but Russian tray texts.
#include <memory>

#include <QLocale>
#include <QString>
#include <QStringList>

#include "l10n/quorvale_l10n.h"
#include "settings/locale_controller.h"

namespace quorvale {

// "en" or "ru": the chosen language; under "system", English only for an English system
// locale (legacy codes mapped) and Russian for every other.
QString activeAppLocale(LocalePreference preference, const QLocale& systemLocale = QLocale::system());

// The screens' language: the chosen one; under "system", the first of the system's preferred
// languages that is English or Russian, English when none is.
QString appScopeLocale(LocalePreference preference,
                       const QStringList& systemUiLanguages = QLocale::system().uiLanguages());

// The table for start-up holders, loaded at once from `activeAppLocale`.
std::shared_ptr<const QuorvaleL10n> loadStartupStrings(LocalePreference preference,
                                                       const QLocale& systemLocale = QLocale::system());

}  // namespace quorvale
