/*
 * Registers the program with the autostart service and mirrors the service's answer in enabled_.
 * Both coroutines run the same set-up first, then ask the service, and emit changed() once the
 * fields hold the outcome. setEnabled() holds busy_ between its two signals, so listeners can show
 * a change in progress.
 */
#include "desktop/launch_at_startup.h"

#include <QCoreApplication>
#include <QPointer>

#include "platform/autostart_service.h"

namespace quorvale {

namespace {

QCoro::Task<> defaultSetup(AutostartService& service) {
  auto setting = service.setup(QCoreApplication::applicationName(),
                               QCoreApplication::applicationFilePath());
  co_await setting;
}

}  // namespace

LaunchAtStartupController::LaunchAtStartupController(std::shared_ptr<AutostartService> service,
                                                     Setup setup, QObject* parent)
    : QObject(parent), service_(std::move(service)), setup_(std::move(setup)) {
  if (!setup_) setup_ = defaultSetup;
}

QCoro::Task<> LaunchAtStartupController::hydrate() {
  // The controller may be destroyed during an await: self then reads null and no member is
  // touched, while the local copy of the pointer keeps the service alive to the end.
  QPointer<LaunchAtStartupController> self(this);
  auto service = service_;
  bool enabled = false;
  try {
    auto setting = setup_(*service);
    co_await setting;
    auto asking = service->isEnabled();
    auto awaited = co_await asking;
    enabled = std::move(awaited);
  } catch (...) {
    enabled = false;
  }
  if (!self) co_return;
  enabled_ = enabled;
  Q_EMIT changed();
}

QCoro::Task<bool> LaunchAtStartupController::setEnabled(bool enabled) {
  if (busy_) co_return false;
  busy_ = true;
  Q_EMIT changed();
  QPointer<LaunchAtStartupController> self(this);
  auto service = service_;
  bool done = false;
  std::optional<bool> state;
  try {
    auto setting = setup_(*service);
    co_await setting;
    auto changing = enabled ? service->enable() : service->disable();
    auto awaited = co_await changing;
    done = std::move(awaited);
    auto asking = service->isEnabled();
    auto awaitedState = co_await asking;
    state = std::move(awaitedState);
  } catch (...) {
    done = false;
  }
  if (!self) co_return false;
  if (state) enabled_ = *state;
  // Cleared before the signal, so a listener that calls setEnabled() from changed() is not turned
  // away.
  busy_ = false;
  Q_EMIT changed();
  co_return done;
}

}  // namespace quorvale
