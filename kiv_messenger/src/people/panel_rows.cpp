/*
 * Shows a list of text lines, grouped items and cards with painted buttons, without a widget per
 * row. The model holds the rows, and the delegate's layout turns a row and a rectangle into a
 * Geometry, which sizing, painting, hit testing and tooltips each compute afresh, so they agree on
 * where things are. Clicks come in through editorEvent and leave as queued calls to the button or
 * row handler. makePanelList wires the view, delegate, hover repainting and keyboard activation
 * together.
 */
#include "people/panel_rows.h"

#include <algorithm>

#include <QCursor>
#include <QHelpEvent>
#include <QGuiApplication>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include "ui/shared_components.h"
#include "ui/theme_access.h"

namespace kiv::messenger {

namespace {

constexpr int kPad = 14;          // inside a panel, left and right
constexpr int kItemPad = 10;      // above and below an item's content
constexpr int kPanelInset = 4;    // inside the panel above its first item and below its last
constexpr int kCardPad = 12;      // above and below a card's content
constexpr int kCardGap = 12;      // between cards
constexpr int kTextGap = 12;      // under a text line
constexpr int kButton = 36;       // button height, icon button width
constexpr int kButtonGap = 8;
constexpr int kRadius = 16;
constexpr int kItemLines = 2;     // an item's subtitle at most
constexpr int kCardLines = 4;     // a card's note at most

QFont sized(QFont f, int pixels, QFont::Weight weight = QFont::Normal) {
  f.setPixelSize(pixels);
  f.setWeight(weight);
  return f;
}

// A row number beyond either end gives false, so the first and last rows need no special case in
// layout.
bool sameKind(const PanelRowsModel& rows, int row, PanelRow::Kind kind) {
  const PanelRow* r = rows.at(row);
  return r && r->kind == kind;
}

// The view repaints a row when the pointer enters it; a button's hover inside the row needs the
// row repainted as the pointer moves.
class HoverRepaint : public QObject {
 public:
  // The filter sits on the viewport, which receives the list's mouse events, and the list owns it
  // as a child.
  explicit HoverRepaint(QListView* list) : QObject(list), list_(list) { list->viewport()->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::MouseMove) {
      const QModelIndex at = list_->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint());
      if (at.isValid()) list_->viewport()->update(list_->visualRect(at));
    }
    // The event is passed on, so the view still handles its own hover and clicks.
    return false;
  }

 private:
  QListView* list_;
};

}  // namespace

PanelRow PanelRow::text(QString text, int pixels, QString key) {
  PanelRow r;
  r.kind = Kind::text;
  r.title = std::move(text);
  r.textPixels = pixels;
  r.key = std::move(key);
  return r;
}

// ---- PanelRowsModel

void PanelRowsModel::setRows(std::vector<PanelRow> rows) {
  // This form of std::equal also compares the lengths, so an added or removed row leads to a
  // reset. Rows are matched by position: the same keys in another order count as different rows.
  const bool sameRows = std::equal(rows.begin(), rows.end(), rows_.begin(), rows_.end(),
                                   [](const PanelRow& a, const PanelRow& b) { return a.key == b.key && a.kind == b.kind; });
  if (!sameRows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
    return;
  }
  // The same rows with new contents (a card turning busy): relaid out where they are, so the
  // list keeps its scroll position.
  Q_EMIT layoutAboutToBeChanged();
  // This frees the old rows, so pointers taken from at(), and the button pointers in a Geometry,
  // must not be kept across setRows.
  rows_ = std::move(rows);
  Q_EMIT layoutChanged();
}

const PanelRow* PanelRowsModel::at(int row) const {
  return row >= 0 && row < static_cast<int>(rows_.size()) ? &rows_[static_cast<std::size_t>(row)] : nullptr;
}

// Returns the first match if a key occurs twice, and -1 if it does not occur.
int PanelRowsModel::find(const QString& key) const {
  for (std::size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].key == key) return static_cast<int>(i);
  return -1;
}

int PanelRowsModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: a valid parent is itself a row, and rows have no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant PanelRowsModel::data(const QModelIndex& index, int role) const {
  // An invalid index has row -1, for which at() gives null.
  const PanelRow* r = at(index.row());
  if (!r || !index.isValid()) return {};
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return r->title;
    case Qt::AccessibleDescriptionRole:
      return r->subtitle;
    case KeyRole:
      return r->key;
    default:
      return {};
  }
}

// ---- PanelRowsDelegate

struct PanelRowsDelegate::Geometry {
  int height = 0;
  QRect panel;  // the rounded shape the row is part of (beyond the row for middle items)
  QRectF picture;
  QRect text;   // left and width of the text column, top of its first line
  QStringList title, subtitle;
  int titleHeight = 0, accentHeight = 0, subtitleLine = 0;
  std::vector<std::pair<const PanelButton*, QRect>> buttons;
  QRect busy;
  bool divider = false;
};

PanelRowsDelegate::PanelRowsDelegate(QListView* view, PanelRowsModel* rows, OnButton onButton, OnRow onRow)
    : QStyledItemDelegate(view),
      view_(view),
      rows_(rows),
      onButton_(std::move(onButton)),
      onRow_(std::move(onRow)),
      pictures_(view, avatarImageSource()) {}

// Works out a row from its content, its neighbours and the left, top and width of the rectangle.
// The rectangle's height is not read, which lets sizeHint pass 0 and receive the height. An
// unknown row gives an empty Geometry.
PanelRowsDelegate::Geometry PanelRowsDelegate::layout(int row, const QRect& rect) const {
  Geometry g;
  const PanelRow* r = rows_->at(row);
  if (!r) return g;
  const QFont base = view_->font();
  // The floor keeps column widths reasonable while the view is still very narrow or has no width.
  const int width = std::max(120, rect.width());
  if (r->kind == PanelRow::Kind::text) {
    const QFont f = sized(base, r->textPixels);
    g.title = wrapWithEllipsis(r->title, f, width - 8, 20);
    g.titleHeight = QFontMetrics(f).lineSpacing();
    g.text = QRect(rect.left() + 4, rect.top(), width - 8, 0);
    g.height = static_cast<int>(g.title.size()) * g.titleHeight + kTextGap;
    return g;
  }
  const bool card = r->kind == PanelRow::Kind::card;
  // Consecutive items share one panel, and a text row, a card or an end of the list closes it. A
  // card is both first and last, being a panel of its own.
  const bool first = card || !sameKind(*rows_, row - 1, PanelRow::Kind::item);
  const bool last = card || !sameKind(*rows_, row + 1, PanelRow::Kind::item);
  // The first item of a panel gets 10 + 4 = 14 above its content, later ones 10.
  const int top = rect.top() + (card ? kCardPad : kItemPad + (first ? kPanelInset : 0));
  const int left = rect.left() + kPad;
  const int right = rect.left() + width - (card ? kPad : 8);
  const int pictureSize = r->icon ? 22 : r->avatarSize;
  // Items keep their icon buttons at the end of the line; cards put theirs in a row below.
  int textRight = right;
  if (!card) {
    int x = right;
    // Walks from the last button leftwards, so the buttons read in their given order. With a width
    // of 400 and two buttons, right is 392, the boxes start at 356 and 318, and the text ends at
    // 312. Their top is still 0 here; it is set once the height of the content is known.
    for (auto it = r->buttons.rbegin(); it != r->buttons.rend(); ++it) {
      x -= kButton;
      g.buttons.emplace_back(&*it, QRect(x, 0, kButton, kButton));
      x -= 2;
    }
    textRight = x - 4;
  }
  const int textLeft = left + (pictureSize > 0 ? pictureSize + 12 : 0);
  const QFont titleFont = sized(base, 15, card ? QFont::DemiBold : QFont::Medium);
  const QFont subFont = sized(base, 13);
  const QFontMetrics tm(titleFont);
  const QFontMetrics sm(subFont);
  g.title = {tm.elidedText(r->title, Qt::ElideRight, std::max(0, textRight - textLeft))};
  g.titleHeight = tm.height();
  g.accentHeight = r->accent.isEmpty() ? 0 : sm.height();
  g.subtitle = r->subtitle.isEmpty()
                   ? QStringList()
                   : wrapWithEllipsis(r->subtitle, subFont, std::max(40, textRight - textLeft), card ? kCardLines : kItemLines);
  g.subtitleLine = sm.lineSpacing();
  // The extra 2 is the gap before the subtitle; paint adds the same 2, and the two must stay
  // equal.
  const int block = g.titleHeight + g.accentHeight + static_cast<int>(g.subtitle.size()) * g.subtitleLine +
                    (g.subtitle.isEmpty() ? 0 : 2);
  // An item is at least as tall as its buttons, even with one short line and no picture.
  const int head = std::max({block, pictureSize, card ? 0 : kButton});
  // Items centre the text against the tallest part, while a card's text starts at the top beside
  // the picture. With a block of 34 and a picture of 40, an item's text starts 3 lower.
  g.text = QRect(textLeft, top + (card ? 0 : (head - block) / 2), std::max(0, textRight - textLeft), block);
  if (pictureSize > 0) {
    const double y = card ? top : top + (head - pictureSize) / 2.0;
    g.picture = QRectF(left, y, pictureSize, pictureSize);
  }
  for (auto& [button, box] : g.buttons) box.moveTop(top + (head - kButton) / 2);
  int bottom = top + head;
  if (card) {
    bottom += 10;
    // A busy card gets a 24 pixel spinner box in place of its buttons, so there is nothing to hit.
    // Both branches use the same 36 pixel row, so turning busy does not change the height.
    if (r->busy) {
      g.busy = QRect(left + (right - left) / 2 - 12, bottom + (kButton - 24) / 2, 24, 24);
    } else {
      int icons = 0;
      int texts = 0;
      for (const auto& b : r->buttons) (b.look == PanelButton::Look::icon ? icons : texts) += 1;
      // Icon buttons keep a fixed width at the right, and text buttons share the rest equally.
      // With a width of 400 the row is 372 wide; one icon takes 44 and leaves 328, so two text
      // buttons get (328 - 8) / 2 = 160 each, and the icon starts at 350.
      const int room = (right - left) - icons * (kButton + kButtonGap);
      // The test avoids dividing by zero on a card that has no text buttons.
      const int each = texts > 0 ? (room - (texts - 1) * kButtonGap) / texts : 0;
      int x = left;
      int iconX = right - icons * kButton - std::max(0, icons - 1) * kButtonGap;
      for (const auto& b : r->buttons) {
        if (b.look == PanelButton::Look::icon) {
          g.buttons.emplace_back(&b, QRect(iconX, bottom, kButton, kButton));
          iconX += kButton + kButtonGap;
        } else {
          g.buttons.emplace_back(&b, QRect(x, bottom, each, kButton));
          x += each + kButtonGap;
        }
      }
    }
    bottom += kButton;
  }
  bottom += card ? kCardPad : kItemPad + (last ? kPanelInset : 0);
  g.panel = QRect(rect.left(), rect.top(), width, bottom - rect.top());
  // The height is taken before the panel is stretched below, otherwise the stretched part would
  // count as row height. The gap belongs to the card above it and is left out after the last row.
  g.height = g.panel.height() + (card && row + 1 < rows_->rowCount() ? kCardGap : 0);
  if (!card) {
    // A middle item paints its part of one panel: the shape runs on past the row's edges.
    if (!first) g.panel.setTop(g.panel.top() - 2 * kRadius);
    if (!last) g.panel.setBottom(g.panel.bottom() + 2 * kRadius);
    g.divider = !last;
  }
  return g;
}

QSize PanelRowsDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
  // Uses the viewport's width because the text wraps to it, and the wrapping decides the height.
  const int width = view_->viewport()->width();
  return {width, layout(index.row(), QRect(0, 0, width, 0)).height};
}

void PanelRowsDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const PanelRow* r = rows_->at(index.row());
  if (!r) return;
  const Geometry g = layout(index.row(), option.rect);
  const GlassInk ink = inkOf(view_);
  const ColorScheme scheme = schemeOf(view_);
  const QColor primary = QColor::fromRgba(scheme.primary.value_or(0xFFE89A55));
  const QColor onPrimary = QColor::fromRgba(scheme.onPrimary.value_or(0xFF1A0F1A));
  const QColor error = errorColourOf(view_);
  const QFont base = view_->font();
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  // Needed because an item's panel may reach beyond its row and would otherwise paint over its
  // neighbours.
  p->setClipRect(option.rect);
  if (r->kind == PanelRow::Kind::text) {
    p->setFont(sized(base, r->textPixels));
    p->setPen(QColor::fromRgba(ink.ink(r->textPixels > 13 ? 220 : 170)));
    int y = g.text.top();
    for (const QString& line : g.title) {
      p->drawText(QRect(g.text.left(), y, g.text.width(), g.titleHeight), Qt::AlignLeft | Qt::AlignVCenter, line);
      y += g.titleHeight;
    }
    p->restore();
    return;
  }
  QPainterPath shape;
  shape.addRoundedRect(QRectF(g.panel), kRadius, kRadius);
  p->fillPath(shape, QColor::fromRgba(ink.ink(14)));
  // The style option tells that the pointer is over the row but not where, so the position is
  // taken from the cursor for the button hover.
  const QPoint mouse = view_->viewport()->mapFromGlobal(QCursor::pos());
  const bool over = option.state.testFlag(QStyle::State_MouseOver);
  if (over && r->activates) {
    p->save();
    // Intersecting keeps the row clip in force while the highlight also follows the panel's
    // rounded corners.
    p->setClipPath(shape, Qt::IntersectClip);
    p->fillRect(option.rect, QColor::fromRgba(ink.ink(10)));
    p->restore();
  }
  if (!g.picture.isEmpty()) {
    if (r->icon) {
      paintIcon(*p, *r->icon, g.picture, QColor::fromRgba(ink.ink(190)));
    } else {
      const QImage picture = r->avatarUrl.isEmpty()
                                 ? QImage()
                                 : pictures_.pictureFor(r->avatarUrl, static_cast<int>(r->avatarSize * view_->devicePixelRatioF()));
      if (picture.isNull()) {
        paintAvatarFallback(*p, g.picture, r->title);
      } else {
        paintAvatarImage(*p, g.picture, picture);
      }
    }
  }
  const bool card = r->kind == PanelRow::Kind::card;
  int y = g.text.top();
  p->setFont(sized(base, 15, card ? QFont::DemiBold : QFont::Medium));
  p->setPen(QColor::fromRgba(ink.ink(235)));
  p->drawText(QRect(g.text.left(), y, g.text.width(), g.titleHeight), Qt::AlignLeft | Qt::AlignVCenter,
              g.title.value(0));
  y += g.titleHeight;
  const QFont subFont = sized(base, 13);
  p->setFont(subFont);
  if (g.accentHeight > 0) {
    p->setPen(primary);
    p->drawText(QRect(g.text.left(), y, g.text.width(), g.accentHeight), Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(subFont).elidedText(r->accent, Qt::ElideRight, g.text.width()));
    y += g.accentHeight;
  }
  if (!g.subtitle.isEmpty()) y += 2;
  p->setPen(QColor::fromRgba(ink.ink(card ? 200 : 150)));
  for (const QString& line : g.subtitle) {
    p->drawText(QRect(g.text.left(), y, g.text.width(), g.subtitleLine), Qt::AlignLeft | Qt::AlignVCenter, line);
    y += g.subtitleLine;
  }
  if (!g.busy.isEmpty()) {
    p->setPen(QPen(primary, 2.5, Qt::SolidLine, Qt::RoundCap));
    p->setBrush(Qt::NoBrush);
    // Angles are in sixteenths of a degree: the arc starts at twelve o'clock and runs 270 degrees
    // clockwise, leaving the upper left quarter open.
    p->drawArc(QRectF(g.busy).adjusted(2, 2, -2, -2), 90 * 16, -270 * 16);
  }
  const QFont buttonFont = sized(base, 14, QFont::Medium);
  for (const auto& [button, box] : g.buttons) {
    const bool hovered = over && box.contains(mouse);
    // The half pixel inset puts the centre of the 1 pixel outline in the middle of a pixel, so the
    // line stays sharp and inside the box.
    const QRectF shapeBox = QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5);
    switch (button->look) {
      case PanelButton::Look::filled: {
        const QColor fill = button->danger ? error : primary;
        p->setPen(Qt::NoPen);
        p->setBrush(hovered ? fill.lighter(110) : fill);
        p->drawRoundedRect(shapeBox, kButton / 2.0, kButton / 2.0);
        // The pen set at the end of this case is the label's colour, as the text is drawn after
        // the switch.
        p->setPen(button->danger ? QColor::fromRgba(scheme.onError.value_or(0xFFFFFFFF)) : onPrimary);
        break;
      }
      case PanelButton::Look::outlined:
        p->setPen(QPen(QColor::fromRgba(ink.ink(90)), 1));
        p->setBrush(hovered ? QBrush(QColor::fromRgba(ink.ink(14))) : QBrush(Qt::NoBrush));
        p->drawRoundedRect(shapeBox, kButton / 2.0, kButton / 2.0);
        p->setPen(QColor::fromRgba(ink.ink(235)));
        break;
      case PanelButton::Look::icon: {
        if (hovered) {
          p->setPen(Qt::NoPen);
          p->setBrush(QColor::fromRgba(ink.ink(18)));
          p->drawEllipse(shapeBox);
        }
        const QColor colour = button->danger ? error : QColor::fromRgba(ink.ink(190));
        // The inset of 8 leaves a 20 pixel icon in the 36 pixel button.
        paintIcon(*p, button->icon, QRectF(box).adjusted(8, 8, -8, -8), colour);
        // Continues the loop over the buttons, skipping the label; an icon button's text appears
        // as its tooltip instead.
        continue;
      }
    }
    p->setFont(buttonFont);
    p->drawText(box, Qt::AlignCenter, QFontMetrics(buttonFont).elidedText(button->text, Qt::ElideRight, box.width() - 16));
  }
  if (g.divider) {
    p->setPen(QColor::fromRgba(ink.ink(22)));
    // QRect's bottom is the last pixel row inside the rectangle, so adding 0.5 centres the line in
    // it and the clip does not cut it.
    const double lineY = option.rect.bottom() + 0.5;
    p->drawLine(QPointF(g.text.left(), lineY), QPointF(option.rect.right() - kPad, lineY));
  }
  p->restore();
}

// Lays the row out again and returns a copy of the key, which stays valid if the rows are
// replaced. Text rows and busy cards have no boxes, so they give nullopt.
std::optional<QString> PanelRowsDelegate::buttonAt(int row, const QRect& rect, QPoint at) const {
  const Geometry g = layout(row, rect);
  for (const auto& [button, box] : g.buttons)
    if (box.contains(at)) return button->key;
  return std::nullopt;
}

// The inverse of buttonAt, in viewport coordinates at the present scroll position. An unknown row
// or key gives a null rectangle.
QRect PanelRowsDelegate::buttonRect(int row, const QString& key) const {
  const QRect rect = view_->visualRect(rows_->index(row));
  const Geometry g = layout(row, rect);
  for (const auto& [button, box] : g.buttons)
    if (button->key == key) return box;
  return {};
}

bool PanelRowsDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) {
  // Acts on the release of the left button; other events are left to the view.
  if (event->type() != QEvent::MouseButtonRelease) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  if (mouse->button() != Qt::LeftButton) return false;
  const PanelRow* r = rows_->at(index.row());
  if (!r) return false;
  const int row = index.row();
  // Buttons are tested before the row, and a hit returns true even without a button handler, so
  // pressing a button does not also activate its row.
  if (auto key = buttonAt(row, option.rect, mouse->position().toPoint())) {
    // The handler may replace the rows; it runs once this event is over.
    if (onButton_) QMetaObject::invokeMethod(view_, [on = onButton_, row, k = *key] { on(row, k); }, Qt::QueuedConnection);
    return true;
  }
  if (r->activates && onRow_) {
    // The view is the context object, so the call is dropped if the view is destroyed first. The
    // lambda holds copies of the handler and the row number, not the row pointer.
    QMetaObject::invokeMethod(view_, [on = onRow_, row] { on(row); }, Qt::QueuedConnection);
    return true;
  }
  return false;
}

bool PanelRowsDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) {
  if (event->type() == QEvent::ToolTip) {
    const Geometry g = layout(index.row(), option.rect);
    for (const auto& [button, box] : g.buttons) {
      if (button->look == PanelButton::Look::icon && box.contains(event->pos())) {
        // Passing the box makes the tooltip vanish once the pointer leaves this button, even
        // within the same row.
        QToolTip::showText(event->globalPos(), button->text, view->viewport(), box);
        return true;
      }
    }
    // Text buttons show their own label, so they and the rest of the row get no tooltip, and one
    // still open is closed.
    QToolTip::hideText();
    return true;
  }
  return QStyledItemDelegate::helpEvent(event, view, option, index);
}

// The caller keeps ownership of the rows, and the delegate and the lambda below hold plain
// pointers to them, so the model must outlive the list's use of it.
QListView* makePanelList(QWidget* parent, PanelRowsModel* rows, PanelRowsDelegate::OnButton onButton,
                         PanelRowsDelegate::OnRow onRow) {
  auto* list = new QListView(parent);
  list->setFrameShape(QFrame::NoFrame);
  // Without tracking, moves arrive just while a button is held, and HoverRepaint would miss plain
  // hovering.
  list->setMouseTracking(true);
  // Lays the rows out again when the width changes, since wrapping makes their heights depend on
  // it.
  list->setResizeMode(QListView::Adjust);
  list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list->setSelectionMode(QAbstractItemView::NoSelection);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setStyleSheet(QStringLiteral("QListView{background:transparent;}"));
  list->viewport()->setAutoFillBackground(false);
  list->setModel(rows);
  // onRow is copied here, not moved, because the activation lambda below needs it as well.
  list->setItemDelegate(new PanelRowsDelegate(list, rows, std::move(onButton), onRow));
  new HoverRepaint(list);
  showKivCurrentRow(list);
  QObject::connect(list, &QListView::activated, list, [rows, onRow](const QModelIndex& index) {
    // Enter on a row; clicks reach the delegate.
    const PanelRow* r = rows->at(index.row());
    // A double click can emit activated while the mouse button is down. The mouseButtons test
    // ignores it, so onRow does not run on top of the delegate's own call.
    if (r && r->activates && onRow && QGuiApplication::mouseButtons() == Qt::NoButton) onRow(index.row());
  });
  return list;
}

}  // namespace kiv::messenger
