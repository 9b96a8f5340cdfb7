/*
 * Puts a secret on the clipboard with a hint for clipboard managers and clears it after its
 * lifetime if it is still there.
 */
#include "ui/secret_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "async/scheduler.h"

namespace kiv::messenger {

void copySecret(const QString& value, kiv::async::Scheduler* scheduler) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) return;
  auto* data = new QMimeData;
  data->setText(value);
  data->setData(QString::fromLatin1(kPasswordManagerHint), QByteArrayLiteral("secret"));
  clipboard->setMimeData(data);
  // One clearing pending: a later secret starts its own minute.
  static kiv::async::TimerHandle clearing;
  kiv::async::Scheduler& clock = scheduler ? *scheduler : kiv::async::Scheduler::real();
  clearing = clock.callAfter(kSecretClipboardLifetime, [value] {
    QClipboard* now = QGuiApplication::clipboard();
    const QMimeData* held = now ? now->mimeData() : nullptr;
    // Both the hint and the text must match, so something copied later stays, even the same text
    // copied without the hint.
    if (held && held->hasFormat(QString::fromLatin1(kPasswordManagerHint)) && held->text() == value) now->clear();
  });
}

}  // namespace kiv::messenger
