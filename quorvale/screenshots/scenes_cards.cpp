// Meeting people through the messenger runtime against an in-process test server with the demo
// seed: the own card's editor, the new-chat screen offering an invitation, the own QR code and
// the nearby search with peers from a stand-in radio; both themes.
#include <QApplication>
#include <QLineEdit>

#include "async/testing.h"
#include "chats/create_chat_screens.h"
#include "meet/my_qr.h"
#include "meet/nearby.h"
#include "rooms/kiv_messenger_rooms.h"
#include "frame/application_frame.h"
#include "people/card_editor.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "scene_runtime.h"
#include "screenshot_scene.h"
#include "signed_in_auth.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "utils/memory_key_value_store.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;

// The page `make` builds, signed in as the demo user, in the theme; `ready` tells when to shoot.
QImage signedInPage(QuorvaleThemeId id, QSize size, const std::function<QWidget*()>& make,
                    const std::function<void(QWidget*)>& after, const std::function<bool(QWidget*)>& ready) {
  // The order of these locals matters, since they are destroyed in reverse: the frame with its
  // page goes first, then the themes it points to, then the signed-in runtime, and the server
  // last. A failed listen or sign-in returns a null image.
  kiv::testserver::TestServer server;
  if (!server.listen()) return {};
  const auto seed = server.seedDemo();
  qv::shots::SceneRuntime signedIn(server, seed.demo);
  if (!signedIn.ok()) return {};
  ThemeController themes(std::make_shared<MemoryKeyValueStore>());
  // Setting the theme is a task. It is started and the pending work drained before the frame is
  // made, so the frame starts in the requested theme.
  auto outcome = kiv::async::testing::capture(themes.setTheme(id));
  kiv::async::drain();
  auto frame = quorvale::createApplicationFrame({.themes = &themes});
  // Called only after sign-in, because the builders take their deps from the running messenger
  // runtime.
  QWidget* page = make();
  frame->setContent(page);
  frame->resize(size);
  frame->show();
  // Runs once the page is shown and before the wait, so it can start the very thing `ready` waits
  // for. It may be null, as for the QR page; `ready` is called without a check and must be given.
  if (after) after(page);
  qv::shots::waitUntil("the page to load", [&] { return ready(page); });
  qv::shots::settle(300);
  QImage shot = qv::shots::grab(*frame, size);
  return shot;
}

QImage editorIn(QuorvaleThemeId id) {
  return signedInPage(
      id, QSize(520, 900), [] { return new ContactCardEditorScreen(ContactCardEditorModel::runtimeDeps(nullptr)); },
      [](QWidget* page) {
        // The cast is unchecked: it is right only while the first lambda builds this same type.
        // The other scenes rely on the same pairing.
        auto& m = static_cast<ContactCardEditorScreen*>(page)->model();
        m.setGradient(QStringLiteral("#8A5FBF"), QStringLiteral("#1A1030"));
        m.setNameFontStyle(QStringLiteral("bold"));
      },
      [](QWidget* page) { return !static_cast<ContactCardEditorScreen*>(page)->model().isLoading(); });
}

QImage newChatIn(QuorvaleThemeId id) {
  return signedInPage(
      id, QSize(520, 720),
      [] {
        return new quorvale::CreateChatScreen(quorvale::CreateChatModel::Kind::newChat,
                                              quorvale::CreateChatModel::runtimeDeps(kiv::async::Scheduler::real()),
                                              std::make_shared<quorvale::QuorvaleL10nEn>());
      },
      [](QWidget* page) {
        // The field is found by its object name, so that name must stay in step with the screen.
        // The text is set on the page already shown, and the shot then waits until the model
        // offers an invitation for this address.
        page->findChild<QLineEdit*>(QStringLiteral("findUserSearch"))->setText(QStringLiteral("alex@example.org"));
      },
      [](QWidget* page) { return static_cast<quorvale::CreateChatScreen*>(page)->model().offersInvitation(); });
}

QImage myQrIn(QuorvaleThemeId id) {
  return signedInPage(
      id, QSize(520, 640),
      [] { return new quorvale::MyQrScreen(quorvale::MyQrModel::runtimeDeps(), std::make_shared<quorvale::QuorvaleL10nEn>()); },
      nullptr, [](QWidget* page) { return !static_cast<quorvale::MyQrScreen*>(page)->model().isLoading(); });
}

// A radio that hears the given ids at once, strongest first.
class ShotScanner final : public quorvale::BleScanner {
 public:
  explicit ShotScanner(std::vector<std::pair<std::int64_t, int>> heard) : heard_(std::move(heard)) {}
  QCoro::Task<bool> isSupported() override { co_return true; }
  // The results are delivered once, inside this call, so the handler has to be set before the scan
  // starts; without one they are dropped. The scan's arguments are ignored.
  QCoro::Task<> startScan(QString, bool) override {
    std::vector<quorvale::BleScanResult> results;
    for (const auto& [id, rssi] : heard_) {
      // The id travels encoded in a payload under the company id, so the discovery has to decode
      // it just as it would an advertisement from a real radio.
      results.push_back({{{quorvale::kProximityCompanyId, quorvale::ProximityPayload{id}.encode()}}, rssi});
    }
    if (handler_) handler_(results);
    co_return;
  }
  QCoro::Task<> stopScan() override { co_return; }
  void setResultHandler(std::function<void(const std::vector<quorvale::BleScanResult>&)> h) override {
    handler_ = std::move(h);
  }

 private:
  std::vector<std::pair<std::int64_t, int>> heard_;
  std::function<void(const std::vector<quorvale::BleScanResult>&)> handler_;
};

// Reports support and completes each request at once without sending anything, so the discovery
// can run on a machine with no Bluetooth.
class ShotAdvertiser final : public quorvale::BleAdvertiser {
 public:
  QCoro::Task<bool> isSupported() override { co_return true; }
  QCoro::Task<> startAdvertising(QString, std::uint16_t, QByteArray) override { co_return; }
  QCoro::Task<> stopAdvertising() override { co_return; }
};

QImage nearbyIn(QuorvaleThemeId id) {
  return signedInPage(
      id, QSize(520, 720),
      [] {
        // Two known contacts and a stranger in range.
        auto contacts = kiv::async::testing::capture(KivMessenger::runtime().rooms().listKnownContacts());
        // The ids must be known before the page is built, since the scanner's list is fixed from
        // them. The wait can happen here because `make` runs with the runtime already signed in.
        qv::shots::waitUntil("the contacts to load", [&] { return contacts->done; });
        std::vector<std::pair<std::int64_t, int>> heard;
        if (contacts->value) {
          // The signal drops by 13 for each contact: -48, then -61. The stranger is added at -81,
          // which keeps the list strongest first. Two contacts are needed to reach the three peers
          // the shot waits for.
          int rssi = -48;
          for (const auto& person : *contacts->value) {
            if (heard.size() == 2) break;
            heard.emplace_back(person.messengerUserId, rssi);
            rssi -= 13;
          }
        }
        heard.emplace_back(4242, -81);
        auto deps = quorvale::NearbyModel::runtimeDeps();
        // `heard` is captured by value because the model may call this after the builder has
        // returned and its locals are gone.
        deps.makeDiscovery = [heard] {
          return std::make_unique<quorvale::BleProximityDiscovery>(std::make_shared<ShotScanner>(heard),
                                                                   std::make_shared<ShotAdvertiser>(),
                                                                   kiv::async::Scheduler::real());
        };
        return new quorvale::NearbyScreen(deps, std::make_shared<quorvale::QuorvaleL10nEn>());
      },
      [](QWidget* page) { static_cast<quorvale::NearbyScreen*>(page)->model().toggleSearch(); },
      [](QWidget* page) {
        // Finding three peers is not enough, as names can arrive later than the peers do. The shot
        // also waits until the first peer's name is no longer the "User #" form with its id. The
        // stranger's name is not waited for.
        auto& m = static_cast<quorvale::NearbyScreen*>(page)->model();
        return m.isSearching() && m.peers().size() == 3 && m.shownName(m.peers().front().messengerUserId) !=
                                                                  QStringLiteral("User #%1").arg(m.peers().front().messengerUserId);
      });
}

}  // namespace

// Each theme is a separate run of `signedInPage` with its own server, runtime and frame, so
// nothing one picture changes can show in the other. The same holds for the scenes below.
QV_SCREENSHOT_SCENE(myQr, "my_qr") {
  return qv::shots::inBothThemes([](QuorvaleThemeId id) { return myQrIn(id); });
}

QV_SCREENSHOT_SCENE(nearby, "nearby") {
  return qv::shots::inBothThemes([](QuorvaleThemeId id) { return nearbyIn(id); });
}

QV_SCREENSHOT_SCENE(cardEditor, "card_editor") {
  return qv::shots::inBothThemes([](QuorvaleThemeId id) { return editorIn(id); });
}

QV_SCREENSHOT_SCENE(newChatInvite, "new_chat_invite") {
  return qv::shots::inBothThemes([](QuorvaleThemeId id) { return newChatIn(id); });
}
