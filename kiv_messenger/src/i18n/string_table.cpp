/*
 * Matches a locale to one of the two UI languages, chooses the plural form for a count and fills
 * named placeholders. A count goes from selectPlural through pluralCategory to ICU's rules, unless
 * an explicit form for 0 or 1 settles it first. Filling is a separate step that knows nothing of
 * plurals, and catalogueProblems checks catalogue data and returns readable lines. The only
 * lasting state is the ICU rules and the placeholder pattern, built on first use.
 */
#include "i18n/string_table.h"

#include <set>
#include <string>

#include <QRegularExpression>

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

namespace kiv::messenger {

namespace {

// Both rule sets are built on the first call and live until the program ends, so the returned
// reference stays valid. A throw leaves the static unset, and the next call tries again.
const icu::PluralRules& rulesFor(UiLanguage language) {
  auto make = [](const char* code) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(icu::Locale(code), status));
    if (U_FAILURE(status) || !rules) throw std::runtime_error("ICU plural rules unavailable");
    return rules;
  };
  static const auto en = make("en");
  static const auto ru = make("ru");
  return language == UiLanguage::ru ? *ru : *en;
}

// Names come without braces or repeats: "{user} and {user}" gives one entry, while "{1st}" gives
// none because a name cannot start with a digit.
std::set<QString> placeholdersIn(const QString& text) {
  static const QRegularExpression kPlaceholder(QStringLiteral("\\{([A-Za-z_][A-Za-z0-9_]*)\\}"));
  std::set<QString> names;
  for (auto it = kPlaceholder.globalMatch(text); it.hasNext();) names.insert(it.next().captured(1));
  return names;
}

}  // namespace

QString languageName(UiLanguage language) {
  return language == UiLanguage::ru ? QStringLiteral("ru") : QStringLiteral("en");
}

QString canonicalLanguageCode(const QLocale& locale) {
  if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage) return {};
  return QLocale::languageToCode(locale.language());
}

std::optional<UiLanguage> supportedLanguage(const QLocale& locale) {
  const QString code = canonicalLanguageCode(locale);
  if (code == u"en") return UiLanguage::en;
  if (code == u"ru") return UiLanguage::ru;
  return std::nullopt;
}

std::string unsupportedLocaleText(const char* delegate, const QLocale& locale) {
  return std::string(delegate) + " does not support the locale \"" +
         locale.name().toStdString() + "\"; only en and ru are supported";
}

QString pluralCategory(UiLanguage language, std::int64_t count) {
  const icu::UnicodeString keyword = rulesFor(language).select(static_cast<double>(count));
  std::string utf8;
  keyword.toUTF8String(utf8);
  return QString::fromStdString(utf8);
}

QString selectPlural(UiLanguage language, std::int64_t count, const PluralForms& forms) {
  const char16_t* chosen = nullptr;
  // For ru and 21 neither shortcut applies: the category is "one", so forms.one is taken and
  // exactlyOne is not. A null form ends up at other.
  if (count == 0 && forms.zero) chosen = forms.zero;
  if (!chosen && count == 1) chosen = forms.exactlyOne ? forms.exactlyOne : forms.one;
  if (!chosen) {
    const QString category = pluralCategory(language, count);
    if (category == u"one") chosen = forms.one;
    else if (category == u"few") chosen = forms.few;
    else if (category == u"many") chosen = forms.many;
    else if (category == u"zero") chosen = forms.zero;
  }
  if (!chosen) chosen = forms.other;
  return QString::fromUtf16(chosen).replace(u'#', QString::number(count));
}

QString fillPlaceholders(QString text,
                         std::initializer_list<std::pair<QStringView, QString>> values) {
  // Pairs are applied in turn to the same text, so their order matters when a value itself
  // contains a later {name}.
  for (const auto& [name, value] : values) {
    text.replace(QLatin1Char('{') + name.toString() + QLatin1Char('}'), value);
  }
  return text;
}

QStringList catalogueProblems(const std::vector<CatalogueEntry>& entries) {
  QStringList problems;
  for (const auto& entry : entries) {
    std::map<QString, std::set<QString>> placeholders;
    for (const auto* language : {u"en", u"ru"}) {
      const auto it = entry.texts.find(QString::fromUtf16(language));
      if (it == entry.texts.end() || it->second.empty()) {
        problems << entry.key + QStringLiteral(": no ") + QString::fromUtf16(language) +
                        QStringLiteral(" text");
        continue;
      }
      auto& names = placeholders[it->first];
      bool cyrillic = false;
      for (const auto& [form, text] : it->second) {
        const auto inForm = placeholdersIn(text);
        // Names are merged over a language's forms, so one form may leave out a placeholder that
        // another has.
        names.insert(inForm.begin(), inForm.end());
        for (QChar c : text) cyrillic = cyrillic || (c.unicode() >= 0x0400 && c.unicode() <= 0x04FF);
      }
      // An English text in Russian letters is a Russian text left untranslated.
      if (cyrillic && it->first == u"en") problems << entry.key + QStringLiteral(": Cyrillic in the en text");
    }
    // A language without texts was skipped above, which leaves fewer than two sets: it is reported
    // as missing, not as differing too.
    if (placeholders.size() == 2 && placeholders.begin()->second != placeholders.rbegin()->second) {
      problems << entry.key + QStringLiteral(": placeholders differ between languages");
    }
  }
  return problems;
}

}  // namespace kiv::messenger
