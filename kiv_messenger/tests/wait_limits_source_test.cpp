// A wait that a test expects to succeed is never bounded by a short real-time limit: on a loaded
// machine (sanitizers, every test at once) the event comes late, not never, and such a limit
// turned a passing test red. Waits expected to succeed take the hang guard; only a wait expected
// to fail names its own short limit.
//
// Nor does a virtual clock advance rest on a real-time pause: a refusal or an answer seen after
// the pause arms its timer once the clock has moved, and nothing moves it again. Between a pause
// and the next advance the test waits for the step the advance needs (the timer armed, the
// request counted).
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

// A real-time pause: a fixed wait for nothing in particular, or a wait expected to time out.
const QRegularExpression& realPause() {
  static const QRegularExpression re(QStringLiteral(
      R"((?<![\w.])pauseRealTime\(\)|(?:runUntil|spin)\(\s*\[[^\]]*\]\s*\{\s*return false;\s*\}\s*,)"
      R"(|(?:EXPECT|ASSERT)_FALSE\(\s*(?:\w+::)*(?:runUntil|settle|spin)\(|\bqWait\()"));
  return re;
}

// Each real-time pause in `text` followed by a clock advance before any wait for a condition,
// as "line: the pause".
QStringList advancesAfterAPause(const QString& text) {
  static const QRegularExpression expectedWait(QStringLiteral(
      R"((?:EXPECT|ASSERT)_TRUE\(\s*(?:\w+::)*(?:runUntil|settle|pump|spin)\(|(?<![\w.])(?:pump|finish)\()"));
  static const QRegularExpression advance(QStringLiteral(R"(\.advance\(|(?<![\w.:])advance\(|\brunNext\(\))"));
  static const QRegularExpression testEnd(QStringLiteral(R"(\n\}|\nTEST)"));
  QStringList found;
  for (auto it = realPause().globalMatch(text); it.hasNext();) {
    const auto m = it.next();
    const qsizetype lineStart = text.lastIndexOf(u'\n', m.capturedStart()) + 1;
    qsizetype lineEnd = text.indexOf(u'\n', m.capturedStart());
    if (lineEnd < 0) lineEnd = text.size();
    const QString line = text.mid(lineStart, lineEnd - lineStart).trimmed();
    // A comment, or the helper's own definition.
    if (line.startsWith(u"//") || line.contains(QRegularExpression(QStringLiteral(R"(\b(?:void|bool)\s+\w+\(\))"))))
      continue;
    const auto first = [&](const QRegularExpression& re) {
      const auto hit = re.match(text, lineEnd);
      return hit.hasMatch() ? hit.capturedStart() : text.size();
    };
    const qsizetype next = first(advance);
    // A clock that needs nothing from the pause says so just above the advance.
    const qsizetype before = text.lastIndexOf(u'\n', text.lastIndexOf(u'\n', next) - 1);
    if (next < text.size() && text.mid(before, next - before).contains(u"rests on nothing the pause let run"))
      continue;
    if (next < first(expectedWait) && next < first(testEnd))
      found << QStringLiteral("%1: %2").arg(text.left(m.capturedStart()).count(u'\n') + 1).arg(line);
  }
  return found;
}

// Every test source under the tree's top folders: path relative to the root, and its text.
std::vector<std::pair<QString, QString>> testSources() {
  const QString root = QStringLiteral(QV_SOURCE_ROOT);
  std::vector<std::pair<QString, QString>> sources;
  for (const char* dir : {"kiv_connect_client", "kiv_messenger", "kiv_messenger_calls", "kiv_messenger_push",
                          "quorvale", "testserver", "tests"}) {
    QDirIterator it(root + u'/' + QLatin1String(dir), {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      const QString relative = path.mid(root.size() + 1);
      if (relative.endsWith(u"wait_limits_source_test.cpp")) continue;
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << path.toStdString();
        continue;
      }
      sources.emplace_back(relative, QString::fromUtf8(file.readAll()));
    }
  }
  return sources;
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
  const auto sources = testSources();
  QStringList offenders;
  for (const auto& [path, text] : sources)
    for (const QString& hit : shortExpectedWaits(text)) offenders << path + u':' + hit;
  EXPECT_GT(sources.size(), 100u) << "the sources were not found under " << QV_SOURCE_ROOT;
  EXPECT_TRUE(offenders.isEmpty()) << "wait on the hang guard (no limit) instead:\n"
                                   << offenders.join(u'\n').toStdString();
}

TEST(WaitLimits, TheClockRuleReadsPausesAndAdvancesAsWritten) {
  const struct {
    const char* text;
    int found;
  } cases[] = {
      // The refusal may come after the pause: its retry is armed once the clock has moved.
      {"  refuse();\n  pauseRealTime();\n  sched.advance(299ms);\n", 1},
      {"  runUntil([] { return false; }, 50ms);\n  sched.advance(1s);\n", 1},
      {"  EXPECT_FALSE(runUntil([&] { return done; }, 30ms));\n  f.clock.advance(1ms);\n", 1},
      {"  pauseRealTime();\n  for (int i = 0; i < 3; ++i) advance(kPeriod);\n", 1},
      // Waiting for the armed timer first is what the advance needs.
      {"  pauseRealTime();\n  ASSERT_TRUE(runUntil([&] { return sched.nextDelay() == 300ms; }));\n"
       "  sched.advance(300ms);\n", 0},
      {"  pauseRealTime();\n  ASSERT_TRUE(pump([&] { return sent() == 1; }));\n  sched.advance(1s);\n", 0},
      // A pause that ends its test, a pause's own definition, a comment.
      {"  pauseRealTime();\n  EXPECT_EQ(sent(), 0);\n}\n\nTEST_F(A, B) {\n  sched.advance(1s);\n", 0},
      {"  static void pauseRealTime() {\n    runUntil([] { return false; }, 150ms);\n  }\n", 0},
      {"  // pauseRealTime(); then advance(1s) would race\n  sched.advance(1s);\n", 0},
      {"  pauseRealTime();\n  EXPECT_EQ(row(), 1);\n  // the clock rests on nothing the pause let run\n"
       "  sched.advance(1min);\n", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(advancesAfterAPause(QString::fromUtf8(c.text)).size(), c.found) << c.text;
}

TEST(WaitLimits, NoClockAdvanceRestsOnARealTimePause) {
  QStringList offenders;
  for (const auto& [path, text] : testSources())
    for (const QString& hit : advancesAfterAPause(text)) offenders << path + u':' + hit;
  EXPECT_TRUE(offenders.isEmpty())
      << "before advancing the clock, wait for the step it needs (runUntil on the armed timer, "
         "the counted request):\n"
      << offenders.join(u'\n').toStdString();
}

}  // namespace
