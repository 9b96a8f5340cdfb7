/*
 * Paints the chat list, its header and the separate folder page, and turns clicks, keys and menu
 * choices into calls on the models behind them. On the list screen a model signal leads to
 * rebuildHeader() and rebuildList(), which turn the model's items into row entries; the row model
 * compares them with the old ones and announces the smallest change it can find. The view and its
 * delegate then read rows through data roles alone. Input runs back as a row number, which the
 * screen looks up and passes on as a room id, a folder or a hit index. The folder page reuses the
 * same row model, view and delegate on the list's controller, so it must be destroyed before the
 * list.
 */
#include "chats/chats_widgets.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <QApplication>
#include <QBoxLayout>
#include <QContextMenuEvent>
#include <QDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QToolTip>
#include <QHelpEvent>
#include <QWidgetAction>

#include "async/detach.h"
#include "chatlist/chat_folder_picker.h"
#include "chatlist/room_action_sheet.h"
#include "chats/create_chat_screens.h"
#include "chats/saved_dialogs.h"
#include "theme/wordmark.h"
#include "i18n/kiv_l10n.h"
#include "messages/message_preview.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/kiv_messenger.h"
#include "ui/connection_banners.h"
#include "ui/kiv_questions.h"
#include "ui/page_skeleton.h"
#include "ui/room_tile.h"
#include "ui/shared_components.h"
#include "ui/text_scale.h"
#include "workspace/nav_scope.h"
#include "ui/theme_access.h"
#include "widgets/navigator.h"
#include "widgets/route_observer.h"

namespace quorvale {

using kiv::messenger::ChatFolder;
using kiv::messenger::ChatFolderKind;
using kiv::messenger::KivL10n;

namespace {

// The heights are for the normal text size and pass through scaled() before use. In a room row of
// 72 the first line takes 12 to 34 and the second 38 to 58, so a change here has to keep both
// lines inside.
constexpr int kRowHeight = 72;
constexpr int kHeadingHeight = 32;
constexpr int kHitHeight = 52;
// Both the painting and the clicks depend on this width: rowTextSpan() ends the texts before the
// strip, and mouseReleaseEvent() reads a click inside it as a press on the menu button. It does
// not grow with the text size.
constexpr int kKebabWidth = 40;

// A height of the rows' text at the user's text size.
int scaled(int px) { return kiv::messenger::KivTextScale::pixels(px); }

// An absent value becomes a null QString, for which isEmpty() is true, so callers that test for
// emptiness treat "not set" and "set to nothing" alike.
QString optionalText(const std::optional<std::string>& value) {
  return value ? QString::fromStdString(*value) : QString();
}

// An absent time stays absent instead of turning into the first day of 1970, so the formatter can
// tell that there is none.
std::optional<QDateTime> momentOf(const std::optional<kiv::proto::Timestamp>& at) {
  if (!at) return std::nullopt;
  return QDateTime::fromMSecsSinceEpoch(at->millis(), QTimeZone::utc());
}

// The messenger library has its own strings; they are picked by the app strings' language so both
// halves of a row speak the same one.
std::shared_ptr<const KivL10n> kivStringsFor(const QuorvaleL10n& strings) {
  return KivL10n::forLanguage(strings.language());
}

// The fallback colour for a scheme without a primary is written out again in chatRowPillColors()
// and in the folder bar's painting; change the three together or the accents drift apart.
QColor primaryOf(const QWidget* widget) {
  return QColor::fromRgba(kiv::messenger::schemeOf(widget).primary.value_or(0xFFE89A55));
}

// A row's first line as painted: the title cut to fit before its marks and the time; the
// tooltips find the marks where the painting put them.
struct FirstLine {
  // The whole line from the text start to the end column. The title is drawn at its left and the
  // time at its right, in this one rectangle.
  QRect rect;
  QFont titleFont;
  QString title;  // as cut
  // Kept in painting order, left to right, each with the box it is drawn in.
  std::vector<std::pair<kiv::messenger::Icon, QRectF>> marks;
  QRect handedOver;  // the raised hand among the marks; empty without one
};

// Lays out title and marks without painting. paint() and helpEvent() both call it with the same
// span and time font, which is what makes the hand's tooltip answer exactly where the hand was
// drawn. For a row 400 wide at 0, x is 74 and right is 359, so the line is 285 wide; with a time
// of 40 and two marks the title gets 285 - 40 - 38 - 8 = 199.
FirstLine firstLineOf(const QStyleOptionViewItem& option, const QModelIndex& index, int x, int right,
                      const QFont& timeFont) {
  const QFont& base = option.font;
  FirstLine line;
  line.rect = QRect(x, option.rect.top() + scaled(12), right - x, scaled(22));
  // Measured in the time's own font, which is heavier on an unread row and so takes more room from
  // the title.
  const int timeWidth = QFontMetrics(timeFont).horizontalAdvance(index.data(kTimeRole).toString());
  line.titleFont = base;
  line.titleFont.setPointSizeF(base.pointSizeF() * 1.05);
  line.titleFont.setWeight(index.data(kUnreadCountRole).toLongLong() > 0 ? QFont::DemiBold : QFont::Medium);
  // The order of these tests is the order on screen: muted, handed over, pinned. Folder rows
  // answer none of the three roles, so they get no marks.
  std::vector<kiv::messenger::Icon> icons;
  if (index.data(kMutedRole).toBool()) icons.push_back(kiv::messenger::Icon::notificationsOff);
  if (index.data(kHandedOverRole).isValid()) icons.push_back(kiv::messenger::Icon::hand);
  if (index.data(kPinnedRole).toBool()) icons.push_back(kiv::messenger::Icon::pushPin);
  constexpr int kMarkSize = 15;
  // Each mark takes its 15 px and a gap of 4, so two marks need 38. The loop below steps by the
  // same sum.
  const int marksWidth = static_cast<int>(icons.size()) * (kMarkSize + 4);
  // On a very narrow row the sum goes below zero; the title then gets no width rather than a
  // negative one.
  const int titleWidth = std::max(0, right - x - timeWidth - marksWidth - 8);
  line.title = QFontMetrics(line.titleFont)
                   .elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, titleWidth);
  // The marks follow the title as it was cut, not the space it was allowed, so they sit right
  // after a short name.
  double markX = x + QFontMetrics(line.titleFont).horizontalAdvance(line.title) + 4;
  for (auto icon : icons) {
    const QRectF box(markX, line.rect.center().y() - kMarkSize / 2.0 + 0.5, kMarkSize, kMarkSize);
    line.marks.emplace_back(icon, box);
    // The box has fractional edges; toAlignedRect() widens it to whole pixels so a mouse position
    // can be tested against it.
    if (icon == kiv::messenger::Icon::hand) line.handedOver = box.toAlignedRect();
    markX += kMarkSize + 4;
  }
  return line;
}

// The weight changes the width of the time, so whoever measures the line must pass the same unread
// state as whoever paints it.
QFont rowTimeFont(const QFont& base, bool unread) {
  QFont f = base;
  f.setPointSizeF(base.pointSizeF() * 0.85);
  if (unread) f.setWeight(QFont::DemiBold);
  return f;
}

// Where a row's texts start and end: after the avatar, before the end column, which is as wide
// for a folder's chevron as for a room's menu button so times and pills line up.
std::pair<int, int> rowTextSpan(const QRect& r, ChatItemKind) {
  // The start is 14 of margin, 48 of avatar and 12 of gap, 74 in all. paint() adds up the same
  // numbers for x and takes only the end from here, and the divider is indented by 74 too, so
  // these places change together.
  return {r.left() + 14 + 48 + 12, r.right() - kKebabWidth};
}

}  // namespace

// A widget outside any strings scope, or no widget at all, gets the English strings, so the result
// is never null.
std::shared_ptr<const QuorvaleL10n> chatsStringsOf(const QWidget* widget) {
  if (widget) {
    if (auto found = QuorvaleL10n::maybeOf(widget)) return found;
  }
  return std::make_shared<const QuorvaleL10nEn>();
}

std::optional<QColor> supportWaitDotColor(SupportWaitLevel level) {
  switch (level) {
    case SupportWaitLevel::onTrack: return QColor(0x57, 0xC9, 0x7A);
    case SupportWaitLevel::waiting: return QColor(0xE6, 0xC1, 0x5A);
    case SupportWaitLevel::overdue: return QColor(0xE6, 0x68, 0x5A);
    // An answered ticket has no colour, and the row then shows no dot. The switch has no default,
    // so a compiler that checks enum switches can point out a level added later.
    case SupportWaitLevel::answered: break;
  }
  return std::nullopt;
}

// ---- ChatListModel

ChatListModel::ChatListModel(std::shared_ptr<const QuorvaleL10n> strings, QObject* parent)
    : QAbstractListModel(parent), strings_(std::move(strings)), kivStrings_(kivStringsFor(*strings_)) {}

namespace {

// Tells whether two entries stand for the same row, whatever its content. A row that changes its
// support style counts as another row, because its title, second line and marks are built
// differently.
bool sameIdentity(const ChatListEntry& a, const ChatListEntry& b) {
  if (a.kind != b.kind || a.supportStyle != b.supportStyle) return false;
  // The same room shared by both lists: most rows of a refresh, known without reading it.
  if (a.room) return a.room == b.room || (b.room && a.room->id == b.room->id);
  // Folder objects may be built anew for a refresh, so a folder is known by its key and not by its
  // address.
  if (a.folder) return b.folder && a.folder->selectionKey() == b.folder->selectionKey();
  // Search hits are matched by their place in the results: the third hit of a new search takes
  // over the row of the old third hit, and sameLook() then decides whether it needs repainting.
  return a.hitIndex == b.hitIndex;
}

// Everything a row paints, compared field by field.
bool sameLook(const ChatListEntry& a, const ChatListEntry& b) {
  // Call it only for entries that sameIdentity() has matched: that is why the other side's folder
  // or room is read without a null check.
  if (a.folder) return a.folder == b.folder || *a.folder == *b.folder;
  if (!a.room) return a.hitRoom == b.hitRoom && a.hitBody == b.hitBody && a.searching == b.searching;
  if (a.room == b.room) return true;
  const RoomSummary& x = *a.room;
  const RoomSummary& y = *b.room;
  // A field that data() begins to read has to be added here, or a row in which only that field
  // changed is not announced and keeps its old look. Fields used by menus alone can stay out,
  // since setEntries() stores the new entry in either case.
  return x.name == y.name && x.avatarUrl == y.avatarUrl &&
         x.lastMessagePreview == y.lastMessagePreview && x.lastMessageAt == y.lastMessageAt &&
         x.unreadCount == y.unreadCount && x.muted == y.muted && x.pinnedAt == y.pinnedAt &&
         x.roomType == y.roomType && x.directPeerKind == y.directPeerKind &&
         x.archived == y.archived && x.autoCleanupTtlSeconds == y.autoCleanupTtlSeconds &&
         x.supportTicketStage == y.supportTicketStage &&
         x.supportAwaitingSince == y.supportAwaitingSince &&
         x.supportOperatorRequestedAt == y.supportOperatorRequestedAt &&
         x.supportOperatorRequestReason == y.supportOperatorRequestReason &&
         x.supportRequesterName == y.supportRequesterName &&
         x.supportRequesterRole == y.supportRequesterRole && x.productName == y.productName &&
         x.productKey == y.productKey && x.productId == y.productId;
}

}  // namespace

// Takes the new rows and picks the cheapest true description of the change: the same rows in
// place, one row moved, or a full reset. The first two keep the scroll position and the current
// row. Entries, typing labels and kept texts are all indexed by row, so each path updates the
// three together.
void ChatListModel::setEntries(std::vector<ChatListEntry> entries) {
  const std::size_t n = entries.size();
  bool sameRows = false;
  // Only lists of equal length are compared, so a room that arrives or leaves leads to a reset.
  // Two empty lists go there as well.
  if (n == entries_.size() && n != 0) {
    std::size_t first = 0;
    while (first < n && sameIdentity(entries[first], entries_[first])) ++first;
    sameRows = first == n;
    if (!sameRows) {
      // A message brings one room up (or a room goes down): the rows between its old and new
      // places shift by one. The row is moved, so the view keeps its place and current row and
      // prepares no row again but the changed ones.
      std::size_t last = n - 1;
      while (last > first && sameIdentity(entries[last], entries_[last])) --last;
      // Checks that the rows in [from, to) are the old ones shifted by one place: with up set, new
      // row i must be old row i - 1, otherwise old row i + 1. If a single row was replaced by a
      // different one, first and last meet, neither test below holds and the list is reset.
      const auto shifted = [&](std::size_t from, std::size_t to, std::size_t by, bool up) {
        for (std::size_t i = from; i < to; ++i) {
          if (!sameIdentity(entries[i], entries_[up ? i - by : i + by])) return false;
        }
        return true;
      };
      // A room that rose: old A B C D, new C A B D gives first 0 and last 2. New row 0 is old row
      // 2, and new rows 1 and 2 are old rows 0 and 1, so row 2 moves to 0.
      if (sameIdentity(entries[first], entries_[last]) && shifted(first + 1, last + 1, 1, true)) {
        moveRow(last, first);
        sameRows = true;
      } else if (sameIdentity(entries[last], entries_[first]) && shifted(first, last, 1, false)) {
        // A room that sank: old A B C D, new B C A D. New row 2 is old row 0, and new rows 0 and 1
        // are old rows 1 and 2, so row 0 moves to 2.
        moveRow(first, last);
        sameRows = true;
      }
    }
  }
  // The same rows in the same order (a refresh that changed little, or after the move above):
  // only changed rows are announced, so the view repaints those and keeps its scroll position.
  if (sameRows) {
    // Both lists now have the same rows at the same places, so they can be walked side by side.
    for (std::size_t i = 0; i < n; ++i) {
      // Compared before the move on the next step, which puts the new entry over the old one.
      const bool same = sameLook(entries[i], entries_[i]);
      // Taken even when it looks the same: a row kept from an older list would keep that whole
      // list alive.
      entries_[i] = std::move(entries[i]);
      if (same) continue;
      // The kept preview and initials belong to the old content. They go before dataChanged() is
      // sent, because the view may read the row again from within that signal.
      rowTexts_.erase(static_cast<int>(i));
      if (entries_[i].room && typingLabels_) typing_[i] = typingLabels_(*entries_[i].room);
      const auto at = index(static_cast<int>(i));
      // No roles are named, which tells the view that anything in the row may have changed.
      Q_EMIT dataChanged(at, at);
    }
    // Clearing releases what the entries held but keeps the vector's memory, which the next
    // rebuild takes back through takeSpareEntries() instead of allocating again.
    entries.clear();
    spare_ = std::move(entries);
    return;
  }
  // Everything from here to endResetModel() must leave the three row-indexed stores in step, since
  // the view reads the rows anew right after.
  beginResetModel();
  std::swap(entries_, entries);
  entries.clear();
  spare_ = std::move(entries);
  // The kept texts are filed under row numbers, which mean other rooms after a reset.
  rowTexts_.clear();
  // One slot for each row, folders and hits included: data() indexes this vector by row without a
  // bounds check.
  typing_.assign(entries_.size(), QString());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].room && typingLabels_) typing_[i] = typingLabels_(*entries_[i].room);
  }
  endResetModel();
}

// Moves one row and shifts those between by one place. Both numbers must be valid rows and differ,
// as Qt refuses a move of a row onto itself; setEntries() ensures this by calling it only for
// unequal ends.
void ChatListModel::moveRow(std::size_t from, std::size_t to) {
  const int f = static_cast<int>(from);
  const int t = static_cast<int>(to);
  // Qt names the destination as the row the moved one goes before, in the list before the move.
  beginMoveRows(QModelIndex(), f, f, QModelIndex(), t > f ? t + 1 : t);
  const auto rotate = [from, to](auto& v) {
    if (from > to) {
      // Upwards, the moved element becomes the first of the range. With A B C D, from 2 and to 0,
      // the range A B C turns into C A B and D stays.
      std::rotate(v.begin() + static_cast<std::ptrdiff_t>(to), v.begin() + static_cast<std::ptrdiff_t>(from),
                  v.begin() + static_cast<std::ptrdiff_t>(from) + 1);
    } else {
      // Downwards, the moved element becomes the last of the range. With A B C D, from 0 and to 2,
      // the range A B C turns into B C A.
      std::rotate(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(from) + 1,
                  v.begin() + static_cast<std::ptrdiff_t>(to) + 1);
    }
  };
  // Entries and typing labels are parallel vectors, so they get the same rotation.
  rotate(entries_);
  rotate(typing_);
  // The kept texts are few (the rows painted): each follows its row.
  std::unordered_map<int, RowTexts> moved;
  moved.reserve(rowTexts_.size());
  for (auto& [row, texts] : rowTexts_) {
    // The new row number of a kept text. For a move from 2 to 0, key 2 becomes 0, 0 becomes 1, 1
    // becomes 2, and 3 stays as it is.
    int at = row;
    if (row == f) {
      at = t;
    } else if (f > t && row >= t && row < f) {
      at = row + 1;
    } else if (f < t && row > f && row <= t) {
      at = row - 1;
    }
    moved.emplace(at, std::move(texts));
  }
  // A new map is filled and swapped in, because renumbering keys within the old one could run into
  // a key not yet moved.
  rowTexts_ = std::move(moved);
  endMoveRows();
}

// The selection is not part of the entries, so setEntries() would not notice a change of it and it
// is announced here. The range covers the whole list, which spares looking up the rows that lose
// and gain the mark.
void ChatListModel::setSelectedRoomId(std::optional<std::int64_t> roomId) {
  if (roomId == selected_) return;
  selected_ = roomId;
  if (!entries_.empty()) Q_EMIT dataChanged(index(0), index(rowCount() - 1), {kSelectedRole});
}

// Asks for each room's label again and announces only the rows where it differs, with just the two
// roles that depend on it. Returns how many rows changed, 0 when no label source is set.
int ChatListModel::refreshTyping() {
  if (!typingLabels_) return 0;
  int changed = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].room) continue;
    QString label = typingLabels_(*entries_[i].room);
    if (label == typing_[i]) continue;
    typing_[i] = std::move(label);
    ++changed;
    const auto at = index(static_cast<int>(i));
    Q_EMIT dataChanged(at, at, {kSecondLineRole, kTypingRole});
  }
  return changed;
}

// Works out a row's preview and initials when they are first read and keeps them, so repainting
// while scrolling does not parse the message again. The reference holds until the row's texts are
// dropped or the map is replaced, so use it at once and do not keep it.
const ChatListModel::RowTexts& ChatListModel::textsFor(int row, const ChatListEntry& entry) const {
  auto [at, made] = rowTexts_.try_emplace(row);
  if (made && entry.room) {
    const RoomSummary& room = *entry.room;
    at->second.preview = kiv::messenger::bodyPreviewText(optionalText(room.lastMessagePreview));
    if (entry.supportStyle) {
      // A support row is titled "name · role": the letters are the person's, not the role's.
      at->second.initials = kiv::messenger::avatarInitials(supportRequesterBaseName(room, *strings_));
    } else {
      const QString name = optionalText(room.name);
      // An empty name is passed on as no name, so both get the same fallback initials.
      at->second.initials =
          kiv::messenger::roomInitials(name.isEmpty() ? std::nullopt : std::optional<QString>(name));
    }
  }
  return at->second;
}

// Returns null for a row out of range. The pointer looks into the entries vector, so it must not
// be used after the next setEntries().
const ChatListEntry* ChatListModel::entryAt(int row) const {
  if (row < 0 || row >= rowCount()) return nullptr;
  return &entries_[static_cast<std::size_t>(row)];
}

// A flat list: a valid parent means someone asks for children of a row, and rows have none.
int ChatListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QHash<int, QByteArray> ChatListModel::roleNames() const {
  auto names = QAbstractListModel::roleNames();
  names[kRoomIdRole] = "roomId";
  names[kSecondLineRole] = "secondLine";
  names[kUnreadTextRole] = "unread";
  names[kSupportStageBarRole] = "supportStageBar";
  names[kWaitDotRole] = "supportWaitDot";
  return names;
}

// Answers a role for one row. The row kinds other than a room return from within the switch, so
// the code after it can rely on entry->room being set. An invalid index has row -1, gets no entry
// and yields an empty value.
QVariant ChatListModel::data(const QModelIndex& index, int role) const {
  const ChatListEntry* entry = entryAt(index.row());
  if (!entry) return {};
  const auto& strings = *strings_;
  if (role == kItemKindRole) return static_cast<int>(entry->kind);
  switch (entry->kind) {
    case ChatItemKind::messagesHeading:
      if (role == Qt::DisplayRole) return strings.chatsMessagesHeading();
      // The heading has no typing of its own; the role carries whether the message search is still
      // running.
      if (role == kTypingRole) return entry->searching;
      return {};
    case ChatItemKind::searchFailed:
      if (role == Qt::DisplayRole) return strings.chatsMessageSearchFailed();
      return {};
    case ChatItemKind::hit:
      if (role == Qt::DisplayRole) return entry->hitRoom;
      if (role == kSecondLineRole) {
        return kiv::messenger::bodyPreviewText(entry->hitBody);
      }
      if (role == kHitIndexRole) return entry->hitIndex;
      return {};
    case ChatItemKind::folder: {
      const ChatFolder& folder = *entry->folder;
      switch (role) {
        case Qt::DisplayRole: return folderLabelFor(folder, strings);
        case kSecondLineRole:
          // A folder with no last message shows how many chats it holds instead of an empty line.
          if (!folder.lastPreview) return strings.folderChatCount(folder.rooms);
          return kiv::messenger::bodyPreviewText(optionalText(folder.lastPreview));
        case kUnreadTextRole: return cappedUnreadText(folder.unread);
        // The plain number beside the capped text: the delegate needs it to choose the weights and
        // to draw the pill.
        case kUnreadCountRole: return QVariant::fromValue<qlonglong>(folder.unread);
        case kFolderKindRole: return static_cast<int>(folder.kind);
        case kTimeRole: return shortChatTime(momentOf(folder.lastAt), strings, clock_);
        case kTypingRole: return false;
        default: return {};
      }
    }
    case ChatItemKind::room: break;
  }
  const RoomSummary& room = *entry->room;
  // Safe to index because setEntries() gives this vector the same length as the entries and
  // moveRow() turns both alike.
  const QString& typing = typing_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      if (entry->supportStyle) return supportRowTitle(room, strings);
      return room.name && !room.name->empty() ? optionalText(room.name) : QStringLiteral("—");
    case kRoomIdRole: return QVariant::fromValue<qlonglong>(room.id);
    case kTypingRole: return !typing.isEmpty();
    // Someone typing wins over the rest; after that a support row shows its project label and an
    // ordinary room its last message.
    case kSecondLineRole:
      if (!typing.isEmpty()) return typing;
      if (entry->supportStyle) return supportProjectLabel(room);
      return textsFor(index.row(), *entry).preview;
    // Only a support row with a message that is more than blanks answers this role. The delegate
    // takes a valid answer as the sign to share the second line between the project label and the
    // preview.
    case kPreviewRole:
      if (entry->supportStyle && !optionalText(room.lastMessagePreview).trimmed().isEmpty()) {
        return textsFor(index.row(), *entry).preview;
      }
      return {};
    case kUnreadTextRole: return cappedUnreadText(room.unreadCount);
    case kUnreadCountRole: return QVariant::fromValue<qlonglong>(room.unreadCount);
    case kAvatarUrlRole: return optionalText(room.avatarUrl);
    case kAvatarInitialsRole: return textsFor(index.row(), *entry).initials;
    case kAvatarNameRole:
      return entry->supportStyle ? supportRequesterBaseName(room, strings) : optionalText(room.name);
    case kTimeRole: return shortChatTime(momentOf(room.lastMessageAt), strings, clock_);
    case kSelectedRole: return selected_ && *selected_ == room.id;
    case kMutedRole: return room.muted;
    case kPinnedRole: return room.pinnedAt.has_value();
    case kSupportStageBarRole:
      if (!entry->supportStyle) return {};
    {
      const auto stage = room.supportTicketStage
                             ? std::optional<QString>(optionalText(room.supportTicketStage))
                             : std::nullopt;
      // Without a look set by the application the raw stage name is shown. A support row with no
      // stage still returns a string, if an empty one, and the delegate draws the bar for any
      // valid value, so the row keeps its bar.
      return stageLook_.label ? stageLook_.label(stage, *kivStrings_) : stage.value_or(QString());
    }
    case kStageColorRole:
      if (!entry->supportStyle) return {};
    {
      const auto stage = room.supportTicketStage
                             ? std::optional<QString>(optionalText(room.supportTicketStage))
                             : std::nullopt;
      return stageLook_.color ? stageLook_.color(stage) : QColor(0x9E, 0x9E, 0x9E);
    }
    case kWaitDotRole: {
      if (!entry->supportStyle) return {};
      // The wait is measured in microseconds, so the clock's milliseconds are multiplied by 1000:
      // 5 ms become 5000. The level is worked out anew on each read, so the dot can change colour
      // on a repaint although the room did not change.
      const auto level = supportWaitLevel(room.supportAwaitingSince,
                                          clock_.now().toMSecsSinceEpoch() * 1000);
      const auto colour = supportWaitDotColor(level);
      return colour ? QVariant(*colour) : QVariant();
    }
    case kHandedOverRole: {
      // Valid only for a support row whose operator request has a time; that validity alone
      // decides whether the hand is drawn. A reason of blanks counts as none and gets the general
      // wording.
      if (!entry->supportStyle || !room.supportOperatorRequestedAt) return {};
      const QString reason = optionalText(room.supportOperatorRequestReason).trimmed();
      return reason.isEmpty() ? strings.supportHumanRequested() : strings.supportHandedOver(reason);
    }
    case Qt::AccessibleTextRole: return data(index, Qt::DisplayRole);
    default: return {};
  }
}

// ---- ChatRowDelegate

std::pair<kiv::messenger::Argb, kiv::messenger::Argb> chatRowPillColors(
    const kiv::messenger::ColorScheme& scheme, const kiv::messenger::GlassInk& ink, bool muted) {
  // A muted room's count steps back to an ink tint; its figures stay in full ink.
  if (muted) return {ink.ink(56), ink.inkColor};
  // The pair is the pill's fill first and its figures second; paint() hands them on in that order.
  return {scheme.primary.value_or(0xFFE89A55), scheme.onPrimary.value_or(ink.onAccent)};
}

// Shows a tooltip for the stage bar or, failing that, for the raised hand. Each is offered only
// where it is painted, so over the rest of the row an older tip is taken down and false is
// returned.
bool ChatRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                const QStyleOptionViewItem& option, const QModelIndex& index) {
  if (!event || !view || event->type() != QEvent::ToolTip || !index.isValid()) {
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  }
  const auto kind = static_cast<ChatItemKind>(index.data(kItemKindRole).toInt());
  const QRect& r = option.rect;
  const QPoint at = event->pos();
  QString tip;
  // The stage bar is 3 px wide: the strip up to the avatar answers for it.
  const QVariant stage = index.data(kSupportStageBarRole);
  // The bar is painted 40 px high about the row's centre, hence the 20 px either way. The avatar
  // starts at 14, so the 12 px strip does not reach it.
  if (stage.isValid() && at.x() < r.left() + 12 && std::abs(at.y() - r.center().y()) <= 20) tip = stage.toString();
  const QVariant handedOver = index.data(kHandedOverRole);
  if (tip.isEmpty() && handedOver.isValid()) {
    const auto [x, right] = rowTextSpan(r, kind);
    const bool unread = index.data(kUnreadCountRole).toLongLong() > 0;
    // The same call with the same arguments as in paint(); a difference in font or span would
    // shift the box away from the hand on screen.
    if (firstLineOf(option, index, x, right, rowTimeFont(option.font, unread)).handedOver.contains(at))
      tip = handedOver.toString();
  }
  if (tip.isEmpty()) {
    QToolTip::hideText();
    return false;
  }
  // The row's rectangle goes along so that Qt hides the tip once the pointer leaves the row.
  QToolTip::showText(event->globalPos(), kiv::messenger::plainToolTip(tip), view->viewport(), r);
  return true;
}

// Heights by kind. When the view is set to uniform item sizes it takes one row's answer for the
// whole list, so rooms and folders must keep returning the same height.
QSize ChatRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const auto kind = static_cast<ChatItemKind>(index.data(kItemKindRole).toInt());
  const int width = option.rect.width();
  switch (kind) {
    case ChatItemKind::messagesHeading: return {width, scaled(kHeadingHeight)};
    case ChatItemKind::hit:
    case ChatItemKind::searchFailed: return {width, scaled(kHitHeight)};
    default: return {width, scaled(kRowHeight)};
  }
}

// Paints one row from its roles alone. Headings and hits are finished early; rooms and folders go
// on through background, stage bar, avatar, first line, pill, second line, end icon and divider.
// The pill has to come before the second line, whose width depends on it.
void ChatRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  ++paintedRows_;
  const QWidget* w = option.widget;
  const QColor primary = primaryOf(w);
  const QColor textColor = option.palette.color(QPalette::Text);
  const QRect r = option.rect;
  // The open chat's row lies on a tint of the primary colour.
  const bool selected = index.data(kSelectedRole).toBool();
  QColor selectionTint = primary;
  selectionTint.setAlpha(46);
  // An invalid colour stands for "no tint", so the ink colours below are worked out for the panel
  // alone.
  const QColor underTint = selected ? selectionTint : QColor();
  // Text in the accent and the muted lines read over what lies under this row.
  const QColor muted = kiv::messenger::paintedRowInk(kiv::messenger::faded(textColor, 0.6), w, r, 0.0, underTint);
  const QColor accentInk = kiv::messenger::paintedRowInk(primary, w, r, 0.0, underTint);
  const auto kind = static_cast<ChatItemKind>(index.data(kItemKindRole).toInt());
  // There are three ways out of this method after this point, and each one restores the painter; a
  // new early return must do so too, or its font and pen leak into the next row.
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  QFont base = option.font;

  if (kind == ChatItemKind::messagesHeading || kind == ChatItemKind::searchFailed) {
    QFont f = base;
    f.setPointSizeF(base.pointSizeF() * (kind == ChatItemKind::messagesHeading ? 0.85 : 1.0));
    f.setWeight(kind == ChatItemKind::messagesHeading ? QFont::DemiBold : QFont::Normal);
    p->setFont(f);
    p->setPen(kind == ChatItemKind::searchFailed ? kiv::messenger::paintedRowInk(QColor(0xE0, 0x8A, 0x3C), w, r) : muted);
    p->drawText(r.adjusted(16, 0, -16, 0), Qt::AlignVCenter | Qt::AlignLeft,
                index.data(Qt::DisplayRole).toString());
    p->restore();
    return;
  }
  if (kind == ChatItemKind::hit) {
    QFont title = base;
    title.setWeight(QFont::DemiBold);
    p->setFont(title);
    p->setPen(textColor);
    // The two lines as one block, centred in the row.
    const int titleHeight = QFontMetrics(title).height();
    const int lineHeight = QFontMetrics(base).height();
    constexpr int kLineGap = 2;
    // Half of what the two lines and their gap leave over goes above them. In a row of 52 with
    // lines of 18 and 17, (52 - 18 - 2 - 17) / 2 is 7, so the title starts 7 px down.
    const int y = r.top() + (r.height() - titleHeight - kLineGap - lineHeight) / 2;
    const QRect top(r.left() + 16, y, r.width() - 32, titleHeight);
    p->drawText(top, Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(title).elidedText(index.data().toString(), Qt::ElideRight, top.width()));
    p->setFont(base);
    p->setPen(muted);
    const QRect bottom(r.left() + 16, y + titleHeight + kLineGap, r.width() - 32, lineHeight);
    p->drawText(bottom, Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(base).elidedText(index.data(kSecondLineRole).toString(),
                                              Qt::ElideRight, bottom.width()));
    p->restore();
    return;
  }

  const kiv::messenger::ColorScheme scheme = kiv::messenger::schemeOf(w);
  const kiv::messenger::GlassInk ink = kiv::messenger::inkOf(w);
  const QRectF highlight = QRectF(r).adjusted(2, 1, -2, -1);
  // The open chat's tint takes precedence: hovering over that row adds nothing to it.
  if (selected) {
    p->setPen(Qt::NoPen);
    p->setBrush(selectionTint);
    p->drawRoundedRect(highlight, 16, 16);
  } else if (option.state & QStyle::State_MouseOver) {
    p->setPen(Qt::NoPen);
    p->setBrush(QColor::fromRgba(ink.ink(14)));
    p->drawRoundedRect(highlight, 16, 16);
  }
  int x = r.left() + 14;
  const QVariant stage = index.data(kSupportStageBarRole);
  if (stage.isValid()) {
    // The stage's hue in its readable form: the bar is the one mark that tells stages apart.
    p->setPen(Qt::NoPen);
    p->setBrush(kiv::messenger::paintedRowInk(index.data(kStageColorRole).value<QColor>(), w, r));
    // 3 px wide at 5 from the edge, so it ends 6 px before the avatar. helpEvent() repeats the
    // height and the reach of this bar in its own test.
    p->drawRoundedRect(QRectF(r.left() + 5, r.center().y() - 20, 3, 40), 1.5, 1.5);
  }
  const QString title = index.data(Qt::DisplayRole).toString();
  const QRectF avatar(x, r.center().y() - 24, 48, 48);
  if (kind == ChatItemKind::folder) {
    // A tinted disc with the folder's kind drawn in the primary colour.
    QColor fill = primary;
    // The disc and its edge are the primary colour thinned out, so they follow the theme without
    // colours of their own.
    fill.setAlphaF(0.18);
    p->setBrush(fill);
    QColor edge = primary;
    edge.setAlphaF(0.35);
    p->setPen(QPen(edge, 0.5));
    p->drawEllipse(avatar);
    const auto folderKind = static_cast<ChatFolderKind>(index.data(kFolderKindRole).toInt());
    const auto icon = folderKind == ChatFolderKind::support ? kiv::messenger::Icon::supportAgent
                      : folderKind == ChatFolderKind::saved ? kiv::messenger::Icon::bookmark
                                                            : kiv::messenger::Icon::folder;
    kiv::messenger::paintIcon(*p, icon, QRectF(avatar.center() - QPointF(12, 12), QSizeF(24, 24)), primary);
  } else {
    // Made at the first room row painted, because the view is known only then. The delegate keeps
    // this one store from then on, which fits as each ChatRowsView creates its own delegate.
    if (!pictures_) {
      auto* view = qobject_cast<QAbstractItemView*>(const_cast<QWidget*>(w));
      pictures_.emplace(view, kiv::messenger::avatarImageSource());
    }
    // Pictures are asked for in device pixels: 48 at a ratio of 1.5 is 72. Asking for 48 there
    // would give a blurred avatar.
    const int px = static_cast<int>(std::lround(48 * (w ? w->devicePixelRatioF() : 1.0)));
    const QImage picture = pictures_->pictureFor(index.data(kAvatarUrlRole).toString(), px);
    // While there is no picture for the address, whether none is set or none could be had, the
    // initials stand in.
    if (!picture.isNull()) {
      kiv::messenger::paintAvatarImage(*p, avatar, picture);
    } else {
      p->setFont(base);
      kiv::messenger::paintAvatarFallback(*p, avatar, index.data(kAvatarNameRole).toString(),
                                          index.data(kAvatarInitialsRole).toString());
    }
    const QVariant dot = index.data(kWaitDotRole);
    if (dot.isValid()) {
      // The box starts 12 px inside the avatar's corner and is 14 wide, so it hangs over by 2. The
      // pen in the base colour cuts it out from the picture.
      const QRectF d(avatar.right() - 12, avatar.bottom() - 12, 14, 14);
      p->setBrush(dot.value<QColor>());
      p->setPen(QPen(option.palette.color(QPalette::Base), 2));
      p->drawEllipse(d);
    }
  }
  // x is now 74 from the row's left, which has to equal the start given by rowTextSpan(), or the
  // hand's tooltip would be looked for in the wrong place.
  x += 48 + 12;
  const int right = rowTextSpan(r, kind).second;
  const std::int64_t unreadCount = index.data(kUnreadCountRole).toLongLong();
  const bool hasUnread = unreadCount > 0;

  // First line: title, marks, time.
  const QFont timeFont = rowTimeFont(base, hasUnread);
  const QString time = index.data(kTimeRole).toString();
  const FirstLine line = firstLineOf(option, index, x, right, timeFont);
  const QRect firstLine = line.rect;
  const QFont& titleFont = line.titleFont;
  const QString& elided = line.title;
  p->setFont(titleFont);
  p->setPen(textColor);
  p->drawText(firstLine, Qt::AlignLeft | Qt::AlignVCenter, elided);
  for (const auto& [mark, box] : line.marks) kiv::messenger::paintIcon(*p, mark, box, muted);
  p->setFont(timeFont);
  p->setPen(hasUnread ? accentInk : muted);
  // Drawn in the same rectangle as the title; firstLineOf() has already taken the time's width off
  // the title, so the two do not meet.
  p->drawText(firstLine, Qt::AlignRight | Qt::AlignVCenter, time);

  // Second line: typing label, support label and preview, or preview; the unread pill.
  const QRect secondLine(x, r.top() + scaled(38), right - x, scaled(20));
  // Stays 0 on a row with nothing unread, which leaves the text the full line.
  int pillWidth = 0;
  if (hasUnread) {
    const auto colours = chatRowPillColors(scheme, ink, index.data(kMutedRole).toBool());
    // QRect::right() is the last pixel inside the rectangle, one short of its edge; the added 1
    // gives the edge itself.
    const QRectF pill = kiv::messenger::paintUnreadPill(*p, secondLine.right() + 1, secondLine.center().y() + 0.5,
                                                        unreadCount, colours.first, colours.second, 20, 11.5);
    pillWidth = static_cast<int>(std::ceil(pill.width()));
  }
  // The gap of 8 is taken off only when there is a pill. A line of 285 with a pill of 24 leaves
  // 253 for the text.
  const int lineWidth = std::max(0, secondLine.width() - (pillWidth ? pillWidth + 8 : 0));
  const bool typing = index.data(kTypingRole).toBool();
  QFont lineFont = base;
  lineFont.setItalic(typing);
  p->setFont(lineFont);
  p->setPen(typing ? accentInk : muted);
  const QString second = index.data(kSecondLineRole).toString();
  const QVariant preview = index.data(kPreviewRole);
  // Label and preview share the line only while nobody types, since the typing text takes the
  // place of both.
  if (!typing && stage.isValid() && preview.isValid()) {
    QFont labelFont = base;
    labelFont.setWeight(QFont::DemiBold);
    const QString separator = QStringLiteral("  ·  ");
    const int sepWidth = QFontMetrics(base).horizontalAdvance(separator);
    // One third goes to the label and two to the preview. With 253 to fill and a separator of 13,
    // the share is 80: at most 80 + 13 + 160 = 253, so the text stops before the pill.
    const int share = std::max(0, lineWidth - sepWidth) / 3;
    p->setFont(labelFont);
    const QString label = QFontMetrics(labelFont).elidedText(second, Qt::ElideRight, share);
    p->drawText(QRect(secondLine.left(), secondLine.top(), share, secondLine.height()),
                Qt::AlignLeft | Qt::AlignVCenter, label);
    const int labelWidth = QFontMetrics(labelFont).horizontalAdvance(label);
    p->setFont(base);
    // The preview starts where the cut label really ends, so a short label leaves no hole before
    // the separator.
    const int rest = secondLine.left() + labelWidth;
    p->drawText(QRect(rest, secondLine.top(), lineWidth, secondLine.height()),
                Qt::AlignLeft | Qt::AlignVCenter,
                separator + QFontMetrics(base).elidedText(preview.toString(), Qt::ElideRight, share * 2));
  } else {
    // A support row without a preview gives its project label the whole line, in the same weight
    // it has beside one.
    if (stage.isValid() && !typing) {
      QFont labelFont = base;
      labelFont.setWeight(QFont::DemiBold);
      p->setFont(labelFont);
    }
    p->drawText(QRect(secondLine.left(), secondLine.top(), lineWidth, secondLine.height()),
                Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(p->font()).elidedText(second, Qt::ElideRight, lineWidth));
  }
  // The room's menu button or the folder's chevron, centred in the end column.
  const QRectF end(right, r.top(), r.right() - right, r.height());
  const double iconSide = 20;
  kiv::messenger::paintIcon(
      *p, kind == ChatItemKind::room ? kiv::messenger::Icon::more : kiv::messenger::Icon::chevronRight,
      QRectF(end.center() - QPointF(iconSide / 2, iconSide / 2), QSizeF(iconSide, iconSide)), muted);
  // Hairline divider, indented; none under the last row (nor on a row too narrow for it).
  // Filled as the band a 0.5 px line covers: stroking the hairline cost more than the rest of
  // the row.
  const double dividerWidth = r.width() - 87 + 0.5;
  if (index.row() + 1 < index.model()->rowCount() && dividerWidth > 0) {
    p->fillRect(QRectF(r.left() + 74 - 0.25, r.bottom() + 0.25, dividerWidth, 0.5),
                QColor::fromRgba(ink.ink(30)));
  }
  p->restore();
}

// ---- ChatRowsView

ChatRowsView::ChatRowsView(ChatListModel* model, QWidget* parent)
    : QListView(parent), model_(model), delegate_(new ChatRowDelegate(this)) {
  // The style sheet below selects the view by this name; rename both or the list loses its
  // transparent background.
  setObjectName(QStringLiteral("chatRows"));
  setModel(model_);
  setItemDelegate(delegate_);
  kiv::messenger::showKivCurrentRow(this);
  // Rows differ in height while message hits are shown. ChatsScreen::rebuildList() turns this on
  // whenever the list holds rooms and folders alone.
  setUniformItemSizes(false);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setMouseTracking(true);
  setFrameShape(QFrame::NoFrame);
  // The open chat is marked through kSelectedRole, not by the view's selection, so that clicking
  // or moving with the arrows does not by itself mark another row as open.
  setSelectionMode(QAbstractItemView::NoSelection);
  setViewportMargins(0, 0, 0, 0);
  // Rows are as wide as the list: nothing lies sideways to scroll to.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The rows lie on the panel behind the list.
  setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("QListView#chatRows { background: transparent; }"));
  // Tab reaches the list, the arrows move through it and Enter opens the row.
  setFocusPolicy(Qt::StrongFocus);
  // The height covered by the floating bar can change while the list is up; each change is kept
  // and the scroll range worked out again at once.
  kiv::messenger::followNavBottomInset(this, [this](int inset) {
    bottomInset_ = inset;
    updateGeometries();
  });
}

// Qt sets the range from the contents alone, so the base class goes first and its range is then
// replaced. With nothing covered at the bottom Qt's own range stands.
void ChatRowsView::updateGeometries() {
  QListView::updateGeometries();
  if (bottomInset_ <= 0) return;
  // The rows run on under the floating bar, and the list scrolls on until the last one is
  // clear of it.
  const int end = contentsSize().height() + bottomInset_ - viewport()->height();
  verticalScrollBar()->setRange(0, std::max(0, end));
}

void ChatRowsView::focusInEvent(QFocusEvent* event) {
  // The keyboard starts on the first row in sight. A click picks its own row: moving the list
  // under the pointer here would open another chat on the release.
  if (event->reason() != Qt::MouseFocusReason && !currentIndex().isValid() && model_->rowCount() > 0) {
    // The point is just inside the viewport's top left corner, so it finds the topmost row in
    // sight, even one cut off. If no row lies there the first row is taken.
    const QModelIndex seen = indexAt(QPoint(1, 1));
    setCurrentIndex(seen.isValid() ? seen : model_->index(0, 0));
  }
  QListView::focusInEvent(event);
}

// Enter and the menu key are answered with signals that carry the current row, and do not go on to
// the base class. The other keys keep the view's usual handling.
void ChatRowsView::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
      event->modifiers() == Qt::NoModifier && currentIndex().isValid()) {
    Q_EMIT activatedRow(currentIndex().row());
    return;
  }
  if (event->key() == Qt::Key_Menu && currentIndex().isValid()) {
    Q_EMIT menuRequested(currentIndex().row());
    return;
  }
  QListView::keyPressEvent(event);
}

// A left click opens the row, or its menu when it falls in the end strip of a room. A folder has a
// chevron there, so the same strip opens it like the rest of the row.
void ChatRowsView::mouseReleaseEvent(QMouseEvent* event) {
  // Looked up before any signal is sent. Opening a row may rebuild the list, so the index is not
  // read again afterwards.
  const QModelIndex at = indexAt(event->position().toPoint());
  if (event->button() == Qt::LeftButton && at.isValid()) {
    const auto kind = static_cast<ChatItemKind>(at.data(kItemKindRole).toInt());
    const QRect rect = visualRect(at);
    // On a row 400 wide, right() is 399, so a click beyond 359 asks for the menu: the column that
    // rowTextSpan() leaves free of text.
    if (kind == ChatItemKind::room && event->position().x() > rect.right() - kKebabWidth) {
      Q_EMIT menuRequested(at.row());
    } else {
      Q_EMIT activatedRow(at.row());
    }
  }
  QListView::mouseReleaseEvent(event);
}

// Sent for any kind of row; the screens ignore it for rows that have no room.
void ChatRowsView::contextMenuEvent(QContextMenuEvent* event) {
  const QModelIndex at = indexAt(event->pos());
  if (at.isValid()) Q_EMIT menuRequested(at.row());
}

// ---- FilterPills

namespace {
// Space before the first pill and after the last.
constexpr int kPillEndPadding = 16;
}  // namespace

FilterPills::FilterPills(QWidget* parent, kiv::async::Scheduler& clock)
    : KivSideScroll(QStringLiteral("pills"), kPillEndPadding, parent, clock), strip_(new QWidget),
      layout_(new QHBoxLayout(strip_)) {
  setObjectName(QStringLiteral("filterPills"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  strip_->setObjectName(QStringLiteral("filterPillsStrip"));
  layout_->setContentsMargins(kPillEndPadding, 0, kPillEndPadding, 0);
  layout_->setSpacing(6);
  // The stretch stays last and takes the spare width, which keeps the pills together on the left.
  // setOptions() inserts each pill before it.
  layout_->addStretch(1);
  // The header's backdrop shows through the row.
  setRow(strip_);
  // The gaps between pills belong to the area behind them, so the row can be dragged from there as
  // well as from a pill.
  viewport()->installEventFilter(this);
}

QSize FilterPills::sizeHint() const { return strip_->sizeHint(); }

// A minimum width of 0 lets the layout make the row narrower than its pills, which then scroll.
// Otherwise the pills would set a least width for the window.
QSize FilterPills::minimumSizeHint() const { return {0, strip_->sizeHint().height()}; }

// Brings the pills in line with the options, reusing those already there, since this runs on every
// header rebuild. Surplus pills go from the end, so the number that each pill's click handler
// captured stays its true place.
void FilterPills::setOptions(const std::vector<FilterOption>& options, int selectedIndex) {
  while (pills_.size() > options.size()) {
    delete pills_.back();
    pills_.pop_back();
  }
  while (pills_.size() < options.size()) {
    auto* pill = new kiv::messenger::KivPill(strip_);
    const int i = static_cast<int>(pills_.size());
    pill->setObjectName(QStringLiteral("pill:%1").arg(i));
    pill->setCheckable(true);
    pill->installEventFilter(this);
    connect(pill, &QAbstractButton::clicked, this, [this, i] { Q_EMIT selected(i); });
    layout_->insertWidget(i, pill);
    pills_.push_back(pill);
  }
  for (std::size_t i = 0; i < options.size(); ++i) {
    const QString count = pillCountText(options[i].count);
    pills_[i]->setLabel(options[i].label);
    // When the count has no text to show, the pill is given no count at all rather than a number
    // it would have to hide.
    pills_[i]->setCount(count.isEmpty() ? std::nullopt : options[i].count);
    pills_[i]->setProperty("count", count);
    // There is no button group to keep a single pill checked: this line does it by setting each
    // pill from selectedIndex.
    pills_[i]->setChecked(static_cast<int>(i) == selectedIndex);
  }
  // Worked out before selected_ is overwritten. The row scrolls to the selected pill only when the
  // choice changed, so an update of the unread count does not pull it from where the user left it.
  const bool moved = selectedIndex != selected_;
  selected_ = selectedIndex;
  updateGeometry();
  placeEdges();
  if (moved) revealSelected();
}

void FilterPills::revealSelected() {
  // Guards against no selection and against one past the end, as when fewer options are set than
  // before.
  if (selected_ < 0 || selected_ >= static_cast<int>(pills_.size())) return;
  reveal(pills_[static_cast<std::size_t>(selected_)]);
}

void FilterPills::resizeEvent(QResizeEvent* event) {
  KivSideScroll::resizeEvent(event);
  // The view inside also reports its resizes here; it narrows as the row moves, and that must
  // not pull the row back to the selected pill.
  if (event->size() == size()) revealSelected();
}

void FilterPills::showEvent(QShowEvent* event) {
  QScrollArea::showEvent(event);
  // A choice made while the row was hidden is brought into sight when it appears.
  revealSelected();
}

// Lets the row be dragged sideways with the mouse. A press notes the position, a move beyond the
// drag distance turns it into a drag, and the release ends it. Press and release are passed on, so
// a click without a drag still reaches the pill.
bool FilterPills::eventFilter(QObject* watched, QEvent* event) {
  auto* button = qobject_cast<QAbstractButton*>(watched);
  if (!button && watched != viewport()) return QScrollArea::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* press = static_cast<QMouseEvent*>(event);
      if (press->button() == Qt::LeftButton) {
        // In screen coordinates, because the pill moves with the row during a drag and positions
        // relative to it would shift under the pointer.
        pressX_ = qRound(press->globalPosition().x());
        pressScroll_ = horizontalScrollBar()->value();
        dragging_ = false;
      }
      return false;
    }
    case QEvent::MouseMove: {
      auto* move = static_cast<QMouseEvent*>(event);
      if (!pressX_ || !(move->buttons() & Qt::LeftButton)) return false;
      const int dx = qRound(move->globalPosition().x()) - *pressX_;
      // A drag needs both enough movement and something to scroll. In a row that fits, a shaky
      // click is still a click.
      if (!dragging_ && std::abs(dx) >= QApplication::startDragDistance() &&
          horizontalScrollBar()->maximum() > 0) {
        dragging_ = true;
      }
      if (!dragging_) return false;
      // A drag is no tap: the pill lets go without reporting.
      if (button) button->setDown(false);
      holdStill();
      // Counted from the position at the press, so rounding does not add up. A press at 300 with
      // the row at 50, moved to 260, gives dx -40 and scrolls to 90.
      horizontalScrollBar()->setValue(pressScroll_ - dx);
      // Kept from the pill: a button that sees the pointer move over it would press itself down
      // again.
      return true;
    }
    case QEvent::MouseButtonRelease: {
      if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton) return false;
      // The filter runs before the pill handles the release. A button that is no longer down
      // reports no click, so the drag does not change the filter.
      if (dragging_ && button) button->setDown(false);
      if (dragging_) settleLater();
      pressX_.reset();
      dragging_ = false;
      return false;
    }
    default: return false;
  }
}

// ---- FolderFilterBar

namespace {

// The bar's one tap target: back arrow, folder icon, the folder's name and "Back to all".
class FolderBackBar final : public QAbstractButton {
 public:
  explicit FolderBackBar(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    // Repaints the bar when the pointer enters or leaves, which the hover tint in paintEvent()
    // relies on.
    setAttribute(Qt::WA_Hover);
    setFixedHeight(40);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  void setTexts(const QString& label, const QString& hint) {
    setText(label);
    hint_ = hint;
    // A screen reader is told both texts, even at widths where the hint is not painted.
    setAccessibleName(label + QStringLiteral(" — ") + hint);
    update();
  }
  QSize sizeHint() const override { return {200, 40}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto ink = kiv::messenger::inkOf(this);
    const QColor colour = QColor::fromRgba(ink.inkColor);
    if (underMouse() || isDown()) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor::fromRgba(ink.ink(isDown() ? 36 : 20)));
      p.drawRoundedRect(QRectF(rect()), 12, 12);
    }
    const double cy = height() / 2.0;
    kiv::messenger::paintIcon(p, kiv::messenger::Icon::arrowBack, QRectF(8, cy - 10, 20, 20), colour);
    kiv::messenger::paintIcon(p, kiv::messenger::Icon::folder, QRectF(38, cy - 8.5, 17, 17),
                              QColor::fromRgba(kiv::messenger::schemeOf(this).primary.value_or(0xFFE89A55)));
    // Painting goes through shown(), as does FolderFilterBar::shownTexts(), so what is reported is
    // what is on screen.
    const Shown texts = shown();
    p.setFont(labelFont());
    p.setPen(colour);
    p.drawText(QRectF(kLabelStart, 0, width() - kLabelStart, height()), Qt::AlignLeft | Qt::AlignVCenter, texts.label);
    p.setFont(hintFont());
    p.setPen(kiv::messenger::faded(colour, 0.6));
    p.drawText(QRectF(0, 0, width() - 10, height()), Qt::AlignRight | Qt::AlignVCenter, texts.hint);
  }

 public:
  struct Shown {
    QString label;
    QString hint;
  };
  // What the bar paints at its width. The folder's name comes first: "Back to all" shows only
  // where the whole name fits beside it (the back arrow says the same, and the tooltip names it).
  Shown shown() const {
    const QFontMetrics label(labelFont());
    // A bar 300 wide leaves 300 - 63 - 10 = 227. With a hint of 80, 90 counting its gap, a name up
    // to 137 is shown beside it, one of 150 is shown whole but alone, and one of 240 is cut to
    // 227.
    const int room = std::max(0, width() - kLabelStart - 10);
    const int hintWidth = QFontMetrics(hintFont()).horizontalAdvance(hint_) + 10;
    if (label.horizontalAdvance(text()) <= room - hintWidth) return {text(), hint_};
    return {label.elidedText(text(), Qt::ElideRight, room), QString()};
  }

 private:
  // Margin 8, arrow 20, gap 10, folder 17, gap 8: the name starts at 63. paintEvent() places the
  // icons at 8 and 38 by the same sum, so moving one means changing this too.
  static constexpr int kLabelStart = 8 + 20 + 10 + 17 + 8;
  QFont labelFont() const {
    QFont f = font();
    f.setPixelSize(kiv::messenger::KivTextScale::pixels(16));
    f.setWeight(QFont::DemiBold);
    return f;
  }
  QFont hintFont() const {
    QFont f = font();
    f.setPixelSize(kiv::messenger::KivTextScale::pixels(13));
    return f;
  }

  QString hint_;
};

}  // namespace

FolderFilterBar::FolderFilterBar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("folderFilterBar"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(12, 0, 12, 0);
  layout->setSpacing(6);
  // setLabel() and shownTexts() cast this button back to FolderBackBar, which holds only as long
  // as this is where it is made.
  bar_ = new FolderBackBar(this);
  bar_->setObjectName(QStringLiteral("folderBack"));
  create_ = new kiv::messenger::KivIconButton(kiv::messenger::Icon::createFolder, 36,
                                              kiv::messenger::KivIconButton::Look::plain, this);
  create_->setObjectName(QStringLiteral("newSection"));
  layout->addWidget(bar_, 1);
  layout->addWidget(create_);
  connect(bar_, &QAbstractButton::clicked, this, &FolderFilterBar::back);
  connect(create_, &QAbstractButton::clicked, this, &FolderFilterBar::createSection);
}

std::pair<QString, QString> FolderFilterBar::shownTexts() const {
  const auto shown = static_cast<const FolderBackBar*>(bar_)->shown();
  return {shown.label, shown.hint};
}

void FolderFilterBar::setLabel(const QString& label, bool createsSection, const QuorvaleL10n& strings) {
  static_cast<FolderBackBar*>(bar_)->setTexts(label, strings.folderBackToAll());
  // The tooltip names the way back at any width, also where the hint itself had to give way to the
  // folder's name.
  bar_->setToolTip(strings.folderBackToAll());
  create_->setVisible(createsSection);
  create_->setToolTip(strings.savedNewSection());
}

// ---- ChatsScreen

namespace {

using kiv::messenger::Icon;

// The create screens' room, opened through the list's host (below).
QCoro::Task<> createThenOpen(QPointer<ChatsScreen> self, bool group);
using kiv::messenger::KivIconButton;

// The header's round 36 px glass buttons.
KivIconButton* circleButton(QWidget* parent, const QString& name, Icon icon, const QString& tip,
                            KivIconButton::Look look = KivIconButton::Look::glass) {
  auto* button = new KivIconButton(icon, 36, look, parent);
  button->setObjectName(name);
  button->setIconSize(19);
  button->setToolTip(tip);
  // These buttons show an icon only, so the tip doubles as the name for screen readers.
  button->setAccessibleName(tip);
  return button;
}


}  // namespace

void ChatsScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // With nothing else holding the keyboard, the list takes it: arrows work without a click.
  // While the rows are still loading, the body keeps it for the list (given to the hidden list,
  // the window's activation would pass it on to the first pill).
  if (QWidget* w = window(); !w->focusWidget() || !w->focusWidget()->isVisible())
    (list_->isVisible() ? static_cast<QWidget*>(list_) : body_)->setFocus(Qt::OtherFocusReason);
}

// Catches a plain Escape in the search field or the results while the search is open. The focus
// reason it passes is not a mouse one, so the list, on getting the keyboard, also picks a current
// row.
bool ChatsScreen::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && (watched == searchField_ || watched == list_) && model_->searchOpen()) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
      closeSearch(Qt::TabFocusReason);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void ChatsScreen::closeSearch(Qt::FocusReason reason) {
  // Read before the search closes: hiding the search row would move the keyboard elsewhere and the
  // answer below would come out wrong.
  QWidget* focused = QApplication::focusWidget();
  const bool heldKeyboard = focused && (focused == list_ || searchRow_->isAncestorOf(focused));
  // The field is emptied without a signal, so its listeners do not take this for a new query; the
  // model's closeSearch() is what ends the search.
  searchField_->blockSignals(true);
  searchField_->clear();
  searchField_->blockSignals(false);
  model_->closeSearch();
  // If the keyboard was somewhere else, it stays there.
  if (heldKeyboard) list_->setFocus(reason);
}

ChatsScreen::ChatsScreen(ChatsScreenServices services, std::shared_ptr<const QuorvaleL10n> strings,
                         QWidget* parent)
    : QWidget(parent), strings_(strings), kivStrings_(kivStringsFor(*strings)) {
  setObjectName(QStringLiteral("chatsScreen"));
  // The connection state and the two parts of the application are taken out of the services before
  // these are moved into the model below.
  auto* connection = new kiv::messenger::ConnectionBannerModel(services.connectionStates,
                                                               services.connectionState, this);
  auto headerAction = std::move(services.headerAction);
  auto aboveList = std::move(services.aboveList);
  model_ = new ChatsScreenModel(std::move(services), strings, this);
  rowsModel_ = new ChatListModel(strings, this);
  ChatsScreenModel* model = model_;
  auto kiv = kivStrings_;
  // The row model knows nothing of who is typing; it asks through this function when rows are set
  // and when refreshTyping() runs.
  rowsModel_->setTypingLabels([model, kiv](const RoomSummary& room) {
    return model->typingLabelFor(room, *kiv);
  });

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 12, 0, 0);
  layout->setSpacing(4);

  topRow_ = new QWidget(this);
  auto* top = new QHBoxLayout(topRow_);
  top->setContentsMargins(16, 0, 12, 0);
  auto* wordmark = new Wordmark(topRow_);
  wordmark->setCentred(false);
  top->addWidget(wordmark, 1);
  top->setSpacing(8);
  requests_ = circleButton(topRow_, QStringLiteral("contactRequests"), Icon::personAdd,
                           strings->chatsContactRequests());
  calls_ = circleButton(topRow_, QStringLiteral("callsJournal"), Icon::phone, strings->chatsCallsJournal());
  auto* saved = circleButton(topRow_, QStringLiteral("savedMessages"), Icon::bookmark,
                             strings->folderSavedMessages());
  auto* search = circleButton(topRow_, QStringLiteral("openSearch"), Icon::search, strings->chatsSearch());
  create_ = circleButton(topRow_, QStringLiteral("createChat"), Icon::edit, strings->chatsCreate(),
                         KivIconButton::Look::accent);
  if (headerAction) {
    // The application may return no widget, in which case the header stays as it is.
    if (QWidget* action = headerAction(topRow_, strings)) top->addWidget(action, 0, Qt::AlignVCenter);
  }
  for (auto* b : {requests_, calls_, saved, search, create_}) top->addWidget(b);
  layout->addWidget(topRow_);

  searchRow_ = new QWidget(this);
  auto* searchLayout = new QHBoxLayout(searchRow_);
  searchLayout->setContentsMargins(16, 0, 12, 0);
  searchField_ = new QLineEdit(searchRow_);
  searchField_->setObjectName(QStringLiteral("chatsSearchField"));
  searchField_->setPlaceholderText(strings->chatsSearchHint());
  kiv::messenger::addSearchIcon(searchField_);
  searchField_->setMinimumHeight(36);
  auto* close = circleButton(searchRow_, QStringLiteral("closeSearch"), Icon::close, strings->chatsSearchClose(),
                             KivIconButton::Look::plain);
  searchLayout->addWidget(searchField_, 1);
  searchLayout->addWidget(close);
  searchRow_->hide();
  layout->addWidget(searchRow_);

  auto* filterRow = new QWidget(this);
  auto* filters = new QHBoxLayout(filterRow);
  filters->setContentsMargins(0, 0, 12, 0);
  pills_ = new FilterPills(filterRow);
  folderChip_ = new kiv::messenger::KivPill(filterRow);
  folderChip_->setObjectName(QStringLiteral("folderChip"));
  folderChip_->setLeadingIcon(Icon::folder);
  folderChip_->setAccent(true);
  folderChip_->setCheckable(true);
  folderChip_->setMaxLabelWidth(110);
  folderBar_ = new FolderFilterBar(filterRow);
  filters->addWidget(pills_, 1);
  filters->addWidget(folderChip_);
  filters->addWidget(folderBar_, 1);
  layout->addWidget(filterRow);

  // Above the list: an offline list says it is stale.
  connectionBanner_ = new kiv::messenger::MessengerConnectionBanner(connection, this);
  layout->addWidget(connectionBanner_);
  if (aboveList) {
    if (QWidget* strip = aboveList(this, strings)) layout->addWidget(strip);
  }

  body_ = new QStackedWidget(this);
  auto* loading = new QLabel(QStringLiteral("…"), body_);
  loading->setObjectName(QStringLiteral("chatsLoading"));
  loading->setAlignment(Qt::AlignCenter);
  auto* error = new QWidget(body_);
  error->setObjectName(QStringLiteral("chatsError"));
  auto* errorLayout = new QVBoxLayout(error);
  auto* errorText = new QLabel(strings->chatsLoadFailed(), error);
  errorText->setAlignment(Qt::AlignCenter);
  auto* retry = new QPushButton(strings->chatsRetry(), error);
  retry->setObjectName(QStringLiteral("chatsRetry"));
  errorLayout->addStretch(1);
  errorLayout->addWidget(errorText);
  errorLayout->addWidget(retry, 0, Qt::AlignCenter);
  errorLayout->addStretch(1);
  list_ = new ChatRowsView(rowsModel_, body_);
  QWidget* panel = kiv::messenger::kivListPage(list_, body_);
  nothingFound_ = new QLabel(strings->chatsNothingFound(), body_);
  nothingFound_->setObjectName(QStringLiteral("chatsNothingFound"));
  nothingFound_->setAlignment(Qt::AlignCenter);
  // The order sets the page numbers that rebuildList() uses: 0 loading, 1 error, 2 list, 3 nothing
  // found.
  body_->addWidget(loading);
  body_->addWidget(error);
  body_->addWidget(panel);
  body_->addWidget(nothingFound_);
  layout->addWidget(body_, 1);

  connect(model_, &ChatsScreenModel::changed, this, [this] {
    rebuildHeader();
    rebuildList();
  });
  // A change in the controller can also move the header's counts and folder choices, so the header
  // is rebuilt along with the rows.
  connect(model_, &ChatsScreenModel::listChanged, this, [this] {
    rebuildHeader();
    rebuildList();
  });
  connect(model_, &ChatsScreenModel::typingChanged, rowsModel_, &ChatListModel::refreshTyping);
  connect(model_, &ChatsScreenModel::pushFolderScreen, this, &ChatsScreen::openFolderScreen);
  connect(model_, &ChatsScreenModel::snackBar, this, [this](const QString& text) {
    kiv::messenger::SnackBarHost::of(this).show(text);
  });
  connect(retry, &QPushButton::clicked, model_, &ChatsScreenModel::retry);
  connect(requests_, &QAbstractButton::clicked, this, [this] {
    if (onOpenContactRequests) onOpenContactRequests();
  });
  connect(calls_, &QAbstractButton::clicked, this, [this] {
    if (onOpenCallsJournal) onOpenCallsJournal();
  });
  connect(saved, &QAbstractButton::clicked, this, [this] { kiv::async::detach(model_->openSaved()); });
  connect(search, &QAbstractButton::clicked, this, [this] {
    searchField_->clear();
    model_->openSearch();
    searchField_->setFocus();
  });
  connect(close, &QAbstractButton::clicked, this, [this] { closeSearch(); });
  // Escape in the field or in its results leaves the search, as the close button does.
  searchField_->installEventFilter(this);
  list_->installEventFilter(this);
  // textEdited reports only what the user types, so emptying the field from code when the search
  // opens does not reach the model as an edit.
  connect(searchField_, &QLineEdit::textEdited, model_, &ChatsScreenModel::editQuery);
  // From the field by keys alone: Down into the matches, Enter opens the current (or first) one.
  kiv::messenger::installSearchKeys(
      searchField_, list_, [this](const QModelIndex& index) { Q_EMIT list_->activatedRow(index.row()); },
      [](const QModelIndex& index) {
        const auto kind = static_cast<ChatItemKind>(index.data(kItemKindRole).toInt());
        // The keys go only to rows that can be opened; the messages heading and the failure line
        // are passed over.
        return kind == ChatItemKind::room || kind == ChatItemKind::folder || kind == ChatItemKind::hit;
      });
  connect(pills_, &FilterPills::selected, model_, &ChatsScreenModel::setFilter);
  connect(folderBar_, &FolderFilterBar::back, this, [this] { model_->setFolderKey(std::nullopt); });
  connect(folderBar_, &FolderFilterBar::createSection, this, [this] {
    // The pointer is a parameter and not a capture on purpose. The lambda is a temporary that is
    // gone after this statement, and a coroutine's captures go with it, while its parameters live
    // in the coroutine itself.
    kiv::async::detach([](QPointer<ChatsScreen> self) -> QCoro::Task<> {
      if (!self) co_return;
      auto creating = createSavedSection(self, self->model_->controller());
      co_await std::move(creating);
    }(QPointer<ChatsScreen>(this)));
  });
  connect(folderChip_, &QAbstractButton::pressed, this, [this] {
    // The close mark of a chosen folder clears it; the rest of the chip opens the sheet.
    const QPoint at = folderChip_->mapFromGlobal(QCursor::pos());
    // Decided at the press and acted on at the click, so the place where the press began counts.
    // With no folder chosen the trailing icon is an arrow and the chip opens the sheet.
    chipCloses_ = model_->folderKey().has_value() && folderChip_->trailingIconRect().contains(at);
  });
  connect(folderChip_, &QAbstractButton::clicked, this, [this] {
    // A click toggles a checkable button by itself; this puts the fill back to what the model says
    // before anything else happens.
    folderChip_->setChecked(model_->folderKey().has_value());  // filled while a folder is chosen
    if (chipCloses_) {
      chipCloses_ = false;
      model_->setFolderKey(std::nullopt);
      return;
    }
    openFolderSheet();
  });
  connect(create_, &QAbstractButton::clicked, this, &ChatsScreen::openCreateMenu);
  addPerson = AddPersonFlow::standard(strings_);
  // The invitation hook is read when the screen is opened, so it may be set after construction.
  createChat = [this](QWidget* from) { return openCreateChat(from, shareInvitation); };
  createGroup = [](QWidget* from) { return openCreateGroup(from); };
  // Handlers for the first two entries of the create menu. The other two get none in this
  // constructor, and openCreateMenu() greys out an entry whose handler is not set.
  onCreate[0] = [this] { kiv::async::detach(createThenOpen(QPointer<ChatsScreen>(this), false)); };
  onCreate[1] = [this] { kiv::async::detach(createThenOpen(QPointer<ChatsScreen>(this), true)); };
  // Opening a row may rebuild the list (a folder opens in place): each slot copies what it
  // needs from the row and reads nothing from the list after the call.
  connect(list_, &ChatRowsView::activatedRow, this, [this](int row) {
    const ChatListEntry* entry = rowsModel_->entryAt(row);
    if (!entry) return;
    switch (entry->kind) {
      case ChatItemKind::room: {
        const std::int64_t roomId = entry->room->id;
        model_->openRoom(roomId);
        break;
      }
      case ChatItemKind::folder: {
        const kiv::messenger::ChatFolder folder = *entry->folder;
        model_->openFolder(folder);
        break;
      }
      case ChatItemKind::hit: {
        // The hit's place in the search results, stored by rebuildList(); the model uses it to
        // find the message.
        const auto hit = static_cast<std::size_t>(entry->hitIndex);
        model_->openHit(hit);
        break;
      }
      case ChatItemKind::messagesHeading:
      case ChatItemKind::searchFailed: break;
    }
  });
  // Near the end of the list the rooms past the first walk's cap come in.
  connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    const QScrollBar* bar = list_->verticalScrollBar();
    // Within one page of the end: with a maximum of 6600 and a page of 600 it begins at 6000. A
    // maximum of 0 means that the rows fit and nothing was scrolled. The call repeats with each
    // further move in that range.
    if (bar->maximum() > 0 && value >= bar->maximum() - bar->pageStep()) model_->reachedEnd();
  });
  connect(list_, &ChatRowsView::menuRequested, this, [this](int row) {
    const ChatListEntry* entry = rowsModel_->entryAt(row);
    if (!entry || entry->kind != ChatItemKind::room) return;
    // A copy, because the list may be rebuilt while the menu is open and the entry would be gone.
    const RoomSummary room = *entry->room;
    showRoomMenu(room);
  });
  rebuildHeader();
  // Last, when the signals are connected and the widgets exist, so whatever the start reports
  // finds its receivers.
  model_->start();
}

ChatsScreen::~ChatsScreen() {
  // The folder page shares this list's controller: it goes first.
  delete folderPage_.data();
  model_->end();
}

// The signal goes out first, for a host that shows folders in its own way. The page is then opened
// here only if there is a navigator above the list and the messenger is initialised.
void ChatsScreen::openFolderScreen(const QString& folderKey, const QString& title) {
  Q_EMIT pushFolderScreen(folderKey, title);
  if (!kiv::messenger::Navigator::nearest(this) || !kiv::messenger::KivMessenger::isInitialized()) return;
  // Only one folder page is kept at a time; an earlier one is removed before the next is built.
  delete folderPage_.data();
  QPointer<ChatsScreen> self(this);
  kiv::async::detach(kiv::messenger::KivMessenger::openScreen(this, [self, folderKey, title]() -> QWidget* {
    // The page gets a reference to the list's controller and not a share in it, which is why the
    // destructor removes the page first.
    auto* page = new FolderChatsScreen(self->model_->controller(), folderKey.toStdString(), title,
                                       self->model_->folderServices(), self->strings_);
    page->addPerson = self->addPerson;
    // Taken over once, when the page opens: a later setStageLook() on the list does not reach a
    // page already open.
    page->setStageLook(self->rowsModel_->stageLook());
    // A room tapped there opens its chat over the folder page where the program can.
    connect(&page->model(), &FolderChatsModel::openChat, page, [self, page](std::int64_t roomId) {
      if (!self) return;
      // A host that can stack a chat over the folder page is preferred, so that going back leads
      // to the folder. Otherwise the chat opens as it does from the list.
      if (self->openChatOver) {
        self->openChatOver(page, roomId);
      } else if (self->model_->onOpenChat) {
        self->model_->onOpenChat(roomId);
      }
    });
    self->folderPage_ = page;
    return page;
  }));
}

void ChatsScreen::setOnOpenChat(std::function<void(std::int64_t)> onOpenChat) {
  model_->onOpenChat = std::move(onOpenChat);
}

void ChatsScreen::setSelectedRoomId(std::optional<std::int64_t> roomId) {
  model_->setSelectedRoomId(roomId);
  // The model keeps the id for later rebuilds; the row model is told directly, so the mark moves
  // without rebuilding the rows.
  rowsModel_->setSelectedRoomId(roomId);
}

void ChatsScreen::setInWorkspace(bool inWorkspace) { model_->setInWorkspace(inWorkspace); }

void ChatsScreen::setClock(ChatClock clock) {
  rowsModel_->setClock(std::move(clock));
  rebuildList();
}

void ChatsScreen::setStageLook(StageLook look) {
  rowsModel_->setStageLook(std::move(look));
  rebuildList();
}

// Sets the header from the model's present state, so it can run at any time and any number of
// times.
void ChatsScreen::rebuildHeader() {
  const auto& strings = *strings_;
  topRow_->setVisible(!model_->searchOpen());
  searchRow_->setVisible(model_->searchOpen());
  const int requests = model_->contactRequestCount();
  // The button appears only when there is something to show and someone to open it.
  requests_->setVisible(requests != 0 && onOpenContactRequests != nullptr);
  requests_->setBadge(requests);
  const int missed = model_->missedCallCount();
  calls_->setVisible(missed != 0 && onOpenCallsJournal != nullptr);
  calls_->setBadge(missed);
  const auto label = model_->folderLabel();
  pills_->setVisible(!label);
  folderBar_->setVisible(label.has_value());
  // An open folder's bar replaces both the pills and the chip. The rest is skipped, as it only
  // fills those two, and it is brought up to date on the first rebuild after the folder is left.
  if (label) {
    folderBar_->setLabel(*label, model_->folderBarCreatesSection(), strings);
    folderChip_->hide();
    return;
  }
  // The order must match the values of ChatsFilter: the filter is cast to a position here, and a
  // clicked pill's position goes back to setFilter(). Only the unread pill carries a count.
  pills_->setOptions({{strings.chatsFilterAll(), std::nullopt},
                      {strings.chatsFilterDirect(), std::nullopt},
                      {strings.chatsFilterSupport(), std::nullopt},
                      {strings.chatsFilterUnread(), model_->unreadCount()},
                      {strings.chatsFilterArchive(), std::nullopt}},
                     static_cast<int>(model_->filter()));
  const auto options = model_->folderOptions();
  folderChip_->setVisible(!options.empty());
  folderChip_->setLabel(model_->folderChipLabel());
  folderChip_->setChecked(model_->folderKey().has_value());
  folderChip_->setTrailingIcon(model_->folderKey() ? Icon::close : Icon::arrowDown);
}

// Turns the model's items into row entries and shows the fitting page. The vectors for items and
// entries are both reused between runs, which matters because this follows each change of the
// list.
void ChatsScreen::rebuildList() {
  std::vector<ChatListEntry> entries = rowsModel_->takeSpareEntries();
  auto& items = items_;
  model_->items(items);
  // Must come before the loop below, which moves the pointers out of the items and leaves them
  // null.
  const auto body = model_->body(items);
  // Thousands of rows: one block, not a doubling per growth.
  entries.reserve(items.size() + (model_->showMessageSection() ? 2 + model_->messageSearch().hits().size() : 0));
  // Each row made in its place: no entry built aside, moved in and destroyed per row.
  for (auto& item : items) {
    ChatListEntry& entry = entries.emplace_back();
    if (auto* folder = std::get_if<std::shared_ptr<const kiv::messenger::ChatFolder>>(&item)) {
      entry.kind = ChatItemKind::folder;
      // Moved rather than copied, which saves touching the shared count for each row; the items
      // are thrown away after the loop.
      entry.folder = std::move(*folder);
    } else {
      entry.kind = ChatItemKind::room;
      entry.room = std::move(std::get<std::shared_ptr<const RoomSummary>>(item));
    }
  }
  // The message results come below the rooms: a heading, then either one failure line or the hits.
  if (model_->showMessageSection()) {
    auto& search = model_->messageSearch();
    ChatListEntry heading;
    heading.kind = ChatItemKind::messagesHeading;
    heading.searching = search.searching();
    entries.push_back(heading);
    if (search.failed()) {
      ChatListEntry failed;
      failed.kind = ChatItemKind::searchFailed;
      entries.push_back(failed);
    } else {
      for (std::size_t i = 0; i < search.hits().size(); ++i) {
        ChatListEntry hit;
        hit.kind = ChatItemKind::hit;
        hit.hitRoom = model_->hitRoomName(search.hits()[i]);
        hit.hitBody = QString::fromStdString(search.hits()[i].body);
        // The hit's place in the results travels with the row, so a click can name it without
        // counting rows.
        hit.hitIndex = static_cast<int>(i);
        entries.push_back(std::move(hit));
      }
    }
  }
  items.clear();
  // Room and folder rows are all of one height: the view then lays out thousands of rows
  // without asking each for its size. The message section's rows differ.
  list_->setUniformItemSizes(!model_->showMessageSection());
  // Comes after the choice of uniform heights, so the layout that follows the new rows already
  // uses the right one.
  rowsModel_->setEntries(std::move(entries));
  rowsModel_->setSelectedRoomId(model_->selectedRoomId());
  // Whether the rows are the server's list, not rooms kept from the last session (the launch
  // measurement reads it).
  const auto& state = *model_->controller().state();
  // The cast is valid only for a ready state; the test of the kind before it must stay first.
  list_->setProperty("serverList", state.kind() == kiv::messenger::ChatsListState::Kind::ready &&
                                       !static_cast<const kiv::messenger::ChatsListReady&>(state).fromCache);
  int page = 2;
  switch (body) {
    case ChatsScreenModel::Body::loading: page = 0; break;
    case ChatsScreenModel::Body::error: page = 1; break;
    case ChatsScreenModel::Body::list: page = 2; break;
    case ChatsScreenModel::Body::nothingFound: page = 3; break;
  }
  // The keyboard the list holds waits on the body while the list is away (a reload): hidden,
  // the list would pass it on to the next control, and the filter pills would keep it once the
  // rows are back.
  const bool parked = QApplication::focusWidget() == body_;
  // The keyboard leaves the list before the page changes and returns only after the list is the
  // page shown. It also goes to the list when the body held it from the start, as showEvent()
  // arranges while the rows load.
  if (page != 2 && list_->hasFocus()) body_->setFocus(Qt::OtherFocusReason);
  body_->setCurrentIndex(page);
  if (page == 2 && parked) list_->setFocus(Qt::OtherFocusReason);
}

// Adds the screen's own entries to the room's action sheet. The actions run later, perhaps after
// the screen has gone, so each holds a guarded pointer and its own copy of what it needs.
void ChatsScreen::showRoomMenu(const RoomSummary& room) {
  std::vector<kiv::messenger::RoomActionExtra> extras;
  QPointer<ChatsScreen> self(this);
  const auto& strings = *strings_;
  extras.push_back({strings.roomMenuAddToFolder(), Icon::folder, [self, room] {
                      if (self) {
                        kiv::messenger::showChatFolderPicker(self, self->model_->controller(), room);
                      }
                    }});
  // Only a direct chat has a peer to show, and the entry is left out when nobody handles it.
  if (room.directPeerMessengerUserId && onOpenContactProfile) {
    const std::int64_t peer = *room.directPeerMessengerUserId;
    extras.push_back({strings.roomMenuContactProfile(), Icon::person, [self, peer] {
                        if (self && self->onOpenContactProfile) self->onOpenContactProfile(self, peer);
                      }});
  }
  // The saved-messages room gets automatic cleanup in the place where other rooms offer to add a
  // person.
  if (room.roomType == kiv::proto::RoomType::saved) {
    extras.push_back({strings.autoCleanupTitle(), Icon::timer, [self, room] {
                        if (!self) return;
                        kiv::async::detach(
                            openSavedAutoCleanup(self, room, self->model_->controller()));
                      }});
  } else {
    extras.push_back({strings.roomMenuAddPerson(), Icon::personAdd, [self, room] {
                        if (self) self->addPerson.run(self, room);
                      }});
  }
  kiv::messenger::showRoomActionSheet(this, model_->controller(), std::move(extras), room);
}

namespace {

// The create screen's room, opened through the list's host while the list is still there.
QCoro::Task<> createThenOpen(QPointer<ChatsScreen> self, bool group) {
  if (!self) co_return;
  // A copy of the function, so it stays alive while the create screen is open, even if the list is
  // destroyed meanwhile.
  auto make = group ? self->createGroup : self->createChat;
  if (!make) co_return;
  const std::optional<std::int64_t> roomId = co_await make(self);
  // The list may have gone during the wait, and no room id means that no chat came out of it; in
  // both cases there is nothing to open.
  if (!self || !roomId) co_return;
  if (self->model().onOpenChat) self->model().onOpenChat(*roomId);
}

}  // namespace

AddPersonFlow AddPersonFlow::standard(std::shared_ptr<const QuorvaleL10n> strings) {
  AddPersonFlow flow;
  // The strings are held by shared ownership, so the flow can outlast the screen it was made for.
  flow.confirm = [strings](QWidget* context, const std::optional<std::string>& name) {
    return confirmAddPerson(context, *strings, name);
  };
  flow.open = [](QWidget* context, std::int64_t roomId) { kiv::async::detach(openAddUserToChat(context, roomId)); };
  return flow;
}

// Asks first and opens the picker only after a yes; with no confirm function set nothing happens.
// The context may be destroyed while the question is open, so it is guarded from before the call
// and tested after it.
void AddPersonFlow::run(QWidget* context, const RoomSummary& room) const {
  QPointer<QWidget> alive(context);
  if (!confirm || !confirm(context, room.name)) return;
  if (alive && open) open(alive, room.id);
}

void ChatsScreen::openFolderSheet() {
  const auto& strings = *strings_;
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("folderSheet"));
  menu->addSection(strings.folderFilterTitle());
  auto* all = menu->addAction(strings.folderAllChats());
  all->setCheckable(true);
  all->setChecked(!model_->folderKey());
  // The entry for all chats carries a special key instead of a folder's; chooseFolderOption()
  // knows it and clears the folder.
  all->setData(QString::fromLatin1(ChatsScreenModel::kClearKey));
  for (const auto& option : model_->folderOptions()) {
    auto* action = menu->addAction(option.name);
    action->setCheckable(true);
    action->setChecked(model_->folderKey() == option.key);
    action->setData(QString::fromStdString(option.key));
  }
  // The screen may go while the menu is open (an ended session replaces it).
  QPointer<ChatsScreen> self(this);
  const auto chosen = kiv::messenger::execKivMenu(menu, folderChip_->mapToGlobal(QPoint(0, folderChip_->height())));
  // The menu may also be closed without a choice, which leaves the folder as it was.
  if (self && chosen) self->model_->chooseFolderOption(chosen->toString().toStdString());
}

namespace {

// A create-menu entry in two lines: the title over its subtitle, after the icon. The menu does
// not click or highlight widget entries itself: the row does both (the keyboard's Enter still
// reaches the menu, which triggers the active entry).
class CreateMenuEntry final : public QWidget {
 public:
  CreateMenuEntry(QWidgetAction* action, const QPixmap& icon, const QString& title, const QString& subtitle,
                  QColor ink, QWidget* parent)
      : QWidget(parent), action_(action) {
    setAttribute(Qt::WA_Hover);
    setMouseTracking(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 16, 8);
    row->setSpacing(12);
    auto* mark = new QLabel(this);
    mark->setPixmap(icon);
    row->addWidget(mark, 0, Qt::AlignVCenter);
    auto* lines = new QVBoxLayout();
    lines->setSpacing(1);
    auto* top = new QLabel(title, this);
    top->setTextFormat(Qt::PlainText);
    QFont f = top->font();
    f.setWeight(QFont::Medium);
    top->setFont(f);
    top->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(ink.name(QColor::HexArgb)));
    auto* bottom = new QLabel(subtitle, this);
    bottom->setObjectName(QStringLiteral("createEntrySubtitle"));
    bottom->setTextFormat(Qt::PlainText);
    QFont small = bottom->font();
    small.setPointSizeF(small.pointSizeF() * 0.88);
    bottom->setFont(small);
    QColor muted = ink;
    muted.setAlpha(160);
    bottom->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(muted.name(QColor::HexArgb)));
    lines->addWidget(top);
    lines->addWidget(bottom);
    row->addLayout(lines, 1);
    setAccessibleName(title);
    setAccessibleDescription(subtitle);
    ink_ = ink;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    auto* menu = qobject_cast<QMenu*>(parentWidget());
    // Lit under the pointer or when the keyboard has made this entry the menu's active one. The
    // parent is the menu while it is shown.
    if (!underMouse() && !(menu && menu->activeAction() == action_)) return;
    QPainter p(this);
    QColor tint = ink_;
    tint.setAlpha(28);
    p.fillRect(rect(), tint);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Counts as a click only if the left button is let go inside an enabled row; dragging off the
    // row cancels it.
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint()) || !isEnabled()) return;
    if (auto* menu = qobject_cast<QMenu*>(parentWidget())) menu->close();
    // The menu is closed first so that what the action opens does not appear beneath it. Closing
    // frees the menu with deleteLater(), so the action is still there to be triggered.
    action_->trigger();
  }

 private:
  QWidgetAction* action_;
  QColor ink_;
};

}  // namespace

void ChatsScreen::openCreateMenu() {
  const auto& strings = *strings_;
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("createMenu"));
  // popup() returns at once, so nobody waits to free the menu; it deletes itself when closed.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setToolTipsVisible(true);
  // The position in this table is the index into onCreate, so entries and handlers must be
  // reordered together.
  const struct {
    Icon icon;
    QString title;
    QString subtitle;
  } entries[] = {
      {Icon::chats, strings.createDirectTitle(), strings.createDirectSubtitle()},
      {Icon::people, strings.createGroupTitle(), strings.createGroupSubtitle()},
      {Icon::search, strings.createScanQrTitle(), strings.createScanQrSubtitle()},
      {Icon::personAdd, strings.createNearbyTitle(), strings.createNearbySubtitle()},
  };
  const QColor ink = QColor::fromRgba(kiv::messenger::inkOf(this).inkColor);
  for (std::size_t i = 0; i < std::size(entries); ++i) {
    auto* action = new QWidgetAction(menu);
    action->setText(entries[i].title);
    auto* entry = new CreateMenuEntry(action, kiv::messenger::iconPixmap(entries[i].icon, 20, ink), entries[i].title,
                                      entries[i].subtitle, ink, menu);
    entry->setObjectName(QStringLiteral("createEntry%1").arg(i));
    action->setDefaultWidget(entry);
    // The row paints its highlight while the keyboard is on it.
    connect(menu, &QMenu::hovered, entry, qOverload<>(&QWidget::update));
    menu->addAction(action);
    // An entry without a handler stays in sight but cannot be chosen.
    action->setEnabled(onCreate[i] != nullptr);
    QPointer<ChatsScreen> self(this);
    connect(action, &QAction::triggered, this, [self, i] {
      if (self && self->onCreate[i]) self->onCreate[i]();
    });
  }
  // Lines up the right edges: a button of 36 and a menu of 260 give x = -224 from the button's
  // left. The menu starts 4 px below the button.
  menu->popup(create_->mapToGlobal(QPoint(create_->width() - menu->sizeHint().width(), create_->height() + 4)));
}

// ---- FolderChatsScreen

FolderChatsScreen::FolderChatsScreen(kiv::messenger::ChatsListController& controller,
                                     std::string folderKey, QString title,
                                     FolderChatsServices services,
                                     std::shared_ptr<const QuorvaleL10n> strings, QWidget* parent)
    : QWidget(parent), strings_(strings), kivStrings_(kivStringsFor(*strings)) {
  setObjectName(QStringLiteral("folderChatsScreen"));
  addPerson = AddPersonFlow::standard(strings_);
  model_ = new FolderChatsModel(controller, std::move(folderKey), std::move(title),
                                std::move(services), strings, this);
  rowsModel_ = new ChatListModel(strings, this);
  FolderChatsModel* model = model_;
  auto kiv = kivStrings_;
  rowsModel_->setTypingLabels([model, kiv](const RoomSummary& room) -> QString {
    auto* rooms = model->rooms();
    // With no rooms facade there is nobody to ask who is typing, so the row shows its normal
    // second line.
    if (!rooms) return {};
    return chatRowTypingLabel(room, rooms->typingMatrixUserIdsFor(room.id),
                              rooms->typingDisplayNamesFor(room.id),
                              rooms->typingBotMatrixUserIdsFor(room.id), *kiv);
  });

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 8, 0, 0);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(16, 0, 12, 0);
  bar->addWidget(new kiv::messenger::KivBackButton(this));
  auto* titleLabel = new QLabel(model_->title(), this);
  titleLabel->setObjectName(QStringLiteral("folderTitle"));
  titleLabel->setTextFormat(Qt::PlainText);
  QFont titleFont = titleLabel->font();
  titleFont.setWeight(QFont::DemiBold);
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
  titleLabel->setFont(titleFont);
  newSection_ = circleButton(this, QStringLiteral("newSection"), Icon::createFolder, strings->savedNewSection(),
                             KivIconButton::Look::plain);
  bar->addWidget(titleLabel, 1);
  bar->addWidget(newSection_);
  layout->addLayout(bar);

  inboxControls_ = new QWidget(this);
  auto* inbox = new QVBoxLayout(inboxControls_);
  inbox->setContentsMargins(12, 4, 12, 0);
  searchField_ = new QLineEdit(inboxControls_);
  searchField_->setObjectName(QStringLiteral("supportSearchField"));
  searchField_->setPlaceholderText(strings->supportSearchHint());
  kiv::messenger::addSearchIcon(searchField_);
  searchField_->setClearButtonEnabled(true);
  searchField_->setMinimumHeight(40);
  inbox->addWidget(searchField_);
  auto* chips = new QHBoxLayout;
  chips->setSpacing(6);
  called_ = new kiv::messenger::KivPill(inboxControls_);
  called_->setObjectName(QStringLiteral("supportCalled"));
  called_->setLeadingIcon(Icon::hand);
  called_->setCheckable(true);
  period_ = new kiv::messenger::KivPill(inboxControls_);
  period_->setObjectName(QStringLiteral("supportPeriod"));
  period_->setLeadingIcon(Icon::calendar);
  period_->setTrailingIcon(Icon::arrowDown);
  role_ = new kiv::messenger::KivPill(inboxControls_);
  role_->setObjectName(QStringLiteral("supportRole"));
  role_->setTrailingIcon(Icon::arrowDown);
  for (auto* chip : {called_, period_, role_}) chip->setPillHeight(32);
  chips->addWidget(called_);
  chips->addWidget(period_);
  chips->addWidget(role_);
  chips->addStretch(1);
  inbox->addLayout(chips);
  layout->addWidget(inboxControls_);

  list_ = new ChatRowsView(rowsModel_, this);
  listPage_ = kiv::messenger::kivListPage(list_, this);
  empty_ = new QLabel(this);
  empty_->setObjectName(QStringLiteral("folderEmpty"));
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setTextFormat(Qt::PlainText);
  layout->addWidget(listPage_, 1);
  layout->addWidget(empty_, 1);

  connect(model_, &FolderChatsModel::changed, this, &FolderChatsScreen::rebuild);
  connect(model_, &FolderChatsModel::typingChanged, rowsModel_, &ChatListModel::refreshTyping);
  // textChanged also covers changes not typed by the user, so emptying the field in any way resets
  // the query.
  connect(searchField_, &QLineEdit::textChanged, model_, &FolderChatsModel::setQuery);
  // Turned over from the model's value and not from the pill's own check, which rebuild() sets
  // again from the model.
  connect(called_, &QAbstractButton::clicked, this, [this] { model_->setCalledOnly(!model_->calledOnly()); });
  connect(period_, &QAbstractButton::clicked, this, [this] {
    auto* menu = new QMenu(this);
    for (auto period : {SupportPeriod::all, SupportPeriod::today, SupportPeriod::week, SupportPeriod::month}) {
      auto* action = menu->addAction(supportPeriodLabel(period, *strings_));
      action->setCheckable(true);
      action->setChecked(model_->period() == period);
      // The period travels through the menu as a number and is cast back to the enum when chosen.
      action->setData(static_cast<int>(period));
    }
    QPointer<FolderChatsScreen> self(this);
    const auto chosen = kiv::messenger::execKivMenu(menu, period_->mapToGlobal(QPoint(0, period_->height())));
    if (self && chosen) self->model_->setPeriod(static_cast<SupportPeriod>(chosen->toInt()));
  });
  connect(role_, &QAbstractButton::clicked, this, [this] {
    auto* menu = new QMenu(this);
    auto* all = menu->addAction(strings_->supportAllRoles());
    // An empty string stands for all roles and is turned back into "no role" below.
    all->setData(QString());
    for (const auto& choice : model_->roleChoices()) {
      // A role without a translated name is shown as it is. The entry carries the raw role in
      // either case, since that is what the model filters by.
      menu->addAction(supportRoleLabel(choice.toStdString(), *strings_).value_or(choice))->setData(choice);
    }
    QPointer<FolderChatsScreen> self(this);
    const auto chosen = kiv::messenger::execKivMenu(menu, role_->mapToGlobal(QPoint(0, role_->height())));
    if (!self || !chosen) return;
    const QString role = chosen->toString();
    self->model_->setRole(role.isEmpty() ? std::nullopt : std::optional<QString>(role));
  });
  connect(newSection_, &QAbstractButton::clicked, this, [this] {
    // As on the list screen, the guarded pointer is a parameter so that it lives as long as the
    // coroutine.
    kiv::async::detach([](QPointer<FolderChatsScreen> self) -> QCoro::Task<> {
      if (!self) co_return;
      auto creating = createSavedSection(self, self->model_->controller());
      co_await std::move(creating);
    }(QPointer<FolderChatsScreen>(this)));
  });
  connect(list_, &ChatRowsView::activatedRow, this, [this](int row) {
    const ChatListEntry* entry = rowsModel_->entryAt(row);
    if (entry && entry->room) model_->openRoom(entry->room->id);
  });
  kiv::messenger::installBackNavigation(this);
  connect(list_, &ChatRowsView::menuRequested, this, [this](int row) {
    const ChatListEntry* entry = rowsModel_->entryAt(row);
    if (!entry || !entry->room) return;
    const RoomSummary room = *entry->room;
    showRoomMenu(room);
  });
  // The first fill: the page shows what the controller already holds without waiting for a change.
  rebuild();
}

// The model is a child object and is destroyed only after this body, so it is told to end while it
// and the borrowed controller are both still there.
FolderChatsScreen::~FolderChatsScreen() { model_->end(); }

void FolderChatsScreen::setClock(ChatClock clock) {
  rowsModel_->setClock(std::move(clock));
  rebuild();
}

void FolderChatsScreen::setStageLook(StageLook look) {
  rowsModel_->setStageLook(std::move(look));
  rebuild();
}

// The one place that brings the page in line with its model: chips, rows and the empty text. It
// runs after each change, and the row model keeps the cost down by announcing only what differs.
void FolderChatsScreen::rebuild() {
  const auto& strings = *strings_;
  newSection_->setVisible(model_->showsNewSection());
  inboxControls_->setVisible(model_->showsInboxControls());
  called_->setLabel(strings.supportCalled());
  called_->setChecked(model_->calledOnly());
  period_->setLabel(supportPeriodLabel(model_->period(), strings));
  const auto choices = model_->roleChoices();
  // With no roles to choose from, the chip would open a menu of a single entry, so it is hidden.
  role_->setVisible(!choices.isEmpty());
  role_->setLabel(model_->roleChipLabel());
  std::vector<ChatListEntry> entries;
  auto shown = model_->shownRoomsShared();
  entries.reserve(shown.size());
  for (auto& room : shown) {
    ChatListEntry entry;
    entry.kind = ChatItemKind::room;
    // Asked before the next line moves the room out of the list, after which the pointer is null.
    entry.supportStyle = model_->supportStyle(*room);
    entry.room = std::move(room);
    entries.push_back(std::move(entry));
  }
  // Noted before the entries are moved into the row model; their size means nothing afterwards.
  const bool none = entries.empty();
  rowsModel_->setEntries(std::move(entries));
  listPage_->setVisible(!none);
  empty_->setVisible(none);
  empty_->setText(model_->emptyText());
}

// A shorter version of the list screen's menu: here the folder and contact profile entries are not
// offered. The actions hold guarded pointers and copies for the same reason as there.
void FolderChatsScreen::showRoomMenu(const RoomSummary& room) {
  std::vector<kiv::messenger::RoomActionExtra> extras;
  QPointer<FolderChatsScreen> self(this);
  if (room.roomType == kiv::proto::RoomType::saved) {
    extras.push_back({strings_->autoCleanupTitle(), Icon::timer, [self, room] {
                        if (!self) return;
                        kiv::async::detach(openSavedAutoCleanup(self, room, self->model_->controller()));
                      }});
  } else {
    extras.push_back({strings_->roomMenuAddPerson(), Icon::personAdd, [self, room] {
                        if (self) self->addPerson.run(self, room);
                      }});
  }
  kiv::messenger::showRoomActionSheet(this, model_->controller(), std::move(extras), room);
}

}  // namespace quorvale
