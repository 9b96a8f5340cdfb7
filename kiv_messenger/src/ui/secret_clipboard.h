#pragma once
// Copying a secret (a bot's token, a webhook address or secret, a service secret): it goes to
// the clipboard marked for clipboard managers as a secret, so they keep no history of it, and
// leaves the clipboard after a minute unless something else was copied meanwhile.
#include <chrono>

#include <QString>

namespace kiv::async {
class Scheduler;
}

namespace kiv::messenger {

inline constexpr std::chrono::seconds kSecretClipboardLifetime{60};
// The MIME entry KDE's and GNOME's clipboard managers honour, and its value for a secret.
inline constexpr char kPasswordManagerHint[] = "x-kde-passwordManagerHint";

// `scheduler`: the real one when null.
void copySecret(const QString& value, kiv::async::Scheduler* scheduler = nullptr);

}  // namespace kiv::messenger
