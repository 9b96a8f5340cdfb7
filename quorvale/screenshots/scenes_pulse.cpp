// The monitoring pages through the messenger runtime against an in-process test server, both
// themes: the probe allowlist (the list, and the paste dialog over it with a mixed list) and the
// monitoring section (wide with a folder selected, narrow, the new-probe dialog, the beat dialog).
#include <QPainter>
#include <QPlainTextEdit>
#include <QComboBox>
#include <QLineEdit>

#include "async/testing.h"
#include "frame/application_frame.h"
#include "pulse/kiv_messenger_pulse.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "screens/pulse_allowlist_screen.h"
#include "screens/pulse_screen.h"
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

// A signed-in session on the demo server in the given theme: `seedMore` adds to the server
// before sign-in, `shoot` makes the picture from the session's frame.
QImage inPulseSession(QuorvaleThemeId id, QSize size,
                      const std::function<void(kiv::testserver::TestServer&, kiv::testserver::UserId)>& seedMore,
                      const std::function<QImage(MessengerRuntime&, quorvale::ApplicationFrame&)>& shoot) {
  kiv::testserver::TestServer server;
  if (!server.listen()) return {};
  const auto seed = server.seedDemo();
  server.model().pulse().setTenantAdmin(seed.demo.userId);
  if (seedMore) seedMore(server, seed.demo.userId);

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
  QImage shot;
  {
    auto frame = quorvale::createApplicationFrame({.themes = &themes});
    frame->resize(size);
    frame->show();
    shot = shoot(runtime, *frame);
  }
  KivMessenger::setRuntimeForTesting(nullptr);
  auto done = kiv::async::testing::capture(runtime.dispose());
  qv::shots::waitUntil([&] { return done->done; }, 5000);
  return shot;
}

// The dialog over the dimmed page, as the window shows it.
QImage overDimmed(QImage page, QWidget& dialog, QSize size) {
  const QImage over = dialog.grab().toImage();
  QPainter p(&page);
  p.fillRect(page.rect(), QColor(0, 0, 0, 110));
  const qreal ratio = over.devicePixelRatio();
  const QSizeF logical(over.width() / ratio, over.height() / ratio);
  const QPointF at((size.width() - logical.width()) / 2, (size.height() - logical.height()) / 2);
  p.drawImage(QRectF(at, logical), over);
  p.end();
  return page;
}

QImage allowlistIn(QuorvaleThemeId id, bool pasting) {
  const QSize size(520, 720);
  auto seedMore = [](kiv::testserver::TestServer& server, kiv::testserver::UserId) {
    auto& pulse = server.model().pulse();
    pulse.seedAllowlistEntry("192.0.2.0", 24, 443, "Office web servers, reviewed by the platform team");
    pulse.seedAllowlistEntry("status.example.org", std::nullopt, 443, "Public status page");
    pulse.seedAllowlistEntry("2001:db8::10", std::nullopt, 8443, std::nullopt);
    pulse.seedAllowlistEntry("198.51.100.7", std::nullopt, 993, "Mail relay (IMAPS)");
  };
  return inPulseSession(id, size, seedMore, [&](MessengerRuntime& runtime, quorvale::ApplicationFrame& frame) {
    auto* page = new PulseAllowlistScreen(runtime.pulse());
    frame.setContent(page);
    qv::shots::waitUntil([&] { return page->showsList(); }, 10000);
    qv::shots::settle(200);
    QImage shot = qv::shots::grab(frame, size);
    if (!pasting) return shot;
    auto* dialog = page->openPasteDialog();
    dialog->textField()->setPlainText(QStringLiteral(
        "# data centre east\n192.0.2.10:8896\n192.0.2.0/24:443\n[2001:db8::1]:443\n"
        "https://intranet.example.org\nexample.org:443 # web\n203.0.113.5:636"));
    dialog->noteField()->setText(QStringLiteral("Quarterly review, ticket OPS-1182"));
    qv::shots::settle(200);
    shot = overDimmed(shot, *dialog, size);
    dialog->reject();
    return shot;
  });
}

enum class PulseShot { wide, narrow, newProbe, beat };

// The monitoring section on the demo tree: wide with a folder selected, narrow with a folder
// open, the new-monitor dialog on a probe, and the beat dialog of a new heartbeat monitor.
QImage pulseIn(QuorvaleThemeId id, PulseShot kind) {
  const QSize size = kind == PulseShot::wide ? QSize(1280, 800) : QSize(520, 760);
  return inPulseSession(id, size, nullptr, [&](MessengerRuntime& runtime, quorvale::ApplicationFrame& frame) {
    auto* page = new PulseScreen(runtime.pulse(), runtime.scheduler(), nullptr, nullptr);
    frame.setContent(page);
    auto* model = page->model();
    qv::shots::waitUntil([&] { return model->state() == PulseScreenModel::State::ready; }, 10000);
    std::optional<std::int64_t> production;
    for (const auto& f : model->folders())
      if (f.name == "Production") production = f.id;
    if (production) {
      if (kind == PulseShot::wide) model->selectFolder(*production);
      page->setExpanded(*production, true);
      for (const auto& f : model->folders())
        if (f.parentId == production) page->setExpanded(*f.id, true);
    }
    qv::shots::settle(300);
    QImage shot = qv::shots::grab(frame, size);
    if (kind == PulseShot::newProbe) {
      auto* dialog = page->openAddMonitor(production);
      dialog->kindBox()->setCurrentIndex(1);
      dialog->nameField()->setText(QStringLiteral("shop.example.org"));
      dialog->hostField()->setText(QStringLiteral("192.0.2.10"));
      dialog->serverNameField()->setText(QStringLiteral("shop.example.org"));
      dialog->resize(460, 700);
      qv::shots::settle(200);
      shot = overDimmed(shot, *dialog, size);
      dialog->reject();
    } else if (kind == PulseShot::beat) {
      QPointer<PulseBeatDialog> beat;
      model->showBeat = [&](const QString& url, const QString& token, std::function<void()>) {
        beat = new PulseBeatDialog(url, token, page);
        beat->open();
      };
      PulseNewMonitor monitor;
      monitor.name = QStringLiteral("Nightly backup");
      monitor.folderId = production;
      model->addMonitor(monitor);
      qv::shots::waitUntil([&] { return beat != nullptr; }, 10000);
      qv::shots::settle(200);
      if (beat) {
        shot = overDimmed(shot, *beat, size);
        beat->reject();
      }
    }
    return shot;
  });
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

QV_SCREENSHOT_SCENE(pulseWide, "pulse-wide") {
  auto dark = pulseIn(QuorvaleThemeId::sunset, PulseShot::wide);
  auto light = pulseIn(QuorvaleThemeId::paper, PulseShot::wide);
  return qv::shots::sideBySide({dark, light}, {QStringLiteral("Sunset"), QStringLiteral("White")});
}

QV_SCREENSHOT_SCENE(pulseNarrow, "pulse-narrow") {
  auto dark = pulseIn(QuorvaleThemeId::sunset, PulseShot::narrow);
  auto light = pulseIn(QuorvaleThemeId::paper, PulseShot::narrow);
  return qv::shots::sideBySide({dark, light}, {QStringLiteral("Sunset"), QStringLiteral("White")});
}

QV_SCREENSHOT_SCENE(pulseNewProbe, "pulse-new-probe") {
  auto dark = pulseIn(QuorvaleThemeId::sunset, PulseShot::newProbe);
  auto light = pulseIn(QuorvaleThemeId::paper, PulseShot::newProbe);
  return qv::shots::sideBySide({dark, light}, {QStringLiteral("Sunset"), QStringLiteral("White")});
}

QV_SCREENSHOT_SCENE(pulseBeat, "pulse-beat") {
  auto dark = pulseIn(QuorvaleThemeId::sunset, PulseShot::beat);
  auto light = pulseIn(QuorvaleThemeId::paper, PulseShot::beat);
  return qv::shots::sideBySide({dark, light}, {QStringLiteral("Sunset"), QStringLiteral("White")});
}
