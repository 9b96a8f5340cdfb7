// The CRM's ready views and write flows: the step buckets in a zone with a daylight-saving
// change, the pipeline's selection and texts, the tile texts and initials, the board's columns,
// drops, zones and mouse drags; then against the test server the quick activity sheet, the
// picker, rescheduling, stage changes and a lost reply repeated under its key.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include <QApplication>
#include <QCalendarWidget>
#include <QDrag>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointingDevice>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleHints>
#include <QStyleOptionViewItem>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "async/scheduler.h"
#include "async/testing.h"
#include "crm/crm_components.h"
#include "crm/crm_controller.h"
#include "crm/crm_views.h"
#include "crm/crm_writes.h"
#include "crm_server_fixture.h"
#include "painted_text_recorder.h"
#include "i18n/kiv_l10n.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "server_test_support.h"
#include "session_test_support.h"
#include "testserver/test_server.h"
#include "theme/colors.h"
#include "theme/glass_effects.h"
#include "theme/quorvale_theme.h"
#include "ui/shared_components.h"
#include "ui/text_scale.h"
#include "ui/wallpaper.h"
#include "widgets/ui_context.h"

namespace kiv::messenger::testing {
namespace {

using async::testing::capture;
using async::testing::runUntil;
using namespace std::chrono_literals;

const QTimeZone kBerlin("Europe/Berlin");

proto::Timestamp at(const QDateTime& t) { return proto::Timestamp::fromMillisUtc(t.toMSecsSinceEpoch()); }

proto::CrmDealView dealAt(std::int64_t id, std::optional<QDateTime> due, bool pending = false, bool closed = false) {
  proto::CrmDealView d;
  d.id = id;
  d.title = "Deal " + std::to_string(id);
  if (due) d.nextStepAt = at(*due);
  d.nextStepPending = pending;
  if (closed) d.closedAt = at(QDateTime(QDate(2026, 3, 1), QTime(9, 0), kBerlin));
  return d;
}

std::vector<std::int64_t> ids(const std::vector<proto::CrmDealView>& deals) {
  std::vector<std::int64_t> out;
  for (const auto& d : deals) out.push_back(d.id);
  return out;
}

TEST(CrmViews, StepBucketsAroundADaylightSavingChange) {
  // Thursday 26 March 2026, 10:00 in Berlin; the clocks go forward on Sunday the 29th.
  const QDate today(2026, 3, 26);
  const auto times = CrmReferenceTimes::at(QDateTime(today, QTime(10, 0), kBerlin), kBerlin);
  EXPECT_EQ(times.weekEnd, QDateTime(today.addDays(7), QTime(0, 0), kBerlin));
  EXPECT_EQ(times.weekEnd.toTimeZone(kBerlin).time(), QTime(0, 0));  // midnight, though a day had 23 hours
  const std::vector<proto::CrmDealView> deals{
      dealAt(1, QDateTime(today, QTime(9, 0), kBerlin)),                   // today, overdue
      dealAt(2, QDateTime(today, QTime(23, 30), kBerlin)),                 // today, week
      dealAt(3, QDateTime(today.addDays(7), QTime(0, 0), kBerlin)),        // none
      dealAt(4, QDateTime(today.addDays(6), QTime(23, 59), kBerlin)),      // week
      dealAt(5, std::nullopt, true),                                       // pending
      dealAt(6, QDateTime(today, QTime(9, 0), kBerlin), true, true),       // closed: none
      dealAt(7, QDateTime(today.addDays(-3), QTime(12, 0), kBerlin)),      // overdue
  };
  const CrmStepBuckets b = crmStepBuckets(deals, times);
  EXPECT_EQ(ids(b.today), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(ids(b.overdue), (std::vector<std::int64_t>{1, 7}));
  EXPECT_EQ(ids(b.week), (std::vector<std::int64_t>{2, 4}));
  EXPECT_EQ(ids(b.pending), (std::vector<std::int64_t>{5}));
  const CrmTodaySections s = crmTodaySections(b, times);
  EXPECT_EQ(ids(s.overdue), (std::vector<std::int64_t>{1, 7}));
  EXPECT_EQ(ids(s.today), (std::vector<std::int64_t>{2}));  // 09:00 shows only as overdue
}

CrmPipelineInfo pipeline(std::int64_t id, QString name, std::vector<std::pair<std::int64_t, proto::CrmStageKind>> stages) {
  CrmPipelineInfo p;
  p.id = id;
  p.name = std::move(name);
  for (const auto& [sid, kind] : stages) p.stages.push_back({sid, QStringLiteral("S%1").arg(sid), kind, sid});
  return p;
}

TEST(CrmViews, PipelineSelectionFallsBackAndCountsEveryOverdueDeal) {
  const QDateTime now(QDate(2026, 3, 26), QTime(10, 0), kBerlin);
  CrmReady ready;
  // No pipelines: nothing shown, nothing selected.
  auto none = crmSelectPipeline(ready, 5, 6, false, now);
  EXPECT_FALSE(none.pipeline);
  EXPECT_TRUE(none.shown.empty());
  EXPECT_FALSE(none.selected);

  using K = proto::CrmStageKind;
  ready.pipelines = {pipeline(1, QStringLiteral("Main"), {{10, K::open}, {11, K::open}, {12, K::won}, {13, K::lost}, {14, K::paused}}),
                     pipeline(2, QStringLiteral("Other"), {{20, K::open}})};
  auto deal = [&](std::int64_t id, std::int64_t p, std::int64_t stage, const char* amount, const char* cur,
                  bool overdue, bool closed) {
    auto d = dealAt(id, overdue ? std::optional(now.addDays(-1)) : std::nullopt, false, closed);
    d.pipelineId = p;
    d.stageId = stage;
    d.amount = amount;
    d.currency = cur;
    return d;
  };
  ready.deals = {deal(1, 1, 10, "100", "RUB", true, false), deal(2, 1, 10, "5", "USD", false, false),
                 deal(3, 1, 12, "7", "RUB", true, true), deal(4, 2, 20, "1", "RUB", true, false)};
  auto sel = crmSelectPipeline(ready, 99, 99, false, now);
  ASSERT_TRUE(sel.pipeline);
  EXPECT_EQ(sel.pipeline->id, 1);
  EXPECT_EQ(sel.shown.size(), 2u);
  EXPECT_EQ(sel.selected->id, 10);
  EXPECT_EQ(sel.closing.size(), 3u);
  EXPECT_EQ(sel.deals.size(), 3u);
  EXPECT_EQ(sel.overdueCount, 3);  // closed ones and other pipelines too

  const QLocale en(QStringLiteral("en_US"));
  // A second currency follows the first; a closed stage's total is empty.
  EXPECT_EQ(crmTotalsText(crmDealsInStage(sel.deals, 10), en), QStringLiteral("₽100.00 · $5.00"));
  auto closed = crmSelectPipeline(ready, 1, 10, true, now);
  EXPECT_EQ(closed.shown.size(), 3u);
  EXPECT_EQ(closed.selected->id, 12);
  EXPECT_EQ(crmTotalsText(crmDealsInStage(closed.deals, 12), en), QString());
  const KivL10nEn strings;
  EXPECT_EQ(crmPipelineSubtitle(strings, sel, en), QStringLiteral("Main · 3 deals · ₽100.00 · $5.00 in open deals"));
}

// A load's tally answers what the views once summed on every rebuild, whatever a reload
// changed: each row's list is the one before with one more change.
TEST(CrmViews, TallyOfEachLoadMatchesSummingItsDeals) {
  const QDateTime now(QDate(2026, 3, 26), QTime(10, 0), kBerlin);
  const auto times = CrmReferenceTimes::at(now, kBerlin);
  const auto deal = [&](std::int64_t id, std::int64_t pipeline, std::int64_t stage, const char* amount,
                        const char* currency, std::optional<int> dueInHours) {
    auto d = dealAt(id, dueInHours ? std::optional(now.addSecs(*dueInHours * 3600LL)) : std::nullopt, !dueInHours);
    d.pipelineId = pipeline;
    d.stageId = stage;
    d.amount = amount;
    d.currency = currency;
    return d;
  };
  using Deals = std::vector<proto::CrmDealView>;
  Deals deals{deal(1, 1, 10, "100.50", "RUB", -2), deal(2, 1, 10, "5", "USD", 3), deal(3, 1, 11, "7.25", "RUB", 30),
              deal(4, 2, 20, "1", "EUR", std::nullopt), deal(5, 1, 10, "2", "RUB", -50)};
  const struct {
    const char* change;
    std::function<void(Deals&)> apply;
  } rows[] = {
      {"as loaded", [](Deals&) {}},
      {"stage move", [](Deals& d) { d[0].stageId = 11; }},
      {"move to another pipeline's stage", [](Deals& d) { d[2].pipelineId = 2; }},
      {"amount change", [](Deals& d) { d[1].amount = "5.125"; }},
      {"currency change", [](Deals& d) { d[0].currency = "USD"; }},
      {"amount that does not parse", [](Deals& d) { d[4].amount = "1,5"; }},
      {"closed", [&](Deals& d) { d[1].closedAt = at(now.addDays(-1)); }},
      {"first of a currency deleted", [](Deals& d) { d.erase(d.begin()); }},
      {"added", [&](Deals& d) { d.push_back(deal(6, 1, 10, "-7.25", "RUB", 1)); }},
      {"no currency", [](Deals& d) { d.back().currency.reset(); }},
  };
  for (const auto& row : rows) {
    row.apply(deals);
    SCOPED_TRACE(row.change);
    const CrmDealTally tally(deals);
    const CrmStepBuckets buckets = crmStepBuckets(deals, times);
    const CrmStepRows stepRows = crmStepRows(tally, times);
    for (const CrmStepFilter filter : kCrmStepFilters) {
      std::vector<std::int64_t> rowIds;
      for (const std::size_t i : stepRows.of(filter)) rowIds.push_back(deals[i].id);
      EXPECT_EQ(rowIds, ids(buckets.of(filter))) << int(filter);
    }
    std::size_t due = 0;
    for (const auto& d : deals) due += d.nextStepAt && d.nextStepAt->micros < now.toMSecsSinceEpoch() * 1000;
    EXPECT_EQ(tally.dueBefore(now.toMSecsSinceEpoch() * 1000), due);
    for (const std::int64_t pipeline : {1, 2, 3}) {
      Deals inPipeline;
      for (const auto& d : deals) {
        if (d.pipelineId == pipeline) inPipeline.push_back(d);
      }
      EXPECT_EQ(tally.pipelineCount(pipeline), inPipeline.size()) << pipeline;
      EXPECT_EQ(tally.pipelineTotals(pipeline), crmStageTotals(inPipeline)) << pipeline;
      for (const std::int64_t stage : {10, 11, 20}) {
        const Deals inStage = crmDealsInStage(inPipeline, stage);
        EXPECT_EQ(tally.stageCount(pipeline, stage), inStage.size()) << pipeline << "/" << stage;
        EXPECT_EQ(tally.stageTotals(pipeline, stage), crmStageTotals(inStage)) << pipeline << "/" << stage;
      }
    }
  }
}

TEST(CrmViews, TileTextsAndInitials) {
  const struct {
    const char* person;
    const char* initials;
  } cases[] = {{"Anna Maria Petrova", "AM"}, {"anna", "a"}, {"—", "—"}, {"   ", ""}, {" Ян  ли ", "Ял"}};
  for (const auto& c : cases) {
    EXPECT_EQ(crmInitials(QString::fromUtf8(c.person)), QString::fromUtf8(c.initials)) << c.person;
  }
  CrmTextContext context = CrmTextContext::forLanguage(false);
  const QDateTime now(QDate(2026, 3, 26), QTime(10, 0), kBerlin);
  context.now = [now] { return now; };
  proto::CrmDealView d;
  d.title = "Supply";
  auto t = crmTileTexts(d, context, std::nullopt);
  EXPECT_EQ(t.nextStep, QStringLiteral("Clarify"));
  EXPECT_EQ(t.time, QStringLiteral("Clarify"));
  EXPECT_EQ(t.person, QStringLiteral("—"));
  EXPECT_EQ(t.companyLine, QStringLiteral("—"));
  EXPECT_FALSE(t.overdue);
  d.ownerDisplayName = "Olga";
  d.nextStepAt = at(now.addSecs(-60));
  d.company = proto::CrmCompanyView{};
  d.company->name = "Aurora";
  t = crmTileTexts(d, context, QStringLiteral("North"));
  EXPECT_EQ(t.person, QStringLiteral("Olga"));
  EXPECT_TRUE(t.overdue);
  EXPECT_EQ(t.companyLine, QStringLiteral("Aurora · North"));
  d.nextStepAssigneeDisplayName = "Ivan";
  EXPECT_EQ(crmTileTexts(d, context, std::nullopt).person, QStringLiteral("Ivan"));
}

// ---- board

class CrmBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    window = englishWindow();
    new QVBoxLayout(window.get());
    window->layout()->setContentsMargins(0, 0, 0, 0);
  }
  void TearDown() override {
    CrmDealListView::setDragRunnerForTesting({});
    CrmDealListView::setHoldSchedulerForTesting(nullptr);
  }

  CrmKanban& show(int stages, bool canWrite, int width = 1400, int deals = 3) {
    CrmBoardInputs in;
    for (int i = 0; i < stages; ++i) in.stages.push_back({100 + i, QStringLiteral("Stage %1").arg(i), proto::CrmStageKind::open, i});
    in.closingStages = {{200, QStringLiteral("Won"), proto::CrmStageKind::won, 9}};
    for (int i = 0; i < deals; ++i) {
      proto::CrmDealView d;
      d.id = i + 1;
      d.stageId = 100;
      d.title = "Deal";
      in.deals.push_back(d);
    }
    in.canWrite = canWrite;
    in.onMove = [this](const proto::CrmDealView& d, const CrmStageInfo& s) { moves.push_back({d.id, s.id}); };
    in.onOpen = [this](const proto::CrmDealView& d) { opened.push_back(d.id); };
    board = new CrmKanban(in);
    window->layout()->addWidget(board);
    window->resize(width, 700);
    window->show();
    QApplication::processEvents();
    return *board;
  }
  // A lone list of the deals in one form, in a phone-wide window.
  CrmDealListView* showList(const std::vector<proto::CrmDealView>& deals, CrmTileForm form) {
    CrmTileActions actions;
    actions.look = [form](const proto::CrmDealView&) { return CrmTileLook{.form = form}; };
    auto* list = new CrmDealListView(deals, actions);
    window->layout()->addWidget(list);
    window->resize(360, 500);
    window->show();
    QApplication::processEvents();
    return list;
  }
  bool dropOn(const QString& name, std::int64_t dealId) {
    auto* target = window->findChild<QWidget*>(name);
    if (!target) return false;
    QMimeData mime;
    mime.setData(QLatin1String(CrmDealListView::kMimeType), QByteArray::number(dealId));
    QDragEnterEvent enter(QPoint(5, 5), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent drop(QPointF(5, 5), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
  }

  std::unique_ptr<QWidget> window;
  CrmKanban* board = nullptr;
  std::vector<std::pair<std::int64_t, std::int64_t>> moves;
  std::vector<std::int64_t> opened;
};

// Times take the alert colour when overdue and the primary colour otherwise, amounts and the
// column totals the primary colour, in every form, once the card is placed and themed.
TEST_F(CrmBoard, TileTimesMoneyAndTotalsTakeTheirColours) {
  auto& kanban = show(1, true);
  auto* totals = kanban.findChild<QLabel*>(QStringLiteral("crmColumnTotals"));
  ASSERT_TRUE(totals);
  const QColor primary = crmTextColor(totals, CrmTextRole::primary);
  const QColor alert = crmTextColor(totals, CrmTextRole::alert);
  ASSERT_NE(primary, crmTextColor(totals, CrmTextRole::plain));
  EXPECT_EQ(totals->palette().color(QPalette::WindowText), primary);
  // The cards the columns paint from.
  const auto painted = kanban.findChildren<CrmDealTile*>();
  ASSERT_FALSE(painted.empty());
  for (auto* tile : painted) {
    EXPECT_EQ(tile->findChild<QLabel*>(QStringLiteral("crmTileMoney"))->palette().color(QPalette::WindowText), primary);
  }
  // And the rows show it: a list's rows sit on the view's base, whose text ink is another one.
  auto* list = kanban.findChild<CrmDealListView*>();
  const QImage shown = list->viewport()->grab().toImage();
  int inPrimary = 0;
  for (int y = 0; y < shown.height(); ++y) {
    for (int x = 0; x < shown.width(); ++x) {
      const QColor px = shown.pixelColor(x, y);
      if (std::abs(px.red() - primary.red()) + std::abs(px.green() - primary.green()) +
              std::abs(px.blue() - primary.blue()) < 30) {
        ++inPrimary;
      }
    }
  }
  EXPECT_GT(inPrimary, 20) << "the cards' \"Clarify\" in the primary colour";
  const struct {
    CrmTileForm form;
    bool overdue;
    QColor time;
  } rows[] = {{CrmTileForm::board, true, alert},  {CrmTileForm::board, false, primary},
              {CrmTileForm::steps, true, alert},  {CrmTileForm::steps, false, primary},
              {CrmTileForm::list, true, alert},   {CrmTileForm::list, false, primary}};
  for (const auto& row : rows) {
    proto::CrmDealView d;
    d.id = 7;
    d.title = "Supply";
    d.amount = "98500";
    d.nextStepAt = proto::Timestamp::fromMillisUtc(QDateTime::currentMSecsSinceEpoch() +
                                                   (row.overdue ? -12 : 2) * 86'400'000LL);
    auto* tile = new CrmDealTile(d, {.form = row.form}, {}, {}, {}, window.get());
    tile->show();
    QApplication::processEvents();
    const auto ink = [&](const char* name) {
      auto* label = tile->findChild<QLabel*>(QLatin1String(name));
      return label ? label->palette().color(QPalette::WindowText) : QColor();
    };
    EXPECT_EQ(ink("crmTileTime"), row.time) << int(row.form) << " overdue " << row.overdue;
    EXPECT_EQ(ink("crmTileMoney"), primary) << int(row.form);
    delete tile;
  }
}

// Over the wallpaper the cards' amounts and due dates are one accent on every card of every
// column, and every text of every card reads at 4.5:1 on the card as painted: a card lying on a
// bright part of the wallpaper takes no other ink, and none reads worse than the others.
TEST_F(CrmBoard, EveryCardInksItsAccentAlikeAndReadsOnItsCard) {
  for (const bool sunset : {true, false}) {
    SCOPED_TRACE(sunset ? "Sunset" : "White");
    window = englishWindow();
    new QVBoxLayout(window.get());
    window->layout()->setContentsMargins(0, 0, 0, 0);
    UiContext context = *UiContext::find(window.get());
    context.theme = (sunset ? QuorvaleTheme::glassSunset() : QuorvaleTheme::glassPaper())->applyTo(AppTheme{});
    UiContext::set(window.get(), context);
    auto* wallpaper = new GlassBackground(sunset ? GlassPalette::sunset : GlassPalette::paper, false, window.get());
    CrmBoardInputs in;
    for (int i = 0; i < 3; ++i) in.stages.push_back({100 + i, QStringLiteral("Stage %1").arg(i), proto::CrmStageKind::open, i});
    const QDateTime due = QDateTime::currentDateTime().addDays(3);
    // Columns full to the window's foot, so cards lie on the wallpaper's brightest parts too.
    for (int i = 0; i < 30; ++i) {
      proto::CrmDealView d = dealAt(i + 1, due);
      d.stageId = 100 + i % 3;
      d.amount = "98500";
      in.deals.push_back(d);
    }
    board = new CrmKanban(in);
    window->layout()->addWidget(board);
    window->resize(1400, 1000);
    wallpaper->setGeometry(window->rect());
    wallpaper->lower();
    window->show();
    QApplication::processEvents();
    (void)window->grab();  // the wallpaper makes its picture as it paints
    const QImage shown = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const auto lists = board->findChildren<CrmDealListView*>();
    ASSERT_EQ(lists.size(), 3);
    std::map<QString, std::vector<QColor>> inks;  // by text: the amount and the date repeat
    double worst = 21;
    QString worstText;
    for (auto* list : lists) {
      list->viewport()->update();
      const QPoint origin = list->viewport()->mapTo(window.get(), QPoint(0, 0));
      for (const PaintedText& t : paintedTexts(*list->viewport())) {
        inks[t.text].push_back(t.colour);
        // The card under the text: the commonest shade left of and above its baseline that is
        // not the ink's.
        const QPoint base = origin + t.at.toPoint();
        std::map<QRgb, int> shades;
        for (int y = base.y() - 9; y <= base.y(); ++y) {
          for (int x = base.x(); x < base.x() + 40; ++x) {
            if (!shown.rect().contains(x, y)) continue;
            const QRgb px = shown.pixel(x, y);
            if (contrastRatio(px | 0xFF000000u, t.colour.rgba() | 0xFF000000u) < 2.0) continue;
            ++shades[px & 0xFFF8F8F8u];
          }
        }
        if (shades.empty()) continue;
        const QRgb under = std::max_element(shades.begin(), shades.end(), [](const auto& a, const auto& b) {
                             return a.second < b.second;
                           })->first | 0xFF000000u;
        const double ratio = contrastRatio(t.colour.rgba() | 0xFF000000u, under);
        if (ratio < worst) worst = ratio, worstText = t.text + u' ' + t.colour.name() + u' ' + QColor(under).name();
      }
    }
    EXPECT_GE(worst, 4.5) << worstText.toStdString();
    int repeated = 0;
    for (const auto& [text, colours] : inks) {
      if (colours.size() < 6) continue;
      ++repeated;
      for (const QColor& c : colours) {
        EXPECT_LT(contrastRatio(c.rgba() | 0xFF000000u, colours.front().rgba() | 0xFF000000u), 1.05)
            << text.toStdString() << ": " << c.name().toStdString() << " against " << colours.front().name().toStdString();
      }
    }
    EXPECT_GE(repeated, 2) << "the amount and the date on every card";
  }
}

TEST_F(CrmBoard, ColumnsShareTheWidthDownTo220AndScrollSideways) {
  EXPECT_EQ(crmBoardColumnWidth(1400, 3), 456);
  EXPECT_EQ(crmBoardColumnWidth(1400, 8), 220);
  EXPECT_EQ(crmBoardColumnWidth(1400, 0), 1368);
  // Three columns: 16 in from the board's edges, 12 apart, and 32 shorter than the board's
  // scrolling area, also once the window grows.
  show(3, true);
  for (const int height : {700, 900}) {
    window->resize(1400, height);
    QApplication::processEvents();
    const int tall = board->columnScroll()->viewport()->height();
    for (int i = 0; i < 3; ++i) {
      auto* c = window->findChild<QWidget*>(QStringLiteral("crm-stage-%1").arg(100 + i));
      SCOPED_TRACE(::testing::Message() << "column " << i << " at " << height);
      EXPECT_EQ(c->geometry(), QRect(16 + i * (456 + 12), 16, 456, tall - 32));
    }
  }
  window->layout()->removeWidget(board);
  delete board;
  show(8, true);
  EXPECT_EQ(window->findChild<QWidget*>(QStringLiteral("crm-stage-100"))->width(), 220);
  EXPECT_GT(board->columnScroll()->horizontalScrollBar()->maximum(), 0);
  // The wheel, Shift+wheel and a sideways wheel all move the columns sideways.
  const std::pair<QPoint, Qt::KeyboardModifiers> wheels[] = {
      {QPoint(0, -120), Qt::NoModifier}, {QPoint(0, -120), Qt::ShiftModifier}, {QPoint(-120, 0), Qt::NoModifier}};
  for (const auto& [delta, modifiers] : wheels) {
    const int before = board->columnScroll()->horizontalScrollBar()->value();
    QWheelEvent wheel(QPointF(50, 50), QPointF(50, 50), QPoint(), delta, Qt::NoButton, modifiers,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(board->columnScroll()->viewport(), &wheel);
    EXPECT_GT(board->columnScroll()->horizontalScrollBar()->value(), before) << delta.x() << "," << delta.y();
  }
}

// The page builds the board before placing it: placed, its hint and column totals take the
// window's language and number format (the cards' own), and follow a later change of language.
TEST_F(CrmBoard, HintAndTotalsTakeTheLanguageTheyArePlacedIn) {
  CrmBoardInputs in;
  in.stages.push_back({100, QStringLiteral("Offer"), proto::CrmStageKind::open, 0});
  proto::CrmDealView d;
  d.id = 1;
  d.stageId = 100;
  d.title = "Deal";
  d.amount = "247001";
  d.currency = "RUB";
  in.deals.push_back(d);
  UiContext russian;
  russian.kivStrings = std::make_shared<KivL10nRu>();
  UiContext::set(window.get(), russian);
  board = new CrmKanban(in);
  window->layout()->addWidget(board);
  window->resize(1400, 700);
  window->show();
  QApplication::processEvents();
  auto* hint = board->findChild<QLabel*>(QStringLiteral("crmBoardHint"));
  auto* totals = board->findChild<QLabel*>(QStringLiteral("crmColumnTotals"));
  ASSERT_TRUE(hint && totals);
  const std::shared_ptr<const KivL10n> tables[] = {std::make_shared<KivL10nRu>(), std::make_shared<KivL10nEn>()};
  for (const auto& strings : tables) {
    UiContext c;
    c.kivStrings = strings;
    UiContext::set(window.get(), c);
    SCOPED_TRACE(strings->isRussian() ? "ru" : "en");
    EXPECT_EQ(hint->text().toStdString(), strings->crmBoardHint().toStdString());
    EXPECT_EQ(totals->text().toStdString(),
              crmMoney(d.amount, d.currency, CrmTextContext::forLanguage(strings->isRussian()).locale).toStdString());
  }
}

// As the CRM page places it: the board is built in English inside a page placed into the shown
// window (in Russian), so the hint takes its language as the board shows. It then gets the lines
// its text needs at its width, not the one line the English took.
TEST_F(CrmBoard, AHintThatTakesItsLanguageOnShowGetsTheLinesItNeeds) {
  UiContext russian;
  russian.kivStrings = std::make_shared<KivL10nRu>();
  UiContext::set(window.get(), russian);
  CrmBoardInputs in;
  in.stages.push_back({100, QStringLiteral("Offer"), proto::CrmStageKind::open, 0});
  auto* page = new QWidget();
  new QVBoxLayout(page);
  board = new CrmKanban(in);
  page->layout()->addWidget(board);
  auto* hint = board->findChild<QLabel*>(QStringLiteral("crmBoardHint"));
  ASSERT_TRUE(hint);
  // Wide enough for the English hint on one line, too narrow for the Russian one.
  const QFontMetrics metrics(hint->font());
  const int width = metrics.horizontalAdvance(KivL10nEn().crmBoardHint()) + 80;
  ASSERT_GT(metrics.horizontalAdvance(KivL10nRu().crmBoardHint()), width);
  window->resize(width, 700);
  window->show();
  QApplication::processEvents();
  window->layout()->addWidget(page);
  QApplication::processEvents();
  ASSERT_EQ(hint->text().toStdString(), KivL10nRu().crmBoardHint().toStdString());
  EXPECT_GE(hint->height(), hint->heightForWidth(hint->width())) << "the hint's lines are cut";
}

// A stage's name keeps a line of its own above the totals, whole unless longer than the column.
TEST_F(CrmBoard, StageNamesKeepTheirLineAboveTheTotals) {
  CrmBoardInputs in;
  const QString longName = QStringLiteral("Commercial proposal awaiting the customer's legal review");
  const QString names[] = {QStringLiteral("Qualification"), QStringLiteral("Proposal"), longName};
  for (int i = 0; i < 3; ++i) in.stages.push_back({100 + i, names[i], proto::CrmStageKind::open, i});
  for (int i = 0; i < 3; ++i) {
    for (const char* currency : {"USD", "RUB"}) {
      proto::CrmDealView d;
      d.id = static_cast<std::int64_t>(in.deals.size()) + 1;
      d.stageId = 100 + i;
      d.title = "Deal";
      d.amount = "189650.50";
      d.currency = currency;
      in.deals.push_back(d);
    }
  }
  board = new CrmKanban(in);
  window->layout()->addWidget(board);
  window->resize(3 * 220 + 2 * 12 + 32, 700);  // the narrowest columns
  window->show();
  QApplication::processEvents();
  for (int i = 0; i < 3; ++i) {
    auto* column = window->findChild<QWidget*>(QStringLiteral("crm-stage-%1").arg(100 + i));
    ASSERT_TRUE(column);
    auto* name = column->findChild<QLabel*>(QStringLiteral("crmColumnName"));
    auto* totals = column->findChild<QLabel*>(QStringLiteral("crmColumnTotals"));
    ASSERT_TRUE(name && totals);
    SCOPED_TRACE(names[i].toStdString());
    const QRect nameBox(name->mapTo(column, QPoint()), name->size());
    const QRect totalsBox(totals->mapTo(column, QPoint()), totals->size());
    EXPECT_GE(totalsBox.top(), nameBox.bottom()) << "the totals sit below the name";
    EXPECT_LE(nameBox.right(), column->width()) << "the name stays inside its column";
    if (names[i] == longName) {
      EXPECT_TRUE(name->text().endsWith(u'…')) << name->text().toStdString();
    } else {
      EXPECT_EQ(name->text(), names[i] + QStringLiteral(" · 2"));
    }
  }
}

TEST_F(CrmBoard, DropsCallMoveOnceForAnotherStageOnlyWithTheWriteRight) {
  show(3, true);
  EXPECT_FALSE(dropOn(QStringLiteral("crm-stage-100"), 1));  // its own column
  EXPECT_TRUE(dropOn(QStringLiteral("crm-stage-101"), 1));
  board->setDragging(true);
  EXPECT_TRUE(dropOn(QStringLiteral("crm-drop-200"), 2));
  EXPECT_EQ(moves, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 101}, {2, 200}}));
  // The board moves nothing itself: the card is still in its column.
  EXPECT_EQ(window->findChild<QWidget*>(QStringLiteral("crm-stage-100"))->findChild<CrmDealListView*>()->dealModel()->rowCount(), 3);

  moves.clear();
  window->layout()->removeWidget(board);
  delete board;
  show(3, false);
  board->setDragging(true);
  EXPECT_FALSE(dropOn(QStringLiteral("crm-stage-101"), 1));
  EXPECT_FALSE(dropOn(QStringLiteral("crm-drop-200"), 1));
  EXPECT_TRUE(moves.empty());
}

TEST_F(CrmBoard, AMouseDragStartsAtTheDragDistanceAndZonesShowOnlyWhileItRuns) {
  show(3, true);
  auto* list = window->findChild<QWidget*>(QStringLiteral("crm-stage-100"))->findChild<CrmDealListView*>();
  auto* zones = window->findChild<QWidget*>(QStringLiteral("crmDropZones"));
  ASSERT_TRUE(list && zones);
  EXPECT_FALSE(zones->isVisible());
  bool zonesDuringDrag = false;
  QString carried;
  int drags = 0;
  CrmDealListView::setDragRunnerForTesting([&](QDrag* drag) {
    ++drags;
    zonesDuringDrag = zones->isVisible() && board->dragging();
    carried = QString::fromLatin1(drag->mimeData()->data(QLatin1String(CrmDealListView::kMimeType)));
    EXPECT_EQ(drag->pixmap().deviceIndependentSize().width(), 256);
  });
  const int distance = QGuiApplication::styleHints()->startDragDistance();
  const QPoint start = list->visualRect(list->model()->index(0, 0)).center();
  QTest::mousePress(list->viewport(), Qt::LeftButton, {}, start);
  QMouseEvent under(QEvent::MouseMove, start + QPoint(distance - 1, 0), list->viewport()->mapToGlobal(start),
                    Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(list->viewport(), &under);
  EXPECT_EQ(drags, 0);
  QMouseEvent atDistance(QEvent::MouseMove, start + QPoint(distance, 0), list->viewport()->mapToGlobal(start),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(list->viewport(), &atDistance);
  QApplication::processEvents();  // the drag runs from the event loop
  EXPECT_EQ(drags, 1);
  EXPECT_TRUE(zonesDuringDrag);
  EXPECT_EQ(carried, QStringLiteral("1"));
  EXPECT_FALSE(board->dragging());
  EXPECT_FALSE(zones->isVisible());
  EXPECT_EQ(list->model()->data(list->model()->index(0, 0), CrmDealListModel::kDragKeyRole).toString(),
            QStringLiteral("crm-drag-1"));

  // A new deal list ends a drag's state.
  board->setDragging(true);
  board->setInputs({});
  EXPECT_FALSE(board->dragging());
}

// A finger that moves before the hold scrolls its column and drags nothing; one that stays
// within the slop for the hold drags the card. Neither release opens the deal.
TEST_F(CrmBoard, OnATouchScreenASwipeScrollsAndAHoldStartsTheDrag) {
  async::VirtualScheduler clock;
  CrmDealListView::setHoldSchedulerForTesting(&clock);
  show(3, true, 1400, 12);
  auto* list = window->findChild<QWidget*>(QStringLiteral("crm-stage-100"))->findChild<CrmDealListView*>();
  ASSERT_TRUE(list);
  ASSERT_GT(list->verticalScrollBar()->maximum(), 100);
  int drags = 0;
  QString carried;
  CrmDealListView::setDragRunnerForTesting([&](QDrag* drag) {
    ++drags;
    carried = QString::fromLatin1(drag->mimeData()->data(QLatin1String(CrmDealListView::kMimeType)));
  });
  static QPointingDevice* finger = QTest::createTouchDevice(QInputDevice::DeviceType::TouchScreen);
  QWidget* surface = list->viewport();

  const QPoint swipe = list->visualRect(list->model()->index(2, 0)).center();
  QTest::touchEvent(surface, finger).press(0, swipe);
  for (int step = 1; step <= 4; ++step) {
    clock.advance(40ms);
    QTest::touchEvent(surface, finger).move(0, swipe - QPoint(0, 20 * step));
  }
  QTest::touchEvent(surface, finger).release(0, swipe - QPoint(0, 80));
  clock.advance(1s);
  QApplication::processEvents();
  EXPECT_EQ(list->verticalScrollBar()->value(), 80);
  EXPECT_EQ(drags, 0);
  EXPECT_FALSE(board->dragging());

  list->verticalScrollBar()->setValue(0);
  const QPoint hold = list->visualRect(list->model()->index(0, 0)).center();
  QTest::touchEvent(surface, finger).press(0, hold);
  QTest::touchEvent(surface, finger).move(0, hold + QPoint(CrmDealListView::kTouchSlop / 2, 0));
  clock.advance(CrmDealListView::kTouchHold - 1ms);
  QApplication::processEvents();
  EXPECT_EQ(drags, 0);
  clock.advance(1ms);
  QApplication::processEvents();  // the drag runs from the event loop
  EXPECT_EQ(drags, 1);
  EXPECT_EQ(carried, QStringLiteral("1"));
  QTest::touchEvent(surface, finger).release(0, hold);
  QApplication::processEvents();
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(list->verticalScrollBar()->value(), 0);
}

// Across a column a finger swipes the board's row of columns, the grabbed place staying under
// it as the cards move away; the column's own list stays put, and nothing drags or opens.
TEST_F(CrmBoard, OnATouchScreenASidewaysSwipeOverACardScrollsTheRowOfColumns) {
  async::VirtualScheduler clock;
  CrmDealListView::setHoldSchedulerForTesting(&clock);
  show(6, true, 700, 12);
  QScrollBar* sideways = window->findChild<QScrollArea*>(QStringLiteral("crmBoardScroll"))->horizontalScrollBar();
  ASSERT_GT(sideways->maximum(), 200) << "the columns must overflow the board";
  auto* list = window->findChild<QWidget*>(QStringLiteral("crm-stage-100"))->findChild<CrmDealListView*>();
  ASSERT_TRUE(list);
  ASSERT_GT(list->verticalScrollBar()->maximum(), 100);
  int drags = 0;
  CrmDealListView::setDragRunnerForTesting([&](QDrag*) { ++drags; });
  static QPointingDevice* finger = QTest::createTouchDevice(QInputDevice::DeviceType::TouchScreen);
  // In the window's frame, which the scroll does not move.
  const QPoint start = list->viewport()->mapTo(window.get(), list->visualRect(list->model()->index(1, 0)).center());
  QTest::touchEvent(window.get(), finger).press(0, start);
  for (int step = 1; step <= 4; ++step) {
    clock.advance(30ms);
    QTest::touchEvent(window.get(), finger).move(0, start - QPoint(30 * step, step));  // a slightly slanted swipe
  }
  QTest::touchEvent(window.get(), finger).release(0, start - QPoint(120, 4));
  clock.advance(1s);
  QApplication::processEvents();
  EXPECT_EQ(sideways->value(), 120);
  EXPECT_EQ(list->verticalScrollBar()->value(), 0);
  EXPECT_EQ(drags, 0);
  EXPECT_TRUE(opened.empty());
}

// A stylus is no finger, though its mouse events are made for it as a finger's are: like a
// mouse it drags a card once it moves the drag distance, and held still it drags nothing.
TEST_F(CrmBoard, AStylusDragsOnMovingAndNeverByHolding) {
  async::VirtualScheduler clock;
  CrmDealListView::setHoldSchedulerForTesting(&clock);
  show(3, true);
  auto* list = window->findChild<QWidget*>(QStringLiteral("crm-stage-100"))->findChild<CrmDealListView*>();
  ASSERT_TRUE(list);
  int drags = 0;
  QString carried;
  CrmDealListView::setDragRunnerForTesting([&](QDrag* drag) {
    ++drags;
    carried = QString::fromLatin1(drag->mimeData()->data(QLatin1String(CrmDealListView::kMimeType)));
  });
  static QPointingDevice* pen =
      new QPointingDevice(QStringLiteral("test pen"), 4242, QInputDevice::DeviceType::Stylus,
                          QPointingDevice::PointerType::Pen,
                          QInputDevice::Capability::Position | QInputDevice::Capability::Pressure, 1, 2);
  QWidget* surface = list->viewport();
  const auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, at, surface->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      buttons, Qt::NoModifier, Qt::MouseEventSynthesizedByQt, pen);
    QApplication::sendEvent(surface, &event);
  };
  const QPoint at = list->visualRect(list->model()->index(0, 0)).center();
  send(QEvent::MouseButtonPress, at, Qt::LeftButton);
  clock.advance(CrmDealListView::kTouchHold * 2);
  QApplication::processEvents();
  EXPECT_EQ(drags, 0) << "a held stylus is no finger's long press";
  send(QEvent::MouseButtonRelease, at, Qt::NoButton);
  EXPECT_EQ(opened, std::vector<std::int64_t>{1}) << "a stylus's tap opens the deal";

  send(QEvent::MouseButtonPress, at, Qt::LeftButton);
  send(QEvent::MouseMove, at + QPoint(QGuiApplication::styleHints()->startDragDistance(), 0), Qt::LeftButton);
  QApplication::processEvents();  // the drag runs from the event loop
  EXPECT_EQ(drags, 1);
  EXPECT_EQ(carried, QStringLiteral("1"));
  EXPECT_EQ(list->verticalScrollBar()->value(), 0);
}

// The screen rebuilds the board whenever the controller publishes, which may happen while a card
// is in the air: the drag, its data and the zones live on, and the drop lands on the new board.
TEST_F(CrmBoard, ADealListArrivingMidDragKeepsTheDragAndItsDrop) {
  show(3, true);
  auto* list = window->findChild<QWidget*>(QStringLiteral("crm-stage-100"))->findChild<CrmDealListView*>();
  ASSERT_TRUE(list);
  bool zonesAfterRebuild = false;
  bool secondDragStarted = false;
  CrmDealListView::setDragRunnerForTesting([&](QDrag* drag) {
    // A reload answers: the deal list is replaced and the old board deleted, as the screen does.
    CrmBoardInputs in;
    for (int i = 0; i < 3; ++i) in.stages.push_back({100 + i, QStringLiteral("Stage %1").arg(i), proto::CrmStageKind::open, i});
    in.closingStages = {{200, QStringLiteral("Won"), proto::CrmStageKind::won, 9}};
    for (int i = 0; i < 4; ++i) {
      proto::CrmDealView d;
      d.id = i + 1;
      d.stageId = i == 0 ? 101 : 100;  // someone else moved deal 1 meanwhile
      d.title = "Deal";
      in.deals.push_back(d);
    }
    in.canWrite = true;
    in.onMove = [this](const proto::CrmDealView& d, const CrmStageInfo& s) { moves.push_back({d.id, s.id}); };
    window->layout()->removeWidget(board);
    delete board;
    board = new CrmKanban(in);
    window->layout()->addWidget(board);
    QApplication::processEvents();
    auto* zones = board->findChild<QWidget*>(QStringLiteral("crmDropZones"));
    zonesAfterRebuild = zones && zones->isVisible() && board->dragging();
    // The new board refuses the column the deal now sits in and takes the others, through the
    // data the drag still carries.
    for (const char* name : {"crm-stage-101", "crm-stage-102", "crm-drop-200"}) {
      auto* target = window->findChild<QWidget*>(QLatin1String(name));
      ASSERT_TRUE(target) << name;
      QDragEnterEvent enter(QPoint(5, 5), Qt::MoveAction, drag->mimeData(), Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(target, &enter);
      if (!enter.isAccepted()) continue;
      QDropEvent drop(QPointF(5, 5), Qt::MoveAction, drag->mimeData(), Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(target, &drop);
      break;
    }
    // One drag at a time: a press and move on the new board starts none while this one runs.
    auto* fresh = window->findChild<QWidget*>(QStringLiteral("crm-stage-100"))->findChild<CrmDealListView*>();
    const QPoint start = fresh->visualRect(fresh->model()->index(0, 0)).center();
    QTest::mousePress(fresh->viewport(), Qt::LeftButton, {}, start);
    QMouseEvent move(QEvent::MouseMove, start + QPoint(40, 0), fresh->viewport()->mapToGlobal(start), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(fresh->viewport(), &move);
    QApplication::processEvents();
    secondDragStarted = CrmDealListView::runningDrag() != std::optional<std::int64_t>(1);
  });
  const QPoint start = list->visualRect(list->model()->index(0, 0)).center();
  QTest::mousePress(list->viewport(), Qt::LeftButton, {}, start);
  QMouseEvent move(QEvent::MouseMove, start + QPoint(40, 0), list->viewport()->mapToGlobal(start), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(list->viewport(), &move);
  QApplication::processEvents();
  EXPECT_TRUE(zonesAfterRebuild);
  EXPECT_FALSE(secondDragStarted);
  EXPECT_EQ(moves, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 102}}));
  // Over: the new board's zones go, and the next drag may start.
  EXPECT_FALSE(board->dragging());
  EXPECT_FALSE(board->findChild<QWidget*>(QStringLiteral("crmDropZones"))->isVisible());
  EXPECT_FALSE(CrmDealListView::runningDrag());
}

TEST_F(CrmBoard, WithoutTheWriteRightATapOrEnterOpensAndNothingDrags) {
  show(3, false);
  auto* list = window->findChild<QWidget*>(QStringLiteral("crm-stage-100"))->findChild<CrmDealListView*>();
  int drags = 0;
  CrmDealListView::setDragRunnerForTesting([&](QDrag*) { ++drags; });
  const QPoint start = list->visualRect(list->model()->index(1, 0)).center();
  QTest::mousePress(list->viewport(), Qt::LeftButton, {}, start);
  QMouseEvent move(QEvent::MouseMove, start + QPoint(40, 0), list->viewport()->mapToGlobal(start), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(list->viewport(), &move);
  QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, start);
  EXPECT_EQ(drags, 0);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, start);
  EXPECT_EQ(opened, (std::vector<std::int64_t>{2}));
  // The pointer over a card is a hand; over the column's free space below them it is not.
  const auto pointerAt = [list](QPoint at) {
    QHoverEvent move(QEvent::HoverMove, at, list->viewport()->mapToGlobal(at), at);
    QApplication::sendEvent(list->viewport(), &move);
    return list->viewport()->cursor().shape();
  };
  const QRect last = list->visualRect(list->model()->index(2, 0));
  ASSERT_LT(last.bottom() + 20, list->viewport()->height());
  const std::pair<QPoint, Qt::CursorShape> pointers[] = {{start, Qt::PointingHandCursor},
                                                         {QPoint(20, last.bottom() + 20), Qt::ArrowCursor},
                                                         {last.center(), Qt::PointingHandCursor}};
  for (const auto& [at, shape] : pointers) EXPECT_EQ(pointerAt(at), shape) << at.y();
  // From the keyboard, Enter opens the current card.
  list->setCurrentIndex(list->model()->index(2, 0));
  QTest::keyClick(list, Qt::Key_Return);
  EXPECT_EQ(opened, (std::vector<std::int64_t>{2, 3}));
}

// The board sits right of the sidebar and under a header, as in the app: every column paints
// each of its deals whole, edge to edge, in a grab of the whole window.
// A board column paints its cards itself: every row, wherever the list was scrolled, looks as
// the card widget of its own deal does (texts, fonts, places, the time's alert colour, the
// money at the end), and the keyboard's current card shows a ring.
TEST_F(CrmBoard, PaintedBoardRowsLookLikeTheCardsOfTheirDeals) {
  const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
  struct Row {
    qint64 dueInHours;  // 0: none
    const char* nextStep;
    const char* company;
    const char* amount;
    const char* currency;
  };
  const Row kinds[] = {{-48, nullptr, nullptr, "98500.5", "USD"},
                       {48, "Send the contract", "Aurora", nullptr, nullptr},
                       {0, nullptr, nullptr, nullptr, nullptr},
                       {6, "Call back", "Northwind Traders", "1200", "RUB"}};
  std::vector<proto::CrmDealView> deals;
  for (int i = 0; i < 40; ++i) {
    const Row& kind = kinds[i % 4];
    proto::CrmDealView d;
    d.id = i + 1;
    d.title = "Deal " + std::to_string(i + 1);
    if (kind.dueInHours != 0) d.nextStepAt = proto::Timestamp::fromMillisUtc(nowMs + kind.dueInHours * 3'600'000LL);
    if (kind.nextStep) d.nextStep = kind.nextStep;
    if (kind.company) {
      d.company = proto::CrmCompanyView{};
      d.company->name = kind.company;
    }
    if (kind.amount) d.amount = kind.amount;
    if (kind.currency) d.currency = kind.currency;
    deals.push_back(d);
  }
  auto* list = showList(deals, CrmTileForm::board);
  // An image of the row's size at the pixel ratio, cleared.
  const auto blank = [](QSize size, qreal dpr) {
    QImage image(size * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    return image;
  };
  const auto painted = [list, blank](int row, QStyle::State state, qreal dpr = 1) {
    const QRect r = list->visualRect(list->model()->index(row, 0));
    QImage image = blank(r.size(), dpr);
    QStyleOptionViewItem option;
    option.rect = QRect(QPoint(), r.size());
    option.state = state;
    QPainter p(&image);
    list->itemDelegate()->paint(&p, option, list->model()->index(row, 0));
    p.end();
    return image;
  };
  QScrollBar* bar = list->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  for (const int to : {0, bar->maximum() / 2, bar->maximum()}) {
    bar->setValue(to);
    list->viewport()->repaint();
    int checked = 0;
    for (int row = 0; row < 40; ++row) {
      const QRect r = list->visualRect(list->model()->index(row, 0));
      if (!r.intersects(list->viewport()->rect())) continue;
      SCOPED_TRACE(::testing::Message() << "row " << row << " at " << to);
      CrmDealTile card(deals[std::size_t(row)], {.form = CrmTileForm::board}, {}, {}, {}, list->viewport());
      card.hide();
      card.ensurePolished();
      card.resize(r.size());
      // On ordinary and high-density screens alike.
      for (const qreal dpr : {1.0, 2.0}) {
        QImage expected = blank(r.size(), dpr);
        card.render(&expected, QPoint(), QRegion(), QWidget::DrawChildren);
        const QImage shown = painted(row, QStyle::State_Enabled, dpr);
        int differing = 0;
        for (int y = 0; y < expected.height(); ++y) {
          for (int x = 0; x < expected.width(); ++x) differing += shown.pixel(x, y) != expected.pixel(x, y);
        }
        EXPECT_EQ(differing, 0) << "at pixel ratio " << dpr;
      }
      ++checked;
    }
    EXPECT_GT(checked, 2);
  }
  // The current card's ring shows once the keyboard is used, not after a click.
  const QImage focused = painted(0, QStyle::State_Enabled | QStyle::State_HasFocus);
  EXPECT_EQ(focused, painted(0, QStyle::State_Enabled));
  QTest::keyClick(list, Qt::Key_Down);
  EXPECT_NE(painted(0, QStyle::State_Enabled | QStyle::State_HasFocus), focused);
}

// The list and steps forms are rendered from tiles: rows scrolled into view take over the tiles
// of rows gone out of it, each showing its own deal, its time in the alert colour only when
// that deal is overdue.
TEST_F(CrmBoard, ScrolledRowsShowTheirOwnDealsOnReusedTiles) {
  std::vector<proto::CrmDealView> deals;
  for (int i = 0; i < 60; ++i) {
    proto::CrmDealView d;
    d.id = i + 1;
    d.title = "Deal " + std::to_string(i + 1);
    d.nextStepAt = proto::Timestamp::fromMillisUtc(QDateTime::currentMSecsSinceEpoch() +
                                                   (i % 3 == 0 ? -2 : 2) * 86'400'000LL);
    deals.push_back(d);
  }
  auto* list = showList(deals, CrmTileForm::list);
  list->viewport()->repaint();
  const qsizetype built = list->findChildren<CrmDealTile*>().size();
  ASSERT_GT(built, 0);
  QScrollBar* bar = list->verticalScrollBar();
  for (const int to : {bar->maximum() / 2, bar->maximum()}) {
    bar->setValue(to);
    list->viewport()->repaint();
    int checked = 0;
    for (int row = 0; row < 60; ++row) {
      if (!list->visualRect(list->model()->index(row, 0)).intersects(list->viewport()->rect())) continue;
      SCOPED_TRACE(::testing::Message() << "row " << row << " at " << to);
      CrmDealTile* tile = list->tileFor(row);
      const QString title = QStringLiteral("Deal %1").arg(row + 1);
      EXPECT_EQ(tile->texts().title, title);
      bool titleShown = false;
      for (auto* label : tile->findChildren<QLabel*>()) titleShown = titleShown || label->text() == title;
      EXPECT_TRUE(titleShown);
      auto* time = tile->findChild<QLabel*>(QStringLiteral("crmTileTime"));
      EXPECT_EQ(time->text(), tile->texts().time);
      EXPECT_EQ(time->palette().color(QPalette::WindowText),
                crmTextColor(time, row % 3 == 0 ? CrmTextRole::alert : CrmTextRole::primary));
      ++checked;
    }
    EXPECT_GT(checked, 2);
  }
  // Taken over, not built per row scrolled past.
  EXPECT_LE(list->findChildren<CrmDealTile*>().size(), 2 * built);
}

TEST_F(CrmBoard, EveryColumnPaintsItsDealsWholeAwayFromTheWindowCorner) {
  window->layout()->setContentsMargins(240, 60, 0, 0);
  CrmBoardInputs in;
  for (int i = 0; i < 3; ++i) in.stages.push_back({100 + i, QStringLiteral("Stage %1").arg(i), proto::CrmStageKind::open, i});
  for (int i = 0; i < 9; ++i) {
    proto::CrmDealView d;
    d.id = i + 1;
    d.stageId = 100 + i / 3;
    d.title = "Deal " + std::to_string(i + 1);
    in.deals.push_back(d);
  }
  board = new CrmKanban(in);
  window->layout()->addWidget(board);
  window->resize(1400, 800);
  window->show();
  QApplication::processEvents();
  const QImage shot = window->grab().toImage();
  const auto lists = board->findChildren<CrmDealListView*>();
  ASSERT_EQ(lists.size(), 3);
  for (CrmDealListView* list : lists) {
    ASSERT_EQ(list->model()->rowCount(), 3);
    const QRect last = list->visualRect(list->model()->index(2, 0));
    // Empty list below the rows: what an unpainted row would look like.
    const QRect empty(last.left(), last.bottom() + 1, last.width(), list->viewport()->height() - last.bottom() - 1);
    ASSERT_GE(empty.height(), 30);
    const QPoint emptyAt = list->viewport()->mapTo(window.get(), empty.topLeft());
    for (int row = 0; row < 3; ++row) {
      const QRect r = list->visualRect(list->model()->index(row, 0));
      SCOPED_TRACE(::testing::Message() << "column " << lists.indexOf(list) << " row " << row);
      ASSERT_FALSE(r.isEmpty());
      EXPECT_EQ(r.width(), list->viewport()->width());
      const QPoint at = list->viewport()->mapTo(window.get(), r.topLeft());
      // A strip at each edge of the row: the card's edge and fill make it differ from the empty list.
      for (const int x0 : {0, r.width() - 12}) {
        int differing = 0;
        const int rows = std::min(r.height() - 10, empty.height());
        for (int y = 0; y < rows; ++y) {
          for (int x = x0; x < x0 + 12; ++x) {
            if (shot.pixel(at + QPoint(x, y)) != shot.pixel(emptyAt + QPoint(x, y))) ++differing;
          }
        }
        EXPECT_GT(differing, rows / 2) << "strip at " << x0;
      }
    }
  }
}

// ---- against the test server

class CrmWrites : public CrmServerFixture {
 protected:
  void SetUp() override {
    CrmServerFixture::SetUp();
    if (HasFatalFailure()) return;
    seedSales();
    pipelineId = crm().addPipeline(space, "Main", {{"Lead", "open", 1}, {"Talk", "open", 2}, {"Won", "won", 3},
                                                  {"Paused", "paused", 4}});
    stages = crm().stageIds(pipelineId);
    company = crm().addCompany(segment, "Aurora");
    dealId = addSupplyDeal(company);
    startRuntime("ann@example.test", "password-ann");
    if (HasFatalFailure()) return;
    controller = std::make_unique<CrmController>(CrmRpc::over(*runtime), runtime->cacheStore(), runtime->boundOutbox(),
                                                 space, ann);
    controller->stepsMode = false;
    controller->mine = false;
    englishWindow(700, 700).show();
  }

  // The CRM page in a wide window, showing the ready pipeline; null when it never gets there.
  CrmScreen* openWidePipeline() {
    installCrmViews();
    auto* layout = new QVBoxLayout(window.get());
    auto* screen = new CrmScreen(nullptr);
    layout->addWidget(screen);
    window->resize(1500, 700);
    auto& m = screen->model();
    const auto ready = [&] { return m.controller() && std::holds_alternative<CrmReady>(m.controller()->state()); };
    if (!spin(ready)) return nullptr;
    m.modeChanged(CrmViewMode::pipeline);
    return spin(ready) ? screen : nullptr;
  }
  void TearDown() override {
    window.reset();
    if (controller) controller->dispose();
    controller.reset();
    CrmServerFixture::TearDown();
  }

  proto::CrmDealView loadedDeal() {
    auto loading = capture(controller->load());
    EXPECT_TRUE(spin([&] { return loading->done; }));
    const auto* ready = std::get_if<CrmReady>(&controller->state());
    EXPECT_TRUE(ready && !ready->deals.empty());
    return ready->deals.front();
  }
  bool click(const char* name) {
    auto* pill = inOverlay<CrmPill>(name);
    if (!pill) return false;
    pill->click();
    QApplication::processEvents();
    return true;
  }
  CrmReload reloadCounter() {
    return [this]() -> QCoro::Task<> {
      ++reloads;
      return nothing();
    };
  }
  static QCoro::Task<> nothing() { co_return; }
  QString snack() { return SnackBarHost::of(window.get()).currentText(); }
  // The CRM screen in the window, loaded and switched to the pipeline.
  CrmScreen* pipelineScreen(int width) {
    installCrmViews();
    auto* layout = new QVBoxLayout(window.get());
    auto* screen = new CrmScreen(nullptr);
    layout->addWidget(screen);
    window->resize(width, 700);
    EXPECT_TRUE(spin([&] { return ready(screen); }));
    screen->model().modeChanged(CrmViewMode::pipeline);
    EXPECT_TRUE(spin([&] { return ready(screen); }));
    return screen;
  }
  static bool ready(CrmScreen* screen) {
    auto* c = screen->model().controller();
    return c && std::holds_alternative<CrmReady>(c->state());
  }

  std::unique_ptr<CrmController> controller;
  std::int64_t pipelineId = 0, company = 0, dealId = 0;
  std::vector<std::int64_t> stages;
  int reloads = 0;
};

// The ready body inside the screen: my steps count every bucket, zeros included, and head a
// bucket with its count; the pipeline picks the board by the page's own width, so a wide window
// with a sidebar beside a narrower page keeps the strip.
TEST_F(CrmWrites, ScreenCountsEmptyBucketsAndPicksTheBoardByThePagesWidth) {
  crm().editDeal(dealId, [this](proto::CrmDealView& d) {
    d.nextStepAt = proto::Timestamp::fromMillisUtc(QDateTime::currentMSecsSinceEpoch() + 30LL * 86'400'000);
    d.nextStepPending = true;
    d.nextStepAssigneeId = ann;  // my step
  });
  installCrmViews();
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(300, 0, 0, 0);  // a sidebar beside the page
  auto* screen = new CrmScreen(nullptr);
  layout->addWidget(screen);
  window->resize(1300, 700);
  QApplication::processEvents();
  auto& m = screen->model();
  const auto ready = [&] { return m.controller() && std::holds_alternative<CrmReady>(m.controller()->state()); };
  ASSERT_TRUE(spin(ready));
  const KivL10nEn strings;
  // Rebuilds leave the old content hidden until it is deleted: only what shows counts.
  const auto shown = [&]<class W>(W*, const QString& name) -> W* {
    QApplication::processEvents();
    for (W* w : window->findChildren<W*>(name)) {
      if (w->isVisible()) return w;
    }
    return nullptr;
  };
  const auto pillText = [&](CrmStepFilter f) -> QString {
    auto* pill = shown(static_cast<CrmPill*>(nullptr), QStringLiteral("crm-filter-%1").arg(int(f)));
    return pill ? pill->content().text : QStringLiteral("<none>");
  };
  const std::pair<CrmStepFilter, int> counts[] = {
      {CrmStepFilter::today, 0}, {CrmStepFilter::overdue, 0}, {CrmStepFilter::week, 0}, {CrmStepFilter::pending, 1}};
  for (const auto& [filter, n] : counts) {
    EXPECT_EQ(pillText(filter), crmStepFilterLabel(strings, filter) + u' ' + QString::number(n));
  }
  m.setFilter(CrmStepFilter::week);
  auto* header = shown(static_cast<CrmSectionHeader*>(nullptr), QStringLiteral("crmStepsHeader"));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->titleLabel()->text().toLower(), (crmStepFilterLabel(strings, CrmStepFilter::week) + QStringLiteral(" · 0")).toLower());

  m.modeChanged(CrmViewMode::pipeline);
  ASSERT_TRUE(spin(ready));
  const auto visible = [&](const char* name) {
    return shown(static_cast<QWidget*>(nullptr), QLatin1String(name)) != nullptr;
  };
  EXPECT_TRUE(screen->widePipeline());  // the window is wide
  EXPECT_LT(screen->width(), CrmScreen::kWideWidth);
  EXPECT_TRUE(visible("crmStageStrip"));
  EXPECT_FALSE(visible("crmKanban"));
  window->resize(1500, 700);
  EXPECT_TRUE(visible("crmKanban"));
  EXPECT_FALSE(visible("crmStageStrip"));
}

QCoro::Task<> noteOpened(std::vector<std::int64_t>* opened, std::int64_t dealId) {
  opened->push_back(dealId);
  co_return;
}

// My steps from the page's opening by keys alone: Tab reaches a deal card, which shows the
// keyboard's ring; Up and Down go between the cards; Enter and Space open the card's deal.
TEST_F(CrmWrites, MyStepsCardsAreReachedAndOpenedByKeys) {
  const std::int64_t other = addSupplyDeal(crm().addCompany(segment, "Borealis"));
  const std::map<QString, std::int64_t> dealOf = {{QStringLiteral("Aurora"), dealId},
                                                  {QStringLiteral("Borealis"), other}};
  for (const auto& [name, id] : dealOf) {
    const qint64 daysAgo = id == dealId ? 2 : 1;
    crm().editDeal(id, [&](proto::CrmDealView& d) {
      d.nextStepAt = proto::Timestamp::fromMillisUtc(QDateTime::currentMSecsSinceEpoch() - daysAgo * 86'400'000);
      d.nextStepPending = true;
      d.nextStepAssigneeId = ann;
    });
  }
  installCrmViews();
  std::vector<std::int64_t> opened;
  CrmScreenEnv env;
  env.openDeal = [&opened](CrmRpc, CrmSpaceInfo, QPointer<CrmController>, std::int64_t id) {
    return noteOpened(&opened, id);
  };
  auto* layout = new QVBoxLayout(window.get());
  auto* screen = new CrmScreen(nullptr, env);
  layout->addWidget(screen);
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  ASSERT_TRUE(spin([&] { return ready(screen); }));
  QApplication::processEvents();

  const auto press = [&](Qt::Key key) {
    QWidget* target = QApplication::focusWidget();
    QTest::keyClick(target ? target : window.get(), key);
    QApplication::processEvents();
  };
  const auto focusedCard = [] { return qobject_cast<CrmDealTile*>(QApplication::focusWidget()); };
  const auto marked = [](const CrmDealTile* card) {
    const auto* ring = card->findChild<QWidget*>(QStringLiteral("crmTileRing"));
    return ring && ring->isVisible() && !ring->geometry().isEmpty();
  };
  for (int i = 0; i < 20 && !focusedCard(); ++i) press(Qt::Key_Tab);
  CrmDealTile* first = focusedCard();
  ASSERT_TRUE(first) << "Tab never reaches a deal card";
  EXPECT_TRUE(marked(first));

  press(Qt::Key_Down);
  CrmDealTile* second = focusedCard();
  ASSERT_TRUE(second && second != first);
  EXPECT_TRUE(marked(second));
  EXPECT_FALSE(marked(first));
  ASSERT_EQ(dealOf.count(second->texts().companyName), 1u);
  const std::int64_t secondDeal = dealOf.at(second->texts().companyName);
  press(Qt::Key_Return);
  EXPECT_EQ(opened, std::vector<std::int64_t>{secondDeal});

  // Back up from wherever the reload left the keyboard: Space opens the other deal.
  opened.clear();
  QApplication::processEvents();
  for (int i = 0; i < 20 && !focusedCard(); ++i) press(Qt::Key_Tab);
  ASSERT_TRUE(focusedCard());
  press(Qt::Key_Up);
  press(Qt::Key_Up);
  ASSERT_TRUE(focusedCard());
  const std::int64_t top = dealOf.at(focusedCard()->texts().companyName);
  EXPECT_NE(top, secondDeal);
  press(Qt::Key_Space);
  EXPECT_EQ(opened, std::vector<std::int64_t>{top});
}

// The wide toolbar's "+ Deal" is whole in sight at every wide width, however long the row of
// the other controls is, and it creates a deal.
TEST_F(CrmWrites, TheNewDealPillIsInSightOnEveryWideWindow) {
  crm().addPipeline(space, "Second", {{"Open", "open", 1}});  // the pipeline chooser joins the row
  CrmScreen* screen = pipelineScreen(1100);
  ASSERT_FALSE(HasFailure());
  for (int width : {1100, 1300, 1580, 2200}) {
    window->resize(width, 700);
    QApplication::processEvents();
    ASSERT_TRUE(screen->widePipeline()) << width;
    const auto visible = [&](const QString& name) -> CrmPill* {
      for (auto* p : window->findChildren<CrmPill*>(name))
        if (p->isVisible()) return p;
      return nullptr;
    };
    CrmPill* shown = visible(QStringLiteral("crm-tool-new-deal"));
    ASSERT_TRUE(shown) << width;
    EXPECT_EQ(shown->visibleRegion().boundingRect(), shown->rect()) << width;
    EXPECT_TRUE(shown->hasAction()) << width;
  }
}

// Where the toolbar does not fit beside the title it wraps under it, and where it does not fit
// the width either its filters take a row of their own: the view switch and every filter show
// whole at every wide width, at 130 % text and at 100 %, in both languages, with the pipeline
// chooser among them.
TEST_F(CrmWrites, TheViewSwitchShowsWholeOnEveryWideWindow) {
  crm().addPipeline(space, "Second", {{"Lead", "open", 1}});
  for (const bool russian : {false, true}) {
    SCOPED_TRACE(russian ? "ru" : "en");
    window = testing::englishWindow();
    if (russian) {
      UiContext c = UiContext::of(window.get());
      c.kivStrings = std::make_shared<KivL10nRu>();
      UiContext::set(window.get(), c);
    }
    window->show();
    KivTextScale::instance().setFactor(1.3);
    CrmScreen* screen = pipelineScreen(1100);
    ASSERT_TRUE(ready(screen));
    const auto shown = [&](const char* name) -> QWidget* {
      for (auto* w : window->findChildren<QWidget*>(QLatin1String(name)))
        if (w->isVisible()) return w;
      return nullptr;
    };
    const auto check = [&](double factor, int width) {
      SCOPED_TRACE(::testing::Message() << factor << " at " << width);
      KivTextScale::instance().setFactor(factor);
      window->resize(width, 700);
      QApplication::processEvents();
      ASSERT_TRUE(screen->widePipeline());
      // In sight, and reached by Tab in the order they read, wherever the filters stand.
      std::vector<QWidget*> chain{shown("crm-tool-companies")};
      while (chain.back() && chain.size() < 400 && chain.back()->nextInFocusChain() != chain.front()) {
        chain.push_back(chain.back()->nextInFocusChain());
      }
      std::ptrdiff_t before = -1;
      for (const char* name : {"crm-tool-companies", "crm-tool-view", "crm-tool-pipeline", "crm-tool-mine",
                               "crm-tool-segment", "crm-tool-overdue", "crm-tool-closed", "crm-tool-new-deal"}) {
        QWidget* control = shown(name);
        ASSERT_TRUE(control) << name;
        EXPECT_EQ(control->visibleRegion().boundingRect(), control->rect()) << name;
        const auto at = std::find_if(chain.begin(), chain.end(), [control](QWidget* w) {
          return w == control || control->isAncestorOf(w);
        }) - chain.begin();
        EXPECT_GT(at, before) << name << " out of the Tab order";
        before = at;
      }
    };
    for (int width : {1100, 1300, 1580}) check(1.3, width);
    for (int width : {1100, 1300}) check(1.0, width);
    KivTextScale::instance().setFactor(1.0);
  }
}

// The same view built again (here a reload) keeps the reader's place in the list.
TEST_F(CrmWrites, AReloadKeepsTheListsPlace) {
  for (int i = 0; i < 40; ++i) addSupplyDeal(company);
  auto& m = pipelineScreen(700)->model();
  ASSERT_FALSE(HasFailure());
  const auto shownList = [&]() -> CrmDealListView* {
    QApplication::processEvents();
    for (auto* list : window->findChildren<CrmDealListView*>()) {
      if (list->isVisible()) return list;
    }
    return nullptr;
  };
  CrmDealListView* before = nullptr;
  ASSERT_TRUE(spin([&] {
    before = shownList();
    return before && before->verticalScrollBar()->maximum() > 600;
  }));
  before->verticalScrollBar()->setValue(600);
  auto loading = capture(m.controller()->load());
  ASSERT_TRUE(spin([&] { return loading->done; }));
  CrmDealListView* after = nullptr;
  EXPECT_TRUE(spin([&] {
    after = shownList();
    return after && after != before && after->verticalScrollBar()->value() == 600;
  }, 5s)) << (after ? after->verticalScrollBar()->value() : -1);
}

// With more than one pipeline the board's chooser is a pill of the toolbar: its neighbours'
// height, on their line.
TEST_F(CrmWrites, ThePipelineChooserSitsOnTheToolbarsLine) {
  crm().addPipeline(space, "Second", {{"Lead", "open", 1}});
  ASSERT_TRUE(openWidePipeline());
  CrmSelect* chooser = nullptr;
  ASSERT_TRUE(spin([&] { return (chooser = shownChild<CrmSelect>("crm-tool-pipeline")) != nullptr; }));
  CrmPill* mine = shownChild<CrmPill>("crm-tool-mine");
  ASSERT_TRUE(mine);
  EXPECT_EQ(chooser->pill()->height(), mine->height());
  EXPECT_EQ(chooser->pill()->mapTo(window.get(), QPoint()).y(), mine->mapTo(window.get(), QPoint()).y());
}

// The toolbar's "Overdue" pill in the dark Sunset theme: the alert tone of the dark themes (the
// on-primary colour at 86 % behind, the error colour blended 85 % toward the on-surface colour
// for the text, the text at 55 % around), kept when the filter is on.
TEST_F(CrmWrites, TheOverduePillKeepsTheDarkAlertColoursInSunset) {
  UiContext c = UiContext::of(window.get());
  c.theme = QuorvaleTheme::buildGlass(GlassPalette::sunset)->applyTo(AppTheme{});
  UiContext::set(window.get(), c);
  const ColorScheme& s = *c.theme.colorScheme;
  const QColor error = QColor::fromRgba(*s.error), onSurface = QColor::fromRgba(*s.onSurface);
  QColor background = QColor::fromRgba(*s.onPrimary);
  background.setAlphaF(0.86);
  const auto toward = [](double a, double b) { return a + (b - a) * 0.85; };
  const QColor text = QColor::fromRgbF(toward(error.redF(), onSurface.redF()), toward(error.greenF(), onSurface.greenF()),
                                       toward(error.blueF(), onSurface.blueF()), toward(error.alphaF(), onSurface.alphaF()));
  QColor border = text;
  border.setAlphaF(0.55);
  const auto near = [](const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 1 && std::abs(a.green() - b.green()) <= 1 &&
           std::abs(a.blue() - b.blue()) <= 1 && std::abs(a.alpha() - b.alpha()) <= 1;
  };

  CrmScreen* screen = openWidePipeline();
  ASSERT_TRUE(screen);
  auto& m = screen->model();
  const auto ready = [&] { return m.controller() && std::holds_alternative<CrmReady>(m.controller()->state()); };
  const auto overdue = [&] { return shownChild<CrmPill>("crm-tool-overdue"); };
  for (const bool filterOn : {false, true}) {
    SCOPED_TRACE(filterOn ? "filter on" : "filter off");
    if (filterOn) {
      ASSERT_TRUE(overdue());
      overdue()->click();
      ASSERT_TRUE(spin([&] { return ready() && m.controller()->overdue; }));
    }
    CrmPill* pill = overdue();
    ASSERT_TRUE(pill);
    EXPECT_EQ(pill->options().tone, CrmPillTone::alert);
    const CrmPillColors colors = pill->colors();
    EXPECT_TRUE(near(colors.background, background)) << colors.background.name(QColor::HexArgb).toStdString();
    EXPECT_TRUE(near(colors.foreground, text)) << colors.foreground.name(QColor::HexArgb).toStdString();
    EXPECT_TRUE(near(colors.border, border)) << colors.border.name(QColor::HexArgb).toStdString();
  }
}

TEST_F(CrmWrites, QuickActivitySavesTheExactBodiesAndReloads) {
  auto deal = loadedDeal();
  auto sheet = capture(crmQuickActivity(window.get(), controller.get(), deal, std::nullopt));
  ASSERT_TRUE(overlay());
  EXPECT_FALSE(inOverlay<CrmPill>("crm-activity-agent"));  // no agent room
  auto* outcome = inOverlay<QPlainTextEdit>("crm-activity-outcome");
  auto* next = inOverlay<QLineEdit>("crm-activity-next-step");
  ASSERT_TRUE(outcome && next && inOverlay<CrmPill>("crm-activity-due"));
  // Blank outcome or next step: nothing at all.
  outcome->setPlainText(QStringLiteral("  "));
  next->setText(QStringLiteral("Send offer"));
  ASSERT_TRUE(click("crm-activity-save"));
  outcome->setPlainText(QStringLiteral(" Met the buyer "));
  next->setText(QStringLiteral("   "));
  ASSERT_TRUE(click("crm-activity-save"));
  spin([] { return false; }, 1s);
  EXPECT_TRUE(calls("addActivity").empty());
  EXPECT_TRUE(overlay());

  ASSERT_TRUE(click("crm-activity-type-call"));
  next->setText(QStringLiteral(" Send offer "));
  const std::size_t loads = calls("listDeals").size();
  ASSERT_TRUE(click("crm-activity-save"));
  ASSERT_TRUE(spin([&] { return sheet->done; }));
  ASSERT_TRUE(spin([&] { return calls("listDeals").size() > loads; }));
  EXPECT_EQ(snack(), QStringLiteral("Saved"));
  const auto sent = calls("addActivity");
  ASSERT_EQ(sent.size(), 1u);
  const proto::Json body = sent[0].json();
  const proto::Json fields = proto::parseJson(body.at("fieldsJson").get<std::string>());
  std::vector<std::string> keys;
  for (auto it = fields.begin(); it != fields.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"companyId", "dealId", "type", "occurredAt", "summary", "sourceJson"}));
  EXPECT_EQ(fields.at("companyId").get<std::int64_t>(), company);
  EXPECT_EQ(fields.at("type").get<std::string>(), "call");
  EXPECT_EQ(fields.at("summary").get<std::string>(), "Met the buyer");
  EXPECT_EQ(fields.at("sourceJson").get<std::string>(), R"({"via":"ui"})");
  EXPECT_TRUE(QString::fromStdString(fields.at("occurredAt").get<std::string>()).endsWith(QStringLiteral("Z")));
  const proto::Json step = proto::parseJson(body.at("nextStepJson").get<std::string>());
  keys.clear();
  for (auto it = step.begin(); it != step.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"nextStep", "nextStepAt", "nextStepPending", "nextStepAssigneeId"}));
  EXPECT_EQ(step.at("nextStep").get<std::string>(), "Send offer");
  EXPECT_FALSE(step.at("nextStepPending").get<bool>());
  EXPECT_EQ(step.at("nextStepAssigneeId").get<std::int64_t>(), deal.nextStepAssigneeId.value_or(ann));
  EXPECT_EQ(crm().deal(dealId).nextStep, std::optional<std::string>("Send offer"));
}

// The sheet's text fields write in the form's size, so their texts and placeholders grow with
// the text size, and a text field's box is as high as the date pill beside it at every size.
TEST_F(CrmWrites, QuickActivityFieldsFollowTheTextSizeAndStandAsHighAsThePills) {
  const auto deal = loadedDeal();
  std::map<double, std::pair<int, int>> pixels;  // the outcome's and the next step's
  for (const double factor : {1.0, 1.3}) {
    SCOPED_TRACE(factor);
    KivTextScale::instance().setFactor(factor);
    auto sheet = capture(crmQuickActivity(window.get(), controller.get(), deal, std::nullopt));
    ASSERT_TRUE(overlay());
    auto* outcome = inOverlay<QPlainTextEdit>("crm-activity-outcome");
    auto* next = inOverlay<QLineEdit>("crm-activity-next-step");
    auto* due = inOverlay<CrmPill>("crm-activity-due");
    ASSERT_TRUE(outcome && next && due);
    QApplication::processEvents();
    pixels[factor] = {QFontInfo(outcome->font()).pixelSize(), QFontInfo(next->font()).pixelSize()};
    EXPECT_EQ(next->height(), qRound(due->pillRect().height()));
    EXPECT_EQ(next->mapTo(window.get(), QPoint()).y() + next->height(),
              due->mapTo(window.get(), QPoint()).y() + qRound(due->pillRect().bottom()))
        << "the boxes end on one line";
    ASSERT_TRUE(click("crm-activity-cancel"));
    ASSERT_TRUE(spin([&] { return sheet->done; }));
  }
  KivTextScale::instance().setFactor(1.0);
  EXPECT_GE(pixels[1.3].first, pixels[1.0].first * 1.25);
  EXPECT_GE(pixels[1.3].second, pixels[1.0].second * 1.25);
}

TEST_F(CrmWrites, QuickActivityWithoutCompanyOfflineAndAfterAConflict) {
  auto deal = loadedDeal();
  {
    auto noCompany = deal;
    noCompany.company.reset();
    noCompany.nextStepAssigneeId = bob;
    const CrmActivityDraft draft{.outcome = QStringLiteral("x"), .nextStep = QStringLiteral("y")};
    EXPECT_EQ(crmActivityNextStep(noCompany, draft).at("nextStepAssigneeId").get<std::int64_t>(), bob);
    auto unassigned = noCompany;
    unassigned.nextStepAssigneeId.reset();
    unassigned.ownerUserId = 42;
    EXPECT_EQ(crmActivityNextStep(unassigned, draft).at("nextStepAssigneeId").get<std::int64_t>(), 42);
    auto sheet = capture(crmQuickActivity(window.get(), controller.get(), noCompany, 77));
    EXPECT_TRUE(inOverlay<CrmPill>("crm-activity-agent"));
    inOverlay<QPlainTextEdit>("crm-activity-outcome")->setPlainText(QStringLiteral("Met"));
    inOverlay<QLineEdit>("crm-activity-next-step")->setText(QStringLiteral("Call"));
    ASSERT_TRUE(click("crm-activity-save"));
    EXPECT_EQ(snack(), QStringLiteral("Could not load. Try again."));
    EXPECT_TRUE(overlay());  // the sheet stays
    EXPECT_TRUE(calls("addActivity").empty());
    ASSERT_TRUE(click("crm-activity-cancel"));
    ASSERT_TRUE(spin([&] { return sheet->done; }));
  }
  {
    // The server away: queued, the sheet closes and says so.
    server.dispatcher().failNext("crm", "addActivity", testserver::Reply::empty(500));
    auto sheet = capture(crmQuickActivity(window.get(), controller.get(), deal, std::nullopt));
    inOverlay<QPlainTextEdit>("crm-activity-outcome")->setPlainText(QStringLiteral("Met"));
    inOverlay<QLineEdit>("crm-activity-next-step")->setText(QStringLiteral("Call"));
    ASSERT_TRUE(click("crm-activity-save"));
    ASSERT_TRUE(spin([&] { return sheet->done; }));
    ASSERT_TRUE(spin([&] { return !snack().isEmpty(); }));
    EXPECT_EQ(snack(), QStringLiteral("Activity queued. Will send when connection returns."));
  }
  {
    // A conflict shows its message and reloads, even once the sheet is gone.
    ASSERT_TRUE(spin([&] { return crm().writesAppliedTotal() == 1; }));  // the queued one went out
    auto stale = deal;  // version before the queued activity
    auto gate = std::make_shared<testserver::Gate>();
    server.dispatcher().holdNext("crm", "addActivity", gate);
    auto sheet = capture(crmQuickActivity(window.get(), controller.get(), stale, std::nullopt));
    inOverlay<QPlainTextEdit>("crm-activity-outcome")->setPlainText(QStringLiteral("Met"));
    inOverlay<QLineEdit>("crm-activity-next-step")->setText(QStringLiteral("Call"));
    const std::size_t sends = calls("addActivity").size();
    ASSERT_TRUE(click("crm-activity-save"));
    EXPECT_FALSE(inOverlay<CrmPill>("crm-activity-save")->isEnabled());
    EXPECT_TRUE(inOverlay<CrmPill>("crm-activity-cancel")->isEnabled());  // Cancel stays while busy
    ASSERT_TRUE(spin([&] { return calls("addActivity").size() > sends; }));
    ASSERT_TRUE(click("crm-activity-cancel"));
    ASSERT_TRUE(spin([&] { return sheet->done; }));
    const std::size_t loads = calls("listDeals").size();
    gate->open();
    ASSERT_TRUE(spin([&] { return calls("listDeals").size() > loads; }));
  }
}

TEST_F(CrmWrites, PickerCancelsAndGivesALocalTimeWithoutSeconds) {
  const QDateTime initial(QDate(2019, 6, 1), QTime(8, 45, 30));
  auto cancelled = capture(crmPickDate(window.get(), initial));
  auto* calendar = inOverlay<QCalendarWidget>("crm-pick-date");
  ASSERT_TRUE(calendar);
  EXPECT_EQ(calendar->selectedDate(), QDate(2020, 1, 1));  // clamped into the range
  EXPECT_EQ(calendar->maximumDate(), QDate(2100, 1, 1));
  crmDismissOverlay(window.get());
  ASSERT_TRUE(spin([&] { return cancelled->done; }));
  EXPECT_FALSE(*cancelled->value);

  auto timeCancelled = capture(crmPickDate(window.get(), initial));
  ASSERT_TRUE(click("crm-dialog-confirm"));
  ASSERT_TRUE(inOverlay<QTimeEdit>("crm-pick-time"));
  ASSERT_TRUE(click("crm-dialog-cancel"));
  ASSERT_TRUE(spin([&] { return timeCancelled->done; }));
  EXPECT_FALSE(*timeCancelled->value);

  auto picked = capture(crmPickDate(window.get(), QDateTime(QDate(2026, 5, 4), QTime(8, 45, 30))));
  ASSERT_TRUE(click("crm-dialog-confirm"));
  auto* time = inOverlay<QTimeEdit>("crm-pick-time");
  ASSERT_TRUE(time);
  EXPECT_EQ(time->time(), QTime(8, 45));
  time->setTime(QTime(17, 5));
  ASSERT_TRUE(click("crm-dialog-confirm"));
  ASSERT_TRUE(spin([&] { return picked->done; }));
  EXPECT_EQ(**picked->value, QDateTime(QDate(2026, 5, 4), QTime(17, 5, 0)));
}

TEST_F(CrmWrites, RescheduleSendsTheTextUnchangedAndReloadsOnlyAfterAPick) {
  auto deal = loadedDeal();
  CrmRpc rpc = CrmRpc::over(*runtime);
  auto cancelled = capture(crmReschedule(window.get(), rpc, deal, reloadCounter()));
  crmDismissOverlay(window.get());
  ASSERT_TRUE(spin([&] { return cancelled->done; }));
  EXPECT_EQ(reloads, 0);
  EXPECT_TRUE(calls("setNextStep").empty());

  auto done = capture(crmReschedule(window.get(), rpc, deal, reloadCounter()));
  ASSERT_TRUE(click("crm-dialog-confirm"));
  ASSERT_TRUE(click("crm-dialog-confirm"));
  ASSERT_TRUE(spin([&] { return done->done; }));
  EXPECT_EQ(reloads, 1);
  const auto sent = calls("setNextStep");
  ASSERT_EQ(sent.size(), 1u);
  const proto::Json body = sent[0].json();
  EXPECT_EQ(body.at("nextStep").get<std::string>(), "Call back");
  EXPECT_EQ(body.at("version").get<std::int64_t>(), deal.version);
  if (deal.nextStepAssigneeId) {
    EXPECT_EQ(body.at("assigneeId").get<std::int64_t>(), *deal.nextStepAssigneeId);
  } else {
    EXPECT_TRUE(body.at("assigneeId").is_null());
  }
  EXPECT_TRUE(QString::fromStdString(body.at("idempotencyKey").get<std::string>()).startsWith(QStringLiteral("crm-ui:")));
  EXPECT_EQ(crm().deal(dealId).version, deal.version + 1);

  // A stale version: the message, and the reload all the same.
  auto stale = capture(crmReschedule(window.get(), rpc, deal, reloadCounter()));
  ASSERT_TRUE(click("crm-dialog-confirm"));
  ASSERT_TRUE(click("crm-dialog-confirm"));
  ASSERT_TRUE(spin([&] { return stale->done; }));
  EXPECT_EQ(reloads, 2);
  EXPECT_EQ(snack(), QStringLiteral("Data changed. Refresh the card."));
}

TEST_F(CrmWrites, StageChangesConfirmOrAskAReason) {
  auto deal = loadedDeal();
  CrmRpc rpc = CrmRpc::over(*runtime);
  const auto stage = [&](std::size_t i, proto::CrmStageKind kind) {
    return CrmStageInfo{stages[i], QStringLiteral("S"), kind, std::int64_t(i)};
  };
  // The same stage: nothing at all.
  auto same = capture(crmMoveStage(window.get(), rpc, deal, stage(0, proto::CrmStageKind::open), reloadCounter()));
  EXPECT_TRUE(same->done);
  EXPECT_FALSE(overlay());

  // Open: a confirmation; dismissed sends and reloads nothing.
  auto dismissed = capture(crmMoveStage(window.get(), rpc, deal, stage(1, proto::CrmStageKind::open), reloadCounter()));
  ASSERT_TRUE(overlay());
  crmDismissOverlay(window.get());
  ASSERT_TRUE(spin([&] { return dismissed->done; }));
  EXPECT_EQ(reloads, 0);
  auto confirmed = capture(crmMoveStage(window.get(), rpc, deal, stage(1, proto::CrmStageKind::open), reloadCounter()));
  ASSERT_TRUE(click("crm-dialog-confirm"));
  ASSERT_TRUE(spin([&] { return confirmed->done; }));
  EXPECT_EQ(reloads, 1);
  auto sent = calls("moveStage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].json().at("closeReason").is_null());
  EXPECT_EQ(crm().deal(dealId).stageId, stages[1]);

  // Paused asks a reason: blank cannot be saved, the reason goes trimmed.
  deal = loadedDeal();
  auto paused = capture(crmMoveStage(window.get(), rpc, deal, stage(3, proto::CrmStageKind::paused), reloadCounter()));
  auto* reason = inOverlay<QLineEdit>("crm-close-reason");
  ASSERT_TRUE(reason);
  reason->setText(QStringLiteral("   "));
  ASSERT_TRUE(click("crm-dialog-confirm"));
  EXPECT_TRUE(overlay());
  reason->setText(QStringLiteral("  Budget frozen "));
  ASSERT_TRUE(click("crm-dialog-confirm"));
  ASSERT_TRUE(spin([&] { return paused->done; }));
  sent = calls("moveStage");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].json().at("closeReason").get<std::string>(), "Budget frozen");
  EXPECT_EQ(reloads, 2);

  // Won with a reason: closed on the server.
  deal = loadedDeal();
  auto won = capture(crmMoveStage(window.get(), rpc, deal, stage(2, proto::CrmStageKind::won), reloadCounter()));
  inOverlay<QLineEdit>("crm-close-reason")->setText(QStringLiteral("Signed"));
  ASSERT_TRUE(click("crm-dialog-confirm"));
  ASSERT_TRUE(spin([&] { return won->done; }));
  EXPECT_TRUE(crm().deal(dealId).closedAt);
  EXPECT_EQ(crm().deal(dealId).closeReason, std::optional<std::string>("Signed"));
}

// A card dropped on another column after someone else changed the deal: the server refuses the
// stale version, the user is told, and the reloaded board still has the card where it was.
TEST_F(CrmWrites, ABoardDropTheServerRefusesTellsAndKeepsTheCardInItsColumn) {
  CrmScreen* screen = pipelineScreen(1500);
  ASSERT_FALSE(HasFailure());
  const auto column = [&](std::int64_t stage) -> CrmDealListView* {
    QApplication::processEvents();
    for (auto* board : window->findChildren<CrmKanban*>()) {
      if (!board->isVisible()) continue;
      auto* target = board->findChild<QWidget*>(QStringLiteral("crm-stage-%1").arg(stage));
      return target ? target->findChild<CrmDealListView*>() : nullptr;
    }
    return nullptr;
  };
  const auto holds = [](CrmDealListView* list, std::int64_t deal) {
    for (int row = 0; list && row < list->dealModel()->rowCount(); ++row) {
      if (list->dealModel()->deal(row).id == deal) return true;
    }
    return false;
  };
  ASSERT_TRUE(spin([&] { return holds(column(stages[0]), dealId); }));
  crm().editDeal(dealId, [](proto::CrmDealView& d) { ++d.version; });  // someone else saved meanwhile

  auto* target = column(stages[1])->parentWidget();
  while (target && !target->objectName().startsWith(QLatin1String("crm-stage-"))) target = target->parentWidget();
  ASSERT_TRUE(target);
  QMimeData mime;
  mime.setData(QLatin1String(CrmDealListView::kMimeType), QByteArray::number(qint64(dealId)));
  QDragEnterEvent enter(QPoint(5, 5), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  ASSERT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(5, 5), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  const std::size_t loads = calls("listDeals").size();
  ASSERT_TRUE(click("crm-dialog-confirm"));
  ASSERT_TRUE(spin([&] { return !snack().isEmpty() && calls("listDeals").size() > loads && ready(screen); }));
  EXPECT_EQ(snack(), QStringLiteral("Data changed. Refresh the card."));
  EXPECT_EQ(calls("moveStage").size(), 1u);
  EXPECT_EQ(crm().deal(dealId).stageId, stages[0]);
  EXPECT_TRUE(holds(column(stages[0]), dealId));
  EXPECT_FALSE(holds(column(stages[1]), dealId));
}

TEST_F(CrmWrites, ALostMoveReplyIsRepeatedUnderItsKeyAndAppliedOnce) {
  auto deal = loadedDeal();
  server.dispatcher().loseReplyNext("crm", "moveStage");
  auto move = capture(crmMoveStage(window.get(), CrmRpc::over(*runtime), deal,
                                   CrmStageInfo{stages[1], QStringLiteral("Talk"), proto::CrmStageKind::open, 2},
                                   reloadCounter()));
  ASSERT_TRUE(click("crm-dialog-confirm"));
  ASSERT_TRUE(spin([&] { return move->done; }));
  const auto sent = calls("moveStage");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json().at("idempotencyKey"), sent[1].json().at("idempotencyKey"));
  EXPECT_EQ(crm().writesApplied(sent[0].json().at("idempotencyKey").get<std::string>()), 1);
  EXPECT_EQ(crm().deal(dealId).version, deal.version + 1);
  EXPECT_EQ(snack(), QString());  // the repeat succeeded: nothing to tell
}

}  // namespace
}  // namespace kiv::messenger::testing
