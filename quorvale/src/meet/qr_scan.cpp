/*
 * Turns camera frames into an open direct chat. Each frame from the source goes to the preview
 * and, while no invite is being handled, to a queue that decodes on its own thread and delivers
 * batches back on the owner's thread. The model takes the first invite in a batch, stops the
 * source and starts a coroutine that redeems the token, if there is one, and creates the chat.
 * Success asks the screen to replace itself; a failure or the user's own code sets the status and
 * restarts the source. The coroutine may outlive the screen, so it checks the model before
 * touching it.
 */
#include "meet/qr_scan.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "async/detach.h"
#include "contacts/kiv_messenger_contacts.h"
#include "people/find_users.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/kiv_messenger.h"
#include "ui/icons.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/navigator.h"

namespace quorvale {

using kiv::messenger::Icon;
using kiv::messenger::KivIconButton;
using kiv::messenger::QrInvitePayload;

// The switch has no default, so the compiler can warn when an enumerator is added; a value outside
// the enum reads as cameraFailed.
QString qrCameraErrorName(QrCameraError error) {
  switch (error) {
    case QrCameraError::noCamera:
      return QStringLiteral("noCamera");
    case QrCameraError::accessDenied:
      return QStringLiteral("accessDenied");
    case QrCameraError::cameraFailed:
      return QStringLiteral("cameraFailed");
  }
  return QStringLiteral("cameraFailed");
}

// ---- QrDecodeQueue

QrDecodeQueue::QrDecodeQueue(Decoder decode, QObject* parent)
    : QObject(parent), decode_(std::move(decode)), worker_(new QObject) {
  thread_.setObjectName(QStringLiteral("qr-decode"));
  // The worker has no parent, which moveToThread() requires. It only gives queued calls an address
  // on the decoding thread, while the queue itself stays on its owner's thread.
  worker_->moveToThread(&thread_);
  connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
  thread_.start();
}

QrDecodeQueue::~QrDecodeQueue() {
  // Clearing first leaves the running decode no follow-up frame. The wait is needed because run()
  // uses the members until it returns; results already posted to this object are discarded with
  // it.
  clear();
  thread_.quit();
  thread_.wait();
}

// With frames A, B and C submitted during A's decode, B waits, C replaces it and B is never
// decoded. busy_ stays set from the first submit until run() finds nothing waiting.
void QrDecodeQueue::submit(QImage frame) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (busy_) {
      waiting_ = std::move(frame);
      return;
    }
    busy_ = true;
    generation = generation_;
  }
  QMetaObject::invokeMethod(worker_, [this, frame = std::move(frame), generation] { run(frame, generation); },
                            Qt::QueuedConnection);
}

// A decode under way cannot be stopped, so raising the generation makes its result stale instead.
// busy_ is left alone: that run() is still active and will reset it.
void QrDecodeQueue::clear() {
  std::lock_guard lock(mutex_);
  waiting_.reset();
  ++generation_;
}

void QrDecodeQueue::run(QImage frame, std::uint64_t generation) {
  // On the decoding thread.
  auto batch = decode_(frame);
  QMetaObject::invokeMethod(
      this,
      [this, batch = std::move(batch), generation] {
        bool current = false;
        {
          std::lock_guard lock(mutex_);
          // Compared on delivery, not when the decode ends, so a clear() in between still counts:
          // a batch started under generation 4 is dropped once clear() has made it 5.
          current = generation == generation_;
        }
        if (current) Q_EMIT decoded(batch);
      },
      Qt::QueuedConnection);
  std::lock_guard lock(mutex_);
  if (waiting_) {
    QImage next = std::move(*waiting_);
    waiting_.reset();
    // Read under the same lock as the waiting frame: one submitted after a clear() belongs to the
    // new generation, even if the decode before it was of the old one. busy_ stays true on this
    // path.
    const auto nextGeneration = generation_;
    QMetaObject::invokeMethod(worker_, [this, next = std::move(next), nextGeneration] { run(next, nextGeneration); },
                              Qt::QueuedConnection);
  } else {
    busy_ = false;
  }
}

// ---- QrScanModel

namespace {

QCoro::Task<std::optional<kiv::proto::TrustRedeemResult>> runtimeRedeem(std::string token) {
  auto contacts = kiv::messenger::KivMessenger::runtime().boundContacts();
  auto redeeming = contacts->redeemTrustToken(std::move(token));
  auto result = co_await redeeming;
  co_return result;
}

QCoro::Task<std::int64_t> runtimeCreateDirect(std::int64_t userId) {
  auto rooms = kiv::messenger::KivMessenger::runtime().boundRooms();
  auto creating = rooms->createDirect(userId);
  const auto room = co_await creating;
  const std::int64_t id = room.id;
  co_return id;
}

}  // namespace

QrScanModel::Deps QrScanModel::runtimeDeps() {
  Deps d;
  // Without a runtime or session there is no id, and handle() then skips the own-code check.
  d.ownId = []() -> std::optional<std::int64_t> {
    if (!kiv::messenger::KivMessenger::isInitialized()) return std::nullopt;
    const auto session = kiv::messenger::KivMessenger::runtime().sessionOrNull();
    if (!session) return std::nullopt;
    return session->messengerUserId;
  };
  d.redeem = runtimeRedeem;
  d.createDirect = runtimeCreateDirect;
  d.reportError = [](std::exception_ptr error, const kiv::messenger::ErrorTags& tags) {
    if (kiv::messenger::KivMessenger::isInitialized()) kiv::messenger::KivMessenger::runtime().reportError(error, tags);
  };
  return d;
}

QrScanModel::QrScanModel(Deps deps, QrFrameSource* source, std::shared_ptr<const QuorvaleL10n> strings,
                         QObject* parent)
    : QObject(parent), deps_(std::move(deps)), source_(source), strings_(std::move(strings)) {}

// Codes without text or that are not invites are passed over, and the first invite wins; the rest
// of the batch is ignored. Batches arriving while one is handled or after close() do nothing.
void QrScanModel::onDetect(const std::vector<QrRead>& batch) {
  if (handling_ || closed_) return;
  for (const auto& code : batch) {
    if (!code.text) continue;
    auto payload = QrInvitePayload::tryDecode(*code.text);
    if (!payload) continue;
    // Set before stop() and changed(), because the screen's listener empties the decode queue only
    // when it sees handling on.
    handling_ = true;
    if (source_) source_->stop();
    Q_EMIT changed();
    // The coroutine gets its own copy of the dependencies and a guarded pointer, so a request can
    // finish after the model is gone.
    kiv::async::detach(handle(QPointer<QrScanModel>(this), deps_, std::move(*payload)));
    return;
  }
}

void QrScanModel::resume() {
  // Reset before the source starts, or the screen would not submit the first new frames.
  handling_ = false;
  if (source_ && !closed_) source_->start();
  Q_EMIT changed();
}

void QrScanModel::close() {
  closed_ = true;
  if (source_) source_->stop();
}

QCoro::Task<> QrScanModel::handle(QPointer<QrScanModel> self, Deps deps, QrInvitePayload payload) {
  const auto own = deps.ownId ? deps.ownId() : std::nullopt;
  if (own && *own == payload.messengerUserId) {
    if (!self || self->closed_) co_return;
    self->status_ = self->strings_->qrScanOwnCode();
    self->resume();
    co_return;
  }
  // The invite's own id is the fallback: it stands when there is no token or redeeming returns
  // nothing; otherwise the redeemed contact replaces it.
  std::int64_t contact = payload.messengerUserId;
  std::exception_ptr failure;
  try {
    if (payload.trustToken) {
      auto redeeming = deps.redeem(payload.trustToken->toStdString());
      const auto redeemed = co_await redeeming;
      if (redeemed) contact = redeemed->contactMessengerUserId;
    }
    auto creating = deps.createDirect(contact);
    const std::int64_t roomId = co_await creating;
    if (!self || self->closed_) co_return;
    // handling_ stays true on success, so no second code is accepted while the chat takes the
    // scanner's place.
    Q_EMIT self->openChat(roomId);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || self->closed_) co_return;
  QString text;
  try {
    // Rethrown only to sort by type: an unavailable peer gets the stale text and is not reported,
    // while anything else is shown with its cause and reported.
    std::rethrow_exception(failure);
  } catch (const kiv::proto::PeerUnavailableException&) {
    text = self->strings_->qrScanStale();
  } catch (...) {
    text = self->strings_->qrScanCreateFailed(kiv::messenger::failureText(failure));
    if (deps.reportError) deps.reportError(failure, {{"qr.action", "scanCreateDirect"}});
  }
  // Set before resume(), whose changed() makes the screen read the status again.
  self->status_ = text;
  Q_EMIT self->snack(text);
  self->resume();
}

// ---- QrScanScreen

namespace {

// The newest frame scaled to cover, under a 240 px square that marks where to hold the code.
class QrPreview final : public QWidget {
 public:
  explicit QrPreview(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("qrScanPreview"));
    // Holds because paintEvent() fills the whole widget with black first; Qt then need not clear
    // the background.
    setAttribute(Qt::WA_OpaquePaintEvent);
  }
  void setFrame(const QImage& frame) {
    frame_ = frame;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (!frame_.isNull()) {
      // Example: a 640x480 frame in a 300x600 widget scales by 1.25 to 800x600, and the target
      // starts at x = -250, cutting 250 pixels off each side.
      const QSizeF scaled = QSizeF(frame_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
      const QRectF target((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled.width(),
                          scaled.height());
      p.setRenderHint(QPainter::SmoothPixmapTransform);
      p.drawImage(target, frame_);
    }
    p.setRenderHint(QPainter::Antialiasing);
    // The square is only a guide for the user; the queue gets the whole frame, so a code outside
    // it can be read too.
    const QRectF square(width() / 2.0 - 120, height() / 2.0 - 120, 240, 240);
    QPainterPath shade;
    shade.addRect(QRectF(rect()));
    QPainterPath hole;
    hole.addRoundedRect(square, 16, 16);
    p.fillPath(shade.subtracted(hole), QColor(0, 0, 0, 90));
    p.setPen(QPen(Qt::white, 3));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(square, 16, 16);
  }

 private:
  QImage frame_;
};

}  // namespace

QrScanScreen::QrScanScreen(QrScanModel::Deps deps, std::unique_ptr<QrFrameSource> source,
                           std::shared_ptr<const QuorvaleL10n> strings, QrDecodeQueue::Decoder decode, QWidget* parent)
    : QWidget(parent), source_(std::move(source)), strings_(std::move(strings)) {
  setObjectName(QStringLiteral("qrScanScreen"));
  queue_ = new QrDecodeQueue(std::move(decode), this);
  // The model gets a plain pointer and the screen keeps ownership of the source.
  model_ = new QrScanModel(std::move(deps), source_.get(), strings_, this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* bar = new QWidget(this);
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(12, 8, 12, 8);
  barRow->setSpacing(8);
  auto* back = new kiv::messenger::KivBackButton(bar);
  barRow->addWidget(back);
  auto* title = new QLabel(strings_->qrScanTitle(), bar);
  title->setObjectName(QStringLiteral("qrScanTitle"));
  QFont titleFont = title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
  titleFont.setWeight(QFont::DemiBold);
  title->setFont(titleFont);
  barRow->addWidget(title, 1);
  torch_ = new KivIconButton(Icon::flashOff, 36, KivIconButton::Look::plain, bar);
  torch_->setObjectName(QStringLiteral("qrScanTorch"));
  torch_->setToolTip(strings_->qrScanTorch());
  barRow->addWidget(torch_);
  switch_ = new KivIconButton(Icon::cameraSwitch, 36, KivIconButton::Look::plain, bar);
  switch_->setObjectName(QStringLiteral("qrScanSwitchCamera"));
  switch_->setToolTip(strings_->qrScanSwitchCamera());
  barRow->addWidget(switch_);
  outer->addWidget(bar);

  auto* body = new QWidget(this);
  auto* stack = new QVBoxLayout(body);
  stack->setContentsMargins(0, 0, 0, 0);
  auto* preview = new QrPreview(body);
  preview_ = preview;
  stack->addWidget(preview_, 1);
  error_ = new QLabel(body);
  error_->setObjectName(QStringLiteral("qrScanError"));
  error_->setAlignment(Qt::AlignCenter);
  error_->setWordWrap(true);
  error_->setTextFormat(Qt::PlainText);
  error_->setStyleSheet(QStringLiteral("color: %1;").arg(kiv::messenger::errorColourOf(this).name(QColor::HexArgb)));
  stack->addWidget(error_, 1);
  outer->addWidget(body, 1);

  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("qrScanStatus"));
  status_->setAlignment(Qt::AlignCenter);
  status_->setWordWrap(true);
  status_->setTextFormat(Qt::PlainText);
  status_->setContentsMargins(16, 14, 16, 18);
  outer->addWidget(status_);

  kiv::messenger::installBackNavigation(this);
  connect(torch_, &QAbstractButton::clicked, this, [this] { source_->setTorch(!source_->torchOn()); });
  connect(switch_, &QAbstractButton::clicked, this, [this] { source_->switchCamera(); });
  connect(source_.get(), &QrFrameSource::frameReady, this, [this, preview](const QImage& frame) {
    preview->setFrame(frame);
    // The preview keeps drawing every frame that arrives, but decoding pauses while an invite is
    // handled.
    if (!model_->isHandling()) queue_->submit(frame);
  });
  connect(source_.get(), &QrFrameSource::stateChanged, this, &QrScanScreen::refresh);
  connect(queue_, &QrDecodeQueue::decoded, model_, &QrScanModel::onDetect);
  connect(model_, &QrScanModel::changed, this, [this] {
    // Drops the waiting frame and any result still on its way from before the invite was accepted.
    if (model_->isHandling()) queue_->clear();
    refresh();
  });
  connect(model_, &QrScanModel::snack, this, [this](const QString& text) {
    kiv::messenger::SnackBarHost::of(this).show(text);
  });
  replaceWithChat = [](QWidget* screen, std::int64_t roomId) {
    auto* nav = kiv::messenger::Navigator::nearest(screen);
    if (!nav) return;
    // Taken before pop(), since the scanner leaves the stack there and the chat needs an anchor
    // that remains.
    QWidget* anchor = nav->stack();
    nav->pop();
    kiv::async::detach(kiv::messenger::KivMessenger::openRoom(anchor, roomId));
  };
  connect(model_, &QrScanModel::openChat, this, [this](std::int64_t roomId) {
    if (replaceWithChat) replaceWithChat(this, roomId);
  });
  refresh();
}

QrScanScreen::~QrScanScreen() {
  // Done while source_ still exists: members are destroyed before the base class deletes the child
  // model and queue.
  model_->close();
  queue_->clear();
}

void QrScanScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The camera starts on show, not in the constructor. While an invite is handled it stays off, as
  // resume() restarts it on failure.
  if (!model_->isHandling() && !source_->isActive()) source_->start();
}

// Rebuilds everything from the source and the model, so either one's signal can call it in any
// order. Preview and error share the space, and exactly one is visible. The last status stays
// until another replaces it; before the first, the hint is shown.
void QrScanScreen::refresh() {
  const auto error = source_->error();
  preview_->setVisible(!error);
  error_->setVisible(error.has_value());
  if (error) error_->setText(strings_->qrScanCameraUnavailable(qrCameraErrorName(*error)));
  status_->setText(model_->status().value_or(strings_->qrScanHint()));
  torch_->setVisible(source_->torchSupported());
  torch_->setIcon(source_->torchOn() ? Icon::flashOn : Icon::flashOff);
  switch_->setEnabled(source_->cameraCount() >= 2);
}

QCoro::Task<> openQrScanner(QWidget* from) {
  auto strings = QuorvaleL10n::ofOrEnglish(from);
  // Named first: GCC 12 releases a lambda temporary's captures twice inside a co_await.
  auto open = kiv::messenger::KivMessenger::openScreen(from, [strings] {
    return new QrScanScreen(QrScanModel::runtimeDeps(), makeCameraFrameSource(), strings);
  });
  co_await open;
}

}  // namespace quorvale
