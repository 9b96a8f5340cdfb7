#pragma once
// The chat feed: a reversed list (the newest message at the bottom, offset 0 there) that keeps
// only row heights for the whole list and realises bubble widgets for the visible rows alone,
// rebinding them as rows scroll in and out. Heights are cached per message value and width,
// so a page of older messages, an arrival or a reaction measures only the rows it touches.
// While the reader is away from the bottom, rows added at either end leave the visible rows
// where they are; at the bottom the newest row stays on the bottom edge whatever changes height,
// and one's own new message brings the feed there from anywhere.
// A text selection dragged out of one message goes on over the messages the pointer reaches, in
// feed order; it lives with the feed's messages (so it survives scrolling) until a click.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractScrollArea>
#include <QHash>
#include <QSet>
#include <QPointer>

#include "async/scheduler.h"
#include "bubbles/body_text.h"
#include "bubbles/message_bubble.h"
#include "chat/chat_feed.h"
#include "chat/chat_screen_model.h"

class QLabel;
class QVariantAnimation;

namespace kiv::messenger {

class MeasurerShelf;

class FeedView : public QAbstractScrollArea, public FeedViewport, public TextSelectionExtender {
  Q_OBJECT
 public:
  static constexpr int kSeparatorHeight = 40;
  static constexpr int kRowGap = 4;

  // Fills the inputs of each bubble beyond the message and the feed's own flags.
  using InputsBuilder = std::function<MessageBubbleInputs(const QList<ChatMessage>& messages, int index,
                                                          const FeedAlbums& albums)>;

  explicit FeedView(QWidget* parent = nullptr);
  ~FeedView() override;

  void setModel(ChatScreenModel* model) { model_ = model; }
  void setInputsBuilder(InputsBuilder builder) { inputs_ = std::move(builder); }
  // Takes the new list; unchanged messages keep their measured heights.
  void setMessages(const QList<ChatMessage>& messages);
  // Measures again (reactions, receipts or participants changed) without new messages.
  void invalidateAll();
  int rowCount() const { return static_cast<int>(rows_.size()); }
  int realisedCount() const;
  // Rows with a measured height kept (the shown list's only).
  int measuredCount() const { return static_cast<int>(measured_.size()); }
  const std::vector<ChatFeedRow>& rows() const { return rows_; }

  // ---- FeedViewport
  bool hasPosition() const override { return !rows_.empty(); }
  double offset() const override;
  double maxExtent() const override;
  double viewportExtent() const override;
  void jumpTo(double offset) override;
  QCoro::Task<> animateTo(double offset, async::Duration duration) override;
  std::optional<double> revealOffset(const QString& eventId, double alignment) const override;
  std::optional<double> separatorTop(const QDateTime& day) const override;
  double separatorChipHeight() const override;

  // ---- selection over several messages
  bool hasExtendedSelection() const { return selectionRange().has_value(); }
  // The selected part of each message from the top of the feed down, a line break between
  // messages; messages without text add nothing.
  QString extendedSelectionText() const;
  bool extendSelection(RichTextPiece* piece, int anchor, const QPoint& globalPos) override;
  void endExtending() override;
  bool copyExtendedSelection() override;
  void dropExtendedSelection() override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // A place in the text of a message (bubbleSelectableText's offsets), by the message's id.
  struct TextPoint {
    QString id;
    int offset = 0;
  };
  struct SelectionRange {
    int topRow = 0, topOffset = 0;  // rows count from the bottom: the top row is the larger
    int bottomRow = 0, bottomOffset = 0;
  };
  std::optional<SelectionRange> selectionRange() const;
  std::optional<TextPoint> textPointAt(const QPoint& viewportPoint) const;
  int textLengthOf(int row) const;
  void showSelection();

  struct Measured {
    std::size_t key = 0;
    int width = 0;
    int height = 0;
  };
  int rowWidth() const;
  int rowHeight(std::size_t row, QHash<std::size_t, Measured>& used, bool likelyShown);
  void relayout(bool keepAnchor);
  void placeVisible();
  void updateRange();
  // Tells the page when the offset moved without a scroll (it marks read and hides the jump
  // button at the bottom).
  void noteMoved(double before);
  void onBubbleHeightChanged(MessageBubble* bubble);
  void releaseWarm();
  // A bubble that left the visible rows: kept shown above the viewport while the feed scrolls
  // (the next row of its shape takes it without showing its widgets anew), else hidden.
  void park(MessageBubble* bubble);
  void hideParked();
  // Out of the pool: for the row about to show it.
  void unpark(MessageBubble* bubble) { parked_.remove(bubble); }
  // A free bubble, one of the shape first: binding it then changes texts, not widgets.
  MessageBubble* takeBubble(std::optional<std::size_t> shape);
  // The off-screen bubble that measures rows of the shape, on the shelf the layout took.
  MessageBubble* measurerFor(std::optional<std::size_t> shape);
  // The shelf the window keeps for feeds in surroundings like this one's, else the feed's own.
  MeasurerShelf* shelf();
  // A pooled bubble still bound to inputs with this key (its content kept as it is), or none.
  MessageBubble* takeBoundBubble(std::size_t key);
  // The key of the inputs a bubble of the feed's own was bound to.
  std::size_t boundKey(const MessageBubble* bubble) const;
  QLabel* takeSeparator();
  MessageBubbleInputs inputsFor(int index) const;

  ChatScreenModel* model_ = nullptr;
  InputsBuilder inputs_;
  QList<ChatMessage> messages_;
  FeedAlbums albums_;
  std::vector<ChatFeedRow> rows_;
  std::vector<int> heights_;
  std::vector<double> starts_;  // from the bottom of the content
  double total_ = 0;
  QHash<QString, int> rowByEventId_;
  QHash<QString, int> rowById_;  // by event id, else transaction id
  std::optional<TextPoint> selAnchor_;
  std::optional<TextPoint> selFocus_;
  bool extending_ = false;
  QHash<std::size_t, Measured> measured_;  // by message value, for the rows of the list only
  // Taken again at each layout: the feed may have moved to another window or theme since.
  QPointer<MeasurerShelf> shelf_;
  MeasurerShelf* ownShelf_ = nullptr;  // made when no shared one fits
  // Bubbles measured for rows about to show, by row, until they are placed: a new row is
  // bound once, on the bubble that shows it.
  QHash<int, MessageBubble*> warm_;
  int laidWidth_ = -1;
  // Realised widgets by row; unused ones wait in the pools.
  QHash<int, QWidget*> shown_;
  std::vector<MessageBubble*> bubblePool_;
  // The inputs' key of each bubble of the feed's own, taken when the feed bound it: a scroll
  // step compares every shown and pooled bubble's key.
  QHash<const MessageBubble*, std::size_t> boundKeys_;
  static constexpr int kMaxBubbles = 64;
  int madeBubbles_ = 0;
  // Pooled bubbles still bound to a row of the list as it is now, kept for that row: a row
  // without one of its own takes another bubble. Noted at each layout, dropped once placed.
  QSet<MessageBubble*> reserved_;
  // Pooled bubbles still shown, out of sight; hidden once the feed rests.
  QSet<MessageBubble*> parked_;
  std::unique_ptr<async::Timer> restTimer_;
  std::vector<QLabel*> separatorPool_;
  QPointer<QVariantAnimation> animation_;
  bool placing_ = false;
  bool laying_ = false;
  bool heightsPending_ = false;
  // The reader is at the bottom: new rows, height changes and resizes keep the newest row on
  // the bottom edge instead of keeping the offset.
  bool pinned_ = true;
};

}  // namespace kiv::messenger
