// The screen-cast portal conversation against a fake portal on a private session bus: the
// requests in order with their options, the answers, a refusal at each step, and a session the
// portal closes; and the program's question whether a portal runs, asked once and kept.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QStandardPaths>

#include "async/testing.h"
#include "calls/gst/desktop_sources.h"
#include "calls/gst/screencast_portal.h"
#include "calls/webrtc_adapter.h"

namespace kiv::messenger::gstengine {
namespace {

using async::testing::capture;
using async::testing::runUntil;
using namespace Qt::StringLiterals;

// A bus of the test's own: nothing of the desktop the tests run on is asked.
class PrivateBus {
 public:
  bool start() {
    const QString program = QStandardPaths::findExecutable(u"dbus-daemon"_s);
    if (program.isEmpty()) return false;
    daemon_.start(program, {u"--session"_s, u"--nofork"_s, u"--nopidfile"_s, u"--print-address=1"_s});
    if (!daemon_.waitForStarted(5000)) return false;
    while (!daemon_.canReadLine()) {
      if (!daemon_.waitForReadyRead(5000)) return false;
    }
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    return !address_.isEmpty();
  }
  const QString& address() const { return address_; }
  QDBusConnection connect(const QString& name) {
    names_ << name;
    return QDBusConnection::connectToBus(address_, name);
  }
  ~PrivateBus() {
    for (const auto& n : names_) QDBusConnection::disconnectFromBus(n);
    daemon_.kill();
    daemon_.waitForFinished(3000);
  }

 private:
  QProcess daemon_;
  QString address_;
  QStringList names_;
};

// The "size" property of a stream, (ii) on the wire.
struct FakeSize {
  int width = 0;
  int height = 0;
};
QDBusArgument& operator<<(QDBusArgument& out, const FakeSize& size) {
  out.beginStructure();
  out << size.width << size.height;
  out.endStructure();
  return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, FakeSize& size) {
  in.beginStructure();
  in >> size.width >> size.height;
  in.endStructure();
  return in;
}

QVariantMap mapOf(const QVariant& v) {
  if (v.canConvert<QDBusArgument>()) return qdbus_cast<QVariantMap>(v.value<QDBusArgument>());
  return v.toMap();
}

// Answers like the desktop's portal: each request's reply names its request object, whose
// Response signal follows.
class FakePortal : public QDBusVirtualObject {
 public:
  static constexpr const char* kSession = "/org/freedesktop/portal/desktop/session/1_1/s1";

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
    calls << m.member();
    if (m.interface() == u"org.freedesktop.DBus.Properties") {
      bus.send(m.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(cursorModes)))));
      return true;
    }
    if (m.interface() == u"org.freedesktop.portal.Session" && m.member() == u"Close") {
      sessionClosedByClient = true;
      bus.send(m.createReply());
      return true;
    }
    if (m.interface() != u"org.freedesktop.portal.ScreenCast") return false;
    if (m.member() == u"OpenPipeWireRemote") {
      int fds[2];
      if (::pipe(fds) != 0) return false;
      bus.send(m.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fds[0]))));
      ::close(fds[0]);
      ::close(fds[1]);
      return true;
    }
    const QVariantMap options = mapOf(m.arguments().constLast());
    lastOptions[m.member()] = options;
    if (m.member() != u"CreateSession") sessionArgs << m.arguments().constFirst().value<QDBusObjectPath>().path();
    QString sender = m.service();
    sender.remove(0, 1).replace(u'.', u'_');
    const QString request = u"/org/freedesktop/portal/desktop/request/"_s + sender + u"/"_s +
                            options.value(u"handle_token"_s).toString();
    bus.send(m.createReply(QVariant::fromValue(QDBusObjectPath(request))));
    if (closeAt == m.member()) {
      bus.send(QDBusMessage::createSignal(QString::fromLatin1(kSession), u"org.freedesktop.portal.Session"_s,
                                          u"Closed"_s)
               << QVariantMap());
      return true;
    }
    QVariantMap results;
    if (m.member() == u"CreateSession") results[u"session_handle"_s] = QString::fromLatin1(kSession);
    if (m.member() == u"Start") {
      results[u"streams"_s] = QVariant::fromValue(
          QList<PortalStreamEntry>{{57, {{u"size"_s, QVariant::fromValue(FakeSize{1280, 720})}}}});
    }
    QDBusMessage response =
        QDBusMessage::createSignal(request, u"org.freedesktop.portal.Request"_s, u"Response"_s);
    response << static_cast<uint>(refuseAt == m.member() ? refusal : 0) << results;
    bus.send(response);
    return true;
  }

  QStringList calls;
  QMap<QString, QVariantMap> lastOptions;
  QStringList sessionArgs;
  QString refuseAt;
  uint refusal = 1;
  QString closeAt;
  uint cursorModes = 1 | 2;
  bool sessionClosedByClient = false;
};

class ScreenCastPortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus.start()) GTEST_SKIP() << "no dbus-daemon to run a private session bus";
    registerPortalTypes();
    qDBusRegisterMetaType<FakeSize>();
    portalSide = bus.connect(u"portal"_s);
    ASSERT_TRUE(portalSide.registerService(QString::fromLatin1(ScreenCastPortal::kService)));
    ASSERT_TRUE(portalSide.registerVirtualObject(QString::fromLatin1(ScreenCastPortal::kPath), &fake,
                                                 QDBusConnection::SubPath));
    // The session objects lie under the portal's path: the same fake answers their Close.
    client = bus.connect(u"client"_s);
    ASSERT_TRUE(client.isConnected());
  }

  std::shared_ptr<async::testing::Outcome<PortalStream>> run(ScreenCastPortal& portal) {
    auto outcome = capture(portal.start());
    runUntil([&] { return outcome->done; });
    return outcome;
  }

  PrivateBus bus;
  QDBusConnection portalSide{u"none"_s};
  QDBusConnection client{u"none"_s};
  FakePortal fake;
};

TEST_F(ScreenCastPortalTest, GrantedConversationGivesTheNodeAndRemote) {
  ScreenCastPortal portal(client);
  auto there = capture(ScreenCastPortal::available(client));
  auto elsewhere = capture(ScreenCastPortal::available(client, u"org.example.NoPortal"_s));
  // Not "not done yet" here: the bus's own thread may have the answer in before the first
  // await looks, and an await of a finished call goes on without suspending.
  runUntil([&] { return there->done && elsewhere->done; });
  EXPECT_TRUE(there->value.value_or(false));
  EXPECT_FALSE(elsewhere->value.value_or(true));
  auto outcome = run(portal);
  ASSERT_TRUE(outcome->done);
  ASSERT_FALSE(outcome->error);
  EXPECT_EQ(fake.calls, (QStringList{u"CreateSession"_s, u"Get"_s, u"SelectSources"_s, u"Start"_s,
                                     u"OpenPipeWireRemote"_s}));
  EXPECT_EQ(outcome->value->node, 57u);
  EXPECT_EQ(outcome->value->size, QSize(1280, 720));
  EXPECT_TRUE(outcome->value->remote.isValid());
  EXPECT_EQ(outcome->value->sessionHandle, QString::fromLatin1(FakePortal::kSession));
  // Screens and windows, one of them, the pointer drawn in; every later call names the session.
  const QVariantMap select = fake.lastOptions.value(u"SelectSources"_s);
  EXPECT_EQ(select.value(u"types"_s).toUInt(), kPortalMonitorSource | kPortalWindowSource);
  EXPECT_EQ(select.value(u"multiple"_s).toBool(), false);
  EXPECT_EQ(select.value(u"cursor_mode"_s).toUInt(), 2u);
  EXPECT_FALSE(fake.lastOptions.value(u"CreateSession"_s).value(u"session_handle_token"_s).toString().isEmpty());
  for (const auto& path : fake.sessionArgs) EXPECT_EQ(path, QString::fromLatin1(FakePortal::kSession));
  // Each request had a token of its own.
  QSet<QString> tokens;
  for (const auto& options : fake.lastOptions) tokens.insert(options.value(u"handle_token"_s).toString());
  EXPECT_EQ(tokens.size(), 3);

  // Ending the share closes the portal's session.
  portal.close();
  EXPECT_TRUE(runUntil([&] { return fake.sessionClosedByClient; }));
  EXPECT_FALSE(portal.sessionOpen());
}

TEST_F(ScreenCastPortalTest, RefusalsAtEachStepAreThePermissionException) {
  struct Case {
    const char* step;
    uint code;
    const char* lastCall;
  };
  const Case cases[] = {
      {"CreateSession", 1, "CreateSession"},
      {"SelectSources", 1, "SelectSources"},
      {"Start", 1, "Start"},   // the user cancelled the portal's picker
      {"Start", 2, "Start"},   // the portal failed otherwise
  };
  for (const auto& c : cases) {
    fake.calls.clear();
    fake.refuseAt = QString::fromLatin1(c.step);
    fake.refusal = c.code;
    ScreenCastPortal portal(client);
    auto outcome = run(portal);
    ASSERT_TRUE(outcome->done) << c.step;
    EXPECT_TRUE(outcome->errorAs<ScreenSharePermissionDeniedException>()) << c.step << " " << c.code;
    EXPECT_EQ(fake.calls.constLast(), QString::fromLatin1(c.lastCall)) << c.step;
  }
  // A pointer the portal cannot draw in is not asked for.
  fake.refuseAt.clear();
  fake.cursorModes = 1;
  ScreenCastPortal portal(client);
  auto outcome = run(portal);
  ASSERT_FALSE(outcome->error);
  EXPECT_FALSE(fake.lastOptions.value(u"SelectSources"_s).contains(u"cursor_mode"_s));
}

TEST_F(ScreenCastPortalTest, ASessionClosedByThePortal) {
  // While the picker is open: the start ends as a refusal.
  fake.closeAt = u"Start"_s;
  {
    ScreenCastPortal portal(client);
    int closedSignals = 0;
    QObject::connect(&portal, &ScreenCastPortal::closed, [&] { ++closedSignals; });
    auto outcome = run(portal);
    ASSERT_TRUE(outcome->done);
    EXPECT_TRUE(outcome->errorAs<ScreenSharePermissionDeniedException>());
    EXPECT_EQ(closedSignals, 1);
    EXPECT_FALSE(portal.sessionOpen());
  }
  // While sharing (the desktop's own stop control): the owner hears it.
  fake.closeAt.clear();
  fake.calls.clear();
  ScreenCastPortal portal(client);
  int closedSignals = 0;
  QObject::connect(&portal, &ScreenCastPortal::closed, [&] { ++closedSignals; });
  auto outcome = run(portal);
  ASSERT_FALSE(outcome->error);
  portalSide.send(QDBusMessage::createSignal(QString::fromLatin1(FakePortal::kSession),
                                             u"org.freedesktop.portal.Session"_s, u"Closed"_s)
                  << QVariantMap());
  EXPECT_TRUE(runUntil([&] { return closedSignals == 1; }));
  EXPECT_FALSE(portal.sessionOpen());
  portal.close();  // nothing left to close
  QCoreApplication::processEvents();
  EXPECT_FALSE(fake.sessionClosedByClient);
}

// A suite of its own: the answer is kept for the process, and the session bus is this test's.
TEST(PortalDesktopAnswer, AskedOnceAndKept) {
  PrivateBus bus;
  if (!bus.start()) GTEST_SKIP() << "no dbus-daemon to run a private session bus";
  qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
  ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
  // Two callers while the question is out share its answer.
  auto first = capture(portalDesktop());
  auto second = capture(portalDesktop());
  runUntil([&] { return first->done && second->done; });
  ASSERT_TRUE(first->done && second->done);
  EXPECT_FALSE(*first->value);
  EXPECT_FALSE(*second->value);
  // A portal that comes later is not asked about again.
  QDBusConnection portalSide = bus.connect(u"late-portal"_s);
  ASSERT_TRUE(portalSide.registerService(QString::fromLatin1(ScreenCastPortal::kService)));
  auto nowThere = capture(ScreenCastPortal::available(QDBusConnection::sessionBus()));
  runUntil([&] { return nowThere->done; });
  ASSERT_TRUE(nowThere->done && *nowThere->value);
  auto later = capture(portalDesktop());
  runUntil([&] { return later->done; });
  ASSERT_TRUE(later->done);
  EXPECT_FALSE(*later->value);
}

TEST(ScreenCastPortalBus, NoPortalNoBus) {
  QDBusConnection nowhere(u"never-connected"_s);
  auto there = capture(ScreenCastPortal::available(nowhere));
  ASSERT_TRUE(there->done);
  EXPECT_FALSE(*there->value);
  ScreenCastPortal portal(nowhere);
  auto outcome = capture(portal.start());
  runUntil([&] { return outcome->done; });
  EXPECT_TRUE(outcome->errorAs<ScreenSharePermissionDeniedException>());
}

}  // namespace
}  // namespace kiv::messenger::gstengine
