#pragma once
// The CRM screen's ready body: my steps (four date buckets of the user's next steps) and the
// pipeline (a strip of stages over one stage's list, or on wide content the board), the deal
// tile in its three forms, and the board with drag-and-drop between stages.
//
// The rules are pure functions, tested without pixels: the buckets from reference instants
// taken once per rebuild, the pipeline's selection and counts, the tile's texts and initials,
// the board's column width. The widgets only show them; the lists are model/view and realise
// only the tiles in view.
//
//   installCrmViews();   // once at start-up: the CRM screen's ready body comes from here
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QDateTime>
#include <QListView>
#include <QPointer>
#include <QScrollBar>
#include <QString>
#include <QTimeZone>
#include <QWidget>

#include "async/scheduler.h"
#include "crm/crm_format.h"
#include "crm/crm_screen.h"
#include "crm/crm_state.h"
#include "protocol/crm/crm_deal_view.h"

class QDrag;
class QHBoxLayout;
class QLabel;
class QMimeData;
class QScrollArea;

namespace kiv::messenger {

class KivL10n;

// ---- buckets

// Now and the midnights of today, tomorrow and the seventh day after today, in the zone. The
// later two are built from the calendar date, so they stay on midnight across month ends and
// daylight-saving changes.
struct CrmReferenceTimes {
  QDateTime now, startOfToday, tomorrow, weekEnd;
  static CrmReferenceTimes at(const QDateTime& now, const QTimeZone& zone);
};

inline constexpr CrmStepFilter kCrmStepFilters[] = {CrmStepFilter::today, CrmStepFilter::overdue,
                                                    CrmStepFilter::week, CrmStepFilter::pending};
QString crmStepFilterLabel(const KivL10n& strings, CrmStepFilter filter);

// Closed deals are in none; a deal may sit in several. Each keeps the given order.
struct CrmStepBuckets {
  std::vector<proto::CrmDealView> today, overdue, week, pending;
  const std::vector<proto::CrmDealView>& of(CrmStepFilter filter) const;
};
CrmStepBuckets crmStepBuckets(const std::vector<proto::CrmDealView>& deals, const CrmReferenceTimes& times);
// The same buckets as rows of a load's tally (indices into its deals).
struct CrmStepRows {
  std::vector<std::size_t> today, overdue, week, pending;
  const std::vector<std::size_t>& of(CrmStepFilter filter) const;
};
CrmStepRows crmStepRows(const CrmDealTally& tally, const CrmReferenceTimes& times);
// Today's sections: every overdue step, then today's less those already overdue.
struct CrmTodaySections {
  std::vector<proto::CrmDealView> overdue, today;
};
CrmTodaySections crmTodaySections(const CrmStepBuckets& buckets, const CrmReferenceTimes& times);

// ---- pipeline

struct CrmPipelineSelection {
  std::optional<CrmPipelineInfo> pipeline;
  std::vector<CrmStageInfo> shown;    // open ones, or the others when closed are shown
  std::vector<CrmStageInfo> closing;  // every stage of the pipeline that is not open
  std::vector<proto::CrmDealView> deals;  // of the pipeline
  std::optional<CrmStageInfo> selected;
  int overdueCount = 0;  // every deal of the state due before now, closed ones included
};
CrmPipelineSelection crmSelectPipeline(const CrmReady& ready, std::optional<std::int64_t> pipelineId,
                                       std::optional<std::int64_t> stageId, bool showClosed,
                                       const QDateTime& now);
std::vector<proto::CrmDealView> crmDealsInStage(const std::vector<proto::CrmDealView>& deals, std::int64_t stageId);
// "<pipeline> · <n> deals · <totals> in open deals" (the word the same for every number).
QString crmPipelineSubtitle(const KivL10n& strings, const CrmPipelineSelection& selection, const QLocale& locale);
// The same from the load's tally, summing nothing again.
QString crmPipelineSubtitle(const KivL10n& strings, const CrmPipelineSelection& selection, const CrmDealTally& tally,
                            const QLocale& locale);

// ---- tiles

// The first character of the first two blank-separated words, case kept.
QString crmInitials(const QString& person);

struct CrmTileTexts {
  bool overdue = false;
  QString title, nextStep, person, time, money, companyLine, companyName;
};
CrmTileTexts crmTileTexts(const proto::CrmDealView& deal, const CrmTextContext& context,
                          const std::optional<QString>& segmentName);

enum class CrmTileForm { list, steps, board };

// What a tile shows besides the deal, and what its parts do.
struct CrmTileLook {
  CrmTileForm form = CrmTileForm::list;
  std::optional<QString> segmentName;
  std::optional<QString> stageName;
  bool actions = false;  // reschedule and done (steps form)
};

// One deal's card. The whole card but the actions answers a tap.
class CrmDealTile : public QWidget {
  Q_OBJECT
 public:
  CrmDealTile(const proto::CrmDealView& deal, CrmTileLook look, std::function<void()> onTap = {},
              std::function<void()> onReschedule = {}, std::function<void()> onDone = {},
              QWidget* parent = nullptr);
  const CrmTileTexts& texts() const { return texts_; }
  // Shows another deal in place, so a list reuses the tiles of rows gone out of view; false
  // when the deal needs a tile built anew (another form, actions, or steps' alert border).
  bool rebind(const proto::CrmDealView& deal, const CrmTileLook& look);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  // A tile that opens takes the keyboard: Enter or Space opens it, Up and Down go to the tiles
  // beside it.
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Puts texts_ into the labels.
  void fill(const CrmTileLook& look);
  CrmTileTexts texts_;
  CrmTileForm form_;
  bool actions_;
  std::function<void()> onTap_;
  QLabel* title_ = nullptr;
  QLabel* company_ = nullptr;
  QLabel* nextStep_ = nullptr;
  QLabel* time_ = nullptr;
  QLabel* money_ = nullptr;
  QLabel* stageLine_ = nullptr;  // steps: stage and person
  QWidget* badge_ = nullptr;     // list: the person's initials
  QWidget* ring_ = nullptr;      // over the card while the keyboard is on it
};

// ---- lists

// Deals as rows; the drag key "crm-drag-<id>" is a role and the accessible text.
class CrmDealListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  static constexpr int kDealIdRole = Qt::UserRole + 1;
  static constexpr int kDragKeyRole = Qt::UserRole + 2;
  explicit CrmDealListModel(std::vector<proto::CrmDealView> deals, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  const proto::CrmDealView& deal(int row) const { return deals_[std::size_t(row)]; }
  const std::vector<proto::CrmDealView>& deals() const { return deals_; }

 private:
  std::vector<proto::CrmDealView> deals_;
};

// Where a tile's parts lead.
struct CrmTileActions {
  std::function<CrmTileLook(const proto::CrmDealView&)> look;
  std::function<void(const proto::CrmDealView&)> open;
  std::function<void(const proto::CrmDealView&)> reschedule;
  std::function<void(const proto::CrmDealView&)> done;
};

// A scrolling list of deal tiles: only the rows in view are drawn. Board cards are painted by
// the list from texts made once per row; the other forms, with badges and actions, from a tile
// built for the row. With a mouse a drag starts once the pointer moves the drag distance with
// the button down (a stylus and a touch pad alike); a finger has to hold still for kTouchHold,
// and a quicker movement scrolls the list, or across it the view around it. Enter opens the
// current deal.
class CrmDealListView : public QListView {
  Q_OBJECT
 public:
  static constexpr const char* kMimeType = "application/x-quorvale-crm-deal";
  static constexpr async::Duration kTouchHold{500};
  // How far a finger may wander and still hold (logical pixels).
  static constexpr int kTouchSlop = 18;

  CrmDealListView(std::vector<proto::CrmDealView> deals, CrmTileActions actions, QWidget* parent = nullptr);
  CrmDealListModel* dealModel() const { return model_; }
  // Allows dragging; `started` runs as a drag begins and `ended` once it is over.
  void enableDrag(std::function<void()> started, std::function<void()> ended);
  // The tile a row of the list or steps form shows (built on demand, kept while in view).
  CrmDealTile* tileFor(int row);
  // The row's texts, made on its first paint and kept as long as the list.
  const CrmTileTexts& textsOf(int row);
  // Runs the drag; tests replace it (the platform's runs a nested loop).
  static void setDragRunnerForTesting(std::function<void(QDrag*)> runner);
  // The deal a drag carries while one runs (one at a time in the program).
  static std::optional<std::int64_t> runningDrag();
  // Times the touch hold; null puts back the real clock.
  static void setHoldSchedulerForTesting(async::Scheduler* scheduler);

 Q_SIGNALS:
  void dragStarted(std::int64_t dealId);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  friend class CrmTileDelegate;
  CrmTileLook lookOf(int row) const;
  void startDealDrag(int row, QPoint grabbedInTile);
  void touchHeld();
  // The nearest enclosing view that scrolls sideways, or none.
  QScrollBar* sidewaysScrollBar() const;
  static void runDealDrag(QPointer<QDrag> drag, QPointer<CrmDealListView> self, std::function<void()> ended);
  CrmDealListModel* model_;
  CrmTileActions actions_;
  std::function<void()> dragStartedHook_, dragEndedHook_;
  std::optional<int> pressedRow_;
  QPoint pressPos_;
  QPoint pressGlobal_;
  bool dragging_ = false;
  // The keyboard moved here: only then the current card shows its ring.
  bool keyboardFocus_ = false;
  // A finger's press: held for the drag, or scrolling once it moved first.
  bool touchPress_ = false;
  bool touchScrolling_ = false;
  // What the finger scrolls once it moved, and where that stood at the start.
  QPointer<QScrollBar> touchScrollBar_;
  int touchScrollStart_ = 0;
  async::Timer touchHold_;
  std::map<int, QWidget*> tiles_;
  std::optional<CrmTextContext> textContext_;
  std::vector<std::unique_ptr<CrmTileTexts>> texts_;  // by row
};

// A deal id from drag data of ours; none for anything else.
std::optional<std::int64_t> crmDraggedDeal(const QMimeData* data);

// ---- board

// max(220, (width − 32) / max(1, stages)).
int crmBoardColumnWidth(int availableWidth, int stageCount);

struct CrmBoardInputs {
  std::vector<CrmStageInfo> stages;
  std::vector<CrmStageInfo> closingStages;
  std::vector<proto::CrmDealView> deals;
  std::function<void(const proto::CrmDealView&)> onOpen;
  std::function<void(const proto::CrmDealView&, const CrmStageInfo&)> onMove;
  bool canWrite = false;
  CrmTileActions tiles;  // the look and open of the cards
  // The load's tally of the deals' pipeline, for the column totals; without one they are summed here.
  std::shared_ptr<const CrmDealTally> tally;
  std::int64_t pipelineId = 0;
};

// The pipeline's stages as columns of cards, the hint, and while a card is dragged the drop
// zones of the closing stages. A drop hands the deal and stage to onMove; nothing moves here.
class CrmKanban : public QWidget {
  Q_OBJECT
 public:
  explicit CrmKanban(CrmBoardInputs inputs, QWidget* parent = nullptr);
  ~CrmKanban() override;
  bool dragging() const { return dragging_; }
  // A new deal list or right ends the drag state, unless a drag of a deal still on the board
  // runs on (the list arrived mid-drag): then the zones stay until that drag ends.
  void setInputs(CrmBoardInputs inputs);
  int columnWidth() const;
  QScrollArea* columnScroll() const { return scroll_; }
  // The deal a drop target would take, or none (for the targets and tests).
  bool accepts(std::int64_t dealId, std::int64_t stageId) const;
  void drop(std::int64_t dealId, const CrmStageInfo& stage);
  void setDragging(bool dragging);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build();
  // The texts that depend on the board's language and locale, again.
  void retext();
  QString totalsText(std::int64_t stageId, const QLocale& locale) const;
  void layoutColumns();
  // Takes up a drag that began before this deal list arrived.
  void joinRunningDrag();
  CrmBoardInputs inputs_;
  bool dragging_ = false;
  // The keyboard moved here: only then the current card shows its ring.
  bool keyboardFocus_ = false;
  QScrollArea* scroll_ = nullptr;
  QWidget* row_ = nullptr;
  QWidget* zones_ = nullptr;
  std::vector<QWidget*> columns_;
};

// ---- the ready body

// The body for the screen's mode: my steps or the pipeline.
QWidget* crmReadyBody(CrmScreen& screen);
// Registers the ready body with the CRM screen.
void installCrmViews();

}  // namespace kiv::messenger
