#pragma once
// The participant action sheet through which a room's owner or admin acts on one member, the
// role badge of member lists, and the one routine every moderation action runs through.
//
//   showParticipantActionSheet(context, inputs);   // returns when the sheet closes
//
// Rows follow the viewer's and the member's roles (participantSheetRows). Dialogs opened from
// the sheet leave it open when dismissed; after a choice the sheet closes first, then the
// action runs against the sheet's context with the snack-bar host and strings taken at once.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "errors/error_reporter.h"
#include "protocol/all.h"
#include "runtime/session_bound.h"

class QColor;
class QPainter;
class QRectF;

namespace kiv::messenger {

class KivL10n;
class KivMessengerRooms;

// The shown name of a member: the display name when present, else the Matrix user id.
QString participantShownName(const proto::RoomParticipant& participant);

// The text shown for a failed moderation action, in the language of `strings`.
QString mapAdminError(std::exception_ptr error, const KivL10n& strings);
// The two refusals the server is expected to give: shown, never reported.
bool isExpectedAdminRefusal(std::exception_ptr error);

// One row of the sheet below the title; `tag` is also the button's object name.
struct ParticipantSheetRow {
  QString tag;  // "promote:admin", "promote:owner", "demote", "writeBan", "writeUnban", "kick", "ban"
  QString text;
  QString secondLine;  // "Allow writing" only
  bool destructive = false;
};

std::vector<ParticipantSheetRow> participantSheetRows(std::int64_t selfMessengerUserId,
                                                      proto::RoomMemberRole viewerRole,
                                                      const proto::RoomParticipant& member,
                                                      const KivL10n& strings);
// The second line of "Allow writing": "Forbidden until <local date>" or "Forever".
QString allowWritingLine(const proto::Timestamp& until, const KivL10n& strings);

// Where failures go: the runtime's reporter when empty.
using AdminReporter = std::function<void(std::exception_ptr, const ErrorTags&)>;

// Runs one moderation action: takes the snack-bar host of `context` and its strings first,
// runs the operation, reports unexpected failures with {"room.action": tag} and shows the
// mapped text for 3 s. Yields whether it succeeded; never throws.
QCoro::Task<bool> runAdminAction(QWidget* context, QString tag,
                                 std::function<QCoro::Task<>()> operation,
                                 AdminReporter report = {});

struct ParticipantSheetInputs {
  std::int64_t selfMessengerUserId = 0;
  proto::RoomMemberRole viewerRole = proto::RoomMemberRole::member;
  std::int64_t roomId = 0;
  proto::RoomParticipant member;
  SessionBound<KivMessengerRooms> rooms;
  // Called after every action that succeeded.
  std::function<void()> onChanged;
  AdminReporter report;
};

// The sheet's content: the title and one button per row (object names: "participantSheetTitle"
// and the row tags). `chosen` carries the index into rows().
class ParticipantActionSheet : public QWidget {
  Q_OBJECT
 public:
  ParticipantActionSheet(std::vector<ParticipantSheetRow> rows, const QString& title,
                         QWidget* parent = nullptr);
  const std::vector<ParticipantSheetRow>& rows() const { return rows_; }

 Q_SIGNALS:
  void chosen(int row);

 private:
  std::vector<ParticipantSheetRow> rows_;
};

// The durations of a write ban: seconds, none for forever. Object names "writeBan:<seconds>"
// and "writeBan:forever". None when dismissed.
std::optional<std::optional<std::int64_t>> chooseWriteBanDuration(QWidget* over);
// Kick or ban confirmation; only the filled button says yes. Object names
// "<kind>ConfirmCancel" / "<kind>Confirm" with kind "kick" or "ban".
bool confirmMemberRemoval(QWidget* over, bool ban, const QString& name);

// Returns at once for a member viewer; otherwise when the sheet has closed (an action it
// started may still run).
void showParticipantActionSheet(QWidget* context, ParticipantSheetInputs inputs);

// The role mark's text ("Owner", "Admin"), its tooltip and accessible name; empty for a member.
QString roleBadgeText(proto::RoomMemberRole role, const KivL10n& strings);
// Paints the role mark (the owner's medal, the admin's shield) into `box`; nothing for a member.
void paintRoleBadge(QPainter& painter, const QRectF& box, proto::RoomMemberRole role, const QColor& colour);

// The small role mark of member lists: owner and admin show an icon in the primary colour with
// a tooltip; a member shows nothing and takes no space.
class RoleBadge : public QWidget {
  Q_OBJECT
 public:
  RoleBadge(proto::RoomMemberRole role, int size = 16, QWidget* parent = nullptr);
  proto::RoomMemberRole role() const { return role_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  proto::RoomMemberRole role_;
  int size_;
};

}  // namespace kiv::messenger
