/*
 * Shows a short banner for a message in a room that is not open, and hands that room on when the
 * banner is tapped. An event passes the quick checks in handle; decide then looks up the room and
 * the preview setting asynchronously, builds the texts and calls show, which stores them and emits
 * changed. The overlay answers that signal by placing its card, whose taps and swipes return to
 * the model as open and hide. The model alone holds the current banner and its timer, and its
 * generation counter ties a running lookup to the subscription that started it.
 */
#include "ui/message_banner.h"

#include <cmath>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QTouchEvent>
#include <QVBoxLayout>

#include "async/detach.h"
#include "i18n/kiv_l10n.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/active_room.h"
#include "runtime/app_visibility.h"
#include "runtime/messenger_runtime.h"
#include "settings/kiv_messenger_settings.h"
#include "ui/shared_components.h"

namespace kiv::messenger {
namespace {

// None becomes an empty string, which decide treats as a missing name and replaces with the next
// choice.
QString text(const std::optional<std::string>& value) {
  return value ? QString::fromStdString(*value) : QString();
}

// A mention of the whole room counts even when the own id is unknown; a mention by id needs both
// that id and a list.
bool mentionsUser(const proto::MessengerMessage& m, std::optional<std::int64_t> self) {
  if (m.mentionedRoom) return true;
  if (!self || !m.mentionedMessengerUserIds) return false;
  for (std::int64_t id : *m.mentionedMessengerUserIds)
    if (id == *self) return true;
  return false;
}

// A failed listing and a room absent from it give the same answer, none. The caller then cannot
// see a mute, so the banner still appears, titled with the sender.
QCoro::Task<std::optional<proto::RoomSummary>> findRoom(std::int64_t roomId) {
  try {
    auto listing = MessengerRuntime::instance().rooms().recentList();
    KivMessengerRooms::RoomList rooms = co_await listing;
    if (rooms) {
      for (const proto::RoomSummary& r : *rooms)
        if (r.id == roomId) co_return r;
    }
  } catch (...) {
  }
  co_return std::nullopt;
}

// A setting that cannot be read counts as no, so a failure hides the message's text rather than
// showing it.
QCoro::Task<bool> readPreview() {
  try {
    auto reading = MessengerRuntime::instance().notificationSettings().get();
    proto::NotificationSettings s = co_await reading;
    co_return s.showMessagePreview;
  } catch (...) {
  }
  co_return false;
}

// The banner card: avatar, title over up to two lines of text, on a rounded surface.
class BannerCard : public QWidget {
 public:
  explicit BannerCard(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("kiv-message-banner"));
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_AcceptTouchEvents);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(10);
    avatar_ = new KivAvatarImage(QString(), QString(), 36, this);
    row->addWidget(avatar_, 0, Qt::AlignVCenter);
    column_ = new QVBoxLayout();
    QVBoxLayout* column = column_;
    column->setSpacing(2);
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("bannerTitle"));
    title_->setTextFormat(Qt::PlainText);
    QFont tf = title_->font();
    tf.setPixelSize(14);
    tf.setWeight(QFont::DemiBold);
    title_->setFont(tf);
    text_ = new QLabel(this);
    text_->setObjectName(QStringLiteral("bannerText"));
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    QFont xf = text_->font();
    xf.setPixelSize(13);
    text_->setFont(xf);
    column->addWidget(title_);
    column->addWidget(text_);
    row->addLayout(column, 1);
    // The text size may change while a banner shows: its lines are cut for the old fonts.
    title_->installEventFilter(this);
    text_->installEventFilter(this);
  }

  void setData(const BannerData& data, int width) {
    avatar_->setAvatar(data.avatarUrl.value_or(QString()), data.title);
    // What the row leaves for text: left margin 12, avatar 36, spacing 10, right margin 12, as set
    // in the constructor. A 460 px card leaves 390; change these numbers together with the
    // layout's.
    const int textWidth = width - 12 - 36 - 10 - 12;
    title_->setText(title_->fontMetrics().elidedText(data.title, Qt::ElideRight, textWidth));
    title_->setToolTip(plainToolTip(data.title));
    // Two lines at most, the second cut with an ellipsis.
    text_->setText(wrapWithEllipsis(data.text, text_->font(), textWidth, 2).join(u'\n'));
    // The layouts keep their heights per width until the posted relayout; measure anew now.
    column_->invalidate();
    layout()->invalidate();
  }

  std::function<void()> onTap;
  std::function<void()> onSwipeUp;
  std::function<void()> onFontChange;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Measured once both labels have taken their new fonts and dropped the sizes they kept.
    if (event->type() == QEvent::FontChange && (watched == title_ || watched == text_) && !remeasuring_) {
      // A new text size reaches both labels, each with its own event. The flag lets the first one
      // post a single remeasure and ignores the others until it has run. The call is queued with
      // the card as its context, so it is dropped if the card goes first.
      remeasuring_ = true;
      QMetaObject::invokeMethod(
          this,
          [this] {
            remeasuring_ = false;
            if (onFontChange) onFontChange();
          },
          Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset keeps the 1 px outline, which is centred on the path, inside the widget
    // instead of clipped at its edges.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    // Opaque, so the row underneath does not read through the text.
    QColor surface = palette().color(QPalette::Base);
    surface.setAlpha(255);
    p.fillPath(path, surface);
    p.setPen(QPen(palette().color(QPalette::Mid), 1));
    p.drawPath(path);
  }
  // A press only notes its height; release decides between a tap and a swipe.
  void mousePressEvent(QMouseEvent* e) override { pressY_ = e->position().y(); }
  void mouseReleaseEvent(QMouseEvent* e) override { release(e->position().y()); }
  bool event(QEvent* e) override {
    // Accepting the begin makes Qt deliver the rest of the touch here, and keeps it from also
    // sending the touch as mouse events, which would run release a second time.
    if (e->type() == QEvent::TouchBegin || e->type() == QEvent::TouchEnd) {
      auto* t = static_cast<QTouchEvent*>(e);
      if (!t->points().isEmpty()) {
        const double y = t->points().first().position().y();
        if (e->type() == QEvent::TouchBegin) {
          pressY_ = y;
        } else {
          release(y);
        }
      }
      e->accept();
      return true;
    }
    return QWidget::event(e);
  }

 private:
  // Tells a tap from a swipe by vertical travel alone. Pressed at 40 and released at 25, dy is -15
  // and the banner is swiped away; released at 50, dy is 10 and it is a tap; released at 60,
  // nothing happens. The press is cleared before a callback runs, so a release without a new press
  // does nothing.
  void release(double y) {
    if (!pressY_) return;
    const double dy = y - *pressY_;
    pressY_.reset();
    if (dy < -12) {
      if (onSwipeUp) onSwipeUp();
    } else if (std::abs(dy) <= 12 && rect().contains(0, static_cast<int>(y)) && onTap) {
      onTap();
    }
  }
  KivAvatarImage* avatar_;
  QVBoxLayout* column_;
  QLabel* title_;
  QLabel* text_;
  // Set from a press until its release, none otherwise.
  std::optional<double> pressY_;
  bool remeasuring_ = false;
};

}  // namespace

// --- the runtime's source --------------------------------------------------------------------

std::shared_ptr<MessageBannerSource> RuntimeMessageBannerSource::shared() {
  // Made on the first call and kept until the program ends; later callers share the same object.
  static const auto source = std::make_shared<RuntimeMessageBannerSource>();
  return source;
}

// What the bus throws is let through: resubscribe catches it and stays unsubscribed.
async::Subscription RuntimeMessageBannerSource::events(
    std::function<void(const proto::MessengerEvent&)> listener) {
  return MessengerRuntime::instance().eventBus().events().listen(std::move(listener));
}

async::Subscription RuntimeMessageBannerSource::sessionStates(
    std::function<void(MessengerSessionState)> listener) {
  return MessengerRuntime::instance().stateStream().listen(
      [listener](const MessengerSessionState& s) { listener(s); });
}

std::optional<std::int64_t> RuntimeMessageBannerSource::selfMessengerUserId() {
  auto session = MessengerRuntime::instance().sessionOrNull();
  if (!session) return std::nullopt;
  return session->messengerUserId;
}

QCoro::Task<std::optional<proto::RoomSummary>> RuntimeMessageBannerSource::room(std::int64_t roomId) {
  return findRoom(roomId);
}

QCoro::Task<bool> RuntimeMessageBannerSource::showPreview() {
  return readPreview();
}

bool RuntimeMessageBannerSource::isAppActive() {
  return AppVisibility::instance().isActive();
}

std::optional<std::int64_t> RuntimeMessageBannerSource::activeRoom() {
  return ActiveRoom::instance().current();
}

async::Subscription RuntimeMessageBannerSource::activeRoomChanges(
    std::function<void(std::optional<std::int64_t>)> listener) {
  return ActiveRoom::instance().observe(
      [listener = std::move(listener)](const std::optional<std::int64_t>& room) { listener(room); });
}

// --- the model -------------------------------------------------------------------------------

MessageBannerModel::MessageBannerModel(std::shared_ptr<MessageBannerSource> source,
                                       std::function<bool()> enabled, OnTap onTap,
                                       async::Scheduler* scheduler,
                                       std::chrono::milliseconds displayDuration, QObject* parent)
    : QObject(parent), source_(std::move(source)), enabled_(std::move(enabled)),
      onTap_(std::move(onTap)), scheduler_(scheduler ? scheduler : &async::Scheduler::real()),
      displayDuration_(displayDuration), strings_(KivL10n::forLanguage(UiLanguage::en)),
      hideTimer_(*scheduler_, [this] { hide(); }) {}

MessageBannerModel::~MessageBannerModel() = default;

// Null is ignored because decide dereferences the table without a check of its own.
void MessageBannerModel::setStrings(std::shared_ptr<const KivL10n> strings) {
  if (strings) strings_ = std::move(strings);
}

// The state listener is in place before the first subscription, so a session that begins later
// still gets its events through resubscribe. Called without a session, this simply leaves the
// model unsubscribed.
void MessageBannerModel::start() {
  states_ = source_->sessionStates([this](MessengerSessionState state) {
    // The last sign-out: nothing of that session stays on screen.
    if (state == MessengerSessionState::uninitialised) hide();
    // Runs for each reported state, sign-out included, which also invalidates the lookups still
    // under way.
    resubscribe();
  });
  // Opening the room a banner tells of answers it: the banner would only cover that room's page.
  openedRooms_ = source_->activeRoomChanges([this](std::optional<std::int64_t> room) {
    if (room && current_ && current_->roomId == *room) hide();
  });
  resubscribe();
}

void MessageBannerModel::resubscribe() {
  // Advanced first, so a decide begun under generation 3 finds 4 when it resumes and ends without
  // a banner.
  ++generation_;
  events_.cancel();
  // Cleared before the attempt, so a throw from the source leaves it false.
  subscribed_ = false;
  try {
    events_ = source_->events([this](const proto::MessengerEvent& e) { handle(e); });
    subscribed_ = true;
  } catch (...) {
    // No session yet: no banners, nothing to report.
  }
}

// Asked after each wait in decide. The generation rules out an earlier subscription; the other two
// checks rule out a current one that failed or has no signed-in user.
bool MessageBannerModel::stillCurrent(std::uint64_t generation) const {
  return generation == generation_ && subscribed_ && source_->selfMessengerUserId().has_value();
}

// The checks that need no waiting come first, so an event that fails one costs no lookup. Own
// messages, other event types and events that arrive while the application is inactive are dropped
// here, not kept for later.
void MessageBannerModel::handle(const proto::MessengerEvent& event) {
  if (enabled_ && !enabled_()) return;
  if (event.eventType != proto::MessengerEventType::messageCreated || !event.message) return;
  if (!source_->isAppActive()) return;
  const proto::MessengerMessage& m = *event.message;
  const std::optional<std::int64_t> self = source_->selfMessengerUserId();
  if (self && *self == m.senderMessengerUserId) return;
  // With no room open the optional is empty and equals no id, so the event goes on.
  if (source_->activeRoom() == m.roomId) return;
  async::detach(decide(this, generation_, m));
}

// Static, with its arguments by value: the model and the event may both be gone when a lookup
// returns. The coroutine owns a copy of the message and sees the model through a QPointer, which
// must be tested after each co_await before it is used.
QCoro::Task<> MessageBannerModel::decide(QPointer<MessageBannerModel> self, std::uint64_t generation,
                                         proto::MessengerMessage message) {
  // Held by the coroutine itself, so the source outlives the model for as long as a lookup runs.
  std::shared_ptr<MessageBannerSource> source = self->source_;
  auto looking = source->room(message.roomId);
  std::optional<proto::RoomSummary> room = co_await looking;
  // Only for the session that raised the event, and only while one exists.
  if (!self || !self->stillCurrent(generation)) co_return;
  // A muted room still raises a banner when the message mentions the user. A room without a
  // summary counts as not muted.
  if (room && room->muted && !mentionsUser(message, source->selfMessengerUserId())) co_return;
  auto reading = source->showPreview();
  const bool preview = co_await reading;
  if (!self || !self->stillCurrent(generation)) co_return;
  // The user may have opened the room while the lookups ran.
  if (source->activeRoom() == message.roomId) co_return;

  // Must come before the reference below is taken, since setStrings may release the table it would
  // point to. No co_await follows, so the table cannot change while the texts are built.
  if (self->stringsProvider_) self->setStrings(self->stringsProvider_());
  const KivL10n& strings = *self->strings_;
  const QString sender = text(message.senderDisplayName);
  // With previews off the body is the general notice. With previews on, a body of nothing but
  // spaces trims to empty and takes the attachment text instead.
  QString body = preview ? QString::fromStdString(message.body).trimmed() : strings.bannerNewMessage();
  if (body.isEmpty()) body = strings.bannerAttachment();
  // Outside a direct room the text names its sender, as in "Ann: Hello"; a room that was not found
  // is treated the same way.
  if (preview && !sender.isEmpty() && (!room || room->roomType != proto::RoomType::direct))
    body = sender + QStringLiteral(": ") + body;
  // The title is the first that is not empty of the room's name, the sender and the general
  // notice.
  QString title = room ? text(room->name) : QString();
  if (title.isEmpty()) title = sender;
  if (title.isEmpty()) title = strings.bannerNewMessage();
  BannerData data{.roomId = message.roomId,
                  .eventId = QString::fromStdString(message.matrixEventId),
                  .title = title,
                  .text = body,
                  .avatarUrl = room && room->avatarUrl
                                   ? std::optional<QString>(text(room->avatarUrl))
                                   : std::nullopt};
  self->show(std::move(data));
}

// Replaces the banner on show without hiding it first. With the default 4 s, a second banner at 3
// s keeps the overlay up until 7 s.
void MessageBannerModel::show(BannerData data) {
  current_ = std::move(data);
  hideTimer_.start(displayDuration_);  // restarted by every banner
  Q_EMIT changed();
}

// Reached from the timer, a swipe, a tap, a sign-out and the opening of the room. With nothing on
// show it emits no signal, so calling it twice is harmless.
void MessageBannerModel::hide() {
  hideTimer_.stop();
  if (!current_) return;
  current_.reset();
  Q_EMIT changed();
}

void MessageBannerModel::open() {
  if (!current_) return;
  // Copied because hide resets current_. Hiding comes first, so the banner is already gone when
  // the callback opens the room.
  const BannerData data = *current_;
  hide();
  if (onTap_) onTap_(data.roomId, data.eventId.isEmpty() ? std::nullopt : std::optional(data.eventId));
}

// --- the overlay -----------------------------------------------------------------------------

MessageBannerOverlay::MessageBannerOverlay(MessageBannerModel* model, QWidget* slot)
    : QWidget(slot), model_(model) {
  setObjectName(QStringLiteral("messageBannerOverlay"));
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_TranslucentBackground);
  auto* card = new BannerCard(this);
  card->onTap = [this] { model_->open(); };
  card->onSwipeUp = [this] { model_->hide(); };
  card->onFontChange = [this] {
    if (model_->current()) place(slideOffset_);
  };
  banner_ = card;
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(card);
  slot->installEventFilter(this);
  // The texts follow the language of the place the banner shows in.
  QPointer<QWidget> where(slot);
  // The model keeps this function and may outlive the slot, hence the guarded pointer; null then
  // leaves the last table in use.
  model_->setStringsProvider([where]() -> std::shared_ptr<const KivL10n> {
    return where ? KivL10n::maybeOf(where) : nullptr;
  });
  connect(model_, &MessageBannerModel::changed, this, &MessageBannerOverlay::refresh);
  // Stays hidden until the model next emits changed.
  hide();
}

// A resized slot needs the banner centred and wrapped anew, and a child added later would
// otherwise be stacked above it. The events are only watched and still reach the slot.
bool MessageBannerOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place(slideOffset_);
  if (watched == parentWidget() && event->type() == QEvent::ChildAdded && isVisible()) raise();
  return QWidget::eventFilter(watched, event);
}

// The order matters: the width decides how the texts wrap, and the wrapped texts decide the
// height. A slot 1000 px wide gives a 460 px banner at x = 270; one 400 px wide gives 384 px at x
// = 8.
void MessageBannerOverlay::place(int slideOffset) {
  slideOffset_ = slideOffset;
  QWidget* slot = parentWidget();
  const int width = std::min(kMaxWidth, slot->width() - 2 * kInset);
  // Cut and wrapped anew for this width and the labels' fonts as they are now.
  if (const auto& data = model_->current()) static_cast<BannerCard*>(banner_)->setData(*data, width);
  // The text wraps: the height follows the width.
  const int height = banner_->hasHeightForWidth() ? banner_->heightForWidth(width)
                                                  : banner_->sizeHint().height();
  // Only the banner's own rectangle: input anywhere else reaches the content.
  setGeometry((slot->width() - width) / 2, kInset + slideOffset, width, height);
}

void MessageBannerOverlay::refresh() {
  const auto& data = model_->current();
  if (!data) {
    // Forgotten on hiding, so the same message slides in again if it is shown again.
    shownIdentity_.clear();
    hide();
    return;
  }
  // The same message shown again while visible only has its content and place renewed, without a
  // second slide.
  const bool fresh = data->identity() != shownIdentity_;
  shownIdentity_ = data->identity();
  place(0);
  show();
  raise();
  if (fresh) {
    // The 220 ms slide from one banner height above; purely visual.
    const int height = this->height();
    // Only the position moves, ending where place(0) has just put the overlay. At a height of 60
    // it runs from y = -52 to y = 8, and the animation then deletes itself.
    auto* anim = new QPropertyAnimation(this, "pos", this);
    anim->setDuration(220);
    anim->setEasingCurve(QEasingCurve::OutCubic);
    anim->setStartValue(QPoint(x(), kInset - height));
    anim->setEndValue(QPoint(x(), kInset));
    anim->start(QAbstractAnimation::DeleteWhenStopped);
  }
}

}  // namespace kiv::messenger
