#pragma once
// The page on which a group admin picks people and adds them to the group. Before a search it
// offers the user's known contacts; two or more characters search the tenant's users, 300 ms
// after the last key. Current members are never offered. Closes with true when at least one
// person was added.
//
//   auto result = co_await navigator->push([&] { return new AddMembersScreen(rooms, roomId); });
//
// AddMembersModel holds the state; every timer goes through the scheduler it is given.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "async/scheduler.h"
#include "errors/error_reporter.h"
#include "protocol/all.h"
#include "runtime/session_bound.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QProgressBar;

namespace kiv::messenger {

class KivPageStack;
class KivL10n;
class KivMessengerRooms;

class AddMembersModel : public QObject {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kDebounce{300};
  using Reporter = std::function<void(std::exception_ptr, const ErrorTags&)>;

  AddMembersModel(SessionBound<KivMessengerRooms> rooms, std::int64_t roomId,
                  async::Scheduler& scheduler = async::Scheduler::real(), QObject* parent = nullptr);

  void setReporter(Reporter report) { report_ = std::move(report); }

  // Every edit of the search field.
  void setQuery(const QString& text);
  QString query() const { return query_; }
  bool showingContacts() const { return query_.trimmed().size() < 2; }
  // Contacts or search results, without current members: picked out once per load or answer,
  // not per keystroke.
  const std::vector<proto::RoomParticipant>& visible() const;
  // Raised whenever visible() may hold other people.
  std::uint64_t visibleGeneration() const { return visibleGeneration_; }
  bool loadingContacts() const { return loadingContacts_; }
  bool searched() const { return searched_; }
  bool busy() const { return busy_; }
  const std::optional<QString>& errorText() const { return error_; }
  // The centred text of an empty list ("" when none).
  QString emptyText() const;

  void toggle(const proto::RoomParticipant& person);
  bool isSelected(std::int64_t messengerUserId) const;
  const std::vector<std::pair<std::int64_t, proto::RoomParticipant>>& selection() const { return selection_; }
  QString buttonText() const;
  bool canAdd() const { return !selection_.empty() && !busy_; }

  // Adds the selection one by one. Completes when done; `finished` carries the page's result.
  QCoro::Task<> invite();

 Q_SIGNALS:
  void changed();
  // At least one added: the page closes with true; `note` is the partial failure's line.
  void finished(const QString& note);

 private:
  static QCoro::Task<> runInitial(QPointer<AddMembersModel> self, SessionBound<KivMessengerRooms> rooms,
                                  std::int64_t roomId);
  static QCoro::Task<> runSearch(QPointer<AddMembersModel> self, QString text);
  void startSearch();
  // The page's table; English while the model has no page in a context.
  std::shared_ptr<const KivL10n> strings() const;
  std::vector<proto::RoomParticipant> withoutMembers(std::vector<proto::RoomParticipant> people) const;

  SessionBound<KivMessengerRooms> rooms_;
  std::int64_t roomId_;
  async::Scheduler* scheduler_;
  QString query_;
  async::TimerHandle debounce_;
  bool busy_ = false;
  int searchesInFlight_ = 0;
  std::optional<QString> error_;
  // Both without current members.
  std::vector<proto::RoomParticipant> results_;
  bool searched_ = false;
  std::vector<proto::RoomParticipant> contacts_;
  std::uint64_t visibleGeneration_ = 0;
  bool loadingContacts_ = true;
  std::set<std::int64_t> memberIds_;
  std::vector<std::pair<std::int64_t, proto::RoomParticipant>> selection_;
  Reporter report_;
};

class AddMembersScreen : public QWidget {
  Q_OBJECT
 public:
  AddMembersScreen(SessionBound<KivMessengerRooms> rooms, std::int64_t roomId,
                   async::Scheduler& scheduler = async::Scheduler::real(), QWidget* parent = nullptr);
  AddMembersModel* model() const { return model_; }
  QLineEdit* searchField() const { return field_; }
  QPushButton* addButton() const { return add_; }
  QListWidget* list() const { return list_; }

 private:
  void sync();
  void rebuildRows();
  // The mark at a person's row end (an Icon as int): picked or not.
  int markOf(std::int64_t messengerUserId) const;
  AddMembersModel* model_;
  QLabel* title_;
  QLineEdit* field_;
  QProgressBar* ring_;
  QWidget* chips_;
  QLabel* heading_;
  KivPageStack* stack_;
  QLabel* empty_;
  QListWidget* list_;
  QLabel* error_;
  QPushButton* add_;
  std::vector<proto::RoomParticipant> shown_;
  // What the rows were built from: a keystroke that leaves the people and the selection as
  // they were builds no row again.
  std::uint64_t shownGeneration_ = ~0ULL;
  bool shownContacts_ = false;
  std::vector<std::int64_t> shownSelection_;
};

}  // namespace kiv::messenger
