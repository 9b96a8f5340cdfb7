/*
 * Gives message actions their surroundings, with a fallback for what is not set: a null pointer or
 * empty hook in ChatActionServices leads to the English strings, the real scheduler, the runtime's
 * reporter, the system clipboard or the desktop's opener, while a missing snack hook drops the
 * text. forWidget fills the strings and the two snack hooks and leaves the rest at their
 * fallbacks. openTaskUrl checks an address before it reaches the opener.
 */
#include "chat_actions/chat_action_services.h"

#include <stdexcept>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QPointer>

#include "async/scheduler.h"
#include "bubbles/bubble_rules.h"
#include "bubbles/file_views.h"
#include "i18n/kiv_l10n.h"
#include "runtime/messenger_runtime.h"
#include "ui/shared_components.h"

namespace kiv::messenger {

ChatActionServices ChatActionServices::forWidget(QWidget* context) {
  ChatActionServices services;
  services.strings = context ? KivL10n::maybeOf(context) : nullptr;
  if (!context) return services;
  // The stored hook can outlive the screen: once the host is destroyed the guard is null and the
  // text is dropped.
  QPointer<SnackBarHost> host(&SnackBarHost::of(context));
  services.showSnack = [host](QString text, std::chrono::milliseconds duration) {
    if (host) host->show(text, duration);
  };
  auto feedback = snackFeedback(context);
  services.showActionSnack = [feedback](QString text, QString label, std::function<void()> action,
                                        std::chrono::milliseconds) {
    // The bar with a button stays until used or closed, longer than the persistence asked.
    feedback->show(text, label, std::move(action));
  };
  return services;
}

const KivL10n& ChatActionServices::s() const {
  // Made on first use and kept, so the reference returned without strings stays valid after this
  // object is gone.
  static const auto english = KivL10n::forLanguage(UiLanguage::en);
  return strings ? *strings : *english;
}

async::Scheduler& ChatActionServices::clock() const {
  return scheduler ? *scheduler : async::Scheduler::real();
}

void ChatActionServices::snack(const QString& text, std::chrono::milliseconds duration) const {
  if (showSnack) showSnack(text, duration);
}

void ChatActionServices::report(std::exception_ptr error, const char* key, const char* value) const {
  ErrorTags tags{{key, value}};
  if (reportError) {
    reportError(error, tags);
  } else {
    MessengerRuntime::instance().reportError(error, tags);
  }
}

void ChatActionServices::copy(const QString& text) const {
  if (copyText) {
    copyText(text);
  } else if (auto* clipboard = QApplication::clipboard()) {
    clipboard->setText(text);
  }
}

bool ChatActionServices::open(const QUrl& url) const {
  return openExternal ? openExternal(url) : QDesktopServices::openUrl(url);
}

bool openTaskUrl(const ChatActionServices& services, const QString& text, bool reportFailure) {
  if (!isOpenableWebUrl(text.trimmed())) return false;
  // The trimmed text that passed the check is the one opened, and StrictMode refuses to repair a
  // malformed address.
  if (services.open(QUrl(text.trimmed(), QUrl::StrictMode))) return true;
  if (reportFailure) {
    services.report(std::make_exception_ptr(std::runtime_error("the desktop could not open the link")),
                    "chat.action", "openTask");
  }
  return false;
}

}  // namespace kiv::messenger
