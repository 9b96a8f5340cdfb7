// Group administration offscreen on virtual time, over the real rooms facade with fake server
// calls: the participant sheet and its rows, participants, banned users, group settings with
// the avatar picker, and adding members.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <set>

#include <QBuffer>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolTip>

#include "async/completion.h"
#include "async/detach.h"
#include "async/loop.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "cache_test_support.h"
#include "chat_actions/chat_actions_wiring.h"
#include "events/messenger_event_bus.h"
#include "group_admin/add_members_screen.h"
#include "group_admin/banned_users_screen.h"
#include "group_admin/group_settings_screen.h"
#include "group_admin/participant_sheet.h"
#include "group_admin/participants_screen.h"
#include "i18n/kiv_l10n.h"
#include "people/user_picker.h"
#include "rooms/kiv_messenger_rooms.h"
#include "tests/support/qt_test_text.h"
#include "tests/support/widget_input.h"
#include "ui/avatar_picker.h"
#include "ui/icons.h"
#include "ui/page_skeleton.h"
#include "ui/shared_components.h"
#include "ui/text_scale.h"
#include "ui/theme_access.h"
#include "widgets/navigator.h"
#include "widgets/ui_context.h"
#include "workspace/chat_workspace_controller.h"

namespace kiv::messenger::testing {
namespace {

using proto::RoomMemberRole;
using proto::RoomParticipant;
using Role = proto::RoomMemberRole;
using Calls = std::vector<std::string>;

// Expectations spell these ids out as digits inside the recorded calls, as in "setWriteBan 50 3
// true 604800", so changing either constant means changing those strings too.
constexpr std::int64_t kMe = 1;
constexpr std::int64_t kRoom = 50;

// The completion is taken by value, so the coroutine's frame keeps its own handle after the
// caller's local `reply` is gone. Handles copied from one completion share its state: settling the
// copy kept in `searches` resumes the task returned from here.
template <class T>
QCoro::Task<T> valueOf(async::Completion<T> reply) {
  T value = co_await reply;
  co_return value;
}
QCoro::Task<> doneOf(async::Completion<> reply) { co_await reply; }

// The matrix id is derived from the numeric one, so 7 gives "@u7:kiv". With no name the display
// name is left unset rather than set to an empty string.
RoomParticipant person(std::int64_t id, Role role = Role::member, std::string name = {}) {
  RoomParticipant p;
  p.messengerUserId = id;
  p.matrixUserId = "@u" + std::to_string(id) + ":kiv";
  if (!name.empty()) p.displayName = name;
  p.role = role;
  return p;
}

// Two kinds give the typed refusals that the screens recognise. Any other kind becomes a
// runtime_error carrying the kind as its message, which is why refusal("room gone") can later be
// looked for on screen as "room gone".
std::exception_ptr refusal(const std::string& kind) {
  if (kind == "lastOwner") return std::make_exception_ptr(proto::LastOwnerCannotDemoteException());
  if (kind == "power") return std::make_exception_ptr(proto::InsufficientPowerException());
  return std::make_exception_ptr(std::runtime_error(kind));
}

// The rooms facade over fakes: each call is recorded ("method arg arg"); a method named in
// `failing` fails with its error, one in `holding` waits in `held` until the test settles it.
class GroupAdmin : public ::testing::Test {
 protected:
  // The bus is attached before the facade because the facade takes a reference to it. Both get the
  // virtual scheduler, so their timers move only when a test advances or flushes it. The page
  // factories are global and are cleared here and again in TearDown, so one test's lambdas can't
  // be called by another.
  void SetUp() override {
    bus = MessengerEventBus::attachWithFactory(
        [](std::vector<std::string>) -> QCoro::Task<void> { co_return; }, [](std::exception_ptr) {},
        [](std::exception_ptr) {}, busStates,
        [](std::optional<std::int64_t>, bool) -> QCoro::Task<void> { co_return; },
        [this] { return upstreams.emplace_back().stream(); }, EventBusOptions{.scheduler = &sched});
    KivMessengerRoomsEnvironment env;
    env.scheduler = &sched;
    env.reportError = [](std::exception_ptr, const ErrorTags&) {};
    facade = KivMessengerRooms::attachWithRpcs(rpcs(), *bus, env);
    SavedChatRpcs saved;
    // The answer is `details` exactly as it stands; the new lifetime isn't written into it. A test
    // that wants a later load to show another value has to change `details` itself.
    saved.setRoomAutoCleanupTtl = [this](std::int64_t room, std::optional<std::int64_t> ttl) {
      return answer<proto::RoomDetails>("setRoomAutoCleanupTtl " + std::to_string(room) + " " +
                                            (ttl ? std::to_string(*ttl) : "none"),
                                        details);
    };
    facade->wireSavedChats(saved);
    // The default room: the viewer owns it, Ann is its admin and Bob a plain member. Each getRoom
    // copies `details` at the moment of the call, so a test may change the room up to the point
    // where its screen loads, and later changes need a reload to be seen.
    details.id = kRoom;
    details.name = "Team";
    details.roomType = proto::RoomType::group;
    details.viewerRole = Role::owner;
    details.participants = {person(kMe, Role::owner, "Me"), person(2, Role::admin, "Ann"), person(3, Role::member, "Bob")};
    details.totalParticipants = 3;
    window.resize(480, 720);
    window.show();
    chatPageFactories() = {};
  }

  // Calls still held are failed first so that no coroutine stays suspended on them, then timers
  // and continuations run out, and only then is the facade disposed, ahead of the bus it was
  // attached to. A test that settles a held call must clear `heldVoid` itself, or this loop would
  // settle the same completion a second time.
  void TearDown() override {
    for (auto& [name, c] : heldVoid) c.fail(std::make_exception_ptr(async::StateError("test over")));
    heldVoid.clear();
    sched.flush();
    drain();
    chatPageFactories() = {};
    await(facade->dispose());
    facade.reset();
    await(bus->dispose());
  }

  static void drain() { async::drain(); }

  template <class T>
  QCoro::Task<T> answer(std::string call, T value) {
    // A call without arguments has no space; find then returns npos and substr yields the whole
    // string, so "listKnownContacts" is its own method name.
    const std::string method = call.substr(0, call.find(' '));
    calls.push_back(std::move(call));
    async::Completion<T> reply;
    if (auto it = failing.find(method); it != failing.end()) {
      // The error is copied out before the erase, which would otherwise destroy it along with the
      // map entry. The count drops first and is compared afterwards: with 1 the entry goes at once
      // and the next call succeeds, with 3 it goes on the third failure.
      auto error = it->second;
      if (--failCount[method] <= 0) failing.erase(it);
      reply.fail(error);
    } else {
      reply.complete(std::move(value));
    }
    return valueOf(reply);
  }

  // The checks run in a fixed order: an exact call in `failCalls`, then a held method, then a
  // failing method, then success. A method that is both held and failing is therefore held, and
  // its failure count isn't used up.
  QCoro::Task<> answerVoid(std::string call) {
    const std::string method = call.substr(0, call.find(' '));
    calls.push_back(call);
    async::Completion<> reply;
    if (auto it = failCalls.find(call); it != failCalls.end()) {
      reply.fail(it->second);
      failCalls.erase(it);
    } else if (holding.count(method)) {
      // The stored handle and the one awaited below share one state, so settling this entry
      // resumes the caller. Entries stay in call order, which lets a test settle heldVoid[1]
      // before heldVoid[0] to make answers arrive out of order.
      heldVoid.emplace_back(call, reply);
    } else if (auto it = failing.find(method); it != failing.end()) {
      auto error = it->second;
      if (--failCount[method] <= 0) failing.erase(it);
      reply.fail(error);
    } else {
      reply.complete();
    }
    return doneOf(reply);
  }

  // Makes the next `times` calls of a method fail, whatever their arguments; later ones succeed.
  // Calling it again for the same method replaces both the error and the remaining count.
  void fail(const std::string& method, std::exception_ptr error, int times = 1) {
    failing[method] = std::move(error);
    failCount[method] = times;
  }

  // The lambdas read the fixture's fields when they are called, not when the table is built, so
  // SetUp can wire them before `details`, `banned` or `contacts` are filled. The text each one
  // records is the exact format the expectations compare.
  KivMessengerRoomsRpcs rpcs() {
    KivMessengerRoomsRpcs r;
    auto id = [](std::int64_t v) { return std::to_string(v); };
    r.getRoom = [this, id](std::int64_t room) { return answer<proto::RoomDetails>("getRoom " + id(room), details); };
    r.setMemberRole = [this, id](std::int64_t room, std::int64_t target, Role role) {
      // The role is written by name, with the enumerator's value as index into the name table, so
      // demoting the viewer to member reads "setMemberRole 50 1 member".
      return answerVoid("setMemberRole " + id(room) + " " + id(target) + " " +
                        std::string(proto::EnumInfo<Role>::names[static_cast<std::size_t>(role)]));
    };
    r.kickUser = [this, id](std::int64_t room, std::int64_t target, std::optional<std::string>) {
      return answerVoid("kickUser " + id(room) + " " + id(target));
    };
    r.banUser = [this, id](std::int64_t room, std::int64_t target, std::optional<std::string>) {
      return answerVoid("banUser " + id(room) + " " + id(target));
    };
    r.unbanUser = [this, id](std::int64_t room, std::int64_t target) {
      return answerVoid("unbanUser " + id(room) + " " + id(target));
    };
    r.inviteToRoom = [this, id](std::int64_t room, std::int64_t target) {
      return answerVoid("inviteToRoom " + id(room) + " " + id(target));
    };
    r.listBannedUsers = [this, id](std::int64_t room) {
      return answer<std::vector<RoomParticipant>>("listBannedUsers " + id(room), banned);
    };
    r.setParticipantsHidden = [this, id](std::int64_t room, bool hidden) {
      return answerVoid("setParticipantsHidden " + id(room) + (hidden ? " true" : " false"));
    };
    r.dissolveRoom = [this, id](std::int64_t room) { return answerVoid("dissolveRoom " + id(room)); };
    r.setWriteBan = [this, id](std::int64_t room, std::int64_t target, bool on, std::optional<std::int64_t> until) {
      // The last word is the number handed over or "none". Choosing one week arrives as 604800,
      // which is 7 × 86400 seconds: a length of time, not a point in time.
      return answerVoid("setWriteBan " + id(room) + " " + id(target) + (on ? " true " : " false ") +
                        (until ? id(*until) : "none"));
    };
    r.setRoomCustomName = [this, id](std::int64_t room, std::string name) {
      // The brackets make an empty name and outer spaces visible in the record: "[]" is a reset,
      // "[ Mine ]" shows that the spaces were kept.
      return answerVoid("setRoomCustomName " + id(room) + " [" + name + "]");
    };
    r.listKnownContacts = [this] { return answer<std::vector<RoomParticipant>>("listKnownContacts", contacts); };
    // Searches bypass `answer`, so `failing` and `holding` have no effect on them. Each one stays
    // pending in `searches` until the test completes it, which is how answers can be given in any
    // order. Only the query is recorded, not the other two arguments.
    r.searchUsers = [this](std::string query, std::int64_t, std::string) -> QCoro::Task<std::vector<RoomParticipant>> {
      calls.push_back("searchUsers " + query);
      async::Completion<std::vector<RoomParticipant>> reply;
      searches.emplace_back(query, reply);
      return valueOf(reply);
    };
    r.setRoomAvatar = [this, id](std::int64_t room, proto::Bytes bytes, std::string mime) {
      // Only the number of bytes is recorded, not their content: an upload of "abc" reads
      // "setRoomAvatar 50 3 image/heic".
      return answer<std::string>("setRoomAvatar " + id(room) + " " + std::to_string(bytes.size()) + " " + mime,
                                 std::string("mxc://kiv/a"));
    };
    return r;
  }

  // A call matches when the method name is followed by a space or is the whole record. Without
  // that space a shorter name would also pick up longer ones that begin with it.
  std::vector<std::string> callsOf(const std::string& method) const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.rfind(method + " ", 0) == 0 || c == method) out.push_back(c);
    return out;
  }

  SessionBound<KivMessengerRooms> rooms() { return SessionBound<KivMessengerRooms>::unbound(*facade); }
  QString snack() { return SnackBarHost::of(&window).currentText(); }

  // A navigator in the window with a first page, for screens that push and pop.
  Navigator& navigator() {
    // Created on first use, so tests without pages build no stack. The root page makes the depth 1
    // from the start, and a screen pushed next sits at depth 2; the depth checks count on this.
    if (!nav) {
      nav = std::make_unique<Navigator>(new QStackedWidget(&window));
      // The stack is in no layout and its window is already visible, so it needs a size and its
      // own show(): Qt keeps a child added to a visible parent hidden until it is shown. Checks
      // such as panel->isVisible() depend on it.
      nav->stack()->resize(window.size());
      nav->stack()->show();
      nav->push([] { return new QWidget(); }, q("root"));
    }
    return *nav;
  }
  // Pushes a screen and lets its first load settle before returning, so a test can check row
  // counts straight away. Calls that a test holds or searches it hasn't answered remain pending.
  // The pointer belongs to the navigator's stack and dangles once the page is popped and deleted.
  template <class W>
  W* pushed(std::function<W*()> make) {
    W* page = nullptr;
    navigator().push([&] { return page = make(); });
    drain();
    sched.flush();
    return page;
  }

  // Declared ahead of the bus and the facade, which hold its address. Members are destroyed in
  // reverse order, so the scheduler outlives both even when TearDown hasn't reset them.
  async::VirtualScheduler sched;
  async::Broadcast<MessengerSessionState> busStates;
  // A deque, because adding a controller at the end leaves references to the earlier ones valid,
  // whereas a growing vector would move them while their streams are in use.
  std::deque<async::StreamController<proto::MessengerEvent>> upstreams;
  std::unique_ptr<MessengerEventBus> bus;
  std::unique_ptr<KivMessengerRooms> facade;
  proto::RoomDetails details;
  std::vector<RoomParticipant> banned;
  std::vector<RoomParticipant> contacts;
  Calls calls;
  std::map<std::string, std::exception_ptr> failing;
  std::map<std::string, int> failCount;
  std::set<std::string> holding;
  // Keyed by the whole recorded call, such as "inviteToRoom 50 5", unlike `failing` and `holding`,
  // which are keyed by the method name alone. This lets one call out of a series fail, and each
  // entry is used up by its first match.
  std::map<std::string, std::exception_ptr> failCalls;
  std::vector<std::pair<std::string, async::Completion<>>> heldVoid;
  std::vector<std::pair<std::string, async::Completion<std::vector<RoomParticipant>>>> searches;
  QWidget window;
  // Declared after `window` so that it is destroyed first: the stacked widget it drives is a child
  // of that window and is deleted with it.
  std::unique_ptr<Navigator> nav;
};

std::shared_ptr<const KivL10n> adminEnglish() { return KivL10n::forLanguage(UiLanguage::en); }
std::shared_ptr<const KivL10n> ru() { return KivL10n::forLanguage(UiLanguage::ru); }

std::vector<std::string> tagsOf(const std::vector<ParticipantSheetRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.tag.toStdString());
  return out;
}

// ---- sheet and badge

TEST(ParticipantSheet, RowsFollowTheViewerAndMemberTable) {
  struct Case {
    const char* name;
    Role viewer;
    RoomParticipant member;
    std::vector<std::string> rows;
  };
  auto banned = person(4);
  // This end lies 1.9 billion seconds after the epoch, in March 2030. With it set, the member's
  // row offers "writeUnban" where a member without it gets "writeBan".
  banned.writeBannedUntil = proto::Timestamp::fromMillisUtc(1'900'000'000'000);
  // The order of the tags counts, since whole vectors are compared. The table fixes these rules:
  // only an owner promotes, one step at a time; an owner is never offered a write ban against
  // them; on oneself only an owner gets a row, and that is "demote"; a plain member sees nothing
  // at all.
  const std::vector<Case> cases = {
      {"member viewer", Role::member, person(3), {}},
      {"owner on member", Role::owner, person(3), {"promote:admin", "writeBan", "kick", "ban"}},
      {"owner on write-banned member", Role::owner, banned, {"promote:admin", "writeUnban", "kick", "ban"}},
      {"owner on admin", Role::owner, person(2, Role::admin), {"promote:owner", "demote", "writeBan", "kick", "ban"}},
      {"owner on owner", Role::owner, person(5, Role::owner), {"demote", "kick", "ban"}},
      {"owner on self", Role::owner, person(kMe, Role::owner), {"demote"}},
      {"admin on member", Role::admin, person(3), {"writeBan", "kick", "ban"}},
      {"admin on admin", Role::admin, person(2, Role::admin), {"writeBan", "kick", "ban"}},
      {"admin on owner", Role::admin, person(5, Role::owner), {"kick", "ban"}},
      {"admin on self", Role::admin, person(kMe, Role::admin), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tagsOf(participantSheetRows(kMe, c.viewer, c.member, *adminEnglish())), c.rows);
  }
}

TEST(ParticipantSheet, AllowWritingReadsTheYearAsStoredAndLocalTime) {
  // The line is formatted in local time, so the zone is pinned for the expected hours to hold on
  // every machine. tzset() makes the C library read the changed variable, and it is called again
  // after the old value is put back because the whole process shares it.
  const QByteArray before = qgetenv("TZ");
  qputenv("TZ", "Europe/Moscow");
  tzset();
  // Year 9999: forever, whatever the zone.
  const auto forever = proto::Timestamp::parse("9999-12-31T23:59:59Z");
  // In Moscow this instant is already 02:59:59 on 1 January 10000. Taking the year after
  // converting to local time would miss 9999 and print a date, so the year has to come from the
  // stored value.
  EXPECT_EQ(allowWritingLine(forever, *adminEnglish()), q("Forever"));
  EXPECT_EQ(allowWritingLine(forever, *ru()), q("Навсегда"));
  // 5 March 2031, 09:07 in Moscow (06:07 UTC).
  const auto until = proto::Timestamp::parse("2031-03-05T06:07:00Z");
  EXPECT_EQ(allowWritingLine(until, *adminEnglish()), q("Forbidden until 05.03.2031 09:07"));
  EXPECT_EQ(allowWritingLine(until, *ru()), q("Запрещено до 05.03.2031 09:07"));
  // qgetenv returns an empty array both for an unset variable and for an empty one, so either case
  // ends with TZ unset.
  if (before.isEmpty()) {
    qunsetenv("TZ");
  } else {
    qputenv("TZ", before);
  }
  tzset();
}

TEST(ParticipantSheet, MapAdminErrorInBothLanguages) {
  struct Case {
    std::string kind;
    const char* english;
    const char* russian;
  };
  const std::vector<Case> cases = {
      {"lastOwner", "Cannot demote the last owner. Promote another member first.",
       "Нельзя понизить последнего владельца. Сначала назначьте другого."},
      {"power", "You don't have permission to perform this action.", "Недостаточно прав для этого действия."},
      {"boom", "Action failed — try again.", "Не удалось выполнить — попробуйте ещё раз."},
  };
  // An unknown error gets the general sentence, never its own message "boom", and it alone counts
  // as unexpected. The flows below show the effect: unexpected errors are reported, expected
  // refusals are only told to the user.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(mapAdminError(refusal(c.kind), *adminEnglish()), QString::fromUtf8(c.english));
    EXPECT_EQ(mapAdminError(refusal(c.kind), *ru()), QString::fromUtf8(c.russian));
    EXPECT_EQ(isExpectedAdminRefusal(refusal(c.kind)), c.kind != "boom");
  }
}

TEST(ParticipantSheet, RoleBadgeMarksOwnersAndAdminsOnly) {
  RoleBadge owner(Role::owner);
  RoleBadge admin(Role::admin);
  RoleBadge member(Role::member);
  EXPECT_EQ(owner.toolTip(), q("Owner"));
  EXPECT_EQ(admin.accessibleName(), q("Admin"));
  EXPECT_EQ(owner.sizeHint(), QSize(16, 16));
  // A member's badge asks for no space at all, so it can stay in a row's layout without leaving a
  // 16-pixel gap after the name.
  EXPECT_EQ(member.sizeHint(), QSize(0, 0));
  EXPECT_TRUE(member.toolTip().isEmpty());
}

// Runs the action sheet without a screen around it. The inputs stand in for the screen: `changes`
// counts how often the sheet says the room changed, and `reports` gathers the action tag of each
// error passed on for reporting.
class ParticipantSheetFlow : public GroupAdmin {
 protected:
  ParticipantSheetInputs inputs(RoomParticipant member, Role viewer = Role::owner) {
    ParticipantSheetInputs in;
    in.selfMessengerUserId = kMe;
    in.viewerRole = viewer;
    in.roomId = kRoom;
    in.member = std::move(member);
    in.rooms = rooms();
    in.onChanged = [this] { ++changes; };
    // tags.at throws when the tag is absent, so an error reported without its action can't slip
    // through unnoticed.
    in.report = [this](std::exception_ptr, const ErrorTags& tags) { reports.push_back(tags.at("room.action")); };
    return in;
  }
  int changes = 0;
  std::vector<std::string> reports;
};

// Each handler is armed before the click that opens its dialog, and the inner ones are armed from
// within the sheet's handler, while the sheet is open. `nothingSentYet` starts as false, so the
// test also fails if the sheet never appears.
TEST_F(ParticipantSheetFlow, DismissedDialogsLeaveTheSheetOpenAndSendNothing) {
  bool nothingSentYet = false;
  onNextModal([&](QWidget* sheet) {
    // The duration dialog dismissed, then the kick confirmation cancelled: the sheet stays.
    onNextModal([](QWidget* dialog) { dialog->close(); });
    sheet->findChild<QPushButton*>(q("writeBan"))->click();
    onNextModal([](QWidget* dialog) { dialog->findChild<QPushButton*>(q("kickConfirmCancel"))->click(); });
    sheet->findChild<QPushButton*>(q("kick"))->click();
    // Taken here, between the two dismissed dialogs and the real choice, because the final list of
    // calls couldn't show whether something had been sent too early.
    nothingSentYet = calls.empty();
    // The same sheet still takes a choice: a week's write ban; it closes first, then the call goes.
    onNextModal([](QWidget* dialog) { dialog->findChild<QPushButton*>(q("writeBan:604800"))->click(); });
    sheet->findChild<QPushButton*>(q("writeBan"))->click();
  });
  showParticipantActionSheet(&window, inputs(person(3)));
  EXPECT_TRUE(nothingSentYet);
  drain();
  sched.flush();
  // The whole record is compared, so neither a kick nor a second write ban may have gone out
  // beside the one chosen.
  EXPECT_EQ(calls, (Calls{"setWriteBan 50 3 true 604800"}));
  EXPECT_EQ(changes, 1);
}

// A member viewer has no rows for anyone, so there is no sheet to show. In the second half one
// confirmed ban must give exactly one call and one change notice; a repeated click or signal would
// lengthen the list.
TEST_F(ParticipantSheetFlow, MemberViewerGetsNoSheetAndConfirmedBanRunsOnce) {
  bool opened = false;
  onNextModal([&](QWidget*) { opened = true; });
  showParticipantActionSheet(&window, inputs(person(3), Role::member));
  drain();
  EXPECT_FALSE(opened);

  onNextModal([](QWidget* sheet) {
    onNextModal([](QWidget* dialog) {
      EXPECT_EQ(dialog->findChild<QLabel*>(q("banConfirmTitle"))->text(), q("Ban Bob?"));
      dialog->findChild<QPushButton*>(q("banConfirm"))->click();
    });
    sheet->findChild<QPushButton*>(q("ban"))->click();
  });
  showParticipantActionSheet(&window, inputs(person(3, Role::member, "Bob")));
  drain();
  sched.flush();
  EXPECT_EQ(callsOf("banUser"), (Calls{"banUser 50 3"}));
  EXPECT_EQ(changes, 1);
}

// Both sides of error handling in one flow: an expected refusal is shown to the user but not
// reported, and counts as no change; an unexpected failure is shown as the general sentence and
// also reported under its action.
TEST_F(ParticipantSheetFlow, LastOwnerDemotingThemselvesIsToldAndNotReported) {
  fail("setMemberRole", refusal("lastOwner"));
  onNextModal([](QWidget* sheet) { sheet->findChild<QPushButton*>(q("demote"))->click(); });
  showParticipantActionSheet(&window, inputs(person(kMe, Role::owner)));
  drain();
  sched.flush();
  // Demoting an owner goes straight to member, not down to admin first.
  EXPECT_EQ(callsOf("setMemberRole"), (Calls{"setMemberRole 50 1 member"}));
  EXPECT_EQ(snack(), q("Cannot demote the last owner. Promote another member first."));
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(changes, 0);

  // `reports` is still empty at this point, so the single "kick" checked below can only come from
  // this second failure.
  fail("kickUser", refusal("boom"));
  onNextModal([](QWidget* sheet) {
    onNextModal([](QWidget* dialog) { dialog->findChild<QPushButton*>(q("kickConfirm"))->click(); });
    sheet->findChild<QPushButton*>(q("kick"))->click();
  });
  showParticipantActionSheet(&window, inputs(person(3)));
  drain();
  sched.flush();
  EXPECT_EQ(reports, (std::vector<std::string>{"kick"}));
  EXPECT_EQ(snack(), q("Action failed — try again."));
}

// ---- participants

void contextMenuOn(QListView* list, int row, QContextMenuEvent::Reason reason) {
  const QRect r = list->visualRect(list->model()->index(row, 0));
  // A right click goes to the viewport with the row's centre as its position. The menu key goes to
  // the list with the position (0, 0), which says nothing about the row, so the row has to come
  // from the current index set here.
  if (reason == QContextMenuEvent::Keyboard) {
    list->setCurrentIndex(list->model()->index(row, 0));
    QContextMenuEvent event(reason, QPoint(0, 0), list->mapToGlobal(QPoint(0, 0)));
    QApplication::sendEvent(list, &event);
  } else {
    QContextMenuEvent event(reason, r.center(), list->viewport()->mapToGlobal(r.center()));
    QApplication::sendEvent(list->viewport(), &event);
  }
}

TEST_F(GroupAdmin, ParticipantsRightClickAndMenuKeyOpenTheSheetOnAnyRow) {
  auto* screen = pushed<ParticipantsScreen>([&] { return new ParticipantsScreen(rooms(), kMe, kRoom); });
  ASSERT_EQ(screen->list()->model()->rowCount(), 3);
  EXPECT_TRUE(screen->menuButton()->isVisibleTo(screen));
  EXPECT_TRUE(screen->refreshButton()->isVisibleTo(screen));
  std::vector<QString> titles;
  // Reads the title and closes the sheet without choosing anything, which is why no role change
  // may have been sent afterwards. The own row has a sheet as well because an owner can demote
  // themselves.
  auto closeAndNote = [&titles](QWidget* sheet) {
    titles.push_back(sheet->findChild<QLabel*>(q("participantSheetTitle"))->text());
    sheet->close();
  };
  onNextModal(closeAndNote);
  contextMenuOn(screen->list(), 0, QContextMenuEvent::Mouse);  // the own row too
  onNextModal(closeAndNote);
  contextMenuOn(screen->list(), 2, QContextMenuEvent::Keyboard);
  drain();
  EXPECT_EQ(titles, (std::vector<QString>{q("Me"), q("Bob")}));
  EXPECT_TRUE(callsOf("setMemberRole").empty());
}

TEST_F(GroupAdmin, ParticipantsMemberViewerGetsNoMenuAndNoSheet) {
  // Set before the screen is pushed, since the load inside `pushed` copies the details.
  details.viewerRole = Role::member;
  auto* screen = pushed<ParticipantsScreen>([&] { return new ParticipantsScreen(rooms(), kMe, kRoom); });
  EXPECT_FALSE(screen->menuButton()->isVisibleTo(screen));
  bool opened = false;
  // Closing the window lets the test reach its check even when a sheet does open, so that shows as
  // a failed expectation.
  onNextModal([&](QWidget* w) {
    opened = true;
    w->close();
  });
  contextMenuOn(screen->list(), 1, QContextMenuEvent::Mouse);
  drain();
  EXPECT_FALSE(opened);
}

TEST_F(GroupAdmin, ParticipantRowsPushBotCardsAndProfilesThroughTheRegistry) {
  auto bot = person(9, Role::member, "Helper");
  bot.participantKind = proto::ParticipantKind::bot;
  details.participants.push_back(bot);
  std::vector<std::string> pushes;
  // The factories are global and these lambdas refer to a local vector; TearDown clears them
  // before another test can reach them. A bot's card receives the user and the room, a person's
  // profile only the user.
  chatPageFactories().botCard = [&](std::int64_t user, std::int64_t room) -> QWidget* {
    pushes.push_back("botCard " + std::to_string(user) + " " + std::to_string(room));
    return new QWidget();
  };
  chatPageFactories().contactProfile = [&](std::int64_t user) -> QWidget* {
    pushes.push_back("contactProfile " + std::to_string(user));
    return new QWidget();
  };
  auto* screen = pushed<ParticipantsScreen>([&] { return new ParticipantsScreen(rooms(), kMe, kRoom); });
  // The bot was appended after the three default participants and so sits at index 3. The pop in
  // between brings the participants back to the top before the next row is opened.
  screen->openRow(0);  // own row: nothing
  screen->openRow(3);
  navigator().pop();
  screen->openRow(2);
  EXPECT_EQ(pushes, (std::vector<std::string>{"botCard 9 50", "contactProfile 3"}));
}

// Return acts on the current index, so the row is made current first. The press alone is enough,
// as Qt's item views react to the key going down.
void pressEnter(QAbstractItemView* list, int row) {
  list->setCurrentIndex(list->model()->index(row, 0));
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(list, &press);
}

// The tooltip the list shows at a point of a row's viewport, or empty.
QString toolTipAt(QAbstractItemView* list, QPoint at) {
  QToolTip::hideText();
  // Help events go to the viewport, and `at` is in viewport coordinates, the same ones visualRect
  // uses, so points taken from a row's rectangle can be passed unchanged.
  QHelpEvent help(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
  QApplication::sendEvent(list->viewport(), &help);
  return QToolTip::isVisible() ? QToolTip::text() : QString();
}

// The painted role marks say what they are, to a screen reader and as tooltips (the actions
// button too), and Enter opens the current row as a click does.
TEST_F(GroupAdmin, ParticipantMarksSpeakAndEnterOpensARow) {
  std::vector<std::int64_t> profiles;
  chatPageFactories().contactProfile = [&](std::int64_t user) -> QWidget* {
    profiles.push_back(user);
    return new QWidget();
  };
  auto* screen = pushed<ParticipantsScreen>([&] { return new ParticipantsScreen(rooms(), kMe, kRoom); });
  QListView* list = screen->list();
  // The role is part of the spoken text only where a mark is painted: "Ann, Admin", but plain
  // "Bob" for a member.
  const auto said = [&](int row) { return list->model()->index(row, 0).data(Qt::AccessibleTextRole).toString(); };
  EXPECT_EQ(said(0), q("Me, Owner"));
  EXPECT_EQ(said(1), q("Ann, Admin"));
  EXPECT_EQ(said(2), q("Bob"));
  // The own row has no actions button: its mark sits at the end; others have the button last.
  const QRect own = list->visualRect(list->model()->index(0, 0));
  // The probe points follow the painted layout, measured from the row's right edge: 20 pixels in
  // for the own mark, and on other rows 30 for the actions button and 56 for the mark before it.
  // Moving or resizing these in the row means moving the points as well.
  EXPECT_EQ(toolTipAt(list, QPoint(own.right() - 20, own.center().y())), q("Owner"));
  const QRect ann = list->visualRect(list->model()->index(1, 0));
  EXPECT_EQ(toolTipAt(list, QPoint(ann.right() - 30, ann.center().y())), q("Actions"));
  EXPECT_EQ(toolTipAt(list, QPoint(ann.right() - 56, ann.center().y())), q("Admin"));
  EXPECT_EQ(toolTipAt(list, QPoint(ann.left() + 80, ann.center().y())), plainToolTip(q("Ann")));

  pressEnter(list, 0);  // the own row opens nothing
  pressEnter(list, 2);
  EXPECT_EQ(profiles, (std::vector<std::int64_t>{3}));
}

TEST_F(GroupAdmin, ParticipantsFailedLoadShowsTheTextWithoutMenuOrRefreshAndEmptyListIsEmpty) {
  // The failure is used up by the first screen, so the second one pushed below loads normally and
  // shows an empty list instead of an error.
  fail("getRoom", refusal("room gone"));
  auto* screen = pushed<ParticipantsScreen>([&] { return new ParticipantsScreen(rooms(), kMe, kRoom); });
  EXPECT_EQ(screen->findChild<QLabel*>(q("participantsError"))->text(), q("room gone"));
  EXPECT_FALSE(screen->menuButton()->isVisibleTo(screen));
  EXPECT_FALSE(screen->refreshButton()->isVisibleTo(screen));

  details.participants.clear();
  auto* empty = pushed<ParticipantsScreen>([&] { return new ParticipantsScreen(rooms(), kMe, kRoom); });
  EXPECT_EQ(empty->list()->model()->rowCount(), 0);
  EXPECT_TRUE(empty->list()->isVisibleTo(empty));
  // Refresh drops the cached details and asks again.
  const auto before = callsOf("getRoom").size();
  empty->refreshButton()->click();
  drain();
  sched.flush();
  EXPECT_EQ(callsOf("getRoom").size(), before + 1);
}

// ---- banned users

TEST_F(GroupAdmin, BannedUnbanEmptiesAtOnceThenOffersReinvite) {
  banned = {person(7, Role::member, "Eve")};
  // Holding the answer keeps the request open, so the check after the unban sees the list change
  // before the server has replied. The call is detached rather than awaited, because waiting here
  // would never end.
  holding.insert("unbanUser");
  auto* screen = pushed<BannedUsersScreen>([&] { return new BannedUsersScreen(rooms(), kRoom); });
  ASSERT_EQ(screen->list()->model()->rowCount(), 1);
  async::detach(screen->model()->unban(screen, 7));
  EXPECT_EQ(screen->centreText(), q("No banned users"));  // before the answer
  heldVoid.front().second.complete();
  heldVoid.clear();
  drain();
  sched.flush();
  auto& host = SnackBarHost::of(&window);
  EXPECT_EQ(host.currentText(), q("Unbanned — invite them again if needed"));
  EXPECT_EQ(host.currentActionText(), q("Re-invite"));
  // Only unbanUser is held, so the invitation from the snack bar's action is answered at once.
  host.findChild<QPushButton*>(q("snackBarAction"))->click();
  drain();
  sched.flush();
  EXPECT_EQ(callsOf("inviteToRoom"), (Calls{"inviteToRoom 50 7"}));
  EXPECT_EQ(snack(), q("Invitation sent"));
}

TEST_F(GroupAdmin, BannedRefusedUnbanRestoresOnlyItsRowsUnreported) {
  // Person 7 appears twice, so one unban takes two rows away, and a refusal has to bring both
  // back.
  banned = {person(7), person(8), person(7)};
  std::vector<std::string> reports;
  auto* screen = pushed<BannedUsersScreen>([&] { return new BannedUsersScreen(rooms(), kRoom); });
  screen->model()->setReporter([&](std::exception_ptr, const ErrorTags& t) { reports.push_back(t.at("room.action")); });
  holding.insert("unbanUser");
  // Call order fixes the indexes below: heldVoid[0] is the unban of 7, heldVoid[1] that of 8. When
  // 7 is refused, putting back the list as it was before its removal would give 7, 8, 7 and revive
  // a person already unbanned; the right result is 7, 7.
  async::detach(screen->model()->unban(screen, 7));
  async::detach(screen->model()->unban(screen, 8));
  EXPECT_EQ(screen->list()->model()->rowCount(), 0);
  // 8 goes through, then 7 is refused: 8 stays gone, both rows of 7 come back in place.
  heldVoid[1].second.complete();
  drain();
  heldVoid[0].second.fail(refusal("power"));
  heldVoid.clear();
  drain();
  sched.flush();
  ASSERT_EQ(screen->model()->shown()->size(), 2U);
  EXPECT_EQ((*screen->model()->shown())[0].messengerUserId, 7);
  EXPECT_EQ((*screen->model()->shown())[1].messengerUserId, 7);
  EXPECT_EQ(snack(), q("You don't have permission to perform this action."));
  EXPECT_TRUE(reports.empty());
}

TEST_F(GroupAdmin, BannedEnterUnbansTheCurrentRow) {
  banned = {person(7, Role::member, "Eve"), person(8, Role::member, "Finn")};
  auto* screen = pushed<BannedUsersScreen>([&] { return new BannedUsersScreen(rooms(), kRoom); });
  pressEnter(screen->list(), 1);
  drain();
  sched.flush();
  EXPECT_EQ(callsOf("unbanUser"), (Calls{"unbanUser 50 8"}));
}

TEST_F(GroupAdmin, BannedClosingMidUnbanShowsNothing) {
  banned = {person(7)};
  holding.insert("unbanUser");
  auto* screen = pushed<BannedUsersScreen>([&] { return new BannedUsersScreen(rooms(), kRoom); });
  async::detach(screen->model()->unban(screen, 7));
  navigator().pop();
  // Deferred deletions wait for the event loop, so they are run here to make sure the popped
  // screen is really gone before the answer arrives. The snack bar is dismissed next, so that any
  // text found at the end can only come from the late answer.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  drain();
  SnackBarHost::of(&window).dismiss();
  heldVoid.front().second.complete();
  heldVoid.clear();
  drain();
  sched.flush();
  EXPECT_TRUE(snack().isEmpty());
}

// ---- group settings

TEST(GroupSettings, EntriesFollowRoleAndKind) {
  struct Case {
    Role role;
    proto::RoomType type;
    std::vector<std::string> entries;
  };
  using T = proto::RoomType;
  // These three entries open the list for every role and kind of room; the cases below spell out
  // only what follows them.
  const std::vector<std::string> head = {"avatar", "name", "kind"};
  auto with = [&head](std::vector<std::string> tail) {
    auto out = head;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  // The table fixes these rules: hiding and adding members need an admin or owner of a plain
  // group; deleting it needs its owner; integrations and bots need an admin or owner in any kind;
  // a saved section has automatic deletion in place of the participants entry.
  const std::vector<Case> cases = {
      {Role::member, T::group, with({"participants", "customName"})},
      {Role::admin, T::group, with({"hideMembers", "participants", "addMembers", "customName", "integrations", "addBot"})},
      {Role::owner, T::group,
       with({"hideMembers", "participants", "addMembers", "customName", "integrations", "addBot", "deleteGroup"})},
      {Role::member, T::team, with({"participants", "customName"})},
      {Role::admin, T::team, with({"participants", "customName", "integrations", "addBot"})},
      {Role::owner, T::support, with({"participants", "customName", "integrations", "addBot"})},
      {Role::member, T::saved, with({"autoDelete", "customName"})},
      {Role::owner, T::saved, with({"autoDelete", "customName", "integrations", "addBot"})},
  };
  for (const auto& c : cases) {
    proto::RoomDetails d;
    d.viewerRole = c.role;
    d.roomType = c.type;
    SCOPED_TRACE(std::to_string(static_cast<int>(c.role)) + " " + std::to_string(static_cast<int>(c.type)));
    std::vector<std::string> got;
    for (const auto& e : groupSettingsEntries(d, true, true)) got.push_back(e.toStdString());
    EXPECT_EQ(got, c.entries);
  }
  // Empty registry entries keep their settings entries out.
  proto::RoomDetails d;
  d.viewerRole = Role::owner;
  d.roomType = T::team;
  // The two flags switch "integrations" and "addBot" in that order. Both stand at the end of a
  // team's list, so back() is enough to see each drop out.
  EXPECT_EQ(groupSettingsEntries(d, false, true).back(), q("addBot"));
  EXPECT_EQ(groupSettingsEntries(d, false, false).back(), q("customName"));
}

TEST(GroupSettings, AutoCleanupLabelsAndMimeGuesses) {
  // The seconds become days: 259200 / 86400 = 3. Less than a day still reads as one day, so 3600
  // gives "After 1 day", while zero and no value both mean never.
  EXPECT_EQ(autoCleanupLabel(*adminEnglish(), 259200), q("After 3 days"));
  EXPECT_EQ(autoCleanupLabel(*ru(), 259200), q("Через 3 дня"));
  EXPECT_EQ(autoCleanupLabel(*adminEnglish(), 3600), q("After 1 day"));
  EXPECT_EQ(autoCleanupLabel(*adminEnglish(), std::nullopt), q("Never"));
  EXPECT_EQ(autoCleanupLabel(*ru(), 0), q("Никогда"));
  // The extension is matched without regard to case, and a name with no extension falls back to
  // JPEG.
  EXPECT_EQ(guessAvatarMime(q("PHOTO.HEIC")), q("image/heic"));
  EXPECT_EQ(guessAvatarMime(q("me.jpg")), q("image/jpeg"));
  EXPECT_EQ(guessAvatarMime(q("picture")), q("image/jpeg"));
  EXPECT_EQ(roomTypeLabel(*ru(), proto::RoomType::saved), q("Раздел «Избранного»"));
  EXPECT_EQ(roomTypeLabel(*adminEnglish(), proto::RoomType::saved), q("Saved messages section"));
  EXPECT_EQ(roomTypeLabel(*adminEnglish(), proto::RoomType::internal), q("internal"));
}

// Gives the tests real encoded bytes without a file on disk. The format here is only that of the
// input; prepareAvatarImage chooses its own for the output.
QByteArray encoded(const QImage& image, const char* format) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return out;
}

TEST(AvatarPicker, ScalesToFitAndPicksTheFormatByAlpha) {
  // The longer side is brought down to 1024 and the other follows: 2000 × 1024 / 3000 = 682.7,
  // rounded to 683. With no alpha channel the result is JPEG even though the input was PNG.
  QImage opaque(3000, 2000, QImage::Format_RGB32);
  opaque.fill(QColor(200, 40, 40));
  const auto jpeg = prepareAvatarImage(encoded(opaque, "png"), q("big.png"));
  EXPECT_EQ(jpeg.mimeType, std::optional(q("image/jpeg")));
  EXPECT_EQ(QImage::fromData(jpeg.bytes).size(), QSize(1024, 683));

  // An alpha of 100 out of 255 has to survive, so the result must be PNG, as JPEG has no
  // transparency. Both sides are already below the limit, so the size stays as it is.
  QImage clear(200, 100, QImage::Format_ARGB32);
  clear.fill(QColor(0, 0, 255, 100));
  const auto png = prepareAvatarImage(encoded(clear, "png"), q("clear.png"));
  EXPECT_EQ(png.mimeType, std::optional(q("image/png")));
  const QImage back = QImage::fromData(png.bytes);
  EXPECT_EQ(back.size(), QSize(200, 100)) << "never enlarged";
  EXPECT_TRUE(back.hasAlphaChannel());

  // The literal is split because a hex escape takes every hex digit after it: joined up, \x18
  // would swallow the "f" of "ftyp". The length 12 is given since the leading zero bytes would
  // otherwise end the string. Bytes that can't be decoded pass through unchanged with no type,
  // leaving the type to be guessed from the file name.
  const QByteArray heic("\0\0\0\x18" "ftypheic", 12);
  const auto kept = prepareAvatarImage(heic, q("PHOTO.HEIC"));
  EXPECT_EQ(kept.bytes, heic);
  EXPECT_FALSE(kept.mimeType.has_value());
}

TEST_F(GroupAdmin, SettingsUnchangedAutoDeleteSendsNothingAndAChangeReloads) {
  details.roomType = proto::RoomType::saved;
  details.autoCleanupTtlSeconds = 604800;
  auto* screen = pushed<GroupSettingsScreen>([&] { return new GroupSettingsScreen(rooms(), kMe, kRoom, {}); });
  EXPECT_EQ(screen->findChild<QLabel*>(q("autoDeleteValue"))->text(), q("After 7 days"));
  await(screen->model()->setAutoCleanup(604800));
  EXPECT_TRUE(callsOf("setRoomAutoCleanupTtl").empty());
  // The fake never changes `details` by itself, so the value is cleared by hand and reloaded
  // before comparing "never" with "absent" in the model.
  details.autoCleanupTtlSeconds.reset();
  await(screen->model()->reload());
  await(screen->model()->setAutoCleanup(std::nullopt));  // never against absent
  EXPECT_TRUE(callsOf("setRoomAutoCleanupTtl").empty());
  const auto loads = callsOf("getRoom").size();
  // A real change sends one call and then loads the room once more, hence loads + 1.
  await(screen->model()->setAutoCleanup(86400));
  EXPECT_EQ(callsOf("setRoomAutoCleanupTtl"), (Calls{"setRoomAutoCleanupTtl 50 86400"}));
  EXPECT_EQ(callsOf("getRoom").size(), loads + 1);
  // A current value outside the four options marks none of them.
  details.autoCleanupTtlSeconds = 259200;
  // Starts as true and is set to false only inside the handler, so the test also fails if the
  // sheet never opens.
  bool anyMarked = true;
  onNextModal([&](QWidget* sheet) {
    anyMarked = false;
    for (auto* b : sheet->findChildren<QPushButton*>()) anyMarked = anyMarked || b->property("marked").toBool();
    sheet->close();
  });
  EXPECT_FALSE(GroupSettingsScreen::chooseAutoCleanup(screen, 259200).has_value());
  EXPECT_FALSE(anyMarked);
}

// The settings rows lie on the list panel like every list page's, their titles at the rows'
// body size (a participant's name) over a smaller help line, not in the window's small font.
TEST_F(GroupAdmin, SettingsRowsLieOnTheListPanelAtTheBodySize) {
  auto* screen = pushed<GroupSettingsScreen>([&] { return new GroupSettingsScreen(rooms(), kMe, kRoom, {}); });
  for (const char* entry : {"hideMembers", "participants", "customName", "deleteGroup"}) {
    SCOPED_TRACE(entry);
    auto* row = screen->findChild<QWidget*>(q(entry));
    ASSERT_NE(row, nullptr);
    const KivListPanel* panel = KivListPanel::under(row);
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(row->isVisible());
    // Only direct children count, which keeps labels nested deeper in the row out of the list; the
    // first of them is the row's title.
    const QList<QLabel*> labels = row->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_FALSE(labels.isEmpty());
    EXPECT_GE(QFontInfo(labels.front()->font()).pixelSize(), 15) << "the title at the body size";
    // The help line is optional, so its size is checked only where a row has one: smaller than the
    // title, but at least 12 pixels.
    if (auto* help = row->findChild<QLabel*>(q("rowSubtitle"))) {
      EXPECT_LT(QFontInfo(help->font()).pixelSize(), QFontInfo(labels.front()->font()).pixelSize());
      EXPECT_GE(QFontInfo(help->font()).pixelSize(), 12);
    }
  }
}

// The count at the participants row's end is text of the row: a value's size beside its title,
// growing with the text size as the title does.
TEST_F(GroupAdmin, SettingsTheParticipantCountFollowsTheTextSize) {
  auto* screen =
      pushed<GroupSettingsScreen>([&] { return new GroupSettingsScreen(rooms(), kMe, kRoom, {}); });
  auto* count = screen->findChild<QLabel*>(q("participantsCount"));
  ASSERT_NE(count, nullptr);
  const auto px = [count] { return QFontInfo(count->font()).pixelSize(); };
  const int normal = px();
  EXPECT_GE(normal, 14);
  // The text scale is one shared instance, so it is set back to 1.0 before the check and later
  // tests see the normal size. The bound is 1.25 rather than 1.3 because pixel sizes are whole
  // numbers: 14 × 1.3 = 18.2 may become 18, still above 17.5.
  KivTextScale::instance().setFactor(1.3);
  const int larger = px();
  KivTextScale::instance().setFactor(1.0);
  EXPECT_GE(larger, normal * 1.25);
}

// A free function rather than a coroutine lambda: its arguments are copied into the coroutine's
// frame, whereas a lambda's captures live in the closure and are lost if that is destroyed first.
// It notes the name it was given and answers false.
QCoro::Task<bool> noteRename(std::vector<QString>* asked, QString current) {
  asked->push_back(std::move(current));
  co_return false;
}

TEST_F(GroupAdmin, SettingsAClickOnTheNameRenames) {
  std::vector<QString> asked;
  auto* screen = pushed<GroupSettingsScreen>([&] {
    return new GroupSettingsScreen(rooms(), kMe, kRoom,
                                   [&asked](QWidget*, QString current) { return noteRename(&asked, current); });
  });
  auto* name = screen->findChild<QLabel*>(q("groupName"));
  ASSERT_NE(name, nullptr);
  const QPointF centre = QRectF(name->rect()).center();
  // A click needs both halves. The release carries the left button as its cause but no button as
  // still held, which is how Qt describes a real one.
  QMouseEvent press(QEvent::MouseButtonPress, centre, name->mapToGlobal(centre), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, centre, name->mapToGlobal(centre), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(name, &press);
  QApplication::sendEvent(name, &release);
  drain();
  EXPECT_EQ(asked, (std::vector<QString>{q("Team")}));
}

TEST_F(GroupAdmin, SettingsCustomNameAndAvatarGoThroughTheFacade) {
  std::vector<std::string> reports;
  auto* screen = pushed<GroupSettingsScreen>([&] { return new GroupSettingsScreen(rooms(), kMe, kRoom, {}); });
  screen->model()->setReporter([&](std::exception_ptr, const ErrorTags& t) { reports.push_back(t.at("room.action")); });
  fail("setRoomCustomName", refusal("down"));
  // An empty name goes through the same call as a rename but is reported under its own action,
  // "resetRoomCustomName". The failure is used up here, so the rename that follows succeeds.
  await(screen->model()->setCustomName(QString()));
  EXPECT_EQ(reports, (std::vector<std::string>{"resetRoomCustomName"}));
  await(screen->model()->setCustomName(q(" Mine ")));
  EXPECT_EQ(callsOf("setRoomCustomName"), (Calls{"setRoomCustomName 50 []", "setRoomCustomName 50 [ Mine ]"}));
  // The picture comes without a type, as an undecodable one does from the picker, so "image/heic"
  // in the call is guessed from the file name.
  await(screen->model()->uploadAvatar(PickedAvatar{QByteArray("abc"), q("PHOTO.HEIC"), std::nullopt}));
  EXPECT_EQ(callsOf("setRoomAvatar"), (Calls{"setRoomAvatar 50 3 image/heic"}));
  EXPECT_EQ(snack(), q("Group avatar updated"));
}

TEST_F(GroupAdmin, SettingsPartialDeletionStaysAndSuccessPopsAndClosesTheTab) {
  // Fails the first deletion only. The 3 and 10 are the removed and total members that the message
  // must repeat.
  fail("dissolveRoom", std::make_exception_ptr(proto::RoomDissolvePartialException(3, 10, "stopped")));
  auto* controller = new ChatWorkspaceController(&window);
  controller->open(kRoom);
  controller->open(77);
  // With the root page and this chat page below, the settings screen sits at depth 3. A finished
  // deletion takes away both the settings and the chat of the deleted room, leaving depth 1.
  navigator().push([] { return new QWidget(); }, q("chat"));
  // A QPointer, because the successful deletion pops the screen: it turns null when the widget is
  // deleted, where a plain pointer would dangle.
  QPointer<GroupSettingsScreen> screen =
      pushed<GroupSettingsScreen>([&] { return new GroupSettingsScreen(rooms(), kMe, kRoom, {}); });
  await(screen->model()->dissolve());
  EXPECT_EQ(snack(), q("Couldn't fully delete — try again. Members removed: 3 of 10."));
  EXPECT_EQ(navigator().depth(), 3);
  await(screen->model()->dissolve());
  drain();
  EXPECT_EQ(snack(), q("Group deleted"));
  EXPECT_EQ(navigator().depth(), 1);
  EXPECT_FALSE(controller->isOpen(kRoom));
  EXPECT_TRUE(controller->isOpen(77));
}

// ---- add members

class AddMembers : public GroupAdmin {
 protected:
  // Bob is both a contact and a member of the default room, so only Cat is left to offer. The
  // screen also takes the virtual scheduler, which puts the wait before a search under the test's
  // control.
  AddMembersScreen* open() {
    contacts = {person(3, Role::member, "Bob"), person(4, Role::member, "Cat")};
    return pushed<AddMembersScreen>([&] { return new AddMembersScreen(rooms(), kRoom, sched); });
  }
  void type(AddMembersScreen* screen, const char* text) { screen->searchField()->setText(q(text)); }
  // `i` counts the searches in the order they were sent. An entry can be completed only once, but
  // in any order.
  void answerSearch(std::size_t i, std::vector<RoomParticipant> found) {
    searches[i].second.complete(std::move(found));
    drain();
  }
};

TEST_F(AddMembers, ContactsWithoutMembersThenDebouncedSearches) {
  auto* screen = open();
  // Bob is already in the group.
  ASSERT_EQ(screen->model()->visible().size(), 1U);
  EXPECT_EQ(screen->model()->visible()[0].messengerUserId, 4);
  int rebuilt = 0;
  QObject::connect(screen->list()->model(), &QAbstractItemModel::modelReset, [&rebuilt] { ++rebuilt; });
  QObject::connect(screen->list()->model(), &QAbstractItemModel::rowsInserted, [&rebuilt] { ++rebuilt; });
  type(screen, " a");
  EXPECT_EQ(rebuilt, 0) << "a keystroke that keeps the people builds no row again";
  // The leading space doesn't count: " a" is one character and stays below the length that starts
  // a search, however much time passes.
  sched.advance(std::chrono::seconds(1));
  EXPECT_TRUE(searches.empty()) << "one character never searches";
  type(screen, "ab");
  // The second keystroke comes 200 ms into the first one's wait and starts it afresh. Nothing is
  // sent at 299 ms after it, the search goes at 300 ms, and "ab" is never sent at all.
  sched.advance(std::chrono::milliseconds(200));
  type(screen, "abc");
  sched.advance(std::chrono::milliseconds(299));
  EXPECT_TRUE(searches.empty());
  sched.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(searches.size(), 1U);
  EXPECT_EQ(searches[0].first, "abc");
  // The only person found is Bob, who is already in the group. He is filtered out just as he is
  // from the contacts, so the page says that nobody was found.
  answerSearch(0, {person(3)});
  EXPECT_EQ(screen->model()->emptyText(), q("Nobody found."));
  // The text depends on the query and not on whether rows are shown: with the field cleared it is
  // the contacts' text although Cat is listed again.
  type(screen, "");
  EXPECT_EQ(screen->model()->emptyText(), q("No contacts available — type to search."));
  // A switch to Russian reaches the open page.
  UiContext russian;
  russian.kivStrings = ru();
  UiContext::set(screen, russian);
  EXPECT_EQ(screen->findChild<QLabel*>(q("addMembersTitle"))->text(), q("Добавить участников"));
  EXPECT_EQ(screen->searchField()->placeholderText(), q("Email или ник"));
  EXPECT_EQ(screen->addButton()->text(), q("Выберите участников"));
  EXPECT_EQ(screen->model()->emptyText(), q("Нет доступных контактов — введи поиск."));
  ASSERT_EQ(screen->list()->count(), 1) << "the contacts come back after the search";
  EXPECT_EQ(screen->list()->item(0)->text(), q("Cat"));
}

// Records the pictures asked for.
class RecordingPictures final : public AvatarImageSource {
 public:
  // The callback is never run, so no picture ever arrives, and `cached` returns a null image, so a
  // row that needs a picture has to ask for it here.
  void load(const QString& address, QSize, QObject*, std::function<void(const QImage&)>) override {
    asked.push_back(address);
  }
  QImage cached(const QString&, QSize) override { return {}; }
  std::vector<QString> asked;
};

// Each row starts with the person's avatar; Enter toggles the current person and the keyboard
// stays on that row.
// The group's list pages show their rows on the one list panel, shown with the rows.
TEST_F(AddMembers, ListPagesShowTheirRowsOnTheListPanel) {
  banned = {person(7, Role::member, "Eve")};
  // Each page is pushed only when its turn comes in the loop, since the visibility checks hold for
  // the page on top and not for one already covered by the next.
  const std::vector<std::pair<const char*, std::function<QAbstractItemView*()>>> pages = {
      {"participants",
       [&] { return pushed<ParticipantsScreen>([&] { return new ParticipantsScreen(rooms(), kMe, kRoom); })->list(); }},
      {"banned users",
       [&] { return pushed<BannedUsersScreen>([&] { return new BannedUsersScreen(rooms(), kRoom); })->list(); }},
      {"add members", [&] { return open()->list(); }},
  };
  for (const auto& [name, show] : pages) {
    SCOPED_TRACE(name);
    QAbstractItemView* list = show();
    ASSERT_GT(list->model()->rowCount(), 0);
    const KivListPanel* panel = KivListPanel::under(list);
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(list->isVisible());
  }
}

TEST_F(AddMembers, RowsShowAvatarsAndEnterTogglesThePerson) {
  auto pictures = std::make_shared<RecordingPictures>();
  // The source is global, so it is set back to null at the end of the test.
  setMxcAvatarSource(pictures);
  contacts = {person(4, Role::member, "Cat"), person(5, Role::member, "Dan")};
  contacts[1].avatarUrl = "mxc://kiv/dan";
  auto* screen = pushed<AddMembersScreen>([&] { return new AddMembersScreen(rooms(), kRoom, sched); });
  ASSERT_EQ(screen->list()->count(), 2);
  // Painting is what asks for pictures, and grab() forces a paint. Cat has no avatar address, so
  // Dan's is the only one requested.
  screen->list()->grab();
  EXPECT_EQ(pictures->asked, (std::vector<QString>{q("mxc://kiv/dan")}));
  pressEnter(screen->list(), 1);
  ASSERT_EQ(screen->model()->selection().size(), 1U);
  EXPECT_EQ(screen->model()->selection().begin()->first, 5);
  EXPECT_EQ(screen->list()->currentRow(), 1);
  pressEnter(screen->list(), 1);
  EXPECT_TRUE(screen->model()->selection().empty());
  setMxcAvatarSource(nullptr);
}

// The mark at a row's end tells a picked person from the others: a disc filled with the accent,
// and for everyone else an outlined add mark (a ring) in ink. Read from the painted row.
TEST_F(AddMembers, APickedPersonsMarkIsFilledWithTheAccentTheOthersAreOutlined) {
  contacts = {person(4, Role::member, "Cat"), person(5, Role::member, "Dan")};
  auto* screen = pushed<AddMembersScreen>([&] { return new AddMembersScreen(rooms(), kRoom, sched); });
  QListWidget* list = screen->list();
  ASSERT_EQ(list->count(), 2);
  pressEnter(list, 1);
  ASSERT_EQ(screen->model()->selection().size(), 1U);
  // The picture is of the viewport, so the row rectangles index its pixels directly. This holds
  // while the device pixel ratio is 1; at any other ratio the coordinates would need scaling.
  const QImage shot = list->viewport()->grab().toImage();
  const QColor accent = QColor::fromRgba(schemeOf(list).primary.value_or(0xFFE89A55));
  // Two colours count as the same when their four channel differences add up to less than 60,
  // which allows for softened edges: a difference of 20 in each of two channels passes, 20 in each
  // of three doesn't.
  const auto alike = [](QColor a, QColor b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) +
               std::abs(a.alpha() - b.alpha()) <
           60;
  };
  struct Mark {
    int accent = 0;
    int painted = 0;
    bool ring = false;  // ink where a ring passes, off the plus
  };
  const auto markOf = [&](int row) {
    const QRect r = list->visualItemRect(list->item(row));
    // The mark is 22 pixels wide and ends 14 pixels before the row's end. Its box's corner lies
    // about 15.6 pixels from the centre, beyond a disc of radius 11, so the pixel there gives the
    // row's ground colour.
    const QRect box(r.right() - 14 - 22, r.center().y() - 11, 22, 22);  // the row's end, 22 wide
    const QColor ground = shot.pixelColor(box.topLeft());
    Mark m;
    for (int y = box.top(); y <= box.bottom(); ++y) {
      for (int x = box.left(); x <= box.right(); ++x) {
        const QColor c = shot.pixelColor(x, y);
        if (alike(c, accent)) ++m.accent;
        if (!alike(c, ground)) ++m.painted;
      }
    }
    // On the ring, 45 degrees up and right of the centre.
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) m.ring = m.ring || !alike(shot.pixelColor(box.left() + 17 + dx, box.top() + 5 + dy), ground);
    return m;
  };
  const Mark picked = markOf(1);
  const Mark other = markOf(0);
  // The bound is 484 / 3 = 161 pixels. A full disc of radius 11 covers about 380, which leaves
  // room for the sign drawn on it and for soft edges, while a thin outline would stay well below.
  EXPECT_GT(picked.accent, 22 * 22 / 3) << "the picked person's mark is a disc filled with the accent";
  EXPECT_EQ(other.accent, 0) << "an unpicked person's mark is in ink";
}

// Ticking a person changes that person's row alone: the list keeps its place, the keyboard's row
// and every other row as they were, as a chip's removal does for the person it names.
TEST_F(AddMembers, ATickChangesOnlyItsRowAndTheListKeepsItsPlace) {
  // Thirty people with ids from 10 to 39, none of them a member of the room, so all are listed and
  // row n holds id 10 + n: row 27 is person 37.
  for (std::int64_t id = 10; id < 40; ++id) contacts.push_back(person(id, Role::member, "Person " + std::to_string(id)));
  auto* screen = pushed<AddMembersScreen>([&] { return new AddMembersScreen(rooms(), kRoom, sched); });
  QListWidget* list = screen->list();
  ASSERT_EQ(list->count(), 30);
  // Lets the pending layout happen first; until then the scroll bar's range doesn't yet reflect
  // the thirty rows and its maximum would mean nothing.
  QCoreApplication::processEvents();
  list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
  const int scrolled = list->verticalScrollBar()->value();
  ASSERT_GT(scrolled, 0) << "the fixture must overflow the page";
  list->setCurrentRow(25);
  int rebuilt = 0;
  std::vector<int> changedRows;
  QObject::connect(list->model(), &QAbstractItemModel::modelReset, [&rebuilt] { ++rebuilt; });
  QObject::connect(list->model(), &QAbstractItemModel::rowsRemoved, [&rebuilt] { ++rebuilt; });
  // One signal can cover a range of rows, so it is unfolded into single ones. A change announced
  // for the whole list would then show up as thirty entries instead of one.
  QObject::connect(list->model(), &QAbstractItemModel::dataChanged, [&](const QModelIndex& from, const QModelIndex& to) {
    for (int row = from.row(); row <= to.row(); ++row) changedRows.push_back(row);
  });
  click(list->viewport(), list->visualItemRect(list->item(27)).center());
  ASSERT_EQ(screen->model()->selection().size(), 1U);
  EXPECT_EQ(screen->model()->selection().begin()->first, 37);
  // Untick through the chip, which leaves the list's current row where the keyboard had it.
  list->setCurrentRow(25);
  screen->findChild<QAbstractButton*>(q("chip:37"))->click();
  EXPECT_TRUE(screen->model()->selection().empty());
  EXPECT_EQ(rebuilt, 0) << "a tick refills the list";
  // One entry for the tick and one for the untick through the chip, both for row 27.
  EXPECT_EQ(changedRows, (std::vector<int>{27, 27}));
  EXPECT_EQ(list->verticalScrollBar()->value(), scrolled);
  EXPECT_EQ(list->currentRow(), 25);
  EXPECT_EQ(list->item(27)->data(PeopleListModel::ActionIconRole).toInt(), static_cast<int>(Icon::addCircle));
}

// More contacts than the page holds: the vertical scroll bar takes its share of the width, and
// the rows still fit beside it, with no sideways scrolling.
TEST_F(AddMembers, ALongListScrollsOnlyDownAndItsRowsFitBesideTheScrollBar) {
  for (std::int64_t id = 10; id < 40; ++id) contacts.push_back(person(id, Role::member, "Person " + std::to_string(id)));
  auto* screen = pushed<AddMembersScreen>([&] { return new AddMembersScreen(rooms(), kRoom, sched); });
  QListWidget* list = screen->list();
  ASSERT_EQ(list->count(), 30);
  QCoreApplication::processEvents();
  ASSERT_TRUE(list->verticalScrollBar()->isVisible()) << "the fixture must overflow the page";
  // A maximum of zero means there is nothing to scroll sideways, whether or not the bar itself is
  // hidden.
  EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);
  EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
  const QRect row = list->visualItemRect(list->item(0));
  // QRect::right() is the last column inside the rectangle, hence the - 1: in a viewport 400 wide
  // a row may reach column 399.
  EXPECT_LE(row.right(), list->viewport()->width() - 1) << "the row's end (its + mark) lies past the viewport";
  EXPECT_GE(row.width(), list->viewport()->width() - 2) << "the row spans the viewport";
}

TEST_F(AddMembers, StaleAnswersNeverShowUnderANewerQuery) {
  auto* screen = open();
  type(screen, "ab");
  sched.advance(std::chrono::milliseconds(300));
  type(screen, "abcd");
  sched.advance(std::chrono::milliseconds(300));
  ASSERT_EQ(searches.size(), 2U);
  // The newer search is answered first. The page must stay busy while the older one is out, and
  // when "Old" arrives for "ab" it has to be dropped rather than replace the result for "abcd".
  answerSearch(1, {person(21, Role::member, "New")});
  EXPECT_TRUE(screen->model()->busy()) << "the older search is still on its way";
  answerSearch(0, {person(20, Role::member, "Old")});
  ASSERT_EQ(screen->model()->visible().size(), 1U);
  EXPECT_EQ(screen->model()->visible()[0].messengerUserId, 21);
  EXPECT_FALSE(screen->model()->busy());
}

TEST_F(AddMembers, PartialFailureClosesWithTrueAndAllFailingStaysForARetry) {
  auto* screen = open();
  // The model takes the person itself, so people who aren't among the contacts can be selected
  // too, as 5 and 6 are here.
  for (auto id : {4, 5, 6}) screen->model()->toggle(person(id, Role::member, "P" + std::to_string(id)));
  EXPECT_EQ(screen->addButton()->text(), q("Add (3)"));
  // Every add fails: the page stays with its selection.
  fail("inviteToRoom", refusal("nope"), 3);
  await(screen->model()->invite());
  EXPECT_EQ(screen->model()->errorText(), std::optional(q("nope")));
  EXPECT_EQ(screen->addButton()->text(), q("Add (3)"));
  EXPECT_EQ(navigator().depth(), 2);
  // The retry sends all three again; only the second fails now.
  calls.clear();
  failCalls["inviteToRoom 50 5"] = refusal("blocked");
  // The route's result is captured before the invitation, because the page is popped during it and
  // topRoute() would then be the root page's.
  auto closing = async::testing::capture(valueOf(navigator().topRoute()->result));
  await(screen->model()->invite());
  drain();
  EXPECT_EQ(calls, (Calls{"inviteToRoom 50 4", "inviteToRoom 50 5", "inviteToRoom 50 6"}));
  EXPECT_EQ(navigator().depth(), 1);
  // Both are asserted before the value is read, so a page that closed without a result stops the
  // test here instead of dereferencing nothing.
  ASSERT_TRUE(closing->done && closing->value);
  EXPECT_EQ(*closing->value, RouteResult(QVariant(true)));
  // Three were sent and one was refused, so two were added. A partial success still closes the
  // page with true, and the refusal's own text follows the count.
  EXPECT_EQ(snack(), q("Added 2, error: blocked"));
}

}  // namespace
}  // namespace kiv::messenger::testing
