/*
 * Builds the action menu of one chat room and carries out the row the user picks. A pure function
 * turns the room's flags into rows, the sheet widget makes a button of each and emits the index
 * clicked, and the modal driver copies the picked row, closes the sheet and only then acts on it.
 * Controller calls are wrapped in a callable and run detached, with failures ending in a snack
 * bar. Modal sheets let other events run while they are open, so the screen and the controller are
 * held through guarded pointers and tested again after each sheet.
 */
#include "chatlist/room_action_sheet.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "async/detach.h"
#include "chatlist/chats_list_controller.h"
#include "i18n/kiv_l10n.h"
#include "runtime/messenger_runtime.h"
#include "ui/kiv_questions.h"
#include "ui/kiv_sheet.h"
#include "ui/shared_components.h"
#include "theme/glass_effects.h"
#include "ui/theme_access.h"
#include "widgets/route_observer.h"

namespace kiv::messenger {
namespace {

// The theme's error colour as text on the sheet's own surface: drawn towards the ink until it
// reads there (the dark sheet is lighter than the page the colour was chosen for).
QColor errorColour(const QWidget* widget) {
  const GlassInk ink = inkOf(widget);
  return QColor::fromRgba(readableAccent(errorColourOf(widget).rgba(), ink.dialogSurface, ink.inkColor));
}

// An already finished action, returned when the controller is gone. It lets the callers stay plain
// lambdas instead of coroutines, so no coroutine frame depends on a lambda's captures.
QCoro::Task<> nothing() { co_return; }

// All parameters are taken by value because the coroutine outlives its caller's frame; the
// operation, with whatever it captured, lives here until the call ends.
QCoro::Task<> runAction(QPointer<SnackBarHost> host, std::shared_ptr<const KivL10n> strings,
                        QString tag, std::function<QCoro::Task<>()> operation,
                        RoomActionReporter report) {
  std::exception_ptr failure;
  try {
    // Started inside the try, so an exception thrown before a task even exists is handled like one
    // that comes out of the await.
    auto running = operation();
    co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Rethrown only to sort it by type. Reaching the pin limit is an expected answer: with a limit
  // of 5 the user sees the text for "5", and nothing goes to the reporter.
  std::optional<std::int64_t> pinLimit;
  try {
    std::rethrow_exception(failure);
  } catch (const proto::PinnedRoomsLimitException& e) {
    pinLimit = e.limit;
  } catch (...) {
  }
  if (pinLimit) {
    if (host) host->show(strings->pinnedRoomsLimit(QString::number(*pinLimit)));
    co_return;
  }
  // A caller's reporter replaces the runtime's, so a failure is reported once. The snack bar
  // follows either way if its host still exists.
  if (report) {
    report(failure, {{"room.action", tag.toStdString()}});
  } else {
    MessengerRuntime::instance().reportError(failure, {{"room.action", tag.toStdString()}});
  }
  if (host) host->show(strings->roomActionFailed(), std::chrono::seconds(3));
}

}  // namespace

// Each built-in row carries a tag and extra -1; a caller's row carries an empty tag and its index
// in the extras. The tags must match those tested in showRoomActionSheet, where an unknown one
// does nothing.
std::vector<RoomActionRow> roomActionRows(const proto::RoomSummary& room, const KivL10n& s,
                                          const std::vector<RoomActionExtra>& extras) {
  std::vector<RoomActionRow> rows;
  auto add = [&rows](const char* tag, QString text, Icon icon) {
    rows.push_back(RoomActionRow{QString::fromLatin1(tag), std::move(text), -1, false, icon});
  };
  if (room.unreadCount > 0) add("markRead", s.roomActionMarkRead(), Icon::markChatRead);
  // Mute, pin and archive each give exactly one row, the one that reverses the room's present
  // state.
  if (room.muted) {
    add("unmute", s.roomActionUnmute(), Icon::bell);
  } else {
    add("mute", s.roomActionMute(), Icon::notificationsOff);
  }
  if (room.pinnedAt) {
    add("unpin", s.roomActionUnpin(), Icon::pushPinOutline);
  } else {
    add("pin", s.roomActionPin(), Icon::pushPin);
  }
  if (room.archived) {
    add("unarchive", s.roomActionUnarchive(), Icon::unarchive);
  } else {
    add("archive", s.roomActionArchive(), Icon::archive);
  }
  if (room.roomType == proto::RoomType::support) {
    // An absent requester flag counts as "not the requester", so the row appears; only a definite
    // true hides it once an operator was requested.
    if (room.supportOperatorRequestedAt && !room.supportViewerIsRequester.value_or(false)) {
      add("releaseSupportOperator", s.roomActionReturnToBot(), Icon::robot);
    }
    add("dismissSupport", s.roomActionCloseUntilReply(), Icon::checkCircle);
  }
  // With two extras, the rows get extra 0 and 1, whatever their position in the whole list. Leave
  // is added after them and so stays last.
  for (std::size_t i = 0; i < extras.size(); ++i) {
    rows.push_back(RoomActionRow{QString(), extras[i].label, static_cast<int>(i), false, extras[i].icon});
  }
  rows.push_back(RoomActionRow{QStringLiteral("leave"), s.roomActionLeave(), -1, true, Icon::logout});
  return rows;
}

QCoro::Task<> runRoomAction(QWidget* context, QString tag, std::function<QCoro::Task<>()> operation,
                            RoomActionReporter report) {
  // Taken now: the sheet (and even the screen) may be gone when the call returns.
  QPointer<SnackBarHost> host = context ? &SnackBarHost::of(context) : nullptr;
  auto strings = KivL10n::ofOrEnglish(context);
  return runAction(host, std::move(strings), std::move(tag), std::move(operation), std::move(report));
}

RoomActionSheet::RoomActionSheet(const proto::RoomSummary& room,
                                 const std::vector<RoomActionExtra>& extras,
                                 std::shared_ptr<const KivL10n> strings, QWidget* parent)
    : QWidget(parent), rows_(roomActionRows(room, *strings, extras)) {
  setObjectName(QStringLiteral("roomActionSheet"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 12);
  outer->addWidget(kivSheetTitle(QStringLiteral("roomActionsTitle"), strings->roomActionsTitle(), this));
  const KivSheetColumn column = kivSheetColumn(this);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const auto& row = rows_[i];
    const QString name = row.extra >= 0 ? QStringLiteral("extra:%1").arg(row.extra) : row.tag;
    auto* button = kivSheetRowButton(name, row.text, column.page, 44, row.icon);
    if (row.destructive) markKivSheetRowDestructive(button, errorColour(this));
    // This is the position in rows_, not the extra index: with four built-in rows ahead, the first
    // extra is emitted as 4 while its own extra field is 0.
    const int index = static_cast<int>(i);
    connect(button, &QPushButton::clicked, this, [this, index] { Q_EMIT chosen(index); });
    column.rows->addWidget(button);
  }
  column.finish(outer);
}

MuteDurationSheet::MuteDurationSheet(std::shared_ptr<const KivL10n> s, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("muteDurationSheet"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 12);
  layout->setSpacing(0);
  layout->addWidget(kivSheetTitle(QStringLiteral("muteUntilTitle"), s->muteUntilTitle(), this));
  // Paired with kDurations by position, so both must keep the same order and the loop bound must
  // follow their length.
  const QString texts[] = {s->muteOneHour(), s->muteEightHours(), s->muteOneDay(), s->muteOneWeek()};
  for (int i = 0; i < 4; ++i) {
    const auto duration = kDurations[i];
    auto* button =
        kivSheetRowButton(QStringLiteral("mute:%1").arg(duration.count()), texts[i], this);
    connect(button, &QPushButton::clicked, this, [this, duration] { Q_EMIT chosen(duration); });
    layout->addWidget(button);
  }
  auto* forever = kivSheetRowButton(QStringLiteral("mute:forever"), s->muteForever(), this, 44, Icon::notificationsOff);
  // An empty duration means muted without an end; it is a real choice, unlike closing the sheet.
  connect(forever, &QPushButton::clicked, this, [this] { Q_EMIT chosen(std::nullopt); });
  layout->addWidget(forever);
}

bool confirmLeaveRoom(QWidget* over, const KivL10n& s) {
  // Escape, the window's close button or anything else: no.
  return askKivConfirm(over, {.name = QStringLiteral("leaveRoom"),
                              .yesName = QStringLiteral("leaveRoomConfirm"),
                              .title = s.roomLeaveConfirmTitle(),
                              .text = s.roomLeaveConfirmBody(),
                              .no = s.dialogCancel(),
                              .yes = s.roomActionLeave(),
                              .colour = errorColour(over),
                              .sheetTitle = true}) == true;
}

// The outer optional tells whether anything was picked, the inner one for how long. Dismissing the
// sheet gives an empty outer value; choosing forever gives a filled outer value holding an empty
// inner one.
std::optional<std::optional<std::chrono::seconds>> chooseMuteDuration(QWidget* context) {
  auto* sheet = new MuteDurationSheet(KivL10n::ofOrEnglish(context), context);
  std::optional<std::optional<std::chrono::seconds>> choice;
  QObject::connect(sheet, &MuteDurationSheet::chosen, sheet,
                   [&choice, sheet](std::optional<std::chrono::seconds> d) {
                     // Stored before closing, since the caller reads it as soon as the modal call
                     // returns. Capturing the local by reference relies on that call blocking
                     // until the sheet is done.
                     choice = d;
                     closeKivSheetOf(sheet);
                   });
  showKivModalSheet(context, sheet);
  return choice;
}

void showRoomActionSheet(QWidget* context, ChatsListController& controller,
                         std::vector<RoomActionExtra> extras, proto::RoomSummary room,
                         RoomActionReporter report) {
  auto strings = KivL10n::ofOrEnglish(context);
  // Built under its context, so the destructive row takes the theme's error colour.
  auto* sheet = new RoomActionSheet(room, extras, strings, context);
  std::optional<RoomActionRow> picked;
  QObject::connect(sheet, &RoomActionSheet::chosen, sheet, [&picked, sheet, strings](int index) {
    const RoomActionRow& row = sheet->rows()[static_cast<std::size_t>(index)];
    // The confirmation runs its own event loop, during which the sheet may be destroyed, and the
    // row reference with it. The test after the dialog therefore has to come before the row is
    // copied.
    QPointer<RoomActionSheet> mounted(sheet);
    if (row.tag == QLatin1String("leave")) {
      // The sheet stays open under the dialog; only a yes while it is still there leaves.
      if (!confirmLeaveRoom(sheet, *strings) || !mounted) return;
    }
    picked = row;
    closeKivSheetOf(sheet);
  });
  // The screen and the list may go while the sheet is open (an ended session replaces the
  // page): nothing runs against them afterwards.
  QPointer<QWidget> screen(context);
  QPointer<ChatsListController> list(&controller);
  showKivModalSheet(context, sheet);
  if (!picked || !screen || !list) return;

  const std::int64_t id = room.id;
  // Wraps a one-argument controller method as a deferred call. The controller is tested again when
  // the call starts; if it has gone, the action ends quietly as a success, with no snack bar.
  auto op = [list, id](QCoro::Task<> (ChatsListController::*method)(std::int64_t)) {
    return std::function<QCoro::Task<>()>([list, id, method]() -> QCoro::Task<> {
      if (!list) return nothing();
      return ((*list).*method)(id);
    });
  };
  const QString tag = picked->tag;
  // Handled before the tags, as these rows have none. The caller's action runs directly, outside
  // runRoomAction, so it must deal with its own failures.
  if (picked->extra >= 0) {
    if (auto& action = extras[static_cast<std::size_t>(picked->extra)].action) action();
    return;
  }
  if (tag == QLatin1String("mute")) {
    // The action sheet is gone; the durations open over the screen under it.
    auto duration = chooseMuteDuration(context);
    // The second sheet also let events run, so the earlier tests no longer hold. Dismissing it
    // leaves the room as it was.
    if (!duration || !screen || !list) return;
    const auto chosen = *duration;
    async::detach(runRoomAction(
        context, tag, std::function<QCoro::Task<>()>([list, id, chosen]() -> QCoro::Task<> {
          if (!list) return nothing();
          return list->muteRoom(id, chosen);
        }),
        report));
    return;
  }
  // Works for the actions that need nothing but the room id; mute takes a duration and was dealt
  // with above. A new built-in row needs its line here too, or clicking it only closes the sheet.
  QCoro::Task<> (ChatsListController::*method)(std::int64_t) = nullptr;
  if (tag == QLatin1String("markRead")) method = &ChatsListController::markRoomRead;
  if (tag == QLatin1String("unmute")) method = &ChatsListController::unmuteRoom;
  if (tag == QLatin1String("pin")) method = &ChatsListController::pinRoom;
  if (tag == QLatin1String("unpin")) method = &ChatsListController::unpinRoom;
  if (tag == QLatin1String("archive")) method = &ChatsListController::archiveRoom;
  if (tag == QLatin1String("unarchive")) method = &ChatsListController::unarchiveRoom;
  if (tag == QLatin1String("releaseSupportOperator")) method = &ChatsListController::releaseSupportOperator;
  if (tag == QLatin1String("dismissSupport")) method = &ChatsListController::dismissRoom;
  if (tag == QLatin1String("leave")) method = &ChatsListController::leaveRoom;
  // Detached, so this function returns without waiting for the controller's call to finish; the
  // outcome reaches the user only through the snack bar.
  if (method) async::detach(runRoomAction(context, tag, op(method), report));
}

}  // namespace kiv::messenger
