/*
 * Builds the window for a failed start and decides how long it lives. The caught exception is
 * turned into a one-line summary, which the view displays and also puts at the head of the text
 * its copy button places on the clipboard. The host builds the view, ties its quit signal to the
 * application's exit, and then keeps the only owning pointer to it.
 */
#include "app/fatal_error_view.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "errors/error_text.h"
#include "i18n/kiv_l10n.h"
#include "ui/fatal_error_screen.h"

namespace quorvale {

namespace {

// Exactly 200 units pass unchanged; 201 become the first 199 plus the ellipsis, so the result
// stays within 200.
QString firstLine(const QString& text) {
  QString line = text.section(u'\n', 0, 0);
  if (line.size() <= 200) return line;
  return line.left(199) + u'…';
}

// A library of only white space counts as absent and adds no second line.
QString detailsText(const FatalErrorDetails& details) {
  QString out = fatalErrorSummary(details) + u'\n';
  if (!details.library.trimmed().isEmpty()) out += QStringLiteral("где: ") + details.library + u'\n';
  return out;
}

}  // namespace

// The type is left out when the text already begins with it: type "StateError" with text
// "StateError: no app" is shown as it is, not with the name twice.
QString fatalErrorSummary(const FatalErrorDetails& details) {
  const ErrorDescription d = describeError(details.error);
  const QString type = QString::fromStdString(d.type);
  const QString text = QString::fromStdString(d.value);
  if (text.startsWith(type)) return firstLine(text);
  return type + QStringLiteral(": ") + firstLine(text);
}

FatalErrorView::FatalErrorView(const FatalErrorDetails& details, const kiv::messenger::KivL10n& strings,
                               QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("fatalErrorView"));
  // Child widgets inherit this direction, so copy stays on the left and Quit on the right in a
  // right-to-left language too.
  setLayoutDirection(Qt::LeftToRight);
  setWindowTitle(QStringLiteral("Quorvale"));
  // Fixed colours: nothing themed may be trusted here.
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(0xFA, 0xFA, 0xFA));
  p.setColor(QPalette::WindowText, QColor(0x21, 0x21, 0x21));
  setPalette(p);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(12);

  auto* title = new QLabel(strings.fatalErrorTitle(), this);
  title->setObjectName(QStringLiteral("fatalErrorTitle"));
  QFont f = title->font();
  f.setPointSizeF(f.pointSizeF() * 1.3);
  f.setBold(true);
  title->setFont(f);
  title->setTextFormat(Qt::PlainText);
  layout->addWidget(title);

  auto* summary = new QLabel(fatalErrorSummary(details), this);
  summary->setObjectName(QStringLiteral("fatalErrorSummary"));
  // A label guesses the format by default, so markup inside an error message would be rendered
  // instead of shown literally.
  summary->setTextFormat(Qt::PlainText);
  summary->setWordWrap(true);
  summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(summary);
  layout->addStretch(1);

  auto* buttons = new QHBoxLayout();
  auto* copy = new QPushButton(strings.fatalErrorCopy(), this);
  copy->setObjectName(QStringLiteral("fatalErrorCopy"));
  auto* quit = new QPushButton(strings.fatalErrorQuit(), this);
  quit->setObjectName(QStringLiteral("fatalErrorQuit"));
  quit->setDefault(true);
  buttons->addWidget(copy);
  buttons->addStretch(1);
  buttons->addWidget(quit);
  layout->addLayout(buttons);

  // Built now and captured by value, like the "copied" caption: both constructor arguments are
  // references that may be gone when the button is clicked.
  const QString clip = detailsText(details);
  connect(copy, &QPushButton::clicked, this, [copy, clip, copied = strings.fatalErrorCopied()] {
    if (QClipboard* c = QGuiApplication::clipboard()) c->setText(clip);
    copy->setText(copied);
  });
  connect(quit, &QPushButton::clicked, this, &FatalErrorView::quitRequested);
  resize(560, 220);
}

void FatalErrorViewHost::install() {
  kiv::messenger::installKivErrorWidget();
  installed_ = true;
}

void FatalErrorViewHost::show(const FatalErrorDetails& details,
                              std::shared_ptr<const kiv::messenger::KivL10n> strings) {
  if (!strings) strings = kiv::messenger::fatalErrorFallbackStrings();
  auto view = std::make_unique<FatalErrorView>(details, *strings);
  QObject::connect(view.get(), &FatalErrorView::quitRequested, qApp, [] { QCoreApplication::exit(1); });
  // The tray may have kept the program alive past its last window; closing this one ends it.
  QGuiApplication::setQuitOnLastWindowClosed(true);
  // Shown before it replaces the old view. On a second call the earlier window is destroyed only
  // once the new one is up.
  view->show();
  view_ = std::move(view);
}

}  // namespace quorvale
