// The sticker packs page of the demo account (a pack of faces and an empty one) and the insert
// picker's Stickers tab over the same packs, each in a dark and a light theme.
#include <QTabWidget>
#include <QVBoxLayout>

#include "async/testing.h"
#include "client/client.h"
#include "composer/insert_picker.h"
#include "frame/application_frame.h"
#include "scene_server.h"
#include "screenshot_scene.h"
#include "stickers/sticker_packs_screen.h"
#include "stickers/sticker_picker_panel.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "utils/memory_key_value_store.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;
using namespace std::chrono_literals;
using qv::shots::wait;

// Shows stickers through a bare client instead of a messenger runtime. StickerDemo owns the server
// and the signed-in client, and sources() wraps the client's calls in functions that both the
// packs page and the insert picker load through. Each scene starts one demo, draws its view once
// per theme and joins the two images side by side. If the demo does not start, the scene returns a
// null image.
struct StickerDemo {
  kiv::testserver::TestServer server;
  std::shared_ptr<kiv::rpc::Client> client;

  // Fills client through the last argument of signInClient. Call sources() only after this has
  // returned true, because it copies the client pointer as it is at that moment.
  bool start() {
    if (!server.listen()) return false;
    auto seed = server.seedDemo();
    if (!qv::shots::signInClient(server, seed.demo, client)) return false;
    return true;
  }
  // The client's own calls, without a runtime session around them.
  static QCoro::Task<std::vector<proto::StickerPackView>> list(std::shared_ptr<kiv::rpc::Client> c) {
    auto listing = c->sticker.listMyPacks();
    auto packs = co_await std::move(listing);
    co_return packs;
  }
  // Both parameters are taken by value, so the coroutine keeps the client alive and owns the URL
  // while it is suspended; a reference to the caller's string could dangle by then.
  static QCoro::Task<proto::AttachmentBytes> full(std::shared_ptr<kiv::rpc::Client> c, std::string url) {
    auto call = c->messenger.downloadAttachment(url);
    auto bytes = co_await std::move(call);
    co_return bytes;
  }
  StickerPanelSources sources() const {
    // The lambdas capture this copy of the shared pointer and not the demo itself, so the sources
    // do not depend on the StickerDemo object.
    auto c = client;
    StickerPanelSources s;
    s.loadPacks = [c] { return list(c); };
    s.downloadFullSize = [c](std::string url) { return full(c, std::move(url)); };
    // The two optional numbers are ignored: a thumbnail is the same download as the full-size
    // file.
    s.downloadThumbnail = [c](std::string url, std::optional<std::int64_t>, std::optional<std::int64_t>) {
      return full(c, std::move(url));
    };
    return s;
  }
};

// The frame gets a plain pointer to this controller, so callers keep the returned object in a
// local declared before the frame.
std::unique_ptr<ThemeController> themed(QuorvaleThemeId id) {
  auto themes = std::make_unique<ThemeController>(std::make_shared<MemoryKeyValueStore>());
  auto outcome = kiv::async::testing::capture(themes->setTheme(id));
  kiv::async::drain();
  return themes;
}

QImage packsIn(StickerDemo& demo, QuorvaleThemeId id) {
  auto themes = themed(id);
  auto frame = quorvale::createApplicationFrame({.themes = themes.get()});
  const auto sources = demo.sources();
  StickerPacksServices services;
  services.facade = std::make_shared<KivMessengerStickers>();
  // Just the pack listing is replaced on the facade; the image downloads go in separately through
  // the services.
  services.facade->listMyPacks = sources.loadPacks;
  services.downloadThumbnail = sources.downloadThumbnail;
  services.downloadFullSize = sources.downloadFullSize;
  auto* page = new StickerPacksScreen(services);
  frame->setContent(page);
  const QSize size(520, 620);
  frame->resize(size);
  frame->show();
  qv::shots::waitUntil("the sticker packs to load", [&] { return page->model().load() == StickerPacksModel::Load::ready; });
  // The ready state speaks for the pack list. The images are downloads of their own, so they get
  // some extra time to arrive and be painted.
  qv::shots::settle(800);
  return qv::shots::grab(*frame, size);
}

QImage pickerIn(StickerDemo& demo, QuorvaleThemeId id) {
  auto themes = themed(id);
  auto frame = quorvale::createApplicationFrame({.themes = themes.get()});
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  frame->setContent(page);
  QWidget* body = makeInsertPickerBody(stickerPanelFactory(), demo.sources(), true, true, [](ComposerInsertion) {}, page);
  column->addWidget(body);
  // Tab indexes start at 0, so 1 selects the second tab. The cast guards against a body that is
  // not a tab widget.
  if (auto* tabs = qobject_cast<QTabWidget*>(body)) tabs->setCurrentIndex(1);
  const QSize size(440, 520);
  frame->resize(size);
  frame->show();
  // The panel is looked up once. If it is not found, the condition below stays false instead of
  // dereferencing null.
  auto* panel = body->findChild<StickerPickerPanel*>();
  qv::shots::waitUntil("the sticker picker to load", [&] { return panel && panel->state() == StickerPickerPanel::State::ready; });
  qv::shots::settle(800);
  return qv::shots::grab(*frame, size);
}

}  // namespace

QV_SCREENSHOT_SCENE(stickerPacks, "sticker_packs") {
  StickerDemo demo;
  if (!demo.start()) return {};
  auto dark = packsIn(demo, QuorvaleThemeId::sunset);
  auto light = packsIn(demo, QuorvaleThemeId::paper);
  return qv::shots::sideBySide({dark, light}, {QStringLiteral("sunset"), QStringLiteral("paper")});
}

QV_SCREENSHOT_SCENE(stickerPicker, "sticker_picker") {
  StickerDemo demo;
  if (!demo.start()) return {};
  auto dark = pickerIn(demo, QuorvaleThemeId::sunset);
  auto light = pickerIn(demo, QuorvaleThemeId::paper);
  return qv::shots::sideBySide({dark, light}, {QStringLiteral("sunset"), QStringLiteral("paper")});
}
