#pragma once
// The user's UI language preference. It belongs to the machine's user, not to an account: it
// is restored once at start-up, written back when it changes, and a choice reaches the
// messenger session (and so the server) through the sink installed at each session start.
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

namespace kiv::messenger {
class KeyValueStore;
}

namespace quorvale {

class QuorvaleL10n;

inline constexpr char16_t kUiLocaleKey[] = u"quorvale_ui_locale_v1";

enum class LocalePreference { system, russian, english };

// "system", "ru", "en".
QString localePreferenceId(LocalePreference preference);
// The language the preference names; none for "system".
std::optional<QString> localePreferenceLanguage(LocalePreference preference);
// Trimmed and lower-cased: an exact id, else the part before the first "-" or "_" (ru-RU,
// EN_us), else system (also for none, empty and unknown codes).
LocalePreference localePreferenceFromId(const std::optional<QString>& id);
QString localePreferenceLabel(LocalePreference preference, const QuorvaleL10n& strings);

// Hands the application's language to the messenger session, which tells the server.
class LocaleSink {
 public:
  virtual ~LocaleSink() = default;
  virtual QCoro::Task<> pushUiLocale() = 0;
};

class LocaleController : public QObject {
  Q_OBJECT
 public:
  explicit LocaleController(std::shared_ptr<kiv::messenger::KeyValueStore> store = nullptr,
                            QObject* parent = nullptr);
  ~LocaleController() override;

  LocalePreference preference() const { return preference_; }
  std::optional<QString> locale() const { return localePreferenceLanguage(preference_); }

  // Replaced at each session start, never removed: before the first, a choice is saved and
  // shown but not sent.
  void setSink(std::shared_ptr<LocaleSink> sink) { sink_ = std::move(sink); }
  bool hasSink() const { return sink_ != nullptr; }

  // Restores the stored choice; tells nobody; never fails.
  QCoro::Task<> hydrate();
  // The user's choice: tells the listeners, writes, then pushes through the sink. Failures of
  // the write and the push are swallowed.
  QCoro::Task<> setPreference(LocalePreference preference);
  // The language the server keeps for the account wins at every sign-in: written, then the
  // listeners are told; never pushed back.
  QCoro::Task<> adoptFromServer(std::optional<QString> code);

 Q_SIGNALS:
  void preferenceChanged(quorvale::LocalePreference preference);

 protected:
  // Sets the preference and notifies when it changed; writes nothing.
  void applyPreference(LocalePreference preference);

 private:
  std::shared_ptr<kiv::messenger::KeyValueStore> store_;
  std::shared_ptr<LocaleSink> sink_;
  LocalePreference preference_ = LocalePreference::system;
};

}  // namespace quorvale
