/*
 * Fetches the user's pending announcements and shows them one at a time. For each one, control
 * goes from showPendingAnnouncements to a dialog, then to the request that marks it seen, and
 * finally to the browser if "Go" was chosen. Server text is shown either as plain text or as HTML
 * built from parsed markdown spans. announcementLinkTarget decides both whether the dialog has a
 * "Go" button and what is opened later, so the two agree. The opener sits in a process-wide slot
 * that tests can replace.
 */
#include "ui/announcements.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "async/errors.h"
#include "client/client.h"
#include "i18n/kiv_l10n.h"
#include "messages/markdown_spans.h"
#include "runtime/messenger_runtime.h"
#include "session/auth_retry.h"
#include "ui/kiv_questions.h"
#include "ui/shared_components.h"
#include "widgets/route_observer.h"

namespace kiv::messenger {
namespace {

constexpr const char* kNoClient = "KivMessenger.init() не вызывался.";

// Returns a reference to the pointer so that setForTesting can assign through it. The slot does
// not own the opener.
ExternalLinkOpener*& openerSlot() {
  static ExternalLinkOpener* opener = nullptr;
  return opener;
}

// Resumes when the dialog closes, whichever way.
QCoro::Task<bool> runDialog(QWidget* context, proto::AnnouncementView announcement) {
  // The parent window can take the dialog with it while this waits. The guarded pointer is then
  // null and the answer is false.
  QPointer<AnnouncementDialog> dialog =
      new AnnouncementDialog(announcement, *KivL10n::ofOrEnglish(context), context);
  auto closed = awaitKivDialog(dialog, context);
  co_await std::move(closed);
  // The kit frees it only after this turn: what was chosen can still be read.
  co_return dialog && dialog->goChosen();
}

QCoro::Task<std::vector<proto::AnnouncementView>> listPending(MessengerRuntime* runtime) {
  std::shared_ptr<rpc::Client> client = runtime->sharedClient();
  std::shared_ptr<MessengerSessionManager> manager = runtime->sessionManager();
  // The request holds the client weakly and locks it on each call. A null client ends as a
  // StateError here instead of a null dereference.
  std::weak_ptr<rpc::Client> weak = client;
  auto listing = withAuthRetry<std::vector<proto::AnnouncementView>>(
      [weak]() -> QCoro::Task<std::vector<proto::AnnouncementView>> {
        auto c = weak.lock();
        if (!c) throw async::StateError("Client is closed");
        return c->messenger.listAnnouncements();
      },
      std::move(manager));
  std::vector<proto::AnnouncementView> list = co_await listing;
  co_return list;
}

// Built like listPending: each call of the lambda locks the client again and starts a new request,
// with the id captured by value.
QCoro::Task<> markSeen(MessengerRuntime* runtime, std::int64_t id) {
  std::shared_ptr<rpc::Client> client = runtime->sharedClient();
  std::shared_ptr<MessengerSessionManager> manager = runtime->sessionManager();
  std::weak_ptr<rpc::Client> weak = client;
  auto marking = withAuthRetry<void>(
      [weak, id]() -> QCoro::Task<void> {
        auto c = weak.lock();
        if (!c) throw async::StateError("Client is closed");
        return c->messenger.markAnnouncementSeen(id);
      },
      std::move(manager));
  co_await marking;
}

// Rich text built from the parsed spans only: every text and address is escaped, so nothing
// the server sends is read as markup.
void appendHtml(const InlineSpans& spans, const InlineSpan& span, QString& out) {
  // Opening tags are appended and closing tags prepended, so they nest correctly. A bold link
  // becomes an a element around a span with font-weight:700, closed in the reverse order.
  const SpanStyle& st = spans.style(span);
  QString open, close;
  QString css;
  if (st.bold) css += QStringLiteral("font-weight:700;");
  if (st.italic) css += QStringLiteral("font-style:italic;");
  if (st.strike) css += QStringLiteral("text-decoration:line-through;");
  if (st.underline) css += QStringLiteral("text-decoration:underline;");
  if (st.monospace || st.codeBlock) css += QStringLiteral("font-family:monospace;");
  // The style attribute is put together from fixed strings and colour names such as #d32f2f; no
  // message text enters it.
  if (st.color) css += QStringLiteral("color:%1;").arg(st.color->name());
  if (st.background) css += QStringLiteral("background-color:%1;").arg(st.background->name());
  if (span.tap == SpanTap::Kind::openUrl) {
    // toHtmlEscaped also replaces double quotes, so an address cannot end the href attribute
    // early.
    open += QStringLiteral("<a href=\"%1\">").arg(spans.tap(span).value.toHtmlEscaped());
    close.prepend(QStringLiteral("</a>"));
  }
  if (!css.isEmpty()) {
    open += QStringLiteral("<span style=\"%1\">").arg(css);
    close.prepend(QStringLiteral("</span>"));
  }
  out += open;
  // Escaping has to come before the line breaks are replaced; the other way round, the br tags
  // would show as text.
  out += spans.textString(span).toHtmlEscaped().replace(u'\n', QStringLiteral("<br>"));
  out += close;
}

QString spansToHtml(const InlineSpans& spans) {
  QString out;
  // A group has no style of its own: its children, which follow it, carry everything.
  for (const InlineSpan& span : spans) {
    if (!span.isGroup()) appendHtml(spans, span, out);
  }
  return out;
}

}  // namespace

std::optional<QUrl> announcementLinkTarget(const proto::AnnouncementView& a) {
  if (a.kind != "link" || !a.url) return std::nullopt;
  const QString trimmed = QString::fromStdString(*a.url).trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  // Strict mode reports a malformed address as invalid, where the tolerant default would try to
  // repair it.
  const QUrl url(trimmed, QUrl::StrictMode);
  // A text without a scheme parses as a relative path and has no host, so it gives no button.
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  // Schemes such as file or ftp are refused even with a host, so an announcement cannot start the
  // system's other handlers through "Go".
  if (scheme != u"http" && scheme != u"https") return std::nullopt;
  return url;
}

void ExternalLinkOpener::open(const QUrl& url) {
  QDesktopServices::openUrl(url);
}

// The slot is read on each call, so a replacement works from the next opening on. Passing null to
// setForTesting brings the system opener back.
ExternalLinkOpener& ExternalLinkOpener::current() {
  static ExternalLinkOpener system;
  ExternalLinkOpener* set = openerSlot();
  return set ? *set : system;
}

void ExternalLinkOpener::setForTesting(ExternalLinkOpener* opener) {
  openerSlot() = opener;
}

AnnouncementDialog::AnnouncementDialog(const proto::AnnouncementView& a, const KivL10n& strings,
                                       QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("announcementDialog"));
  setModal(true);
  setWindowTitle(QString::fromStdString(a.title));
  const QPalette pal = palette();
  // Only the exact text "warning" selects the warning look; any other severity is shown as
  // information.
  warning_ = a.severity == "warning";
  auto* layout = new QVBoxLayout(this);
  auto* head = new QHBoxLayout();
  auto* icon = new QLabel(this);
  icon->setObjectName(warning_ ? QStringLiteral("announcementWarningIcon")
                               : QStringLiteral("announcementInfoIcon"));
  icon->setTextFormat(Qt::PlainText);
  icon->setText(warning_ ? QStringLiteral("⚠") : QStringLiteral("📣"));
  QFont iconFont = icon->font();
  iconFont.setPixelSize(24);
  icon->setFont(iconFont);
  QPalette ip = icon->palette();
  ip.setColor(QPalette::WindowText, warning_ ? QColor(0xD3, 0x2F, 0x2F) : pal.color(QPalette::Highlight));
  icon->setPalette(ip);
  auto* title = new QLabel(QString::fromStdString(a.title), this);
  title->setObjectName(QStringLiteral("announcementTitle"));
  // A QLabel guesses the format by default and would render a title that looks like HTML. Plain
  // text keeps it literal.
  title->setTextFormat(Qt::PlainText);
  title->setWordWrap(true);
  QFont tf = title->font();
  tf.setPixelSize(18);
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  head->addWidget(icon);
  head->addWidget(title, 1);
  layout->addLayout(head);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  auto* body = new QLabel(scroll);
  body->setObjectName(QStringLiteral("announcementBody"));
  body->setWordWrap(true);
  body->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  QFont bf = body->font();
  bf.setPixelSize(14);
  body->setFont(bf);
  // The server's text reaches Qt only as spans built by the markdown parser.
  body->setTextFormat(Qt::RichText);
  body->setOpenExternalLinks(false);
  body->setText(spansToHtml(parseMarkdownToSpans(
      QString::fromStdString(a.body), MarkdownColors{.link = pal.color(QPalette::Highlight)})));
  placeScrollPage(scroll, body);
  layout->addWidget(scroll, 1);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* dismiss = new QPushButton(strings.announcementGotIt(), this);
  dismiss->setObjectName(QStringLiteral("announcementDismiss"));
  dismiss->setFlat(true);
  buttons->addWidget(dismiss);
  // goChosen_ starts as false and is set by the other button alone, so this button and closing the
  // window both count as not going.
  connect(dismiss, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  hasGo_ = announcementLinkTarget(a).has_value();
  if (hasGo_) {
    auto* go = new QPushButton(strings.announcementGo(), this);
    go->setObjectName(QStringLiteral("announcementOpen"));
    go->setDefault(true);
    buttons->addWidget(go);
    connect(go, &QPushButton::clicked, this, [this] {
      // Set before done(), which emits the finished signal: whoever is notified by it must already
      // read the right answer.
      goChosen_ = true;
      done(QDialog::Accepted);
    });
  }
  layout->addLayout(buttons);
  resize(420, 300);
}

QCoro::Task<> showPendingAnnouncements(QPointer<QWidget> context, MessengerRuntime* runtime,
                                       ShowAnnouncement showOne) {
  // Without an argument the shared instance is used. The raw pointer is needed again after each
  // dialog, so a runtime passed in must outlive the whole sequence.
  if (!runtime) runtime = &MessengerRuntime::instance();
  if (!runtime->isInitialized()) throw async::StateError(kNoClient);
  if (!showOne) showOne = [](QWidget* c, const proto::AnnouncementView& a) { return runDialog(c, a); };
  std::vector<proto::AnnouncementView> pending;
  try {
    auto listing = listPending(runtime);
    auto awaited = co_await listing;
    pending = std::move(awaited);
  } catch (...) {
    co_return;  // nothing shown, nothing reported
  }
  // The list lives in the coroutine frame, which keeps this reference valid across the awaits in
  // the loop.
  for (const proto::AnnouncementView& a : pending) {
    // Checked before each dialog, since the previous one may have been open for long.
    // Announcements not reached stay unmarked.
    if (!context || !context->window()->isVisible()) co_return;
    // An exception from showOne is not caught here; it ends the sequence before this announcement
    // is marked.
    auto showing = showOne(context.data(), a);
    const bool go = co_await showing;
    // The marking has its own try, so its failure stops neither the opening of the address nor the
    // announcements that follow.
    try {
      auto marking = markSeen(runtime, a.id);
      co_await marking;
    } catch (...) {
      // Pending again next time.
    }
    if (go) {
      // The target is worked out again because a replaced showOne may answer true for an
      // announcement without a link; nothing is opened then.
      if (auto url = announcementLinkTarget(a)) ExternalLinkOpener::current().open(*url);
    }
  }
}

}  // namespace kiv::messenger
