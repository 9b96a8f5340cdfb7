#pragma once
// The people section's pages over the models of people_models.h: the people list, a contact's
// profile, the message requests, the user's teams and one team's members. Each page builds its
// model over the running session unless handed other services (tests, screenshots).
//
//   co_await KivMessenger::openScreen(from, [] { return new PeopleScreen; });
//
// Object names: "peopleScreen", "peopleList", "peopleSelectionBar", "peopleBatchLabelButton",
// "peopleShareLabelButton", "peopleTeamFromLabelButton", "peopleTeamsButton",
// "peopleRequestsButton", "peopleSearchButton", "peopleSearchField", "peopleChip_all",
// "peopleLabelChip_<id>", "peopleTeamChip_<id>", "peopleHeader", "peopleEmpty";
// "contactProfileScreen", "contactRelationMenu", "contactProfileCard", "contactMessageButton",
// "contactCustomName", "contactNote", "contactSaveButton", "contactLabelChip_<id>",
// "contactNewLabelChip"; "contactRequestsScreen", "requestAccept_<id>", "requestDecline_<id>",
// "requestBlock_<id>"; "myTeamsScreen", "myTeamsCreateButton", "myTeamsDelete_<id>",
// "myTeamsLeave_<id>", "myTeamsRow_<id>"; "teamMembersScreen", "myTeamsAddMemberButton",
// "myTeamsRemove_<id>".
#include <memory>

#include <QAbstractListModel>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include "people/people_models.h"
#include "ui/shared_components.h"

class QLabel;
class QLineEdit;
class QListView;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class QHBoxLayout;

namespace kiv::messenger {

// The people list's rows over the model's filtered list.
class PeopleRowsModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { SubtitleRole = Qt::UserRole + 1, AvatarRole, SelectedRole, DotsRole, UserIdRole };
  explicit PeopleRowsModel(PeopleModel& people, QObject* parent = nullptr);
  void refresh();
  void refreshPerson(std::int64_t userId);
  const PeopleList& rows() const { return rows_; }
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  PeopleModel& people_;
  PeopleList rows_;
};

// A row: a 44-unit avatar or the check mark, the name, the label dots and "@username", and the
// "more" button outside selection.
class PeopleRowDelegate : public QStyledItemDelegate {
 public:
  explicit PeopleRowDelegate(QAbstractItemView* view);
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // Where the "more" button sits in a row.
  static QRect moreRect(const QRect& row);
  bool selectionMode = false;

 private:
  QAbstractItemView* view_;
  mutable ViewAvatarPictures pictures_;
};

class PeopleScreen : public QWidget {
  Q_OBJECT
 public:
  explicit PeopleScreen(PeopleServicesPtr services = {}, QWidget* parent = nullptr);
  PeopleModel& model() { return *model_; }
  QListView* list() const { return list_; }
  // A click on a row (the "more" area when `more`).
  void clickRow(int row, bool more = false);

 private:
  void refresh();
  void rebuildChips();
  PeopleModel* model_;
  std::shared_ptr<const KivL10n> strings_;
  KivIconButton* shareButton_;
  KivIconButton* teamButton_;
  KivIconButton* requestsButton_;
  KivIconButton* searchButton_;
  QWidget* searchBar_;
  QLineEdit* searchField_;
  QWidget* chipsBox_;
  QHBoxLayout* chipsRow_;
  QLabel* header_;
  QStackedWidget* body_;
  QLabel* empty_;
  QListView* list_;
  PeopleRowsModel* rows_;
  PeopleRowDelegate* delegate_;
  QWidget* selectionBar_;
  QLabel* selectionCount_;
  QWidget* selectionProgress_;
  QPushButton* labelButton_;
  KivIconButton* cancelButton_;
  QString chipsKey_;
};

class ContactProfileScreen : public QWidget {
  Q_OBJECT
 public:
  explicit ContactProfileScreen(std::int64_t messengerUserId, PeopleServicesPtr services = {},
                                QWidget* parent = nullptr);
  ContactProfileModel& model() { return *model_; }

 private:
  void refresh();
  ContactProfileModel* model_;
  std::shared_ptr<const KivL10n> strings_;
  KivIconButton* menuButton_;
  QStackedWidget* body_;
  QWidget* top_;
  QVBoxLayout* topLayout_;
  QLineEdit* customName_;
  QLabel* customCounter_;
  QPlainTextEdit* note_;
  QPushButton* save_;
  QWidget* chips_;
};

class ContactRequestsScreen : public QWidget {
  Q_OBJECT
 public:
  explicit ContactRequestsScreen(PeopleServicesPtr services = {}, QWidget* parent = nullptr);
  ContactRequestsModel& model() { return *model_; }

 private:
  void refresh();
  ContactRequestsModel* model_;
  std::shared_ptr<const KivL10n> strings_;
  QStackedWidget* body_;
  QVBoxLayout* cards_;
};

class MyTeamsScreen : public QWidget {
  Q_OBJECT
 public:
  explicit MyTeamsScreen(PeopleServicesPtr services = {}, QWidget* parent = nullptr);
  MyTeamsModel& model() { return *model_; }

 private:
  void refresh();
  PeopleServicesPtr services_;
  MyTeamsModel* model_;
  std::shared_ptr<const KivL10n> strings_;
  QStackedWidget* body_;
  QVBoxLayout* rows_;
};

class TeamMembersScreen : public QWidget {
  Q_OBJECT
 public:
  TeamMembersScreen(proto::TeamView team, PeopleServicesPtr services = {}, QWidget* parent = nullptr);
  TeamMembersModel& model() { return *model_; }

 private:
  void refresh();
  TeamMembersModel* model_;
  std::shared_ptr<const KivL10n> strings_;
  QStackedWidget* body_;
  QVBoxLayout* rows_;
};

// The profile page for chatPageFactories().contactProfile.
QWidget* makeContactProfilePage(std::int64_t messengerUserId);

}  // namespace kiv::messenger
