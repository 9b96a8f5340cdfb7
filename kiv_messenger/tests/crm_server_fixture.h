#pragma once
// The CRM suites' ground against the in-process test server: the server, a runtime signed in on
// it over virtual time, and an English window. Accounts, spaces and deals are each suite's own.
//
//   class CrmDetail : public CrmServerFixture {
//     void SetUp() override { CrmServerFixture::SetUp(); ...seed...; startRuntime("ann@…", "…"); }
//   };
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QWidget>

#include "async/scheduler.h"
#include "async/testing.h"
#include "crm/crm_components.h"
#include "i18n/kiv_l10n.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "server_test_support.h"
#include "session_test_support.h"
#include "signed_in_runtime_fixture.h"
#include "testserver/test_server.h"
#include "widgets/ui_context.h"

namespace kiv::messenger::testing {

// A window with the English strings, not shown yet.
inline std::unique_ptr<QWidget> englishWindow() {
  auto window = std::make_unique<QWidget>();
  UiContext c;
  c.kivStrings = std::make_shared<KivL10nEn>();
  UiContext::set(window.get(), c);
  return window;
}

class CrmServerFixture : public ServerRuntimeFixture {
 protected:
  CrmServerFixture() { endRound = std::chrono::milliseconds(50); }

  void SetUp() override {
    // Sheets close at once: the tests look at what follows, not at the animation.
    setCrmCloseDurationForTesting(std::chrono::milliseconds(0));
    ServerRuntimeFixture::SetUp();
  }

  // The window goes first, then the runtime ends and the server stops answering.
  void TearDown() override {
    window.reset();
    ServerRuntimeFixture::TearDown();
  }

  // The runtime's start and end run with virtual time moving along.
  bool runToEnd(const std::function<bool()>& done) override { return spin(done); }

  // Ann and Bob, a "Sales" space and its "North" segment, where Ann is a manager who sees and
  // edits every deal; the suites add what more they need.
  void seedSales() {
    addAnnAndBob();
    space = crm().addSpace("Sales");
    segment = crm().addSegment(space, "North");
    crm().setRole(segment, ann, "crm_manager", true, true);
  }
  // Ann's deal "Supply" in the segment, its next step "Call back" due in an hour.
  std::int64_t addSupplyDeal(std::optional<std::int64_t> companyId = std::nullopt) {
    testserver::CrmModel::DealSeed seed;
    seed.segmentId = segment;
    seed.title = "Supply";
    seed.owner = ann;
    seed.companyId = companyId;
    seed.nextStep = "Call back";
    seed.nextStepAt = proto::Timestamp::fromMillisUtc(QDateTime::currentMSecsSinceEpoch() + 3'600'000);
    return crm().addDeal(seed);
  }

  // Signs the account in on a new runtime and makes it the running one.
  void startRuntime(const std::string& email, const std::string& password) {
    signIn(email, password, true, true);
  }

  // A new window with the English strings, not shown yet.
  QWidget& englishWindow(int width, int height) {
    window = testing::englishWindow();
    window->resize(width, height);
    return *window;
  }

  // The sheet or dialog open over the window, once queued work ran.
  QWidget* overlay() {
    QApplication::processEvents();
    return crmOpenOverlay(window.get());
  }
  template <class W>
  W* inOverlay(const char* name) {
    QWidget* o = overlay();
    return o ? o->findChild<W*>(QLatin1String(name)) : nullptr;
  }
  // The shown one of the window's widgets of that name (a page keeps hidden earlier builds), once
  // queued work ran.
  template <class W>
  W* shownChild(const char* name) {
    QApplication::processEvents();
    for (W* w : window->findChildren<W*>(QLatin1String(name))) {
      if (w->isVisible()) return w;
    }
    return nullptr;
  }

  testserver::CrmModel& crm() { return server.model().crm(); }

  // Runs the event loop; real time moves virtual time along, 5 ms at a step at most. The limit
  // only stops a hung run: ten thousand deals through the server take over a minute on a
  // loaded machine.
  bool spin(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(240)) {
    QElapsedTimer real;
    real.start();
    qint64 advancedMs = 0;
    return async::testing::runUntil(
        [&] {
          const qint64 step = std::min<qint64>(real.elapsed() - advancedMs, 5);
          if (step > 0) {
            sched.advance(std::chrono::milliseconds(step));
            advancedMs += step;
          }
          return done();
        },
        limit);
  }

  // The CRM calls of one method the server has seen, in order.
  std::vector<testserver::RecordedRequest> calls(const std::string& method) {
    std::vector<testserver::RecordedRequest> out;
    for (const auto& r : server.http().requests()) {
      if (r.endpoint() == u"crm" && r.rpcMethod() == method) out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<QWidget> window;
  std::int64_t space = 0, segment = 0;
};

}  // namespace kiv::messenger::testing
