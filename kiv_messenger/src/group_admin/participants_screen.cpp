/*
 * Lists a room's members and lets owners and admins act on them. The model loads the room's
 * details and resets its rows around each load; its changed signal makes the screen's sync()
 * choose between loading, error and list, while a delegate paints the rows straight from the
 * model. Clicks lead to a profile or bot card, or to the action sheet, whose success callback
 * refreshes the model. Each load carries a generation number, so only the answer to the newest one
 * is taken.
 */
#include "group_admin/participants_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <QVBoxLayout>

#include "async/detach.h"
#include "chat_actions/chat_actions_wiring.h"
#include "group_admin/admin_page_parts.h"
#include "group_admin/banned_users_screen.h"
#include "group_admin/participant_sheet.h"
#include "i18n/kiv_l10n.h"
#include "messages/error_value.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/messenger_runtime.h"
#include "ui/icons.h"
#include "ui/page_skeleton.h"
#include "ui/kiv_questions.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/navigator.h"

namespace kiv::messenger {
namespace {

constexpr int kRowHeight = 60;
constexpr int kAvatar = 40;
// Used for painting and for the click test in the screen's constructor; the two must agree, or
// clicks miss the painted button.
constexpr int kActionsWidth = 36;

// Where a row's role mark and actions button sit (empty when the row has none).
struct ParticipantRowMarks {
  QRectF actions;
  QRectF badge;
};

// Shared by paint() and helpEvent(), so tooltips stay on the painted marks. In a row 400 wide and
// 60 high at the origin, right() is 399: the button spans 351 to 387, and the badge 335 to 351
// and, vertically, 21 to 37. Without the button the badge moves right by 36.
ParticipantRowMarks participantRowMarks(const QRect& r, bool actions, proto::RoomMemberRole role) {
  ParticipantRowMarks marks;
  int right = r.right() - 12;
  if (actions) {
    marks.actions = QRectF(right - kActionsWidth, r.top(), kActionsWidth, r.height());
    right -= kActionsWidth;
  }
  if (role != proto::RoomMemberRole::member) marks.badge = QRectF(right - 16, r.center().y() - 8, 16, 16);
  return marks;
}

// One member: avatar, name (with the bot mark), Matrix id, role badge and the actions button.
class ParticipantRowDelegate : public QStyledItemDelegate {
 public:
  ParticipantRowDelegate(QListView* view, const ParticipantsModel* model)
      : QStyledItemDelegate(view), pictures_(view, avatarImageSource()), model_(model) {}

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return fullWidthRowHint(kRowHeight);
  }

  // The marks are painted: their tooltips come from here.
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override {
    if (event->type() == QEvent::ToolTip && index.isValid()) {
      // The role carries a row number, not the member itself; the model turns it into a reference.
      const auto& member = model_->participant(index.data(ParticipantsModel::ParticipantRole).toInt());
      const bool self = index.data(ParticipantsModel::SelfRole).toBool();
      const ParticipantRowMarks marks = participantRowMarks(option.rect, model_->viewerModerates() && !self, member.role);
      const auto s = KivL10n::ofOrEnglish(view);
      QString tip;
      // The badge's target is widened by 4 pixels on each side. A plain member has no badge and an
      // empty role text, so a hit there yields no tip and the base class takes over with the
      // name's tooltip.
      if (marks.actions.contains(event->pos())) tip = s->botMenuTooltip();  // "Actions", as on every actions button
      else if (marks.badge.adjusted(-4, -4, 4, 4).contains(event->pos())) tip = roleBadgeText(member.role, *s);
      if (!tip.isEmpty()) {
        QToolTip::showText(event->globalPos(), tip, view->viewport(), option.rect);
        return true;
      }
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  }

  // Fills the row from both ends: the avatar on the left, the marks on the right, and the two text
  // lines cut to what is left between them.
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const auto participant = index.data(ParticipantsModel::ParticipantRole).value<int>();
    const auto& member = model_->participant(participant);
    const bool self = index.data(ParticipantsModel::SelfRole).toBool();
    const auto* widget = option.widget;
    const ColorScheme scheme = schemeOf(widget);
    const QColor ink = option.palette.color(QPalette::Text);
    const QColor primary = QColor::fromRgba(scheme.primary.value_or(0xFFE89A55));
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    if (option.state & QStyle::State_MouseOver) p->fillRect(option.rect, QColor(127, 127, 127, 30));
    const QRect r = option.rect;
    const QString name = participantShownName(member);
    const QRectF circle(r.left() + 16, r.top() + (r.height() - kAvatar) / 2.0, kAvatar, kAvatar);
    const QString url = member.avatarUrl ? QString::fromStdString(*member.avatarUrl) : QString();
    // A missing address and a picture that is not available both give a null image, and the
    // fallback is drawn from the name.
    const QImage picture = url.isEmpty() ? QImage() : pictures_.pictureFor(url, kAvatar);
    if (picture.isNull()) {
      paintAvatarFallback(*p, circle, name);
    } else {
      paintAvatarImage(*p, circle, picture);
    }
    // Follows the steps of participantRowMarks() to find where text must stop. In a row 400 wide
    // it goes from 387 to 351 after the button and to 327 after the badge, whose 16 pixels get a
    // gap of 8. A change of the margins there must be made here too.
    int right = r.right() - 12;
    const ParticipantRowMarks marks = participantRowMarks(r, model_->viewerModerates() && !self, member.role);
    if (!marks.actions.isEmpty()) {
      paintIcon(*p, Icon::more, QRectF(marks.actions.right() - 26, r.center().y() - 10, 20, 20), ink);
      right -= kActionsWidth;
    }
    if (!marks.badge.isEmpty()) {
      paintRoleBadge(*p, marks.badge, member.role, primary);
      right -= 24;
    }
    const int textLeft = static_cast<int>(circle.right()) + 12;
    QFont nameFont = option.font;
    nameFont.setPixelSize(15);
    nameFont.setWeight(QFont::Medium);
    QFont idFont = option.font;
    idFont.setPointSize(11);
    const QFontMetrics nm(nameFont);
    int nameRight = right;
    QString badgeText;
    int badgeWidth = 0;
    // Room for the bot mark is set aside before the name is cut, so a long name loses letters
    // rather than pushing the mark into the badge.
    if (isBotKind(member.participantKind)) {
      badgeText = KivL10n::ofOrEnglish(widget)->botBadgeLabel();
      badgeWidth = QFontMetrics(idFont).horizontalAdvance(badgeText) + 14;
      nameRight -= badgeWidth + 6;
    }
    // In a very narrow row the difference goes below zero, hence the floor.
    const QString shown = nm.elidedText(name, Qt::ElideRight, std::max(0, nameRight - textLeft));
    p->setFont(nameFont);
    p->setPen(ink);
    // Only as wide as the cut text, so that the bot mark follows right after the name instead of
    // standing at the row's end.
    const QRect nameRect(textLeft, r.top() + 10, nm.horizontalAdvance(shown), nm.height());
    p->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter, shown);
    if (!badgeText.isEmpty()) {
      const QRectF pill(nameRect.right() + 6, nameRect.top() + 1, badgeWidth, nameRect.height() - 2);
      p->setPen(Qt::NoPen);
      p->setBrush(QColor(primary.red(), primary.green(), primary.blue(), 40));
      p->drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
      p->setFont(idFont);
      p->setPen(primary);
      p->drawText(pill, Qt::AlignCenter, badgeText);
    }
    p->setFont(idFont);
    p->setPen(adminMutedColour(widget));
    const QFontMetrics im(idFont);
    // The id runs up to `right`, not `nameRight`: the bot mark takes space on the first line only.
    p->drawText(QRect(textLeft, nameRect.bottom() + 2, right - textLeft, im.height()), Qt::AlignLeft | Qt::AlignVCenter,
                im.elidedText(QString::fromStdString(member.matrixUserId), Qt::ElideRight, right - textLeft));
    p->restore();
  }

 private:
  // Mutable because paint() is const, yet asks this member for pictures.
  mutable ViewAvatarPictures pictures_;
  const ParticipantsModel* model_;
};

}  // namespace

// ---- model

ParticipantsModel::ParticipantsModel(SessionBound<KivMessengerRooms> rooms, std::int64_t self,
                                     std::int64_t roomId, QObject* parent)
    : QAbstractListModel(parent), rooms_(std::move(rooms)), self_(self), roomId_(roomId) {
  // The first load starts here, as generation 1, before the creator can connect to changed().
  async::detach(runGet(this, rooms_, roomId_, ++generation_));
}

// Zero unless a load has succeeded, so the row checks built on it also reject calls while loading
// or after a failure.
int ParticipantsModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid() || load_ != Load::ready || !details_) return 0;
  return static_cast<int>(details_->participants.size());
}

QVariant ParticipantsModel::data(const QModelIndex& index, int role) const {
  // This check also guards participant(): outside the ready state there are no details to read.
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const auto& member = participant(index.row());
  switch (role) {
    case Qt::DisplayRole: return participantShownName(member);  // untrimmed, as given
    case Qt::ToolTipRole: return plainToolTip(participantShownName(member));
    // Gives "name, role" for an owner or admin and the bare name for a member. The call to
    // parent() is qualified because the item model's own parent(index) hides QObject's.
    case Qt::AccessibleTextRole: {
      // The painted role mark, said.
      const QString role =
          roleBadgeText(member.role, *KivL10n::ofOrEnglish(qobject_cast<const QWidget*>(QObject::parent())));
      return role.isEmpty() ? participantShownName(member) : participantShownName(member) + QStringLiteral(", ") + role;
    }
    case ParticipantRole: return index.row();
    case SelfRole: return member.messengerUserId == self_;
    default: return {};
  }
}

// False while loading and after a failure, so the moderation controls go away then. True also
// means that details_ is set, which openSheet() relies on.
bool ParticipantsModel::viewerModerates() const {
  return load_ == Load::ready && details_ && details_->viewerRole != proto::RoomMemberRole::member;
}

QCoro::Task<> ParticipantsModel::refresh() {
  QPointer<ParticipantsModel> self(this);
  // Invalidation comes before the new get(), so that the reload asks afresh. Raising the
  // generation below makes a load still under way stale.
  if (auto* rooms = rooms_.getOrNull()) rooms->invalidate(roomId_);
  auto running = runGet(this, rooms_, roomId_, ++generation_);
  co_await std::move(running);
  (void)self;
}

// Static and holding a QPointer, since the model may be destroyed while the answer is awaited. The
// part before the wait uses `self` untested and so needs a live model at the call.
QCoro::Task<> ParticipantsModel::runGet(QPointer<ParticipantsModel> self, SessionBound<KivMessengerRooms> rooms,
                                        std::int64_t roomId, std::uint64_t generation) {
  // The old rows are dropped inside a reset, so that views let go of their indexes before the data
  // disappears.
  self->beginResetModel();
  self->load_ = Load::pending;
  self->details_.reset();
  self->endResetModel();
  Q_EMIT self->changed();
  // The outcome is kept in locals until the model is known to be alive and still waiting for this
  // load.
  std::optional<proto::RoomDetails> details;
  std::exception_ptr failure;
  try {
    auto asking = rooms->get(roomId);
    auto awaited = co_await std::move(asking);
    details = std::move(awaited);
  } catch (...) {
    failure = std::current_exception();
  }
  // If two refreshes follow the first load, they carry 2 and 3; when the answer to 2 arrives,
  // generation_ is 3, and the answer is dropped, failure or not.
  if (!self || self->generation_ != generation) co_return;
  self->beginResetModel();
  if (failure) {
    self->load_ = Load::failed;
    self->error_ = ErrorValue::fromException(failure).text();
  } else {
    self->load_ = Load::ready;
    self->details_ = std::move(details);
  }
  self->endResetModel();
  // Sent after the reset has ended, so that sync() sees the new state and row count.
  Q_EMIT self->changed();
}

// ---- screen

ParticipantsScreen::ParticipantsScreen(std::int64_t roomId, QWidget* parent)
    : ParticipantsScreen(MessengerRuntime::instance().boundRooms(),
                         MessengerRuntime::instance().currentMessengerUserId(), roomId, parent) {}

ParticipantsScreen::ParticipantsScreen(SessionBound<KivMessengerRooms> rooms, std::int64_t self,
                                       std::int64_t roomId, QWidget* parent)
    : QWidget(parent), model_(new ParticipantsModel(std::move(rooms), self, roomId, this)) {
  setObjectName(QStringLiteral("participantsScreen"));
  const auto s = KivL10n::ofOrEnglish(parent);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* header = new KivPageHeader(this, s->participantsTitle());
  header->title()->setObjectName(QStringLiteral("participantsTitle"));
  refresh_ = header->addRefresh([this] {
    if (model_->load() != ParticipantsModel::Load::failed) async::detach(model_->refresh());
  }, QString());
  menu_ = new KivIconButton(Icon::more, 36, KivIconButton::Look::plain, header);
  menu_->setObjectName(QStringLiteral("participantsMenu"));
  connect(menu_, &QAbstractButton::clicked, this, [this] {
    auto* menu = new QMenu(this);
    auto* banned = menu->addAction(KivL10n::ofOrEnglish(this)->bannedUsersTitle());
    banned->setData(1);
    // The menu has a single entry, so a choice can only mean the banned users.
    if (execKivMenu(menu, menu_->mapToGlobal(QPoint(0, menu_->height())))) openBanned();
  });
  header->addControl(menu_);
  layout->addWidget(header);

  stack_ = new KivPageStack(this);
  error_ = adminCentreLabel(QStringLiteral("participantsError"), stack_);
  stack_->setMessageWidget(error_);
  list_ = new QListView(stack_);
  list_->setObjectName(QStringLiteral("participantsList"));
  list_->setFrameShape(QFrame::NoFrame);
  list_->setModel(model_);
  list_->setItemDelegate(new ParticipantRowDelegate(list_, model_));
  // The delegate gives all rows the same height, which lets the view measure one instead of each.
  list_->setUniformItemSizes(true);
  list_->setMouseTracking(true);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  stack_->addContent(kivListPage(list_, stack_));
  layout->addWidget(stack_, 1);
  // The clicked signal carries no position, so it is taken from the cursor. In a viewport 400
  // wide, x from 352 on counts as the button, including the margin to its right. A viewer who may
  // not moderate, or a click on one's own row, falls through to openRow().
  connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
    const QPoint at = list_->viewport()->mapFromGlobal(QCursor::pos());
    const bool onActions = at.x() >= list_->viewport()->width() - kActionsWidth - 12;
    if (onActions && model_->viewerModerates() && !index.data(ParticipantsModel::SelfRole).toBool()) {
      openSheet(index.row());
    } else {
      openRow(index.row());
    }
  });
  // No role test is needed here, as openSheet() makes its own; Enter does the same as a click
  // beside the button.
  installRowLongPress(list_, [this](const QModelIndex& index) { openSheet(index.row()); });
  installRowEnter(list_, [this](const QModelIndex& index) { openRow(index.row()); });
  installBackNavigation(this);
  connect(model_, &ParticipantsModel::changed, this, &ParticipantsScreen::sync);
  // The model began loading before the connection above was made, so its first signal was missed
  // and the initial state has to be fetched by hand.
  sync();
}

void ParticipantsScreen::sync() {
  switch (model_->load()) {
    case ParticipantsModel::Load::pending: stack_->setCurrentIndex(0); break;
    case ParticipantsModel::Load::failed:
      error_->setText(model_->errorText());
      stack_->setCurrentWidget(error_);
      break;
    case ParticipantsModel::Load::ready:
      if (model_->details()) {
        stack_->showContent();
      } else {
        stack_->showLoading();
      }
      break;
  }
  // Also hides the menu during a reload, because the viewer's role is unknown until the details
  // are back.
  menu_->setVisible(model_->viewerModerates());
  // A failed load offers no refresh: the screen is opened again.
  refresh_->setVisible(model_->load() != ParticipantsModel::Load::failed);
}

void ParticipantsScreen::openRow(int row) {
  if (row < 0 || row >= model_->rowCount()) return;
  const auto& member = model_->participant(row);
  // One's own row leads nowhere.
  if (member.messengerUserId == model_->selfMessengerUserId()) return;
  auto* navigator = Navigator::nearest(this);
  if (!navigator) return;
  const auto& f = chatPageFactories();
  // Copied out because `member` refers to data that a reload discards, while the page factory may
  // run later.
  const std::int64_t id = member.messengerUserId;
  const std::int64_t roomId = model_->roomId();
  if (isBotKind(member.participantKind)) {
    // Without a bot card factory a bot's row does nothing; it does not fall back to the contact
    // profile.
    if (f.botCard) navigator->push([make = f.botCard, id, roomId] { return make(id, roomId); });
  } else if (f.contactProfile) {
    navigator->push([make = f.contactProfile, id] { return make(id); });
  }
}

void ParticipantsScreen::openSheet(int row) {
  if (row < 0 || row >= model_->rowCount() || !model_->viewerModerates()) return;
  // The sheet works on this copy of the member and roles, so a reload while it is open does not
  // change its rows.
  ParticipantSheetInputs in;
  in.selfMessengerUserId = model_->selfMessengerUserId();
  in.viewerRole = model_->details()->viewerRole;
  in.roomId = model_->roomId();
  in.member = model_->participant(row);
  in.rooms = model_->rooms();
  // The action may finish after the screen has closed, hence the guarded pointer and the test in
  // the callback.
  QPointer<ParticipantsModel> model(model_);
  in.onChanged = [model] {
    if (model) async::detach(model->refresh());
  };
  showParticipantActionSheet(this, std::move(in));
}

void ParticipantsScreen::openBanned() {
  // Tested again because the role may have changed while the menu was open.
  if (!model_->viewerModerates()) return;
  auto* navigator = Navigator::nearest(this);
  if (!navigator) return;
  // The room and the facade are captured by value, so building the page does not depend on this
  // screen.
  navigator->push([rooms = model_->rooms(), roomId = model_->roomId()] {
    return new BannedUsersScreen(rooms, roomId);
  });
}

}  // namespace kiv::messenger
