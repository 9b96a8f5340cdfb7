#include "chatlist/room_action_sheet.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "async/detach.h"
#include "chatlist/chats_list_controller.h"
#include "i18n/kiv_l10n.h"
#include "runtime/messenger_runtime.h"
#include "ui/kiv_questions.h"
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

QLabel* titleLabel(const QString& name, const QString& text, QWidget* parent) {
  auto* title = new QLabel(text, parent);
  title->setObjectName(name);
  title->setTextFormat(Qt::PlainText);
  title->setContentsMargins(20, 4, 20, 8);
  QFont font = title->font();
  font.setBold(true);
  title->setFont(font);
  return title;
}

QCoro::Task<> nothing() { co_return; }

// Closes the modal sheet that holds `content`, with `result`.
void closeSheetOf(QWidget* content, int result) {
  if (auto* dialog = qobject_cast<QDialog*>(content->window())) dialog->done(result);
}

QCoro::Task<> runAction(QPointer<SnackBarHost> host, std::shared_ptr<const KivL10n> strings,
                        QString tag, std::function<QCoro::Task<>()> operation,
                        RoomActionReporter report) {
  std::exception_ptr failure;
  try {
    auto running = operation();
    co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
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
  if (report) {
    report(failure, {{"room.action", tag.toStdString()}});
  } else {
    MessengerRuntime::instance().reportError(failure, {{"room.action", tag.toStdString()}});
  }
  if (host) host->show(strings->roomActionFailed(), std::chrono::seconds(3));
}

}  // namespace

std::vector<RoomActionRow> roomActionRows(const proto::RoomSummary& room, const KivL10n& s,
                                          const std::vector<RoomActionExtra>& extras) {
  std::vector<RoomActionRow> rows;
  auto add = [&rows](const char* tag, QString text) {
    rows.push_back(RoomActionRow{QString::fromLatin1(tag), std::move(text)});
  };
  if (room.unreadCount > 0) add("markRead", s.roomActionMarkRead());
  if (room.muted) {
    add("unmute", s.roomActionUnmute());
  } else {
    add("mute", s.roomActionMute());
  }
  if (room.pinnedAt) {
    add("unpin", s.roomActionUnpin());
  } else {
    add("pin", s.roomActionPin());
  }
  if (room.archived) {
    add("unarchive", s.roomActionUnarchive());
  } else {
    add("archive", s.roomActionArchive());
  }
  if (room.roomType == proto::RoomType::support) {
    if (room.supportOperatorRequestedAt && !room.supportViewerIsRequester.value_or(false)) {
      add("releaseSupportOperator", s.roomActionReturnToBot());
    }
    add("dismissSupport", s.roomActionCloseUntilReply());
  }
  for (std::size_t i = 0; i < extras.size(); ++i) {
    rows.push_back(RoomActionRow{QString(), extras[i].label, static_cast<int>(i)});
  }
  rows.push_back(RoomActionRow{QStringLiteral("leave"), s.roomActionLeave(), -1, true});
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
  outer->addWidget(titleLabel(QStringLiteral("roomActionsTitle"), strings->roomActionsTitle(), this));
  // One column that scrolls when taller than the sheet.
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  // The glass behind the sheet shows through.
  scroll->setStyleSheet(QStringLiteral(
      "QScrollArea, QScrollArea > QWidget, QScrollArea > QWidget > QWidget { background: transparent; }"));
  auto* column = new QWidget(scroll);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const auto& row = rows_[i];
    const QString name = row.extra >= 0 ? QStringLiteral("extra:%1").arg(row.extra) : row.tag;
    auto* button = kivSheetRowButton(name, row.text, column);
    if (row.destructive) {
      button->setStyleSheet(button->styleSheet() +
                            QStringLiteral(" QPushButton { color: %1; }").arg(errorColour(this).name()));
    }
    const int index = static_cast<int>(i);
    connect(button, &QPushButton::clicked, this, [this, index] { Q_EMIT chosen(index); });
    layout->addWidget(button);
  }
  layout->addStretch(1);
  placeScrollPage(scroll, column);
  outer->addWidget(scroll, 1);
}

MuteDurationSheet::MuteDurationSheet(std::shared_ptr<const KivL10n> s, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("muteDurationSheet"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 12);
  layout->setSpacing(0);
  layout->addWidget(titleLabel(QStringLiteral("muteUntilTitle"), s->muteUntilTitle(), this));
  const QString texts[] = {s->muteOneHour(), s->muteEightHours(), s->muteOneDay(), s->muteOneWeek()};
  for (int i = 0; i < 4; ++i) {
    const auto duration = kDurations[i];
    auto* button =
        kivSheetRowButton(QStringLiteral("mute:%1").arg(duration.count()), texts[i], this);
    connect(button, &QPushButton::clicked, this, [this, duration] { Q_EMIT chosen(duration); });
    layout->addWidget(button);
  }
  auto* forever = kivSheetRowButton(QStringLiteral("mute:forever"), s->muteForever(), this);
  connect(forever, &QPushButton::clicked, this, [this] { Q_EMIT chosen(std::nullopt); });
  layout->addWidget(forever);
}

bool confirmLeaveRoom(QWidget* over, const KivL10n& s) {
  auto& dialog = *new QDialog(over ? over->window() : nullptr);
  dialog.setObjectName(QStringLiteral("leaveRoomDialog"));
  dialog.setWindowTitle(s.roomLeaveConfirmTitle());
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(titleLabel(QStringLiteral("leaveRoomTitle"), s.roomLeaveConfirmTitle(), &dialog));
  auto* body = new QLabel(s.roomLeaveConfirmBody(), &dialog);
  body->setObjectName(QStringLiteral("leaveRoomBody"));
  body->setTextFormat(Qt::PlainText);
  body->setWordWrap(true);
  layout->addWidget(body);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(s.dialogCancel(), &dialog);
  cancel->setObjectName(QStringLiteral("leaveRoomCancel"));
  cancel->setFlat(true);
  auto* confirm = new QPushButton(s.roomActionLeave(), &dialog);
  confirm->setObjectName(QStringLiteral("leaveRoomConfirm"));
  const QColor error = errorColour(over);
  const QColor onError = QColor::fromRgba(schemeOf(over).onError.value_or(0xFFFFFFFF));
  confirm->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; %3 }")
                             .arg(error.name(), onError.name(), kivButtonGeometry(36, 16, 18)));
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  QObject::connect(confirm, &QPushButton::clicked, &dialog, &QDialog::accept);
  buttons->addWidget(cancel);
  buttons->addWidget(confirm);
  layout->addLayout(buttons);
  // Escape, the window's close button or anything else ends in Rejected: no.
  return execKivDialog(&dialog) == QDialog::Accepted;
}

std::optional<std::optional<std::chrono::seconds>> chooseMuteDuration(QWidget* context) {
  auto* sheet = new MuteDurationSheet(KivL10n::ofOrEnglish(context), context);
  std::optional<std::optional<std::chrono::seconds>> choice;
  QObject::connect(sheet, &MuteDurationSheet::chosen, sheet,
                   [&choice, sheet](std::optional<std::chrono::seconds> d) {
                     choice = d;
                     closeSheetOf(sheet, QDialog::Accepted);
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
    QPointer<RoomActionSheet> mounted(sheet);
    if (row.tag == QLatin1String("leave")) {
      // The sheet stays open under the dialog; only a yes while it is still there leaves.
      if (!confirmLeaveRoom(sheet, *strings) || !mounted) return;
    }
    picked = row;
    closeSheetOf(sheet, QDialog::Accepted);
  });
  // The screen and the list may go while the sheet is open (an ended session replaces the
  // page): nothing runs against them afterwards.
  QPointer<QWidget> screen(context);
  QPointer<ChatsListController> list(&controller);
  showKivModalSheet(context, sheet);
  if (!picked || !screen || !list) return;

  const std::int64_t id = room.id;
  auto op = [list, id](QCoro::Task<> (ChatsListController::*method)(std::int64_t)) {
    return std::function<QCoro::Task<>()>([list, id, method]() -> QCoro::Task<> {
      if (!list) return nothing();
      return ((*list).*method)(id);
    });
  };
  const QString tag = picked->tag;
  if (picked->extra >= 0) {
    if (auto& action = extras[static_cast<std::size_t>(picked->extra)].action) action();
    return;
  }
  if (tag == QLatin1String("mute")) {
    // The action sheet is gone; the durations open over the screen under it.
    auto duration = chooseMuteDuration(context);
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
  if (method) async::detach(runRoomAction(context, tag, op(method), report));
}

}  // namespace kiv::messenger
