/*
 * Lists a room's banned members and lifts a ban from a row. The model loads the list once when
 * built, and the page shows a loading view, a message or the rows according to the model's state.
 * Unbanning takes the row away first and asks the server afterwards; a refusal puts it back, and
 * success offers a new invitation in the snack bar. The coroutines hold guarded pointers to the
 * model and the widgets, since either may be gone when an answer arrives.
 */
#include "group_admin/banned_users_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "async/detach.h"
#include "group_admin/admin_page_parts.h"
#include "i18n/kiv_l10n.h"
#include "messages/error_value.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/messenger_runtime.h"
#include "ui/icons.h"
#include "ui/page_skeleton.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"

namespace kiv::messenger {
namespace {

constexpr int kBannedRowHeight = 60;
// Shared by the painting and the click test, so that the area that reacts is the one where the
// button text is drawn.
constexpr int kUnbanWidth = 140;

// A banned member: a no-entry avatar, the name, the Matrix id and the "Unban" text button.
class BannedRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return fullWidthRowHint(kBannedRowHeight);
  }
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const ColorScheme scheme = schemeOf(option.widget);
    const QColor ink = option.palette.color(QPalette::Text);
    const QColor error = QColor::fromRgba(scheme.error.value_or(0xFFB3261E));
    const QColor primary = QColor::fromRgba(scheme.primary.value_or(0xFFE89A55));
    const QRect r = option.rect;
    // The painter is shared with the other rows, so pen, brush, font and render hint are put back
    // at the end.
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const QRectF circle(r.left() + 16, r.top() + 10, 40, 40);
    p->setPen(Qt::NoPen);
    p->setBrush(QColor(error.red(), error.green(), error.blue(), 40));
    p->drawEllipse(circle);
    // The no-entry sign.
    p->setPen(QPen(error, 2));
    p->setBrush(Qt::NoBrush);
    // Leaves an 18 px sign in the middle of the 40 px circle (40 - 2 * 11).
    const QRectF sign = circle.adjusted(11, 11, -11, -11);
    p->drawEllipse(sign);
    p->drawLine(QPointF(sign.left() + 4, sign.center().y()), QPointF(sign.right() - 4, sign.center().y()));
    // The text starts 68 px into the row (16 + 40 + 12) and ends where the button's strip begins.
    // In a 400 px row that leaves 259 - 68 = 191 px, and longer names and ids are elided.
    const int left = static_cast<int>(circle.right()) + 12;
    const int right = r.right() - kUnbanWidth;
    QFont nameFont = option.font;
    nameFont.setPixelSize(15);
    nameFont.setWeight(QFont::Medium);
    QFont idFont = option.font;
    idFont.setPointSize(11);
    p->setFont(nameFont);
    p->setPen(ink);
    const QFontMetrics nm(nameFont);
    p->drawText(QRect(left, r.top() + 10, right - left, nm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                nm.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, right - left));
    p->setFont(idFont);
    p->setPen(paintedRowInk(secondaryTextOf(option.widget), option.widget, r));
    const QFontMetrics im(idFont);
    p->drawText(QRect(left, r.top() + 12 + nm.height(), right - left, im.height()), Qt::AlignLeft | Qt::AlignVCenter,
                im.elidedText(index.data(Qt::UserRole + 1).toString(), Qt::ElideRight, right - left));
    QFont buttonFont = option.font;
    buttonFont.setWeight(QFont::DemiBold);
    p->setFont(buttonFont);
    p->setPen(paintedRowInk(primary, option.widget, r));
    p->drawText(QRect(right, r.top(), kUnbanWidth - 16, r.height()), Qt::AlignRight | Qt::AlignVCenter,
                KivL10n::ofOrEnglish(option.widget)->bannedUnban());
    p->restore();
  }
};

}  // namespace

BannedUsersModel::BannedUsersModel(SessionBound<KivMessengerRooms> rooms, std::int64_t roomId, QObject* parent)
    : QAbstractListModel(parent), rooms_(std::move(rooms)), roomId_(roomId) {
  async::detach(runLoad(this, rooms_, roomId_));
}

int BannedUsersModel::rowCount(const QModelIndex& parent) const {
  // The list is flat, so a valid parent has no children. Before a successful load `shown_` is
  // empty and there are no rows.
  return parent.isValid() || !shown_ ? 0 : static_cast<int>(shown_->size());
}

QVariant BannedUsersModel::data(const QModelIndex& index, int role) const {
  // Also protects the access below: without a loaded list `rowCount` is 0, so `shown_` isn't
  // dereferenced.
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const auto& member = (*shown_)[static_cast<std::size_t>(index.row())];
  if (role == Qt::DisplayRole) return participantShownName(member);
  if (role == Qt::UserRole + 1) return QString::fromStdString(member.matrixUserId);
  // The id that the page's handlers read back to say whom to unban.
  if (role == Qt::UserRole + 2) return QVariant::fromValue<qlonglong>(member.messengerUserId);
  return {};
}

// Replaces the whole list in one reset. `changed` comes after the reset has ended, so the page's
// `sync` sees the new rows.
void BannedUsersModel::setShown(std::vector<proto::RoomParticipant> rows) {
  beginResetModel();
  shown_ = std::move(rows);
  endResetModel();
  Q_EMIT changed();
}

void BannedUsersModel::report(std::exception_ptr error, const char* tag) const {
  const ErrorTags tags{{"room.action", tag}};
  if (report_) {
    report_(error, tags);
  } else {
    MessengerRuntime::instance().reportError(error, tags);
  }
}

QCoro::Task<> BannedUsersModel::runLoad(QPointer<BannedUsersModel> self, SessionBound<KivMessengerRooms> rooms,
                                        std::int64_t roomId) {
  std::vector<proto::RoomParticipant> rows;
  std::exception_ptr failure;
  try {
    auto asking = rooms->listBannedUsers(roomId);
    auto awaited = co_await std::move(asking);
    rows = std::move(awaited);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  // A failed load is shown in the page but not passed to `report`. `shown_` stays unset, which is
  // how `sync` tells a failure from an empty list.
  if (failure) {
    self->load_ = Load::failed;
    self->error_ = ErrorValue::fromException(failure).text();
    Q_EMIT self->changed();
    co_return;
  }
  // Set before `setShown`, because that raises `changed` and listeners may read the state.
  self->load_ = Load::ready;
  self->setShown(std::move(rows));
}

QCoro::Task<> BannedUsersModel::unban(QPointer<QWidget> context, std::int64_t userId) {
  QPointer<BannedUsersModel> self(this);
  // The snack bar and the texts are fetched before the await, while the calling page is still
  // there to find them through.
  QPointer<SnackBarHost> host = context ? &SnackBarHost::of(context) : nullptr;
  const auto strings = KivL10n::ofOrEnglish(context);
  if (!shown_) co_return;
  // The member's rows with their places, so that a refusal puts back only them: another
  // unban that ran meanwhile keeps its rows gone.
  std::vector<std::pair<std::size_t, proto::RoomParticipant>> removed;
  std::vector<proto::RoomParticipant> rest;
  for (std::size_t i = 0; i < shown_->size(); ++i) {
    if ((*shown_)[i].messengerUserId == userId) {
      removed.emplace_back(i, (*shown_)[i]);
    } else {
      rest.push_back((*shown_)[i]);
    }
  }
  // The row disappears before the request is sent, so it can't be pressed a second time while the
  // answer is pending.
  setShown(std::move(rest));
  auto rooms = rooms_;
  const std::int64_t roomId = roomId_;
  std::exception_ptr failure;
  try {
    auto lifting = rooms->unbanUser(roomId, userId);
    co_await std::move(lifting);
  } catch (...) {
    failure = std::current_exception();
  }
  // Without the model there is no list to restore, and neither a message nor a report follows.
  if (!self) co_return;
  if (!failure) {
    if (host) {
      QPointer<QWidget> where = context;
      // The offer stays up for five seconds and may outlast the page, so the action tests the
      // model again when pressed.
      host->show(strings->bannedUnbanned(), std::chrono::seconds(5), strings->bannedReinvite(), [self, where, userId] {
        if (self) async::detach(self->reinvite(where, userId));
      });
    }
    co_return;
  }
  // Refusals that count as expected are only shown to the user; other failures are reported as
  // well.
  if (!isExpectedAdminRefusal(failure)) self->report(failure, "unban");
  auto rows = self->shown_.value_or(std::vector<proto::RoomParticipant>{});
  for (const auto& [place, member] : removed) {
    // With rows A, B, C and B refused, B returns to place 1. If A and C were removed meanwhile,
    // the place is cut to the size, 0, and B stands alone. Places were recorded in rising order,
    // so several rows go back correctly one after another.
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(std::min(place, rows.size())), member);
  }
  self->setShown(std::move(rows));
  if (host) host->show(mapAdminError(failure, *strings), std::chrono::seconds(3));
}

// Leaves the list alone, as the member's row went away with the unban; the outcome is seen only in
// the snack bar.
QCoro::Task<> BannedUsersModel::reinvite(QPointer<QWidget> context, std::int64_t userId) {
  QPointer<BannedUsersModel> self(this);
  QPointer<SnackBarHost> host = context ? &SnackBarHost::of(context) : nullptr;
  const auto strings = KivL10n::ofOrEnglish(context);
  auto rooms = rooms_;
  const std::int64_t roomId = roomId_;
  std::exception_ptr failure;
  try {
    auto inviting = rooms->inviteToRoom(roomId, userId);
    co_await std::move(inviting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (!failure) {
    if (host) host->show(strings->bannedInvitationSent(), std::chrono::seconds(3));
    co_return;
  }
  if (!isExpectedAdminRefusal(failure)) self->report(failure, "reinvite");
  if (host) host->show(mapAdminError(failure, *strings), std::chrono::seconds(3));
}

BannedUsersScreen::BannedUsersScreen(SessionBound<KivMessengerRooms> rooms, std::int64_t roomId, QWidget* parent)
    : QWidget(parent), model_(new BannedUsersModel(std::move(rooms), roomId, this)) {
  setObjectName(QStringLiteral("bannedUsersScreen"));
  // The title is looked up through the parent, once; `sync` looks up the empty text through the
  // page at each call.
  const auto s = KivL10n::ofOrEnglish(parent);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(new KivPageHeader(this, s->bannedUsersTitle()));
  stack_ = new KivPageStack(this);
  centre_ = adminCentreLabel(QStringLiteral("bannedUsersCentre"), stack_);
  stack_->setMessageWidget(centre_);
  list_ = new QListView(stack_);
  list_->setObjectName(QStringLiteral("bannedUsersList"));
  list_->setModel(model_);
  list_->setItemDelegate(new BannedRowDelegate(list_));
  // Holds because the delegate gives each row the same height, and it spares the view from
  // measuring them one by one.
  list_->setUniformItemSizes(true);
  stack_->addContent(kivListPage(list_, stack_));
  layout->addWidget(stack_, 1);
  connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
    // The signal carries only the row, so the position is taken from the cursor. In a 400 px
    // viewport a click at x = 259 does nothing and one at 260 lifts the ban.
    const QPoint at = list_->viewport()->mapFromGlobal(QCursor::pos());
    if (at.x() < list_->viewport()->width() - kUnbanWidth) return;
    async::detach(model_->unban(this, index.data(Qt::UserRole + 2).toLongLong()));
  });
  // No position test here: this route acts on the row it is handed, wherever the pointer is.
  installRowEnter(list_, [this](const QModelIndex& index) {
    async::detach(model_->unban(this, index.data(Qt::UserRole + 2).toLongLong()));
  });
  installBackNavigation(this);
  connect(model_, &BannedUsersModel::changed, this, &BannedUsersScreen::sync);
  sync();
}

// Empty unless the message is the view on top, since the label keeps its last text while hidden.
QString BannedUsersScreen::centreText() const {
  return stack_->currentWidget() == centre_ ? centre_->text() : QString();
}

// Runs after each model change. Taking away the last row switches to the empty text, and a refused
// unban brings the list back through the same path.
void BannedUsersScreen::sync() {
  if (model_->shown()) {
    if (model_->shown()->empty()) {
      centre_->setText(KivL10n::ofOrEnglish(this)->bannedUsersEmpty());
      stack_->setCurrentWidget(centre_);
    } else {
      stack_->showContent();
    }
  } else if (model_->load() == BannedUsersModel::Load::failed) {
    centre_->setText(model_->errorText());
    stack_->setCurrentWidget(centre_);
  } else {
    stack_->setCurrentIndex(0);
  }
}

}  // namespace kiv::messenger
