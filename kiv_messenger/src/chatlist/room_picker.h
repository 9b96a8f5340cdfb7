#pragma once
// The room picker: a searchable list of room tiles in a modal sheet, choosing one room or
// several. Callers bring their own texts and, where they need it, their own source of rooms.
//
//   auto room = showRoomPicker(view, empty, error, std::nullopt, hint, title);
//   auto rooms = showMultiRoomPicker(label, view, empty, error, firstId, hint, title);
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "protocol/all.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace kiv::messenger {

class RoomSummaryList;
class RelativeTimeTicker;

using RoomPickerLoader = std::function<QCoro::Task<std::vector<proto::RoomSummary>>()>;

// The rooms with the room of `roomId` moved to the front (unchanged when absent or first).
std::vector<proto::RoomSummary> pinRoomFirst(std::vector<proto::RoomSummary> rooms,
                                             std::optional<std::int64_t> roomId);

struct RoomPickerOptions {
  RoomPickerLoader loader;  // the rooms facade's list of 100 when empty
  QString title;
  QString searchHint;
  QString emptyText;
  QString errorText;
  std::set<std::int64_t> disabledRoomIds;
  std::optional<QString> disabledBadge;
  std::optional<std::int64_t> firstRoomId;
  bool multiple = false;
  std::function<QString(int)> confirmLabel;
};

class RoomPickerModel : public QObject {
  Q_OBJECT
 public:
  enum class Phase { loading, failed, loaded };

  // Starts the loader once; it is never repeated while the picker is open.
  explicit RoomPickerModel(RoomPickerOptions options, QObject* parent = nullptr);

  const RoomPickerOptions& options() const { return options_; }
  Phase phase() const { return phase_; }
  const QString& query() const { return query_; }
  // The rows to show: first room first, then those whose name holds the query.
  std::vector<proto::RoomSummary> visibleRooms() const;
  // The field's text; true when the query changed.
  bool setSearchText(const QString& text);
  bool isDisabled(std::int64_t roomId) const { return options_.disabledRoomIds.count(roomId) > 0; }
  bool isSelected(std::int64_t roomId) const;
  // Multiple mode: removes the room when chosen, else adds it at the end. Disabled rooms never.
  void toggle(const proto::RoomSummary& room);
  const std::vector<proto::RoomSummary>& selection() const { return selection_; }

 Q_SIGNALS:
  void changed();

 private:
  static QCoro::Task<> load(QPointer<RoomPickerModel> self, RoomPickerLoader loader);

  RoomPickerOptions options_;
  Phase phase_ = Phase::loading;
  std::vector<proto::RoomSummary> rooms_;
  QString query_;
  std::vector<proto::RoomSummary> selection_;
};

// The sheet's content. Object names: "title", "search", "progress", "errorText",
// "emptyText", "rooms" (the list), "confirm".
class RoomPickerSheet : public QWidget {
  Q_OBJECT
 public:
  RoomPickerSheet(RoomPickerModel& model, RelativeTimeTicker& ticker, QWidget* parent = nullptr);
  RoomSummaryList* list() const { return list_; }
  // Hears the choice before the sheet closes: the tapped room (single mode) or the chosen
  // rooms in the order they were added (the confirm button, multiple mode).
  std::function<void(std::vector<proto::RoomSummary>)> onChosen;

 private:
  void refresh();
  RoomPickerModel* model_;
  QLineEdit* search_;
  QStackedWidget* area_;
  QLabel* message_;
  QWidget* progress_;
  RoomSummaryList* list_;
  QPushButton* confirm_ = nullptr;
};

std::optional<proto::RoomSummary> showRoomPicker(
    QWidget* context, QString emptyText, QString errorText, RoomPickerLoader loader,
    QString searchHint, QString title, std::set<std::int64_t> disabledRoomIds = {},
    std::optional<QString> disabledBadge = std::nullopt);

std::optional<std::vector<proto::RoomSummary>> showMultiRoomPicker(
    std::function<QString(int)> confirmLabel, QWidget* context, QString emptyText,
    QString errorText, std::optional<std::int64_t> firstRoomId, QString searchHint, QString title);

}  // namespace kiv::messenger
