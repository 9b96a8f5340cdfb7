#pragma once
// The user's UI language preference, as the rest of the application reads it. The settings
// screens provide the persisted controller; this is what start-up and the string tables need.
#include <optional>

#include <QObject>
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
