/*
 * Lets the user pick one person, from the contacts loaded at the start or from the answers to a
 * typed search. The page hands the typed text to UserPickerModel, which runs the searches through
 * UserSearch and emits changed(). The page answers that signal in refresh(), where it copies the
 * model's visible people into the list rows and chooses what to show under the search field. A
 * click or Enter on a row pops the page with that person as its result, and pickMessengerUser()
 * turns the result into an optional for its caller.
 */
#include "people/user_picker.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QProgressBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "i18n/kiv_l10n.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "ui/icons.h"
#include "ui/page_skeleton.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/navigator.h"

namespace kiv::messenger {

// ---- PeopleListModel

void PeopleListModel::setPeople(People people) {
  beginResetModel();
  people_ = std::move(people);
  endResetModel();
}

// Gives null for a row out of range, including the -1 of an invalid index, so data() and choose()
// need no range check of their own. The pointer leads into people_ and must not be kept past the
// next setPeople().
const proto::RoomParticipant* PeopleListModel::personAt(int row) const {
  return row >= 0 && row < static_cast<int>(people_.size()) ? &people_[static_cast<std::size_t>(row)] : nullptr;
}

// The list is flat: a valid parent is itself a row and has no children.
int PeopleListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(people_.size());
}

QVariant PeopleListModel::data(const QModelIndex& index, int role) const {
  const proto::RoomParticipant* person = personAt(index.row());
  if (!person) return {};
  switch (role) {
    case Qt::DisplayRole:
      return personTitle(*person);
    case Qt::ToolTipRole:
      return plainToolTip(personTitle(*person));
    case SubtitleRole:
      return personSubtitle(*person);
    case AvatarRole:
      // A person without an avatar yields an empty string, which makes paint() draw the fallback
      // from the title without asking for a picture.
      return QString::fromStdString(person->avatarUrl.value_or(std::string()));
    case ActionRole:
      // The label hook is optional; with none set the text is empty, and paint() reserves no space
      // for it.
      return actionLabel ? actionLabel(*person) : QString();
    default:
      return {};
  }
}

// ---- PersonRowDelegate

namespace {
constexpr int kPersonRowHeight = 60;
constexpr int kPersonAvatar = 40;
}  // namespace

PersonRowDelegate::PersonRowDelegate(QAbstractItemView* view)
    : QStyledItemDelegate(view), view_(view), pictures_(view, avatarImageSource()) {}

QSize PersonRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  return fullWidthRowHint(kPersonRowHeight);
}

void PersonRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const GlassInk ink = inkOf(view_);
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  const QRect r = option.rect;
  if (option.state & QStyle::State_MouseOver) p->fillRect(r, QColor::fromRgba(ink.ink(14)));
  const QRectF circle(r.left() + 14, r.center().y() - kPersonAvatar / 2.0 + 0.5, kPersonAvatar, kPersonAvatar);
  const QString title = index.data(Qt::DisplayRole).toString();
  const QString avatar = index.data(PeopleListModel::AvatarRole).toString();
  // The picture is asked for in device pixels, so it stays sharp on dense screens: at a ratio of
  // 2.0 the 40-unit circle needs 80 pixels.
  const QImage picture = avatar.isEmpty() ? QImage() : pictures_.pictureFor(avatar, static_cast<int>(kPersonAvatar * view_->devicePixelRatioF()));
  if (!picture.isNull())
    paintAvatarImage(*p, circle, picture);
  else
    paintAvatarFallback(*p, circle, title);
  // From here right is the edge still free for text, moved left by whatever is drawn. In a row 360
  // wide starting at 0 it begins at 359 - 14 = 345; an icon alone takes 323 to 345 and leaves 345
  // - 34 = 311. The name starts at 14 + 40 + 12 = 66, so it is elided to 245.
  int right = r.right() - 14;
  const QString action = index.data(PeopleListModel::ActionRole).toString();
  if (!action.isEmpty()) {
    QFont f = option.font;
    f.setPixelSize(13);
    f.setWeight(QFont::DemiBold);
    const int w = QFontMetrics(f).horizontalAdvance(action);
    p->setFont(f);
    p->setPen(paintedRowInk(QColor::fromRgba(schemeOf(view_).primary.value_or(0xFFE89A55)), view_, r));
    p->drawText(QRect(right - w, r.top(), w, r.height()), Qt::AlignVCenter | Qt::AlignRight, action);
    right -= w + 12;
  }
  // PeopleListModel gives no value for this role, so its rows skip the block; a model that does
  // answer it must return an Icon as an int.
  if (const QVariant icon = index.data(PeopleListModel::ActionIconRole); icon.isValid()) {
    // A picked person's mark takes the accent; any other mark the ink.
    const auto glyph = static_cast<Icon>(icon.toInt());
    paintIcon(*p, glyph, QRectF(right - 22, r.center().y() - 11, 22, 22),
              QColor::fromRgba(glyph == Icon::checkCircleFilled ? schemeOf(view_).primary.value_or(0xFFE89A55)
                                                                 : ink.ink(200)));
    right -= 22 + 12;
  }
  const int left = static_cast<int>(circle.right()) + 12;
  QFont tf = option.font;
  tf.setPixelSize(15);
  tf.setWeight(QFont::Medium);
  QFont sf = option.font;
  sf.setPixelSize(11);
  const QFontMetrics tm(tf);
  const QFontMetrics sm(sf);
  // Centres the two lines as one block, with a gap of 2 between them.
  const int top = r.center().y() - (tm.height() + sm.height() + 2) / 2;
  p->setFont(tf);
  p->setPen(paintedRowInk(QColor::fromRgba(ink.ink(235)), view_, r));
  p->drawText(QRect(left, top, right - left, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
              tm.elidedText(title, Qt::ElideRight, right - left));
  p->setFont(sf);
  p->setPen(paintedRowInk(secondaryTextOf(view_), view_, r));
  p->drawText(QRect(left, top + tm.height() + 2, right - left, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
              sm.elidedText(index.data(PeopleListModel::SubtitleRole).toString(), Qt::ElideRight, right - left));
  p->restore();
}

// ---- UserPickerModel

UserPickerModel::Deps UserPickerModel::runtimeDeps(async::Scheduler& scheduler) {
  // The rooms are looked up on each call, not when the deps are built. The scheduler is kept as a
  // bare pointer and must outlive the model.
  Deps deps;
  deps.loadContacts = []() -> QCoro::Task<People> {
    auto rooms = KivMessenger::runtime().boundRooms();
    co_return co_await rooms->listKnownContacts();
  };
  deps.search = [](QString query) -> QCoro::Task<People> {
    auto rooms = KivMessenger::runtime().boundRooms();
    co_return co_await rooms->searchUsers(query.toStdString());
  };
  deps.report = [](std::exception_ptr error, ErrorTags tags) {
    KivMessenger::runtime().reportError(error, tags);
  };
  deps.scheduler = &scheduler;
  return deps;
}

// search_ is built from deps_, so deps_ has to stay declared before it in the class.
UserPickerModel::UserPickerModel(Deps deps, QObject* parent)
    : QObject(parent),
      deps_(std::move(deps)),
      search_(new UserSearch(deps_.search, deps_.scheduler ? *deps_.scheduler : async::Scheduler::real(), this)) {
  search_->onCleared = [this] {
    results_.clear();
    searched_ = false;
    Q_EMIT changed();
  };
  search_->onStarted = [this] {
    busy_ = true;
    Q_EMIT changed();
  };
  // No signal here or in onFailed: changed() goes out from onSettled, so the page sees the new
  // results and the ended progress in one refresh.
  search_->onResults = [this](People people) {
    results_ = std::move(people);
    searched_ = true;
  };
  search_->onFailed = [this](std::exception_ptr error) {
    if (deps_.report) deps_.report(error, {{"userPicker.action", "searchUsers"}});
    results_.clear();
    // A failed search counts as a finished one without results, and the error goes only to the
    // report hook.
    searched_ = true;
  };
  search_->onSettled = [this] {
    busy_ = false;
    Q_EMIT changed();
  };
  // Started last, once the search callbacks are in place. The task is not awaited; it runs on by
  // itself and finds the model again through the QPointer.
  loadContacts(QPointer<UserPickerModel>(this), deps_.loadContacts);
}

void UserPickerModel::setText(const QString& text) {
  search_->setText(text);
  // Sent on every edit without waiting for an answer, so the page rereads visible() at once.
  Q_EMIT changed();
}

// Static in effect, with everything passed by value: the coroutine's own copies of the pointer and
// the loader stay valid if the picker closes during the wait.
QCoro::Task<> UserPickerModel::loadContacts(QPointer<UserPickerModel> self, PeopleLoader load) {
  People people;
  bool ok = true;
  try {
    // A missing loader takes the same path as a failed load.
    if (!load) throw std::logic_error("no contacts");
    People answer = co_await load();
    people = std::move(answer);
  } catch (...) {
    ok = false;  // the list stays empty; nothing is said
  }
  // The model may have been destroyed during the wait, so no member is touched before this check.
  if (!self) co_return;
  if (ok) self->contacts_ = std::move(people);
  self->busy_ = false;
  Q_EMIT self->changed();
}

// ---- UserPickerScreen

UserPickerScreen::UserPickerScreen(QString title, UserPickerModel::Deps deps, QWidget* parent)
    : QWidget(parent), model_(new UserPickerModel(std::move(deps), this)) {
  setObjectName(QStringLiteral("userPickerScreen"));
  const auto s = KivL10n::ofOrEnglish(parent);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* header = new KivPageHeader(this, title.isEmpty() ? s->userPickerTitle() : title);
  header->title()->setObjectName(QStringLiteral("userPickerTitle"));
  layout->addWidget(header);

  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("userPickerSearch"));
  field_->setPlaceholderText(s->userPickerHint());
  addSearchIcon(field_);
  field_->setClearButtonEnabled(true);
  auto* fieldBox = new QHBoxLayout;
  fieldBox->setContentsMargins(16, 4, 16, 8);
  fieldBox->addWidget(field_);
  layout->addLayout(fieldBox);
  progress_ = new QProgressBar(this);
  progress_->setObjectName(QStringLiteral("userPickerProgress"));
  // An empty range makes the bar run as a busy indicator with no percentage.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setFixedHeight(3);
  layout->addWidget(progress_);

  area_ = new QStackedWidget(this);
  list_ = new QListView(area_);
  list_->setObjectName(QStringLiteral("userPickerList"));
  list_->setFrameShape(QFrame::NoFrame);
  list_->setMouseTracking(true);
  // Holds because the delegate gives every row the same height; rows of differing heights would be
  // laid out wrongly.
  list_->setUniformItemSizes(true);
  rows_ = new PeopleListModel(list_);
  list_->setModel(rows_);
  list_->setItemDelegate(new PersonRowDelegate(list_));
  // The order in which the pages are added matters, as refresh() picks them by index: 0 the list,
  // 1 the "nobody" label, 2 a blank page.
  area_->addWidget(kivListPage(list_, area_));
  empty_ = new QLabel(s->userPickerNobody(), area_);
  empty_->setObjectName(QStringLiteral("userPickerEmpty"));
  empty_->setAlignment(Qt::AlignCenter);
  area_->addWidget(empty_);
  area_->addWidget(new QWidget(area_));
  layout->addWidget(area_, 1);
  installBackNavigation(this);

  connect(field_, &QLineEdit::textChanged, model_, &UserPickerModel::setText);
  connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) { choose(index.row()); });
  installRowEnter(list_, [this](const QModelIndex& index) { choose(index.row()); });
  connect(model_, &UserPickerModel::changed, this, &UserPickerScreen::refresh);
  // The first fill is done by hand, since a changed() sent while the model was being built had no
  // listener yet.
  refresh();
  field_->setFocus();
}

void UserPickerScreen::refresh() {
  progress_->setVisible(model_->isBusy());
  rows_->setPeople(model_->visible());
  // People to show always win; with none, the label appears only when the model says so, and
  // otherwise the area stays blank.
  area_->setCurrentIndex(!model_->visible().empty() ? 0 : model_->showsNobody() ? 1 : 2);
}

void UserPickerScreen::choose(int row) {
  const proto::RoomParticipant* person = rows_->personAt(row);
  if (!person) return;
  Navigator* nav = Navigator::nearest(this);
  // Pops only while this page is on top, so a second click or Enter during closing cannot pop the
  // page beneath. The person is copied into the result, which therefore does not depend on the
  // rows.
  if (nav && nav->topRoute() && nav->topRoute()->page == this) nav->pop(QVariant::fromValue(*person));
}

QCoro::Task<std::optional<proto::RoomParticipant>> pickMessengerUser(QWidget* from, QString title) {
  // Named first: GCC 12 releases a lambda temporary's captures twice inside a co_await.
  auto open = KivMessenger::openScreen(from, [title] {
    return new UserPickerScreen(title, UserPickerModel::runtimeDeps(async::Scheduler::real()));
  });
  auto result = co_await open;
  // A page closed without a choice, or with a result of another type, gives nullopt.
  if (!result || !result->canConvert<proto::RoomParticipant>()) co_return std::nullopt;
  co_return result->value<proto::RoomParticipant>();
}

}  // namespace kiv::messenger
