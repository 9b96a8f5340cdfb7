#pragma once
// Reporting another person's message as abuse: the handler the program installs as the message
// action sheet's report hook. It asks for a reason, opens the support chat of the context
// "abuse" and pushes that chat with a prepared complaint in its composer; the user sends it.
//
//   quorvale::installReportMessageHook();   // start-up; the action sheet then offers "Report"
//
// Nothing is sent automatically; a dismissed or blank reason opens nothing.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "app/startup.h"
#include "errors/error_reporter.h"
#include "messages/chat_message.h"
#include "protocol/room_details.h"

class QPlainTextEdit;
class QPushButton;

namespace quorvale {

class QuorvaleL10n;

// The body as the complaint quotes it: over 200 UTF-16 units, the first 200 (199 where unit 200
// would split a pair) and "…".
QString reportQuotedBody(const QString& body);
// Seven lines joined by "\n": the fixed heading, a blank line, sender, message id (or "—"), the
// quoted body, a blank line and the trimmed reason; no final line feed.
QString abuseComplaintText(const QuorvaleL10n& strings, const kiv::messenger::ChatMessage& message,
                           const QString& reason);

// The reason sheet's content; it closes its dialog with the typed text, or without one.
class ReportReasonSheet : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxWidth = 520;
  explicit ReportReasonSheet(const QuorvaleL10n& strings, QWidget* parent = nullptr);
  QPlainTextEdit* field() const { return field_; }
  QPushButton* sendButton() const { return send_; }
  QPushButton* cancelButton() const { return cancel_; }
  // Set once "Send report" closed it.
  const std::optional<QString>& result() const { return result_; }

 private:
  QPlainTextEdit* field_;
  QPushButton* send_;
  QPushButton* cancel_;
  std::optional<QString> result_;
};

// The sheet over the context's window, modally; its text, or none when closed otherwise.
std::optional<QString> askReportReason(QWidget* context);

// What the handler reaches; the program's defaults use the running session. Tests replace them.
struct ReportMessageServices {
  std::function<std::optional<QString>(QWidget* context)> askReason = askReportReason;
  std::function<QCoro::Task<kiv::proto::RoomDetails>(std::string contextId)> openSupportChat;
  // Pushes the room's chat page with the composer text; completes when it is closed.
  std::function<QCoro::Task<>(QWidget* from, std::int64_t roomId, QString composerText)> openChat;
  std::function<void(std::exception_ptr, const kiv::messenger::ErrorTags&)> report;
};
ReportMessageServices& reportMessageServices();

QCoro::Task<> reportMessageHandler(QWidget* context, kiv::messenger::ChatMessage message);
// Sets the messenger library's report hook to reportMessageHandler.
void installReportMessageHook();

// The program's hooks into the messenger library at start-up.
class ProgramLibraryHooks : public MessengerLibraryHooks {
 public:
  void installMessageReportHook() override { installReportMessageHook(); }
};

}  // namespace quorvale
