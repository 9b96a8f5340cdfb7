#include "crm/crm_views.h"

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QFocusEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHash>
#include <QInputDevice>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleHints>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "async/detach.h"
#include "crm/crm_components.h"
#include "crm/crm_controller.h"
#include "crm/crm_rows.h"
#include "crm/crm_writes.h"
#include "i18n/kiv_l10n.h"
#include "theme/glass_effects.h"
#include "ui/shared_components.h"
#include "ui/keyboard_ring.h"
#include "ui/theme_access.h"
#include "ui/side_scroll.h"
#include "ui/theme_access.h"
#include "ui/wallpaper.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {

namespace {

qint64 microsOf(const QDateTime& t) { return t.toMSecsSinceEpoch() * 1000; }
QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// ---- buckets

CrmReferenceTimes CrmReferenceTimes::at(const QDateTime& now, const QTimeZone& zone) {
  const QDateTime local = now.toTimeZone(zone);
  const QDate today = local.date();
  CrmReferenceTimes t;
  t.now = local;
  t.startOfToday = QDateTime(today, QTime(0, 0), zone);
  t.tomorrow = QDateTime(today.addDays(1), QTime(0, 0), zone);
  t.weekEnd = QDateTime(today.addDays(7), QTime(0, 0), zone);
  return t;
}

QString crmStepFilterLabel(const KivL10n& strings, CrmStepFilter filter) {
  switch (filter) {
    case CrmStepFilter::today:
      return strings.crmFilterToday();
    case CrmStepFilter::overdue:
      return strings.crmFilterOverdue();
    case CrmStepFilter::week:
      return strings.crmFilterWeek();
    case CrmStepFilter::pending:
      return strings.crmClarify();
  }
  return {};
}

namespace {

// The bucket rule: closed deals are in none; a deal may sit in several.
class BucketRule {
 public:
  explicit BucketRule(const CrmReferenceTimes& times)
      : now_(microsOf(times.now)),
        start_(microsOf(times.startOfToday)),
        tomorrow_(microsOf(times.tomorrow)),
        weekEnd_(microsOf(times.weekEnd)) {}
  // Calls put with 0 today, 1 overdue, 2 week and 3 pending for each bucket the deal is in.
  template <class Put>
  void sort(bool closed, std::optional<qint64> due, bool pending, Put&& put) const {
    if (closed) return;
    if (due) {
      if (*due >= start_ && *due < tomorrow_) put(0);
      if (*due < now_) put(1);
      if (*due >= now_ && *due < weekEnd_) put(2);
    }
    if (pending) put(3);
  }

 private:
  qint64 now_, start_, tomorrow_, weekEnd_;
};

template <class Lists>
auto& ofFilter(Lists& lists, CrmStepFilter filter) {
  switch (filter) {
    case CrmStepFilter::today:
      return lists.today;
    case CrmStepFilter::overdue:
      return lists.overdue;
    case CrmStepFilter::week:
      return lists.week;
    case CrmStepFilter::pending:
      break;
  }
  return lists.pending;
}

}  // namespace

const std::vector<proto::CrmDealView>& CrmStepBuckets::of(CrmStepFilter filter) const {
  return ofFilter(*this, filter);
}

CrmStepBuckets crmStepBuckets(const std::vector<proto::CrmDealView>& deals, const CrmReferenceTimes& times) {
  const BucketRule rule(times);
  // Counted first, then filled: deals are heavy, and growing four lists of thousands copies
  // each deal again on every growth.
  std::size_t counts[4] = {};
  const auto sort = [&rule](const proto::CrmDealView& deal, auto&& put) {
    rule.sort(deal.closedAt.has_value(),
              deal.nextStepAt ? std::optional<qint64>(deal.nextStepAt->micros) : std::nullopt,
              deal.nextStepPending, put);
  };
  for (const auto& deal : deals) sort(deal, [&counts](int i) { ++counts[i]; });
  CrmStepBuckets b;
  std::vector<proto::CrmDealView>* lists[4] = {&b.today, &b.overdue, &b.week, &b.pending};
  for (int i = 0; i < 4; ++i) lists[i]->reserve(counts[i]);
  for (const auto& deal : deals) sort(deal, [&lists, &deal](int i) { lists[i]->push_back(deal); });
  return b;
}

const std::vector<std::size_t>& CrmStepRows::of(CrmStepFilter filter) const { return ofFilter(*this, filter); }

CrmStepRows crmStepRows(const CrmDealTally& tally, const CrmReferenceTimes& times) {
  const BucketRule rule(times);
  CrmStepRows r;
  std::vector<std::size_t>* lists[4] = {&r.today, &r.overdue, &r.week, &r.pending};
  const auto& rows = tally.rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rule.sort(rows[i].closed, rows[i].dueMicros, rows[i].pending, [&lists, i](int b) { lists[b]->push_back(i); });
  }
  return r;
}

CrmTodaySections crmTodaySections(const CrmStepBuckets& buckets, const CrmReferenceTimes& times) {
  CrmTodaySections s;
  s.overdue = buckets.overdue;
  const qint64 now = microsOf(times.now);
  for (const auto& deal : buckets.today) {
    if (!(deal.nextStepAt && deal.nextStepAt->micros < now)) s.today.push_back(deal);
  }
  return s;
}

// ---- pipeline

CrmPipelineSelection crmSelectPipeline(const CrmReady& ready, std::optional<std::int64_t> pipelineId,
                                       std::optional<std::int64_t> stageId, bool showClosed, const QDateTime& now) {
  CrmPipelineSelection s;
  for (const auto& p : ready.pipelines) {
    if (pipelineId && p.id == *pipelineId) {
      s.pipeline = p;
      break;
    }
  }
  if (!s.pipeline && !ready.pipelines.empty()) s.pipeline = ready.pipelines.front();
  if (s.pipeline) {
    for (const auto& stage : s.pipeline->stages) {
      const bool open = stage.kind == proto::CrmStageKind::open;
      if (open != showClosed) s.shown.push_back(stage);
      if (!open) s.closing.push_back(stage);
    }
    const auto inPipeline = [id = s.pipeline->id](const proto::CrmDealView& deal) { return deal.pipelineId == id; };
    s.deals.reserve(std::size_t(std::count_if(ready.deals.begin(), ready.deals.end(), inPipeline)));
    for (const auto& deal : ready.deals) {
      if (inPipeline(deal)) s.deals.push_back(deal);
    }
  }
  for (const auto& stage : s.shown) {
    if (stageId && stage.id == *stageId) {
      s.selected = stage;
      break;
    }
  }
  if (!s.selected && !s.shown.empty()) s.selected = s.shown.front();
  const qint64 nowMicros = microsOf(now);
  for (const auto& deal : ready.deals) {
    if (deal.nextStepAt && deal.nextStepAt->micros < nowMicros) ++s.overdueCount;
  }
  return s;
}

std::vector<proto::CrmDealView> crmDealsInStage(const std::vector<proto::CrmDealView>& deals, std::int64_t stageId) {
  const auto inStage = [stageId](const proto::CrmDealView& deal) { return deal.stageId == stageId; };
  std::vector<proto::CrmDealView> out;
  out.reserve(std::size_t(std::count_if(deals.begin(), deals.end(), inStage)));
  for (const auto& deal : deals) {
    if (inStage(deal)) out.push_back(deal);
  }
  return out;
}

namespace {

QString pipelineSubtitle(const KivL10n& strings, const CrmPipelineSelection& selection, const CrmTotals& open,
                         const QLocale& locale) {
  const QString name = selection.pipeline ? selection.pipeline->name : QString();
  return name + QStringLiteral(" · ") + QString::number(selection.deals.size()) + QLatin1Char(' ') +
         strings.crmDealsWord() + QStringLiteral(" · ") + crmTotalsTextOf(open, locale) + QLatin1Char(' ') +
         strings.crmInOpenDeals();
}

}  // namespace

QString crmPipelineSubtitle(const KivL10n& strings, const CrmPipelineSelection& selection, const QLocale& locale) {
  // The totals skip closed deals.
  return pipelineSubtitle(strings, selection, crmStageTotals(selection.deals), locale);
}

QString crmPipelineSubtitle(const KivL10n& strings, const CrmPipelineSelection& selection, const CrmDealTally& tally,
                            const QLocale& locale) {
  return pipelineSubtitle(strings, selection, selection.pipeline ? tally.pipelineTotals(selection.pipeline->id) : CrmTotals{},
                          locale);
}

// ---- tiles

QString crmInitials(const QString& person) {
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  const QStringList parts = person.split(blanks, Qt::SkipEmptyParts);
  QString out;
  for (qsizetype i = 0; i < std::min<qsizetype>(2, parts.size()); ++i) out += firstGrapheme(parts[i]);
  return out;
}

CrmTileTexts crmTileTexts(const proto::CrmDealView& deal, const CrmTextContext& context,
                          const std::optional<QString>& segmentName) {
  const KivL10n& strings = *context.strings;
  CrmTileTexts t;
  t.overdue = deal.nextStepAt && deal.nextStepAt->micros < microsOf(context.currentTime());
  t.title = q(deal.title);
  t.nextStep = deal.nextStep ? q(*deal.nextStep) : strings.crmClarify();
  if (deal.nextStepAssigneeDisplayName) {
    t.person = q(*deal.nextStepAssigneeDisplayName);
  } else if (deal.ownerDisplayName) {
    t.person = q(*deal.ownerDisplayName);
  } else {
    t.person = QStringLiteral("—");
  }
  t.time = deal.nextStepAt ? crmDate(*deal.nextStepAt, context, true) : strings.crmClarify();
  t.money = crmMoney(deal.amount, deal.currency, context.locale);
  t.companyName = deal.company ? q(deal.company->name) : QStringLiteral("—");
  t.companyLine = t.companyName;
  if (segmentName) t.companyLine += QStringLiteral(" · ") + *segmentName;
  return t;
}

namespace {

// The tiles' body text (titles, next steps): above the small lines (11.5) under them; the
// window's base font is smaller than those.
constexpr double kTileBody = 13;

// A text in a kit role: the role's colour follows the theme once the label is placed.
QLabel* toned(QLabel* label, CrmTextRole role, const char* name = nullptr) {
  crmSetTextRole(label, role);
  if (name) label->setObjectName(QLatin1String(name));
  return label;
}

QLabel* elided(QLabel* label) {
  label->setMinimumWidth(0);
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  return label;
}

// The small round badge with a person's initials.
class InitialsBadge : public QWidget {
 public:
  InitialsBadge() { setFixedSize(28, 28); }
  void setInitials(const QString& initials) {
    if (initials == initials_) return;
    initials_ = initials;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ColorScheme s = schemeOf(this);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(s.primaryContainer.value_or(s.primary.value_or(0xFFE8DEF8))));
    p.drawRoundedRect(rect(), 14, 14);
    QFont f = font();
    f.setPixelSize(crmPaintedPixels(9));
    f.setBold(true);
    p.setFont(f);
    p.setPen(QColor::fromRgba(s.onPrimaryContainer.value_or(s.onSurface.value_or(0xFF1C1B1F))));
    p.drawText(rect(), Qt::AlignCenter, initials_);
  }

 private:
  QString initials_;
};

// The ring of the card the keyboard is on, in the kit's current-row ink: a layer over the card
// (the card paints over its tile), taking no mouse events.
class TileRing : public QWidget {
 public:
  explicit TileRing(QWidget* tile, int radius) : QWidget(tile), radius_(radius) {
    setObjectName(QStringLiteral("crmTileRing"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintKivKeyboardRing(p, this, QRectF(rect()), radius_);
  }

 private:
  int radius_;
};

}  // namespace

CrmDealTile::CrmDealTile(const proto::CrmDealView& deal, CrmTileLook look, std::function<void()> onTap,
                         std::function<void()> onReschedule, std::function<void()> onDone, QWidget* parent)
    : QWidget(parent), form_(look.form), actions_(look.actions && look.form != CrmTileForm::board),
      onTap_(std::move(onTap)) {
  setObjectName(QStringLiteral("crmDealTile"));
  const CrmTextContext context = CrmTextContext::of(parent);
  const auto& strings = *context.strings;
  texts_ = crmTileTexts(deal, context, look.segmentName);

  auto* inner = new QWidget();
  auto* column = new QVBoxLayout(inner);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  CrmGlassCard::Options card{.alert = false, .radius = 22, .inset = QMargins(14, 14, 14, 14)};
  switch (look.form) {
    case CrmTileForm::board: {
      card.radius = 18;
      card.inset = QMargins(12, 12, 12, 12);
      // Named: the lists paint board cards at the places these take.
      column->addWidget(title_ = elided(crmText({}, kTileBody, QFont::DemiBold)));
      title_->setObjectName(QStringLiteral("crmTileTitle"));
      column->addWidget(company_ = elided(crmMutedText({})));
      company_->setObjectName(QStringLiteral("crmTileCompany"));
      column->addWidget(nextStep_ = elided(crmText({}, kTileBody)));
      nextStep_->setObjectName(QStringLiteral("crmTileNextStep"));
      auto* row = new QHBoxLayout();
      row->addWidget(time_ = elided(toned(crmText({}, 11.5), CrmTextRole::primary, "crmTileTime")), 1);
      row->addWidget(money_ = toned(crmText({}, 11.5, QFont::DemiBold), CrmTextRole::primary, "crmTileMoney"));
      column->addLayout(row);
      break;
    }
    case CrmTileForm::steps: {
      card.alert = texts_.overdue;
      auto* row = new QHBoxLayout();
      row->addWidget(company_ = elided(crmText({}, 15, QFont::DemiBold)), 1);
      row->addWidget(time_ = toned(crmText({}, 11.5, QFont::DemiBold), CrmTextRole::primary, "crmTileTime"));
      column->addLayout(row);
      column->addWidget(nextStep_ = elided(crmText({}, kTileBody)));
      column->addWidget(stageLine_ = elided(crmMutedText({})));
      column->addWidget(money_ = toned(crmText({}, 11.5), CrmTextRole::primary, "crmTileMoney"));
      break;
    }
    case CrmTileForm::list: {
      auto* row = new QHBoxLayout();
      row->addWidget(title_ = elided(crmText({}, 15, QFont::DemiBold)), 1);
      row->addWidget(money_ = toned(crmText({}, kTileBody, QFont::DemiBold), CrmTextRole::primary, "crmTileMoney"));
      column->addLayout(row);
      column->addWidget(company_ = elided(crmMutedText({})));
      column->addWidget(kivDivider(nullptr));
      auto* bottom = new QHBoxLayout();
      bottom->setSpacing(8);
      bottom->addWidget(nextStep_ = elided(crmText({}, kTileBody)), 1);
      bottom->addWidget(time_ = toned(crmText({}, 11.5), CrmTextRole::primary, "crmTileTime"));
      bottom->addWidget(badge_ = new InitialsBadge());
      column->addLayout(bottom);
      break;
    }
  }
  fill(look);
  if (actions_) {
    auto* actions = new QHBoxLayout();
    actions->setSpacing(8);
    actions->addStretch(1);
    auto* later = new CrmPill({strings.crmReschedule(), std::nullopt, std::nullopt}, std::move(onReschedule),
                              {.tone = CrmPillTone::glass});
    later->setObjectName(QStringLiteral("crm-tile-reschedule"));
    auto* done = new CrmPill({strings.crmDone(), std::nullopt, std::nullopt}, std::move(onDone),
                             {.tone = CrmPillTone::accent});
    done->setObjectName(QStringLiteral("crm-tile-done"));
    actions->addWidget(later);
    actions->addWidget(done);
    column->addLayout(actions);
  }
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 10);
  layout->addWidget(new CrmGlassCard(inner, card));
  setCursor(Qt::PointingHandCursor);
  if (onTap_) {
    setFocusPolicy(Qt::StrongFocus);
    ring_ = new TileRing(this, card.radius);
  }
}

void CrmDealTile::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The card, without the gap under it.
  if (ring_) ring_->setGeometry(rect().adjusted(0, 0, 0, -layout()->contentsMargins().bottom()));
}

void CrmDealTile::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  // A click shows where it landed by itself; the ring is for the keyboard.
  if (ring_ && event->reason() != Qt::MouseFocusReason) {
    ring_->setGeometry(rect().adjusted(0, 0, 0, -layout()->contentsMargins().bottom()));
    ring_->raise();
    ring_->show();
  }
}

void CrmDealTile::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  if (ring_) ring_->hide();
}

void CrmDealTile::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (onTap_ && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)) {
    onTap_();  // may rebuild the list around this tile: nothing of it is touched after
    return;
  }
  if (onTap_ && parentWidget() && (key == Qt::Key_Up || key == Qt::Key_Down)) {
    const auto tiles = parentWidget()->findChildren<CrmDealTile*>(Qt::FindDirectChildrenOnly);
    const qsizetype at = tiles.indexOf(this);
    for (qsizetype i = at + (key == Qt::Key_Down ? 1 : -1); at >= 0 && i >= 0 && i < tiles.size();
         i += key == Qt::Key_Down ? 1 : -1) {
      CrmDealTile* next = tiles[i];
      if (!next->isVisible() || next->focusPolicy() == Qt::NoFocus) continue;
      next->setFocus(Qt::OtherFocusReason);
      for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (auto* scroll = qobject_cast<QScrollArea*>(w)) {
          scroll->ensureWidgetVisible(next, 0, 0);
          break;
        }
      }
      return;
    }
  }
  QWidget::keyPressEvent(event);
}

void CrmDealTile::fill(const CrmTileLook& look) {
  const auto set = [](QLabel* label, const QString& text) {
    if (label && label->text() != text) label->setText(text);
  };
  set(title_, texts_.title);
  set(company_, form_ == CrmTileForm::steps ? texts_.companyName : texts_.companyLine);
  set(nextStep_, texts_.nextStep);
  set(time_, texts_.time);
  set(money_, texts_.money);
  if (stageLine_) set(stageLine_, look.stageName.value_or(QStringLiteral("—")) + QStringLiteral(" · ") + texts_.person);
  if (badge_) {
    static_cast<InitialsBadge*>(badge_)->setInitials(crmInitials(texts_.person));
    badge_->setToolTip(plainToolTip(texts_.person));
  }
  crmSetTextRole(time_, texts_.overdue ? CrmTextRole::alert : CrmTextRole::primary);
}

bool CrmDealTile::rebind(const proto::CrmDealView& deal, const CrmTileLook& look) {
  if (look.form != form_ || (look.actions && look.form != CrmTileForm::board) != actions_) return false;
  CrmTileTexts texts = crmTileTexts(deal, CrmTextContext::of(parentWidget()), look.segmentName);
  if (form_ == CrmTileForm::steps && texts.overdue != texts_.overdue) return false;
  texts_ = std::move(texts);
  fill(look);
  return true;
}

void CrmDealTile::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap_) onTap_();
  QWidget::mouseReleaseEvent(event);
}

// ---- lists

CrmDealListModel::CrmDealListModel(std::vector<proto::CrmDealView> deals, QObject* parent)
    : QAbstractListModel(parent), deals_(std::move(deals)) {}

int CrmDealListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(deals_.size());
}

QVariant CrmDealListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const auto& deal = deals_[std::size_t(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      return q(deal.title);
    case kDealIdRole:
      return QVariant::fromValue<qint64>(deal.id);
    case kDragKeyRole:
    case Qt::AccessibleTextRole:
      return QStringLiteral("crm-drag-%1").arg(deal.id);
    default:
      return {};
  }
}

std::optional<std::int64_t> crmDraggedDeal(const QMimeData* data) {
  if (!data || !data->hasFormat(QLatin1String(CrmDealListView::kMimeType))) return std::nullopt;
  bool ok = false;
  const qint64 id = data->data(QLatin1String(CrmDealListView::kMimeType)).toLongLong(&ok);
  if (!ok) return std::nullopt;
  return id;
}

namespace {

// Lays out a hidden tile and everything in it at its present size, as showing it would.
void layOutHidden(QWidget* widget) {
  if (widget->layout()) widget->layout()->activate();
  for (QObject* child : widget->children()) {
    if (child->isWidgetType()) layOutHidden(static_cast<QWidget*>(child));
  }
}

}  // namespace

// Paints each row; a row is as tall as a tile of its kind. Board cards are painted here from
// the row's kept texts, at the places a real tile of the same width gives them: building,
// filling and rendering a tile per row cost several times a plain list. The other forms, with
// their badge, divider and action pills, are rendered from a tile built for the row.
class CrmTileDelegate : public QStyledItemDelegate {
 public:
  explicit CrmTileDelegate(CrmDealListView* view) : QStyledItemDelegate(view), view_(view) {
    // The texts' colours follow the theme and the view's place.
    followTheme(view, [self = QPointer<CrmTileDelegate>(this)] {
      if (self) self->colours_.clear();
    });
    // The cards' fill, and the accent read on it, follow the glass being on or off.
    connect(&GlassEffects::instance(), &GlassEffects::enabledChanged, this, [this] { colours_.erase(kAccentKey); });
  }
  ~CrmTileDelegate() override { reset(); }

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
    const int width = std::max(200, view_->viewport()->width());
    return {width, sample(view_->lookOf(index.row()), index.row(), width).height};
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const CrmTileLook look = view_->lookOf(index.row());
    if (look.form == CrmTileForm::board) {
      paintCard(painter, option, index.row(), sample(look, index.row(), option.rect.width()));
      return;
    }
    CrmDealTile* tile = view_->tileFor(index.row());
    if (!tile) return;
    if (tile->size() != option.rect.size()) tile->resize(option.rect.size());
    if (tile->layout()) tile->layout()->activate();
    // Rendered on a pixmap of its own: rendering straight through the view's painter takes its
    // clip in the window's coordinates, so inside a grab or a window away from the corner the
    // tile came out cut or not at all.
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    QPixmap image(option.rect.size() * dpr);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    tile->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    painter->drawPixmap(option.rect.topLeft(), image);
  }

  void reset() {
    for (auto& [key, s] : samples_) delete s.tile.data();
    samples_.clear();
  }

 private:
  struct Line {
    QLabel* label = nullptr;
    QRect box;  // in the row
  };
  // A hidden tile of one kind laid out at one width: the height of its rows and, for the board
  // form, where the card and each text sit. Its labels give the fonts and the theme's colours.
  struct Sample {
    int width = -1;
    int height = 0;
    QPointer<CrmDealTile> tile;
    CrmGlassCard* card = nullptr;
    QRect cardBox;
    Line title, company, nextStep, time, money;
    int moneyGap = 0;  // between the time's box and the money's
  };

  const Sample& sample(const CrmTileLook& look, int row, int width) const {
    // Rows of one kind are equally tall: one sample per kind and width.
    Sample& s = samples_[int(look.form) * 2 + (look.actions ? 1 : 0)];
    if (s.width == width && s.tile) return s;
    // A new one per width: a hidden tile's inner layouts keep the size they first took.
    delete s.tile.data();
    elided_.clear();
    widths_.clear();
    s = Sample{};
    auto* tile = new CrmDealTile(view_->model_->deal(row), look, {}, {}, {}, view_->viewport());
    tile->hide();
    tile->ensurePolished();
    s.tile = tile;
    s.width = width;
    s.height = tile->hasHeightForWidth() ? tile->heightForWidth(width) : tile->sizeHint().height();
    if (look.form != CrmTileForm::board) return s;
    tile->resize(width, s.height);
    layOutHidden(tile);
    const auto boxOf = [tile](const QWidget* w) { return QRect(w->mapTo(tile, QPoint()), w->size()); };
    const auto line = [&](const char* name) {
      auto* label = tile->findChild<QLabel*>(QLatin1String(name));
      return Line{label, label ? boxOf(label) : QRect()};
    };
    s.card = tile->findChild<CrmGlassCard*>();
    if (s.card) s.cardBox = boxOf(s.card);
    s.title = line("crmTileTitle");
    s.company = line("crmTileCompany");
    s.nextStep = line("crmTileNextStep");
    s.time = line("crmTileTime");
    s.money = line("crmTileMoney");
    s.moneyGap = s.money.box.left() - s.time.box.right() - 1;
    return s;
  }

  void paintCard(QPainter* p, const QStyleOptionViewItem& option, int row, const Sample& s) const {
    if (!s.card || !s.title.label || !s.company.label || !s.nextStep.label || !s.time.label || !s.money.label) return;
    const CrmTileTexts& t = view_->textsOf(row);
    const QPoint at = option.rect.topLeft();
    const QRect box = s.cardBox.translated(at);
    const double radius = std::min(s.card->options().radius, box.height() / 2.0);
    if (GlassEffects::instance().enabled() && GlassBackground::behind(view_->viewport())) {
      GlassBackdrop::paintAt(*p, view_->viewport(), QRectF(box), radius, s.card->sigma());
    }
    const QPixmap& image = cardImage(*s.card, box.size(), radius, p->device() ? p->device()->devicePixelRatioF() : 1.0);
    // In bands: Qt hands a blend of 96 device lines or more to its thread pool, and waking the
    // pool for one card costs several times the blend.
    constexpr int kBand = 64;
    const qreal dpr = image.devicePixelRatio();
    for (int y = 0; y < image.height(); y += kBand) {
      const int h = std::min(kBand, image.height() - y);
      p->drawPixmap(QRectF(box.left(), box.top() + y / dpr, image.width() / dpr, h / dpr), image,
                    QRectF(0, y, image.width(), h));
    }
    const auto draw = [this, p, &s](const Line& line, const QRect& where, const QString& text, CrmTextRole role) {
      const QFont& font = line.label->font();
      p->setFont(font);
      p->setPen(role == CrmTextRole::primary ? accentOn(s) : colourOf(line.label, role));
      // Clipped to the label's box as the label is: a glyph that reaches left of its origin
      // (a "T") must not paint past it.
      p->save();
      p->setClipRect(where, Qt::IntersectClip);
      p->drawText(where, Qt::AlignLeft | Qt::AlignVCenter, elidedOf(line.label, font, text, where.width()));
      p->restore();
    };
    draw(s.title, s.title.box.translated(at), t.title, CrmTextRole::plain);
    draw(s.company, s.company.box.translated(at), t.companyLine, CrmTextRole::muted);
    draw(s.nextStep, s.nextStep.box.translated(at), t.nextStep, CrmTextRole::plain);
    // The money keeps its whole width at the row's end; the time takes what is left.
    const QRect moneyRow = s.money.box.translated(at);
    const int moneyWidth = std::min(widthOf(s.money.label, t.money), moneyRow.right() - s.time.box.left() - at.x());
    const QRect money(moneyRow.right() + 1 - moneyWidth, moneyRow.top(), moneyWidth, moneyRow.height());
    QRect time = s.time.box.translated(at);
    time.setRight(money.left() - s.moneyGap - 1);
    draw(s.time, time, t.time, t.overdue ? CrmTextRole::alert : CrmTextRole::primary);
    draw(s.money, money, t.money, CrmTextRole::primary);
    if ((option.state & QStyle::State_HasFocus) && view_->keyboardFocus_) {
      // The keyboard's place: a ring in the primary colour inside the card's edge.
      p->save();
      p->setRenderHint(QPainter::Antialiasing);
      p->setPen(QPen(crmTextColor(s.money.label, CrmTextRole::primary), 2));
      p->setBrush(Qt::NoBrush);
      p->drawRoundedRect(QRectF(box).adjusted(1.5, 1.5, -1.5, -1.5), std::max(0.0, radius - 1.5), std::max(0.0, radius - 1.5));
      p->restore();
    }
  }

  // The card's fill and edge, painted once per size and colours: a rounded, antialiased fill is
  // among the dearest things to paint.
  const QPixmap& cardImage(const CrmGlassCard& card, QSize size, double radius, qreal dpr) const {
    const QColor fill = card.fillColor();
    const QColor border = card.borderColor();
    const auto key = std::make_tuple(size.width(), size.height(), radius, dpr, fill.rgba(), border.rgba());
    if (cardKey_ != key || cardImage_.isNull()) {
      cardKey_ = key;
      cardImage_ = QPixmap(size * dpr);
      cardImage_.setDevicePixelRatio(dpr);
      cardImage_.fill(Qt::transparent);
      QPainter p(&cardImage_);
      p.setRenderHint(QPainter::Antialiasing);
      QPainterPath shape;
      shape.addRoundedRect(QRectF(QRect(QPoint(), size)).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
      p.fillPath(shape, fill);
      if (border.alpha() > 0) {
        p.setPen(QPen(border, 1));
        p.drawPath(shape);
      }
    }
    return cardImage_;
  }

  // Every line of a card sits in the same tile under the viewport: one colour per role, read
  // once (a role's colour asks the theme and the view's ancestors) until the theme or the
  // view's place changes.
  QColor colourOf(const QLabel* label, CrmTextRole role) const {
    auto it = colours_.find(int(role));
    if (it == colours_.end()) it = colours_.emplace(int(role), crmTextColor(label, role)).first;
    return it->second;
  }

  // The accent of every card. A card's fill lets a little of the blurred wallpaper through, so
  // its backdrop differs from card to card; an ink taken per card over what lies under it
  // coloured the same amount differently on each. One ink is taken for all of them instead: the
  // one that reads on the card's fill over the page and over the brightest of the whole
  // wallpaper, which no card's backdrop is lighter than, wherever the card lies.
  QColor accentOn(const Sample& s) const {
    auto it = colours_.find(kAccentKey);
    if (it == colours_.end()) {
      const QWidget* viewport = view_->viewport();
      const QWidget* window = viewport->window();
      const QRect everywhere(viewport->mapFrom(window, QPoint(0, 0)), window->size());
      it = colours_
               .emplace(kAccentKey, paintedRowInk(colourOf(s.money.label, CrmTextRole::primary), viewport, everywhere,
                                                  0.0, s.card->fillColor()))
               .first;
    }
    return it->second;
  }
  static constexpr int kAccentKey = -1;

  // A line's text as its box shows it. Most lines repeat from card to card (the same next
  // step, time or amount), and cutting one measures the whole text: each is cut once per
  // line and width.
  const QString& elidedOf(const QLabel* label, const QFont& font, const QString& text, int width) const {
    const LineText key{label, std::max(0, width), text};
    auto it = elided_.find(key);
    if (it != elided_.end()) return *it;
    if (elided_.size() > 2048) elided_.clear();
    return *elided_.insert(key, QFontMetrics(font).elidedText(text, Qt::ElideRight, key.width));
  }

  // The whole width of a line's text in its label's font, measured once per line and text
  // (a card repainted while scrolling back does not lay it out again).
  int widthOf(const QLabel* label, const QString& text) const {
    const LineText key{label, -1, text};
    auto it = widths_.find(key);
    if (it != widths_.end()) return *it;
    if (widths_.size() > 2048) widths_.clear();
    return *widths_.insert(
        key, QFontMetrics(label->font()).boundingRect(QRect(0, 0, 2000, 2000), Qt::AlignLeft | Qt::AlignVCenter, text).width());
  }

  // A text of one line of the sample tile, at one width.
  struct LineText {
    const QLabel* label;
    int width;
    QString text;
    bool operator==(const LineText&) const = default;
  };
  friend size_t qHash(const LineText& key, size_t seed = 0) { return qHashMulti(seed, key.label, key.width, key.text); }

  CrmDealListView* view_;
  mutable std::map<int, QColor> colours_;
  mutable QHash<LineText, QString> elided_;
  mutable QHash<LineText, int> widths_;
  mutable std::map<int, Sample> samples_;
  mutable std::tuple<int, int, double, qreal, QRgb, QRgb> cardKey_{};
  mutable QPixmap cardImage_;
};

namespace {

std::function<void(QDrag*)>& dragRunner() {
  static std::function<void(QDrag*)> runner;
  return runner;
}

async::Scheduler*& holdScheduler() {
  static async::Scheduler* scheduler = nullptr;
  return scheduler;
}

// A finger: the mouse event made from a touch screen's touch. Events from a stylus or a touch
// pad are made the same way, and they are no finger: they drag on moving, as a mouse does.
bool fromTouch(const QMouseEvent* event) {
  const QInputDevice* device = event->device();
  return device && device->type() == QInputDevice::DeviceType::TouchScreen;
}

// The one deal drag of the program and the boards that show its zones.
struct CrmDealDragState {
  std::optional<std::int64_t> deal;
  std::vector<QPointer<CrmKanban>> boards;
};

CrmDealDragState& crmDealDrag() {
  static CrmDealDragState state;
  return state;
}

}  // namespace

void CrmDealListView::setDragRunnerForTesting(std::function<void(QDrag*)> runner) {
  dragRunner() = std::move(runner);
}

std::optional<std::int64_t> CrmDealListView::runningDrag() { return crmDealDrag().deal; }

void CrmDealListView::setHoldSchedulerForTesting(async::Scheduler* scheduler) { holdScheduler() = scheduler; }

CrmDealListView::CrmDealListView(std::vector<proto::CrmDealView> deals, CrmTileActions actions, QWidget* parent)
    : QListView(parent),
      actions_(std::move(actions)),
      touchHold_(holdScheduler() ? *holdScheduler() : async::Scheduler::real(), [this] { touchHeld(); }) {
  setObjectName(QStringLiteral("crmDealList"));
  model_ = new CrmDealListModel(std::move(deals), this);
  setModel(model_);
  showKivCurrentRow(this);
  setItemDelegate(new CrmTileDelegate(this));
  setFrameShape(QFrame::NoFrame);
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Always scrollable, so the list can be pulled even when short.
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setMouseTracking(false);
  setAttribute(Qt::WA_TranslucentBackground);
  viewport()->setAutoFillBackground(false);
  // The pointer over a card shows that it opens; hover events tell where it is.
  viewport()->setAttribute(Qt::WA_Hover);
  setDragEnabled(false);
  setAcceptDrops(false);
  viewport()->setAcceptDrops(false);
}

void CrmDealListView::enableDrag(std::function<void()> started, std::function<void()> ended) {
  dragStartedHook_ = std::move(started);
  dragEndedHook_ = std::move(ended);
}

CrmTileLook CrmDealListView::lookOf(int row) const {
  return actions_.look ? actions_.look(model_->deal(row)) : CrmTileLook{};
}

const CrmTileTexts& CrmDealListView::textsOf(int row) {
  if (texts_.size() != std::size_t(model_->rowCount())) texts_.resize(std::size_t(model_->rowCount()));
  auto& kept = texts_[std::size_t(row)];
  if (!kept) {
    if (!textContext_) textContext_ = CrmTextContext::of(viewport());
    kept = std::make_unique<CrmTileTexts>(crmTileTexts(model_->deal(row), *textContext_, lookOf(row).segmentName));
  }
  return *kept;
}

CrmDealTile* CrmDealListView::tileFor(int row) {
  if (row < 0 || row >= model_->rowCount()) return nullptr;
  if (auto it = tiles_.find(row); it != tiles_.end()) return static_cast<CrmDealTile*>(it->second);
  const auto& deal = model_->deal(row);
  const CrmTileLook look = lookOf(row);
  // A tile whose row went out of view shows this one: building a tile costs far more than
  // putting other texts into it.
  const QRect shown = viewport()->rect();
  for (auto it = tiles_.begin(); it != tiles_.end(); ++it) {
    if (visualRect(model_->index(it->first)).intersects(shown)) continue;
    auto* reused = static_cast<CrmDealTile*>(it->second);
    if (!reused->rebind(deal, look)) continue;
    tiles_.erase(it);
    tiles_[row] = reused;
    return reused;
  }
  // Only rows in view are kept; a scroll far away starts afresh.
  if (tiles_.size() > 96) {
    for (auto& [r, w] : tiles_) delete w;
    tiles_.clear();
  }
  auto* tile = new CrmDealTile(deal, look, {}, {}, {}, viewport());
  tile->hide();
  tile->ensurePolished();
  tiles_[row] = tile;
  return tile;
}

void CrmDealListView::resizeEvent(QResizeEvent* event) {
  static_cast<CrmTileDelegate*>(itemDelegate())->reset();
  QListView::resizeEvent(event);
  scheduleDelayedItemsLayout();
}

bool CrmDealListView::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverMove) {
    const bool onCard = indexAt(static_cast<QHoverEvent*>(event)->position().toPoint()).isValid();
    if (onCard != viewport()->testAttribute(Qt::WA_SetCursor)) {
      if (onCard) {
        viewport()->setCursor(Qt::PointingHandCursor);
      } else {
        viewport()->unsetCursor();
      }
    }
  }
  return QListView::viewportEvent(event);
}

void CrmDealListView::focusInEvent(QFocusEvent* event) {
  keyboardFocus_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
  QListView::focusInEvent(event);
}

void CrmDealListView::keyPressEvent(QKeyEvent* event) {
  if (!keyboardFocus_) {
    keyboardFocus_ = true;
    viewport()->update();
  }
  const QModelIndex current = currentIndex();
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && current.isValid() && actions_.open) {
    actions_.open(model_->deal(current.row()));
    event->accept();
    return;
  }
  QListView::keyPressEvent(event);
}

void CrmDealListView::mousePressEvent(QMouseEvent* event) {
  keyboardFocus_ = false;
  pressedRow_.reset();
  touchHold_.stop();
  touchPress_ = false;
  touchScrolling_ = false;
  if (event->button() == Qt::LeftButton) {
    const QModelIndex index = indexAt(event->position().toPoint());
    if (index.isValid()) pressedRow_ = index.row();
    pressPos_ = event->position().toPoint();
    pressGlobal_ = event->globalPosition().toPoint();
    if (fromTouch(event)) {
      touchPress_ = true;
      touchScrollBar_ = nullptr;
      if (pressedRow_ && dragStartedHook_) touchHold_.start(kTouchHold);
    }
  }
  QListView::mousePressEvent(event);
}

QScrollBar* CrmDealListView::sidewaysScrollBar() const {
  for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
    auto* area = qobject_cast<QAbstractScrollArea*>(w);
    if (area && area->horizontalScrollBar()->maximum() > area->horizontalScrollBar()->minimum())
      return area->horizontalScrollBar();
  }
  return nullptr;
}

void CrmDealListView::touchHeld() {
  if (!pressedRow_ || !touchPress_ || touchScrolling_ || dragging_ || runningDrag()) return;
  // A hold is no tap: the release after it opens nothing.
  const int row = *pressedRow_;
  pressedRow_.reset();
  if (dragStartedHook_) startDealDrag(row, pressPos_ - visualRect(model_->index(row)).topLeft());
}

void CrmDealListView::mouseMoveEvent(QMouseEvent* event) {
  if (touchPress_ && (event->buttons() & Qt::LeftButton)) {
    // A finger that moves before the hold scrolls; it never starts a drag by moving. Along the
    // list it scrolls the list; across it, the enclosing view (the board's row of columns).
    // On the screen, not in the list: the list moves with a sideways scroll.
    const QPoint moved = event->globalPosition().toPoint() - pressGlobal_;
    if (!touchScrolling_ && moved.manhattanLength() > kTouchSlop) {
      touchHold_.stop();
      touchScrolling_ = true;
      pressedRow_.reset();
      touchScrollBar_ = std::abs(moved.x()) > std::abs(moved.y()) ? sidewaysScrollBar() : verticalScrollBar();
      touchScrollStart_ = touchScrollBar_ ? touchScrollBar_->value() : 0;
    }
    if (touchScrolling_ && touchScrollBar_) {
      const int along = touchScrollBar_->orientation() == Qt::Horizontal ? moved.x() : moved.y();
      touchScrollBar_->setValue(touchScrollStart_ - along);
    }
    return;
  }
  if (pressedRow_ && (event->buttons() & Qt::LeftButton) && !dragging_ && !runningDrag()) {
    const QPoint moved = event->position().toPoint() - pressPos_;
    if (moved.manhattanLength() >= QGuiApplication::styleHints()->startDragDistance()) {
      // A press that travelled is no tap; with the right to move it becomes a drag.
      const int row = *pressedRow_;
      pressedRow_.reset();
      if (dragStartedHook_) startDealDrag(row, pressPos_ - visualRect(model_->index(row)).topLeft());
      return;
    }
  }
  if (pressedRow_) return;  // a press on a tile selects nothing
  QListView::mouseMoveEvent(event);
}

void CrmDealListView::mouseReleaseEvent(QMouseEvent* event) {
  const std::optional<int> row = pressedRow_;
  pressedRow_.reset();
  touchHold_.stop();
  touchPress_ = false;
  touchScrolling_ = false;
  QListView::mouseReleaseEvent(event);
  if (!row || event->button() != Qt::LeftButton) return;
  const QPoint pos = event->position().toPoint();
  const QModelIndex index = indexAt(pos);
  if (!index.isValid() || index.row() != *row) return;
  const auto deal = model_->deal(*row);
  // The actions answer for themselves; the rest of the card opens the deal.
  CrmDealTile* tile = lookOf(*row).actions ? tileFor(*row) : nullptr;
  const QPoint local = pos - visualRect(index).topLeft();
  for (QWidget* hit = tile ? tile->childAt(local) : nullptr; hit && hit != tile; hit = hit->parentWidget()) {
    if (auto* pill = qobject_cast<CrmPill*>(hit)) {
      if (pill->objectName() == QLatin1String("crm-tile-reschedule") && actions_.reschedule) actions_.reschedule(deal);
      if (pill->objectName() == QLatin1String("crm-tile-done") && actions_.done) actions_.done(deal);
      return;
    }
  }
  if (local.y() < visualRect(index).height() - 10 && actions_.open) actions_.open(deal);
}

void CrmDealListView::startDealDrag(int row, QPoint grabbedInTile) {
  const auto deal = model_->deal(row);
  auto* mime = new QMimeData();
  mime->setData(QLatin1String(kMimeType), QByteArray::number(qint64(deal.id)));
  // The window holds the drag, not this list: a deal list arriving mid-drag rebuilds the board
  // and deletes this list, while the drag and its data must live on.
  auto* drag = new QDrag(window());
  drag->setMimeData(mime);
  // A card of the title, 256 wide, held where the card was grabbed.
  QFont font = this->font();
  font.setWeight(QFont::DemiBold);
  const QFontMetrics metrics(font);
  const int height = metrics.height() + 24;
  const qreal dpr = devicePixelRatioF();
  QPixmap image(QSize(256, height) * dpr);
  image.setDevicePixelRatio(dpr);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const CrmPalette palette = crmPalette(schemeOf(this));
    QPainterPath path;
    path.addRoundedRect(QRectF(0.5, 0.5, 255, height - 1), 18, 18);
    p.fillPath(path, palette.paper);
    p.setPen(palette.ink);
    p.setFont(font);
    p.drawText(QRect(12, 0, 232, height), Qt::AlignVCenter | Qt::AlignLeft,
               metrics.elidedText(q(deal.title), Qt::ElideRight, 232));
  }
  drag->setPixmap(image);
  drag->setHotSpot(QPoint(std::clamp(grabbedInTile.x(), 0, 255), std::clamp(grabbedInTile.y(), 0, height - 1)));
  dragging_ = true;
  crmDealDrag().deal = deal.id;
  if (dragStartedHook_) dragStartedHook_();
  Q_EMIT dragStarted(deal.id);
  // The drag's own loop runs from the event loop, not inside this list's mouse handling, so no
  // frame of a list that a rebuild deletes mid-drag is left on the stack.
  QMetaObject::invokeMethod(
      qApp, [drag = QPointer<QDrag>(drag), self = QPointer<CrmDealListView>(this), ended = dragEndedHook_] {
        runDealDrag(drag, self, ended);
      },
      Qt::QueuedConnection);
}

void CrmDealListView::runDealDrag(QPointer<QDrag> drag, QPointer<CrmDealListView> self, std::function<void()> ended) {
  if (drag) {
    if (dragRunner()) {
      dragRunner()(drag);
      if (drag) drag->deleteLater();
    } else {
      drag->exec(Qt::MoveAction);  // the drag manager deletes it afterwards
    }
  }
  crmDealDrag().deal.reset();
  if (self) self->dragging_ = false;
  if (ended) ended();
  // Boards built while it ran took up its zones; they end with it too.
  const auto boards = crmDealDrag().boards;
  for (const auto& board : boards) {
    if (board) board->setDragging(false);
  }
}

// ---- board

int crmBoardColumnWidth(int availableWidth, int stageCount) {
  return std::max(220, (availableWidth - 32) / std::max(1, stageCount));
}

namespace {

// A stage's place to drop a deal: a column or, while dragging, a closing stage's zone.
class StageDropTarget : public QWidget {
 public:
  StageDropTarget(CrmKanban* board, CrmStageInfo stage, bool zone)
      : board_(board), stage_(std::move(stage)), zone_(zone) {
    setAcceptDrops(true);
    setObjectName(QStringLiteral("%1%2").arg(zone ? QStringLiteral("crm-drop-") : QStringLiteral("crm-stage-")).arg(stage_.id));
    if (zone_) {
      setFixedSize(220, 72);
      setAccessibleName(stage_.name);
    }
  }
  bool highlighted() const { return hovered_; }

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override {
    const auto id = crmDraggedDeal(event->mimeData());
    if (board_ && id && board_->accepts(*id, stage_.id)) {
      event->acceptProposedAction();
      setHovered(true);
    } else {
      event->ignore();
    }
  }
  void dragMoveEvent(QDragMoveEvent* event) override {
    const auto id = crmDraggedDeal(event->mimeData());
    if (board_ && id && board_->accepts(*id, stage_.id)) {
      event->acceptProposedAction();
    } else {
      event->ignore();
    }
  }
  void dragLeaveEvent(QDragLeaveEvent*) override { setHovered(false); }
  void dropEvent(QDropEvent* event) override {
    setHovered(false);
    const auto id = crmDraggedDeal(event->mimeData());
    if (!board_ || !id || !board_->accepts(*id, stage_.id)) {
      event->ignore();
      return;
    }
    event->acceptProposedAction();
    board_->drop(*id, stage_);
  }
  void paintEvent(QPaintEvent*) override {
    if (!zone_) return;  // a column keeps its look while a deal hovers
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ColorScheme s = schemeOf(this);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 18, 18);
    const QColor fill = hovered_ ? QColor::fromRgba(s.primaryContainer.value_or(s.primary.value_or(0xFFE8DEF8)))
                                 : QColor::fromRgba(s.surfaceContainer.value_or(0xFFF3EDF7));
    p.fillPath(path, fill);
    p.setPen(QPen(QColor::fromRgba(s.outline.value_or(0xFF79747E)), 1));
    p.drawPath(path);
    p.setPen(QColor::fromRgba(hovered_ ? s.onPrimaryContainer.value_or(s.onSurface.value_or(0xFF1C1B1F))
                                       : s.onSurface.value_or(0xFF1C1B1F)));
    p.drawText(rect(), Qt::AlignCenter, fontMetrics().elidedText(stage_.name, Qt::ElideRight, width() - 16));
  }

 private:
  void setHovered(bool on) {
    hovered_ = on;
    update();
  }
  QPointer<CrmKanban> board_;
  CrmStageInfo stage_;
  bool zone_;
  bool hovered_ = false;
};

// Sideways scrolling for the wheel and Shift+wheel, the columns' own lists scrolling first.
class BoardScroll : public QScrollArea {
 protected:
  void wheelEvent(QWheelEvent* event) override {
    const QPoint delta = event->angleDelta();
    const int step = delta.x() != 0 ? delta.x() : delta.y();
    horizontalScrollBar()->setValue(horizontalScrollBar()->value() - step);
    event->accept();
  }
};

}  // namespace

CrmKanban::CrmKanban(CrmBoardInputs inputs, QWidget* parent) : QWidget(parent), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("crmKanban"));
  auto& boards = crmDealDrag().boards;
  std::erase_if(boards, [](const QPointer<CrmKanban>& b) { return !b; });
  boards.emplace_back(this);
  build();
  // The page builds the board before placing it, so its first texts are in the fallback
  // language; the hint and the totals follow the language and number format it is placed in.
  UiContext::follow(this, [this] { retext(); });
}

QString CrmKanban::totalsText(std::int64_t stageId, const QLocale& locale) const {
  return inputs_.tally ? crmTotalsTextOf(inputs_.tally->stageTotals(inputs_.pipelineId, stageId), locale)
                       : crmTotalsText(crmDealsInStage(inputs_.deals, stageId), locale);
}

void CrmKanban::retext() {
  const CrmTextContext context = CrmTextContext::of(this);
  if (auto* hint = findChild<QLabel*>(QStringLiteral("crmBoardHint"))) hint->setText(context.strings->crmBoardHint());
  for (const auto& stage : inputs_.stages) {
    auto* column = row_ ? row_->findChild<QWidget*>(QStringLiteral("crm-stage-%1").arg(stage.id)) : nullptr;
    if (auto* totals = column ? column->findChild<QLabel*>(QStringLiteral("crmColumnTotals")) : nullptr)
      totals->setText(totalsText(stage.id, context.locale));
  }
}

CrmKanban::~CrmKanban() {
  std::erase_if(crmDealDrag().boards, [this](const QPointer<CrmKanban>& b) { return !b || b.data() == this; });
}

void CrmKanban::setInputs(CrmBoardInputs inputs) {
  inputs_ = std::move(inputs);
  dragging_ = false;
  build();
}

void CrmKanban::joinRunningDrag() {
  const auto running = CrmDealListView::runningDrag();
  if (!running || !inputs_.canWrite) return;
  for (const auto& deal : inputs_.deals) {
    if (deal.id == *running) dragging_ = true;
  }
}

bool CrmKanban::accepts(std::int64_t dealId, std::int64_t stageId) const {
  if (!inputs_.canWrite) return false;
  for (const auto& deal : inputs_.deals) {
    if (deal.id == dealId) return deal.stageId != stageId;
  }
  return false;
}

void CrmKanban::drop(std::int64_t dealId, const CrmStageInfo& stage) {
  if (!accepts(dealId, stage.id)) return;
  for (const auto& deal : inputs_.deals) {
    if (deal.id == dealId) {
      const auto found = deal;
      if (inputs_.onMove) inputs_.onMove(found, stage);
      return;
    }
  }
}

void CrmKanban::setDragging(bool dragging) {
  if (dragging_ == dragging) return;
  dragging_ = dragging;
  if (zones_) zones_->setVisible(dragging_);
}

int CrmKanban::columnWidth() const { return crmBoardColumnWidth(width(), int(inputs_.stages.size())); }

void CrmKanban::build() {
  delete layout();
  scroll_ = nullptr;
  row_ = nullptr;
  const QObjectList old = children();
  for (QObject* child : old) {
    if (child->isWidgetType()) delete child;
  }
  columns_.clear();
  joinRunningDrag();
  const auto strings = KivL10n::ofOrEnglish(this);
  const CrmTextContext context = CrmTextContext::of(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  scroll_ = new BoardScroll();
  scroll_->setObjectName(QStringLiteral("crmBoardScroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(false);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setAttribute(Qt::WA_TranslucentBackground);
  scroll_->viewport()->setAutoFillBackground(false);
  // The columns take the height the scrolling area really has: it settles after the board's
  // own resize (first show, the sideways scroll bar coming and going).
  scroll_->viewport()->installEventFilter(this);
  row_ = new QWidget();
  const bool canDrag = inputs_.canWrite;
  QPointer<CrmKanban> self(this);
  for (const auto& stage : inputs_.stages) {
    auto* target = new StageDropTarget(this, stage, false);
    target->setParent(row_);
    auto deals = crmDealsInStage(inputs_.deals, stage.id);
    auto* panelContent = new QWidget();
    auto* inner = new QVBoxLayout(panelContent);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(8);
    // The name has a line of its own, cut only when longer than the whole column; the totals
    // (several currencies may make a long line) wrap below it.
    auto* head = new QVBoxLayout();
    head->setSpacing(2);
    auto* name = new ElidedLabel(stage.name + QStringLiteral(" · ") + QString::number(deals.size()), nullptr);
    name->setObjectName(QStringLiteral("crmColumnName"));
    QFont nameFont = name->font();
    nameFont.setPixelSize(crmPixels(15));
    nameFont.setWeight(QFont::DemiBold);
    name->setFont(nameFont);
    crmSetTextRole(name, CrmTextRole::plain);
    head->addWidget(name);
    auto* totals = toned(crmText(totalsText(stage.id, context.locale), 11.5), CrmTextRole::primary);
    totals->setObjectName(QStringLiteral("crmColumnTotals"));
    totals->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    totals->setWordWrap(true);
    head->addWidget(totals);
    inner->addLayout(head);
    CrmTileActions tiles = inputs_.tiles;
    if (!tiles.look) tiles.look = [](const proto::CrmDealView&) { return CrmTileLook{.form = CrmTileForm::board}; };
    if (!tiles.open) tiles.open = inputs_.onOpen;
    auto* list = new CrmDealListView(std::move(deals), tiles);
    if (canDrag) {
      list->enableDrag([self] { if (self) self->setDragging(true); },
                       [self] { if (self) self->setDragging(false); });
    }
    inner->addWidget(list, 1);
    auto* targetLayout = new QVBoxLayout(target);
    targetLayout->setContentsMargins(0, 0, 0, 0);
    auto* panel = new CrmPanel(panelContent, false);
    targetLayout->addWidget(panel);
    columns_.push_back(target);
  }
  placeScrollPage(scroll_, row_);
  column->addWidget(scroll_, 1);
  auto* hint = crmMutedText(strings->crmBoardHint(), 11);
  hint->setObjectName(QStringLiteral("crmBoardHint"));
  hint->setWordWrap(true);
  hint->setContentsMargins(16, 4, 16, 4);
  column->addWidget(hint);
  zones_ = new QScrollArea();
  zones_->setObjectName(QStringLiteral("crmDropZones"));
  auto* zonesScroll = static_cast<QScrollArea*>(zones_);
  zonesScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  zonesScroll->setAttribute(Qt::WA_TranslucentBackground);
  auto* zoneRow = new QWidget();
  auto* zoneLayout = new QHBoxLayout(zoneRow);
  zoneLayout->setContentsMargins(8, 8, 8, 8);
  zoneLayout->setSpacing(16);
  for (const auto& stage : inputs_.closingStages) zoneLayout->addWidget(new StageDropTarget(this, stage, true));
  zoneLayout->addStretch(1);
  placeScrollPage(zonesScroll, zoneRow);
  zonesScroll->setWidgetResizable(true);
  zonesScroll->setFixedHeight(72 + 16 + 4);
  zones_->setVisible(dragging_);
  column->addWidget(zones_);
  layoutColumns();
}

void CrmKanban::layoutColumns() {
  if (!row_) return;
  const int w = columnWidth();
  const int h = std::max(120, scroll_->viewport()->height() - 32);
  int x = 16;
  for (QWidget* c : columns_) {
    c->setGeometry(x, 16, w, h);
    x += w + 12;
  }
  row_->resize(std::max(x - 12 + 16, 0), h + 32);
}

void CrmKanban::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (layout()) layout()->activate();
  layoutColumns();
}

bool CrmKanban::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize && scroll_ && watched == scroll_->viewport()) layoutColumns();
  return QWidget::eventFilter(watched, event);
}

// ---- the ready body

namespace {

QCoro::Task<> reloadModel(QPointer<CrmScreenModel> model) {
  if (!model) co_return;
  auto reloading = model->reload();
  co_await reloading;
}

// One row of a stage strip: the name over its count and totals.
class StageChip : public QAbstractButton {
 public:
  StageChip(QString name, QString line, bool selected, std::function<void()> onTap)
      : name_(std::move(name)), line_(std::move(line)), selected_(selected) {
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(name_);
    connect(this, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] { onTap(); });
  }
  QSize sizeHint() const override {
    QFont small = font();
    small.setPixelSize(crmPaintedPixels(10.5));
    const int w = std::max(fontMetrics().horizontalAdvance(name_), QFontMetrics(small).horizontalAdvance(line_));
    return {w + 32, 52};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const CrmPillColors c =
        crmPillColors(schemeOf(this), selected_ ? CrmPillTone::white : CrmPillTone::glass, false);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 18, 18);
    p.fillPath(path, c.background);
    if (c.border.alpha() > 0) {
      p.setPen(QPen(c.border, 1));
      p.drawPath(path);
    }
    QFont f = font();
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    p.setPen(c.foreground);
    p.drawText(QRect(16, 6, width() - 32, 22), Qt::AlignLeft | Qt::AlignVCenter, name_);
    QFont small = font();
    small.setPixelSize(crmPaintedPixels(10.5));
    p.setFont(small);
    p.drawText(QRect(16, 26, width() - 32, 20), Qt::AlignLeft | Qt::AlignVCenter, line_);
  }

 private:
  QString name_, line_;
  bool selected_;
};

QScrollArea* sidewaysRow(QWidget* content) {
  // The kit's sideways row: arrows where more lies and no control cut at rest, where a scroll
  // bar under the pills left the last one cut behind the row's end.
  auto* scroll = new KivSideScroll(QStringLiteral("crmRowMore"), 0);
  scroll->setRow(content);
  scroll->setFixedHeight(content->sizeHint().height() + 4);
  scroll->setAttribute(Qt::WA_TranslucentBackground);
  return scroll;
}

// The wide head: the title block (4 parts of 12) and the toolbar (8 parts) share one row while
// the whole toolbar fits in its part; otherwise the toolbar wraps under the title and takes the
// whole width, and where even that is too narrow (a large text, a long language) the filters
// take a row of their own under the view switch: every choice of view shows instead of
// scrolling out of sight behind the row's arrows.
class CrmWideHead : public QWidget {
 public:
  // `tools` is the toolbar's sideways row of controls, `views` and `filters` the controls in it
  // (the filters after the views), `newDeal` the control at the toolbar's end.
  CrmWideHead(QWidget* header, QWidget* toolbar, QWidget* tools, std::vector<QWidget*> views,
              std::vector<QWidget*> filters, QWidget* newDeal)
      : header_(header), toolbar_(toolbar), tools_(tools), views_(std::move(views)), filters_(std::move(filters)),
        newDeal_(newDeal) {
    setObjectName(QStringLiteral("crmWideHead"));
    grid_ = new QGridLayout(this);
    grid_->setContentsMargins(0, 0, 20, 0);
    grid_->setHorizontalSpacing(0);
    grid_->setVerticalSpacing(6);
    grid_->setColumnStretch(0, 4);
    grid_->setColumnStretch(1, 8);
    // The filters' own row, sized with them in it; they start in the toolbar.
    filterRow_ = new QWidget();
    filterRow_->setObjectName(QStringLiteral("crmFilterRow"));
    auto* row = new QHBoxLayout(filterRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    for (QWidget* filter : filters_) {
      tools_->layout()->removeWidget(filter);
      row->addWidget(filter);
    }
    row->addStretch(1);
    filterScroll_ = sidewaysRow(filterRow_);
    filterScroll_->setParent(this);
    filterScroll_->hide();
    arrange(Arrangement::beside);
    // A control's width changes without the head's (a larger text, a new count): the rows whose
    // layout then asks again are watched.
    for (QWidget* watched : {tools_, filterRow_, toolbar_}) watched->installEventFilter(this);
  }
  bool wrapped() const { return arrangement_ != Arrangement::beside; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    rearrange();
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) rearrange();
    return QWidget::eventFilter(watched, event);
  }

 private:
  enum class Arrangement { beside, under, twoRows };
  static constexpr int kGap = 8;  // between the toolbar's controls

  void rearrange() {
    const int inner = width() - grid_->contentsMargins().left() - grid_->contentsMargins().right();
    const int wanted = widthOf(views_) + (views_.empty() || filters_.empty() ? 0 : kGap) + widthOf(filters_) +
                       (newDeal_ ? newDeal_->sizeHint().width() + kGap : 0);
    const Arrangement next = wanted <= inner * 8 / 12 ? Arrangement::beside
                             : wanted <= inner        ? Arrangement::under
                                                      : Arrangement::twoRows;
    if (next != arrangement_) arrange(next);
  }

  static int widthOf(const std::vector<QWidget*>& controls) {
    int width = 0;
    for (QWidget* control : controls) width += control->sizeHint().width();
    return controls.empty() ? 0 : width + kGap * int(controls.size() - 1);
  }

  void arrange(Arrangement arrangement) {
    // The filters move between the toolbar's row, before its closing stretch, and their own.
    auto* toolRow = static_cast<QBoxLayout*>(tools_->layout());
    auto* filterRow = static_cast<QBoxLayout*>(filterRow_->layout());
    const bool ownRow = arrangement == Arrangement::twoRows;
    for (QWidget* filter : filters_) {
      toolRow->removeWidget(filter);
      filterRow->removeWidget(filter);
    }
    for (std::size_t i = 0; i < filters_.size(); ++i) {
      if (ownRow) {
        filterRow->insertWidget(int(i), filters_[i]);
      } else {
        toolRow->insertWidget(toolRow->count() - 1, filters_[i]);
      }
      filters_[i]->show();
    }
    arrangement_ = arrangement;
    grid_->removeWidget(header_);
    grid_->removeWidget(toolbar_);
    grid_->removeWidget(filterScroll_);
    if (arrangement == Arrangement::beside) {
      grid_->addWidget(header_, 0, 0);
      grid_->addWidget(toolbar_, 0, 1, Qt::AlignVCenter);
    } else {
      grid_->addWidget(header_, 0, 0, 1, 2);
      grid_->addWidget(toolbar_, 1, 0, 1, 2, Qt::AlignVCenter);
      if (ownRow) grid_->addWidget(filterScroll_, 2, 0, 1, 2, Qt::AlignVCenter);
    }
    filterScroll_->setVisible(ownRow);
    // Moving the filters also moved them in the Tab order: it goes through the views, the filters
    // and then the new deal, as they read.
    QWidget* previous = nullptr;
    if (!views_.empty()) {
      // A compound control (the view switch) is left from its last part.
      previous = views_.back();
      for (QWidget* next = previous->nextInFocusChain(); next && views_.back()->isAncestorOf(next);
           next = next->nextInFocusChain()) {
        previous = next;
      }
    }
    for (QWidget* next : filters_) {
      if (previous) QWidget::setTabOrder(previous, next);
      previous = next;
    }
    if (previous && newDeal_) QWidget::setTabOrder(previous, newDeal_);
  }
  QWidget* header_;
  QWidget* toolbar_;
  QWidget* tools_;
  std::vector<QWidget*> views_;
  std::vector<QWidget*> filters_;
  QWidget* newDeal_;
  QWidget* filterRow_ = nullptr;
  QScrollArea* filterScroll_ = nullptr;
  QGridLayout* grid_;
  Arrangement arrangement_ = Arrangement::under;
};

QWidget* nothingYet(const KivL10n& strings) {
  auto* empty = crmText(strings.crmNothingYet());
  empty->setObjectName(QStringLiteral("crmNothingYet"));
  empty->setAlignment(Qt::AlignCenter);
  return empty;
}

// The tiles of the screen's lists: names from the space and pipelines, actions per the right.
CrmTileActions tileActions(CrmScreen& screen, bool steps) {
  QPointer<CrmScreen> page(&screen);
  CrmTileActions a;
  a.look = [page, steps](const proto::CrmDealView& deal) {
    CrmTileLook look;
    look.form = steps ? CrmTileForm::steps : CrmTileForm::list;
    if (!page) return look;
    CrmScreenModel& m = page->model();
    if (m.space()) {
      for (const auto& s : m.space()->segments) {
        if (s.id == deal.segmentId) {
          look.segmentName = s.name;
          break;
        }
      }
    }
    if (const auto* ready = m.controller() ? std::get_if<CrmReady>(&m.controller()->state()) : nullptr) {
      for (const auto& p : ready->pipelines) {
        for (const auto& st : p.stages) {
          if (!look.stageName && st.id == deal.stageId) look.stageName = st.name;
        }
      }
    }
    look.actions = steps && m.space() && m.space()->canWriteSegment(deal.segmentId);
    return look;
  };
  a.open = [page](const proto::CrmDealView& deal) {
    if (page) async::detach(page->model().detail(deal.id));
  };
  a.reschedule = [page](const proto::CrmDealView& deal) {
    if (!page || !page->model().rpc()) return;
    QPointer<CrmScreenModel> model(&page->model());
    async::detach(crmReschedule(page, *page->model().rpc(), deal, [model] { return reloadModel(model); }));
  };
  a.done = [page](const proto::CrmDealView& deal) {
    if (!page) return;
    CrmScreenModel& m = page->model();
    const auto agent = m.space() ? m.space()->agentRoomId : std::nullopt;
    async::detach(crmQuickActivity(page, QPointer<CrmController>(m.controller()), deal, agent));
  };
  return a;
}

QWidget* dealList(CrmScreen& screen, std::vector<proto::CrmDealView> deals, bool steps) {
  const auto strings = KivL10n::ofOrEnglish(&screen);
  if (deals.empty()) return nothingYet(*strings);
  return new CrmDealListView(std::move(deals), tileActions(screen, steps));
}

QWidget* todaySections(CrmScreen& screen, const CrmTodaySections& sections) {
  const auto strings = KivL10n::ofOrEnglish(&screen);
  if (sections.overdue.empty() && sections.today.empty()) return nothingYet(*strings);
  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  const CrmTileActions actions = tileActions(screen, true);
  const auto addTiles = [&](const std::vector<proto::CrmDealView>& deals) {
    for (const auto& deal : deals) {
      const auto d = deal;
      column->addWidget(new CrmDealTile(
          deal, actions.look(deal), [actions, d] { actions.open(d); }, [actions, d] { actions.reschedule(d); },
          [actions, d] { actions.done(d); }, &screen));
    }
  };
  if (!sections.overdue.empty()) {
    column->addWidget(new CrmSectionHeader(
        strings->crmFilterOverdue() + QStringLiteral(" · ") + QString::number(sections.overdue.size()), nullptr, true,
        true));
    addTiles(sections.overdue);
  }
  if (!sections.today.empty()) {
    column->addWidget(new CrmSectionHeader(
        strings->crmFilterToday() + QStringLiteral(" · ") + QString::number(sections.today.size()), nullptr, false,
        true));
    addTiles(sections.today);
  }
  column->addStretch(1);
  auto* scroll = new QScrollArea();
  scroll->setObjectName(QStringLiteral("crmTodaySections"));
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  placeScrollPage(scroll, content);
  scroll->setAttribute(Qt::WA_TranslucentBackground);
  return scroll;
}

std::vector<proto::CrmDealView> dealsAt(const std::vector<proto::CrmDealView>& deals,
                                        const std::vector<std::size_t>& rows) {
  std::vector<proto::CrmDealView> out;
  out.reserve(rows.size());
  for (const std::size_t row : rows) out.push_back(deals[row]);
  return out;
}

QWidget* stepsView(CrmScreen& screen, const CrmReady& ready) {
  const auto strings = KivL10n::ofOrEnglish(&screen);
  CrmScreenModel& model = screen.model();
  const CrmTextContext context = CrmTextContext::of(&screen);
  const CrmReferenceTimes times = CrmReferenceTimes::at(context.currentTime(), context.zone);
  const CrmStepRows buckets = crmStepRows(*crmTallyOf(ready), times);
  auto* view = new QWidget();
  view->setObjectName(QStringLiteral("crmStepsView"));
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(20, 0, 20, 0);
  column->setSpacing(6);
  if (ready.fromCache) {
    auto* offline = crmMutedText(strings->crmOfflineCopy(), 12);
    offline->setObjectName(QStringLiteral("crmOfflineLine"));
    column->addWidget(offline);
  }
  auto* pills = new QWidget();
  auto* row = new QHBoxLayout(pills);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  QPointer<CrmScreenModel> m(&model);
  for (CrmStepFilter filter : kCrmStepFilters) {
    auto* pill = new CrmPill(
        {crmStepFilterLabel(*strings, filter) + QLatin1Char(' ') + QString::number(buckets.of(filter).size()),
         std::nullopt, std::nullopt},
        [m, filter] {
          if (m) m->setFilter(filter);
        },
        {.tone = model.filter() == filter ? CrmPillTone::white : CrmPillTone::glass});
    pill->setObjectName(QStringLiteral("crm-filter-%1").arg(int(filter)));
    row->addWidget(pill);
  }
  row->addStretch(1);
  column->addWidget(sidewaysRow(pills));
  const CrmStepFilter filter = model.filter();
  if (filter != CrmStepFilter::today) {
    auto* header = new CrmSectionHeader(crmStepFilterLabel(*strings, filter) + QStringLiteral(" · ") +
                                            QString::number(buckets.of(filter).size()),
                                        nullptr, filter == CrmStepFilter::overdue, true);
    header->setObjectName(QStringLiteral("crmStepsHeader"));
    column->addWidget(header);
    column->addWidget(dealList(screen, dealsAt(ready.deals, buckets.of(filter)), true), 1);
  } else {
    CrmStepBuckets today;
    today.today = dealsAt(ready.deals, buckets.today);
    today.overdue = dealsAt(ready.deals, buckets.overdue);
    column->addWidget(todaySections(screen, crmTodaySections(today, times)), 1);
  }
  return view;
}

QWidget* pipelineView(CrmScreen& screen, const CrmReady& ready) {
  const auto strings = KivL10n::ofOrEnglish(&screen);
  CrmScreenModel& model = screen.model();
  CrmController* controller = model.controller();
  const CrmTextContext context = CrmTextContext::of(&screen);
  const CrmPipelineSelection sel =
      crmSelectPipeline(ready, model.pipelineId(), model.stageId(), model.showClosed(), context.currentTime());
  const auto tally = crmTallyOf(ready);
  const std::int64_t pipelineId = sel.pipeline ? sel.pipeline->id : 0;
  const bool wide = screen.wideWindow();
  QPointer<CrmScreenModel> m(&model);
  QPointer<CrmScreen> page(&screen);

  // The toolbar.
  auto* tools = new QWidget();
  tools->setObjectName(QStringLiteral("crmPipelineToolbar"));
  auto* toolRow = new QHBoxLayout(tools);
  toolRow->setContentsMargins(0, 0, 0, 0);
  toolRow->setSpacing(8);
  // The controls that choose what the view shows, then the filters of its deals.
  std::vector<QWidget*> views, filters;
  const auto pill = [&](const QString& text, CrmPillTone tone, std::function<void()> tap, const char* name) {
    auto* p = new CrmPill({text, std::nullopt, std::nullopt}, std::move(tap), {.tone = tone});
    p->setObjectName(QLatin1String(name));
    toolRow->addWidget(p);
    return p;
  };
  if (wide) {
    views.push_back(pill(strings->crmModeCompanies(), CrmPillTone::glass,
                         [m] { if (m) m->modeChanged(CrmViewMode::companies); }, "crm-tool-companies"));
    auto* seg = new CrmSegmented({strings->crmKanban(), strings->crmList(), strings->crmModeSteps()},
                                 model.listMode() ? 1 : 0, [m](int index) {
                                   if (!m) return;
                                   if (index == 2) {
                                     m->modeChanged(CrmViewMode::steps);
                                   } else {
                                     m->setListMode(index == 1);
                                   }
                                 });
    seg->setObjectName(QStringLiteral("crm-tool-view"));
    toolRow->addWidget(seg);
    views.push_back(seg);
  }
  if (ready.pipelines.size() > 1) {
    std::vector<CrmOption> options;
    for (const auto& p : ready.pipelines) options.push_back({QVariant::fromValue<qint64>(p.id), p.name});
    auto* chooser = new CrmSelect(sel.pipeline ? QVariant::fromValue<qint64>(sel.pipeline->id) : QVariant(), options,
                                  [m](const QVariant& value) {
                                    if (m) m->setPipelineId(value.toLongLong());
                                  });
    chooser->setObjectName(QStringLiteral("crm-tool-pipeline"));
    toolRow->addWidget(chooser);
    views.push_back(chooser);
  }
  const bool mine = controller && controller->mine;
  filters.push_back(pill(strings->crmMine(), mine ? CrmPillTone::white : CrmPillTone::glass,
                         [m] { if (m) m->toggleMine(); }, "crm-tool-mine"));
  QString segmentName = strings->crmAll();
  if (controller && controller->segmentId && model.space()) {
    for (const auto& s : model.space()->segments) {
      if (s.id == *controller->segmentId) segmentName = s.name;
    }
  }
  filters.push_back(pill(strings->crmSegment() + QStringLiteral(": ") + segmentName, CrmPillTone::glass,
                         [page] { if (page) async::detach(page->model().segment()); }, "crm-tool-segment"));
  filters.push_back(pill(strings->crmFilterOverdue() + QLatin1Char(' ') + QString::number(sel.overdueCount),
                         CrmPillTone::alert, [m] { if (m) m->toggleOverdue(); }, "crm-tool-overdue"));
  filters.push_back(pill(strings->crmClosed(), model.showClosed() ? CrmPillTone::white : CrmPillTone::glass,
                         [m] { if (m) m->setShowClosed(!m->showClosed()); }, "crm-tool-closed"));
  // The toolbar's last control stays at its end but outside the sideways scroll: with every
  // other control in the row it would start out of sight on most windows.
  CrmPill* newDeal = nullptr;
  if (wide) {
    std::function<void()> create;
    if (model.space() && model.space()->canWrite()) create = [page] { if (page) async::detach(page->model().create()); };
    newDeal = new CrmPill({strings->crmAddDeal(), std::nullopt, std::nullopt}, std::move(create),
                          {.tone = CrmPillTone::accent});
    newDeal->setObjectName(QStringLiteral("crm-tool-new-deal"));
  }
  toolRow->addStretch(1);

  auto* view = new QWidget();
  view->setObjectName(QStringLiteral("crmPipelineView"));
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  if (wide) {
    auto* header = new CrmScreenHeader(strings->crmTitlePipeline(), crmPipelineSubtitle(*strings, sel, *tally, context.locale),
                                       screen.menuControl(), {});
    header->setObjectName(QStringLiteral("crmScreenHeader"));
    auto* toolbar = new QWidget();
    auto* toolbarRow = new QHBoxLayout(toolbar);
    toolbarRow->setContentsMargins(0, 0, 0, 0);
    toolbarRow->setSpacing(8);
    toolbarRow->addWidget(sidewaysRow(tools), 1, Qt::AlignVCenter);
    toolbarRow->addWidget(newDeal, 0, Qt::AlignVCenter);
    column->addWidget(new CrmWideHead(header, toolbar, tools, std::move(views), std::move(filters), newDeal));
  } else {
    auto* holder = new QWidget();
    auto* l = new QVBoxLayout(holder);
    l->setContentsMargins(20, 0, 20, 0);
    l->addWidget(sidewaysRow(tools));
    column->addWidget(holder);
  }

  if (screen.width() >= CrmScreen::kWideWidth && !model.listMode()) {
    CrmBoardInputs inputs;
    inputs.stages = sel.shown;
    inputs.closingStages = sel.closing;
    inputs.deals = sel.deals;
    inputs.tally = tally;
    inputs.pipelineId = pipelineId;
    inputs.canWrite = model.space() && model.space()->canWrite();
    inputs.onOpen = [m](const proto::CrmDealView& deal) {
      if (m) async::detach(m->detail(deal.id));
    };
    inputs.onMove = [page, m](const proto::CrmDealView& deal, const CrmStageInfo& stage) {
      if (!page || !m || !m->rpc()) return;
      async::detach(crmMoveStage(page, *m->rpc(), deal, stage, [m] { return reloadModel(m); }));
    };
    column->addWidget(new CrmKanban(std::move(inputs)), 1);
    return view;
  }
  auto* strip = new QWidget();
  strip->setObjectName(QStringLiteral("crmStageStrip"));
  auto* stripRow = new QHBoxLayout(strip);
  stripRow->setContentsMargins(0, 0, 0, 0);
  stripRow->setSpacing(8);
  for (const auto& stage : sel.shown) {
    const std::int64_t id = stage.id;
    auto* chip = new StageChip(stage.name,
                               QString::number(tally->stageCount(pipelineId, id)) + QStringLiteral(" · ") +
                                   crmTotalsTextOf(tally->stageTotals(pipelineId, id), context.locale),
                               sel.selected && sel.selected->id == stage.id, [m, id] {
                                 if (m) m->setStageId(id);
                               });
    chip->setObjectName(QStringLiteral("crm-stage-pill-%1").arg(stage.id));
    stripRow->addWidget(chip);
  }
  stripRow->addStretch(1);
  auto* body = new QWidget();
  auto* bodyColumn = new QVBoxLayout(body);
  bodyColumn->setContentsMargins(20, 0, 20, 0);
  bodyColumn->setSpacing(6);
  bodyColumn->addWidget(sidewaysRow(strip));
  bodyColumn->addWidget(
      dealList(screen, sel.selected ? crmDealsInStage(sel.deals, sel.selected->id) : std::vector<proto::CrmDealView>{},
               false),
      1);
  column->addWidget(body, 1);
  return view;
}

}  // namespace

QWidget* crmReadyBody(CrmScreen& screen) {
  CrmController* controller = screen.model().controller();
  const auto* ready = controller ? std::get_if<CrmReady>(&controller->state()) : nullptr;
  if (!ready) return new QWidget();
  if (screen.model().mode() == CrmViewMode::pipeline) return pipelineView(screen, *ready);
  return stepsView(screen, *ready);
}

void installCrmViews() {
  CrmScreenSeams seams = crmScreenSeams();
  seams.readyBody = [](CrmScreen& screen) { return crmReadyBody(screen); };
  setCrmScreenSeams(std::move(seams));
}

}  // namespace kiv::messenger
