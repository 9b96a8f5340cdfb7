#pragma once
// The state behind the folder chats screen: a regular folder, the saved-messages folder or a
// product's support inbox, where requests are searched locally and on the server and filtered
// by "called", period and requester role. It shares the chat list's controller, never owns it.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "async/scheduler.h"
#include "chatlist/chats_list_controller.h"
#include "chats/chat_list_rules.h"
#include "chats/message_search.h"
#include "errors/error_reporter.h"
#include "l10n/quorvale_l10n.h"

namespace quorvale {

struct FolderChatsServices {
  // Typing maps; ends with the session.
  kiv::messenger::SessionBound<kiv::messenger::KivMessengerRooms> rooms;
  MessageSearch::SearchFn searchMessages;
  // The runtime's error reporting.
  std::function<void(std::exception_ptr, const kiv::messenger::ErrorTags&)> reportError;
  kiv::async::Scheduler* scheduler = nullptr;
  ChatClock clock;
};

class FolderChatsModel : public QObject {
  Q_OBJECT
 public:
  static constexpr std::int64_t kMessageSearchLimit = 100;
  enum class Kind { regular, saved, supportInbox };

  FolderChatsModel(kiv::messenger::ChatsListController& controller, std::string folderKey,
                   QString title, FolderChatsServices services,
                   std::shared_ptr<const QuorvaleL10n> strings, QObject* parent = nullptr);
  ~FolderChatsModel() override;

  static Kind kindOf(const std::string& folderKey);
  Kind kind() const { return kind_; }
  const std::string& folderKey() const { return folderKey_; }
  const QString& title() const { return title_; }
  kiv::messenger::ChatsListController& controller() const { return *controller_; }
  const QuorvaleL10n& strings() const { return *strings_; }
  // Null once the session has ended.
  kiv::messenger::KivMessengerRooms* rooms() const { return services_.rooms.getOrNull(); }
  MessageSearch& messageSearch() { return *search_; }

  // The folder's rooms in the controller's order.
  RoomVector folderRooms() const;
  // What the screen lists: the folder's rooms, filtered in the support inbox.
  RoomVector shownRooms() const;
  // The same rooms shared with the controller's folder list, none copied.
  std::vector<std::shared_ptr<const RoomSummary>> shownRoomsShared() const;
  // Support rows only in the inbox and only for support rooms.
  bool supportStyle(const RoomSummary& room) const;
  // The inbox's search bar and chips exist only while the folder has rooms.
  bool showsInboxControls() const;
  QStringList roleChoices() const;
  bool anyFilter() const;
  // The centred text when nothing is listed.
  QString emptyText() const;
  // The app bar's "New section" button.
  bool showsNewSection() const;

  const QString& query() const { return query_; }
  const std::optional<QString>& role() const { return role_; }
  SupportPeriod period() const { return period_; }
  bool calledOnly() const { return calledOnly_; }
  std::set<std::int64_t> messageSearchRoomIds() const;
  QString roleChipLabel() const;

  void setQuery(const QString& text);
  void setCalledOnly(bool on);
  void setPeriod(SupportPeriod period);
  void setRole(std::optional<QString> role);
  void openRoom(std::int64_t roomId) { Q_EMIT openChat(roomId); }
  void end();

 Q_SIGNALS:
  void changed();
  void typingChanged();
  void openChat(std::int64_t roomId);

 private:
  kiv::messenger::ChatsListController* controller_;
  std::string folderKey_;
  QString title_;
  Kind kind_;
  FolderChatsServices services_;
  std::shared_ptr<const QuorvaleL10n> strings_;
  MessageSearch* search_;
  QString query_;
  std::optional<QString> role_;
  SupportPeriod period_ = SupportPeriod::all;
  bool calledOnly_ = false;
  bool ended_ = false;
  // Lower-cased row texts between keystrokes; an entry follows its room's changes by itself,
  // and the whole cache is cleared only once rooms that left could make up most of it.
  mutable RoomSearchTexts searchTexts_;
  kiv::async::Subscription typingSubscription_;
};

}  // namespace quorvale
