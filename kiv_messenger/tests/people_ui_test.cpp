// The people section over fake services, offscreen on virtual time: the filter and label colour
// rules as tables; the people list's chips, reloads, stale loads and bulk label actions; the
// contact profile's loading, messaging, blocking, private fields and labels; the message
// requests; the teams and their members.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QContextMenuEvent>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <deque>
#include <map>
#include <set>
#include <stdexcept>

#include "async/completion.h"
#include "async/detach.h"
#include "async/testing.h"
#include "i18n/kiv_l10n.h"
#include "people/people_models.h"
#include "people/people_screens.h"
#include "rooms/kiv_messenger_rooms.h"
#include "ui/glass_backdrop.h"
#include "ui/page_skeleton.h"
#include "ui/shared_components.h"
#include "ui/text_scale.h"
#include "ui/theme_access.h"
#include "ui/wallpaper.h"
#include "screen_pixels.h"

namespace kiv::messenger::testing {
namespace {

using namespace Qt::StringLiterals;
using proto::ContactLabel;
using proto::RoomParticipant;

RoomParticipant person(std::int64_t id, std::optional<std::string> name, std::optional<std::string> username = {}) {
  RoomParticipant p;
  p.messengerUserId = id;
  // The id contains "example.test" for everybody, which lets the filter table prove that a search
  // for that text finds nobody.
  p.matrixUserId = "@u" + std::to_string(id) + ":example.test";
  p.displayName = std::move(name);
  p.username = std::move(username);
  return p;
}

ContactLabel label(std::int64_t id, std::string name, std::optional<std::string> hex = {}) {
  ContactLabel l;
  l.id = id;
  l.name = std::move(name);
  l.colorHex = std::move(hex);
  return l;
}

proto::TeamView team(std::int64_t id, std::string name, proto::TeamKind kind, proto::TeamMemberRole role,
                     std::int64_t members, std::optional<std::string> description = {}) {
  proto::TeamView t;
  t.id = id;
  t.name = std::move(name);
  t.kind = kind;
  t.myRole = role;
  t.memberCount = members;
  t.description = std::move(description);
  return t;
}

// Reduces the shown records to their ids, in shown order, so a failed comparison prints something
// short.
std::vector<std::int64_t> ids(const ShownPeople& shown) { return shown.ids(); }

// ---- rules

TEST(PeopleRules, FilterTable) {
  // Person 3 has no display name and person 5 no username, so the search must cope with either one
  // missing.
  const PeopleList people = {person(1, "Anna Berg", "anna"), person(2, "Boris", "bo@rk"), person(3, std::nullopt, "carl"),
                             person(4, "Dana 🌸 Lee"), person(5, "Eve", std::nullopt)};
  // Keyed by person, with the labels they carry: label 10 is on 1 and 3, label 11 on 3 and 5.
  const LabelAssignments assigned = {{1, {10}}, {3, {10, 11}}, {5, {11}}};
  const std::set<std::int64_t> members = {2, 5};
  struct Case {
    const char* name;
    PeopleFilter filter;
    QString query;
    // Null means the team's members are not loaded, which differs from a loaded set with nobody in
    // it.
    const std::set<std::int64_t>* members;
    std::vector<std::int64_t> expected;
  };
  // "  ANN " is trimmed and lower-cased to "ann", which only "Anna Berg" contains. For label 11
  // with "e", the carriers are 3 and 5; "carl" has no "e", so 5 is left.
  const std::vector<Case> cases = {
      {"everyone in server order", PeopleFilter::everyone(), u""_s, nullptr, {1, 2, 3, 4, 5}},
      {"capitals with spaces", PeopleFilter::everyone(), u"  ANN "_s, nullptr, {1}},
      {"username matches", PeopleFilter::everyone(), u"car"_s, nullptr, {3}},
      {"at-sign kept", PeopleFilter::everyone(), u"@rk"_s, nullptr, {2}},
      {"at-sign not stripped", PeopleFilter::everyone(), u"@anna"_s, nullptr, {}},
      {"matrix id never searched", PeopleFilter::everyone(), u"example.test"_s, nullptr, {}},
      {"emoji in a name", PeopleFilter::everyone(), u"🌸"_s, nullptr, {4}},
      {"label keeps carriers", PeopleFilter::label(10), u""_s, nullptr, {1, 3}},
      {"label and query", PeopleFilter::label(11), u"e"_s, nullptr, {5}},
      {"team without members keeps everyone", PeopleFilter::team(), u""_s, nullptr, {1, 2, 3, 4, 5}},
      {"team with members", PeopleFilter::team(), u""_s, &members, {2, 5}},
  };
  const auto known = std::make_shared<const KnownPeople>(people);
  for (const auto& c : cases) {
    EXPECT_EQ(ids(applyPeopleFilter(known, c.filter, assigned, c.query, c.members)), c.expected) << c.name;
  }
  // Spaces and tabs alone count as no search, while a letter among spaces counts as one.
  EXPECT_TRUE(showsPeopleEmptyPlaceholder(u"  \t"_s));
  EXPECT_FALSE(showsPeopleEmptyPlaceholder(u" x "_s));
}

TEST(PeopleRules, LabelColourTable) {
  // The fallback takes its hue from the name and keeps saturation and lightness fixed, so labels
  // without a usable colour differ in hue alone.
  const QColor fromName = QColor::fromRgba(hslColor(avatarHue(u"Work"_s), 0.55, 0.6));
  struct Case {
    const char* name;
    ContactLabel label;
    QColor expected;
  };
  // "12AB9F0" has the length of a proper "#12AB9F" but no hash, so a length check alone would let
  // it through. The last row has another id and an empty colour and still gets the same result:
  // the name alone decides.
  const std::vector<Case> cases = {
      {"set colour", label(1, "Work", "#12AB9f"), QColor(0x12, 0xAB, 0x9F)},
      {"five digits", label(1, "Work", "#12AB9"), fromName},
      {"no hash", label(1, "Work", "12AB9F0"), fromName},
      {"not hex", label(1, "Work", "#12XB9F"), fromName},
      {"absent", label(1, "Work"), fromName},
      {"same name, same colour", label(2, "Work", ""), fromName},
  };
  // Packed 32-bit values are compared, so the way a QColor was built plays no part.
  for (const auto& c : cases) EXPECT_EQ(contactLabelColor(c.label).rgba(), c.expected.rgba()) << c.name;
  // A name with an emoji is summed by its UTF-16 units.
  const QString emoji = u"Семья 🏠"_s;
  // The house emoji is a surrogate pair, so it adds two numbers to the sum. Summing whole code
  // points would give another value, and in general another hue.
  int sum = 0;
  for (QChar ch : emoji) sum += ch.unicode();
  EXPECT_EQ(contactLabelColor(label(3, emoji.toStdString())).rgba(),
            QColor::fromRgba(hslColor(sum % 360, 0.55, 0.6)).rgba());
}

TEST(PeopleRules, DotsAreTheUsersOrderAtMostFour) {
  std::vector<ContactLabel> labels;
  for (int i = 1; i <= 7; ++i) labels.push_back(label(i, "L" + std::to_string(i)));
  // The person's labels are stored backwards and without 4. The dots follow the order of the
  // user's own list instead, giving 1, 2, 3, 5, and the cut at four drops 6 and 7.
  const LabelAssignments assigned = {{9, {7, 6, 5, 3, 2, 1}}};
  std::vector<std::int64_t> shown;
  for (const auto& l : personLabelDots(labels, assigned, 9)) shown.push_back(*l.id);
  EXPECT_EQ(shown, (std::vector<std::int64_t>{1, 2, 3, 5}));
  // A person with no entry in the assignments gets no dots.
  EXPECT_TRUE(personLabelDots(labels, assigned, 8).empty());
}

// ---- fakes

struct Fake {
  // Entries read "name", or "name:detail" when the call had something worth recording, in the
  // order the calls were made.
  std::vector<std::string> calls;
  std::map<std::string, std::exception_ptr> failing;  // by call name, every time
  std::map<std::string, int> failOnNth;               // by call name, the nth call (1-based)
  // Counted under the bare name, whatever the detail; `count` below compares whole entries
  // instead.
  std::map<std::string, int> counts;
  std::vector<std::pair<std::string, ErrorTags>> reports;
  std::vector<ContactLabel> labels;
  PeopleList people;
  std::vector<proto::ContactLabelAssignment> assignments;
  std::vector<proto::TeamView> teams;
  std::map<std::int64_t, std::vector<proto::TeamMemberView>> members;
  proto::ContactProfileView profile;
  std::optional<proto::ContactCardInfo> card;
  proto::ContactRelation relation;
  std::vector<proto::ContactRequestView> requests;
  // The first label created in a test therefore has the id 100, which the tests expect by number.
  std::int64_t nextLabelId = 100;
  int invalidations = 0;
  // Holds by call name: each such call waits for the test to complete it.
  std::set<std::string> holding;
  // Oldest call first. A test may complete a chosen entry to make answers arrive out of order.
  std::deque<async::Completion<>> held;

  // The order matters: the call is recorded first, so a test can see it while it is still held,
  // and failures are looked up after the hold, so a test can decide the outcome as late as the
  // release.
  QCoro::Task<> step(std::string name, std::string detail = {}) {
    calls.push_back(detail.empty() ? name : name + ":" + detail);
    // The number is fixed on entry, so "the nth call" means the nth one made, even when held calls
    // are released in another order.
    const int n = ++counts[name];
    if (holding.count(name)) {
      held.emplace_back();
      // The coroutine waits on its own copy, which is completed through the entry in the queue.
      // Removing that entry afterwards does not disturb the wait.
      auto wait = held.back();
      co_await wait;
    }
    // The entry stays in the map, so the call goes on failing until the test removes it.
    if (auto it = failing.find(name); it != failing.end()) std::rethrow_exception(it->second);
    if (auto it = failOnNth.find(name); it != failOnNth.end() && it->second == n)
      throw std::runtime_error(name + " refused");
  }
  void assign(std::int64_t user, std::int64_t labelId) {
    proto::ContactLabelAssignment a;
    a.contactMessengerUserId = user;
    a.labelId = labelId;
    assignments.push_back(a);
  }

  // Defined further down, after the coroutine helpers it is built from.
  std::shared_ptr<PeopleServices> services(async::Scheduler* clock);
  // Matches the whole entry: "teamMembers:20" is found, while plain "teamMembers" would count zero
  // because that call has a detail.
  int count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }
  // Releases what is held now. A loop that sends its next call after this returns is held again
  // and needs another release.
  void releaseAll() {
    while (!held.empty()) {
      held.front().complete();
      held.pop_front();
    }
  }
};


// The fake's answers: the step (recorded, maybe held or failing), then the value.
template <class T>
QCoro::Task<T> answer(Fake* f, std::string name, std::string detail, std::function<T()> value) {
  // The value is produced after the step, so an answer shows the fake's data as it is on release,
  // not as it was when the call was made.
  auto t = f->step(std::move(name), std::move(detail));
  co_await t;
  co_return value();
}
// The follow-up runs after a step that did not throw, so a refused call leaves the fake's state as
// it was.
QCoro::Task<> effect(Fake* f, std::string name, std::string detail, std::function<void()> then = {}) {
  auto t = f->step(std::move(name), std::move(detail));
  co_await t;
  if (then) then();
}
std::string num(std::int64_t v) { return std::to_string(v); }
proto::RoomDetails roomWith(std::int64_t id) {
  proto::RoomDetails r;
  r.id = id;
  return r;
}

// Every function keeps a plain pointer to the fake, so the fake must outlive the services and any
// model or page using them.
std::shared_ptr<PeopleServices> Fake::services(async::Scheduler* clock) {
  auto s = std::make_shared<PeopleServices>();
  Fake* f = this;
  using Labels = std::vector<ContactLabel>;
  using Assignments = std::vector<proto::ContactLabelAssignment>;
  s->listLabels = [f] { return answer<Labels>(f, "listLabels", {}, [f] { return f->labels; }); };
  s->listKnownContacts = [f] { return answer<PeopleList>(f, "listKnownContacts", {}, [f] { return f->people; }); };
  s->listLabelAssignments = [f] {
    return answer<Assignments>(f, "listLabelAssignments", {}, [f] { return f->assignments; });
  };
  // Recorded without a task to wait for, so it can be neither held nor made to fail.
  s->refreshIncomingRequests = [f] { f->calls.push_back("refreshIncomingRequests"); };
  // A success changes the labels of the one profile the fake holds. The assignment list stays as
  // the test set it, so a people list that reloads reads the same carriers again.
  s->setLabelAssigned = [f](bool on, std::int64_t user, std::int64_t labelId) {
    return effect(f, "setLabelAssigned", std::string(on ? "on " : "off ") + num(user) + " " + num(labelId),
                  [f, on, user, labelId] {
                    if (user != f->profile.contactMessengerUserId) return;
                    auto& ids = f->profile.labelIds;
                    if (on)
                      ids.push_back(labelId);
                    else
                      std::erase(ids, labelId);
                  });
  };
  s->shareContactList = [f](UserIds users, std::optional<std::string> name, std::int64_t room) {
    // Sharing Anna and Carla under "Work" in room 42 is recorded as "Work@42:1,3,", with a comma
    // after each id.
    std::string d = name.value_or("-") + "@" + num(room) + ":";
    for (auto u : users) d += num(u) + ",";
    return effect(f, "shareContactList", d);
  };
  s->listTeams = [f] { return answer<std::vector<proto::TeamView>>(f, "listTeams", {}, [f] { return f->teams; }); };
  s->teamMembers = [f](std::int64_t teamId) {
    return answer<std::vector<proto::TeamMemberView>>(f, "teamMembers", num(teamId),
                                                      [f, teamId] { return f->members[teamId]; });
  };
  // The new team is answered with the fixed id 77 but not added to `teams`, so a listing
  // afterwards returns what the test put there.
  s->createTeam = [f](std::string name, std::optional<std::string> description) {
    return answer<proto::TeamView>(f, "createTeam", name + "|" + description.value_or("-"), [name] {
      return team(77, name, proto::TeamKind::private_, proto::TeamMemberRole::owner, 1);
    });
  };
  s->addTeamMember = [f](std::int64_t teamId, std::int64_t user) {
    return effect(f, "addTeamMember", num(teamId) + " " + num(user));
  };
  s->removeTeamMember = [f](std::int64_t teamId, std::int64_t user) {
    return effect(f, "removeTeamMember", num(teamId) + " " + num(user));
  };
  s->leaveTeam = [f](std::int64_t teamId) { return effect(f, "leaveTeam", num(teamId)); };
  s->deleteTeam = [f](std::int64_t teamId) { return effect(f, "deleteTeam", num(teamId)); };
  // The room id tells whose chat it is: user 3 gets room 503.
  s->createDirect = [f](std::int64_t user) {
    return answer<proto::RoomDetails>(f, "createDirect", num(user), [user] { return roomWith(500 + user); });
  };
  s->getProfile = [f](std::int64_t user) {
    return answer<proto::ContactProfileView>(f, "getProfile", num(user), [f] { return f->profile; });
  };
  // The user id is not recorded, so this call is logged as plain "getCard".
  s->getCard = [f](std::int64_t) {
    return answer<std::optional<proto::ContactCardInfo>>(f, "getCard", {}, [f] { return f->card; });
  };
  s->relation = [f](std::int64_t) {
    return answer<proto::ContactRelation>(f, "relation", {}, [f] { return f->relation; });
  };
  // Blocking flips the relation in the fake, so a model has to read the relation again to learn of
  // it from the server's side.
  s->blockUser = [f](std::int64_t user) {
    return effect(f, "blockUser", num(user), [f] { f->relation.blockedByMe = true; });
  };
  s->unblockUser = [f](std::int64_t user) {
    return effect(f, "unblockUser", num(user), [f] { f->relation.blockedByMe = false; });
  };
  s->sendContactRequest = [f](std::int64_t user) { return effect(f, "sendContactRequest", num(user)); };
  s->shareContact = [f](std::int64_t user, std::int64_t room) {
    return effect(f, "shareContact", num(user) + "@" + num(room));
  };
  // The brackets keep outer spaces and empty texts visible in the record, as in "[  Verochka ][]".
  s->setMeta = [f](std::int64_t, std::string name, std::string note) {
    return answer<proto::ContactProfileView>(f, "setMeta", "[" + name + "][" + note + "]", [f, name, note] {
      f->profile.customName = name;
      f->profile.note = note;
      return f->profile;
    });
  };
  s->createLabel = [f](std::string name) {
    // The label joins the fake's list, so the next listing returns it too.
    return answer<ContactLabel>(f, "createLabel", name, [f, name] {
      auto l = label(f->nextLabelId++, name);
      f->labels.push_back(l);
      return l;
    });
  };
  s->renameLabel = [f](std::int64_t id, std::string name) { return effect(f, "renameLabel", num(id) + " " + name); };
  s->deleteLabel = [f](std::int64_t id) { return effect(f, "deleteLabel", num(id)); };
  s->listIncomingRequests = [f] {
    return answer<std::vector<proto::ContactRequestView>>(f, "listIncomingRequests", {}, [f] { return f->requests; });
  };
  s->acceptContactRequest = [f](std::int64_t id) {
    // Accepting request 3 gives room 903, a range apart from the rooms of createDirect.
    return answer<proto::RoomDetails>(f, "acceptContactRequest", num(id), [id] { return roomWith(900 + id); });
  };
  s->declineContactRequest = [f](std::int64_t id) { return effect(f, "declineContactRequest", num(id)); };
  s->invalidateRooms = [f] { ++f->invalidations; };
  s->report = [f](std::exception_ptr e, const ErrorTags& tags) {
    // Rethrowing is the way to read the text of a stored exception. One that is not a
    // std::exception is recorded with an empty text.
    std::string what;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
    }
    f->reports.emplace_back(what, tags);
  };
  // The models get the test's clock, so timed effects move when the test advances it, not with
  // real time.
  s->scheduler = clock;
  return s;
}

// Pushed pages the tests watch: the ids they were opened with.
QCoro::Task<> noteOpened(std::vector<std::int64_t>* opened, std::int64_t id) {
  // Bound into an opener callback, it notes the id and finishes at once. The vector must outlive
  // the task.
  opened->push_back(id);
  co_return;
}
// The card is taken by value and moved to the test's variable, so it stays readable after the
// model's own copy is gone.
QCoro::Task<> keepCard(std::optional<proto::ContactCardInfo>* into, proto::ContactCardInfo card) {
  *into = std::move(card);
  co_return;
}

void settle() {
  // Qt events can start async work, and async work can post Qt events, so the two are drained in
  // turn. The number of rounds is bounded, so a held call does not make this hang.
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents();
    async::drain();
  }
}

template <class T>
void run(QCoro::Task<T> task) {
  // For operations expected to finish without throwing. A fatal assertion here leaves this helper
  // only, and the calling test goes on.
  auto out = async::testing::capture(std::move(task));
  ASSERT_TRUE(async::testing::runUntil([&] { return out->done; }));
  ASSERT_FALSE(out->error);
}

// The models and the expected texts share this table, so a reworded string does not break the
// tests that compare through it.
const auto en = KivL10n::forLanguage(UiLanguage::en);

// Five people, label 10 on Anna and Boris, label 11 on Carla, and two teams. The fake comes before
// the clock and outlives the models that the tests create.
class PeopleList_ : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.labels = {label(10, "Work", "#3366FF"), label(11, "Family")};
    fake.people = {person(1, "Anna", "anna"), person(2, "Boris", "boris"), person(3, "Carla", "carla"),
                   person(4, "Dmitri", "dima"), person(5, "Ella", "ella")};
    fake.assign(1, 10);
    fake.assign(2, 10);
    fake.assign(3, 11);
    fake.teams = {team(20, "Hikers", proto::TeamKind::private_, proto::TeamMemberRole::owner, 3),
                  team(21, "Solo", proto::TeamKind::org, proto::TeamMemberRole::member, 1)};
    // Team 20 says it has three members, while the loaded list names two, 2 and 4. The chip shows
    // 2 either way: 3 - 1 before loading and two entries after.
    proto::TeamMemberView m;
    m.messengerUserId = 2;
    fake.members[20].push_back(m);
    m.messengerUserId = 4;
    fake.members[20].push_back(m);
  }
  std::unique_ptr<PeopleModel> make() {
    auto m = std::make_unique<PeopleModel>(fake.services(&clock), en);
    // The constructor starts the first load, and settling lets it finish before the test looks.
    settle();
    return m;
  }
  // An empty count on an existing chip and a missing chip both return nothing, so the missing one
  // is also marked as a failure.
  std::optional<std::int64_t> chipCount(const PeopleModel& m, PeopleChip::Kind kind, std::int64_t id = 0) {
    for (const auto& c : m.chips())
      if (c.kind == kind && c.id == id) return c.count;
    ADD_FAILURE() << "no chip";
    return std::nullopt;
  }
  Fake fake;
  async::VirtualScheduler clock;
};

TEST_F(PeopleList_, LoadsInOrderThenTeamsThenTheBadge) {
  auto m = make();
  // The whole list is compared, so a call made twice or in another place fails the test too.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"listLabels", "listKnownContacts", "listLabelAssignments", "listTeams",
                                                  "refreshIncomingRequests"}));
  EXPECT_EQ(m->headerText(), u"Contacts · 5"_s);
  EXPECT_EQ(chipCount(*m, PeopleChip::Kind::all), 5);
  EXPECT_EQ(chipCount(*m, PeopleChip::Kind::label, 10), 2);
  // Before its members load a team counts memberCount - 1, never below 0.
  EXPECT_EQ(chipCount(*m, PeopleChip::Kind::team, 20), 2);
  EXPECT_EQ(chipCount(*m, PeopleChip::Kind::team, 21), 0);
}

// The filter's kept keys and label index against the plain rule read straight from the served
// lists, before and after a reload that adds, removes and renames people and moves labels: a
// key or label index kept from the previous list shows the wrong people.
TEST_F(PeopleList_, FilterMatchesThePlainRuleAcrossReloads) {
  // Accents, Cyrillic, capitals, a missing name and a missing username together, so that
  // lower-casing and empty fields are both put to the test.
  fake.people = {person(1, "Élodie Durand", "elo"), person(2, "ANNA Berg", "anna.b"), person(3, "Светлана", "sveta"),
                 person(4, std::nullopt, "Jürgen"), person(5, "Zoë", std::nullopt), person(6, "Пётр Ёлкин", "petr")};
  fake.assignments.clear();
  fake.assign(1, 10);
  fake.assign(3, 10);
  fake.assign(3, 11);
  fake.assign(6, 11);
  // Several queries differ just in case or accent: "elo" can match the first person through the
  // username alone, since the name has "é". The Cyrillic "Берг" must not find the Latin "Berg".
  const std::vector<QString> queries = {u""_s,     u"  "_s,   u"élo"_s, u"ÉLODIE"_s, u"elo"_s,    u"anna"_s, u"Берг"_s,
                                        u"СВЕТ"_s, u"свет"_s, u"ёлк"_s, u"ЁЛКИН"_s,  u"jür"_s,    u"zoë"_s,  u"ZOË"_s,
                                        u"e"_s,    u"а"_s,    u"r"_s,   u" petr "_s, u"nobody"_s};
  const std::vector<std::optional<std::int64_t>> labelFilters = {std::nullopt, 10, 11};
  // The rule as a user reads it, from what the services answer now.
  const auto plain = [this](const QString& query, std::optional<std::int64_t> labelId) {
    // Lower-cases and trims, with no folding of accents.
    const QString needle = query.trimmed().toLower();
    std::vector<std::int64_t> out;
    // Reads the served lists afresh for every query and keeps nothing between calls, so it cannot
    // share a stale-index mistake with the model.
    for (const auto& p : fake.people) {
      if (labelId && std::none_of(fake.assignments.begin(), fake.assignments.end(), [&](const auto& a) {
            return a.contactMessengerUserId == p.messengerUserId && a.labelId == *labelId;
          }))
        continue;
      const QString name = QString::fromStdString(p.displayName.value_or("")).toLower();
      const QString username = QString::fromStdString(p.username.value_or("")).toLower();
      if (needle.isEmpty() || name.contains(needle) || username.contains(needle)) out.push_back(p.messengerUserId);
    }
    return out;
  };
  auto m = make();
  // One model goes through all labels and queries in turn, so something left over from the
  // previous filter or search would show as a difference.
  const auto check = [&](const char* when) {
    for (const auto& labelId : labelFilters) {
      if (labelId)
        m->selectLabel(*labelId);
      else
        m->selectAll();
      for (const auto& q : queries) {
        m->setSearchText(q);
        EXPECT_EQ(ids(m->filtered()), plain(q, labelId)) << when << ", label " << labelId.value_or(0) << ", query \""
                                                         << q.toStdString() << "\"";
      }
    }
  };
  check("first load");
  // Added, removed, renamed (the old name must no longer match), a label taken off and put on.
  fake.people.erase(fake.people.begin() + 1);
  // After the erase, index 1 is person 3, so it is Светлана who becomes Ольга.
  fake.people[1].displayName = "Ольга";
  fake.people[1].username = "olga";
  fake.people.push_back(person(7, "Anna Élise", "annaelise"));
  std::erase_if(fake.assignments, [](const auto& a) { return a.contactMessengerUserId == 3 && a.labelId == 10; });
  fake.assign(7, 10);
  fake.assign(1, 11);
  // Until this load the model still holds the earlier lists, whatever the fake's data now says.
  run(m->load());
  check("after the reload");
  // Label 10 was on 1 and 3; it left 3 and went to 7, so it still counts two. Label 11 was on 3
  // and 6 and gained 1, making three.
  EXPECT_EQ(chipCount(*m, PeopleChip::Kind::label, 10), 2);
  EXPECT_EQ(chipCount(*m, PeopleChip::Kind::label, 11), 3);
}

TEST_F(PeopleList_, ChipSelectionRules) {
  auto m = make();
  m->selectLabel(10);
  EXPECT_EQ(ids(m->filtered()), (std::vector<std::int64_t>{1, 2}));
  // Choosing a team replaces the label filter; the two are not combined.
  run(m->selectTeam(20));
  EXPECT_FALSE(m->selectedLabel());
  EXPECT_EQ(fake.count("teamMembers:20"), 1);
  // The team's members are 2 and 4, in the order of the people list.
  EXPECT_EQ(ids(m->filtered()), (std::vector<std::int64_t>{2, 4}));
  EXPECT_EQ(chipCount(*m, PeopleChip::Kind::team, 20), 2);
  m->selectLabel(11);
  EXPECT_FALSE(m->selectedTeam());
  m->selectLabel(11);  // tapping the selected label keeps it on
  EXPECT_EQ(m->selectedLabel(), 11);
  run(m->selectTeam(20));  // members loaded once, kept
  EXPECT_EQ(fake.count("teamMembers:20"), 1);
  m->selectAll();
  EXPECT_FALSE(m->selectedLabel());
  EXPECT_FALSE(m->selectedTeam());
  // A blank search on an empty label filter shows the label's text; a search shows nothing.
  fake.labels.push_back(label(12, "Empty"));
  // The new label has no carriers, and the model learns of it through this reload.
  run(m->load());
  m->selectLabel(12);
  EXPECT_EQ(m->emptyText(), en->peopleEmptyLabel());
  // The header follows the number of rows shown, so an empty filter says that nothing was found.
  EXPECT_EQ(m->headerText(), en->peopleNothingFound());
  m->setSearchText(u"zz"_s);
  EXPECT_FALSE(m->emptyText());
}

TEST_F(PeopleList_, FailedMembersLoadReportsAndShowsEveryone) {
  auto m = make();
  fake.failing["teamMembers"] = std::make_exception_ptr(std::runtime_error("members down"));
  run(m->selectTeam(20));
  // With its members unknown, the team filter lets everyone through, so a failed load does not
  // look like an empty team.
  EXPECT_EQ(ids(m->filtered()).size(), 5u);
  ASSERT_EQ(fake.reports.size(), 1u);
  // The tag names the action that failed, so the report can be told apart from those of other
  // actions on the page.
  EXPECT_EQ(fake.reports[0].second, (ErrorTags{{"people.action", "teamMembers"}}));
}

TEST_F(PeopleList_, ReloadKeepsChipsSelectionAndSearchAndDropsAStaleLoad) {
  auto m = make();
  run(m->selectTeam(20));
  m->toggleSearch();
  m->setSearchText(u"bor"_s);
  m->toggleSelection(3);
  // Only the teams call fails; the rest of the load still has to take effect.
  fake.failing["listTeams"] = std::make_exception_ptr(std::runtime_error("teams down"));
  run(m->load());
  EXPECT_EQ(m->selectedTeam(), 20);
  EXPECT_EQ(m->searchText(), u"bor"_s);
  // Person 3 is hidden by the team and the search, yet stays selected through the reload.
  EXPECT_EQ(m->selection(), (UserIds{3}));
  EXPECT_EQ(m->teams().size(), 2u);  // the old chips stay
  // Team 20 has 2 and 4, and "bor" leaves Boris.
  EXPECT_EQ(ids(m->filtered()), (std::vector<std::int64_t>{2}));

  // Two loads: the first answers last and is dropped.
  fake.failing.clear();
  // Held at the third call of a load, so each load already has its people in hand: the first the
  // five from the set-up, the second the newcomer.
  fake.holding = {"listLabelAssignments"};
  auto first = async::testing::capture(m->load());
  settle();
  fake.people = {person(9, "Newcomer")};
  fake.assignments.clear();
  auto second = async::testing::capture(m->load());
  settle();
  ASSERT_EQ(fake.held.size(), 2u);
  // The newer load is answered first and takes effect.
  fake.held[1].complete();
  settle();
  // Put in place before the older load goes on. Expecting person 9 alone rules out both the first
  // load's five people and anybody it might fetch now.
  fake.people = {person(8, "Stale")};
  fake.held[0].complete();
  settle();
  fake.held.clear();
  // The dropped load must still finish its task, or a caller waiting for it would hang.
  ASSERT_TRUE(first->done && second->done);
  ASSERT_TRUE(m->knownPeople());
  m->setSearchText(QString());
  m->selectAll();
  EXPECT_EQ(ids(m->filtered()), (std::vector<std::int64_t>{9}));
}

// A keystroke reads the kept records and their kept search keys: the rows are the loaded
// records themselves, a row shown before a reload still reads its person, and the keys follow
// the records a reload brings.
TEST_F(PeopleList_, ShownRowsAreTheLoadedRecordsAndSearchFollowsAReload) {
  auto m = make();
  m->setSearchText(u"BOR"_s);
  // Kept across the reload on purpose, to show that rows already handed out still hold their
  // people.
  const ShownPeople before = m->filtered();
  ASSERT_EQ(ids(before), (std::vector<std::int64_t>{2}));
  // The same address, not just equal content: filtering hands out the loaded record and makes no
  // copy.
  EXPECT_EQ(&before[0], &m->knownPeople()->at(1));

  // Person 2 changes from Boris to Vera, and a new person matches "bor". Keys kept from the old
  // list would still find 2.
  fake.people = {person(2, "Vera", "vera"), person(6, "Borislav", "bor")};
  run(m->load());
  EXPECT_EQ(ids(m->filtered()), (std::vector<std::int64_t>{6}));
  EXPECT_EQ(before[0].displayName, std::optional<std::string>("Boris"));
  m->setSearchText(u"ver"_s);
  EXPECT_EQ(ids(m->filtered()), (std::vector<std::int64_t>{2}));
}

TEST_F(PeopleList_, BulkDirectionFollowsTheSnapshot) {
  struct Case {
    const char* name;
    UserIds picked;
    std::vector<std::string> sent;
  };
  // Label 10 is on 1 and 2. For 1, 3 and 2 somebody lacks it, so it is put on, and only 3 needs a
  // request. For 2 and 1 nobody lacks it, so it comes off both, in the order they were picked.
  const std::vector<Case> cases = {
      {"two of three carry it: put on the third", {1, 3, 2}, {"setLabelAssigned:on 3 10"}},
      {"all carry it: taken off all", {2, 1}, {"setLabelAssigned:off 2 10", "setLabelAssigned:off 1 10"}},
  };
  for (const auto& c : cases) {
    // A new model for each case, with no selection left from the one before.
    auto m = make();
    for (auto u : c.picked) m->toggleSelection(u);
    std::vector<LabelSheetRow> shown;
    m->ui.pickLabel = [&shown](const std::vector<LabelSheetRow>& rows, int) -> std::optional<std::int64_t> {
      shown = rows;
      return 10;
    };
    // Forgets the first load, so the single listLabels counted below belongs to the reload after
    // the change.
    fake.calls.clear();
    run(m->openLabelSheet());
    settle();
    std::vector<std::string> sent;
    for (const auto& call : fake.calls)
      if (call.rfind("setLabelAssigned", 0) == 0) sent.push_back(call);
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_TRUE(m->selection().empty()) << c.name;
    EXPECT_EQ(fake.count("listLabels"), 1) << c.name;  // reloaded
    ASSERT_EQ(shown.size(), 2u);
    // The first row is label 10. It is marked as carried by everyone in the second case alone, the
    // one with two people.
    EXPECT_EQ(shown[0].everyoneCarries, c.picked.size() == 2) << c.name;
  }
}

TEST_F(PeopleList_, BulkIncludesHiddenPeopleStopsAtTheFirstFailureAndIgnoresASecondRun) {
  auto m = make();
  m->toggleSelection(4);
  m->toggleSelection(5);
  m->toggleSelection(3);
  m->selectLabel(11);  // 4 and 5 are hidden by the filter now
  m->setSearchText(u"carla"_s);
  // People are handled in the order picked, 4, 5, 3, so the refusal falls on 5 and 3 is never
  // reached.
  fake.failOnNth["setLabelAssigned"] = 2;
  fake.holding = {"setLabelAssigned"};
  m->ui.pickLabel = [](const std::vector<LabelSheetRow>&, int) -> std::optional<std::int64_t> { return 10; };
  auto first = async::testing::capture(m->openLabelSheet());
  settle();
  EXPECT_TRUE(m->busy());
  // Returns at once because the first run is still going, and its request must never appear among
  // the calls.
  run(m->assignLabel({1}, 11));  // busy: ignored
  // Lets the call for 4 succeed. The loop then sends the one for 5, which is held too and needs
  // the second release.
  fake.releaseAll();
  settle();
  fake.releaseAll();
  settle();
  ASSERT_TRUE(first->done);
  EXPECT_EQ(fake.count("setLabelAssigned:on 4 10"), 1);
  EXPECT_EQ(fake.count("setLabelAssigned:on 5 10"), 1);
  EXPECT_EQ(fake.count("setLabelAssigned:on 3 10"), 0);  // the loop ended
  EXPECT_EQ(fake.count("setLabelAssigned:on 1 11"), 0);
  ASSERT_EQ(fake.reports.size(), 1u);
  EXPECT_EQ(fake.reports[0].second, (ErrorTags{{"people.action", "batchAssignLabel"}}));
  EXPECT_FALSE(m->busy());
  EXPECT_EQ(m->selection(), (UserIds{4, 5, 3}));  // kept for another try
}

TEST_F(PeopleList_, NoLabelsMeansANoticeAndNoSheet) {
  fake.labels.clear();
  auto m = make();
  m->toggleSelection(1);
  // The picker records that it was called, so the test can tell "not asked" from "asked and
  // cancelled".
  bool asked = false;
  m->ui.pickLabel = [&asked](const std::vector<LabelSheetRow>&, int) -> std::optional<std::int64_t> {
    asked = true;
    return std::nullopt;
  };
  QSignalSpy notices(m.get(), &PeopleModel::notice);
  run(m->openLabelSheet());
  EXPECT_FALSE(asked);
  ASSERT_EQ(notices.size(), 1);
  EXPECT_EQ(notices[0][0].toString(), en->peopleEmptyLabel());
}

TEST_F(PeopleList_, ShareAndTeamUseTheSearchedListAndCountSuccessfulAdditions) {
  for (int id = 6; id <= 8; ++id) {
    fake.people.push_back(person(id, "Arne " + std::to_string(id)));
    fake.assign(id, 10);
  }
  // Carla now carries Work as well, so the search narrows a list of six.
  fake.assign(3, 10);
  auto m = make();
  m->selectLabel(10);
  m->toggleSearch();
  m->setSearchText(u"A"_s);  // Anna, Carla, Arne ×3; Boris has no "a"
  m->ui.pickRoom = [] { return std::optional<std::int64_t>(42); };
  QSignalSpy notices(m.get(), &PeopleModel::notice);
  run(m->shareLabelList());
  // The list goes out under the label's name with the people who match the search, without Boris,
  // who carries the label but is not shown.
  EXPECT_EQ(fake.count("shareContactList:Work@42:1,3,6,7,8,"), 1);
  // One of the five additions fails. Unlike the bulk label change, this loop carries on, so five
  // are tried and four are counted.
  fake.failOnNth["addTeamMember"] = 2;
  run(m->teamFromLabel());
  EXPECT_EQ(fake.count("createTeam:Work|-"), 1);
  int additions = 0;
  for (const auto& c : fake.calls) additions += c.rfind("addTeamMember:77 ", 0) == 0;
  EXPECT_EQ(additions, 5);
  ASSERT_EQ(notices.size(), 2);
  EXPECT_EQ(notices[0][0].toString(), en->peopleForwarded());
  EXPECT_EQ(notices[1][0].toString(), u"Team «Work»: 4 added"_s);
  // A single refused addition shows up in the count alone and is not reported.
  EXPECT_TRUE(fake.reports.empty());
  // A failed creation is reported.
  fake.failing["createTeam"] = std::make_exception_ptr(std::runtime_error("no"));
  run(m->teamFromLabel());
  // Without a team there is nothing to add people to, so the user gets the general failure text
  // and this time a report is made.
  EXPECT_EQ(notices.back()[0].toString(), en->peopleCouldNotComplete());
  EXPECT_EQ(fake.reports.back().second, (ErrorTags{{"people.action", "teamFromLabel"}}));
}

TEST_F(PeopleList_, OpeningAChatFailsWithASnackAndAReport) {
  auto m = make();
  std::vector<std::int64_t> opened;
  m->ui.openChat = [&opened](std::int64_t room) { return noteOpened(&opened, room); };
  run(m->openChat(3));
  // Room 503 is what the fake answers for user 3, so the chat opened is the one just created.
  EXPECT_EQ(opened, (std::vector<std::int64_t>{503}));
  fake.failing["createDirect"] = std::make_exception_ptr(std::runtime_error("no"));
  QSignalSpy notices(m.get(), &PeopleModel::notice);
  run(m->openChat(3));
  EXPECT_EQ(notices.size(), 1);
  EXPECT_EQ(fake.reports.back().second, (ErrorTags{{"people.action", "openChat"}}));
}

TEST_F(PeopleList_, RightClickAndTheMenuKeyEnterSelectionAndAToggleRepaintsOneRow) {
  PeopleScreen screen(fake.services(&clock));
  screen.resize(420, 640);
  screen.show();
  settle();
  QListView* list = screen.list();
  ASSERT_EQ(list->model()->rowCount(), 5);
  const QRect second = list->visualRect(list->model()->index(1, 0));
  // Sent to the viewport, where mouse events of a list arrive, with the position in the viewport's
  // own coordinates.
  QContextMenuEvent rightClick(QContextMenuEvent::Mouse, second.center(), list->viewport()->mapToGlobal(second.center()));
  QApplication::sendEvent(list->viewport(), &rightClick);
  settle();
  EXPECT_EQ(screen.model().selection(), (UserIds{2}));
  auto* bar = screen.findChild<QWidget*>(u"peopleSelectionBar"_s);
  ASSERT_TRUE(bar);
  EXPECT_TRUE(bar->isVisible());
  // Watched from here on, so the repaint caused by entering selection mode is not counted.
  QSignalSpy changes(list->model(), &QAbstractItemModel::dataChanged);
  QSignalSpy resets(list->model(), &QAbstractItemModel::modelReset);
  list->setCurrentIndex(list->model()->index(3, 0));
  // The menu key brings no position, so the row has to come from the current index: row 3, which
  // is person 4.
  QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(), list->mapToGlobal(QPoint()));
  QApplication::sendEvent(list, &menuKey);
  settle();
  EXPECT_EQ(screen.model().selection(), (UserIds{2, 4}));
  // One changed row and no reset. A reset would make the view drop its current row and lay
  // everything out again for one tick.
  EXPECT_EQ(changes.size(), 1);
  EXPECT_EQ(resets.size(), 0);
  EXPECT_EQ(screen.findChild<QLabel*>(u"peopleSelectionCount"_s)->text(), u"Selected: 2"_s);
  // In selection mode a click toggles too.
  screen.clickRow(1);
  // Both people picked are now off again, and an empty selection ends the mode, which hides the
  // bar.
  screen.clickRow(3);
  EXPECT_FALSE(bar->isVisible());
}

// A row's name and handle are painted in the row's own fonts: they grow with the text size like
// the rest of the page (they stayed at 100 %).
TEST_F(PeopleList_, ARowsTextGrowsWithTheTextSize) {
  PeopleScreen screen(fake.services(&clock));
  screen.resize(420, 640);
  screen.show();
  settle();
  QListView* list = screen.list();
  ASSERT_GT(list->model()->rowCount(), 0);
  auto* rows = dynamic_cast<PeopleRowDelegate*>(list->itemDelegate());
  ASSERT_NE(rows, nullptr);
  // How far right the name's ink reaches, painted on a plain fill.
  const auto nameReach = [&] {
    // The height comes from the delegate's own hint, asked for afresh in each measurement, so a
    // row that grows with the text is painted at its full size.
    const QSize size(400, rows->sizeHint({}, {}).height());
    QImage painted(size, QImage::Format_ARGB32_Premultiplied);
    // A single flat colour, so a pixel that differs from it counts as painted.
    const QColor fill(0x80, 0x40, 0x90);
    painted.fill(fill);
    QPainter p(&painted);
    QStyleOptionViewItem option;
    option.initFrom(list->viewport());
    option.rect = QRect(QPoint(), size);
    option.font = list->font();
    rows->paint(&p, option, list->model()->index(0, 0));
    p.end();
    int reach = 0;
    // The upper half holds the name, so the handle below cannot decide the result. The scan skips
    // 70 pixels on the left and 60 on the right, away from what is drawn at the ends of the row.
    for (int y = 0; y < size.height() / 2; ++y) {
      for (int x = 70; x < size.width() - 60; ++x) {
        if (painted.pixelColor(x, y) != fill) reach = std::max(reach, x);
      }
    }
    return reach - 70;
  };
  const int normal = nameReach();
  // The factor is shared by the whole process. It is set back before the assertions, so a fatal
  // failure cannot leave later tests with large text.
  KivTextScale::instance().setFactor(1.3);
  const int larger = nameReach();
  KivTextScale::instance().setFactor(1.0);
  // Guards the comparison: a row with nothing painted would give -70, and the next check would
  // mean nothing.
  ASSERT_GT(normal, 10);
  // Asks for more than 1.2 times, not the full 1.3, because glyph widths are rounded and the scan
  // starts at a fixed edge.
  EXPECT_GT(larger, normal * 1.2) << normal;
}

// ---- profile

class Profile : public ::testing::Test {
 protected:
  // The card's email is blank while the profile has one, the card has hidden fields, and the
  // user's own name for Vera differs from hers. The tests below rest on these differences.
  void SetUp() override {
    fake.labels = {label(10, "Work"), label(11, "Family")};
    fake.profile.contactMessengerUserId = 7;
    fake.profile.displayName = "Vera";
    fake.profile.email = "vera@example.test";
    fake.profile.customName = "V";
    fake.profile.note = "met at the fair";
    fake.profile.labelIds = {10};
    proto::ContactCardInfo card;
    card.ownerMessengerUserId = 7;
    card.phone = "+1 555";
    card.email = "  ";
    card.hasHiddenFields = true;
    fake.card = card;
    fake.relation.otherMessengerUserId = 7;
  }
  std::unique_ptr<ContactProfileModel> make() {
    auto m = std::make_unique<ContactProfileModel>(fake.services(&clock), en, 7);
    settle();
    return m;
  }
  Fake fake;
  async::VirtualScheduler clock;
};

TEST_F(Profile, LoadOrderAndWhatTheMenuOffers) {
  auto m = make();
  // Card and relation come last. The profile and labels make up the page itself, while the other
  // two just add to it.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"getProfile:7", "listLabels", "getCard", "relation"}));
  EXPECT_EQ(m->menuEntries(), (QStringList{u"share"_s, u"saveVcard"_s, u"block"_s}));
  EXPECT_EQ(m->customName(), u"V"_s);
  struct Case {
    const char* name;
    std::vector<std::string> failing;
    QStringList menu;
    bool error;
  };
  // Saving a vCard needs the card and blocking needs the relation, so each entry goes with its
  // source. With both gone the menu is empty, though the page still loads; failing labels turn the
  // whole page into an error.
  const std::vector<Case> cases = {
      {"no card", {"getCard"}, {u"share"_s, u"block"_s}, false},
      {"neither card nor relation", {"getCard", "relation"}, {}, false},
      {"labels fail", {"listLabels"}, {}, true},
  };
  for (const auto& c : cases) {
    fake.failing.clear();
    for (const auto& f : c.failing) fake.failing[f] = std::make_exception_ptr(std::runtime_error(f));
    auto p = make();
    EXPECT_EQ(p->menuEntries(), c.menu) << c.name;
    EXPECT_EQ(p->hasLoadError(), c.error) << c.name;
  }
  // None of these failed loads is sent to the error reports.
  EXPECT_TRUE(fake.reports.empty());
}

TEST_F(Profile, CardFieldsAndTheVcardTakeTheProfilesEmailAndCopiedLastsASecond) {
  auto m = make();
  // The card's email is two spaces, so the profile's address stands in for it. The last pair has
  // no value and marks the row about hidden fields.
  const std::vector<std::pair<QString, QString>> expected = {
      {u"phone"_s, u"+1 555"_s}, {u"email"_s, u"vera@example.test"_s}, {u"hidden"_s, QString()}};
  EXPECT_EQ(m->cardFields(), expected);
  std::optional<proto::ContactCardInfo> shared;
  m->ui.shareVCard = [&shared](proto::ContactCardInfo card) { return keepCard(&shared, std::move(card)); };
  run(m->saveVcard());
  ASSERT_TRUE(shared);
  // The exported card gets the same replacement as the page, so a saved contact does not end up
  // with a blank email.
  EXPECT_EQ(shared->email, std::optional<std::string>("vera@example.test"));
  QString clipboard;
  m->ui.copy = [&clipboard](const QString& v) { clipboard = v; };
  m->copyField(u"+1 555"_s);
  EXPECT_EQ(clipboard, u"+1 555"_s);
  EXPECT_EQ(m->copiedValue(), u"+1 555"_s);
  // The mark is still there at 999 ms and gone at exactly 1000, without the test waiting for real.
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(m->copiedValue(), u"+1 555"_s);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(m->copiedValue().isEmpty());
  // A card with only hidden fields shows the lock row alone.
  fake.card->phone.reset();
  // Both sources of an email are empty now, so that row disappears too.
  fake.profile.email.reset();
  auto bare = make();
  EXPECT_EQ(bare->cardFields(), (std::vector<std::pair<QString, QString>>{{u"hidden"_s, QString()}}));
}

TEST_F(Profile, MessageOffersARequestWhenThePeerIsUnavailable) {
  auto m = make();
  QStringList offered;
  m->ui.offerRequest = [&offered](const QString& name) {
    offered << name;
    return true;
  };
  QSignalSpy notices(m.get(), &ContactProfileModel::notice);
  // This one exception type leads to the offer of a request; other failures take the ordinary
  // error path checked at the end.
  fake.failing["createDirect"] = std::make_exception_ptr(proto::PeerUnavailableException());
  run(m->message());
  // The offer uses Vera's own display name, not the private "V" that the user gave her.
  EXPECT_EQ(offered, QStringList{u"Vera"_s});
  EXPECT_EQ(fake.count("sendContactRequest:7"), 1);
  EXPECT_EQ(notices.back()[0].toString(), en->contactRequestSent());
  // A rate limit is an expected answer: the user gets its own text and nothing is reported.
  fake.failing["sendContactRequest"] = std::make_exception_ptr(proto::RateLimitExceededException());
  run(m->message());
  EXPECT_EQ(notices.back()[0].toString(), en->contactRequestRateLimited());
  EXPECT_TRUE(fake.reports.empty());
  // An unexpected failure of the same call gives the general text and a report, with no offer.
  fake.failing["createDirect"] = std::make_exception_ptr(std::runtime_error("down"));
  run(m->message());
  EXPECT_EQ(notices.back()[0].toString(), en->peopleFailedToLoad());
  EXPECT_EQ(fake.reports.back().second, (ErrorTags{{"contact.action", "openChat"}}));
}

TEST_F(Profile, BlockAsksUnblockDoesNotAndARunningBlockIgnoresTheNext) {
  auto m = make();
  int asked = 0;
  m->ui.confirmBlock = [&asked](const QString&) {
    ++asked;
    return true;
  };
  // Holding the call keeps the block running while the second toggle is tried.
  fake.holding = {"blockUser"};
  auto first = async::testing::capture(m->toggleBlock());
  settle();
  EXPECT_TRUE(m->blocking());
  // Ignored before the question is asked, so the user does not see a second dialog for the same
  // block.
  run(m->toggleBlock());
  EXPECT_EQ(asked, 1);
  fake.releaseAll();
  settle();
  ASSERT_TRUE(first->done);
  EXPECT_TRUE(m->blocked());
  // Once in the first load and once after the block.
  EXPECT_EQ(fake.count("relation"), 2);  // read again after
  EXPECT_EQ(m->menuEntries().back(), u"unblock"_s);
  fake.holding.clear();
  run(m->toggleBlock());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(fake.count("unblockUser:7"), 1);
  EXPECT_FALSE(m->blocked());
  // The block is confirmed but refused, so the model must still show the person as not blocked.
  fake.failing["blockUser"] = std::make_exception_ptr(std::runtime_error("no"));
  run(m->toggleBlock());
  EXPECT_FALSE(m->blocked());
  EXPECT_EQ(fake.reports.back().second, (ErrorTags{{"contact.action", "block"}}));
}

TEST_F(Profile, SavingSendsTextsAsTypedOnceAndKeepsUnsavedEditsAcrossReloads) {
  auto m = make();
  // The outer spaces are kept on purpose, so the text recorded below must contain them.
  m->setCustomName(u"  Verochka "_s);
  m->setNote(QString());
  // Keeps the first save open, so the second has something to run into.
  fake.holding = {"setMeta"};
  auto first = async::testing::capture(m->save());
  run(m->save());  // saving: ignored
  fake.releaseAll();
  settle();
  ASSERT_TRUE(first->done);
  EXPECT_EQ(fake.count("setMeta:[  Verochka ][]"), 1);
  // The rooms are invalidated once, for the save that went through and not for the ignored one.
  EXPECT_EQ(fake.invalidations, 1);
  fake.holding.clear();
  // An edit after the save survives a reload (a label change reloads); a saved one follows it.
  m->setNote(u"typing…"_s);
  // Stands for a change made on another device. The name has no unsaved edit, so it follows the
  // reload, while the note being typed stays.
  fake.profile.customName = "Changed elsewhere";
  fake.failing["setLabelAssigned"] = std::make_exception_ptr(std::runtime_error("no"));
  run(m->toggleLabel(11));  // fails, reloads silently
  settle();
  EXPECT_EQ(m->note(), u"typing…"_s);
  EXPECT_EQ(m->customName(), u"Changed elsewhere"_s);
  EXPECT_TRUE(m->hasLabel(10));
  // The chip had been switched on ahead of the answer, and the reload after the refusal takes it
  // off again.
  EXPECT_FALSE(m->hasLabel(11));
  EXPECT_TRUE(fake.reports.empty());
}

TEST_F(Profile, LabelTogglesCreationAndRenaming) {
  auto m = make();
  // Two quick taps: two requests in opposite directions, the chip changing at once each time.
  fake.holding = {"setLabelAssigned"};
  auto on = async::testing::capture(m->toggleLabel(11));
  EXPECT_TRUE(m->hasLabel(11));
  auto off = async::testing::capture(m->toggleLabel(11));
  EXPECT_FALSE(m->hasLabel(11));
  fake.releaseAll();
  settle();
  EXPECT_EQ(fake.count("setLabelAssigned:on 7 11"), 1);
  EXPECT_EQ(fake.count("setLabelAssigned:off 7 11"), 1);
  fake.holding.clear();

  QStringList suggested;
  std::optional<QString> answer = u"  Office  "_s;
  m->ui.askNewLabel = [&](const QStringList& s) {
    suggested = s;
    return answer;
  };
  run(m->newLabel());
  EXPECT_TRUE(suggested.isEmpty());  // the user has labels
  // The typed name is trimmed. The new label then comes back as id 100 and is put on this person
  // in a second call.
  EXPECT_EQ(fake.count("createLabel:Office"), 1);
  EXPECT_EQ(fake.count("setLabelAssigned:on 7 100"), 1);
  answer = u"   "_s;
  run(m->newLabel());
  // A blank name sends nothing, so the total stays at one.
  EXPECT_EQ(fake.counts["createLabel"], 1);

  // The menu returns the chosen entry as a key, and the model runs the matching action with its
  // own dialog.
  m->ui.labelMenu = [](const QString&) { return std::optional<QString>(u"rename"_s); };
  m->ui.askRenameLabel = [](const QString&) { return std::optional<QString>(u" Job "_s); };
  run(m->labelMenu(10));
  EXPECT_EQ(fake.count("renameLabel:10 Job"), 1);
  // The deletion is confirmed and then refused, which gives a text of its own besides the report.
  fake.failing["deleteLabel"] = std::make_exception_ptr(std::runtime_error("no"));
  m->ui.labelMenu = [](const QString&) { return std::optional<QString>(u"delete"_s); };
  m->ui.confirmDeleteLabel = [](const QString&) { return true; };
  QSignalSpy notices(m.get(), &ContactProfileModel::notice);
  run(m->labelMenu(10));
  EXPECT_EQ(notices.back()[0].toString(), en->contactDeleteLabelFailed());
  EXPECT_EQ(fake.reports.back().second, (ErrorTags{{"contact.action", "deleteLabel"}}));
}

TEST_F(Profile, SuggestionsOnlyWithoutLabels) {
  fake.labels.clear();
  // The profile must lose its label as well, since the list it points into is now empty.
  fake.profile.labelIds.clear();
  QStringList suggested;
  // In the table's language: a Russian page offers Russian words.
  auto russian = make();
  russian->setStrings(KivL10n::forLanguage(UiLanguage::ru));
  russian->ui.askNewLabel = [&suggested](const QStringList& s) {
    suggested = s;
    // An empty answer means the dialog was cancelled, so no label is created in this half and the
    // next one still gets the id 100.
    return std::optional<QString>();
  };
  run(russian->newLabel());
  EXPECT_EQ(suggested, (QStringList{u"Личные"_s, u"Работа"_s, u"Семья"_s}));
  auto m = make();
  m->ui.askNewLabel = [&suggested](const QStringList& s) {
    suggested = s;
    // Picks the second suggestion, "Work", which is then created and put on like a typed name.
    return std::optional<QString>(s.value(1));
  };
  run(m->newLabel());
  EXPECT_EQ(suggested, (QStringList{u"Personal"_s, u"Work"_s, u"Family"_s}));
  EXPECT_EQ(fake.count("createLabel:Work"), 1);
  EXPECT_TRUE(m->hasLabel(100));
}

TEST_F(Profile, NamesShowAsTyped) {
  // A name that looks like markup: a label left to detect the format itself would show a bold "x".
  fake.profile.displayName = "<b>x</b>";
  ContactProfileScreen screen(7, fake.services(&clock));
  screen.resize(480, 900);
  screen.show();
  settle();
  auto* name = screen.findChild<QLabel*>(u"contactName"_s);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->text(), u"<b>x</b>"_s);
  EXPECT_EQ(name->textFormat(), Qt::PlainText);
  // The private name has its own field and does not replace the person's name in the title.
  EXPECT_EQ(screen.findChild<QLineEdit*>(u"contactCustomName"_s)->text(), u"V"_s);
}

// The form's headings read as headings, as the card editor's do, and its help lines as plain
// secondary text on the form's tint: neither sits on a chip like a tag.
TEST_F(Profile, SectionHeadingsAndHelpLinesAreNotChips) {
  ContactProfileScreen screen(7, fake.services(&clock));
  screen.resize(480, 900);
  screen.show();
  settle();
  // A heading fresh from the shared helper serves as the reference, so the test follows a change
  // of style there. It has no parent, so the pointer has to free it.
  std::unique_ptr<QLabel> kit(kivSectionHeading(QString(), nullptr));
  for (const char* name : {"contactCustomNameLabel", "contactNoteLabel", "contactLabelsTitle"}) {
    SCOPED_TRACE(name);
    auto* heading = screen.findChild<QLabel*>(QLatin1String(name));
    ASSERT_TRUE(heading);
    EXPECT_FALSE(heading->property("kivReadingChip").toBool());
    EXPECT_EQ(heading->font().pixelSize(), kit->font().pixelSize());
    EXPECT_EQ(heading->font().weight(), kit->font().weight());
  }
  for (const char* name : {"contactCustomNameHelp", "contactNoteHelp"}) {
    SCOPED_TRACE(name);
    auto* help = screen.findChild<QLabel*>(QLatin1String(name));
    ASSERT_TRUE(help);
    EXPECT_FALSE(help->property("kivReadingChip").toBool());
    // Plain text without a chip needs a tinted panel below it, so the two checks belong together.
    EXPECT_TRUE(GlassBackdrop::liesOnReadingTint(help));
    EXPECT_EQ(help->palette().color(QPalette::WindowText), secondaryTextOf(help));
    EXPECT_EQ(help->contentsMargins(), QMargins()) << "no room held for a chip";
  }
}

// The form lies on a panel inset from the page's edges alike on both sides, as every page's
// panel is, with its scroll bar inside it: not flush with the window's edge.
TEST_F(Profile, TheFormsPanelIsInsetFromBothEdges) {
  ContactProfileScreen screen(7, fake.services(&clock));
  // Lower than the form, so the scroll bar is needed and its place can be checked.
  screen.resize(480, 500);
  screen.show();
  settle();
  auto* help = screen.findChild<QLabel*>(u"contactCustomNameHelp"_s);
  ASSERT_TRUE(help);
  // Climbs from a line of the form to the nearest ancestor marked as a tint, and ends at null if
  // there is none.
  QWidget* panel = help;
  while (panel && !panel->property("kivReadingTint").toBool()) panel = panel->parentWidget();
  ASSERT_TRUE(panel) << "the form lies on a tint";
  const QRect at(panel->mapTo(&screen, QPoint(0, 0)), panel->size());
  EXPECT_GE(at.left(), 8);
  // QRect::right() is left + width - 1, hence the extra 1. A panel 456 wide at x = 12 in a width
  // of 480 has its right edge at 467, and 480 - 1 - 467 is 12 again.
  EXPECT_NEAR(at.left(), screen.width() - 1 - at.right(), 1) << "alike on both sides";
  auto* scroll = screen.findChild<QScrollArea*>();
  ASSERT_TRUE(scroll);
  ASSERT_TRUE(scroll->verticalScrollBar()->isVisible()) << "the form is taller than the window";
  EXPECT_TRUE(panel->isAncestorOf(scroll->verticalScrollBar()));
}

// Scrolling repaints what lies under the page: the wallpaper sits behind it as a sibling, as in
// the window, and the screen's own pixels after each step must equal a fresh render.
TEST_F(Profile, ScrollingLeavesNoGhostsAndTheCardKeepsAModestHeight) {
  fake.profile.note.reset();
  QWidget window;
  window.resize(900, 420);
  // Created before the page under the same parent, so it lies behind it.
  auto* wallpaper = new GlassBackground(GlassPalette::sunset, false, &window);
  wallpaper->setGeometry(window.rect());
  auto* screen = new ContactProfileScreen(7, fake.services(&clock), &window);
  screen->setGeometry(window.rect());
  window.show();
  settle();
  auto* card = screen->findChild<QWidget*>(u"contactProfileCard"_s);
  ASSERT_TRUE(card);
  // The window is 900 wide, yet the card keeps to 400 and, as checked below, sits in the middle.
  EXPECT_EQ(card->width(), 400);
  EXPECT_LE(card->height(), 260);
  EXPECT_NEAR(card->mapTo(&window, card->rect().center()).x(), window.width() / 2, 8);
  auto* scroll = screen->findChild<QScrollArea*>();
  ASSERT_TRUE(scroll);
  QScrollBar* bar = scroll->verticalScrollBar();
  // Makes sure there is room to scroll. Without it the steps below would be clamped and the test
  // would pass without moving much.
  ASSERT_GT(bar->maximum(), 200);
  // Goes down, back up, to the very end and almost to the top, so strips uncovered at either edge
  // are both checked.
  for (int at : {60, 140, 90, bar->maximum(), 10}) {
    bar->setValue(at);
    settle();
    // A small number of differing pixels is allowed; a ghost of text left behind would be far
    // more.
    EXPECT_LE(pixelsUnlikeAFreshRender(window), kFewEdgePixels) << "scrolled to " << at;
  }
}

// ---- requests

proto::ContactRequestView request(std::int64_t id, std::int64_t from, std::optional<std::string> name,
                                  std::optional<std::string> username, std::optional<std::string> note) {
  // A missing name, username or note stays empty here, which is what the fallback rules are tested
  // with.
  proto::ContactRequestView r;
  r.requestId = id;
  r.fromMessengerUserId = from;
  r.displayName = std::move(name);
  r.username = std::move(username);
  r.note = std::move(note);
  return r;
}

TEST(PeopleRequests, NamesNotesAndActions) {
  Fake fake;
  async::VirtualScheduler clock;
  // The first sender has no name at all and a blank note, the second only a username and a padded
  // note, the third a name and no note.
  fake.requests = {request(1, 31, std::nullopt, std::nullopt, "   "), request(2, 32, std::nullopt, "lev", " hi "),
                   request(3, 33, "Mila", "mila", std::nullopt)};
  ContactRequestsModel m(fake.services(&clock), en);
  settle();
  ASSERT_TRUE(m.requests());
  // The name is tried first, then the username, and the given dash comes last.
  EXPECT_EQ(requestShownName(m.requests()->at(0), u"—"_s), u"—"_s);
  EXPECT_EQ(requestShownName(m.requests()->at(1), u"—"_s), u"lev"_s);
  EXPECT_EQ(m.noteText(m.requests()->at(0)), en->requestsWantsToConnect());
  EXPECT_EQ(m.noteText(m.requests()->at(1)), u"hi"_s);

  QStringList asked;
  bool answer = false;
  m.ui.confirmBlock = [&](const QString& name) {
    asked << name;
    return answer;
  };
  std::vector<std::int64_t> opened;
  m.ui.openChat = [&opened](std::int64_t room) { return noteOpened(&opened, room); };
  run(m.block(1));  // cancelled: nothing
  // The question receives an empty name for a sender without one, not the dash used in the list,
  // so the dialog can word it as it likes.
  EXPECT_EQ(asked, QStringList{QString()});
  EXPECT_EQ(fake.count("blockUser:31"), 0);

  fake.holding = {"acceptContactRequest"};
  auto accepting = async::testing::capture(m.accept(3));
  // Busy is kept per request, so answering one leaves the others usable.
  EXPECT_TRUE(m.isBusy(3));
  EXPECT_FALSE(m.isBusy(2));
  fake.releaseAll();
  settle();
  ASSERT_TRUE(accepting->done);
  // Request 3 was accepted, and the fake answers with room 900 + 3.
  EXPECT_EQ(opened, (std::vector<std::int64_t>{903}));
  EXPECT_EQ(m.requests()->size(), 2u);
  fake.holding.clear();

  // Block succeeds, decline fails: the sender stays blocked and the request stays.
  answer = true;
  // Blocking is two calls, first the block and then the decline. Failing the second shows that the
  // first is not taken back.
  fake.failing["declineContactRequest"] = std::make_exception_ptr(std::runtime_error("no"));
  QSignalSpy notices(&m, &ContactRequestsModel::notice);
  run(m.block(2));
  EXPECT_EQ(fake.count("blockUser:32"), 1);
  EXPECT_EQ(m.requests()->size(), 2u);
  EXPECT_FALSE(m.isBusy(2));
  EXPECT_EQ(notices.back()[0].toString(), en->requestsActionFailed());
  EXPECT_EQ(fake.reports.back().second, (ErrorTags{{"request.action", "block"}}));
  fake.failing.clear();
  // The request that stayed after the failed block can still be declined, and goes from the list
  // this time.
  run(m.decline(2));
  EXPECT_EQ(notices.back()[0].toString(), en->requestsDeclined());
  EXPECT_EQ(m.requests()->size(), 1u);

  // A failed reload replaces the list with the error view; Retry brings it back.
  fake.failing["listIncomingRequests"] = std::make_exception_ptr(std::runtime_error("down"));
  // The failure is kept by the model and does not escape the task, so this helper still sees a
  // clean finish.
  run(m.load());
  EXPECT_TRUE(m.hasLoadError());
  fake.failing.clear();
  run(m.load());
  EXPECT_FALSE(m.hasLoadError());
}

// ---- teams

TEST(PeopleTeams, DialogRulesSubtitlesRightsAndErrorTexts) {
  // A team needs a name that is not blank; a blank description, on the other hand, simply counts
  // as none.
  EXPECT_FALSE(newTeamFrom(u"   "_s, u"x"_s));
  const auto t = newTeamFrom(u" Hikers "_s, u"   "_s);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name, "Hikers");
  EXPECT_FALSE(t->description);

  Fake fake;
  async::VirtualScheduler clock;
  MyTeamsModel m(fake.services(&clock), en);
  const auto org = team(1, "Acme", proto::TeamKind::org, proto::TeamMemberRole::owner, 12, "All staff");
  // The parts are joined with dots: the kind, the description and the count. A private team has no
  // kind part, and an empty description leaves no gap, as the next line shows.
  EXPECT_EQ(m.subtitle(org), u"Company team · All staff · Members: 12"_s);
  EXPECT_EQ(m.subtitle(team(2, "X", proto::TeamKind::private_, proto::TeamMemberRole::member, 3, "")), u"Members: 3"_s);

  struct Rights {
    proto::TeamView team;
    bool edit;
  };
  // Editing takes a private team and the owner's role together. The first row is an owner too, but
  // of a company team.
  const std::vector<Rights> rights = {
      {org, false},
      {team(2, "Mine", proto::TeamKind::private_, proto::TeamMemberRole::owner, 2), true},
      {team(3, "Theirs", proto::TeamKind::private_, proto::TeamMemberRole::member, 2), false},
  };
  for (const auto& r : rights) EXPECT_EQ(canEditTeam(r.team), r.edit) << r.team.name;

  // Two refusals have texts of their own, and anything else falls back to the general one.
  EXPECT_EQ(teamErrorText(*en, std::make_exception_ptr(proto::TeamPeerUnknownException())), en->teamsPeerUnknown());
  EXPECT_EQ(teamErrorText(*en, std::make_exception_ptr(proto::TeamAccessDeniedException())), en->teamsAccessDenied());
  EXPECT_EQ(teamErrorText(*en, std::make_exception_ptr(std::runtime_error("x"))), en->peopleCouldNotComplete());
  // With neither name nor username, the member's id stands in after a hash sign.
  EXPECT_EQ(teamMemberName(proto::TeamMemberView{}), u"#0"_s);
}

TEST(PeopleTeams, ChangesReloadAndFailuresReportWithTheTeamText) {
  Fake fake;
  async::VirtualScheduler clock;
  fake.teams = {team(2, "Mine", proto::TeamKind::private_, proto::TeamMemberRole::owner, 2)};
  MyTeamsModel m(fake.services(&clock), en);
  settle();
  m.ui.confirm = [](const QString&, const QString&) { return true; };
  // The dialog's answer passes through the same rule as typed input, so the blank description is
  // sent as none.
  m.ui.askNewTeam = [] { return newTeamFrom(u"New"_s, u" "_s); };
  run(m.create());
  EXPECT_EQ(fake.count("createTeam:New|-"), 1);
  // One listing from the constructor and one after the creation.
  EXPECT_EQ(fake.count("listTeams"), 2);
  fake.failing["leaveTeam"] = std::make_exception_ptr(proto::TeamAccessDeniedException());
  QSignalSpy notices(&m, &MyTeamsModel::notice);
  run(m.leave(fake.teams[0]));
  EXPECT_EQ(notices.back()[0].toString(), en->teamsAccessDenied());
  EXPECT_EQ(fake.reports.back().second, (ErrorTags{{"teams.action", "leave"}}));
  run(m.disband(fake.teams[0]));
  EXPECT_EQ(fake.count("deleteTeam:2"), 1);
  // Three in total: the refused leave did not cause a listing, the deletion did.
  EXPECT_EQ(fake.count("listTeams"), 3);
}

TEST(PeopleTeams, MembersEditingAndAFailedLoadLeavesTheScreen) {
  Fake fake;
  async::VirtualScheduler clock;
  proto::TeamMemberView owner;
  owner.messengerUserId = 1;
  owner.role = proto::TeamMemberRole::owner;
  proto::TeamMemberView nameless;
  nameless.messengerUserId = 9;
  nameless.role = proto::TeamMemberRole::member;
  // Stored under the id of the team opened below.
  fake.members[2] = {owner, nameless};
  const auto mine = team(2, "Mine", proto::TeamKind::private_, proto::TeamMemberRole::owner, 2);
  TeamMembersModel m(fake.services(&clock), en, mine);
  settle();
  ASSERT_TRUE(m.members());
  // The owner cannot be removed, even with the right to edit the team.
  EXPECT_FALSE(m.canRemove(owner));
  EXPECT_TRUE(m.canRemove(nameless));
  QStringList asked;
  m.ui.confirmRemove = [&asked](const QString& text) {
    asked << text;
    return true;
  };
  QStringList shown;
  // The model asks for a host and gets back the function that shows the text, so its messages can
  // be caught without a page.
  m.ui.snackHost = [&shown] { return std::function<void(const QString&)>([&shown](const QString& t) { shown << t; }); };
  // The removal is confirmed and then refused, and the refusal is shown in the team's own words.
  fake.failing["removeTeamMember"] = std::make_exception_ptr(proto::TeamPeerUnknownException());
  run(m.remove(nameless));
  EXPECT_TRUE(asked.value(0).startsWith(u"Remove #9 from the team?"_s));
  EXPECT_EQ(shown, QStringList{en->teamsPeerUnknown()});
  EXPECT_EQ(fake.reports.back().second, (ErrorTags{{"teams.action", "removeMember"}}));

  // A failed members load keeps what is shown and reports nothing.
  fake.failing["teamMembers"] = std::make_exception_ptr(std::runtime_error("down"));
  const auto before = fake.reports.size();
  run(m.load());
  ASSERT_TRUE(m.members());
  // The failed load does not empty the list already shown.
  EXPECT_EQ(m.members()->size(), 2u);
  EXPECT_EQ(fake.reports.size(), before);

  // Nobody in an org team is removable, not even by its owner.
  TeamMembersModel org(fake.services(&clock), en, team(3, "Org", proto::TeamKind::org, proto::TeamMemberRole::owner, 5));
  // Ownership alone gives no right to edit here; the kind of the team decides.
  EXPECT_FALSE(org.canEdit());
  EXPECT_FALSE(org.canRemove(nameless));
}

// The people section's list pages show their rows on the one list panel, shown with the rows.
TEST_F(PeopleList_, ListPagesShowTheirRowsOnTheListPanel) {
  fake.requests = {request(1, 31, "Ada", "ada", "hello")};
  // Replaces the two teams of the fixture, as the teams page needs one row at least and no more.
  fake.teams = {team(2, "Mine", proto::TeamKind::private_, proto::TeamMemberRole::owner, 2)};
  PeopleScreen people(fake.services(&clock));
  ContactRequestsScreen requests(fake.services(&clock));
  MyTeamsScreen teams(fake.services(&clock));
  // The three pages have different types, so they are paired with their lists and checked by the
  // same steps.
  const std::vector<std::pair<QWidget*, QAbstractItemView*>> pages = {
      {&people, people.list()}, {&requests, requests.list()}, {&teams, teams.list()}};
  for (const auto& [page, list] : pages) {
    SCOPED_TRACE(page->objectName().toStdString());
    page->resize(420, 640);
    page->show();
    settle();
    // The panel is shown together with the rows, so an empty list would prove nothing.
    ASSERT_GT(list->model()->rowCount(), 0);
    const KivListPanel* panel = KivListPanel::under(list);
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(list->isVisible());
  }
}

// ---- the painted panel lists: a click lands on the button painted under it

TEST(PeoplePanels, ClicksReachTheButtonsPaintedInCardsAndRows) {
  Fake fake;
  async::VirtualScheduler clock;
  // The second sender has no name, username or note, so the card has to fall back for its title.
  fake.requests = {request(1, 31, "Ada", "ada", "hello"), request(2, 32, std::nullopt, std::nullopt, std::nullopt)};
  ContactRequestsScreen requests(fake.services(&clock));
  requests.resize(420, 640);
  requests.show();
  settle();
  ASSERT_EQ(requests.rows().rowCount(), 2);
  EXPECT_EQ(requests.rows().at(1)->title, u"—"_s);
  // The answer tells whether such a button is painted in that row at all, which lets the lines
  // below check for missing buttons too.
  EXPECT_TRUE(requests.clickButton(u"request_2"_s, u"decline"_s));
  settle();
  EXPECT_EQ(fake.count("declineContactRequest:2"), 1);
  ASSERT_EQ(requests.rows().rowCount(), 1);
  // A busy card shows its ring in place of the buttons.
  fake.holding = {"acceptContactRequest"};
  EXPECT_TRUE(requests.clickButton(u"request_1"_s, u"accept"_s));
  settle();
  EXPECT_TRUE(requests.rows().at(0)->busy);
  // The buttons have given way to the ring, so there is nothing to hit and no second action can
  // start on this request.
  EXPECT_FALSE(requests.clickButton(u"request_1"_s, u"block"_s));
  std::vector<std::int64_t> chats;
  // Set after the accept began but before its answer: the callback is looked up when the chat is
  // opened.
  requests.model().ui.openChat = [&chats](std::int64_t room) { return noteOpened(&chats, room); };
  fake.releaseAll();
  settle();
  EXPECT_EQ(chats, std::vector<std::int64_t>{901});

  fake.teams = {team(1, "Acme", proto::TeamKind::org, proto::TeamMemberRole::owner, 12),
                team(2, "Mine", proto::TeamKind::private_, proto::TeamMemberRole::owner, 2),
                team(3, "Theirs", proto::TeamKind::private_, proto::TeamMemberRole::member, 4)};
  MyTeamsScreen teams(fake.services(&clock));
  teams.resize(420, 640);
  teams.show();
  settle();
  ASSERT_EQ(teams.rows().rowCount(), 4);  // the explanation, then the teams
  QStringList asked;
  // Every question is answered with no, so the titles are collected and no team is changed.
  teams.model().ui.confirm = [&asked](const QString& title, const QString&) {
    asked << title;
    return false;
  };
  std::vector<std::int64_t> opened;
  teams.model().ui.openMembers = [&opened](proto::TeamView t) { return noteOpened(&opened, t.id); };
  EXPECT_FALSE(teams.clickButton(u"myTeamsRow_1"_s, u"leave"_s));  // a company team has no control
  // An owner is offered deletion and not leaving, and a plain member the reverse.
  EXPECT_FALSE(teams.clickButton(u"myTeamsRow_2"_s, u"leave"_s));
  EXPECT_TRUE(teams.clickButton(u"myTeamsRow_2"_s, u"delete"_s));
  settle();
  EXPECT_TRUE(teams.clickButton(u"myTeamsRow_3"_s, u"leave"_s));
  settle();
  EXPECT_EQ(asked, (QStringList{en->teamsDisband(), en->teamsLeave()}));
  // The clicks on the buttons did not also count as clicks on the row.
  EXPECT_TRUE(opened.empty());
  // Elsewhere on a row opens the team.
  const QRect third = teams.list()->visualRect(teams.rows().index(3));
  // Row 3 is the third team, since row 0 is the explanation. The point lies 60 pixels in from the
  // left, away from the row's button.
  QTest::mouseClick(teams.list()->viewport(), Qt::LeftButton, {}, QPoint(third.left() + 60, third.center().y()));
  settle();
  EXPECT_EQ(opened, std::vector<std::int64_t>{3});

  proto::TeamMemberView owner;
  owner.messengerUserId = 1;
  owner.displayName = "Owner";
  owner.role = proto::TeamMemberRole::owner;
  proto::TeamMemberView nameless;
  nameless.messengerUserId = 9;
  nameless.role = proto::TeamMemberRole::member;
  fake.members[2] = {owner, nameless};
  // Opens "Mine", whose id 2 is the key the members were stored under.
  TeamMembersScreen members(fake.teams[1], fake.services(&clock));
  members.resize(420, 640);
  members.show();
  settle();
  // One row comes before the two members, so the nameless one is at index 2.
  ASSERT_EQ(members.rows().rowCount(), 3);
  EXPECT_EQ(members.rows().at(2)->title, u"#9"_s);
  QStringList removing;
  members.model().ui.confirmRemove = [&removing](const QString& text) {
    removing << text;
    return false;
  };
  // The owner's row has no remove button, in line with the model's rule.
  EXPECT_FALSE(members.clickButton(u"teamMember_1"_s, u"remove"_s));
  EXPECT_TRUE(members.clickButton(u"teamMember_9"_s, u"remove"_s));
  settle();
  // One question, from the one click that hit a button.
  ASSERT_EQ(removing.size(), 1);
  EXPECT_TRUE(removing[0].startsWith(u"Remove #9 from the team?"_s));
}

}  // namespace
}  // namespace kiv::messenger::testing
