// The one way the program asks: a deleted question counts as dismissed, the frame's dismissal
// waits for the loops, texts are plain; and no source brings back a window run as a local
// object or one of Qt's static windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QPointer>
#include <QStyle>
#include <QTimer>

#include "nested_loop_test_support.h"
#include "ui/icons.h"
#include "ui/kiv_questions.h"
#include "ui/text_scale.h"

namespace kiv::messenger {
namespace {

// Sources: no menu, message box, dialog or file dialog runs its own loop as a local object or
// through a static getter (Qt's message, colour, font, input and file windows) outside the
// helpers' home.
namespace fs = std::filesystem;

// One broken rule at one place: the scanners build these and the tests either list them in the
// failure text or compare their places with an expected set.
struct SourceFault {
  std::string where;  // file:line
  std::string what;
};

// Reads the whole file through its stream buffer, as bytes with no newline translation. A file
// that can't be opened gives an empty string, which linesOf turns into no lines.
std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits at '\n' and drops it, so element i is line i + 1 of the file; the scanners add that 1
// when they report a place. A final newline adds no empty line at the end.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The product's sources: everything but tests, benchmarks, fuzzers and screenshot scenes.
std::vector<fs::path> productSources(const fs::path& root) {
  std::vector<fs::path> files;
  for (const char* top : {"kiv_messenger", "kiv_messenger_calls", "kiv_messenger_push", "kiv_connect_client",
                          "quorvale", "host"}) {
    // Iterating a directory that does not exist would throw. The rule tests rely on this skip:
    // their temporary trees hold just one of these top folders.
    if (!fs::exists(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      // The folder filter looks at the path below the root, so a folder called "tests" above the
      // checkout excludes nothing. The generic form has forward slashes on every platform, which
      // the "/tests/" patterns need: "quorvale/tests/b.cpp" is skipped, "quorvale/src/a.cpp"
      // stays.
      const std::string rel = fs::relative(entry.path(), root).generic_string();
      bool skipped = false;
      for (const char* part : {"/tests/", "/bench/", "/fuzz/", "/screenshots/", "/tools/"}) {
        if (rel.find(part) != std::string::npos) skipped = true;
      }
      if (!skipped) files.push_back(entry.path());
    }
  }
  // Directory iteration has no set order. Sorting keeps the reports stable, and
  // TheRulesCatchEachForm compares its places without sorting them itself.
  std::sort(files.begin(), files.end());
  return files;
}

// The window classes that run a loop: Qt's, and every class of ours made from QDialog.
std::vector<std::string> loopClasses(const std::vector<fs::path>& files) {
  // QWidget is left out on purpose of the matching: with it, the name of any plain widget would
  // count as a window in both scanners.
  std::vector<std::string> classes = {"QMenu",        "QMessageBox",  "QDialog",    "QFileDialog",
                                      "QInputDialog", "QColorDialog", "QFontDialog", "QProgressDialog"};
  // Takes the class name when the head and its public base stand on one line, with or without
  // "final": "class OwnDialog : public QDialog {};" gives "OwnDialog". From then on the product's
  // own classes are matched just as Qt's are.
  const std::regex derived(R"(class\s+(\w+)\s*(?:final\s*)?:\s*public\s+(?:QDialog|QMessageBox|QMenu|QFileDialog)\b)");
  for (const auto& file : files) {
    for (const auto& line : linesOf(readAll(file))) {
      std::smatch m;
      // The plain search for "class " comes first to spare most lines the regular expression.
      if (line.find("class ") != std::string::npos && std::regex_search(line, m, derived)) classes.push_back(m[1]);
    }
  }
  return classes;
}

// Joins the names into the inside of a regular expression group, "QMenu|QMessageBox|...". Callers
// wrap it in (?:...) so that the alternation stays within the group and adds no capture. The names
// are plain identifiers and need no escaping.
std::string alternativesOf(const std::vector<std::string>& classes) {
  std::string alternatives;
  for (const auto& c : classes) alternatives += (alternatives.empty() ? "" : "|") + c;
  return alternatives;
}

// A cheap filter by substring: it may let through a line that names no window, since the
// expression decides afterwards, but a line it turns away could not have matched an expression
// built from the same classes.
bool namesAWindow(const std::string& line, const std::vector<std::string>& classes) {
  // The expressions are slow; most lines name none of the classes.
  return std::any_of(classes.begin(), classes.end(), [&line](const auto& c) { return line.find(c) != std::string::npos; });
}

// The names a file gives its windows: `QMenu* menu`, `QPointer<QDialog> d`, `auto* box = new QMessageBox`.
std::set<std::string> windowNames(const std::vector<std::string>& lines, const std::vector<std::string>& classes) {
  const std::string alternatives = alternativesOf(classes);
  // The stars and ampersands are allowed on both sides of an optional '>', which covers plain
  // pointers, references and QPointer alike. The name must be followed by one of =;,)({ so that
  // parameters count too: "QPointer<QMenu> menu, QObject* held" gives "menu" and not "held".
  const std::regex typed("\\b(?:" + alternatives + ")\\s*[*&]*\\s*>?\\s*[*&]*\\s*(\\w+)\\s*[=;,)({]");
  const std::regex made("\\bauto\\s*[*&]?\\s*(\\w+)\\s*=\\s*new\\s+(?:" + alternatives + ")\\b");
  // One set serves the whole file: a name given to a window in one function counts as a window
  // wherever the file uses it.
  std::set<std::string> windows;
  for (const auto& line : lines) {
    if (!namesAWindow(line, classes)) continue;
    for (const auto* names : {&typed, &made}) {
      // Goes through all matches, as one line may declare several windows, such as a parameter
      // list with two dialogs.
      for (auto it = std::sregex_iterator(line.begin(), line.end(), *names); it != std::sregex_iterator(); ++it) {
        windows.insert((*it)[1]);
      }
    }
  }
  return windows;
}

// Applies the window rules to each product source, line by line. home is the helpers' path below
// root, with forward slashes and no extension; both its .cpp and its .h are exempt, because the
// loops have to run somewhere. The faults come out in file order, then line order.
std::vector<SourceFault> questionFaults(const fs::path& root, const std::string& home) {
  const auto files = productSources(root);
  const auto classes = loopClasses(files);
  const std::string alternatives = alternativesOf(classes);
  // `QMenu menu(this);`, `SecretDialog dialog;`: an object of the frame it is declared in.
  const std::regex local("^\\s*(?:" + alternatives + ")\\s+(\\w+)\\s*[({;]");
  // Needs a dot or arrow before exec and a bracket after it, so execKivDialog(&heap) does not
  // match. The captured name is then looked up among the file's windows: "box->exec()" is a fault,
  // while "st.exec()" on a QSqlQuery is not.
  const std::regex exec(R"(\b(\w+)\s*(?:\.|->)\s*exec\s*\()");
  // Qt's static windows run their own loop over a parent they do not watch.
  const std::regex staticWindow(
      R"(\b(QMessageBox::(?:question|warning|information|critical|about|aboutQt)|QColorDialog::getColor|)"
      R"(QFontDialog::getFont|QInputDialog::get\w+)\s*\()");
  std::vector<SourceFault> faults;
  for (const auto& file : files) {
    const std::string rel = fs::relative(file, root).generic_string();
    if (rel == home + ".cpp" || rel == home + ".h") continue;
    const auto lines = linesOf(readAll(file));
    const std::set<std::string> windows = windowNames(lines, classes);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      const std::string where = rel + ":" + std::to_string(i + 1);
      std::smatch m;
      // The checks are independent, and one line can break several rules: "QMenu menu(page);
      // menu.exec();" is reported here and again for its exec().
      if (namesAWindow(line, classes) && std::regex_search(line, m, local)) {
        faults.push_back({where, "a local window object '" + m[1].str() + "': make it on the heap and run it through " +
                                     home + ".h"});
      }
      // The shared prefix covers all of the static getters, so no expression is needed.
      if (line.find("QFileDialog::get") != std::string::npos) {
        faults.push_back({where, "a static QFileDialog getter: use askKivOpenFiles/askKivSaveFile"});
      }
      if (line.find("::") != std::string::npos && std::regex_search(line, m, staticWindow)) {
        faults.push_back({where, "a static window '" + m[1].str() + "': ask through " + home + ".h"});
      }
      // This skip must stay behind the other checks, since it leaves the line for good.
      if (line.find("exec") == std::string::npos) continue;
      for (auto it = std::sregex_iterator(line.begin(), line.end(), exec); it != std::sregex_iterator(); ++it) {
        if (windows.count((*it)[1])) {
          faults.push_back({where, "exec() on '" + (*it)[1].str() + "': run it through execKivMenu/execKivDialog"});
        }
      }
    }
  }
  return faults;
}

TEST(KivQuestionsSource, NoWindowRunsAsALocalObjectOrThroughAStaticGetter) {
  // Scans the real source tree. All faults go into the failure text, so one run shows everything
  // there is to change.
  const auto faults = questionFaults(QV_SOURCE_ROOT, "kiv_messenger/src/ui/kiv_questions");
  std::string listed;
  for (const auto& f : faults) listed += "\n  " + f.where + ": " + f.what;
  EXPECT_TRUE(faults.empty()) << "a menu or dialog deleted with its page inside its own loop aborts:" << listed;
}

// Awaiting a window: QCoro resumes a qCoro() on a signal through a call queued with the
// sender as its context, and a window freed on its own close (WA_DeleteOnClose) is deleted
// before that call runs: the resume goes with it and the asking code never returns. Outside
// the helpers' home no coroutine awaits a signal of a window or frees a window on close.
std::vector<SourceFault> awaitFaults(const fs::path& root, const std::string& home) {
  // Class names are collected from all files before any file is judged, because a dialog is often
  // declared in a header and used in another source.
  const auto files = productSources(root);
  const auto classes = loopClasses(files);
  // QWidget is added for signals alone: "&QWidget::destroyed" gives a window away even when the
  // sender's name is not known as one.
  const std::regex windowSignal("&(?:" + alternativesOf(classes) + "|QWidget)::\\w+");
  const std::regex awaited(R"(\bqCoro\s*\(\s*[*&]?\s*(\w+))");
  // Matches the one-argument form and an explicit true. "WA_DeleteOnClose, false" switches the
  // freeing off and is let through.
  const std::regex freedOnClose(R"(\bWA_DeleteOnClose\s*(\)|,\s*true\b))");
  std::vector<SourceFault> faults;
  for (const auto& file : files) {
    const std::string rel = fs::relative(file, root).generic_string();
    if (rel == home + ".cpp" || rel == home + ".h") continue;
    const auto lines = linesOf(readAll(file));
    const std::set<std::string> windows = windowNames(lines, classes);
    // Each definition at the file's top level (from a line that opens a block at its first
    // column to one that closes at it) is a coroutine when it awaits or returns by co_return.
    bool coroutine = false;
    // Line indexes where the current definition frees a window on close. They wait here because
    // the attribute is usually set before the first co_await, when it is not yet known whether the
    // definition is a coroutine.
    std::vector<std::size_t> freed;
    const auto endDefinition = [&] {
      if (coroutine) {
        for (auto at : freed) {
          faults.push_back({rel + ":" + std::to_string(at + 1),
                            "a window freed on close in a coroutine: await it through awaitKivDialog"});
        }
      }
      coroutine = false;
      freed.clear();
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (!line.empty() && line[0] == '}') endDefinition();
      // An opening line also ends whatever came before it, so nothing gathered between definitions
      // is counted to the new one. The cast is needed because isspace is undefined for negative
      // values, which bytes outside ASCII have where char is signed.
      if (!line.empty() && !std::isspace(static_cast<unsigned char>(line[0])) && line.back() == '{') {
        endDefinition();
      }
      if (line.find("co_await") != std::string::npos || line.find("co_return") != std::string::npos) coroutine = true;
      std::smatch m;
      if (line.find("WA_DeleteOnClose") != std::string::npos && std::regex_search(line, m, freedOnClose)) {
        freed.push_back(i);
      }
      // The capture is the first identifier of the sender: "menu" from qCoro(menu.data(), ...) and
      // "dialog" from qCoro(dialog, ...).
      if (line.find("qCoro") == std::string::npos || !std::regex_search(line, m, awaited)) continue;
      // The signal may follow on the next line.
      const std::string call = line.substr(m.position(0)) + (i + 1 < lines.size() ? lines[i + 1] : "");
      // Either sign is enough, and both together still give one fault. In the rule test, "held" is
      // a QObject and not a known window, but the next line's "&QWidget::destroyed" reports the
      // call, at the line where it begins.
      if (windows.count(m[1]) || std::regex_search(call, windowSignal)) {
        faults.push_back({rel + ":" + std::to_string(i + 1),
                          "qCoro() on the window '" + m[1].str() + "': await it through awaitKivDialog"});
      }
    }
    // Settles a last definition that no closing brace in the first column has ended.
    endDefinition();
  }
  return faults;
}

// Covers the failure that dismissal tests can't show: code that waits forever gives no wrong
// result, so the sources themselves are checked.
TEST(KivQuestionsSource, NoCoroutineAwaitsAWindowOutsideTheKit) {
  const auto faults = awaitFaults(QV_SOURCE_ROOT, "kiv_messenger/src/ui/kiv_questions");
  std::string listed;
  for (const auto& f : faults) listed += "\n  " + f.where + ": " + f.what;
  EXPECT_TRUE(faults.empty()) << "a window deleted before its queued resume leaves the asking code waiting for good:"
                              << listed;
}

TEST(KivQuestionsSource, TheAwaitRuleCatchesEachForm) {
  // This test and TheRulesCatchEachForm use different folder names, so either can clear its own
  // tree without touching the other's. Clearing first removes what an aborted run left behind.
  const fs::path root = fs::temp_directory_path() / "kiv_questions_await_test";
  fs::remove_all(root);
  fs::create_directories(root / "kiv_messenger/src");
  // The expected places are line numbers in this text, so a line added or removed here shifts
  // them. The stream is a temporary: it is flushed and closed at the end of the statement, before
  // awaitFaults reads the file. plain() and fine() are the cases that must stay unreported: no
  // coroutine in the first, and in the second a process awaited and the freeing switched off.
  std::ofstream(root / "kiv_messenger/src/a.cpp") << "QCoro::Task<int> ask(QWidget* page) {\n"
                                                      "  auto* dialog = new QDialog(page);\n"
                                                      "  dialog->setAttribute(Qt::WA_DeleteOnClose);\n"
                                                      "  dialog->open();\n"
                                                      "  const int r = co_await qCoro(dialog, &QDialog::finished);\n"
                                                      "  co_return r;\n"
                                                      "}\n"
                                                      "QCoro::Task<> pick(QPointer<QMenu> menu, QObject* held) {\n"
                                                      "  co_await qCoro(menu.data(), &QMenu::aboutToHide);\n"
                                                      "  co_await qCoro(held,\n"
                                                      "                 &QWidget::destroyed);\n"
                                                      "}\n"
                                                      "void plain(QWidget* page) {\n"
                                                      "  auto* shown = new QDialog(page);\n"
                                                      "  shown->setAttribute(Qt::WA_DeleteOnClose);\n"
                                                      "  shown->open();\n"
                                                      "}\n"
                                                      "QCoro::Task<> fine(QProcess* process, QWidget* page) {\n"
                                                      "  auto* kept = new QDialog(page);\n"
                                                      "  kept->setAttribute(Qt::WA_DeleteOnClose, false);\n"
                                                      "  co_await qCoro(process, &QProcess::finished);\n"
                                                      "  co_await awaitKivDialog(kept, page);\n"
                                                      "}\n"
                                                      "QCoro::Task<> later(QWidget* page) {\n"
                                                      "  auto* freed = new QDialog(page);\n"
                                                      "  freed->setAttribute(Qt::WA_DeleteOnClose, true);\n"
                                                      "  co_await awaitKivDialog(freed, page);\n"
                                                      "}\n";
  std::vector<std::string> where;
  for (const auto& f : awaitFaults(root, "kiv_messenger/src/ui/kiv_questions")) where.push_back(f.where);
  std::sort(where.begin(), where.end());
  EXPECT_EQ(where, (std::vector<std::string>{"kiv_messenger/src/a.cpp:10", "kiv_messenger/src/a.cpp:26",
                                             "kiv_messenger/src/a.cpp:3", "kiv_messenger/src/a.cpp:5",
                                             "kiv_messenger/src/a.cpp:9"}));
  fs::remove_all(root);
}

// The rules themselves, on lines written for them.
TEST(KivQuestionsSource, TheRulesCatchEachForm) {
  const fs::path root = fs::temp_directory_path() / "kiv_questions_source_test";
  fs::remove_all(root);
  fs::create_directories(root / "quorvale/src");
  fs::create_directories(root / "quorvale/tests");
  {
    std::ofstream(root / "quorvale/src/a.cpp") << "class OwnDialog : public QDialog {};\n"
                                                  "void f(QWidget* page) {\n"
                                                  "  QMenu menu(page);\n"
                                                  "  OwnDialog own;\n"
                                                  "  auto* box = new QMessageBox(page);\n"
                                                  "  box->exec();\n"
                                                  "  QFileDialog::getOpenFileName(page);\n"
                                                  "  QSqlQuery st;\n"
                                                  "  st.exec();\n"
                                                  "  // QDialog dialog(page);\n"
                                                  "  auto& heap = *new QDialog(page);\n"
                                                  "  execKivDialog(&heap);\n"
                                                  "  QMessageBox::question(page, t, q);\n"
                                                  "  QMessageBox::warning(page, t, q);\n"
                                                  "  QMessageBox::information(page, t, q);\n"
                                                  "  QMessageBox::critical(page, t, q);\n"
                                                  "  QMessageBox::about(page, t, q);\n"
                                                  "  QColorDialog::getColor(Qt::red, page);\n"
                                                  "  QFontDialog::getFont(&ok, page);\n"
                                                  "  box->setIcon(QMessageBox::Question);\n"
                                                  "}\n";
    // Breaks the rules on purpose inside a tests folder; its absence from the result shows that
    // productSources leaves such folders out.
    std::ofstream(root / "quorvale/tests/b.cpp") << "void g() { QMenu menu; menu.exec(); }\n";
  }
  std::vector<std::string> where;
  for (const auto& f : questionFaults(root, "kiv_messenger/src/ui/kiv_questions")) where.push_back(f.where);
  EXPECT_EQ(where, (std::vector<std::string>{"quorvale/src/a.cpp:3", "quorvale/src/a.cpp:4", "quorvale/src/a.cpp:6",
                                             "quorvale/src/a.cpp:7", "quorvale/src/a.cpp:13", "quorvale/src/a.cpp:14",
                                             "quorvale/src/a.cpp:15", "quorvale/src/a.cpp:16", "quorvale/src/a.cpp:17",
                                             "quorvale/src/a.cpp:18", "quorvale/src/a.cpp:19"}));
  fs::remove_all(root);
}

// Dismissing the open questions ends the innermost loop first; what waits runs once the last
// loop has returned, never inside one.
TEST(KivQuestions, DismissalWaitsForEveryLoopToReturn) {
  QWidget page;
  std::vector<std::string> log;
  // Runs inside the dialog's loop, which the execKivDialog call further down starts. The menu then
  // opens a second loop within it, and the timer below fires in that innermost one.
  QTimer::singleShot(0, &page, [&] {
    auto* inner = new QMenu(&page);
    inner->addAction(QStringLiteral("x"));
    QTimer::singleShot(0, &page, [&] {
      dismissKivQuestions([&] { log.push_back("then"); });
      log.push_back("dismissed");
    });
    // Blocks until the menu is gone. A dismissed menu gives no chosen action.
    EXPECT_FALSE(execKivMenu(inner, QPoint(10, 10)));
    log.push_back("menu returned");
  });
  EXPECT_EQ(execKivDialog(new QDialog(&page)), QDialog::Rejected);
  log.push_back("dialog returned");
  // "dismissed" comes first because dismissKivQuestions returns while both loops are still open.
  // "then" has to wait for the menu and the dialog's loop, yet it runs before execKivDialog
  // returns to its caller.
  EXPECT_EQ(log, (std::vector<std::string>{"dismissed", "menu returned", "then", "dialog returned"}));
  // Nothing open: at once.
  bool ran = false;
  dismissKivQuestions([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// A question whose page goes while it is open counts as dismissed.
TEST(KivQuestions, ADeletedQuestionCountsAsDismissed) {
  struct Row {
    const char* name;
    std::function<bool(QWidget* page)> dismissed;
  };
  // Each row opens one kind of question on the page and turns that helper's own sign of dismissal
  // into true: Rejected, no action, no yes, an empty list or an empty file name.
  const std::vector<Row> rows = {
      {"dialog", [](QWidget* page) { return execKivDialog(new QDialog(page)) == QDialog::Rejected; }},
      {"menu",
       [](QWidget* page) {
         auto* menu = new QMenu(page);
         menu->addAction(QStringLiteral("x"))->setData(1);
         return !execKivMenu(menu, QPoint(10, 10));
       }},
      {"question", [](QWidget* page) { return !askKivQuestion(page, {.title = QStringLiteral("Sure?"), .yes = QStringLiteral("Yes"), .no = QStringLiteral("No")}); }},
      {"file", [](QWidget* page) { return askKivOpenFiles(page, QStringLiteral("Pick"), QString()).isEmpty(); }},
      {"save", [](QWidget* page) { return askKivSaveFile(page, QStringLiteral("Save"), QStringLiteral("a.txt"), QString()).isEmpty(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // On the heap, because the page is to be destroyed while the row's call is still running; the
    // test itself holds no ownership to release.
    auto* page = new QWidget;
    QPointer<QWidget> alive(page);
    // Has to be armed before the row runs, as the row's call blocks until its question has ended.
    auto ended = qvtest::endPageWhenModalShows(page);
    EXPECT_TRUE(row.dismissed(page));
    // Without this, a row whose question ended for another reason would pass unnoticed.
    EXPECT_TRUE(*ended);
    // No event loop runs at this level, so deletions posted with deleteLater() are carried out by
    // hand before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive.isNull());
  }
}

// A menu's icons grow with its text: at 130 % text they are drawn about 130 % as large.
TEST(KivQuestions, AMenusIconsGrowWithTheTextSize) {
  QWidget page;
  std::map<double, int> sides;
  for (const double factor : {1.0, 1.3}) {
    // Set before the menu is made, so that the menu is built and shown at this size.
    KivTextScale::instance().setFactor(factor);
    auto* menu = new QMenu(&page);
    menu->addAction(QIcon(iconPixmap(Icon::chats, 20, Qt::black)), QStringLiteral("Chats"))->setData(1);
    // Fires inside the menu's own loop, so the size is measured while the menu is open. Closing
    // the menu is what lets execKivMenu return and the next factor begin.
    QTimer::singleShot(0, [&, menu, factor] {
      sides[factor] = menu->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, menu);
      menu->close();
    });
    execKivMenu(menu, QPoint(10, 10));
  }
  // The scale is one instance shared by the process. It is put back before the checks, because a
  // failing ASSERT leaves the test at once and later tests would run with the larger text.
  KivTextScale::instance().setFactor(1.0);
  // Guards the comparison below: with a size of 0, or none recorded, 0 >= 0 would pass.
  ASSERT_GT(sides[1.0], 0);
  // 1.25 rather than 1.3 leaves room for rounding to whole pixels: from 16, 1.3 gives 20.8, and a
  // size cut to 20 still meets the bound of 20.
  EXPECT_GE(sides[1.3], sides[1.0] * 1.25);
}

}  // namespace
}  // namespace kiv::messenger
