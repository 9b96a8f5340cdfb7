// One program per user, with real second processes: this test executable started again in a
// child role (QV_SINGLE_INSTANCE_CHILD names the role, QV_SINGLE_INSTANCE_DIR the directory).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QProcess>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>

#include "async/testing.h"
#include "desktop/single_instance.h"

namespace quorvale {
namespace {

using kiv::async::testing::runUntil;

// The second start: claims (and must lose), forwards its arguments, ends with 0. The holder
// role claims and waits to be killed.
TEST(SingleInstanceChild, Role) {
  // The variable is unset in an ordinary run, so this test skips itself there; only a process
  // started through child() has a role and goes on.
  const QString role = qEnvironmentVariable("QV_SINGLE_INSTANCE_CHILD");
  if (role.isEmpty()) GTEST_SKIP() << "child role only";
  SingleInstance instance(qEnvironmentVariable("QV_SINGLE_INSTANCE_DIR"));
  if (role == QStringLiteral("holder")) {
    ASSERT_TRUE(instance.claim());
    std::fputs("claimed\n", stdout);
    // Standard output is a pipe here and therefore buffered. Without the flush the word would stay
    // in this process, and the parent, which waits for it before killing the holder, would never
    // see it.
    std::fflush(stdout);
    // The instance must stay alive while it sleeps, since the parent tests against a held lock.
    // The limit also ends a holder that nobody kills.
    QThread::sleep(60);
    return;
  }
  // A failed assertion makes the child end with a non-zero code, which is how the parent learns of
  // it. The result of forwarding is not checked, so a start that reaches nobody still ends with 0.
  ASSERT_FALSE(instance.claim());
  instance.forwardActivation({QStringLiteral("quorvale"), QStringLiteral("quorvale://invite/42")},
                             SingleInstance::activationTokenFromEnvironment(), 1000);
}

// Records each activation as its arguments and token, in order of arrival. The connection captures
// this, so the object must stay where it was built, and the instance must not emit after it is
// gone.
struct Activations {
  explicit Activations(SingleInstance& instance) {
    QObject::connect(&instance, &SingleInstance::activated,
                     [this](const QStringList& a, const QString& t) { calls.emplace_back(a, t); });
  }
  int size() const { return static_cast<int>(calls.size()); }
  std::vector<std::pair<QStringList, QString>> calls;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Starts this same executable with the filter narrowed to the role test. The process belongs to
  // qApp, so callers do not delete it. The token set here comes back as the second value of the
  // recorded activation.
  QProcess* child(const QString& role) {
    auto* p = new QProcess(qApp);
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QV_SINGLE_INSTANCE_CHILD"), role);
    env.insert(QStringLiteral("QV_SINGLE_INSTANCE_DIR"), dir.path());
    env.insert(QStringLiteral("XDG_ACTIVATION_TOKEN"), QStringLiteral("token-7"));
    p->setProcessEnvironment(env);
    p->start(QCoreApplication::applicationFilePath(),
             {QStringLiteral("--gtest_filter=SingleInstanceChild.Role")});
    return p;
  }
  QTemporaryDir dir;
};

TEST_F(SingleInstanceTest, ASecondStartForwardsItsLinkAndExitsZero) {
  SingleInstance first(dir.path());
  ASSERT_TRUE(first.claim());
  EXPECT_EQ(QFile::permissions(dir.path()) & QFileDevice::ReadOther, 0);
  Activations activated(first);
  QProcess* second = child(QStringLiteral("second"));
  // Exit and delivery are seen separately and in either order, so the wait needs both.
  ASSERT_TRUE(runUntil([&] { return second->state() == QProcess::NotRunning && activated.size() > 0; }));
  EXPECT_EQ(second->exitCode(), 0);
  ASSERT_EQ(activated.size(), 1);
  // Index 0 is the program name. value() gives an empty string for a missing index, so a short
  // list fails the comparison instead of reading out of range.
  const QStringList args = activated.calls[0].first;
  EXPECT_EQ(args.value(1), QStringLiteral("quorvale://invite/42"));
  EXPECT_EQ(activated.calls[0].second, QStringLiteral("token-7"));
}

TEST_F(SingleInstanceTest, ASecondStartDuringStartUpStillExitsZero) {
  // The lock is held but nobody listens yet.
  SingleInstance first(dir.path());
  ASSERT_TRUE(first.claim());
  // Takes away the socket's path while first keeps the lock: the child still loses its claim but
  // finds nothing to connect to.
  QLocalServer::removeServer(first.socketPath());
  QProcess* second = child(QStringLiteral("second"));
  ASSERT_TRUE(second->waitForFinished(20000));
  EXPECT_EQ(second->exitCode(), 0);
}

#ifdef QV_PROGRAM_FILE
// The program itself, started while another holds the lock: it hands its link over, ends with
// 0, and says on the console what happened, since no window of its own appears.
TEST_F(SingleInstanceTest, TheProgramsSecondStartSaysWhatItDid) {
  SingleInstance first(dir.path());
  ASSERT_TRUE(first.claim());
  Activations activated(first);
  auto secondStart = [&] {
    auto* p = new QProcess(qApp);
    auto env = QProcessEnvironment::systemEnvironment();
    // Leads the program to the directory that first has claimed; no child role is set for it.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The checks below look for English text. LANGUAGE, LC_ALL and LC_MESSAGES would override
    // LANG, so they are removed.
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.remove(QStringLiteral("LANGUAGE"));
    env.remove(QStringLiteral("LC_ALL"));
    env.remove(QStringLiteral("LC_MESSAGES"));
    p->setProcessEnvironment(env);
    p->start(QStringLiteral(QV_PROGRAM_FILE), {QStringLiteral("quorvale://crm/deal/1")});
    return p;
  };
  QProcess* second = secondStart();
  ASSERT_TRUE(runUntil([&] { return second->state() == QProcess::NotRunning; }));
  EXPECT_EQ(second->exitCode(), 0);
  ASSERT_EQ(activated.size(), 1);
  EXPECT_EQ(activated.calls[0].first.value(1), QStringLiteral("quorvale://crm/deal/1"));
  const QString told = QString::fromUtf8(second->readAllStandardError());
  EXPECT_TRUE(told.contains(QStringLiteral("already running"))) << told.toStdString();
  EXPECT_TRUE(told.contains(QStringLiteral("asked to show its window"))) << told.toStdString();

  // Held but not listening yet: it does not claim a window was asked for.
  QLocalServer::removeServer(first.socketPath());
  second = secondStart();
  ASSERT_TRUE(runUntil([&] { return second->state() == QProcess::NotRunning; }));
  EXPECT_EQ(second->exitCode(), 0);
  const QString unanswered = QString::fromUtf8(second->readAllStandardError());
  EXPECT_TRUE(unanswered.contains(QStringLiteral("did not answer"))) << unanswered.toStdString();
}
#endif

TEST_F(SingleInstanceTest, AStaleLockIsTakenOverAndItsSocketReplaced) {
  QProcess* holder = child(QStringLiteral("holder"));
  // Each read drains the pipe, so a poll sees only what came since the last one.
  ASSERT_TRUE(runUntil([&] { return holder->readAllStandardOutput().contains("claimed"); }));
  SingleInstance early(dir.path());
  // Shows that the lock holds while its owner lives, so the later claim succeeds because of the
  // kill.
  EXPECT_FALSE(early.claim());
  holder->kill();
  ASSERT_TRUE(holder->waitForFinished(5000));
  // Lock and socket are left behind by the dead process.
  EXPECT_TRUE(QFile::exists(QDir(dir.path()).filePath(QStringLiteral("quorvale.lock"))));
  SingleInstance next(dir.path());
  ASSERT_TRUE(next.claim());
  Activations activated(next);
  // The claim alone would not show that the new socket works; a real second start has to get
  // through it.
  QProcess* second = child(QStringLiteral("second"));
  ASSERT_TRUE(runUntil([&] { return second->state() == QProcess::NotRunning && activated.size() > 0; }));
  EXPECT_EQ(second->exitCode(), 0);
}

TEST_F(SingleInstanceTest, MalformedAndOversizedMessagesAreIgnored) {
  SingleInstance first(dir.path());
  ASSERT_TRUE(first.claim());
  Activations activated(first);
  // The explicit lengths matter: built from the bare literal, the first array would end at its
  // leading zero byte. That literal is split because the hex escape would otherwise take in "abc"
  // as further digits.
  for (const QByteArray& junk : {QByteArray("\x00\x00\x00\x03" "abc", 7),
                                 QByteArray("\x7f\xff\xff\xff", 4)}) {
    QLocalSocket s;
    s.connectToServer(first.socketPath());
    ASSERT_TRUE(s.waitForConnected(2000));
    s.write(junk);
    s.waitForBytesWritten(2000);
    // The condition never holds, so this just handles events for 100 ms, giving first time to read
    // the bytes before the socket is destroyed.
    runUntil([&] { return false; }, std::chrono::milliseconds(100));
  }
  EXPECT_EQ(activated.size(), 0);
  SingleInstance other(dir.path());
  // This instance never claims; forwarding needs only the directory.
  EXPECT_TRUE(other.forwardActivation({QString(100'000, QLatin1Char('x'))}, QString()));
  ASSERT_TRUE(runUntil([&] { return activated.size() > 0; }));
  // The count was 0 after the junk, so entry 0 is the oversized call.
  EXPECT_TRUE(activated.calls[0].first.isEmpty());  // too long: sent without arguments
}

}  // namespace
}  // namespace quorvale
