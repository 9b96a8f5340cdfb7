// The probe allowlist page through the messenger runtime against an in-process test server:
// the list of allowed targets, and the paste dialog over it with a mixed list; both themes.
#include <QPainter>
#include <QPlainTextEdit>
#include <QLineEdit>

#include "async/testing.h"
#include "frame/application_frame.h"
#include "pulse/kiv_messenger_pulse.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "screens/pulse_allowlist_screen.h"
#include "screenshot_scene.h"
#include "runtime_test_support.h"
#include "signed_in_auth.h"
#include "testserver/pulse_model.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "utils/memory_key_value_store.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;

QImage allowlistIn(QuorvaleThemeId id, bool pasting) {
  kiv::testserver::TestServer server;
  if (!server.listen()) return {};
  const auto seed = server.seedDemo();
  auto& pulse = server.model().pulse();
  pulse.setTenantAdmin(seed.demo.userId);
  pulse.seedAllowlistEntry("192.0.2.0", 24, 443, "Office web servers, reviewed by the platform team");
  pulse.seedAllowlistEntry("status.example.org", std::nullopt, 443, "Public status page");
  pulse.seedAllowlistEntry("2001:db8::10", std::nullopt, 8443, std::nullopt);
  pulse.seedAllowlistEntry("198.51.100.7", std::nullopt, 993, "Mail relay (IMAPS)");

  MessengerRuntimeOptions options =
      kiv::messenger::testing::serverRuntimeOptions(server.baseUrl(), std::nullopt);
  MessengerRuntime runtime(options);
  KivMessenger::setRuntimeForTesting(&runtime);
  auto auth = std::make_shared<qv::shots::SignedInAuth>(server.model().signIn(
      seed.demo.email, seed.demo.password, proto::DevicePlatform::desktop, "shots", "1.0"));
  auto init = kiv::async::testing::capture(runtime.init(auth, nullptr, KivMessengerLocale(), {}));
  qv::shots::waitUntil([&] { return init->done; }, 15000);
  if (!init->done || init->error) {
    KivMessenger::setRuntimeForTesting(nullptr);
    return {};
  }

  ThemeController themes(std::make_shared<MemoryKeyValueStore>());
  auto outcome = kiv::async::testing::capture(themes.setTheme(id));
  kiv::async::drain();
  auto frame = quorvale::createApplicationFrame({.themes = &themes});
  auto* page = new PulseAllowlistScreen(runtime.pulse());
  frame->setContent(page);
  const QSize size(520, 720);
  frame->resize(size);
  frame->show();
  qv::shots::waitUntil([&] { return page->showsList(); }, 10000);
  qv::shots::settle(200);
  QImage shot = qv::shots::grab(*frame, size);
  if (pasting) {
    auto* dialog = page->openPasteDialog();
    dialog->textField()->setPlainText(QStringLiteral(
        "# data centre east\n192.0.2.10:8896\n192.0.2.0/24:443\n[2001:db8::1]:443\n"
        "https://intranet.example.org\nexample.org:443 # web\n203.0.113.5:636"));
    dialog->noteField()->setText(QStringLiteral("Quarterly review, ticket OPS-1182"));
    qv::shots::settle(200);
    const QImage over = dialog->grab().toImage();
    // The dialog over the dimmed page, as the window shows it.
    QPainter p(&shot);
    p.fillRect(shot.rect(), QColor(0, 0, 0, 110));
    const qreal ratio = over.devicePixelRatio();
    const QSizeF logical(over.width() / ratio, over.height() / ratio);
    const QPointF at((size.width() - logical.width()) / 2, (size.height() - logical.height()) / 2);
    p.drawImage(QRectF(at, logical), over);
    p.end();
    dialog->reject();
  }
  KivMessenger::setRuntimeForTesting(nullptr);
  auto done = kiv::async::testing::capture(runtime.dispose());
  qv::shots::waitUntil([&] { return done->done; }, 5000);
  return shot;
}

}  // namespace

QV_SCREENSHOT_SCENE(pulseAllowlist, "pulse-allowlist") {
  auto dark = allowlistIn(QuorvaleThemeId::sunset, false);
  auto light = allowlistIn(QuorvaleThemeId::paper, false);
  return qv::shots::sideBySide({dark, light}, {QStringLiteral("Sunset"), QStringLiteral("White")});
}

QV_SCREENSHOT_SCENE(pulseAllowlistPaste, "pulse-allowlist-paste") {
  auto dark = allowlistIn(QuorvaleThemeId::sunset, true);
  auto light = allowlistIn(QuorvaleThemeId::paper, true);
  return qv::shots::sideBySide({dark, light}, {QStringLiteral("Sunset"), QStringLiteral("White")});
}
