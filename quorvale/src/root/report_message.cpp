/*
 * Turns a reported message into a draft complaint in a support chat. The handler takes a reason
 * from a modal sheet, opens the support room, builds the text and pushes the chat, reaching these
 * steps through a replaceable table of functions. The sheet hands over its answer in result_,
 * which its own click slot fills before a second slot copies it out. A failure while opening the
 * room or the chat is caught once, reported and then shown on the page if that still exists.
 */
#include "root/report_message.h"

#include <QDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include "chat/chat_screen.h"
#include "chat_actions/message_actions.h"
#include "l10n/quorvale_l10n.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "ui/icons.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "utils/text_cut.h"

namespace quorvale {

namespace km = kiv::messenger;

namespace {

// Counts QString's UTF-16 units, not visible characters. The ellipsis comes on top, so a shortened
// quote has at most 201 units.
constexpr int kQuotedBodyUnits = 200;

// Plain text is forced because QLabel otherwise detects markup by itself and would render such a
// string as rich text.
QLabel* reportLabel(const QString& name, const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

QCoro::Task<kiv::proto::RoomDetails> openSupportChatOfSession(std::string contextId) {
  km::KivMessengerRooms& rooms = km::KivMessenger::runtime().rooms();
  kiv::proto::RoomDetails room = co_await rooms.openSupportChat(std::move(contextId));
  co_return room;
}

QCoro::Task<> pushChatWithText(QWidget* from, std::int64_t roomId, QString text) {
  // Named first: GCC 12 releases a lambda temporary's captures twice inside a co_await.
  auto open = km::KivMessenger::openScreen(from, [roomId, text]() -> QWidget* {
    km::ChatScreenParams params;
    params.roomId = roomId;
    params.initialComposerText = text;
    return new km::ChatScreen(std::move(params));
  });
  co_await open;
}

// Rethrowing is how the stored exception's type becomes readable, so the pointer must not be null.
// Anything not derived from std::exception gives a null string, and the caller then shows its
// message without a detail.
QString failureText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromStdString(e.what());
  } catch (...) {
  }
  return QString();
}

}  // namespace

QString reportQuotedBody(const QString& body) {
  // A body of exactly 200 units comes back unchanged; one of 201 plain letters becomes 200 letters
  // and the ellipsis.
  if (body.size() <= kQuotedBodyUnits) return body;
  return km::cutPlain(body, kQuotedBodyUnits) + QStringLiteral("…");
}

QString abuseComplaintText(const QuorvaleL10n& s, const km::ChatMessage& message,
                           const QString& reason) {
  const auto& eventId = message.matrixEventId();
  // An absent and an empty event id both become a dash, so the entries keep their places. The
  // reason is trimmed only at its ends and is not shortened; line breaks inside it stay.
  const QStringList lines = {
      // The abuse bot's command: the same words in either language.
      QStringLiteral("бот, жалоба на сообщение."),
      QString(),
      s.reportComplaintSender(message.senderMatrixUserId()),
      s.reportComplaintMessage(eventId && !eventId->isEmpty() ? *eventId : QStringLiteral("—")),
      s.reportComplaintText(reportQuotedBody(message.body())),
      QString(),
      s.reportComplaintReason(reason.trimmed()),
  };
  return lines.join(u'\n');
}

ReportReasonSheet::ReportReasonSheet(const QuorvaleL10n& s, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("reportReasonSheet"));
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(16, 0, 16, 16);
  auto* column = new QWidget(this);
  column->setMaximumWidth(kMaxWidth);
  // The 1:100:1 stretch gives the column nearly all the width until it reaches kMaxWidth, then the
  // sides share the rest and keep it centred. In a sheet 632 pixels wide, 600 remain inside the
  // margins: 520 for the column and 40 on each side.
  outer->addStretch(1);
  outer->addWidget(column, 100);
  outer->addStretch(1);
  auto* v = new QVBoxLayout(column);
  v->setContentsMargins(8, 0, 8, 0);
  v->setSpacing(10);
  // The sheet it opens in draws the drag handle.
  const QColor ink = palette().color(QPalette::WindowText);
  auto* title = reportLabel(QStringLiteral("reportSheetTitle"), s.reportSheetTitle(), column);
  QFont tf = title->font();
  tf.setPixelSize(18);
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  v->addWidget(title);
  v->addWidget(reportLabel(QStringLiteral("reportSheetExplanation"), s.reportSheetExplanation(), column));
  field_ = new QPlainTextEdit(column);
  field_->setObjectName(QStringLiteral("reportReasonField"));
  field_->setPlaceholderText(s.reportSheetHint());
  // Tab moves on to the buttons instead of typing a tab character.
  field_->setTabChangesFocus(true);
  // The height follows the font: at least three lines, at most five, after which the text scrolls.
  // With a line spacing of 20, a frame width of 1 and a document margin of 4, frame is 10 and the
  // field is 70 to 110 pixels high.
  const int line = QFontMetrics(field_->font()).lineSpacing();
  const int frame = 2 * field_->frameWidth() + 2 * static_cast<int>(field_->document()->documentMargin());
  field_->setMinimumHeight(3 * line + frame);
  field_->setMaximumHeight(5 * line + frame);
  v->addWidget(field_);
  auto* note = new QWidget(column);
  auto* noteRow = new QHBoxLayout(note);
  noteRow->setContentsMargins(0, 0, 0, 0);
  noteRow->setSpacing(8);
  auto* blockIcon = new QLabel(note);
  blockIcon->setPixmap(km::iconPixmap(km::Icon::block, 18, km::faded(ink, 0.6)));
  noteRow->addWidget(blockIcon, 0, Qt::AlignTop);
  auto* noteText = reportLabel(QStringLiteral("reportSheetBlockNote"), s.reportSheetBlockNote(), note);
  QFont nf = noteText->font();
  nf.setPointSizeF(nf.pointSizeF() * 0.9);
  noteText->setFont(nf);
  noteRow->addWidget(noteText, 1);
  v->addWidget(note);
  send_ = new QPushButton(s.reportSheetSend(), column);
  send_->setObjectName(QStringLiteral("reportSendButton"));
  // The sheet's main action: filled, unlike Cancel.
  km::setKivFilledLook(send_, 44, 22);
  // The field starts empty; the textChanged slot below enables the button once there is something
  // other than white space.
  send_->setEnabled(false);
  send_->setDefault(true);
  v->addWidget(send_);
  cancel_ = new QPushButton(s.reportSheetCancel(), column);
  cancel_->setObjectName(QStringLiteral("reportCancelButton"));
  cancel_->setFlat(true);
  v->addWidget(cancel_);
  connect(field_, &QPlainTextEdit::textChanged, this,
          [this] { send_->setEnabled(!field_->toPlainText().trimmed().isEmpty()); });
  connect(send_, &QPushButton::clicked, this, [this] {
    const QString text = field_->toPlainText();
    if (text.trimmed().isEmpty()) return;
    // Stored before accept(), and untrimmed; abuseComplaintText trims it later.
    result_ = text;
    // The window is looked up at the click because the sheet is built before it is placed in a
    // dialog. In a window that is not a QDialog nothing closes.
    if (auto* dialog = qobject_cast<QDialog*>(window())) dialog->accept();
  });
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (auto* dialog = qobject_cast<QDialog*>(window())) dialog->reject();
  });
  field_->setFocus();
}

std::optional<QString> askReportReason(QWidget* context) {
  const auto strings = QuorvaleL10n::ofOrEnglish(context);
  QPointer<ReportReasonSheet> sheet = new ReportReasonSheet(*strings);
  // The sheet is deleted with its dialog; the answer is read before that.
  std::optional<QString> answer;
  // Slots run in the order they were connected, so the constructor's slot has already filled
  // result_ when this one copies it. Cancelling never gets here and leaves the answer empty. The
  // slot refers to a local variable, so it must not run after this function returns.
  QObject::connect(sheet->sendButton(), &QPushButton::clicked, sheet, [&answer, sheet] {
    if (sheet) answer = sheet->result();
  });
  km::showKivModalSheet(context, sheet, km::inkOf(context).overlaySheetSurface());
  return answer;
}

// Built once, on the first call, and returned by reference so that entries can be replaced.
// askReason keeps the default from its declaration; the other entries look up the runtime when
// they are called, not here.
ReportMessageServices& reportMessageServices() {
  static ReportMessageServices services = [] {
    ReportMessageServices s;
    s.openSupportChat = openSupportChatOfSession;
    s.openChat = pushChatWithText;
    s.report = [](std::exception_ptr error, const km::ErrorTags& tags) {
      km::KivMessenger::runtime().reportError(std::move(error), tags);
    };
    return s;
  }();
  return services;
}

QCoro::Task<> reportMessageHandler(QWidget* context, km::ChatMessage message) {
  // The page may be destroyed while the coroutine waits, so after the question only this guarded
  // pointer is used. The message is a by-value parameter and lives in the coroutine's frame.
  QPointer<QWidget> screen(context);
  // A copy, so replacing an entry during a report does not change the one under way.
  const ReportMessageServices services = reportMessageServices();
  const auto strings = QuorvaleL10n::ofOrEnglish(context);
  // An unset askReason counts as a dismissed sheet.
  const auto reason = services.askReason ? services.askReason(context) : std::nullopt;
  if (!reason || reason->trimmed().isEmpty()) co_return;
  std::exception_ptr failure;
  try {
    const kiv::proto::RoomDetails room = co_await services.openSupportChat("abuse");
    const QString complaint = abuseComplaintText(*strings, message, *reason);
    // Waits until the chat page closes, so a failure while it is open also ends in the catch
    // below.
    co_await services.openChat(screen, room.id, complaint);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Reporting does not depend on the page; only the snack bar needs it alive.
  services.report(failure, {{"support.action", "reportMessage"}});
  if (screen) km::SnackBarHost::of(screen).show(strings->reportFailed(failureText(failure)));
}

// Assignment replaces the hook's earlier handler, so installing twice has the same effect as once.
void installReportMessageHook() { km::messageReportHook() = reportMessageHandler; }

}  // namespace quorvale
