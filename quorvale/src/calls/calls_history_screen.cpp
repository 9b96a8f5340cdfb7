/*
 * Shows the journal of past calls: it loads calls and rooms, folds neighbouring calls of one room
 * into groups, and paints them as a list from which a call can be started again. Data flows from
 * the callbacks in CallsHistoryDeps through CallsHistoryModel into the flat rows of
 * CallsJournalRows, which the delegate paints by role. Clicks and Enter come back through the
 * screen to the model, whose changed() signal makes the page render again. The rows hold positions
 * in the model's groups, not copies, so the two must be kept in step. The model's coroutines check
 * a lifetime token after waiting, because the model may be gone by then.
 */
#include "calls/calls_history_screen.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "async/detach.h"
#include "calls/kiv_messenger_calls.h"
#include "frame/phase_screens.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "i18n/kiv_l10n.h"
#include "ui/page_skeleton.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/ui_context.h"

namespace quorvale {

using kiv::proto::CallHistoryEntry;
using kiv::proto::CallStatus;

// Compares each call with the last one placed, so just neighbours merge and the given order stays:
// rooms 7, 7, 9, 7 give groups of two, one and one. Each new group gets its first entry at once,
// which is why entries.back() is valid on the next round.
std::vector<CallHistoryGroup> groupConsecutiveCalls(const std::vector<CallHistoryEntry>& entries) {
  std::vector<CallHistoryGroup> groups;
  for (const auto& e : entries) {
    if (groups.empty() || groups.back().entries.back().roomId != e.roomId) groups.emplace_back();
    groups.back().entries.push_back(e);
  }
  return groups;
}

// When the user placed the call, the peer is the callee; in every other case it is the caller.
std::int64_t callPeerOf(const CallHistoryEntry& entry, std::int64_t ownUserId) {
  return entry.callerMessengerUserId == ownUserId ? entry.calleeMessengerUserId : entry.callerMessengerUserId;
}

// A missing or negative duration counts as zero and reads "0:00". Minutes are padded when hours
// precede them: 65 seconds give "1:05", and 3725 give "1:02:05".
QString formatCallDuration(std::optional<std::int64_t> seconds) {
  const std::int64_t s = std::max<std::int64_t>(0, seconds.value_or(0));
  const auto two = [](std::int64_t n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
  if (s >= 3600) return QStringLiteral("%1:%2:%3").arg(s / 3600).arg(two((s / 60) % 60), two(s % 60));
  return QStringLiteral("%1:%2").arg(s / 60).arg(two(s % 60));
}

// The same status reads differently from each end. A missed call that the user placed is a dim "no
// answer"; one that the user received is red, has its own icon and sets the missedIncoming flag,
// which later colours the name.
CallDisplay callStatusInfo(const CallHistoryEntry& entry, std::int64_t ownUserId, const kiv::messenger::KivL10n& t) {
  const bool outgoing = entry.callerMessengerUserId == ownUserId;
  const kiv::messenger::Icon direction = outgoing ? kiv::messenger::Icon::callOutgoing : kiv::messenger::Icon::callIncoming;
  switch (entry.status) {
    case CallStatus::ringing:
      return {t.callStatusRinging(), direction, CallDisplay::Tone::dim, false};
    case CallStatus::completed:
      return {formatCallDuration(entry.durationSeconds), direction, CallDisplay::Tone::green, false};
    case CallStatus::missed:
      if (outgoing) return {t.callStatusNoAnswer(), kiv::messenger::Icon::callOutgoing, CallDisplay::Tone::dim, false};
      return {t.callStatusMissed(), kiv::messenger::Icon::callMissed, CallDisplay::Tone::red, true};
    case CallStatus::declined:
      return {outgoing ? t.callStatusDeclined() : t.callStatusYouDeclined(), direction, CallDisplay::Tone::dim, false};
    case CallStatus::failed:
      return {t.callStatusFailed(), direction, CallDisplay::Tone::dim, false};
  }
  // Reached when the status holds a value outside the cases above; the row then gets a default
  // display.
  return {};
}

// Compares calendar days in local time, not elapsed hours: a call at 23:50 looked at from 00:10
// already reads as yesterday. Older calls show day and month without a year.
QString formatCallRowTime(const QDateTime& startedAt, const QDateTime& now, const kiv::messenger::KivL10n& t) {
  const QDateTime local = startedAt.toLocalTime();
  const QDate today = now.toLocalTime().date();
  if (local.date() == today) return local.toString(QStringLiteral("HH:mm"));
  if (local.date() == today.addDays(-1)) return t.callTimeYesterday();
  return local.toString(QStringLiteral("dd.MM"));
}

// Used for the single calls of an open group. A call from an earlier day keeps its clock time, as
// in "05.03, 14:20", so that several calls of one day can be told apart.
QString formatCallDetailTime(const QDateTime& startedAt, const QDateTime& now) {
  const QDateTime local = startedAt.toLocalTime();
  if (local.date() == now.toLocalTime().date()) return local.toString(QStringLiteral("HH:mm"));
  return local.toString(QStringLiteral("dd.MM, HH:mm"));
}

QString callRoomName(const CallsData& data, std::int64_t roomId, const kiv::messenger::KivL10n& t) {
  const auto it = data.rooms.find(roomId);
  if (it != data.rooms.end() && it->second.name) {
    // A name made of blanks counts as no name and falls through to the generic contact label.
    const QString name = QString::fromStdString(*it->second.name).trimmed();
    if (!name.isEmpty()) return name;
  }
  return t.callOverlayContact();
}

namespace {

// The stored milliseconds are read as UTC; the formatters above turn them into local time.
QDateTime startedOf(const CallHistoryEntry& e) {
  return QDateTime::fromMSecsSinceEpoch(e.startedAt.millis(), Qt::UTC);
}

// Rethrowing is how the text is got out of an exception_ptr. The pointer must not be null, which
// runCall sees to by returning early when nothing failed.
QString errorTextOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

}  // namespace

// Starts with the English strings so that messages have a text source before setStrings is called.
CallsHistoryModel::CallsHistoryModel(CallsHistoryDeps deps, QObject* parent)
    : QObject(parent), deps_(std::move(deps)), strings_(kiv::messenger::KivL10n::forLanguage(kiv::messenger::UiLanguage::en)) {}

// Ends the lifetime token first, so that coroutines still waiting find it dead and leave the model
// alone.
CallsHistoryModel::~CallsHistoryModel() { lifetime_.end(); }

QDateTime CallsHistoryModel::now() const { return deps_.now ? deps_.now() : QDateTime::currentDateTime(); }

// Raising the epoch makes any load still under way outdated. The signal goes out before the work
// starts, so the page switches to its loading view at once.
void CallsHistoryModel::load() {
  phase_ = Phase::loading;
  const std::uint64_t epoch = ++epoch_;
  Q_EMIT changed();
  kiv::async::detach(runLoad(this, lifetime_.watch(), epoch));
}

// Gathers everything in a local CallsData and hands it to the model at the end, so the page never
// sees calls without their rooms. The history and the room list are fetched one after the other,
// and a failure in either fails the whole load.
QCoro::Task<> CallsHistoryModel::runLoad(CallsHistoryModel* self, kiv::async::Alive alive, std::uint64_t epoch) {
  CallsData data;
  bool failed = false;
  try {
    auto loading = self->deps_.history(100);
    auto awaited = co_await loading;
    data.entries = std::move(awaited);
    // From here on self may point to a deleted model, so the token is checked after each wait and
    // before self is used again.
    if (!alive) co_return;
    auto listing = self->deps_.listRooms();
    auto rooms = co_await listing;
    if (!alive) co_return;
    for (auto& r : rooms) data.rooms.emplace(r.id, std::move(r));
    data.ownUserId = self->deps_.ownUserId();
  } catch (...) {
    failed = true;
  }
  // The token comes first because reading epoch_ needs a living model. With two loads running, the
  // first carries epoch 1 while the model is at 2, so its late result or failure is dropped and
  // the second decides what shows.
  if (!alive || self->epoch_ != epoch) co_return;
  if (failed) {
    // No partial data is kept.
    self->data_ = {};
    self->groups_.clear();
    self->phase_ = Phase::failed;
  } else {
    self->data_ = std::move(data);
    self->groups_ = groupConsecutiveCalls(self->data_.entries);
    self->phase_ = Phase::loaded;
  }
  Q_EMIT self->changed();
}

void CallsHistoryModel::toggle(const std::string& key) {
  // erase returns how many keys it removed, so zero means the group was closed and is now opened.
  // load() leaves this set alone, so a group whose key is unchanged stays open after a refresh.
  if (!expanded_.erase(key)) expanded_.insert(key);
  Q_EMIT changed();
}

void CallsHistoryModel::call(std::int64_t roomId, std::optional<std::int64_t> peer) {
  kiv::async::detach(runCall(this, lifetime_.watch(), roomId, peer));
}

// Starts the call and speaks up just on failure; this coroutine emits nothing on success. The
// exception is kept in a variable so that reporting and the message happen after the catch block.
QCoro::Task<> CallsHistoryModel::runCall(CallsHistoryModel* self, kiv::async::Alive alive, std::int64_t roomId,
                                         std::optional<std::int64_t> peer) {
  std::exception_ptr failure;
  auto report = self->deps_.report;
  try {
    co_await self->deps_.startCall(roomId, peer);
  } catch (...) {
    failure = std::current_exception();
  }
  // A failure that arrives after the model has gone is neither reported nor shown.
  if (!failure || !alive) co_return;
  if (report) report(failure, {{"calls.action", "startCall"}});
  Q_EMIT self->snackBar(self->strings_->callsJournalCouldNotCall(errorTextOf(failure)));
}

void CallsHistoryModel::openNewCallPicker() { kiv::async::detach(runPicker(this, lifetime_.watch())); }

QCoro::Task<> CallsHistoryModel::runPicker(CallsHistoryModel* self, kiv::async::Alive alive) {
  // Copied before the wait, because the catch block below reports even when the model has been
  // deleted and self can no longer be read.
  auto report = self->deps_.report;
  std::vector<kiv::proto::RoomSummary> directs;
  try {
    auto rooms = co_await self->deps_.listRooms();
    for (auto& r : rooms) {
      // The picker offers direct rooms alone; other room types are left out here.
      if (r.roomType == kiv::proto::RoomType::direct) directs.push_back(std::move(r));
    }
  } catch (...) {
    if (report) report(std::current_exception(), {{"calls.action", "loadDirectsForNewCall"}});
    if (alive) Q_EMIT self->snackBar(self->strings_->callsJournalCouldNotLoadContacts());
    co_return;
  }
  if (!alive) co_return;
  Q_EMIT self->showPicker(directs);
}

// ---- the page

namespace {

// Green and red start from fixed hues and pass through readableHue with the widget's scheme. Dim
// leaves the switch and becomes the widget's own text colour at 60 % opacity.
QColor toneColor(CallDisplay::Tone tone, const QWidget* w) {
  switch (tone) {
    case CallDisplay::Tone::green:
      return kiv::messenger::readableHue(QColor(0x43, 0xA0, 0x47), kiv::messenger::schemeOf(w));
    case CallDisplay::Tone::red:
      return kiv::messenger::readableHue(QColor(0xE5, 0x39, 0x35), kiv::messenger::schemeOf(w));
    case CallDisplay::Tone::dim:
      break;
  }
  QColor c = w->palette().color(QPalette::WindowText);
  c.setAlphaF(0.6);
  return c;
}

QLabel* plainLabel(const QString& key, const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(key);
  // Without this QLabel guesses the format, and a room name that contains markup would be rendered
  // instead of shown as typed.
  label->setTextFormat(Qt::PlainText);
  return label;
}

QLabel* iconOnly(kiv::messenger::Icon icon, int size, QColor color, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(kiv::messenger::iconPixmap(icon, size, color));
  label->setFixedSize(size, size);
  return label;
}

// A row that answers a click.
class ClickRow final : public QFrame {
 public:
  ClickRow(const QString& key, std::function<void()> onClick, QWidget* parent)
      : QFrame(parent), onClick_(std::move(onClick)) {
    setObjectName(key);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
  }
  void click() {
    if (onClick_) onClick_();
  }

 protected:
  // Acts on release, and just when the pointer is still over the row, so a press can be taken back
  // by dragging away.
  void mouseReleaseEvent(QMouseEvent* event) override {
    QFrame::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) click();
  }

 private:
  std::function<void()> onClick_;
};

}  // namespace

// Builds the four pages in a fixed order, loading, failed, empty and list, because render() picks
// them by index. The model is made first, since the buttons, the rows and the delegate's callbacks
// all refer to it.
CallsHistoryScreen::CallsHistoryScreen(CallsHistoryDeps deps, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("callsHistoryScreen"));
  model_ = new CallsHistoryModel(std::move(deps), this);
  const auto t = strings();
  model_->setStrings(t);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(16, 12, 16, 12);
  col->setSpacing(8);

  auto* header = new QHBoxLayout();
  header->setSpacing(8);
  auto* back = new kiv::messenger::KivBackButton(this);
  back->setObjectName(QStringLiteral("callsHistoryBack"));
  header->addWidget(back);
  title_ = plainLabel(QStringLiteral("callsHistoryTitle"), t->callsJournalTitle(), this);
  QFont tf = title_->font();
  tf.setPointSizeF(tf.pointSizeF() + 5);
  tf.setBold(true);
  title_->setFont(tf);
  header->addWidget(title_, 1);
  auto* refresh = kiv::messenger::installRefreshAction(this, [m = model_] { m->load(); }, kiv::messenger::KivL10n::ofOrEnglish(this)->crmRefresh());
  refresh->setObjectName(QStringLiteral("callsHistoryRefresh"));
  header->addWidget(refresh);
  auto* add = new kiv::messenger::KivIconButton(kiv::messenger::Icon::add, 36, kiv::messenger::KivIconButton::Look::glass, this);
  add->setObjectName(QStringLiteral("callsHistoryNewCall"));
  add->setToolTip(t->callsJournalNewCall());
  add->setAccessibleName(t->callsJournalNewCall());
  connect(add, &QAbstractButton::clicked, model_, &CallsHistoryModel::openNewCallPicker);
  header->addWidget(add);
  col->addLayout(header);
  kiv::messenger::installBackNavigation(this);

  body_ = new QStackedWidget(this);
  col->addWidget(body_, 1);
  // 0: loading
  auto* loading = new QWidget(body_);
  auto* lc = new QVBoxLayout(loading);
  lc->addStretch();
  lc->addWidget(new ProgressRing(32, 3.0, loading), 0, Qt::AlignHCenter);
  lc->addStretch();
  body_->addWidget(loading);
  // 1: failed
  errorPage_ = new QWidget(body_);
  auto* ec = new QVBoxLayout(errorPage_);
  ec->addStretch();
  ec->addWidget(iconOnly(kiv::messenger::Icon::errorOutline, 40, QColor(0xE5, 0x39, 0x35), errorPage_), 0, Qt::AlignHCenter);
  auto* failedText = plainLabel(QStringLiteral("callsHistoryError"),
                                t->callsJournalLoadFailed() + QLatin1Char('\n') + t->callsJournalPullToRetry(),
                                errorPage_);
  failedText->setAlignment(Qt::AlignCenter);
  ec->addWidget(failedText);
  auto* retry = new QPushButton(t->callsJournalRetry(), errorPage_);
  retry->setObjectName(QStringLiteral("callsHistoryRetry"));
  connect(retry, &QPushButton::clicked, model_, &CallsHistoryModel::load);
  ec->addWidget(retry, 0, Qt::AlignHCenter);
  ec->addStretch();
  body_->addWidget(errorPage_);
  // 2: empty, 28 % of the height below the top
  emptyPage_ = new QWidget(body_);
  emptyLayout_ = new QVBoxLayout(emptyPage_);
  // An empty spacer that must stay item 0 of this layout: resizeEvent fetches it by that position
  // and gives it its real height.
  emptyLayout_->addSpacing(0);
  emptyLayout_->addWidget(iconOnly(kiv::messenger::Icon::phone, 40, palette().color(QPalette::WindowText), emptyPage_), 0,
                          Qt::AlignHCenter);
  auto* emptyText = plainLabel(QStringLiteral("callsHistoryEmpty"),
                               t->callsJournalEmpty() + QLatin1Char('\n') + t->callsJournalEmptyHint(), emptyPage_);
  emptyText->setAlignment(Qt::AlignCenter);
  emptyLayout_->addWidget(emptyText);
  emptyLayout_->addStretch();
  body_->addWidget(emptyPage_);
  // 3: the groups
  rows_ = new CallsJournalRows(model_, this);
  rows_->setStrings(t);
  list_ = new QListView(body_);
  list_->setObjectName(QStringLiteral("callsHistoryList"));
  list_->setFrameShape(QFrame::NoFrame);
  list_->setMouseTracking(true);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  // Heads and single calls have different heights, so the view has to ask for each row's size.
  list_->setUniformItemSizes(false);
  list_->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
  list_->setModel(rows_);
  auto* delegate = new CallsJournalDelegate(list_);
  delegate->onRow = [this](int row) { activate(row); };
  // Enter takes the same path as a click on the row, so both open a group or start a call by the
  // same rule.
  kiv::messenger::installRowEnter(list_, [this](const QModelIndex& at) { activate(at.row()); });
  // The button on a head calls straight away, even where a click elsewhere on that head would open
  // or close the group.
  delegate->onCallButton = [this](int row) {
    const auto [roomId, peer] = rows_->callOf(row);
    model_->call(roomId, peer);
  };
  list_->setItemDelegate(delegate);
  // The page's margins already keep the panel clear of the window's edges.
  body_->addWidget(new kiv::messenger::KivListPanel(list_, body_));

  connect(model_, &CallsHistoryModel::changed, this, &CallsHistoryScreen::render);
  connect(model_, &CallsHistoryModel::snackBar, this,
          [this](const QString& text) { kiv::messenger::SnackBarHost::of(this).show(text); });
  connect(model_, &CallsHistoryModel::showPicker, this, &CallsHistoryScreen::openPicker);
  // Comes after the connections, because load() emits changed() before it returns and the page
  // must already be listening.
  model_->load();
}

std::shared_ptr<const kiv::messenger::KivL10n> CallsHistoryScreen::strings() const { return kiv::messenger::KivL10n::ofOrEnglish(this); }

// The strings are looked up from this widget, so a new parent can change the answer. The model and
// the rows each keep their own pointer, and both are told.
void CallsHistoryScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ParentChange) {
    model_->setStrings(strings());
    rows_->setStrings(strings());
  }
}

// Keeps the empty page's text at 28 % of the body's height: a body 500 pixels high gets a spacer
// of 140. The layout caches its sizes, so it needs invalidate() to take up the changed spacer.
void CallsHistoryScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (auto* spacer = emptyLayout_->itemAt(0)->spacerItem()) {
    spacer->changeSize(0, static_cast<int>(body_->height() * 0.28), QSizePolicy::Fixed, QSizePolicy::Fixed);
    emptyLayout_->invalidate();
  }
}

// Maps the model's phase to a page of the stack. Loading and failed drop the focus proxy, so the
// keyboard is not sent to a list that is out of sight.
void CallsHistoryScreen::render() {
  switch (model_->phase()) {
    case CallsHistoryModel::Phase::loading:
      setFocusProxy(nullptr);
      body_->setCurrentIndex(0);
      return;
    case CallsHistoryModel::Phase::failed:
      setFocusProxy(nullptr);
      body_->setCurrentIndex(1);
      return;
    case CallsHistoryModel::Phase::loaded:
      break;
  }
  rows_->rebuild();
  // Read before the page switch and the new proxy, since either can move the focus and hide who
  // had it.
  const bool pageHeld = QApplication::focusWidget() == this;
  body_->setCurrentIndex(model_->groups().empty() ? 2 : 3);
  // The journal is its list: while it shows, the keyboard the page is given goes into it, so
  // the arrows and Enter work from the page's opening.
  const bool listShows = body_->currentWidget() != emptyPage_;
  setFocusProxy(listShows ? list_ : nullptr);
  // Focus moves into the list just when the page itself held it; someone who pressed the refresh
  // button keeps the focus there.
  if (pageHeld && listShows) list_->setFocus(Qt::OtherFocusReason);
}

// A head that stands for several calls opens or closes. A head with one call, or a call inside an
// open group, starts a call to that room.
void CallsHistoryScreen::activate(int row) {
  const auto& r = rows_->rowAt(row);
  if (r.kind == CallsJournalRows::Kind::head && model_->groups().at(r.group).entries.size() > 1) {
    // toggle() emits changed(), which rebuilds the rows, so r must not be used after this call;
    // hence the return.
    model_->toggle(model_->groups().at(r.group).key());
    return;
  }
  const auto [roomId, peer] = rows_->callOf(row);
  model_->call(roomId, peer);
}

// ---- the rows

CallsJournalRows::CallsJournalRows(const CallsHistoryModel* journal, QObject* parent)
    : QAbstractListModel(parent), journal_(journal), strings_(kiv::messenger::KivL10n::forLanguage(kiv::messenger::UiLanguage::en)) {}

// Flattens the groups into one list. An open group of three followed by a single call gives five
// rows: a head, its three calls and the second head. The newest position in a head is entry 0, and
// an open group lists that entry again among its calls. The reset tells the view to forget the old
// indexes.
void CallsJournalRows::rebuild() {
  beginResetModel();
  rows_.clear();
  const auto& groups = journal_->groups();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    rows_.push_back({Kind::head, g, 0});
    if (groups[g].entries.size() > 1 && journal_->isExpanded(groups[g].key())) {
      for (std::size_t e = 0; e < groups[g].entries.size(); ++e) rows_.push_back({Kind::call, g, e});
    }
  }
  endResetModel();
}

// A head row carries entry 0, so it speaks for the first call of its group. The at() calls throw
// if a row outlives the groups it was built from.
const CallHistoryEntry& CallsJournalRows::entryOf(const Row& row) const {
  return journal_->groups().at(row.group).entries.at(row.entry);
}

// Gives the room and the other party, in that order. For a head they come from the group's first
// call.
std::pair<std::int64_t, std::int64_t> CallsJournalRows::callOf(int row) const {
  const CallHistoryEntry& e = entryOf(rowAt(row));
  return {e.roomId, callPeerOf(e, journal_->data().ownUserId)};
}

// The list is flat, so a valid parent index has no children.
int CallsJournalRows::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

// Works out each answer from the journal when asked and stores nothing, so new strings or a later
// day show at the next repaint. What depends on the call itself, such as status, time and icon,
// comes from the group's first entry on a head.
QVariant CallsJournalRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const Row& row = rowAt(index.row());
  const CallsData& data = journal_->data();
  const auto& group = journal_->groups().at(row.group);
  const CallHistoryEntry& e = entryOf(row);
  const bool head = row.kind == Kind::head;
  const bool several = group.entries.size() > 1;
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: {
      const QString name = callRoomName(data, e.roomId, *strings_);
      if (!head) return callStatusInfo(e, data.ownUserId, *strings_).text;
      // A head with three calls reads as the room's name followed by "(3)"; a single call shows
      // the bare name.
      return several ? QStringLiteral("%1 (%2)").arg(name).arg(group.entries.size()) : name;
    }
    case KindRole:
      return static_cast<int>(row.kind);
    case KeyRole:
      return QString::fromStdString(head ? group.key() : e.callId);
    case StatusRole:
      return callStatusInfo(e, data.ownUserId, *strings_).text;
    case ToneRole:
      return static_cast<int>(callStatusInfo(e, data.ownUserId, *strings_).tone);
    case IconRole:
      return static_cast<int>(callStatusInfo(e, data.ownUserId, *strings_).icon);
    case MissedRole:
      return callStatusInfo(e, data.ownUserId, *strings_).missedIncoming;
    case TimeRole: {
      // Heads get the short form, where yesterday is a word; calls inside a group get the form
      // that keeps the clock time.
      return head ? formatCallRowTime(startedOf(e), journal_->now(), *strings_)
                  : formatCallDetailTime(startedOf(e), journal_->now());
    }
    case AvatarRole:
      // A room that is not in the list or has no picture yields an empty string, on which the
      // delegate paints the fallback circle.
      if (auto it = data.rooms.find(e.roomId); it != data.rooms.end() && it->second.avatarUrl)
        return QString::fromStdString(*it->second.avatarUrl);
      return QString();
    case ExpandableRole:
      return head && several;
    case ExpandedRole:
      return head && several && journal_->isExpanded(group.key());
    case FirstRole:
      return index.row() == 0;
    default:
      return {};
  }
}

// ---- painting the rows

CallsJournalDelegate::CallsJournalDelegate(QAbstractItemView* view)
    : QStyledItemDelegate(view),
      view_(view),
      pictures_(std::make_unique<kiv::messenger::ViewAvatarPictures>(view, kiv::messenger::avatarImageSource())) {}

CallsJournalDelegate::~CallsJournalDelegate() = default;

// Shared by painting and hit testing, so the picture and the clickable area cannot drift apart. In
// a row at the origin, 400 wide and 60 high, right() is 399 and the centre is at 29, which puts
// the button at x 359, y 11.
QRect CallsJournalDelegate::callButtonRect(const QRect& row) {
  return QRect(row.right() - 4 - 36, row.center().y() - 18, 36, 36);
}

// With the button at 359 the time ends at 329: 4 pixels of gap, 18 for the chevron and 8 more of
// gap are taken off.
int CallsJournalDelegate::timeColumnEnd(const QRect& row) {
  // Left of the call button and of the room a group's chevron takes.
  return callButtonRect(row).left() - 4 - 18 - 8;
}

QSize CallsJournalDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
  const bool head = index.data(CallsJournalRows::KindRole).toInt() == static_cast<int>(CallsJournalRows::Kind::head);
  return kiv::messenger::fullWidthRowHint(head ? kHeadHeight : kCallHeight);
}

// Lays a row out from the right edge inwards: button, chevron room and time come first, and the
// texts get what is left and are elided to fit. The branch for a single call returns early and has
// to restore the painter itself.
void CallsJournalDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QRect r = option.rect;
  const QColor text = view_->palette().color(QPalette::WindowText);
  const auto tone = static_cast<CallDisplay::Tone>(index.data(CallsJournalRows::ToneRole).toInt());
  // The tones as they read over what lies under this row.
  const QColor toned = kiv::messenger::paintedRowInk(toneColor(tone, view_), view_, r);
  const QColor dim = kiv::messenger::paintedRowInk(toneColor(CallDisplay::Tone::dim, view_), view_, r);
  const auto icon = static_cast<kiv::messenger::Icon>(index.data(CallsJournalRows::IconRole).toInt());
  const bool head = index.data(CallsJournalRows::KindRole).toInt() == static_cast<int>(CallsJournalRows::Kind::head);
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  if (option.state & QStyle::State_MouseOver) {
    QColor hover = text;
    hover.setAlphaF(0.05);
    p->fillRect(r, hover);
  }
  QFont small = option.font;
  small.setPixelSize(12);
  const QFontMetrics sm(small);
  if (!head) {
    // A call of an open group: its status, its time and a phone to call back, indented.
    int left = r.left() + 60;
    kiv::messenger::paintIcon(*p, icon, QRectF(left, r.center().y() - 7, 14, 14), toned);
    left += 20;
    // The phone under the group's phone, the time in the group's time column.
    const QPointF phone = QRectF(callButtonRect(r)).center();
    kiv::messenger::paintIcon(*p, kiv::messenger::Icon::phone, QRectF(phone.x() - 8, phone.y() - 8, 16, 16), dim);
    int right = timeColumnEnd(r);
    p->setFont(small);
    const QString time = index.data(CallsJournalRows::TimeRole).toString();
    const int tw = sm.horizontalAdvance(time);
    p->setPen(dim);
    p->drawText(QRect(right - tw, r.top(), tw, r.height()), Qt::AlignVCenter | Qt::AlignRight, time);
    // With the column ending at 329 and a time 30 pixels wide, the status may run to 291; starting
    // from 80, it has 211 pixels before it is elided.
    right -= tw + 8;
    p->setPen(toned);
    p->drawText(QRect(left, r.top(), right - left, r.height()), Qt::AlignVCenter | Qt::AlignLeft,
                sm.elidedText(index.data(CallsJournalRows::StatusRole).toString(), Qt::ElideRight, right - left));
    p->restore();
    return;
  }
  // The line separates a group from what is above it, so the first row goes without.
  if (!index.data(CallsJournalRows::FirstRole).toBool()) {
    QColor line(127, 127, 127, 64);
    p->setPen(line);
    p->drawLine(r.topLeft(), r.topRight());
  }
  const QString name = index.data(Qt::DisplayRole).toString();
  const QRectF circle(r.left() + 4, r.center().y() - 22, 44, 44);
  const QString avatar = index.data(CallsJournalRows::AvatarRole).toString();
  // Asks for the picture in device pixels, 88 for the 44 pixel circle on a screen with ratio 2, so
  // it stays sharp. The result can be null, and the row then shows the fallback made from the
  // name.
  const QImage picture =
      avatar.isEmpty() ? QImage() : pictures_->pictureFor(avatar, static_cast<int>(44 * view_->devicePixelRatioF()));
  if (!picture.isNull()) kiv::messenger::paintAvatarImage(*p, circle, picture);
  else kiv::messenger::paintAvatarFallback(*p, circle, name);

  const QRect button = callButtonRect(r);
  kiv::messenger::paintIcon(*p, kiv::messenger::Icon::phone, QRectF(button).adjusted(8, 8, -8, -8), text);
  if (index.data(CallsJournalRows::ExpandableRole).toBool()) {
    // A save of its own, because the move and the turn below must not reach the texts painted
    // afterwards.
    p->save();
    // The middle of the 18 pixel chevron, 4 pixels left of the button. With the origin moved here,
    // a half turn keeps the icon in place and points it up for an open group.
    const QPointF centre(button.left() - 4 - 9, r.center().y());
    p->translate(centre);
    if (index.data(CallsJournalRows::ExpandedRole).toBool()) p->rotate(180);
    kiv::messenger::paintIcon(*p, kiv::messenger::Icon::expandMore, QRectF(-9, -9, 18, 18), dim);
    p->restore();
  }
  // Every row's time ends at one edge, whether or not the row has the chevron.
  int right = timeColumnEnd(r);
  p->setFont(small);
  const QString time = index.data(CallsJournalRows::TimeRole).toString();
  const int tw = sm.horizontalAdvance(time);
  p->setPen(dim);
  p->drawText(QRect(right - tw, r.top(), tw, r.height()), Qt::AlignVCenter | Qt::AlignRight, time);
  right -= tw + 12;

  // The circle ends 48 pixels into the row, so the text starts at 60, the same indent at which the
  // calls of an open group begin.
  const int left = static_cast<int>(circle.right()) + 12;
  QFont bold = option.font;
  bold.setPixelSize(15);
  bold.setWeight(QFont::DemiBold);
  const QFontMetrics bm(bold);
  // Centres name, gap and status as one block: line heights of 18 and 14 with the gap of 2 make
  // 34, so the block starts 17 above the row's centre.
  const int top = r.center().y() - (bm.height() + sm.height() + 2) / 2;
  p->setFont(bold);
  // Just a missed incoming call turns the name red; the other states colour the status line alone.
  p->setPen(index.data(CallsJournalRows::MissedRole).toBool()
                 ? kiv::messenger::paintedRowInk(toneColor(CallDisplay::Tone::red, view_), view_, r)
                 : text);
  p->drawText(QRect(left, top, right - left, bm.height()), Qt::AlignLeft | Qt::AlignVCenter,
              bm.elidedText(name, Qt::ElideRight, right - left));
  const int statusTop = top + bm.height() + 2;
  kiv::messenger::paintIcon(*p, icon, QRectF(left, statusTop + (sm.height() - 14) / 2.0, 14, 14), toned);
  p->setFont(small);
  p->setPen(toned);
  p->drawText(QRect(left + 18, statusTop, right - left - 18, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
              sm.elidedText(index.data(CallsJournalRows::StatusRole).toString(), Qt::ElideRight, right - left - 18));
  p->restore();
}

// Answers a left release inside the row and ignores other events. The button is tested on heads
// alone: the phone painted on a single call needs no area of its own, as the whole row already
// calls back. A hit on the button does not also count as a click on the row.
bool CallsJournalDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) {
  if (event->type() != QEvent::MouseButtonRelease) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  if (mouse->button() != Qt::LeftButton || !option.rect.contains(mouse->position().toPoint())) return false;
  const bool head = index.data(CallsJournalRows::KindRole).toInt() == static_cast<int>(CallsJournalRows::Kind::head);
  if (head && callButtonRect(option.rect).contains(mouse->position().toPoint())) {
    if (onCallButton) onCallButton(index.row());
  } else if (onRow) {
    onRow(index.row());
  }
  return true;
}

// Replaces a picker that is still open, then lays a scrim over the page with the sheet as its
// child, so deleting the scrim takes the sheet and its rows along.
void CallsHistoryScreen::openPicker(const std::vector<kiv::proto::RoomSummary>& directs) {
  const auto t = strings();
  if (picker_) picker_->deleteLater();
  // A bottom sheet over the page: a scrim and a panel at most 70 % high.
  auto* scrim = new QWidget(this);
  scrim->setObjectName(QStringLiteral("newCallPickerScrim"));
  scrim->setStyleSheet(QStringLiteral("#newCallPickerScrim { background: rgba(0,0,0,0.45); }"));
  scrim->setAttribute(Qt::WA_StyledBackground);
  scrim->setGeometry(rect());
  auto* sheet = new QFrame(scrim);
  sheet->setObjectName(QStringLiteral("newCallPicker"));
  sheet->setAttribute(Qt::WA_StyledBackground);
  const QColor bg = palette().color(QPalette::Window);
  sheet->setStyleSheet(QStringLiteral("#newCallPicker { background: %1; border-top-left-radius: 16px;"
                                      " border-top-right-radius: 16px; }")
                           .arg(bg.name()));
  auto* col = new QVBoxLayout(sheet);
  col->setContentsMargins(16, 8, 16, 16);
  auto* handle = new QFrame(sheet);
  handle->setFixedSize(36, 4);
  handle->setStyleSheet(QStringLiteral("background: rgba(127,127,127,0.5); border-radius: 2px;"));
  col->addWidget(handle, 0, Qt::AlignHCenter);
  auto* title = plainLabel(QStringLiteral("newCallPickerTitle"), t->callsJournalWhoToCall(), sheet);
  QFont f = title->font();
  f.setBold(true);
  f.setPointSizeF(f.pointSizeF() + 2);
  title->setFont(f);
  col->addWidget(title);
  if (directs.empty()) {
    auto* none = plainLabel(QStringLiteral("newCallPickerEmpty"), t->callsJournalNoDirects(), sheet);
    none->setWordWrap(true);
    col->addWidget(none);
  } else {
    auto* scroll = new QScrollArea(sheet);
    scroll->setWidgetResizable(true);
    auto* list = new QWidget(scroll);
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    // callRoomName reads its names from a CallsData, so the rooms are put into a temporary one to
    // get the same trimming and fallback as in the journal.
    CallsData names;
    for (const auto& r : directs) names.rooms.emplace(r.id, r);
    QPointer<QWidget> scrimPtr(scrim);
    for (const auto& r : directs) {
      const std::int64_t roomId = r.id;
      CallsHistoryModel* m = model_;
      auto* row = new ClickRow(QStringLiteral("newCallRoom_") + QString::number(r.id),
                               [m, roomId, scrimPtr] {
                                 // The clicked row lives inside the scrim and its handler is still
                                 // running, so the deletion is deferred. The guarded pointer
                                 // covers a scrim that is already gone.
                                 if (scrimPtr) scrimPtr->deleteLater();
                                 // The picker knows the room alone, so no peer is passed, unlike a
                                 // call from the journal.
                                 m->call(roomId, std::nullopt);
                               },
                               list);
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(4, 6, 4, 6);
      const QString name = callRoomName(names, r.id, *t);
      line->addWidget(new kiv::messenger::KivAvatarImage(r.avatarUrl ? QString::fromStdString(*r.avatarUrl) : QString(),
                                                         name, 40, row));
      line->addWidget(plainLabel(QStringLiteral("newCallRoomName"), name, row), 1);
      line->addWidget(iconOnly(kiv::messenger::Icon::phone, 18, palette().color(QPalette::WindowText), row));
      rows->addWidget(row);
    }
    rows->addStretch();
    kiv::messenger::placeScrollPage(scroll, list);
    col->addWidget(scroll, 1);
  }
  const int maxHeight = static_cast<int>(height() * 0.7);
  // Adds 40 pixels per room to the sheet's own hint and caps the sum at 70 % of the page. On a
  // page 800 high with a hint of 200, five rooms give 400, while twenty would give 1000 and stop
  // at 560, where the rooms scroll.
  const int want = std::min(maxHeight, sheet->sizeHint().height() + 40 * static_cast<int>(directs.size()));
  sheet->setGeometry(0, height() - want, width(), want);
  // A click on the scrim closes the sheet.
  class ScrimCloser final : public QObject {
   public:
    using QObject::QObject;
    // Deletion is deferred because the scrim is still in the middle of handling this event.
    // Returning false lets the event go on as usual.
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() == QEvent::MouseButtonRelease) static_cast<QWidget*>(watched)->deleteLater();
      return false;
    }
  };
  // The filter is a child of the scrim and is deleted with it.
  scrim->installEventFilter(new ScrimCloser(scrim));
  // A child added to a page that is already visible stays hidden until it is shown.
  scrim->show();
  scrim->raise();
  picker_ = scrim;
}

CallsHistoryDeps programCallsHistoryDeps() {
  CallsHistoryDeps deps;
  deps.history = [](std::int64_t limit) { return kiv::messenger::KivMessenger::listCallHistory(limit); };
  deps.listRooms = []() -> QCoro::Task<std::vector<kiv::proto::RoomSummary>> {
    auto rooms = co_await kiv::messenger::KivMessenger::rooms().list();
    // A null listing becomes an empty list, so the journal still loads, with calls under the
    // generic contact label.
    co_return rooms ? rooms->copied() : std::vector<kiv::proto::RoomSummary>{};
  };
  // Read at the moment of asking, so each load uses the id of the session then running.
  deps.ownUserId = [] { return kiv::messenger::KivMessenger::session().messengerUserId; };
  deps.startCall = [](std::int64_t roomId, std::optional<std::int64_t> peer) {
    return kiv::messenger::KivMessengerCalls::startCall(roomId, peer);
  };
  deps.report = [](std::exception_ptr error, const kiv::messenger::ErrorTags& tags) {
    // A failure can arrive after the session has been shut down, as runPicker reports even when
    // its model is gone. The check keeps runtime() from being asked then.
    if (!kiv::messenger::KivMessenger::isInitialized()) return;
    if (auto reporter = kiv::messenger::KivMessenger::runtime().errorReporter()) reporter->report(error, tags);
  };
  return deps;
}

// The factory makes the screen without a parent, so it starts with the strings found that way, and
// changeEvent fetches them again for the model and the rows once it is given one.
QCoro::Task<> openCallsJournal(QWidget* from) {
  co_await kiv::messenger::KivMessenger::openScreen(from, [] { return new CallsHistoryScreen(programCallsHistoryDeps()); });
}

}  // namespace quorvale
