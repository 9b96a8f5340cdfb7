#pragma once
// Shared by the outbox crash tests: running one child to its end and reading what it printed.
#include <chrono>
#include <set>
#include <string>

#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include "async/testing.h"

namespace kiv::messenger::testing {

// Waits until the started child ends (killed by the test or done), kills it when it hangs and
// appends its output lines. True when it died by a signal; otherwise it must have exited 0.
inline bool awaitChild(QProcess& child, const QString& name, QStringList* lines,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  EXPECT_TRUE(child.waitForStarted()) << "child " << name.toStdString() << " did not start";
  const bool ended =
      async::testing::runUntil([&] { return child.state() == QProcess::NotRunning; }, limit);
  EXPECT_TRUE(ended) << "child " << name.toStdString() << " hangs";
  if (!ended) {
    child.kill();
    child.waitForFinished();
  }
  *lines << QString::fromUtf8(child.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
  const bool killed = child.exitStatus() == QProcess::CrashExit;
  if (!killed) {
    EXPECT_EQ(child.exitCode(), 0) << "child " << name.toStdString() << " failed";
  }
  return killed;
}

// The ids of the "queued <id>" lines.
inline void collectQueued(const QStringList& lines, std::set<std::string>* queued) {
  for (const auto& line : lines) {
    if (line.startsWith(u"queued ")) queued->insert(line.mid(7).toStdString());
  }
}

}  // namespace kiv::messenger::testing
