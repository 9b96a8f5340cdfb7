#pragma once
// The state and logic of the chat list screen: the pill filter, the open folder, the search
// row with its name filter and cross-room message search, the unread count that feeds the app
// badge, the header buttons' presence and the saved-messages flow. The widget only paints it.
//
// The screen owns the session's chat-list controller: created at start, disposed at the end.
// It never opens a chat itself; every way of opening one goes through onOpenChat.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QObject>
#include <QWidget>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include "async/scheduler.h"
#include "async/stream.h"
#include "chatlist/chats_list_controller.h"
#include "chats/chat_list_rules.h"
#include "chats/folder_chats_model.h"
#include "chats/message_search.h"
#include "events/messenger_connection_state.h"
#include "errors/error_report_client.h"
#include "l10n/quorvale_l10n.h"

namespace kiv::messenger {
class KivMessengerContacts;
class KivMessengerRooms;
class MessengerRuntime;
}  // namespace kiv::messenger

namespace quorvale {

// The missed-calls badge as the chat list sees it.
class MissedCallsSource {
 public:
  virtual ~MissedCallsSource() = default;
  virtual int count() const = 0;
  virtual QCoro::Task<> refresh() = 0;
  virtual QCoro::Task<> markSeen() = 0;
  // Called after every change of count(); none by default.
  [[nodiscard]] virtual kiv::async::Subscription onCountChanged(std::function<void()>) { return {}; }
};

// No call history yet: never any missed calls.
class NoMissedCalls final : public MissedCallsSource {
 public:
  int count() const override { return 0; }
  QCoro::Task<> refresh() override { co_return; }
  QCoro::Task<> markSeen() override { co_return; }
};

struct ChatsScreenServices {
  std::unique_ptr<kiv::messenger::ChatsListController> controller;
  // Typing maps and counter; none in tests that do not need them.
  // Handles that end with the session: the screen may outlive an account switch.
  kiv::messenger::SessionBound<kiv::messenger::KivMessengerRooms> rooms;
  kiv::messenger::SessionBound<kiv::messenger::KivMessengerContacts> contacts;
  std::shared_ptr<MissedCallsSource> missedCalls = std::make_shared<NoMissedCalls>();
  MessageSearch::SearchFn searchMessages;
  // The error-tracking service.
  std::function<void(std::exception_ptr, CaptureScope)> capture;
  std::function<void(int)> setBadge;
  kiv::async::Scheduler* scheduler = nullptr;
  // The session's connection state for the banner over the list; none: always healthy.
  kiv::async::Broadcast<kiv::messenger::MessengerConnectionState>* connectionStates = nullptr;
  kiv::messenger::MessengerConnectionState connectionState = kiv::messenger::MessengerConnectionState::healthy;
  // What the application adds to the screen: an action in the header's top row, before its
  // buttons, and a strip between the connection banner and the list. None: nothing there.
  using ScreenPart =
      std::function<QWidget*(QWidget* parent, std::shared_ptr<const QuorvaleL10n> strings)>;
  ScreenPart headerAction;
  ScreenPart aboveList;

  // Everything from the runtime's session but the error capture and the badge; the runtime's
  // state error when it lacks the rooms facade, the event bus or the contacts facade.
  static ChatsScreenServices fromRuntime(kiv::messenger::MessengerRuntime& runtime);
};

// As fromRuntime, with the application's error-tracking service and unread badge.
ChatsScreenServices appChatsServices(kiv::messenger::MessengerRuntime& runtime);

// One item of the list: a folder row or a room row, shared with the lists they come from.
using ChatsListItem = std::variant<std::shared_ptr<const kiv::messenger::ChatFolder>,
                                   std::shared_ptr<const RoomSummary>>;

struct FolderOption {
  std::string key;
  QString name;
};

class ChatsScreenModel : public QObject {
  Q_OBJECT
 public:
  static constexpr std::int64_t kMessageSearchLimit = 30;
  static constexpr const char* kSavedKey = "__saved__";
  static constexpr const char* kClearKey = "__clear__";

  enum class Body { loading, error, list, nothingFound };

  ChatsScreenModel(ChatsScreenServices services, std::shared_ptr<const QuorvaleL10n> strings,
                   QObject* parent = nullptr);
  ~ChatsScreenModel() override;

  // Inputs; the host sets them before start and whenever they change.
  std::function<void(std::int64_t roomId)> onOpenChat;
  void setSelectedRoomId(std::optional<std::int64_t> roomId);
  void setInWorkspace(bool inWorkspace);
  std::optional<std::int64_t> selectedRoomId() const { return selectedRoomId_; }
  bool inWorkspace() const { return inWorkspace_; }

  void start();
  // Idempotent: stops the search, disposes the controller, clears the app badge.
  void end();
  bool ended() const { return ended_; }

  kiv::messenger::ChatsListController& controller() const { return *services_.controller; }
  // What a folder chats screen opened from this list shares with it: the typing maps, the
  // message search, the scheduler and the error capture.
  FolderChatsServices folderServices() const;
  const QuorvaleL10n& strings() const { return *strings_; }
  std::shared_ptr<const QuorvaleL10n> sharedStrings() const { return strings_; }
  MessageSearch& messageSearch() { return *search_; }

  // ---- state
  ChatsFilter filter() const { return filter_; }
  int unreadCount() const { return unreadCount_; }
  const std::optional<std::string>& folderKey() const { return folderKey_; }
  const std::optional<QString>& query() const { return query_; }
  bool searchOpen() const { return query_.has_value(); }

  bool rootMode() const;
  std::vector<ChatsListItem> items() const;
  // The same into `out` (emptied first), whose room a list of thousands reuses.
  void items(std::vector<ChatsListItem>& out) const;
  bool showMessageSection() const;
  Body body() const;
  // As body(), for the items the caller already has.
  Body body(const std::vector<ChatsListItem>& items) const;
  // The folder bar's label: only in wide mode with a folder key.
  std::optional<QString> folderLabel() const;
  // The "New section" action of the folder bar exists only in the saved folder.
  bool folderBarCreatesSection() const { return folderLabel() && folderKey_ == kSavedKey; }
  std::vector<FolderOption> folderOptions() const;
  QString folderChipLabel() const;
  // Header buttons: none while their counts are 0.
  int contactRequestCount() const;
  int missedCallCount() const;
  QString hitRoomName(const kiv::proto::MessengerMessage& hit) const;
  QString typingLabelFor(const RoomSummary& room, const kiv::messenger::KivL10n& strings) const;
  // Null once the session has ended.
  kiv::messenger::KivMessengerRooms* rooms() const { return services_.rooms.getOrNull(); }

  // ---- actions
  void setFilter(int index);
  void openSearch();
  void closeSearch();
  void editQuery(const QString& text);
  void setFolderKey(std::optional<std::string> key);
  void openFolder(const kiv::messenger::ChatFolder& folder);
  // A choice of the folder sheet: "__clear__" or an option's key.
  void chooseFolderOption(const std::string& key);
  void openRoom(std::int64_t roomId);
  void openHit(std::size_t index);
  void retry();
  // The list was scrolled to its end: rooms past the first walk's cap are paged in.
  void reachedEnd();
  // The bookmark button.
  QCoro::Task<> openSaved();

 Q_SIGNALS:
  // The screen rebuilds (filter, folder, query, message search, header counts).
  void changed();
  // The list area rebuilds (the controller notified).
  void listChanged();
  // The rooms facade's typing counter moved.
  void typingChanged();
  // Narrow mode: push the folder chats screen.
  void pushFolderScreen(QString folderKey, QString title);
  void snackBar(QString text);

 private:
  void rebuildList();
  // Pages in the rooms the first walk left out, while there are more; a search needs them all.
  void pageInMoreRooms();
  static QCoro::Task<> runPageIn(QPointer<ChatsScreenModel> self);
  static QCoro::Task<> runOpenSaved(QPointer<ChatsScreenModel> self);

  ChatsScreenServices services_;
  std::shared_ptr<const QuorvaleL10n> strings_;
  MessageSearch* search_;
  std::optional<std::int64_t> selectedRoomId_;
  bool inWorkspace_ = false;
  bool started_ = false;
  bool ended_ = false;
  ChatsFilter filter_ = ChatsFilter::all;
  int unreadCount_ = 0;
  // The list unreadCount_ was counted over: the next list, one room changed, is counted from it.
  kiv::messenger::RoomList countedRooms_;
  void countUnread();
  std::optional<std::string> folderKey_;
  std::optional<QString> query_;
  // Lower-cased names between keystrokes; an entry follows its room's changes by itself, and
  // the whole cache is cleared only once rooms that left could make up most of it.
  mutable RoomSearchTexts searchTexts_;
  kiv::async::Subscription typingSubscription_;
  kiv::async::Subscription requestsSubscription_;
  kiv::async::Subscription missedCallsSubscription_;
};

}  // namespace quorvale
