// The runtime's own views against the demo account on an in-process test server: the
// notification settings screen in English and in Russian, and a message banner over the chat
// list raised by a real message from a contact.
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "async/testing.h"
#include "frame/application_frame.h"
#include "i18n/kiv_l10n.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/messenger_runtime.h"
#include "screenshot_scene.h"
#include "runtime_test_support.h"
#include "signed_in_auth.h"
#include "session/auth_token_provider.h"
#include "settings/kiv_messenger_settings.h"
#include "settings/notification_settings_screen.h"
#include "testserver/avatar_files.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "ui/glass_backdrop.h"
#include "ui/image_cache.h"
#include "ui/message_banner.h"
#include "ui/relative_time.h"
#include "ui/room_tile.h"
#include "ui/shared_components.h"
#include "utils/memory_key_value_store.h"
#include "widgets/ui_context.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;

// Each scene here starts a Demo, which owns the server and a runtime signed in to it, then builds
// widgets in an application frame, waits for their data and grabs the frame as an image. The frame
// is declared after the Demo, so it is destroyed first and its widgets go before the runtime they
// reach through raw pointers. SceneSource adapts that runtime to what the banner model asks for,
// with roomOf and previewOf turning a failed request into a plain answer. A Demo that does not
// start gives a null image, so start() has to succeed before the runtime is used.
struct Demo {
  kiv::testserver::TestServer server;
  kiv::testserver::DemoSeed seed;
  QTemporaryDir dir;
  std::unique_ptr<MessengerRuntime> runtime;

  // The destructor body runs before the members are destroyed, so the runtime is ended while the
  // server and the temporary directory still exist. The check covers a start() that stopped at
  // listen() and made no runtime.
  ~Demo() {
    if (runtime) qv::shots::endRuntime(*runtime);
  }

  // The order matters: the server listens first because the runtime options take its base URL, and
  // the demo data is seeded before its account signs in. False can mean that no runtime exists or
  // that one exists without a session, and the destructor handles both.
  bool start() {
    if (!server.listen()) return false;
    seed = server.seedDemo();
    MessengerRuntimeOptions options =
        kiv::messenger::testing::serverRuntimeOptions(server.baseUrl(), dir.path());
    runtime = std::make_unique<MessengerRuntime>(options);
    return qv::shots::signInOn(*runtime, server, seed.demo);
  }
};

// Fetches the whole room list and scans it for the id. An unknown id and a failed request both
// come back as nullopt, so a caller cannot tell them apart, and no exception leaves the coroutine.
QCoro::Task<std::optional<proto::RoomSummary>> roomOf(MessengerRuntime* rt, std::int64_t roomId) {
  try {
    auto listing = rt->rooms().list();
    KivMessengerRooms::RoomList rooms = co_await listing;
    for (const auto& r : *rooms)
      if (r.id == roomId) co_return r;
  } catch (...) {
  }
  co_return std::nullopt;
}

// A failed request reads as false, the same answer as a setting that turns the message preview
// off.
QCoro::Task<bool> previewOf(MessengerRuntime* rt) {
  try {
    auto reading = rt->notificationSettings().get();
    proto::NotificationSettings s = co_await reading;
    co_return s.showMessagePreview;
  } catch (...) {
  }
  co_return false;
}

// The banner source over the scene's own runtime (the program's is the process-wide one).
class SceneSource final : public MessageBannerSource {
 public:
  // The pointer is not owned: the runtime has to outlive this source and the subscriptions taken
  // through it.
  explicit SceneSource(MessengerRuntime* rt) : rt_(rt) {}
  kiv::async::Subscription events(std::function<void(const proto::MessengerEvent&)> l) override {
    return rt_->eventBus().events().listen(std::move(l));
  }
  kiv::async::Subscription sessionStates(std::function<void(MessengerSessionState)> l) override {
    // The stream hands out a const reference while the listener takes its state by value, so a
    // small lambda bridges the two. It holds its own copy of the listener, since the parameter is
    // gone once this method returns.
    return rt_->stateStream().listen([l](const MessengerSessionState& s) { l(s); });
  }
  // Without a session there is no user id to give, so the answer is nullopt rather than a made-up
  // id.
  std::optional<std::int64_t> selfMessengerUserId() override {
    auto s = rt_->sessionOrNull();
    return s ? std::optional(s->messengerUserId) : std::nullopt;
  }
  QCoro::Task<std::optional<proto::RoomSummary>> room(std::int64_t id) override { return roomOf(rt_, id); }
  QCoro::Task<bool> showPreview() override { return previewOf(rt_); }
  // Together with activeRoom() below, this describes an app in the foreground with no room open,
  // so the new message cannot belong to a room the user is already reading.
  bool isAppActive() override { return true; }
  std::optional<std::int64_t> activeRoom() override { return std::nullopt; }
  // The active room is fixed at nullopt, so there is no change to report; the listener is dropped
  // and an empty subscription returned.
  kiv::async::Subscription activeRoomChanges(std::function<void(std::optional<std::int64_t>)>) override { return {}; }

 private:
  MessengerRuntime* rt_;
};

// setTheme returns a task, so the loop is drained to let it run. Both callers do this before they
// create the frame, which is then built with the chosen theme.
void chooseTheme(ThemeController& themes, QuorvaleThemeId id) {
  auto outcome = kiv::async::testing::capture(themes.setTheme(id));
  kiv::async::drain();
}

QImage settingsIn(UiLanguage language, QuorvaleThemeId theme = QuorvaleThemeId::sunset) {
  Demo demo;
  if (!demo.start()) return {};
  ThemeController themes(std::make_shared<MemoryKeyValueStore>());
  chooseTheme(themes, theme);
  auto frame = quorvale::createApplicationFrame({.themes = &themes});
  MessengerRuntime* rt = demo.runtime.get();
  // The settings are passed as a getter, so the model asks the runtime for them when it needs
  // them. The report callback ignores errors.
  auto* model = new NotificationSettingsModel(
      {.settings = [rt]() -> KivMessengerSettings& { return rt->notificationSettings(); },
       .report = [](std::exception_ptr, const ErrorTags&) {}});
  auto* page = new QWidget;
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(20, 20, 20, 20);
  auto* panel = new GlassBackdrop(24);
  panel->setCornerRadius(20);
  auto* inner = new QVBoxLayout(panel);
  inner->setContentsMargins(4, 8, 4, 8);
  auto* screen = new NotificationSettingsScreen(model);
  inner->addWidget(screen);
  outer->addWidget(panel);
  frame->setContent(page);
  // The context is read once the screen sits inside the frame, only its strings are swapped, and
  // the result is set on the page, above the screen. Everything else in the context stays as the
  // frame gave it.
  UiContext context = UiContext::of(screen);
  context.kivStrings = KivL10n::forLanguage(language);
  UiContext::set(page, context);
  frame->resize(480, 760);
  frame->show();
  // The settings come from the server, so a grab made right after show() could catch the screen
  // before the answer arrives.
  qv::shots::waitUntil("the model to know its state", [&] { return model->known(); });
  return qv::shots::grab(*frame, {480, 760});
}

}  // namespace

QV_SCREENSHOT_SCENE(notificationSettingsEn, "runtime-notification-settings-en") {
  return settingsIn(UiLanguage::en);
}

QV_SCREENSHOT_SCENE(notificationSettingsRu, "runtime-notification-settings-ru") {
  return settingsIn(UiLanguage::ru);
}

QV_SCREENSHOT_SCENE(notificationSettingsWhite, "runtime-notification-settings-white") {
  return qv::shots::sideBySide({settingsIn(UiLanguage::en, QuorvaleThemeId::paper),
                                settingsIn(UiLanguage::ru, QuorvaleThemeId::paper)},
                               {QStringLiteral("White · English"), QStringLiteral("White · Русский")});
}

QV_SCREENSHOT_SCENE(messageBanner, "runtime-message-banner") {
  Demo demo;
  if (!demo.start()) return {};
  MessengerRuntime* rt = demo.runtime.get();
  ThemeController themes(std::make_shared<MemoryKeyValueStore>());
  chooseTheme(themes, QuorvaleThemeId::sunset);
  auto frame = quorvale::createApplicationFrame({.themes = &themes});

  auto* page = new QWidget;
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(20, 20, 20, 20);
  auto* panel = new GlassBackdrop(24);
  panel->setCornerRadius(20);
  // A panel of text: the reading tint keeps its rows readable over the wallpaper's bright parts.
  panel->setReadingTint(0.8);
  auto* inner = new QVBoxLayout(panel);
  inner->setContentsMargins(0, 12, 0, 12);
  auto* list = new RoomSummaryList(RelativeTimeTicker::shared(), avatarImageSource());
  auto listing = kiv::async::testing::capture(rt->rooms().list());
  // The error is read only once the task is done, because || stops at a failed wait. Past this
  // line the value can be dereferenced.
  if (!qv::shots::waitUntil("the rooms to load", [&] { return listing->done; }) || listing->error) return {};
  list->rooms().setRooms((*listing->value)->copied());
  inner->addWidget(list, 1);
  outer->addWidget(panel);
  frame->setContent(page);

  auto* banners = new MessageBannerModel(std::make_shared<SceneSource>(rt), [] { return true; },
                                         [](std::int64_t, std::optional<QString>) {}, nullptr,
                                         std::chrono::minutes(1), frame.get());
  auto* overlay = new MessageBannerOverlay(banners, frame->messageBannerHost());
  // Started before the message is sent below, so the model is already listening when the event
  // arrives.
  banners->start();
  frame->resize(520, 720);
  frame->show();
  qv::shots::settle(200);

  // A contact writes in the first group room the demo account shares with them.
  const auto& contact = demo.seed.contacts.front();
  // The last seeded room is the fallback; the loop below replaces it when a room with the wanted
  // name is in the list.
  std::int64_t roomId = demo.seed.rooms.back();
  for (const auto& r : **listing->value)
    if (r.name == std::string("Weekend hike")) roomId = r.id;
  kiv::testserver::OutgoingMessage out;
  out.roomId = roomId;
  out.body = "Are we still on for the design review at 3? I moved the slides to the shared folder.";
  out.clientTxnId = "shot-1";
  try {
    // The message is put straight into the server's model under the contact's id, so no second
    // client has to sign in. The demo runtime learns of it as it would of any incoming message.
    demo.server.model().sendMessage(contact.userId, out);
  } catch (...) {
    return {};
  }
  if (!qv::shots::waitUntil("a message banner", [&] { return banners->current().has_value(); })) return {};
  // The model has its current banner before the overlay has finished moving, so the position is
  // awaited as well; otherwise the picture could catch it halfway.
  qv::shots::waitUntil("the banner to slide into place", [&] { return overlay->y() == MessageBannerOverlay::kInset; });
  qv::shots::settle(400);
  return qv::shots::grab(*frame, {520, 720});
}
