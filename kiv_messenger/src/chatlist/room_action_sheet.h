#pragma once
// The room action sheet of the chat list: the actions offered for one room, the leave
// confirmation, the mute duration sheet and the one routine that runs every built-in action.
//
//   showRoomActionSheet(listView, controller, extras, room);   // returns when the sheet closes
//
// The rows follow the room's flags; failures are reported with {"room.action": tag} and shown
// in the snack bar of the screen under the sheet, which is taken before the call starts.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "errors/error_reporter.h"
#include "protocol/all.h"
#include "ui/icons.h"

namespace kiv::messenger {

class ChatsListController;
class KivL10n;

// An entry the caller adds below the built-in rows; its action runs without error handling.
struct RoomActionExtra {
  QString label;
  std::optional<Icon> icon;
  std::function<void()> action;
};

// One row of the sheet. Built-in rows carry their tag; extra rows their index.
struct RoomActionRow {
  QString tag;  // "markRead", "mute", ... "leave"; empty for extras
  QString text;
  int extra = -1;
  bool destructive = false;
  std::optional<Icon> icon;
};

// The rows, top to bottom, below the title.
std::vector<RoomActionRow> roomActionRows(const proto::RoomSummary& room, const KivL10n& strings,
                                          const std::vector<RoomActionExtra>& extras);

// Where failures go; the messenger runtime's reporter when empty.
using RoomActionReporter = std::function<void(std::exception_ptr, const ErrorTags&)>;

// Runs one action: takes the snack-bar host of `context` and the active strings first, runs
// `operation`, shows the pinned-rooms limit unreported, reports any other failure with the
// tag and shows "Action failed" for 3 s. Never throws.
QCoro::Task<> runRoomAction(QWidget* context, QString tag, std::function<QCoro::Task<>()> operation,
                            RoomActionReporter report = {});

// The sheet's content: a title and one button per row (object name: the tag, or
// "extra:<index>"). `chosen` carries the index into rows().
class RoomActionSheet : public QWidget {
  Q_OBJECT
 public:
  RoomActionSheet(const proto::RoomSummary& room, const std::vector<RoomActionExtra>& extras,
                  std::shared_ptr<const KivL10n> strings, QWidget* parent = nullptr);
  const std::vector<RoomActionRow>& rows() const { return rows_; }

 Q_SIGNALS:
  void chosen(int row);

 private:
  std::vector<RoomActionRow> rows_;
};

// The mute durations: the row's object name is "mute:<seconds>" or "mute:forever".
class MuteDurationSheet : public QWidget {
  Q_OBJECT
 public:
  static constexpr std::chrono::seconds kDurations[] = {
      std::chrono::seconds(3600), std::chrono::seconds(28800), std::chrono::seconds(86400),
      std::chrono::seconds(604800)};

  explicit MuteDurationSheet(std::shared_ptr<const KivL10n> strings, QWidget* parent = nullptr);

 Q_SIGNALS:
  // No duration: forever.
  void chosen(std::optional<std::chrono::seconds> duration);
};

// Asks before leaving; only the filled "Leave chat" button says yes.
bool confirmLeaveRoom(QWidget* over, const KivL10n& strings);
// The duration sheet over `context`: none when dismissed; an empty duration for "Forever".
std::optional<std::optional<std::chrono::seconds>> chooseMuteDuration(QWidget* context);

// Opens the sheet over `context` and returns when it has closed; the chosen action then runs
// against `context` (the screen under the sheet).
void showRoomActionSheet(QWidget* context, ChatsListController& controller,
                         std::vector<RoomActionExtra> extras, proto::RoomSummary room,
                         RoomActionReporter report = {});

}  // namespace kiv::messenger
