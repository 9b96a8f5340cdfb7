// The chat folder picker offscreen, over a controller and the rooms facade with fake folder
// calls on virtual time: marks, rollback and report of a failed toggle, the busy flag, the
// name field, creating with the room, the rename limit and an unwired facade.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QImage>
#include <QPushButton>
#include <QTimer>

#include <deque>
#include <set>

#include "async/completion.h"
#include "async/errors.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "cache_test_support.h"
#include "chatlist/chat_folder_picker.h"
#include "chatlist/chats_list_controller.h"
#include "chatlist/room_action_sheet.h"
#include "events/messenger_event_bus.h"
#include "i18n/kiv_l10n.h"
#include "rooms/kiv_messenger_rooms.h"
#include "theme/glass_effects.h"
#include "theme/quorvale_theme.h"
#include "widgets/ui_context.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "tests/support/qt_test_text.h"
#include "tests/support/widget_input.h"

namespace kiv::messenger::testing {
namespace {

using proto::ChatFolderView;
using proto::RoomSummary;


// Turns a completion into a task that the facade can await. The handle is taken by value, so the
// coroutine keeps its own copy after the calling lambda has returned.
template <class T>
QCoro::Task<T> replyOf(async::Completion<T> reply) {
  T value = co_await reply;
  co_return value;
}
// The same wrapper for calls that answer with no value; a failed completion comes out of the task
// as its exception.
QCoro::Task<> finishedOf(async::Completion<> reply) { co_await reply; }

// A test fills `server`, calls wireFolders() if the facade is to have folder calls, then start().
// start() is kept out of SetUp() because the controller loads its lists there and the sheet is
// built from the result. Time is virtual, so queued work runs when the test flushes `sched`.
class FolderPicker : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = MessengerEventBus::attachWithFactory(
        [](std::vector<std::string>) -> QCoro::Task<void> { co_return; },
        [](std::exception_ptr) {}, [](std::exception_ptr) {}, busStates,
        [](std::optional<std::int64_t>, bool) -> QCoro::Task<void> { co_return; },
        [this] { return upstreams.emplace_back().stream(); }, EventBusOptions{.scheduler = &sched});
    KivMessengerRoomsRpcs rpcs;
    KivMessengerRoomsEnvironment env;
    env.scheduler = &sched;
    // Errors reported through the facade are dropped here, so `reports` holds just what the picker
    // model passes to its own callback.
    env.reportError = [](std::exception_ptr, const ErrorTags&) {};
    facade = KivMessengerRooms::attachWithRpcs(rpcs, *bus, env);
    // Answers whatever query comes in with one page holding room 42, the room that start() opens
    // the picker for.
    facade->setRoomPageRpc([](RoomListQuery) -> QCoro::Task<proto::RoomListPage> {
      async::Completion<proto::RoomListPage> reply;
      proto::RoomListPage page;
      RoomSummary r;
      r.id = 42;
      r.name = "Team chat";
      page.rooms = {r};
      reply.complete(page);
      return replyOf(reply);
    });
    screen.resize(420, 640);
    screen.show();
  }

  // The lambdas read `server`, `failing` and the hold flags when they are called, so a test can
  // change these after wiring.
  void wireFolders() {
    ChatFolderRpcs f;
    f.list = [this] {
      // Counted before the hold check, so `lists` is the number of requests made, including those
      // still waiting for an answer.
      ++lists;
      async::Completion<std::vector<ChatFolderView>> reply;
      if (holdLists) {
        // The stored copy shares its state with the one being awaited, so completing it later from
        // the test resumes the waiting task.
        heldLists.push_back(reply);
      } else {
        reply.complete(server);
      }
      return replyOf(reply);
    };
    f.create = [this](std::string name) {
      calls.push_back("create " + name);
      async::Completion<ChatFolderView> reply;
      ChatFolderView v;
      // The id comes from the folder count before the new one is added: an empty server gives 100,
      // and a server with one folder gives 101. Tests rely on these ids in button names and logged
      // calls.
      v.id = 100 + static_cast<std::int64_t>(server.size());
      v.name = name;
      // The folder is recorded without rooms. Putting the room in is a separate call, so the
      // folder stays when that second call fails.
      server.push_back(v);
      reply.complete(v);
      return replyOf(reply);
    };
    f.rename = [this](std::int64_t id, std::string name) {
      // Logged before the outcome is chosen, so a refused call appears in `calls` too.
      calls.push_back("rename " + std::to_string(id) + " " + name);
      async::Completion<ChatFolderView> reply;
      if (failing.count("rename")) {
        reply.fail(std::make_exception_ptr(std::runtime_error("down")));
      } else {
        // A successful rename answers with a blank view and leaves `server` as it was, so later
        // lists still carry the old name.
        reply.complete(ChatFolderView{});
      }
      return replyOf(reply);
    };
    // As with rename, success does not touch `server`: a folder removed here would come back in
    // the next list.
    f.remove = [this](std::int64_t id) {
      calls.push_back("delete " + std::to_string(id));
      async::Completion<> reply;
      if (failing.count("delete")) {
        reply.fail(std::make_exception_ptr(std::runtime_error("down")));
      } else {
        reply.complete();
      }
      return finishedOf(reply);
    };
    f.setRoomInFolder = [this](std::int64_t id, bool in, std::int64_t room) {
      calls.push_back((in ? "add " : "remove ") + std::to_string(id) + " " + std::to_string(room));
      async::Completion<> reply;
      // The "add" key refuses both directions, since `in` is not looked at. It is tested before
      // `holdSet`, so with both set the call fails at once.
      if (failing.count("add")) {
        reply.fail(std::make_exception_ptr(std::runtime_error("down")));
        return finishedOf(reply);
      }
      if (holdSet) {
        // A held call returns before the loop below, so `server` stays unchanged even if the test
        // later completes it.
        held.push_back(reply);
        return finishedOf(reply);
      }
      for (auto& v : server) {
        if (v.id != id) continue;
        // Erasing first keeps the room from being listed twice: adding 42 to {42, 7} gives {7,
        // 42}, and removing it gives {7}.
        std::erase(v.roomIds, room);
        if (in) v.roomIds.push_back(room);
      }
      reply.complete();
      return finishedOf(reply);
    };
    facade->wireChatFolders(std::move(f));
  }

  void start() {
    controller = std::make_unique<ChatsListController>(MessengerEventSource{}, *facade,
                                                       SessionStateSource{}, &sched);
    controller->init();
    // Lets the first room and folder lists arrive before the model and sheet are built on top of
    // them.
    sched.flush();
    RoomSummary r;
    r.id = 42;
    r.name = "Team chat";
    // The model refers to the controller and the sheet to the model, so they are created in this
    // order and released in the reverse one.
    model = std::make_unique<ChatFolderPickerModel>(
        *controller, r, &screen,
        [this](std::exception_ptr, const ErrorTags& tags) { reports.push_back(tags); });
    sheet = std::make_unique<ChatFolderPickerSheet>(*model, KivL10n::forLanguage(UiLanguage::en));
  }

  void TearDown() override {
    // Calls still waiting are failed and flushed first, so their tasks end while the sheet, model
    // and controller still exist.
    for (auto& c : held) c.fail(std::make_exception_ptr(async::StateError("test over")));
    for (auto& c : heldLists) c.fail(std::make_exception_ptr(async::StateError("test over")));
    sched.flush();
    sheet.reset();
    model.reset();
    // The controller is already gone when a test has ended the session itself.
    if (controller) controller->dispose();
    controller.reset();
    // The facade was attached to the bus, so its disposal has to finish before the bus is
    // disposed.
    await(facade->dispose());
    facade.reset();
    await(bus->dispose());
  }

  // Finds the button by object name at the time of the call and returns null when there is none,
  // so a test can also use it to check that a row exists. It needs a live sheet.
  QPushButton* button(const char* name) { return sheet->findChild<QPushButton*>(q(name)); }
  // Places the screen in `bundle`'s theme, in English; the theme it applied.
  AppTheme themeScreen(const KivMessengerThemePtr& bundle) {
    UiContext context;
    context.theme = bundle->applyTo(AppTheme{});
    context.bundle = bundle;
    context.kivStrings = KivL10n::forLanguage(UiLanguage::en);
    UiContext::set(&screen, context);
    return context.theme;
  }
  QString snack() { return SnackBarHost::of(&screen).currentText(); }

  ChatFolderView folder(std::int64_t id, std::string name, std::vector<std::int64_t> rooms) {
    ChatFolderView v;
    v.id = id;
    v.name = std::move(name);
    v.roomIds = std::move(rooms);
    return v;
  }

  // Members are destroyed in reverse order, so the scheduler declared first outlives the bus,
  // facade and controller that were given its address.
  async::VirtualScheduler sched;
  async::Broadcast<MessengerSessionState> busStates;
  // A deque leaves existing elements in place when another is appended, so earlier stream
  // controllers keep their addresses as new streams are opened.
  std::deque<async::StreamController<proto::MessengerEvent>> upstreams;
  std::unique_ptr<MessengerEventBus> bus;
  std::unique_ptr<KivMessengerRooms> facade;
  std::unique_ptr<ChatsListController> controller;
  std::unique_ptr<ChatFolderPickerModel> model;
  std::unique_ptr<ChatFolderPickerSheet> sheet;
  QWidget screen;

  // The fake server's folders, copied into list answers and changed by successful create and
  // membership calls.
  std::vector<ChatFolderView> server;
  // Create, rename, delete and membership calls in the order they were made, as in "add 100 42"
  // for folder 100 and room 42. Folder lists are not logged here, just counted in `lists`.
  std::vector<std::string> calls;
  bool holdSet = false;
  std::set<std::string> failing;  // "add", "rename", "delete": the server refuses
  std::vector<async::Completion<>> held;
  int lists = 0;
  bool holdLists = false;  // every folder list waits until the test answers it
  std::vector<async::Completion<std::vector<ChatFolderView>>> heldLists;
  std::vector<ErrorTags> reports;
};

// A missing list and an empty one both give no names, so a test that must tell them apart checks
// the optional first.
std::vector<std::string> namesOf(const std::optional<std::vector<ChatFolderView>>& folders) {
  std::vector<std::string> names;
  for (const auto& f : folders.value_or(std::vector<ChatFolderView>{})) names.push_back(f.name);
  return names;
}

// The room menu opened over a themed screen paints "Leave chat" in that theme's error colour,
// readable on the sheet's own surface, in the dark and the light theme alike.
TEST_F(FolderPicker, TheRoomMenusLeaveRowTakesTheThemesErrorColour) {
  start();
  for (const auto& bundle : {QuorvaleTheme::glassSunset(), QuorvaleTheme::glassPaper()}) {
    const GlassInk ink = themeScreen(bundle).glassInk();
    QString style;
    // Installed before the sheet opens, because the call that shows it returns after the sheet is
    // closed. The style is copied out since the button may not outlive the sheet.
    onNextModal([&style](QWidget* m) {
      style = m->findChild<QPushButton*>(q("leave"))->styleSheet();
      m->close();
    });
    RoomSummary r;
    r.id = 42;
    r.name = "Team chat";
    showRoomActionSheet(&screen, *controller, {}, r);
    // Measured on the surface the sheet really paints.
    const QColor shown(style.mid(style.lastIndexOf(q("color: #")) + 7, 7));
    ASSERT_TRUE(shown.isValid()) << style.toStdString();
    // 4.5 to 1 is the WCAG AA minimum contrast for text of normal size.
    EXPECT_GE(contrastRatio(shown.rgba(), ink.dialogSurface), 4.5) << style.toStdString();
  }
}

// The room's name under the heading starts where the heading's text starts.
TEST_F(FolderPicker, TheRoomsNameLinesUpWithTheHeading) {
  server = {folder(1, "Work", {42})};
  wireFolders();
  start();
  sheet->resize(400, 500);
  sheet->show();
  // Runs the pending layout work, so the labels have their final positions before they are
  // measured.
  QApplication::processEvents();
  auto* title = sheet->findChild<QLabel*>(q("title"));
  auto* name = sheet->findChild<QLabel*>(q("roomName"));
  ASSERT_NE(title, nullptr);
  ASSERT_NE(name, nullptr);
  const auto textLeft = [this](const QLabel* label) {
    // Leaves out the label's own margins and maps to sheet coordinates, so labels inside different
    // parents can be compared.
    return label->mapTo(sheet.get(), label->contentsRect().topLeft()).x();
  };
  EXPECT_EQ(textLeft(name), textLeft(title));
}

// "Done" is the sheet's main action: filled with the theme's primary colour in either theme,
// not the grey capsule the frame gives every other button.
TEST_F(FolderPicker, DoneIsFilledWithThePrimaryColour) {
  server = {folder(1, "Work", {42})};
  wireFolders();
  start();
  // Makes the sheet a child of the themed screen so that it takes its theme from there.
  // Reparenting hides a widget, hence the show() in the loop. TearDown() deletes the sheet before
  // the screen goes, so it is not deleted twice.
  sheet->setParent(&screen);
  for (const auto& bundle : {QuorvaleTheme::glassSunset(), QuorvaleTheme::glassPaper()}) {
    themeScreen(bundle);
    sheet->resize(400, 500);
    sheet->show();
    QApplication::processEvents();
    QPushButton* done = button("done");
    ASSERT_NE(done, nullptr);
    // The middle of the capsule's left end lies on the fill, clear of the centred text.
    const QImage shot = done->grab().toImage();
    // Half the height is used for both x and y: in a button 40 high and 300 wide that is (20, 20),
    // while the text is centred near x = 150.
    const QColor shown = shot.pixelColor(done->height() / 2, done->height() / 2);
    const QColor primary = QColor::fromRgba(*schemeOf(done).primary);
    // The differences of the three channels are added up, so being off by 4 in red, green and blue
    // still passes.
    EXPECT_LE(std::abs(shown.red() - primary.red()) + std::abs(shown.green() - primary.green()) +
                  std::abs(shown.blue() - primary.blue()),
              12)
        << shown.name().toStdString() << " vs " << primary.name().toStdString();
  }
}

TEST_F(FolderPicker, ShowsTheRoomsFoldersMarkedAndCountsThem) {
  server = {folder(1, "Work", {42, 7}), folder(2, "Family", {42}), folder(3, "Other", {})};
  wireFolders();
  start();
  EXPECT_TRUE(button("folder:1")->isChecked());
  EXPECT_TRUE(button("folder:2")->isChecked());
  EXPECT_FALSE(button("folder:3")->isChecked());
  EXPECT_TRUE(button("folder:1")->text().contains(q("2 chats")));
  EXPECT_TRUE(button("folder:3")->text().contains(q("empty")));
  // The number on the button counts the folders holding room 42, here 1 and 2, and not the chats
  // inside them.
  EXPECT_EQ(button("done")->text(), q("Done · 2"));
  EXPECT_EQ(sheet->findChild<QWidget*>(q("emptyHint")), nullptr);
}

TEST_F(FolderPicker, FailedToggleComesBackReportedAndWhileBusyNothingElseStarts) {
  server = {folder(1, "Work", {42}), folder(2, "Family", {})};
  wireFolders();
  start();
  // Keeps the membership call unanswered, so the state between the click and the reply can be
  // checked.
  holdSet = true;
  button("folder:1")->click();
  EXPECT_FALSE(button("folder:1")->isChecked()) << "the mark changes before the server answers";
  EXPECT_TRUE(model->busy());
  EXPECT_FALSE(button("folder:2")->isEnabled());
  EXPECT_FALSE(button("newFolder")->isEnabled());
  // Calling the model directly goes round the disabled buttons and shows that the model itself
  // refuses a second action while busy.
  async::testing::capture(model->toggle(2, true));
  model->startCreating();
  EXPECT_FALSE(model->creating());
  EXPECT_EQ(calls, std::vector<std::string>{"remove 1 42"});

  // Taking the calls out of `held` leaves it empty, so TearDown() does not fail the same ones
  // again.
  for (auto& c : std::exchange(held, {})) c.fail(std::make_exception_ptr(std::runtime_error("down")));
  sched.flush();
  EXPECT_TRUE(button("folder:1")->isChecked()) << "the mark returns";
  EXPECT_FALSE(model->busy());
  ASSERT_EQ(reports.size(), 1u);
  // Folder 1 held the room, so the click was a removal and the report is tagged as one.
  EXPECT_EQ(reports[0], (ErrorTags{{"folder.action", "removeRoom"}}));
  EXPECT_EQ(snack(), q("Failed to update folder"));
}

TEST_F(FolderPicker, BlankNameOnlyClosesTheFieldAndANameCreatesTheFolderWithTheRoom) {
  wireFolders();
  start();
  EXPECT_NE(sheet->findChild<QWidget*>(q("emptyHint")), nullptr);
  button("newFolder")->click();
  auto* field = sheet->findChild<QLineEdit*>(q("newFolderName"));
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(sheet->findChild<QWidget*>(q("emptyHint")), nullptr) << "hidden while typing";
  field->setText(q("   "));
  // QLineEdit::setText() does not emit textEdited, so the signal is sent by hand as if the user
  // had typed.
  Q_EMIT field->textEdited(field->text());
  button("newFolderOk")->click();
  sched.flush();
  EXPECT_FALSE(model->creating());
  EXPECT_TRUE(calls.empty());

  button("newFolder")->click();
  // Looked up again because the blank name closed the earlier field.
  field = sheet->findChild<QLineEdit*>(q("newFolderName"));
  field->setText(q("  Work "));
  Q_EMIT field->textEdited(field->text());
  Q_EMIT field->returnPressed();
  sched.flush();
  // The name is trimmed, and the folder is created first because the add needs its id, 100 on an
  // empty server.
  EXPECT_EQ(calls, (std::vector<std::string>{"create Work", "add 100 42"}));
  ASSERT_NE(button("folder:100"), nullptr);
  EXPECT_TRUE(button("folder:100")->isChecked());
  EXPECT_EQ(button("done")->text(), q("Done · 1"));
}

// A session that ends while the room's action sheet is open deletes the screen and its list;
// a row picked in the same moment then runs against neither.
TEST_F(FolderPicker, TheActionSheetRunsNothingForAScreenAndListThatWent) {
  start();
  auto* page = new QWidget(&screen);
  screen.show();
  bool ended = false;
  // Runs inside the event loop of the open sheet, so it must be queued before the blocking call
  // below.
  QTimer::singleShot(0, [&] {
    // Accepts the sheet either as a popup or as a modal window.
    auto* up = QApplication::activePopupWidget();
    if (!up) up = QApplication::activeModalWidget();
    ASSERT_NE(up, nullptr);
    sheet.reset();
    model.reset();
    controller->dispose();
    controller.reset();  // the list and the screen go, as when the session ends
    delete page;
    ended = true;
    up->findChild<QPushButton*>(q("pin"))->click();
  });
  RoomSummary room;
  room.id = 42;
  room.name = "Team chat";
  showRoomActionSheet(page, *controller, {}, room);
  // An ASSERT inside the lambda leaves just the lambda, so this check shows that it ran as far as
  // deleting the page.
  EXPECT_TRUE(ended);
  sched.flush();
  EXPECT_TRUE(calls.empty());
}

TEST_F(FolderPicker, RenameIsCutAt64AndBlankRenamesNothing) {
  server = {folder(1, "Work", {})};
  wireFolders();
  start();
  // Queued first, since askFolderName() blocks until its dialog is closed.
  QTimer::singleShot(0, [] {
    auto* dialog = QApplication::activeModalWidget();
    ASSERT_NE(dialog, nullptr);
    auto* field = dialog->findChild<QLineEdit*>(q("folderName"));
    field->clear();
    // 70 characters go into the cleared field, 6 more than the limit, so 64 must come back.
    field->insert(QString(70, QLatin1Char('x')));
    dialog->findChild<QPushButton*>(q("save"))->click();
  });
  auto typed = askFolderName(&screen, *KivL10n::forLanguage(UiLanguage::en), q("Work"));
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->size(), 64);

  // Three spaces trim to nothing and no call is made, while " Home " below is sent as "Home".
  async::testing::capture(model->rename(1, q("   ")));
  sched.flush();
  EXPECT_TRUE(calls.empty());
  async::testing::capture(model->rename(1, q(" Home ")));
  sched.flush();
  EXPECT_EQ(calls, std::vector<std::string>{"rename 1 Home"});
}

TEST_F(FolderPicker, FailedCreateRenameAndDeleteAreReportedWithTheirTexts) {
  server = {folder(1, "Work", {})};
  wireFolders();
  start();
  struct Case {
    const char* failing;
    std::function<QCoro::Task<>()> run;
    const char* tag;
    const char* text;
  };
  const Case cases[] = {
      {"add",
       [this] {
         model->startCreating();
         model->setNewFolderName(q("Home"));
         return model->commitNewFolder();
       },
       "create", "Failed to create folder"},
      {"rename", [this] { return model->rename(1, q("Office")); }, "rename", "Failed to rename"},
      {"delete", [this] { return model->remove(1); }, "delete", "Failed to delete folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    failing = {c.failing};
    reports.clear();
    auto outcome = async::testing::capture(c.run());
    sched.flush();
    // The task runs to its end although the server refused, with the failure going to the report
    // and the snack bar.
    ASSERT_TRUE(outcome->done);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (ErrorTags{{"folder.action", c.tag}}));
    EXPECT_EQ(snack(), q(c.text));
    EXPECT_FALSE(model->busy());
  }
  // The folder whose room could not be added stays, without the room.
  ASSERT_NE(button("folder:101"), nullptr);
  // 101 because one folder existed when the create case ran.
  EXPECT_FALSE(button("folder:101")->isChecked());
  EXPECT_NE(button("folder:1"), nullptr) << "its delete failed";
}

TEST_F(FolderPicker, AnAmpersandInAFolderNameIsShownNotAShortcut) {
  server = {folder(1, "R&D", {42})};
  wireFolders();
  start();
  // Qt shows "&&" in button text as one ampersand and takes a single one as a shortcut mark.
  // Doubling is per character, so "&&" becomes "&&&&".
  EXPECT_TRUE(button("folder:1")->text().startsWith(q("R&&D  ·  "))) << button("folder:1")->text().toStdString();
  EXPECT_EQ(escapeMnemonics(q("Tom & Jerry && co")), q("Tom && Jerry &&&& co"));
}

// Folder lists answered out of order: the list asked before a later change keeps no say, in
// the controller's folders nor in the facade's kept copy.
TEST_F(FolderPicker, AFolderListAskedEarlierAndAnsweredLastIsNotKept) {
  wireFolders();
  start();
  // Set after start(), so the first list was answered normally and `heldLists` holds just the
  // requests made from here on.
  holdLists = true;
  async::testing::capture(controller->createChatFolder("Work"));
  async::testing::capture(controller->createChatFolder("Home"));
  sched.flush();
  ASSERT_EQ(heldLists.size(), 2u);
  // The newer request is answered first with both folders; the older one then brings "Work" alone
  // and must not replace them.
  heldLists[1].complete(server);
  sched.flush();
  heldLists[0].complete(std::vector<ChatFolderView>{server.front()});
  sched.flush();
  EXPECT_EQ(namesOf(controller->customFolders()), (std::vector<std::string>{"Work", "Home"}));
  const int asked = lists;
  // With false the facade may answer from its kept copy, while true below makes it ask the server
  // again. That is why `lists` must not grow here.
  auto kept = async::testing::capture(facade->listChatFolders(false));
  sched.flush();
  ASSERT_TRUE(kept->value);
  EXPECT_EQ(namesOf(kept->value), (std::vector<std::string>{"Work", "Home"}));
  EXPECT_EQ(lists, asked) << "answered from the kept copy";

  // A change made while a list is out: that list is not kept either.
  auto before = async::testing::capture(facade->listChatFolders(true));
  sched.flush();
  // The rename happens while the third list is out, and asks for a fourth once it is done.
  async::testing::capture(controller->renameChatFolder(server.front().id, "Office"));
  sched.flush();
  ASSERT_EQ(heldLists.size(), 4u);
  heldLists[2].complete(std::vector<ChatFolderView>{});
  sched.flush();
  // The caller that asked still gets its answer, though the facade does not keep it.
  ASSERT_TRUE(before->value);
  EXPECT_FALSE(facade->hasFolderCache());
  heldLists[3].complete(server);
  sched.flush();
  // The name is still "Work" because the fake's rename does not change `server`; the point is that
  // the stale empty list did not win.
  EXPECT_EQ(namesOf(controller->customFolders()), (std::vector<std::string>{"Work", "Home"}));
}

TEST_F(FolderPicker, WithoutFolderOperationsTheListIsEmptyAndCreatingFails) {
  // wireFolders() is left out on purpose, so the facade has no folder calls when the controller
  // starts.
  start();
  EXPECT_NE(sheet->findChild<QWidget*>(q("emptyHint")), nullptr);
  EXPECT_EQ(button("done")->text(), q("Done"));
  model->startCreating();
  model->setNewFolderName(q("Work"));
  async::testing::capture(model->commitNewFolder());
  sched.flush();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (ErrorTags{{"folder.action", "create"}}));
  EXPECT_EQ(snack(), q("Failed to create folder"));
}

}  // namespace
}  // namespace kiv::messenger::testing
