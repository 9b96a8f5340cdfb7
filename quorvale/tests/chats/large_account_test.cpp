// The chat list of an account with more rooms than one walk of the room list reads (the demo
// account plus 10,050 group chats), against the test server through a signed-in runtime.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QMouseEvent>

#include "async/testing.h"
#include "chats/chats_widgets.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "session_test_support.h"
#include "testserver/test_server.h"

namespace quorvale {
namespace {

using namespace std::chrono_literals;
using kiv::async::testing::capture;
using kiv::async::testing::runUntil;

// Puts the chat list screen on an account of more than 10,000 rooms and checks a folder click that
// rebuilds the list, live updates to one room, and a search that has to load the remaining rooms.
// The server is seeded before the runtime signs in, and makeScreen waits until the server's own
// list has replaced any cached one. Tests then read the controller's state and count method names
// in the server's request log. The runtime is installed globally, so teardown drops the screen
// first, then the global pointer, and then disposes the runtime.
constexpr int kExtraRooms = 10'050;

class LargeAccount : public ::testing::Test {
 protected:
  static kiv::testserver::TestServerOptions serverOptions() {
    kiv::testserver::TestServerOptions o;
    o.model.passwordIterations = 1000;
    return o;
  }

  void SetUp() override {
    ASSERT_TRUE(server.listen());
    seed = server.seedDemo();
    server.seedSupportInbox(seed);
    peer = seed.contacts.at(0).userId;
    // Created before the many rooms, so the message test can show that new activity, not creation,
    // moves it to the front.
    talk = server.model().addGroupRoom(seed.demo.userId, "Busy talk", {peer});
    server.model().addManyGroupRooms(seed.demo.userId, kExtraRooms);
    runtime = std::make_unique<kiv::messenger::MessengerRuntime>(
        kiv::messenger::testing::serverRuntimeOptions(server.baseUrl(), dir.path()));
    auto auth = std::make_shared<kiv::messenger::testing::FakeAuthProvider>();
    auth->context = server.model().signIn(seed.demo.email, seed.demo.password,
                                          kiv::proto::DevicePlatform::desktop, "box", "1.0");
    auto init = capture(runtime->init(auth, nullptr, kiv::messenger::KivMessengerLocale(), {}));
    ASSERT_TRUE(runUntil([&] { return init->done; }, 30s));
    ASSERT_FALSE(init->error);
    kiv::messenger::KivMessenger::setRuntimeForTesting(runtime.get());
  }

  void TearDown() override {
    screen.reset();
    kiv::messenger::KivMessenger::setRuntimeForTesting(nullptr);
    // An assertion that fails in SetUp skips the test body but still ends up here, perhaps before
    // the runtime was made.
    if (runtime) {
      auto closing = capture(runtime->dispose());
      runUntil([&] { return closing->done; }, 20s);
    }
  }

  // The screen once the server's list is in.
  ChatsScreen& makeScreen(bool inWorkspace) {
    screen = std::make_unique<ChatsScreen>(ChatsScreenServices::fromRuntime(*runtime),
                                           std::make_shared<QuorvaleL10nEn>());
    screen->setInWorkspace(inWorkspace);
    screen->setOnOpenChat([this](std::int64_t id) { opened.push_back(id); });
    screen->resize(1400, 960);
    // A list from the cache is ready too, so fromCache has to be checked as well; the cast is
    // valid because the kind is tested first. EXPECT is used since a function that returns a value
    // cannot contain ASSERT.
    EXPECT_TRUE(runUntil([this] {
      const auto& state = *screen->model().controller().state();
      return state.kind() == kiv::messenger::ChatsListState::Kind::ready &&
             !static_cast<const kiv::messenger::ChatsListReady&>(state).fromCache;
    }, 120s));
    return *screen;
  }

  // Counts since the server started, so a test takes a reading first and compares against it
  // later.
  int calls(const std::string& method) {
    int n = 0;
    for (const auto& r : server.http().requests()) n += r.rpcMethod() == method;
    return n;
  }

  // Points into the current state, which an update may replace, so look the room up again after a
  // wait instead of keeping the pointer.
  const RoomSummary* roomOf(std::int64_t id) {
    for (const auto& r : *screen->model().controller().state()->rooms()) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }

  std::optional<int> firstRowOf(ChatItemKind kind) {
    auto& rows = screen->list().rows();
    for (int i = 0; i < rows.rowCount(); ++i) {
      if (rows.index(i).data(kItemKindRole).toInt() == static_cast<int>(kind)) return i;
    }
    return std::nullopt;
  }

  // Members are destroyed in reverse order: the runtime goes before its directory and the server
  // it talks to.
  kiv::testserver::TestServer server{serverOptions()};
  kiv::testserver::DemoSeed seed;
  QTemporaryDir dir;
  std::unique_ptr<kiv::messenger::MessengerRuntime> runtime;
  std::unique_ptr<ChatsScreen> screen;
  std::vector<std::int64_t> opened;
  kiv::testserver::UserId peer = 0;
  std::int64_t talk = 0;
};

TEST_F(LargeAccount, ClickingAFolderRowThatReshapesTheListOpensTheFolder) {
  auto& s = makeScreen(true);
  s.show();
  auto& list = s.list();
  const int before = list.rows().rowCount();
  const auto row = firstRowOf(ChatItemKind::folder);
  ASSERT_TRUE(row);
  const QString folderName = list.rows().index(*row).data(Qt::DisplayRole).toString();
  // Scrolled into view first, since the click position below comes from the row's on-screen
  // rectangle.
  list.scrollTo(list.rows().index(*row));
  // The wide window opens the folder in place: the list is rebuilt inside the click, under
  // the slot that handles it.
  int resets = 0;
  QObject::connect(&list.rows(), &QAbstractItemModel::modelReset, [&resets] { ++resets; });
  const QPointF at = list.visualRect(list.rows().index(*row)).center();
  QMouseEvent press(QEvent::MouseButtonPress, at, list.viewport()->mapToGlobal(at), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(list.viewport(), &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, list.viewport()->mapToGlobal(at),
                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  // sendEvent returns after the event is handled, so the rebuild happens within the click and the
  // folder key can be read straight after.
  QApplication::sendEvent(list.viewport(), &release);
  ASSERT_TRUE(s.model().folderKey().has_value()) << folderName.toStdString();
  EXPECT_EQ(resets, 1);
  EXPECT_NE(list.rows().rowCount(), before);
  EXPECT_TRUE(opened.empty());
}

// One walk of the list per session: messages and read marks change their room in place.
TEST_F(LargeAccount, MessagesAndReadMarksChangeTheirRoomWithoutWalkingTheList) {
  auto& s = makeScreen(true);
  const int walked = calls("listRoomsPage");
  ASSERT_GE(walked, 50);
  kiv::proto::MessengerMessage last;
  for (int i = 0; i < 50; ++i) {
    last = server.model().sendMessage(
        peer, {.roomId = talk, .body = "news " + std::to_string(i), .clientTxnId = "n" + std::to_string(i)});
  }
  ASSERT_TRUE(runUntil([&] {
    const RoomSummary* room = roomOf(talk);
    return room && room->lastMessagePreview == "news 49";
  }, 30s));
  EXPECT_EQ(roomOf(talk)->unreadCount, 50);
  EXPECT_EQ(s.model().controller().state()->rooms()->front().id, talk) << "newest activity first";
  // last is the 50th message, so a mark at its event id covers all of them and the count falls
  // from 50 to 0.
  server.model().markRead(seed.demo.userId, talk, last.matrixEventId, std::nullopt);
  ASSERT_TRUE(runUntil([&] { return roomOf(talk)->unreadCount == 0; }, 30s));
  // Equal to the reading taken before the messages, so none of the updates caused another page to
  // be read.
  EXPECT_EQ(calls("listRoomsPage"), walked);
  EXPECT_EQ(calls("listRooms"), 0);
  EXPECT_EQ(calls("getRoom"), 0);
}

// The rooms past the first walk's page cap come in when a search needs them.
TEST_F(LargeAccount, ASearchReachesTheOldestRoom) {
  auto& s = makeScreen(true);
  EXPECT_LT(s.model().controller().state()->rooms()->size(), std::size_t{kExtraRooms});
  s.model().openSearch();
  s.model().editQuery(QStringLiteral("Room 1"));
  const auto found = [&] {
    for (const auto& item : s.model().items()) {
      const auto* room = std::get_if<std::shared_ptr<const RoomSummary>>(&item);
      // A name such as Room 10 would also match the query, so the whole name is compared.
      if (room && (*room)->name == "Room 1") return true;
    }
    return false;
  };
  ASSERT_TRUE(runUntil(found, 60s));
  EXPECT_FALSE(s.model().controller().hasMoreRooms());
  // The demo account's own rooms and the busy one come on top of the 10,050, so a complete list is
  // larger than that number.
  EXPECT_GT(s.model().controller().state()->rooms()->size(), std::size_t{kExtraRooms});
}

}  // namespace
}  // namespace quorvale
