// The room sheets with the demo account's rooms from an in-process test server, reached through
// a signed-in messenger runtime: the room action sheet, the folder picker with two folders and
// the room picker in multiple mode with a search.
#include <QLineEdit>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "async/testing.h"
#include "chatlist/chat_folder_picker.h"
#include "chatlist/chats_list_controller.h"
#include "chatlist/room_action_sheet.h"
#include "chatlist/room_picker.h"
#include "frame/application_frame.h"
#include "i18n/kiv_l10n.h"
#include "runtime/messenger_runtime.h"
#include "screenshot_scene.h"
#include "runtime_test_support.h"
#include "signed_in_auth.h"
#include "session/auth_token_provider.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "ui/glass_backdrop.h"
#include "ui/relative_time.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "utils/memory_key_value_store.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;

// The demo account signed in, its chat list loaded, two custom folders.
struct Demo {
  // Members are destroyed in reverse order, so the controller goes first, then the runtime, and
  // the server last. Moving the server below the runtime would take it away while the runtime
  // still exists.
  kiv::testserver::TestServer server;
  kiv::testserver::DemoSeed seed;
  QTemporaryDir dir;
  std::unique_ptr<MessengerRuntime> runtime;
  std::unique_ptr<ChatsListController> list;

  // Either pointer is null when start() returned early, hence the checks. The controller is
  // disposed of while the runtime is still running, because its subscriptions were made through
  // that runtime.
  ~Demo() {
    if (list) list->dispose();
    if (runtime) qv::shots::endRuntime(*runtime);
  }

  // Everything is seeded before the runtime signs in, so the list's load from the server already
  // covers the extra groups and both folders. Returns false when the server cannot listen, the
  // sign-in fails or the wait for the list does not succeed; the scenes then return a null image.
  bool start() {
    if (!server.listen()) return false;
    seed = server.seedDemo();
    auto& model = server.model();
    // Two more groups, so a search for "team" keeps several rooms.
    std::vector<kiv::testserver::UserId> people;
    for (const auto& c : seed.contacts) people.push_back(c.userId);
    // Appending the new groups to seed.rooms makes the folder loop below file them under Work as
    // well.
    seed.rooms.push_back(model.addGroupRoom(seed.demo.userId, "Design team", people));
    seed.rooms.push_back(model.addGroupRoom(seed.demo.userId, "Team lunch", people));
    const auto work = model.createChatFolder(seed.demo.userId, "Work");
    const auto family = model.createChatFolder(seed.demo.userId, "Family");
    // Work holds each seeded room and Family just the first one, so that room sits in both folders
    // and the others in one.
    for (auto room : seed.rooms) model.setRoomInChatFolder(seed.demo.userId, work.id, room, true);
    if (!seed.rooms.empty()) model.setRoomInChatFolder(seed.demo.userId, family.id, seed.rooms.front(), true);

    MessengerRuntimeOptions options =
        kiv::messenger::testing::serverRuntimeOptions(server.baseUrl(), dir.path());
    runtime = std::make_unique<MessengerRuntime>(options);
    if (!qv::shots::signInOn(*runtime, server, seed.demo)) return false;

    // The two listener functions below copy this raw pointer and do not own the runtime, so the
    // controller must not be used once the runtime is gone.
    MessengerRuntime* rt = runtime.get();
    list = std::make_unique<ChatsListController>(
        [rt](std::function<void(const proto::MessengerEvent&)> fn) { return rt->eventBus().events().listen(fn); },
        rt->rooms(), [rt](std::function<void(const MessengerSessionState&)> fn) {
          return rt->stateStream().listen([fn](const MessengerSessionState& s) { fn(s); });
        });
    list->init();
    // Three things must hold: the state is ready, it came from the server and not from the cache,
    // and the custom folders have arrived. The kind is tested first because the cast to
    // ChatsListReady is valid only for that kind.
    return qv::shots::waitUntil(
        "the chat list and its folders from the server",
        [&] {
          const auto& s = list->state();
          return s->kind() == ChatsListState::Kind::ready &&
                 !static_cast<const ChatsListReady&>(*s).fromCache && list->customFolders().has_value();
        });
  }

  // Returns a copy, so scenes can keep it while the controller's state moves on; a state with no
  // room list gives an empty vector. It dereferences list, so call it only after start() has
  // succeeded.
  std::vector<proto::RoomSummary> rooms() const {
    const auto& r = list->state()->rooms();
    return r ? r->copied() : std::vector<proto::RoomSummary>{};
  }
};

// The themed frame with a sheet the program's own function opens over it.
QImage sheetOver(QSize size, const std::function<void(QWidget* context)>& open) {
  // The theme controller is declared before the frame that points to it, so it outlives the frame.
  ThemeController themes(std::make_shared<MemoryKeyValueStore>());
  auto outcome = kiv::async::testing::capture(themes.setTheme(QuorvaleThemeId::sunset));
  // Runs the queued work of setTheme before the frame is built, so the frame starts out in the
  // chosen theme.
  kiv::async::drain();
  auto frame = quorvale::createApplicationFrame({.themes = &themes});
  auto* page = new QWidget;
  frame->setContent(page);
  // The page is passed as the context only when shootModal calls back, by which time it is already
  // inside the frame.
  return qv::shots::shootModal(*frame, size, [&] { open(page); });
}

const QSize kChatListSize(460, 720);

}  // namespace

QV_SCREENSHOT_SCENE(roomActions, "room-actions") {
  Demo demo;
  if (!demo.start()) return {};
  auto rooms = demo.rooms();
  if (rooms.empty()) return {};
  auto room = rooms.front();
  // As the chat list adds it: the row leads with its icon like the sheet's own rows.
  std::vector<RoomActionExtra> extras = {{QStringLiteral("Add to folder"), Icon::folder, [] {}}};
  // The lambda refers to demo and room by reference. That holds because sheetOver finishes the
  // picture and drops its frame before it returns, while both locals live on to the end of the
  // scene.
  return sheetOver(kChatListSize, [&](QWidget* context) {
    showRoomActionSheet(context, *demo.list, extras, room, [](std::exception_ptr, const ErrorTags&) {});
  });
}

QV_SCREENSHOT_SCENE(folderPicker, "folder-picker") {
  Demo demo;
  if (!demo.start()) return {};
  auto rooms = demo.rooms();
  if (rooms.empty()) return {};
  // rooms.front() follows the controller's order, which need not be the order of seed.rooms, so
  // this room may be in Work alone or in both folders.
  return sheetOver(kChatListSize, [&](QWidget* context) {
    showChatFolderPicker(context, *demo.list, rooms.front(), [](std::exception_ptr, const ErrorTags&) {});
  });
}

QV_SCREENSHOT_SCENE(roomPicker, "room-picker") {
  Demo demo;
  if (!demo.start()) return {};
  auto rooms = demo.rooms();
  RoomPickerOptions options;
  // The rooms are copied into the loader and the reply is completed before anyone awaits it, so
  // the load needs no server call. The inner coroutine takes the reply as a parameter, not as a
  // capture: parameters are kept in the coroutine's frame, while captures would die with the
  // temporary lambda.
  options.loader = [rooms]() -> QCoro::Task<std::vector<proto::RoomSummary>> {
    kiv::async::Completion<std::vector<proto::RoomSummary>> reply;
    reply.complete(rooms);
    return [](kiv::async::Completion<std::vector<proto::RoomSummary>> r)
               -> QCoro::Task<std::vector<proto::RoomSummary>> {
      auto value = co_await r;
      co_return value;
    }(reply);
  };
  options.title = QStringLiteral("Forward to…");
  options.searchHint = QStringLiteral("Search chats");
  options.emptyText = QStringLiteral("No chats");
  options.errorText = QStringLiteral("Could not load chats");
  options.multiple = true;
  // With the two rooms chosen below the label reads "Forward (2)".
  options.confirmLabel = [](int n) { return QStringLiteral("Forward (%1)").arg(n); };
  RoomPickerModel model(options);
  // Lets queued work finish before the sheet opens. The callback below reads the model's rooms
  // straight away, without waiting for a load.
  kiv::async::drain();
  return sheetOver(kChatListSize, [&](QWidget* context) {
    // The sheet works on a model owned by the scene, which is declared first and so outlives the
    // sheet.
    auto* sheet = new RoomPickerSheet(model, RelativeTimeTicker::shared(), context);
    // A search that keeps most rooms, and two of them chosen.
    sheet->findChild<QLineEdit*>(QStringLiteral("search"))->setText(QStringLiteral(" Team "));
    // Read after the search text is set, so the choice is made from the filtered rooms. The loop
    // bound copes with fewer than two matches: one match toggles one room, none toggles nothing.
    auto visible = model.visibleRooms();
    for (std::size_t i = 0; i < visible.size() && i < 2; ++i) model.toggle(visible[i]);
    showKivModalSheet(context, sheet);
  });
}
