/*
 * Builds a question dialog, opens it without blocking and suspends the caller until there is an
 * answer. Two signals feed one shared completion: finished carries the button's result, and
 * destroyed supplies a no if the dialog disappears first. The signals are connected before the
 * dialog opens, and neither the widget nor the dialog is used after the await.
 */
#include "ui/ask_dialog.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "async/completion.h"
#include "ui/theme_access.h"
#include "widgets/route_observer.h"

namespace kiv::messenger {

QCoro::Task<bool> askYesNo(QWidget* over, QString title, QString text, QString no, QString yes, QString name) {
  // Without a widget there is nothing to ask over, and the answer is no.
  if (!over) co_return false;
  // The window becomes the parent, so destroying it also deletes an open dialog.
  auto* dialog = new QDialog(over->window());
  dialog->setObjectName(name);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(title);
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(24, 20, 24, 16);
  layout->setSpacing(12);
  // Names in the texts come from the server or other people: plain text only.
  auto* heading = new QLabel(title, dialog);
  heading->setObjectName(QStringLiteral("askTitle"));
  heading->setTextFormat(Qt::PlainText);
  heading->setWordWrap(true);
  QFont headingFont = heading->font();
  headingFont.setPixelSize(17);
  headingFont.setWeight(QFont::DemiBold);
  heading->setFont(headingFont);
  layout->addWidget(heading);
  if (!text.isEmpty()) {
    auto* body = new QLabel(text, dialog);
    body->setObjectName(QStringLiteral("askText"));
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    body->setMinimumWidth(380);
    layout->addWidget(body);
  }
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* noButton = new QPushButton(no, dialog);
  noButton->setObjectName(QStringLiteral("askNo"));
  noButton->setFlat(true);
  auto* yesButton = new QPushButton(yes, dialog);
  yesButton->setObjectName(QStringLiteral("askYes"));
  // Colours the scheme leaves unset get fallbacks. name() yields #rrggbb without alpha, so the
  // button is filled opaquely even if the scheme colour is translucent.
  const ColorScheme scheme = schemeOf(over);
  yesButton->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 18px;"
                                          " padding: 8px 20px; font-weight: 600; }")
                               .arg(QColor::fromRgba(scheme.primary.value_or(0xFFE89A55)).name(),
                                    QColor::fromRgba(scheme.onPrimary.value_or(0xFFFFFFFF)).name()));
  yesButton->setDefault(true);
  QObject::connect(noButton, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(yesButton, &QPushButton::clicked, dialog, &QDialog::accept);
  buttons->addWidget(noButton);
  buttons->addWidget(yesButton);
  layout->addLayout(buttons);
  // The handlers capture copies, which complete the same answer that is awaited below.
  async::Completion<bool> answer;
  QObject::connect(dialog, &QDialog::finished, dialog,
                   [answer](int result) mutable { answer.complete(result == QDialog::Accepted); });
  // Without this, a dialog deleted while open would leave the caller suspended. After a normal
  // close it runs second, as WA_DeleteOnClose deletes the dialog, so the code relies on the first
  // answer standing.
  QObject::connect(dialog, &QObject::destroyed, [answer]() mutable { answer.complete(false); });
  KivOverlayCover cover;  // covers the pages until answered
  dialog->open();
  const bool confirmed = co_await answer;
  co_return confirmed;
}

}  // namespace kiv::messenger
