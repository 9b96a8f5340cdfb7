#pragma once
// The support pages: the support team (SupportTeamScreen), the user's tickets (MyTicketsScreen),
// tasks across rooms or of one room (TasksScreen) and a product's object rooms
// (ObjectRoomsCatalogScreen), with the rules their rows follow. Each page builds its adapter on
// the runtime's client when it is made (the runtime's state error without one, which the
// navigator turns into its error page), owns its controllers and disposes them when it goes.
//
//   co_await KivMessenger::openScreen(from, [] { return new TasksScreen(roomId, name); });
//
// Names, previews and member texts reach the screen as plain text only.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QColor>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "protocol/all.h"
#include "support/support_lists.h"
#include "support/support_rpc.h"
#include "support/support_team_controller.h"
#include "ui/icons.h"

class QLabel;
class QListView;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace kiv::messenger {

class KivL10n;
class PulseCenteredMessage;
class KivIconButton;
struct ThreadPageParams;

// ---- rules

// Ticket stages: their own table, not the task stages'.
QString ticketStageLabel(const QString& stage, const KivL10n& strings);
QColor ticketStageColor(const QString& stage);
Icon ticketKindIcon(const QString& kind);
// The trimmed task title, else the kind's name with " · " and the key when there is one.
QString ticketTitle(const proto::TicketView& ticket, const KivL10n& strings);
// Where a ticket's tap leads: its thread when it has one, else its room's chat.
std::optional<ThreadPageParams> ticketThread(const proto::TicketView& ticket, const KivL10n& strings);

// A non-blank title as sent, else the key, else "Tasks".
QString crossRoomTaskTitle(const proto::TicketView& task, const KivL10n& strings);
// A non-blank title as sent, else the key, else "Task"; the key under its own title only.
QString roomTaskTitle(const proto::RoomTaskView& task, const KivL10n& strings);
std::optional<QString> roomTaskSubtitle(const proto::RoomTaskView& task);
std::optional<ThreadPageParams> crossRoomTaskThread(const proto::TicketView& task, const KivL10n& strings);
ThreadPageParams roomTaskThread(const proto::RoomTaskView& task, const KivL10n& strings);
// "Tasks: <name>" for a room with a name that is not blank, else "Tasks".
QString tasksTitle(std::optional<std::int64_t> roomId, const std::optional<QString>& roomName, const KivL10n& strings);

// "<name>" or "#<id>".
QString memberName(const proto::SupportTeamMemberView& member);
QString memberSubtitle(const proto::SupportTeamMemberView& member, bool viewerIsOwner, const KivL10n& strings);
enum class SupportMemberAction { makeFrontline, makeEscalation, makeOwner, revokeOwner, remove };
std::vector<SupportMemberAction> memberActions(const proto::SupportTeamMemberView& member);
QString memberActionLabel(SupportMemberAction action, const KivL10n& strings);
// Only a trimmed whole number is a timeout.
std::optional<std::int64_t> parseTimeoutMinutes(const QString& text);
// The snack bar of a failed change, by the failure's type.
QString supportFailureText(const std::exception_ptr& error, const KivL10n& strings);

QString objectRoomTitle(const proto::ProductObjectRoom& room);

// ---- what the pages ask of the user; fakes in tests

struct SupportPrompt {
  QString title;
  QString hint;
  QString text;
  QString suffix;
  bool numeric = false;
  QString okText;  // empty: the standard OK
};

struct SupportDialogs {
  // True only for the confirming button.
  std::function<bool(QWidget* page, QString title, QString body, QString okText, QString okName)> confirm;
  // The text as typed; none when cancelled.
  std::function<std::optional<QString>(QWidget* page, SupportPrompt prompt)> prompt;
  // The chosen entry's index; none when dismissed. The menu opens under `at`, in the anchor's
  // coordinates.
  std::function<std::optional<int>(QWidget* anchor, QRect at, QStringList entries)> menu;
  static SupportDialogs standard();
};

// Where rows lead (pushed above the page); the runtime's pages when empty.
struct SupportOpeners {
  std::function<void(QWidget* from, std::int64_t roomId)> chat;
  std::function<void(QWidget* from, ThreadPageParams params)> thread;
  std::function<void(QWidget* from, std::int64_t messengerUserId)> profile;
  std::function<QCoro::Task<std::optional<proto::RoomParticipant>>(QWidget* from, QString title)> pickUser;
  static SupportOpeners standard();
};

// The team's members as painted rows, in the server's order: name over subtitle, the person or
// robot disc, and for an owner the menu button on every row but the own one (dimmed while busy).
// Row keys are "memberTile_" and the id.
class SupportMembersModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;
  void setMembers(const std::vector<proto::SupportTeamMemberView>& members, std::int64_t self, bool viewerIsOwner,
                  bool busy, const KivL10n& strings);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  std::optional<std::int64_t> idAt(int row) const;
  std::optional<int> rowOf(std::int64_t messengerUserId) const;

 private:
  struct Row {
    std::int64_t id = 0;
    QString text;  // name, a line break, subtitle
    bool bot = false;
    bool menu = false;
  };
  std::vector<Row> rows_;
  bool busy_ = false;
};

// ---- pages

class SupportTeamScreen : public QWidget {
  Q_OBJECT
 public:
  struct Services {
    std::shared_ptr<SupportTeamRpc> rpc;  // over the runtime's client with the tenant key when empty
    std::optional<std::int64_t> selfId;   // the session's messenger user id when empty
    SupportDialogs dialogs;
    SupportOpeners openers;
  };
  explicit SupportTeamScreen(QString productKey, std::optional<QString> tenantKey = std::nullopt,
                             Services services = {}, QWidget* parent = nullptr);
  ~SupportTeamScreen() override;

  SupportTeamController& controller() const { return *controller_; }
  const SupportMembersModel& members() const { return *members_; }
  QListView* membersList() const { return list_; }
  const QString& emailHolder() const { return emailHolder_; }
  // The entries a member's menu offers (none for the own tile and for non-owners).
  std::vector<SupportMemberAction> menuFor(std::int64_t messengerUserId) const;

  // The page's actions, as its controls run them.
  void addByPick();
  void addByEmail();
  void editTimeout();
  void memberAction(std::int64_t messengerUserId, SupportMemberAction action);
  void tapMember(std::int64_t messengerUserId);
  void confirmLeave();

 Q_SIGNALS:
  void closedWith(bool left);

 private:
  void rebuild();
  void openMemberMenu(int row, QRect button);
  static QCoro::Task<> runChange(QPointer<SupportTeamScreen> self, QCoro::Task<bool> change, bool viaEmail);
  static QCoro::Task<> runPick(QPointer<SupportTeamScreen> self);
  static QCoro::Task<> runLeave(QPointer<SupportTeamScreen> self);
  void showFailure(QWidget* host, const std::exception_ptr& error);

  QString productKey_;
  Services services_;
  std::int64_t self_ = 0;
  SupportTeamController* controller_;
  QString emailHolder_;
  QStackedWidget* body_;
  PulseCenteredMessage* unavailable_;
  QWidget* ready_;
  QVBoxLayout* readyColumn_;
  // The add bar and the timeout row above the members, the leave row below; rebuilt on change.
  QWidget* top_ = nullptr;
  QWidget* bottom_ = nullptr;
  SupportMembersModel* members_;
  QListView* list_;
  QLabel* empty_;
};

class MyTicketsScreen : public QWidget {
  Q_OBJECT
 public:
  explicit MyTicketsScreen(std::shared_ptr<MyTicketsRpc> rpc = nullptr, SupportOpeners openers = {},
                           QWidget* parent = nullptr);
  ~MyTicketsScreen() override;
  MyTicketsController& controller() const { return *controller_; }
  void open(const proto::TicketView& ticket);

 private:
  void rebuild();
  MyTicketsController* controller_;
  SupportOpeners openers_;
  QStackedWidget* body_;
  PulseCenteredMessage* message_;
  QListWidget* list_;
};

class TasksScreen : public QWidget {
  Q_OBJECT
 public:
  // Without a room id: every room's tasks in two tabs; with one: that room's.
  explicit TasksScreen(std::optional<std::int64_t> roomId = std::nullopt, std::optional<QString> roomName = std::nullopt,
                       std::shared_ptr<MyTasksRpc> rpc = nullptr, SupportOpeners openers = {},
                       QWidget* parent = nullptr);
  ~TasksScreen() override;
  QString title() const;
  // The tab's controller (all, initiator) or the room's; null for a tab never shown.
  MyTasksController* tab(const QString& filter) const;
  RoomTasksController* roomTasks() const { return room_; }
  void showTab(int index);
  void openTask(const proto::TicketView& task);
  void openRoomTask(const proto::RoomTaskView& task);

 private:
  struct Tab;
  void rebuildTab(Tab& tab);
  std::shared_ptr<MyTasksRpc> rpc_;
  SupportOpeners openers_;
  std::optional<std::int64_t> roomId_;
  std::optional<QString> roomName_;
  std::vector<std::unique_ptr<Tab>> tabs_;
  RoomTasksController* room_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QLabel* title_ = nullptr;
};

class ObjectRoomsCatalogScreen : public QWidget {
  Q_OBJECT
 public:
  ObjectRoomsCatalogScreen(QString productKey, QString productTitle,
                           std::shared_ptr<ObjectRoomsCatalogRpc> rpc = nullptr, SupportOpeners openers = {},
                           SupportDialogs dialogs = {}, QWidget* parent = nullptr);
  ~ObjectRoomsCatalogScreen() override;
  ObjectRoomsCatalogController& controller() const { return *controller_; }
  void tapRoom(std::int64_t roomId);
  void leaveRoom(std::int64_t roomId);

 private:
  void rebuild();
  static QCoro::Task<> runJoin(QPointer<ObjectRoomsCatalogScreen> self, std::int64_t roomId);
  static QCoro::Task<> runLeave(QPointer<ObjectRoomsCatalogScreen> self, std::int64_t roomId);
  ObjectRoomsCatalogController* controller_;
  SupportOpeners openers_;
  SupportDialogs dialogs_;
  QStackedWidget* body_;
  PulseCenteredMessage* message_;
  QListWidget* list_;
};

// The chat page's tasks button and the openers' pages are registered once at start-up.
void installSupportPages();

}  // namespace kiv::messenger
