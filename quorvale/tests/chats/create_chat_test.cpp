// The find-user and create-chat screens on fakes and virtual time and against the test server;
// the chat list's create menu and its "Add a person" entries.
#include <gtest/gtest.h>

#include <deque>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include "async/completion.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "chatlist/room_action_sheet.h"
#include "chats/chats_widgets.h"
#include "chats/create_chat_screens.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "signed_in_runtime_fixture.h"
#include "session/auth_token_provider.h"
#include "testserver/test_server.h"

namespace quorvale {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using kiv::async::Completion;
using kiv::async::VirtualScheduler;
using kiv::async::testing::capture;
using kiv::async::testing::runUntil;
using kiv::messenger::People;
using kiv::proto::RoomParticipant;
using Kind = CreateChatModel::Kind;

// Checks the find-user and create-chat model first against hand-settled fakes, then against a test
// server, and last follows the chat list's create and add-person entries to the rooms they open.
// In the fake half a call from the model is recorded and left waiting; the test completes or fails
// it and flushes the clock before it reads the model again. Search delays run on a virtual clock
// in both halves, so a search goes out when a test advances it by 300 ms. Server replies also need
// the real event loop, which runUntil turns.
RoomParticipant person(std::int64_t id, std::string name) {
  RoomParticipant p;
  p.messengerUserId = id;
  p.matrixUserId = "@u" + std::to_string(id) + ":kiv";
  p.displayName = std::move(name);
  return p;
}

// The model's dependencies return coroutine tasks, so these wrap a completion into one. The
// completion is passed by value, and the test's own copy still settles the wait: both refer to the
// same pending result.
QCoro::Task<People> awaitPeople(Completion<People> c) { co_return co_await c; }
QCoro::Task<std::int64_t> awaitId(Completion<std::int64_t> c) { co_return co_await c; }
QCoro::Task<> awaitDone(Completion<> c) { co_await c; }

// Records the requests and leaves their outcome to the test. The callbacks from deps() hold a
// pointer to this object, so it has to stay in place for as long as a model uses them.
struct Fakes {
  std::vector<QString> queries;
  std::deque<Completion<People>> answers;
  Completion<People> contacts;
  std::vector<std::int64_t> directs;
  Completion<std::int64_t> direct;
  std::vector<std::pair<std::int64_t, std::int64_t>> invites;
  std::deque<Completion<>> inviteReplies;
  std::vector<std::pair<std::vector<std::int64_t>, QString>> groups;
  Completion<std::int64_t> group;
  VirtualScheduler clock;

  CreateChatModel::Deps deps() {
    CreateChatModel::Deps d;
    d.search = [this](QString q) {
      queries.push_back(q);
      answers.emplace_back();
      return awaitPeople(answers.back());
    };
    d.loadContacts = [this] { return awaitPeople(contacts); };
    d.createDirect = [this](std::int64_t id) {
      directs.push_back(id);
      return awaitId(direct);
    };
    d.invite = [this](std::int64_t room, std::int64_t id) {
      invites.emplace_back(room, id);
      inviteReplies.emplace_back();
      return awaitDone(inviteReplies.back());
    };
    d.createGroup = [this](std::vector<std::int64_t> ids, QString name) {
      groups.emplace_back(ids, name);
      return awaitId(group);
    };
    d.scheduler = &clock;
    return d;
  }
};

class CreateChatFakes : public ::testing::Test {
 protected:
  Fakes f;
  std::shared_ptr<const QuorvaleL10n> en = std::make_shared<QuorvaleL10nEn>();
  void TearDown() override {
    // Answers nobody gave end their waiting coroutines.
    f.contacts.complete(People{});
    // A test may have settled these already; the first one fails direct before it gets here, so a
    // second settlement must do no harm.
    f.direct.complete(0);
    f.group.complete(0);
    f.clock.flush();
  }
};

// Takes one model through an empty search, a hit, a refused room and a failed search. Each step
// starts from the state the last one left, so their order matters.
TEST_F(CreateChatFakes, NewChatOffersTheInvitationOnlyAfterAnEmptySearchAndCreatesTheRoom) {
  CreateChatModel m(Kind::newChat, f.deps(), en);
  std::vector<std::int64_t> finished;
  QObject::connect(&m, &CreateChatModel::finished, [&](std::int64_t id) { finished.push_back(id); });
  EXPECT_FALSE(m.offersInvitation());
  m.setText(u"ab"_s);
  m.setText(u"abc"_s);
  // Both edits happen at virtual time 0. The second replaces the first, so at 300 ms a single
  // search goes out, with abc, and ab is never sent.
  f.clock.advance(299ms);
  EXPECT_TRUE(f.queries.empty());
  f.clock.advance(1ms);
  ASSERT_EQ(f.queries, std::vector<QString>{u"abc"_s});
  EXPECT_FALSE(m.offersInvitation());  // not before the search completed
  f.answers[0].complete(People{});
  f.clock.flush();
  EXPECT_TRUE(m.offersInvitation());
  EXPECT_EQ(m.emptyText(), u"Nobody found."_s);
  m.setText(u"mira"_s);
  f.clock.advance(300ms);
  f.answers[1].complete(People{person(5, "Mira")});
  f.clock.flush();
  EXPECT_FALSE(m.offersInvitation());
  m.tap(m.visibleList()[0]);
  EXPECT_TRUE(m.isBusy());
  m.tap(m.visibleList()[0]);  // ignored while busy
  EXPECT_EQ(f.directs, std::vector<std::int64_t>{5});
  f.direct.fail(std::runtime_error("refused"));
  f.clock.flush();
  EXPECT_FALSE(m.isBusy());
  EXPECT_EQ(m.error(), u"Could not create the chat: refused"_s);
  EXPECT_TRUE(finished.empty());
  // A failed search keeps the previous results and shows its error.
  m.setText(u"miro"_s);
  f.clock.advance(300ms);
  f.answers[2].fail(std::runtime_error("down"));
  f.clock.flush();
  EXPECT_EQ(m.error(), u"Error: down"_s);
  // The row left is Mira, from the search before this one.
  EXPECT_EQ(m.visibleList().size(), 1U);
}

TEST_F(CreateChatFakes, AddToChatHidesInvitedPeopleAndSaysWhoWasAdded) {
  CreateChatModel m(Kind::addToChat, f.deps(), en, 42);
  EXPECT_TRUE(m.contactsLoading());
  EXPECT_EQ(m.emptyText(), QString());  // a spinner, no text
  f.contacts.complete(People{person(1, "Ann"), person(2, "Bob")});
  f.clock.flush();
  ASSERT_EQ(m.visibleList().size(), 2U);
  m.tap(m.visibleList()[0]);
  // Rows stay locked until the reply to this invitation arrives, so a second person cannot be
  // invited meanwhile.
  EXPECT_FALSE(m.rowsTappable());
  f.inviteReplies[0].complete();
  f.clock.flush();
  EXPECT_EQ(f.invites, (std::vector<std::pair<std::int64_t, std::int64_t>>{{42, 1}}));
  EXPECT_EQ(m.info(), u"Ann has been added to the chat."_s);
  ASSERT_EQ(m.visibleList().size(), 1U);
  // With Ann filtered out, Bob has moved up to index 0, so the same index now invites person 2.
  m.tap(m.visibleList()[0]);
  f.inviteReplies[1].complete();
  f.clock.flush();
  EXPECT_TRUE(m.visibleList().empty());
  EXPECT_EQ(m.emptyText(), u"No contacts yet — search by email or username."_s);
  // Typing hides the info; a search result already invited stays hidden.
  m.setText(u"bo"_s);
  f.clock.advance(300ms);
  EXPECT_FALSE(m.info());
  // Bob has id 2 and was invited above, so of these two answers just id 3 remains.
  f.answers[0].complete(People{person(2, "Bob"), person(3, "Bo")});
  f.clock.flush();
  ASSERT_EQ(m.visibleList().size(), 1U);
  EXPECT_EQ(m.visibleList()[0].messengerUserId, 3);
}

TEST_F(CreateChatFakes, NewGroupKeepsTheSelectionOrderAndCreatesWithTheTrimmedName) {
  CreateChatModel m(Kind::newGroup, f.deps(), en);
  std::vector<std::int64_t> finished;
  QObject::connect(&m, &CreateChatModel::finished, [&](std::int64_t id) { finished.push_back(id); });
  f.contacts.complete(People{person(1, "Ann"), person(2, "Bob"), person(3, "Cy")});
  f.clock.flush();
  EXPECT_EQ(m.createLabel(), u"Add members"_s);
  // Taps pass freshly built people, not rows from the list, so the model has to recognise a person
  // by content when a second tap removes them.
  m.tap(person(3, "Cy"));
  EXPECT_EQ(m.createLabel(), u"Create group (1)"_s);
  // One member is already selected here, so the blank name is what keeps creation off.
  m.setName(u"   "_s);
  EXPECT_FALSE(m.canCreate());  // a name of spaces only
  m.tap(person(1, "Ann"));
  m.tap(person(2, "Bob"));
  m.tap(person(1, "Ann"));  // removed again
  EXPECT_EQ(m.actionLabel(person(2, "Bob")), u"Remove"_s);
  EXPECT_EQ(m.actionLabel(person(1, "Ann")), u"Add"_s);
  m.setName(u"  Trip "_s);
  ASSERT_TRUE(m.canCreate());
  m.createGroup();
  EXPECT_FALSE(m.canCreate());
  EXPECT_TRUE(m.rowsTappable());  // rows stay live while busy on this screen
  ASSERT_EQ(f.groups.size(), 1U);
  // Taps came as 3, 1, 2 and then 1 again, which leaves 3, 2. Contact order would have given 2, 3.
  EXPECT_EQ(f.groups[0].first, (std::vector<std::int64_t>{3, 2}));
  EXPECT_EQ(f.groups[0].second, u"Trip"_s);
  f.group.complete(77);
  f.clock.flush();
  EXPECT_EQ(finished, std::vector<std::int64_t>{77});
}

// Destroys the screen while its search delay is still running. Nothing may fire afterwards, since
// the callback could reach a model that is gone.
TEST_F(CreateChatFakes, ClosingAScreenCancelsThePendingSearch) {
  {
    CreateChatScreen screen(Kind::newChat, f.deps(), en);
    screen.findChild<QLineEdit*>(u"findUserSearch"_s)->setText(u"anna"_s);
    // The delay after typing is the single task on the clock; without this check the test would
    // also pass if typing had scheduled nothing.
    EXPECT_EQ(f.clock.pendingCount(), 1U);
  }
  f.clock.advance(1s);
  EXPECT_TRUE(f.queries.empty());
}

// ---- against the test server

class CreateChatAgainstServer : public kiv::messenger::testing::DemoRuntimeFixture {
 protected:
  CreateChatModel::Deps deps() { return CreateChatModel::runtimeDeps(clock); }
  void search(CreateChatModel& m, const QString& text) {
    m.setText(text);
    clock.advance(300ms);
    // Busy has to be set by the time advance returns; otherwise this wait would end before the
    // search had started. The assertion returns from this helper alone, so callers check the
    // results themselves.
    ASSERT_TRUE(runUntil([&] { return !m.isBusy(); }));
  }

  VirtualScheduler clock;
  std::shared_ptr<const QuorvaleL10n> en = std::make_shared<QuorvaleL10nEn>();
};

TEST_F(CreateChatAgainstServer, TheThreeScreensFindPeopleAndMakeRooms) {
  // New chat: found by e-mail, the direct room comes back.
  CreateChatModel direct(Kind::newChat, deps(), en);
  std::vector<std::int64_t> made;
  QObject::connect(&direct, &CreateChatModel::finished, [&](std::int64_t id) { made.push_back(id); });
  search(direct, QString::fromStdString(seed.contacts[2].email));
  ASSERT_EQ(direct.visibleList().size(), 1U) << direct.error().value_or(QString()).toStdString();
  EXPECT_EQ(direct.visibleList()[0].messengerUserId, seed.contacts[2].userId);
  direct.tap(direct.visibleList()[0]);
  // The wait also ends on an error, so a refused request fails at the next line with its text
  // instead of after a timeout.
  ASSERT_TRUE(runUntil([&] { return !made.empty() || direct.error(); }));
  ASSERT_EQ(made.size(), 1U) << direct.error().value_or(QString()).toStdString();
  EXPECT_GT(made[0], 0);

  // Add to chat: the known contacts, one invited into the group.
  CreateChatModel add(Kind::addToChat, deps(), en, seed.rooms.empty() ? 0 : seed.rooms.back());
  ASSERT_TRUE(runUntil([&] { return !add.contactsLoading(); }));
  EXPECT_FALSE(add.error()) << add.error().value_or(QString()).toStdString();
  EXPECT_GE(add.visibleList().size(), 3U);

  // New group: a member found by username, the group made.
  CreateChatModel group(Kind::newGroup, deps(), en);
  ASSERT_TRUE(runUntil([&] { return !group.contactsLoading(); }));
  search(group, u"tomas"_s);
  ASSERT_FALSE(group.visibleList().empty());
  group.tap(group.visibleList()[0]);
  group.setName(u"Planning"_s);
  std::vector<std::int64_t> groups;
  QObject::connect(&group, &CreateChatModel::finished, [&](std::int64_t id) { groups.push_back(id); });
  group.createGroup();
  ASSERT_TRUE(runUntil([&] { return !groups.empty() || group.error(); }));
  EXPECT_EQ(groups.size(), 1U) << group.error().value_or(QString()).toStdString();
}

// ---- the chat list's entries

// Once a popup or modal window is up, runs `act` on it.
void whenModalShows(std::function<void(QWidget*)> act) {
  // Polls from a timer because a popup may run its own event loop and keep the caller blocked; the
  // timer still fires inside that loop. Arm it before the popup is requested. It goes on ticking
  // until something shows.
  auto* timer = new QTimer();
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    QWidget* up = QApplication::activePopupWidget();
    if (!up) up = QApplication::activeModalWidget();
    if (!up) return;
    // Stopped before act runs: act may turn the event loop, and another tick would then run it a
    // second time. deleteLater is needed because this code runs inside the timer's own signal.
    timer->stop();
    timer->deleteLater();
    act(up);
  });
  timer->start();
}

// Plays a create screen that closes at once with the given result; an empty one means it closed
// without making a room.
QCoro::Task<std::optional<std::int64_t>> giveRoom(std::optional<std::int64_t> id) { co_return id; }

// Enters through the onCreate callbacks, the create menu, and the room menus of the chat list and
// a folder screen. The opened, asked and addedTo lists grow through the whole test, so the
// expected sizes are running totals.
TEST_F(CreateChatAgainstServer, TheCreateEntriesOpenTheReturnedRoomAndAddAPersonAsksFirst) {
  auto services = ChatsScreenServices::fromRuntime(*runtime);
  ChatsScreen screen(std::move(services), en);
  std::vector<std::int64_t> opened;
  screen.setOnOpenChat([&](std::int64_t id) { opened.push_back(id); });
  ASSERT_TRUE(runUntil([&] { return screen.model().body() == ChatsScreenModel::Body::list; }));
  std::optional<std::int64_t> next = 31;
  screen.createChat = [&](QWidget*) { return giveRoom(next); };
  screen.createGroup = [&](QWidget*) { return giveRoom(std::optional<std::int64_t>(32)); };
  ASSERT_TRUE(screen.onCreate[0] && screen.onCreate[1]);
  screen.onCreate[0]();
  screen.onCreate[1]();
  ASSERT_TRUE(runUntil([&] { return opened.size() == 2; }));
  EXPECT_EQ(opened, (std::vector<std::int64_t>{31, 32}));
  next.reset();
  screen.onCreate[0]();  // closed without a room: nothing opens
  QCoreApplication::processEvents();
  EXPECT_EQ(opened.size(), 2U);

  // The create menu says each entry's subtitle under its title; a click on a row chooses it.
  screen.findChild<QAbstractButton*>(QStringLiteral("createChat"))->click();
  auto* menu = screen.findChild<QMenu*>(QStringLiteral("createMenu"));
  ASSERT_TRUE(menu);
  QStringList subtitles;
  for (auto* line : menu->findChildren<QLabel*>(QStringLiteral("createEntrySubtitle"))) subtitles << line->text();
  EXPECT_EQ(subtitles, (QStringList{QStringLiteral("One-on-one with a person"), QStringLiteral("Several members, a name"),
                                    QStringLiteral("Another person's QR code → direct chat"),
                                    QStringLiteral("Bluetooth discovery → direct chat")}));
  next = 33;
  auto* direct = menu->findChild<QWidget*>(QStringLiteral("createEntry0"));
  ASSERT_TRUE(direct);
  const QPointF at(10, 10);
  // The row acts on the release alone, so no press is sent. The event goes straight to the row
  // widget, and entry 0 leads to createChat, which now gives 33.
  QMouseEvent release(QEvent::MouseButtonRelease, at, direct->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(direct, &release);
  ASSERT_TRUE(runUntil([&] { return opened.size() == 3; }));
  EXPECT_EQ(opened.back(), 33);
  EXPECT_FALSE(menu->isVisible());

  // "Add a person" in the list's room menu and the folder screen's.
  std::vector<std::string> asked;
  std::vector<std::int64_t> addedTo;
  bool answer = false;
  AddPersonFlow flow;
  flow.confirm = [&](QWidget*, const std::optional<std::string>& name) {
    asked.push_back(name.value_or("—"));
    return answer;
  };
  flow.open = [&](QWidget*, std::int64_t roomId) { addedTo.push_back(roomId); };
  // The screen and the folder get copies of flow, yet the callbacks inside refer to the same
  // locals, so both report into the same lists and obey the same answer.
  screen.addPerson = flow;
  FolderChatsServices folderServices;
  folderServices.rooms = runtime->boundRooms();
  FolderChatsScreen folder(screen.model().controller(), "__all__", u"All"_s, folderServices, en);
  folder.addPerson = flow;
  const std::int64_t hike = seed.rooms.back();
  auto pickAddPerson = [](QWidget* up) {
    auto* sheet = up->findChild<kiv::messenger::RoomActionSheet*>();
    ASSERT_NE(sheet, nullptr);
    for (std::size_t i = 0; i < sheet->rows().size(); ++i) {
      if (sheet->rows()[i].text == u"Add a person"_s) {
        Q_EMIT sheet->chosen(static_cast<int>(i));
        return;
      }
    }
    ADD_FAILURE() << "no Add a person row";
  };
  // Rows can hold things other than rooms, and menuRequested takes a row number, so the room is
  // looked up by the id stored in the row.
  std::optional<int> row;
  for (int i = 0; i < screen.list().rows().rowCount(); ++i) {
    if (screen.list().rows().index(i).data(kRoomIdRole).toLongLong() == hike) row = i;
  }
  ASSERT_TRUE(row);
  // No first, then yes: asked grows to 1 and then 2, while addedTo must end with one entry, which
  // shows that a refusal opens nothing.
  for (bool yes : {false, true}) {
    answer = yes;
    whenModalShows(pickAddPerson);
    Q_EMIT screen.list().menuRequested(*row);
    ASSERT_TRUE(runUntil([&] { return asked.size() == (yes ? 2U : 1U); }));
  }
  EXPECT_EQ(asked.front(), "Weekend hike");
  EXPECT_EQ(addedTo, std::vector<std::int64_t>{hike});
  ASSERT_TRUE(runUntil([&] { return folder.list().rows().rowCount() > 0; }));
  std::optional<int> folderRow;
  for (int i = 0; i < folder.list().rows().rowCount(); ++i) {
    if (folder.list().rows().index(i).data(kRoomIdRole).toLongLong() == hike) folderRow = i;
  }
  ASSERT_TRUE(folderRow);
  for (bool yes : {false, true}) {
    answer = yes;
    whenModalShows(pickAddPerson);
    Q_EMIT folder.list().menuRequested(*folderRow);
    // The two questions from the chat list are already counted, so the totals here are 3 and 4.
    ASSERT_TRUE(runUntil([&] { return asked.size() == (yes ? 4U : 3U); }));
  }
  EXPECT_EQ(addedTo, (std::vector<std::int64_t>{hike, hike}));
}

}  // namespace
}  // namespace quorvale
