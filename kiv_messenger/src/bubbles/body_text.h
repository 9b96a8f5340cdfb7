#pragma once
// A message's text in its bubble: the markdown spans as text formats, mentions of members
// highlighted, fenced code in boxed blocks that scroll sideways, and long bodies folded to 12
// lines behind "Show more".
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QColor>
#include <QHash>
#include <QIcon>
#include <QStringList>
#include <QTextLayout>
#include <QWidget>

#include "bubbles/bubble_rules.h"

class QTextDocument;
class QLabel;
class QVBoxLayout;

namespace kiv::messenger {

struct BodyTextInputs {
  QString text;
  std::optional<QList<std::int64_t>> mentionedMessengerUserIds;
  const ParticipantsByMessengerId* members = nullptr;  // read while binding only
  QColor textColor;
  QColor linkColor;
  QColor codeBackground;
  QColor surface;  // behind the text: the faded end blends into it
  // False while the bubble is in selection mode: a press then belongs to the bubble.
  bool selectable = true;
};

// Fills a document with the spans: links become anchors ("copy:" + code for code taps).
void fillDocument(QTextDocument& document, const InlineSpans& spans, const QFont& font, const QColor& textColor);
// Lines the document takes at the width (laid out with QTextLayout, no scaling).
int documentLineCount(QTextDocument& document, double width);
// The spans of a text as the body shows them (markdown, then mentions).
InlineSpans bodySpans(const BodyTextInputs& inputs);

// What a body shows as text, part by part in order (each text piece, each code block): a
// selection reaching over several messages copies from it. Empty for a blank text.
QStringList bodyShownParts(const QString& text);
// The parts with a line break between them; offsets of a selection over a body count in it.
QString bodyShownText(const QString& text);

// The shown text of a body (bodyShownText) with the formats its bubble gives it, for a view
// that lays a body out in one run (a search result): markdown and mentions as in the feed, code
// blocks in monospace. Links keep their colour and underline but no anchor.
struct ShownBody {
  QString text;
  QList<QTextLayout::FormatRange> formats;
};
ShownBody bodyShownFormatted(const BodyTextInputs& inputs, const QFont& font);

class RichTextPiece;

// Whatever holds several bodies (the feed) and continues a drag-selection beyond the message it
// began in. A piece finds it among its ancestors.
class TextSelectionExtender {
 public:
  virtual ~TextSelectionExtender() = default;
  // A drag that began in `piece` at its own offset `anchor` is at a global point. True once the
  // extender holds the selection: the piece then shows only what it is given.
  virtual bool extendSelection(RichTextPiece* piece, int anchor, const QPoint& globalPos) = 0;
  virtual void endExtending() = 0;
  // Copies a selection the extender holds; false when it holds none.
  virtual bool copyExtendedSelection() = 0;
  // A press starts anew: a selection the extender holds goes.
  virtual void dropExtendedSelection() = 0;
};

// The copy icon (two overlapping sheets) in a colour.
QIcon copyIcon(const QColor& color, int size = 16);

// Opens web addresses; tests replace it. Only http(s) reaches the desktop.
using UrlOpener = std::function<void(const QString& url)>;
void setUrlOpener(UrlOpener opener);
void openWebUrl(const QString& url);

// One piece of rich text, optionally cut at a number of lines with a faded end. Its text is
// selected by dragging or a double-click on a word and copied with Ctrl+C or the context menu;
// a click without a drag still opens a link.
class RichTextPiece : public QWidget {
  Q_OBJECT
  // The painted text, for whatever reads the screen (accessibility tools, the end-to-end probe).
  Q_PROPERTY(QString text READ plainText)
 public:
  RichTextPiece(InlineSpans spans, QColor textColor, QColor fadeColor, QWidget* parent = nullptr);
  ~RichTextPiece() override;
  // Shows another text in the same piece (a body bound again); any selection goes.
  void setSpans(InlineSpans spans, QColor textColor, QColor fadeColor);
  void setLineLimit(std::optional<int> lines);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // The widest the piece will ever be shown (its bubble's limit): a text that wraps there is
  // laid out for its size hint at that width, the one it is then shown at, and no wider.
  void setWidestWidth(int width);
  // Texts filled into a document or laid out at another width so far, by every piece of the
  // process: what showing texts costs.
  static std::uint64_t layoutsMade();
  // What the figures kept for texts shown lately take, in bytes.
  static qsizetype keptFigureBytes();
  // Lines at the width, for the fold decision.
  int lineCount(int width) const;
  int heightAt(int width, std::optional<int> lines) const;
  QString plainText() const;
  void setSelectable(bool selectable);
  QString selectedText() const;
  void selectAll();
  void clearSelection();
  // The text offset nearest to a point of the piece.
  int positionAt(const QPointF& point) const;
  // A part of a selection held above the piece; from == to shows none. Kept when the piece
  // loses the focus.
  void setHeldSelection(int from, int to);

 Q_SIGNALS:
  void copyCodeRequested(const QString& code);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // The text laid out at a width: its full height, and where each line ends.
  struct Metrics {
    int full = 0;
    int lines = 0;
    std::vector<int> lineBottoms;
    bool wraps = false;  // a paragraph took more than one line
    int ideal = 0;       // the widest line
    bool leftToRight = true;  // every paragraph: laid out unbroken, each starts on the left edge
  };
  const Metrics& metricsAt(int width) const;
  // Of the document as it is laid out now.
  Metrics measured() const;
  // The document and its figures are shared by every piece that shows the same spans in the
  // same font and colour (a row measured off screen and then shown, a message scrolled back
  // to): what one filled and laid out the others take. Each piece lays the document out at its
  // own width before it reads positions from it.
  // The figures are small: those of every row of a long feed are kept, within a budget of their
  // own. The documents are kept within a memory budget, a long feed's worth, and the pieces keep
  // the ones they show.
  struct SharedMetrics;
  class SharedFigures;
  static SharedFigures& sharedFigures();
  void refill();
  // Lays the document out for this piece's width, unless it lies there unbroken already.
  void layOutHere() const;
  void copySelection() const;
  TextSelectionExtender* extender() const;
  InlineSpans spans_;
  bool selectable_ = true;
  bool held_ = false;       // the shown selection belongs to an extender
  bool extending_ = false;  // this drag went on in an extender
  int dragAnchor_ = 0;      // where the press (or the picked word) began
  int selAnchor_ = 0;
  int selPosition_ = 0;
  QPointF pressAt_;
  bool pressed_ = false;
  bool dragged_ = false;
  bool wordPicked_ = false;
  QColor text_;
  std::shared_ptr<QTextDocument> document_;
  mutable QHash<int, Metrics> metrics_;  // by width, while the text and font stay
  // The text with no paragraph broken: so it is laid out at any width from its ideal one up.
  mutable std::optional<Metrics> unwrapped_;
  QString textKey_;  // the spans, the font and the colour: which shared text
  QByteArray figuresKey_;  // the shared figures' key of the text
  std::optional<int> lineLimit_;
  QColor fade_;
  int widest_;
};

// The fenced code: monospace, no wrapping, sideways scrolling, a copy button.
class CodeBlockView : public QWidget {
  Q_OBJECT
 public:
  CodeBlockView(QString code, QColor textColor, QColor background, std::optional<int> lineLimit,
                QWidget* parent = nullptr);
  const QString& code() const { return code_; }
  // Under a selection held above the block: the whole block shows selected.
  void setHeldSelected(bool selected);
 Q_SIGNALS:
  void copyRequested(const QString& code);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString code_;
  QColor background_;
  bool heldSelected_ = false;
};

class BodyTextView : public QWidget {
  Q_OBJECT
 public:
  explicit BodyTextView(QWidget* parent = nullptr);
  // Keeps the expanded flag while the text stays the same; a new text folds again.
  void bind(const BodyTextInputs& inputs);
  bool isExpanded() const { return expanded_; }
  void setExpanded(bool expanded);
  // The widest the view will be shown (see RichTextPiece::setWidestWidth); true when it changed.
  bool setWidestWidth(int width);
  // Whether "Show more" is shown at the current width.
  bool showsMoreLink() const;
  int heightForWidth(int width) const override;
  // Offsets in bodyShownText of the bound text: the length, the start of a piece, the offset
  // nearest a point of this view (before the first part 0, after the last the length).
  int shownLength() const;
  int partStart(const QWidget* part) const;
  int offsetAt(const QPoint& point) const;
  // Shows [from, to) of the shown text as selected (held from above); from == to clears.
  void setHeldSelection(int from, int to);

 Q_SIGNALS:
  void expandedChanged(bool expanded);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refold();
  // "Show more", made when a body first folds.
  QLabel* moreLink() const;
  void copyCode(const QString& code);
  BodyTextInputs inputs_;
  ParticipantsByMessengerId members_;
  bool hasMembers_ = false;
  InlineSpans spans_;
  std::vector<BodyChunk> chunks_;
  bool expanded_ = false;
  bool chunked_ = false;
  bool bound_ = false;
  int measuredWidth_ = -1;
  int widest_ = QWIDGETSIZE_MAX;
  bool folded_ = false;
  // A part's own event (the "Show more" click) is being handled: parts replaced then go later.
  bool inOwnEvent_ = false;
  QVBoxLayout* layout_;
  RichTextPiece* single_ = nullptr;
  mutable QLabel* more_ = nullptr;
  // The shown parts in order with their lengths in the shown text.
  std::vector<std::pair<QWidget*, int>> parts_;
};

}  // namespace kiv::messenger
