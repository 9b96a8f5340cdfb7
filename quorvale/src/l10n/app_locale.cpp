/*
 * Turns the language preference into a language code, and that code into a table of texts. An
 * explicit choice settles both resolvers at once. Under the system setting they differ: one judges
 * a single locale, the other walks the ordered list of preferred languages. Each loader passes one
 * resolver's code to the table lookup.
 */
#include "l10n/app_locale.h"

namespace quorvale {

using kiv::messenger::supportedLanguage;
using kiv::messenger::UiLanguage;

QString localePreferenceId(LocalePreference preference) {
  switch (preference) {
    case LocalePreference::russian: return QStringLiteral("ru");
    case LocalePreference::english: return QStringLiteral("en");
    case LocalePreference::system: break;
  }
  return QStringLiteral("system");
}

// Null leaves the choice to the system, so the id "system" is never taken for a language code.
std::optional<QString> localePreferenceLanguage(LocalePreference preference) {
  if (preference == LocalePreference::system) return std::nullopt;
  return localePreferenceId(preference);
}

QString activeAppLocale(LocalePreference preference, const QLocale& systemLocale) {
  if (auto language = localePreferenceLanguage(preference)) return *language;
  // A locale without a language (C, POSIX: a bare server or container) is no call for Russian.
  if (kiv::messenger::canonicalLanguageCode(systemLocale).isEmpty()) return QStringLiteral("en");
  // An unsupported language yields null, which does not equal en, so de_DE gives "ru" here.
  return supportedLanguage(systemLocale) == UiLanguage::en ? QStringLiteral("en")
                                                           : QStringLiteral("ru");
}

QString appScopeLocale(LocalePreference preference, const QStringList& systemUiLanguages) {
  if (auto language = localePreferenceLanguage(preference)) return *language;
  // The first match wins: de, ru, en gives "ru". An empty list falls through to English.
  for (const auto& tag : systemUiLanguages) {
    if (const auto language = supportedLanguage(QLocale(tag))) {
      return kiv::messenger::languageName(*language);
    }
  }
  return QStringLiteral("en");
}

std::shared_ptr<const QuorvaleL10n> loadScreenStrings(LocalePreference preference,
                                                      const QStringList& systemUiLanguages) {
  return lookupQuorvaleL10n(QLocale(appScopeLocale(preference, systemUiLanguages)));
}

std::shared_ptr<const QuorvaleL10n> loadStartupStrings(LocalePreference preference,
                                                       const QLocale& systemLocale) {
  return lookupQuorvaleL10n(QLocale(activeAppLocale(preference, systemLocale)));
}

}  // namespace quorvale
