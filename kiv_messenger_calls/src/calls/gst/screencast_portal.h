#pragma once
// Screen capture where the program cannot read the screen itself (Wayland): the desktop
// portal's ScreenCast interface over D-Bus. The portal shows its own picker; what the user
// chooses arrives as a PipeWire stream, read through the remote the portal opens for us.
//
// The conversation: CreateSession, SelectSources, Start, OpenPipeWireRemote. Each of the first
// three answers with a request object whose Response signal carries the outcome (0 granted,
// 1 cancelled by the user, 2 anything else).
#include <cstdint>
#include <memory>

#include <QMetaType>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QSize>
#include <QString>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include "async/completion.h"

namespace kiv::messenger::gstengine {

// What Start hands over: the PipeWire node of the chosen screen or window and the remote's
// file descriptor to read it through.
struct PortalStream {
  QString sessionHandle;
  std::uint32_t node = 0;
  QSize size;  // as the portal reports it; empty when it does not
  QDBusUnixFileDescriptor remote;
};

// One entry of Start's "streams" (a(ua{sv})): the node and its properties ("size" and more).
struct PortalStreamEntry {
  std::uint32_t node = 0;
  QVariantMap properties;
};
QDBusArgument& operator<<(QDBusArgument& out, const PortalStreamEntry& entry);
const QDBusArgument& operator>>(const QDBusArgument& in, PortalStreamEntry& entry);
// Registers the D-Bus types of the conversation (once per process; repeated calls are cheap).
void registerPortalTypes();

// The ScreenCast source types (a bit mask).
inline constexpr std::uint32_t kPortalMonitorSource = 1;
inline constexpr std::uint32_t kPortalWindowSource = 2;

// Waits for one request's Response signal.
class PortalRequestWaiter : public QObject {
  Q_OBJECT
 public:
  struct Answer {
    std::uint32_t code = 2;
    QVariantMap results;
  };
  async::Completion<Answer> answer;

 public Q_SLOTS:
  void onResponse(uint code, const QVariantMap& results) { answer.complete(Answer{code, results}); }
};

class ScreenCastPortal : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kService = "org.freedesktop.portal.Desktop";
  static constexpr const char* kPath = "/org/freedesktop/portal/desktop";

  explicit ScreenCastPortal(QDBusConnection bus, QString service = QString::fromLatin1(kService),
                            QObject* parent = nullptr);
  ~ScreenCastPortal() override;

  // True when the bus has a portal that offers ScreenCast. Asked without blocking: a session
  // bus that hangs must not freeze the window for the D-Bus time-out.
  static QCoro::Task<bool> available(QDBusConnection bus, QString service = QString::fromLatin1(kService));

  // The whole conversation; one screen or one window, the pointer drawn in when the portal
  // can. A refusal, a failed call or a session the portal closes meanwhile throws
  // ScreenSharePermissionDeniedException.
  QCoro::Task<PortalStream> start();
  // Ends the session (the portal stops the stream); nothing when none is open.
  void close();
  bool sessionOpen() const { return !session_.isEmpty(); }

 Q_SIGNALS:
  // The portal closed the session (the user stopped sharing from the desktop's own control).
  void closed();

 private Q_SLOTS:
  void onSessionClosed(const QVariantMap& details);

 private:
  // Calls `method` with `arguments` + an options map carrying a fresh handle token, and waits
  // for the request's Response; returns its results or throws.
  QCoro::Task<QVariantMap> request(QString method, QVariantList arguments, QVariantMap options);
  QString requestPath(const QString& token) const;
  QString nextToken();
  void watchSession(const QString& handle);

  QDBusConnection bus_;
  QString service_;
  QString session_;
  std::shared_ptr<PortalRequestWaiter> pending_;
  bool closedWhileStarting_ = false;
  int tokens_ = 0;
};

}  // namespace kiv::messenger::gstengine

Q_DECLARE_METATYPE(kiv::messenger::gstengine::PortalStreamEntry)
