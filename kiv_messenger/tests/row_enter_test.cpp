// A list row that opens by click opens by Enter: on the lists themselves, and a rule over the
// sources that finds a list wired to clicks alone before it ships.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QDirIterator>
#include <QFile>
#include <QKeyEvent>
#include <QListWidget>
#include <QRegularExpression>

#include "async/loop.h"
#include "bubbles_test_support.h"
#include "async/scheduler.h"
#include "chat_actions/search_in_room.h"
#include "ui/relative_time.h"
#include "ui/room_tile.h"
#include "ui/shared_components.h"
#include "tests/support/widget_input.h"

namespace kiv::messenger {
namespace {

namespace fs = std::filesystem;

void pressEnter(QWidget* target) {
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(target, &release);
}

QCoro::Task<QList<ChatMessage>> hits(QList<ChatMessage> list) { co_return list; }

ChatMessage hit(const std::string& eventId, const std::string& body) {
  proto::MessengerMessage m = testing::record({}, body);
  m.matrixEventId = eventId;
  return ChatMessage::fromServer(m);
}

// One list and the page it sits on.
struct Shown {
  QWidget* page = nullptr;
  QAbstractItemView* view = nullptr;
};

struct ListCase {
  const char* name;
  // Builds the page under `host` and fills its list with at least two rows.
  std::function<Shown(QWidget* host)> show;
};

TEST(RowEnter, EnterOnTheCurrentRowOpensWhatAClickOpens) {
  async::VirtualScheduler clock;
  RelativeTimeTicker ticker(clock);
  std::vector<std::string> opened;
  SearchInRoomModel search([](QString) { return hits({hit("$a", "word one"), hit("$b", "word two")}); }, clock);
  const std::vector<ListCase> cases = {
      {"search in chat",
       [&](QWidget* host) {
         auto* page = new SearchInRoomPage(search, {}, host);
         QObject::connect(page, &SearchInRoomPage::picked, [&](int row) { opened.push_back("hit " + std::to_string(row)); });
         search.setFieldText(QStringLiteral("word"));
         clock.advance(std::chrono::seconds(1));
         async::drain();
         return Shown{page, page->list()};
       }},
      {"room tiles",
       [&](QWidget* host) {
         auto* list = new RoomSummaryList(ticker, avatarImageSource(), host);
         std::vector<proto::RoomSummary> rooms(2);
         rooms[0].id = 41;
         rooms[0].name = "First";
         rooms[1].id = 42;
         rooms[1].name = "Second";
         list->rooms().setRooms(std::move(rooms));
         list->onTap = [&](std::int64_t id) { opened.push_back("room " + std::to_string(id)); };
         return Shown{list, list};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opened.clear();
    QWidget host;
    host.resize(400, 600);
    const Shown shown = c.show(&host);
    shown.page->resize(400, 600);
    host.show();
    QApplication::processEvents();
    ASSERT_GE(shown.view->model()->rowCount(), 2);
    const QModelIndex second = shown.view->model()->index(1, 0);
    click(shown.view->viewport(), shown.view->visualRect(second).center());
    ASSERT_EQ(opened.size(), 1U) << "a click opened nothing";
    const std::string byClick = opened.back();
    // The keyboard's way there: focus in the list, the arrow keys move the current row.
    shown.view->setFocus();
    shown.view->setCurrentIndex(second);
    pressEnter(shown.view);
    ASSERT_EQ(opened.size(), 2U) << "Enter opened nothing";
    EXPECT_EQ(opened.back(), byClick);
  }
}

// ---- the rule over the sources

// A view wired to clicks on its rows: the sender and the signal.
const QRegularExpression& clickedList() {
  static const QRegularExpression re(QStringLiteral(
      R"((?:QObject::)?connect\(\s*([A-Za-z_][\w.>()-]*?)\s*,\s*&)"
      R"((Q(?:ListView|ListWidget|TreeView|TreeWidget|TableView|TableWidget|ColumnView|AbstractItemView)|\w+(?:View|List)))"
      R"(::(clicked|itemClicked|pressed|itemPressed|doubleClicked|itemDoubleClicked)\b)"));
  return re;
}

// Each list in the program's sources under `root` whose rows act on a click but not on Enter,
// as "path:line". A list that never takes the keyboard (its keys belong to a field beside it)
// is left alone.
std::vector<std::string> clickOnlyLists(const QString& root) {
  static const QStringList dirs = {
      QStringLiteral("kiv_messenger/src"), QStringLiteral("kiv_messenger_calls/src"),
      QStringLiteral("kiv_messenger_push/src"), QStringLiteral("kiv_connect_client/src"),
      QStringLiteral("quorvale/src"), QStringLiteral("host"),
  };
  std::vector<std::string> found;
  for (const QString& dir : dirs) {
    QDirIterator it(root + QLatin1Char('/') + dir, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly)) continue;
      const QString text = QString::fromUtf8(file.readAll());
      auto matches = clickedList().globalMatch(text);
      while (matches.hasNext()) {
        const auto m = matches.next();
        const QString sender = m.captured(1);
        if (text.contains(QStringLiteral("installRowEnter(") + sender + QLatin1Char(',')) ||
            text.contains(sender + QStringLiteral("->setFocusPolicy(Qt::NoFocus)")))
          continue;
        const auto line = text.left(m.capturedStart()).count(QLatin1Char('\n')) + 1;
        found.push_back(QStringLiteral("%1:%2").arg(path.mid(root.size() + 1)).arg(line).toStdString());
      }
    }
  }
  return found;
}

TEST(RowEnterSources, EveryListThatOpensByClickOpensByEnter) {
  const QString root = QStringLiteral(QV_SOURCE_ROOT);
  ASSERT_TRUE(QFile::exists(root + QStringLiteral("/kiv_messenger/src/ui/shared_components.cpp"))) << root.toStdString();
  std::string listed;
  for (const auto& f : clickOnlyLists(root)) listed += "\n  " + f;
  EXPECT_TRUE(listed.empty()) << "these lists open a row by click only; give Enter the same action with installRowEnter:"
                              << listed;
}

// The rule itself, on lines written for it.
TEST(RowEnterSources, TheRuleCatchesEachForm) {
  const fs::path root = fs::temp_directory_path() / "row_enter_sources_test";
  fs::remove_all(root);
  fs::create_directories(root / "quorvale/src");
  std::ofstream(root / "quorvale/src/a.cpp")
      << "void f() {\n"
         "  connect(list_, &QListView::clicked, this, open);\n"                      // 2: click only
         "  connect(both_, &QListView::clicked, this, open);\n"                      // kept by Enter below
         "  installRowEnter(both_, open);\n"
         "  QObject::connect(items, &QListWidget::itemClicked, items, pick);\n"      // 5: click only
         "  connect(tree_,\n          &QTreeView::clicked, this, open);\n"           // 6: across lines
         "  connect(this, &RoomSummaryList::clicked, this, open);\n"                 // 8: a list of our own
         "  connect(popup, &QListWidget::itemClicked, this, pick);\n"                // keys stay in the field
         "  popup->setFocusPolicy(Qt::NoFocus);\n"
         "  connect(button, &QPushButton::clicked, this, go);\n"                     // not a list
         "  connect(picks, &QListView::activated, this, open);\n"                    // Enter's own signal
         "}\n";
  const std::vector<std::string> found = clickOnlyLists(QString::fromStdString(root.string()));
  EXPECT_EQ(found, (std::vector<std::string>{"quorvale/src/a.cpp:2", "quorvale/src/a.cpp:5", "quorvale/src/a.cpp:6",
                                             "quorvale/src/a.cpp:8"}));
  fs::remove_all(root);
}

}  // namespace
}  // namespace kiv::messenger
