#pragma once
// Selection mode and the chat's message interactions that need no page: the selected keys and
// the forwarding of the loaded ones, which callbacks the action sheet gets, opening a direct
// chat with a user, following a forwarded message to its source and the thread and task
// openings. The page hands in its operations; the outcomes come back as snack bars, reports
// and pushes through those operations.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QList>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <qcoro/qcorotask.h>

#include "chat_actions/chat_action_services.h"
#include "messages/chat_message.h"
#include "messages/content_records.h"
#include "messages/messages_state.h"
#include "protocol/room_details.h"
#include "protocol/room_summary.h"

namespace kiv::messenger {

// The event id, else the transaction id; none for a message with neither.
std::optional<QString> messageKey(const ChatMessage& message);

class MessageSelection : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  bool active() const { return !keys_.isEmpty(); }
  int count() const { return static_cast<int>(keys_.size()); }
  bool contains(const ChatMessage& message) const;
  const QSet<QString>& keys() const { return keys_; }
  // "{n} selected" / "Выбрано: {n}": every key, also of messages no longer loaded.
  QString title(const KivL10n& strings) const;

  void enter(const ChatMessage& message);
  void toggle(const ChatMessage& message);
  void clear();
  // The loaded messages whose key is selected, oldest first; empty unless the list is ready.
  QList<ChatMessage> resolve(const MessagesState& state) const;

 Q_SIGNALS:
  void changed();

 private:
  QSet<QString> keys_;
};

struct ForwardSelectionOps {
  ChatActionServices services;
  std::function<std::optional<std::vector<proto::RoomSummary>>(std::int64_t firstRoomId)> pickRooms;
  std::function<QCoro::Task<>(QList<ChatMessage>, QList<std::int64_t>)> forwardToRooms;
  std::function<bool()> shown;
};
// Forwards the loaded selected messages; the selection is cleared only after a success.
QCoro::Task<> forwardSelected(QPointer<MessageSelection> selection, MessagesState state, std::int64_t roomId,
                              ForwardSelectionOps ops);

// The action sheet's optional callbacks.
struct InteractionCallbacks {
  bool replyWithMention = false;
  bool directMessage = false;
};
InteractionCallbacks interactionCallbacks(const ChatMessage& message, bool own,
                                          const std::optional<proto::RoomDetails>& details,
                                          const QHash<QString, proto::RoomParticipant>& participantsByMatrixId);

// "@local:server" → "local"; none unless the first colon stands at index 2 or later.
std::optional<QString> matrixLocalpartOf(const QString& matrixUserId);

struct DirectChatOps {
  ChatActionServices services;
  std::function<QCoro::Task<proto::RoomDetails>(std::int64_t messengerUserId)> createDirect;  // may be empty
  std::function<QCoro::Task<>(std::int64_t roomId)> pushChat;
  std::function<bool()> shown;
};
QCoro::Task<> openDirectChatWith(std::int64_t messengerUserId, DirectChatOps ops);

struct ForwardSourceOps {
  ChatActionServices services;
  std::int64_t currentRoomId = 0;
  std::function<QCoro::Task<>(QString eventId)> scrollToMessage;
  std::function<QCoro::Task<proto::RoomDetails>(std::int64_t roomId)> getRoom;  // may be empty
  // Opens the room by route with the target event, never skipped when on top.
  std::function<QCoro::Task<>(std::int64_t roomId, QString eventId)> openRoom;
  std::function<bool()> shown;
};
QCoro::Task<> openForwardSource(ForwardSource source, ForwardSourceOps ops);

// The thread page a message's discussion or a task badge opens.
struct ThreadOpening {
  std::int64_t roomId = 0;
  QString threadRootEventId;
  std::optional<QString> taskTitle;
  std::optional<QString> taskKey;
};
std::optional<ThreadOpening> threadOpeningFor(std::int64_t roomId, const ChatMessage& message);

// A task badge on the chat page: the thread when it has a root, else the link (web links
// only, failures reported as "openTask"), else nothing.
struct TaskOpening {
  std::optional<ThreadOpening> thread;
  std::optional<QString> url;
};
TaskOpening taskOpeningFor(std::int64_t roomId, const std::optional<QString>& threadRootEventId,
                           const std::optional<QString>& taskUrl, const std::optional<QString>& taskKey,
                           const std::optional<QString>& taskTitle);

}  // namespace kiv::messenger
