#include "calls/calls_history_screen.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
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
#include "ui/shared_components.h"
#include "widgets/ui_context.h"

namespace quorvale {

using kiv::proto::CallHistoryEntry;
using kiv::proto::CallStatus;

std::vector<CallHistoryGroup> groupConsecutiveCalls(const std::vector<CallHistoryEntry>& entries) {
  std::vector<CallHistoryGroup> groups;
  for (const auto& e : entries) {
    if (groups.empty() || groups.back().entries.back().roomId != e.roomId) groups.emplace_back();
    groups.back().entries.push_back(e);
  }
  return groups;
}

std::int64_t callPeerOf(const CallHistoryEntry& entry, std::int64_t ownUserId) {
  return entry.callerMessengerUserId == ownUserId ? entry.calleeMessengerUserId : entry.callerMessengerUserId;
}

QString formatCallDuration(std::optional<std::int64_t> seconds) {
  const std::int64_t s = std::max<std::int64_t>(0, seconds.value_or(0));
  const auto two = [](std::int64_t n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
  if (s >= 3600) return QStringLiteral("%1:%2:%3").arg(s / 3600).arg(two((s / 60) % 60), two(s % 60));
  return QStringLiteral("%1:%2").arg(s / 60).arg(two(s % 60));
}

CallDisplay callStatusInfo(const CallHistoryEntry& entry, std::int64_t ownUserId, const QuorvaleL10n& t) {
  const bool outgoing = entry.callerMessengerUserId == ownUserId;
  const CallIcon direction = outgoing ? CallIcon::callOutgoing : CallIcon::callIncoming;
  switch (entry.status) {
    case CallStatus::ringing:
      return {t.callStatusRinging(), direction, CallDisplay::Tone::dim, false};
    case CallStatus::completed:
      return {formatCallDuration(entry.durationSeconds), direction, CallDisplay::Tone::green, false};
    case CallStatus::missed:
      if (outgoing) return {t.callStatusNoAnswer(), CallIcon::callOutgoing, CallDisplay::Tone::dim, false};
      return {t.callStatusMissed(), CallIcon::callMissed, CallDisplay::Tone::red, true};
    case CallStatus::declined:
      return {outgoing ? t.callStatusDeclined() : t.callStatusYouDeclined(), direction, CallDisplay::Tone::dim, false};
    case CallStatus::failed:
      return {t.callStatusFailed(), direction, CallDisplay::Tone::dim, false};
  }
  return {};
}

QString formatCallRowTime(const QDateTime& startedAt, const QDateTime& now, const QuorvaleL10n& t) {
  const QDateTime local = startedAt.toLocalTime();
  const QDate today = now.toLocalTime().date();
  if (local.date() == today) return local.toString(QStringLiteral("HH:mm"));
  if (local.date() == today.addDays(-1)) return t.callTimeYesterday();
  return local.toString(QStringLiteral("dd.MM"));
}

QString formatCallDetailTime(const QDateTime& startedAt, const QDateTime& now) {
  const QDateTime local = startedAt.toLocalTime();
  if (local.date() == now.toLocalTime().date()) return local.toString(QStringLiteral("HH:mm"));
  return local.toString(QStringLiteral("dd.MM, HH:mm"));
}

QString callRoomName(const CallsData& data, std::int64_t roomId, const QuorvaleL10n& t) {
  const auto it = data.rooms.find(roomId);
  if (it != data.rooms.end() && it->second.name) {
    const QString name = QString::fromStdString(*it->second.name).trimmed();
    if (!name.isEmpty()) return name;
  }
  return t.callOverlayContact();
}

namespace {

QDateTime startedOf(const CallHistoryEntry& e) {
  return QDateTime::fromMSecsSinceEpoch(e.startedAt.millis(), Qt::UTC);
}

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

CallsHistoryModel::CallsHistoryModel(CallsHistoryDeps deps, QObject* parent)
    : QObject(parent), deps_(std::move(deps)), strings_(QuorvaleL10n::forLanguage(kiv::messenger::UiLanguage::en)) {}

CallsHistoryModel::~CallsHistoryModel() { lifetime_.end(); }

QDateTime CallsHistoryModel::now() const { return deps_.now ? deps_.now() : QDateTime::currentDateTime(); }

void CallsHistoryModel::load() {
  phase_ = Phase::loading;
  const std::uint64_t epoch = ++epoch_;
  Q_EMIT changed();
  kiv::async::detach(runLoad(this, lifetime_.watch(), epoch));
}

QCoro::Task<> CallsHistoryModel::runLoad(CallsHistoryModel* self, kiv::async::Alive alive, std::uint64_t epoch) {
  CallsData data;
  bool failed = false;
  try {
    auto awaited = co_await self->deps_.history(100);
    data.entries = std::move(awaited);
    if (!alive) co_return;
    auto rooms = co_await self->deps_.listRooms();
    if (!alive) co_return;
    for (auto& r : rooms) data.rooms.emplace(r.id, std::move(r));
    data.ownUserId = self->deps_.ownUserId();
  } catch (...) {
    failed = true;
  }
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
  if (!expanded_.erase(key)) expanded_.insert(key);
  Q_EMIT changed();
}

void CallsHistoryModel::call(std::int64_t roomId, std::optional<std::int64_t> peer) {
  kiv::async::detach(runCall(this, lifetime_.watch(), roomId, peer));
}

QCoro::Task<> CallsHistoryModel::runCall(CallsHistoryModel* self, kiv::async::Alive alive, std::int64_t roomId,
                                         std::optional<std::int64_t> peer) {
  std::exception_ptr failure;
  auto report = self->deps_.report;
  try {
    co_await self->deps_.startCall(roomId, peer);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !alive) co_return;
  if (report) report(failure, {{"calls.action", "startCall"}});
  Q_EMIT self->snackBar(self->strings_->callsJournalCouldNotCall(errorTextOf(failure)));
}

void CallsHistoryModel::openNewCallPicker() { kiv::async::detach(runPicker(this, lifetime_.watch())); }

QCoro::Task<> CallsHistoryModel::runPicker(CallsHistoryModel* self, kiv::async::Alive alive) {
  auto report = self->deps_.report;
  std::vector<kiv::proto::RoomSummary> directs;
  try {
    auto rooms = co_await self->deps_.listRooms();
    for (auto& r : rooms) {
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

QColor toneColor(CallDisplay::Tone tone, const QWidget* w) {
  switch (tone) {
    case CallDisplay::Tone::green:
      return QColor(0x43, 0xA0, 0x47);
    case CallDisplay::Tone::red:
      return QColor(0xE5, 0x39, 0x35);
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
  label->setTextFormat(Qt::PlainText);
  return label;
}

QLabel* iconOnly(CallIcon icon, int size, QColor color, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(callIconPixmap(icon, size, color));
  label->setFixedSize(size, size);
  return label;
}

void setColor(QLabel* label, QColor color) {
  label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name(QColor::HexArgb)));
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
  void mouseReleaseEvent(QMouseEvent* event) override {
    QFrame::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) click();
  }

 private:
  std::function<void()> onClick_;
};

}  // namespace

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
  ec->addWidget(iconOnly(CallIcon::errorOutline, 40, QColor(0xE5, 0x39, 0x35), errorPage_), 0, Qt::AlignHCenter);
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
  emptyLayout_->addSpacing(0);
  emptyLayout_->addWidget(iconOnly(CallIcon::phone, 40, palette().color(QPalette::WindowText), emptyPage_), 0,
                          Qt::AlignHCenter);
  auto* emptyText = plainLabel(QStringLiteral("callsHistoryEmpty"),
                               t->callsJournalEmpty() + QLatin1Char('\n') + t->callsJournalEmptyHint(), emptyPage_);
  emptyText->setAlignment(Qt::AlignCenter);
  emptyLayout_->addWidget(emptyText);
  emptyLayout_->addStretch();
  body_->addWidget(emptyPage_);
  // 3: the groups
  auto* scroll = new QScrollArea(body_);
  scroll->setObjectName(QStringLiteral("callsHistoryList"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  list_ = new QWidget(scroll);
  rows_ = new QVBoxLayout(list_);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(0);
  scroll->setWidget(list_);
  body_->addWidget(scroll);

  connect(model_, &CallsHistoryModel::changed, this, &CallsHistoryScreen::render);
  connect(model_, &CallsHistoryModel::snackBar, this,
          [this](const QString& text) { kiv::messenger::SnackBarHost::of(this).show(text); });
  connect(model_, &CallsHistoryModel::showPicker, this, &CallsHistoryScreen::openPicker);
  model_->load();
}

std::shared_ptr<const QuorvaleL10n> CallsHistoryScreen::strings() const { return QuorvaleL10n::ofOrEnglish(this); }

void CallsHistoryScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ParentChange) model_->setStrings(strings());
}

void CallsHistoryScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (auto* spacer = emptyLayout_->itemAt(0)->spacerItem()) {
    spacer->changeSize(0, static_cast<int>(body_->height() * 0.28), QSizePolicy::Fixed, QSizePolicy::Fixed);
    emptyLayout_->invalidate();
  }
}

void CallsHistoryScreen::render() {
  switch (model_->phase()) {
    case CallsHistoryModel::Phase::loading:
      body_->setCurrentIndex(0);
      return;
    case CallsHistoryModel::Phase::failed:
      body_->setCurrentIndex(1);
      return;
    case CallsHistoryModel::Phase::loaded:
      break;
  }
  if (model_->groups().empty()) {
    body_->setCurrentIndex(2);
    return;
  }
  while (QLayoutItem* item = rows_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  bool first = true;
  for (const auto& group : model_->groups()) {
    if (!first) {
      auto* line = new QFrame(list_);
      line->setFrameShape(QFrame::HLine);
      line->setStyleSheet(QStringLiteral("color: rgba(127,127,127,0.25);"));
      rows_->addWidget(line);
      line->show();
    }
    first = false;
    QWidget* box = buildGroup(group, list_);
    rows_->addWidget(box);
    box->show();
  }
  rows_->addStretch();
  body_->setCurrentIndex(3);
}

QWidget* CallsHistoryScreen::buildGroup(const CallHistoryGroup& group, QWidget* parent) {
  const auto t = strings();
  const CallsData& data = model_->data();
  const auto& head = group.head();
  const QDateTime now = model_->now();
  const bool several = group.entries.size() > 1;
  const bool expanded = model_->isExpanded(group.key());
  CallsHistoryModel* m = model_;
  const std::int64_t own = data.ownUserId;

  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("callGroup_") + QString::fromStdString(group.key()));
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  const std::int64_t roomId = head.roomId;
  const std::int64_t peer = callPeerOf(head, own);
  const std::string key = group.key();
  auto* row = new ClickRow(
      QStringLiteral("callGroupRow"),
      several ? std::function<void()>([m, key] { m->toggle(key); })
              : std::function<void()>([m, roomId, peer] { m->call(roomId, peer); }),
      box);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(4, 8, 4, 8);
  line->setSpacing(12);
  const QString name = callRoomName(data, roomId, *t);
  QString avatar;
  if (auto it = data.rooms.find(roomId); it != data.rooms.end() && it->second.avatarUrl) {
    avatar = QString::fromStdString(*it->second.avatarUrl);
  }
  line->addWidget(new kiv::messenger::KivAvatarImage(avatar, name, 44, row));
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  const CallDisplay display = callStatusInfo(head, own, *t);
  auto* title = plainLabel(QStringLiteral("callGroupName"),
                           several ? QStringLiteral("%1 (%2)").arg(name).arg(group.entries.size()) : name, row);
  QFont bold = title->font();
  bold.setWeight(QFont::DemiBold);
  title->setFont(bold);
  if (display.missedIncoming) setColor(title, QColor(0xE5, 0x39, 0x35));
  texts->addWidget(title);
  auto* statusLine = new QHBoxLayout();
  statusLine->setSpacing(4);
  statusLine->addWidget(iconOnly(display.icon, 14, toneColor(display.tone, this), row));
  auto* status = plainLabel(QStringLiteral("callGroupStatus"), display.text, row);
  setColor(status, toneColor(display.tone, this));
  statusLine->addWidget(status);
  statusLine->addStretch();
  texts->addLayout(statusLine);
  line->addLayout(texts, 1);
  auto* time = plainLabel(QStringLiteral("callGroupTime"), formatCallRowTime(startedOf(head), now, *t), row);
  setColor(time, toneColor(CallDisplay::Tone::dim, this));
  line->addWidget(time);
  if (several) {
    auto* arrow = new QLabel(row);
    QPixmap pm = callIconPixmap(CallIcon::expandMore, 18, toneColor(CallDisplay::Tone::dim, this));
    if (expanded) pm = pm.transformed(QTransform().rotate(180));
    arrow->setPixmap(pm);
    arrow->setObjectName(expanded ? QStringLiteral("callGroupExpanded") : QStringLiteral("callGroupCollapsed"));
    line->addWidget(arrow);
  }
  auto* callButton = new kiv::messenger::KivIconButton(kiv::messenger::Icon::phone, 36, kiv::messenger::KivIconButton::Look::plain, row);
  callButton->setObjectName(QStringLiteral("callGroupCallButton"));
  callButton->setToolTip(t->callsJournalCall());
  callButton->setAccessibleName(t->callsJournalCall());
  connect(callButton, &QAbstractButton::clicked, m, [m, roomId, peer] { m->call(roomId, peer); });
  line->addWidget(callButton);
  col->addWidget(row);

  if (several && expanded) {
    for (const auto& e : group.entries) {
      const std::int64_t subPeer = callPeerOf(e, own);
      const std::int64_t subRoom = e.roomId;
      auto* sub = new ClickRow(QStringLiteral("callSubRow_") + QString::fromStdString(e.callId),
                               [m, subRoom, subPeer] { m->call(subRoom, subPeer); }, box);
      auto* sl = new QHBoxLayout(sub);
      sl->setContentsMargins(60, 4, 12, 4);
      sl->setSpacing(6);
      const CallDisplay d = callStatusInfo(e, own, *t);
      sl->addWidget(iconOnly(d.icon, 14, toneColor(d.tone, this), sub));
      auto* st = plainLabel(QStringLiteral("callSubStatus"), d.text, sub);
      setColor(st, toneColor(d.tone, this));
      sl->addWidget(st, 1);
      auto* dt = plainLabel(QStringLiteral("callSubTime"), formatCallDetailTime(startedOf(e), now), sub);
      setColor(dt, toneColor(CallDisplay::Tone::dim, this));
      sl->addWidget(dt);
      sl->addWidget(iconOnly(CallIcon::phone, 16, toneColor(CallDisplay::Tone::dim, this), sub));
      col->addWidget(sub);
    }
  }
  return box;
}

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
    scroll->setFrameShape(QFrame::NoFrame);
    auto* list = new QWidget(scroll);
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    CallsData names;
    for (const auto& r : directs) names.rooms.emplace(r.id, r);
    QPointer<QWidget> scrimPtr(scrim);
    for (const auto& r : directs) {
      const std::int64_t roomId = r.id;
      CallsHistoryModel* m = model_;
      auto* row = new ClickRow(QStringLiteral("newCallRoom_") + QString::number(r.id),
                               [m, roomId, scrimPtr] {
                                 if (scrimPtr) scrimPtr->deleteLater();
                                 m->call(roomId, std::nullopt);
                               },
                               list);
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(4, 6, 4, 6);
      const QString name = callRoomName(names, r.id, *t);
      line->addWidget(new kiv::messenger::KivAvatarImage(r.avatarUrl ? QString::fromStdString(*r.avatarUrl) : QString(),
                                                         name, 40, row));
      line->addWidget(plainLabel(QStringLiteral("newCallRoomName"), name, row), 1);
      line->addWidget(iconOnly(CallIcon::phone, 18, palette().color(QPalette::WindowText), row));
      rows->addWidget(row);
    }
    rows->addStretch();
    scroll->setWidget(list);
    col->addWidget(scroll, 1);
  }
  const int maxHeight = static_cast<int>(height() * 0.7);
  const int want = std::min(maxHeight, sheet->sizeHint().height() + 40 * static_cast<int>(directs.size()));
  sheet->setGeometry(0, height() - want, width(), want);
  // A click on the scrim closes the sheet.
  class ScrimCloser final : public QObject {
   public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() == QEvent::MouseButtonRelease) static_cast<QWidget*>(watched)->deleteLater();
      return false;
    }
  };
  scrim->installEventFilter(new ScrimCloser(scrim));
  scrim->show();
  scrim->raise();
  picker_ = scrim;
}

CallsHistoryDeps programCallsHistoryDeps() {
  CallsHistoryDeps deps;
  deps.history = [](std::int64_t limit) { return kiv::messenger::KivMessenger::listCallHistory(limit); };
  deps.listRooms = []() -> QCoro::Task<std::vector<kiv::proto::RoomSummary>> {
    auto rooms = co_await kiv::messenger::KivMessenger::rooms().list();
    co_return rooms ? *rooms : std::vector<kiv::proto::RoomSummary>{};
  };
  deps.ownUserId = [] { return kiv::messenger::KivMessenger::session().messengerUserId; };
  deps.startCall = [](std::int64_t roomId, std::optional<std::int64_t> peer) {
    return kiv::messenger::KivMessengerCalls::startCall(roomId, peer);
  };
  deps.report = [](std::exception_ptr error, const kiv::messenger::ErrorTags& tags) {
    if (!kiv::messenger::KivMessenger::isInitialized()) return;
    if (auto reporter = kiv::messenger::KivMessenger::runtime().errorReporter()) reporter->report(error, tags);
  };
  return deps;
}

QCoro::Task<> openCallsJournal(QWidget* from) {
  co_await kiv::messenger::KivMessenger::openScreen(from, [] { return new CallsHistoryScreen(programCallsHistoryDeps()); });
}

}  // namespace quorvale
