#include "platform/secret_service.h"

#if defined(Q_OS_LINUX) || defined(__linux__)
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QStringList>
#endif

namespace kiv::messenger {

bool secretServiceReachable() {
#if defined(Q_OS_LINUX) || defined(__linux__)
  const QString name = QStringLiteral("org.freedesktop.secrets");
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusConnectionInterface* daemon = bus.interface();
  if (daemon == nullptr) return false;
  // Both questions are answered by the bus daemon, never by the (possibly hung) service.
  const QDBusReply<bool> owned = daemon->isServiceRegistered(name);
  if (owned.isValid() && owned.value()) return true;
  const QDBusReply<QStringList> activatable = daemon->activatableServiceNames();
  return activatable.isValid() && activatable.value().contains(name);
#else
  return true;
#endif
}

}  // namespace kiv::messenger
