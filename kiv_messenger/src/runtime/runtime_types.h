#pragma once
// Small values the messenger runtime keeps across sessions: the language of its texts, the
// push registration state and the slot for shared content. The look handed to its screens is
// the immutable KivMessengerTheme, shared as KivMessengerThemePtr.
#include <cstdint>
#include <optional>

#include <QString>
#include <QStringList>

#include "theme/kiv_messenger_theme.h"

namespace kiv::messenger {

// The language of the messenger's texts and of the texts the server sends this user.
class KivMessengerLocale {
 public:
  KivMessengerLocale() = default;
  // A language code or tag ("ru", "en", "pt-BR", "iw"); only the language is kept.
  explicit KivMessengerLocale(QString languageTag);

  static KivMessengerLocale russian() { return KivMessengerLocale(QStringLiteral("ru")); }

  // The lowercase language code with retired codes replaced by their current ones
  // ("iw" -> "he", "in" -> "id", ...): what the server is told.
  const QString& languageCode() const { return languageCode_; }

  bool operator==(const KivMessengerLocale&) const = default;

 private:
  QString languageCode_ = QStringLiteral("ru");
};

// Registration for push notifications. Nothing on the desktop obtains a push token, so the
// runtime stays `unsupported`.
enum class PushTokenStatus : std::uint8_t { pending, tokenUnavailable, unsupported };

// Content shared into the application from outside, waiting for the user to pick a room.
struct SharedContent {
  QString text;
  QStringList filePaths;
};

class SharePendingSlot {
 public:
  const std::optional<SharedContent>& pending() const { return pending_; }
  void clear() { pending_.reset(); }

 private:
  std::optional<SharedContent> pending_;
};

}  // namespace kiv::messenger
