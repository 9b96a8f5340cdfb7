/*
 * Turns room summaries into painted chat rows and reports a click or the Enter key on them.
 * RoomSummaryList owns the model and creates the delegate; the model holds the rooms and the set
 * of disabled ids. The delegate takes the room of a row straight from the model, not through
 * data(), and roomTileContent() works out the row's texts at each paint, so no formatted text is
 * stored and a tick of the shared time needs only a repaint. New rooms or new disabled ids reset
 * the model, which drops the view's current row.
 */
#include "ui/room_tile.h"

#include <algorithm>
#include <cmath>

#include <QPainter>

#include "i18n/kiv_l10n.h"
#include "messages/message_preview.h"
#include "ui/icons.h"
#include "ui/relative_time.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"

namespace kiv::messenger {

// Takes the first and the last word, where avatarInitials() takes the first two: "anna maria lind"
// gives "AL" here and "AM" there.
QString roomInitials(const std::optional<QString>& name) {
  if (!name || name->isEmpty()) return QStringLiteral("?");
  // The word views below point into this string, so it has to stay alive and unchanged until the
  // initials are built.
  const QString trimmed = name->trimmed();
  const QList<QStringView> parts = nameWords(trimmed);
  if (parts.isEmpty()) return QStringLiteral("?");
  QString out = firstGrapheme(parts.first());
  if (out.isEmpty()) out = QStringLiteral("?");
  if (parts.size() >= 2) out += firstGrapheme(parts.last());
  return out.toUpper();
}

RoomTileContent roomTileContent(const proto::RoomSummary& room, const KivL10n& strings, std::int64_t nowMillis) {
  RoomTileContent c;
  const std::optional<QString> name =
      room.name ? std::optional<QString>(QString::fromStdString(*room.name)) : std::nullopt;
  // A missing and an empty name both get the placeholder title. The initials come from the name
  // itself, so they are then "?" and not the placeholder's first letter.
  c.title = name && !name->isEmpty() ? *name : strings.roomTileNoName();
  c.botMark = isBotKind(room.directPeerKind);
  const QString body = room.lastMessagePreview ? QString::fromStdString(*room.lastMessagePreview)
                                               : strings.roomTileNoMessages();
  c.preview = bodyPreviewText(body);
  // Without a last message the time stays empty, and paint() then gives it neither width nor
  // height.
  if (room.lastMessageAt) {
    c.time = formatRelativeTime(room.lastMessageAt->millis(), nowMillis,
                                strings.isRussian() ? QStringLiteral("ru") : QStringLiteral("en"), false);
  }
  c.pinned = room.pinnedAt.has_value();
  c.muted = room.muted;
  c.unread = unreadPillText(room.unreadCount);
  c.initials = roomInitials(name);
  c.avatarUrl = room.avatarUrl ? QString::fromStdString(*room.avatarUrl) : QString();
  return c;
}

// The whole list is replaced, so pointers from roomAt() and indexes taken earlier no longer hold.
// The disabled ids stay and apply to the new rooms too.
void RoomListModel::setRooms(std::vector<proto::RoomSummary> rooms) {
  beginResetModel();
  rooms_ = std::move(rooms);
  endResetModel();
}

// Resets the model because the flags of several rows may change at once. Ids without a room in the
// list do no harm: they are only looked up by flags().
void RoomListModel::setDisabledRooms(std::set<std::int64_t> roomIds) {
  beginResetModel();
  disabled_ = std::move(roomIds);
  endResetModel();
}

Qt::ItemFlags RoomListModel::flags(const QModelIndex& index) const {
  const auto* room = roomAt(index.row());
  if (!room) return Qt::NoItemFlags;
  // Without ItemIsEnabled the row cannot be selected, and the list's tap handler ignores it.
  if (disabled_.count(room->id) > 0) return Qt::ItemNeverHasChildren;
  return QAbstractListModel::flags(index) | Qt::ItemNeverHasChildren;
}

// The pointer refers into rooms_ and holds until the next setRooms(). A row out of range, such as
// the -1 of an invalid index, gives null.
const proto::RoomSummary* RoomListModel::roomAt(int row) const {
  if (row < 0 || row >= static_cast<int>(rooms_.size())) return nullptr;
  return &rooms_[static_cast<std::size_t>(row)];
}

// A valid parent asks for the children of a row, and a flat list has none.
int RoomListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rooms_.size());
}

// The text roles give the plain name, empty for a room without one; the placeholder title exists
// only in the painted row. Qt::UserRole gives the room's id.
QVariant RoomListModel::data(const QModelIndex& index, int role) const {
  const auto* room = roomAt(index.row());
  if (!room) return {};
  if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
    return room->name ? QString::fromStdString(*room->name) : QString();
  }
  if (role == Qt::UserRole) return QVariant::fromValue<qint64>(room->id);
  return {};
}

// The ticker is kept as a plain pointer and must outlive the delegate. Its scheduler also times
// the picture retries, so both follow one clock.
RoomSummaryTileDelegate::RoomSummaryTileDelegate(QAbstractItemView* view, RelativeTimeTicker& ticker,
                                                 AvatarImageSource& images)
    : QStyledItemDelegate(view), view_(view), ticker_(&ticker), pictures_(view, images, ticker.scheduler()) {
  connect(&ticker, &RelativeTimeTicker::tick, this, [this] {
    if (view_) view_->viewport()->update();
  });
}

// The height depends on the font and the theme only, not on the room, as the list's uniform item
// sizes require. The text sizes 16 and 14 must match those in paint(). With padding of 10 above
// and below, an avatar of 48 and text lines of 38 together, a row is 68 high.
QSize RoomSummaryTileDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  const KivRoomTileTokens t = tileTokensOf(view_);
  QFont title = option.font;
  title.setPixelSize(16);
  QFont preview = option.font;
  preview.setPixelSize(14);
  const double lines = QFontMetricsF(title).height() + t.titleGap + QFontMetricsF(preview).height();
  const double h = t.tilePadding.top + std::max(t.avatarSize, lines) + t.tilePadding.bottom;
  // As wide as the viewport: rows never scroll sideways.
  const int width = view_ ? view_->viewport()->width() : option.rect.width();
  return {std::max(width, 1), static_cast<int>(std::ceil(h))};
}

// The right column is painted before the texts, because its widest part decides how much room the
// title and the preview get.
void RoomSummaryTileDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const auto* model = qobject_cast<const RoomListModel*>(index.model());
  const proto::RoomSummary* room = model ? model->roomAt(index.row()) : nullptr;
  if (!room) return;
  ++paintedRows_;
  const QWidget* w = view_;
  const KivRoomTileTokens t = tileTokensOf(w);
  const ColorScheme scheme = schemeOf(w);
  const GlassInk ink = inkOf(w);
  auto strings = KivL10n::maybeOf(w);
  if (!strings) strings = lookupKivL10n(QLocale(QLocale::English));
  const RoomTileContent c = roomTileContent(*room, *strings, ticker_->nowMillis());

  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  p->setRenderHint(QPainter::TextAntialiasing);
  const QRectF r = option.rect;
  if (option.state & (QStyle::State_Selected | QStyle::State_MouseOver)) {
    p->setPen(Qt::NoPen);
    p->setBrush(QColor::fromRgba(scheme.surfaceContainer.value_or(0x1AFFFFFF)));
    p->drawRoundedRect(r.adjusted(6, 2, -6, -2), 14, 14);
  }
  const double left = r.left() + t.tilePadding.left;
  const double right = r.right() + 1 - t.tilePadding.right;
  const QRectF avatar(left, r.center().y() - t.avatarSize / 2, t.avatarSize, t.avatarSize);
  // Pictures are asked for in device pixels: an avatar of 48 at a ratio of 1.5 asks for 72.
  const int px = static_cast<int>(std::lround(t.avatarSize * (w ? w->devicePixelRatioF() : 1.0)));
  // Returns at once. A null picture may have started a load, whose arrival repaints the view;
  // until then the initials are shown.
  const QImage picture = pictures_.pictureFor(c.avatarUrl, px);
  if (!picture.isNull()) {
    paintAvatarImage(*p, avatar, picture);
  } else {
    // The fallback's letters follow the room's own initials rule.
    p->save();
    p->setFont(option.font);
    paintAvatarFallback(*p, avatar, c.title, c.initials);
    p->restore();
  }

  // Right column: time, pin, mute, pill.
  QFont timeFont = option.font;
  timeFont.setPixelSize(11);
  const QFontMetricsF tfm(timeFont);
  const QColor secondary = QColor::fromRgba(scheme.onSurfaceVariant.value_or(0xB8FFFCF8));
  double columnWidth = 0;
  if (!c.time.isEmpty()) columnWidth = tfm.horizontalAdvance(c.time);
  const double top = r.top() + t.tilePadding.top;
  double y = top + 2;
  if (!c.time.isEmpty()) {
    p->setFont(timeFont);
    p->setPen(secondary);
    p->drawText(QRectF(right - columnWidth - 1, y, columnWidth + 1, tfm.height()), Qt::AlignRight | Qt::AlignVCenter, c.time);
    y += tfm.height() + 4;
  }
  // Runs leftwards from the right edge, 18 for each mark (14 for the icon, 4 for the gap), so a
  // pin moves to the edge when the room is not muted.
  double iconsX = right;
  if (c.muted) {
    paintIcon(*p, Icon::notificationsOff, QRectF(iconsX - 14, y, 14, 14), secondary);
    iconsX -= 18;
  }
  if (c.pinned) {
    paintIcon(*p, Icon::pushPin, QRectF(iconsX - 14, y, 14, 14), secondary);
    iconsX -= 18;
  }
  columnWidth = std::max(columnWidth, right - iconsX);
  if (iconsX != right) y += 14 + 4;
  // The pill ends the column, right-aligned, no higher than the preview line.
  const double pillCentre = std::max(y + t.unreadBadgeSize / 2, avatar.center().y() + t.avatarSize / 4);
  // The rectangle comes back empty for a count below 1, and the column then reserves no width for
  // a pill.
  const QRectF pill = paintUnreadPill(*p, right, pillCentre, room->unreadCount, scheme.primary.value_or(0xFFE89A55),
                                      scheme.onPrimary.value_or(0xFF1A0F1A), t.unreadBadgeSize, 11);
  if (!pill.isEmpty()) columnWidth = std::max(columnWidth, right - pill.left());

  // Title and preview.
  const double textLeft = avatar.right() + 14;
  const double textRight = right - columnWidth - 12;
  QFont titleFont = option.font;
  titleFont.setPixelSize(16);
  titleFont.setWeight(QFont::DemiBold);
  QFont previewFont = option.font;
  previewFont.setPixelSize(14);
  const QFontMetricsF titleFm(titleFont), previewFm(previewFont);
  const double block = titleFm.height() + t.titleGap + previewFm.height();
  const double titleTop = r.center().y() - block / 2;
  // Taken off before the title is shortened, so the mark still fits behind a long name.
  const double botSpace = c.botMark ? 4 + 13 : 0;
  const QString title = titleFm.elidedText(c.title, Qt::ElideRight, std::max(0.0, textRight - textLeft - botSpace));
  p->setFont(titleFont);
  p->setPen(QColor::fromRgba(ink.warm(250)));
  p->drawText(QRectF(textLeft, titleTop, textRight - textLeft, titleFm.height()), Qt::AlignLeft | Qt::AlignVCenter, title);
  if (c.botMark) {
    const double bx = textLeft + titleFm.horizontalAdvance(title) + 4;
    paintIcon(*p, Icon::robot, QRectF(bx, titleTop + (titleFm.height() - 13) / 2, 13, 13),
              QColor::fromRgba(scheme.primary.value_or(0xFFE89A55)));
  }
  p->setFont(previewFont);
  p->setPen(secondary);
  p->drawText(QRectF(textLeft, titleTop + titleFm.height() + t.titleGap, textRight - textLeft, previewFm.height()),
              Qt::AlignLeft | Qt::AlignVCenter,
              previewFm.elidedText(c.preview, Qt::ElideRight, std::max(0.0, textRight - textLeft)));
  p->restore();
}

RoomSummaryList::RoomSummaryList(RelativeTimeTicker& ticker, AvatarImageSource& images, QWidget* parent)
    : QListView(parent), model_(this) {
  setModel(&model_);
  delegate_ = new RoomSummaryTileDelegate(this, ticker, images);
  setItemDelegate(delegate_);
  // Lets the view measure one row for all of them, which holds because sizeHint() does not look at
  // the index.
  setUniformItemSizes(true);
  setMouseTracking(true);
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setResizeMode(QListView::Adjust);
  setSelectionMode(QAbstractItemView::NoSelection);
  viewport()->setAutoFillBackground(false);
  setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("QListView { background: transparent; border: none; }"));
  // Shared by the mouse and the Enter key. The enabled flag is checked here because
  // installRowEnter() passes on the current row whatever its flags. onTap is read at each call, so
  // it may be set later.
  const auto tap = [this](const QModelIndex& index) {
    if (!onTap || !(index.flags() & Qt::ItemIsEnabled)) return;
    if (const auto* room = model_.roomAt(index.row())) onTap(room->id);
  };
  connect(this, &QListView::clicked, this, tap);
  installRowEnter(this, tap);
}

}  // namespace kiv::messenger
