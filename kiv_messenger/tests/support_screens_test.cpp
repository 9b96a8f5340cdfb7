// The support pages offscreen over fakes: the row rules as tables, the support team page's
// owner and member views and its flows, the tickets, tasks and object-room pages' states and
// tap targets; the openers and the chat page's tasks factory against the test server.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QStackedWidget>
#include <QTest>

#include "async/testing.h"
#include "bubbles/bubble_rules.h"
#include "chat/chat_screen.h"
#include "chat/chat_screen_model.h"
#include "chat_actions/chat_actions_wiring.h"
#include "chat_actions/thread_page.h"
#include "i18n/kiv_l10n.h"
#include "pulse/pulse_shared.h"
#include "signed_in_runtime_fixture.h"
#include "support/support_views.h"
#include "support_test_support.h"
#include "testserver/support_model.h"
#include "ui/shared_components.h"
#include "widgets/navigator.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {
namespace {

using testing::FakeSupportTeamRpc;
using testing::teamMember;
using testing::teamView;
using Role = proto::SupportTeamRole;

// Decodes as UTF-8 because several expected texts contain a middle dot or non-Latin letters, which
// take more than one byte. The empty literal gives an empty string, which the stage and timeout
// tables use as input.
QString operator""_qs(const char* text, std::size_t size) {
  return QString::fromUtf8(text, static_cast<qsizetype>(size));
}

// The static keeps the strings alive until the program ends, so the returned reference can be
// passed around freely by the tests.
const KivL10n& en() {
  static const auto strings = KivL10n::forLanguage(UiLanguage::en);
  return *strings;
}

// ASSERT_TRUE returns from the function it stands in, so a timeout marks the test as failed but
// the caller runs on. Being a void function, it can also be called from a constructor, where the
// ASSERT macros cannot be used directly.
void spin(const std::function<bool()>& done) { ASSERT_TRUE(async::testing::runUntil(done)); }

// Id 1 and room 40 are fixed: tile names such as ticketTile_1 and the expected "chat 40" depend on
// them. A test with two tickets has to give the second another id.
proto::TicketView ticket(std::string kind, std::string stage, std::optional<std::string> taskTitle,
                         std::optional<std::string> key) {
  proto::TicketView t;
  t.id = 1;
  t.kind = std::move(kind);
  t.stage = std::move(stage);
  t.roomId = 40;
  t.taskTitle = std::move(taskTitle);
  t.externalTaskKey = std::move(key);
  return t;
}

// ---- rules

TEST(SupportRulesTest, TicketTitlesStagesAndTargets) {
  struct Case {
    proto::TicketView t;
    QString title;
  };
  // The trimmed task title wins if anything is left of it: "  Dark widget " becomes "Dark widget"
  // and its key K-1 is not shown. A title of blanks counts as none, so the kind's name steps in,
  // joined with the key if there is one: "Bug · PRJ-12".
  const std::vector<Case> cases = {
      {ticket("bug", "new", std::string("   "), std::string("PRJ-12")), QStringLiteral("Bug · PRJ-12")},
      {ticket("chat", "new", std::nullopt, std::nullopt), QStringLiteral("Support")},
      {ticket("idea", "new", std::string("  Dark widget "), std::string("K-1")), QStringLiteral("Dark widget")},
      {ticket("idea", "new", std::nullopt, std::nullopt), QStringLiteral("Idea")},
  };
  for (const auto& c : cases) EXPECT_EQ(ticketTitle(c.t, en()), c.title);

  const std::vector<std::pair<QString, QString>> stages = {
      {"in_progress"_qs, "In progress"_qs}, {"accepted"_qs, "Accepted"_qs},       {"rejected"_qs, "Rejected"_qs},
      {"awaiting_user"_qs, "Awaiting your reply"_qs}, {"on_hold"_qs, "On hold"_qs}, {"new"_qs, "New"_qs}, {""_qs, "New"_qs}, {"odd"_qs, "New"_qs}};
  // The empty stage and the unknown "odd" both read as "New", so a stage added on the server later
  // still gets a label.
  for (const auto& [stage, label] : stages) EXPECT_EQ(ticketStageLabel(stage, en()), label) << stage.toStdString();
  EXPECT_EQ(ticketStageColor("odd"_qs), ticketStageColor("new"_qs));
  EXPECT_NE(ticketStageColor("accepted"_qs), ticketStageColor("rejected"_qs));
  // The ticket table is its own: the task table says "Принята" where a ticket is "Принято".
  const auto ru = KivL10n::forLanguage(UiLanguage::ru);
  EXPECT_NE(ticketStageLabel("accepted"_qs, *ru), taskStageLabel(QStringLiteral("accepted"), *ru));

  auto threaded = ticket("bug", "on_hold", std::string(" "), std::string("PRJ-12"));
  threaded.title = "Сообщение об ошибке";
  // Without a thread root there is nothing to open as a thread, and an empty root counts the same
  // as none. The caller then has to open the room instead.
  EXPECT_FALSE(ticketThread(threaded, en()));
  threaded.threadRootEventId = "";
  EXPECT_FALSE(ticketThread(threaded, en()));
  threaded.threadRootEventId = "$root";
  const auto p = ticketThread(threaded, en());
  ASSERT_TRUE(p);
  // The task title is blank, so the ticket's own title is used. The key PRJ-12 is left out of the
  // parameters on purpose, unlike the thread of a task below.
  EXPECT_EQ(p->taskTitle, QStringLiteral("Сообщение об ошибке"));
  EXPECT_FALSE(p->taskKey);
  EXPECT_EQ(p->stageLabel, QStringLiteral("On hold"));
  // A ticket's thread speaks of the ticket, not of a task.
  EXPECT_TRUE(p->ticket);
  ThreadPageParams untitled = *p;
  untitled.taskTitle.reset();
  EXPECT_EQ(threadTitle(untitled, en()), QStringLiteral("Ticket discussion"));
}

TEST(SupportRulesTest, TaskTitlesAndTargets) {
  proto::TicketView across = ticket("bug", "in_progress", std::nullopt, std::nullopt);
  // The fallbacks run from the title to the key to the general word: with neither it is "Tasks",
  // with the key alone "REL-1". A title that has text is shown with its blanks, not trimmed as a
  // ticket's is.
  EXPECT_EQ(crossRoomTaskTitle(across, en()), "Tasks"_qs);
  across.externalTaskKey = "REL-1";
  EXPECT_EQ(crossRoomTaskTitle(across, en()), "REL-1"_qs);
  across.title = "  Fix login ";
  EXPECT_EQ(crossRoomTaskTitle(across, en()), "  Fix login "_qs);  // as sent
  EXPECT_FALSE(crossRoomTaskThread(across, en()));
  across.threadRootEventId = "$t";
  const auto thread = crossRoomTaskThread(across, en());
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->taskKey, QStringLiteral("REL-1"));
  EXPECT_EQ(thread->stageLabel, QStringLiteral("In progress"));

  proto::RoomTaskView room;
  room.id = 3;
  room.roomId = 9;
  room.anchorEventId = "$anchor";
  EXPECT_EQ(roomTaskTitle(room, en()), "Task"_qs);
  room.externalTaskKey = "REL-2";
  room.title = "   ";
  // A blank title gives way to the key. The subtitle is then empty, because the key already stands
  // as the title; once the title is "Crash", the key moves down to the subtitle.
  EXPECT_EQ(roomTaskTitle(room, en()), "REL-2"_qs);
  EXPECT_FALSE(roomTaskSubtitle(room));
  room.title = "Crash";
  EXPECT_EQ(roomTaskSubtitle(room), QStringLiteral("REL-2"));
  const auto p = roomTaskThread(room, en());
  // A room task has no thread root field in play here: the message it is anchored to serves as the
  // root, so no check for an absent thread is needed.
  EXPECT_EQ(p.threadRootEventId, "$anchor"_qs);
  // No stage was set on this task. A room task then reads "Filed", where a ticket without a known
  // stage reads "New".
  EXPECT_EQ(p.stageLabel, QStringLiteral("Filed"));

  // The room's name appears when both a room id and a name with some text are given. Lacking
  // either, the title is plain "Tasks"; " Ops " is trimmed before it is joined.
  EXPECT_EQ(tasksTitle(std::nullopt, QStringLiteral("Ops"), en()), "Tasks"_qs);
  EXPECT_EQ(tasksTitle(5, QStringLiteral("   "), en()), "Tasks"_qs);
  EXPECT_EQ(tasksTitle(5, std::nullopt, en()), "Tasks"_qs);
  EXPECT_EQ(tasksTitle(5, QStringLiteral(" Ops "), en()), "Tasks: Ops"_qs);
}

TEST(SupportRulesTest, MemberSubtitlesAndMenus) {
  using A = SupportMemberAction;
  // An inherited member with an address brings out every part of the subtitle. The address is
  // shown to owners alone, which the first two rows of the table compare.
  auto inherited = teamMember(4, Role::member, 2, false, "Dana");
  inherited.inherited = true;
  inherited.email = "dana@example.test";
  auto bot = teamMember(5, Role::member, 2, true, "Triage");
  const auto tier3 = teamMember(6, Role::member, 3);
  const auto admin = teamMember(7, Role::owner, 1);
  struct Case {
    proto::SupportTeamMemberView m;
    bool owner;
    QString subtitle;
    std::vector<A> menu;
  };
  // The tier entry offers the opposite of the present state: tiers 2 and 3 count as escalation and
  // can move to the front line, tier 1 can move up. The role entry works the same way. A bot on
  // tier 2 shows no escalation mark and can just be removed.
  const std::vector<Case> cases = {
      {inherited, true, "Operator · Escalation · From tenant · dana@example.test"_qs,
       {A::makeFrontline, A::makeOwner, A::remove}},
      {inherited, false, "Operator · Escalation · From tenant"_qs, {A::makeFrontline, A::makeOwner, A::remove}},
      {bot, true, "Operator · Bot"_qs, {A::remove}},
      {tier3, true, "Operator · Escalation"_qs, {A::makeFrontline, A::makeOwner, A::remove}},
      {admin, true, "Owner"_qs, {A::makeEscalation, A::revokeOwner, A::remove}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(memberSubtitle(c.m, c.owner, en()), c.subtitle);
    // memberActions looks at the member alone and gives the same menu for both inherited rows,
    // whoever is viewing. Hiding the menu from viewers who are not owners is up to the page.
    EXPECT_EQ(memberActions(c.m), c.menu) << c.subtitle.toStdString();
  }
  EXPECT_EQ(memberName(tier3), "#6"_qs);
  // Blanks around the number are dropped and a minus sign is allowed, but a fraction, letters or
  // an empty entry give no value. The last entry is a digit outside ASCII, which is refused as
  // well.
  const std::vector<std::pair<QString, std::optional<std::int64_t>>> timeouts = {
      {"abc"_qs, std::nullopt}, {""_qs, std::nullopt}, {"1.5"_qs, std::nullopt}, {" 15 "_qs, 15}, {"-3"_qs, -3}, {"٣"_qs, std::nullopt}};
  for (const auto& [typed, minutes] : timeouts) EXPECT_EQ(parseTimeoutMinutes(typed), minutes) << typed.toStdString();
  // The text is chosen by the type of the exception. A type without its own text falls back to the
  // general failure message instead of showing what the exception says.
  EXPECT_EQ(supportFailureText(std::make_exception_ptr(proto::AmbiguousProductKeyException("k")), en()),
            en().supportTeamAmbiguous());
  EXPECT_EQ(supportFailureText(std::make_exception_ptr(std::runtime_error("x")), en()), en().supportActionFailed());
}

// ---- the support team page

struct TeamPage {
  // The rig replaces the server and the dialogs. Each dialog callback records what it was asked
  // and returns at once with the answer in the matching field, so a test sets that field before it
  // triggers the action.
  std::shared_ptr<FakeSupportTeamRpc> rpc = std::make_shared<FakeSupportTeamRpc>();
  std::vector<std::int64_t> profiles;
  std::optional<QString> typed;
  std::vector<SupportPrompt> prompts;
  bool confirmAnswer = true;
  std::vector<QString> confirms;
  std::vector<QStringList> menus;
  std::optional<int> menuChoice;
  // Declared after the records, so it is destroyed before them. The page is its child and goes
  // with it, while the fields that the callbacks write to still exist.
  QWidget window;
  SupportTeamScreen* page = nullptr;

  // The answer is queued before the page is made, because the page starts loading by itself. The
  // constructor returns when the team is shown, so each test begins with one recorded call, the
  // load; a later count of 1 means that nothing more was sent.
  explicit TeamPage(proto::SupportTeamView team) {
    rpc->answer(std::move(team));
    SupportTeamScreen::Services s;
    s.rpc = rpc;
    // Matches member 1, "Me", in ownersTeam, which makes that row the user's own.
    s.selfId = 1;
    s.openers.profile = [this](QWidget*, std::int64_t id) { profiles.push_back(id); };
    s.openers.pickUser = [](QWidget*, QString) -> QCoro::Task<std::optional<proto::RoomParticipant>> {
      co_return std::nullopt;
    };
    s.dialogs.prompt = [this](QWidget*, SupportPrompt p) {
      prompts.push_back(p);
      return typed;
    };
    s.dialogs.confirm = [this](QWidget*, QString, QString, QString, QString okName) {
      // Keeps just the name of the confirming button, which is enough to tell which question was
      // asked.
      confirms.push_back(okName);
      return confirmAnswer;
    };
    s.dialogs.menu = [this](QWidget*, QRect, QStringList entries) {
      menus.push_back(entries);
      // The index of the chosen entry. Until a test sets menuChoice it is empty, so the menu is
      // recorded and no action follows.
      return menuChoice;
    };
    window.resize(480, 700);
    page = new SupportTeamScreen("acme"_qs, std::nullopt, std::move(s), &window);
    page->resize(480, 700);
    window.show();
    spin([this] { return page->controller().ready() != nullptr; });
  }
  template <class T = QWidget>
  T* find(const QString& name) const {
    return page->findChild<T*>(name);
  }
  QString snack() { return SnackBarHost::of(&window).currentText(); }
  // Whether the member's painted row carries the menu button.
  bool hasMenu(std::int64_t id) const {
    // Member rows are painted by a delegate and have no button widget to look for. The model's
    // role tells what is painted at the end of the row, and an id outside the list counts as
    // having no menu.
    const auto row = page->members().rowOf(id);
    if (!row) return false;
    const QModelIndex at = page->members().index(*row);
    return PaintedRowAction(at.data(PaintedRow::actionRole).toInt()) == PaintedRowAction::menu;
  }
  // A left click on the member's row: on its end button, or on its text.
  void clickRow(std::int64_t id, bool onButton) {
    QListView* list = page->membersList();
    // The page's layout and the list's rows settle first.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    const QRect r = list->visualRect(page->members().index(*page->members().rowOf(id)));
    // The box comes from the delegate that paints the button, so the click follows the button if
    // its place changes. The other point lies on the text, away from the button. The id must be in
    // the team, since its row is looked up unchecked.
    const QPoint at = onButton ? PaintedRowDelegate::buttonBox(r).center().toPoint() : QPoint(r.left() + 90, r.center().y());
    // The click goes to the viewport because that is the widget an item view takes its mouse
    // events from, and visualRect gives viewport coordinates.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
  }
};

// Three kinds of row: the user's own, which has no menu; Bob on tier 3, who has the full one; and
// a bot, whose menu has one entry.
proto::SupportTeamView ownersTeam() {
  return teamView(15, true,
                  {teamMember(1, Role::owner, 1, false, "Me"), teamMember(2, Role::member, 3, false, "Bob"),
                   teamMember(3, Role::member, 1, true, "Triage")});
}

TEST(SupportTeamScreenTest, OwnerAndMemberViews) {
  TeamPage owner(ownersTeam());
  EXPECT_TRUE(owner.find("addMemberButton"_qs));
  EXPECT_TRUE(owner.find("editTimeoutButton"_qs));
  // Lets the layout run first; the heights below mean nothing before that.
  QCoreApplication::processEvents();
  EXPECT_GE(owner.find("addMemberButton"_qs)->height(), 40) << "the controls keep their height above the list";
  EXPECT_GE(owner.find("leaveTeamTile"_qs)->height(), 56);
  EXPECT_FALSE(owner.hasMenu(1));  // the own tile
  EXPECT_TRUE(owner.hasMenu(2));
  // The row's text is one string with the title and the subtitle parted by a line break, which is
  // the form the delegate gets.
  EXPECT_EQ(owner.page->members().index(1).data().toString(), "Bob\nOperator · Escalation"_qs);
  EXPECT_EQ(owner.page->members().index(1).data(PaintedRow::keyRole).toString(), "memberTile_2"_qs);
  EXPECT_EQ(owner.page->menuFor(3), std::vector<SupportMemberAction>{SupportMemberAction::remove});
  owner.page->tapMember(1);
  owner.page->tapMember(2);
  // Two taps, one profile: the tap on the user's own row opens nothing.
  EXPECT_EQ(owner.profiles, std::vector<std::int64_t>{2});

  auto team = ownersTeam();
  team.viewerIsOwner = false;
  TeamPage member(team);
  EXPECT_FALSE(member.find("addMemberButton"_qs));
  EXPECT_FALSE(member.find("editTimeoutButton"_qs));
  EXPECT_FALSE(member.hasMenu(2));
  // The same member 2 has a menu when an owner looks. The page empties it here, since the member
  // rules themselves do not ask who is viewing.
  EXPECT_TRUE(member.page->menuFor(2).empty());
  EXPECT_TRUE(member.find("leaveTeamTile"_qs));
  member.page->tapMember(2);
  EXPECT_EQ(member.profiles, std::vector<std::int64_t>{2});
}

TEST(SupportTeamScreenTest, PaintedRowsOpenTheProfileAndTheMenuWhichIsOffWhileBusy) {
  TeamPage p(ownersTeam());
  QListView* list = p.page->membersList();
  ASSERT_TRUE(list);
  EXPECT_EQ(p.page->members().rowCount(), 3);
  // Counts the title labels built as widgets. The three members add none, so a long team does not
  // create widgets per row.
  EXPECT_EQ(p.page->findChildren<QLabel*>("supportRowTitle"_qs).size(), 1) << "only the timeout row is a widget";

  p.clickRow(1, false);  // the own row opens nothing
  p.clickRow(2, false);
  EXPECT_EQ(p.profiles, std::vector<std::int64_t>{2});
  p.clickRow(3, true);  // the bot's menu: "Remove" only
  ASSERT_EQ(p.menus.size(), 1u);
  EXPECT_EQ(p.menus[0], QStringList{en().supportTeamRemove()});
  EXPECT_EQ(p.profiles.size(), 1u) << "the button is no tap on the row";

  // Choosing "Make senior" for tier 3 is not offered; "Move back to front line" is.
  p.menuChoice = 0;
  async::Completion<> gate;
  const auto team = ownersTeam();
  // The answer is held back so that the page can be seen busy between the click and the reply.
  p.rpc->teams.push_back({[team] { return team; }, gate});
  p.clickRow(2, true);
  ASSERT_EQ(p.menus.size(), 2u);
  EXPECT_EQ(p.menus[1].front(), en().supportTeamMoveFrontline());
  spin([&] { return p.page->controller().ready()->busy; });
  EXPECT_FALSE(p.page->members().index(1).data(PaintedRow::actionEnabledRole).toBool());
  // A click on the disabled button must neither open a menu nor remember one for later, so the
  // count stays at 2.
  p.clickRow(2, true);
  EXPECT_EQ(p.menus.size(), 2u) << "nothing queues while busy";
  gate.complete();
  spin([&] { return !p.page->controller().ready()->busy; });
  // The first entry, index 0, was chosen. For Bob on tier 3 that is the move to the front line,
  // which is sent as tier 1.
  EXPECT_EQ(p.rpc->calls.back(), "setMemberTier acme 2 1");
}

TEST(SupportTeamScreenTest, ATimeoutThatIsNoWholeNumberChangesNothing) {
  TeamPage p(ownersTeam());
  p.typed = QStringLiteral("abc");
  p.page->editTimeout();
  ASSERT_EQ(p.prompts.size(), 1u);
  // The prompt opens with the team's present 15 minutes filled in, so that the user edits the
  // value instead of typing it anew.
  EXPECT_EQ(p.prompts[0].text, "15"_qs);
  EXPECT_TRUE(p.prompts[0].numeric);
  // "abc" is no number, so the load is still the only call.
  EXPECT_EQ(p.rpc->calls.size(), 1u);
  p.typed = QStringLiteral(" 30 ");
  p.rpc->answer(teamView(30, true));
  p.page->editTimeout();
  // Both conditions are needed: busy is also false before the change starts, so waiting for it
  // alone could end too early.
  spin([&] { return p.rpc->calls.size() == 2 && !p.page->controller().ready()->busy; });
  EXPECT_EQ(p.rpc->calls.back(), "setTimeout 30 acme");
}

TEST(SupportTeamScreenTest, AnUnknownAddressKeepsTheHolderAndSaysWhy) {
  TeamPage p(ownersTeam());
  p.typed = QStringLiteral("   ");
  p.page->addByEmail();
  // The blank entry ends before the rpc, so just the load has been recorded.
  EXPECT_EQ(p.rpc->calls.size(), 1u);
  p.typed = QStringLiteral("  ghost@example.test ");
  p.rpc->fail(proto::PeerUnavailableException());
  p.page->addByEmail();
  spin([&] { return !p.snack().isEmpty(); });
  EXPECT_EQ(p.snack(), "No user with that email. They must sign in to the app at least once first."_qs);
  // The failed address is kept, already trimmed, so the user need not type it again. It is cleared
  // after a successful add, which the last wait checks.
  EXPECT_EQ(p.page->emailHolder(), "ghost@example.test"_qs);
  EXPECT_EQ(p.rpc->calls.back(), "addMember ghost@example.test acme");
  p.rpc->answer(ownersTeam());
  p.page->addByEmail();
  spin([&] { return p.page->emailHolder().isEmpty(); });
}

TEST(SupportTeamScreenTest, RemoveAsksFirstAndLeavingAsTheLastOwnerSaysSo) {
  TeamPage p(ownersTeam());
  p.confirmAnswer = false;
  p.page->memberAction(2, SupportMemberAction::remove);
  EXPECT_EQ(p.confirms, std::vector<QString>{"confirmRemoveButton"_qs});
  EXPECT_EQ(p.rpc->calls.size(), 1u);
  p.confirmAnswer = true;
  // One refusal is scripted. The second leave finds no script left, and the fake lets it succeed,
  // which is what closes the page at the end.
  p.rpc->leaves.push_back({[] { throw proto::LastOwnerCannotDemoteException(); }, std::nullopt});
  bool closed = false;
  QObject::connect(p.page, &SupportTeamScreen::closedWith, [&](bool) { closed = true; });
  p.page->confirmLeave();
  spin([&] { return !p.snack().isEmpty(); });
  EXPECT_TRUE(p.snack().startsWith("You are the only owner of this team."_qs));
  // The refusal shows its message and leaves the page open. closedWith is sent after a successful
  // leave.
  EXPECT_FALSE(closed);
  p.page->confirmLeave();
  spin([&] { return closed; });
}

TEST(SupportTeamScreenTest, UnavailableOffersRetryUnlessNotAMember) {
  for (const bool notMember : {false, true}) {
    auto rpc = std::make_shared<FakeSupportTeamRpc>();
    if (notMember) {
      rpc->fail(proto::NotSupportTeamMemberException());
    } else {
      rpc->fail(std::runtime_error("down"));
    }
    SupportTeamScreen::Services s;
    s.rpc = rpc;
    s.selfId = 1;
    SupportTeamScreen page("acme"_qs, std::nullopt, s);
    page.show();
    spin([&] { return std::holds_alternative<SupportTeamUnavailable>(page.controller().state()); });
    auto* retry = page.findChild<QAbstractButton*>("retryLoadButton"_qs);
    ASSERT_TRUE(retry);
    // The button exists in both cases and is merely hidden for a user who is not a member, for
    // whom another try would change nothing. isVisibleTo asks about the button relative to the
    // page, whatever the state of the window.
    EXPECT_EQ(retry->isVisibleTo(&page), !notMember);
  }
}

// ---- lists

TEST(MyTicketsScreenTest, RowsAndTapTargets) {
  auto rpc = std::make_shared<testing::FakeTasksRpc>();
  std::vector<proto::TicketView> list{ticket("bug", "in_progress", std::nullopt, std::string("PRJ-12")),
                                      ticket("idea", "new", std::string("Dark"), std::nullopt)};
  list[0].unreadCount = 150;
  // Both tickets are made with id 1; the tiles are found by id, so the second needs its own.
  list[1].id = 2;
  list[1].threadRootEventId = "$root";
  rpc->tickets = [list] { return list; };
  std::vector<std::string> opened;
  SupportOpeners o;
  o.chat = [&](QWidget*, std::int64_t roomId) { opened.push_back("chat " + std::to_string(roomId)); };
  o.thread = [&](QWidget*, ThreadPageParams p) { opened.push_back("thread " + p.threadRootEventId.toStdString()); };
  MyTicketsScreen page(rpc, o);
  page.show();
  spin([&] { return page.controller().items() != nullptr; });
  auto* first = page.findChild<QWidget*>("ticketTile_1"_qs);
  ASSERT_TRUE(first);
  // Counts above 99 are shown as "99+", here for 150. The second ticket has no unread messages and
  // gets no pill at all.
  EXPECT_EQ(first->findChild<UnreadPill*>()->text(), "99+"_qs);
  EXPECT_FALSE(page.findChild<QWidget*>("ticketTile_2"_qs)->findChild<UnreadPill*>());
  page.open(list[0]);
  page.open(list[1]);
  // The first ticket has no thread root and opens its room, 40; the second has one and opens the
  // thread.
  EXPECT_EQ(opened, (std::vector<std::string>{"chat 40", "thread $root"}));
}

TEST(TasksScreenTest, TabsLoadWhenFirstShownAndKeepTheirOwnState) {
  auto rpc = std::make_shared<testing::FakeTasksRpc>();
  // Answers by filter, so one tab can fail while the other has its list.
  rpc->tasks = [](const QString& filter) -> std::vector<proto::TicketView> {
    if (filter == "initiator"_qs) throw std::runtime_error("down");
    return {ticket("bug", "new", std::nullopt, std::nullopt)};
  };
  TasksScreen page(std::nullopt, std::nullopt, rpc);
  page.show();
  EXPECT_EQ(page.title(), "Tasks"_qs);
  spin([&] { return page.tab("all"_qs) && page.tab("all"_qs)->items(); });
  // A tab has no controller until it is first shown, and the call record confirms that just the
  // "all" list was asked for.
  EXPECT_FALSE(page.tab("initiator"_qs));
  EXPECT_EQ(rpc->calls, std::vector<std::string>{"listMyTasks all"});
  page.showTab(1);
  spin([&] { return page.tab("initiator"_qs) && std::holds_alternative<ListUnavailable>(page.tab("initiator"_qs)->state()); });
  page.showTab(0);
  page.showTab(1);
  // Coming back to a tab sends nothing, not even to one whose load failed. It keeps the state it
  // had.
  EXPECT_EQ(rpc->calls.size(), 2u);
  EXPECT_TRUE(page.tab("all"_qs)->items());
  EXPECT_TRUE(page.findChild<QWidget*>("taskTile_1"_qs));
}

TEST(TasksScreenTest, TheRoomVariantAlwaysOpensTheThread) {
  auto rpc = std::make_shared<testing::FakeTasksRpc>();
  proto::RoomTaskView task;
  task.id = 8;
  task.roomId = 5;
  task.anchorEventId = "$a";
  // 100 is the first count that turns into "99+".
  task.unreadCount = 100;
  rpc->roomTasks = [task](std::int64_t) { return std::vector<proto::RoomTaskView>{task}; };
  std::vector<QString> threads;
  SupportOpeners o;
  // Just the thread opener is set. The room variant lists the tasks of a room, so its rows lead to
  // the thread instead of to the chat.
  o.thread = [&](QWidget*, ThreadPageParams p) { threads.push_back(p.threadRootEventId); };
  TasksScreen page(5, QStringLiteral("Ops"), rpc, o);
  page.show();
  EXPECT_EQ(page.title(), "Tasks: Ops"_qs);
  spin([&] { return page.roomTasks() && page.roomTasks()->items(); });
  EXPECT_TRUE(page.findChild<QWidget*>("tasksTab_room"_qs));
  auto* row = page.findChild<QWidget*>("roomTaskTile_8"_qs);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->findChild<UnreadPill*>()->text(), "99+"_qs);
  page.openRoomTask(task);
  EXPECT_EQ(threads, std::vector<QString>{"$a"_qs});
  EXPECT_EQ(rpc->calls, std::vector<std::string>{"listRoomTasks 5"});
}

TEST(ObjectRoomsScreenTest, AFailedJoinKeepsTheRowAndSaysSo) {
  auto rpc = std::make_shared<testing::FakeObjectRoomsRpc>();
  const std::vector<proto::ProductObjectRoom> rooms{testing::objectRoom(1, false), testing::objectRoom(2, true, "Desk")};
  rpc->lists.push_back({[rooms] { return rooms; }, {}});
  async::Completion<> gate;
  rpc->joins.push_back({[]() -> proto::RoomDetails { throw std::runtime_error("no"); }, gate});
  std::vector<std::int64_t> chats;
  SupportOpeners o;
  o.chat = [&](QWidget*, std::int64_t id) { chats.push_back(id); };
  QWidget window;
  auto* page = new ObjectRoomsCatalogScreen("acme"_qs, "Acme"_qs, rpc, o, {}, &window);
  window.resize(480, 600);
  page->resize(480, 600);
  window.show();
  spin([&] { return page->controller().ready() != nullptr; });
  // Room 1 was made without a title, so its id stands in for one.
  EXPECT_EQ(page->findChild<QWidget*>("objectRoomTile_1"_qs)->findChild<QLabel*>("supportRowTitle"_qs)->text(), "#1"_qs);
  EXPECT_TRUE(page->findChild<QWidget*>("objectRoomLeaveMenu_2"_qs));
  // The user is already in room 2, so the tap opens the chat straight away and sends no call. The
  // tap on room 1 below has to join first.
  page->tapRoom(2);
  EXPECT_EQ(chats, std::vector<std::int64_t>{2});
  page->tapRoom(1);
  spin([&] { return page->findChild<QWidget*>("objectRoomBusy_1"_qs) != nullptr; });
  page->tapRoom(1);  // busy: nothing
  // The list and one join. The second tap on the busy row added nothing.
  EXPECT_EQ(rpc->calls.size(), 2u);
  gate.complete();
  spin([&] { return !SnackBarHost::of(&window).currentText().isEmpty(); });
  EXPECT_EQ(SnackBarHost::of(&window).currentText(), "Failed to join the chat — please try again"_qs);
  // The participants label takes the place of the busy sign again, so the row survives the failure
  // and can be tapped once more.
  spin([&] { return page->findChild<QWidget*>("objectRoomParticipants_1"_qs) != nullptr; });
}

// ---- openers against the test server

class SupportOpenersTest : public testing::SignedInRuntimeFixture {
 protected:
  void grantRights(testserver::UserId user) override {
    auto& support = server->model().support();
    support.addProduct("kiv", "acme", "Acme");
    bob = server->model().createAccount("bob@example.test", "password-bob", "bob", "Bob", true).userId;
    // The user is a plain member, so leaving is not refused as it would be for the last owner.
    support.seedTeam("kiv", "acme", {{bob, Role::owner, 1}, {user, Role::member, 1}});
  }
  void SetUp() override {
    // The base class goes first because it starts the server and signs the user in.
    SignedInRuntimeFixture::SetUp();
    // As in the program, the pages open under a window that carries the UI context.
    UiContext context;
    context.kivStrings = std::make_shared<KivL10nEn>();
    UiContext::set(&window, context);
    window.resize(480, 700);
    nav = std::make_unique<Navigator>(new QStackedWidget(&window));
    nav->stack()->resize(window.size());
    window.show();
    // A blank page at the bottom of the stack gives the openers a widget to start from. The depth
    // is then 1, and a page that has arrived makes it 2.
    nav->push([] { return new QWidget(); });
  }
  void TearDown() override {
    // The pages go before the base class takes down what they were running on.
    nav.reset();
    SignedInRuntimeFixture::TearDown();
  }
  QWidget* base() const { return nav->topRoute()->page; }
  // The page arrived, or the opener ended first (then its failure shows).
  template <class T>
  bool opened(const T& opening) {
    // Waiting for either event means that an opener which fails early ends the wait at once. Its
    // message is then reported instead of a bare timeout.
    const bool ok = pump([&] { return nav->depth() == 2 || opening->done; });
    if (opening->done && opening->error) {
      try {
        std::rethrow_exception(opening->error);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the opener failed: " << e.what();
      }
    }
    return ok && nav->depth() == 2;
  }
  testserver::UserId bob = 0;
  QWidget window;
  std::unique_ptr<Navigator> nav;
};

TEST_F(SupportOpenersTest, TheTeamPageGivesFalseOnBackAndTrueAfterLeaving) {
  auto back = async::testing::capture(KivMessenger::openSupportTeam(base(), "acme"_qs));
  ASSERT_TRUE(opened(back));
  nav->pop();
  ASSERT_TRUE(pump([&] { return back->done; }));
  EXPECT_FALSE(*back->value);

  auto left = async::testing::capture(KivMessenger::openSupportTeam(base(), "acme"_qs));
  ASSERT_TRUE(opened(left));
  auto* page = qobject_cast<SupportTeamScreen*>(nav->stack()->currentWidget());
  ASSERT_TRUE(page);
  ASSERT_TRUE(pump([&] { return page->controller().ready() != nullptr; }));
  auto leaving = async::testing::capture(page->controller().leave());
  ASSERT_TRUE(pump([&] { return leaving->done; }));
  ASSERT_EQ(*leaving->value, SupportTeamLeaveResult::ok);
  // The page sends this itself after its own leave dialog. Here the controller was called
  // directly, so the signal is given by hand; it makes the opener close the page and return true.
  Q_EMIT page->closedWith(true);
  ASSERT_TRUE(pump([&] { return left->done; }));
  EXPECT_TRUE(*left->value);
}

TEST_F(SupportOpenersTest, ThePagesNeedAClientAndTheChatPagesTasksButtonOpensTheRoomVariant) {
  installSupportPages();
  ASSERT_TRUE(chatPageFactories().tasks);
  // The factory returns a widget without a parent, so the caller has to own it.
  std::unique_ptr<QWidget> tasks(chatPageFactories().tasks(7, QStringLiteral("Release")));
  auto* screen = qobject_cast<TasksScreen*>(tasks.get());
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->title(), "Tasks: Release"_qs);
  // The factories are shared by the whole program, so the entry is cleared again for the tests
  // that follow.
  chatPageFactories().tasks = {};

  // Without a runtime the page fails as it is built; the navigator shows its error page.
  KivMessenger::setRuntimeForTesting(nullptr);
  // A runtime on which nobody has signed in. It is a local object, so the fixture's runtime has to
  // be put back before the test ends.
  MessengerRuntime bare(runtimeOptions());
  KivMessenger::setRuntimeForTesting(&bare);
  Navigator::setErrorPageBuilder([](std::exception_ptr, const QString&) -> QWidget* {
    auto* w = new QLabel(QStringLiteral("error page"));
    w->setObjectName(QStringLiteral("errorPage"));
    return w;
  });
  auto opening = async::testing::capture(KivMessenger::openMyTickets(base()));
  // The error page is pushed like any other page, so it counts as opened; the opener's task ends
  // when that page is popped.
  ASSERT_TRUE(opened(opening));
  EXPECT_EQ(nav->stack()->currentWidget()->objectName(), "errorPage"_qs);
  Navigator::setErrorPageBuilder({});
  nav->pop();
  ASSERT_TRUE(pump([&] { return opening->done; }));
  KivMessenger::setRuntimeForTesting(runtime.get());
}

// The room's tasks button counts the tasks its page lists, whether made from a message or
// reported by the task manager alone; a room without tasks says so of the room.
TEST_F(SupportOpenersTest, TheRoomsTasksBadgeCountsWhatItsPageLists) {
  installSupportPages();
  auto& m = server->model();
  const std::int64_t room = m.addGroupRoom(me, "Release", {bob});
  const auto open = m.postMessage(room, bob, "The door sticks");
  const auto done = m.postMessage(room, bob, "Paint the hall");
  // Two tasks come from messages, one in progress and one accepted. The third is filed below
  // without a badge on its message, as one reported from outside would be.
  m.setTaskBadge(room, open.matrixEventId, "in_progress", "https://tasks.example/1", "T-1", "Door");
  m.setTaskBadge(room, done.matrixEventId, "accepted", "https://tasks.example/2", "T-2", "Paint");
  proto::RoomTaskView filed;
  filed.roomId = room;
  filed.externalTaskUrl = "https://tasks.example/3";
  filed.stage = "new";
  filed.anchorEventId = m.postMessage(room, me, "Order chairs").matrixEventId;
  m.support().addRoomTask(filed);

  ChatScreen* chat = nullptr;
  nav->push([&]() -> QWidget* {
    chat = new ChatScreen(ChatScreenParams{.roomId = room});
    chat->setOnOpenTasks([this, room] { nav->push([room] { return chatPageFactories().tasks(room, QStringLiteral("Release")); }); });
    return chat;
  });
  QAbstractButton* button = nullptr;
  // The page builds the button after it has loaded, so the wait goes on until the button can be
  // found.
  ASSERT_TRUE(pump([&] { return (button = chat->findChild<QAbstractButton*>("roomTasksButton"_qs)) != nullptr; }));
  auto* badge = chat->findChild<QLabel*>("roomTasksBadge"_qs);
  ASSERT_TRUE(badge);
  button->click();
  TasksScreen* tasks = nullptr;
  ASSERT_TRUE(pump([&] {
    tasks = qobject_cast<TasksScreen*>(nav->stack()->currentWidget());
    return tasks && tasks->roomTasks() && tasks->roomTasks()->items();
  }));
  const auto& listed = *tasks->roomTasks()->items();
  // Closed tasks are listed but not counted: of the 3 tasks the accepted one drops out, so the
  // badge has to read 2.
  const auto active = std::count_if(listed.begin(), listed.end(), [](const proto::RoomTaskView& t) {
    return t.stage != "accepted" && t.stage != "rejected";
  });
  EXPECT_EQ(listed.size(), 3u);
  EXPECT_EQ(badge->text(), QString::number(active));
  for (const auto& t : listed) EXPECT_TRUE(tasks->findChild<QWidget*>("roomTaskTile_"_qs + QString::number(t.id)));
  // The chat page stays in the stack under the tasks page until the teardown, so its model is
  // stopped here before the test moves on to another room.
  chat->model().dispose();

  const std::int64_t quiet = m.addGroupRoom(me, "Quiet", {bob});
  std::unique_ptr<QWidget> page(chatPageFactories().tasks(quiet, QStringLiteral("Quiet")));
  // Under the window the page finds the UI context. The unique_ptr still deletes it first, and a
  // deleted QObject removes itself from its parent.
  page->setParent(&window);
  page->show();
  auto* none = qobject_cast<TasksScreen*>(page.get());
  ASSERT_TRUE(none);
  ASSERT_TRUE(pump([&] { return none->roomTasks() && none->roomTasks()->items(); }));
  QStringList texts;
  for (auto* label : none->findChildren<QLabel*>()) {
    // Labels that are hidden are skipped, so the text has to be one the user can see.
    if (label->isVisibleTo(none)) texts << label->text();
  }
  EXPECT_TRUE(texts.contains("No tasks in this room yet."_qs)) << texts.join(u'|').toStdString();
  chatPageFactories().tasks = {};
}

}  // namespace
}  // namespace kiv::messenger
