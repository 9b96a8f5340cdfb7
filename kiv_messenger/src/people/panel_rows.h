#pragma once
// The people pages' lists that sit in rounded panels (message requests, teams, team members) as
// one painted list: a text line above the panel, rows inside one shared panel, or a card of its
// own per row with a row of buttons. No widget per row: the delegate paints the rows in view and
// finds the button under a click from the same geometry it paints with.
//
//   auto* rows = new PanelRowsModel(page);
//   auto* list = makePanelList(page, rows, [](int row, const QString& key) { ... }, [](int row) { ... });
//   rows->setRows({PanelRow::text(explanation), teamRow, ...});
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QStyledItemDelegate>

#include "ui/icons.h"
#include "ui/shared_components.h"

class QListView;

namespace kiv::messenger {

// A button painted in a row: a filled or outlined text button sharing the row's width, or an
// icon (its text is then the tooltip).
struct PanelButton {
  enum class Look { filled, outlined, icon };
  QString key;
  Look look = Look::icon;
  Icon icon = Icon::more;
  QString text;
  bool danger = false;
};

struct PanelRow {
  enum class Kind { text, item, card };
  Kind kind = Kind::item;
  // The text of a text line; the bold first line of an item or card.
  QString title;
  // A line in the accent colour under the title (a card's "@username").
  QString accent;
  // Muted text under them; wraps.
  QString subtitle;
  // The leading picture: an icon, else an avatar of `avatarSize` (its address may be empty).
  std::optional<Icon> icon;
  int avatarSize = 0;
  QString avatarUrl;
  std::vector<PanelButton> buttons;
  // A card whose action is under way shows a progress ring instead of its buttons.
  bool busy = false;
  // A click anywhere else on the row activates it.
  bool activates = false;
  // What tests and accessibility call the row ("myTeamsRow_4"), and what it stands for.
  QString key;
  std::int64_t id = 0;
  int textPixels = 13;

  static PanelRow text(QString text, int pixels = 13, QString key = {});
};

class PanelRowsModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { KeyRole = Qt::UserRole + 1 };
  using QAbstractListModel::QAbstractListModel;
  void setRows(std::vector<PanelRow> rows);
  const std::vector<PanelRow>& rows() const { return rows_; }
  const PanelRow* at(int row) const;
  // The row carrying `key`, or -1.
  int find(const QString& key) const;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  std::vector<PanelRow> rows_;
};

class PanelRowsDelegate : public QStyledItemDelegate {
 public:
  using OnButton = std::function<void(int row, const QString& key)>;
  using OnRow = std::function<void(int row)>;
  PanelRowsDelegate(QListView* view, PanelRowsModel* rows, OnButton onButton, OnRow onRow);
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;
  // Where a row's button is painted inside its visual rectangle (empty when it has none).
  QRect buttonRect(int row, const QString& key) const;

 private:
  struct Geometry;
  Geometry layout(int row, const QRect& rect) const;
  // The button at `at` in the row, or none.
  std::optional<QString> buttonAt(int row, const QRect& rect, QPoint at) const;

  QListView* view_;
  PanelRowsModel* rows_;
  OnButton onButton_;
  OnRow onRow_;
  mutable ViewAvatarPictures pictures_;
};

// The list view the rows live in: transparent, rows of their own heights, relaid out with its
// width, Enter on a row that activates activates it.
QListView* makePanelList(QWidget* parent, PanelRowsModel* rows, PanelRowsDelegate::OnButton onButton,
                         PanelRowsDelegate::OnRow onRow = {});

}  // namespace kiv::messenger
