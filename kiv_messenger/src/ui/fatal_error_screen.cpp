/*
 * Makes the page that replaces a failed one, and the text its copy button puts on the clipboard.
 * The navigator gets a builder that wraps the caught exception and the route name into details;
 * from these comes either a full screen or a bare coloured box. A building flag and a counter,
 * both shared by the whole process, decide which. The type name and the message are each read by
 * rethrowing the stored exception locally, and both the visible summary and the clipboard text are
 * composed from them.
 */
#include "ui/fatal_error_screen.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "i18n/kiv_l10n.h"
#include "util/redact.h"
#include "widgets/navigator.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {
namespace {

// Process-wide and never reset: a screen that keeps failing cannot loop forever.
bool building = false;
int screensMade = 0;
constexpr int kMaxScreens = 3;

const QColor kBackground(0xF5, 0xF5, 0xF5);
const QColor kText(0x21, 0x21, 0x21);
const QColor kButton(0x1E, 0x88, 0xE5);

// The plain error box: no text, nothing that can fail.
class MinimalErrorLeaf : public QWidget {
 public:
  MinimalErrorLeaf() {
    setObjectName(QStringLiteral("minimalErrorLeaf"));
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(0xD3, 0x2F, 0x2F));
    setPalette(p);
  }
};

// A plain clickable box: no themed button.
class TapLabel : public QLabel {
 public:
  using QLabel::QLabel;
  std::function<void()> onTap;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // A release outside the label does nothing, so a press can be called off by dragging away.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap)
      onTap();
  }
};

// "a::B<c::D>" becomes "B<c::D>": the first "::" is at depth 0 and sets the cut to 3, the second
// is at depth 1 and is skipped. A name without "::" comes back whole.
QString unqualified(QString name) {
  // Cut at the last "::" outside template brackets.
  int depth = 0, cut = -1;
  for (int i = 0; i + 1 < name.size(); ++i) {
    const QChar c = name.at(i);
    if (c == u'<') ++depth;
    if (c == u'>') --depth;
    if (depth == 0 && c == u':' && name.at(i + 1) == u':') cut = i + 2;
  }
  return cut < 0 ? name : name.mid(cut);
}

// Gives an empty text for a null pointer and for anything thrown that does not derive from
// std::exception.
QString whatOf(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // The details go to the clipboard and from there anywhere: no credentials in them.
    return QString::fromStdString(redactSecrets(e.what()));
  } catch (...) {
  }
  return {};
}

}  // namespace

KivFatalErrorStrings KivFatalErrorStrings::of(const KivL10n& strings) {
  return {strings.fatalErrorTitle(), strings.fatalErrorCopy(), strings.fatalErrorCopied()};
}

std::shared_ptr<const KivL10n> fatalErrorFallbackStrings() {
  return KivL10n::forLanguage(supportedLanguage(QLocale::system()).value_or(UiLanguage::en));
}

QString fatalErrorTypeName(const std::exception_ptr& error) {
  if (!error) return QStringLiteral("Error");
  try {
    std::rethrow_exception(error);
  } catch (...) {
    // Valid only inside the handler, which is why the exception is rethrown first. Unlike catching
    // std::exception, it also names thrown types outside that hierarchy.
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return QStringLiteral("Error");
    int status = 0;
    // __cxa_demangle returns a buffer from malloc, so it must be released with free, not delete.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
    // When demangling fails the raw mangled name is shown instead.
    return unqualified(QString::fromUtf8(status == 0 && demangled ? demangled.get() : type->name()));
  }
}

QString fatalErrorFirstLine(const QString& text) {
  const qsizetype br = text.indexOf(u'\n');
  const QString line = br < 0 ? text : text.left(br);
  if (line.size() <= 200) return line;
  return line.left(199) + u'…';
}

QString fatalErrorSummary(const FatalErrorDetails& details) {
  const QString type = fatalErrorTypeName(details.exception);
  const QString text = whatOf(details.exception);
  // Avoids naming the type twice: for ParseError, "ParseError: bad tag" stays as it is, while "bad
  // tag" becomes "ParseError: bad tag".
  if (text.startsWith(type)) return fatalErrorFirstLine(text);
  return type + QStringLiteral(": ") + fatalErrorFirstLine(text);
}

QString fatalErrorClipboardText(const FatalErrorDetails& details) {
  QString out = fatalErrorSummary(details) + u'\n';
  // A name made of blanks counts as none.
  if (!details.library.trimmed().isEmpty()) out += QStringLiteral("где: ") + details.library + u'\n';
  if (details.stack) {
    out += QStringLiteral("---\n");
    out += details.stack->split(u'\n').mid(0, 20).join(u'\n');
  }
  return out;
}

KivFatalErrorScreen::KivFatalErrorScreen(FatalErrorDetails details, KivFatalErrorStrings strings,
                                         QWidget* parent)
    : QWidget(parent), details_(std::move(details)), strings_(std::move(strings)) {
  setObjectName(QStringLiteral("kivFatalErrorScreen"));
  // If making the content itself leads to another error page, buildKivErrorWidget sees this flag
  // and returns the plain box instead of recursing.
  building = true;
  try {
    build();
  } catch (...) {
    // Must be cleared on this way out too, or every later failure in the process would get the
    // plain box.
    building = false;
    throw;
  }
  building = false;
  // Placed in a window, the screen speaks its language.
  UiContext::follow(this, [this] {
    // setStrings writes through title_ and button_, so this has to come after build(). Where no
    // table is found, the texts given to the constructor stay.
    if (auto strings = KivL10n::maybeOf(this)) setStrings(KivFatalErrorStrings::of(*strings));
  });
}

void KivFatalErrorScreen::setStrings(KivFatalErrorStrings strings) {
  strings_ = std::move(strings);
  title_->setText(strings_.title);
  // Keeps the "copied" wording when the language changes after a copy. The summary holds no
  // translated words and is left alone.
  button_->setText(copied_ ? strings_.copiedLabel : strings_.copyLabel);
}

void KivFatalErrorScreen::build() {
  setLayoutDirection(Qt::LeftToRight);
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, kBackground);
  p.setColor(QPalette::WindowText, kText);
  setPalette(p);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 24, 24, 24);
  // Together with the stretch at the end this centres the content vertically.
  outer->addStretch(1);
  auto* title = new QLabel(strings_.title, this);
  title->setObjectName(QStringLiteral("fatalErrorTitle"));
  title->setTextFormat(Qt::PlainText);
  title->setAlignment(Qt::AlignCenter);
  QFont tf = title->font();
  tf.setPixelSize(18);
  tf.setBold(true);
  title->setFont(tf);
  outer->addWidget(title);
  title_ = title;

  auto* summary = new QLabel(this);
  summary->setObjectName(QStringLiteral("fatalErrorSummary"));
  summary->setTextFormat(Qt::PlainText);
  summary->setAlignment(Qt::AlignCenter);
  summary->setWordWrap(true);
  QFont sf = summary->font();
  sf.setPixelSize(13);
  summary->setFont(sf);
  // At most three lines, cut with an ellipsis.
  const QString text = fatalErrorSummary(details_);
  const QFontMetrics fm(sf);
  const int width = 420;
  QString shown = text;
  // The 10000 px height gives the wrapped text room to be measured in full; the result is then
  // compared with three line heights.
  if (fm.boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, text).height() > 3 * fm.lineSpacing()) {
    // Each try is measured with the ellipsis attached, since that character can itself push a word
    // onto a fourth line. The loop ends at the latest when the string is empty.
    while (!shown.isEmpty() &&
           fm.boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, shown + u'…').height() >
               3 * fm.lineSpacing())
      shown.chop(1);
    shown += u'…';
  }
  summary->setText(shown);
  // The same width as in the measurement; a narrower label would wrap into more lines than were
  // counted.
  summary->setMaximumWidth(width);
  outer->addSpacing(12);
  outer->addWidget(summary, 0, Qt::AlignHCenter);

  auto* button = new TapLabel(strings_.copyLabel, this);
  button->setObjectName(QStringLiteral("fatalErrorCopy"));
  button->setTextFormat(Qt::PlainText);
  button->setAlignment(Qt::AlignCenter);
  button->setCursor(Qt::PointingHandCursor);
  button->setContentsMargins(20, 10, 20, 10);
  button->setAutoFillBackground(true);
  QPalette bp = button->palette();
  bp.setColor(QPalette::Window, kButton);
  bp.setColor(QPalette::WindowText, Qt::white);
  button->setPalette(bp);
  // The button is a child of this screen, so the captured pointer stays valid as long as the
  // button can be tapped.
  button->onTap = [this] { copy(); };
  button_ = button;
  outer->addSpacing(20);
  outer->addWidget(button, 0, Qt::AlignHCenter);
  outer->addStretch(1);
}

void KivFatalErrorScreen::copy() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return;  // the label stays as it is
  clipboard->setText(fatalErrorClipboardText(details_), QClipboard::Clipboard);
  // Nothing sets this back, so the label keeps its "copied" text for the life of the screen.
  copied_ = true;
  button_->setText(strings_.copiedLabel);
}

QWidget* buildKivErrorWidget(const FatalErrorDetails& details) {
  if (building || screensMade >= kMaxScreens) return new MinimalErrorLeaf();
  // Counted before construction, so a screen whose constructor throws still uses up one of the
  // three. Plain boxes are not counted.
  ++screensMade;
  // The temporary table lives to the end of this expression, and of() returns its texts by value,
  // so the screen does not depend on it.
  return new KivFatalErrorScreen(details, KivFatalErrorStrings::of(*fatalErrorFallbackStrings()));
}

void installKivErrorWidget() {
  // "где" names the page that failed.
  Navigator::setErrorPageBuilder([](std::exception_ptr error, const QString& routeName) -> QWidget* {
    // No stack is passed on this path, so the copied text ends without the "---" part.
    return buildKivErrorWidget(
        {.exception = std::move(error), .stack = std::nullopt, .library = routeName});
  });
}

int kivFatalErrorScreenCount() {
  return screensMade;
}

}  // namespace kiv::messenger
