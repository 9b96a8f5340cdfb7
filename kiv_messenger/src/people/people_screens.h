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
// "contactNewLabelChip"; "contactRequestsScreen", "requestsList"; "myTeamsScreen",
// "myTeamsCreateButton", "teamsList"; "teamMembersScreen", "myTeamsAddMemberButton",
// "teamMembersList". The last three lists are painted (panel_rows.h): their rows carry the keys
// "request_<id>", "myTeamsRow_<id>" and "teamMember_<id>", and the buttons in them "accept",
// "decline", "block"; "delete" or "leave"; "remove".
#include <memory>

#include <QAbstractListModel>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include "people/panel_rows.h"
#include "people/people_models.h"
#include "ui/shared_components.h"

class QLabel;
class QLineEdit;
class QListView;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QHBoxLayout;

namespace kiv::messenger {

class KivPageStack;

// The people list's rows over the model's filtered list.
class PeopleRowsModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { SubtitleRole = Qt::UserRole + 1, AvatarRole, SelectedRole, DotsRole, UserIdRole };
  explicit PeopleRowsModel(PeopleModel& people, QObject* parent = nullptr);
  void refresh();
  void refreshPerson(std::int64_t userId);
  const ShownPeople& rows() const { return rows_; }
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  PeopleModel& people_;
  ShownPeople rows_;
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
  KivPageStack* body_;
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
  KivPageStack* body_;
  QWidget* top_;
  QVBoxLayout* topLayout_;
  QLineEdit* customName_;
  QLabel* customCounter_;
  QPlainTextEdit* note_;
  QPushButton* save_;
  QWidget* chips_;
};

// A page whose body is a painted panel list (below the bar: an error view, a progress ring, an
// optional empty view, the list).
class PanelListPage : public QWidget {
  Q_OBJECT
 public:
  PanelRowsModel& rows() { return *rows_; }
  QListView* list() const { return list_; }
  // Clicks the button `key` of the row carrying `rowKey` where it is painted; false when the
  // row or its button is not there.
  bool clickButton(const QString& rowKey, const QString& key);

 protected:
  // `errorName` null: no error view.
  PanelListPage(const char* name, const char* titleName, const char* errorName, bool filledRetry,
                QWidget* parent);
  void onButton(int row, const QString& key);
  virtual void buttonClicked(const PanelRow& row, const QString& key) = 0;
  virtual void rowActivated(const PanelRow&) {}
  QHBoxLayout* bar_;
  QLabel* title_;
  KivPageStack* body_;
  QWidget* errorView_ = nullptr;
  QPushButton* retry_ = nullptr;
  QWidget* loading_;
  QWidget* listBox_;
  PanelRowsModel* rows_;
  QListView* list_;
};

class ContactRequestsScreen : public PanelListPage {
  Q_OBJECT
 public:
  explicit ContactRequestsScreen(PeopleServicesPtr services = {}, QWidget* parent = nullptr);
  ContactRequestsModel& model() { return *model_; }

 private:
  void refresh();
  void buttonClicked(const PanelRow& row, const QString& key) override;
  ContactRequestsModel* model_;
  std::shared_ptr<const KivL10n> strings_;
  QWidget* empty_;
};

class MyTeamsScreen : public PanelListPage {
  Q_OBJECT
 public:
  explicit MyTeamsScreen(PeopleServicesPtr services = {}, QWidget* parent = nullptr);
  MyTeamsModel& model() { return *model_; }

 private:
  void refresh();
  void buttonClicked(const PanelRow& row, const QString& key) override;
  void rowActivated(const PanelRow& row) override;
  std::optional<proto::TeamView> teamOf(const PanelRow& row) const;
  PeopleServicesPtr services_;
  MyTeamsModel* model_;
  std::shared_ptr<const KivL10n> strings_;
};

class TeamMembersScreen : public PanelListPage {
  Q_OBJECT
 public:
  TeamMembersScreen(proto::TeamView team, PeopleServicesPtr services = {}, QWidget* parent = nullptr);
  TeamMembersModel& model() { return *model_; }

 private:
  void refresh();
  void buttonClicked(const PanelRow& row, const QString& key) override;
  TeamMembersModel* model_;
  std::shared_ptr<const KivL10n> strings_;
};

// The profile page for chatPageFactories().contactProfile.
QWidget* makeContactProfilePage(std::int64_t messengerUserId);

}  // namespace kiv::messenger
