#pragma once
// The chat screen's handlers behind the composer and the header, as functions over injected
// operations: the texts of a refused write and a rejected file, the failure hook of sends,
// edits and album edits, the album edit built from the loaded list, the two support
// escalations, the title click and the rename dialog.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

#include <QDateTime>
#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

#include "chat_actions/chat_action_services.h"
#include "composer/composer_model.h"
#include "messages/chat_message.h"
#include "messages/picked_attachment.h"
#include "protocol/errors/attachment_rejected_exception.h"
#include "protocol/errors/write_banned_exception.h"
#include "protocol/escalation_result.h"
#include "protocol/room_details.h"

class QWidget;

namespace kiv::messenger {

class KivL10n;
class MessengerRuntime;

// "dd.MM.yyyy HH:mm" of the time as given (callers pass local time).
QString formatWriteBanUntil(const QDateTime& time);
// The refused write: permanent when the ban's year, read as carried, is 9000 or later; else
// the dated text in local time.
QString writeBanText(const KivL10n& strings, const proto::WriteBannedException& ban);
// maxBytes in MiB rounded half away from zero; 0 when missing.
std::int64_t rejectedLimitMb(std::optional<std::int64_t> maxBytes);
QString attachmentRejectedText(const KivL10n& strings, const proto::AttachmentRejectedException& rejection);

// Reports with {"chat.action": action}.
void reportChatActionFailed(const ChatActionServices& services, std::exception_ptr error, const char* action);

// The controller's failure hook: reported as "send"; a write ban or a rejected file is told.
// `shown` answers whether the page is still shown.
void onSendError(const ChatActionServices& services, std::exception_ptr error, const std::function<bool()>& shown);

// One picked file: upload and send; failures reported as "sendAttachment" and told. Never throws.
QCoro::Task<> sendAttachmentHandled(ChatActionServices services, QCoro::Task<QString> send);
// A message edit or an album edit; failures reported as "edit" / "editAlbum" and told once.
// `leaveMode` ends the edit mode in every case (while the page is shown). Never throws.
QCoro::Task<> editHandled(ChatActionServices services, QCoro::Task<> edit, const char* action,
                          std::function<void()> leaveMode);

// The album edit of the message's album from the loaded list (newest first), or none.
std::optional<ComposerAlbumEdit> buildAlbumEditFor(const ChatMessage& message,
                                                   const std::optional<QList<ChatMessage>>& loaded);

// The escalation texts.
QString seniorOperatorText(const KivL10n& strings, const proto::EscalationResult& result);

struct EscalationOps {
  ChatActionServices services;
  // The client's call, without the session's auth retry.
  std::function<QCoro::Task<proto::EscalationResult>()> call;
  // Re-reads the room's details (senior operator only).
  std::function<QCoro::Task<>()> refetchDetails;
  std::function<bool()> shown;
};
QCoro::Task<> escalateToSupportTeam(EscalationOps ops);
// The call on the runtime's RPC client itself (no auth retry); the runtime's state error when
// it has no client. The process-wide runtime when none is given.
QCoro::Task<proto::EscalationResult> callEscalateSupportRoom(std::int64_t roomId, MessengerRuntime* runtime = nullptr);
QCoro::Task<proto::EscalationResult> callEscalateToSupportTeam(std::int64_t roomId,
                                                                 MessengerRuntime* runtime = nullptr);
QCoro::Task<> escalateSupportRoom(EscalationOps ops);

// The title click's target.
enum class TitleRoute { none, botCard, contactProfile, groupSettings };
struct TitleTarget {
  TitleRoute route = TitleRoute::none;
  std::int64_t peerMessengerUserId = 0;
  // Closing a direct chat's profile or bot card drops every room cache before the re-read.
  bool dropRoomCaches = false;
};
TitleTarget titleTapTarget(const std::optional<proto::RoomDetails>& details, std::int64_t myMessengerUserId);

struct TitleTapOps {
  std::function<QCoro::Task<>(TitleTarget target)> pushAndWait;  // returns when the page closed
  std::function<void()> invalidateRooms;                         // the facade's invalidate()
  std::function<QCoro::Task<>()> fetchDetails;
  std::function<bool()> shown;
};
QCoro::Task<> onTitleTap(std::optional<proto::RoomDetails> details, std::int64_t myMessengerUserId,
                         TitleTapOps ops);

// The rename dialog's rules: at most 100 characters, the answer trimmed.
inline constexpr int kRoomNameMaxLength = 100;
QString clampRoomNameInput(const QString& text);
std::optional<QString> renameDialogAnswer(const QString& fieldText);

struct RenameOps {
  ChatActionServices services;
  // Shows the dialog with the current name; none when cancelled or dismissed.
  std::function<std::optional<QString>(QString currentName)> askName;
  std::function<QCoro::Task<>(QString newName)> renameRoom;
  std::function<bool()> contextShown;
};
// True when the new name was stored; the server is asked even for an unchanged name.
QCoro::Task<bool> showRenameDialogAndApply(RenameOps ops, QString currentName);
// The modal dialog: "Cancel" answers none; "Save" or Enter the trimmed text.
std::optional<QString> askRoomName(QWidget* context, const QString& currentName);

}  // namespace kiv::messenger
