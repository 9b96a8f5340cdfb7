/*
 * Lets the user search for people in Bluetooth range and confirm one of them to open a chat.
 * NearbyModel owns the discovery and copies its published lists; its two actions, the search
 * toggle and the tap on a peer, run as detached coroutines that share busy_, so one runs at a
 * time. The model reports through changed and snack, and reaches the user through the askConfirm
 * and openChat hooks that NearbyScreen fills in. The screen's refresh redraws from the model's
 * state. Closing the model hands the discovery to a coroutine that keeps it until the radio has
 * stopped.
 */
#include "meet/nearby.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include "async/detach.h"
#include "contacts/kiv_messenger_contacts.h"
#include "people/user_picker.h"
#include "platform/bluez_ble.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "ui/kiv_questions.h"
#include "ui/icons.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/navigator.h"

namespace quorvale {

using kiv::messenger::Icon;

namespace {

// The messenger id a row stands for.
constexpr int kNearbyIdRole = Qt::UserRole + 40;

// The runtime calls keep the bound service and the task in named locals, so both last through the
// wait. Failures pass to the caller.
QCoro::Task<kiv::proto::NearbyConfirmResult> runtimeConfirm(std::int64_t peer) {
  auto contacts = kiv::messenger::KivMessenger::runtime().boundContacts();
  auto confirming = contacts->confirmNearby(peer);
  auto result = co_await confirming;
  co_return result;
}
QCoro::Task<std::int64_t> runtimeDirect(std::int64_t userId) {
  auto rooms = kiv::messenger::KivMessenger::runtime().boundRooms();
  auto creating = rooms->createDirect(userId);
  const auto room = co_await creating;
  const std::int64_t id = room.id;
  co_return id;
}
QCoro::Task<kiv::messenger::People> runtimeKnownContacts() {
  auto rooms = kiv::messenger::KivMessenger::runtime().boundRooms();
  auto listing = rooms->listKnownContacts();
  auto people = co_await listing;
  co_return people;
}

// Keeps the radio alive until it has stopped, after its screen is gone.
QCoro::Task<> disposeDiscovery(std::unique_ptr<BleProximityDiscovery> discovery) {
  // The coroutine's own parameter holds the discovery, so it is destroyed after dispose has
  // finished and not during it.
  auto disposing = discovery->dispose();
  co_await disposing;
}

QLabel* nearbyLabel(const QString& text, QWidget* parent, int pixelSize) {
  auto* label = new QLabel(text, parent);
  // Plain text, so text from outside is not read as markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  QFont f = label->font();
  f.setPixelSize(pixelSize);
  label->setFont(f);
  return label;
}

}  // namespace

NearbyModel::Deps NearbyModel::runtimeDeps() {
  Deps d;
  d.makeDiscovery = [] {
    auto [scanner, advertiser] = makeBluezBle();
    return std::make_unique<BleProximityDiscovery>(scanner, advertiser, kiv::async::Scheduler::real());
  };
  // Asked anew at each toggle and tap, so a session that began or ended while the screen was open
  // is noticed.
  d.ownId = []() -> std::optional<std::int64_t> {
    if (!kiv::messenger::KivMessenger::isInitialized()) return std::nullopt;
    const auto session = kiv::messenger::KivMessenger::runtime().sessionOrNull();
    if (!session) return std::nullopt;
    return session->messengerUserId;
  };
  d.loadContacts = runtimeKnownContacts;
  d.confirmNearby = runtimeConfirm;
  d.createDirect = runtimeDirect;
  d.reportError = [](std::exception_ptr error, const kiv::messenger::ErrorTags& tags) {
    // Without a runtime there is nowhere to report to, and the error is dropped here; confirm
    // still shows it to the user.
    if (kiv::messenger::KivMessenger::isInitialized()) kiv::messenger::KivMessenger::runtime().reportError(error, tags);
  };
  return d;
}

NearbyModel::NearbyModel(Deps deps, std::shared_ptr<const QuorvaleL10n> strings, QObject* parent)
    : QObject(parent), deps_(std::move(deps)), strings_(std::move(strings)), discovery_(deps_.makeDiscovery()) {
  // The list is copied whole, so peers_ keeps the order of the discovery: strongest step first.
  // References into the old list do not survive this assignment.
  connect(discovery_.get(), &BleProximityDiscovery::peersChanged, this, [this](const std::vector<NearbyPeer>& peers) {
    if (closed_) return;
    peers_ = peers;
    Q_EMIT changed();
  });
  // Runs beside the search. Peers found before it ends show by id, and its changed signal then
  // gives them their names.
  if (deps_.loadContacts) kiv::async::detach(loadContacts(QPointer<NearbyModel>(this), deps_.loadContacts));
}

NearbyModel::~NearbyModel() { close(); }

void NearbyModel::close() {
  if (closed_) return;
  // Set first, so coroutines that wake up later leave without touching discovery_, which is null
  // from here on. It also makes the second call, from the destructor after the screen's own, do
  // nothing.
  closed_ = true;
  if (discovery_) {
    // Disconnected before disposal, because stopping publishes one more empty list that this model
    // must not receive.
    discovery_->disconnect(this);
    kiv::async::detach(disposeDiscovery(std::move(discovery_)));
  }
}

QString NearbyModel::shownName(std::int64_t id) const {
  const auto it = contacts_.find(id);
  // A missing contact, a missing name and an empty name all fall back to the text with the id
  // number.
  if (it != contacts_.end() && it->second.displayName && !it->second.displayName->empty()) {
    return QString::fromStdString(*it->second.displayName);
  }
  return strings_->nearbyUser(QString::number(id));
}

std::optional<QString> NearbyModel::avatarUrl(std::int64_t id) const {
  const auto it = contacts_.find(id);
  if (it == contacts_.end() || !it->second.avatarUrl) return std::nullopt;
  return QString::fromStdString(*it->second.avatarUrl);
}

QCoro::Task<> NearbyModel::loadContacts(QPointer<NearbyModel> self, kiv::messenger::PeopleLoader load) {
  try {
    auto loading = load();
    const kiv::messenger::People people = co_await loading;
    // The model may be gone or closed after the wait; the loaded people are then discarded.
    if (!self || self->closed_) co_return;
    // Stored by id, so if the list names someone twice, the later entry stays.
    for (const auto& person : people) self->contacts_[person.messengerUserId] = person;
    Q_EMIT self->changed();
  } catch (...) {
    // Peers then show by id.
  }
}

void NearbyModel::toggleSearch() {
  if (busy_ || closed_) return;
  // Set before the coroutine starts, so a second click or a tap on a peer is ignored until toggle
  // clears it.
  busy_ = true;
  error_.reset();
  Q_EMIT changed();
  kiv::async::detach(toggle(QPointer<NearbyModel>(this)));
}

// Static, with the model behind a QPointer, since it may be deleted during a wait. Its outcomes
// meet at the end, where busy_ is cleared and changed emitted, unless the model is gone or closed.
QCoro::Task<> NearbyModel::toggle(QPointer<NearbyModel> self) {
  std::optional<QString> failure;
  try {
    if (self->searching_) {
      auto stopping = self->discovery_->stop();
      co_await stopping;
      // Changed after the wait, so the button keeps its old text, disabled, until the radio calls
      // have returned.
      if (self && !self->closed_) self->searching_ = false;
    } else {
      auto checking = self->discovery_->isSupported();
      const bool supported = co_await checking;
      // This check also guards the start call below: close has moved discovery_ away, and using it
      // then would go through null.
      if (!self || self->closed_) co_return;
      const auto own = self->deps_.ownId ? self->deps_.ownId() : std::nullopt;
      if (!supported) {
        // Not a return: the error branches run on to the common end, or busy_ would stay set and
        // the button disabled.
        self->error_ = self->strings_->nearbyUnsupported();
      } else if (!own) {
        self->error_ = self->strings_->meetSessionUnavailable();
      } else {
        auto starting = self->discovery_->start(*own);
        co_await starting;
        // Lists arriving while start still waits are already stored in peers_; they appear once
        // this is set and changed is emitted.
        if (self && !self->closed_) self->searching_ = true;
      }
    }
  } catch (...) {
    // Kept aside and written to the model after the check below, as the model may have gone during
    // the wait.
    failure = kiv::messenger::failureText(std::current_exception());
  }
  if (!self || self->closed_) co_return;
  if (failure) self->error_ = failure;
  self->busy_ = false;
  Q_EMIT self->changed();
}

void NearbyModel::tapPeer(const NearbyPeer& peer) {
  if (busy_ || closed_) return;
  const auto own = deps_.ownId ? deps_.ownId() : std::nullopt;
  // The user's own id is answered with a message alone; no question is asked and nothing is sent.
  if (own && *own == peer.messengerUserId) {
    Q_EMIT snack(strings_->nearbyOwnId());
    return;
  }
  busy_ = true;
  Q_EMIT changed();
  kiv::async::detach(confirm(QPointer<NearbyModel>(this), peer));
}

// Takes the peer by value, because peers_ is replaced by new lists while the question is open. The
// steps are ask, confirm with the server, then open a chat on a match; after each wait the model
// is checked again.
QCoro::Task<> NearbyModel::confirm(QPointer<NearbyModel> self, NearbyPeer peer) {
  // The name is looked up before the first wait, so the iterator is not used after contacts_ may
  // have changed. An unnamed person gets a general wording here, while the question uses shownName
  // with its number.
  const auto known = self->contacts_.find(peer.messengerUserId);
  const QString name = known != self->contacts_.end() && known->second.displayName && !known->second.displayName->empty()
                           ? QString::fromStdString(*known->second.displayName)
                           : self->strings_->nearbyOtherPerson();
  // A copy, so the callbacks outlive their own running calls even if the model is deleted
  // meanwhile.
  Deps deps = self->deps_;
  std::exception_ptr failure;
  try {
    // Without the hook there is no question, and the confirmation goes straight out.
    if (self->askConfirm) {
      auto asking = self->askConfirm(self->shownName(peer.messengerUserId));
      const bool yes = co_await asking;
      if (!self || self->closed_) co_return;
      if (!yes) {
        // A refusal ends here with nothing sent; busy_ must be cleared because the common end is
        // skipped.
        self->busy_ = false;
        Q_EMIT self->changed();
        co_return;
      }
    }
    auto confirming = deps.confirmNearby(peer.messengerUserId);
    const kiv::proto::NearbyConfirmResult result = co_await confirming;
    if (!self || self->closed_) co_return;
    if (result.matched) {
      // The id the server returns is preferred; the tapped peer's id serves when it gives none.
      auto creating = deps.createDirect(result.contactMessengerUserId.value_or(peer.messengerUserId));
      const std::int64_t roomId = co_await creating;
      if (!self || self->closed_) co_return;
      if (self->openChat) {
        auto opening = self->openChat(roomId);
        // busy_ stays set until this returns, so the list and the button remain disabled
        // meanwhile.
        co_await opening;
      }
    } else {
      // No match yet: no room is created, and the user is told that their side is confirmed.
      Q_EMIT self->snack(self->strings_->nearbyConfirmed(name));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || self->closed_) co_return;
  if (failure) {
    // Failures of the question, the confirmation, the room or the opening all arrive here and
    // share this one tag.
    if (deps.reportError) deps.reportError(failure, {{"nearby.action", "confirmNearby"}});
    Q_EMIT self->snack(self->strings_->nearbyFailed(kiv::messenger::failureText(failure)));
  }
  self->busy_ = false;
  Q_EMIT self->changed();
}

// ---- NearbyScreen

NearbyScreen::NearbyScreen(NearbyModel::Deps deps, std::shared_ptr<const QuorvaleL10n> strings, QWidget* parent)
    : OverlayCardPage(Shape::column, QStringLiteral("nearbyCard"), 460, parent),
      model_(new NearbyModel(std::move(deps), strings, this)),
      strings_(std::move(strings)) {
  setObjectName(QStringLiteral("nearbyScreen"));
  const auto& s = *strings_;
  QWidget* card = this->card();
  auto* box = new QVBoxLayout(card);
  box->setContentsMargins(20, 14, 20, 20);
  box->setSpacing(12);

  auto* bar = new QHBoxLayout;
  auto* back = new kiv::messenger::KivBackButton(card);
  bar->addWidget(back);
  auto* title = nearbyLabel(s.nearbyTitle(), card, 20);
  title->setObjectName(QStringLiteral("nearbyTitle"));
  title->setWordWrap(false);
  QFont tf = title->font();
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  bar->addWidget(title, 1);
  box->addLayout(bar);
  explanation_ = nearbyLabel(s.nearbyExplanation(), card, 13);
  box->addWidget(explanation_);
  toggle_ = new QPushButton(card);
  toggle_->setObjectName(QStringLiteral("nearbyToggle"));
  toggle_->setMinimumHeight(44);
  box->addWidget(toggle_);
  error_ = nearbyLabel(QString(), card, 13);
  error_->setObjectName(QStringLiteral("nearbyError"));
  box->addWidget(error_);

  // The order of adding fixes the page numbers refresh uses: 0 is the hint, 1 is the list.
  area_ = new QStackedWidget(card);
  auto* hintPage = new QWidget(area_);
  auto* hintBox = new QVBoxLayout(hintPage);
  hintBox->setContentsMargins(0, 24, 0, 24);
  hintBox->setSpacing(10);
  hintIcon_ = new QLabel(hintPage);
  hintIcon_->setAlignment(Qt::AlignCenter);
  hintBox->addWidget(hintIcon_);
  hint_ = nearbyLabel(QString(), hintPage, 14);
  hint_->setObjectName(QStringLiteral("nearbyHint"));
  hint_->setAlignment(Qt::AlignCenter);
  hintBox->addWidget(hint_);
  hintBox->addStretch(1);
  area_->addWidget(hintPage);
  list_ = new QListView(area_);
  list_->setObjectName(QStringLiteral("nearbyList"));
  list_->setFrameShape(QFrame::NoFrame);
  list_->setMouseTracking(true);
  list_->setStyleSheet(QStringLiteral("QListView{background:transparent;}"));
  rows_ = new QStandardItemModel(list_);
  list_->setModel(rows_);
  // The view does not take ownership of its delegate, so the list is given as its parent too.
  list_->setItemDelegate(new kiv::messenger::PersonRowDelegate(list_));
  area_->addWidget(list_);
  box->addWidget(area_, 1);
  kiv::messenger::installBackNavigation(this);

  connect(toggle_, &QPushButton::clicked, model_, &NearbyModel::toggleSearch);
  // The person the row showed when it was clicked, wherever the list has moved them since.
  const auto tapRow = [this](const QModelIndex& index) {
    const std::int64_t id = index.data(kNearbyIdRole).toLongLong();
    // Looked up by id in the current list; if the peer has dropped out since the row was drawn,
    // the click does nothing.
    for (const auto& peer : model_->peers()) {
      if (peer.messengerUserId == id) {
        model_->tapPeer(peer);
        return;
      }
    }
  };
  connect(list_, &QListView::clicked, this, tapRow);
  // Enter on a row takes the same path as a click.
  kiv::messenger::installRowEnter(list_, tapRow);
  connect(model_, &NearbyModel::changed, this, &NearbyScreen::refresh);
  connect(model_, &NearbyModel::snack, this,
          [this](const QString& text) { kiv::messenger::SnackBarHost::of(this).show(text); });
  // These hooks hold a bare this. The screen's destructor closes the model, and confirm checks for
  // that after a wait before it calls one.
  model_->openChat = [this](std::int64_t roomId) -> QCoro::Task<> {
    return kiv::messenger::KivMessenger::openRoom(this, roomId);
  };
  model_->askConfirm = [this](QString name) {
    const auto& t = *strings_;
    return kiv::messenger::askKivQuestionLater(
        this, {.title = t.nearbyConfirmTitle(name), .text = t.nearbyConfirmText(), .yes = t.nearbyConfirmYes(),
               .no = t.nearbyConfirmNo(), .objectName = QStringLiteral("nearbyConfirmDialog")});
  };
  restyle();
  // Sets the first texts and page; it needs the widgets above to exist, and the model has not
  // signalled yet.
  refresh();
}

// Closed while the screen is still whole: the model is a child deleted later by the QObject base,
// and its signals must not reach refresh by then.
NearbyScreen::~NearbyScreen() { model_->close(); }

void NearbyScreen::applyLook() {
  const kiv::messenger::GlassInk ink = kiv::messenger::inkOf(this);
  explanation_->setStyleSheet(QStringLiteral("color:%1;").arg(QColor::fromRgba(ink.ink(170)).name(QColor::HexArgb)));
  error_->setStyleSheet(QStringLiteral("color:%1;").arg(kiv::messenger::errorColourOf(this).name(QColor::HexArgb)));
}

void NearbyScreen::refresh() {
  const NearbyModel& m = *model_;
  const auto& s = *strings_;
  const kiv::messenger::GlassInk ink = kiv::messenger::inkOf(this);
  const QColor iconInk = QColor::fromRgba(ink.ink(220));
  toggle_->setText(m.isSearching() ? s.nearbyStop() : s.nearbyStart());
  kiv::messenger::setKivIconBesideText(toggle_, m.isSearching() ? Icon::bluetoothSearching : Icon::bluetooth, 20,
                                       iconInk);
  toggle_->setEnabled(!m.isBusy());
  error_->setVisible(m.error().has_value());
  error_->setText(m.error().value_or(QString()));
  // The hint page serves two cases, not searching and searching with nobody found, each with its
  // own icon and text.
  if (!m.isSearching() || m.peers().empty()) {
    area_->setCurrentIndex(0);
    hintIcon_->setPixmap(kiv::messenger::iconPixmap(m.isSearching() ? Icon::radar : Icon::bluetoothOff, 40,
                                                    QColor::fromRgba(ink.ink(150))));
    hint_->setText(m.isSearching() ? s.nearbySearchingHint() : s.nearbyIdleHint());
  } else {
    area_->setCurrentIndex(1);
  }
  // Rows are updated in place: the row under the pointer keeps its person.
  const std::vector<NearbyPeer> none;
  // When not searching, the rows are emptied even if peers_ still holds some.
  const auto& peers = m.isSearching() ? m.peers() : none;
  const int count = static_cast<int>(peers.size());
  // Surplus rows go from the end: with 5 rows and 3 peers, removeRows(3, 2) leaves rows 0 to 2 to
  // be refilled.
  if (rows_->rowCount() > count) rows_->removeRows(count, rows_->rowCount() - count);
  for (int row = 0; row < count; ++row) {
    const NearbyPeer& peer = peers[static_cast<std::size_t>(row)];
    QStandardItem* item = rows_->item(row);
    // Null past the last row, so a longer list grows by appending. The icon is the same for all
    // rows and is set once, here.
    if (!item) {
      item = new QStandardItem();
      item->setEditable(false);
      item->setData(static_cast<int>(Icon::chats), kiv::messenger::PeopleListModel::ActionIconRole);
      rows_->appendRow(item);
    }
    // Writes just the values that differ, so a row whose person and signal are unchanged triggers
    // no update in the view.
    const auto set = [item](const QVariant& value, int role) {
      if (item->data(role) != value) item->setData(value, role);
    };
    set(QVariant::fromValue<qint64>(peer.messengerUserId), kNearbyIdRole);
    set(m.shownName(peer.messengerUserId), Qt::DisplayRole);
    set(s.nearbySignal(QString::number(peer.rssi)), kiv::messenger::PeopleListModel::SubtitleRole);
    set(m.avatarUrl(peer.messengerUserId).value_or(QString()), kiv::messenger::PeopleListModel::AvatarRole);
  }
  // Matches the busy_ test in tapPeer, so the list also looks inactive while an action runs.
  list_->setEnabled(!m.isBusy());
}

QCoro::Task<> openNearby(QWidget* from) {
  // Found before the screen opens and shared with the lambda, which passes the same strings to the
  // screen and its model.
  auto strings = QuorvaleL10n::ofOrEnglish(from);
  // Named first: GCC 12 releases a lambda temporary's captures twice inside a co_await.
  auto open = kiv::messenger::KivMessenger::openScreen(
      from, [strings] { return new NearbyScreen(NearbyModel::runtimeDeps(), strings); });
  co_await open;
}

}  // namespace quorvale
