#pragma once
// The two bot management pages: MyBotsScreen (the user's own bots) and BotsAdminScreen (every
// bot of the tenant, for bot administrators). One view-model, BotManagementModel, holds the
// list request and the flows of both; the pages only show it. Both are built without arguments
// from the running session (the facade's state error without one):
//
//   co_await KivMessenger::openScreen(this, [] { return new MyBotsScreen(); });
//
// One list request at a time: a refresh replaces the one before, whose answer is dropped. The
// list rows never keep a bot's access token; only the token dialog sees a token, after create
// or rotate. A flow whose page closed while a dialog or call ran stops there, silently.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "bots/bot_views.h"
#include "bots/kiv_messenger_bots.h"
#include "chatlist/room_picker.h"

class QLabel;
class QListView;
class QPushButton;

namespace kiv::messenger {

class KivL10n;
class KivPageStack;

// One row of the list: the bot without its token, and what the row shows, computed once.
struct BotListRow {
  proto::Bot bot;
  std::vector<proto::BotCommand> commands;
  bool readsAll = false;
};

// The rows as the list view reads them (DisplayRole: the name).
class BotRowsModel : public QAbstractListModel {
  Q_OBJECT
 public:
  using QAbstractListModel::QAbstractListModel;
  // Drops every access token before keeping the bots.
  void setBots(std::vector<proto::Bot> bots);
  const std::vector<BotListRow>& rows() const { return rows_; }
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  std::vector<BotListRow> rows_;
};

// A short message of the pages.
struct BotNotice {
  enum class Kind { actionFailed, limitReached, addedToChat, removedFromChat };
  Kind kind = Kind::actionFailed;
  std::int64_t limit = 0;
  bool operator==(const BotNotice&) const = default;
};
QString botNoticeText(const KivL10n& strings, const BotNotice& notice);

// The row menu's entries.
enum class BotAction { rotate, rooms, addToRoom, toggleEnabled, toggleDiscoverable, toggleReadMode,
                       editDescription, audit };

// The edit field's text as sent: at most 512 UTF-16 units, never half a pair, untrimmed.
QString botDescriptionToSend(const QString& typed);

class BotManagementModel : public QObject {
  Q_OBJECT
 public:
  enum class Kind { own, admin };
  enum class Load { loading, failed, ready };

  // What the flows ask the user; the pages fill these with the real dialogs, tests with
  // answers. An empty member answers "no" (or nothing).
  struct Dialogs {
    std::function<std::optional<BotCreateRequest>(bool asksOwnerEmail)> create;
    std::function<void(const QString& token)> showToken;
    std::function<bool()> confirmRotation;
    std::function<bool()> confirmReadsEverything;
    std::function<void(const proto::BotReadModeResult&)> warnPrivacy;
    std::function<std::optional<QString>(const QString& current)> editDescription;
    std::function<std::optional<proto::RoomSummary>(RoomPickerLoader loader,
                                                    std::set<std::int64_t> disabled)>
        pickRoom;
  };

  explicit BotManagementModel(std::shared_ptr<KivMessengerMyBots> own, QObject* parent = nullptr);
  explicit BotManagementModel(std::shared_ptr<KivMessengerBotsAdmin> admin,
                              QObject* parent = nullptr);

  Kind kind() const { return kind_; }
  Load load() const { return load_; }
  // The failed list's error text (never a token: the decoder leaves secrets out).
  const QString& error() const { return error_; }
  BotRowsModel* rows() const { return rows_; }
  const std::shared_ptr<KivMessengerMyBots>& own() const { return own_; }
  const std::shared_ptr<KivMessengerBotsAdmin>& admin() const { return admin_; }
  // The menu's entries for a bot, in order.
  std::vector<BotAction> actionsFor(const proto::Bot& bot) const;

  Dialogs dialogs;

  // Starts a new list request (dropping the one before) and completes when it does.
  QCoro::Task<> refresh();
  // The flows behind the floating button and the row menu.
  QCoro::Task<> create();
  QCoro::Task<> rotate(proto::Bot bot);
  QCoro::Task<> toggleEnabled(proto::Bot bot);
  QCoro::Task<> toggleDiscoverable(proto::Bot bot);
  QCoro::Task<> toggleReadMode(proto::Bot bot);
  QCoro::Task<> editDescription(proto::Bot bot);
  QCoro::Task<> addToRoom(proto::Bot bot);
  // The audit loader for the sheet.
  BotAuditLoader auditLoader(const proto::Bot& bot) const;

 Q_SIGNALS:
  void changed();
  void notice(const kiv::messenger::BotNotice& notice);

 private:
  static QCoro::Task<> runRefresh(QPointer<BotManagementModel> self, std::uint64_t generation);
  static QCoro::Task<> afterChange(QPointer<BotManagementModel> self, bool failed);
  // Flips the bot's enabled or discoverable flag through whichever facade this screen uses.
  QCoro::Task<> toggleFlag(proto::Bot bot, bool discoverable);

  Kind kind_;
  std::shared_ptr<KivMessengerMyBots> own_;
  std::shared_ptr<KivMessengerBotsAdmin> admin_;
  Load load_ = Load::loading;
  QString error_;
  BotRowsModel* rows_;
  std::uint64_t generation_ = 0;
};

// The sheet of a bot's chats, with "Remove" per chat (own bots).
class BotRoomsSheet : public QWidget {
  Q_OBJECT
 public:
  enum class Load { loading, failed, ready };
  BotRoomsSheet(std::shared_ptr<KivMessengerMyBots> bots, proto::Bot bot, QWidget* parent = nullptr);
  Load load() const { return load_; }
  const std::vector<proto::RoomSummary>& rooms() const { return rooms_; }
  // Asks first (`confirm` when set, else the dialog), then removes and reloads.
  QCoro::Task<> remove(proto::RoomSummary room);
  std::function<bool()> confirm;

 private:
  void reload();
  void rebuild();
  static QCoro::Task<> runLoad(QPointer<BotRoomsSheet> self, std::uint64_t generation);
  std::shared_ptr<KivMessengerMyBots> bots_;
  proto::Bot bot_;
  Load load_ = Load::loading;
  std::vector<proto::RoomSummary> rooms_;
  std::uint64_t generation_ = 0;
  KivPageStack* stack_;
  QLabel* message_;
  QListView* list_;
  class Rooms;
  Rooms* model_;
};

class BotManagementScreen : public QWidget {
  Q_OBJECT
 public:
  BotManagementModel* model() const { return model_; }
  QListView* list() const { return list_; }
  QPushButton* addButton() const { return add_; }
  // The centred text (failure, empty list); empty otherwise.
  QString centreText() const;
  bool showsList() const;
  // Opens the row's menu at `at` and runs the chosen entry.
  void openMenu(int row, const QPoint& at);
  void run(BotAction action, const proto::Bot& bot);

 protected:
  BotManagementScreen(BotManagementModel* model, QWidget* parent);
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void refreshView();
  void placeAddButton();
  BotManagementModel* model_;
  QLabel* title_;
  KivPageStack* body_;
  QLabel* centreIcon_;
  QLabel* centreText_;
  QLabel* centreDetail_;
  QListView* list_;
  QPushButton* add_;
};

class MyBotsScreen : public BotManagementScreen {
  Q_OBJECT
 public:
  explicit MyBotsScreen(QWidget* parent = nullptr);
  explicit MyBotsScreen(std::shared_ptr<KivMessengerMyBots> bots, QWidget* parent = nullptr);
};

class BotsAdminScreen : public BotManagementScreen {
  Q_OBJECT
 public:
  explicit BotsAdminScreen(QWidget* parent = nullptr);
  explicit BotsAdminScreen(std::shared_ptr<KivMessengerBotsAdmin> admin, QWidget* parent = nullptr);
};

}  // namespace kiv::messenger
