#pragma once
// Shared by the outbox crash tests: running one child to its end and reading what it printed.
#include <chrono>
#include <set>
#include <string>
#include <vector>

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

struct KillRounds {
  std::vector<std::string> intended;  // every id a child was asked to queue, in that order
  std::set<std::string> queued;       // the ids a child reported as committed
  int kills = 0;
};

// Starts children ("r<round>" prefixes, `perRound` texts each) until `kills` of them died by
// the test's hand, at most three rounds per wanted kill. `runChild(prefix, count, &lines)`
// runs one child to its end and says whether it was killed.
template <class RunChild>
KillRounds runKillRounds(int kills, int perRound, RunChild runChild) {
  KillRounds out;
  for (int round = 0; out.kills < kills && round < 3 * kills; ++round) {
    const QString prefix = QStringLiteral("r%1").arg(round);
    for (int i = 0; i < perRound; ++i) {
      out.intended.push_back(prefix.toStdString() + "-" + std::to_string(i));
    }
    QStringList lines;
    out.kills += runChild(prefix, perRound, &lines) ? 1 : 0;
    collectQueued(lines, &out.queued);
  }
  return out;
}

}  // namespace kiv::messenger::testing
