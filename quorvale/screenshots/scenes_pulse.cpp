// The monitoring pages through the messenger runtime against an in-process test server, both
// themes: the probe allowlist (the list, and the paste dialog over it with a mixed list) and the
// monitoring section (wide with a folder selected, narrow, the new-probe dialog, the beat dialog),
// a probe's detail beside the tree, and a monitor's alert rules, value thresholds and members.
#include <QPainter>
#include <QPlainTextEdit>
#include <QComboBox>
#include <QLineEdit>
#include <QVBoxLayout>

#include "async/testing.h"
#include "frame/application_frame.h"
#include "i18n/kiv_l10n.h"
#include "pulse/kiv_messenger_pulse.h"
#include "pulse/pulse_allowlist_screen.h"
#include "pulse/pulse_detail.h"
#include "pulse/pulse_pages.h"
#include "pulse/pulse_screen.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "scene_runtime.h"
#include "screenshot_scene.h"
#include "signed_in_auth.h"
#include "testserver/pulse_model.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "utils/memory_key_value_store.h"
#include "widgets/ui_context.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;

// A signed-in session on the demo server in the given theme: `seedMore` adds to the server
// before sign-in, `shoot` makes the picture from the session's frame.
QImage inPulseSession(QuorvaleThemeId id, QSize size,
                      const std::function<void(kiv::testserver::TestServer&, kiv::testserver::UserId)>& seedMore,
                      const std::function<QImage(MessengerRuntime&, quorvale::ApplicationFrame&)>& shoot) {
  // Server, session and frame are locals declared in order of dependence, so they are torn down in
  // reverse: the frame first, then the session, then the server it talks to. Only the finished
  // image leaves.
  kiv::testserver::TestServer server;
  if (!server.listen()) return {};
  const auto seed = server.seedDemo();
  server.model().pulse().setTenantAdmin(seed.demo.userId);
  // An empty function is allowed and means the plain demo data; pulseIn passes nullptr for that.
  if (seedMore) seedMore(server, seed.demo.userId);

  qv::shots::SceneRuntime signedIn(server, seed.demo);
  if (!signedIn.ok()) return {};
  qv::shots::SceneFrame shown(id);
  shown.frame->resize(size);
  shown.frame->show();
  // The page is built and photographed inside this call, so anything it captures by reference has
  // to live only until it returns.
  return shoot(signedIn.runtime(), *shown.frame);
}

QImage allowlistIn(QuorvaleThemeId id, bool pasting) {
  const QSize size(520, 720);
  auto seedMore = [](kiv::testserver::TestServer& server, kiv::testserver::UserId) {
    auto& pulse = server.model().pulse();
    // The four entries cover different shapes of row: an address range with a prefix length, a
    // host name, an IPv6 address without a note, and a single IPv4 address.
    pulse.seedAllowlistEntry("192.0.2.0", 24, 443, "Office web servers, reviewed by the platform team");
    pulse.seedAllowlistEntry("status.example.org", std::nullopt, 443, "Public status page");
    pulse.seedAllowlistEntry("2001:db8::10", std::nullopt, 8443, std::nullopt);
    pulse.seedAllowlistEntry("198.51.100.7", std::nullopt, 993, "Mail relay (IMAPS)");
  };
  return inPulseSession(id, size, seedMore, [&](MessengerRuntime& runtime, quorvale::ApplicationFrame& frame) {
    auto* page = new PulseAllowlistScreen(runtime.pulse());
    frame.setContent(page);
    qv::shots::waitUntil("the monitor list", [&] { return page->showsList(); });
    qv::shots::settle(200);
    QImage shot = qv::shots::grab(frame, size);
    // The picture of the plain list is either the result or the background that the paste dialog
    // is laid over.
    if (!pasting) return shot;
    auto* dialog = page->openPasteDialog();
    dialog->textField()->setPlainText(QStringLiteral(
        "# data centre east\n192.0.2.10:8896\n192.0.2.0/24:443\n[2001:db8::1]:443\n"
        "https://intranet.example.org\nexample.org:443 # web\n203.0.113.5:636"));
    dialog->noteField()->setText(QStringLiteral("Quarterly review, ticket OPS-1182"));
    qv::shots::settle(200);
    shot = qv::shots::overDimmed(shot, *dialog, size);
    // Closes the dialog without accepting it, so the pasted lines are not submitted and no dialog
    // is left open when the session ends.
    dialog->reject();
    return shot;
  });
}

enum class PulseShot { wide, narrow, newProbe, beat };

// The monitoring section on the demo tree: wide with a folder selected, narrow with a folder
// open, the new-monitor dialog on a probe, and the beat dialog of a new heartbeat monitor.
QImage pulseIn(QuorvaleThemeId id, PulseShot kind) {
  // Only the wide shot gets the large frame; the narrow one and both dialogs share 520 by 760.
  const QSize size = kind == PulseShot::wide ? QSize(1280, 800) : QSize(520, 760);
  return inPulseSession(id, size, nullptr, [&](MessengerRuntime& runtime, quorvale::ApplicationFrame& frame) {
    // As the program does: a monitor opens its detail page, whichever scene ran before.
    installPulseDetailPages();
    auto* page = new PulseScreen(runtime.pulse(), runtime.scheduler(), nullptr, nullptr);
    frame.setContent(page);
    auto* model = page->model();
    qv::shots::waitUntil("the Pulse screen to load", [&] { return model->state() == PulseScreenModel::State::ready; });
    // Stays empty if no folder has this name. The scene then goes on with nothing selected or
    // expanded, and new monitors get no folder.
    std::optional<std::int64_t> production;
    for (const auto& f : model->folders())
      if (f.name == "Production") production = f.id;
    if (production) {
      // The narrow shot and the dialogs only expand the folder in the tree; selecting it is kept
      // for the wide one.
      if (kind == PulseShot::wide) model->selectFolder(*production);
      // Opens Production and its direct subfolders, one level down. Production is known to be set
      // here, so folders without a parent don't match in the comparison below.
      page->setExpanded(*production, true);
      for (const auto& f : model->folders())
        if (f.parentId == production) page->setExpanded(*f.id, true);
    }
    qv::shots::settle(300);
    QImage shot = qv::shots::grab(frame, size);
    if (kind == PulseShot::newProbe) {
      auto* dialog = page->openAddMonitor(production);
      // The kind is switched first, before the host and server name that belong to a probe are
      // filled in.
      dialog->kindBox()->setCurrentIndex(1);
      dialog->nameField()->setText(QStringLiteral("shop.example.org"));
      dialog->hostField()->setText(QStringLiteral("192.0.2.10"));
      dialog->serverNameField()->setText(QStringLiteral("shop.example.org"));
      // Fits within the 520 by 760 frame, so the dimmed page stays visible around the dialog.
      dialog->resize(460, 700);
      qv::shots::settle(200);
      shot = qv::shots::overDimmed(shot, *dialog, size);
      dialog->reject();
    } else if (kind == PulseShot::beat) {
      // Becomes null by itself if the dialog is deleted elsewhere, which is why it is tested again
      // after settling.
      QPointer<PulseBeatDialog> beat;
      // Replaces the model's way of showing the beat dialog, so the scene holds the dialog and can
      // photograph and close it. It has to be in place before addMonitor below, which leads to
      // this callback. The third argument is not used.
      model->showBeat = [&](const QString& url, const QString& token, std::function<void()>) {
        beat = new PulseBeatDialog(url, token, page);
        beat->open();
      };
      // Only the name and folder are set; the kind keeps its default, which gives the heartbeat
      // monitor this shot needs.
      PulseNewMonitor monitor;
      monitor.name = QStringLiteral("Nightly backup");
      monitor.folderId = production;
      model->addMonitor(monitor);
      qv::shots::waitUntil("the heartbeat dialog", [&] { return beat != nullptr; });
      qv::shots::settle(200);
      if (beat) {
        shot = qv::shots::overDimmed(shot, *beat, size);
        beat->reject();
      }
    }
    return shot;
  });
}

// What the last check of shop.example.org saw, two incidents of it, rules and thresholds on the
// nightly backup, and a few people with their roles.
void seedDetail(kiv::testserver::TestServer& server, kiv::testserver::UserId owner) {
  // Runs as the seedMore step, before the sign-in, so the session loads these observations,
  // incidents and members like any existing data.
  auto& pulse = server.model().pulse();
  const auto maria = server.model().createAccount("maria@example.test", "maria-password-2026", "maria", "Maria Ortega", true).userId;
  // The name is two spaces, so the members page also has a person whose name shows nothing.
  const auto ivan = server.model().createAccount("ivan@example.test", "ivan-password-2026", "ivanp", "  ", true).userId;
  // Only the first monitor that isn't a probe gets members. pulsePageIn picks its backup monitor
  // by the same rule, so the two must change together.
  bool firstHeartbeat = true;
  const auto now = server.model().now();
  // Timestamps are in microseconds and an hour is 3,600,000,000 of them, so ago(1) is one hour
  // before the server's current time.
  auto ago = [&](std::int64_t hours) { return proto::Timestamp::fromMicros(now.micros - hours * 3'600'000'000LL); };
  for (const auto& m : pulse.listMonitors(owner)) {
    if (m.name == "shop.example.org") {
      proto::PulseTlsProbe seen;
      seen.lastThumbprint = "3F:A9:0C:71:5E:D2:88:14:B0:6C:E3:47:19:AA:5D:F0:2B:C8:91:7E:64:0D:3A:EF:55:12:9B:C4:70:8E:1F:D6";
      seen.lastSubject = "CN=shop.example.org";
      seen.lastSans = "shop.example.org, www.shop.example.org";
      seen.lastIssuer = "CN=Example Issuing CA R3, O=Example Trust";
      // Nine days and five hours ahead. The five spare hours keep the whole days left at nine
      // while the scene loads; with exactly nine days, a moment later only eight full days would
      // remain.
      seen.lastNotAfter = proto::Timestamp::fromMicros(now.micros + 9 * 86'400'000'000LL + 5 * 3'600'000'000LL);
      seen.lastLatencyMs = 87;
      seen.lastCheckAt = ago(1);
      seen.lastSuccessAt = ago(1);
      pulse.setProbeObservations(*m.id, seen);
      pulse.setReminderNotified(*m.id, 14);
      // The first incident is resolved before the second is opened, leaving one closed and one
      // still open in the list.
      const auto old = pulse.openIncident(*m.id, "warn");
      pulse.resolveIncident(old);
      pulse.openIncident(*m.id, "warn");
    } else if (!kiv::messenger::PulseMonitorKinds::isProbe(m.kind) && firstHeartbeat) {
      firstHeartbeat = false;
      // The empty argument and the monitor's id mark the scope, as they do when the members page
      // is opened below.
      pulse.setMember(owner, std::nullopt, m.id, maria, "admin");
      pulse.setMember(owner, std::nullopt, m.id, ivan, "viewer");
    }
  }
}

enum class PulsePage { detail, alerts, thresholds, members };

QImage pulsePageIn(QuorvaleThemeId id, PulsePage kind, UiLanguage language = UiLanguage::en) {
  const QSize size = kind == PulsePage::detail ? QSize(1280, 860) : QSize(520, 720);
  // The same extra data is seeded for every kind of page, though each shows only part of it.
  return inPulseSession(id, size, seedDetail, [&](MessengerRuntime& runtime, quorvale::ApplicationFrame& frame) {
    installPulseDetailPages();
    // The page in a holder of the chosen language: it takes its texts from there once loaded.
    const auto place = [&](QWidget* page) {
      auto* holder = new QWidget();
      auto* layout = new QVBoxLayout(holder);
      layout->setContentsMargins(0, 0, 0, 0);
      frame.setContent(holder);
      // Starts from the context the holder has inside the frame and replaces only the strings, so
      // the other settings are kept. This happens before the page is added, so the page finds the
      // chosen language from the start. The detail shot doesn't use this helper and ignores the
      // language.
      UiContext context = UiContext::of(holder);
      context.kivStrings = KivL10n::forLanguage(language);
      UiContext::set(holder, context);
      layout->addWidget(page);
    };
    auto pulse = runtime.pulse();
    // Looked up by name and kind rather than by fixed ids. Both stay empty if the listing gives no
    // value; the detail shot then shows the section without a selection, and the other pages
    // return an empty image.
    std::optional<proto::PulseMonitor> shop, backup;
    auto list = kiv::async::testing::capture(pulse->listMonitors());
    qv::shots::waitUntil("the monitors to load", [&] { return list->done; });
    if (list->value) {
      for (const auto& m : *list->value) {
        if (m.name == "shop.example.org") shop = m;
        // The check for an empty backup keeps the first match, the one seedDetail gave members to.
        if (!PulseMonitorKinds::isProbe(m.kind) && !backup) backup = m;
      }
    }
    if (kind == PulsePage::detail) {
      auto* page = new PulseScreen(pulse, runtime.scheduler(), nullptr, nullptr);
      frame.setContent(page);
      auto* model = page->model();
      qv::shots::waitUntil("the Pulse screen to load", [&] { return model->state() == PulseScreenModel::State::ready; });
      if (shop) {
        // The monitor's folder is selected before its detail opens, so the tree beside the detail
        // shows where it belongs.
        for (const auto& f : model->folders())
          if (f.id == shop->folderId) model->selectFolder(*f.id);
        model->openMonitorDetail(*shop);
      }
      qv::shots::settle(300);
      // The sheet exists only if a monitor was opened. Without it the wait is skipped and the
      // section is photographed as it stands.
      if (auto* sheet = page->findChild<PulseDetailSheet*>()) {
        // The probe's data and the incidents are checked separately, since either may still be
        // missing when the other has arrived.
        qv::shots::waitUntil("the monitor detail and its incidents", [&] { return sheet->model()->probe().has_value() && !sheet->model()->incidentsLoading(); });
      }
      qv::shots::settle(300);
      return qv::shots::grab(frame, size);
    }
    if (!backup) return QImage();
    const QString name = QString::fromStdString(backup->name);
    if (kind == PulsePage::alerts) {
      // One rule without escalation and one that escalates after 15 minutes, so the page shows
      // both forms. Each is awaited before the next is made, and both exist before the page is
      // created and loads its list.
      for (auto [room, severity, minutes] : {std::tuple{1, "warn", std::optional<std::int64_t>()},
                                             std::tuple{2, "down", std::optional<std::int64_t>(15)}}) {
        auto made = kiv::async::testing::capture(pulse->createRule(
            {.scopeMonitorId = backup->id, .roomId = room, .minSeverity = severity, .escalateAfterMinutes = minutes}));
        qv::shots::waitUntil("the alert rule to be made", [&] { return made->done; });
      }
      auto* page = new PulseAlertsScreen(pulse, std::nullopt, backup->id, name);
      place(page);
      qv::shots::waitUntil("the alerts page to load", [&] { return page->model()->state() == PulseLoad::ready; });
    } else if (kind == PulsePage::thresholds) {
      // Set before the page is created, so its first load includes it. The free_gb value of 182.5
      // given to the page below lies above both limits, 50 and 10; the other two values get no
      // threshold here.
      auto made = kiv::async::testing::capture(pulse->setValueThreshold(
          {.monitorId = *backup->id, .name = "free_gb", .warnBelow = 50.0, .errorBelow = 10.0}));
      qv::shots::waitUntil("the threshold to be set", [&] { return made->done; });
      auto* page = new PulseThresholdsScreen(
          pulse, *backup->id, decodeMonitorValues(R"({"free_gb": 182.5, "age_hours": 6, "Temp": 41.0})"));
      place(page);
      qv::shots::waitUntil("the thresholds page to load", [&] { return !page->model()->loading(); });
    } else {
      // The last argument is the person picker. It is never needed for the picture, so it answers
      // at once that nobody was chosen.
      auto* page = new PulseMembersScreen(
          pulse, std::nullopt, backup->id, name, true,
          [](QWidget*) -> QCoro::Task<std::optional<proto::RoomParticipant>> { co_return std::nullopt; });
      place(page);
      qv::shots::waitUntil("the members page to load", [&] { return page->model()->state() == PulseLoad::ready; });
    }
    qv::shots::settle(300);
    return qv::shots::grab(frame, size);
  });
}

// The page in both themes, then in Sunset in Russian.
QImage inBothThemesAndRussian(PulsePage page) {
  // Three complete sessions, each with its own server and seeds. The labels below are matched to
  // the images by position, so both lists must keep the same order.
  auto dark = pulsePageIn(QuorvaleThemeId::sunset, page);
  auto light = pulsePageIn(QuorvaleThemeId::paper, page);
  auto russian = pulsePageIn(QuorvaleThemeId::sunset, page, UiLanguage::ru);
  return qv::shots::sideBySide({dark, light, russian},
                               {QStringLiteral("Sunset"), QStringLiteral("White"), QStringLiteral("Sunset · ru")});
}

}  // namespace

QV_SCREENSHOT_SCENE(pulseAllowlist, "pulse-allowlist") {
  // The value after the function is handed to it following the theme id; false asks for the plain
  // list without the paste dialog.
  return qv::shots::inBothThemes(allowlistIn, false);
}

QV_SCREENSHOT_SCENE(pulseAllowlistPaste, "pulse-allowlist-paste") {
  return qv::shots::inBothThemes(allowlistIn, true);
}

QV_SCREENSHOT_SCENE(pulseWide, "pulse-wide") {
  return qv::shots::inBothThemes(pulseIn, PulseShot::wide);
}

QV_SCREENSHOT_SCENE(pulseNarrow, "pulse-narrow") {
  return qv::shots::inBothThemes(pulseIn, PulseShot::narrow);
}

QV_SCREENSHOT_SCENE(pulseNewProbe, "pulse-new-probe") {
  return qv::shots::inBothThemes(pulseIn, PulseShot::newProbe);
}

QV_SCREENSHOT_SCENE(pulseBeat, "pulse-beat") {
  return qv::shots::inBothThemes(pulseIn, PulseShot::beat);
}

QV_SCREENSHOT_SCENE(pulseDetailProbe, "pulse-detail-probe") {
  // The lambda is needed because pulsePageIn has a third parameter, and its default isn't applied
  // when the function is passed by pointer.
  return qv::shots::inBothThemes([](QuorvaleThemeId id) { return pulsePageIn(id, PulsePage::detail); });
}

QV_SCREENSHOT_SCENE(pulseAlerts, "pulse-alerts") {
  return inBothThemesAndRussian(PulsePage::alerts);
}

QV_SCREENSHOT_SCENE(pulseThresholds, "pulse-thresholds") {
  return inBothThemesAndRussian(PulsePage::thresholds);
}

QV_SCREENSHOT_SCENE(pulseMembers, "pulse-members") {
  return inBothThemesAndRussian(PulsePage::members);
}
