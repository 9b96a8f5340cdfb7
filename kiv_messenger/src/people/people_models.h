#pragma once
// The people section's state and flows, without widgets: the people list with its chips,
// search, selection and bulk label actions; one contact's profile with its private name, note
// and labels; the incoming message requests; the user's teams and one team's members.
//
//   auto services = std::make_shared<PeopleServices>(PeopleServices::fromRuntime());
//   auto* people = new PeopleModel(services, strings, parent);   // starts loading
//   people->selectLabel(7);
//
// Every flow runs on the UI loop and checks after each wait that its model still lives; a
// result that arrives later changes nothing, while a failure the flow reports is still
// reported. Loads are numbered per model and only the one started last is applied. What a
// flow asks the user (dialogs, sheets, pickers, pushed pages) goes through the model's
// `ui` callbacks, which the screens fill and tests answer.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include "async/scheduler.h"
#include "async/stream.h"
#include "errors/error_reporter.h"
#include "protocol/all.h"

namespace kiv::messenger {

class KivL10n;
class ObservableInt;

using PeopleList = std::vector<proto::RoomParticipant>;
using UserIds = std::vector<std::int64_t>;
// Each contact's label ids, hashed by contact: a keystroke's label filter looks up every person.
using LabelAssignments = std::unordered_map<std::int64_t, std::set<std::int64_t>>;

// ---- rules

// Which people the list shows: everyone, a team's members, or the carriers of one label.
struct PeopleFilter {
  enum class Kind { all, team, label };
  Kind kind = Kind::all;
  std::int64_t labelId = 0;
  static PeopleFilter everyone() { return {}; }
  static PeopleFilter team() { return {Kind::team, 0}; }
  static PeopleFilter label(std::int64_t id) { return {Kind::label, id}; }
};

// The known people with each one's lower-cased display name and username, made once per list
// so that a keystroke lower-cases only the query. The keys are made at the list's first search,
// so opening the page does not pay for them.
class KnownPeople {
 public:
  struct Keys {
    std::vector<QString> names;      // empty when absent
    std::vector<QString> usernames;  // empty when absent
  };
  explicit KnownPeople(PeopleList people) : people_(std::move(people)) {}
  const PeopleList& list() const { return people_; }
  std::size_t size() const { return people_.size(); }
  // UI thread only, as the list's screens are.
  const Keys& keys() const;

 private:
  PeopleList people_;
  mutable std::optional<Keys> keys_;
};
using KnownPeoplePtr = std::shared_ptr<const KnownPeople>;

// The people a filter keeps: their places in the list they came from, which they keep alive, so
// a later load does not pull the records from under a shown row.
class ShownPeople {
 public:
  ShownPeople() = default;
  ShownPeople(KnownPeoplePtr from, std::vector<std::uint32_t> rows) : from_(std::move(from)), rows_(std::move(rows)) {}
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const proto::RoomParticipant& operator[](std::size_t i) const { return from_->list()[rows_[i]]; }
  UserIds ids() const;

 private:
  KnownPeoplePtr from_;
  std::vector<std::uint32_t> rows_;
};

// The filter, then the query (trimmed, lower-cased, a substring of the display name or else the
// username; "@" kept, the Matrix id never searched). A team without a member set keeps everyone.
// The input's order is kept.
ShownPeople applyPeopleFilter(const KnownPeoplePtr& people, const PeopleFilter& filter,
                              const LabelAssignments& assignments, const QString& query,
                              const std::set<std::int64_t>* teamMembers);
// An empty list shows the empty text only when the query is blank.
bool showsPeopleEmptyPlaceholder(const QString& query);
// "#RRGGBB" as given, else a hue from the name's UTF-16 units (mod 360) at S 0.55, L 0.6.
QColor contactLabelColor(const proto::ContactLabel& label);
// Each contact's label ids.
LabelAssignments labelAssignmentMap(const std::vector<proto::ContactLabelAssignment>& assignments);
// A row's dots: the person's labels in the user's order, at most four.
std::vector<proto::ContactLabel> personLabelDots(const std::vector<proto::ContactLabel>& labels,
                                                 const LabelAssignments& assignments,
                                                 std::int64_t messengerUserId);
// The known-via parts, in the profile's order (empty: no line).
QStringList knownViaParts(const KivL10n& strings, const proto::ContactProfileView& profile);
// The teams' failure texts by the failure's type.
QString teamErrorText(const KivL10n& strings, std::exception_ptr error);
// A team member's shown name: the display name, else "#" and the id.
QString teamMemberName(const proto::TeamMemberView& member);
// A request's shown name: display name, else username, else `fallback`.
QString requestShownName(const proto::ContactRequestView& request, const QString& fallback);
// Owners of private teams edit them.
bool canEditTeam(const proto::TeamView& team);

// ---- services

// What the people screens call; fromRuntime binds every member to the running session's
// facades (each call fails with the facade's state error without one). Tests set only what
// they use; a missing member fails when called.
struct PeopleServices {
  template <class T, class... A>
  using Op = std::function<QCoro::Task<T>(A...)>;
  using Report = std::function<void(std::exception_ptr, const ErrorTags&)>;

  Op<std::vector<proto::ContactLabel>> listLabels;
  Op<std::vector<proto::ContactLabelAssignment>> listLabelAssignments;
  Op<PeopleList> listKnownContacts;
  std::function<void()> refreshIncomingRequests;
  // The pending-requests count, or null without a contacts facade.
  std::function<ObservableInt*()> incomingRequestCount;
  Op<void, bool, std::int64_t, std::int64_t> setLabelAssigned;  // on, contact, label
  Op<void, UserIds, std::optional<std::string>, std::int64_t> shareContactList;
  Op<proto::ContactProfileView, std::int64_t> getProfile;
  Op<std::optional<proto::ContactCardInfo>, std::int64_t> getCard;
  Op<proto::ContactRelation, std::int64_t> relation;
  Op<void, std::int64_t> blockUser;
  Op<void, std::int64_t> unblockUser;
  Op<void, std::int64_t> sendContactRequest;
  Op<void, std::int64_t, std::int64_t> shareContact;  // contact, room
  Op<proto::ContactProfileView, std::int64_t, std::string, std::string> setMeta;
  Op<proto::ContactLabel, std::string> createLabel;
  Op<void, std::int64_t, std::string> renameLabel;
  Op<void, std::int64_t> deleteLabel;
  Op<std::vector<proto::ContactRequestView>> listIncomingRequests;
  Op<proto::RoomDetails, std::int64_t> acceptContactRequest;
  Op<void, std::int64_t> declineContactRequest;
  Op<std::vector<proto::TeamView>> listTeams;
  Op<proto::TeamView, std::string, std::optional<std::string>> createTeam;
  Op<void, std::int64_t> deleteTeam;
  Op<void, std::int64_t> leaveTeam;
  Op<std::vector<proto::TeamMemberView>, std::int64_t> teamMembers;
  Op<void, std::int64_t, std::int64_t> addTeamMember;     // team, user
  Op<void, std::int64_t, std::int64_t> removeTeamMember;  // team, user
  Op<proto::RoomDetails, std::int64_t> createDirect;
  std::function<void()> invalidateRooms;
  Report report;
  async::Scheduler* scheduler = nullptr;

  static PeopleServices fromRuntime();
};
using PeopleServicesPtr = std::shared_ptr<const PeopleServices>;

// ---- the people list

struct PeopleChip {
  enum class Kind { all, label, team };
  Kind kind = Kind::all;
  std::int64_t id = 0;
  QString name;
  std::optional<std::int64_t> count;
  bool on = false;
  QColor color;      // labels
  bool org = false;  // teams of a company
};

struct LabelSheetRow {
  proto::ContactLabel label;
  bool everyoneCarries = false;
};

class PeopleModel : public QObject {
  Q_OBJECT
 public:
  // The page's texts once it knows its language.
  void setStrings(std::shared_ptr<const KivL10n> strings) { strings_ = std::move(strings); }
  struct Ui {
    // The label sheet over the snapshot: the chosen label's id, or none.
    std::function<std::optional<std::int64_t>(const std::vector<LabelSheetRow>& rows, int count)> pickLabel;
    // The single-room picker: the chosen room's id, or none.
    std::function<std::optional<std::int64_t>()> pickRoom;
    // The person sheet: "chat", "profile" or none.
    std::function<std::optional<QString>(const proto::RoomParticipant& person)> personMenu;
    // Pushed pages; each completes when the page closes.
    std::function<QCoro::Task<>(std::int64_t roomId)> openChat;
    std::function<QCoro::Task<>(std::int64_t messengerUserId)> openProfile;
    std::function<QCoro::Task<>()> openTeams;
    std::function<QCoro::Task<>()> openRequests;
  };

  // Starts the load.
  PeopleModel(PeopleServicesPtr services, std::shared_ptr<const KivL10n> strings, QObject* parent = nullptr);

  Ui ui;

  // ---- state
  const std::vector<proto::ContactLabel>& labels() const { return labels_; }
  // Null while a load runs.
  const PeopleList* knownPeople() const { return people_ ? &people_->list() : nullptr; }
  const std::vector<proto::TeamView>& teams() const { return teams_; }
  std::optional<std::int64_t> selectedLabel() const { return selectedLabel_; }
  std::optional<std::int64_t> selectedTeam() const { return selectedTeam_; }
  const std::map<std::int64_t, std::set<std::int64_t>>& teamMembers() const { return members_; }
  const LabelAssignments& assignments() const { return assignments_; }
  bool hasLoadError() const { return static_cast<bool>(loadError_); }
  bool searchOpen() const { return searchOpen_; }
  const QString& searchText() const { return searchText_; }
  const UserIds& selection() const { return selection_; }
  bool isSelected(std::int64_t userId) const;
  bool selectionMode() const { return !selection_.empty(); }
  bool busy() const { return busy_; }
  bool hasRequestsButton() const;
  int requestCount() const;

  // ---- derived
  PeopleFilter filter() const;
  ShownPeople filtered() const;
  std::vector<PeopleChip> chips() const;
  // "Nothing found" or "Contacts · n"; empty while loading.
  QString headerText() const;
  // The text under an empty list (none: stays blank).
  std::optional<QString> emptyText() const;
  std::vector<proto::ContactLabel> dotsFor(std::int64_t userId) const;
  std::optional<QString> selectedLabelName() const;

  // ---- actions
  QCoro::Task<> load();
  void selectAll();
  void selectLabel(std::int64_t labelId);
  QCoro::Task<> selectTeam(std::int64_t teamId);
  void toggleSearch();
  void setSearchText(const QString& text);
  void toggleSelection(std::int64_t userId);
  void clearSelection();
  QCoro::Task<> openLabelSheet();
  QCoro::Task<> assignLabel(UserIds snapshot, std::int64_t labelId);
  QCoro::Task<> shareLabelList();
  QCoro::Task<> teamFromLabel();
  QCoro::Task<> openChat(std::int64_t userId);
  QCoro::Task<> openProfile(std::int64_t userId);
  QCoro::Task<> openPersonMenu(proto::RoomParticipant person);
  QCoro::Task<> openTeams();
  QCoro::Task<> openRequests();

 Q_SIGNALS:
  void changed();
  // One changed person (a selection toggle), so one row repaints.
  void personChanged(std::int64_t userId);
  void notice(const QString& text);

 private:
  static QCoro::Task<> run(QPointer<PeopleModel> self, PeopleServicesPtr services, std::uint64_t number);
  static QCoro::Task<> loadMembers(QPointer<PeopleModel> self, PeopleServicesPtr services, std::int64_t teamId);
  static QCoro::Task<> bulk(QPointer<PeopleModel> self, PeopleServicesPtr services,
                            std::shared_ptr<const KivL10n> strings, UserIds snapshot, std::int64_t labelId);
  bool carries(std::int64_t userId, std::int64_t labelId) const;

  PeopleServicesPtr services_;
  std::shared_ptr<const KivL10n> strings_;
  std::vector<proto::ContactLabel> labels_;
  std::optional<std::int64_t> selectedLabel_;
  KnownPeoplePtr people_;
  std::vector<proto::TeamView> teams_;
  std::optional<std::int64_t> selectedTeam_;
  std::map<std::int64_t, std::set<std::int64_t>> members_;
  LabelAssignments assignments_;
  std::exception_ptr loadError_;
  bool searchOpen_ = false;
  QString searchText_;
  UserIds selection_;
  bool busy_ = false;
  std::uint64_t loads_ = 0;
  async::Subscription countWatch_;
};

// ---- one contact's profile

class ContactProfileModel : public QObject {
  Q_OBJECT
 public:
  // The page's texts once it knows its language.
  void setStrings(std::shared_ptr<const KivL10n> strings) { strings_ = std::move(strings); }
  static constexpr int kCustomNameLimit = 64;
  static constexpr int kNoteLimit = 2000;
  static constexpr int kLabelNameLimit = 32;
  static constexpr async::Duration kCopiedFor{1000};

  struct Ui {
    std::function<bool(const QString& name)> confirmBlock;
    std::function<bool(const QString& name)> offerRequest;
    std::function<std::optional<std::int64_t>()> pickRoom;
    // The new-label dialog with its suggestion words: the text, or none.
    std::function<std::optional<QString>(const QStringList& suggestions)> askNewLabel;
    std::function<std::optional<QString>(const QString& current)> askRenameLabel;
    std::function<bool(const QString& name)> confirmDeleteLabel;
    // The label chip's menu: "rename", "delete" or none.
    std::function<std::optional<QString>(const QString& name)> labelMenu;
    std::function<QCoro::Task<>(proto::ContactCardInfo card)> shareVCard;
    std::function<QCoro::Task<>(std::int64_t roomId)> openChat;
    std::function<void(const QString& text)> copy;
  };

  ContactProfileModel(PeopleServicesPtr services, std::shared_ptr<const KivL10n> strings,
                      std::int64_t messengerUserId, QObject* parent = nullptr);

  Ui ui;

  std::int64_t userId() const { return userId_; }
  const std::optional<proto::ContactProfileView>& profile() const { return profile_; }
  const std::vector<proto::ContactLabel>& labels() const { return labels_; }
  const std::optional<proto::ContactCardInfo>& card() const { return card_; }
  const std::optional<proto::ContactRelation>& relation() const { return relation_; }
  bool hasLoadError() const { return static_cast<bool>(loadError_); }
  bool saving() const { return saving_; }
  bool blocking() const { return blocking_; }
  bool blocked() const { return relation_ && relation_->blockedByMe; }
  const QString& customName() const { return customName_; }
  const QString& note() const { return note_; }
  // The relation menu's entries ("share", "saveVcard", "block"/"unblock"); empty: no menu.
  QStringList menuEntries() const;
  // The card fields panel: (kind, value) rows: "about", "phone", "email", "website", "hidden".
  std::vector<std::pair<QString, QString>> cardFields() const;
  bool hasLabel(std::int64_t labelId) const;
  const QString& copiedValue() const { return copied_; }
  QString shownName() const;  // display name, "—" when absent

  void setCustomName(const QString& text);
  void setNote(const QString& text);

  QCoro::Task<> load();
  QCoro::Task<> message();
  QCoro::Task<> menu(QString entry);
  QCoro::Task<> toggleBlock();
  QCoro::Task<> share();
  QCoro::Task<> saveVcard();
  QCoro::Task<> save();
  QCoro::Task<> toggleLabel(std::int64_t labelId);
  QCoro::Task<> newLabel();
  QCoro::Task<> labelMenu(std::int64_t labelId);
  void copyField(const QString& value);

 Q_SIGNALS:
  void changed();
  void notice(const QString& text);

 private:
  static QCoro::Task<> run(QPointer<ContactProfileModel> self, PeopleServicesPtr services,
                           std::int64_t userId, std::uint64_t number);
  static QCoro::Task<> offer(QPointer<ContactProfileModel> self, PeopleServicesPtr services,
                             std::shared_ptr<const KivL10n> strings, std::int64_t userId);
  std::optional<proto::ContactLabel> labelById(std::int64_t labelId) const;

  PeopleServicesPtr services_;
  std::shared_ptr<const KivL10n> strings_;
  std::int64_t userId_;
  std::optional<proto::ContactProfileView> profile_;
  std::vector<proto::ContactLabel> labels_;
  std::optional<proto::ContactCardInfo> card_;
  std::optional<proto::ContactRelation> relation_;
  std::exception_ptr loadError_;
  bool saving_ = false;
  bool blocking_ = false;
  QString customName_;
  QString note_;
  // Typed since the last load or save: a reload leaves such a field alone.
  bool customNameEdited_ = false;
  bool noteEdited_ = false;
  std::uint64_t loads_ = 0;
  QString copied_;
  async::TimerHandle copiedTimer_;
};

// ---- message requests

class ContactRequestsModel : public QObject {
  Q_OBJECT
 public:
  // The page's texts once it knows its language.
  void setStrings(std::shared_ptr<const KivL10n> strings) { strings_ = std::move(strings); }
  struct Ui {
    std::function<bool(const QString& name)> confirmBlock;
    std::function<QCoro::Task<>(std::int64_t roomId)> openChat;
  };
  ContactRequestsModel(PeopleServicesPtr services, std::shared_ptr<const KivL10n> strings,
                       QObject* parent = nullptr);

  Ui ui;

  const std::optional<std::vector<proto::ContactRequestView>>& requests() const { return requests_; }
  bool hasLoadError() const { return static_cast<bool>(loadError_); }
  bool isBusy(std::int64_t requestId) const { return busy_.count(requestId) != 0; }
  // The card's note: trimmed, or "wants to connect".
  QString noteText(const proto::ContactRequestView& request) const;

  QCoro::Task<> load();
  QCoro::Task<> accept(std::int64_t requestId);
  QCoro::Task<> decline(std::int64_t requestId);
  QCoro::Task<> block(std::int64_t requestId);

 Q_SIGNALS:
  void changed();
  void notice(const QString& text);

 private:
  enum class Action { accept, decline, block };
  static QCoro::Task<> act(QPointer<ContactRequestsModel> self, PeopleServicesPtr services,
                           std::shared_ptr<const KivL10n> strings, proto::ContactRequestView request,
                           Action action);
  std::optional<proto::ContactRequestView> find(std::int64_t requestId) const;
  void settle(std::int64_t requestId, bool remove);

  PeopleServicesPtr services_;
  std::shared_ptr<const KivL10n> strings_;
  std::optional<std::vector<proto::ContactRequestView>> requests_;
  std::exception_ptr loadError_;
  std::set<std::int64_t> busy_;
  std::uint64_t loads_ = 0;
};

// ---- teams

struct NewTeam {
  std::string name;
  std::optional<std::string> description;
};
// The new-team dialog's confirm: the trimmed name (none keeps the dialog open) and the trimmed
// description, none when blank.
std::optional<NewTeam> newTeamFrom(const QString& name, const QString& description);

class MyTeamsModel : public QObject {
  Q_OBJECT
 public:
  // The page's texts once it knows its language.
  void setStrings(std::shared_ptr<const KivL10n> strings) { strings_ = std::move(strings); }
  struct Ui {
    std::function<std::optional<NewTeam>()> askNewTeam;
    // Title and confirm button text, body text.
    std::function<bool(const QString& title, const QString& text)> confirm;
    std::function<QCoro::Task<>(proto::TeamView team)> openMembers;
  };
  MyTeamsModel(PeopleServicesPtr services, std::shared_ptr<const KivL10n> strings, QObject* parent = nullptr);

  Ui ui;
  const std::optional<std::vector<proto::TeamView>>& teams() const { return teams_; }
  bool hasLoadError() const { return static_cast<bool>(loadError_); }
  // The row's subtitle parts joined by " · ".
  QString subtitle(const proto::TeamView& team) const;

  QCoro::Task<> load();
  QCoro::Task<> create();
  QCoro::Task<> leave(proto::TeamView team);
  QCoro::Task<> disband(proto::TeamView team);
  QCoro::Task<> openMembers(proto::TeamView team);

 Q_SIGNALS:
  void changed();
  void notice(const QString& text);

 private:
  // Shows a failure's text as a notice while the model lives.
  std::function<void(const QString&)> noticeSink();
  static QCoro::Task<> change(QPointer<MyTeamsModel> self, PeopleServicesPtr services,
                              std::shared_ptr<const KivL10n> strings, QString title, QString text,
                              std::int64_t teamId, bool leaving);

  PeopleServicesPtr services_;
  std::shared_ptr<const KivL10n> strings_;
  std::optional<std::vector<proto::TeamView>> teams_;
  std::exception_ptr loadError_;
  std::uint64_t loads_ = 0;
};

class TeamMembersModel : public QObject {
  Q_OBJECT
 public:
  // The page's texts once it knows its language.
  void setStrings(std::shared_ptr<const KivL10n> strings) { strings_ = std::move(strings); }
  struct Ui {
    std::function<QCoro::Task<std::optional<proto::RoomParticipant>>()> pickUser;
    std::function<bool(const QString& text)> confirmRemove;
    // Where failures are shown; found before each call so it outlives the page.
    std::function<std::function<void(const QString&)>()> snackHost;
  };
  TeamMembersModel(PeopleServicesPtr services, std::shared_ptr<const KivL10n> strings, proto::TeamView team,
                   QObject* parent = nullptr);

  Ui ui;
  const proto::TeamView& team() const { return team_; }
  bool canEdit() const { return canEditTeam(team_); }
  // Editable team, member not its owner.
  bool canRemove(const proto::TeamMemberView& member) const;
  const std::optional<std::vector<proto::TeamMemberView>>& members() const { return members_; }

  QCoro::Task<> load();
  QCoro::Task<> add();
  QCoro::Task<> remove(proto::TeamMemberView member);

 Q_SIGNALS:
  void changed();

 private:
  // Where a failure shows: the page's snack host as it is now.
  std::function<void(const QString&)> snackSink();
  PeopleServicesPtr services_;
  std::shared_ptr<const KivL10n> strings_;
  proto::TeamView team_;
  std::optional<std::vector<proto::TeamMemberView>> members_;
  std::uint64_t loads_ = 0;
};

}  // namespace kiv::messenger
