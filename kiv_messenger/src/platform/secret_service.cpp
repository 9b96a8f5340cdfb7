#include "platform/secret_service.h"

#if defined(Q_OS_LINUX) || defined(__linux__)
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QStringList>
#include <QThread>
#endif

namespace kiv::messenger {

bool secretServiceReachable() {
#if defined(Q_OS_LINUX) || defined(__linux__)
  const QString name = QStringLiteral("org.freedesktop.secrets");
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  // Every read and write asked the bus daemon, a round trip that blocks the UI thread (a start
  // makes dozens). On that thread a service once seen owned counts as there until the bus says
  // its owner changed.
  auto* app = QCoreApplication::instance();
  const bool uiThread = app && QThread::currentThread() == app->thread();
  static bool owned = false;
  if (uiThread && owned) return true;
  QDBusConnectionInterface* daemon = bus.interface();
  if (daemon == nullptr) return false;
  // Both questions are answered by the bus daemon, never by the (possibly hung) service.
  const QDBusReply<bool> registered = daemon->isServiceRegistered(name);
  if (registered.isValid() && registered.value()) {
    if (uiThread) {
      static QDBusServiceWatcher* watcher = nullptr;
      if (!watcher) {
        watcher = new QDBusServiceWatcher(name, bus, QDBusServiceWatcher::WatchForOwnerChange, app);
        QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, watcher, [] { owned = false; });
      }
      owned = true;
    }
    return true;
  }
  const QDBusReply<QStringList> activatable = daemon->activatableServiceNames();
  return activatable.isValid() && activatable.value().contains(name);
#else
  return true;
#endif
}

}  // namespace kiv::messenger
