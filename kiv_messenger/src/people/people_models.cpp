/*
 * Backs the people pages with models over a table of service calls (PeopleServices) that
 * fromRuntime() binds to the running messenger. A page calls a method on a model, the model awaits
 * a service and stores the result, then emits changed() so the page reads its state again, or
 * notice() for a short message. Coroutines hold a QPointer to their model and their own copies of
 * services and strings, and check the pointer after each wait or dialog, because the page can
 * close meanwhile. Loads carry a number so that a slow older load cannot overwrite a newer one.
 * Dialogs and navigation go through the `ui` callbacks.
 */
#include "people/people_models.h"

#include <algorithm>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "async/detach.h"
#include "async/errors.h"
#include "contacts/kiv_messenger_contact_cards.h"
#include "contacts/kiv_messenger_contacts.h"
#include "contacts/kiv_messenger_teams.h"
#include "i18n/kiv_l10n.h"
#include "people/contact_card_view.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "ui/shared_components.h"

namespace kiv::messenger {

namespace {

// An absent value and an empty string come out the same, so callers test only for emptiness.
QString text(const std::optional<std::string>& value) {
  return value ? QString::fromStdString(*value) : QString();
}

// A missing service fails as its call would.
template <class F>
const F& need(const F& op, const char* name) {
  // Throwing here, rather than letting an empty std::function throw its own error, gives a message
  // that names the service. Callers run this inside their try block, so a missing service takes
  // the same path as a failed call.
  if (!op) throw async::StateError(std::string(name) + " is not available");
  return op;
}

// Called from catch blocks that still have to clear busy flags and show a notice. A reporter that
// threw would skip those steps, so whatever it throws is dropped here.
void reportWith(const PeopleServicesPtr& services, std::exception_ptr error, const char* area,
                const std::string& operation) {
  if (!services->report) return;
  try {
    services->report(error, {{area, operation}});
  } catch (...) {
  }
}

// A list load: `start` makes the call; the list is kept only while the load is the latest
// started (`loads`), and a failure is kept as the load error (`error` null: the model keeps what
// it shows, and nothing is reported).
template <class M, class T>
QCoro::Task<> loadLatest(QPointer<M> self, std::function<QCoro::Task<T>()> start, std::uint64_t number,
                         std::uint64_t M::*loads, std::optional<T> M::*slot, std::exception_ptr M::*error) {
  try {
    // The call is started inside the try, so that an exception thrown by `start` itself, such as
    // the one from need(), is kept as the load error too.
    auto call = start();
    T list = co_await call;
    // With two loads under way, `loads` is 2. When load 1 answers, its number 1 differs from 2 and
    // it ends without touching the list or emitting anything; only load 2 may store.
    if (!self || self.data()->*loads != number) co_return;
    self.data()->*slot = std::move(list);
    Q_EMIT self->changed();
  } catch (...) {
    // A stale load drops its failure just as it drops its result. `error` is a pointer to member,
    // so null means the model has no place for load errors.
    if (!self || self.data()->*loads != number || !error) co_return;
    self.data()->*error = std::current_exception();
    Q_EMIT self->changed();
  }
}

// A change of teams or members: the call, then the model's load again; a failure is reported
// under "teams.action" and its team text goes to `show` (found before the call).
template <class M, class T>
QCoro::Task<> changeTeams(QPointer<M> self, std::function<QCoro::Task<T>()> start, PeopleServicesPtr services,
                          std::shared_ptr<const KivL10n> strings, const char* action,
                          std::function<void(const QString&)> show) {
  try {
    auto call = start();
    co_await call;
  } catch (...) {
    // Reporting and showing do not depend on `self`: a failure is still reported after the model
    // is gone, and `show` decides for itself whether there is still somewhere to put the text.
    reportWith(services, std::current_exception(), "teams.action", action);
    if (show) show(teamErrorText(*strings, std::current_exception()));
    co_return;
  }
  // Reached only after a successful change. The task is not done until the reload is, so someone
  // awaiting it sees the new list afterwards.
  if (self) {
    auto reload = self->load();
    co_await reload;
  }
}

// A service call with no arguments, failing as the call would when the service is missing.
template <class T>
std::function<QCoro::Task<T>()> starter(PeopleServicesPtr services, PeopleServices::Op<T> PeopleServices::*op,
                                        const char* name) {
  // The member is looked up when the function runs, not when it is made. The missing-service error
  // therefore comes up inside loadLatest's try block and not in the model's load().
  return [services, op, name] { return need((*services).*op, name)(); };
}


}  // namespace

// ---- rules

const KnownPeople::Keys& KnownPeople::keys() const {
  // Lower-cased names are made on the first search and kept, so typing further letters does not
  // convert the whole list again. Entry i of both lists belongs to person i of people_;
  // applyPeopleFilter relies on that.
  if (keys_) return *keys_;
  Keys& made = keys_.emplace();
  made.names.reserve(people_.size());
  made.usernames.reserve(people_.size());
  for (const auto& person : people_) {
    made.names.push_back(text(person.displayName).toLower());
    made.usernames.push_back(text(person.username).toLower());
  }
  return made;
}

// rows_ holds positions in the shared list, not copies of people. With no rows the loop never
// touches from_, so a default-made ShownPeople gives an empty list.
UserIds ShownPeople::ids() const {
  UserIds out;
  out.reserve(rows_.size());
  for (std::uint32_t row : rows_) out.push_back(from_->list()[row].messengerUserId);
  return out;
}

// Combines the chip filter with the search text and returns the positions that pass both, in list
// order. With no people loaded the result is empty.
ShownPeople applyPeopleFilter(const KnownPeoplePtr& people, const PeopleFilter& filter,
                              const LabelAssignments& assignments, const QString& query,
                              const std::set<std::int64_t>* teamMembers) {
  if (!people) return {};
  // The search ignores case and outer spaces and matches anywhere in the name or username: " Ann "
  // becomes "ann" and finds "Joanna". A blank query leaves `keys` null, so the lower-cased lists
  // are not even built.
  const QString needle = query.trimmed().toLower();
  const PeopleList& list = people->list();
  const KnownPeople::Keys* keys = needle.isEmpty() ? nullptr : &people->keys();
  std::vector<std::uint32_t> rows;
  rows.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::int64_t id = list[i].messengerUserId;
    // A null `teamMembers` means the members are not known yet; the team filter then lets everyone
    // through instead of showing an empty list.
    if (filter.kind == PeopleFilter::Kind::team && teamMembers && !teamMembers->count(id)) continue;
    if (filter.kind == PeopleFilter::Kind::label) {
      // People without labels have no entry in the map, so a missing entry means "does not carry
      // it".
      auto it = assignments.find(id);
      if (it == assignments.end() || !it->second.count(filter.labelId)) continue;
    }
    if (keys && !keys->names[i].contains(needle) && !keys->usernames[i].contains(needle)) continue;
    rows.push_back(static_cast<std::uint32_t>(i));
  }
  return ShownPeople(people, std::move(rows));
}

bool showsPeopleEmptyPlaceholder(const QString& query) { return query.trimmed().isEmpty(); }

QColor contactLabelColor(const proto::ContactLabel& label) {
  // The invalid QColor passed as the fallback is what tells a missing or unreadable colour apart
  // from a set one. In that case the hue is taken from the label's name.
  const QColor set = parseCardHex(text(label.colorHex), QColor());
  if (set.isValid()) return set;
  return QColor::fromRgba(hslColor(avatarHue(QString::fromStdString(label.name)), 0.55, 0.6));
}

LabelAssignments labelAssignmentMap(const std::vector<proto::ContactLabelAssignment>& assignments) {
  LabelAssignments map;
  // operator[] makes a person's entry at the first assignment. People without assignments get
  // none, so readers must use find() and handle its end.
  for (const auto& a : assignments) map[a.contactMessengerUserId].insert(a.labelId);
  return map;
}

std::vector<proto::ContactLabel> personLabelDots(const std::vector<proto::ContactLabel>& labels,
                                                 const LabelAssignments& assignments,
                                                 std::int64_t messengerUserId) {
  std::vector<proto::ContactLabel> dots;
  auto it = assignments.find(messengerUserId);
  if (it == assignments.end()) return dots;
  for (const auto& label : labels) {
    // At most four dots are given, in the order of `labels` and not of the assignments: someone
    // carrying five labels gets the first four from that list. Labels without an id cannot be
    // matched and are passed over.
    if (dots.size() == 4) break;
    if (label.id && it->second.count(*label.id)) dots.push_back(label);
  }
  return dots;
}

// The parts come in a fixed order: one for each shared team, then the shared chat, then the manual
// contact. The list is empty when none applies.
QStringList knownViaParts(const KivL10n& s, const proto::ContactProfileView& profile) {
  QStringList parts;
  for (const auto& team : profile.knownViaTeamNames) parts << s.contactKnownViaTeam(QString::fromStdString(team));
  if (profile.knownViaSharedRoom) parts << s.contactKnownViaChat();
  if (profile.knownViaManualContact) parts << s.contactKnownViaManual();
  return parts;
}

QString teamErrorText(const KivL10n& s, std::exception_ptr error) {
  try {
    // Rethrowing is the way to sort an exception_ptr by type. A null pointer throws nothing and
    // falls through to the general text, as does any type not caught by name.
    if (error) std::rethrow_exception(error);
  } catch (const proto::TeamPeerUnknownException&) {
    return s.teamsPeerUnknown();
  } catch (const proto::TeamAccessDeniedException&) {
    return s.teamsAccessDenied();
  } catch (...) {
  }
  return s.peopleCouldNotComplete();
}

QString teamMemberName(const proto::TeamMemberView& member) {
  // A member without a display name is shown by number: id 42 gives "#42".
  return member.displayName ? QString::fromStdString(*member.displayName)
                            : QStringLiteral("#%1").arg(member.messengerUserId);
}

QString requestShownName(const proto::ContactRequestView& request, const QString& fallback) {
  // Display name first, then username, then the fallback. The test is for presence, so a display
  // name that is present but empty still wins.
  if (request.displayName) return QString::fromStdString(*request.displayName);
  if (request.username) return QString::fromStdString(*request.username);
  return fallback;
}

bool canEditTeam(const proto::TeamView& team) {
  // Both conditions are needed: an organisation team cannot be edited here even by its owner, nor
  // a private team by an ordinary member.
  return team.kind == proto::TeamKind::private_ && team.myRole == proto::TeamMemberRole::owner;
}

// Returns nothing when the name is blank, which tells the caller not to create a team. A blank
// description is left unset rather than sent as an empty string: "  Ops " with " " gives the name
// "Ops" and no description.
std::optional<NewTeam> newTeamFrom(const QString& name, const QString& description) {
  const QString n = name.trimmed();
  if (n.isEmpty()) return std::nullopt;
  const QString d = description.trimmed();
  NewTeam team{n.toStdString(), std::nullopt};
  if (!d.isEmpty()) team.description = d.toStdString();
  return team;
}

// ---- services

namespace {

// One call on the session's contacts or rooms facade as it is at the moment of the call (its
// state error when there is none).
template <auto Method, class... A>
auto onContacts(A... args) {
  // Arguments are taken by value and moved on, so the facade's method receives them from here and
  // not from the caller's variables. The template arguments after Method must be spelled out by
  // whoever stores this as a plain function.
  return (KivMessenger::runtime().boundContacts().get().*Method)(std::move(args)...);
}
template <auto Method, class... A>
auto onRooms(A... args) {
  return (KivMessenger::runtime().boundRooms().get().*Method)(std::move(args)...);
}

// Unwraps QCoro::Task<T> to T. The primary template is left undefined, so naming a member that
// does not return a task fails at compile time.
template <class T>
struct TaskValue;
template <class T>
struct TaskValue<QCoro::Task<T>> {
  using type = T;
};
// The value that a teams call yields once awaited, worked out from the member's own signature. The
// const reference matches how onTeams calls its const copy.
template <auto Member, class... A>
using TeamsValue = typename TaskValue<std::invoke_result_t<
    const std::remove_cvref_t<decltype(std::declval<KivMessengerTeams&>().*Member)>&, A...>>::type;

// The teams facade is a set of calls: the call is copied out and kept until it has finished.
template <auto Member, class... A>
QCoro::Task<TeamsValue<Member, A...>> onTeams(A... args) {
  using T = TeamsValue<Member, A...>;
  const auto op = KivMessenger::runtime().teams().*Member;
  auto call = op(std::move(args)...);
  // A void task has no value to keep, so the two cases need separate branches, and only the
  // fitting one is compiled.
  if constexpr (std::is_void_v<T>) {
    co_await call;
  } else {
    T value = co_await call;
    co_return value;
  }
}

// The facade's member order is (user, team).
QCoro::Task<> changeTeamMember(bool add, std::int64_t team, std::int64_t user) {
  // Callers here pass (team, user) and the facade wants (user, team). Both are plain integers, so
  // the compiler would not catch a swap: adding user 42 to team 7 arrives as (7, 42) and goes out
  // as (42, 7).
  const auto op = add ? KivMessenger::runtime().teams().addMember : KivMessenger::runtime().teams().removeMember;
  auto call = op(user, team);
  co_await call;
}

}  // namespace

// Most entries look up the session's facade when they are called, so the table follows the session
// instead of holding on to one. Argument types are written out because each entry is an instance
// of a function template.
PeopleServices PeopleServices::fromRuntime() {
  using C = KivMessengerContacts;
  using R = KivMessengerRooms;
  using T = KivMessengerTeams;
  using Id = std::int64_t;
  PeopleServices s;
  s.listLabels = onContacts<&C::listLabels>;
  s.listLabelAssignments = onContacts<&C::listLabelAssignments>;
  s.listKnownContacts = onRooms<&R::listKnownContacts>;
  s.refreshIncomingRequests = [] {
    // Refreshing is a side task: without contacts nothing happens, and nobody waits for the
    // result.
    if (auto* c = KivMessenger::runtime().contactsOrNull()) async::detach(c->refreshIncomingRequests());
  };
  // Null means there are no contacts to count for. PeopleModel reads that as having no requests
  // button.
  s.incomingRequestCount = []() -> ObservableInt* {
    auto* c = KivMessenger::runtime().contactsOrNull();
    return c ? &c->incomingRequestCount() : nullptr;
  };
  s.setLabelAssigned = onContacts<&C::setLabelAssigned, bool, Id, Id>;
  s.shareContactList = onContacts<&C::shareContactList, UserIds, std::optional<std::string>, Id>;
  s.getProfile = onContacts<&C::getProfile, Id>;
  s.getCard = [](Id id) { return KivMessenger::runtime().contactCards().get(id); };
  s.relation = onContacts<&C::relation, Id>;
  s.blockUser = onContacts<&C::blockUser, Id>;
  s.unblockUser = onContacts<&C::unblockUser, Id>;
  s.sendContactRequest = onContacts<&C::sendContactRequest, Id>;
  s.shareContact = onContacts<&C::shareContact, Id, Id>;
  s.setMeta = onContacts<&C::setMeta, Id, std::string, std::string>;
  s.createLabel = onContacts<&C::createLabel, std::string>;
  // Awaiting inside a coroutine of its own drops whatever the facade's call yields, so that the
  // entry is a plain Task<>.
  s.renameLabel = [](Id id, std::string name) -> QCoro::Task<> {
    auto renaming = onContacts<&C::renameLabel, Id, std::string>(id, std::move(name));
    co_await renaming;
  };
  s.deleteLabel = onContacts<&C::deleteLabel, Id>;
  s.listIncomingRequests = onContacts<&C::listIncomingRequests>;
  s.acceptContactRequest = onContacts<&C::acceptContactRequest, Id>;
  s.declineContactRequest = onContacts<&C::declineContactRequest, Id>;
  s.listTeams = onTeams<&T::list>;
  s.createTeam = onTeams<&T::create, std::string, std::optional<std::string>>;
  s.deleteTeam = onTeams<&T::deleteTeam, Id>;
  s.leaveTeam = onTeams<&T::leave, Id>;
  s.teamMembers = onTeams<&T::members, Id>;
  s.addTeamMember = [](Id team, Id user) { return changeTeamMember(true, team, user); };
  s.removeTeamMember = [](Id team, Id user) { return changeTeamMember(false, team, user); };
  s.createDirect = onRooms<&R::createDirect, Id>;
  // Uses getOrNull() and not get(): without rooms there is nothing to invalidate, and that must
  // not count as an error for a save that has already succeeded.
  s.invalidateRooms = [] {
    auto r = KivMessenger::runtime().boundRooms();
    if (auto* rooms = r.getOrNull()) rooms->invalidate();
  };
  s.report = [](std::exception_ptr error, const ErrorTags& tags) { KivMessenger::runtime().reportError(error, tags); };
  // Unlike the calls above, this pointer is taken right now, so the runtime must exist when the
  // table is built and its scheduler must outlive the table's use.
  s.scheduler = &KivMessenger::runtime().scheduler();
  return s;
}

// ---- PeopleModel

PeopleModel::PeopleModel(PeopleServicesPtr services, std::shared_ptr<const KivL10n> strings, QObject* parent)
    : QObject(parent), services_(std::move(services)), strings_(std::move(strings)) {
  // Either step may be missing: the service itself, or the count it returns. The listener captures
  // `this`, so the subscription is held in a member and must not be moved anywhere that outlives
  // the model.
  if (services_->incomingRequestCount) {
    if (ObservableInt* count = services_->incomingRequestCount()) {
      countWatch_ = count->changes().listen([this](const int&) { Q_EMIT changed(); });
    }
  }
  // Nothing can be connected to changed() while the constructor runs, so a page has to read the
  // model's state once after connecting instead of waiting for the first signal.
  async::detach(load());
}

// Asks the service each time, so the button depends on whether there is a count at this moment,
// not on its value; a count of 0 still shows the button.
bool PeopleModel::hasRequestsButton() const {
  return services_->incomingRequestCount && services_->incomingRequestCount() != nullptr;
}

int PeopleModel::requestCount() const {
  ObservableInt* count = services_->incomingRequestCount ? services_->incomingRequestCount() : nullptr;
  return count ? count->value() : 0;
}

bool PeopleModel::isSelected(std::int64_t userId) const {
  return std::find(selection_.begin(), selection_.end(), userId) != selection_.end();
}

PeopleFilter PeopleModel::filter() const {
  // A label takes precedence over a team. The select methods keep at most one of the two set.
  if (selectedLabel_) return PeopleFilter::label(*selectedLabel_);
  if (selectedTeam_) return PeopleFilter::team();
  return PeopleFilter::everyone();
}

// Worked out afresh on each call from the people, chip, assignments and search text, so no cached
// result has to be invalidated when one of them changes.
ShownPeople PeopleModel::filtered() const {
  const std::set<std::int64_t>* members = nullptr;
  if (selectedTeam_) {
    auto it = members_.find(*selectedTeam_);
    // Until loadMembers has stored this team's members the pointer stays null, and
    // applyPeopleFilter then does not narrow the list.
    if (it != members_.end()) members = &it->second;
  }
  return applyPeopleFilter(people_, filter(), assignments_, searchText_, members);
}

// Builds the row of chips: everyone, then the labels, then the teams. Label and team counts ignore
// the search text and the selected chip.
std::vector<PeopleChip> PeopleModel::chips() const {
  std::vector<PeopleChip> out;
  // No count at all while people are loading, which is different from a count of 0.
  const auto known = [this] { return people_ ? std::optional<std::int64_t>(people_->size()) : std::nullopt; };
  PeopleChip all;
  all.name = strings_->peopleChipAll();
  all.count = known();
  all.on = !selectedLabel_ && !selectedTeam_;
  out.push_back(all);
  for (const auto& label : labels_) {
    PeopleChip chip;
    chip.kind = PeopleChip::Kind::label;
    chip.id = label.id.value_or(0);
    chip.name = QString::fromStdString(label.name);
    chip.color = contactLabelColor(label);
    // The first test matters: two empty optionals compare equal, so a label without an id would
    // otherwise look selected whenever no label is.
    chip.on = selectedLabel_ && label.id == selectedLabel_;
    if (people_) {
      chip.count = std::count_if(people_->list().begin(), people_->list().end(), [&](const proto::RoomParticipant& p) {
        return carries(p.messengerUserId, chip.id);
      });
    }
    out.push_back(chip);
  }
  for (const auto& team : teams_) {
    PeopleChip chip;
    chip.kind = PeopleChip::Kind::team;
    chip.id = team.id;
    chip.name = QString::fromStdString(team.name);
    chip.org = team.kind == proto::TeamKind::org;
    chip.on = !selectedLabel_ && selectedTeam_ == team.id;
    auto it = members_.find(team.id);
    if (it != members_.end()) {
      // With the members known, the chip counts those of them who are in the people list, so it
      // agrees with what filtered() shows for the team without a search.
      chip.count = people_ ? std::count_if(people_->list().begin(), people_->list().end(),
                                           [&](const proto::RoomParticipant& p) {
                                             return it->second.count(p.messengerUserId) != 0;
                                           })
                           : 0;
    } else {
      // Before the members are loaded the count comes from the team itself: one less than
      // memberCount and never below 0, so 5 gives 4 and 0 gives 0. It can change once the real
      // members arrive.
      chip.count = std::max<std::int64_t>(0, team.memberCount - 1);
    }
    out.push_back(chip);
  }
  return out;
}

QString PeopleModel::headerText() const {
  // Empty while people are loading, so that "nothing found" is not shown before there is anything
  // to look through.
  if (!people_) return {};
  const auto list = filtered();
  return list.empty() ? strings_->peopleNothingFound() : strings_->peopleHeaderCount(static_cast<int>(list.size()));
}

std::optional<QString> PeopleModel::emptyText() const {
  // With a search typed in there is no placeholder; the header already says that nothing was
  // found.
  if (!showsPeopleEmptyPlaceholder(searchText_)) return std::nullopt;
  return selectedLabel_ ? strings_->peopleEmptyLabel() : strings_->peopleEmpty();
}

std::vector<proto::ContactLabel> PeopleModel::dotsFor(std::int64_t userId) const {
  return personLabelDots(labels_, assignments_, userId);
}

std::optional<QString> PeopleModel::selectedLabelName() const {
  if (!selectedLabel_) return std::nullopt;
  for (const auto& label : labels_)
    if (label.id == selectedLabel_) return QString::fromStdString(label.name);
  // Reached when the selected label is no longer in labels_, for example after a reload in which
  // it was deleted.
  return std::nullopt;
}

bool PeopleModel::carries(std::int64_t userId, std::int64_t labelId) const {
  auto it = assignments_.find(userId);
  return it != assignments_.end() && it->second.count(labelId) != 0;
}

QCoro::Task<> PeopleModel::load() {
  loadError_ = nullptr;
  // Dropping the people is what puts the page in its loading state. Labels and teams stay, so the
  // chips do not vanish during a reload, though they lose those counts that need the people.
  people_.reset();
  Q_EMIT changed();
  return run(QPointer<PeopleModel>(this), services_, ++loads_);
}

// Static and given everything by value, because the model may be destroyed at any co_await; `self`
// has to be tested before each use after one.
QCoro::Task<> PeopleModel::run(QPointer<PeopleModel> self, PeopleServicesPtr services, std::uint64_t number) {
  try {
    auto labelsCall = need(services->listLabels, "listLabels")();
    auto labels = co_await labelsCall;
    auto peopleCall = need(services->listKnownContacts, "listKnownContacts")();
    auto people = co_await peopleCall;
    auto assignmentsCall = need(services->listLabelAssignments, "listLabelAssignments")();
    auto assignments = co_await assignmentsCall;
    // Nothing is stored until all three calls have succeeded. Labels, people and assignments thus
    // change together, and a failure part-way leaves the old labels and assignments in place.
    if (!self || self->loads_ != number) co_return;
    self->labels_ = std::move(labels);
    self->people_ = std::make_shared<const KnownPeople>(std::move(people));
    self->assignments_ = labelAssignmentMap(assignments);
    Q_EMIT self->changed();
  } catch (...) {
    if (self && self->loads_ == number) {
      self->loadError_ = std::current_exception();
      Q_EMIT self->changed();
    }
    co_return;
  }
  // Teams have a try block of their own after the people are already shown: a failure here costs
  // only the team chips' update and does not become the page's load error.
  try {
    auto teamsCall = need(services->listTeams, "listTeams")();
    auto teams = co_await teamsCall;
    if (self && self->loads_ == number) {
      self->teams_ = std::move(teams);
      Q_EMIT self->changed();
    }
  } catch (...) {
    // The chips shown before stay.
  }
  // Runs whether or not the teams loaded, but not after a failed people load, which has returned
  // above.
  if (self && services->refreshIncomingRequests) services->refreshIncomingRequests();
}

void PeopleModel::selectAll() {
  if (!selectedLabel_ && !selectedTeam_) return;
  selectedLabel_.reset();
  selectedTeam_.reset();
  Q_EMIT changed();
}

void PeopleModel::selectLabel(std::int64_t labelId) {
  if (selectedLabel_ == labelId && !selectedTeam_) return;
  selectedLabel_ = labelId;
  selectedTeam_.reset();
  Q_EMIT changed();
}

// Shows the team at once, before its members are known. The returned task ends when they are
// loaded.
QCoro::Task<> PeopleModel::selectTeam(std::int64_t teamId) {
  selectedTeam_ = teamId;
  selectedLabel_.reset();
  Q_EMIT changed();
  // Members already held for this team are used as they are, so the task returned is one that is
  // finished from the start.
  if (members_.count(teamId)) return []() -> QCoro::Task<> { co_return; }();
  return loadMembers(QPointer<PeopleModel>(this), services_, teamId);
}

// Needs no load number: the answer is filed under its own team id, so one that arrives after
// another team was chosen is still correct. On failure nothing is stored, and choosing the team
// again retries.
QCoro::Task<> PeopleModel::loadMembers(QPointer<PeopleModel> self, PeopleServicesPtr services, std::int64_t teamId) {
  try {
    auto call = need(services->teamMembers, "teamMembers")(teamId);
    auto members = co_await call;
    if (!self) co_return;
    std::set<std::int64_t> ids;
    for (const auto& m : members) ids.insert(m.messengerUserId);
    self->members_[teamId] = std::move(ids);
    Q_EMIT self->changed();
  } catch (...) {
    reportWith(services, std::current_exception(), "people.action", "teamMembers");
  }
}

void PeopleModel::toggleSearch() {
  searchOpen_ = !searchOpen_;
  // Cleared both on opening and on closing, so a closed search never goes on filtering the list
  // unseen.
  searchText_.clear();
  Q_EMIT changed();
}

void PeopleModel::setSearchText(const QString& text) {
  if (text == searchText_) return;
  searchText_ = text;
  Q_EMIT changed();
}

// People are kept in the order they were picked. The mode is read before and after the change to
// choose between redrawing everything and redrawing one row.
void PeopleModel::toggleSelection(std::int64_t userId) {
  const bool wasMode = selectionMode();
  auto it = std::find(selection_.begin(), selection_.end(), userId);
  if (it != selection_.end())
    selection_.erase(it);
  else
    selection_.push_back(userId);
  // Entering or leaving selection mode changes every row (the "more" button) and the bar.
  if (wasMode != selectionMode())
    Q_EMIT changed();
  else
    Q_EMIT personChanged(userId);
}

void PeopleModel::clearSelection() {
  if (selection_.empty()) return;
  selection_.clear();
  Q_EMIT changed();
}

// Lets the user pick a label for the selected people. The selection is copied first, so the rows
// shown and the assignment that follows concern the same people even if the selection changes
// while the sheet is open.
QCoro::Task<> PeopleModel::openLabelSheet() {
  if (labels_.empty()) {
    Q_EMIT notice(strings_->peopleEmptyLabel());
    co_return;
  }
  const UserIds snapshot = selection_;
  std::vector<LabelSheetRow> rows;
  for (const auto& label : labels_) {
    const std::int64_t id = label.id.value_or(0);
    // all_of is true for an empty range, so without the first test every label would look ticked
    // when nobody is selected.
    const bool all = !snapshot.empty() && std::all_of(snapshot.begin(), snapshot.end(),
                                                      [&](std::int64_t u) { return carries(u, id); });
    rows.push_back({label, all});
  }
  QPointer<PeopleModel> self(this);
  const std::optional<std::int64_t> chosen = ui.pickLabel ? ui.pickLabel(rows, static_cast<int>(snapshot.size()))
                                                          : std::nullopt;
  // The picker returns only when it is closed, and the model may have been destroyed by then, so
  // `self` is used from here on and not `this`.
  if (!self || !chosen) co_return;
  auto t = self->assignLabel(snapshot, *chosen);
  co_await t;
}

QCoro::Task<> PeopleModel::assignLabel(UserIds snapshot, std::int64_t labelId) {
  // One bulk change at a time: a second request while busy_ is set does nothing. The flag is set
  // before bulk() starts, and bulk() clears it on both of its endings while the model lives.
  if (busy_) return []() -> QCoro::Task<> { co_return; }();
  busy_ = true;
  Q_EMIT changed();
  return bulk(QPointer<PeopleModel>(this), services_, strings_, std::move(snapshot), labelId);
}

QCoro::Task<> PeopleModel::bulk(QPointer<PeopleModel> self, PeopleServicesPtr services,
                                std::shared_ptr<const KivL10n> strings, UserIds snapshot, std::int64_t labelId) {
  if (!self) co_return;
  // Taken off only when everyone of the snapshot carries it.
  const bool off = std::all_of(snapshot.begin(), snapshot.end(),
                               [&](std::int64_t u) { return self->carries(u, labelId); });
  // Recorded before the first wait. Later the model may be gone or reloaded, and the loop must go
  // on from the state that `off` was decided on.
  std::set<std::int64_t> carrying;
  for (std::int64_t u : snapshot)
    if (self->carries(u, labelId)) carrying.insert(u);
  try {
    for (std::int64_t user : snapshot) {
      // Skips people who are already in the wanted state. If 1 carries the label and 2 does not,
      // `off` is false: 1 is skipped and 2 gets the label. If both carry it, `off` is true and it
      // is taken off both.
      if ((carrying.count(user) != 0) == !off) continue;
      auto call = need(services->setLabelAssigned, "setLabelAssigned")(!off, user, labelId);
      co_await call;
    }
  } catch (...) {
    // The calls are made one by one, so people handled before the failure keep their change. The
    // selection is left alone for another try, and the reload shows what was really stored.
    reportWith(services, std::current_exception(), "people.action", off ? "batchUnassignLabel" : "batchAssignLabel");
    if (!self) co_return;
    self->busy_ = false;
    Q_EMIT self->notice(strings->peopleLabelCreateFailed());
    async::detach(self->load());
    co_return;
  }
  if (!self) co_return;
  // Cleared before the reload emits changed(), so the page leaves selection mode and its busy
  // state in the same update.
  self->selection_.clear();
  self->busy_ = false;
  async::detach(self->load());
}

QCoro::Task<> PeopleModel::shareLabelList() {
  // Taken before the room picker opens: what is shared is the list the user was looking at, search
  // text included, even if a reload empties the model meanwhile.
  const ShownPeople list = filtered();
  if (list.empty()) co_return;
  QPointer<PeopleModel> self(this);
  auto services = services_;
  auto strings = strings_;
  const std::optional<std::int64_t> room = ui.pickRoom ? ui.pickRoom() : std::nullopt;
  if (!self || !room) co_return;
  std::optional<std::string> name;
  // The name goes along only when a label is chosen; for everyone or a team it stays unset.
  if (auto n = self->selectedLabelName()) name = n->toStdString();
  UserIds ids = list.ids();
  try {
    auto call = need(services->shareContactList, "shareContactList")(std::move(ids), name, *room);
    co_await call;
    if (self) Q_EMIT self->notice(strings->peopleForwarded());
  } catch (...) {
    if (self) Q_EMIT self->notice(strings->peopleActionFailedRetry());
  }
}

// Makes a team named after the selected label from the people now shown, so a search narrows who
// is added. Does nothing without a label or with nobody shown.
QCoro::Task<> PeopleModel::teamFromLabel() {
  const UserIds list = filtered().ids();
  const std::optional<QString> name = selectedLabelName();
  if (list.empty() || !name) co_return;
  QPointer<PeopleModel> self(this);
  auto services = services_;
  auto strings = strings_;
  try {
    auto create = need(services->createTeam, "createTeam")(name->toStdString(), std::nullopt);
    const proto::TeamView team = co_await create;
    int added = 0;
    for (std::int64_t person : list) {
      // Each person has a try block of their own, so one refusal does not stop the rest: of five
      // people with one failing, the notice says four were added.
      try {
        auto add = need(services->addTeamMember, "addTeamMember")(team.id, person);
        co_await add;
        ++added;
      } catch (...) {
        // Left out of the count.
      }
    }
    if (self) Q_EMIT self->notice(strings->peopleTeamCreated(*name, added));
  } catch (...) {
    reportWith(services, std::current_exception(), "people.action", "teamFromLabel");
    if (self) Q_EMIT self->notice(strings->peopleCouldNotComplete());
  }
}

QCoro::Task<> PeopleModel::openChat(std::int64_t userId) {
  QPointer<PeopleModel> self(this);
  auto services = services_;
  auto strings = strings_;
  try {
    auto call = need(services->createDirect, "createDirect")(userId);
    const proto::RoomDetails room = co_await call;
    // The direct room has been created by now even if there is no model or no way left to open it;
    // only the opening is skipped.
    if (!self || !self->ui.openChat) co_return;
    auto open = self->ui.openChat(room.id);
    co_await open;
  } catch (...) {
    reportWith(services, std::current_exception(), "people.action", "openChat");
    if (self) Q_EMIT self->notice(strings->peopleFailedToLoad());
  }
}

QCoro::Task<> PeopleModel::openProfile(std::int64_t userId) {
  if (!ui.openProfile) co_return;
  QPointer<PeopleModel> self(this);
  auto open = ui.openProfile(userId);
  co_await open;
  // Labels may have been changed on the profile page, so the list is read again once it closes.
  // The reload is detached and does not hold up the caller.
  if (self) async::detach(self->load());
}

// The person is taken by value because the list it came from can be replaced while the menu or the
// chat is open. Choices other than "chat" and "profile" are ignored.
QCoro::Task<> PeopleModel::openPersonMenu(proto::RoomParticipant person) {
  QPointer<PeopleModel> self(this);
  const std::optional<QString> choice = ui.personMenu ? ui.personMenu(person) : std::nullopt;
  if (!self || !choice) co_return;
  if (*choice == u"chat") {
    auto t = self->openChat(person.messengerUserId);
    co_await t;
  } else if (*choice == u"profile") {
    auto t = self->openProfile(person.messengerUserId);
    co_await t;
  }
}

QCoro::Task<> PeopleModel::openTeams() {
  if (!ui.openTeams) co_return;
  QPointer<PeopleModel> self(this);
  auto open = ui.openTeams();
  co_await open;
  if (self) async::detach(self->load());
}

// Does not reload afterwards, unlike openTeams(): requestCount() reads the live count, and
// countWatch_ signals its changes.
QCoro::Task<> PeopleModel::openRequests() {
  if (!ui.openRequests) co_return;
  auto open = ui.openRequests();
  co_await open;
}

// ---- ContactProfileModel

ContactProfileModel::ContactProfileModel(PeopleServicesPtr services, std::shared_ptr<const KivL10n> strings,
                                         std::int64_t messengerUserId, QObject* parent)
    : QObject(parent), services_(std::move(services)), strings_(std::move(strings)), userId_(messengerUserId) {
  async::detach(load());
}

QString ContactProfileModel::shownName() const {
  // A dash stands in both while the profile is loading and when it has no display name.
  return profile_ && profile_->displayName ? QString::fromStdString(*profile_->displayName) : QStringLiteral("—");
}

// The keys returned here are the ones menu() understands, so a new entry needs a branch there as
// well. With neither card nor relation loaded there is no menu; blocking is offered only when the
// relation is known.
QStringList ContactProfileModel::menuEntries() const {
  QStringList entries;
  if (!card_ && !relation_) return entries;
  entries << QStringLiteral("share");
  if (card_) entries << QStringLiteral("saveVcard");
  if (relation_) entries << (relation_->blockedByMe ? QStringLiteral("unblock") : QStringLiteral("block"));
  return entries;
}

// Pairs of field key and value in display order, leaving out blank ones. Without a card only the
// profile's email can be shown.
std::vector<std::pair<QString, QString>> ContactProfileModel::cardFields() const {
  std::vector<std::pair<QString, QString>> rows;
  const QString profileEmail = profile_ ? text(profile_->email).trimmed() : QString();
  if (!card_) {
    if (!profileEmail.isEmpty()) rows.emplace_back(QStringLiteral("email"), profileEmail);
    return rows;
  }
  const QString about = text(card_->about).trimmed();
  if (!about.isEmpty()) rows.emplace_back(QStringLiteral("about"), about);
  const QString phone = text(card_->phone).trimmed();
  if (!phone.isEmpty()) rows.emplace_back(QStringLiteral("phone"), phone);
  QString email = text(card_->email).trimmed();
  // The card's own email wins; the profile's fills in only when the card has none.
  if (email.isEmpty()) email = profileEmail;
  if (!email.isEmpty()) rows.emplace_back(QStringLiteral("email"), email);
  const QString site = text(card_->website).trimmed();
  if (!site.isEmpty()) rows.emplace_back(QStringLiteral("website"), site);
  // A marker row without a value: its presence alone tells the page that the card holds back some
  // fields.
  if (card_->hasHiddenFields) rows.emplace_back(QStringLiteral("hidden"), QString());
  return rows;
}

bool ContactProfileModel::hasLabel(std::int64_t labelId) const {
  return profile_ && std::find(profile_->labelIds.begin(), profile_->labelIds.end(), labelId) != profile_->labelIds.end();
}

std::optional<proto::ContactLabel> ContactProfileModel::labelById(std::int64_t labelId) const {
  for (const auto& l : labels_)
    if (l.id == labelId) return l;
  return std::nullopt;
}

void ContactProfileModel::setCustomName(const QString& value) {
  // The cut comes before the comparison, so typing past the limit changes nothing and marks
  // nothing.
  const QString cut = value.left(kCustomNameLimit);
  // A text box that echoes back the value just loaded is not an edit. Marking it as one would stop
  // later loads from updating the field.
  if (cut == customName_) return;
  customName_ = cut;
  customNameEdited_ = true;
}

void ContactProfileModel::setNote(const QString& value) {
  const QString cut = value.left(kNoteLimit);
  if (cut == note_) return;
  note_ = cut;
  // Tells run() to leave the note alone when a load finishes; save() clears it again once this
  // text is stored.
  noteEdited_ = true;
}

// The old profile stays on show during a reload, unlike in PeopleModel::load(), which drops its
// people.
QCoro::Task<> ContactProfileModel::load() {
  loadError_ = nullptr;
  Q_EMIT changed();
  return run(QPointer<ContactProfileModel>(this), services_, userId_, ++loads_);
}

QCoro::Task<> ContactProfileModel::run(QPointer<ContactProfileModel> self, PeopleServicesPtr services,
                                       std::int64_t userId, std::uint64_t number) {
  std::optional<proto::ContactProfileView> profile;
  std::vector<proto::ContactLabel> labels;
  // The profile and the labels are required: if either fails, the page gets a load error and
  // nothing else is fetched.
  try {
    auto p = need(services->getProfile, "getProfile")(userId);
    auto awaitedProfile = co_await p;
    profile = std::move(awaitedProfile);
    auto l = need(services->listLabels, "listLabels")();
    auto awaitedLabels = co_await l;
    labels = std::move(awaitedLabels);
  } catch (...) {
    if (self && self->loads_ == number) {
      self->loadError_ = std::current_exception();
      Q_EMIT self->changed();
    }
    co_return;
  }
  // The card and the relation are extras. A failure leaves them empty, which makes cardFields()
  // and menuEntries() show less, and the profile still appears.
  std::optional<proto::ContactCardInfo> card;
  try {
    auto c = need(services->getCard, "getCard")(userId);
    auto awaited = co_await c;
    card = std::move(awaited);
  } catch (...) {
  }
  std::optional<proto::ContactRelation> relation;
  try {
    auto r = need(services->relation, "relation")(userId);
    auto awaited = co_await r;
    relation = std::move(awaited);
  } catch (...) {
  }
  if (!self || self->loads_ != number) co_return;
  // All four are replaced together, after the last wait, so the page never sees a profile paired
  // with another load's card. `profile` is set here because a failure to get it has already
  // returned.
  self->profile_ = std::move(profile);
  self->labels_ = std::move(labels);
  self->card_ = std::move(card);
  self->relation_ = std::move(relation);
  // A field the user is typing in keeps its text.
  if (!self->customNameEdited_) self->customName_ = text(self->profile_->customName);
  if (!self->noteEdited_) self->note_ = text(self->profile_->note);
  Q_EMIT self->changed();
}

QCoro::Task<> ContactProfileModel::message() {
  QPointer<ContactProfileModel> self(this);
  auto services = services_;
  auto strings = strings_;
  const std::int64_t userId = userId_;
  // C++ does not allow co_await inside a catch block, so the handler only sets this flag and the
  // offer is made after the try.
  bool unavailable = false;
  try {
    auto call = need(services->createDirect, "createDirect")(userId);
    const proto::RoomDetails room = co_await call;
    if (!self || !self->ui.openChat) co_return;
    auto open = self->ui.openChat(room.id);
    co_await open;
    co_return;
  } catch (const proto::PeerUnavailableException&) {
    unavailable = true;
  } catch (...) {
    reportWith(services, std::current_exception(), "contact.action", "openChat");
    if (self) Q_EMIT self->notice(strings->peopleFailedToLoad());
  }
  if (unavailable && self) {
    auto t = offer(self, services, strings, userId);
    co_await t;
  }
}

// `self` must be alive on entry; message() tests it just before the call, with no wait in between.
QCoro::Task<> ContactProfileModel::offer(QPointer<ContactProfileModel> self, PeopleServicesPtr services,
                                         std::shared_ptr<const KivL10n> strings, std::int64_t userId) {
  const QString name = self->profile_ ? text(self->profile_->displayName) : QString();
  // The order matters: is there a dialog, did the user agree, and is the model still there once
  // the dialog has closed.
  if (!self->ui.offerRequest || !self->ui.offerRequest(name) || !self) co_return;
  try {
    auto call = need(services->sendContactRequest, "sendContactRequest")(userId);
    co_await call;
    if (self) Q_EMIT self->notice(strings->contactRequestSent());
  } catch (const proto::RateLimitExceededException&) {
    if (self) Q_EMIT self->notice(strings->contactRequestRateLimited());
  } catch (...) {
    reportWith(services, std::current_exception(), "contact.action", "sendContactRequest");
    if (self) Q_EMIT self->notice(strings->contactRequestFailed());
  }
}

QCoro::Task<> ContactProfileModel::menu(QString entry) {
  if (entry == u"share") {
    auto t = share();
    co_await t;
  } else if (entry == u"saveVcard") {
    auto t = saveVcard();
    co_await t;
  } else if (entry == u"block" || entry == u"unblock") {
    auto t = toggleBlock();
    co_await t;
  }
}

QCoro::Task<> ContactProfileModel::toggleBlock() {
  if (blocking_) co_return;
  // Remembered before any wait, because relation_ is replaced below and the notices must describe
  // what was asked for.
  const bool wasBlocked = blocked();
  QPointer<ContactProfileModel> self(this);
  if (!wasBlocked) {
    const QString name = profile_ ? text(profile_->displayName) : QString();
    // Only blocking asks first. blocking_ is tested again because another toggle may have started
    // while the dialog was open.
    if (!ui.confirmBlock || !ui.confirmBlock(name) || !self || self->blocking_) co_return;
  }
  auto services = services_;
  auto strings = strings_;
  const std::int64_t userId = userId_;
  blocking_ = true;
  Q_EMIT changed();
  try {
    auto call = wasBlocked ? need(services->unblockUser, "unblockUser")(userId)
                           : need(services->blockUser, "blockUser")(userId);
    co_await call;
    // The relation is read back from the service instead of flipping blockedByMe locally, so the
    // menu shows the stored state.
    auto again = need(services->relation, "relation")(userId);
    const proto::ContactRelation relation = co_await again;
    if (!self) co_return;
    self->relation_ = relation;
    self->blocking_ = false;
    Q_EMIT self->changed();
    Q_EMIT self->notice(wasBlocked ? strings->contactUnblocked() : strings->contactBlockedPill());
  } catch (...) {
    reportWith(services, std::current_exception(), "contact.action", wasBlocked ? "unblock" : "block");
    if (!self) co_return;
    self->blocking_ = false;
    Q_EMIT self->changed();
    Q_EMIT self->notice(wasBlocked ? strings->contactUnblockFailed() : strings->contactBlockFailed());
  }
}

QCoro::Task<> ContactProfileModel::share() {
  QPointer<ContactProfileModel> self(this);
  auto services = services_;
  auto strings = strings_;
  const std::optional<std::int64_t> room = ui.pickRoom ? ui.pickRoom() : std::nullopt;
  if (!self || !room) co_return;
  try {
    auto call = need(services->shareContact, "shareContact")(self->userId_, *room);
    co_await call;
    if (self) Q_EMIT self->notice(strings->peopleForwarded());
  } catch (...) {
    if (self) Q_EMIT self->notice(strings->peopleActionFailedRetry());
  }
}

QCoro::Task<> ContactProfileModel::saveVcard() {
  if (!card_) co_return;
  // Works on a copy: the email filled in below goes into the saved card only, and card_ stays as
  // it was received.
  proto::ContactCardInfo card = *card_;
  const QString profileEmail = profile_ ? text(profile_->email) : QString();
  if (text(card.email).trimmed().isEmpty() && !profileEmail.isEmpty()) card.email = profileEmail.toStdString();
  QPointer<ContactProfileModel> self(this);
  auto services = services_;
  auto strings = strings_;
  try {
    // Thrown inside the try so that having no way to share ends like a failed share, with a report
    // and a notice.
    if (!ui.shareVCard) throw async::StateError("no share");
    auto t = ui.shareVCard(std::move(card));
    co_await t;
  } catch (...) {
    reportWith(services, std::current_exception(), "contact.action", "saveToContacts");
    if (self) Q_EMIT self->notice(strings->contactSaveFailed());
  }
}

QCoro::Task<> ContactProfileModel::save() {
  if (saving_) co_return;
  saving_ = true;
  Q_EMIT changed();
  QPointer<ContactProfileModel> self(this);
  auto services = services_;
  auto strings = strings_;
  // Copies of what is being sent. They are compared below with the fields as they are when the
  // answer comes.
  const QString name = customName_;
  const QString note = note_;
  try {
    auto call = need(services->setMeta, "setMeta")(userId_, name.toStdString(), note.toStdString());
    proto::ContactProfileView profile = co_await call;
    // Comes before the test of `self`: the change is stored, so the rooms need refreshing even if
    // the page has been closed.
    if (services->invalidateRooms) services->invalidateRooms();
    if (self) {
      self->profile_ = std::move(profile);
      // What was saved is no longer unsaved; typing since the press stays marked.
      if (self->customName_ == name) self->customNameEdited_ = false;
      if (self->note_ == note) self->noteEdited_ = false;
      Q_EMIT self->notice(strings->contactSaved());
    }
  } catch (...) {
    reportWith(services, std::current_exception(), "contact.action", "saveMeta");
    if (self) Q_EMIT self->notice(strings->contactSaveFailed());
  }
  // Reached after success and failure alike, so the save button always comes back while the model
  // lives.
  if (!self) co_return;
  self->saving_ = false;
  Q_EMIT self->changed();
}

// Changes the label on screen first and calls the service afterwards, so the tap answers at once.
// If the call fails, a reload puts the stored state back.
QCoro::Task<> ContactProfileModel::toggleLabel(std::int64_t labelId) {
  if (!profile_) co_return;
  const bool on = !hasLabel(labelId);
  // This reference is not to be used after the co_await below, since a load finishing meanwhile
  // replaces profile_.
  auto& ids = profile_->labelIds;
  if (on)
    ids.push_back(labelId);
  else
    ids.erase(std::find(ids.begin(), ids.end(), labelId));
  Q_EMIT changed();
  QPointer<ContactProfileModel> self(this);
  auto services = services_;
  try {
    auto call = need(services->setLabelAssigned, "setLabelAssigned")(on, userId_, labelId);
    co_await call;
  } catch (...) {
    // The stored state shows again; nothing is said.
    if (self) async::detach(self->load());
  }
}

QCoro::Task<> ContactProfileModel::newLabel() {
  QStringList suggestions;
  // Ready-made names are offered only to someone who has no labels yet.
  if (labels_.empty()) {
    suggestions = {strings_->labelSuggestPersonal(), strings_->labelSuggestWork(), strings_->labelSuggestFamily()};
  }
  QPointer<ContactProfileModel> self(this);
  const std::optional<QString> answer = ui.askNewLabel ? ui.askNewLabel(suggestions) : std::nullopt;
  if (!self || !answer) co_return;
  // Trimmed before the cut, so leading spaces do not use up the limit.
  const QString name = answer->trimmed().left(kLabelNameLimit);
  if (name.isEmpty()) co_return;
  auto services = services_;
  auto strings = strings_;
  const std::int64_t userId = userId_;
  try {
    auto create = need(services->createLabel, "createLabel")(name.toStdString());
    const proto::ContactLabel label = co_await create;
    // Assigning comes before the test of `self`, so the new label is put on this contact even if
    // the page closed while it was being created.
    auto put = need(services->setLabelAssigned, "setLabelAssigned")(true, userId, label.id.value_or(0));
    co_await put;
    if (!self) co_return;
    auto reload = self->load();
    co_await reload;
  } catch (...) {
    reportWith(services, std::current_exception(), "contact.action", "createLabel");
    if (self) Q_EMIT self->notice(strings->peopleLabelCreateFailed());
  }
}

QCoro::Task<> ContactProfileModel::labelMenu(std::int64_t labelId) {
  // A copy, because labels_ can be replaced by a load while the menu is open. An id that is no
  // longer listed does nothing.
  const std::optional<proto::ContactLabel> label = labelById(labelId);
  if (!label) co_return;
  const QString name = QString::fromStdString(label->name);
  QPointer<ContactProfileModel> self(this);
  const std::optional<QString> choice = ui.labelMenu ? ui.labelMenu(name) : std::nullopt;
  if (!self || !choice) co_return;
  auto services = services_;
  auto strings = strings_;
  if (*choice == u"rename") {
    const std::optional<QString> answer = self->ui.askRenameLabel ? self->ui.askRenameLabel(name) : std::nullopt;
    // This is the second dialog in a row, so the model has to be tested once more.
    if (!self || !answer) co_return;
    const QString fresh = answer->trimmed().left(kLabelNameLimit);
    // A blank name leaves the label as it was, without a call or a notice.
    if (fresh.isEmpty()) co_return;
    try {
      auto call = need(services->renameLabel, "renameLabel")(labelId, fresh.toStdString());
      co_await call;
      if (!self) co_return;
      auto reload = self->load();
      co_await reload;
    } catch (...) {
      reportWith(services, std::current_exception(), "contact.action", "renameLabel");
      if (self) Q_EMIT self->notice(strings->contactRenameFailed());
    }
  } else if (*choice == u"delete") {
    if (!self->ui.confirmDeleteLabel || !self->ui.confirmDeleteLabel(name) || !self) co_return;
    try {
      auto call = need(services->deleteLabel, "deleteLabel")(labelId);
      co_await call;
      if (!self) co_return;
      auto reload = self->load();
      co_await reload;
    } catch (...) {
      reportWith(services, std::current_exception(), "contact.action", "deleteLabel");
      if (self) Q_EMIT self->notice(strings->contactDeleteLabelFailed());
    }
  }
}

void ContactProfileModel::copyField(const QString& value) {
  if (ui.copy) ui.copy(value);
  copied_ = value;
  // Uses the scheduler from the services when there is one, so whoever builds the table controls
  // the time; the real one is the default.
  async::Scheduler& scheduler = services_->scheduler ? *services_->scheduler : async::Scheduler::real();
  // The mark goes away by itself after kCopiedFor. The callback uses `this`, so its timer is kept
  // in a member instead of being let go.
  copiedTimer_ = scheduler.callAfter(kCopiedFor, [this] {
    copied_.clear();
    Q_EMIT changed();
  });
  Q_EMIT changed();
}

// ---- ContactRequestsModel

ContactRequestsModel::ContactRequestsModel(PeopleServicesPtr services, std::shared_ptr<const KivL10n> strings,
                                           QObject* parent)
    : QObject(parent), services_(std::move(services)), strings_(std::move(strings)) {
  async::detach(load());
}

QString ContactRequestsModel::noteText(const proto::ContactRequestView& request) const {
  // A note of only spaces counts as none and gets the standard sentence instead.
  const QString note = text(request.note).trimmed();
  return note.isEmpty() ? strings_->requestsWantsToConnect() : note;
}

QCoro::Task<> ContactRequestsModel::load() {
  loadError_ = nullptr;
  Q_EMIT changed();
  // ++loads_ both voids earlier loads and gives this one its number. The requests shown before
  // stay until the new list arrives.
  return loadLatest(QPointer<ContactRequestsModel>(this),
                    starter(services_, &PeopleServices::listIncomingRequests, "listIncomingRequests"), ++loads_,
                    &ContactRequestsModel::loads_, &ContactRequestsModel::requests_, &ContactRequestsModel::loadError_);
}

// Returns a copy, so the caller can keep the request across dialogs and waits while the list
// changes.
std::optional<proto::ContactRequestView> ContactRequestsModel::find(std::int64_t requestId) const {
  if (!requests_) return std::nullopt;
  for (const auto& r : *requests_)
    if (r.requestId == requestId) return r;
  return std::nullopt;
}

// The common end of accept, decline and block. Success removes the request; failure keeps it and
// only clears its busy mark, so its buttons can be used again.
void ContactRequestsModel::settle(std::int64_t requestId, bool remove) {
  if (remove && requests_) {
    std::erase_if(*requests_, [&](const proto::ContactRequestView& r) { return r.requestId == requestId; });
  }
  busy_.erase(requestId);
  Q_EMIT changed();
}

QCoro::Task<> ContactRequestsModel::accept(std::int64_t requestId) {
  auto request = find(requestId);
  // An id that is no longer in the list, perhaps settled already, gives a finished task and no
  // service call.
  if (!request) return []() -> QCoro::Task<> { co_return; }();
  return act(QPointer<ContactRequestsModel>(this), services_, strings_, *request, Action::accept);
}

QCoro::Task<> ContactRequestsModel::decline(std::int64_t requestId) {
  auto request = find(requestId);
  if (!request) return []() -> QCoro::Task<> { co_return; }();
  return act(QPointer<ContactRequestsModel>(this), services_, strings_, *request, Action::decline);
}

QCoro::Task<> ContactRequestsModel::block(std::int64_t requestId) {
  auto request = find(requestId);
  if (!request) return []() -> QCoro::Task<> { co_return; }();
  const QString name = requestShownName(*request, QString());
  QPointer<ContactRequestsModel> self(this);
  // Blocking is the only one of the three actions that asks first. The model is tested after the
  // dialog because services_ and strings_ are read from it next.
  if (!ui.confirmBlock || !ui.confirmBlock(name) || !self) return []() -> QCoro::Task<> { co_return; }();
  return act(self, services_, strings_, *request, Action::block);
}

// Carries out all three actions. The request is passed by value, since a load may replace the list
// before the service answers.
QCoro::Task<> ContactRequestsModel::act(QPointer<ContactRequestsModel> self, PeopleServicesPtr services,
                                        std::shared_ptr<const KivL10n> strings, proto::ContactRequestView request,
                                        Action action) {
  if (!self) co_return;
  const std::int64_t id = request.requestId;
  self->busy_.insert(id);
  Q_EMIT self->changed();
  try {
    if (action == Action::accept) {
      auto call = need(services->acceptContactRequest, "acceptContactRequest")(id);
      const proto::RoomDetails room = co_await call;
      if (!self) co_return;
      self->settle(id, true);
      // Opening the chat is not awaited: the request is already settled, and accept() is finished
      // without waiting for the chat.
      if (self->ui.openChat) async::detach(self->ui.openChat(room.id));
      co_return;
    }
    // Blocking is two calls: block the sender, then fall through and decline the request. If the
    // block fails, the request is not declined and stays in the list.
    if (action == Action::block) {
      auto call = need(services->blockUser, "blockUser")(request.fromMessengerUserId);
      co_await call;
    }
    auto call = need(services->declineContactRequest, "declineContactRequest")(id);
    co_await call;
    if (!self) co_return;
    self->settle(id, true);
    Q_EMIT self->notice(action == Action::block ? strings->contactBlockedPill() : strings->requestsDeclined());
  } catch (...) {
    const char* op = action == Action::accept ? "accept" : action == Action::decline ? "decline" : "block";
    reportWith(services, std::current_exception(), "request.action", op);
    if (!self) co_return;
    self->settle(id, false);
    Q_EMIT self->notice(strings->requestsActionFailed());
  }
}

// ---- MyTeamsModel

MyTeamsModel::MyTeamsModel(PeopleServicesPtr services, std::shared_ptr<const KivL10n> strings, QObject* parent)
    : QObject(parent), services_(std::move(services)), strings_(std::move(strings)) {
  async::detach(load());
}

// Company mark, description, member count, joined by dots. Absent parts leave no stray separator:
// a private team without a description shows the count alone.
QString MyTeamsModel::subtitle(const proto::TeamView& team) const {
  QStringList parts;
  if (team.kind == proto::TeamKind::org) parts << strings_->teamsCompany();
  if (team.description && !team.description->empty()) parts << QString::fromStdString(*team.description);
  parts << strings_->teamsMembers(static_cast<int>(team.memberCount));
  return parts.join(QStringLiteral(" · "));
}

QCoro::Task<> MyTeamsModel::load() {
  loadError_ = nullptr;
  // Cleared so the page shows loading instead of teams that may have just been left or deleted.
  teams_.reset();
  Q_EMIT changed();
  return loadLatest(QPointer<MyTeamsModel>(this), starter(services_, &PeopleServices::listTeams, "listTeams"),
                    ++loads_, &MyTeamsModel::loads_, &MyTeamsModel::teams_, &MyTeamsModel::loadError_);
}

QCoro::Task<> MyTeamsModel::create() {
  QPointer<MyTeamsModel> self(this);
  const std::optional<NewTeam> team = ui.askNewTeam ? ui.askNewTeam() : std::nullopt;
  if (!self || !team) co_return;
  // Captures services and the team by value and not `this`, because changeTeams keeps the function
  // in its own frame, which may outlive the model.
  auto start = [services = services_, team = *team] {
    return need(services->createTeam, "createTeam")(team.name, team.description);
  };
  // The template arguments are written out because a lambda cannot be used to deduce the
  // std::function parameter's result type.
  auto creating = changeTeams<MyTeamsModel, proto::TeamView>(self, start, services_, strings_, "create", noticeSink());
  co_await creating;
}

std::function<void(const QString&)> MyTeamsModel::noticeSink() {
  // Holds a QPointer, so a failure that arrives after the page has closed is dropped quietly.
  return [self = QPointer<MyTeamsModel>(this)](const QString& text) {
    if (self) Q_EMIT self->notice(text);
  };
}

QCoro::Task<> MyTeamsModel::leave(proto::TeamView team) {
  const QString name = QString::fromStdString(team.name);
  // The texts are made here because change() is static. The last argument chooses the call: true
  // leaves the team, false deletes it.
  return change(QPointer<MyTeamsModel>(this), services_, strings_, strings_->teamsLeave(),
                strings_->teamsLeaveText(name), team.id, true);
}

QCoro::Task<> MyTeamsModel::disband(proto::TeamView team) {
  const QString name = QString::fromStdString(team.name);
  return change(QPointer<MyTeamsModel>(this), services_, strings_, strings_->teamsDisband(),
                strings_->teamsDisbandText(name), team.id, false);
}

QCoro::Task<> MyTeamsModel::change(QPointer<MyTeamsModel> self, PeopleServicesPtr services,
                                   std::shared_ptr<const KivL10n> strings, QString title, QString body,
                                   std::int64_t teamId, bool leaving) {
  // Without a confirm dialog nothing happens: leaving or deleting is never done unasked. The last
  // test covers a model destroyed while the dialog was open.
  if (!self || !self->ui.confirm || !self->ui.confirm(title, body) || !self) co_return;
  auto start = [services, teamId, leaving] {
    return leaving ? need(services->leaveTeam, "leaveTeam")(teamId) : need(services->deleteTeam, "deleteTeam")(teamId);
  };
  auto changing = changeTeams<MyTeamsModel, void>(self, start, services, strings, leaving ? "leave" : "delete",
                                                  self->noticeSink());
  co_await changing;
}

QCoro::Task<> MyTeamsModel::openMembers(proto::TeamView team) {
  if (!ui.openMembers) co_return;
  QPointer<MyTeamsModel> self(this);
  auto open = ui.openMembers(std::move(team));
  co_await open;
  // Members may have been added or removed on that page, so the counts in the subtitles are read
  // again.
  if (self) {
    auto reload = self->load();
    co_await reload;
  }
}

// ---- TeamMembersModel

TeamMembersModel::TeamMembersModel(PeopleServicesPtr services, std::shared_ptr<const KivL10n> strings,
                                   proto::TeamView team, QObject* parent)
    : QObject(parent), services_(std::move(services)), strings_(std::move(strings)), team_(std::move(team)) {
  async::detach(load());
}

bool TeamMembersModel::canRemove(const proto::TeamMemberView& member) const {
  // The owner cannot be removed, not even in a team the user may edit.
  return canEdit() && member.role != proto::TeamMemberRole::owner;
}

QCoro::Task<> TeamMembersModel::load() {
  // A failed load keeps what is shown; leaving and opening the screen again is the retry.
  auto start = [services = services_, teamId = team_.id] { return need(services->teamMembers, "teamMembers")(teamId); };
  // The null at the end tells loadLatest to drop failures. Neither it nor the lambda lets the
  // compiler deduce the types, so they are given explicitly.
  return loadLatest<TeamMembersModel, std::vector<proto::TeamMemberView>>(
      QPointer<TeamMembersModel>(this), start, ++loads_, &TeamMembersModel::loads_, &TeamMembersModel::members_,
      nullptr);
}

QCoro::Task<> TeamMembersModel::add() {
  if (!ui.pickUser) co_return;
  QPointer<TeamMembersModel> self(this);
  auto services = services_;
  auto strings = strings_;
  const std::int64_t teamId = team_.id;
  auto pick = ui.pickUser();
  // Picking a user is itself a task, unlike the other dialogs here, so what is needed later is
  // copied out of the model before this wait.
  const std::optional<proto::RoomParticipant> who = co_await pick;
  if (!self || !who) co_return;
  auto start = [services, teamId, user = who->messengerUserId] {
    return need(services->addTeamMember, "addTeamMember")(teamId, user);
  };
  auto adding = changeTeams<TeamMembersModel, void>(self, start, services, strings, "addMember", self->snackSink());
  co_await adding;
}

QCoro::Task<> TeamMembersModel::remove(proto::TeamMemberView member) {
  QPointer<TeamMembersModel> self(this);
  // The missing callback is tested first, and the model after the dialog; only then are services_
  // and team_ read through `this`.
  if (!ui.confirmRemove || !ui.confirmRemove(strings_->teamsRemoveText(teamMemberName(member))) || !self) co_return;
  auto start = [services = services_, teamId = team_.id, user = member.messengerUserId] {
    return need(services->removeTeamMember, "removeTeamMember")(teamId, user);
  };
  auto removing = changeTeams<TeamMembersModel, void>(self, start, services_, strings_, "removeMember", snackSink());
  co_await removing;
}

std::function<void(const QString&)> TeamMembersModel::snackSink() {
  // An empty function when there is no host; changeTeams tests for that before it shows anything.
  return ui.snackHost ? ui.snackHost() : std::function<void(const QString&)>();
}

}  // namespace kiv::messenger
