#pragma once
// The compact chat row: avatar, name with the bot mark, a one-line plain preview and a right
// column of relative time, pin and mute marks and the unread pill. Rows are painted by an item
// delegate so a list of thousands paints only what is visible; every row's time moves on with
// one shared ticker.
#include <functional>
#include <optional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <QAbstractListModel>
#include <QListView>
#include <QPointer>
#include <QStyledItemDelegate>

#include "protocol/room_summary.h"
#include "theme/kiv_messenger_theme.h"
#include "ui/shared_components.h"

namespace kiv::messenger {

class RelativeTimeTicker;
class KivL10n;

// Initials of a room: the first character of the first word and, with two words or more, of
// the last word, upper-cased; "?" for an empty or blank name.
QString roomInitials(const std::optional<QString>& name);

// Everything a row shows, worked out from the room, the language and the time.
struct RoomTileContent {
  QString title;
  bool botMark = false;
  QString preview;
  QString time;  // empty without a last message time
  bool pinned = false;
  bool muted = false;
  QString unread;  // empty: no pill
  QString initials;
  QString avatarUrl;
};
// Texts and the time's language follow the library's string table.
RoomTileContent roomTileContent(const proto::RoomSummary& room, const KivL10n& strings, std::int64_t nowMillis);

class RoomListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  using QAbstractListModel::QAbstractListModel;

  void setRooms(std::vector<proto::RoomSummary> rooms);
  // Rooms shown but not to be picked (already added): their rows are not enabled, so neither
  // selectable nor opened, and read as disabled to views and assistive tools.
  void setDisabledRooms(std::set<std::int64_t> roomIds);
  const proto::RoomSummary* roomAt(int row) const;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  std::vector<proto::RoomSummary> rooms_;
  std::set<std::int64_t> disabled_;
};

class RoomSummaryTileDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  RoomSummaryTileDelegate(QAbstractItemView* view, RelativeTimeTicker& ticker, AvatarImageSource& images);

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // Rows painted since the last reset (tests: only visible rows are painted).
  int paintedRows() const { return paintedRows_; }
  void resetPaintedRows() { paintedRows_ = 0; }

 private:
  QPointer<QAbstractItemView> view_;
  RelativeTimeTicker* ticker_;
  mutable ViewAvatarPictures pictures_;
  mutable int paintedRows_ = 0;
};

// A list of room tiles; a click runs `onTap` with the room's id.
class RoomSummaryList : public QListView {
  Q_OBJECT
 public:
  RoomSummaryList(RelativeTimeTicker& ticker, AvatarImageSource& images, QWidget* parent = nullptr);
  RoomListModel& rooms() { return model_; }
  RoomSummaryTileDelegate& delegate() { return *delegate_; }
  std::function<void(std::int64_t roomId)> onTap;

 private:
  RoomListModel model_;
  RoomSummaryTileDelegate* delegate_;
};

}  // namespace kiv::messenger
