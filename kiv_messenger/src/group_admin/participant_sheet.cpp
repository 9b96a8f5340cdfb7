/*
 * Offers a viewer the moderation actions their role allows on one member, runs the chosen one, and
 * draws the role mark used in member lists. A click on a sheet row emits an index; the handler
 * asks for a duration or a confirmation where needed, stores the pick and closes the sheet. Only
 * then does showParticipantActionSheet() start runSheetChoice(), which turns the tag into a call
 * on the rooms facade and hands it to runAdminAction(), where an exception becomes a snack-bar
 * text and a false result. The string tags join rows, icons, click handling and operations, so a
 * new action has to be added in each of these places.
 */
#include "group_admin/participant_sheet.h"

#include <QDialog>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimeZone>
#include <QVBoxLayout>

#include "async/detach.h"
#include "chat_actions/chat_handlers.h"
#include "chat_actions/exception_kind.h"
#include "i18n/kiv_l10n.h"
#include "protocol/write_ban.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/messenger_runtime.h"
#include "ui/icons.h"
#include "ui/kiv_questions.h"
#include "ui/kiv_sheet.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/route_observer.h"

namespace kiv::messenger {
namespace {

// The waiting half of runAdminAction(). Its parameters live in the coroutine frame, so the strings
// and the operation with its captures last until the call returns, while the host is watched
// through a QPointer because its window may close first.
QCoro::Task<bool> runAdminActionWith(QPointer<SnackBarHost> host, std::shared_ptr<const KivL10n> strings,
                                     QString tag, std::function<QCoro::Task<>()> operation,
                                     AdminReporter report) {
  std::exception_ptr failure;
  try {
    // Making the call sits inside the try as well, so a throw before the task exists ends in the
    // same failure path as one from the awaited task.
    auto running = operation();
    co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return true;
  if (!isExpectedAdminRefusal(failure)) {
    const ErrorTags tags{{"room.action", tag.toStdString()}};
    if (report) {
      report(failure, tags);
    } else {
      MessengerRuntime::instance().reportError(failure, tags);
    }
  }
  // With the host gone the text is dropped, but the caller still gets false.
  if (host) host->show(mapAdminError(failure, *strings), std::chrono::seconds(3));
  co_return false;
}

// Runs detached from the sheet, so it takes everything by value. `banSeconds` matters for
// "writeBan" only, where none means a ban without end.
QCoro::Task<> runSheetChoice(QPointer<QWidget> context, ParticipantSheetInputs inputs, QString tag,
                             std::optional<std::int64_t> banSeconds) {
  auto rooms = inputs.rooms;
  const std::int64_t room = inputs.roomId;
  const std::int64_t target = inputs.member.messengerUserId;
  std::function<QCoro::Task<>()> operation;
  if (tag.startsWith(QLatin1String("promote:")) || tag == QLatin1String("demote")) {
    // A demotion goes straight to member, whatever the role was: an owner who steps down does not
    // stop at admin.
    const auto role = tag == QLatin1String("promote:owner")   ? proto::RoomMemberRole::owner
                      : tag == QLatin1String("promote:admin") ? proto::RoomMemberRole::admin
                                                              : proto::RoomMemberRole::member;
    operation = [rooms, role, room, target] { return rooms->setRoomMemberRole(role, room, target); };
  } else if (tag == QLatin1String("writeBan")) {
    operation = [rooms, room, target, banSeconds] { return rooms->setWriteBan(true, room, target, banSeconds); };
  } else if (tag == QLatin1String("writeUnban")) {
    operation = [rooms, room, target] { return rooms->setWriteBan(false, room, target); };
  } else if (tag == QLatin1String("kick")) {
    operation = [rooms, room, target] { return rooms->kickUser(room, target); };
  } else {
    // Whatever no branch above has claimed ends here; of the tags the sheet produces that is "ban"
    // alone. A new tag needs its own branch before this one, or choosing it would ban the member.
    operation = [rooms, room, target] { return rooms->banUser(room, target); };
  }
  auto running = runAdminAction(context, tag, std::move(operation), inputs.report);
  const bool ok = co_await std::move(running);
  // A refused or failed action skips the callback, so the caller's list is not reloaded for
  // nothing.
  if (ok && inputs.onChanged) inputs.onChanged();
}

// Each action's icon: its row leads with it.
std::optional<Icon> participantActionIcon(const QString& tag) {
  // The prefix covers both promotions. A tag unknown here yields no icon.
  if (tag.startsWith(QLatin1String("promote:"))) return Icon::arrowUpward;
  if (tag == QLatin1String("demote")) return Icon::arrowDownward;
  if (tag == QLatin1String("writeBan")) return Icon::notesOff;
  if (tag == QLatin1String("writeUnban")) return Icon::notes;
  if (tag == QLatin1String("kick")) return Icon::personRemove;
  if (tag == QLatin1String("ban")) return Icon::block;
  return std::nullopt;
}

}  // namespace

// The id steps in only when the display name is absent; one that is present but empty is returned
// as it is.
QString participantShownName(const proto::RoomParticipant& p) {
  return p.displayName ? QString::fromStdString(*p.displayName) : QString::fromStdString(p.matrixUserId);
}

bool isExpectedAdminRefusal(std::exception_ptr error) {
  return failedWith<proto::LastOwnerCannotDemoteException>(error) ||
         failedWith<proto::InsufficientPowerException>(error);
}

QString mapAdminError(std::exception_ptr error, const KivL10n& s) {
  if (failedWith<proto::LastOwnerCannotDemoteException>(error)) return s.adminLastOwner();
  if (failedWith<proto::InsufficientPowerException>(error)) return s.adminNoPermission();
  return s.adminActionFailed();
}

// The permanent case is tested first, so that such a ban is never formatted as a date. Other ends
// are UTC milliseconds, turned into the viewer's local time before formatting.
QString allowWritingLine(const proto::Timestamp& until, const KivL10n& s) {
  if (proto::isPermanentWriteBan(until)) return s.muteForever();
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(until.millis(), QTimeZone::utc()).toLocalTime();
  return s.participantForbiddenUntil(formatWriteBanUntil(local));
}

// Depends on its arguments alone. For example, an owner looking at an admin who may write gets
// "promote:owner", "demote", "writeBan", "kick" and "ban", in that order; an owner looking at
// themselves gets just "demote", and an admin looking at themselves gets no rows.
std::vector<ParticipantSheetRow> participantSheetRows(std::int64_t self, proto::RoomMemberRole viewer,
                                                      const proto::RoomParticipant& member,
                                                      const KivL10n& s) {
  using Role = proto::RoomMemberRole;
  std::vector<ParticipantSheetRow> rows;
  if (viewer == Role::member) return rows;
  const bool isSelf = member.messengerUserId == self;
  const bool mayModerate = !isSelf;
  const bool mayPromote = viewer == Role::owner && member.role != Role::owner && !isSelf;
  // No test against the viewer's own id: an owner may step down (the server keeps the last one).
  const bool mayDemote = viewer == Role::owner && member.role != Role::member;
  if (mayPromote) {
    // Promotion climbs one step at a time: a member is offered admin, and an admin is offered
    // owner.
    if (member.role == Role::member) {
      rows.push_back({QStringLiteral("promote:admin"), s.participantPromoteAdmin()});
    } else {
      rows.push_back({QStringLiteral("promote:owner"), s.participantPromoteOwner()});
    }
  }
  if (mayDemote) rows.push_back({QStringLiteral("demote"), s.participantDemote()});
  if (mayModerate && member.role != Role::owner) {
    // The presence of an end time decides between the two rows; it is not compared with the
    // present time here.
    if (member.writeBannedUntil) {
      rows.push_back({QStringLiteral("writeUnban"), s.participantAllowWriting(),
                      allowWritingLine(*member.writeBannedUntil, s)});
    } else {
      rows.push_back({QStringLiteral("writeBan"), s.participantForbidWriting()});
    }
  }
  if (mayModerate) {
    rows.push_back({QStringLiteral("kick"), s.participantKick(), {}, true});
    rows.push_back({QStringLiteral("ban"), s.participantBan(), {}, true});
  }
  return rows;
}

// Not a coroutine itself: the raw `context` is read during this call and never kept in a frame
// that waits. A null context means no snack bar, while the operation still runs.
QCoro::Task<bool> runAdminAction(QWidget* context, QString tag, std::function<QCoro::Task<>()> operation,
                                 AdminReporter report) {
  // Taken now: the sheet (and even the screen) may be gone when the call returns.
  QPointer<SnackBarHost> host = context ? &SnackBarHost::of(context) : nullptr;
  auto strings = KivL10n::ofOrEnglish(context);
  return runAdminActionWith(host, std::move(strings), std::move(tag), std::move(operation), std::move(report));
}

ParticipantActionSheet::ParticipantActionSheet(std::vector<ParticipantSheetRow> rows, const QString& title,
                                               QWidget* parent)
    : QWidget(parent), rows_(std::move(rows)) {
  setObjectName(QStringLiteral("participantActionSheet"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 12);
  layout->setSpacing(0);
  // Created without text because the cut needs the metrics of the heading's own font; the tooltip
  // keeps the full name.
  auto* heading = kivSheetTitle(QStringLiteral("participantSheetTitle"), QString(), this);
  // One line, cut with an ellipsis.
  heading->setText(heading->fontMetrics().elidedText(title, Qt::ElideRight, 360));
  heading->setToolTip(plainToolTip(title));
  layout->addWidget(heading);
  const QColor error = errorColourOf(this);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const auto& row = rows_[i];
    const QString text = row.secondLine.isEmpty() ? row.text : row.text + u'\n' + row.secondLine;
    auto* button =
        kivSheetRowButton(row.tag, text, this, row.secondLine.isEmpty() ? 44 : 56, participantActionIcon(row.tag));
    if (row.destructive) markKivSheetRowDestructive(button, error);
    // The index stays valid for receivers because rows_ does not change after construction.
    const int index = static_cast<int>(i);
    connect(button, &QPushButton::clicked, this, [this, index] { Q_EMIT chosen(index); });
    layout->addWidget(button);
  }
}

// Two levels of optional keep two kinds of nothing apart: the outer one is empty when the dialog
// was dismissed, the inner one when the ban has no end.
std::optional<std::optional<std::int64_t>> chooseWriteBanDuration(QWidget* over) {
  const auto s = KivL10n::ofOrEnglish(over);
  auto& dialog = *new QDialog(over ? over->window() : nullptr);
  dialog.setObjectName(QStringLiteral("writeBanDialog"));
  dialog.setWindowTitle(s->writeBanChooseTitle());
  auto* layout = new QVBoxLayout(&dialog);
  auto* heading = new QLabel(s->writeBanChooseTitle(), &dialog);
  heading->setObjectName(QStringLiteral("writeBanTitle"));
  QFont font = heading->font();
  font.setBold(true);
  heading->setFont(font);
  layout->addWidget(heading);
  // The click handlers write here by reference, which relies on the dialog being closed when
  // execKivDialog() returns.
  std::optional<std::optional<std::int64_t>> choice;
  const std::pair<QString, std::optional<std::int64_t>> options[] = {
      {s->writeBanOneHour(), 3600}, {s->writeBanOneDay(), 86400}, {s->writeBanSevenDays(), 604800},
      {s->muteForever(), std::nullopt}};
  for (const auto& [text, seconds] : options) {
    const QString name = seconds ? QStringLiteral("writeBan:%1").arg(*seconds) : QStringLiteral("writeBan:forever");
    auto* button = kivSheetRowButton(name, text, &dialog);
    QObject::connect(button, &QPushButton::clicked, &dialog, [&choice, &dialog, seconds = seconds] {
      // Assigning the inner optional fills the outer one even if the inner is empty. One day gives
      // 86400, and forever gives a present choice holding none, which a caller must not take for a
      // dismissal.
      choice = seconds;
      dialog.accept();
    });
    layout->addWidget(button);
  }
  execKivDialog(&dialog, over);
  return choice;
}

bool confirmMemberRemoval(QWidget* over, bool ban, const QString& name) {
  const auto s = KivL10n::ofOrEnglish(over);
  const QString kind = ban ? QStringLiteral("ban") : QStringLiteral("kick");
  // Escape, the close button or anything else: no.
  return askKivConfirm(over, {.name = kind + QStringLiteral("Confirm"),
                              .yesName = kind + QStringLiteral("Confirm"),
                              .title = ban ? s->banConfirmTitle(name) : s->kickConfirmTitle(name),
                              .text = ban ? s->banConfirmBody(name) : s->kickConfirmBody(name),
                              .no = s->dialogCancel(),
                              .yes = ban ? s->participantBan() : s->participantKick(),
                              .colour = errorColourOf(over)}) == true;
}

void showParticipantActionSheet(QWidget* context, ParticipantSheetInputs inputs) {
  if (inputs.viewerRole == proto::RoomMemberRole::member) return;
  const auto strings = KivL10n::ofOrEnglish(context);
  const QString name = participantShownName(inputs.member);
  auto* sheet = new ParticipantActionSheet(
      participantSheetRows(inputs.selfMessengerUserId, inputs.viewerRole, inputs.member, *strings), name, context);
  struct Picked {
    QString tag;
    std::optional<std::int64_t> seconds;
  };
  // Stays empty when the sheet is dismissed. The handler below holds it by reference, which works
  // because showKivModalSheet() returns only after the sheet has closed.
  std::optional<Picked> picked;
  QObject::connect(sheet, &ParticipantActionSheet::chosen, sheet, [&picked, sheet, name](int index) {
    const QString tag = sheet->rows()[static_cast<std::size_t>(index)].tag;
    // The dialogs below run their own event loop, during which the sheet can be destroyed. The tag
    // is copied beforehand, and `mounted` is tested before the sheet is touched again.
    QPointer<ParticipantActionSheet> mounted(sheet);
    std::optional<std::int64_t> seconds;
    if (tag == QLatin1String("writeBan")) {
      // The sheet stays open under the dialog; a dismissal leaves it so and sends nothing.
      auto duration = chooseWriteBanDuration(sheet);
      if (!duration || !mounted) return;
      seconds = *duration;
    } else if (tag == QLatin1String("kick") || tag == QLatin1String("ban")) {
      if (!confirmMemberRemoval(sheet, tag == QLatin1String("ban"), name) || !mounted) return;
    }
    // The pick is stored before closing, since closing lets the waiting function go on and read
    // it.
    picked = Picked{tag, seconds};
    closeKivSheetOf(sheet);
  });
  // The page may vanish while the sheet is open; the action is then not started, even if one was
  // picked.
  QPointer<QWidget> screen(context);
  showKivModalSheet(context, sheet);
  if (!picked || !screen) return;
  async::detach(runSheetChoice(screen, std::move(inputs), picked->tag, picked->seconds));
}

QString roleBadgeText(proto::RoomMemberRole role, const KivL10n& strings) {
  if (role == proto::RoomMemberRole::owner) return strings.roleOwner();
  if (role == proto::RoomMemberRole::admin) return strings.roleAdmin();
  return {};
}

// The medal is drawn in fractions of the box's width and ignores its height, so the box should be
// square. At 16 pixels the disc is 10.24 wide and starts 2.88 from the left.
void paintRoleBadge(QPainter& p, const QRectF& box, proto::RoomMemberRole role, const QColor& colour) {
  if (role == proto::RoomMemberRole::member) return;
  if (role == proto::RoomMemberRole::admin) {
    paintIcon(p, Icon::shield, box, colour);
    return;
  }
  // The owner's award: a filled medal on a ribbon.
  p.save();
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  const double w = box.width();
  const QPointF o = box.topLeft();
  // The ribbon begins at 0.55 of the width and the disc ends at 0.66, so the disc, drawn second,
  // covers the join.
  QPolygonF ribbon;
  ribbon << QPointF(w * 0.30, w * 0.55) << QPointF(w * 0.22, w * 0.98) << QPointF(w * 0.40, w * 0.86)
         << QPointF(w * 0.50, w * 0.98) << QPointF(w * 0.60, w * 0.86) << QPointF(w * 0.78, w * 0.98)
         << QPointF(w * 0.70, w * 0.55);
  p.drawPolygon(ribbon.translated(o));
  p.drawEllipse(QRectF(o.x() + w * 0.18, o.y() + w * 0.02, w * 0.64, w * 0.64));
  p.restore();
}

RoleBadge::RoleBadge(proto::RoomMemberRole role, int size, QWidget* parent)
    : QWidget(parent), role_(role), size_(size) {
  setObjectName(QStringLiteral("roleBadge"));
  const QString label = roleBadgeText(role, *KivL10n::ofOrEnglish(parent));
  setToolTip(label);
  setAccessibleName(label);
  // An empty label means a plain member: the widget shrinks to nothing, so layouts leave no gap
  // for it.
  if (label.isEmpty()) {
    setFixedSize(0, 0);
    hide();
  } else {
    setFixedSize(size, size);
  }
}

QSize RoleBadge::sizeHint() const {
  return role_ == proto::RoomMemberRole::member ? QSize(0, 0) : QSize(size_, size_);
}

void RoleBadge::paintEvent(QPaintEvent*) {
  if (role_ == proto::RoomMemberRole::member) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  paintRoleBadge(p, QRectF(0, 0, size_, size_), role_, QColor::fromRgba(schemeOf(this).primary.value_or(0xFFE89A55)));
}

}  // namespace kiv::messenger
