/*
 * Shows sticker packs as a scrolling table, each pack's name on a row of its own above rows of
 * square tiles, and hands a chosen sticker to a callback. The panel fetches the packs when it is
 * first shown, drops the empty ones and gives the rest to a table model, which cuts them into rows
 * for the current column count. A delegate paints the cells and, by painting, triggers the
 * download of each tile's picture; the finished picture repaints the viewport. Width changes go
 * through relayout(), which must run after the rows change too, since row heights and spans depend
 * on them. The panel and the model each keep a generation number, by which a late result is
 * recognised and dropped.
 */
#include "stickers/sticker_picker_panel.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <QApplication>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QIcon>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

#include "async/detach.h"
#include "i18n/kiv_l10n.h"
#include "messages/attachments/mxc_image_provider.h"
#include "theme/glass_effects.h"
#include "ui/icons.h"
#include "ui/page_skeleton.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"

namespace kiv::messenger {

// Rounds the column count up, so tiles shrink to fill the width instead of growing far beyond 72.
// If the gap were 4, a width of 300 gives 375 / 76 = 4 columns and tiles of (300 - 12) / 4 = 72; a
// width of 305 gives 380 / 76 = 5 columns and tiles of 289 / 5 = 57, with 4 pixels left over at
// the right. Both results are at least 1, so callers may divide by the columns or step by them
// even for a zero width.
StickerGridLayout stickerGridLayout(int width) {
  constexpr int gap = StickerPickerPanel::kGap;
  const int columns = std::max(1, (width + 72 + gap - 1) / (72 + gap));
  const int tile = std::max(1, (width - gap * (columns - 1)) / columns);
  return {columns, tile};
}

// Rows of the grid: a pack's name across every column, then its stickers, `columns` a row.
class StickerGridModel : public QAbstractTableModel {
 public:
  struct Row {
    int pack = 0;
    int first = -1;  // the first sticker of a tile row; -1 for a pack's name
  };
  enum class Picture { none, loading, ready, failed };

  StickerGridModel(StickerPanelSources sources, QObject* parent)
      : QAbstractTableModel(parent), sources_(std::move(sources)) {}

  void setPacks(std::vector<proto::StickerPackView> packs) {
    packs_ = std::move(packs);
    rebuild();
  }
  // Returns early on an unchanged layout because relayout() calls this on each show and resize;
  // without that, each call would throw away the decoded pictures and reset the view. The pixel
  // ratio counts as layout, since pictures are requested in device pixels.
  void setLayout(StickerGridLayout layout, qreal pixelRatio) {
    if (layout.columns == layout_.columns && layout.tile == layout_.tile && pixelRatio == ratio_) return;
    layout_ = layout;
    ratio_ = pixelRatio;
    pictures_.clear();  // decoded for the old tile size
    // Besides cutting new rows this raises the generation, so a download still running for the old
    // tile size cannot land in the emptied cache.
    rebuild();
  }
  const std::vector<Row>& rows() const { return rows_; }
  int columns() const { return layout_.columns; }
  int tile() const { return layout_.tile; }

  // Null for an invalid index, a pack's name and the unused cells after a pack's last sticker.
  // With 7 stickers in 4 columns the second tile row has first = 4, so its column 3 asks for
  // sticker 7 and gets null. The pointer leads into packs_ and holds only until the next
  // setPacks().
  const proto::Sticker* stickerAt(const QModelIndex& index) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return nullptr;
    const Row& r = rows_[static_cast<std::size_t>(index.row())];
    if (r.first < 0) return nullptr;
    const auto& list = packs_[static_cast<std::size_t>(r.pack)].stickers;
    const auto i = static_cast<std::size_t>(r.first + index.column());
    return i < list.size() ? &list[i] : nullptr;
  }
  QString packNameAt(int row) const {
    const Row& r = rows_[static_cast<std::size_t>(row)];
    return r.first < 0 ? QString::fromStdString(packs_[static_cast<std::size_t>(r.pack)].pack.name) : QString();
  }

  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  int columnCount(const QModelIndex& parent = {}) const override {
    // At least one column even before the first setLayout(), when layout_ still holds zeros.
    return parent.isValid() ? 0 : std::max(1, layout_.columns);
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role == Qt::ToolTipRole) {
      if (const auto* s = stickerAt(index))
        return plainToolTip(QStringLiteral(":") + QString::fromStdString(s->alias) + QStringLiteral(":"));
    }
    // The name is given for column 0 only, as relayout() spans that cell over the whole row. The
    // row is looked up unchecked, so the index must be one of this model's.
    if (role == Qt::DisplayRole && index.column() == 0 && rows_[static_cast<std::size_t>(index.row())].first < 0)
      return packNameAt(index.row());
    return {};
  }
  // Names and the unused cells at the end of a pack are not enabled, so they do not behave as
  // items.
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    return stickerAt(index) ? Qt::ItemIsEnabled : Qt::NoItemFlags;
  }

  // The tile's picture, asked for the first time it is painted.
  std::pair<Picture, QImage> picture(const proto::Sticker& s, QWidget* view) {
    const std::int64_t id = s.id.value_or(-1);
    auto it = pictures_.find(id);
    if (it == pictures_.end()) {
      // Entered before the load starts: later paints find the entry and do not start a second
      // download, and a load that finishes at once can overwrite it with its result.
      pictures_[id] = {Picture::loading, {}};
      // Device pixels, rounded up so the picture is not short of the tile: a tile of 57 at a ratio
      // of 1.25 is 71.25, asked for as 72.
      const int side = static_cast<int>(std::ceil(layout_.tile * ratio_));
      async::detach(load(QPointer<StickerGridModel>(this), QPointer<QWidget>(view), id,
                         MxcImageProvider(QString::fromStdString(s.mxcUrl), side, side, true,
                                          sources_.downloadThumbnail, sources_.downloadFullSize),
                         generation_));
      return {Picture::loading, {}};
    }
    return it->second;
  }
  bool failed(std::int64_t id) const {
    auto it = pictures_.find(id);
    return it != pictures_.end() && it->second.first == Picture::failed;
  }

 private:
  // Static, with guarded pointers, because the model or the view may be destroyed while the
  // download is awaited; all it needs until then is passed in by value. An exception and a null
  // image end alike, as a failed picture, which the delegate replaces by the alias.
  static QCoro::Task<> load(QPointer<StickerGridModel> self, QPointer<QWidget> view, std::int64_t id,
                            MxcImageProvider provider, int generation) {
    QImage image;
    try {
      auto loading = provider.load();
      auto awaited = co_await std::move(loading);
      image = std::move(awaited);
    } catch (...) {
      image = QImage();
    }
    // The generation is compared only after the null check, and before the cache is touched: a
    // result asked for before the last rebuild is dropped here.
    if (!self || self->generation_ != generation) co_return;
    self->pictures_[id] = {image.isNull() ? Picture::failed : Picture::ready, image};
    // Repaints the viewport, whose next paint reads the new entry; the rows have not changed, so
    // the model need not signal anything.
    if (view) view->update();
  }
  // Seven stickers in 4 columns become three rows: the name (first = -1), then first = 0 and first
  // = 4. A row never mixes packs, so the tiles of the next pack start below its own name.
  void rebuild() {
    beginResetModel();
    ++generation_;
    rows_.clear();
    for (std::size_t p = 0; p < packs_.size(); ++p) {
      rows_.push_back({static_cast<int>(p), -1});
      const int n = static_cast<int>(packs_[p].stickers.size());
      // The step is kept at 1 or more because layout_ may still hold zero columns, with which the
      // loop would not end.
      for (int first = 0; first < n; first += std::max(1, layout_.columns)) rows_.push_back({static_cast<int>(p), first});
    }
    endResetModel();
  }

  StickerPanelSources sources_;
  std::vector<proto::StickerPackView> packs_;
  std::vector<Row> rows_;
  // Zeros differ from anything stickerGridLayout() returns, so the first setLayout() always takes
  // effect.
  StickerGridLayout layout_{0, 0};
  qreal ratio_ = 1;
  // Raised by each rebuild; load() carries the value it started with and compares the two.
  int generation_ = 0;
  std::map<std::int64_t, std::pair<Picture, QImage>> pictures_;
};

namespace {

constexpr int kHeaderHeight = 28;

class StickerTileDelegate : public QStyledItemDelegate {
 public:
  StickerTileDelegate(StickerGridModel* model, QTableView* view)
      : QStyledItemDelegate(view), model_(model), view_(view) {}

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // The pack's name and a failed sticker's alias read over what lies under the grid.
    const QColor ink = paintedRowInk(option.palette.color(QPalette::WindowText), view_, option.rect);
    // A non-empty display text marks a pack's name, as data() gives none for tiles. A pack with an
    // empty name falls through and paints nothing, since stickerAt() is null for its row.
    if (const QString name = index.data(Qt::DisplayRole).toString(); !name.isEmpty()) {
      QFont f = option.font;
      f.setPixelSize(13);
      f.setWeight(QFont::DemiBold);
      p->setFont(f);
      p->setPen(ink);
      const QRect r = option.rect.adjusted(4, 0, -4, 0);
      p->drawText(r, Qt::AlignLeft | Qt::AlignVCenter, QFontMetrics(f).elidedText(name, Qt::ElideRight, r.width()));
      return;
    }
    const proto::Sticker* s = model_->stickerAt(index);
    if (!s) return;
    const int side = model_->tile();
    // The cell is wider and higher than the tile by the gap, so the picture is placed in a square
    // at the cell's top left and not centred in the whole cell.
    const QRect tile(option.rect.topLeft(), QSize(side, side));
    const auto [state, image] = model_->picture(*s, view_->viewport());
    if (state == StickerGridModel::Picture::ready) {
      // Scales up as well as down, keeping the proportions: a picture of 128 by 64 in a tile of 64
      // becomes 64 by 32 and is centred by the next line. While a picture is loading, neither
      // branch applies and the tile stays blank.
      const QSize fit = (image.size() / image.devicePixelRatio()).scaled(tile.size(), Qt::KeepAspectRatio);
      const QRect target(tile.center() - QPoint(fit.width() / 2, fit.height() / 2), fit);
      p->setRenderHint(QPainter::SmoothPixmapTransform);
      p->drawImage(target, image);
    } else if (state == StickerGridModel::Picture::failed) {
      QFont f = option.font;
      f.setPixelSize(11);
      p->setFont(f);
      p->setPen(ink);
      const QString alias = QString::fromStdString(s->alias);
      p->drawText(tile.adjusted(2, 0, -2, 0), Qt::AlignCenter,
                  QFontMetrics(f).elidedText(alias, Qt::ElideRight, side - 4));
    }
  }

 private:
  StickerGridModel* model_;
  QTableView* view_;
};

std::shared_ptr<const KivL10n> panelStrings(const QWidget* w) { return KivL10n::ofOrEnglish(w); }

}  // namespace

StickerPickerPanel::StickerPickerPanel(StickerPanelSources sources, std::function<void(proto::Sticker)> picked,
                                       std::function<void()> manage, QWidget* parent)
    : QWidget(parent),
      sources_(std::move(sources)),
      picked_(std::move(picked)),
      model_(new StickerGridModel(sources_, this)) {
  setObjectName(QStringLiteral("stickerPickerPanel"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // The panel is narrow: a shorter loading bar. The message has Retry after a failure.
  body_ = new KivPageStack(this, QString(), 120);
  KivMessagePage* messagePage = body_->messagePage();
  message_ = messagePage->text();
  message_->setObjectName(QStringLiteral("sticker-picker-message"));
  retry_ = messagePage->action();
  retry_->setObjectName(QStringLiteral("sticker-picker-retry"));
  retry_->setFlat(true);
  grid_ = new QTableView(body_);
  grid_->setObjectName(QStringLiteral("sticker-picker-grid"));
  grid_->setModel(model_);
  grid_->setItemDelegate(new StickerTileDelegate(model_, grid_));
  grid_->horizontalHeader()->hide();
  grid_->verticalHeader()->hide();
  grid_->setShowGrid(false);
  grid_->setFrameShape(QFrame::NoFrame);
  grid_->setSelectionMode(QAbstractItemView::NoSelection);
  grid_->setMouseTracking(true);
  grid_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  grid_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The kit's thin bar, shown only while there is something to scroll; the columns share the
  // width beside its lane either way, so they do not jump when it comes.
  grid_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  grid_->viewport()->setAutoFillBackground(false);
  grid_->setStyleSheet(QStringLiteral("QTableView { background: transparent; }"));
  grid_->viewport()->setCursor(Qt::PointingHandCursor);
  // Shared by the mouse click and installRowEnter(), so both pass the same check for names and
  // unused cells. The callback takes the sticker by value, so it does not depend on packs_ staying
  // as it is.
  const auto pick = [this](const QModelIndex& index) {
    if (const auto* s = model_->stickerAt(index); s && picked_) picked_(*s);
  };
  connect(grid_, &QTableView::clicked, this, pick);
  installRowEnter(grid_, pick);
  // The grid is the page runLoad() selects as 2; page 0 is shown during a load and page 1 carries
  // the message.
  body_->addContent(grid_);
  column->addWidget(body_, 1);
  const auto strings = panelStrings(this);
  if (manage) {
    // The button's own tinted capsule sets it off from the grid: no rule above it.
    auto* button = new QPushButton(strings->stickersMy(), this);
    button->setObjectName(QStringLiteral("sticker-picker-manage"));
    button->setFlat(true);
    // The button's glass tint on the reading surface: the picker may lie over the wallpaper's
    // bright parts, where white text on the faint tint alone would not read.
    followTheme(button, [button] {
      const Argb fill = compositeOver(schemeOf(button).surfaceContainerHigh.value_or(0x2EFFFFFF),
                                      inkOf(button).readingSurface());
      button->setStyleSheet(QStringLiteral("QPushButton#sticker-picker-manage { background: %1; }")
                                .arg(QColor::fromRgba(fill).name(QColor::HexArgb)));
    });
    button->setIcon(QIcon(iconPixmap(Icon::folder, 18, palette().color(QPalette::WindowText))));
    button->setIconSize(QSize(18, 18));
    connect(button, &QPushButton::clicked, this, [manage] { manage(); });
    column->addWidget(button, 0, Qt::AlignLeft);
  }
  retry_->setText(strings->stickersRetry());
  connect(retry_, &QPushButton::clicked, this, &StickerPickerPanel::reload);
}

bool StickerPickerPanel::showsAlias(std::int64_t stickerId) const { return model_->failed(stickerId); }

// Loading waits for the first show, so a panel that is created but not opened fetches nothing.
// reload() leaves the idle state, so showing the panel again does not load again, not even after a
// failure; that is left to Retry.
void StickerPickerPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  relayout();
  if (state_ == State::idle) reload();
}

void StickerPickerPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

void StickerPickerPanel::relayout() {
  const QScrollBar* bar = grid_->verticalScrollBar();
  // A visible bar has already narrowed the viewport, a hidden one has not, so its lane is taken
  // off here. With a bar of 10 in a grid of 300 both cases give 290, and the bar's coming or going
  // does not change the columns.
  const int lane = bar->isVisibleTo(grid_) ? 0 : grid_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, bar);
  const int width = grid_->viewport()->width() - lane;
  if (width <= 0) return;
  layout_ = stickerGridLayout(width);
  // Must come before rows() is read: a changed column count cuts the rows anew.
  model_->setLayout(layout_, devicePixelRatioF());
  for (int c = 0; c < layout_.columns; ++c)
    grid_->setColumnWidth(c, layout_.tile + (c + 1 < layout_.columns ? kGap : 0));
  const auto& rows = model_->rows();
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    if (rows[static_cast<std::size_t>(r)].first < 0) {
      grid_->setRowHeight(r, kHeaderHeight);
      // With a single column there is nothing to span, and Qt warns about a span of one cell.
      if (layout_.columns > 1) grid_->setSpan(r, 0, 1, layout_.columns);
    } else {
      grid_->setRowHeight(r, layout_.tile + kGap);
    }
  }
}

void StickerPickerPanel::reload() {
  state_ = State::loading;
  body_->setCurrentIndex(0);
  // The raised number makes any load still running stale, so only the latest one may change the
  // page.
  async::detach(runLoad(QPointer<StickerPickerPanel>(this), ++generation_));
}

// The task runs at once up to its first co_await, still inside reload(), so self can be used
// unchecked there. After the await the panel may be gone or a newer load started, and both are
// tested before anything is shown.
QCoro::Task<> StickerPickerPanel::runLoad(QPointer<StickerPickerPanel> self, int generation) {
  std::vector<proto::StickerPackView> packs;
  bool failed = false;
  try {
    // Thrown inside the try so that a missing loader ends in the same failure page as a loader
    // that throws.
    if (!self->sources_.loadPacks) throw std::runtime_error("no pack loader");
    auto loading = self->sources_.loadPacks();
    auto awaited = co_await std::move(loading);
    packs = std::move(awaited);
  } catch (...) {
    failed = true;
  }
  if (!self || self->generation_ != generation) co_return;
  const auto strings = panelStrings(self);
  if (failed) {
    self->state_ = State::failed;
    self->message_->setText(strings->stickersLoadFailed());
    self->retry_->show();
    self->body_->setCurrentIndex(1);
    co_return;
  }
  // A pack without stickers would show as a name with nothing under it. Removing these first also
  // means that a user who has only empty packs gets the empty message below.
  std::erase_if(packs, [](const proto::StickerPackView& v) { return v.stickers.empty(); });
  self->state_ = State::ready;
  if (packs.empty()) {
    self->message_->setText(strings->stickersEmptyTitle());
    // The message page is shared with the failure case, which shows the button again; an empty
    // result counts as a successful load and offers no Retry.
    self->retry_->hide();
    self->body_->setCurrentIndex(1);
    co_return;
  }
  self->model_->setPacks(std::move(packs));
  self->body_->setCurrentIndex(2);
  // Needed even when the width is unchanged: setLayout() then returns early, but the new rows
  // still have to get their heights and spans.
  self->relayout();
}

// Adapts the panel to callers that expect a StickerInsertion by wrapping their callback. The
// wrapper itself is never empty, so the panel's own check for a callback always passes and the one
// given here must be callable; an empty manage is fine and leaves the button out.
StickerPanelFactory stickerPanelFactory() {
  return [](StickerPanelSources sources, std::function<void(StickerInsertion)> picked, std::function<void()> manage) {
    return new StickerPickerPanel(
        std::move(sources), [picked](proto::Sticker s) { picked(StickerInsertion{std::move(s)}); }, std::move(manage));
  };
}

}  // namespace kiv::messenger
