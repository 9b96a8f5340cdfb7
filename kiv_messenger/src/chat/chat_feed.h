#pragma once
// The rules behind one open chat's feed, free of widgets: rows with day separators, album
// grouping, what each bubble shows, the jump button with its badge, the typing line's names
// and which day the floating label names. The page model and the feed view share them.
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include "messages/chat_message.h"
#include "protocol/room_participant.h"

namespace kiv::messenger {

class KivL10n;

// A message row points into the ready list (index 0 is the newest message).
struct MessageFeedRow {
  int index = 0;
  bool operator==(const MessageFeedRow&) const = default;
};
// The day is local midnight of the messages below it.
struct DateSeparatorFeedRow {
  QDateTime day;
  bool operator==(const DateSeparatorFeedRow&) const = default;
};
using ChatFeedRow = std::variant<MessageFeedRow, DateSeparatorFeedRow>;

// The local day of a message's server time.
QDateTime messageDay(const ChatMessage& message);

// Each message, then after the oldest message of each local day that day's separator. The
// list is reversed on screen, so a separator shows above its day.
std::vector<ChatFeedRow> buildFeedRows(const QList<ChatMessage>& messages);

// Albums with more than one loaded member: the newest member leads and carries the album,
// the others take no room.
struct FeedAlbums {
  // Leading message index -> the album's members, in list order (newest first).
  QHash<int, QList<int>> membersByLeader;
  QSet<int> hidden;
};
FeedAlbums groupAlbums(const QList<ChatMessage>& messages);

// Tiles of an album's leading bubble: members with an attachment or local picture, oldest
// first; and the caption: the oldest member without either whose body is not blank.
QList<ChatMessage> albumTileMembers(const QList<ChatMessage>& members);
std::optional<QString> albumCaption(const QList<ChatMessage>& members);

struct FeedBubbleFlags {
  bool isMine = false;
  bool showAvatar = false;
  bool showSenderName = false;
};
// Pending and failed bubbles count as one's own. In a group the avatar sits beside the newest
// message of a run by one sender and the name above its oldest.
FeedBubbleFlags bubbleFlags(const QList<ChatMessage>& messages, int index, std::int64_t myMessengerUserId,
                            bool isGroup, bool showsSenderNames);
bool isOwnMessage(const ChatMessage& message, std::int64_t myMessengerUserId);

// Messages from others that arrived after the anchor (newest first up to it); 0 when the
// anchor is not loaded.
int jumpBadgeCount(const QList<ChatMessage>& messages, const std::optional<QString>& anchorEventId,
                   std::int64_t myMessengerUserId);
// "" for 0 (no badge), the number below 100, "99+" from there.
QString jumpBadgeText(int count);
// The jump button's hysteresis: shown beyond 1.5 viewports, hidden again within 0.5.
bool jumpButtonVisible(bool shownNow, double offset, double viewportExtent);

// Names of the typing line, in the typing list's order: the participant's display name, else
// the local part of an "@local:server" id, else the id itself.
QString typingDisplayName(const QString& matrixUserId,
                          const QHash<QString, proto::RoomParticipant>& participantsByMatrixId);
bool isNonHumanKind(const std::optional<proto::ParticipantKind>& kind);
QString typingFooterText(const KivL10n& strings, const QStringList& typingUsers,
                         const QHash<QString, proto::RoomParticipant>& participantsByMatrixId,
                         const QSet<QString>& typingBots);

// The floating date names the day of the topmost visible message. Among laid-out separators
// (day, top edge relative to the feed's top, in the order the days were first asked for): the
// lowest one at or above the top edge; when all lie below it, the day of the loaded messages
// (newest first) just older than the highest one's; none when none is laid out.
struct LaidOutSeparator {
  QDateTime day;
  double top = 0;
};
std::optional<QDateTime> stickyDayFor(const std::vector<LaidOutSeparator>& separators,
                                      const QList<ChatMessage>& messages);
// Whether a laid-out separator's chip overlaps the floating label's place (its top edge at
// `labelTop`; both chips `chipHeight` tall). There the separator names the day itself and the
// label gives way, so the two never show over each other.
bool separatorUnderLabel(const std::vector<LaidOutSeparator>& separators, double labelTop, double chipHeight);

}  // namespace kiv::messenger
