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
    EXPECT_TRUE(runUntil([this] {
      const auto& state = *screen->model().controller().state();
      return state.kind() == kiv::messenger::ChatsListState::Kind::ready &&
             !static_cast<const kiv::messenger::ChatsListReady&>(state).fromCache;
    }, 120s));
    return *screen;
  }

  int calls(const std::string& method) {
    int n = 0;
    for (const auto& r : server.http().requests()) n += r.rpcMethod() == method;
    return n;
  }

  std::optional<int> firstRowOf(ChatItemKind kind) {
    auto& rows = screen->list().rows();
    for (int i = 0; i < rows.rowCount(); ++i) {
      if (rows.index(i).data(kItemKindRole).toInt() == static_cast<int>(kind)) return i;
    }
    return std::nullopt;
  }

  kiv::testserver::TestServer server{serverOptions()};
  kiv::testserver::DemoSeed seed;
  QTemporaryDir dir;
  std::unique_ptr<kiv::messenger::MessengerRuntime> runtime;
  std::unique_ptr<ChatsScreen> screen;
  std::vector<std::int64_t> opened;
};

TEST_F(LargeAccount, ClickingAFolderRowThatReshapesTheListOpensTheFolder) {
  auto& s = makeScreen(true);
  s.show();
  auto& list = s.list();
  const int before = list.rows().rowCount();
  const auto row = firstRowOf(ChatItemKind::folder);
  ASSERT_TRUE(row);
  const QString folderName = list.rows().index(*row).data(Qt::DisplayRole).toString();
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
  QApplication::sendEvent(list.viewport(), &release);
  ASSERT_TRUE(s.model().folderKey().has_value()) << folderName.toStdString();
  EXPECT_EQ(resets, 1);
  EXPECT_NE(list.rows().rowCount(), before);
  EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace quorvale
