/*
 * Computes what an open chat shows from its message list, which runs from newest to oldest, as
 * functions that keep no state between calls. One group turns the list into rows with day
 * separators and gathers albums under their newest member. Others look at a message's neighbours
 * or its distance from an anchor to choose avatars, names and the jump badge. The last ones work
 * on the positions of laid-out separators to pick the floating day label and tell when it must
 * give way.
 */
#include "chat/chat_feed.h"

#include <algorithm>

#include "i18n/kiv_l10n.h"
#include "messages/typing_label.h"
#include "ui/relative_time.h"

namespace kiv::messenger {

QDateTime messageDay(const ChatMessage& message) {
  return localDayKey(message.serverTimestamp().millis());
}

namespace {

// The local day of messages in a row: a time zone lookup per day met, not per message (most
// messages share their neighbour's day).
class DayOfMessages {
 public:
  // Looks the day up again only when the time leaves the remembered range. An invalid day_ marks
  // the first call, when the range is still empty.
  QDateTime operator()(const ChatMessage& message) {
    const std::int64_t t = message.serverTimestamp().millis();
    if (!day_.isValid() || t < from_ || t >= until_) {
      day_ = messageDay(message);
      const QDate date = day_.date();
      from_ = date.startOfDay().toMSecsSinceEpoch();
      // The end comes from the calendar, not from adding 24 hours, because a day with a clock
      // change can last 23 or 25.
      until_ = date.addDays(1).startOfDay().toMSecsSinceEpoch();
    }
    return day_;
  }

 private:
  QDateTime day_;
  std::int64_t from_ = 0;
  std::int64_t until_ = 0;  // the day's times, as instants: [from_, until_)
};

}  // namespace

// Days Tue, Tue, Mon give the rows message 0, message 1, separator Tue, message 2, separator Mon.
// An empty list gives no rows.
std::vector<ChatFeedRow> buildFeedRows(const QList<ChatMessage>& messages) {
  std::vector<ChatFeedRow> rows;
  const int n = static_cast<int>(messages.size());
  rows.reserve(static_cast<std::size_t>(n) + 4);
  DayOfMessages dayOf;
  QDateTime day = n > 0 ? dayOf(messages[0]) : QDateTime();
  for (int i = 0; i < n; ++i) {
    rows.emplace_back(MessageFeedRow{i});
    if (i == n - 1) {
      rows.emplace_back(DateSeparatorFeedRow{day});
      break;
    }
    QDateTime older = dayOf(messages[i + 1]);
    // The next message is from another day, so message i was the oldest of its day and the
    // separator closes that day.
    if (older != day) rows.emplace_back(DateSeparatorFeedRow{day});
    day = std::move(older);
  }
  return rows;
}

FeedAlbums groupAlbums(const QList<ChatMessage>& messages) {
  // Indices are appended in rising order, so the first of each list is the newest member. An album
  // at 1, 2 and 5 gets leader 1 with members 1, 2, 5, and hides 2 and 5.
  QHash<QString, QList<int>> byAlbum;
  for (int i = 0; i < messages.size(); ++i) {
    const auto& album = messages[i].albumId();
    if (album && !album->isEmpty()) byAlbum[*album].append(i);
  }
  FeedAlbums out;
  for (auto it = byAlbum.cbegin(); it != byAlbum.cend(); ++it) {
    if (it.value().size() < 2) continue;
    out.membersByLeader.insert(it.value().first(), it.value());
    for (int k = 1; k < it.value().size(); ++k) out.hidden.insert(it.value()[k]);
  }
  return out;
}

namespace {

bool hasPicture(const ChatMessage& m) {
  return m.attachment().has_value() || m.localImageBytes().has_value();
}

// Sorts by microseconds and is stable, so messages with equal times keep the order they had in the
// given list.
QList<ChatMessage> oldestFirst(QList<ChatMessage> list) {
  std::stable_sort(list.begin(), list.end(), [](const ChatMessage& a, const ChatMessage& b) {
    return a.serverTimestamp().micros < b.serverTimestamp().micros;
  });
  return list;
}

}  // namespace

QList<ChatMessage> albumTileMembers(const QList<ChatMessage>& members) {
  QList<ChatMessage> tiles;
  for (const auto& m : members)
    if (hasPicture(m)) tiles.append(m);
  return oldestFirst(std::move(tiles));
}

std::optional<QString> albumCaption(const QList<ChatMessage>& members) {
  QList<ChatMessage> texts;
  for (const auto& m : members)
    if (!hasPicture(m) && !m.body().trimmed().isEmpty()) texts.append(m);
  if (texts.isEmpty()) return std::nullopt;
  // The check uses the trimmed body, but the caption keeps the body as written.
  return oldestFirst(std::move(texts)).first().body();
}

bool isOwnMessage(const ChatMessage& message, std::int64_t myMessengerUserId) {
  // The status is tested first, so an unsent message counts as own whatever sender id it carries.
  return message.status() != ChatMessageStatus::sent || message.senderMessengerUserId() == myMessengerUserId;
}

FeedBubbleFlags bubbleFlags(const QList<ChatMessage>& messages, int index, std::int64_t myMessengerUserId,
                            bool isGroup, bool showsSenderNames) {
  FeedBubbleFlags flags;
  const ChatMessage& m = messages[index];
  flags.isMine = isOwnMessage(m, myMessengerUserId);
  if (flags.isMine) return flags;
  const QString& sender = m.senderMatrixUserId();
  // Index - 1 is the newer neighbour and index + 1 the older. With senders B, B, A in a group,
  // avatars go to 0 and 2, names to 1 and 2.
  flags.showAvatar = isGroup && (index == 0 || messages[index - 1].senderMatrixUserId() != sender);
  flags.showSenderName = showsSenderNames && (index == messages.size() - 1 ||
                                              messages[index + 1].senderMatrixUserId() != sender);
  return flags;
}

int jumpBadgeCount(const QList<ChatMessage>& messages, const std::optional<QString>& anchorEventId,
                   std::int64_t myMessengerUserId) {
  if (!anchorEventId) return 0;
  int count = 0;
  for (const auto& m : messages) {
    // The anchor itself is not counted. With the anchor at index 3 and one own message among the
    // three newer ones, the result is 2.
    if (m.matrixEventId() == anchorEventId) return count;
    if (m.status() == ChatMessageStatus::sent && m.senderMessengerUserId() != myMessengerUserId) ++count;
  }
  return 0;
}

QString jumpBadgeText(int count) {
  if (count <= 0) return {};
  if (count < 100) return QString::number(count);
  return QStringLiteral("99+");
}

bool jumpButtonVisible(bool shownNow, double offset, double viewportExtent) {
  if (viewportExtent <= 0) return shownNow;
  // With a viewport of 800 the button appears above an offset of 1200 and then stays until the
  // offset falls to 400 or less.
  return offset > (shownNow ? 0.5 : 1.5) * viewportExtent;
}

QString typingDisplayName(const QString& matrixUserId,
                          const QHash<QString, proto::RoomParticipant>& participantsByMatrixId) {
  auto it = participantsByMatrixId.constFind(matrixUserId);
  if (it != participantsByMatrixId.cend() && it->displayName && !it->displayName->empty())
    return QString::fromStdString(*it->displayName);
  if (matrixUserId.startsWith(u'@')) {
    const auto colon = matrixUserId.indexOf(u':');
    // The colon must leave at least one character after the "@": "@a:srv" gives "a", while "@:srv"
    // is returned whole.
    if (colon >= 2) return matrixUserId.mid(1, colon - 1);
  }
  return matrixUserId;
}

bool isNonHumanKind(const std::optional<proto::ParticipantKind>& kind) {
  return kind == proto::ParticipantKind::bot || kind == proto::ParticipantKind::integration ||
         kind == proto::ParticipantKind::aiAgent;
}

QString typingFooterText(const KivL10n& strings, const QStringList& typingUsers,
                         const QHash<QString, proto::RoomParticipant>& participantsByMatrixId,
                         const QSet<QString>& typingBots) {
  QStringList names;
  std::int64_t bots = 0;
  for (const auto& id : typingUsers) {
    names.append(typingDisplayName(id, participantsByMatrixId));
    auto it = participantsByMatrixId.constFind(id);
    // Either source marks the user as a bot, and one found in both still counts once. Bots stay in
    // names too, so names.size() covers everyone typing.
    if (typingBots.contains(id) || (it != participantsByMatrixId.cend() && isNonHumanKind(it->participantKind)))
      ++bots;
  }
  return typingIndicatorLabel(strings, bots, names.size(), names);
}

std::optional<QDateTime> stickyDayFor(const std::vector<LaidOutSeparator>& separators,
                                      const QList<ChatMessage>& messages) {
  const LaidOutSeparator* highest = nullptr;
  const LaidOutSeparator* atTop = nullptr;
  for (const auto& s : separators) {
    if (!highest || s.top < highest->top) highest = &s;
    // Half a pixel of slack lets a separator resting on the edge count as reached. Tops of -300,
    // -20 and 400 select -20, the last one passed.
    if (s.top <= 0.5 && (!atTop || s.top > atTop->top)) atTop = &s;
  }
  if (atTop) return atTop->day;
  if (!highest) return std::nullopt;
  // Every separator is below the top edge: the rows above the highest one are the newest
  // loaded day older than its own (it heads its day's oldest message). Only when nothing older
  // is loaded does the top of the feed belong to the separator's day.
  DayOfMessages dayOf;
  // The list runs newest first, so the first day before the highest separator's is the nearest
  // older one.
  for (const auto& m : messages)
    if (const QDateTime day = dayOf(m); day < highest->day) return day;
  return highest->day;
}

bool separatorUnderLabel(const std::vector<LaidOutSeparator>& separators, double labelTop, double chipHeight) {
  if (chipHeight <= 0) return false;
  return std::any_of(separators.begin(), separators.end(), [&](const LaidOutSeparator& s) {
    // Chips that merely touch do not overlap: with labelTop 8 and chipHeight 24, tops strictly
    // between -16 and 32 count.
    return s.top < labelTop + chipHeight && s.top + chipHeight > labelTop;
  });
}

}  // namespace kiv::messenger
