#pragma once
// What scenes of the messenger's pages share: the demo user signed in on the scene's test
// server as the running runtime, and the application frame in a theme. Declared in this order,
// the frame (with its pages) goes before the runtime ends.
//
//   qv::shots::SceneRuntime signedIn(server, seed.demo);
//   if (!signedIn.ok()) return {};
//   qv::shots::SceneFrame shown(id);
//   shown.frame->setContent(page);
#include <functional>
#include <memory>
#include <optional>
#include <source_location>

#include "async/testing.h"
#include "frame/application_frame.h"
#include "i18n/string_table.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "screenshot_scene.h"
#include "settings/locale_controller.h"
#include "signed_in_auth.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "utils/memory_key_value_store.h"

namespace qv::shots {

class SceneRuntime {
 public:
  SceneRuntime(kiv::testserver::TestServer& server, const kiv::testserver::DemoSeed::Person& person)
      : runtime_(kiv::messenger::testing::serverRuntimeOptions(server.baseUrl(), std::nullopt)) {
    kiv::messenger::KivMessenger::setRuntimeForTesting(&runtime_);
    ok_ = signInOn(runtime_, server, person);
  }
  ~SceneRuntime() {
    kiv::messenger::KivMessenger::setRuntimeForTesting(nullptr);
    if (ok_) endRuntime(runtime_);
  }
  SceneRuntime(const SceneRuntime&) = delete;
  SceneRuntime& operator=(const SceneRuntime&) = delete;

  // Signed in; a scene without it pictures nothing.
  bool ok() const { return ok_; }
  kiv::messenger::MessengerRuntime& runtime() { return runtime_; }

 private:
  kiv::messenger::MessengerRuntime runtime_;
  bool ok_ = false;
};

// The application frame in the theme, not shown yet; with a language, the frame has a locale of
// its own in it, as a server that asked for the language leaves it.
struct SceneFrame {
  explicit SceneFrame(kiv::messenger::QuorvaleThemeId id, std::optional<kiv::messenger::UiLanguage> language = {})
      : themes(std::make_shared<kiv::messenger::MemoryKeyValueStore>()) {
    auto outcome = kiv::async::testing::capture(themes.setTheme(id));
    kiv::async::drain();
    if (language) {
      locale = std::make_unique<quorvale::LocaleController>(std::make_shared<kiv::messenger::MemoryKeyValueStore>());
      if (*language == kiv::messenger::UiLanguage::ru) locale->adoptFromServer(QStringLiteral("ru"));
    }
    frame = quorvale::createApplicationFrame({.themes = &themes, .locale = locale.get()});
  }

  // The page in the frame at this size, shown, once `loaded` holds (10 s at most).
  void show(QWidget* page, QSize size, const std::function<bool()>& loaded,
            std::source_location where = std::source_location::current()) {
    frame->setContent(page);
    frame->resize(size);
    frame->show();
    waitUntil("the page to load", loaded, where);
  }

  kiv::messenger::ThemeController themes;
  std::unique_ptr<quorvale::LocaleController> locale;
  std::unique_ptr<quorvale::ApplicationFrame> frame;
};

}  // namespace qv::shots
