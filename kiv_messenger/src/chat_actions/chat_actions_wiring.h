#pragma once
// The message actions put onto a chat page: the action sheet behind a bubble's long press or
// context menu, selection mode with its app bar, the composer's send and edit handlers, the
// sender-avatar sheet, forwarded sources, threads and tasks, the read receipts, the pinned
// banner, search in the room with its navigation bar, the title click and the support
// escalations. The page keeps its layout; this object adds bars and fills callbacks.
//
//   installChatActions();                       // once at start-up: every chat page gets them
//   new ChatActionsWiring(page, services);      // or one page, with its own surroundings
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include "async/stream.h"
#include "chat_actions/chat_action_services.h"
#include "chat_actions/message_selection.h"
#include "chat_actions/pinned_and_receipts.h"
#include "chat_actions/search_in_room.h"
#include "chat_actions/thread_page.h"
#include "composer/composer_model.h"
#include "protocol/escalation_result.h"
#include "protocol/room_details.h"
#include "protocol/room_summary.h"
#include "widgets/navigator.h"

class QLabel;
class QToolButton;

namespace kiv::messenger {

class ChatScreen;
class MessengerRuntime;

// Pages that other features bring, registered at start-up; a missing one opens nothing.
using RenameOperation = std::function<QCoro::Task<bool>(QWidget* context, QString currentName)>;
struct ChatPageFactories {
  std::function<QWidget*(std::int64_t messengerUserId, std::int64_t roomId)> botCard;
  std::function<QWidget*(std::int64_t messengerUserId)> contactProfile;
  std::function<QWidget*(std::int64_t roomId, RenameOperation rename)> groupSettings;
  std::function<QWidget*(std::int64_t roomId)> integrations;
  std::function<QWidget*(std::int64_t roomId)> botCatalog;
  // The room's tasks, titled with the room's name while its details are known.
  std::function<QWidget*(std::int64_t roomId, std::optional<QString> roomName)> tasks;
};
ChatPageFactories& chatPageFactories();

// The sender-avatar sheet's rows and choice.
enum class SenderAvatarAction { profile, directChat, mention };
std::vector<SenderAvatarAction> senderAvatarRows(bool self);
// Name shown on the sheet: the display name, else the local part, else the whole id.
QString senderAvatarName(const proto::RoomParticipant& participant);
bool isBotParticipant(const proto::RoomParticipant& participant);
// Object names: "senderAvatarName", "senderProfile", "senderDirectMessage", "senderMention".
std::optional<SenderAvatarAction> showSenderAvatarSheet(QWidget* context, const proto::RoomParticipant& participant,
                                                        bool self);

// The wiring's surroundings; empty members take the runtime's (rooms facade, RPC client,
// the navigator above the page).
struct ChatActionsWiringServices {
  // The runtime behind the empty members; the process-wide one when null.
  MessengerRuntime* runtime = nullptr;
  ChatActionServices actions;  // non-empty members replace the page's own
  // Pushes a page above the chat; completes with its result when it is popped.
  std::function<QCoro::Task<RouteResult>(std::function<QWidget*()> build, QString routeName)> pushPage;
  std::function<QCoro::Task<proto::RoomDetails>(std::int64_t messengerUserId)> createDirect;
  std::function<QCoro::Task<proto::RoomDetails>(std::int64_t roomId)> getRoom;
  std::function<void()> invalidateRooms;
  std::function<QCoro::Task<>(std::int64_t roomId, QString name)> renameRoom;
  std::function<std::optional<QString>(QWidget* context, QString currentName)> askName;
  std::function<QCoro::Task<proto::EscalationResult>(std::int64_t roomId)> escalateSupportRoom;
  std::function<QCoro::Task<proto::EscalationResult>(std::int64_t roomId)> escalateToSupportTeam;
  // Another room by its route, with the target event and never skipped when on top.
  std::function<QCoro::Task<>(std::int64_t roomId, std::optional<QString> eventId)> openRoom;
  // A direct chat's page with only its room id.
  std::function<QCoro::Task<>(std::int64_t roomId)> pushChat;
  std::function<std::optional<std::vector<proto::RoomSummary>>(std::int64_t firstRoomId)> pickForwardRooms;
  std::function<std::optional<SenderAvatarAction>(const proto::RoomParticipant&, bool self)> askAvatarAction;
  // The thread page; the runtime's thread page when empty.
  std::function<QWidget*(ThreadPageParams params)> threadPage;
};

class ChatActionsWiring : public QObject {
  Q_OBJECT
 public:
  // Lives as a child of the page.
  explicit ChatActionsWiring(ChatScreen& screen, ChatActionsWiringServices services = {});

  MessageSelection& selection() { return *selection_; }
  SearchNavigation& searchNavigation() { return *search_; }
  PinnedBannerModel& pinned() { return *pinned_; }
  const std::optional<ChatMessage>& editing() const { return editing_; }
  const std::optional<ComposerAlbumEdit>& albumEdit() const { return albumEdit_; }
  ChatActionServices actionServices() const;

  // The gestures' handlers.
  void openActions(const ChatMessage& message, bool own);
  void replyWithMention(const ChatMessage& message);
  void startEdit(const ChatMessage& message);
  void openReadReceipts(const ChatMessage& message);
  void onSenderAvatarTap(const QString& matrixUserId);
  void openThread(const ChatMessage& message);
  void openTask(const QString& threadRootEventId, const QString& taskUrl, const QString& taskKey,
                const QString& taskTitle);
  void forwardSelection();
  void openDirectChatWith(std::int64_t messengerUserId);
  void openForwardSource(const ForwardSource& source);
  void openSearch();
  void searchNext();
  void searchPrevious();
  void titleTap();
  void escalate(bool supportRoom);
  QCoro::Task<bool> renameRoom(QWidget* context, QString currentName);

 private:
  bool shown() const;
  void refreshSelectionBar();
  void refreshSearchBar();
  void refreshBanner();
  void pushThread(const ThreadOpening& opening);
  QWidget* buildSelectionBar();
  QWidget* buildSearchBar();
  static QCoro::Task<> runSearch(QPointer<ChatActionsWiring> self);
  static QCoro::Task<> runTitleTap(QPointer<ChatActionsWiring> self);
  static QCoro::Task<> pushAndWait(QPointer<ChatActionsWiring> self, std::function<QWidget*()> build, QString name);

  QPointer<ChatScreen> screen_;
  ChatActionsWiringServices services_;
  MessageSelection* selection_;
  SearchNavigation* search_;
  PinnedBannerModel* pinned_;
  PinnedBanner* banner_ = nullptr;
  QWidget* selectionBar_ = nullptr;
  QLabel* selectionTitle_ = nullptr;
  QWidget* searchBar_ = nullptr;
  QLabel* searchPosition_ = nullptr;
  QLabel* searchQuery_ = nullptr;
  QToolButton* searchNewer_ = nullptr;
  QToolButton* searchOlder_ = nullptr;
  std::optional<ChatMessage> editing_;
  std::optional<ComposerAlbumEdit> albumEdit_;
  std::shared_ptr<async::Broadcast<proto::RoomParticipant>> mentions_;
};

// Every chat page built from now on gets its message actions over the runtime.
void installChatActions();

}  // namespace kiv::messenger
