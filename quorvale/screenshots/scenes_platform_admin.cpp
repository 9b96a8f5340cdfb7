// The platform administration pages through the messenger runtime against an in-process test
// server with the demo, support and platform seeds: the tenants with one tile open, a fresh
// service secret in its dialog, a tenant's teams and delivery health; both themes.
#include <QApplication>
#include <QDialog>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include <functional>

#include "async/detach.h"
#include "async/testing.h"
#include "frame/application_frame.h"
#include "platform_admin/platform_admin.h"
#include "scene_runtime.h"
#include "screenshot_scene.h"
#include "testserver/platform_admin_model.h"
#include "testserver/support_demo_seed.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "utils/memory_key_value_store.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;

enum class AdminPage { tenants, secret, teams, delivery };

QImage adminPageIn(QuorvaleThemeId id, AdminPage which) {
  // Each call starts its own server and session, so one theme's picture can't carry state into the
  // next. An empty image is returned when the server can't listen or the sign-in fails.
  kiv::testserver::TestServer server;
  if (!server.listen()) return {};
  const auto seed = server.seedDemo();
  kiv::testserver::seedSupportDemo(server.model(), seed);
  // All seeds go in before the sign-in below, so the session finds the full data from its first
  // request.
  kiv::testserver::seedPlatformAdminDemo(server.model(), seed);

  qv::shots::SceneRuntime signedIn(server, seed.demo);
  if (!signedIn.ok()) return {};
  qv::shots::SceneFrame shown(id);
  auto& frame = shown.frame;
  QWidget* page = nullptr;
  std::function<bool()> loaded;
  // Stays null for the teams and delivery pages; the code below uses it only for tenants and
  // secret.
  PlatformAdminScreen* admin = nullptr;
  switch (which) {
    case AdminPage::tenants:
    case AdminPage::secret: {
      admin = new PlatformAdminScreen();
      // The pointer is captured by value because the lambda is called after this case's scope has
      // ended.
      loaded = [admin] { return admin->state().tenants().has_value(); };
      page = admin;
      break;
    }
    case AdminPage::teams: {
      auto* teams = new TenantDirectoryScreen(TenantDirectoryState::Kind::teams, nullptr, QStringLiteral("kiv"),
                                              QStringLiteral("KIV"));
      loaded = [teams] { return teams->state().entries().has_value(); };
      page = teams;
      break;
    }
    case AdminPage::delivery: {
      auto* delivery = new DeliveryHealthScreen();
      loaded = [delivery] { return delivery->health().has_value(); };
      page = delivery;
      break;
    }
  }
  const QSize size(640, 760);
  shown.show(page, size, loaded);
  if (which == AdminPage::tenants) {
    // The tile is opened after the tenants have loaded. The wait ends on any state other than
    // loading, not just on success.
    admin->state().setExpanded(QStringLiteral("kiv"), true);
    qv::shots::waitUntil("the products to load", [admin] {
      return admin->state().productsState(QStringLiteral("kiv")) != PlatformAdminState::Products::loading;
    });
  }
  qv::shots::settle(250);
  QImage shot;
  if (which == AdminPage::secret) {
    // The real dialog over the page; only its OK closes it.
    QTimer poll;
    // The call that makes the secret doesn't finish until its dialog is closed, so a timer has to
    // find the dialog, take the picture and close it meanwhile.
    poll.setInterval(100);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!modal) return;
      // Stopped before settling, since events handled there could otherwise run this handler again
      // on the same dialog.
      poll.stop();
      qv::shots::settle(300);
      // The dialog over the dimmed page, as the window shows it.
      shot = qv::shots::overDimmed(qv::shots::grab(*frame, size), *modal, size);
      // Clicked only after the picture is taken, because it closes the dialog and lets the
      // rotation finish.
      if (auto* ok = modal->findChild<QPushButton*>(QStringLiteral("platformSecretOk"))) ok->click();
    });
    // Started before the rotation, so the handler is ready whenever the dialog appears.
    poll.start();
    auto rotating = kiv::async::testing::capture(admin->state().enableAndGenerate(QStringLiteral("partner")));
    // The timer's handler writes to locals of this function by reference, so the function stays
    // here until the rotation is done.
    qv::shots::waitUntil("the key rotation to finish", [&] { return rotating->done; });
  } else {
    shot = qv::shots::grab(*frame, size);
  }
  return shot;
}

}  // namespace

// The extra argument is passed on to adminPageIn after the theme id.
QV_SCREENSHOT_SCENE(platformAdmin, "platform_admin") { return qv::shots::inBothThemes(adminPageIn, AdminPage::tenants); }

QV_SCREENSHOT_SCENE(tenantSecret, "tenant_secret") { return qv::shots::inBothThemes(adminPageIn, AdminPage::secret); }

QV_SCREENSHOT_SCENE(tenantTeams, "tenant_teams") { return qv::shots::inBothThemes(adminPageIn, AdminPage::teams); }

QV_SCREENSHOT_SCENE(deliveryHealth, "delivery_health") { return qv::shots::inBothThemes(adminPageIn, AdminPage::delivery); }
