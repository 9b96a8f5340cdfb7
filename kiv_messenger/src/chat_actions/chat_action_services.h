#pragma once
// What the chat's message actions need from their surroundings: the strings, the clock, the
// snack bars of the screen under a sheet, the error reporter, the clipboard and the desktop's
// URL opener. Taken from the screen before a sheet opens, so that the sheet's own closing
// never leaves an action without a place to tell its outcome.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>

#include <QString>
#include <QUrl>

#include "errors/error_reporter.h"

class QWidget;

namespace kiv::async {
class Scheduler;
}

namespace kiv::messenger {

class KivL10n;

inline constexpr std::chrono::milliseconds kConfirmSnack{2000};
inline constexpr std::chrono::milliseconds kFailureSnack{3000};
inline constexpr std::chrono::milliseconds kDefaultSnack{4000};
inline constexpr std::chrono::milliseconds kPersistentActionSnack{5000};

struct ChatActionServices {
  std::shared_ptr<const KivL10n> strings;  // English when null
  async::Scheduler* scheduler = nullptr;   // the real one when null
  // Texts are dropped when empty (no snack-bar host).
  std::function<void(QString text, std::chrono::milliseconds duration)> showSnack;
  // A snack bar with one action button.
  std::function<void(QString text, QString actionLabel, std::function<void()> action,
                     std::chrono::milliseconds duration)>
      showActionSnack;
  std::function<void(std::exception_ptr, ErrorTags)> reportError;  // the runtime's when empty
  std::function<void(QString text)> copyText;                       // the system clipboard when empty
  std::function<bool(QUrl url)> openExternal;                       // the desktop when empty

  // Everything bound to the widget's window and the active strings of the widget.
  static ChatActionServices forWidget(QWidget* context);

  const KivL10n& s() const;
  async::Scheduler& clock() const;
  void snack(const QString& text, std::chrono::milliseconds duration = kDefaultSnack) const;
  void report(std::exception_ptr error, const char* key, const char* value) const;
  void copy(const QString& text) const;
  bool open(const QUrl& url) const;
};

// Opens a task's external link only as a web link (isOpenableWebUrl of the bubbles): any
// other scheme (file:, custom handlers) or an address without a host is refused, since the
// address comes from the server or an integration. False when refused or unparsable. A
// failed opening is reported under {"chat.action": "openTask"} when `reportFailure` is set.
bool openTaskUrl(const ChatActionServices& services, const QString& text, bool reportFailure);

}  // namespace kiv::messenger
