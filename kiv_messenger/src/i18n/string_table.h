#pragma once
// What the generated string tables share: the two languages, locale matching, plural selection
// by the CLDR rules of the table's language, placeholder filling and the completeness check.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QLocale>
#include <QString>
#include <QStringList>

namespace kiv::messenger {

enum class UiLanguage { en, ru };

QString languageName(UiLanguage language);  // "en", "ru"
// The language code of a locale in its current form (legacy codes such as "iw" mapped).
QString canonicalLanguageCode(const QLocale& locale);
// English or Russian by the locale's language; nothing for any other language.
std::optional<UiLanguage> supportedLanguage(const QLocale& locale);
std::string unsupportedLocaleText(const char* delegate, const QLocale& locale);

// The forms of a count message; null where the message has none. `exactlyOne` is for the
// count 1 only, `one` for the whole "one" category.
struct PluralForms {
  const char16_t* zero = nullptr;
  const char16_t* exactlyOne = nullptr;
  const char16_t* one = nullptr;
  const char16_t* few = nullptr;
  const char16_t* many = nullptr;
  const char16_t* other = u"";
};

// The CLDR cardinal category of a whole number: "one", "few", "many" or "other".
QString pluralCategory(UiLanguage language, std::int64_t count);
// The form for the count, with # replaced by its digits (no grouping). An explicit zero wins
// for 0 and an explicit one for 1; otherwise the category decides, falling back to "other".
QString selectPlural(UiLanguage language, std::int64_t count, const PluralForms& forms);

// Replaces each {name} with its value.
QString fillPlaceholders(QString text, std::initializer_list<std::pair<QStringView, QString>> values);

class StringTable {
 public:
  virtual ~StringTable() = default;

  UiLanguage language() const { return language_; }
  // "en" or "ru".
  QString localeName() const { return languageName(language_); }
  bool isRussian() const { return language_ == UiLanguage::ru; }
  // A table of the same family in another language.
  virtual std::shared_ptr<const StringTable> inLanguage(UiLanguage language) const = 0;

 protected:
  explicit StringTable(UiLanguage language) : language_(language) {}

  QString pick(const char16_t* en, const char16_t* ru) const {
    return QString::fromUtf16(language_ == UiLanguage::ru ? ru : en);
  }
  QString plural(std::int64_t count, const PluralForms& forms) const {
    return selectPlural(language_, count, forms);
  }
  static QString fill(QString text, std::initializer_list<std::pair<QStringView, QString>> values) {
    return fillPlaceholders(std::move(text), values);
  }

 private:
  UiLanguage language_;
};

// One key of a catalogue: per language, its forms ("text" for a fixed text).
struct CatalogueEntry {
  QString key;
  bool plural = false;
  std::map<QString, std::map<QString, QString>> texts;
};

// Keys missing a language, keys whose {placeholders} differ between languages and English
// texts written in Cyrillic.
QStringList catalogueProblems(const std::vector<CatalogueEntry>& entries);

}  // namespace kiv::messenger
