/*
 * Holds the chosen UI language and turns stored or received codes into one of three preferences. A
 * user's choice goes to memory and the listeners, then to the store, then to the sink; a server
 * code goes to the store first and to memory after that.
 */
#include "settings/locale_controller.h"

#include <QRegularExpression>

#include "l10n/quorvale_l10n.h"
#include "utils/quiet_store.h"

namespace quorvale {

LocalePreference localePreferenceFromId(const std::optional<QString>& id) {
  const QString text = id.value_or(QString()).trimmed().toLower();
  if (text.isEmpty()) return LocalePreference::system;
  const LocalePreference order[] = {LocalePreference::system, LocalePreference::russian,
                                    LocalePreference::english};
  for (LocalePreference p : order) {
    if (localePreferenceId(p) == text) return p;
  }
  // Second pass for regional codes: "ru-by" splits to "ru" and matches, while "fr-ca" splits to
  // "fr", matches nothing and ends as system.
  const QString first = text.split(QRegularExpression(QStringLiteral("[-_]"))).value(0);
  for (LocalePreference p : order) {
    if (localePreferenceId(p) == first) return p;
  }
  return LocalePreference::system;
}

QString localePreferenceLabel(LocalePreference preference, const QuorvaleL10n& strings) {
  switch (preference) {
    case LocalePreference::russian: return strings.languageRussian();
    case LocalePreference::english: return strings.languageEnglish();
    case LocalePreference::system: break;
  }
  // The system case breaks out to here, as would a value outside the enum, so a text always comes
  // back.
  return strings.languageSystem();
}

LocaleController::LocaleController(std::shared_ptr<kiv::messenger::KeyValueStore> store,
                                   QObject* parent)
    : QObject(parent), store_(std::move(store)) {}

LocaleController::~LocaleController() = default;

void LocaleController::applyPreference(LocalePreference preference) {
  if (preference == preference_) return;
  preference_ = preference;
  Q_EMIT preferenceChanged(preference_);
}

QCoro::Task<> LocaleController::hydrate() {
  auto reading = kiv::messenger::readQuietly(store_, QString::fromUtf16(kUiLocaleKey));
  const std::optional<QString> value = co_await reading;
  // Assigned directly instead of through applyPreference(), which would emit the signal.
  preference_ = localePreferenceFromId(value);
}

QCoro::Task<> LocaleController::setPreference(LocalePreference preference) {
  if (preference == preference_) co_return;
  applyPreference(preference);
  auto writing = kiv::messenger::writeQuietly(store_, QString::fromUtf16(kUiLocaleKey),
                                              localePreferenceId(preference));
  co_await writing;
  // The sink of the session current now, not of the one at the choice.
  if (auto sink = sink_) {
    try {
      // The local sink copy keeps the object alive if setSink() replaces sink_ while the push
      // waits.
      auto pushing = sink->pushUiLocale();
      co_await pushing;
    } catch (...) {
    }
  }
}

QCoro::Task<> LocaleController::adoptFromServer(std::optional<QString> code) {
  const LocalePreference next = localePreferenceFromId(code);
  if (next == preference_) co_return;
  auto writing = kiv::messenger::writeQuietly(store_, QString::fromUtf16(kUiLocaleKey),
                                              localePreferenceId(next));
  co_await writing;
  // Compares again after the await: if the preference became the same one meanwhile, no second
  // signal goes out.
  applyPreference(next);
}

}  // namespace quorvale
