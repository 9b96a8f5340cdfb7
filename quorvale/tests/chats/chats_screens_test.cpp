// The chat list screens: the message search on virtual time, then the screens against the
// test server through a signed-in runtime (opening a found message, the bookmark, typing, the
// request badge, the saved-section dialogs and the support inbox), and an account with more
// rooms than one walk of the room list reads.
#include <unordered_set>

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLineEdit>

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTimer>
#include <QGraphicsEffect>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QHelpEvent>
#include <QToolButton>
#include <QToolTip>
#include <QtTest/QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "async/completion.h"
#include "async/detach.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "chats/chats_widgets.h"
#include "chats/saved_dialogs.h"
#include "contacts/kiv_messenger_contacts.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "nested_loop_test_support.h"
#include "runtime_test_support.h"
#include "signed_in_runtime_fixture.h"
#include "session/auth_token_provider.h"
#include "testserver/test_server.h"
#include "theme/glass_effects.h"
#include "theme/quorvale_theme.h"
#include "ui/connection_banners.h"
#include "ui/page_skeleton.h"
#include "ui/shared_components.h"

namespace quorvale {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using kiv::async::Completion;
using kiv::async::VirtualScheduler;
using kiv::async::testing::capture;
using kiv::async::testing::runUntil;
using Hits = MessageSearch::Hits;

kiv::proto::MessengerMessage hit(std::int64_t roomId, std::string body) {
  kiv::proto::MessengerMessage m;
  m.roomId = roomId;
  m.body = std::move(body);
  return m;
}

QCoro::Task<Hits> answerOf(Completion<Hits> reply) {
  Hits hits = co_await reply;
  co_return hits;
}

// A search function whose calls the test answers.
struct FakeSearch {
  struct Call {
    QString text;
    std::int64_t limit;
    Completion<Hits> reply;
  };
  std::vector<Call> calls;
  MessageSearch::SearchFn fn() {
    return [this](QString text, std::int64_t limit) {
      calls.push_back({text, limit, {}});
      return answerOf(calls.back().reply);
    };
  }
};

class MessageSearchTiming : public ::testing::Test {
 protected:
  // Calls a test leaves unanswered end here, so their coroutines finish.
  void TearDown() override {
    for (auto& call : fake.calls) call.reply.complete(Hits{});
    settle();
  }
  // The answers resume their waiters through posted work: run it, no real time involved.
  static void settle() { kiv::async::drain(); }
  VirtualScheduler sched;
  FakeSearch fake;
  MessageSearch search{fake.fn(), 30, &sched};
};

TEST_F(MessageSearchTiming, WaitsOutTheDebounceAfterTheLastEdit) {
  search.edit(u"ab"_s);
  EXPECT_TRUE(search.searching());
  sched.advance(349ms);
  search.edit(u" abc "_s);
  sched.advance(349ms);
  EXPECT_TRUE(fake.calls.empty());
  sched.advance(1ms);
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].text, u"abc"_s);  // trimmed
  EXPECT_EQ(fake.calls[0].limit, 30);
  fake.calls[0].reply.complete(Hits{hit(4, "abc")});
  settle();
  ASSERT_EQ(search.hits().size(), 1u);
  EXPECT_FALSE(search.searching());
}

TEST_F(MessageSearchTiming, ShortTextsSearchNothingAndClearTheHits) {
  search.edit(u"abc"_s);
  sched.advance(350ms);
  fake.calls[0].reply.complete(Hits{hit(1, "abc")});
  settle();
  for (const auto& text : {u"a"_s, u"  b  "_s, u""_s}) {
    search.edit(text);
    EXPECT_TRUE(search.hits().empty());
    EXPECT_FALSE(search.searching());
    EXPECT_FALSE(search.timerPending());
  }
  sched.advance(5s);
  EXPECT_EQ(fake.calls.size(), 1u);
}

TEST_F(MessageSearchTiming, OnlyTheNewestSearchApplies) {
  search.edit(u"one"_s);
  sched.advance(350ms);
  search.edit(u"two"_s);
  sched.advance(350ms);
  ASSERT_EQ(fake.calls.size(), 2u);
  fake.calls[1].reply.complete(Hits{hit(2, "two")});
  settle();
  fake.calls[0].reply.complete(Hits{hit(1, "one")});
  settle();
  ASSERT_EQ(search.hits().size(), 1u);
  EXPECT_EQ(search.hits()[0].roomId, 2);
  // An older failure is just as stale.
  search.edit(u"three"_s);
  sched.advance(350ms);
  search.edit(u"four"_s);
  sched.advance(350ms);
  int failures = 0;
  search.setOnFailure([&failures](std::exception_ptr, const QString&) { ++failures; });
  fake.calls[2].reply.fail(std::runtime_error("late"));
  settle();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(search.searching());
}

TEST_F(MessageSearchTiming, NothingAppliesAfterStop) {
  search.edit(u"one"_s);
  sched.advance(350ms);
  search.edit(u"two"_s);  // pending timer
  int changes = 0;
  QObject::connect(&search, &MessageSearch::changed, [&changes] { ++changes; });
  search.stop();
  sched.advance(1s);
  EXPECT_EQ(fake.calls.size(), 1u);
  fake.calls[0].reply.complete(Hits{hit(1, "one")});
  settle();
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(search.hits().empty());
}

TEST_F(MessageSearchTiming, AFailureIsReportedWithTheSearchedText) {
  QString reported;
  search.setOnFailure([&reported](std::exception_ptr, const QString& text) { reported = text; });
  search.edit(u"  bolt  "_s);
  sched.advance(350ms);
  fake.calls[0].reply.fail(std::runtime_error("down"));
  settle();
  EXPECT_EQ(reported, u"bolt"_s);
  EXPECT_TRUE(search.failed());
  EXPECT_FALSE(search.searching());
  search.edit(u"bolts"_s);  // the next edit clears the failure
  EXPECT_FALSE(search.failed());
}

// A folder's name beside "Back to all" in a narrow sidebar: the name shows whole, the hint gives
// way where both do not fit (it cut the name to "Saved mess…"); a short name keeps it.
TEST(FolderFilterBarLook, TheFoldersNameComesBeforeTheHint) {
  const QuorvaleL10nEn strings;
  QWidget sidebar;
  sidebar.resize(300, 60);
  auto* layout = new QVBoxLayout(&sidebar);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* bar = new FolderFilterBar(&sidebar);
  layout->addWidget(bar);
  sidebar.show();
  const std::pair<QString, bool> cases[] = {{QStringLiteral("Saved messages"), false},
                                            {QStringLiteral("Work"), true}};
  for (const auto& [name, hinted] : cases) {
    bar->setLabel(name, true, strings);
    QApplication::processEvents();
    const auto [label, hint] = bar->shownTexts();
    EXPECT_EQ(label, name);
    EXPECT_EQ(hint.isEmpty(), !hinted) << name.toStdString();
  }
}

TEST(SavedSheetMarks, FilledOnlyForTheCurrentPeriod) {
  const QuorvaleL10nEn strings;
  struct Case {
    std::optional<std::int64_t> current;
    std::vector<bool> marks;
  };
  const std::vector<Case> cases = {{std::nullopt, {true, false, false, false}},
                                   {86400, {false, true, false, false}},
                                   {2592000, {false, false, false, true}},
                                   {2 * 86400, {false, false, false, false}}};
  for (const auto& c : cases) {
    std::vector<bool> marks;
    for (const auto& row : autoCleanupRows(c.current, strings)) marks.push_back(row.marked);
    EXPECT_EQ(marks, c.marks) << c.current.value_or(-1);
  }
}

// Pills wider than their row scroll sideways instead of being squeezed or cut: none overlaps
// its neighbour, the selected one is brought into view, the wheel and a drag move the row, and
// a drag is no tap.
// ---- the row's look

// Answers every mxc:// picture with one solid colour, at once.
class SolidPictures final : public kiv::messenger::AvatarImageSource {
 public:
  explicit SolidPictures(QColor colour) : colour_(colour) {}
  void load(const QString& address, QSize size, QObject*, std::function<void(const QImage&)> done) override {
    done(cached(address, size));
  }
  QImage cached(const QString&, QSize size) override {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(colour_);
    return image;
  }

 private:
  QColor colour_;
};

RoomSummary namedRoom(std::int64_t id, const char* name, std::optional<std::string> avatar = std::nullopt) {
  RoomSummary r;
  r.id = id;
  r.name = name;
  r.roomType = kiv::proto::RoomType::group;
  r.avatarUrl = std::move(avatar);
  return r;
}

// The colour a row's avatar shows near the top of its circle (clear of the initials).
QColor avatarPixel(const QImage& list, int row) {
  return list.pixelColor(14 + 24, row * 72 + 11 + 6);
}

// The fallback as the shared avatar paints it for the name, at the same point.
QColor fallbackPixel(const QString& name, const QString& initials) {
  QImage image(48, 48, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  kiv::messenger::paintAvatarFallback(p, QRectF(0, 0, 48, 48), name, initials);
  p.end();
  return image.pixelColor(24, 6);
}

bool near(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 &&
         std::abs(a.blue() - b.blue()) <= 3;
}

TEST(ChatRowLook, AvatarsFollowTheNameOrShowThePicture) {
  kiv::messenger::setMxcAvatarSource(std::make_shared<SolidPictures>(QColor(0x20, 0xC0, 0x40)));
  ChatListModel model(std::make_shared<QuorvaleL10nEn>());
  std::vector<ChatListEntry> entries;
  for (auto room : {namedRoom(1, "Weekend hike"), namedRoom(2, "Design team"),
                    namedRoom(3, "Family", "mxc://server/family")}) {
    ChatListEntry e;
    e.room = std::make_shared<const RoomSummary>(std::move(room));
    entries.push_back(std::move(e));
  }
  model.setEntries(std::move(entries));
  ChatRowsView view(&model);
  view.resize(360, 3 * 72);
  view.show();
  QApplication::processEvents();
  const QImage shot = view.viewport()->grab().toImage();
  const QColor hike = avatarPixel(shot, 0);
  const QColor design = avatarPixel(shot, 1);
  EXPECT_TRUE(near(hike, fallbackPixel(u"Weekend hike"_s, u"WH"_s))) << hike.name().toStdString();
  EXPECT_TRUE(near(design, fallbackPixel(u"Design team"_s, u"DT"_s))) << design.name().toStdString();
  EXPECT_FALSE(near(hike, design)) << "two names, two colours";
  EXPECT_TRUE(near(avatarPixel(shot, 2), QColor(0x20, 0xC0, 0x40))) << "the picture shows";
  kiv::messenger::setMxcAvatarSource(nullptr);
}

TEST(ChatRowLook, SupportRowsTakeTheRequestersInitials) {
  ChatListModel model(std::make_shared<QuorvaleL10nEn>());
  ChatListEntry e;
  e.supportStyle = true;
  RoomSummary room = namedRoom(4, "Support: Chen Wu");
  room.roomType = kiv::proto::RoomType::support;
  room.supportRequesterName = "Chen Wu";
  room.supportRequesterRole = "Referee";
  e.room = std::make_shared<const RoomSummary>(std::move(room));
  model.setEntries({e});
  const auto at = model.index(0);
  EXPECT_EQ(model.data(at, Qt::DisplayRole).toString(), u"Chen Wu · Referee"_s);
  EXPECT_EQ(model.data(at, kAvatarInitialsRole).toString(), u"CW"_s);
  EXPECT_EQ(model.data(at, kAvatarNameRole).toString(), u"Chen Wu"_s);
}

// Rows keep what they made when first read only while their room stays the same: a refresh
// that changes a room in place (same rows, same order) shows its new preview and letters, and
// a new list shows its own.
TEST(ChatRowLook, PreviewAndLettersFollowTheirRoom) {
  ChatListModel model(std::make_shared<QuorvaleL10nEn>());
  const auto entriesOf = [](std::vector<RoomSummary> rooms) {
    std::vector<ChatListEntry> entries;
    for (auto& room : rooms) {
      ChatListEntry e;
      e.room = std::make_shared<const RoomSummary>(std::move(room));
      entries.push_back(std::move(e));
    }
    return entries;
  };
  const auto look = [&model](int row) {
    const auto at = model.index(row);
    return model.data(at, kSecondLineRole).toString() + u'|' + model.data(at, kAvatarInitialsRole).toString();
  };
  RoomSummary hike = namedRoom(1, "Weekend hike");
  hike.lastMessagePreview = "**See** you";
  RoomSummary team = namedRoom(2, "Design team");
  team.lastMessagePreview = "Draft";
  model.setEntries(entriesOf({hike, team}));
  EXPECT_EQ(look(0), u"See you|WH"_s);
  EXPECT_EQ(look(1), u"Draft|DT"_s);

  hike.name = "Lake trip";
  hike.lastMessagePreview = "Tickets";
  model.setEntries(entriesOf({hike, team}));
  EXPECT_EQ(look(0), u"Tickets|LT"_s);
  EXPECT_EQ(look(1), u"Draft|DT"_s);

  model.setEntries(entriesOf({team}));
  EXPECT_EQ(look(0), u"Draft|DT"_s);
}

// A new list of the same rooms with one of them moved (a message brings a room up; a room
// goes down) moves that row: the view keeps its current row, and each row shows its own room's
// texts, those made before the move included. Other changes reset the list.
TEST(ChatRowOrder, OneRoomMovedMovesItsRowAndOtherChangesReset) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> after;  // the rooms 1..5 in their new order
    bool moves;
  };
  const std::vector<Case> cases = {
      {"a room brought to the top", {4, 1, 2, 3, 5}, true},
      {"a room brought up in the middle", {1, 5, 2, 3, 4}, true},
      {"a room gone down", {2, 3, 1, 4, 5}, true},
      {"the last room brought to the top", {5, 1, 2, 3, 4}, true},
      {"two neighbours swapped", {1, 3, 2, 4, 5}, true},
      {"two rooms moved", {3, 4, 1, 2, 5}, false},
      {"a room replaced by another", {1, 2, 6, 4, 5}, false},
  };
  const auto roomOf = [](std::int64_t id, const std::string& preview) {
    RoomSummary r = namedRoom(id, ("Room " + std::to_string(id)).c_str());
    r.lastMessagePreview = preview;
    return std::make_shared<const RoomSummary>(std::move(r));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatListModel model(std::make_shared<QuorvaleL10nEn>());
    std::vector<ChatListEntry> before;
    for (std::int64_t id = 1; id <= 5; ++id) {
      ChatListEntry e;
      e.room = roomOf(id, "old " + std::to_string(id));
      before.push_back(std::move(e));
    }
    model.setEntries(std::move(before));
    ChatRowsView view(&model);
    view.resize(360, 5 * 72);
    view.show();
    QApplication::processEvents();
    view.setCurrentIndex(model.index(2));  // room 3
    // Every row's texts made, as a painted list has them.
    for (int row = 0; row < 5; ++row) model.data(model.index(row), kSecondLineRole);

    int moves = 0;
    int resets = 0;
    QObject::connect(&model, &QAbstractItemModel::rowsMoved, [&moves] { ++moves; });
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&resets] { ++resets; });
    // The room that moved first has a new message; the others are the same rooms as before.
    std::vector<ChatListEntry> after;
    for (std::int64_t id : c.after) {
      ChatListEntry e;
      e.room = roomOf(id, id == c.after[0] && id != 1 ? "new " + std::to_string(id) : "old " + std::to_string(id));
      after.push_back(std::move(e));
    }
    model.setEntries(std::move(after));
    QApplication::processEvents();

    EXPECT_EQ(moves, c.moves ? 1 : 0);
    EXPECT_EQ(resets, c.moves ? 0 : 1);
    ASSERT_EQ(model.rowCount(), 5);
    for (int row = 0; row < 5; ++row) {
      const std::int64_t id = c.after[static_cast<std::size_t>(row)];
      const auto at = model.index(row);
      EXPECT_EQ(model.data(at, kRoomIdRole).toLongLong(), id) << "row " << row;
      EXPECT_EQ(model.data(at, kSecondLineRole).toString(),
                QString::fromStdString(*model.entryAt(row)->room->lastMessagePreview))
          << "row " << row;
    }
    if (c.moves) {
      EXPECT_EQ(view.currentIndex().data(kRoomIdRole).toLongLong(), 3) << "the current row stays on its room";
    }
  }
}

// Unread figures stay readable (WCAG AA) on the pill, muted or not, in the dark and the light
// theme, over the panel the rows lie on.
TEST(ChatRowLook, UnreadPillsReadInBothThemes) {
  for (const auto& bundle : {kiv::messenger::QuorvaleTheme::glassSunset(), kiv::messenger::QuorvaleTheme::glassPaper()}) {
    const auto theme = bundle->applyTo(kiv::messenger::AppTheme{});
    const auto ink = theme.glassInk();
    for (bool muted : {false, true}) {
      const auto [fill, text] = chatRowPillColors(*theme.colorScheme, ink, muted);
      const auto behind = kiv::messenger::compositeOver(fill, ink.sheetBase);
      EXPECT_GE(kiv::messenger::contrastRatio(behind, text), 4.5) << "muted " << muted;
    }
  }
}

TEST(FilterPillsRow, ScrollsInsteadOfSqueezing) {
  FilterPills pills;
  const std::vector<FilterOption> options = {{u"Все"_s, std::nullopt},
                                             {u"Личные"_s, std::nullopt},
                                             {u"Поддержка"_s, std::nullopt},
                                             {u"Непрочитанные"_s, 8},
                                             {u"Архив"_s, std::nullopt}};
  pills.setOptions(options, 0);
  pills.resize(220, pills.sizeHint().height());
  pills.show();
  std::vector<int> taps;
  QObject::connect(&pills, &FilterPills::selected, [&taps](int i) { taps.push_back(i); });
  const auto pill = [&pills](int i) { return pills.findChild<QAbstractButton*>(u"pill:%1"_s.arg(i)); };
  const auto inView = [&](int i) {
    const QRect at(pill(i)->mapTo(pills.viewport(), QPoint(0, 0)), pill(i)->size());
    return pills.viewport()->rect().contains(at);
  };
  auto* bar = pills.horizontalScrollBar();
  for (int i = 0; i < 5; ++i) {
    EXPECT_GE(pill(i)->width(), pill(i)->sizeHint().width()) << i;
    if (i < 4) {
      EXPECT_LT(pill(i)->geometry().right(), pill(i + 1)->geometry().left()) << i;
    }
  }
  EXPECT_FALSE(bar->isVisible());
  EXPECT_FALSE(pills.findChild<QWidget*>(u"filterPillsStrip"_s)->autoFillBackground()) << "the backdrop shows through";
  EXPECT_TRUE(inView(0));
  EXPECT_FALSE(inView(4));
  pills.setOptions(options, 4);
  EXPECT_TRUE(inView(4));

  // A wheel turned either way moves the row; past its start it stops there.
  QWheelEvent wheel(QPointF(10, 10), pills.mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, 120 * 20),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(pills.viewport(), &wheel);
  EXPECT_EQ(bar->value(), 0);

  const auto mouse = [](QWidget* w, QEvent::Type type, QPoint at) {
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, QPointF(at), QPointF(w->mapToGlobal(at)), button, held, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
  };
  mouse(pill(1), QEvent::MouseButtonPress, {5, 5});
  mouse(pill(1), QEvent::MouseMove, {-55, 5});
  mouse(pill(1), QEvent::MouseButtonRelease, {-55, 5});
  EXPECT_EQ(bar->value(), std::min(60, bar->maximum()));
  EXPECT_GT(bar->value(), 0);
  EXPECT_TRUE(taps.empty());
  EXPECT_FALSE(pill(1)->isDown());
  // A tap still reports, the selected pill's too.
  for (int i : {2, 4}) {
    mouse(pill(i), QEvent::MouseButtonPress, {5, 5});
    mouse(pill(i), QEvent::MouseButtonRelease, {5, 5});
  }
  EXPECT_EQ(taps, (std::vector<int>{2, 4}));
}

// The chat list's filters in both languages; the Russian ones overflow a usual sidebar.
std::vector<FilterOption> englishPills() {
  return {{u"All"_s, std::nullopt}, {u"Direct"_s, std::nullopt}, {u"Support"_s, std::nullopt}, {u"Unread"_s, 12},
          {u"Archive"_s, std::nullopt}};
}
std::vector<FilterOption> russianPills() {
  return {{u"Все"_s, std::nullopt}, {u"Личные"_s, std::nullopt}, {u"Поддержка"_s, std::nullopt},
          {u"Непрочитанные"_s, 5}, {u"Архив"_s, std::nullopt}};
}

// The edge arrows sit beside the pills, never over one (nor over a count badge), wherever the
// row is scrolled; a row that fits shows no arrows and starts at its usual padding.
TEST(FilterPillsRow, EdgeArrowsNeverCoverAPill) {
  const std::vector<FilterOption> english = englishPills();
  const std::vector<FilterOption> russian = russianPills();
  struct Case {
    const char* what;
    const std::vector<FilterOption>* options;
    int width;
    bool overflows;
  };
  const std::vector<Case> cases{{"English, a narrow sidebar", &english, 300, true},
                                {"Russian, the usual sidebar", &russian, 380, true},
                                {"Russian, very narrow", &russian, 200, true},
                                {"English, room for all", &english, 900, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FilterPills pills;
    pills.setOptions(*c.options, 0);
    pills.resize(c.width, pills.sizeHint().height());
    pills.show();
    QApplication::processEvents();
    auto* bar = pills.horizontalScrollBar();
    EXPECT_EQ(bar->maximum() > 0, c.overflows);
    const auto arrows = {pills.findChild<QWidget*>(u"pillsLeft"_s), pills.findChild<QWidget*>(u"pillsRight"_s)};
    const QRect view(pills.viewport()->mapTo(&pills, QPoint(0, 0)), pills.viewport()->size());
    const auto check = [&](const char* where) {
      SCOPED_TRACE(where);
      int shown = 0;
      for (QWidget* arrow : arrows) {
        ASSERT_NE(arrow, nullptr);
        if (!arrow->isVisible()) continue;
        ++shown;
        for (int i = 0; i < static_cast<int>(c.options->size()); ++i) {
          auto* pill = pills.findChild<QWidget*>(u"pill:%1"_s.arg(i));
          // What of the pill shows: its place clipped to the view.
          const QRect seen = QRect(pill->mapTo(&pills, QPoint(0, 0)), pill->size()) & view;
          EXPECT_FALSE(seen.intersects(arrow->geometry())) << arrow->objectName().toStdString() << " over pill " << i;
        }
      }
      EXPECT_EQ(shown > 0, c.overflows);
    };
    check("at the start");
    bar->setValue(bar->maximum() / 2);
    check("in the middle");
    bar->setValue(bar->maximum());
    check("at the end");
    if (!c.overflows) {
      EXPECT_EQ(pills.findChild<QWidget*>(u"pill:0"_s)->mapTo(&pills, QPoint(0, 0)).x(), 16);
    }
  }
}

// The pills the row's view shows only in part (but for one whose start shows at the view's right
// edge, where the row fades out), how many it shows whole, and how far the shown pills end
// before the right arrow while it shows.
struct PillView {
  std::vector<int> cut;
  int whole = 0;
  std::optional<int> fadingAtRight;
  int holeBeforeArrow = 0;
};
PillView pillView(FilterPills& pills, std::size_t count) {
  PillView out;
  const QRect view(pills.viewport()->mapTo(&pills, QPoint(0, 0)), pills.viewport()->size());
  int shownEnd = view.left();
  for (int i = 0; i < static_cast<int>(count); ++i) {
    auto* pill = pills.findChild<QWidget*>(u"pill:%1"_s.arg(i));
    const QRect place(pill->mapTo(&pills, QPoint(0, 0)), pill->size());
    const QRect seen = place & view;
    if (!seen.isEmpty()) shownEnd = std::max(shownEnd, seen.right() + 1);
    if (!seen.isEmpty() && seen != place) {
      if (seen.left() == place.left() && seen.right() == view.right()) {
        out.fadingAtRight = i;
      } else {
        out.cut.push_back(i);
      }
    }
    out.whole += seen == place ? 1 : 0;
  }
  if (auto* right = pills.findChild<QWidget*>(u"pillsRight"_s); right && right->isVisible()) {
    out.holeBeforeArrow = right->x() - shownEnd;
  }
  return out;
}

// At rest (the start, and after each arrow click either way) every pill shows whole or not at
// all, but for the next pill's start at the right edge: there the row fades out up to the
// arrow instead of ending in a hole where a pill would not fit.
TEST(FilterPillsRow, RestsOnPillBoundaries) {
  const std::vector<FilterOption> english = englishPills();
  const std::vector<FilterOption> russian = russianPills();
  const std::vector<std::pair<const std::vector<FilterOption>*, int>> cases{
      {&english, 300}, {&english, 230}, {&russian, 380}, {&russian, 300}};
  for (const auto& [options, width] : cases) {
    SCOPED_TRACE(width);
    FilterPills pills;
    pills.setOptions(*options, 0);
    pills.resize(width, pills.sizeHint().height());
    pills.show();
    QApplication::processEvents();
    auto* bar = pills.horizontalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    auto* left = pills.findChild<QAbstractButton*>(u"pillsLeft"_s);
    auto* right = pills.findChild<QAbstractButton*>(u"pillsRight"_s);
    const auto check = [&](const std::string& where) {
      SCOPED_TRACE(where);
      const PillView seen = pillView(pills, options->size());
      for (int i : seen.cut) ADD_FAILURE() << "pill " << i << " shows cut";
      EXPECT_GT(seen.whole, 0);
      EXPECT_LE(seen.holeBeforeArrow, 8) << "the row ends that far before the right arrow";
      for (int i = 0; i < static_cast<int>(options->size()); ++i) {
        const QGraphicsEffect* fade = pills.findChild<QWidget*>(u"pill:%1"_s.arg(i))->graphicsEffect();
        EXPECT_EQ(fade && fade->isEnabled(), seen.fadingAtRight == i) << "pill " << i;
      }
    };
    check("at the start");
    std::vector<int> stops{bar->value()};
    for (int click = 1; right->isVisible() && click < 10; ++click) {
      right->click();
      QApplication::processEvents();
      EXPECT_GT(bar->value(), stops.back());
      stops.push_back(bar->value());
      check("after right click " + std::to_string(click));
    }
    EXPECT_EQ(bar->value(), bar->maximum());
    left->click();
    QApplication::processEvents();
    check("after a left click");
    EXPECT_LT(bar->value(), stops.back());
  }
}

// A wheel turn or a drag may leave a pill cut at the left edge while the row moves; once the row
// has rested for the settling delay (virtual time) every pill shows whole or not at all, and the
// row has not been thrown back to where it came from.
TEST(FilterPillsRow, WheelAndDragComeToRestOnWholePills) {
  const std::vector<FilterOption> english = englishPills();
  const std::vector<FilterOption> russian = russianPills();
  enum class Motion { wheel, touchpad, drag };
  struct Case {
    const char* what;
    const std::vector<FilterOption>* options;
    int width;
    Motion motion;
    int amount;  // wheel angle, touchpad pixels or drag distance, leftwards negative
  };
  const std::vector<Case> cases{
      {"one wheel notch", &english, 230, Motion::wheel, -120},
      {"two wheel notches", &russian, 300, Motion::wheel, -240},
      {"touchpad pixels", &english, 230, Motion::touchpad, -37},
      {"a short drag", &russian, 300, Motion::drag, -70},
      {"a long drag", &russian, 380, Motion::drag, -150},
  };
  int restedCut = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualScheduler clock;
    FilterPills pills(nullptr, clock);
    pills.setOptions(*c.options, 0);
    pills.resize(c.width, pills.sizeHint().height());
    pills.show();
    QApplication::processEvents();
    auto* bar = pills.horizontalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    QWidget* view = pills.viewport();
    const QPoint at(view->width() / 2, view->height() / 2);
    if (c.motion == Motion::drag) {
      const auto send = [&](QEvent::Type type, int dx, Qt::MouseButton button, Qt::MouseButtons held) {
        const QPoint local = at + QPoint(dx, 0);
        QMouseEvent event(type, local, view->mapToGlobal(local), button, held, Qt::NoModifier);
        QApplication::sendEvent(view, &event);
      };
      send(QEvent::MouseButtonPress, 0, Qt::LeftButton, Qt::LeftButton);
      const int step = c.amount < 0 ? -10 : 10;
      for (int dx = step; std::abs(dx) <= std::abs(c.amount); dx += step) {
        send(QEvent::MouseMove, dx, Qt::NoButton, Qt::LeftButton);
      }
      send(QEvent::MouseButtonRelease, c.amount, Qt::LeftButton, Qt::NoButton);
    } else {
      const QPoint delta(0, c.amount);
      QWheelEvent event(at, view->mapToGlobal(at), c.motion == Motion::touchpad ? delta : QPoint(),
                        c.motion == Motion::wheel ? delta : QPoint(), Qt::NoButton, Qt::NoModifier,
                        Qt::NoScrollPhase, false);
      QApplication::sendEvent(view, &event);
    }
    QApplication::processEvents();
    const int moved = bar->value();
    ASSERT_GT(moved, 0);
    restedCut += pillView(pills, c.options->size()).cut.empty() ? 0 : 1;
    // Still moving, as far as the row knows: nothing settles yet.
    clock.advance(kiv::messenger::KivSideScroll::kSettleAfter - 1ms);
    QApplication::processEvents();
    EXPECT_EQ(bar->value(), moved);
    clock.advance(1ms);
    QApplication::processEvents();
    const PillView rest = pillView(pills, c.options->size());
    EXPECT_TRUE(rest.cut.empty()) << "pill " << rest.cut.front() << " rests cut at " << bar->value();
    EXPECT_GT(rest.whole, 0);
    EXPECT_GT(bar->value(), 0);
    EXPECT_LT(std::abs(bar->value() - moved), 150) << "settled from " << moved << " to " << bar->value();
  }
  // The motions above do leave pills cut before the row settles.
  EXPECT_GT(restedCut, 0);
}

// ---- against the test server

class ChatsAgainstServer : public kiv::messenger::testing::DemoRuntimeFixture {
 protected:
  void seedMore() override { support = server.seedSupportInbox(seed); }

  void TearDown() override {
    screen.reset();
    DemoRuntimeFixture::TearDown();
  }

  ChatsScreen& makeScreen(bool inWorkspace) {
    auto services = ChatsScreenServices::fromRuntime(*runtime);
    services.setBadge = [this](int count) { badges.push_back(count); };
    services.capture = [this](std::exception_ptr, CaptureScope scope) { captured.push_back(scope.tags); };
    screen = std::make_unique<ChatsScreen>(std::move(services), std::make_shared<QuorvaleL10nEn>());
    screen->setInWorkspace(inWorkspace);
    screen->setOnOpenChat([this](std::int64_t id) { opened.push_back(id); });
    screen->resize(420, 800);
    // Only a hung run stops here: with ten thousand rooms a loaded machine takes over a minute.
    EXPECT_TRUE(runUntil([this] {
      return screen->model().body() == ChatsScreenModel::Body::list;
    }, 180s));
    return *screen;
  }

  int calls(const std::string& method) {
    int n = 0;
    for (const auto& r : server.http().requests()) n += r.rpcMethod() == method;
    return n;
  }

  std::optional<int> rowOf(std::int64_t roomId) {
    auto& rows = screen->list().rows();
    for (int i = 0; i < rows.rowCount(); ++i) {
      if (rows.index(i).data(kRoomIdRole).toLongLong() == roomId) return i;
    }
    return std::nullopt;
  }

  std::vector<std::int64_t> support;
  std::unique_ptr<ChatsScreen> screen;
  std::vector<int> badges;
  std::vector<SentryJson> captured;
  std::vector<std::int64_t> opened;
};

TEST_F(ChatsAgainstServer, AMessageHitInAnotherRoomOpensIt) {
  auto& s = makeScreen(false);
  auto& model = s.model();
  model.openSearch();
  EXPECT_TRUE(model.searchOpen());
  EXPECT_FALSE(model.rootMode());
  model.editQuery(u"slides"_s);  // only in the chat with Tomas; no room has it in its name
  ASSERT_TRUE(runUntil([&] { return !model.messageSearch().hits().empty(); }));
  EXPECT_EQ(calls("searchAllMessages"), 1);
  EXPECT_TRUE(model.showMessageSection());
  const auto withTomas = seed.rooms.at(1);
  auto& rows = s.list().rows();
  int hitRow = -1;
  for (int i = 0; i < rows.rowCount(); ++i) {
    if (rows.index(i).data(kItemKindRole).toInt() == static_cast<int>(ChatItemKind::hit)) hitRow = i;
  }
  ASSERT_GE(hitRow, 0);
  EXPECT_EQ(rows.index(hitRow).data(Qt::DisplayRole).toString(), u"Tomas Lind"_s);
  // The section's heading and hits keep heights of their own: the list is not laid out as rows
  // of one height while they show.
  const int headingRow = hitRow - 1;
  ASSERT_EQ(rows.index(headingRow).data(kItemKindRole).toInt(), static_cast<int>(ChatItemKind::messagesHeading));
  EXPECT_LT(s.list().visualRect(rows.index(headingRow)).height(), s.list().visualRect(rows.index(hitRow)).height());
  Q_EMIT s.list().activatedRow(hitRow);
  EXPECT_EQ(opened, (std::vector<std::int64_t>{withTomas}));
  // The wire order of the call: the query, then the limit.
  for (const auto& r : server.http().requests()) {
    if (r.rpcMethod() != "searchAllMessages") continue;
    EXPECT_EQ(r.bodyKeys(), (std::vector<std::string>{"query", "limit", "method"}));
    EXPECT_EQ(r.json()["limit"], 30);
  }
}

// Rooms renamed while the search is open: each is found by its new name only, in the list's
// order, and the rows point into the newest list rather than copies of its rooms.
TEST_F(ChatsAgainstServer, AnOpenSearchFollowsRenamedRoomsInTheListsOrder) {
  const auto peer = seed.contacts.at(0).userId;
  const auto crew = server.model().addGroupRoom(seed.demo.userId, "Zephyr crew", {peer});
  const auto plans = server.model().addGroupRoom(seed.demo.userId, "Zephyr plans", {peer});
  auto& s = makeScreen(false);
  auto& model = s.model();
  const auto shown = [&] {
    std::vector<std::int64_t> out;
    for (const auto& item : model.items()) {
      const auto* room = std::get_if<std::shared_ptr<const RoomSummary>>(&item);
      if (room) out.push_back((*room)->id);
    }
    return out;
  };
  // The two rooms in the order the controller's list holds them.
  const auto inListOrder = [&] {
    std::vector<std::int64_t> out;
    for (const auto& r : *model.controller().state()->rooms()) {
      if (r.id == crew || r.id == plans) out.push_back(r.id);
    }
    return out;
  };
  model.openSearch();
  model.editQuery(u"zephyr"_s);
  ASSERT_TRUE(runUntil([&] { return shown().size() == 2; }));
  EXPECT_EQ(shown(), inListOrder());
  server.model().renameRoom(seed.demo.userId, crew, "Quillon walkers");
  ASSERT_TRUE(runUntil([&] { return shown() == std::vector<std::int64_t>{plans}; }));
  model.editQuery(u"quillon"_s);
  EXPECT_EQ(shown(), (std::vector<std::int64_t>{crew}));
  server.model().renameRoom(seed.demo.userId, plans, "Quillon plans");
  ASSERT_TRUE(runUntil([&] { return shown().size() == 2; }));
  EXPECT_EQ(shown(), inListOrder());
  model.editQuery(u"zephyr"_s);
  EXPECT_TRUE(shown().empty());
  model.editQuery(u"quillon"_s);
  std::unordered_set<const RoomSummary*> listed;
  for (const auto& room : model.controller().state()->rooms()->rows()) listed.insert(room.get());
  for (const auto& item : model.items()) {
    const auto* room = std::get_if<std::shared_ptr<const RoomSummary>>(&item);
    ASSERT_TRUE(room);
    EXPECT_TRUE(listed.contains(room->get()));
  }
}

TEST_F(ChatsAgainstServer, AScreenThatOutlivesItsSessionFailsCleanlyAndStopsRetrying) {
  auto& s = makeScreen(false);
  auto& controller = s.model().controller();
  // A failing load leaves a retry pending when the session ends under the screen.
  server.dispatcher().failAlways("messenger", "listRoomsPage", kiv::testserver::Reply::empty(503));
  kiv::async::detach(controller.refresh());
  ASSERT_TRUE(runUntil([&] { return controller.retryPending(); }));
  auto closing = capture(runtime->dispose());
  ASSERT_TRUE(runUntil([&] { return closing->done; }));
  const int runs = controller.runsStarted();

  // The retry fires onto the ended session: the session's state error, and no further retry.
  ASSERT_TRUE(runUntil([&] { return controller.runsStarted() > runs && !controller.retryPending(); }));
  kiv::async::testing::settle([] { return false; }, 100ms);
  EXPECT_FALSE(controller.retryPending());
  EXPECT_EQ(controller.state()->kind(), kiv::messenger::ChatsListState::Kind::error);

  // Actions fail with the state error instead of reaching the freed facade.
  auto creating = capture(controller.createChatFolder("Later"));
  auto saving = capture(controller.ensureDefaultSavedChat());
  auto refreshing = capture(controller.refresh());
  ASSERT_TRUE(runUntil([&] { return creating->done && saving->done && refreshing->done; }));
  for (const auto& error : {creating->error, saving->error}) {
    ASSERT_TRUE(error);
    try {
      std::rethrow_exception(error);
    } catch (const kiv::async::StateError& e) {
      EXPECT_NE(std::string(e.what()).find("KivMessengerRooms"), std::string::npos) << e.what();
    } catch (...) {
      ADD_FAILURE() << "not the session's state error";
    }
  }
  EXPECT_FALSE(controller.retryPending());
  EXPECT_EQ(s.model().rooms(), nullptr);
  EXPECT_FALSE(controller.savedChatsAvailable());
  s.grab();  // rows paint without their typing labels
}

TEST_F(ChatsAgainstServer, AFailedSearchIsCapturedWithoutTheQuery) {
  auto services = ChatsScreenServices::fromRuntime(*runtime);
  services.capture = [this](std::exception_ptr, CaptureScope scope) { captured.push_back(scope.tags); };
  services.searchMessages = [](QString, std::int64_t) -> QCoro::Task<Hits> {
    return [](int) -> QCoro::Task<Hits> {
      throw std::runtime_error("search is down");
      co_return Hits{};
    }(0);
  };
  ChatsScreenModel model(std::move(services), std::make_shared<QuorvaleL10nEn>());
  model.start();
  model.openSearch();
  model.editQuery(u" secret "_s);
  ASSERT_TRUE(runUntil([&] { return model.messageSearch().failed(); }));
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0]["feature"], "cross_room_search");
  EXPECT_EQ(captured[0]["queryLength"], "6");
  EXPECT_EQ(captured[0].dump().find("secret"), std::string::npos);
  EXPECT_TRUE(model.showMessageSection());
  model.end();
}

TEST_F(ChatsAgainstServer, UnreadCountFeedsTheBadgeAndFreezesUnderArchive) {
  auto& s = makeScreen(true);
  auto& model = s.model();
  const int unread = unreadChatCount(listRoomsOf(*model.controller().state()));
  EXPECT_GT(unread, 0);
  EXPECT_EQ(model.unreadCount(), unread);
  ASSERT_FALSE(badges.empty());
  EXPECT_EQ(badges.back(), unread);
  model.setFilter(static_cast<int>(ChatsFilter::archive));
  ASSERT_TRUE(runUntil([&] { return model.controller().filter() == kiv::messenger::ChatsListFilter::archived &&
                                    model.controller().state()->kind() == kiv::messenger::ChatsListState::Kind::ready &&
                                    model.controller().state()->rooms()->empty(); }));
  EXPECT_EQ(model.unreadCount(), unread);
  EXPECT_EQ(badges.back(), unread);
  screen.reset();
  EXPECT_EQ(badges.back(), 0);
}

TEST_F(ChatsAgainstServer, TheKeyboardReachesMovesThroughAndOpensTheList) {
  auto& s = makeScreen(true);
  s.show();
  s.activateWindow();
  QApplication::setActiveWindow(&s);
  auto& list = s.list();
  ASSERT_GE(list.rows().rowCount(), 2);
  // Tab, never a click, reaches the list.
  s.setFocus();
  for (int i = 0; i < 40 && !list.hasFocus(); ++i) {
    QWidget* at = QApplication::focusWidget() ? QApplication::focusWidget() : &s;
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(at, &tab);
  }
  ASSERT_TRUE(list.hasFocus()) << "Tab never reached the chat list";
  EXPECT_TRUE(opened.empty()) << "reaching the list opens nothing";
  EXPECT_EQ(list.currentIndex().row(), 0);
  auto press = [&](int key) {
    QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(&list, &e);
  };
  auto kindAt = [&](int row) { return static_cast<ChatItemKind>(list.rows().index(row).data(kItemKindRole).toInt()); };
  press(Qt::Key_Down);
  EXPECT_EQ(list.currentIndex().row(), 1);
  while (kindAt(list.currentIndex().row()) != ChatItemKind::room && list.currentIndex().row() + 1 < list.rows().rowCount())
    press(Qt::Key_Down);
  const int row = list.currentIndex().row();
  ASSERT_EQ(kindAt(row), ChatItemKind::room);
  EXPECT_TRUE(opened.empty());
  press(Qt::Key_Return);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], list.rows().index(row).data(kRoomIdRole).toLongLong());
}

// From the search field's opening, keys alone reach and open a match: Enter on a lone room,
// Down past the messages' heading to a hit and Up back to the field.
TEST_F(ChatsAgainstServer, TheSearchFieldsMatchesOpenByKeysAlone) {
  const auto quay = server.model().addGroupRoom(seed.demo.userId, "Quayside notes", {seed.contacts.at(0).userId});
  auto& s = makeScreen(false);
  s.show();
  QApplication::setActiveWindow(&s);
  s.findChild<QAbstractButton*>(u"openSearch"_s)->click();
  auto* field = s.findChild<QLineEdit*>(u"chatsSearchField"_s);
  ASSERT_EQ(QApplication::focusWidget(), field);
  const auto key = [](int code, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, text);
    QApplication::sendEvent(QApplication::focusWidget(), &press);
  };
  const auto type = [&](const QString& text) {
    for (QChar c : text) key(0, QString(c));
  };
  type(u"quaysi"_s);
  key(Qt::Key_Return);
  EXPECT_EQ(opened, (std::vector<std::int64_t>{quay}));
  // "slides" is in no room's name, only in a message with Tomas.
  field->selectAll();
  type(u"slides"_s);
  ASSERT_TRUE(runUntil([&] { return !s.model().messageSearch().hits().empty(); }));
  auto& list = s.list();
  key(Qt::Key_Down);
  ASSERT_EQ(QApplication::focusWidget(), &list);
  EXPECT_EQ(list.currentIndex().data(kItemKindRole).toInt(), static_cast<int>(ChatItemKind::hit));
  key(Qt::Key_Up);
  EXPECT_EQ(QApplication::focusWidget(), field);
  key(Qt::Key_Down);
  key(Qt::Key_Return);
  EXPECT_EQ(opened, (std::vector<std::int64_t>{quay, seed.rooms.at(1)}));
  // Escape leaves the search, from the field as from its results; the list keeps the keyboard.
  for (QWidget* from : {static_cast<QWidget*>(field), static_cast<QWidget*>(&list)}) {
    s.findChild<QAbstractButton*>(u"openSearch"_s)->click();
    ASSERT_TRUE(s.model().searchOpen());
    from->setFocus(Qt::TabFocusReason);
    key(Qt::Key_Escape);
    EXPECT_FALSE(s.model().searchOpen());
    EXPECT_EQ(QApplication::focusWidget(), &list);
  }
}

// The keyboard's match shows: a hit's row looks otherwise with the list's keys on it.
TEST_F(ChatsAgainstServer, TheKeyboardsSearchHitShows) {
  auto& s = makeScreen(false);
  s.show();
  QApplication::setActiveWindow(&s);
  s.findChild<QAbstractButton*>(u"openSearch"_s)->click();
  auto* field = s.findChild<QLineEdit*>(u"chatsSearchField"_s);
  field->setText(u"slides"_s);
  Q_EMIT field->textEdited(field->text());
  ASSERT_TRUE(runUntil([&] { return !s.model().messageSearch().hits().empty(); }));
  auto& list = s.list();
  int hitRow = -1;
  for (int i = 0; i < list.rows().rowCount() && hitRow < 0; ++i) {
    if (list.rows().index(i).data(kItemKindRole).toInt() == static_cast<int>(ChatItemKind::hit)) hitRow = i;
  }
  ASSERT_GE(hitRow, 0);
  // The row as the list shows it, with whatever marks the keyboard's row over it.
  const QRect row = list.visualRect(list.rows().index(hitRow)).translated(list.viewport()->pos());
  const QImage resting = list.grab().toImage().copy(row);
  list.setCurrentIndex(list.rows().index(hitRow));
  list.setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(list.hasFocus());
  EXPECT_NE(list.grab().toImage().copy(row), resting);
}

TEST_F(ChatsAgainstServer, AShownListTakesTheKeysWithoutAClick) {
  auto& s = makeScreen(true);
  s.show();
  QApplication::setActiveWindow(&s);
  QApplication::processEvents();
  auto& list = s.list();
  EXPECT_TRUE(list.hasFocus());
  QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
  QApplication::sendEvent(QApplication::focusWidget(), &down);
  EXPECT_EQ(list.currentIndex().row(), 1);
}

TEST_F(ChatsAgainstServer, AClickInAScrolledListOpensTheRowUnderThePointer) {
  auto& s = makeScreen(true);
  s.model().openSearch();  // the flat list: every room a row
  s.resize(420, 260);
  s.show();
  s.activateWindow();
  QApplication::setActiveWindow(&s);
  QApplication::processEvents();
  auto& list = s.list();
  auto* bar = list.verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0) << "the list must scroll for this check";
  // The keyboard elsewhere and no row current, as after a switch of the filter pill.
  list.clearFocus();
  list.setCurrentIndex(QModelIndex());
  bar->setValue(bar->maximum());
  ASSERT_FALSE(list.hasFocus());
  // The last row, then a click on it: the click gives the list focus.
  const QModelIndex last = list.rows().index(list.rows().rowCount() - 1);
  const QPoint at = list.visualRect(last).center();
  ASSERT_TRUE(list.viewport()->rect().contains(at));
  QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::NoModifier, at);
  EXPECT_TRUE(list.hasFocus());
  EXPECT_EQ(bar->value(), bar->maximum()) << "the click scrolled the list";
  EXPECT_EQ(opened, (std::vector<std::int64_t>{last.data(kRoomIdRole).toLongLong()}));
}

TEST_F(ChatsAgainstServer, TheBookmarkOpensTheSavedFolder) {
  {
    auto& wide = makeScreen(true);
    kiv::async::detach(wide.model().openSaved());
    ASSERT_TRUE(runUntil([&] { return wide.model().folderKey().has_value(); }));
    EXPECT_EQ(*wide.model().folderKey(), "__saved__");
    EXPECT_EQ(wide.model().folderLabel(), u"Saved messages"_s);
    EXPECT_TRUE(wide.model().folderBarCreatesSection());
    ASSERT_TRUE(runUntil([&] { return !wide.model().items().empty(); }));
  }
  auto& narrow = makeScreen(false);
  std::vector<std::pair<QString, QString>> pushed;
  QObject::connect(&narrow, &ChatsScreen::pushFolderScreen,
                   [&pushed](QString key, QString title) { pushed.emplace_back(key, title); });
  kiv::async::detach(narrow.model().openSaved());
  ASSERT_TRUE(runUntil([&] { return !pushed.empty(); }));
  EXPECT_EQ(pushed[0], std::make_pair(u"__saved__"_s, u"Saved messages"_s));
  EXPECT_FALSE(narrow.model().folderKey().has_value());
  EXPECT_GE(calls("getOrCreateSelfRoom"), 2);
}

TEST_F(ChatsAgainstServer, TypingRepaintsOneRow) {
  auto& s = makeScreen(false);
  s.model().openSearch();  // the flat list: every room a row
  const auto hike = seed.rooms.at(2);
  ASSERT_TRUE(rowOf(hike).has_value());
  std::vector<int> changedRows;
  QObject::connect(&s.list().rows(), &QAbstractItemModel::dataChanged,
                   [&changedRows](const QModelIndex& from, const QModelIndex& to) {
                     for (int r = from.row(); r <= to.row(); ++r) changedRows.push_back(r);
                   });
  int resets = 0;
  QObject::connect(&s.list().rows(), &QAbstractItemModel::modelReset, [&resets] { ++resets; });
  server.model().setTyping(hike, {seed.contacts.at(0).userId});
  const int row = *rowOf(hike);
  ASSERT_TRUE(runUntil([&] { return s.list().rows().index(row).data(kTypingRole).toBool(); }));
  EXPECT_EQ(changedRows, std::vector<int>{row});
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(s.list().rows().index(row).data(kSecondLineRole).toString(), u"Mira Kovac is typing…"_s);
}

// A row's second line is one plain line: no markdown marks, no line break; a typed short code
// stays as typed (only a loaded message knows it is a sticker).
TEST_F(ChatsAgainstServer, PreviewsArePlainSingleLines) {
  auto& s = makeScreen(false);
  s.model().openSearch();  // the flat list: every room a row
  const auto hike = seed.rooms.at(2);
  const struct {
    std::string body;
    QString shown;
  } cases[] = {
      {"**Release note**\nsecond line", u"Release note second line"_s},
      {":thumbsup:", u":thumbsup:"_s},
  };
  int n = 0;
  for (const auto& c : cases) {
    server.model().sendMessage(seed.contacts.at(0).userId,
                               {.roomId = hike, .body = c.body, .clientTxnId = "p" + std::to_string(n++)});
    ASSERT_TRUE(runUntil([&] {
      const auto row = rowOf(hike);
      return row && s.list().rows().index(*row).data(kSecondLineRole).toString() == c.shown;
    })) << c.body;
  }
}

TEST_F(ChatsAgainstServer, IncomingRequestsShowTheirCount) {
  auto& s = makeScreen(true);
  // The demo holds requests of its own; two more arrive.
  const auto seeded = static_cast<int>(server.model().listIncomingContactRequests(seed.demo.userId).size());
  server.model().addContactRequest(seed.contacts.at(1).userId, seed.demo.userId, "hello");
  server.model().addContactRequest(seed.contacts.at(2).userId, seed.demo.userId);
  ASSERT_TRUE(runUntil([&] { return s.model().contactRequestCount() == seeded + 2; }));
  auto requests = capture(runtime->contacts().listIncomingRequests());
  ASSERT_TRUE(runUntil([&] { return requests->done; }));
  ASSERT_TRUE(requests->value);
  EXPECT_EQ(static_cast<int>(requests->value->size()), seeded + 2);
}

TEST_F(ChatsAgainstServer, SavedSectionsAndTheirPeriod) {
  auto& s = makeScreen(true);
  auto& controller = s.model().controller();
  auto strings = std::make_shared<QuorvaleL10nEn>();
  std::vector<QString> snacks;
  SnackFn snack = [&snacks](const QString& text) { snacks.push_back(text); };
  QObject guard;
  auto create = [&](std::optional<QString> typed) {
    auto run = capture(createSavedSectionWith(typed, &guard, &controller, snack, strings));
    EXPECT_TRUE(runUntil([&] { return run->done; }));
    return run->value.value_or(false);
  };
  const int before = calls("createSavedChat");
  EXPECT_FALSE(create(std::nullopt));
  EXPECT_FALSE(create(u"    "_s));
  EXPECT_EQ(calls("createSavedChat"), before);
  EXPECT_TRUE(snacks.empty());
  EXPECT_TRUE(create(u"  Receipts "_s));
  bool sentAsTyped = false;
  for (const auto& r : server.http().requests()) {
    if (r.rpcMethod() == "createSavedChat") sentAsTyped = r.body.contains("\"  Receipts \"");
  }
  EXPECT_TRUE(sentAsTyped);
  EXPECT_FALSE(create(u"receipts"_s));
  ASSERT_EQ(snacks.size(), 1u);
  EXPECT_EQ(snacks[0], strings->savedErrorNameTaken());
  EXPECT_FALSE(create(QString(65, QLatin1Char('x'))));
  EXPECT_EQ(snacks.back(), strings->savedErrorNameInvalid());

  auto saved = controller.savedChats();
  ASSERT_TRUE(saved && !saved->empty());
  auto room = saved->front();
  auto apply = [&](std::optional<OptionalPeriod> chosen, const RoomSummary& on) {
    auto run = capture(applySavedAutoCleanup(chosen, on, &guard, &controller, snack, strings));
    EXPECT_TRUE(runUntil([&] { return run->done; }));
  };
  const int ttlCalls = calls("setRoomAutoCleanupTtl");
  apply(std::nullopt, room);                       // dismissed
  apply(OptionalPeriod(std::nullopt), room);       // never, already never
  EXPECT_EQ(calls("setRoomAutoCleanupTtl"), ttlCalls);
  apply(OptionalPeriod(std::chrono::seconds(86400)), room);
  EXPECT_EQ(calls("setRoomAutoCleanupTtl"), ttlCalls + 1);
  room.autoCleanupTtlSeconds = 86400;
  apply(OptionalPeriod(std::nullopt), room);       // back to never: sent without a period
  EXPECT_EQ(calls("setRoomAutoCleanupTtl"), ttlCalls + 2);
  kiv::proto::Json body;
  for (const auto& r : server.http().requests()) {
    if (r.rpcMethod() == "setRoomAutoCleanupTtl") body = r.json();
  }
  EXPECT_TRUE(!body.contains("ttlSeconds") || body["ttlSeconds"].is_null());
}

TEST_F(ChatsAgainstServer, TheSupportInboxFiltersAndSearches) {
  auto& s = makeScreen(false);
  auto& controller = s.model().controller();
  ASSERT_TRUE(runUntil([&] { return !controller.roomsInFolder("support:1")->empty(); }));
  FolderChatsServices services;
  services.rooms = runtime->boundRooms();
  std::vector<kiv::messenger::ErrorTags> reported;
  services.searchMessages = [](QString text, std::int64_t limit) {
    return kiv::messenger::KivMessenger::searchAllMessages(std::move(text), limit);
  };
  services.reportError = [&reported](std::exception_ptr, const kiv::messenger::ErrorTags& tags) {
    reported.push_back(tags);
  };
  FolderChatsScreen inbox(controller, "support:1", u"Quorvale"_s, services,
                          std::make_shared<QuorvaleL10nEn>());
  auto& model = inbox.model();
  EXPECT_EQ(model.kind(), FolderChatsModel::Kind::supportInbox);
  EXPECT_TRUE(model.showsInboxControls());
  EXPECT_EQ(model.shownRooms().size(), 4u);
  EXPECT_EQ(model.roleChoices(), (QStringList{u"coach"_s, u"parent"_s, u"referee"_s}));
  EXPECT_EQ(inbox.list().rows().rowCount(), 4);
  // Support rows carry their stage bar and waiting dot.
  const auto first = inbox.list().rows().index(0);
  EXPECT_TRUE(first.data(kSupportStageBarRole).isValid());
  model.setCalledOnly(true);
  ASSERT_EQ(model.shownRooms().size(), 1u);
  EXPECT_EQ(model.shownRooms()[0].id, support[0]);
  model.setCalledOnly(false);
  model.setQuery(u"second team"_s);
  EXPECT_EQ(model.shownRooms().size(), 1u);  // Ben's preview holds it: found locally at once
  // Only an earlier message of Chen's room holds this; the server's search admits the room.
  model.setQuery(u"stuck in review"_s);
  EXPECT_TRUE(model.shownRooms().empty());
  ASSERT_TRUE(runUntil([&] { return !model.messageSearch().hits().empty(); }));
  ASSERT_EQ(model.shownRooms().size(), 1u);
  EXPECT_EQ(model.shownRooms()[0].id, support[2]);
  model.setQuery(u"nothing like this"_s);
  EXPECT_TRUE(model.messageSearchRoomIds().empty());  // emptied at once
  EXPECT_EQ(model.emptyText(), u"Nothing found"_s);
  EXPECT_TRUE(reported.empty());
  int limit100 = 0;
  for (const auto& r : server.http().requests()) {
    if (r.rpcMethod() == "searchAllMessages") limit100 += r.body.contains("100");
  }
  EXPECT_GE(limit100, 1);
}

// A session that ends while a menu or dialog of a screen is open deletes the screen inside
// that menu's or dialog's loop; the loop ends and nothing touches the screen afterwards.
TEST_F(ChatsAgainstServer, ScreensGoingWhileTheirMenusOrDialogsAreOpenEndCleanly) {
  makeScreen(false);
  auto& controller = screen->model().controller();
  FolderChatsServices services;
  services.rooms = runtime->boundRooms();
  for (const QString& button : {u"supportPeriod"_s, u"supportRole"_s, u"newSection"_s}) {
    auto* inbox = new FolderChatsScreen(controller, "support:1", u"Quorvale"_s, services,
                                        std::make_shared<QuorvaleL10nEn>());
    QPointer<FolderChatsScreen> alive(inbox);
    auto gone = qvtest::endPageWhenModalShows(inbox);
    inbox->findChild<QAbstractButton*>(button)->click();
    EXPECT_TRUE(runUntil([&] { return *gone; })) << button.toStdString();
    runUntil([&] { return alive.isNull(); }, 1s);
    EXPECT_TRUE(alive.isNull()) << button.toStdString();
  }

  // The chats screen last: its list goes with it.
  ChatsScreen* chats = screen.release();
  QPointer<ChatsScreen> chatsAlive(chats);
  auto ended = qvtest::endPageWhenModalShows(chats);
  chats->findChild<QAbstractButton*>(u"folderChip"_s)->click();
  EXPECT_TRUE(*ended);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(chatsAlive.isNull());
}

// The room menus of the chat list and of a folder: every entry the list adds leads with its
// icon, like the sheet's own rows ("Add to folder" and the saved chat's auto-delete had none).
TEST_F(ChatsAgainstServer, TheRoomMenusEntriesLeadWithTheirIcons) {
  auto& chats = makeScreen(false);
  chats.show();
  FolderChatsServices services;
  services.rooms = runtime->boundRooms();
  FolderChatsScreen saved(chats.model().controller(), "__saved__", u"Saved messages"_s, services,
                          std::make_shared<QuorvaleL10nEn>());
  saved.resize(420, 800);
  saved.show();
  ASSERT_TRUE(runUntil([&] { return saved.list().model() && saved.list().model()->rowCount() > 0; }));
  int menus = 0;
  for (ChatRowsView* list : {&chats.list(), &saved.list()}) {
    for (int row = 0; row < list->model()->rowCount(); ++row) {
      if (!list->model()->index(row, 0).data(kRoomIdRole).isValid()) continue;
      QStringList bare;
      bool shown = false;
      QTimer poll;
      poll.setInterval(5);
      QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* sheet = qobject_cast<QDialog*>(QApplication::activePopupWidget());
        if (!sheet) return;
        poll.stop();
        shown = true;
        for (auto* entry : sheet->findChildren<QPushButton*>()) {
          if (entry->objectName().startsWith(u"extra:"_s) && !entry->property(kiv::messenger::kKivSheetRowIcon).isValid())
            bare << entry->text();
        }
        sheet->reject();
      });
      poll.start();
      Q_EMIT list->menuRequested(row);
      EXPECT_TRUE(shown);
      EXPECT_TRUE(bare.isEmpty()) << bare.join(u", "_s).toStdString();
      ++menus;
    }
  }
  EXPECT_GE(menus, 3);
}

// An offline list says it is stale: the connection banner above it follows the session.
TEST_F(ChatsAgainstServer, TheConnectionBannerSitsAboveTheList) {
  auto& s = makeScreen(false);
  s.show();
  auto* banner = s.connectionBanner();
  ASSERT_TRUE(banner);
  EXPECT_FALSE(banner->isVisible());
  runtime->connectionStateStream().publish(kiv::messenger::MessengerConnectionState::disconnected);
  EXPECT_TRUE(banner->isVisible());
  EXPECT_EQ(banner->text(), u"No network connection"_s);
  EXPECT_LT(banner->geometry().bottom(), s.list().mapTo(&s, QPoint(0, 0)).y());
  runtime->connectionStateStream().publish(kiv::messenger::MessengerConnectionState::healthy);
  EXPECT_FALSE(banner->isVisible());
}

// The chat list and a folder's rooms lie on the one list panel, shown with their rows.
TEST_F(ChatsAgainstServer, TheListAndAFoldersRoomsLieOnTheListPanel) {
  auto& s = makeScreen(false);
  s.resize(420, 700);
  s.show();
  auto& controller = s.model().controller();
  ASSERT_TRUE(runUntil([&] { return !controller.roomsInFolder("support:1")->empty(); }));
  FolderChatsServices services;
  services.rooms = runtime->boundRooms();
  FolderChatsScreen inbox(controller, "support:1", u"Quorvale"_s, services, std::make_shared<QuorvaleL10nEn>());
  inbox.resize(420, 700);
  inbox.show();
  QCoreApplication::processEvents();
  for (const ChatRowsView* list : {&s.list(), &inbox.list()}) {
    SCOPED_TRACE(list->window()->objectName().toStdString());
    ASSERT_GT(list->model()->rowCount(), 0);
    const auto* panel = kiv::messenger::KivListPanel::under(list);
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(list->isVisible());
  }
}

// A support row explains its stage bar and its raised hand, escaped as text.
TEST_F(ChatsAgainstServer, SupportRowTooltipsNameTheStageAndTheHandOver) {
  auto& s = makeScreen(false);
  auto& controller = s.model().controller();
  ASSERT_TRUE(runUntil([&] { return !controller.roomsInFolder("support:1")->empty(); }));
  FolderChatsServices services;
  services.rooms = runtime->boundRooms();
  FolderChatsScreen inbox(controller, "support:1", u"Quorvale"_s, services, std::make_shared<QuorvaleL10nEn>());
  inbox.resize(420, 800);
  inbox.show();
  ChatRowsView& view = inbox.list();
  // The tip shown for a hover there; an ignored event shows none.
  const auto tipAt = [&view](QPoint at) {
    QHelpEvent help(QEvent::ToolTip, at, view.viewport()->mapToGlobal(at));
    QApplication::sendEvent(view.viewport(), &help);
    return help.isAccepted() && QToolTip::isVisible() ? QToolTip::text() : QString();
  };
  int handsFound = 0;
  for (int row = 0; row < view.rows().rowCount(); ++row) {
    const QModelIndex index = view.rows().index(row);
    const QRect r = view.visualRect(index);
    SCOPED_TRACE(index.data(Qt::DisplayRole).toString().toStdString());
    ASSERT_TRUE(index.data(kSupportStageBarRole).isValid());
    EXPECT_EQ(tipAt(QPoint(r.left() + 5, r.center().y())),
              kiv::messenger::plainToolTip(index.data(kSupportStageBarRole).toString()));
    EXPECT_EQ(tipAt(QPoint(r.center().x(), r.bottom() - 4)), QString()) << "nothing elsewhere";
    const QVariant handedOver = index.data(kHandedOverRole);
    if (!handedOver.isValid()) continue;
    ++handsFound;
    bool shown = false;
    for (int x = r.left() + 74; x < r.right() && !shown; x += 3)
      shown = tipAt(QPoint(x, r.top() + 23)) == kiv::messenger::plainToolTip(handedOver.toString());
    EXPECT_TRUE(shown) << "the raised hand tells the hand-over";
  }
  EXPECT_GE(handsFound, 1);
  QToolTip::hideText();
}

// An account with more rooms than one walk of the room list reads: the demo account plus
// 10,050 group chats, and a group chat with a contact that the tests write into.
class LargeAccount : public ChatsAgainstServer {
 protected:
  static constexpr int kExtraRooms = 10'050;

  void SetUp() override {
    ChatsAgainstServer::SetUp();
    peer = seed.contacts.at(0).userId;
    talk = server.model().addGroupRoom(seed.demo.userId, "Busy talk", {peer});
    server.model().addManyGroupRooms(seed.demo.userId, kExtraRooms);
  }

  // The wide screen once the server's list is in.
  ChatsScreen& openWide() {
    auto& s = makeScreen(true);
    s.resize(1400, 960);
    EXPECT_TRUE(runUntil([&s] {
      const auto& state = *s.model().controller().state();
      return state.kind() == kiv::messenger::ChatsListState::Kind::ready &&
             !static_cast<const kiv::messenger::ChatsListReady&>(state).fromCache;
    }, 120s));
    return s;
  }

  const RoomSummary* roomOf(std::int64_t id) {
    for (const auto& r : *screen->model().controller().state()->rooms()) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }

  std::optional<int> firstRowOf(ChatItemKind kind) {
    auto& rows = screen->list().rows();
    for (int i = 0; i < rows.rowCount(); ++i) {
      if (rows.index(i).data(kItemKindRole).toInt() == static_cast<int>(kind)) return i;
    }
    return std::nullopt;
  }

  kiv::testserver::UserId peer = 0;
  std::int64_t talk = 0;
};

TEST_F(LargeAccount, ClickingAFolderRowThatReshapesTheListOpensTheFolder) {
  auto& s = openWide();
  s.show();
  auto& list = s.list();
  const int before = list.rows().rowCount();
  const auto row = firstRowOf(ChatItemKind::folder);
  ASSERT_TRUE(row);
  const QString folderName = list.rows().index(*row).data(Qt::DisplayRole).toString();
  list.scrollTo(list.rows().index(*row));
  // The wide window opens the folder in place: the list is rebuilt inside the click, under
  // the slot that handles it.
  int resets = 0;
  QObject::connect(&list.rows(), &QAbstractItemModel::modelReset, [&resets] { ++resets; });
  const QPointF at = list.visualRect(list.rows().index(*row)).center();
  QMouseEvent press(QEvent::MouseButtonPress, at, list.viewport()->mapToGlobal(at), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(list.viewport(), &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, list.viewport()->mapToGlobal(at),
                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(list.viewport(), &release);
  ASSERT_TRUE(s.model().folderKey().has_value()) << folderName.toStdString();
  EXPECT_EQ(resets, 1);
  EXPECT_NE(list.rows().rowCount(), before);
  EXPECT_TRUE(opened.empty());
}

// One walk of the list per session: messages and read marks change their room in place. Only
// a stream that breaks and comes back walks it once more, as events may have been missed
// meanwhile: on a loaded machine the stream's idle limit can end it while the loop is busy, so
// such walks are counted rather than ruled out.
TEST_F(LargeAccount, MessagesAndReadMarksChangeTheirRoomWithoutWalkingTheList) {
  using kiv::messenger::MessengerConnectionState;
  auto& s = openWide();
  int comebacks = 0;
  bool down = false;
  auto watching = runtime->connectionStateStream().listen([&](const MessengerConnectionState& state) {
    if (state != MessengerConnectionState::healthy) {
      down = true;
    } else if (down) {
      down = false;
      ++comebacks;
    }
  });
  const int walked = calls("listRoomsPage");
  ASSERT_GE(walked, kiv::messenger::KivMessengerRooms::kMaxFullPages);
  kiv::proto::MessengerMessage last;
  for (int i = 0; i < 50; ++i) {
    last = server.model().sendMessage(
        peer, {.roomId = talk, .body = "news " + std::to_string(i), .clientTxnId = "n" + std::to_string(i)});
  }
  ASSERT_TRUE(runUntil([&] {
    const RoomSummary* room = roomOf(talk);
    return room && room->lastMessagePreview == "news 49";
  }));
  EXPECT_EQ(roomOf(talk)->unreadCount, 50);
  EXPECT_EQ(s.model().controller().state()->rooms()->front().id, talk) << "newest activity first";
  // The badge, folders and rows, mended message by message, as counted and built over the list.
  const auto asBuiltAfresh = [&s] {
    const auto& controller = s.model().controller();
    const auto rooms = controller.state()->rooms();
    EXPECT_EQ(s.model().unreadCount(), unreadChatCount(*rooms));
    const auto folders = std::make_shared<const std::vector<kiv::messenger::ChatFolder>>(
        kiv::messenger::buildFolders(*rooms, controller.customFolders(), controller.products()));
    EXPECT_TRUE(*controller.folders() == *folders);
    const auto ids = [](const std::vector<kiv::messenger::ChatRootRow>& rows) {
      std::vector<std::string> out;
      for (const auto& row : rows) {
        const auto* f = std::get_if<kiv::messenger::ChatFolderRow>(&row);
        out.push_back(f ? f->folder->selectionKey()
                        : std::to_string(std::get<kiv::messenger::ChatRoomRow>(row).room->id));
      }
      return out;
    };
    EXPECT_EQ(ids(*controller.rootRows()), ids(kiv::messenger::buildRootRows(rooms, folders)));
  };
  asBuiltAfresh();
  server.model().markRead(seed.demo.userId, talk, last.matrixEventId, std::nullopt);
  ASSERT_TRUE(runUntil([&] { return roomOf(talk)->unreadCount == 0; }));
  asBuiltAfresh();
  // A walk after a comeback ends before the pages are counted.
  ASSERT_TRUE(runUntil([&] {
    const auto& state = *s.model().controller().state();
    return !down && state.kind() == kiv::messenger::ChatsListState::Kind::ready &&
           !static_cast<const kiv::messenger::ChatsListReady&>(state).fromCache;
  }, 120s));
  EXPECT_EQ(calls("listRoomsPage"), walked + comebacks * kiv::messenger::KivMessengerRooms::kMaxFullPages)
      << comebacks << " comebacks of the stream";
  EXPECT_EQ(calls("listRooms"), 0);
  EXPECT_EQ(calls("getRoom"), 0);
}

// The rows share the rooms of the list they show: no room is copied per rebuild, and a list
// that changed leaves nothing of the one before alive but the rooms the new one shares.
TEST_F(LargeAccount, RowsShareTheRoomsOfTheNewestList) {
  auto& s = openWide();
  const auto said = [&](const std::string& body) {
    server.model().sendMessage(peer, {.roomId = talk, .body = body, .clientTxnId = body});
    return runUntil([&] {
      const RoomSummary* room = roomOf(talk);
      return room && room->lastMessagePreview == body;
    }, 30s);
  };
  // The first message moves the room to the top; the second leaves every row in its place, so
  // the rows that did not change are kept as they are shown.
  ASSERT_TRUE(said("one more"));
  std::weak_ptr<const kiv::messenger::RoomRows> first = s.model().controller().state()->rooms();
  ASSERT_TRUE(said("and another"));
  EXPECT_TRUE(runUntil([&] { return first.expired(); })) << "a row still holds the list before the message";
  const auto rooms = s.model().controller().state()->rooms();
  std::unordered_set<const RoomSummary*> newest;
  for (const auto& room : rooms->rows()) newest.insert(room.get());
  auto& rows = s.list().rows();
  int roomRows = 0;
  for (int i = 0; i < rows.rowCount(); ++i) {
    const ChatListEntry* entry = rows.entryAt(i);
    if (!entry->room) continue;
    ++roomRows;
    const RoomSummary* at = entry->room.get();
    ASSERT_TRUE(newest.contains(at)) << "row " << i << " holds a room outside the newest list";
  }
  EXPECT_GT(roomRows, 9'000);
}

// The rooms past the first walk's page cap come in when a search needs them.
TEST_F(LargeAccount, ASearchReachesTheOldestRoom) {
  auto& s = openWide();
  EXPECT_LT(s.model().controller().state()->rooms()->size(), std::size_t{kExtraRooms});
  s.model().openSearch();
  s.model().editQuery(QStringLiteral("Room 1"));
  const auto found = [&] {
    for (const auto& item : s.model().items()) {
      const auto* room = std::get_if<std::shared_ptr<const RoomSummary>>(&item);
      if (room && (*room)->name == "Room 1") return true;
    }
    return false;
  };
  ASSERT_TRUE(runUntil(found, 60s));
  EXPECT_FALSE(s.model().controller().hasMoreRooms());
  EXPECT_GT(s.model().controller().state()->rooms()->size(), std::size_t{kExtraRooms});
}

}  // namespace
}  // namespace quorvale
