#include "bubbles/body_text.h"

#include <algorithm>
#include <list>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "i18n/kiv_l10n.h"
#include "ui/kiv_questions.h"
#include "ui/shared_components.h"

namespace kiv::messenger {

namespace {

const QString kCopyPrefix = QStringLiteral("copy:");

UrlOpener& opener() {
  static UrlOpener o = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
  return o;
}

QFont monospaceFont(const QFont& base) {
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() : 10);
  return f;
}

QTextCharFormat spanFormat(const SpanStyle& style, const QFont& font, const QColor& textColor) {
  QTextCharFormat f;
  QFont spanFont = style.monospace || style.codeBlock ? monospaceFont(font) : font;
  spanFont.setBold(style.bold);
  spanFont.setItalic(style.italic);
  spanFont.setStrikeOut(style.strike);
  spanFont.setUnderline(style.underline);
  f.setFont(spanFont);
  f.setForeground(style.color.value_or(textColor));
  if (style.background) f.setBackground(*style.background);
  if (style.decorationColor) f.setUnderlineColor(*style.decorationColor);
  return f;
}

// One cache of its kind for the process, emptied with the application, while the fonts it holds
// still can go.
template <class Cache>
Cache& keptUntilQuit() {
  static Cache cache;
  static const bool released = [] {
    qAddPostRoutine([] { cache.clear(); });
    return true;
  }();
  Q_UNUSED(released);
  return cache;
}

// The formats of the styles texts used lately: bodies share a few styles, whose formats (their
// fonts and hashes worked out) are made once, not for every text.
class RecentFormats {
 public:
  const QTextCharFormat& of(const SpanStyle& style, const QFont& font, const QColor& textColor) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->style == style && it->textColor == textColor && it->font == font) return it->format;
    }
    if (entries_.size() >= kKept) entries_.erase(entries_.begin());
    entries_.push_back({style, font, textColor, spanFormat(style, font, textColor)});
    return entries_.back().format;
  }
  void clear() { entries_.clear(); }

 private:
  static constexpr std::size_t kKept = 32;
  struct Entry {
    SpanStyle style;
    QFont font;
    QColor textColor;
    QTextCharFormat format;
  };
  std::vector<Entry> entries_;  // the latest made last
};

RecentFormats& recentFormats() { return keptUntilQuit<RecentFormats>(); }

std::uint64_t textLayouts = 0;

// The text width of a piece's document filled and not laid out yet: its first read lays it out
// at whatever width it is given first.
constexpr double kNotLaidOut = -2;

// The widest a piece's text asks for.
constexpr int kWidestHint = 600;

// Setting a document's text width lays all of it out again, even at the width it has.
void layOutAt(QTextDocument& document, double width) {
  if (document.textWidth() == width) return;
  ++textLayouts;
  document.setTextWidth(width);
}

// Everything fillDocument makes of the spans, as text. Groups add nothing of their own: the
// leaves, in order, are what the document holds.
void appendSpansKey(QString& key, const InlineSpans& spans) {
  const auto colour = [&key](const std::optional<QColor>& c) {
    key += c ? QString::number(c->rgba(), 16) : QStringLiteral("-");
    key += QChar(u',');
  };
  for (const InlineSpan& span : spans) {
    if (span.isGroup()) continue;
    const SpanStyle& st = spans.style(span);
    key += QChar(u'0' + ((st.bold ? 1 : 0) | (st.italic ? 2 : 0) | (st.strike ? 4 : 0) | (st.underline ? 8 : 0) |
                         (st.monospace ? 16 : 0) | (st.codeBlock ? 32 : 0)));
    colour(st.color);
    colour(st.background);
    colour(st.decorationColor);
    key += QString::number(static_cast<int>(span.tap));
    key += QChar(0x1F);
    if (span.tap != SpanTap::Kind::none) {
      const QString value = spans.tap(span).value;
      key += QString::number(value.size());
      key += QChar(0x1F);
      key += value;
    }
    const QStringView text = spans.text(span);
    key += QString::number(text.size());
    key += QChar(0x1F);
    key += text;
  }
}

void paintFade(QPainter& p, const QRect& area, const QColor& surface) {
  const int h = std::min(area.height(), 18);
  const QRect band(area.left(), area.bottom() - h + 1, area.width(), h);
  QLinearGradient g(band.topLeft(), band.bottomLeft());
  QColor clear = surface;
  clear.setAlpha(0);
  g.setColorAt(0, clear);
  g.setColorAt(1, surface);
  p.fillRect(band, g);
}

}  // namespace

QIcon copyIcon(const QColor& color, int size) {
  QPixmap pixmap(size * 2, size * 2);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, 2.4));
  const double s = size * 2;
  p.drawRoundedRect(QRectF(s * 0.32, s * 0.12, s * 0.52, s * 0.62), 3, 3);
  p.drawPolyline(QPolygonF({QPointF(s * 0.2, s * 0.3), QPointF(s * 0.16, s * 0.3), QPointF(s * 0.16, s * 0.88),
                            QPointF(s * 0.64, s * 0.88), QPointF(s * 0.64, s * 0.82)}));
  p.end();
  pixmap.setDevicePixelRatio(2);
  return QIcon(pixmap);
}

void setUrlOpener(UrlOpener o) { opener() = std::move(o); }

void openWebUrl(const QString& url) {
  if (!isOpenableWebUrl(url)) return;
  opener()(url);
}

void fillDocument(QTextDocument& document, const InlineSpans& spans, const QFont& font, const QColor& textColor) {
  document.setUndoRedoEnabled(false);
  document.clear();
  document.setDocumentMargin(0);
  document.setDefaultFont(font);
  QTextCursor cursor(&document);
  // One edit: a document laid out before is laid out once at the end, not after every span.
  cursor.beginEditBlock();
  // A body has many spans in few styles: each style's format is looked up once.
  std::vector<std::optional<QTextCharFormat>> formats(spans.styleCount());
  for (const InlineSpan& span : spans) {
    if (span.isGroup()) continue;  // its children follow
    std::optional<QTextCharFormat>& format = formats[span.style];
    if (!format) format = recentFormats().of(spans.style(span), font, textColor);
    if (span.tap == SpanTap::Kind::none) {
      cursor.insertText(spans.textString(span), *format);
      continue;
    }
    QTextCharFormat linked = *format;
    const QString value = spans.tap(span).value;
    linked.setAnchor(true);
    linked.setAnchorHref(span.tap == SpanTap::Kind::copyCode ? kCopyPrefix + value : value);
    cursor.insertText(spans.textString(span), linked);
  }
  cursor.endEditBlock();
}

int documentLineCount(QTextDocument& document, double width) {
  layOutAt(document, width);
  document.documentLayout();  // lays the blocks out
  int lines = 0;
  for (auto block = document.begin(); block.isValid(); block = block.next()) {
    if (auto* layout = block.layout()) lines += std::max(1, layout->lineCount());
  }
  return lines;
}

InlineSpans bodySpans(const BodyTextInputs& in) {
  MarkdownColors colors{in.linkColor, in.textColor, in.codeBackground};
  MarkdownOptions options;
  options.codeBlocksTappable = true;
  auto spans = parseMarkdownToSpans(in.text, colors, options);
  const auto names = mentionNames(in.mentionedMessengerUserIds, in.members);
  return highlightMentions(std::move(spans), names, in.linkColor, in.textColor);
}

namespace {

// As BodyTextView::bind builds its parts: one piece, or each non-blank text chunk and each code
// block in order.
template <typename OnText, typename OnCode>
void forEachShownPart(const QString& text, OnText onText, OnCode onCode) {
  const auto chunks = splitBodyIntoChunks(text);
  if (!hasCodeChunk(chunks)) {
    onText(text);
    return;
  }
  for (const auto& chunk : chunks) {
    if (const auto* t = std::get_if<BodyTextChunk>(&chunk)) {
      if (!t->text.trimmed().isEmpty()) onText(t->text);
    } else {
      onCode(std::get<BodyCodeChunk>(chunk).text);
    }
  }
}

}  // namespace

QStringList bodyShownParts(const QString& text) {
  QStringList parts;
  forEachShownPart(
      text,
      [&parts](const QString& chunk) {
        BodyTextInputs in;
        in.text = chunk;
        QTextDocument document;
        fillDocument(document, bodySpans(in), QFont(), QColor());
        parts << document.toPlainText();
      },
      [&parts](const QString& code) { parts << code; });
  return parts;
}

QString bodyShownText(const QString& text) { return bodyShownParts(text).join(QLatin1Char('\n')); }

ShownBody bodyShownFormatted(const BodyTextInputs& inputs, const QFont& font) {
  ShownBody shown;
  const auto append = [&shown](QString piece, const QTextCharFormat& format) {
    if (piece.isEmpty()) return;
    // As QTextDocument::toPlainText gives it, so offsets agree with bodyShownText.
    piece.replace(QChar::Nbsp, QLatin1Char(' '));
    QTextLayout::FormatRange range;
    range.start = static_cast<int>(shown.text.size());
    range.length = static_cast<int>(piece.size());
    range.format = format;
    range.format.setAnchor(false);
    range.format.setAnchorHref(QString());
    shown.formats.append(range);
    shown.text += piece;
  };
  bool first = true;
  const auto breakLine = [&shown, &first] {
    if (!first) shown.text += QLatin1Char('\n');
    first = false;
  };
  forEachShownPart(
      inputs.text,
      [&](const QString& chunk) {
        breakLine();
        BodyTextInputs in = inputs;
        in.text = chunk;
        QTextDocument document;
        fillDocument(document, bodySpans(in), font, inputs.textColor);
        for (auto block = document.begin(); block.isValid(); block = block.next()) {
          if (block != document.begin()) shown.text += QLatin1Char('\n');
          for (auto it = block.begin(); !it.atEnd(); ++it) append(it.fragment().text(), it.fragment().charFormat());
        }
      },
      [&](const QString& code) {
        breakLine();
        SpanStyle style;
        style.codeBlock = true;
        if (inputs.codeBackground.isValid()) style.background = inputs.codeBackground;
        append(code, spanFormat(style, font, inputs.textColor));
      });
  return shown;
}

// ---- RichTextPiece

RichTextPiece::RichTextPiece(InlineSpans spans, QColor textColor, QColor fadeColor, QWidget* parent)
    : QWidget(parent),
      spans_(std::move(spans)),
      text_(textColor),
      fade_(fadeColor),
      widest_(kWidestHint) {
  refill();
  setMouseTracking(true);
  setFocusPolicy(Qt::ClickFocus);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

RichTextPiece::~RichTextPiece() = default;

void RichTextPiece::setSpans(InlineSpans spans, QColor textColor, QColor fadeColor) {
  spans_ = std::move(spans);
  text_ = textColor;
  fade_ = fadeColor;
  refill();
  held_ = pressed_ = dragged_ = wordPicked_ = extending_ = false;
  selAnchor_ = selPosition_ = dragAnchor_ = 0;
  // A copy menu open over the old text would copy a selection that is gone.
  for (auto* menu : findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) menu->close();
  updateGeometry();
  update();
}

void RichTextPiece::setSelectable(bool selectable) {
  selectable_ = selectable;
  setFocusPolicy(selectable ? Qt::ClickFocus : Qt::NoFocus);
  if (!selectable) clearSelection();
}

int RichTextPiece::positionAt(const QPointF& point) const {
  layOutAt(*document_, width());
  return std::max(0, document_->documentLayout()->hitTest(point, Qt::FuzzyHit));
}

QString RichTextPiece::selectedText() const {
  if (selAnchor_ == selPosition_) return {};
  QTextCursor cursor(document_.get());
  cursor.setPosition(selAnchor_);
  cursor.setPosition(selPosition_, QTextCursor::KeepAnchor);
  return cursor.selection().toPlainText();
}

void RichTextPiece::selectAll() {
  QTextCursor cursor(document_.get());
  cursor.movePosition(QTextCursor::End);
  selAnchor_ = 0;
  selPosition_ = cursor.position();
  update();
}

void RichTextPiece::clearSelection() {
  held_ = false;
  if (selAnchor_ == selPosition_) return;
  selAnchor_ = selPosition_;
  update();
}

void RichTextPiece::setHeldSelection(int from, int to) {
  if (from == to && !held_) return;  // a selection of the piece's own stays
  held_ = from != to;
  selAnchor_ = from;
  selPosition_ = to;
  update();
}

TextSelectionExtender* RichTextPiece::extender() const {
  for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
    if (auto* e = dynamic_cast<TextSelectionExtender*>(w)) return e;
  }
  return nullptr;
}

void RichTextPiece::copySelection() const {
  const QString text = selectedText();
  if (!text.isEmpty()) QGuiApplication::clipboard()->setText(text);
}

void RichTextPiece::setLineLimit(std::optional<int> lines) {
  lineLimit_ = lines;
  updateGeometry();
  update();
}

RichTextPiece::Metrics RichTextPiece::measured() const {
  Metrics m;
  m.full = static_cast<int>(std::ceil(document_->size().height()));
  for (auto block = document_->begin(); block.isValid(); block = block.next()) {
    auto* layout = block.layout();
    if (!layout) continue;
    const QPointF origin = document_->documentLayout()->blockBoundingRect(block).topLeft();
    for (int i = 0; i < layout->lineCount(); ++i) {
      const QTextLine line = layout->lineAt(i);
      m.lineBottoms.push_back(static_cast<int>(std::ceil(origin.y() + line.y() + line.height())));
    }
    m.lines += std::max(1, layout->lineCount());
    // A line ending in a line separator breaks where the text does at any width.
    const QString text = block.text();
    for (int i = 0; i + 1 < layout->lineCount() && !m.wraps; ++i) {
      const QTextLine line = layout->lineAt(i);
      const int last = line.textStart() + line.textLength() - 1;
      m.wraps = last < 0 || last >= text.size() || text.at(last) != QChar::LineSeparator;
    }
    m.leftToRight = m.leftToRight && block.textDirection() == Qt::LeftToRight;
  }
  m.ideal = static_cast<int>(std::ceil(document_->idealWidth()));
  return m;
}

struct RichTextPiece::SharedMetrics {
  std::optional<Metrics> unwrapped;
  QHash<int, Metrics> byWidth;

  qsizetype bytes() const {
    const auto of = [](const Metrics& m) {
      return static_cast<qsizetype>(sizeof(Metrics) + m.lineBottoms.capacity() * sizeof(int));
    };
    qsizetype total = unwrapped ? of(*unwrapped) : 0;
    for (const auto& m : byWidth) total += of(m) + 2 * sizeof(void*);
    return total;
  }
};

// The figures of the texts asked for lately, within a budget of the bytes they take; the least
// lately asked for go first. A text's key holds its whole text, so an entry is found by a
// digest of the key and its length instead: a long text leaves its figures, not its text.
class RichTextPiece::SharedFigures {
 public:
  static constexpr qsizetype kBudget = 4 * 1024 * 1024;

  static QByteArray keyOf(const QString& textKey) {
    const QByteArrayView bytes(reinterpret_cast<const char*>(textKey.constData()),
                               textKey.size() * qsizetype(sizeof(QChar)));
    QByteArray key = QCryptographicHash::hash(bytes, QCryptographicHash::Blake2b_256);
    const qint64 length = textKey.size();
    key.append(reinterpret_cast<const char*>(&length), sizeof(length));
    return key;
  }

  // The figures of `key`, made empty when missing; now the latest asked for.
  SharedMetrics& at(const QByteArray& key) {
    if (const auto it = byKey_.constFind(key); it != byKey_.cend()) {
      order_.splice(order_.begin(), order_, *it);
    } else {
      order_.push_front({key, {}, kEntryBytes});
      byKey_.insert(key, order_.begin());
      total_ += kEntryBytes;
      trim();
    }
    return order_.front().figures;
  }
  // The figures of `key` grew: counted again, and the oldest go past the budget.
  void changed(const QByteArray& key) {
    const auto it = byKey_.constFind(key);
    if (it == byKey_.cend()) return;
    Entry& entry = **it;
    total_ -= entry.cost;
    entry.cost = kEntryBytes + entry.figures.bytes();
    total_ += entry.cost;
    trim();
  }
  qsizetype bytes() const { return total_; }
  void clear() {
    byKey_.clear();
    order_.clear();
    total_ = 0;
  }

 private:
  // The key, its list and hash nodes.
  static constexpr qsizetype kEntryBytes = 160;
  struct Entry {
    QByteArray key;
    SharedMetrics figures;
    qsizetype cost = 0;
  };
  // The latest asked for stays, whatever it takes.
  void trim() {
    while (total_ > kBudget && order_.size() > 1) {
      total_ -= order_.back().cost;
      byKey_.remove(order_.back().key);
      order_.pop_back();
    }
  }
  std::list<Entry> order_;  // the latest asked for first
  QHash<QByteArray, std::list<Entry>::iterator> byKey_;
  qsizetype total_ = 0;
};

RichTextPiece::SharedFigures& RichTextPiece::sharedFigures() { return keptUntilQuit<SharedFigures>(); }

qsizetype RichTextPiece::keptFigureBytes() { return sharedFigures().bytes(); }

namespace {

// The laid-out documents asked for lately, within a budget of the memory they are thought to
// take: a long feed's worth, so that a row measured off screen shows later with the document
// its measuring laid out. The least lately asked for go first; a piece keeps the one it shows.
class DocumentCache {
 public:
  // A laid-out document of a short text takes about 15 KiB; each character adds its shaped
  // glyphs, about 40 bytes.
  static constexpr qsizetype kBudget = 10 * 1024 * 1024;
  static qsizetype costOf(const QTextDocument& document) { return 16 * 1024 + 48 * document.characterCount(); }

  std::shared_ptr<QTextDocument> find(const QString& key) {
    const auto it = byKey_.constFind(key);
    if (it == byKey_.cend()) return nullptr;
    order_.splice(order_.begin(), order_, *it);
    return order_.front().document;
  }
  void insert(const QString& key, std::shared_ptr<QTextDocument> document) {
    const qsizetype cost = costOf(*document);
    order_.push_front({key, std::move(document), cost});
    byKey_.insert(key, order_.begin());
    total_ += cost;
    while (total_ > kBudget && order_.size() > 1) {
      total_ -= order_.back().cost;
      byKey_.remove(order_.back().key);
      order_.pop_back();
    }
  }
  void clear() {
    byKey_.clear();
    order_.clear();
    total_ = 0;
  }

 private:
  struct Entry {
    QString key;
    std::shared_ptr<QTextDocument> document;
    qsizetype cost = 0;
  };
  std::list<Entry> order_;  // the latest asked for first
  QHash<QString, std::list<Entry>::iterator> byKey_;
  qsizetype total_ = 0;
};

DocumentCache& sharedDocuments() { return keptUntilQuit<DocumentCache>(); }

}  // namespace

void RichTextPiece::refill() {
  QString key;
  key.reserve(512);  // most bodies' keys: grown once at most
  key += fontCacheKey(font());
  key += QChar(0x1E);
  key += QString::number(text_.rgba(), 16);
  key += QChar(0x1E);
  appendSpansKey(key, spans_);
  // The same text in the same font and colour (bound again): its document and figures stay.
  if (document_ && key == textKey_) return;
  textKey_ = std::move(key);
  figuresKey_ = SharedFigures::keyOf(textKey_);
  document_ = sharedDocuments().find(textKey_);
  if (!document_) {
    // Filled once; never changed after: another text or font takes another document.
    document_ = std::make_shared<QTextDocument>();
    ++textLayouts;
    fillDocument(*document_, spans_, font(), text_);
    document_->setTextWidth(kNotLaidOut);  // no layout yet: the document has none until read
    // Painted often, laid out seldom: the shaped glyphs stay with each layout, or every paint
    // would shape the text anew.
    for (auto block = document_->begin(); block.isValid(); block = block.next()) block.layout()->setCacheEnabled(true);
    sharedDocuments().insert(textKey_, document_);
  }
  const SharedMetrics& known = sharedFigures().at(figuresKey_);
  unwrapped_ = known.unwrapped;
  metrics_ = known.byWidth;
}

void RichTextPiece::layOutHere() const {
  // Text laid out with no paragraph broken (unbroken, or at a width its widest line fits) that
  // fits here lies as it would at this width when every paragraph starts on the left: it is used
  // without laying it out again.
  const double laid = document_->textWidth();
  const bool laidUnbroken = unwrapped_ && unwrapped_->leftToRight && width() >= unwrapped_->ideal &&
                            (laid == -1 || laid >= unwrapped_->ideal);
  if (!laidUnbroken) layOutAt(*document_, width());
}

const RichTextPiece::Metrics& RichTextPiece::metricsAt(int width) const {
  // Wherever its widest line fits, the text lies as it does unbroken: no layout for that width.
  if (unwrapped_ && width >= unwrapped_->ideal) return *unwrapped_;
  if (auto it = metrics_.constFind(width); it != metrics_.cend()) return *it;
  // Layouts ask for a few widths over and over: each is laid out once while the text stays.
  if (metrics_.size() > 8) metrics_.clear();
  layOutAt(*document_, width);
  Metrics m = measured();
  SharedFigures& figures = sharedFigures();
  SharedMetrics& shared = figures.at(figuresKey_);
  if (!m.wraps) {
    shared.unwrapped = m;
    figures.changed(figuresKey_);
    unwrapped_ = std::move(m);
    return *unwrapped_;
  }
  if (shared.byWidth.size() > 8) shared.byWidth.clear();
  shared.byWidth.insert(width, m);
  figures.changed(figuresKey_);
  return *metrics_.insert(width, std::move(m));
}

std::uint64_t RichTextPiece::layoutsMade() { return textLayouts; }

int RichTextPiece::lineCount(int width) const { return metricsAt(width).lines; }

int RichTextPiece::heightAt(int width, std::optional<int> lines) const {
  const Metrics& m = metricsAt(width);
  if (!lines || *lines < 1 || *lines > static_cast<int>(m.lineBottoms.size())) return m.full;
  return m.lineBottoms[static_cast<std::size_t>(*lines - 1)];
}

int RichTextPiece::heightForWidth(int width) const { return heightAt(width, lineLimit_); }

// The text takes the widget's font also when it arrives later (a style sheet applies on
// polish, after the text was laid out): measured and painted text stay the same size.
void RichTextPiece::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) {
    refill();
    updateGeometry();
    update();
  }
  QWidget::changeEvent(event);
}

QSize RichTextPiece::sizeHint() const {
  // Laid out where no paragraph broke, its widest line is the ideal width. Otherwise the text
  // is laid out at the widest hint, kept for the height there: no paragraph broken there gives
  // the ideal width, a broken one an ideal width beyond the hint. No unbroken layout is needed.
  if (!unwrapped_) {
    if (const double laid = document_->textWidth(); laid > 0) metricsAt(static_cast<int>(laid));
    if (!unwrapped_) metricsAt(widest_);
  }
  const int w = unwrapped_ ? std::min(unwrapped_->ideal + 1, kWidestHint) : widest_;
  return {w, heightAt(w, lineLimit_)};
}

void RichTextPiece::setWidestWidth(int width) {
  width = std::clamp(width, 1, kWidestHint);
  if (width == widest_) return;
  widest_ = width;
  updateGeometry();
}

QSize RichTextPiece::minimumSizeHint() const { return {40, fontMetrics().height()}; }

QString RichTextPiece::plainText() const { return document_->toPlainText(); }

void RichTextPiece::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int full = metricsAt(width()).full;
  const int shown = heightAt(width(), lineLimit_);
  layOutHere();
  p.setClipRect(QRect(0, 0, width(), shown));
  QAbstractTextDocumentLayout::PaintContext context;
  context.clip = QRectF(0, 0, width(), shown);
  context.palette = palette();
  context.palette.setColor(QPalette::Text, text_);
  if (selAnchor_ != selPosition_) {
    QAbstractTextDocumentLayout::Selection selection;
    selection.cursor = QTextCursor(document_.get());
    selection.cursor.setPosition(selAnchor_);
    selection.cursor.setPosition(selPosition_, QTextCursor::KeepAnchor);
    selection.format.setBackground(palette().brush(QPalette::Highlight));
    selection.format.setForeground(palette().brush(QPalette::HighlightedText));
    context.selections.append(selection);
  }
  document_->documentLayout()->draw(&p, context);
  if (lineLimit_ && full > shown) paintFade(p, QRect(0, 0, width(), shown), fade_);
}

void RichTextPiece::mousePressEvent(QMouseEvent* event) {
  // Unselectable (the bubble selects messages): the press goes on to the bubble.
  if (!selectable_ || event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  if (auto* e = extender()) e->dropExtendedSelection();
  held_ = false;
  extending_ = false;
  pressed_ = true;
  dragged_ = false;
  pressAt_ = event->position();
  selAnchor_ = selPosition_ = positionAt(event->position());
  dragAnchor_ = selAnchor_;
  update();
}

void RichTextPiece::mouseMoveEvent(QMouseEvent* event) {
  if (pressed_ && (event->buttons() & Qt::LeftButton)) {
    if (!dragged_ && (event->position() - pressAt_).manhattanLength() < QApplication::startDragDistance()) return;
    dragged_ = true;
    // Beyond the piece the drag may go on over other messages: what holds them decides.
    if (extending_ || !rect().contains(event->position().toPoint())) {
      auto* e = extender();
      if (e && e->extendSelection(this, dragAnchor_, event->globalPosition().toPoint())) {
        extending_ = true;
        return;
      }
    }
    selPosition_ = positionAt(event->position());
    update();
    return;
  }
  layOutHere();
  const QString anchor = document_->documentLayout()->anchorAt(event->position());
  setCursor(anchor.isEmpty() ? Qt::IBeamCursor : Qt::PointingHandCursor);
}

void RichTextPiece::mouseDoubleClickEvent(QMouseEvent* event) {
  if (!selectable_ || event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  QTextCursor cursor(document_.get());
  cursor.setPosition(positionAt(event->position()));
  cursor.select(QTextCursor::WordUnderCursor);
  selAnchor_ = cursor.anchor();
  selPosition_ = cursor.position();
  dragAnchor_ = selAnchor_;
  pressed_ = true;
  wordPicked_ = true;
  update();
}

void RichTextPiece::mouseReleaseEvent(QMouseEvent* event) {
  if (!pressed_ || event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  pressed_ = false;
  if (std::exchange(extending_, false)) {
    wordPicked_ = false;
    if (auto* e = extender()) e->endExtending();
    return;
  }
  if (std::exchange(wordPicked_, false) || dragged_) return;  // a selection, not a click
  clearSelection();
  layOutHere();
  const QString anchor = document_->documentLayout()->anchorAt(event->position());
  if (anchor.isEmpty()) return;
  if (anchor.startsWith(kCopyPrefix)) {
    Q_EMIT copyCodeRequested(anchor.mid(kCopyPrefix.size()));
  } else {
    openWebUrl(anchor);
  }
}

void RichTextPiece::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Copy)) {
    if (auto* e = extender(); e && e->copyExtendedSelection()) return;
    if (selAnchor_ != selPosition_) {
      copySelection();
      return;
    }
  }
  if (event->matches(QKeySequence::SelectAll)) {
    selectAll();
    return;
  }
  QWidget::keyPressEvent(event);
}

// With a selection the menu copies it; without one the bubble's own actions open.
void RichTextPiece::contextMenuEvent(QContextMenuEvent* event) {
  if (selAnchor_ == selPosition_) {
    event->ignore();
    return;
  }
  auto& menu = *new QMenu(this);  // the row that holds it goes when the bubble is rebound
  QAction* copy = menu.addAction(KivL10n::ofOrEnglish(this)->bodyCopyCode());
  copy->setObjectName(QStringLiteral("bodyCopySelection"));
  copy->setShortcut(QKeySequence::Copy);
  connect(copy, &QAction::triggered, this, [this] {
    // Part of a selection over several messages: the whole of it.
    if (auto* e = extender(); held_ && e && e->copyExtendedSelection()) return;
    copySelection();
  });
  execKivMenu(&menu, event->globalPos());
}

void RichTextPiece::focusOutEvent(QFocusEvent* event) {
  // One selection on screen at a time; the context menu keeps it.
  if (event->reason() != Qt::PopupFocusReason && !held_) clearSelection();
  QWidget::focusOutEvent(event);
}

// ---- CodeBlockView

CodeBlockView::CodeBlockView(QString code, QColor textColor, QColor background, std::optional<int> lineLimit,
                             QWidget* parent)
    : QWidget(parent), code_(std::move(code)), background_(std::move(background)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 6, 4, 6);
  auto* scroll = new QScrollArea(this);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet(QStringLiteral("background: transparent;"));
  QString shown = code_;
  if (lineLimit) {
    const auto lines = code_.split(QLatin1Char('\n'));
    if (lines.size() > *lineLimit) shown = lines.mid(0, *lineLimit).join(QLatin1Char('\n'));
  }
  auto* label = new QLabel(shown, scroll);
  label->setTextFormat(Qt::PlainText);
  label->setFont(monospaceFont(font()));
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, textColor);
  label->setPalette(pal);
  placeScrollPage(scroll, label);
  const int lines = static_cast<int>(shown.count(QLatin1Char('\n'))) + 1;
  scroll->setFixedHeight(lines * label->fontMetrics().lineSpacing() + 14);
  layout->addWidget(scroll, 1);
  auto* copy = new QToolButton(this);
  QColor iconColor = textColor;
  iconColor.setAlphaF(0.7);
  copy->setIcon(copyIcon(iconColor));
  copy->setIconSize(QSize(16, 16));
  copy->setAutoRaise(true);
  copy->setStyleSheet(QStringLiteral("color: %1; border: none;").arg(iconColor.name(QColor::HexArgb)));
  copy->setToolTip(KivL10n::ofOrEnglish(parent)->bodyCopyCode());
  copy->setObjectName(QStringLiteral("codeBlockCopy"));
  layout->addWidget(copy, 0, Qt::AlignTop);
  // The untrimmed code: what was between the fences, line break included.
  connect(copy, &QToolButton::clicked, this, [this] { Q_EMIT copyRequested(code_); });
}

void CodeBlockView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 6, 6);
  p.fillPath(path, background_);
  if (heldSelected_) {
    QColor tint = palette().color(QPalette::Highlight);
    tint.setAlphaF(0.35);
    p.fillPath(path, tint);
  }
}

void CodeBlockView::setHeldSelected(bool selected) {
  if (heldSelected_ == selected) return;
  heldSelected_ = selected;
  update();
}

// ---- BodyTextView

BodyTextView::BodyTextView(QWidget* parent) : QWidget(parent), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(4);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void BodyTextView::bind(const BodyTextInputs& inputs) {
  const bool sameText = bound_ && inputs.text == inputs_.text;
  const bool sameLink = !more_ || inputs.linkColor == inputs_.linkColor;
  if (inputs.members != &members_) {
    // Members only name mentions: a text without any keeps no copy of a large room's list.
    const bool mentions = inputs.mentionedMessengerUserIds && !inputs.mentionedMessengerUserIds->isEmpty();
    hasMembers_ = inputs.members != nullptr && mentions;
    members_ = hasMembers_ ? *inputs.members : ParticipantsByMessengerId{};
  }
  inputs_ = inputs;
  inputs_.members = hasMembers_ ? &members_ : nullptr;
  bound_ = true;
  if (!sameText) expanded_ = false;
  chunks_ = splitBodyIntoChunks(inputs.text);
  chunked_ = hasCodeChunk(chunks_);
  if (!chunked_) spans_ = bodySpans(inputs_);
  BodyTextInputs withMembers = inputs_;
  std::vector<InlineSpans> pieceSpans;
  if (chunked_) {
    for (const auto& chunk : chunks_) {
      if (const auto* t = std::get_if<BodyTextChunk>(&chunk)) {
        withMembers.text = t->text;
        pieceSpans.push_back(bodySpans(withMembers));
      }
    }
  }
  // A plain body bound again keeps its piece and shows the new text in it.
  if (!chunked_ && single_ && parts_.size() == 1 && sameLink) {
    single_->setSpans(spans_, inputs.textColor, inputs.surface);
    single_->setSelectable(inputs.selectable);
    single_->setLineLimit(std::nullopt);
    parts_.front().second = static_cast<int>(single_->plainText().size());
    if (more_) more_->setVisible(false);
    measuredWidth_ = -1;
    refold();
    return;
  }
  // Rebuild the children.
  while (auto* item = layout_->takeAt(0)) {
    if (auto* w = item->widget()) {
      if (inOwnEvent_) {
        // The sender of the event being handled: out of the tree now, deleted later.
        w->hide();
        w->setParent(nullptr);
        w->deleteLater();
      } else {
        delete w;
      }
    }
    delete item;
  }
  single_ = nullptr;
  more_ = nullptr;
  parts_.clear();
  const bool foldable = chunked_ && chunkedBodyFoldable(chunks_, expanded_);
  const std::optional<int> limit = foldable ? std::optional<int>(kFoldLines) : std::nullopt;
  if (chunked_) {
    std::size_t textIndex = 0;
    for (const auto& chunk : chunks_) {
      if (const auto* t = std::get_if<BodyTextChunk>(&chunk)) {
        auto& spans = pieceSpans[textIndex++];
        if (t->text.trimmed().isEmpty()) continue;
        auto* piece = new RichTextPiece(std::move(spans), inputs.textColor, inputs.surface, this);
        piece->setSelectable(inputs.selectable);
        piece->setLineLimit(limit);
        piece->setWidestWidth(widest_);
        connect(piece, &RichTextPiece::copyCodeRequested, this, &BodyTextView::copyCode);
        layout_->addWidget(piece);
        parts_.emplace_back(piece, static_cast<int>(piece->plainText().size()));
      } else {
        auto* code = new CodeBlockView(std::get<BodyCodeChunk>(chunk).text, inputs.textColor,
                                       inputs.codeBackground, limit, this);
        connect(code, &CodeBlockView::copyRequested, this, &BodyTextView::copyCode);
        layout_->addWidget(code);
        parts_.emplace_back(code, static_cast<int>(code->code().size()));
      }
    }
  } else {
    single_ = new RichTextPiece(spans_, inputs.textColor, inputs.surface, this);
    single_->setSelectable(inputs.selectable);
    single_->setWidestWidth(widest_);
    connect(single_, &RichTextPiece::copyCodeRequested, this, &BodyTextView::copyCode);
    layout_->addWidget(single_);
    parts_.emplace_back(single_, static_cast<int>(single_->plainText().size()));
  }
  // Parts made inside a body on screen stay hidden until shown, and layouts measure them as
  // empty: a body bound again shows them at once.
  if (isVisible()) {
    for (const auto& part : parts_) part.first->show();
  }
  // Most bodies never fold: their link is not made.
  if (foldable) moreLink()->setVisible(true);
  measuredWidth_ = -1;
  refold();
}

void BodyTextView::setExpanded(bool expanded) {
  if (expanded_ == expanded) return;
  expanded_ = expanded;
  const BodyTextInputs keep = inputs_;
  bind(keep);  // the same text keeps the flag
  Q_EMIT expandedChanged(expanded_);
}

bool BodyTextView::showsMoreLink() const { return more_ && !more_->isHidden(); }

QLabel* BodyTextView::moreLink() const {
  if (more_) return more_;
  auto* self = const_cast<BodyTextView*>(this);
  more_ = new QLabel(KivL10n::ofOrEnglish(this)->bodyShowMore(), self);
  more_->setTextFormat(Qt::PlainText);
  more_->setObjectName(QStringLiteral("bodyShowMore"));
  QFont f = more_->font();
  f.setPixelSize(12);
  f.setWeight(QFont::DemiBold);
  more_->setFont(f);
  more_->setStyleSheet(QStringLiteral("color: %1;").arg(inputs_.linkColor.name(QColor::HexArgb)));
  more_->setCursor(Qt::PointingHandCursor);
  more_->installEventFilter(self);
  more_->setVisible(false);
  layout_->addWidget(more_);
  return more_;
}

void BodyTextView::refold() {
  if (chunked_ || !single_) return;
  const int w = width() > 0 ? width() : 300;
  if (w == measuredWidth_) return;
  measuredWidth_ = w;
  folded_ = bodyNeedsMeasuring(inputs_.text, expanded_) && single_->lineCount(w) > kFoldLines;
  single_->setLineLimit(folded_ ? std::optional<int>(kFoldLines) : std::nullopt);
  if (folded_) moreLink()->setVisible(true);
  else if (more_) more_->setVisible(false);
}

bool BodyTextView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == more_ && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    const QScopedValueRollback inEvent(inOwnEvent_, true);
    setExpanded(true);
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void BodyTextView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  refold();
}

bool BodyTextView::setWidestWidth(int width) {
  if (width == widest_) return false;
  widest_ = width;
  for (const auto& part : parts_) {
    if (auto* piece = qobject_cast<RichTextPiece*>(part.first)) piece->setWidestWidth(width);
  }
  return true;
}

int BodyTextView::heightForWidth(int width) const {
  if (!chunked_ && single_) {
    const bool folds = bodyNeedsMeasuring(inputs_.text, expanded_) && single_->lineCount(width) > kFoldLines;
    int h = single_->heightAt(width, folds ? std::optional<int>(kFoldLines) : std::nullopt);
    if (folds) h += 4 + moreLink()->sizeHint().height();
    return h;
  }
  return layout_->hasHeightForWidth() ? layout_->totalHeightForWidth(width) : layout_->totalSizeHint().height();
}

int BodyTextView::shownLength() const {
  int length = 0;
  for (const auto& [part, size] : parts_) length += size;
  return parts_.empty() ? 0 : length + static_cast<int>(parts_.size()) - 1;
}

int BodyTextView::partStart(const QWidget* part) const {
  int start = 0;
  for (const auto& [w, size] : parts_) {
    if (w == part) return start;
    start += size + 1;
  }
  return 0;
}

int BodyTextView::offsetAt(const QPoint& point) const {
  int start = 0;
  for (const auto& [part, size] : parts_) {
    const QRect g = part->geometry();
    if (point.y() < g.top()) return start;
    if (point.y() <= g.bottom()) {
      if (auto* piece = qobject_cast<RichTextPiece*>(part))
        return start + std::clamp(piece->positionAt(QPointF(point - g.topLeft())), 0, size);
      return start + (point.y() < g.center().y() ? 0 : size);  // a code block goes whole
    }
    start += size + 1;
  }
  return shownLength();
}

void BodyTextView::setHeldSelection(int from, int to) {
  int start = 0;
  for (const auto& [part, size] : parts_) {
    const int a = std::clamp(from - start, 0, size);
    const int b = std::clamp(to - start, 0, size);
    if (auto* piece = qobject_cast<RichTextPiece*>(part)) {
      piece->setHeldSelection(a, b);
    } else if (auto* code = qobject_cast<CodeBlockView*>(part)) {
      code->setHeldSelected(size > 0 && a == 0 && b == size);
    }
    start += size + 1;
  }
}

void BodyTextView::copyCode(const QString& code) {
  if (code.isEmpty()) return;
  QGuiApplication::clipboard()->setText(code);
  SnackBarHost::of(this).show(KivL10n::ofOrEnglish(this)->bodyCopied(), std::chrono::seconds(2));
}

}  // namespace kiv::messenger
