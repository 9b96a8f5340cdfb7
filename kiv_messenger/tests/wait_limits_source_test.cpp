// A wait that a test expects to succeed is never bounded by a short real-time limit: on a loaded
// machine (sanitizers, every test at once) the event comes late, not never, and such a limit
// turned a passing test red. Waits expected to succeed take the hang guard; only a wait expected
// to fail names its own short limit.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

namespace {

// The limit of `ASSERT_TRUE(runUntil(done, LIMIT))` in `text` from `open` (just after the
// wait's opening parenthesis), when it has one; empty otherwise.
QString limitOf(const QString& text, qsizetype open) {
  int depth = 1;
  qsizetype lastComma = -1;
  int commas = 0;
  qsizetype i = open;
  for (; i < text.size() && depth > 0; ++i) {
    const QChar c = text.at(i);
    if (c == u'(' || c == u'[' || c == u'{') ++depth;
    else if (c == u')' || c == u']' || c == u'}') --depth;
    else if (c == u',' && depth == 1) {
      ++commas;
      lastComma = i;
    }
  }
  if (commas != 1) return {};
  return text.mid(lastComma + 1, i - 1 - lastComma - 1).trimmed();
}

// Milliseconds of a duration literal ("5s", "500ms", "std::chrono::seconds(20)"); -1 otherwise.
qint64 millisecondsOf(const QString& limit) {
  static const QRegularExpression literal(QStringLiteral(R"(^(\d+)(ms|s)$)"));
  static const QRegularExpression call(QStringLiteral(R"(^std::chrono::(seconds|milliseconds)\((\d+)\)$)"));
  if (const auto m = literal.match(limit); m.hasMatch())
    return m.captured(1).toLongLong() * (m.captured(2) == u"ms" ? 1 : 1000);
  if (const auto m = call.match(limit); m.hasMatch())
    return m.captured(2).toLongLong() * (m.captured(1) == u"milliseconds" ? 1 : 1000);
  return -1;
}

// Each expected wait in `text` bounded under a minute, as "line: limit".
QStringList shortExpectedWaits(const QString& text) {
  static const QRegularExpression wait(
      QStringLiteral(R"(\b(?:ASSERT|EXPECT)_TRUE\(\s*(?:\w+::)*(?:runUntil|settle)\()"));
  QStringList found;
  for (auto it = wait.globalMatch(text); it.hasNext();) {
    const auto m = it.next();
    const QString limit = limitOf(text, m.capturedEnd());
    const qint64 ms = millisecondsOf(limit);
    if (ms >= 0 && ms < 60'000)
      found << QStringLiteral("%1: %2").arg(text.left(m.capturedStart()).count(u'\n') + 1).arg(limit);
  }
  return found;
}

TEST(WaitLimits, TheRuleReadsWaitsAsWritten) {
  const struct {
    const char* text;
    int found;
  } cases[] = {
      {"ASSERT_TRUE(runUntil([&] { return f(a, b); }, 5s));", 1},
      {"EXPECT_TRUE(t::runUntil([&] {\n  return g(1, 2);\n}, std::chrono::seconds(20)))\n  << \"why\";", 1},
      {"ASSERT_TRUE(settle([&] { return done; }, 500ms));", 1},
      {"ASSERT_TRUE(runUntil([&] { return f(a, b); }));", 0},
      {"ASSERT_TRUE(runUntil([&] { return done; }, 120s));", 0},
      {"EXPECT_FALSE(runUntil([&] { return done; }, 50ms));", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(shortExpectedWaits(QString::fromUtf8(c.text)).size(), c.found) << c.text;
}

TEST(WaitLimits, NoExpectedWaitHasAShortRealTimeLimit) {
  const QString root = QStringLiteral(QV_SOURCE_ROOT);
  QStringList offenders;
  int scanned = 0;
  for (const char* dir : {"kiv_connect_client", "kiv_messenger", "kiv_messenger_calls", "kiv_messenger_push",
                          "quorvale", "testserver", "tests"}) {
    QDirIterator it(root + u'/' + QLatin1String(dir), {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      const QString relative = path.mid(root.size() + 1);
      if (relative.endsWith(u"wait_limits_source_test.cpp")) continue;
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
      ++scanned;
      for (const QString& hit : shortExpectedWaits(QString::fromUtf8(file.readAll()))) offenders << relative + u':' + hit;
    }
  }
  EXPECT_GT(scanned, 100) << "the sources were not found under " << root.toStdString();
  EXPECT_TRUE(offenders.isEmpty()) << "wait on the hang guard (no limit) instead:\n"
                                   << offenders.join(u'\n').toStdString();
}

}  // namespace
