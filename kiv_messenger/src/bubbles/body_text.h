#pragma once
// A message's text in its bubble: the markdown spans as text formats, mentions of members
// highlighted, fenced code in boxed blocks that scroll sideways, and long bodies folded to 12
// lines behind "Show more".
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QColor>
#include <QIcon>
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
void fillDocument(QTextDocument& document, const std::vector<InlineSpan>& spans, const QFont& font,
                  const QColor& textColor);
// Lines the document takes at the width (laid out with QTextLayout, no scaling).
int documentLineCount(QTextDocument& document, double width);
// The spans of a text as the body shows them (markdown, then mentions).
std::vector<InlineSpan> bodySpans(const BodyTextInputs& inputs);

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
  RichTextPiece(std::vector<InlineSpan> spans, QColor textColor, QColor fadeColor, QWidget* parent = nullptr);
  ~RichTextPiece() override;
  void setLineLimit(std::optional<int> lines);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // Lines at the width, for the fold decision.
  int lineCount(int width) const;
  int heightAt(int width, std::optional<int> lines) const;
  QString plainText() const;
  void setSelectable(bool selectable);
  QString selectedText() const;
  void selectAll();
  void clearSelection();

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
  int positionAt(const QPointF& point) const;
  void copySelection() const;
  std::vector<InlineSpan> spans_;
  bool selectable_ = true;
  int selAnchor_ = 0;
  int selPosition_ = 0;
  QPointF pressAt_;
  bool pressed_ = false;
  bool dragged_ = false;
  bool wordPicked_ = false;
  QColor text_;
  std::unique_ptr<QTextDocument> document_;
  std::optional<int> lineLimit_;
  QColor fade_;
};

// The fenced code: monospace, no wrapping, sideways scrolling, a copy button.
class CodeBlockView : public QWidget {
  Q_OBJECT
 public:
  CodeBlockView(QString code, QColor textColor, QColor background, std::optional<int> lineLimit,
                QWidget* parent = nullptr);
  const QString& code() const { return code_; }
 Q_SIGNALS:
  void copyRequested(const QString& code);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString code_;
  QColor background_;
};

class BodyTextView : public QWidget {
  Q_OBJECT
 public:
  explicit BodyTextView(QWidget* parent = nullptr);
  // Keeps the expanded flag while the text stays the same; a new text folds again.
  void bind(const BodyTextInputs& inputs);
  bool isExpanded() const { return expanded_; }
  void setExpanded(bool expanded);
  // Whether "Show more" is shown at the current width.
  bool showsMoreLink() const;
  int heightForWidth(int width) const override;

 Q_SIGNALS:
  void expandedChanged(bool expanded);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refold();
  void copyCode(const QString& code);
  BodyTextInputs inputs_;
  ParticipantsByMessengerId members_;
  bool hasMembers_ = false;
  std::vector<InlineSpan> spans_;
  std::vector<BodyChunk> chunks_;
  bool expanded_ = false;
  bool chunked_ = false;
  bool bound_ = false;
  int measuredWidth_ = -1;
  bool folded_ = false;
  QVBoxLayout* layout_;
  RichTextPiece* single_ = nullptr;
  QLabel* more_ = nullptr;
};

}  // namespace kiv::messenger
