/*
 * Runs one overlay page in three modes: start a direct chat with a found person, invite people
 * into an existing room, or gather a named group. The model holds search results, contacts,
 * selection and the busy, error and info state, and reports each change through one changed
 * signal, on which the screen reads the whole state again. Server work runs in coroutines that
 * hold a guarded pointer to the model and check it, together with closed_, after each wait. A
 * created room's id travels from the finished signal through the navigator's pop to the coroutine
 * that opened the page.
 */
#include "chats/create_chat_screens.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "people/user_picker.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "ui/kiv_questions.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/navigator.h"

namespace quorvale {

using kiv::messenger::failureText;
using kiv::messenger::People;
using kiv::messenger::personTitle;
using kiv::proto::RoomParticipant;

namespace {

// The query is taken by value, so the coroutine frame owns the text while the search is suspended.
QCoro::Task<People> runtimeSearch(QString query) {
  auto rooms = kiv::messenger::KivMessenger::runtime().boundRooms();
  co_return co_await rooms->searchUsers(query.toStdString());
}
QCoro::Task<People> runtimeContacts() {
  auto rooms = kiv::messenger::KivMessenger::runtime().boundRooms();
  co_return co_await rooms->listKnownContacts();
}
// Reduces the created room to its id, since that is what createWith passes on through finished.
QCoro::Task<std::int64_t> runtimeCreateDirect(std::int64_t userId) {
  auto rooms = kiv::messenger::KivMessenger::runtime().boundRooms();
  const auto room = co_await rooms->createDirect(userId);
  co_return room.id;
}
QCoro::Task<> runtimeInvite(std::int64_t roomId, std::int64_t userId) {
  auto rooms = kiv::messenger::KivMessenger::runtime().boundRooms();
  co_await rooms->inviteToRoom(roomId, userId);
}
QCoro::Task<std::int64_t> runtimeCreateGroup(std::vector<std::int64_t> ids, QString name) {
  auto rooms = kiv::messenger::KivMessenger::runtime().boundRooms();
  const auto room = co_await rooms->createGroup(std::move(ids), name.toStdString());
  co_return room.id;
}

}  // namespace

// ---- CreateChatModel

CreateChatModel::Deps CreateChatModel::runtimeDeps(kiv::async::Scheduler& scheduler) {
  // The values are positional, so their order has to follow the fields of Deps. The scheduler is
  // kept as a pointer and has to outlive the model that uses it.
  return {runtimeSearch, runtimeContacts, runtimeCreateDirect, runtimeInvite, runtimeCreateGroup, &scheduler};
}

// The search object is built from deps_, not deps, because the parameter has been moved from by
// then; deps_ must therefore be initialised before search_. A null scheduler falls back to the
// real one. Contacts count as loading from the start in the add and group modes, so the first
// refresh can already show the loading page.
CreateChatModel::CreateChatModel(Kind kind, Deps deps, std::shared_ptr<const QuorvaleL10n> strings,
                                 std::int64_t roomId, QObject* parent)
    : QObject(parent),
      kind_(kind),
      deps_(std::move(deps)),
      strings_(std::move(strings)),
      roomId_(roomId),
      search_(new kiv::messenger::UserSearch(
          deps_.search, deps_.scheduler ? *deps_.scheduler : kiv::async::Scheduler::real(), this)),
      contactsLoading_(kind != Kind::newChat) {
  // Drops the old answer but emits nothing here; setText emits changed once the search has taken
  // the new text.
  search_->onCleared = [this] {
    results_.clear();
    searched_ = false;
    error_.reset();
    if (kind_ == Kind::addToChat) info_.reset();
  };
  search_->onStarted = [this] {
    busy_ = true;
    error_.reset();
    if (kind_ == Kind::addToChat) info_.reset();
    Q_EMIT changed();
  };
  // Results and failures are only recorded. The signal to redraw comes from onSettled, which also
  // clears busy_, so the screen does not draw new results while the model still counts as busy.
  search_->onResults = [this](People people) {
    results_ = std::move(people);
    searched_ = true;
  };
  // A failed search leaves results_ and searched_ as they were and only sets the error.
  search_->onFailed = [this](std::exception_ptr e) { error_ = strings_->findUserError(failureText(e)); };
  search_->onSettled = [this] {
    busy_ = false;
    Q_EMIT changed();
  };
  // A QCoro task starts at once and goes on after its Task object is dropped, so nothing is stored
  // here. If it fails before its first suspension, changed fires before the screen has connected
  // to it; the refresh at the end of the screen's constructor picks that state up.
  if (kind != Kind::newChat) loadContacts(QPointer<CreateChatModel>(this), deps_.loadContacts);
}

// The signal follows the search update, so listeners see the state after any clearing done by the
// search.
void CreateChatModel::setText(const QString& text) {
  search_->setText(text);
  Q_EMIT changed();
}

// Cuts to 100 UTF-16 units, the same limit the name field sets, so the model keeps the bound for
// callers other than the field too. The signal lets the create button follow the name.
void CreateChatModel::setName(const QString& name) {
  name_ = name.left(100);
  Q_EMIT changed();
}

// Picks contacts or search results and leaves out people already invited from this page. inviteOne
// fills invited_, so in the other two modes nothing is filtered.
People CreateChatModel::visibleList() const {
  People out;
  for (const auto& p : showingContacts() ? contacts_ : results_) {
    if (!invited_.count(p.messengerUserId)) out.push_back(p);
  }
  return out;
}

// An empty string means there is nothing to say, and refresh then hides the label. With no rows
// and no work running, loaded but empty contacts give the no-contacts text, a finished search
// gives the nobody text, and a search not yet answered gives nothing.
QString CreateChatModel::emptyText() const {
  if (!visibleList().empty() || busy_) return {};
  if (showingContacts()) return contactsLoading_ ? QString() : strings_->findUserNoContacts();
  return searched_ ? strings_->findUserNobody() : QString();
}

// Waits for a settled search with no hits and a query the search calls long, so the invitation
// does not flash up while the user is still typing.
bool CreateChatModel::offersInvitation() const {
  return kind_ == Kind::newChat && searched_ && !busy_ && results_.empty() && search_->isLong();
}

bool CreateChatModel::isSelected(std::int64_t userId) const {
  return std::any_of(selected_.cbegin(), selected_.cend(),
                     [userId](const RoomParticipant& p) { return p.messengerUserId == userId; });
}

// The name is tested after trimming: three spaces count as no name, even though name_ itself keeps
// them.
bool CreateChatModel::canCreate() const { return !busy_ && !name_.trimmed().isEmpty() && !selected_.empty(); }

QString CreateChatModel::createLabel() const {
  return selected_.empty() ? strings_->newGroupNoMembers()
                           : strings_->newGroupCreate(static_cast<std::int64_t>(selected_.size()));
}

// In the group mode the label follows the selection, so the same row switches between add and
// remove as it is tapped.
QString CreateChatModel::actionLabel(const RoomParticipant& person) const {
  switch (kind_) {
    case Kind::newChat: return strings_->newChatAction();
    case Kind::addToChat: return strings_->addToChatAction();
    case Kind::newGroup: return isSelected(person.messengerUserId) ? strings_->newGroupRemove() : strings_->newGroupAdd();
  }
  return {};
}

// The person is taken by value on purpose. Callers pass an entry of the list model, and the
// changed signal sent below makes refresh replace that list while this method is still running.
void CreateChatModel::tap(RoomParticipant person) {
  if (kind_ == Kind::newGroup) {
    // A tap toggles by user id and makes no server call. Tapping A, then B, then A again leaves
    // just B; the order of the rest is kept.
    const auto at = std::find_if(selected_.begin(), selected_.end(), [&](const RoomParticipant& p) {
      return p.messengerUserId == person.messengerUserId;
    });
    if (at != selected_.end())
      selected_.erase(at);
    else
      selected_.push_back(person);
    Q_EMIT changed();
    return;
  }
  // busy_ is shared by searches and server actions, so a second tap or a tap during a search is
  // ignored. It is set before changed is emitted, so the screen already redraws as busy.
  if (busy_) return;
  busy_ = true;
  error_.reset();
  if (kind_ == Kind::newChat) {
    Q_EMIT changed();
    createWith(QPointer<CreateChatModel>(this), deps_, person.messengerUserId);
  } else {
    info_.reset();
    Q_EMIT changed();
    inviteOne(QPointer<CreateChatModel>(this), deps_, roomId_, person);
  }
}

// Checks canCreate again instead of relying on the button being disabled, which also rejects a
// second call while the first is running.
void CreateChatModel::createGroup() {
  if (!canCreate()) return;
  busy_ = true;
  error_.reset();
  Q_EMIT changed();
  // The ids are copied out in selection order, so later changes to selected_ do not reach the
  // request.
  std::vector<std::int64_t> ids;
  for (const auto& p : selected_) ids.push_back(p.messengerUserId);
  makeGroup(QPointer<CreateChatModel>(this), deps_, std::move(ids), name_.trimmed());
}

// Called from the screen's destructor. The model is a child of the screen and lives a little
// longer than the screen's own part, so the guarded pointer alone would not stop a late coroutine
// in that gap; closed_ does.
void CreateChatModel::close() {
  closed_ = true;
  search_->cancel();
}

// Works through the guarded pointer because the model may be destroyed while the loader is
// suspended. The loader is passed in by value for the same reason.
QCoro::Task<> CreateChatModel::loadContacts(QPointer<CreateChatModel> self, kiv::messenger::PeopleLoader load) {
  People people;
  std::exception_ptr failure;
  try {
    // A missing loader is turned into an exception so that it takes the same path as a failed load
    // and ends the loading state with a message.
    if (!load) throw std::logic_error("no contacts");
    People answer = co_await load();
    people = std::move(answer);
  } catch (...) {
    // The failure is stored rather than handled here, so the check for a living model and the
    // reset of contactsLoading_ are written once for both outcomes.
    failure = std::current_exception();
  }
  if (!self || self->closed_) co_return;
  self->contactsLoading_ = false;
  if (failure)
    self->error_ = self->strings_->contactsLoadFailed(failureText(failure));
  else
    self->contacts_ = std::move(people);
  Q_EMIT self->changed();
}

// Deps comes by value, so the function being awaited stays alive even if the model goes away.
QCoro::Task<> CreateChatModel::createWith(QPointer<CreateChatModel> self, Deps deps, std::int64_t userId) {
  try {
    const std::int64_t roomId = co_await deps.createDirect(userId);
    if (!self || self->closed_) co_return;
    // On success busy_ stays set, because finished is meant to close the page and a further tap
    // must not create a second chat. Nothing touches self after the signal, as its listeners may
    // remove the page.
    Q_EMIT self->finished(roomId);
  } catch (...) {
    if (!self || self->closed_) co_return;
    self->error_ = self->strings_->newChatFailed(failureText(std::current_exception()));
    self->busy_ = false;
    Q_EMIT self->changed();
  }
}

// Unlike the two creating actions, this one ends with the page still open, so busy_ is cleared on
// success as well and more people can be invited.
QCoro::Task<> CreateChatModel::inviteOne(QPointer<CreateChatModel> self, Deps deps, std::int64_t roomId,
                                         RoomParticipant person) {
  std::exception_ptr failure;
  try {
    co_await deps.invite(roomId, person.messengerUserId);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || self->closed_) co_return;
  if (failure) {
    self->error_ = self->strings_->addToChatFailed(failureText(failure));
  } else {
    self->info_ = self->strings_->addToChatAdded(personTitle(person));
    // Recording the id takes the person out of visibleList, so the same row can't be tapped for a
    // second invitation.
    self->invited_.insert(person.messengerUserId);
  }
  self->busy_ = false;
  Q_EMIT self->changed();
}

// Follows createWith: success leaves busy_ set, failure clears it. The selection and the name are
// untouched by a failure, so the user can press create again.
QCoro::Task<> CreateChatModel::makeGroup(QPointer<CreateChatModel> self, Deps deps, std::vector<std::int64_t> ids,
                                         QString name) {
  try {
    const std::int64_t roomId = co_await deps.createGroup(std::move(ids), name);
    if (!self || self->closed_) co_return;
    Q_EMIT self->finished(roomId);
  } catch (...) {
    if (!self || self->closed_) co_return;
    self->error_ = self->strings_->newGroupFailed(failureText(std::current_exception()));
    self->busy_ = false;
    Q_EMIT self->changed();
  }
}

// ---- CreateChatScreen

namespace {

// The plain text format matters because error texts and names can end up in these labels; a QLabel
// left to detect the format could render markup found in them.
QLabel* plainLabel(const QString& text, QWidget* parent, int pixelSize = 13, bool wrap = true) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(wrap);
  QFont f = label->font();
  f.setPixelSize(pixelSize);
  label->setFont(f);
  return label;
}

}  // namespace

// Builds the widgets inside the card made by the base class. Some exist in one mode only: the name
// field, member row and create button for a new group, the invitation block for a new chat.
// refresh and applyLook test those pointers before use. The model is a child of the screen and is
// deleted with it.
CreateChatScreen::CreateChatScreen(CreateChatModel::Kind kind, CreateChatModel::Deps deps,
                                   std::shared_ptr<const QuorvaleL10n> strings, std::int64_t roomId, QWidget* parent)
    : OverlayCardPage(Shape::column, QStringLiteral("findUserCard"), 420, parent),
      model_(new CreateChatModel(kind, std::move(deps), strings, roomId, this)),
      strings_(strings) {
  using Kind = CreateChatModel::Kind;
  setObjectName(QStringLiteral("createChatScreen"));
  const auto& s = *strings_;
  QWidget* card = this->card();
  auto* box = new QVBoxLayout(card);
  box->setContentsMargins(20, 14, 20, 20);
  box->setSpacing(10);

  auto* bar = new QHBoxLayout;
  auto* title = plainLabel(kind == Kind::newChat     ? s.newChatTitle()
                           : kind == Kind::addToChat ? s.addToChatTitle()
                                                     : s.newGroupTitle(),
                           card, 20, false);
  title->setObjectName(QStringLiteral("findUserTitle"));
  QFont tf = title->font();
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  bar->addWidget(title, 1);
  auto* close = new kiv::messenger::KivIconButton(kiv::messenger::Icon::close, 36,
                                                  kiv::messenger::KivIconButton::Look::plain, card);
  close->setObjectName(QStringLiteral("findUserClose"));
  close->setToolTip(s.findUserClose());
  connect(close, &QAbstractButton::clicked, this, [this] { kiv::messenger::popPushedPage(this); });
  bar->addWidget(close);
  box->addLayout(bar);

  if (kind == Kind::newGroup) {
    name_ = new QLineEdit(card);
    name_->setObjectName(QStringLiteral("newGroupName"));
    name_->setPlaceholderText(s.newGroupName());
    name_->setMaxLength(100);
    connect(name_, &QLineEdit::textChanged, model_, &CreateChatModel::setName);
    box->addWidget(name_);
    members_ = new QWidget(card);
    members_->setObjectName(QStringLiteral("newGroupMembers"));
    auto* membersRow = new QHBoxLayout(members_);
    membersRow->setContentsMargins(0, 0, 0, 0);
    membersRow->setSpacing(6);
    box->addWidget(members_);
  } else {
    auto* help = plainLabel(kind == Kind::newChat ? s.findUserHelp() : s.findUserHelpContacts(), card, 12);
    help->setObjectName(QStringLiteral("findUserHelp"));
    box->addWidget(help);
  }
  field_ = new QLineEdit(card);
  field_->setObjectName(QStringLiteral("findUserSearch"));
  field_->setPlaceholderText(kind == Kind::newGroup ? s.findUserAddHint() : s.findUserHint());
  // Added without an icon. applyLook later sets the icon on the field's first action, so no other
  // action may be added before this one.
  field_->addAction(new QAction(field_), QLineEdit::LeadingPosition);
  box->addWidget(field_);
  contactsHeader_ = plainLabel(s.findUserContacts(), card, 12, false);
  contactsHeader_->setObjectName(QStringLiteral("findUserContactsHeader"));
  box->addWidget(contactsHeader_);

  area_ = new QStackedWidget(card);
  area_->setMaximumHeight(kind == Kind::newGroup ? 260 : 280);
  list_ = new QListView(area_);
  list_->setObjectName(QStringLiteral("findUserList"));
  list_->setFrameShape(QFrame::NoFrame);
  list_->setMouseTracking(true);
  list_->setStyleSheet(QStringLiteral("QListView{background:transparent;}"));
  rows_ = new kiv::messenger::PeopleListModel(list_);
  rows_->actionLabel = [this](const RoomParticipant& p) { return model_->actionLabel(p); };
  list_->setModel(rows_);
  list_->setItemDelegate(new kiv::messenger::PersonRowDelegate(list_));
  // The order of the pages is fixed, as refresh selects them by number: 0 is the list, 1 the empty
  // page, 2 the blank page shown while contacts load.
  area_->addWidget(list_);
  auto* emptyPage = new QWidget(area_);
  auto* emptyBox = new QVBoxLayout(emptyPage);
  emptyBox->setContentsMargins(0, 8, 0, 8);
  empty_ = plainLabel(QString(), emptyPage, 13);
  empty_->setObjectName(QStringLiteral("findUserEmpty"));
  empty_->setAlignment(Qt::AlignCenter);
  emptyBox->addWidget(empty_);
  if (kind == Kind::newChat) {
    invitation_ = new QWidget(emptyPage);
    auto* inviteBox = new QVBoxLayout(invitation_);
    inviteBox->setContentsMargins(0, 0, 0, 0);
    auto* line = plainLabel(s.findUserNotHere(), invitation_, 12);
    line->setAlignment(Qt::AlignCenter);
    inviteBox->addWidget(line);
    auto* share = new QPushButton(s.findUserShareInvitation(), invitation_);
    share_ = share;
    share->setObjectName(QStringLiteral("findUserShareInvitation"));
    // The callback is looked up at click time because openCreateChat assigns it after the
    // constructor has finished.
    connect(share, &QPushButton::clicked, this, [this] {
      if (onShareInvitation) onShareInvitation(this);
    });
    inviteBox->addWidget(share, 0, Qt::AlignHCenter);
    emptyBox->addWidget(invitation_);
  }
  emptyBox->addStretch(1);
  area_->addWidget(emptyPage);
  auto* spinner = new QWidget(area_);
  area_->addWidget(spinner);
  box->addWidget(area_, 1);
  bubble_ = plainLabel(QString(), card, 12);
  bubble_->setObjectName(QStringLiteral("findUserBubble"));
  box->addWidget(bubble_);
  if (kind == Kind::newGroup) {
    create_ = new QPushButton(card);
    create_->setObjectName(QStringLiteral("newGroupCreate"));
    connect(create_, &QPushButton::clicked, model_, &CreateChatModel::createGroup);
    box->addWidget(create_);
  }
  // Room the list does not take stays below the card's contents.
  box->addStretch(1);
  kiv::messenger::installBackNavigation(this);

  connect(field_, &QLineEdit::textChanged, model_, &CreateChatModel::setText);
  // One handler serves clicks, Enter in the list and the search field's keys. It checks both the
  // row and rowsTappable itself, so each way in obeys the same rule.
  const auto tapRow = [this](const QModelIndex& index) {
    const RoomParticipant* p = rows_->personAt(index.row());
    if (p && model_->rowsTappable()) model_->tap(*p);
  };
  connect(list_, &QListView::clicked, this, tapRow);
  kiv::messenger::installRowEnter(list_, tapRow);
  // From the field by keys alone: Down into the people shown, Enter taps the current one.
  kiv::messenger::installSearchKeys(field_, list_, tapRow);
  connect(model_, &CreateChatModel::changed, this, &CreateChatScreen::refresh);
  // Pops only if this page is still the top route; if something else has been pushed over it, pop
  // would close that page and hand it the room id. The id is sent as qlonglong, which roomIdOf
  // reads back.
  connect(model_, &CreateChatModel::finished, this, [this](std::int64_t roomId) {
    if (auto* nav = kiv::messenger::Navigator::nearest(this); nav && nav->topRoute() && nav->topRoute()->page == this)
      nav->pop(QVariant::fromValue(static_cast<qlonglong>(roomId)));
  });
  // restyle leads to applyLook, which uses the search field's action and the share button, so it
  // has to come after the widgets are built.
  restyle();
  refresh();
  // Typing starts in the field: the keyboard the page is given on its opening goes there.
  setFocusProxy(field_);
  field_->setFocus();
}

// Closing the model first cancels the search and keeps waiting coroutines from signalling a screen
// that is half torn down.
CreateChatScreen::~CreateChatScreen() { model_->close(); }

// The dialog shape centres the card vertically, at its preferred height where there is room. The
// column shape lets it fill the height and, through the stretch of 1000 against 1 on each side,
// nearly all the width up to maxWidth. With a page 600 wide and a maximum of 420, the margins
// leave 568, the card takes 420 and about 74 stays free on each side.
OverlayCardPage::OverlayCardPage(Shape shape, const QString& cardName, int maxWidth, QWidget* parent)
    : QWidget(parent), card_(new QFrame(this)) {
  card_->setObjectName(cardName);
  card_->setMaximumWidth(maxWidth);
  if (shape == Shape::dialog) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 24, 16, 24);
    outer->addStretch(1);
    outer->addWidget(card_, 0, Qt::AlignHCenter);
    outer->addStretch(1);
  } else {
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(16, 24, 16, 24);
    outer->addStretch(1);
    outer->addWidget(card_, 1000);
    outer->addStretch(1);
  }
}

// The openers build the page without a parent, so the colours are worked out again when it is
// shown in its place.
void OverlayCardPage::showEvent(QShowEvent* event) {
  restyle();
  QWidget::showEvent(event);
}

// The rule names the card by its object name because QLabel is also a QFrame; a plain QFrame rule
// would put the border and background on the labels inside as well. applyLook then lets the
// subclass colour its own parts.
void OverlayCardPage::restyle() {
  const kiv::messenger::GlassInk ink = kiv::messenger::inkOf(this);
  card_->setStyleSheet(QStringLiteral("QFrame#%1{background:%2;border-radius:20px;border:1px solid %3;}")
                           .arg(card_->objectName(), QColor::fromRgba(ink.overlaySurface()).name(QColor::HexArgb),
                                QColor::fromRgba(ink.ink(30)).name(QColor::HexArgb)));
  applyLook();
}

void CreateChatScreen::applyLook() {
  const kiv::messenger::GlassInk ink = kiv::messenger::inkOf(this);
  field_->actions().constFirst()->setIcon(
      QIcon(kiv::messenger::iconPixmap(kiv::messenger::Icon::search, 16, QColor::fromRgba(ink.ink(160)))));
  // The kit's gap between the icon and the label: the style's own would let them touch.
  if (share_)
    kiv::messenger::setKivIconBesideText(share_, kiv::messenger::Icon::personAdd, kiv::messenger::kivTextIconSize(18),
                                         QColor::fromRgba(ink.ink(220)));
}

// Redraws everything from the model and keeps no state of its own, so it can run after any change
// and in any order.
void CreateChatScreen::refresh() {
  const CreateChatModel& m = *model_;
  const People visible = m.visibleList();
  contactsHeader_->setVisible(m.showingContacts() && !visible.empty());
  rows_->setPeople(visible);
  // Loading wins over the rest. Contacts still on their way give page 2, three loaded contacts
  // give page 0, and a search without hits gives page 1.
  const bool spinning = m.showingContacts() && m.contactsLoading();
  area_->setCurrentIndex(spinning ? 2 : !visible.empty() ? 0 : 1);
  empty_->setText(m.emptyText());
  empty_->setVisible(!m.emptyText().isEmpty());
  if (invitation_) invitation_->setVisible(m.offersInvitation());
  list_->setEnabled(m.rowsTappable());
  const kiv::messenger::GlassInk ink = kiv::messenger::inkOf(this);
  // There is one bubble for both messages, and an error takes precedence over an info text.
  const std::optional<QString> bubble = m.error() ? m.error() : m.info();
  bubble_->setVisible(bubble.has_value());
  if (bubble) {
    const QColor tint = m.error() ? QColor(0xE5, 0x48, 0x4D) : QColor(0xE8, 0x9A, 0x55);
    QColor fill = tint;
    fill.setAlphaF(0.16f);
    bubble_->setText(*bubble);
    bubble_->setStyleSheet(QStringLiteral("QLabel{background:%1;color:%2;border-radius:10px;padding:8px 10px;}")
                               .arg(fill.name(QColor::HexArgb), QColor::fromRgba(ink.ink(235)).name(QColor::HexArgb)));
  }
  if (members_) {
    auto* row = static_cast<QHBoxLayout*>(members_->layout());
    // takeAt hands over the layout item, which must be deleted here, but not its widget. The pill
    // is removed with deleteLater because this code can run inside that pill's own clicked signal,
    // by way of tap and changed; deleting it at once would destroy the sender during its signal.
    while (QLayoutItem* item = row->takeAt(0)) {
      if (QWidget* w = item->widget()) w->deleteLater();
      delete item;
    }
    for (const auto& person : m.selected()) {
      auto* pill = new kiv::messenger::KivPill(personTitle(person), members_);
      pill->setPillHeight(30);
      pill->setMaxLabelWidth(120);
      pill->setTrailingIcon(kiv::messenger::Icon::close);
      // The handler needs its own copy, since person refers to an element of the model's
      // selection, which tap changes.
      const RoomParticipant copy = person;
      connect(pill, &QAbstractButton::clicked, model_, [this, copy] { model_->tap(copy); });
      row->addWidget(pill);
    }
    row->addStretch(1);
    members_->setVisible(!m.selected().empty());
  }
  if (create_) {
    create_->setText(m.createLabel());
    create_->setEnabled(m.canCreate());
  }
}

// ---- openers

namespace {

std::shared_ptr<const QuorvaleL10n> stringsFor(QWidget* from) { return QuorvaleL10n::ofOrEnglish(from); }

// Gives no id when the page returned nothing, an invalid value or one that doesn't convert to a
// number, so callers can treat all of these as no room chosen.
std::optional<std::int64_t> roomIdOf(const std::optional<QVariant>& result) {
  if (!result || !result->isValid()) return std::nullopt;
  bool ok = false;
  const qlonglong id = result->toLongLong(&ok);
  return ok ? std::optional<std::int64_t>(id) : std::nullopt;
}

}  // namespace

// Ends with the new room's id, or with nothing if the page closed without one. The widget from is
// used only before the wait, so it may be gone by the time the page closes. The lambda captures
// the strings and the callback by value to keep them valid for when the page is built.
QCoro::Task<std::optional<std::int64_t>> openCreateChat(QWidget* from, std::function<void(QWidget*)> shareInvitation) {
  auto strings = stringsFor(from);
  // Named first: GCC 12 releases a lambda temporary's captures twice inside a co_await.
  auto open = kiv::messenger::KivMessenger::openScreen(from, [strings, shareInvitation] {
    auto* screen = new CreateChatScreen(CreateChatModel::Kind::newChat,
                                        CreateChatModel::runtimeDeps(kiv::async::Scheduler::real()), strings);
    screen->onShareInvitation = shareInvitation;
    return screen;
  });
  const auto result = co_await open;
  co_return roomIdOf(result);
}

QCoro::Task<std::optional<std::int64_t>> openCreateGroup(QWidget* from) {
  auto strings = stringsFor(from);
  auto open = kiv::messenger::KivMessenger::openScreen(from, [strings] {
    return new CreateChatScreen(CreateChatModel::Kind::newGroup,
                                CreateChatModel::runtimeDeps(kiv::async::Scheduler::real()), strings);
  });
  const auto result = co_await open;
  co_return roomIdOf(result);
}

// Returns no id: this mode does not emit finished, and the room is already known to the caller.
// The wait ends when the page is closed, after however many invitations.
QCoro::Task<> openAddUserToChat(QWidget* from, std::int64_t roomId) {
  auto strings = stringsFor(from);
  auto open = kiv::messenger::KivMessenger::openScreen(from, [strings, roomId] {
    return new CreateChatScreen(CreateChatModel::Kind::addToChat,
                                CreateChatModel::runtimeDeps(kiv::async::Scheduler::real()), strings, roomId);
  });
  co_await open;
}

// A room with a missing or empty name is shown as a dash, so the question's text has no gap where
// the name belongs.
bool confirmAddPerson(QWidget* context, const QuorvaleL10n& strings, const std::optional<std::string>& roomName) {
  const QString name = roomName && !roomName->empty() ? QString::fromStdString(*roomName) : QStringLiteral("—");
  return kiv::messenger::askKivQuestion(context, {.title = strings.addPersonTitle(),
                                                  .text = strings.addPersonText(name),
                                                  .yes = strings.addPersonContinue(),
                                                  .no = strings.savedCancel(),
                                                  .objectName = QStringLiteral("addPersonDialog")});
}

}  // namespace quorvale
