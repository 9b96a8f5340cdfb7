/*
 * Lets someone turn a picture in quarter steps and cut a square from it, giving back the encoded
 * bytes with their MIME type. The screen owns a model, the model owns a crop controller in square
 * mode, and the crop view paints and drives that same controller. Turning and cutting both end
 * asynchronously, and the model's busy flag holds off a second request and greys both buttons
 * meanwhile. A successful cut travels from the controller's result handler through finished() to
 * the screen, which pops its page with the avatar; showAvatarCropper awaits that pop. Once close()
 * has been called, late results change nothing.
 */
#include "photo_edit/avatar_crop.h"

#include <stdexcept>

#include <QApplication>
#include <QBuffer>
#include <QTransform>
#include <QVBoxLayout>

#include "async/detach.h"
#include "i18n/kiv_l10n.h"
#include "photo_edit/editor_chrome.h"
#include "photo_edit/photo_annotations.h"
#include "ui/shared_components.h"
#include "messages/attachments/mxc_image_provider.h"
#include "utils/on_worker.h"
#include "widgets/navigator.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {

// Applied to the bytes that come back from the cut, not to the picked ones: a picked GIF is cut to
// PNG and so is reported as "image/png".
QString mimeOfImageBytes(const QByteArray& bytes) {
  const QByteArray format = imageFormatOf(bytes);
  if (format == "jpeg" || format == "jpg") return QStringLiteral("image/jpeg");
  if (format == "webp") return QStringLiteral("image/webp");
  if (format == "bmp") return QStringLiteral("image/bmp");
  if (format == "gif") return QStringLiteral("image/gif");
  return QStringLiteral("image/png");
}

namespace {

struct Turned {
  QByteArray png;
  QImage picture;  // the turned frame, so the control need not decode the PNG again
};

// Works on the first frame only, and swaps the sides: 300x200 becomes 200x300. Failures are
// thrown, which runRotate turns into "no change".
Turned turnClockwise(const QByteArray& bytes) {
  const QImage picture = decodeFirstFrame(bytes);
  if (picture.isNull()) throw std::runtime_error("the picture could not be decoded");
  QImage turned = picture.transformed(QTransform().rotate(90));
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  if (turned.isNull() || !turned.save(&buffer, "PNG")) throw std::runtime_error("the picture could not be encoded");
  return {std::move(out), std::move(turned)};
}

}  // namespace

QByteArray rotateClockwisePng(const QByteArray& bytes) {
  return turnClockwise(bytes).png;
}

// ---- AvatarCropModel

AvatarCropModel::AvatarCropModel(QByteArray bytes, ImageEditServices services, QObject* parent)
    : QObject(parent), bytes_(std::move(bytes)), services_(std::move(services)),
      controller_(new ImageCropController(CropMode::square, this)) {
  // Busy during a cut comes from the controller's status, so done() need not set it; rotate() sets
  // it by hand because the controller knows nothing of the turn.
  connect(controller_, &ImageCropController::statusChanged, this,
          [this] { setBusy(controller_->status() == CropStatus::cropping); });
  controller_->setResultHandler([this](std::optional<QByteArray> cropped) { onCropped(std::move(cropped)); });
  controller_->setImage(bytes_);
}

// Signals only a real change, and nothing after close(), so the buttons are not touched while the
// screen goes away.
void AvatarCropModel::setBusy(bool busy) {
  if (busy_ == busy || !shown_) return;
  busy_ = busy;
  Q_EMIT changed();
}

void AvatarCropModel::rotate() {
  if (busy_ || !shown_) return;
  setBusy(true);
  async::detach(runRotate(QPointer<AvatarCropModel>(this), bytes_));
}

// Static, with the model behind a QPointer and the bytes held by value: the model may be destroyed
// while the worker runs, and nothing of it is read before the check after the await.
QCoro::Task<> AvatarCropModel::runRotate(QPointer<AvatarCropModel> self, QByteArray bytes) {
  std::optional<Turned> turned;
  try {
    auto work = onWorker([bytes] { return turnClockwise(bytes); });
    auto awaited = co_await work;
    turned = std::move(awaited);
  } catch (const std::exception&) {
    turned.reset();
  }
  if (!self || !self->shown_) co_return;
  if (turned) {
    // The next turn starts from these bytes, so two presses give a half turn. They are PNG from
    // here on, so a JPEG that was turned is also cut to PNG, while an unturned one stays JPEG.
    self->bytes_ = turned->png;
    self->controller_->setImage(turned->png, turned->picture);
  }
  self->setBusy(false);
}

// Does nothing visible until the picture is decoded, since crop() ignores a controller without a
// picture.
void AvatarCropModel::done() {
  if (busy_ || !shown_) return;
  controller_->crop();
}

// An empty optional means the cut failed: the screen stays open with a message, and the user can
// try again.
void AvatarCropModel::onCropped(std::optional<QByteArray> cropped) {
  if (!shown_) return;
  if (!cropped) {
    setBusy(false);
    const auto strings = services_.strings ? services_.strings : KivL10n::forLanguage(UiLanguage::en);
    if (services_.showSnack) services_.showSnack(strings->imageCropFailed());
    return;
  }
  // Read before the bytes are moved out on the next line.
  const QString mime = mimeOfImageBytes(*cropped);
  Q_EMIT finished(CroppedAvatar{std::move(*cropped), mime});
}

// ---- AvatarCropScreen

AvatarCropScreen::AvatarCropScreen(QByteArray bytes, ImageEditServices services, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("avatarCropScreen"));
  QPointer<QWidget> self(this);
  // Fills only the hooks the caller left empty. This must come before the model is built, because
  // the model gets its own copy of the services.
  if (!services.showSnack) {
    services.showSnack = [self](QString text) {
      if (self) SnackBarHost::of(self).show(text);
    };
  }
  if (!services.strings) services.strings = KivL10n::maybeOf(parent);
  const auto strings = services.strings ? services.strings : KivL10n::forLanguage(UiLanguage::en);
  model_ = new AvatarCropModel(std::move(bytes), services, this);
  EditorChrome chrome = buildEditorChrome(this, strings->avatarCropTitle());
  auto* rotate = new KivIconButton(Icon::rotateRight, 40, KivIconButton::Look::plain);
  rotate->setObjectName(QStringLiteral("avatarCropRotate"));
  rotate->setIconColor(QColor(Qt::white));
  rotate->setToolTip(strings->avatarCropRotate());
  rotate->setAccessibleName(strings->avatarCropRotate());
  rotate_ = rotate;
  chrome.actions->addWidget(rotate);
  auto* done = editorTextButton(strings->avatarCropDone(), QStringLiteral("avatarCropDone"));
  done_ = done;
  chrome.actions->addWidget(done);
  auto* view = new ImageCropView(&model_->controller(), this);
  view_ = view;
  chrome.column->addWidget(view, 1);
  connect(rotate, &QAbstractButton::clicked, model_, &AvatarCropModel::rotate);
  connect(done, &QAbstractButton::clicked, model_, &AvatarCropModel::done);
  connect(model_, &AvatarCropModel::changed, this, &AvatarCropScreen::sync);
  connect(model_, &AvatarCropModel::finished, this, [this](const CroppedAvatar& avatar) {
    // Closed before the pop, so nothing still pending can report a second result.
    model_->close();
    closeEditorPage(this, QVariant::fromValue(avatar));
  });
  view->setFocus();
  sync();
}

AvatarCropScreen::~AvatarCropScreen() {
  // The model is a child and is deleted only later, in the base destructor, so it is still valid
  // here.
  model_->close();
}

void AvatarCropScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Focus already inside the page, say on a button, is left alone; no focused widget at all counts
  // as outside.
  if (!isAncestorOf(QApplication::focusWidget())) view_->setFocus(Qt::OtherFocusReason);
}

void AvatarCropScreen::sync() {
  rotate_->setEnabled(!model_->busy());
  done_->setEnabled(!model_->busy());
}

QCoro::Task<std::optional<CroppedAvatar>> showAvatarCropper(QWidget* context, QByteArray bytes) {
  auto pushing = pushEditorPage(
      context,
      [bytes](std::shared_ptr<const KivL10n> strings) -> QWidget* {
        // The page is built without a parent, so the strings found from the pushing widget are
        // handed in; the empty snack hook is filled by the screen itself.
        return new AvatarCropScreen(bytes, {.showSnack = {}, .strings = std::move(strings)});
      },
      QStringLiteral("avatarCrop"));
  std::optional<QVariant> result = co_await pushing;
  // Backing out may leave no value or one of another type; both mean "no avatar".
  if (!result || !result->canConvert<CroppedAvatar>()) co_return std::nullopt;
  co_return result->value<CroppedAvatar>();
}

}  // namespace kiv::messenger
