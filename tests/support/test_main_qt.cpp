// Main for tests that need a Qt application object: widgets, timers, sockets.
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include "async/loop.h"

namespace {

// Whether a network manager's thread (known by the name Qt gives it) is running rather than
// waiting.
bool networkThreadBusy() {
#ifdef __linux__
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile name(tasks.filePath(task) + QStringLiteral("/comm"));
    if (!name.open(QIODevice::ReadOnly) || !name.readAll().startsWith("QNetworkAccessM")) continue;
    QFile stat(tasks.filePath(task) + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    // "pid (name) S ...": the state follows the closing parenthesis.
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close >= 0 && close + 2 < line.size() && line[close + 2] != 'S') return true;
  }
#endif
  return false;
}

// A manager a call still in flight holds lives on past the last test, and its thread may still
// be taking in the close of that test's server. It must not be delivering an event while the
// application object dies, so the end waits until such threads sit idle twice in a row. Nothing
// runs meanwhile; bounded, as the tests' results are already in.
void settleNetworkThreads() {
  const QDeadlineTimer bound(1000);
  int idle = 0;
  while (idle < 2 && !bound.hasExpired()) {
    idle = networkThreadBusy() ? 0 : idle + 1;
    if (idle < 2) QThread::msleep(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // A private runtime directory keeps tests from sharing or warning about /tmp/runtime-*.
  QTemporaryDir runtimeDir;
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toUtf8());
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  kiv::async::deleteLeftovers();
  settleNetworkThreads();
  return code;
}
