/*
 * Shows monitors grouped in folders and keeps them current from a status stream. PulseScreenModel
 * loads the data, applies stream events to its monitor list and derives the tree from it;
 * PulseScreen turns that tree into item rows, which the delegates paint from role data. changed()
 * leads to a full refresh, monitorsChanged() to an update of the touched rows where possible. User
 * actions go back to the model, whose coroutines call the service and reload on success. The
 * coroutines hold the model weakly, since it can be destroyed while they wait. start() creates the
 * model, so the screen shows progress until then.
 */
#include "pulse/pulse_screen.h"

#include <QComboBox>
#include <QContextMenuEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "async/detach.h"
#include "bots/bot_views.h"
#include "i18n/kiv_l10n.h"
#include "pulse/pulse_allowlist_screen.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "session/auth_retry.h"
#include "ui/glass_backdrop.h"
#include "ui/icons.h"
#include "ui/kiv_questions.h"
#include "ui/page_skeleton.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/route_observer.h"

namespace kiv::messenger {

namespace {

// Roles through which fillTrees() hands a row to its delegate. alertsRole and menuRole are set on
// folder tiles, selectedRole on the wide layout's root rows, and an invalid badgeRole means no
// badge. An unset role reads as false, zero or empty text, so a row without kindRole would count
// as a folder: monitor rows must set it to 1.
enum PulseRowRole {
  kindRole = Qt::UserRole + 1,  // 0 folder, 1 monitor
  idRole,
  colourRole,
  subtitleRole,
  badgeRole,
  badgeColourRole,
  pausedRole,
  alertsRole,
  menuRole,
  selectedRole,
};

// Row heights in pixels. Monitor tiles are taller than folder tiles because they carry a subtitle
// under the name.
constexpr int kFolderRow = 48;
constexpr int kMonitorRow = 60;
constexpr int kRootRow = 40;
constexpr int kControl = 32;

// Rethrows the stored exception to get its type back. The pointer must not be null, because
// std::rethrow_exception has no defined behaviour for that. Something thrown that is neither a
// protocol nor a standard exception gives an empty string, so the message is then shown without
// details.
std::string errorTextOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const proto::ProtocolException& e) {
    return e.toString();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return {};
}

// Builds the key under which expanded_ remembers an open folder: id 42 gives "pulse-folder-42".
// Saving, erasing and restoring must use the same function, or an open folder would not be found
// again after a refill.
QString folderKey(std::int64_t id) { return QStringLiteral("pulse-folder-") + QString::number(id); }

// The menu button's box, used for painting and for hit testing alike so the two cannot drift
// apart. For a row at x 0 that is 300 wide, QRect::right() is 299, so the box spans 263 to 287.
QRectF menuBox(const QRect& row) { return {row.right() - 36.0, row.center().y() - 12.0, 24, 24}; }
// The bell sits left of the menu button, or takes its place when the folder has no menu. In the
// 300 wide row it spans 231 to 255 beside a menu, which leaves a gap of 8 before the menu box at
// 263, and 263 to 287 without one.
QRectF alertsBox(const QRect& row, bool menu) {
  return {row.right() - (menu ? 68.0 : 36.0), row.center().y() - 12.0, 24, 24};
}

// Paints folder and monitor tiles; a click on a folder's alerts bell or menu runs them.
class PulseTileDelegate : public QStyledItemDelegate {
 public:
  PulseTileDelegate(QWidget* owner, std::function<void(std::int64_t, bool menu, QPoint)> onControl)
      : QStyledItemDelegate(owner), owner_(owner), onControl_(std::move(onControl)) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // The height follows the row's kind, so the view has to ask per row; PulseTileView switches
    // uniform row heights off for this.
    return {option.rect.width(), index.data(kindRole).toInt() == 0 ? kFolderRow : kMonitorRow};
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const QRect r = option.rect;
    const QColor ink = pulseInk(owner_);
    if (option.state & QStyle::State_MouseOver) p->fillRect(r, faded(ink, 0.04));
    const bool folder = index.data(kindRole).toInt() == 0;
    const bool paused = index.data(pausedRole).toBool();
    const QPointF dot(r.left() + 14, r.center().y());
    // The status marks tell monitors apart: their hues in the readable form over this row.
    if (!folder && paused) {
      // A paused monitor shows a hand where the dot would be, whatever status it last had. Folders
      // take the other branch and show their rolled-up colour.
      paintIcon(*p, Icon::hand, QRectF(dot.x() - 9, dot.y() - 9, 18, 18), paintedInk(faded(ink, 0.4), option.widget, r));
    } else {
      paintPulseStatusDot(*p, dot, paintedInk(index.data(colourRole).value<QColor>(), option.widget, r));
    }
    QFont nameFont = option.font;
    nameFont.setPixelSize(15);
    if (folder) nameFont.setWeight(QFont::DemiBold);
    const QFontMetrics nm(nameFont);
    const int left = r.left() + 32;
    // The right end of the text, moved left by each control that is shown. In a 300 wide row it is
    // 291 for a plain row, 259 with a menu, and 227 with a menu and a bell, always 4 short of the
    // leftmost box.
    int right = r.right() - 8;
    const bool menu = index.data(menuRole).toBool();
    const bool alerts = index.data(alertsRole).toBool();
    if (folder) {
      if (menu) {
        paintIcon(*p, Icon::more, menuBox(r), faded(ink, 0.7));
        right = static_cast<int>(menuBox(r).left()) - 4;
      }
      if (alerts) {
        paintIcon(*p, Icon::bell, alertsBox(r, menu), faded(ink, 0.7));
        right = static_cast<int>(alertsBox(r, menu).left()) - 4;
      }
    }
    const QString badge = index.data(badgeRole).toString();
    QFont subFont = option.font;
    subFont.setPixelSize(12);
    const QFontMetrics sm(subFont);
    // A folder centres its single line; a monitor centres the name, a gap of 2 and the subtitle as
    // one block. With a centre at y 30 and line heights 18 and 15 the block is 35 high, so the
    // name starts at 13 and the subtitle at 33.
    const int top = folder ? r.center().y() - nm.height() / 2 : r.center().y() - (nm.height() + 2 + sm.height()) / 2;
    int nameWidth = right - left;
    // Room for the badge comes out of the name, so a long name is cut and the badge stays whole. A
    // badge text 50 wide takes 74, and 8 of the extra 24 is the gap between name and badge.
    if (!badge.isEmpty()) nameWidth -= sm.horizontalAdvance(badge) + 24;
    // Must come before the first elided() call of this row: cached texts are keyed by a face
    // number, not by the font, so texts cut for another base font have to be dropped first.
    keepFont(option.font);
    // Faces: 0 is a monitor's name, 1 a folder's bold name, 2 the subtitle. The width is held at
    // zero or more because controls and badge can use up a very narrow row.
    const QString name = elided(nm, index.data(Qt::DisplayRole).toString(), std::max(0, nameWidth), folder ? 1 : 0);
    p->setFont(nameFont);
    // Over what lies under this row.
    p->setPen(paintedRowInk(paused ? faded(ink, 0.5) : ink, option.widget, r));
    p->drawText(QRect(left, top, nameWidth, nm.height()), Qt::AlignLeft | Qt::AlignVCenter, name);
    if (!badge.isEmpty()) {
      paintPulseBadge(*p, QPointF(left + nm.horizontalAdvance(name) + 8, top + 1), badge,
                      paintedRowInk(index.data(badgeColourRole).value<QColor>(), option.widget, r, 0.15));
    }
    if (!folder) {
      p->setFont(subFont);
      p->setPen(paintedRowInk(faded(ink, 0.6), option.widget, r));
      p->drawText(QRect(left, top + nm.height() + 2, right - left, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                  elided(sm, index.data(subtitleRole).toString(), right - left, 2));
    }
    p->restore();
  }

  bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
    // Acts on the release of the left button over a folder tile. Monitor tiles have no controls,
    // so for them, and for events that hit no control, false is returned.
    if (event->type() != QEvent::MouseButtonRelease || index.data(kindRole).toInt() != 0) return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    const bool menu = index.data(menuRole).toBool();
    const std::int64_t id = index.data(idRole).toLongLong();
    const QPoint global = mouse->globalPosition().toPoint();
    // The hit area is 4 larger on each side than the painted box. In a 300 wide row the menu then
    // covers 259 to 291 and the bell 227 to 259; they meet at 259, and the menu wins there because
    // it is tested first.
    if (menu && menuBox(option.rect).adjusted(-4, -4, 4, 4).contains(mouse->position())) {
      onControl_(id, true, global);
      return true;
    }
    // alertsRole is checked before the position, so a folder without a bell does not react at the
    // empty spot where one would be.
    if (index.data(alertsRole).toBool() &&
        alertsBox(option.rect, menu).adjusted(-4, -4, 4, 4).contains(mouse->position())) {
      onControl_(id, false, global);
      return true;
    }
    return false;
  }

 private:
  // Rows are painted far more often than their texts or widths change: each elided text is kept
  // per width and face (`face` tells the name, a folder's bold name and the sub-line apart).
  struct ElideKey {
    QString text;
    int width = 0;
    int face = 0;
    bool operator==(const ElideKey&) const = default;
  };
  // Mixes the same three fields that operator== compares, so equal keys get equal hashes, as QHash
  // requires.
  friend size_t qHash(const ElideKey& key, size_t seed = 0) {
    return qHashMulti(seed, key.text, key.width, key.face);
  }
  // Empties the cache when the view's base font changes. The faces differ from that font by fixed
  // pixel sizes and weight, so an unchanged base font means the cached cuts still hold.
  void keepFont(const QFont& font) const {
    if (font == elideFont_) return;
    elideFont_ = font;
    elided_.clear();
  }
  // Returns the text cut to the width, from the cache when text, width and face were seen before.
  // The metrics are not part of the key, so a caller must pass the ones that belong to the face
  // number.
  QString elided(const QFontMetrics& metrics, const QString& text, int width, int face) const {
    const ElideKey key{text, width, face};
    if (auto it = elided_.constFind(key); it != elided_.cend()) return *it;
    // Texts come and go as monitors do: a bound keeps the old ones from piling up.
    if (elided_.size() >= 8192) elided_.clear();
    const QString shown = metrics.elidedText(text, Qt::ElideRight, width);
    elided_.insert(key, shown);
    return shown;
  }

  // Mutable because paint() is const and still fills the cache.
  mutable QFont elideFont_;
  mutable QHash<ElideKey, QString> elided_;
  QWidget* owner_;
  std::function<void(std::int64_t, bool, QPoint)> onControl_;
};

}  // namespace

// What monitor tiles read their subtitles against: the time of the tree's last change.
struct PulseTileClock {
  // A guarded pointer: it reads as null once the model is destroyed, and a tile asked for its data
  // after that answers with an empty subtitle.
  QPointer<const PulseScreenModel> model;
  std::shared_ptr<const KivL10n> strings;
  // The scheduler's system time in milliseconds. Monitor tiles share one value, so rows painted
  // together measure their relative times from the same moment.
  std::int64_t now = 0;
  QString locale;
};

namespace {

// The wide layout's left column: kLeftColumn wide, or as wide as the docked section bar under
// it asks while that bar shows (at a larger text size its labels need more), so the bar's tabs
// are never cut to a letter or two.
class LeftColumnWidth final : public QObject {
 public:
  // The helper is a child of the column and dies with it, so the caller keeps no pointer. fit()
  // runs once here because no event has reached the filter yet.
  LeftColumnWidth(QWidget* column, QWidget* bar, int least) : QObject(column), column_(column), bar_(bar), least_(least) {
    bar_->installEventFilter(this);
    fit();
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      // These events can change what the bar asks for or whether it counts at all. The filter
      // returns false in each case, so the bar still handles the event itself.
      case QEvent::LayoutRequest:
      case QEvent::Show:
      case QEvent::Hide:
      case QEvent::FontChange:
        if (watched == bar_) fit();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  // With a least width of 280 and a bar asking for 340 the column becomes 340; once the bar is
  // hidden it goes back to 280. isHidden() is used rather than visibility, so a bar whose window
  // has not been shown yet still counts. The width is set only when it differs, so repeated layout
  // requests do not trigger new ones.
  void fit() {
    const int wanted = bar_->isHidden() ? least_ : std::max(least_, bar_->sizeHint().width());
    if (column_->width() != wanted || column_->minimumWidth() != wanted) column_->setFixedWidth(wanted);
  }

  QWidget* column_;
  QWidget* bar_;
  int least_;
};

// A monitor tile whose subtitle is worked out when it is read, against the clock of the last
// change: rows left alone by a change in place read as a full fill at that time would have
// written them, and a fill formats no subtitle that is never painted.
class PulseMonitorTile : public QStandardItem {
 public:
  // Keeps the tree index for quick access and the id as a check on it, because the index can mean
  // a different monitor once the tree is rebuilt.
  PulseMonitorTile(std::shared_ptr<const PulseTileClock> clock, std::size_t index, const proto::PulseMonitor& m)
      : QStandardItem(QString::fromStdString(m.name)), clock_(std::move(clock)), index_(index), id_(m.id) {}

  // Works out the subtitle on request and leaves other roles to the base class. Between a rebuilt
  // tree and the refill of the rows the index may be out of range or belong to another monitor;
  // both cases give an empty value instead of someone else's subtitle.
  QVariant data(int role) const override {
    if (role != subtitleRole) return QStandardItem::data(role);
    const PulseScreenModel* model = clock_->model;
    if (!model || !clock_->strings || index_ >= model->tree().monitors().size()) return {};
    const proto::PulseMonitor& m = model->tree().monitor(index_);
    if (m.id != id_) return {};
    // Probe details are optional: a monitor without an id or without an entry passes a null probe
    // to the formatter.
    const auto probe = m.id ? model->probes().find(*m.id) : model->probes().end();
    return pulseMonitorSubtitle(*clock_->strings, m, probe == model->probes().end() ? nullptr : &probe->second,
                                clock_->now, clock_->locale);
  }

 private:
  std::shared_ptr<const PulseTileClock> clock_;
  std::size_t index_;
  std::optional<std::int64_t> id_;
};

// The roles of a monitor tile that follow its state; a fill and a change in place both set them.
void setMonitorTileState(QStandardItem* item, const QWidget* context, const KivL10n& s, const proto::PulseMonitor& m) {
  item->setData(pulseStatusColor(context, m.status), colourRole);
  item->setData(m.paused, pausedRole);
  // Pause is tested first, so a paused monitor shows the paused badge in faded ink even if its
  // last status has a badge of its own.
  if (m.paused) {
    item->setData(s.pulseBadgePaused(), badgeRole);
    item->setData(faded(pulseInk(context), 0.4), badgeColourRole);
  } else if (auto badge = pulseStatusBadge(s, m.status)) {
    item->setData(*badge, badgeRole);
    item->setData(pulseStatusColor(context, m.status), badgeColourRole);
  } else if (item->data(badgeRole).isValid()) {
    // Setting an empty value where there is none would still announce a change.
    item->setData(QVariant(), badgeRole);
    item->setData(QVariant(), badgeColourRole);
  }
}

// Compact root rows have no hand icon for paused monitors, so pause is shown through the dot: the
// status is withheld and the colour for "no status" is used.
QColor rootMonitorColour(const QWidget* context, const proto::PulseMonitor& m) {
  return pulseStatusColor(context, m.paused ? std::nullopt : std::optional(m.status));
}

// The wide layout's compact root rows.
class PulseRootDelegate : public QStyledItemDelegate {
 public:
  explicit PulseRootDelegate(QWidget* owner) : QStyledItemDelegate(owner), owner_(owner) {}
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return fullWidthRowHint(kRootRow);
  }
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const QRect r = option.rect.adjusted(6, 2, -6, -2);
    const QColor ink = pulseInk(owner_);
    // Selection comes from the row's own role, since the view's selection mode is off. It takes
    // precedence over hover, so the highlight of the selected row stays the same under the mouse.
    if (index.data(selectedRole).toBool()) {
      QColor primary = QColor::fromRgba(schemeOf(owner_).primary.value_or(0xFF6750A4));
      primary.setAlphaF(0.10);
      p->setPen(Qt::NoPen);
      p->setBrush(primary);
      p->drawRoundedRect(r, 8, 8);
    } else if (option.state & QStyle::State_MouseOver) {
      p->fillRect(r, faded(ink, 0.04));
    }
    paintPulseStatusDot(*p, QPointF(r.left() + 14, r.center().y()),
                        paintedRowInk(index.data(colourRole).value<QColor>(), option.widget, r));
    const bool folder = index.data(kindRole).toInt() == 0;
    paintIcon(*p, folder ? Icon::folder : Icon::heart, QRectF(r.left() + 26, r.center().y() - 9, 18, 18),
              faded(ink, 0.7));
    QFont f = option.font;
    f.setPixelSize(14);
    f.setWeight(QFont::DemiBold);
    p->setFont(f);
    p->setPen(ink);
    const QFontMetrics fm(f);
    // The text starts after the dot and the icon and ends before the right edge. A row 300 wide is
    // inset to 6 through 293, so the text begins at 58 and is 293 - 6 - 58 = 229 wide.
    const QRect text(r.left() + 52, r.top(), r.right() - r.left() - 58, r.height());
    p->drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                fm.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, text.width()));
    p->restore();
  }

 private:
  QWidget* owner_;
};

// A tree of tiles: right click and the context-menu keys open a folder's menu.
class PulseTileView : public QTreeView {
 public:
  // The callback gets a valid index and a global position. It is called for monitor rows too; the
  // screen's handler filters those out.
  PulseTileView(QWidget* parent, std::function<void(const QModelIndex&, QPoint)> onMenu)
      : QTreeView(parent), onMenu_(std::move(onMenu)) {
    setHeaderHidden(true);
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::NoSelection);
    setMouseTracking(true);
    // Folder and monitor rows differ in height, so the view must not take the first row's height
    // for the others.
    setUniformRowHeights(false);
    setIndentation(20);
    // A click already toggles a folder through the screen's click handler; expanding on double
    // click as well would toggle it once more.
    setExpandsOnDoubleClick(false);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setStyleSheet(QStringLiteral("QTreeView { background: transparent; }"));
  }

 protected:
  // Every row asks for its inks over the same backdrop: find it once per paint.
  void paintEvent(QPaintEvent* event) override {
    PaintedInkFrame frame;
    QTreeView::paintEvent(event);
  }
  void contextMenuEvent(QContextMenuEvent* event) override {
    // A mouse request concerns the row under the pointer, a keyboard request the current row. The
    // position in a keyboard event need not lie on that row.
    const QModelIndex at = event->reason() == QContextMenuEvent::Mouse ? indexAt(event->pos()) : currentIndex();
    if (at.isValid()) onMenu_(at, event->globalPos());
  }
  void keyPressEvent(QKeyEvent* event) override {
    // Shift+F10 opens the menu at the middle of the current row. Without a current row the key
    // goes on to the base class.
    if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier && currentIndex().isValid()) {
      onMenu_(currentIndex(), viewport()->mapToGlobal(visualRect(currentIndex()).center()));
      return;
    }
    QTreeView::keyPressEvent(event);
  }

 private:
  std::function<void(const QModelIndex&, QPoint)> onMenu_;
};

QToolButton* barButton(const QString& name, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setAutoRaise(true);
  b->setIconSize(QSize(22, 22));
  // The pane's menu opens at y 40 of its button, which is the lower edge given by this size;
  // change both together.
  b->setFixedSize(40, 40);
  return b;
}


QLabel* mutedLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  // Plain text keeps Qt from guessing rich text, so characters such as angle brackets appear as
  // written.
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  QFont f = l->font();
  f.setPixelSize(12);
  l->setFont(f);
  followInk(l, secondaryTextOf);
  return l;
}

// A field's explanation under it: smaller than the names, with room before the next name.
QLabel* helpLine(const QString& text, QWidget* parent) {
  auto* l = mutedLabel(text, parent);
  QFont f = l->font();
  f.setPixelSize(11);
  l->setFont(f);
  l->setContentsMargins(0, 0, 0, 6);
  return l;
}

}  // namespace

// ---- seams

PulsePages& pulsePages() {
  // One shared set of page hooks, created at first use. The reference can be changed by callers,
  // and the screen reads the hooks when it needs them: an unset members or alerts hook hides the
  // matching control, an unset detail hook falls back to pulseDefaultDetail().
  static PulsePages pages;
  return pages;
}

// Fallback detail with the name, a status dot and the status text. The page is created without a
// parent, so the caller has to give it one, as showDetail() does by adding it to a layout.
QWidget* pulseDefaultDetail(const PulseDetailInputs& in) {
  auto* page = new QWidget();
  page->setObjectName(QStringLiteral("pulseDefaultDetail"));
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(20, 16, 20, 16);
  auto* name = new QLabel(QString::fromStdString(in.monitor.name), page);
  name->setObjectName(QStringLiteral("pulseDetailName"));
  name->setTextFormat(Qt::PlainText);
  name->setWordWrap(true);
  QFont f = name->font();
  f.setPixelSize(18);
  f.setWeight(QFont::DemiBold);
  name->setFont(f);
  column->addWidget(name);
  auto* row = new QHBoxLayout();
  row->addWidget(new PulseStatusDot(pulseStatusColor(page, in.monitor.paused ? std::nullopt
                                                                             : std::optional(in.monitor.status)),
                                    12, page));
  auto* status = new QLabel(QString::fromStdString(in.monitor.status), page);
  status->setObjectName(QStringLiteral("pulseDetailStatus"));
  status->setTextFormat(Qt::PlainText);
  row->addWidget(status, 1);
  column->addLayout(row);
  column->addStretch(1);
  return page;
}

// Builds the actions in menu order from the role. A role below viewer gets an empty list, which
// also hides the menu button. With admin rights but not owner, and a members page present, the
// result is addMonitor, addFolder, rename, members; a viewer gets just members, or nothing when
// that page is missing.
std::vector<PulseFolderAction> pulseFolderMenu(const std::optional<std::string>& role, bool membersShown) {
  std::vector<PulseFolderAction> out;
  if (!PulseClientRoles::atLeast(role, "viewer")) return out;
  const bool admin = PulseClientRoles::atLeast(role, "admin");
  if (admin) {
    out.push_back(PulseFolderAction::addMonitor);
    out.push_back(PulseFolderAction::addFolder);
    out.push_back(PulseFolderAction::rename);
  }
  if (membersShown) out.push_back(PulseFolderAction::members);
  if (PulseClientRoles::atLeast(role, "owner")) out.push_back(PulseFolderAction::remove);
  return out;
}

// ---- model

PulseScreenModel::PulseScreenModel(std::shared_ptr<KivMessengerPulse> pulse, async::Scheduler& scheduler,
                                   QObject* parent)
    : QObject(parent), pulse_(std::move(pulse)), scheduler_(scheduler) {}

// disposed_ is set before anything is cancelled. A QPointer to the model stays non-null until the
// QObject base is destroyed, so a coroutine that resumes during this destructor needs the flag to
// see that it must stop.
PulseScreenModel::~PulseScreenModel() {
  disposed_ = true;
  reconnect_.cancel();
  cancelStream();
}

// Starts a full reload and shows progress at once. The new generation makes a load still under way
// end without effect, so calling this repeatedly is fine: the last call decides.
void PulseScreenModel::load() {
  const std::uint64_t generation = ++loadGeneration_;
  state_ = State::loading;
  loadError_ = nullptr;
  Q_EMIT changed();
  async::detach(runLoad(this, pulse_, generation));
}

// Takes the model weakly and the service as a shared pointer, both by value: the coroutine's frame
// keeps the service alive through the calls, while the model may go away meanwhile. Folders and
// monitors are required; roles and probe details may fail without failing the load.
QCoro::Task<> PulseScreenModel::runLoad(QPointer<PulseScreenModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                                        std::uint64_t generation) {
  // All four start before the first is awaited.
  auto foldersCall = pulse->listFolders();
  auto monitorsCall = pulse->listMonitors();
  auto accessCall = pulse->listMyAccess();
  auto probesCall = pulse->listTlsProbes();
  std::exception_ptr failure;
  std::vector<proto::PulseFolder> folders;
  std::vector<proto::PulseMonitor> monitors;
  std::vector<proto::PulseAccessEntry> access;
  std::vector<proto::PulseTlsProbe> probes;
  try {
    std::vector<proto::PulseFolder> got = co_await std::move(foldersCall);
    folders = std::move(got);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    std::vector<proto::PulseMonitor> got = co_await std::move(monitorsCall);
    monitors = std::move(got);
  } catch (...) {
    // Keeps the first failure. If folders and monitors both fail, the error shown is the one from
    // the folders call.
    if (!failure) failure = std::current_exception();
  }
  try {
    std::vector<proto::PulseAccessEntry> got = co_await std::move(accessCall);
    access = std::move(got);
  } catch (...) {
    // Optional: no roles.
  }
  try {
    std::vector<proto::PulseTlsProbe> got = co_await std::move(probesCall);
    probes = std::move(got);
  } catch (...) {
    // Optional: no probe details.
  }
  // Only the newest load may change the screen or subscribe.
  if (!self || self->disposed_ || self->loadGeneration_ != generation) co_return;
  if (failure) {
    bool noAccess = false;
    try {
      // Rethrown just to tell a missing login apart from other failures. It becomes its own state
      // without an error object; anything else is kept for the message and its retry button.
      std::rethrow_exception(failure);
    } catch (const proto::MessengerNotAuthenticatedException&) {
      noAccess = true;
    } catch (...) {
    }
    self->state_ = noAccess ? State::noAccess : State::loadError;
    self->loadError_ = noAccess ? nullptr : failure;
    // Without access a reconnect cannot help. scheduleReconnect() refuses in this state as well,
    // so a later successful load is what subscribes again.
    if (noAccess) self->reconnect_.cancel();
    Q_EMIT self->changed();
    co_return;
  }
  self->setMonitors(std::move(monitors));
  // The tree below is built directly from the loaded lists, so a rebuild still pending for earlier
  // events, and the notes about what it should change, no longer apply.
  self->rebuild_.cancel();
  self->treeStale_ = false;
  self->replaced_.clear();
  self->reshaped_ = false;
  self->tree_ = PulseTree::build(std::move(folders), self->monitors_);
  self->probes_.clear();
  // Keyed by monitor id for the subtitle lookup; with two entries for one monitor the later one
  // stays.
  for (auto& p : probes) self->probes_[p.monitorId] = std::move(p);
  self->access_ = PulseAccessMap::fromEntries(access);
  self->state_ = State::ready;
  Q_EMIT self->changed();
  // Checked again because a slot connected to changed() may have destroyed the model.
  if (self) self->subscribe();
}

// The generation moves before the stream is cancelled, so a reader woken by the cancel sees that
// it is outdated and ends instead of scheduling a reconnect. stream_ is emptied first, so a nested
// call finds nothing left to cancel.
void PulseScreenModel::cancelStream() {
  ++streamGeneration_;
  if (auto stream = std::exchange(stream_, nullptr)) stream->cancel();
}

// Replaces the current stream and drops a waiting reconnect, so at most one subscription is
// current.
void PulseScreenModel::subscribe() {
  if (disposed_) return;
  cancelStream();
  reconnect_.cancel();
  // Read after cancelStream(), which has just raised it; a value taken earlier would make the new
  // reader stop at its first event.
  const std::uint64_t generation = streamGeneration_;
  try {
    stream_ = std::make_shared<async::Stream<proto::PulseEvent>>(pulse_->statusStream());
  } catch (...) {
    stream_ = nullptr;
    // A stream that cannot even be opened is treated like one that broke off: try again after the
    // delay.
    scheduleReconnect();
    return;
  }
  // Model and reader share the stream, so it stays alive for the pending next() even after the
  // model has let go of it.
  async::detach(runStream(this, stream_, generation));
}

// Reads events one by one until the stream ends, fails or is replaced. The checks after each wait
// come before any use of the model, because it may have been destroyed or resubscribed while the
// reader was suspended.
QCoro::Task<> PulseScreenModel::runStream(QPointer<PulseScreenModel> self,
                                          std::shared_ptr<async::Stream<proto::PulseEvent>> stream,
                                          std::uint64_t generation) {
  for (;;) {
    std::optional<proto::PulseEvent> event;
    bool failed = false;
    try {
      std::optional<proto::PulseEvent> next = co_await stream->next();
      event = std::move(next);
    } catch (...) {
      failed = true;
    }
    if (!self || self->disposed_ || self->streamGeneration_ != generation) co_return;
    // A normal end and an error lead to the same place: a status stream is meant to stay open, so
    // both call for a new subscription.
    if (failed || !event) {
      self->stream_ = nullptr;
      self->scheduleReconnect();
      co_return;
    }
    self->onEvent(*event);
  }
}

// Arranges a single new attempt after kReconnectDelay. If that attempt fails too, subscribe() or
// the reader comes back here, so retries go on until access is lost or the model is gone.
void PulseScreenModel::scheduleReconnect() {
  if (disposed_ || state_ == State::noAccess) return;
  reconnect_ = scheduler_.callAfter(kReconnectDelay, [self = QPointer<PulseScreenModel>(this)] {
    if (self && !self->disposed_) self->subscribe();
  });
}

void PulseScreenModel::onEvent(const proto::PulseEvent& event) {
  // Tested before the monitor is looked at, since this event need not carry one. Changed access
  // can alter which folders, monitors and menus are available, so everything is loaded again.
  if (event.eventType == "access.changed") {
    load();
    return;
  }
  // Without an id there is no entry to match, so the event is ignored.
  if (!event.monitor || !event.monitor->id) return;
  const std::int64_t id = *event.monitor->id;
  const auto at = monitorAt_.find(id);
  if (event.eventType == "monitor.deleted") {
    // Gone, whatever state the event still carries.
    if (at == monitorAt_.end()) return;
    // Erasing shifts the later monitors, so the positions must be worked out again through
    // setMonitors(). With ids 5, 7, 9, deleting 7 moves 9 from position 2 to 1.
    monitors_.erase(monitors_.begin() + static_cast<std::ptrdiff_t>(at->second));
    std::vector<proto::PulseMonitor> rest = std::move(monitors_);
    setMonitors(std::move(rest));
    reshaped_ = true;
  } else if (at != monitorAt_.end()) {
    // A known monitor keeps its position, so noting its id is enough for the rebuild to try an
    // update in place.
    monitors_[at->second] = *event.monitor;
    replaced_.insert(id);
  } else {
    // An unknown id is appended, and the old size is its position: with three monitors the new one
    // gets 3. The number of rows changes, so the tree has to be built as a whole.
    monitorAt_[id] = monitors_.size();
    monitors_.push_back(*event.monitor);
    reshaped_ = true;
  }
  treeStale_ = true;
  // A burst arrives within one turn; the tree follows once, after it.
  if (active_ && !rebuild_.isPending()) rebuild_ = scheduler_.callAfter(async::Duration::zero(), [this] { rebuildTree(); });
}

// Replaces the list together with its index from id to position; the two must change together.
// Monitors without an id stay in the list but not in the index, and for a repeated id the first
// position is kept, because emplace() does not overwrite.
void PulseScreenModel::setMonitors(std::vector<proto::PulseMonitor> monitors) {
  monitors_ = std::move(monitors);
  monitorAt_.clear();
  for (std::size_t i = 0; i < monitors_.size(); ++i) {
    if (monitors_[i].id) monitorAt_.emplace(*monitors_[i].id, i);
  }
}

// Brings the tree up to date with monitors_ and announces how much changed. Safe to call without
// need: it does nothing while the tree is current.
void PulseScreenModel::rebuildTree() {
  rebuild_.cancel();
  if (!treeStale_ || disposed_) return;
  treeStale_ = false;
  // Status changes keep every monitor in its place: the tree takes them in place and the
  // screen repaints those rows, instead of grouping, sorting and filling everything again.
  PulseTreeChange change{.whole = reshaped_};
  for (auto id = replaced_.begin(); !change.whole && id != replaced_.end(); ++id) {
    const auto at = monitorAt_.find(*id);
    // An entry that has vanished from the index, or that the tree cannot take in its old place,
    // turns the whole change into a full build and ends the loop.
    const auto index = at == monitorAt_.end() ? std::nullopt : tree_.replaceMonitor(monitors_[at->second]);
    if (index) {
      change.monitors.push_back(*index);
    } else {
      change.whole = true;
    }
  }
  replaced_.clear();
  reshaped_ = false;
  if (!change.whole) change.folders = tree_.rollUpReplaced();
  if (change.whole) {
    change = {};
    // Events carry monitors, not folders, so the folders come from the present tree. They are
    // copied because that tree is overwritten on the next line.
    std::vector<proto::PulseFolder> folders = tree_.folders();
    tree_ = PulseTree::build(std::move(folders), monitors_);
  }
  // Stored before the signal, since followTree() reads it through treeChange() while the signal is
  // being delivered.
  treeChange_ = std::move(change);
  Q_EMIT monitorsChanged();
}

// While inactive, events still update monitors_ and mark the tree stale, but no rebuild is
// scheduled. Becoming active does the waiting work once, however many events arrived in between.
void PulseScreenModel::setActive(bool active) {
  if (active_ == active) return;
  active_ = active;
  if (!active) {
    rebuild_.cancel();
  } else if (treeStale_) {
    rebuildTree();
  }
}

// Switches the layout at once. An open detail exists in the wide layout only, so it is closed when
// the layout narrows, but in a later turn of the event loop; the queued call tests wide_ again in
// case the width has come back by then.
void PulseScreenModel::setWide(bool wide) {
  if (wide_ == wide) return;
  wide_ = wide;
  if (!wide && open_) {
    // After the frame that changed the layout.
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (!wide_ && open_) {
            open_.reset();
            Q_EMIT changed();
          }
        },
        Qt::QueuedConnection);
  }
  Q_EMIT changed();
}

// Folder and monitor selection exclude each other, so each setter clears the other one.
void PulseScreenModel::selectFolder(std::int64_t id) {
  selectedFolder_ = id;
  selectedMonitor_.reset();
  Q_EMIT changed();
}

void PulseScreenModel::selectMonitor(std::int64_t id) {
  selectedMonitor_ = id;
  selectedFolder_.reset();
  Q_EMIT changed();
}

// In the wide layout the model keeps a copy of the monitor and the pane shows it; in the narrow
// layout the screen is asked for a sheet and open_ stays empty.
void PulseScreenModel::openMonitorDetail(const proto::PulseMonitor& monitor) {
  if (wide_) {
    open_ = monitor;
    Q_EMIT changed();
  } else {
    Q_EMIT sheetRequested(monitor);
  }
}

// Closing also reloads, because the detail may have changed the monitor or its folder. With
// nothing open there is neither a signal nor a load, so a second call costs nothing.
void PulseScreenModel::closeMonitorDetail() {
  if (!open_) return;
  open_.reset();
  Q_EMIT changed();
  load();
}

// The name is trimmed here, before it reaches the service. An empty parentId means that no parent
// folder is given.
void PulseScreenModel::addFolder(QString name, std::optional<std::int64_t> parentId) {
  async::detach(runAddFolder(this, pulse_, name.trimmed().toStdString(), parentId));
}

// Failures are caught and reported inside the coroutine, which matters because it runs detached
// and has no caller to receive them. Success reloads rather than inserting a row by hand.
QCoro::Task<> PulseScreenModel::runAddFolder(QPointer<PulseScreenModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                                             std::string name, std::optional<std::int64_t> parentId) {
  bool failed = false;
  try {
    auto call = pulse->createFolder({.name = std::move(name), .parentId = parentId});
    co_await std::move(call);
  } catch (...) {
    failed = true;
    reportPulseActionFailed(std::current_exception(), "createFolder");
  }
  if (!self) co_return;
  if (failed) {
    Q_EMIT self->notice(Notice::actionFailed);
  } else {
    self->load();
  }
}

void PulseScreenModel::renameFolder(const proto::PulseFolder& folder, QString name) {
  async::detach(runRename(this, pulse_, folder.id, name.trimmed().toStdString()));
}

QCoro::Task<> PulseScreenModel::runRename(QPointer<PulseScreenModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                                          std::optional<std::int64_t> id, std::string name) {
  bool failed = false;
  try {
    // Thrown inside the try block, so a folder without an id takes the same path as a failed call:
    // it is reported and the notice appears.
    if (!id) throw std::invalid_argument("folder without an id");
    auto call = pulse->renameFolder({.id = *id, .name = std::move(name)});
    co_await std::move(call);
  } catch (...) {
    failed = true;
    reportPulseActionFailed(std::current_exception(), "renameFolder");
  }
  if (!self) co_return;
  if (failed) {
    Q_EMIT self->notice(Notice::actionFailed);
  } else {
    self->load();
  }
}

void PulseScreenModel::deleteFolder(const proto::PulseFolder& folder) {
  async::detach(runDelete(this, pulse_, folder.id));
}

QCoro::Task<> PulseScreenModel::runDelete(QPointer<PulseScreenModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                                          std::optional<std::int64_t> id) {
  bool failed = false;
  try {
    if (!id) throw std::invalid_argument("folder without an id");
    auto call = pulse->deleteFolder({.id = *id});
    co_await std::move(call);
  } catch (const std::invalid_argument&) {
    // This handler and the four after it skip reportPulseActionFailed(); the missing id from above
    // lands here as well. Other exceptions are reported. The user sees the same folderNotEmpty
    // notice either way.
    failed = true;
  } catch (const std::out_of_range&) {
    failed = true;
  } catch (const std::range_error&) {
    failed = true;
  } catch (const proto::InvalidArgumentError&) {
    failed = true;
  } catch (const proto::RangeError&) {
    failed = true;
  } catch (...) {
    failed = true;
    reportPulseActionFailed(std::current_exception(), "deleteFolder");
  }
  if (!self) co_return;
  if (failed) {
    Q_EMIT self->notice(Notice::folderNotEmpty);
  } else {
    self->load();
  }
}

void PulseScreenModel::addMonitor(PulseNewMonitor monitor) {
  async::detach(runAddMonitor(this, pulse_, std::move(monitor)));
}

QCoro::Task<> PulseScreenModel::runAddMonitor(QPointer<PulseScreenModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                                              PulseNewMonitor m) {
  // Keeps "not given" apart from an empty text when the form's optional strings are converted.
  auto optText = [](const std::optional<QString>& t) -> std::optional<std::string> {
    if (!t) return std::nullopt;
    return t->toStdString();
  };
  if (m.isProbe()) {
    // Creating a probe can take two calls, so two flags are needed. If creation works and the
    // thresholds fail, both are true: the notice appears and the list reloads. If creation itself
    // fails, there is a notice but no reload.
    bool created = false;
    bool failed = false;
    try {
      auto call = pulse->createTlsProbeMonitor({.name = m.name.toStdString(),
                                                .connectHost = m.connectHost.toStdString(),
                                                .port = m.port,
                                                .serverName = m.serverName.toStdString(),
                                                .folderId = m.folderId,
                                                .periodSeconds = m.periodSeconds,
                                                .graceSeconds = m.graceSeconds,
                                                .timeoutSeconds = m.timeoutSeconds,
                                                .validationMode = m.validationMode,
                                                .expectedThumbprint = optText(m.expectedThumbprint),
                                                .certificateSetKey = optText(m.certificateSetKey),
                                                .warnBeforeDays = m.warnBeforeDays,
                                                .errorBeforeDays = m.errorBeforeDays});
      proto::PulseTlsProbe probe = co_await std::move(call);
      created = true;
      // The second call is made only when the thresholds differ from the default text; otherwise
      // the probe is left as created.
      if (m.thresholdDays != QLatin1StringView(kPulseDefaultThresholds.data(), kPulseDefaultThresholds.size())) {
        auto reminder = pulse->setExpiryThresholds(
            {.monitorId = probe.monitorId, .thresholdDays = m.thresholdDays.toStdString()});
        co_await std::move(reminder);
      }
    } catch (...) {
      failed = true;
      reportPulseActionFailed(std::current_exception(), "createTlsProbeMonitor");
    }
    if (!self) co_return;
    if (failed) Q_EMIT self->notice(Notice::actionFailed);
    // A probe made before a failed reminder call is shown at once, so nobody adds it twice.
    if (!failed || created) self->load();
    co_return;
  }
  // Stays empty when the call fails, which is how the code below tells failure from success after
  // the catch block.
  std::optional<proto::PulseMonitorCreated> made;
  try {
    auto call = pulse->createMonitor({.name = m.name.toStdString(),
                                      .folderId = m.folderId,
                                      .periodSeconds = m.periodSeconds,
                                      .graceSeconds = m.graceSeconds});
    proto::PulseMonitorCreated answer = co_await std::move(call);
    made = std::move(answer);
  } catch (...) {
    reportPulseActionFailed(std::current_exception(), "createMonitor");
  }
  // A screen that is gone never shows the token.
  if (!self || self->disposed_) co_return;
  if (!made) {
    Q_EMIT self->notice(Notice::actionFailed);
    co_return;
  }
  // Without a display hook there is no dialog to wait for, so the list reloads right away. With
  // one, the reload waits until the dialog is closed.
  if (!self->showBeat) {
    self->load();
    co_return;
  }
  // The callback is held by the dialog's connection and runs later, so it keeps the model weakly.
  QPointer<PulseScreenModel> weak = self;
  self->showBeat(QString::fromStdString(made->beatUrl), QString::fromStdString(made->token), [weak] {
    if (weak) weak->load();
  });
}

// ---- name prompt

PulseNamePromptDialog::PulseNamePromptDialog(const QString& title, const QString& hint, const QString& submitLabel,
                                             const QString& initial, QWidget* parent)
    : QDialog(parent) {
  const auto strings = KivL10n::ofOrEnglish(parent);
  QVBoxLayout* layout = pulseDialogFrame(this, QStringLiteral("pulseNamePrompt"), title);
  // A label above the field, because the hint inside it disappears as soon as something is typed.
  auto* label = mutedLabel(strings->pulseNameLabel(), this);
  layout->addWidget(label);
  field_ = new QLineEdit(initial, this);
  field_->setObjectName(QStringLiteral("pulseNameField"));
  field_->setPlaceholderText(hint);
  layout->addWidget(field_);
  submit_ = pulseDialogActions(this, layout, strings->pulseCancel(), QStringLiteral("pulseNameSubmit"), submitLabel);
  connect(submit_, &QPushButton::clicked, this, &PulseNamePromptDialog::submit);
  connect(field_, &QLineEdit::returnPressed, this, &PulseNamePromptDialog::submit);
  connect(field_, &QLineEdit::textChanged, this,
          [this](const QString& t) { submit_->setEnabled(pulseNameValid(t)); });
  // Sets the starting state, which textChanged does not report: a new folder starts with an empty
  // name, a rename with the current one.
  submit_->setEnabled(pulseNameValid(initial));
  // Qt lets push buttons in a dialog react to Enter by default. The field already submits through
  // returnPressed, so Enter would otherwise have two ways in.
  submit_->setAutoDefault(false);
  field_->setFocus();
  resize(400, sizeHint().height());
}

void PulseNamePromptDialog::submit() {
  // Checked again because Enter in the field calls submit() even while the button is disabled.
  if (!pulseNameValid(field_->text())) return;
  result_ = field_->text().trimmed();
  accept();
}

// ---- new monitor dialog

PulseNewMonitorDialog::PulseNewMonitorDialog(const std::vector<proto::PulseFolder>& folders,
                                             std::optional<std::int64_t> preselected, QWidget* parent)
    : QDialog(parent) {
  const auto s = KivL10n::ofOrEnglish(parent);
  // form_ holds the choices and decides whether they are valid; the widgets show them and feed
  // them back through sync(). The folder combo gets the same preselection further down.
  form_.folderId = preselected;
  QVBoxLayout* outer = pulseDialogFrame(this, QStringLiteral("pulseNewMonitorDialog"), s->pulseNewMonitor());
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(scroll);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 4, 0);
  column->setSpacing(6);
  auto addField = [&](const QString& label, QWidget* field) {
    column->addWidget(mutedLabel(label, content));
    column->addWidget(field);
  };
  kind_ = new QComboBox(content);
  kind_->setObjectName(QStringLiteral("pulseKind"));
  kind_->addItem(s->pulseKindHeartbeat(), QStringLiteral("heartbeat"));
  kind_->addItem(s->pulseKindProbe(), QStringLiteral("tlsProbe"));
  addField(s->pulseMonitorType(), kind_);
  name_ = new QLineEdit(content);
  name_->setObjectName(QStringLiteral("pulseMonitorName"));
  name_->setPlaceholderText(s->pulseMonitorNameHint());
  addField(s->pulseNameLabel(), name_);
  folder_ = new QComboBox(content);
  folder_->setObjectName(QStringLiteral("pulseMonitorFolder"));
  // An invalid QVariant stands for "no folder". The comparison below and the change handler both
  // turn it back into an empty optional.
  folder_->addItem(s->pulseRoot(), QVariant());
  for (const auto& f : folders) {
    folder_->addItem(QString::fromStdString(f.name), f.id ? QVariant::fromValue<qlonglong>(*f.id) : QVariant());
  }
  for (int i = 0; i < folder_->count(); ++i) {
    const QVariant v = folder_->itemData(i);
    // Compares optionals, so an empty preselection matches the root entry at index 0 and an id
    // matches the entry that carries it.
    if ((v.isValid() ? std::optional<std::int64_t>(v.toLongLong()) : std::nullopt) == preselected) {
      folder_->setCurrentIndex(i);
      break;
    }
  }
  addField(s->pulseFolderLabel(), folder_);
  period_ = new QComboBox(content);
  period_->setObjectName(QStringLiteral("pulseMonitorPeriod"));
  for (const auto& item : pulsePeriodMenuItems(*s)) period_->addItem(item.label, QVariant::fromValue<qlonglong>(item.seconds));
  addField(s->pulsePeriodLabel(), period_);
  // Starting values come from the form, so the fields and the form agree before the first sync().
  grace_ = new QLineEdit(form_.grace, content);
  grace_->setInputMethodHints(Qt::ImhDigitsOnly);
  addField(s->pulseGraceLabel(), grace_);

  probe_ = new QWidget(content);
  auto* probe = new QVBoxLayout(probe_);
  probe->setContentsMargins(0, 12, 0, 0);
  probe->setSpacing(6);
  // Every field keeps its name above it: a placeholder alone goes once the field is filled.
  auto* hostRow = new QGridLayout();
  hostRow->setHorizontalSpacing(8);
  hostRow->setVerticalSpacing(6);
  host_ = new QLineEdit(probe_);
  host_->setObjectName(QStringLiteral("pulseProbeHost"));
  port_ = new QLineEdit(form_.port, probe_);
  port_->setObjectName(QStringLiteral("pulseProbePort"));
  port_->setInputMethodHints(Qt::ImhDigitsOnly);
  hostRow->addWidget(mutedLabel(s->pulseHostLabel(), probe_), 0, 0);
  hostRow->addWidget(mutedLabel(s->pulsePortLabel(), probe_), 0, 1);
  hostRow->addWidget(host_, 1, 0);
  hostRow->addWidget(port_, 1, 1);
  // The host gets three quarters of the stretch and the port one quarter.
  hostRow->setColumnStretch(0, 3);
  hostRow->setColumnStretch(1, 1);
  probe->addLayout(hostRow);
  serverName_ = new QLineEdit(probe_);
  serverName_->setObjectName(QStringLiteral("pulseProbeServerName"));
  probe->addWidget(mutedLabel(s->pulseServerNameLabel(), probe_));
  probe->addWidget(serverName_);
  probe->addWidget(helpLine(s->pulseServerNameHelp(), probe_));
  validation_ = new QComboBox(probe_);
  validation_->setObjectName(QStringLiteral("pulseProbeValidation"));
  validation_->addItem(s->pulseValidationPublic(), QStringLiteral("publicPki"));
  validation_->addItem(s->pulseValidationPinned(), QStringLiteral("pinnedSelfSigned"));
  probe->addWidget(mutedLabel(s->pulseValidationLabel(), probe_));
  probe->addWidget(validation_);
  thumbprintRow_ = new QWidget(probe_);
  auto* tr = new QVBoxLayout(thumbprintRow_);
  tr->setContentsMargins(0, 0, 0, 0);
  thumbprint_ = new QLineEdit(thumbprintRow_);
  thumbprint_->setObjectName(QStringLiteral("pulseProbeThumbprint"));
  tr->setSpacing(6);
  tr->addWidget(mutedLabel(s->pulseThumbprintLabel(), thumbprintRow_));
  tr->addWidget(thumbprint_);
  probe->addWidget(thumbprintRow_);
  // The three numbers side by side, each with its name above as the other fields have.
  auto* days = new QGridLayout();
  days->setHorizontalSpacing(8);
  days->setVerticalSpacing(6);
  warn_ = new QLineEdit(form_.warn, probe_);
  error_ = new QLineEdit(form_.error, probe_);
  timeout_ = new QLineEdit(form_.timeout, probe_);
  int at = 0;
  for (const auto& [name, field] : {std::pair{s->pulseWarnLabel(), warn_}, std::pair{s->pulseErrorLabel(), error_},
                                    std::pair{s->pulseTimeoutLabel(), timeout_}}) {
    // Names can wrap to different numbers of lines; aligning them to the bottom keeps each one
    // directly above its field.
    days->addWidget(mutedLabel(name, probe_), 0, at, Qt::AlignBottom);
    days->addWidget(field, 1, at);
    days->setColumnStretch(at++, 1);
  }
  probe->addLayout(days);
  thresholds_ = new QLineEdit(form_.thresholds, probe_);
  thresholds_->setObjectName(QStringLiteral("pulseProbeThresholds"));
  probe->addWidget(mutedLabel(s->pulseThresholdsLabel(), probe_));
  probe->addWidget(thresholds_);
  probe->addWidget(helpLine(s->pulseThresholdsHelp(), probe_));
  certificateSet_ = new QLineEdit(probe_);
  probe->addWidget(mutedLabel(s->pulseCertSetLabel(), probe_));
  probe->addWidget(certificateSet_);
  probe->addWidget(helpLine(s->pulseCertSetHelp(), probe_));
  column->addWidget(probe_);
  column->addStretch(1);
  placeScrollPage(scroll, content);
  // A form taller than the dialog fades into the dialog's fill under an arrow instead of ending
  // mid-field.
  fadeScrollEnd(scroll, QColor::fromRgba(inkOf(this).dialogSurface));
  outer->addWidget(scroll, 1);
  create_ = pulseDialogActions(this, outer, s->pulseCancel(), QStringLiteral("pulseMonitorCreate"), s->pulseCreate());
  create_->setAutoDefault(false);

  // Handlers are connected after the last widget exists, because sync() reads every text field and
  // shows or hides rows. The combo changes made while filling them therefore trigger nothing.
  connect(kind_, &QComboBox::currentIndexChanged, this, [this] {
    if (syncing_) return;
    const QVariant v = kind_->currentData();
    form_.chooseKind(v.isValid() ? std::optional(v.toString().toStdString()) : std::nullopt);
    // Choosing a kind may also change the period held in the form, so the combo is brought in line
    // before the rest is synchronised.
    showPeriod();
    sync();
  });
  connect(period_, &QComboBox::currentIndexChanged, this, [this] {
    // A change made by showPeriod() is not a choice by the user and must not be passed to
    // choosePeriod() as one.
    if (syncing_) return;
    const QVariant v = period_->currentData();
    form_.choosePeriod(v.isValid() ? std::optional<std::int64_t>(v.toLongLong()) : std::nullopt);
    sync();
  });
  connect(folder_, &QComboBox::currentIndexChanged, this, [this] {
    const QVariant v = folder_->currentData();
    form_.folderId = v.isValid() ? std::optional<std::int64_t>(v.toLongLong()) : std::nullopt;
  });
  connect(validation_, &QComboBox::currentIndexChanged, this, [this] {
    const QVariant v = validation_->currentData();
    form_.chooseValidation(v.isValid() ? std::optional(v.toString().toStdString()) : std::nullopt);
    sync();
  });
  for (QLineEdit* e : {name_, grace_, host_, port_, serverName_, thumbprint_, warn_, error_, timeout_, thresholds_,
                       certificateSet_}) {
    connect(e, &QLineEdit::textChanged, this, &PulseNewMonitorDialog::sync);
  }
  connect(create_, &QPushButton::clicked, this, &PulseNewMonitorDialog::submit);
  showPeriod();
  sync();
  name_->setFocus();
  resize(460, 560);
}

// Shows the form's period in the combo. syncing_ is raised around the change so the period handler
// ignores it.
void PulseNewMonitorDialog::showPeriod() {
  syncing_ = true;
  // findData() gives -1 when the period is not among the menu entries; the combo then keeps its
  // current entry. The value is stored and searched as qlonglong on both sides.
  const int at = period_->findData(QVariant::fromValue<qlonglong>(form_.periodSeconds));
  if (at >= 0) period_->setCurrentIndex(at);
  syncing_ = false;
}

// Copies the text fields into the form, then derives what is visible and whether Create is
// enabled. It runs on each edit, so the button follows the form's validity while the user types.
void PulseNewMonitorDialog::sync() {
  form_.name = name_->text();
  form_.grace = grace_->text();
  form_.host = host_->text();
  form_.port = port_->text();
  form_.serverName = serverName_->text();
  form_.thumbprint = thumbprint_->text();
  form_.warn = warn_->text();
  form_.error = error_->text();
  form_.timeout = timeout_->text();
  form_.thresholds = thresholds_->text();
  form_.certificateSet = certificateSet_->text();
  probe_->setVisible(form_.kind == "tlsProbe");
  thumbprintRow_->setVisible(form_.validationMode == "pinnedSelfSigned");
  create_->setEnabled(form_.valid());
}

void PulseNewMonitorDialog::submit() {
  // Takes the latest texts first. If the form then yields no result, the dialog stays open with
  // its contents.
  sync();
  result_ = form_.submit();
  if (result_) accept();
}

// ---- beat dialog

PulseBeatDialog::PulseBeatDialog(const QString& beatUrl, const QString& token, QWidget* parent)
    : QDialog(parent), command_(pulseBeatCommand(beatUrl, token)) {
  const auto s = KivL10n::ofOrEnglish(parent);
  // The title stays generic: the window title never carries the URL or token.
  QVBoxLayout* layout = pulseDialogFrame(this, QStringLiteral("pulseBeatDialog"), s->pulseBeatTitle());
  // The dialog is opened without being waited for and nobody keeps it, so it deletes itself on
  // closing, and the token shown in it goes with the widgets.
  setAttribute(Qt::WA_DeleteOnClose);
  auto* url = new CopyableField(beatUrl, s->pulseCopied(), this);
  url->setObjectName(QStringLiteral("pulseBeatUrl"));
  layout->addWidget(url);
  layout->addWidget(mutedLabel(s->pulseTokenLabel(), this));
  auto* tokenField = new CopyableField(token, s->pulseCopied(), this);
  tokenField->setObjectName(QStringLiteral("pulseBeatToken"));
  layout->addWidget(tokenField);
  layout->addWidget(mutedLabel(s->pulseSnippetLabel(), this));
  auto* command = new CopyableField(command_, s->pulseCopied(), this);
  command->setObjectName(QStringLiteral("pulseBeatCommand"));
  layout->addWidget(command);
  layout->addWidget(mutedLabel(s->pulseTokenOnce(), this));
  auto* ok = pulseDialogActions(this, layout, QString(), QStringLiteral("pulseBeatOk"), s->pulseOk());
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  resize(520, sizeHint().height());
}

// ---- screen

PulseScreen::PulseScreen(QWidget* leading, QWidget* docked, QWidget* parent) : QWidget(parent) {
  build(leading, docked);
}

// Uses the given service and scheduler and starts loading at once, without waiting to be shown.
PulseScreen::PulseScreen(std::shared_ptr<KivMessengerPulse> pulse, async::Scheduler& scheduler, QWidget* leading,
                         QWidget* docked, QWidget* parent)
    : QWidget(parent), pulse_(std::move(pulse)), scheduler_(&scheduler) {
  build(leading, docked);
  start();
}

// Looked up on each call instead of being stored, so texts set after a language change come from
// the new language.
std::shared_ptr<const KivL10n> PulseScreen::strings() const { return KivL10n::ofOrEnglish(this); }

// Creates both layouts up front; later code switches between them and fills rows. The texts and
// icons are left to refresh(), which sets them again whenever language or palette changes.
void PulseScreen::build(QWidget* leading, QWidget* docked) {
  setObjectName(QStringLiteral("pulseScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  // The same inset with or without the section button: it hides itself outside the kebab mode,
  // and a styled button paints over its contents margins.
  auto* header = new KivPageHeader(this, QString(), 16, false);
  title_ = header->title();
  if (leading) header->row()->insertWidget(0, leading);
  refresh_ = header->addRefresh([this] {
    // The header exists before start() has created the model, so a click may come while model_ is
    // still null.
    if (model_) model_->load();
  }, QString());
  add_ = barButton(QStringLiteral("pulseAddButton"), header);
  add_->setPopupMode(QToolButton::InstantPopup);
  header->addControl(add_);
  allowlist_ = barButton(QStringLiteral("pulseAllowlistButton"), header);
  header->addControl(allowlist_);
  layout->addWidget(header);

  body_ = new KivPageStack(this, QStringLiteral("pulseProgress"));
  message_ = new PulseCenteredMessage(body_);
  body_->setMessageWidget(message_);
  connect(message_, &PulseCenteredMessage::buttonClicked, this, [this] {
    if (model_) model_->load();
  });

  // Context menus exist for folders only; a request on a monitor row ends here.
  auto onMenu = [this](const QModelIndex& at, QPoint global) {
    if (at.data(kindRole).toInt() == 0) openFolderMenu(at.data(idRole).toLongLong(), global);
  };
  auto onControl = [this](std::int64_t id, bool menu, QPoint global) {
    if (menu) {
      openFolderMenu(id, global);
    } else {
      openAlerts(id);
    }
  };
  // Shared by mouse clicks and Enter. A folder opens or closes; a monitor is looked up by its id
  // in the model's list, since the row holds no monitor data beyond what it paints.
  auto onClicked = [this](QTreeView* view, const QModelIndex& at) {
    if (at.data(kindRole).toInt() == 0) {
      view->setExpanded(at, !view->isExpanded(at));
      return;
    }
    const std::int64_t id = at.data(idRole).toLongLong();
    for (const auto& m : model_->monitors()) {
      if (m.id == id) {
        model_->openMonitorDetail(m);
        return;
      }
    }
  };
  // Records which folders the user opens and closes. Both trees write to the same set, so folders
  // stay open across a switch between the narrow and the wide layout. Signals fired while rows are
  // being filled are ignored, as they do not come from the user.
  auto keepExpanded = [this](QTreeView* view) {
    connect(view, &QTreeView::expanded, this, [this](const QModelIndex& at) {
      if (!filling_) expanded_.insert(folderKey(at.data(idRole).toLongLong()));
    });
    connect(view, &QTreeView::collapsed, this, [this](const QModelIndex& at) {
      if (!filling_) expanded_.erase(folderKey(at.data(idRole).toLongLong()));
    });
  };

  tree_ = new PulseTileView(body_, onMenu);
  tree_->setObjectName(QStringLiteral("pulseTree"));
  treeRows_ = new QStandardItemModel(this);
  tree_->setModel(treeRows_);
  tree_->setItemDelegate(new PulseTileDelegate(this, onControl));
  connect(tree_, &QTreeView::clicked, this, [this, onClicked](const QModelIndex& at) { onClicked(tree_, at); });
  installRowEnter(tree_, [this, onClicked](const QModelIndex& at) { onClicked(tree_, at); });
  keepExpanded(tree_);
  // The order of the two addContent() calls matters: refresh() and body() expect the narrow tree
  // at index 2 and the wide layout at index 3.
  body_->addContent(kivListPage(tree_, body_));

  wideBody_ = new QWidget(body_);
  auto* wideRow = new QHBoxLayout(wideBody_);
  wideRow->setContentsMargins(0, 0, 0, 0);
  wideRow->setSpacing(0);
  auto* left = new QWidget(wideBody_);
  left->setFixedWidth(kLeftColumn);
  auto* leftColumn = new QVBoxLayout(left);
  leftColumn->setContentsMargins(0, 0, 0, 0);
  leftColumn->setSpacing(0);
  roots_ = new QListView(left);
  roots_->setObjectName(QStringLiteral("pulseRoots"));
  rootRows_ = new QStandardItemModel(this);
  roots_->setModel(rootRows_);
  roots_->setItemDelegate(new PulseRootDelegate(this));
  roots_->setMouseTracking(true);
  roots_->setSelectionMode(QAbstractItemView::NoSelection);
  roots_->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
  // Used for click and Enter alike. It only changes the model's selection; the pane follows
  // through changed() and a refill.
  const auto selectRoot = [this](const QModelIndex& at) {
    const std::int64_t id = at.data(idRole).toLongLong();
    if (at.data(kindRole).toInt() == 0) {
      model_->selectFolder(id);
    } else {
      model_->selectMonitor(id);
    }
  };
  connect(roots_, &QListView::clicked, this, selectRoot);
  installRowEnter(roots_, selectRoot);
  // The roots on their panel; the docked bar under it keeps the column's whole width.
  auto* rootsBox = new QVBoxLayout();
  rootsBox->setContentsMargins(8, 0, 8, 8);
  rootsBox->addWidget(new KivListPanel(roots_, left));
  leftColumn->addLayout(rootsBox, 1);
  if (docked) {
    leftColumn->addWidget(docked);
    // Owned by the column it watches, hence no pointer is kept. Without a docked bar the fixed
    // width set above stays.
    new LeftColumnWidth(left, docked, kLeftColumn);
  }
  wideRow->addWidget(left);

  paneStack_ = new QStackedWidget(wideBody_);
  // 0: placeholder, 1: folder or monitor list, 2: detail.
  placeholder_ = new PulseCenteredMessage(paneStack_);
  paneStack_->addWidget(placeholder_);
  auto* listPage = new QWidget(paneStack_);
  auto* listColumn = new QVBoxLayout(listPage);
  listColumn->setContentsMargins(0, 0, 8, 8);
  listColumn->setSpacing(0);
  paneHeader_ = new QWidget(listPage);
  paneHeader_->setFixedHeight(52);
  auto* headerRow = new QHBoxLayout(paneHeader_);
  headerRow->setContentsMargins(16, 0, 8, 0);
  auto* folderIcon = new QLabel(paneHeader_);
  folderIcon->setObjectName(QStringLiteral("pulseHeaderIcon"));
  headerRow->addWidget(folderIcon);
  paneTitle_ = new QLabel(paneHeader_);
  paneTitle_->setObjectName(QStringLiteral("pulsePaneTitle"));
  paneTitle_->setTextFormat(Qt::PlainText);
  QFont pf = paneTitle_->font();
  pf.setPixelSize(17);
  pf.setWeight(QFont::DemiBold);
  paneTitle_->setFont(pf);
  headerRow->addWidget(paneTitle_, 1);
  paneAlerts_ = barButton(QStringLiteral("pulsePaneAlerts"), paneHeader_);
  headerRow->addWidget(paneAlerts_);
  paneMenu_ = barButton(QStringLiteral("pulsePaneMenu"), paneHeader_);
  headerRow->addWidget(paneMenu_);
  listColumn->addWidget(paneHeader_);
  paneTree_ = new PulseTileView(listPage, onMenu);
  paneTree_->setObjectName(QStringLiteral("pulsePaneTree"));
  paneRows_ = new QStandardItemModel(this);
  paneTree_->setModel(paneRows_);
  paneTree_->setItemDelegate(new PulseTileDelegate(this, onControl));
  connect(paneTree_, &QTreeView::clicked, this,
          [this, onClicked](const QModelIndex& at) { onClicked(paneTree_, at); });
  installRowEnter(paneTree_, [this, onClicked](const QModelIndex& at) { onClicked(paneTree_, at); });
  keepExpanded(paneTree_);
  listColumn->addWidget(new KivListPanel(paneTree_, listPage), 1);
  paneStack_->addWidget(listPage);
  detailPage_ = new QWidget(paneStack_);
  auto* detailColumn = new QVBoxLayout(detailPage_);
  detailColumn->setContentsMargins(0, 0, 8, 8);
  detailColumn->setSpacing(0);
  auto* detailHeader = new QHBoxLayout();
  detailHeader->setContentsMargins(8, 6, 8, 6);
  auto* back = new KivBackButton(detailPage_);
  back->setObjectName(QStringLiteral("pulseDetailBack"));
  connect(back, &QAbstractButton::clicked, this, [this] { model_->closeMonitorDetail(); });
  detailHeader->addWidget(back);
  detailTitle_ = new QLabel(detailPage_);
  detailTitle_->setTextFormat(Qt::PlainText);
  detailTitle_->setFont(pf);
  detailHeader->addWidget(detailTitle_, 1);
  detailColumn->addLayout(detailHeader);
  // The detail's texts, buttons and badges sit on a glass panel, readable over any wallpaper.
  auto* panel = new GlassBackdrop(24, detailPage_);
  panel->setReadingTint(0.8);
  panel->setCornerRadius(16);
  detailHolder_ = panel;
  auto* holder = new QVBoxLayout(detailHolder_);
  holder->setContentsMargins(0, 0, 0, 0);
  detailColumn->addWidget(detailHolder_, 1);
  paneStack_->addWidget(detailPage_);
  wideRow->addWidget(paneStack_, 1);
  body_->addContent(wideBody_);
  layout->addWidget(body_, 1);

  connect(paneMenu_, &QToolButton::clicked, this, [this] {
    // The menu opens at the button's lower left corner; the button is 40 high.
    if (model_->selectedFolder()) openFolderMenu(*model_->selectedFolder(), paneMenu_->mapToGlobal(QPoint(0, 40)));
  });
  connect(paneAlerts_, &QToolButton::clicked, this, [this] {
    if (model_->selectedFolder()) openAlerts(*model_->selectedFolder());
  });
  connect(allowlist_, &QToolButton::clicked, this, [this] {
    if (!model_) return;
    auto pulse = model_->pulse();
    // The lambda captures nothing and gets its data as parameters. Parameters are copied into the
    // coroutine's frame, while captures would live in the temporary lambda, which is gone once the
    // coroutine has suspended.
    async::detach([](QPointer<PulseScreen> from, std::shared_ptr<KivMessengerPulse> p) -> QCoro::Task<> {
      if (!from) co_return;
      // Named first: GCC 12 releases a lambda temporary's captures twice inside a co_await.
      auto open = KivMessenger::openScreen(from, [p] { return new PulseAllowlistScreen(p); });
      co_await open;
    }(this, pulse));
  });
  auto* addMenu = new QMenu(add_);
  // Created without text because refresh() sets text and icon by position: folder at 0, monitor at
  // 1. The order here must match.
  auto* addFolderAction = addMenu->addAction(QString());
  addFolderAction->setObjectName(QStringLiteral("pulseAddFolder"));
  auto* addMonitorAction = addMenu->addAction(QString());
  addMonitorAction->setObjectName(QStringLiteral("pulseAddMonitor"));
  connect(addFolderAction, &QAction::triggered, this, [this] { openAddFolder(std::nullopt); });
  connect(addMonitorAction, &QAction::triggered, this, [this] { openAddMonitor(std::nullopt); });
  add_->setMenu(addMenu);
  // No model exists yet, so this call sets the header texts and icons and shows the progress page.
  refresh();
}

// Runs once, from the second constructor or from the first showEvent(). The signals are connected
// before load(), because load() emits changed() before it returns.
void PulseScreen::start() {
  if (started_) return;
  started_ = true;
  if (!pulse_) {
    // The runtime's state error when it has no session.
    pulse_ = KivMessenger::runtime().pulse();
    scheduler_ = &KivMessenger::runtime().scheduler();
  }
  model_ = new PulseScreenModel(pulse_, *scheduler_, this);
  model_->showBeat = [this](const QString& url, const QString& token, std::function<void()> closed) {
    auto* dialog = new PulseBeatDialog(url, token, this);
    // finished fires however the dialog is closed, so the reload with the new monitor happens for
    // OK and for Escape alike.
    connect(dialog, &QDialog::finished, this, [closed = std::move(closed)] { closed(); });
    dialog->open();
  };
  connect(model_, &PulseScreenModel::changed, this, &PulseScreen::refresh);
  connect(model_, &PulseScreenModel::monitorsChanged, this, &PulseScreen::followTree);
  clock_ = std::make_shared<PulseTileClock>();
  clock_->model = model_;
  connect(model_, &PulseScreenModel::notice, this, [this](PulseScreenModel::Notice n) {
    const auto s = strings();
    SnackBarHost::of(this).show(n == PulseScreenModel::Notice::folderNotEmpty ? s->pulseFolderNotEmpty()
                                                                              : s->pulseActionFailed());
  });
  connect(model_, &PulseScreenModel::sheetRequested, this, &PulseScreen::openSheet);
  // The layout is settled before loading, so the first rows are filled for the right width.
  updateWide();
  model_->load();
}

// The first show also starts the screen; afterwards start() returns at once, and only the model's
// activity changes.
void PulseScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  start();
  model_->setActive(true);
}

void PulseScreen::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // The stream goes on; the tree waits until the screen is seen again.
  if (model_) model_->setActive(false);
}

void PulseScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  updateWide();
}

// Measures the page area rather than the window, so the choice follows the room the screen really
// has. Before start() there is no model to tell; start() calls this itself.
void PulseScreen::updateWide() {
  if (model_) model_->setWide(body_->width() >= kWideFrom);
}

// Strings are set as plain text and icons are pixmaps drawn in a fixed ink, so neither follows a
// new language or palette without being set again.
void PulseScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) refresh();
}

// Translates the stack's index. It has to agree with the order in which build() added the pages
// and with the indexes used in refresh().
PulseScreen::Body PulseScreen::body() const {
  switch (body_->currentIndex()) {
    case 0: return Body::progress;
    case 1: return Body::message;
    case 2: return Body::narrow;
    default: return Body::wide;
  }
}

// Follows paneStack_: 2 is the detail, 1 the list and 0 the placeholder, whose message serves as
// the title.
QString PulseScreen::paneTitle() const {
  if (paneStack_->currentIndex() == 2) return detailTitle_->text();
  if (paneStack_->currentIndex() == 1) return paneTitle_->text();
  return placeholder_->message();
}

// Changes the remembered set and fills the rows again, which applies it. Before the data is ready
// fillTrees() returns early, but the entry stays and takes effect at the first fill.
void PulseScreen::setExpanded(std::int64_t folderId, bool on) {
  if (on) {
    expanded_.insert(folderKey(folderId));
  } else {
    expanded_.erase(folderKey(folderId));
  }
  fillTrees();
}

// Returns a copy, so callers can keep it across a reload that replaces the model's folders.
std::optional<proto::PulseFolder> PulseScreen::folderById(std::int64_t id) const {
  if (!model_) return std::nullopt;
  for (const auto& f : model_->folders()) {
    if (f.id == id) return f;
  }
  return std::nullopt;
}

std::vector<PulseFolderAction> PulseScreen::folderMenu(std::int64_t folderId) const {
  if (!model_) return {};
  return pulseFolderMenu(model_->access().folderRole(folderId), static_cast<bool>(pulsePages().members));
}

// The bell needs both an alerts page to open and admin rights on the folder.
bool PulseScreen::alertsShown(std::int64_t folderId) const {
  return model_ && pulsePages().alerts && model_->access().folderAtLeast(folderId, "admin");
}

// Sets everything visible from the model's state. It may be called before start(): a missing model
// counts as loading.
void PulseScreen::refresh() {
  // Lowered first, because several returns below leave without filling rows. Only a completed
  // fillTrees() raises it again, and followTree() relies on it before touching stored items.
  rowsCurrent_ = false;
  const auto s = strings();
  const QColor ink = pulseInk(this);
  title_->setText(s->pulseTitle());
  refresh_->setToolTip(s->pulseRefresh());
  add_->setIcon(QIcon(iconPixmap(Icon::add, 22, ink)));
  add_->setToolTip(s->pulseAdd());
  allowlist_->setIcon(QIcon(iconPixmap(Icon::shield, 22, ink)));
  allowlist_->setToolTip(s->pulseAllowlistTitle());
  const auto actions = add_->menu()->actions();
  actions[0]->setText(s->pulseMenuFolder());
  actions[0]->setIcon(QIcon(iconPixmap(Icon::createFolder, 18, ink)));
  actions[1]->setText(s->pulseMenuMonitor());
  actions[1]->setIcon(QIcon(iconPixmap(Icon::heart, 18, ink)));
  paneMenu_->setIcon(QIcon(iconPixmap(Icon::more, 22, ink)));
  paneAlerts_->setIcon(QIcon(iconPixmap(Icon::bell, 22, ink)));
  paneAlerts_->setToolTip(s->pulseAlerts());
  if (auto* icon = paneHeader_->findChild<QLabel*>(QStringLiteral("pulseHeaderIcon")))
    icon->setPixmap(iconPixmap(Icon::folder, 20, faded(ink, 0.7)));

  const auto state = model_ ? model_->state() : PulseScreenModel::State::loading;
  // Hidden when the data could not be loaded, but kept while loading, so the buttons do not vanish
  // during an ordinary reload.
  const bool actionsShown = state != PulseScreenModel::State::noAccess && state != PulseScreenModel::State::loadError;
  add_->setVisible(actionsShown);
  allowlist_->setVisible(actionsShown);
  switch (state) {
    case PulseScreenModel::State::loading:
      body_->setCurrentIndex(0);
      return;
    case PulseScreenModel::State::noAccess:
      message_->show(Icon::lock, s->pulseNoAccess());
      body_->setCurrentIndex(1);
      return;
    case PulseScreenModel::State::loadError: {
      // An unreachable service gets its own message without technical details; for other failures
      // the error's text is added. Both offer the retry button, which the lack of access above
      // does not.
      const bool unreachable = isUnreachable(model_->loadError());
      message_->show(Icon::cloudOff, unreachable ? s->pulseUnreachable() : s->pulseLoadFailed(),
                     unreachable ? QString() : QString::fromStdString(errorTextOf(model_->loadError())),
                     s->pulseRetry());
      body_->setCurrentIndex(1);
      return;
    }
    case PulseScreenModel::State::ready: break;
  }
  const PulseTree& tree = model_->tree();
  if (tree.rootFolders().empty() && tree.rootMonitors().empty()) {
    message_->show(Icon::heart, s->pulseNoMonitors());
    body_->setCurrentIndex(1);
    return;
  }
  // Index 3 is the wide layout, 2 the narrow tree. Just the one on view is filled, since a change
  // of width emits changed() and comes through here again.
  body_->setCurrentIndex(model_->wide() ? 3 : 2);
  fillTrees();
}

// Builds the rows of the current layout anew from the tree and the access map, then restores which
// folders are open. Does nothing until the model is ready, so it can be called at any time.
void PulseScreen::fillTrees() {
  if (!model_ || model_->state() != PulseScreenModel::State::ready) return;
  const auto s = strings();
  const PulseTree& tree = model_->tree();
  const PulseAccessMap& access = model_->access();
  const std::int64_t now = scheduler_->systemMillis();
  const QString locale = QLocale().name().section(u'_', 0, 0);
  const bool alertsPage = static_cast<bool>(pulsePages().alerts);
  const bool membersPage = static_cast<bool>(pulsePages().members);
  // Clearing models and reopening folders makes the views send expanded and collapsed signals.
  // Until the flag falls at the end, those do not alter expanded_.
  filling_ = true;
  // These maps point to items inside the models. Clearing a model deletes its items, so the
  // pointers must go before new rows are registered.
  shownMonitors_.clear();
  shownFolders_.clear();
  *clock_ = {.model = model_, .strings = s, .now = now, .locale = locale};

  auto monitorItem = [&](std::size_t i) {
    const proto::PulseMonitor& m = tree.monitor(i);
    auto* item = new PulseMonitorTile(clock_, i, m);
    item->setEditable(false);
    item->setData(1, kindRole);
    item->setData(QVariant::fromValue<qlonglong>(m.id.value_or(0)), idRole);
    setMonitorTileState(item, this, *s, m);
    // Registers the item by tree index so followTree() can find it. The false marks a full tile,
    // as opposed to a compact root row, which is coloured by another rule.
    shownMonitors_.emplace(i, ShownMonitor{item, false});
    return item;
  };
  std::function<QStandardItem*(const proto::PulseFolder&, int)> folderItem =
      [&](const proto::PulseFolder& f, int depth) -> QStandardItem* {
    auto* item = new QStandardItem(QString::fromStdString(f.name));
    item->setEditable(false);
    item->setData(0, kindRole);
    const std::int64_t id = f.id.value_or(0);
    item->setData(QVariant::fromValue<qlonglong>(id), idRole);
    // A folder has no status of its own; its dot shows what the tree has rolled up from below, or
    // the colour for no status.
    item->setData(pulseStatusColor(this, f.id ? tree.rollup(id) : std::nullopt), colourRole);
    if (f.id) shownFolders_.emplace(id, item);
    item->setData(alertsPage && access.folderAtLeast(f.id, "admin"), alertsRole);
    // The button shows exactly when the menu would have entries, because both come from
    // pulseFolderMenu().
    item->setData(!pulseFolderMenu(access.folderRole(f.id), membersPage).empty(), menuRole);
    // The depth limit bounds the recursion: a folder at depth 256 is listed without its contents.
    // A folder without an id gets no children either, since children are found by id.
    if (f.id && depth < 256) {
      for (std::size_t i : tree.subfolders(f.id)) item->appendRow(folderItem(tree.folder(i), depth + 1));
      for (std::size_t i : tree.monitorsIn(f.id)) item->appendRow(monitorItem(i));
    }
    return item;
  };
  // Reopens the folders named in expanded_. It descends into those alone, so rows under a closed
  // folder are not visited.
  auto restoreExpanded = [this](QTreeView* view, QStandardItemModel* rows) {
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
      for (int r = 0; r < rows->rowCount(parent); ++r) {
        const QModelIndex at = rows->index(r, 0, parent);
        if (at.data(kindRole).toInt() != 0) continue;
        if (expanded_.count(folderKey(at.data(idRole).toLongLong()))) {
          view->setExpanded(at, true);
          walk(at);
        }
      }
    };
    walk({});
  };

  if (!model_->wide()) {
    // Clearing the rows throws the view back to the top, so the position is saved here and put
    // back after the folders are open again; a scroll bar accepts values only within the range its
    // rows give it.
    const int scroll = tree_->verticalScrollBar() ? tree_->verticalScrollBar()->value() : 0;
    treeRows_->clear();
    for (std::size_t i : tree.rootFolders()) treeRows_->appendRow(folderItem(tree.folder(i), 0));
    for (std::size_t i : tree.rootMonitors()) treeRows_->appendRow(monitorItem(i));
    restoreExpanded(tree_, treeRows_);
    tree_->verticalScrollBar()->setValue(scroll);
  } else {
    rootRows_->clear();
    for (std::size_t i : tree.rootFolders()) {
      const auto& f = tree.folder(i);
      auto* item = new QStandardItem(QString::fromStdString(f.name));
      item->setEditable(false);
      item->setData(0, kindRole);
      item->setData(QVariant::fromValue<qlonglong>(f.id.value_or(0)), idRole);
      item->setData(pulseStatusColor(this, f.id ? tree.rollup(*f.id) : std::nullopt), colourRole);
      if (f.id) shownFolders_.emplace(*f.id, item);
      // The id is tested too: an empty selection equals the empty id of a folder without one,
      // which would otherwise be highlighted.
      item->setData(f.id && model_->selectedFolder() == f.id, selectedRole);
      rootRows_->appendRow(item);
    }
    for (std::size_t i : tree.rootMonitors()) {
      const auto& m = tree.monitor(i);
      auto* item = new QStandardItem(QString::fromStdString(m.name));
      item->setEditable(false);
      item->setData(1, kindRole);
      item->setData(QVariant::fromValue<qlonglong>(m.id.value_or(0)), idRole);
      item->setData(rootMonitorColour(this, m), colourRole);
      // A selected root monitor is on screen twice, as this row and as a tile in the pane. If its
      // tree index is 4, the map then holds two entries for 4, one with true and one with false.
      shownMonitors_.emplace(i, ShownMonitor{item, true});
      item->setData(m.id && model_->selectedMonitor() == m.id, selectedRole);
      rootRows_->appendRow(item);
    }
    // The right pane: the detail, the selected folder, the selected monitor or the placeholder.
    paneRows_->clear();
    std::optional<proto::PulseFolder> selectedFolder;
    if (model_->selectedFolder()) {
      // The left column lists root entries, so the selection is looked for among those. If the
      // selected entry is gone after a reload, nothing is found and the pane falls back to the
      // placeholder.
      for (std::size_t i : tree.rootFolders()) {
        if (tree.folder(i).id == model_->selectedFolder()) selectedFolder = tree.folder(i);
      }
    }
    std::optional<std::size_t> selectedMonitor;
    if (model_->selectedMonitor()) {
      for (std::size_t i : tree.rootMonitors()) {
        if (tree.monitor(i).id == model_->selectedMonitor()) selectedMonitor = i;
      }
    }
    // An open detail takes precedence over the selection, which remains highlighted on the left
    // and reappears in the pane once the detail closes.
    if (model_->openMonitor()) {
      showDetail();
    } else if (selectedFolder) {
      paneHeader_->show();
      paneTitle_->setText(QString::fromStdString(selectedFolder->name));
      paneAlerts_->setVisible(alertsPage && access.folderAtLeast(selectedFolder->id, "admin"));
      paneMenu_->setVisible(!pulseFolderMenu(access.folderRole(selectedFolder->id), membersPage).empty());
      for (std::size_t i : tree.subfolders(selectedFolder->id)) paneRows_->appendRow(folderItem(tree.folder(i), 1));
      for (std::size_t i : tree.monitorsIn(selectedFolder->id)) paneRows_->appendRow(monitorItem(i));
      // An empty folder shows the placeholder page instead of an empty list; the title bar belongs
      // to the list page and is not seen then.
      if (paneRows_->rowCount() == 0) {
        placeholder_->show(Icon::heart, s->pulseNoMonitors());
        paneStack_->setCurrentIndex(0);
      } else {
        restoreExpanded(paneTree_, paneRows_);
        paneStack_->setCurrentIndex(1);
      }
    } else if (selectedMonitor) {
      // A single root monitor has no folder to name, so the title bar with its folder controls is
      // hidden.
      paneHeader_->hide();
      paneTitle_->clear();
      paneRows_->appendRow(monitorItem(*selectedMonitor));
      paneStack_->setCurrentIndex(1);
    } else {
      placeholder_->show(Icon::heart, s->pulseTitle());
      paneStack_->setCurrentIndex(0);
    }
    // Removes a detail that is no longer open, along with its key, so opening the same monitor
    // later builds a new one.
    if (!model_->openMonitor() && detail_) {
      delete detail_.data();
      detailKey_.reset();
    }
  }
  filling_ = false;
  rowsCurrent_ = true;
}

// Applies a tree change to the rows already on screen where that is possible, which keeps scroll
// position and open folders untouched.
void PulseScreen::followTree() {
  const PulseTreeChange& change = model_->treeChange();
  // In-place work needs rows that were filled from this very arrangement of the tree. A rebuilt
  // tree has other indexes, and after an early return in refresh() the stored items may be out of
  // date, so both cases refresh fully.
  if (change.whole || !rowsCurrent_ || model_->state() != PulseScreenModel::State::ready) {
    refresh();
    return;
  }
  const auto s = strings();
  const PulseTree& tree = model_->tree();
  // The tiles share this clock object, so moving it here is enough for their subtitles to be
  // worked out against the new time when next read.
  clock_->now = scheduler_->systemMillis();
  for (std::size_t i : change.monitors) {
    const proto::PulseMonitor& m = tree.monitor(i);
    // One monitor can have several rows, so the whole range is updated; the rootRow mark picks the
    // rule that also applied when the row was filled.
    const auto [from, to] = shownMonitors_.equal_range(i);
    for (auto it = from; it != to; ++it) {
      if (it->second.rootRow) {
        it->second.item->setData(rootMonitorColour(this, m), colourRole);
      } else {
        setMonitorTileState(it->second.item, this, *s, m);
      }
    }
  }
  for (std::int64_t id : change.folders) {
    const QColor colour = pulseStatusColor(this, tree.rollup(id));
    const auto [from, to] = shownFolders_.equal_range(id);
    for (auto it = from; it != to; ++it) it->second->setData(colour, colourRole);
  }
  // The clock moved: the rows on screen read their relative times again.
  for (QTreeView* view : {tree_, paneTree_}) {
    if (view->isVisible()) view->viewport()->update();
  }
}

// Puts the open monitor into the pane. Called on each refill while a detail is open, so it must
// leave an existing detail for the same monitor alone.
void PulseScreen::showDetail() {
  const auto open = model_->openMonitor();
  if (!open) return;
  detailTitle_->setText(QString::fromStdString(open->name));
  // Keyed by the monitor id: another monitor gets a fresh detail, the same one keeps its state.
  if (!detail_ || detailKey_ != open->id) {
    delete detail_.data();
    PulseDetailInputs in{.pulse = model_->pulse(),
                         .monitor = *open,
                         .folders = model_->folders(),
                         .role = model_->access().monitorRole(open->id),
                         .onChanged = [self = QPointer<PulseScreen>(this)] {
                           // When the detail reports a change it is closed, and closing reloads
                           // the data.
                           if (self && self->model_) self->model_->closeMonitorDetail();
                         }};
    detail_ = pulsePages().detail ? pulsePages().detail(in) : pulseDefaultDetail(in);
    detailKey_ = open->id;
    // Adding the widget to the layout gives it the holder as parent, which then owns it.
    detailHolder_->layout()->addWidget(detail_);
  }
  paneStack_->setCurrentIndex(2);
}

// Narrow counterpart of showDetail(). No onChanged is needed, because the data is reloaded after
// the sheet in any case.
void PulseScreen::openSheet(const proto::PulseMonitor& monitor) {
  PulseDetailInputs in{.pulse = model_->pulse(),
                       .monitor = monitor,
                       .folders = model_->folders(),
                       .role = model_->access().monitorRole(monitor.id),
                       .onChanged = {}};
  QWidget* content = pulsePages().detail ? pulsePages().detail(in) : pulseDefaultDetail(in);
  // The screen may have been destroyed by the time the sheet returns, so both it and the model are
  // tested before the reload.
  QPointer<PulseScreen> self(this);
  showKivModalSheet(this, content);
  if (self && self->model_) self->model_->load();
}

// Shows the actions the user's role allows; with none, no menu opens. Reached from the tile's
// button, the context menu and the pane's header.
void PulseScreen::openFolderMenu(std::int64_t folderId, QPoint globalPos) {
  const auto actions = folderMenu(folderId);
  if (actions.empty()) return;
  const auto s = strings();
  const QColor ink = pulseInk(this);
  const QColor error = QColor::fromRgba(schemeOf(this).error.value_or(0xFFB3261E));
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("pulseFolderMenu"));
  for (PulseFolderAction a : actions) {
    QAction* item = nullptr;
    switch (a) {
      case PulseFolderAction::addMonitor:
        item = menu->addAction(QIcon(iconPixmap(Icon::heart, 18, ink)), s->pulseMenuMonitor());
        break;
      case PulseFolderAction::addFolder:
        item = menu->addAction(QIcon(iconPixmap(Icon::createFolder, 18, ink)), s->pulseMenuFolder());
        break;
      case PulseFolderAction::rename:
        item = menu->addAction(QIcon(iconPixmap(Icon::edit, 18, ink)), s->pulseRename());
        break;
      case PulseFolderAction::members:
        item = menu->addAction(QIcon(iconPixmap(Icon::people, 18, ink)), s->pulseMembers());
        break;
      case PulseFolderAction::remove:
        item = menu->addAction(QIcon(iconPixmap(Icon::deleteOutline, 18, error)), s->pulseDelete());
        break;
    }
    // The action travels with the item as a number and is turned back after the menu closes, so
    // the order of the entries does not matter.
    item->setData(static_cast<int>(a));
  }
  QPointer<PulseScreen> self(this);
  const auto chosen = execKivMenu(menu, globalPos);
  // Nothing is chosen when the menu is dismissed, and the screen can disappear while the menu is
  // open.
  if (!self || !chosen) return;
  runFolderAction(folderId, static_cast<PulseFolderAction>(chosen->toInt()));
}

// Looks the folder up again, since a reload may have removed it while the menu was open; the
// action is then dropped.
void PulseScreen::runFolderAction(std::int64_t folderId, PulseFolderAction action) {
  const auto folder = folderById(folderId);
  if (!folder) return;
  switch (action) {
    case PulseFolderAction::addMonitor: openAddMonitor(folderId); break;
    case PulseFolderAction::addFolder: openAddFolder(folderId); break;
    case PulseFolderAction::rename: openRename(*folder); break;
    case PulseFolderAction::members: openMembers(folderId); break;
    case PulseFolderAction::remove: openDelete(*folder); break;
  }
}

void PulseScreen::openAlerts(std::int64_t folderId) {
  const auto folder = folderById(folderId);
  if (!folder || !pulsePages().alerts || !model_) return;
  auto pulse = model_->pulse();
  const QString name = QString::fromStdString(folder->name);
  async::detach([](QPointer<PulseScreen> from, std::shared_ptr<KivMessengerPulse> p, std::int64_t id,
                   QString n) -> QCoro::Task<> {
    // The screen is held weakly and tested when the coroutine begins. The data it needs was copied
    // into its parameters, so nothing is read from the screen itself.
    if (!from) co_return;
    auto open = KivMessenger::openScreen(from, [p, id, n] { return pulsePages().alerts(p, id, n); });
    co_await open;
  }(this, pulse, folderId, name));
}

void PulseScreen::openMembers(std::int64_t folderId) {
  const auto folder = folderById(folderId);
  if (!folder || !pulsePages().members || !model_) return;
  auto pulse = model_->pulse();
  // Decided before the page opens and handed over as its manage argument, so it reflects the roles
  // as they were at the last load.
  const bool owner = model_->access().folderAtLeast(folderId, "owner");
  const QString name = QString::fromStdString(folder->name);
  async::detach([](QPointer<PulseScreen> from, std::shared_ptr<KivMessengerPulse> p, std::int64_t id, QString n,
                   bool manage) -> QCoro::Task<> {
    if (!from) co_return;
    auto open = KivMessenger::openScreen(from, [p, id, n, manage] { return pulsePages().members(p, id, n, manage); });
    co_await open;
    // Only the members page changes what the tree shows.
    if (from && from->model_) from->model_->load();
  }(this, pulse, folderId, name, owner));
}

// Opens the prompt without waiting for it and returns the dialog, which deletes itself when
// closed; the pointer must not be used after that. An empty parentId creates the folder at the
// root.
PulseNamePromptDialog* PulseScreen::openAddFolder(std::optional<std::int64_t> parentId) {
  const auto s = strings();
  auto* dialog = new PulseNamePromptDialog(s->pulseNewFolder(), s->pulseFolderNameHint(), s->pulseCreate(), {}, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<PulseScreenModel> model = model_;
  // accepted arrives while the dialog still exists, so its result can be read here. The model is
  // held weakly and may have gone while the prompt was open.
  connect(dialog, &QDialog::accepted, this, [dialog, model, parentId] {
    if (model && dialog->result()) model->addFolder(*dialog->result(), parentId);
  });
  dialog->open();
  return dialog;
}

PulseNamePromptDialog* PulseScreen::openRename(const proto::PulseFolder& folder) {
  const auto s = strings();
  auto* dialog = new PulseNamePromptDialog(s->pulseRename(), s->pulseFolderNameHint(), s->pulseRename(),
                                           QString::fromStdString(folder.name), this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<PulseScreenModel> model = model_;
  // The folder is captured as a copy, so the rename still knows its id if the list was reloaded
  // while the prompt was open.
  connect(dialog, &QDialog::accepted, this, [dialog, model, folder] {
    if (model && dialog->result()) model->renameFolder(folder, *dialog->result());
  });
  dialog->open();
  return dialog;
}

// Asks before deleting. The service is called only through accepted, so cancelling changes
// nothing; whether the folder may go is settled by the call, and a refusal comes back as a notice.
QDialog* PulseScreen::openDelete(const proto::PulseFolder& folder) {
  const auto s = strings();
  auto* dialog = new QDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QVBoxLayout* layout = pulseDialogFrame(dialog, QStringLiteral("pulseDeleteDialog"), s->pulseDeleteFolderTitle());
  auto* text = new QLabel(s->pulseDeleteFolderText(), dialog);
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  layout->addWidget(text);
  auto* confirm = pulseDialogActions(dialog, layout, s->pulseCancel(), QStringLiteral("pulseDeleteConfirm"), s->pulseDelete(),
                                QColor::fromRgba(schemeOf(this).error.value_or(0xFFB3261E)));
  connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);
  QPointer<PulseScreenModel> model = model_;
  connect(dialog, &QDialog::accepted, this, [model, folder] {
    if (model) model->deleteFolder(folder);
  });
  dialog->resize(380, dialog->sizeHint().height());
  dialog->open();
  return dialog;
}

// Needs the model for the list of folders and returns null while there is none, so callers have to
// test the pointer.
PulseNewMonitorDialog* PulseScreen::openAddMonitor(std::optional<std::int64_t> folderId) {
  if (!model_) return nullptr;
  auto* dialog = new PulseNewMonitorDialog(model_->folders(), folderId, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<PulseScreenModel> model = model_;
  connect(dialog, &QDialog::accepted, this, [dialog, model] {
    if (model && dialog->result()) model->addMonitor(*dialog->result());
  });
  dialog->open();
  return dialog;
}

}  // namespace kiv::messenger
