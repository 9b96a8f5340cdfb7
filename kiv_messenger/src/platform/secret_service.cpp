#include "platform/secret_service.h"

#include <mutex>
#include <utility>

#if defined(Q_OS_LINUX) || defined(__linux__)
#include <atomic>

#include <QFileInfo>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QStringList>
#endif

namespace kiv::messenger {

namespace {

std::mutex probeMutex;
std::function<bool()>& testProbe() {
  static std::function<bool()> probe;
  return probe;
}

}  // namespace

void setSecretServiceProbeForTesting(std::function<bool()> probe) {
  const std::lock_guard lock(probeMutex);
  testProbe() = std::move(probe);
}

#if defined(Q_OS_LINUX) || defined(__linux__)
namespace {

QString secretServiceName() { return QStringLiteral("org.freedesktop.secrets"); }

// The name was seen owned, and a watcher clears this when its owner changes.
std::atomic<bool> seenOwned{false};

// The one watcher of the name's owner, made by whichever thread comes first and living on the
// application's thread. False when another thread made it (or is making it).
bool makeOwnerWatcher(const QDBusConnection& bus, QCoreApplication* app) {
  static std::atomic<bool> made{false};
  if (made.exchange(true)) return false;
  auto* watcher = new QDBusServiceWatcher(secretServiceName(), bus, QDBusServiceWatcher::WatchForOwnerChange);
  QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, watcher, [] { seenOwned = false; });
  if (watcher->thread() != app->thread()) watcher->moveToThread(app->thread());
  // Ends with the application, on its thread.
  QMetaObject::invokeMethod(app, [watcher, app] { watcher->setParent(app); }, Qt::QueuedConnection);
  return true;
}

}  // namespace
#endif

bool secretServiceReachable() {
  {
    std::function<bool()> probe;
    {
      const std::lock_guard lock(probeMutex);
      probe = testProbe();
    }
    if (probe) return probe();
  }
#if defined(Q_OS_LINUX) || defined(__linux__)
  const QString name = secretServiceName();
  // Every read and write asked the bus daemon, a round trip per operation (a start makes
  // dozens): a service once seen owned counts as there until the bus says its owner changed.
  if (seenOwned) return true;
  auto* app = QCoreApplication::instance();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusConnectionInterface* daemon = bus.interface();
  if (daemon == nullptr) return false;
  // Watched before asked, so no change of owner falls in between.
  if (app != nullptr) makeOwnerWatcher(bus, app);
  // Both questions are answered by the bus daemon, never by the (possibly hung) service.
  const QDBusReply<bool> registered = daemon->isServiceRegistered(name);
  if (registered.isValid() && registered.value()) {
    if (app != nullptr) seenOwned = true;
    return true;
  }
  const QDBusReply<QStringList> activatable = daemon->activatableServiceNames();
  return activatable.isValid() && activatable.value().contains(name);
#else
  return true;
#endif
}

bool noSessionBusAtAll() {
  {
    const std::lock_guard lock(probeMutex);
    if (testProbe()) return false;
  }
#if defined(Q_OS_LINUX) || defined(__linux__)
  // Where the bus library looks: the address it is given, the runtime directory's socket, or
  // a bus started for the display.
  if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return false;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"))) return false;
  return qEnvironmentVariableIsEmpty("DISPLAY");
#else
  return false;
#endif
}

void askAheadForSecretService() {
#if defined(Q_OS_LINUX) || defined(__linux__)
  auto* app = QCoreApplication::instance();
  if (app == nullptr) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !makeOwnerWatcher(bus, app)) return;
  // Asked once the watcher listens, so no change of owner falls in between.
  QDBusConnectionInterface* daemon = bus.interface();
  if (daemon == nullptr) return;
  const QDBusReply<bool> registered = daemon->isServiceRegistered(secretServiceName());
  if (registered.isValid() && registered.value()) seenOwned = true;
#endif
}

}  // namespace kiv::messenger
