/*
 * Remembers selected messages by key instead of by copy, and runs the steps a chat screen starts
 * from messages: forwarding a selection, opening a direct chat, going to a forward's source, and
 * working out what a thread or task link opens. The selection is resolved against a MessagesState
 * just before forwarding. The coroutines get their operations as callbacks and check isShown after
 * a wait before they change the screen, because the user may have left it meanwhile.
 */
#include "chat_actions/message_selection.h"
#include "chat_actions/exception_kind.h"

#include <algorithm>
#include <stdexcept>

#include "i18n/kiv_l10n.h"
#include "protocol/errors/peer_unavailable_exception.h"
#include "protocol/errors/room_unavailable_exception.h"

namespace kiv::messenger {
namespace {

// Folds an empty string into none, so taskOpeningFor never passes on a blank title or key.
std::optional<QString> nonEmpty(const std::optional<QString>& text) {
  if (!text || text->isEmpty()) return std::nullopt;
  return text;
}

}  // namespace

// The event id wins when both ids exist. A message with neither has no key, so it can't be
// selected.
std::optional<QString> messageKey(const ChatMessage& message) {
  if (message.matrixEventId()) return message.matrixEventId();
  return message.clientTxnId();
}

bool MessageSelection::contains(const ChatMessage& message) const {
  const auto key = messageKey(message);
  return key && keys_.contains(*key);
}

QString MessageSelection::title(const KivL10n& s) const { return s.selectionTitle(count()); }

// Only ever adds; an already selected message stays selected and emits no signal, unlike in
// toggle.
void MessageSelection::enter(const ChatMessage& message) {
  const auto key = messageKey(message);
  if (!key || keys_.contains(*key)) return;
  keys_.insert(*key);
  Q_EMIT changed();
}

void MessageSelection::toggle(const ChatMessage& message) {
  const auto key = messageKey(message);
  if (!key) return;
  // QSet::remove tells whether the key was there, so a failed removal means the message has to be
  // added.
  if (!keys_.remove(*key)) keys_.insert(*key);
  Q_EMIT changed();
}

void MessageSelection::clear() {
  if (keys_.isEmpty()) return;
  keys_.clear();
  Q_EMIT changed();
}

// Keys without a message in this state are left out, and a state that is not ready gives an empty
// list.
QList<ChatMessage> MessageSelection::resolve(const MessagesState& state) const {
  const auto* ready = std::get_if<MessagesReady>(&state);
  if (!ready) return {};
  QList<ChatMessage> out;
  for (const auto& m : ready->messages) {
    if (contains(m)) out.append(m);
  }
  // Oldest first. Stable, so equal times keep their list order: 30, 10, 10 becomes 10, 10, 30 with
  // the two tens unswapped.
  std::stable_sort(out.begin(), out.end(), [](const ChatMessage& a, const ChatMessage& b) {
    return a.serverTimestamp().micros < b.serverTimestamp().micros;
  });
  return out;
}

QCoro::Task<> forwardSelected(QPointer<MessageSelection> selection, MessagesState state, std::int64_t roomId,
                              ForwardSelectionOps ops) {
  if (!selection) co_return;
  const QList<ChatMessage> messages = selection->resolve(state);
  if (messages.isEmpty() || !ops.pickRooms) co_return;
  const auto rooms = ops.pickRooms(roomId);
  if (!rooms || rooms->empty()) co_return;
  QList<std::int64_t> ids;
  for (const auto& r : *rooms) ids.append(r.id);
  const ChatActionServices services = ops.services;  // taken before the wait
  std::exception_ptr error;
  try {
    co_await ops.forwardToRooms(messages, ids);
    // The selection can be destroyed during the wait, so the guarded pointer is tested again. The
    // snack below is shown either way.
    if (isShown(ops.shown) && selection) selection->clear();
    services.snack(services.s().forwardedToChatsSnack(ids.size()), kConfirmSnack);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return;
  services.report(error, "chat.action", "forwardSelected");
  services.snack(services.s().msgForwardFailed(), kFailureSnack);
}

InteractionCallbacks interactionCallbacks(const ChatMessage& message, bool own,
                                          const std::optional<proto::RoomDetails>& details,
                                          const QHash<QString, proto::RoomParticipant>& participants) {
  InteractionCallbacks out;
  // Unknown details count as not direct, so the callbacks can still be offered before the details
  // are there.
  const bool direct = details && details->roomType == proto::RoomType::direct;
  if (direct || own) return out;
  out.replyWithMention = participants.contains(message.senderMatrixUserId());
  out.directMessage = message.senderMessengerUserId().has_value();
  return out;
}

std::optional<QString> matrixLocalpartOf(const QString& id) {
  if (!id.startsWith(u'@')) return std::nullopt;
  const int colon = id.indexOf(u':');
  // "@anna:host" has its colon at 5 and gives the four characters "anna"; "@:host" has it at 1 and
  // is rejected as an empty localpart, like an id with no colon (-1).
  if (colon < 2) return std::nullopt;
  return id.mid(1, colon - 1);
}

QCoro::Task<> openDirectChatWith(std::int64_t messengerUserId, DirectChatOps ops) {
  const ChatActionServices services = ops.services;
  std::exception_ptr error;
  try {
    // Thrown inside the try so that a missing operation takes the same report and snack path as a
    // failed call.
    if (!ops.createDirect) throw std::logic_error("no rooms facade");
    const proto::RoomDetails room = co_await ops.createDirect(messengerUserId);
    if (!isShown(ops.shown)) co_return;
    if (ops.pushChat) co_await ops.pushChat(room.id);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return;
  if (failedWith<proto::PeerUnavailableException>(error)) {
    services.snack(services.s().userUnavailable());
    co_return;
  }
  services.report(error, "message.action", "directMessage");
  services.snack(services.s().openChatFailed());
}

QCoro::Task<> openForwardSource(ForwardSource source, ForwardSourceOps ops) {
  if (source.roomId == ops.currentRoomId) {
    if (ops.scrollToMessage) co_await ops.scrollToMessage(source.eventId);
    co_return;
  }
  std::exception_ptr error;
  try {
    if (!ops.getRoom) throw std::logic_error("no rooms facade");
    // Only a probe: the room is discarded, and what counts is whether the call throws.
    co_await ops.getRoom(source.roomId);
  } catch (...) {
    error = std::current_exception();
  }
  if (!isShown(ops.shown)) co_return;
  if (error) {
    // An unavailable room is an expected outcome and goes unreported, though the user sees the
    // same snack for both.
    if (!failedWith<proto::RoomUnavailableException>(error)) {
      ops.services.report(error, "message.action", "openForwardSource");
    }
    ops.services.snack(ops.services.s().forwardSourceUnavailable(), kFailureSnack);
    co_return;
  }
  if (ops.openRoom) co_await ops.openRoom(source.roomId, source.eventId);
}

// A thread hangs on its root event, so a message without an event id opens none.
std::optional<ThreadOpening> threadOpeningFor(std::int64_t roomId, const ChatMessage& message) {
  if (!message.matrixEventId()) return std::nullopt;
  ThreadOpening out{roomId, *message.matrixEventId(), std::nullopt, std::nullopt};
  if (!message.body().isEmpty()) out.taskTitle = message.body();
  return out;
}

// A thread root wins over the URL; with neither, the result has both unset.
TaskOpening taskOpeningFor(std::int64_t roomId, const std::optional<QString>& root, const std::optional<QString>& url,
                           const std::optional<QString>& taskKey, const std::optional<QString>& taskTitle) {
  TaskOpening out;
  if (root && !root->isEmpty()) {
    out.thread = ThreadOpening{roomId, *root, nonEmpty(taskTitle), nonEmpty(taskKey)};
  } else if (url && !url->isEmpty()) {
    out.url = url;
  }
  return out;
}

}  // namespace kiv::messenger
