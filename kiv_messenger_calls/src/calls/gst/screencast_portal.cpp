/*
 * Walks a screen share through the desktop portal over D-Bus and ends with a PipeWire node and a
 * descriptor to read it from. start() creates a session, selects sources and starts the cast, and
 * request() pairs each of those three calls with the Response signal that carries its real result.
 * The session can end at any moment, so start(), close() and the Closed handler share session_,
 * pending_ and closedWhileStarting_. The object may also be destroyed during a wait, so the
 * coroutines check a QPointer before touching members again. Failures in start() and request()
 * surface as ScreenSharePermissionDeniedException.
 */
#include "calls/gst/screencast_portal.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QPointer>
#include <qcoro/qcorodbuspendingcall.h>

#include "calls/webrtc_adapter.h"

namespace kiv::messenger::gstengine {

namespace {

constexpr const char* kScreenCastInterface = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
// The cursor drawn into the picture (the AvailableCursorModes bit).
constexpr std::uint32_t kEmbeddedCursor = 2;

// Thrown inside a coroutine, so the caller meets it at its co_await. A cancelled dialog and a
// missing bus share the exception type and differ only in the text.
[[noreturn]] void refuse(const QString& why) {
  throw ScreenSharePermissionDeniedException(why.toStdString());
}

QString callError(const QDBusMessage& reply) {
  return QStringLiteral("the screen-cast portal failed: ") + reply.errorName();
}

// Properties.Get wraps the value in a variant, hence the double unwrapping. An error reply gives
// 0, which drops the cursor option instead of failing the share.
std::uint32_t cursorModesOf(const QDBusMessage& reply) {
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return 0;
  return reply.arguments().constFirst().value<QDBusVariant>().variant().toUInt();
}

// Qt leaves a structure nested in a variant map undecoded, so the two integers are read by hand. A
// missing value gives an invalid QSize.
QSize sizeOf(const QVariant& value) {
  if (!value.canConvert<QDBusArgument>()) return {};
  const QDBusArgument arg = value.value<QDBusArgument>();
  int width = 0;
  int height = 0;
  arg.beginStructure();
  arg >> width >> height;
  arg.endStructure();
  return {width, height};
}

}  // namespace

// Qt derives the D-Bus signature from what this writes, so the field order must stay the same as
// in the reading operator.
QDBusArgument& operator<<(QDBusArgument& out, const PortalStreamEntry& entry) {
  out.beginStructure();
  out << static_cast<uint>(entry.node) << entry.properties;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, PortalStreamEntry& entry) {
  uint node = 0;
  in.beginStructure();
  in >> node >> entry.properties;
  in.endStructure();
  entry.node = node;
  return in;
}

void registerPortalTypes() {
  static const bool registered = [] {
    // The entry goes first because the list's signature is built from that of its element.
    qDBusRegisterMetaType<PortalStreamEntry>();
    qDBusRegisterMetaType<QList<PortalStreamEntry>>();
    return true;
  }();
  (void)registered;
}

ScreenCastPortal::ScreenCastPortal(QDBusConnection bus, QString service, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), service_(std::move(service)) {
  registerPortalTypes();
}

ScreenCastPortal::~ScreenCastPortal() {
  close();
}

// Asks the bus daemon, not the portal, so the check does not start the service. An error reply
// counts as unavailable.
QCoro::Task<bool> ScreenCastPortal::available(QDBusConnection bus, QString service) {
  if (!bus.isConnected()) co_return false;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
  call << service;
  QDBusPendingCall asking = bus.asyncCall(call);
  const QDBusMessage reply = co_await asking;
  co_return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toBool();
}

QString ScreenCastPortal::nextToken() {
  return QStringLiteral("quorvale%1").arg(++tokens_);
}

QString ScreenCastPortal::requestPath(const QString& token) const {
  // The portal names the request after the caller's unique name without ':' and with '_'
  // for '.', so the answer can be awaited before the call returns.
  QString sender = bus_.baseService();
  // For example, ":1.42" becomes "1_42", giving a path that ends in "/request/1_42/" and the
  // token.
  sender.remove(0, sender.startsWith(u':') ? 1 : 0).replace(u'.', u'_');
  return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

QCoro::Task<QVariantMap> ScreenCastPortal::request(QString method, QVariantList arguments, QVariantMap options) {
  // Locals such as the waiter live in the coroutine frame and outlast the portal object; members
  // do not, so `self` is tested after each wait.
  QPointer<ScreenCastPortal> self(this);
  const QString token = nextToken();
  options.insert(QStringLiteral("handle_token"), token);
  auto waiter = std::make_shared<PortalRequestWaiter>();
  const QString predicted = requestPath(token);
  // Subscribing comes before the call: a Response emitted right after the portal's reply would
  // otherwise be missed.
  bus_.connect(service_, predicted, QString::fromLatin1(kRequestInterface), QStringLiteral("Response"),
               waiter.get(), SLOT(onResponse(uint, QVariantMap)));
  // Lets onSessionClosed() finish this wait when the session ends before a Response arrives.
  pending_ = waiter;
  QDBusMessage call = QDBusMessage::createMethodCall(service_, QString::fromLatin1(kPath),
                                                     QString::fromLatin1(kScreenCastInterface), method);
  arguments.append(options);
  call.setArguments(arguments);
  QDBusPendingCall calling = bus_.asyncCall(call);
  const QDBusMessage reply = co_await calling;
  if (!self) refuse(QStringLiteral("the screen share was abandoned"));
  if (reply.type() != QDBusMessage::ReplyMessage) {
    pending_.reset();
    refuse(callError(reply));
  }
  // An older portal may name the request otherwise: listen there too.
  const QString handle = reply.arguments().value(0).value<QDBusObjectPath>().path();
  // Skipped when the paths match, since a second subscription would deliver the same Response
  // twice.
  if (!handle.isEmpty() && handle != predicted) {
    bus_.connect(service_, handle, QString::fromLatin1(kRequestInterface), QStringLiteral("Response"),
                 waiter.get(), SLOT(onResponse(uint, QVariantMap)));
  }
  auto answering = waiter->answer;
  const PortalRequestWaiter::Answer answer = co_await answering;
  if (!self) refuse(QStringLiteral("the screen share was abandoned"));
  pending_.reset();
  // Tested before the code, because onSessionClosed() completes the answer with code 2, which
  // would otherwise read as an ordinary refusal.
  if (closedWhileStarting_) refuse(QStringLiteral("the screen-cast session was closed"));
  if (answer.code == 1) refuse(QStringLiteral("the user cancelled the screen-cast dialog"));
  if (answer.code != 0) refuse(QStringLiteral("the screen-cast portal refused (%1)").arg(answer.code));
  co_return answer.results;
}

void ScreenCastPortal::watchSession(const QString& handle) {
  bus_.connect(service_, handle, QString::fromLatin1(kSessionInterface), QStringLiteral("Closed"), this,
               SLOT(onSessionClosed(QVariantMap)));
}

// An empty session_ means close() ran or the signal was already handled. The session is cleared
// before closed() is emitted, so a slot that calls close() sends nothing to a session that is
// gone. The flag is set before the answer completes, so request() finds it on resuming.
void ScreenCastPortal::onSessionClosed(const QVariantMap&) {
  if (session_.isEmpty()) return;
  session_.clear();
  closedWhileStarting_ = true;
  // A start still waiting for an answer ends as a refusal.
  if (pending_) pending_->answer.complete(PortalRequestWaiter::Answer{2, {}});
  Q_EMIT closed();
}

QCoro::Task<PortalStream> ScreenCastPortal::start() {
  if (!bus_.isConnected()) refuse(QStringLiteral("no session bus for the screen-cast portal"));
  // Clears what an earlier session left behind, or the first request would be refused.
  closedWhileStarting_ = false;
  QPointer<ScreenCastPortal> self(this);

  QVariantMap created;
  {
    QVariantMap options{{QStringLiteral("session_handle_token"), nextToken()}};
    auto creating = request(QStringLiteral("CreateSession"), {}, options);
    QVariantMap answer = co_await creating;
    created = answer;
  }
  if (!self) refuse(QStringLiteral("the screen share was abandoned"));
  // A string in the answer; an object path on the wire for the later calls.
  const QString session = created.value(QStringLiteral("session_handle")).toString();
  if (session.isEmpty()) refuse(QStringLiteral("the screen-cast portal gave no session"));
  // Set before watching, since onSessionClosed() ignores signals while it is empty. A later
  // refusal leaves it set, and close() or the destructor then ends the session.
  session_ = session;
  watchSession(session);
  const QDBusObjectPath sessionPath(session);

  QDBusMessage asking = QDBusMessage::createMethodCall(
      service_, QString::fromLatin1(kPath), QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  asking.setArguments({QString::fromLatin1(kScreenCastInterface), QStringLiteral("AvailableCursorModes")});
  QDBusPendingCall modesCall = bus_.asyncCall(asking);
  const QDBusMessage modes = co_await modesCall;
  if (!self) refuse(QStringLiteral("the screen share was abandoned"));

  // The source types are combined as bits. With `multiple` false one stream is expected, so the
  // first entry is enough below.
  QVariantMap select{{QStringLiteral("types"), static_cast<uint>(kPortalMonitorSource | kPortalWindowSource)},
                     {QStringLiteral("multiple"), false}};
  // Sent only when advertised: modes 3 & 2 gives 2 and sets it, 1 & 2 gives 0 and leaves the
  // portal's default.
  if (cursorModesOf(modes) & kEmbeddedCursor) select.insert(QStringLiteral("cursor_mode"), static_cast<uint>(kEmbeddedCursor));
  {
    auto selecting = request(QStringLiteral("SelectSources"), {QVariant::fromValue(sessionPath)}, select);
    co_await selecting;
  }
  if (!self) refuse(QStringLiteral("the screen share was abandoned"));

  QVariantMap started;
  {
    auto starting = request(QStringLiteral("Start"), {QVariant::fromValue(sessionPath), QString()}, {});
    QVariantMap answer = co_await starting;
    started = answer;
  }
  if (!self) refuse(QStringLiteral("the screen share was abandoned"));
  const QVariant streamsValue = started.value(QStringLiteral("streams"));
  QList<PortalStreamEntry> streams;
  // The list may arrive still marshalled or already decoded. A missing value becomes an empty list
  // and is refused below.
  if (streamsValue.canConvert<QDBusArgument>()) {
    streams = qdbus_cast<QList<PortalStreamEntry>>(streamsValue.value<QDBusArgument>());
  } else {
    streams = streamsValue.value<QList<PortalStreamEntry>>();
  }
  if (streams.isEmpty()) refuse(QStringLiteral("nothing was chosen to share"));

  // This call returns the descriptor in its own reply, so it bypasses request().
  QDBusMessage opening = QDBusMessage::createMethodCall(service_, QString::fromLatin1(kPath),
                                                        QString::fromLatin1(kScreenCastInterface),
                                                        QStringLiteral("OpenPipeWireRemote"));
  opening.setArguments({QVariant::fromValue(sessionPath), QVariantMap()});
  QDBusPendingCall openCall = bus_.asyncCall(opening);
  const QDBusMessage remote = co_await openCall;
  if (!self) refuse(QStringLiteral("the screen share was abandoned"));
  if (remote.type() != QDBusMessage::ReplyMessage || remote.arguments().isEmpty()) refuse(callError(remote));
  // The wrapper closes the descriptor when its last copy goes, so the raw number must not outlive
  // it.
  const auto fd = remote.arguments().constFirst().value<QDBusUnixFileDescriptor>();
  if (!fd.isValid()) refuse(QStringLiteral("the screen-cast portal gave no PipeWire remote"));
  // No request is pending during the last call, so a session closed meanwhile shows only here.
  if (self->session_.isEmpty()) refuse(QStringLiteral("the screen-cast session was closed"));

  PortalStream stream;
  stream.sessionHandle = session;
  stream.node = streams.constFirst().node;
  stream.size = sizeOf(streams.constFirst().properties.value(QStringLiteral("size")));
  stream.remote = fd;
  co_return stream;
}

// Repeated calls do nothing once session_ is cleared. The signal is disconnected before Close is
// sent, so closing from this side does not emit closed(). The reply is not awaited, which lets the
// destructor use this too.
void ScreenCastPortal::close() {
  if (session_.isEmpty()) return;
  const QString session = session_;
  session_.clear();
  bus_.disconnect(service_, session, QString::fromLatin1(kSessionInterface), QStringLiteral("Closed"), this,
                  SLOT(onSessionClosed(QVariantMap)));
  QDBusMessage closing = QDBusMessage::createMethodCall(service_, session, QString::fromLatin1(kSessionInterface),
                                                        QStringLiteral("Close"));
  bus_.asyncCall(closing);
}

}  // namespace kiv::messenger::gstengine
