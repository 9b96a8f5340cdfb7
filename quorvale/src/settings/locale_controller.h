#pragma once
// The user's UI language preference, as the rest of the application reads it. The settings
// screens provide the persisted controller; this is what start-up and the string tables need.
#include <optional>

#include <QObject>
#include <QRegularExpression>
#include <QString>

namespace quorvale {

enum class LocalePreference { system, russian, english };

// "system", "ru", "en".
QString localePreferenceId(LocalePreference preference);
// The language the preference names; none for "system".
std::optional<QString> localePreferenceLanguage(LocalePreference preference);

class LocaleController : public QObject {
  Q_OBJECT
 public:
  explicit LocaleController(QObject* parent = nullptr) : QObject(parent) {}

  LocalePreference preference() const { return preference_; }
  std::optional<QString> locale() const { return localePreferenceLanguage(preference_); }

  // The account's language as the server keeps it: trimmed and lower-cased, an exact id, else
  // the part before the first "-" or "_", else (also for none or empty) system. Notifies when
  // it differs; it is not pushed back to the runtime.
  void adoptFromServer(const std::optional<QString>& code) {
    LocalePreference next = LocalePreference::system;
    const QString c = code.value_or(QString()).trimmed().toLower();
    auto match = [&](const QString& id) {
      if (id == QStringLiteral("ru")) next = LocalePreference::russian;
      else if (id == QStringLiteral("en")) next = LocalePreference::english;
      else return false;
      return true;
    };
    if (!c.isEmpty() && !match(c)) {
      const qsizetype cut = c.indexOf(QRegularExpression(QStringLiteral("[-_]")));
      if (cut > 0) match(c.left(cut));
    }
    applyPreference(next);
  }

 Q_SIGNALS:
  void preferenceChanged(quorvale::LocalePreference preference);

 protected:
  // Sets the preference and notifies when it changed.
  void applyPreference(LocalePreference preference) {
    if (preference == preference_) return;
    preference_ = preference;
    Q_EMIT preferenceChanged(preference_);
  }

 private:
  LocalePreference preference_ = LocalePreference::system;
};

}  // namespace quorvale
