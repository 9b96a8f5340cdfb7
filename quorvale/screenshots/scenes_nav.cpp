// The home screen in each navigation style, pictured after a section change: the bar, the side
// rail or the section menu in place, and the section's foot (the composer of an open chat,
// "Talk to agent", the last monitors) clear of the bar.
#include "async/testing.h"
#include "chat/chat_screen.h"
#include "crm/crm_screen.h"
#include "crm/crm_views.h"
#include "home/glass_app_shell.h"
#include "home/glass_nav.h"
#include "home/home_screen.h"
#include "pulse/pulse_screen.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "scene_runtime.h"
#include "screenshot_scene.h"
#include "testserver/crm_demo_seed.h"
#include "testserver/pulse_model.h"
#include "testserver/test_server.h"
#include "utils/memory_key_value_store.h"
#include "workspace/chat_workspace_controller.h"
#include "workspace/chats_desktop.h"
#include "workspace/layout_preferences.h"

namespace {

using namespace kiv::messenger;

struct NavShot {
  NavStyle style;
  QSize size;
  int from;  // the section shown first
  int to;    // the section changed to, then pictured
};

QImage navIn(QuorvaleThemeId id, NavShot shot) {
  installCrmViews();
  kiv::testserver::TestServer server;
  if (!server.listen()) return {};
  const auto seed = server.seedDemo();
  kiv::testserver::seedCrmDemo(server.model(), seed);
  server.model().setCrmAccess(seed.demo.userId, true, std::vector<std::string>{"crm_manager"});
  for (int i = 0; i < 16; ++i) {
    server.model().pulse().createMonitor(seed.demo.userId, "Service probe " + std::to_string(i + 1), std::nullopt,
                                         300, 60);
  }
  qv::shots::SceneRuntime signedIn(server, seed.demo);
  if (!signedIn.ok()) return {};
  MessengerRuntime& runtime = signedIn.runtime();
  NavStyleController styles(std::make_shared<MemoryKeyValueStore>());
  auto styled = kiv::async::testing::capture(styles.setStyle(shot.style));
  SidebarWidthController widths(std::make_shared<MemoryKeyValueStore>());
  qv::shots::SceneFrame shown(id);

  GlassChatsDesktop* desktop = nullptr;
  quorvale::HomeSections sections;
  sections.chats = [&] {
    desktop = new GlassChatsDesktop(quorvale::chatsSectionOptions(std::make_shared<quorvale::QuorvaleL10nEn>()),
                                    &widths);
    return desktop;
  };
  sections.monitoring = [](QWidget* kebab, QWidget* docked) -> QWidget* { return new PulseScreen(kebab, docked); };
  sections.crm = [](QWidget* kebab) { return KivMessenger::crmView(kebab); };
  quorvale::HomeSession home;
  home.current = [rt = &runtime] { return rt->sessionOrNull(); };
  auto* shell = new quorvale::GlassAppShell(sections, home, &styles);
  shown.frame->setContent(shell);
  shown.frame->resize(shot.size);
  shown.frame->show();
  shell->select(shot.from);
  qv::shots::settle(200);
  if (desktop && !seed.rooms.empty()) desktop->controller()->open(seed.rooms.front());
  // The change a user makes: a tab of the bar or rail, or the section menu.
  quorvale::GlassNavScaffold* scaffold = shell->scaffold();
  quorvale::GlassNavTabs* bar = scaffold->mode() == GlassNavMode::bottomNav  ? scaffold->bottomNav()
                                : scaffold->mode() == GlassNavMode::sideRail ? scaffold->sideRail()
                                                                             : nullptr;
  if (QToolButton* tab = bar ? bar->tabFor(shot.to) : nullptr) {
    tab->click();
  } else {
    shell->select(shot.to);
  }
  QWidget* section = shell->section(shot.to);
  qv::shots::waitUntil("the section's content", [&] {
    switch (shot.to) {
      case kSectionChats:
        if (desktop && desktop->width() < 800) return true;
        for (auto* page : section->findChildren<ChatScreen*>()) {
          if (page->isVisible() && page->model().controller()->initialLoadDone()) return true;
        }
        return false;
      case kSectionMonitoring:
        for (auto* page : section->findChildren<PulseScreen*>()) {
          if (page->isVisible() && page->model()->state() == PulseScreenModel::State::ready) return true;
        }
        return false;
      case kSectionCrm: {
        auto* agent = section->findChild<QWidget*>(QStringLiteral("crmAgentButton"));
        return agent && agent->isVisible();
      }
      default:
        return true;
    }
  });
  qv::shots::settle(500);
  QImage picture = qv::shots::grab(*shown.frame, shot.size);
  shown.frame.reset();
  return picture;
}

}  // namespace

// "Auto" in a narrow window gives the bottom bar; CRM's "Talk to agent" sits above it.
QV_SCREENSHOT_SCENE(navAutoNarrow, "nav-auto-narrow") {
  return qv::shots::inBothThemes(navIn, NavShot{NavStyle::automatic, {700, 760}, kSectionChats, kSectionCrm});
}

// The section menu on a wide window, Monitoring with its docked bar.
QV_SCREENSHOT_SCENE(navKebab, "nav-kebab") {
  return qv::shots::inBothThemes(navIn, NavShot{NavStyle::kebab, {1280, 760}, kSectionCrm, kSectionMonitoring});
}

// The side rail keeps its tabs whole after a section change.
QV_SCREENSHOT_SCENE(navSideRail, "nav-side-rail") {
  return qv::shots::inBothThemes(navIn, NavShot{NavStyle::sideRail, {1400, 760}, kSectionCrm, kSectionMonitoring});
}

// The bottom bar on a wide window with a chat open: the composer stays above the bar.
QV_SCREENSHOT_SCENE(navBottomBar, "nav-bottom-bar") {
  return qv::shots::inBothThemes(navIn, NavShot{NavStyle::bottomNav, {1400, 760}, kSectionCrm, kSectionChats});
}
