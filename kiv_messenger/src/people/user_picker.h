#pragma once
// Choosing one person: the known contacts first, the tenant's users by e-mail or nickname
// once two characters are typed. Any screen may ask:
//
//   std::optional<proto::RoomParticipant> who = co_await pickMessengerUser(widget, title);
#include <optional>

#include <QAbstractListModel>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "errors/error_reporter.h"
#include "people/find_users.h"
#include "ui/shared_components.h"

class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QStackedWidget;

namespace kiv::messenger {

// People as a list: title, subtitle, avatar address, and an optional action label per row.
class PeopleListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  // ActionIconRole: an Icon (as int) drawn at the row's end, for rows that act rather than say.
  enum Role { SubtitleRole = Qt::UserRole + 1, AvatarRole, ActionRole, ActionIconRole };
  using QAbstractListModel::QAbstractListModel;
  void setPeople(People people);
  const People& people() const { return people_; }
  const proto::RoomParticipant* personAt(int row) const;
  // The label at the end of each row (none when empty), from the person.
  std::function<QString(const proto::RoomParticipant&)> actionLabel;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  People people_;
};

// A person's row: a 40-unit avatar, the title and the small subtitle, the action label.
class PersonRowDelegate : public QStyledItemDelegate {
 public:
  explicit PersonRowDelegate(QAbstractItemView* view);
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  QAbstractItemView* view_;
  mutable ViewAvatarPictures pictures_;
};

class UserPickerModel : public QObject {
  Q_OBJECT
 public:
  struct Deps {
    PeopleLoader loadContacts;
    PeopleSearch search;
    std::function<void(std::exception_ptr, ErrorTags)> report;
    async::Scheduler* scheduler = nullptr;
  };
  // Over the running session's rooms facade and error reporter, on the given clock.
  static Deps runtimeDeps(async::Scheduler& scheduler);

  // Starts loading the known contacts.
  explicit UserPickerModel(Deps deps, QObject* parent = nullptr);

  void setText(const QString& text);
  bool isBusy() const { return busy_; }
  bool hasSearched() const { return searched_; }
  bool showsContacts() const { return !search_->isLong(); }
  const People& contacts() const { return contacts_; }
  const People& results() const { return results_; }
  const People& visible() const { return showsContacts() ? contacts_ : results_; }
  // "Nobody found" under an empty list, once there is something to say.
  bool showsNobody() const { return visible().empty() && (searched_ || showsContacts()) && !(busy_ && showsContacts()); }
  UserSearch& search() { return *search_; }

 Q_SIGNALS:
  void changed();

 private:
  static QCoro::Task<> loadContacts(QPointer<UserPickerModel> self, PeopleLoader load);

  Deps deps_;
  UserSearch* search_;
  People contacts_;
  People results_;
  bool busy_ = true;
  bool searched_ = false;
};

// Object names: "userPickerSearch", "userPickerProgress", "userPickerList", "userPickerEmpty".
// A tapped row pops the page with the person (a QVariant holding proto::RoomParticipant).
class UserPickerScreen : public QWidget {
  Q_OBJECT
 public:
  UserPickerScreen(QString title, UserPickerModel::Deps deps, QWidget* parent = nullptr);
  UserPickerModel& model() { return *model_; }
  QListView* list() const { return list_; }
  void choose(int row);

 private:
  void refresh();
  UserPickerModel* model_;
  QLineEdit* field_;
  QProgressBar* progress_;
  QStackedWidget* area_;
  QListView* list_;
  PeopleListModel* rows_;
  QLabel* empty_;
};

// Pushes the picker over `from` (title "Pick a person" when empty); the chosen person, or none
// when the user goes back.
QCoro::Task<std::optional<proto::RoomParticipant>> pickMessengerUser(QWidget* from, QString title = {});

}  // namespace kiv::messenger

Q_DECLARE_METATYPE(kiv::proto::RoomParticipant)
