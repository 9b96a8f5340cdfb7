#pragma once
// Finding users on the server and acting on the one picked: a new direct chat, adding people
// to a room one after another, or a new group with a name and members. One model serves the
// three screens; each screen is a card on a transparent page with a close button. Failures
// show in the screen's bubble behind their prefix and are not reported.
//
//   auto roomId = co_await openCreateChat(widget, shareInvitation);   // none when closed
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "l10n/quorvale_l10n.h"
#include "people/find_users.h"

class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QStackedWidget;

namespace kiv::messenger {
class PeopleListModel;
}

namespace quorvale {

class CreateChatModel : public QObject {
  Q_OBJECT
 public:
  enum class Kind { newChat, addToChat, newGroup };
  struct Deps {
    kiv::messenger::PeopleSearch search;
    kiv::messenger::PeopleLoader loadContacts;
    std::function<QCoro::Task<std::int64_t>(std::int64_t userId)> createDirect;
    std::function<QCoro::Task<>(std::int64_t roomId, std::int64_t userId)> invite;
    std::function<QCoro::Task<std::int64_t>(std::vector<std::int64_t> memberIds, QString name)> createGroup;
    kiv::async::Scheduler* scheduler = nullptr;
  };
  // Over the running session's rooms facade (its state error when there is none).
  static Deps runtimeDeps(kiv::async::Scheduler& scheduler);

  // The add-to-chat and new-group screens load the known contacts at once.
  CreateChatModel(Kind kind, Deps deps, std::shared_ptr<const QuorvaleL10n> strings, std::int64_t roomId = 0,
                  QObject* parent = nullptr);

  Kind kind() const { return kind_; }
  void setText(const QString& text);
  void setName(const QString& name);
  const QString& name() const { return name_; }
  bool isBusy() const { return busy_; }
  bool hasSearched() const { return searched_; }
  bool contactsLoading() const { return contactsLoading_; }
  const std::optional<QString>& error() const { return error_; }
  const std::optional<QString>& info() const { return info_; }
  // Contacts are shown while the query is shorter than two characters (not on new chat).
  bool showingContacts() const { return kind_ != Kind::newChat && !search_->isLong(); }
  // The rows: contacts or results, without the people invited from this screen.
  kiv::messenger::People visibleList() const;
  // The text under an empty list, or empty when nothing is to be said.
  QString emptyText() const;
  // New chat: the invitation offer after a search that found nobody.
  bool offersInvitation() const;
  bool rowsTappable() const { return kind_ == Kind::newGroup || !busy_; }
  // New group.
  const std::vector<kiv::proto::RoomParticipant>& selected() const { return selected_; }
  bool isSelected(std::int64_t userId) const;
  bool canCreate() const;
  QString createLabel() const;
  QString actionLabel(const kiv::proto::RoomParticipant& person) const;
  kiv::messenger::UserSearch& search() { return *search_; }

  // A row's tap: create the chat, invite, or toggle the member. Taken by value: the change it
  // announces rebuilds the rows a caller's reference would point into.
  void tap(kiv::proto::RoomParticipant person);
  void createGroup();
  // The screen is closing: the timer stops, replies are dropped.
  void close();

 Q_SIGNALS:
  void changed();
  void finished(std::int64_t roomId);

 private:
  static QCoro::Task<> loadContacts(QPointer<CreateChatModel> self, kiv::messenger::PeopleLoader load);
  static QCoro::Task<> createWith(QPointer<CreateChatModel> self, Deps deps, std::int64_t userId);
  static QCoro::Task<> inviteOne(QPointer<CreateChatModel> self, Deps deps, std::int64_t roomId,
                                 kiv::proto::RoomParticipant person);
  static QCoro::Task<> makeGroup(QPointer<CreateChatModel> self, Deps deps, std::vector<std::int64_t> ids,
                                 QString name);

  Kind kind_;
  Deps deps_;
  std::shared_ptr<const QuorvaleL10n> strings_;
  std::int64_t roomId_;
  kiv::messenger::UserSearch* search_;
  kiv::messenger::People results_;
  kiv::messenger::People contacts_;
  bool contactsLoading_;
  bool busy_ = false;
  bool searched_ = false;
  bool closed_ = false;
  std::optional<QString> error_;
  std::optional<QString> info_;
  std::set<std::int64_t> invited_;
  std::vector<kiv::proto::RoomParticipant> selected_;
  QString name_;
};

// The screen of one kind. Object names: "findUserTitle", "findUserClose", "findUserSearch",
// "findUserHelp", "findUserContactsHeader", "findUserList", "findUserEmpty", "findUserBubble",
// "findUserShareInvitation", "newGroupName", "newGroupMembers", "newGroupCreate".
// A page that is one rounded card over the window (the create, QR and nearby pages): a dialog
// centred at its own size, or a column as tall as the window and as wide as it allows up to the
// card's maximum. A page learns its theme only once placed, so the card and what `applyLook`
// colours take the theme's colours when the page is shown.
class OverlayCardPage : public QWidget {
  Q_OBJECT
 public:
  enum class Shape { dialog, column };

 protected:
  OverlayCardPage(Shape shape, const QString& cardName, int maxWidth, QWidget* parent);
  QWidget* card() const { return card_; }
  void showEvent(QShowEvent* event) override;
  // Colours the page's own parts from the theme it is placed in; the card is done before.
  virtual void applyLook() {}
  // Styles the card and calls applyLook; also for the first build.
  void restyle();

 private:
  QWidget* card_;
};

class CreateChatScreen : public OverlayCardPage {
  Q_OBJECT
 public:
  CreateChatScreen(CreateChatModel::Kind kind, CreateChatModel::Deps deps,
                   std::shared_ptr<const QuorvaleL10n> strings, std::int64_t roomId = 0, QWidget* parent = nullptr);
  ~CreateChatScreen() override;
  CreateChatModel& model() { return *model_; }
  QListView* list() const { return list_; }
  // "Share invitation" (new chat); none hides the button.
  std::function<void(QWidget* screen)> onShareInvitation;

 private:
  void refresh();
  void applyLook() override;
  CreateChatModel* model_;
  std::shared_ptr<const QuorvaleL10n> strings_;
  QPushButton* share_ = nullptr;
  QLineEdit* name_ = nullptr;
  QWidget* members_ = nullptr;
  QLineEdit* field_;
  QLabel* contactsHeader_;
  QStackedWidget* area_;
  QListView* list_;
  kiv::messenger::PeopleListModel* rows_;
  QLabel* empty_;
  QWidget* invitation_ = nullptr;
  QLabel* bubble_;
  QPushButton* create_ = nullptr;
};

// The openers push through the messenger's screen opener; the create screens complete with
// the new room's id, or none when the user closed them.
QCoro::Task<std::optional<std::int64_t>> openCreateChat(QWidget* from, std::function<void(QWidget*)> shareInvitation);
QCoro::Task<std::optional<std::int64_t>> openCreateGroup(QWidget* from);
QCoro::Task<> openAddUserToChat(QWidget* from, std::int64_t roomId);

// "Add a person?" for the room (its name, or "—"); true on "Continue".
bool confirmAddPerson(QWidget* context, const QuorvaleL10n& strings, const std::optional<std::string>& roomName);

}  // namespace quorvale
