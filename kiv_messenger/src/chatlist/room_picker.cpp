/*
 * Shows a searchable sheet of rooms and returns the one or several the user picks. The two public
 * functions pack their arguments into options and share runPicker, which keeps the model, the
 * ticker and the result on its stack while the modal sheet is open. The model loads the rooms,
 * filters them by the query and holds the selection; its one signal makes the sheet redraw from
 * the model's current state. Taps and typing travel the other way, from the sheet into the model.
 * The choice goes out through onChosen before the dialog is accepted.
 */
#include "chatlist/room_picker.h"

#include <algorithm>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "async/detach.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/messenger_runtime.h"
#include "ui/relative_time.h"
#include "ui/kiv_sheet.h"
#include "ui/room_tile.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"

namespace kiv::messenger {
namespace {

// Space taken from the left of a tile in multiple mode: 12 before the circle, 20 for the circle
// itself and 12 after it.
constexpr int kCheckColumn = 44;

// Stands in when the options carry no loader. A result that tests false becomes an empty list, so
// the sheet then shows its empty text, not its error text.
QCoro::Task<std::vector<proto::RoomSummary>> defaultRooms() {
  auto listing = MessengerRuntime::instance().rooms().list(std::nullopt, 100);
  auto rooms = co_await listing;
  std::vector<proto::RoomSummary> out = rooms ? rooms->copied() : std::vector<proto::RoomSummary>{};
  co_return out;
}

// Tiles of the picker: a check box column in multiple mode; disabled rows at half opacity
// with their badge.
class PickerTileDelegate : public RoomSummaryTileDelegate {
 public:
  // Model and view are kept as plain pointers, so both must stay alive for as long as tiles are
  // painted.
  PickerTileDelegate(QAbstractItemView* view, RelativeTimeTicker& ticker, RoomPickerModel& model)
      : RoomSummaryTileDelegate(view, ticker, avatarImageSource()), model_(&model), view_(view) {}

  // Narrows a copy of the option, from the left for the check circle and from the right for the
  // badge, then lets the base class draw the tile into what remains.
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const auto* rooms = qobject_cast<const RoomListModel*>(index.model());
    const proto::RoomSummary* room = rooms ? rooms->roomAt(index.row()) : nullptr;
    // Leaving before save() keeps the painter's save and restore calls paired.
    if (!room) return;
    const bool disabled = model_->isDisabled(room->id);
    p->save();
    // Set before anything is drawn, so circle, badge and tile all fade together.
    if (disabled) p->setOpacity(0.5);
    QStyleOptionViewItem tile = option;
    if (model_->options().multiple) {
      const QRectF circle(option.rect.left() + 12, option.rect.center().y() - 10, 20, 20);
      paintKivCheckCircle(*p, circle, model_->isSelected(room->id), schemeOf(view_), inkOf(view_));
      tile.rect.setLeft(tile.rect.left() + kCheckColumn);
    }
    QString badge;
    if (disabled && model_->options().disabledBadge) {
      badge = *model_->options().disabledBadge;
      // The 24 is a gap of 12 on each side of the text. For a row spanning 0 to 399 and a badge 60
      // wide, width is 84, the tile ends at 315 and the text starts at 327.
      const int width = QFontMetrics(option.font).horizontalAdvance(badge) + 24;
      tile.rect.setRight(tile.rect.right() - width);
      p->setPen(QColor::fromRgba(schemeOf(view_).onSurfaceVariant.value_or(0xFF606060)));
      p->drawText(QRect(tile.rect.right() + 12, option.rect.top(), width - 12, option.rect.height()),
                  Qt::AlignVCenter | Qt::AlignLeft, badge);
    }
    RoomSummaryTileDelegate::paint(p, tile, index);
    p->restore();
  }

 private:
  RoomPickerModel* model_;
  QAbstractItemView* view_;
};

}  // namespace

std::vector<proto::RoomSummary> pinRoomFirst(std::vector<proto::RoomSummary> rooms,
                                             std::optional<std::int64_t> roomId) {
  if (!roomId) return rooms;
  auto it = std::find_if(rooms.begin(), rooms.end(),
                         [&](const proto::RoomSummary& r) { return r.id == *roomId; });
  if (it == rooms.end() || it == rooms.begin()) return rooms;
  // Rotates only the part up to the found room, so the others keep their order: [A, B, C, D] with
  // C pinned becomes [C, A, B, D].
  std::rotate(rooms.begin(), it, it + 1);
  return rooms;
}

RoomPickerModel::RoomPickerModel(RoomPickerOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  RoomPickerLoader loader = options_.loader ? options_.loader : RoomPickerLoader(&defaultRooms);
  // The detached task may outlive the model, so load() is static and receives a guarded pointer
  // instead of using this.
  async::detach(load(this, std::move(loader)));
}

QCoro::Task<> RoomPickerModel::load(QPointer<RoomPickerModel> self, RoomPickerLoader loader) {
  std::vector<proto::RoomSummary> rooms;
  bool failed = false;
  // The call to the loader is inside the try as well, so a loader that throws before returning a
  // task also ends in the failed phase.
  try {
    auto loading = loader();
    auto got = co_await loading;
    rooms = std::move(got);
  } catch (...) {
    failed = true;
  }
  // The model may have been destroyed while the rooms were loading; the result is then dropped.
  if (!self) co_return;
  // Rooms and phase are both stored before the signal, because refresh() reads them as soon as it
  // is emitted.
  self->rooms_ = std::move(rooms);
  self->phase_ = failed ? Phase::failed : Phase::loaded;
  Q_EMIT self->changed();
}

// Works on a copy, so moving rooms out of it leaves rooms_ intact for the next query. The pinned
// room gets no exemption from the filter: it shows only if its name holds the query.
std::vector<proto::RoomSummary> RoomPickerModel::visibleRooms() const {
  auto rooms = pinRoomFirst(rooms_, options_.firstRoomId);
  if (query_.isEmpty()) return rooms;
  std::vector<proto::RoomSummary> kept;
  for (auto& r : rooms) {
    // A room without a name never matches a non-empty query.
    if (r.name && QString::fromStdString(*r.name).toLower().contains(query_)) kept.push_back(std::move(r));
  }
  return kept;
}

bool RoomPickerModel::setSearchText(const QString& text) {
  // Normalised before comparing, so typing a space after "Team" leaves the query at "team" and
  // triggers no refresh.
  const QString next = text.trimmed().toLower();
  if (next == query_) return false;
  query_ = next;
  Q_EMIT changed();
  return true;
}

bool RoomPickerModel::isSelected(std::int64_t roomId) const {
  return std::any_of(selection_.begin(), selection_.end(),
                     [roomId](const proto::RoomSummary& r) { return r.id == roomId; });
}

// Stores a copy of the room and matches by id, so a chosen room stays in the selection even when a
// later search hides it.
void RoomPickerModel::toggle(const proto::RoomSummary& room) {
  if (isDisabled(room.id)) return;
  auto it = std::find_if(selection_.begin(), selection_.end(),
                         [&](const proto::RoomSummary& r) { return r.id == room.id; });
  if (it != selection_.end()) {
    selection_.erase(it);
  } else {
    selection_.push_back(room);
  }
  Q_EMIT changed();
}

// Builds the widgets first, connects them next and calls refresh() last, since that reads the
// area, the message label, the list and the confirm button.
RoomPickerSheet::RoomPickerSheet(RoomPickerModel& model, RelativeTimeTicker& ticker, QWidget* parent)
    : QWidget(parent), model_(&model) {
  setObjectName(QStringLiteral("roomPicker"));
  const auto& o = model.options();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 0, 16, 12);
  // The sheet's own side margins inset the heading already.
  auto* title = kivSheetTitle(QStringLiteral("title"), o.title, this);
  title->setContentsMargins(4, 4, 4, 8);
  layout->addWidget(title);
  search_ = new QLineEdit(this);
  search_->setObjectName(QStringLiteral("search"));
  search_->setPlaceholderText(o.searchHint);
  addSearchIcon(search_);
  search_->setClearButtonEnabled(true);
  layout->addWidget(search_);

  area_ = new QStackedWidget(this);
  auto* bar = new KivBusyBar(area_);
  bar->setObjectName(QStringLiteral("progress"));
  bar->setFixedWidth(96);
  progress_ = new QWidget(area_);
  auto* pl = new QVBoxLayout(progress_);
  pl->setContentsMargins(32, 32, 32, 32);
  pl->addWidget(bar, 0, Qt::AlignCenter);
  message_ = new QLabel(area_);
  // Keeps callers' texts literal; a label would otherwise try to detect rich text in them.
  message_->setTextFormat(Qt::PlainText);
  message_->setAlignment(Qt::AlignCenter);
  message_->setWordWrap(true);
  message_->setContentsMargins(32, 32, 32, 32);
  list_ = new RoomSummaryList(ticker, avatarImageSource(), area_);
  list_->setObjectName(QStringLiteral("rooms"));
  list_->setItemDelegate(new PickerTileDelegate(list_, ticker, model));
  list_->rooms().setDisabledRooms(o.disabledRoomIds);
  area_->addWidget(progress_);
  area_->addWidget(message_);
  area_->addWidget(list_);
  layout->addWidget(area_, 1);
  // A list taller than the sheet fades out under an arrow instead of ending mid-row.
  fadeScrollEnd(list_);

  // In single mode confirm_ stays null, which refresh() checks before touching it.
  if (o.multiple) {
    confirm_ = new QPushButton(this);
    confirm_->setObjectName(QStringLiteral("confirm"));
    // The sheet's main action: filled.
    setKivFilledLook(confirm_, 44, 22);
    layout->addWidget(confirm_);
    connect(confirm_, &QPushButton::clicked, this, [this] {
      // The choice must be handed over before accept(), because runPicker reads it once the modal
      // call returns.
      if (onChosen) onChosen(model_->selection());
      if (auto* dialog = qobject_cast<QDialog*>(window())) dialog->accept();
    });
  }
  // A tap delivers only an id, so the full room is looked up among the visible ones. The loop runs
  // over its own copy, which stays valid while toggle() makes refresh() replace the list's rows.
  list_->onTap = [this](std::int64_t roomId) {
    if (model_->isDisabled(roomId)) return;
    for (const auto& r : model_->visibleRooms()) {
      if (r.id != roomId) continue;
      if (model_->options().multiple) {
        model_->toggle(r);
      } else {
        if (onChosen) onChosen(std::vector<proto::RoomSummary>{r});
        if (auto* dialog = qobject_cast<QDialog*>(window())) dialog->accept();
      }
      return;
    }
  };
  connect(search_, &QLineEdit::textChanged, model_, &RoomPickerModel::setSearchText);
  connect(model_, &RoomPickerModel::changed, this, &RoomPickerSheet::refresh);
  refresh();
}

// Rebuilds the visible state from the model on each change, so it can be called at any time and in
// any phase.
void RoomPickerSheet::refresh() {
  const auto& o = model_->options();
  // Comes before the switch, whose early returns would otherwise leave the button without a label
  // and enabled during loading.
  if (confirm_) {
    const int n = static_cast<int>(model_->selection().size());
    confirm_->setText(o.confirmLabel ? o.confirmLabel(n) : QString::number(n));
    confirm_->setEnabled(n > 0);
  }
  switch (model_->phase()) {
    case RoomPickerModel::Phase::loading:
      area_->setCurrentWidget(progress_);
      return;
    case RoomPickerModel::Phase::failed:
      message_->setObjectName(QStringLiteral("errorText"));
      message_->setText(o.errorText);
      area_->setCurrentWidget(message_);
      return;
    case RoomPickerModel::Phase::loaded:
      break;
  }
  auto rooms = model_->visibleRooms();
  // Covers both an account without rooms and a query that matches none.
  if (rooms.empty()) {
    message_->setObjectName(QStringLiteral("emptyText"));
    message_->setText(o.emptyText);
    area_->setCurrentWidget(message_);
    return;
  }
  list_->rooms().setRooms(std::move(rooms));
  // The selection is not part of the rooms given to the list, so a repaint is requested to bring
  // the check circles up to date.
  list_->viewport()->update();
  area_->setCurrentWidget(list_);
}

namespace {

// Gives no value when the sheet is dismissed, even if rooms had been ticked; only an accepted
// dialog yields the choice.
std::optional<std::vector<proto::RoomSummary>> runPicker(QWidget* context, RoomPickerOptions options) {
  RoomPickerModel model(std::move(options));
  RelativeTimeTicker ticker(async::Scheduler::real());
  auto* sheet = new RoomPickerSheet(model, ticker);
  // No taller than 85 % of the window.
  const QWidget* window = context ? context->window() : nullptr;
  if (window) sheet->setMaximumHeight(window->height() * 85 / 100);
  std::optional<std::vector<proto::RoomSummary>> chosen;
  // Writes into a local variable by reference, which relies on the modal call below not returning
  // before the sheet is done.
  sheet->onChosen = [&chosen](std::vector<proto::RoomSummary> rooms) { chosen = std::move(rooms); };
  // Dismissed (handle, outside, back): nothing.
  if (showKivModalSheet(context, sheet) != QDialog::Accepted) return std::nullopt;
  return chosen;
}

}  // namespace

// Leaves multiple at false, so the first tap on an enabled room closes the sheet and the result
// holds exactly that room.
std::optional<proto::RoomSummary> showRoomPicker(QWidget* context, QString emptyText,
                                                 QString errorText, RoomPickerLoader loader,
                                                 QString searchHint, QString title,
                                                 std::set<std::int64_t> disabledRoomIds,
                                                 std::optional<QString> disabledBadge) {
  RoomPickerOptions o;
  o.loader = std::move(loader);
  o.title = std::move(title);
  o.searchHint = std::move(searchHint);
  o.emptyText = std::move(emptyText);
  o.errorText = std::move(errorText);
  o.disabledRoomIds = std::move(disabledRoomIds);
  o.disabledBadge = std::move(disabledBadge);
  auto chosen = runPicker(context, std::move(o));
  if (!chosen || chosen->empty()) return std::nullopt;
  return chosen->front();
}

// Sets no loader and no disabled rooms, so the default list is used and each row can be ticked.
std::optional<std::vector<proto::RoomSummary>> showMultiRoomPicker(
    std::function<QString(int)> confirmLabel, QWidget* context, QString emptyText,
    QString errorText, std::optional<std::int64_t> firstRoomId, QString searchHint, QString title) {
  RoomPickerOptions o;
  o.title = std::move(title);
  o.searchHint = std::move(searchHint);
  o.emptyText = std::move(emptyText);
  o.errorText = std::move(errorText);
  o.firstRoomId = firstRoomId;
  o.multiple = true;
  o.confirmLabel = std::move(confirmLabel);
  return runPicker(context, std::move(o));
}

}  // namespace kiv::messenger
