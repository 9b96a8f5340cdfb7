#include "chat/feed_view.h"

#include <cstdint>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QVariantAnimation>

#include "async/completion.h"
#include "i18n/kiv_l10n.h"
#include "ui/relative_time.h"
#include "ui/shared_components.h"
#include "ui/text_scale.h"
#include "ui/theme_access.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {

namespace {

std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t inputsKey(const MessageBubbleInputs& in) {
  std::size_t k = in.message ? in.message->hashValue() : 0;
  k = mix(k, (in.isMine ? 1u : 0u) | (in.showAvatar ? 2u : 0u) | (in.showSenderName ? 4u : 0u) |
                 (in.selectionMode ? 8u : 0u) | (in.isGroup ? 16u : 0u) | (in.isSelected ? 32u : 0u));
  k = mix(k, static_cast<std::size_t>(in.readCount));
  // New participants (names, pictures) come as new maps: bubbles built over the old ones go.
  k = mix(k, reinterpret_cast<std::uintptr_t>(in.participantsByMessengerId.get()));
  k = mix(k, reinterpret_cast<std::uintptr_t>(in.participantsByMatrixId.get()));
  for (const auto& r : in.reactions) k = mix(mix(k, qHash(r.emoji)), static_cast<std::size_t>(r.count));
  if (in.albumTiles) {
    // A member's upload failing or ending changes a tile, not the album's leading message.
    k = mix(k, in.albumTiles->size() + 1000);
    for (const auto& tile : *in.albumTiles) {
      k = mix(k, tile.index());
      if (const auto* up = std::get_if<UploadedTile>(&tile)) k = mix(k, qHash(QByteArray::fromStdString(up->attachment.mxcUrl)));
    }
  }
  if (in.albumCaption) k = mix(k, qHash(*in.albumCaption));
  return k;
}

std::optional<QString> rowIdOf(const ChatMessage& m) {
  if (m.matrixEventId()) return m.matrixEventId();
  if (m.clientTxnId()) return m.clientTxnId();
  return std::nullopt;
}

// A row starting up to this far below the visible area's bottom edge may still reach into it.
constexpr double kTallRow = 800;

// Scrolling has stopped once no row changed for this long: parked bubbles are hidden then.
constexpr async::Duration kParkedRest{400};

}  // namespace

// Off-screen bubbles that measure rows, one per bubble shape (binding one again to a message
// of its shape changes texts, not widgets), and one for the rest. Building them is a good part
// of opening a chat, so a window keeps one shelf for every feed in it whose bubbles come out
// alike: the same strings and theme, font, layout direction and no style sheet of their own.
// A chat opened after the first measures on the bubbles the earlier ones built.
class MeasurerShelf : public QWidget {
 public:
  static constexpr int kMaxShapes = 32;
  // A few sets of strings and themes per window (a switch of either leaves the old shelf).
  static constexpr int kMaxPerWindow = 3;

  explicit MeasurerShelf(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("feedMeasurerShelf"));
    // Shown, as the feed's rows are, but never drawn and never in the way.
    setAttribute(Qt::WA_DontShowOnScreen);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(0, 0, 0, 0);
    show();  // polished too: a style sheet's font is in font() from here on
  }

  // The shared shelf whose bubbles measure what the feed's bubbles show; none when no shelf of
  // the window can (a font or style sheet set between the window and the feed).
  static MeasurerShelf* sharedFor(const QWidget* feed) {
    QWidget* window = feed->window();
    for (const QWidget* w = feed; w && w != window; w = w->parentWidget()) {
      if (!w->styleSheet().isEmpty() || w->testAttribute(Qt::WA_SetStyle)) return nullptr;
    }
    const auto context = UiContext::find(feed);
    const auto fits = [&](const QWidget* shelf) {
      const auto there = UiContext::find(shelf);
      if (there.has_value() != context.has_value() || (context && UiContext::differs(*there, *context))) return false;
      return shelf->font() == feed->font() && shelf->layoutDirection() == feed->layoutDirection();
    };
    std::vector<MeasurerShelf*> shelves;
    for (QObject* child : window->children()) {
      if (auto* shelf = dynamic_cast<MeasurerShelf*>(child)) {
        if (fits(shelf)) return shelf;
        shelves.push_back(shelf);
      }
    }
    auto* shelf = new MeasurerShelf(window);
    if (context && !fits(shelf)) UiContext::set(shelf, *context);
    if (!fits(shelf)) {
      delete shelf;
      return nullptr;
    }
    // The oldest go: their measurers are of a theme or language the window left.
    for (std::size_t i = 0; i + kMaxPerWindow <= shelves.size(); ++i) delete shelves[i];
    return shelf;
  }

  MessageBubble* measurerFor(std::optional<std::size_t> shape) {
    MessageBubble* m = shape ? byShape_.value(*shape) : nullptr;
    if (!m && shape && byShape_.size() < kMaxShapes) m = byShape_.insert(*shape, make()).value();
    if (!m) m = rest_ ? rest_ : (rest_ = make());
    used_.insert(m);
    return m;
  }

  // After a pass of measuring, the measurers lay out the last rows they measured at once: their
  // own layouts, asked later from the inside out, would lay those texts out at other widths first.
  void settle() {
    for (auto* m : std::as_const(used_)) m->layOutNow();
    used_.clear();
  }

 private:
  MessageBubble* make() {
    auto* m = new MessageBubble(this);
    m->setAttribute(Qt::WA_DontShowOnScreen);
    m->show();
    return m;
  }

  QHash<std::size_t, MessageBubble*> byShape_;
  MessageBubble* rest_ = nullptr;
  QSet<MessageBubble*> used_;  // since the last settling
};

FeedView::FeedView(QWidget* parent) : QAbstractScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  verticalScrollBar()->setSingleStep(40);
  viewport()->setAutoFillBackground(false);
  // The user's hand on the feed: the bar's handle taken, or any scroll the user made (wheel,
  // touchpad, keys, the bar's groove); moves made by the page itself trigger no action.
  const auto taken = [this] {
    if (model_) model_->onScroll({.kind = ChatScreenModel::ScrollKind::start, .drag = true});
  };
  connect(verticalScrollBar(), &QScrollBar::sliderPressed, this, taken);
  connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, taken);
  connect(verticalScrollBar(), &QScrollBar::sliderReleased, this, [this] {
    if (model_) model_->onScroll({.kind = ChatScreenModel::ScrollKind::end});
  });
  // A new text size changes every row's height: the rows are measured again once the layouts
  // the new fonts asked for have run (queued behind them).
  connect(
      &KivTextScale::instance(), &KivTextScale::changed, this,
      [this] {
        measured_.clear();
        invalidateAll();
      },
      Qt::QueuedConnection);
}

FeedView::~FeedView() {
  if (selAnchor_) qApp->removeEventFilter(this);
}

int FeedView::rowWidth() const {
  // The scroll bar's room is kept whether it shows or not: rows keep their width, and their
  // heights, when a growing list brings the bar.
  return std::max(1, contentsRect().width() - verticalScrollBar()->sizeHint().width());
}

int FeedView::realisedCount() const {
  return static_cast<int>(shown_.size());
}

MessageBubbleInputs FeedView::inputsFor(int index) const {
  MessageBubbleInputs in = inputs_ ? inputs_(messages_, index, albums_) : MessageBubbleInputs{};
  in.message = messages_[index];
  return in;
}

int FeedView::rowHeight(std::size_t row, QHash<std::size_t, Measured>& used, bool likelyShown) {
  const auto& r = rows_[row];
  if (std::holds_alternative<DateSeparatorFeedRow>(r)) return kSeparatorHeight;
  const int index = std::get<MessageFeedRow>(r).index;
  if (albums_.hidden.contains(index)) return 0;
  // The width this layout pass measures at, taken once for all its rows.
  const int width = laidWidth_;
  MessageBubbleInputs in = inputsFor(index);
  const std::size_t key = inputsKey(in);
  const std::size_t slot = mix(key, static_cast<std::size_t>(index == 0));
  if (auto it = measured_.constFind(slot); it != measured_.cend() && it->key == key && it->width == width) {
    used.insert(slot, *it);
    return it->height;
  }
  // Measured on a bubble fixed at the row's width: a bubble of no width of its own reports the
  // height of its unwrapped text. Polished like the bubbles on screen, so a style sheet's font
  // is the one measured. A row about to show is measured on the bubble that shows it.
  const auto shape = MessageBubble::shapeOf(in);
  MessageBubble* bubble = nullptr;
  bool bound = false;
  if (!likelyShown) {
    bubble = measurerFor(shape);
  } else {
    // The bubble that showed this row before keeps its content: a card inside it keeps what it
    // loaded, and measuring it again gives the height it shows now.
    bubble = takeBoundBubble(key);
    bound = bubble != nullptr;
    if (!bound) bubble = takeBubble(shape);
    bubble->show();
    warm_.insert(static_cast<int>(row), bubble);
  }
  // Bound at the row's width: a text is laid out for the widths its row asks for, not first
  // for a new bubble's default one.
  bubble->setFixedWidth(width);
  if (!bound) {
    if (likelyShown) boundKeys_.insert(bubble, key);
    bubble->bind(std::move(in));
  }
  bubble->ensurePolished();
  // A bubble about to show is laid out at once. A measurer's height is read from its layouts
  // without placing its widgets: nobody sees them, and the shelf lays out the last ones at the
  // end of the pass.
  if (likelyShown && bubble->layout()) bubble->layout()->activate();
  int h = bubble->heightForWidth(width);
  if (h <= 0) h = bubble->sizeHint().height();
  h += kRowGap;
  if (likelyShown) {
    bubble->setMinimumWidth(0);
    bubble->setMaximumWidth(QWIDGETSIZE_MAX);
  }
  used.insert(slot, {key, width, h});
  return h;
}

void FeedView::setMessages(const QList<ChatMessage>& messages) {
  const double before = offset();
  // One's own message just sent shows at the bottom, wherever the reader was.
  const bool ownSent = !messages.isEmpty() && messages.first().status() == ChatMessageStatus::pending &&
                       (messages_.isEmpty() || rowIdOf(messages_.first()) != rowIdOf(messages.first()));
  if (ownSent) pinned_ = true;
  // Away from the bottom, the reader's place: the lowest visible row and its distance from the
  // bottom edge.
  std::optional<QString> anchorId;
  double anchorGap = 0;
  if (!pinned_) {
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      if (starts_[r] + heights_[r] <= before) continue;
      if (const auto* m = std::get_if<MessageFeedRow>(&rows_[r])) {
        anchorId = rowIdOf(messages_[m->index]);
        if (anchorId) {
          anchorGap = starts_[r] - before;
          break;
        }
      }
    }
  }
  messages_ = messages;
  albums_ = groupAlbums(messages_);
  rows_ = buildFeedRows(messages_);
  rowByEventId_.clear();
  rowById_.clear();
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    if (const auto* m = std::get_if<MessageFeedRow>(&rows_[r])) {
      if (const auto& id = messages_[m->index].matrixEventId()) rowByEventId_.insert(*id, static_cast<int>(r));
      if (const auto id = rowIdOf(messages_[m->index])) rowById_.insert(*id, static_cast<int>(r));
    } else if (model_) {
      model_->noteSeparatorDay(std::get<DateSeparatorFeedRow>(rows_[r]).day);
    }
  }
  // A selection whose end left the list goes with it.
  if (selAnchor_ && !selectionRange()) dropExtendedSelection();
  relayout(false);
  if (!pinned_) {
    bool anchored = false;
    for (std::size_t r = 0; anchorId && r < rows_.size(); ++r) {
      const auto* m = std::get_if<MessageFeedRow>(&rows_[r]);
      if (m && rowIdOf(messages_[m->index]) == anchorId) {
        jumpTo(starts_[r] - anchorGap);
        anchored = true;
        break;
      }
    }
    // The reader's row is gone: the newest end.
    if (!anchored) jumpTo(0);
  }
  placeVisible();
  noteMoved(before);
}

void FeedView::invalidateAll() {
  const double before = offset();
  relayout(true);
  // Keeping the offset scrolls nothing, so nothing else puts the rows back.
  placeVisible();
  noteMoved(before);
}

void FeedView::noteMoved(double before) {
  if (model_ && offset() != before) model_->onScroll({.kind = ChatScreenModel::ScrollKind::update});
}

void FeedView::relayout(bool keepAnchor) {
  const double before = offset();
  // The shown widgets go back to the pools; the rows about to show are measured on them.
  for (auto* w : std::as_const(shown_)) {
    if (auto* b = qobject_cast<MessageBubble*>(w)) bubblePool_.push_back(b);
    else w->hide(), separatorPool_.push_back(static_cast<QLabel*>(w));
  }
  shown_.clear();
  releaseWarm();
  // A bubble whose message still shows with the same inputs stays with it.
  reserved_.clear();
  for (auto* b : bubblePool_) {
    if (!b->inputs().message) continue;
    const auto id = b->inputs().message->matrixEventId();
    if (!id) continue;
    const auto row = rowByEventId_.constFind(*id);
    if (row == rowByEventId_.cend() || *row < 0 || static_cast<std::size_t>(*row) >= rows_.size()) continue;
    const auto* m = std::get_if<MessageFeedRow>(&rows_[static_cast<std::size_t>(*row)]);
    if (m && inputsKey(inputsFor(m->index)) == boundKey(b)) reserved_.insert(b);
  }
  // Where the visible area will most likely be (a reader kept off the bottom may land a little
  // elsewhere once the anchor is kept).
  const double from = pinned_ ? 0 : before;
  const double to = from + viewportExtent();
  laidWidth_ = rowWidth();
  heights_.assign(rows_.size(), 0);
  starts_.assign(rows_.size(), 0);
  // Only the rows of this list stay measured: the cache does not grow for the page's life.
  QHash<std::size_t, Measured> used;
  used.reserve(static_cast<qsizetype>(rows_.size()));
  laying_ = true;
  shelf_ = nullptr;
  double y = 0;
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    starts_[r] = y;
    heights_[r] = rowHeight(r, used, y <= to && y >= from - kTallRow);
    y += heights_[r];
  }
  if (shelf_) shelf_->settle();
  laying_ = false;
  measured_ = std::move(used);
  total_ = y;
  for (auto* b : bubblePool_) b->hide();
  parked_.clear();
  updateRange();
  if (keepAnchor && !pinned_) jumpTo(before);
}

void FeedView::updateRange() {
  const int max = static_cast<int>(std::max(0.0, total_ - viewportExtent()));
  placing_ = true;
  const double off = pinned_ ? 0 : offset();
  verticalScrollBar()->setPageStep(viewport()->height());
  verticalScrollBar()->setRange(0, max);
  verticalScrollBar()->setValue(max - static_cast<int>(std::min<double>(off, max)));
  placing_ = false;
}

double FeedView::offset() const {
  return verticalScrollBar()->maximum() - verticalScrollBar()->value();
}

double FeedView::maxExtent() const {
  return verticalScrollBar()->maximum();
}

double FeedView::viewportExtent() const {
  return viewport()->height();
}

void FeedView::jumpTo(double target) {
  if (animation_) animation_->stop();
  const int max = verticalScrollBar()->maximum();
  verticalScrollBar()->setValue(max - static_cast<int>(std::clamp(target, 0.0, static_cast<double>(max))));
}

QCoro::Task<> FeedView::animateTo(double target, async::Duration duration) {
  if (animation_) animation_->stop();
  auto* animation = new QVariantAnimation(this);
  animation_ = animation;
  animation->setStartValue(offset());
  animation->setEndValue(target);
  animation->setDuration(static_cast<int>(duration.count()));
  animation->setEasingCurve(QEasingCurve::OutCubic);
  connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    const int max = verticalScrollBar()->maximum();
    verticalScrollBar()->setValue(max - static_cast<int>(std::clamp(v.toDouble(), 0.0, static_cast<double>(max))));
  });
  async::Completion<bool> done;
  connect(animation, &QObject::destroyed, this, [done]() mutable { done.complete(true); });
  animation->start(QAbstractAnimation::DeleteWhenStopped);
  co_await done;
}

std::optional<double> FeedView::revealOffset(const QString& eventId, double alignment) const {
  auto it = rowByEventId_.constFind(eventId);
  if (it == rowByEventId_.cend()) return std::nullopt;
  const auto r = static_cast<std::size_t>(*it);
  if (r >= starts_.size()) return std::nullopt;
  return starts_[r] - alignment * std::max(0.0, viewportExtent() - heights_[r]);
}

std::optional<double> FeedView::separatorTop(const QDateTime& day) const {
  for (auto it = shown_.cbegin(); it != shown_.cend(); ++it) {
    const auto r = static_cast<std::size_t>(it.key());
    if (const auto* s = std::get_if<DateSeparatorFeedRow>(&rows_[r]); s && s->day == day)
      return it.value()->geometry().top();
  }
  return std::nullopt;
}

double FeedView::separatorChipHeight() const {
  for (auto it = shown_.cbegin(); it != shown_.cend(); ++it)
    if (std::holds_alternative<DateSeparatorFeedRow>(rows_[static_cast<std::size_t>(it.key())]))
      return it.value()->height();
  return 0;
}

MeasurerShelf* FeedView::shelf() {
  if (!shelf_) shelf_ = MeasurerShelf::sharedFor(this);
  if (!shelf_) {
    if (!ownShelf_) ownShelf_ = new MeasurerShelf(this);
    shelf_ = ownShelf_;
  }
  return shelf_;
}

MessageBubble* FeedView::measurerFor(std::optional<std::size_t> shape) {
  return shelf()->measurerFor(shape);
}

MessageBubble* FeedView::takeBubble(std::optional<std::size_t> shape) {
  // The newest free one of the shape, else the newest free one; those kept for a row of theirs
  // stay.
  auto taken = bubblePool_.rend();
  bool sameShape = false;
  for (auto it = bubblePool_.rbegin(); it != bubblePool_.rend(); ++it) {
    MessageBubble* b = *it;
    if (reserved_.contains(b)) continue;
    if (taken == bubblePool_.rend()) taken = it;
    if (shape && b->shape() == shape) {
      taken = it;
      sameShape = true;
      break;
    }
  }
  // Up to a few screens of bubbles, one of another shape is kept for its own shape: a scroll
  // meets the same few shapes again and again.
  if (taken != bubblePool_.rend() && (sameShape || !shape || madeBubbles_ >= kMaxBubbles)) {
    MessageBubble* b = *taken;
    bubblePool_.erase(std::next(taken).base());
    unpark(b);
    return b;
  }
  ++madeBubbles_;
  auto* bubble = new MessageBubble(viewport());
  connect(bubble, &MessageBubble::heightChanged, this, [this, bubble] { onBubbleHeightChanged(bubble); });
  return bubble;
}

std::size_t FeedView::boundKey(const MessageBubble* bubble) const {
  const auto it = boundKeys_.constFind(bubble);
  return it != boundKeys_.cend() ? *it : inputsKey(bubble->inputs());
}

MessageBubble* FeedView::takeBoundBubble(std::size_t key) {
  for (auto it = bubblePool_.begin(); it != bubblePool_.end(); ++it) {
    MessageBubble* b = *it;
    if (!b->inputs().message || boundKey(b) != key) continue;
    bubblePool_.erase(it);
    reserved_.remove(b);
    unpark(b);
    return b;
  }
  return nullptr;
}

void FeedView::park(MessageBubble* bubble) {
  bubblePool_.push_back(bubble);
  // Hidden at once where being shown means more than pixels: a card that reads while on
  // screen, the focus inside, or assistive technology walking the visible widgets.
  const bool hide = !bubble->isVisible() || QAccessible::isActive() || bubble->content() == BubbleContent::crmProposal ||
                    bubble->content() == BubbleContent::crmEvent || bubble->isAncestorOf(QApplication::focusWidget());
  if (hide) {
    bubble->hide();
    parked_.remove(bubble);
    return;
  }
  bubble->move(bubble->x(), -bubble->height() - static_cast<int>(kTallRow));
  parked_.insert(bubble);
}

void FeedView::hideParked() {
  for (auto* b : std::as_const(parked_)) b->hide();
  parked_.clear();
}

void FeedView::releaseWarm() {
  for (auto* b : std::as_const(warm_)) {
    b->hide();
    bubblePool_.push_back(b);
  }
  warm_.clear();
}

void FeedView::onBubbleHeightChanged(MessageBubble* bubble) {
  // A preview arrived or a body unfolded: that row is measured again on the next layout.
  if (laying_ || !bubble->isVisible() || parked_.contains(bubble) || !bubble->inputs().message) return;
  const std::size_t key = inputsKey(bubble->inputs());
  for (auto it = measured_.begin(); it != measured_.end();) {
    if (it->key == key) it = measured_.erase(it);
    else ++it;
  }
  if (heightsPending_) return;
  heightsPending_ = true;
  QMetaObject::invokeMethod(
      this,
      [self = QPointer<FeedView>(this)] {
        if (!self) return;
        self->heightsPending_ = false;
        self->invalidateAll();
      },
      Qt::QueuedConnection);
}

QLabel* FeedView::takeSeparator() {
  if (!separatorPool_.empty()) {
    auto* l = separatorPool_.back();
    separatorPool_.pop_back();
    return l;
  }
  auto* label = new QLabel(viewport());
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

void FeedView::placeVisible() {
  if (placing_) return;
  const double off = offset();
  const double h = viewportExtent();
  const int width = rowWidth();
  QHash<int, QWidget*> next;
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    if (heights_[r] == 0) continue;
    if (starts_[r] + heights_[r] < off) continue;
    if (starts_[r] > off + h) break;
    const int top = static_cast<int>(h - (starts_[r] + heights_[r] - off));
    const int row = static_cast<int>(r);
    QWidget* w = shown_.take(row);
    if (const auto* m = std::get_if<MessageFeedRow>(&rows_[r])) {
      auto* bubble = qobject_cast<MessageBubble*>(w);
      MessageBubbleInputs in = inputsFor(m->index);
      const std::size_t key = inputsKey(in);
      if (bubble && boundKey(bubble) != key) {
        park(bubble);
        bubble = nullptr;
        w = nullptr;
      }
      if (!bubble) {
        if (w) w->hide(), separatorPool_.push_back(static_cast<QLabel*>(w));
        bubble = warm_.take(row);
        if (bubble) unpark(bubble);
        // Rebinding rebuilds the content, so the bubble that showed this message is taken first.
        if (!bubble) bubble = takeBoundBubble(key);
        if (!bubble) {
          // Bound in the row's place: its texts are laid out for the width their row was
          // measured at, where their measuring left them laid out.
          bubble = takeBubble(MessageBubble::shapeOf(in));
          bubble->setGeometry(0, top, width, heights_[r] - kRowGap);
          boundKeys_.insert(bubble, key);
          bubble->bind(std::move(in));
        }
      }
      w = bubble;
    } else {
      auto* label = qobject_cast<QLabel*>(w);
      if (!label) label = takeSeparator();
      const auto& day = std::get<DateSeparatorFeedRow>(rows_[r]).day;
      const auto strings = KivL10n::ofOrEnglish(this);
      label->setText(dateSeparatorLabel(day.toMSecsSinceEpoch(), QDateTime::currentMSecsSinceEpoch(), *strings,
                                        strings->localeName()));
      // The day sits on a chip of its own, readable over any wallpaper. Set again only when it
      // changes: each setting polishes the label anew, on every scroll step.
      const QString sheet = dateChipStyleSheet(inkOf(this));
      if (label->styleSheet() != sheet) label->setStyleSheet(sheet);
      w = label;
    }
    if (std::holds_alternative<MessageFeedRow>(rows_[r])) {
      w->setGeometry(0, top, width, heights_[r] - kRowGap);
    } else {
      const QSize chip(std::min(width, w->sizeHint().width()), std::min(heights_[r], w->sizeHint().height()));
      w->setGeometry((width - chip.width()) / 2, top + (heights_[r] - chip.height()) / 2, chip.width(), chip.height());
    }
    w->show();
    next.insert(row, w);
  }
  for (auto* w : std::as_const(shown_)) {
    if (auto* b = qobject_cast<MessageBubble*>(w)) park(b);
    else w->hide(), separatorPool_.push_back(static_cast<QLabel*>(w));
  }
  shown_ = std::move(next);
  releaseWarm();
  reserved_.clear();
  if (!parked_.isEmpty()) {
    if (!restTimer_) {
      restTimer_ = std::make_unique<async::Timer>(model_ ? model_->scheduler() : async::Scheduler::real(),
                                                  [this] { hideParked(); });
    }
    restTimer_->start(kParkedRest);
  }
  if (selAnchor_) showSelection();
}

// ---- selection over several messages

std::optional<FeedView::SelectionRange> FeedView::selectionRange() const {
  if (!selAnchor_ || !selFocus_) return std::nullopt;
  const int a = rowById_.value(selAnchor_->id, -1);
  const int f = rowById_.value(selFocus_->id, -1);
  if (a < 0 || f < 0) return std::nullopt;
  const bool anchorFirst = a > f || (a == f && selAnchor_->offset <= selFocus_->offset);
  const TextPoint& top = anchorFirst ? *selAnchor_ : *selFocus_;
  const TextPoint& bottom = anchorFirst ? *selFocus_ : *selAnchor_;
  return SelectionRange{std::max(a, f), top.offset, std::min(a, f), bottom.offset};
}

int FeedView::textLengthOf(int row) const {
  if (auto* bubble = qobject_cast<MessageBubble*>(shown_.value(row))) {
    auto* body = bubble->bodyView();
    return body ? body->shownLength() : 0;
  }
  const auto* m = std::get_if<MessageFeedRow>(&rows_[static_cast<std::size_t>(row)]);
  return m ? static_cast<int>(bubbleSelectableText(inputsFor(m->index)).size()) : 0;
}

std::optional<FeedView::TextPoint> FeedView::textPointAt(const QPoint& at) const {
  if (rows_.empty()) return std::nullopt;
  const int count = static_cast<int>(rows_.size());
  auto messageRow = [&](int r) -> std::optional<QString> {
    const auto* m = std::get_if<MessageFeedRow>(&rows_[static_cast<std::size_t>(r)]);
    if (!m || albums_.hidden.contains(m->index)) return std::nullopt;
    return rowIdOf(messages_[m->index]);
  };
  // The content's height above the bottom edge at the point.
  const double y = offset() + (viewportExtent() - at.y());
  int row = -1;
  if (y >= total_) {
    row = count - 1;
  } else if (y >= 0) {
    for (int r = 0; r < count; ++r) {
      if (y >= starts_[r] && y < starts_[r] + heights_[r]) {
        row = r;
        break;
      }
    }
  }
  if (row >= 0) {
    if (const auto id = messageRow(row)) {
      auto* bubble = qobject_cast<MessageBubble*>(shown_.value(row));
      auto* body = bubble ? bubble->bodyView() : nullptr;
      if (y >= total_ || !body) return TextPoint{*id, 0};
      return TextPoint{*id, body->offsetAt(body->mapFrom(viewport(), at))};
    }
    // A day between messages: the start of the message below it, else the end of the one above.
    for (int r = row - 1; r >= 0; --r) {
      if (const auto id = messageRow(r)) return TextPoint{*id, 0};
    }
    for (int r = row + 1; r < count; ++r) {
      if (const auto id = messageRow(r)) return TextPoint{*id, textLengthOf(r)};
    }
    return std::nullopt;
  }
  // Under the newest row: the end of the newest message.
  for (int r = 0; r < count; ++r) {
    if (const auto id = messageRow(r)) return TextPoint{*id, textLengthOf(r)};
  }
  return std::nullopt;
}

bool FeedView::extendSelection(RichTextPiece* piece, int anchor, const QPoint& globalPos) {
  auto* body = qobject_cast<BodyTextView*>(piece->parentWidget());
  MessageBubble* bubble = nullptr;
  for (QWidget* w = piece->parentWidget(); w && !bubble; w = w->parentWidget()) bubble = qobject_cast<MessageBubble*>(w);
  if (!body || !bubble || !bubble->inputs().message) return false;
  const auto id = rowIdOf(*bubble->inputs().message);
  if (!id) return false;
  const auto focus = textPointAt(viewport()->mapFromGlobal(globalPos));
  if (!focus) return false;
  if (!extending_) {
    // Within the message it began in, the piece keeps selecting by itself.
    if (focus->id == *id) return false;
    dropExtendedSelection();
    extending_ = true;
    selAnchor_ = TextPoint{*id, body->partStart(piece) + anchor};
    qApp->installEventFilter(this);
  }
  selFocus_ = focus;
  showSelection();
  return true;
}

void FeedView::endExtending() {
  extending_ = false;
  // Ctrl+C reaches the feed whatever becomes of the piece the drag began in.
  setFocus(Qt::MouseFocusReason);
}

void FeedView::showSelection() {
  const auto range = selectionRange();
  for (auto it = shown_.cbegin(); it != shown_.cend(); ++it) {
    auto* bubble = qobject_cast<MessageBubble*>(it.value());
    auto* body = bubble ? bubble->bodyView() : nullptr;
    if (!body) continue;
    const int row = it.key();
    if (!range || row > range->topRow || row < range->bottomRow) {
      body->setHeldSelection(0, 0);
      continue;
    }
    const int from = row == range->topRow ? range->topOffset : 0;
    const int to = row == range->bottomRow ? range->bottomOffset : body->shownLength();
    body->setHeldSelection(from, std::max(from, to));
  }
}

QString FeedView::extendedSelectionText() const {
  const auto range = selectionRange();
  if (!range) return {};
  QStringList parts;
  for (int r = range->topRow; r >= range->bottomRow; --r) {
    const auto* m = std::get_if<MessageFeedRow>(&rows_[static_cast<std::size_t>(r)]);
    if (!m || albums_.hidden.contains(m->index)) continue;
    const QString text = bubbleSelectableText(inputsFor(m->index));
    const int size = static_cast<int>(text.size());
    const int from = r == range->topRow ? std::clamp(range->topOffset, 0, size) : 0;
    const int to = r == range->bottomRow ? std::clamp(range->bottomOffset, 0, size) : size;
    if (to > from) parts << text.mid(from, to - from);
  }
  return parts.join(QLatin1Char('\n'));
}

bool FeedView::copyExtendedSelection() {
  if (!selectionRange()) return false;
  QGuiApplication::clipboard()->setText(extendedSelectionText());
  return true;
}

void FeedView::dropExtendedSelection() {
  if (!selAnchor_) return;
  selAnchor_.reset();
  selFocus_.reset();
  extending_ = false;
  qApp->removeEventFilter(this);
  // Every bubble, pooled ones too: a row shown again without a rebind shows nothing held.
  for (auto* body : viewport()->findChildren<BodyTextView*>()) body->setHeldSelection(0, 0);
}

void FeedView::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Copy) && copyExtendedSelection()) {
    event->accept();
    return;
  }
  QAbstractScrollArea::keyPressEvent(event);
}

bool FeedView::eventFilter(QObject* watched, QEvent* event) {
  // Watching the application only while a selection lives: a click among the messages ends
  // it; the scroll bar only scrolls it.
  if (event->type() == QEvent::MouseButtonPress && selAnchor_) {
    auto* w = qobject_cast<QWidget*>(watched);
    const auto* press = static_cast<QMouseEvent*>(event);
    if (w && press->button() == Qt::LeftButton && (w == viewport() || viewport()->isAncestorOf(w)))
      dropExtendedSelection();
  }
  return QAbstractScrollArea::eventFilter(watched, event);
}

void FeedView::resizeEvent(QResizeEvent* event) {
  const double before = offset();
  QAbstractScrollArea::resizeEvent(event);
  // The scroll area and its viewport both report here: rows are measured once per width.
  if (rowWidth() != laidWidth_) relayout(true);
  else updateRange();
  placeVisible();
  noteMoved(before);
}

void FeedView::scrollContentsBy(int, int) {
  if (placing_) return;
  pinned_ = offset() <= ChatScreenModel::kBottomSlackPx;
  placeVisible();
  if (model_) model_->onScroll({.kind = ChatScreenModel::ScrollKind::update});
}

}  // namespace kiv::messenger
