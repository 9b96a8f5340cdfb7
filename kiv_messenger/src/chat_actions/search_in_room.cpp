/*
 * Searches one room's messages as the user types and lets the chat step through the hits
 * afterwards. Typed text reaches the model, which waits out a debounce, runs the search as a
 * coroutine and emits its change signal; the page then shows either a message or the list. The
 * list's items are empty: their delegate reads the model's results by row number and caches a
 * laid-out body per row, so that cache has to be dropped when the results change. The helpers at
 * the top choose where a long body is cut and which parts are highlighted. A separate navigation
 * object holds the picked results and the current position.
 */
#include "chat_actions/search_in_room.h"

#include <memory>
#include <unordered_map>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "async/detach.h"
#include "bubbles/body_text.h"
#include "chat_actions/message_selection.h"
#include "events/stream_outage.h"
#include "i18n/kiv_l10n.h"
#include "theme/glass_effects.h"
#include "ui/page_skeleton.h"
#include "ui/relative_time.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {
namespace {

// Pads to two digits, 7 to "07"; longer numbers are left as they are.
QString two(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

// A match beyond a line's worth of units, or below the first two lines, may fall outside the
// row's two lines: the shown text then begins half a line before it, at a word.
qsizetype hitCutStart(const QString& text, qsizetype match, qsizetype lineUnits) {
  // Covers three cases at once: no query, no match (both -1), and a match at the very start.
  if (match <= 0) return 0;
  // One past the last line break before the match; on the first line lastIndexOf gives -1, so this
  // becomes 0.
  const qsizetype lineStart = text.lastIndexOf(u'\n', match - 1) + 1;
  // Looks for a second line break before the one that ends the previous line. In "a\nb\nhit" the
  // match is at 4, its line starts at 4, and the search from 2 finds the break at 1, so it is the
  // third line. The test for 0 and 1 comes first because lastIndexOf would read a negative start
  // as counted from the end.
  const bool secondLineOrAbove = lineStart <= 1 || text.lastIndexOf(u'\n', lineStart - 2) < 0;
  if (match <= lineUnits && secondLineOrAbove) return 0;
  // With 40 units a line and a match at 100 in a single long line, the text starts at 80. It does
  // not reach back past the start of the match's own line.
  qsizetype start = std::max(match - lineUnits / 2, lineStart);
  // A start inside a word moves forward past the next space before the match. If there is no such
  // space it stays inside the word, so the match itself is not cut away.
  if (start > 0 && !text[start - 1].isSpace()) {
    for (qsizetype i = start; i < match; ++i) {
      if (text[i].isSpace()) {
        start = i + 1;
        break;
      }
    }
  }
  // Starting on the second half of a surrogate pair would leave a broken character, so the start
  // steps over it. The index is valid because the start does not pass the match.
  if (text[start].isLowSurrogate()) ++start;
  return start;
}

}  // namespace

// Gives three shapes: weekday and "09:05" for today, weekday, "03.02" and the time within this
// year, and weekday with the full date but no time for other years. Both times should be in the
// same time zone, as their calendar days are compared directly.
QString searchShortDate(const QDateTime& time, const QDateTime& now, const QString& localeCode) {
  const QDate d = time.date();
  const QDate today = now.date();
  const QString weekday = shortWeekdayName(d, localeCode);
  const QString clock = two(time.time().hour()) + u':' + two(time.time().minute());
  if (d == today) return weekday + QStringLiteral(", ") + clock;
  if (d.year() == today.year()) {
    return weekday + QStringLiteral(", ") + two(d.day()) + u'.' + two(d.month()) + QStringLiteral(", ") + clock;
  }
  return weekday + QStringLiteral(", ") + two(d.day()) + u'.' + two(d.month()) + u'.' + QString::number(d.year());
}

// The spans cover the whole body in order, without gaps or overlaps. For "Hello hello" and the
// query "hello" they are 0 to 5 highlighted, the space plain, and 6 to 11 highlighted.
QList<HighlightSpan> highlightSpans(const QString& body, const QString& query) {
  QList<HighlightSpan> spans;
  if (body.isEmpty()) return spans;
  if (query.isEmpty()) return {HighlightSpan{0, static_cast<int>(body.size()), false}};
  // Matched on the text itself (not a lower-cased copy), so the positions always fit it.
  qsizetype pos = 0;
  while (pos < body.size()) {
    const qsizetype hit = body.indexOf(query, pos, Qt::CaseInsensitive);
    if (hit < 0) break;
    // Bounds the span to what is left of the body, so it cannot reach past the end.
    const qsizetype length = std::min<qsizetype>(query.size(), body.size() - hit);
    if (hit > pos) spans.append({static_cast<int>(pos), static_cast<int>(hit - pos), false});
    spans.append({static_cast<int>(hit), static_cast<int>(length), true});
    // Advances by at least one unit, which guarantees that the loop ends.
    pos = hit + std::max<qsizetype>(length, 1);
  }
  if (pos < body.size()) spans.append({static_cast<int>(pos), static_cast<int>(body.size() - pos), false});
  return spans;
}

// Positions refer to the text as shown after formatting, not to the raw body, so the match is
// looked up in the formatted text. Formats and highlight spans are returned separately and use the
// same positions.
SearchHitText searchHitText(const BodyTextInputs& body, const QString& query, const QFont& font, int lineUnits) {
  ShownBody shown = bodyShownFormatted(body, font);
  const qsizetype first = query.isEmpty() ? -1 : shown.text.indexOf(query, 0, Qt::CaseInsensitive);
  // At least 2 units a line, so that half a line is at least 1 and the cut falls before the match
  // even in a very narrow row.
  const int start = static_cast<int>(hitCutStart(shown.text, first, std::max(lineUnits, 2)));
  if (start == 0) {
    QList<HighlightSpan> spans = highlightSpans(shown.text, query);
    return {std::move(shown.text), std::move(shown.formats), std::move(spans)};
  }
  SearchHitText hit;
  hit.cut = true;
  const QString rest = shown.text.mid(start);
  hit.text = QChar(0x2026) + rest;
  for (auto range : shown.formats) {
    const int end = range.start + range.length;
    // Formats that end at or before the cut belong to text that is gone.
    if (end <= start) continue;
    // Moves the range into the cut text, where the "…" takes position 0. With the cut at 80, a
    // range from 75 to 90 becomes start 1 and length 90 - 80 + 1 - 1 = 10. The length uses the new
    // start, so these two lines must keep their order.
    range.start = std::max(range.start, start) - start + 1;
    range.length = end - start + 1 - range.start;
    hit.formats.append(range);
  }
  // The "…" gets a plain span of its own, and the spans after it shift by one to match.
  hit.spans.append({0, 1, false});
  for (auto span : highlightSpans(rest, query)) {
    span.start += 1;
    hit.spans.append(span);
  }
  return hit;
}

// Tries the message's own display name, then the member list, then the local part of the Matrix
// id, and last the id itself. An empty name counts as missing in the first two steps.
QString searchSenderName(const ChatMessage& m, const QHash<QString, proto::RoomParticipant>& members) {
  if (m.senderDisplayName() && !m.senderDisplayName()->isEmpty()) return *m.senderDisplayName();
  const auto it = members.constFind(m.senderMatrixUserId());
  if (it != members.constEnd() && it->displayName && !it->displayName->empty()) {
    return QString::fromStdString(*it->displayName);
  }
  if (auto local = matrixLocalpartOf(m.senderMatrixUserId())) return *local;
  return m.senderMatrixUserId();
}

SearchInRoomModel::SearchInRoomModel(Searcher search, async::Scheduler& scheduler, QString lastQuery,
                                     QList<ChatMessage> keptResults, QObject* parent)
    : QObject(parent),
      search_(std::move(search)),
      scheduler_(&scheduler),
      field_(lastQuery),
      lastQuery_(std::move(lastQuery)),
      results_(std::move(keptResults)),
      searched_(!results_.isEmpty()) {}

SearchInRoomModel::~SearchInRoomModel() = default;

// The order decides what wins: a query that is too short hides everything else, and a running
// search hides an earlier error. While the debounce runs, the last query is still the old one, so
// the page stays as it was.
SearchInRoomModel::Body SearchInRoomModel::body() const {
  if (lastQuery_.size() < 2) return Body::hint;
  if (loading_) return Body::loading;
  if (error_) return Body::error;
  if (results_.isEmpty() && searched_) return Body::nothing;
  return Body::results;
}

void SearchInRoomModel::setFieldText(const QString& text) {
  field_ = text;
  // Dropping the pending call first means a burst of typing leads to one search, after the last
  // change.
  debounce_.cancel();
  const QString query = text.trimmed();
  if (query.size() >= 2) {
    // The timer may fire after the model is gone; the guarded pointer then turns the call into
    // nothing.
    QPointer<SearchInRoomModel> self(this);
    debounce_ = scheduler_->callAfter(kSearchDebounce, [self, query] {
      if (self) async::detach(run(self, self->search_, query));
    });
    Q_EMIT changed();
    return;
  }
  // Below two characters there is nothing to wait for, so the old hits are dropped at once. A
  // search already under way is not stopped here; run compares its query with the field before it
  // takes the results.
  results_.clear();
  searched_ = false;
  error_.reset();
  lastQuery_ = query;
  Q_EMIT changed();
}

// The caller must pass a live model, as it is used before the first check. The searcher and the
// query are the coroutine's own copies, so both survive the model being destroyed during the wait.
QCoro::Task<> SearchInRoomModel::run(QPointer<SearchInRoomModel> self, Searcher search, QString query) {
  self->loading_ = true;
  self->error_.reset();
  self->lastQuery_ = query;
  // Sent before the wait, so the page can show its loading text while the search is under way.
  Q_EMIT self->changed();
  std::optional<QList<ChatMessage>> answer;
  std::exception_ptr error;
  try {
    QList<ChatMessage> found = co_await search(query);
    answer = std::move(found);
  } catch (...) {
    error = std::current_exception();
  }
  // The model can be destroyed while the search is awaited; nothing of it may be touched before
  // this check.
  if (!self) co_return;
  // Results are taken over if the field still holds the same text after trimming; hits for text
  // that has since been edited are dropped.
  if (answer && self->field_.trimmed() == query) {
    self->results_ = std::move(*answer);
    self->searched_ = true;
  }
  if (error) self->error_ = QString::fromStdString(errorText(error));
  self->loading_ = false;
  Q_EMIT self->changed();
}

// The index counts from 0, so the first of 5 hits reads "1/5 ".
QString SearchNavigation::positionText() const { return QStringLiteral("%1/%2 ").arg(index_ + 1).arg(count()); }

QString SearchNavigation::queryText() const { return QStringLiteral("«") + lastQuery_ + QStringLiteral("»"); }

// The index is stored unchecked; currentEventId tests its range before reading the list.
void SearchNavigation::setPick(QList<ChatMessage> results, int index, QString query) {
  results_ = std::move(results);
  index_ = index;
  lastQuery_ = std::move(query);
  Q_EMIT changed();
}

std::optional<QString> SearchNavigation::currentEventId() const {
  if (index_ < 0 || index_ >= count()) return std::nullopt;
  return results_[index_].matrixEventId();
}

// Stops at the last hit instead of wrapping: at index 4 of 5 nothing moves and no signal is sent.
// With no results, index -1 fails the same test, as 0 >= 0.
std::optional<QString> SearchNavigation::next() {
  if (index_ + 1 >= count()) return std::nullopt;
  ++index_;
  Q_EMIT changed();
  return currentEventId();
}

// Stops at the first hit; the -1 of a closed navigation ends here too.
std::optional<QString> SearchNavigation::previous() {
  if (index_ <= 0) return std::nullopt;
  --index_;
  Q_EMIT changed();
  return currentEventId();
}

// An index of -1 with an empty list marks the closed state; the last query is left in place.
void SearchNavigation::close() {
  results_.clear();
  index_ = -1;
  Q_EMIT changed();
}

SearchHighlight searchHighlight(const ColorScheme& scheme, std::optional<Argb> surfaceBase) {
  const bool dark = scheme.brightness == Brightness::dark;
  const Argb surface = scheme.surface.value_or(dark ? 0xFF121212 : 0xFFFFFFFF);
  // The background has to be settled first, as the text accent is chosen against it and not
  // against the bare surface.
  Argb back = inkedSurface(highlightSurface(surface, dark ? Brightness::dark : Brightness::light), surfaceBase);
  // Without a base to ink a translucent surface over, it lies on the page.
  if (qAlpha(back) != 0xFF) back = compositeOver(back, scheme.background.value_or(dark ? 0xFF121212 : 0xFFFFFFFF));
  const Argb onSurface = scheme.onSurface.value_or(dark ? 0xFFFFFFFF : 0xFF1C1B1F);
  const Argb primary = scheme.primary.value_or(0xFF6750A4);
  return {QColor::fromRgba(back), QColor::fromRgba(readableAccent(primary, back, onSurface))};
}

namespace {

// Name and date on the first line, the highlighted body (two lines at most) below. A body is
// parsed and laid out once per width, query, font and colours: the list repaints its rows on
// every hover.
class SearchResultDelegate : public QStyledItemDelegate {
 public:
  // Holds pointers, not copies, so that rows show the model's current data. The pointed-to
  // results, query and members must live as long as the delegate paints.
  SearchResultDelegate(const QList<ChatMessage>* results, const QString* query,
                       const QHash<QString, proto::RoomParticipant>* members, QObject* parent)
      : QStyledItemDelegate(parent), results_(results), query_(query), members_(members) {}

  // The results changed: what was laid out for their rows is dropped.
  void forget() { bodies_.clear(); }

  // Has to agree with paint: 8 above, 8 below and the 2-unit gap make 18. A font 16 high gives
  // rows of 66.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    // The padding, the name line, a 2-px gap and two body lines.
    return fullWidthRowHint(option.fontMetrics.height() * 3 + 18);
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // While the page shows a message instead of the list, the old items stay in the list although
    // the results behind them may already be shorter; such rows paint nothing.
    if (index.row() >= results_->size()) return;
    const ChatMessage& m = (*results_)[index.row()];
    const QWidget* widget = option.widget;
    const auto scheme = schemeOf(widget);
    const QColor onSurface = QColor::fromRgba(scheme.onSurface.value_or(0xFF1C1B1F));
    const QColor primary = QColor::fromRgba(scheme.primary.value_or(0xFF6750A4));
    const QRect r = option.rect.adjusted(16, 8, -16, -8);
    const QFontMetrics fm(option.font);
    p->save();
    if (option.state & QStyle::State_MouseOver) p->fillRect(option.rect, QColor(127, 127, 127, 30));
    const QString date =
        searchShortDate(QDateTime::fromMSecsSinceEpoch(m.serverTimestamp().millis()).toLocalTime(),
                        QDateTime::currentDateTime(), KivL10n::ofOrEnglish(widget)->localeName());
    QFont small = option.font;
    small.setPointSizeF(option.font.pointSizeF() * 0.85);
    p->setFont(small);
    p->setPen(onSurface);
    // The date is measured first, with 8 units of air, and the name is shortened to what remains,
    // so the two do not overlap.
    const int dateWidth = QFontMetrics(small).horizontalAdvance(date) + 8;
    p->drawText(QRect(r.right() - dateWidth, r.top(), dateWidth, fm.height()), Qt::AlignRight | Qt::AlignVCenter, date);
    QFont bold = option.font;
    bold.setWeight(QFont::DemiBold);
    p->setFont(bold);
    const QString name = QFontMetrics(bold).elidedText(searchSenderName(m, *members_), Qt::ElideRight,
                                                       r.width() - dateWidth);
    p->drawText(QRect(r.left(), r.top(), r.width() - dateWidth, fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                name);
    QColor base = onSurface;
    base.setAlphaF(0.85);
    std::optional<Argb> surfaceBase;
    if (const auto context = widget ? UiContext::find(widget) : std::nullopt) {
      if (const auto* tokens = context->theme.extension<KivMessageBubbleTokens>()) surfaceBase = tokens->surfaceBase;
    }
    const BodyKey key{r.width(), *query_, option.font.key(), base.rgba(), primary.rgba(),
                      searchHighlight(scheme, surfaceBase)};
    // A cached body is reused while its key matches; a new width, query, font or colour replaces
    // the entry for that row.
    auto it = bodies_.find(index.row());
    if (it == bodies_.end() || !(it->second.key == key)) {
      it = bodies_.insert_or_assign(index.row(), LaidOutBody{key, layOutBody(m.body(), key, option.font)}).first;
    }
    const LaidOutBody& body = it->second;
    const int top = r.top() + fm.height() + 2;
    p->setPen(base);
    // Keeps the body inside its measured height. The restore below lifts this clip, which the rule
    // between rows needs because it lies above the clipped area.
    p->setClipRect(QRect(r.left(), top, r.width(), body.height));
    body.layout->draw(p, QPointF(r.left(), top));
    p->restore();
    // The rule sits on the row's top edge, so the first row goes without.
    if (index.row() > 0) {
      // The kit's soft rule between two results, inset as their text is.
      const QColor rule = QColor::fromRgba(scheme.outlineVariant.value_or(inkOf(widget).ink(0x1F)));
      p->fillRect(QRect(option.rect.left() + 16, option.rect.top(), option.rect.width() - 32, 1), rule);
    }
  }

 private:
  // Everything a body's two lines depend on besides its text.
  struct BodyKey {
    int width = 0;
    QString query;
    QString font;
    QRgb base = 0;
    QRgb primary = 0;
    SearchHighlight highlight;
    // Compares field by field. If the layout starts to depend on something new, it needs a field
    // here, or rows keep an outdated look. The message text is not part of the key; forget covers
    // changed results.
    bool operator==(const BodyKey&) const = default;
  };
  struct LaidOutBody {
    BodyKey key;
    std::shared_ptr<QTextLayout> layout;  // lines from (0, 0)
    int height = 0;
    LaidOutBody(BodyKey k, std::pair<std::shared_ptr<QTextLayout>, int> laidOut)
        : key(std::move(k)), layout(std::move(laidOut.first)), height(laidOut.second) {}
  };

  // The body as the chat shows it (plain text laid out with formats, never markup), the
  // query's matches in the highlight look, in two lines at most ending in "…" when cut.
  static std::pair<std::shared_ptr<QTextLayout>, int> layOutBody(const QString& text, const BodyKey& key,
                                                                 const QFont& font) {
    const QFontMetrics fm(font);
    QColor codeBack = QColor::fromRgba(key.base);
    codeBack.setAlphaF(0.12);
    BodyTextInputs inputs;
    inputs.text = text;
    inputs.textColor = QColor::fromRgba(key.base);
    inputs.linkColor = QColor::fromRgba(key.primary);
    inputs.codeBackground = codeBack;
    // An estimate of how many characters fit on a line: 320 wide at 8 per character gives 40. The
    // floor of 1 guards the division.
    const int lineUnits = key.width / std::max(1, fm.averageCharWidth());
    SearchHitText hit = searchHitText(inputs, key.query, font, lineUnits);
    // QTextLayout breaks lines at the line separator, not at "\n". One character replaces one
    // character, so the format positions stay right.
    hit.text.replace(u'\n', QChar::LineSeparator);
    QList<QTextLayout::FormatRange> formats = hit.formats;
    for (const auto& span : hit.spans) {
      if (!span.highlighted) continue;
      // After the body's own: the highlight wins where they meet.
      QTextLayout::FormatRange range;
      range.start = span.start;
      range.length = span.length;
      range.format.setFontWeight(QFont::Bold);
      range.format.setForeground(key.highlight.text);
      range.format.setBackground(key.highlight.background);
      formats.append(range);
    }
    // Without this, the "…" at 0 would stand outside the range that begins at 1; a range 1 to 10
    // becomes 0 to 10.
    if (hit.cut) {
      // The "…" in the look of what it leads into: one run with it, never a lone glyph.
      for (auto& range : formats) {
        if (range.start == 1) {
          range.start = 0;
          ++range.length;
        }
      }
    }
    QTextOption wrap;
    wrap.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    const int ellipsisWidth = fm.horizontalAdvance(QChar(0x2026));
    // Two lines at most, the second with room for "…"; when more follows, it is laid out again
    // ending in one.
    auto layout = std::make_shared<QTextLayout>();
    layout->setFont(font);
    layout->setTextOption(wrap);
    // Sets text, formats and lines anew on the one shared layout, and returns the height used and
    // the position where the visible text ends.
    const auto layOut = [&](const QString& shown, bool roomForEllipsis) {
      layout->setText(shown);
      // A text cut short ends in "…" in the look of the text before it: one run with it.
      const int kept = roomForEllipsis ? static_cast<int>(shown.size()) : static_cast<int>(shown.size()) - 1;
      QList<QTextLayout::FormatRange> fitting;
      for (auto range : formats) {
        // In the second pass the last character is the added "…". With 41 characters, kept is 40:
        // a range starting at 35 with length 10 is set to 6 and takes in the "…", while one
        // starting at 40 is dropped.
        if (range.start >= kept) continue;
        if (range.start + range.length >= kept) range.length = static_cast<int>(shown.size()) - range.start;
        fitting.append(range);
      }
      layout->setFormats(fitting);
      layout->beginLayout();
      int y = 0;
      int shownEnd = 0;
      for (int lines = 0; lines < 2; ++lines) {
        QTextLine line = layout->createLine();
        // createLine gives an invalid line once the text is used up, so a short body ends with
        // fewer than two lines and a smaller height.
        if (!line.isValid()) break;
        // In the first pass the second line is narrower by the width of "…", so that whatever fits
        // there still fits with the "…" added in the second pass, which uses the full width.
        line.setLineWidth(lines == 1 && roomForEllipsis ? key.width - ellipsisWidth : key.width);
        line.setPosition(QPointF(0, y));
        y += fm.height();
        shownEnd = line.textStart() + line.textLength();
      }
      layout->endLayout();
      return std::pair{y, shownEnd};
    };
    auto [height, shownEnd] = layOut(hit.text, true);
    if (shownEnd < hit.text.size()) {
      // Trailing spaces and line breaks are dropped, so the "…" follows directly on the last
      // visible character.
      qsizetype end = shownEnd;
      while (end > 0 && hit.text[end - 1].isSpace()) --end;
      height = layOut(hit.text.left(end) + QChar(0x2026), false).first;
    }
    return {std::move(layout), height};
  }

  const QList<ChatMessage>* results_;
  const QString* query_;
  const QHash<QString, proto::RoomParticipant>* members_;
  // Keyed by row number alone, so entries mean nothing once the results change. Mutable because
  // paint is const and fills it.
  mutable std::unordered_map<int, LaidOutBody> bodies_;
};

}  // namespace

SearchInRoomPage::SearchInRoomPage(SearchInRoomModel& model, QHash<QString, proto::RoomParticipant> members,
                                   QWidget* parent)
    : QWidget(parent), model_(&model), members_(std::move(members)) {
  setObjectName(QStringLiteral("searchInRoomPage"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QHBoxLayout();
  bar->setContentsMargins(6, 8, 12, 8);
  bar->setSpacing(6);
  // The way back to the chat: the arrow, Escape and the mouse's back button.
  bar->addWidget(new KivBackButton(this));
  installBackNavigation(this);
  field_ = new QLineEdit(model.fieldText(), this);
  field_->setObjectName(QStringLiteral("searchField"));

  // A bare line in the bar, as the page's title would be: no box of its own.
  field_->setFrame(false);
  field_->setStyleSheet(QStringLiteral("QLineEdit { border: none; background: transparent; padding: 0 4px; }"));
  QFont big = field_->font();
  big.setPixelSize(17);
  field_->setFont(big);
  bar->addWidget(field_, 1);
  auto* clear = new KivIconButton(Icon::close, 36, KivIconButton::Look::plain, this);
  clear_ = clear;
  clear->setObjectName(QStringLiteral("searchClear"));
  clear->setIconSize(18);
  bar->addWidget(clear);
  layout->addLayout(bar);
  layout->addWidget(kivDivider(this));
  area_ = new QStackedWidget(this);
  message_ = new QLabel(area_);
  message_->setObjectName(QStringLiteral("searchMessage"));
  message_->setTextFormat(Qt::PlainText);
  message_->setAlignment(Qt::AlignCenter);
  message_->setWordWrap(true);
  list_ = new QListWidget(area_);
  list_->setObjectName(QStringLiteral("searchResults"));
  list_->setMouseTracking(true);
  // The delegate reads the model's results and query and the page's member table in place, without
  // copies.
  auto* delegate = new SearchResultDelegate(&model.results(), &model.lastQuery(), &members_, list_);
  list_->setItemDelegate(delegate);
  // Wraps the call so that refresh can drop the cached rows without knowing the delegate's type.
  forgetRows_ = [delegate] { delegate->forget(); };
  area_->addWidget(message_);
  listPage_ = kivListPage(list_, area_);
  area_->addWidget(listPage_);
  layout->addWidget(area_, 1);
  // textEdited fires for the user's typing but not for changes made in code, which is why the
  // clear button below has to tell the model itself.
  connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) { model_->setFieldText(text); });
  connect(clear, &QAbstractButton::clicked, this, [this] {
    field_->clear();
    model_->setFieldText(QString());
    field_->setFocus();
  });
  // What is sent is a row number; it is an index into the model's results because refresh adds one
  // item per result in the same order.
  connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { Q_EMIT picked(list_->row(item)); });
  installRowEnter(list_, [this](const QModelIndex& index) { Q_EMIT picked(index.row()); });
  // Down from the field into the hits, Enter there opens the current (or first) one; while the
  // hits shown are an earlier text's, Enter opens nothing.
  installSearchKeys(field_, list_, [this](const QModelIndex& index) {
    if (model_->settled()) Q_EMIT picked(index.row());
  });
  connect(model_, &SearchInRoomModel::changed, this, &SearchInRoomPage::refresh);
  // The texts come from the page's context, which is set once the page is built.
  UiContext::follow(this, [this] { refresh(); });
  refresh();
}

void SearchInRoomPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Asked for once the page is on screen: a hidden page's request is not kept.
  field_->setFocus(Qt::OtherFocusReason);
}

// Runs on model, theme and language changes and derives the whole page from the model's current
// state. The message states leave early and keep the list's items as they are.
void SearchInRoomPage::refresh() {
  field_->setVisible(true);
  const auto body = model_->body();
  const auto strings = KivL10n::ofOrEnglish(this);
  field_->setPlaceholderText(strings->chatSearchHint());
  clear_->setToolTip(strings->chatSearchClear());
  QString text;
  switch (body) {
    case SearchInRoomModel::Body::hint: text = strings->chatSearchTypeMore(); break;
    case SearchInRoomModel::Body::loading: text = QStringLiteral("…"); break;
    case SearchInRoomModel::Body::error: text = strings->chatSearchFailed(model_->error().value_or(QString())); break;
    case SearchInRoomModel::Body::nothing: text = strings->chatSearchNothing(); break;
    case SearchInRoomModel::Body::results: break;
  }
  if (body == SearchInRoomModel::Body::error) {
    message_->setStyleSheet(QStringLiteral("color: %1;")
                                .arg(QColor::fromRgba(schemeOf(this).error.value_or(0xFFB3261E)).name()));
  } else {
    // The same label serves the ordinary messages, so the error colour has to be taken off again.
    message_->setStyleSheet(QString());
  }
  if (body != SearchInRoomModel::Body::results) {
    message_->setText(text);
    area_->setCurrentWidget(message_);
    return;
  }
  // Cached layouts go before the rows are rebuilt: row 0 may now stand for another message under
  // the same query, which the cache key would not notice.
  forgetRows_();
  list_->clear();
  // The items carry no text, just a place for the delegate to paint; their number has to match the
  // results.
  for (int i = 0; i < model_->results().size(); ++i) list_->addItem(QString());
  area_->setCurrentWidget(listPage_);
}

}  // namespace kiv::messenger
