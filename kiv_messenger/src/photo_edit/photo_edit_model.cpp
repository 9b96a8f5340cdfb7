/*
 * Runs a photo editing session: pointer gestures become annotations, the mode switches between
 * drawing and cropping, and the final bytes leave through finished(). A gesture goes from press()
 * through move() to release(), which end in a drag or a tap; completed drawings are committed to
 * annotations_, and refreshShown() derives from it the list on display. Drawings are burnt into
 * bytes_ before cropping or finishing, because their fractions refer to the uncropped picture.
 * Coroutines hold a weak pointer and check it again after waiting, and decodeSerial_ lets only the
 * newest decode land.
 */
#include <cmath>

#include <QGuiApplication>
#include <QStyleHints>

#include "async/detach.h"
#include "i18n/kiv_l10n.h"
#include "messages/attachments/mxc_image_provider.h"
#include "photo_edit/photo_edit_screen.h"
#include "utils/on_worker.h"

namespace kiv::messenger {

QString photoToolName(PhotoTool tool) {
  switch (tool) {
    case PhotoTool::brush: return QStringLiteral("brush");
    case PhotoTool::arrow: return QStringLiteral("arrow");
    case PhotoTool::rect: return QStringLiteral("rect");
    case PhotoTool::text: return QStringLiteral("text");
  }
  return {};
}

PhotoEditModel::PhotoEditModel(QByteArray bytes, PhotoEditServices services, QObject* parent)
    : QObject(parent), bytes_(std::move(bytes)),
      annotations_(std::make_shared<const std::vector<PhotoAnnotation>>()), shown_(annotations_),
      crop_(new ImageCropController(CropMode::free, this)), services_(std::move(services)) {
  // The handler can hold a bare this because the controller is a child of the model and is
  // destroyed with it.
  crop_->setResultHandler([this](std::optional<QByteArray> cropped) { onCropped(std::move(cropped)); });
  connect(crop_, &ImageCropController::statusChanged, this, &PhotoEditModel::changed);
  async::detach(runDecode(QPointer<PhotoEditModel>(this), bytes_, ++decodeSerial_));
}

// Clearing the flag makes decodes, captions, bakes and crops that are still under way drop their
// results when they arrive.
void PhotoEditModel::close() {
  shown_screen_ = false;
  picture_ = {};
}

void PhotoEditModel::snack(const QString& text) {
  if (services_.showSnack) services_.showSnack(text);
}

namespace {

struct Opened {
  QImage picture;
  PhotoEditModel::Opening outcome;
};

// Runs on the worker and returns a failure as a value, so the screen can tell a picture that is
// too large from one that cannot be read. Handlers are tried in order, so the specific one stands
// before the general one.
Opened openPicture(const QByteArray& bytes) {
  try {
    return {decodeFullImage(bytes), PhotoEditModel::Opening::open};
  } catch (const PictureTooLarge&) {
    return {{}, PhotoEditModel::Opening::tooLarge};
  } catch (const std::exception&) {
    return {{}, PhotoEditModel::Opening::unreadable};
  }
}

}  // namespace

// Static, with its own copy of the bytes, so it can outlast the model that started it.
QCoro::Task<> PhotoEditModel::runDecode(QPointer<PhotoEditModel> self, QByteArray bytes, quint64 serial) {
  auto work = onWorker([bytes] { return openPicture(bytes); });
  Opened opened = co_await work;
  // A late frame of older bytes is dropped.
  if (!self || !self->shown_screen_ || self->decodeSerial_ != serial) co_return;
  if (opened.picture.isNull()) {
    // A failure keeps what is shown; with nothing shown yet the screen says why.
    if (!self->picture_.isNull()) co_return;
    self->opening_ = opened.outcome;
  } else {
    self->opening_ = Opening::open;
    self->picture_ = std::move(opened.picture);
  }
  Q_EMIT self->changed();
}

// The previous picture stays on show until the new bytes are decoded. Raising the serial makes any
// decode already running stale.
void PhotoEditModel::setBytes(QByteArray bytes) {
  bytes_ = std::move(bytes);
  async::detach(runDecode(QPointer<PhotoEditModel>(this), bytes_, ++decodeSerial_));
}

// ---- tools

void PhotoEditModel::selectTool(PhotoTool tool) {
  // An unfinished shape has no kind of its own and takes it from the current tool, so it is
  // dropped here rather than turning from a rectangle into an arrow.
  tool_ = tool;
  dropUnfinished();
  Q_EMIT changed();
}

void PhotoEditModel::selectColor(QRgb color) {
  // An unfinished stroke or shape is kept and takes the new colour at its next refresh or when it
  // is committed.
  color_ = color;
  Q_EMIT changed();
}

// Emits nothing; callers emit changed() once their own state is complete.
void PhotoEditModel::dropUnfinished() {
  stroke_.reset();
  shapeStart_.reset();
  shapeEnd_.reset();
  pressAt_.reset();
  dragging_ = false;
  refreshShown();
}

void PhotoEditModel::undo() {
  if (!canUndo()) return;
  // Lists are replaced, not edited, because the painter may still hold the old one and recognises
  // a change by a new pointer.
  auto next = std::make_shared<std::vector<PhotoAnnotation>>(*annotations_);
  next->pop_back();
  annotations_ = std::move(next);
  refreshShown();
  Q_EMIT changed();
}

// Does not update shown_. The caller clears the unfinished stroke or shape first and then calls
// refreshShown(), otherwise the same drawing would be listed twice.
void PhotoEditModel::commit(PhotoAnnotation annotation) {
  auto next = std::make_shared<std::vector<PhotoAnnotation>>(*annotations_);
  next->push_back(std::move(annotation));
  annotations_ = std::move(next);
}

void PhotoEditModel::refreshShown() {
  std::optional<PhotoAnnotation> unfinished;
  if (stroke_) {
    unfinished = BrushStroke{color_, *stroke_, kAnnotationStrokeFactor};
  } else if (shapeStart_ && shapeEnd_) {
    unfinished = ShapeAnnotation{color_, tool_ == PhotoTool::rect ? ShapeKind::rect : ShapeKind::arrow, *shapeStart_,
                                 *shapeEnd_, kAnnotationStrokeFactor};
  }
  if (!unfinished) {
    // Sharing the same pointer, rather than an equal copy, lets the painter see that nothing
    // changed.
    shown_ = annotations_;
    return;
  }
  // The unfinished drawing goes last and so lies over the rest; annotations_ itself stays
  // untouched, so dropping the gesture needs no undo.
  auto all = std::make_shared<std::vector<PhotoAnnotation>>(*annotations_);
  all->push_back(std::move(*unfinished));
  shown_ = std::move(all);
}

// ---- gestures

void PhotoEditModel::press(QPointF pos, QSizeF) {
  if (mode_ != Mode::draw) return;
  // Kept in box coordinates, without asking yet whether it lies on the picture; move() and
  // release() decide that.
  pressAt_ = pos;
  dragging_ = false;
}

void PhotoEditModel::move(QPointF pos, QSizeF box) {
  if (!pressAt_ || mode_ != Mode::draw || picture_.isNull()) return;
  if (!dragging_) {
    const int threshold =
        services_.startDragDistance > 0 ? services_.startDragDistance : QGuiApplication::styleHints()->startDragDistance();
    // Until the threshold is reached the gesture may still be a tap. With a threshold of 10, an
    // offset of (6, 3) sums to 9 and waits, while (6, 4) starts the drag.
    if ((pos - *pressAt_).manhattanLength() < threshold) return;
    // Set even when the press was outside the picture: such a drag starts no drawing, and its
    // release is not taken for a tap.
    dragging_ = true;
    // The drag starts where the button went down.
    if (auto at = toImageSpace(*pressAt_, box, picture_.size())) dragStart(*at);
  }
  // Positions outside the picture are skipped rather than clamped, so a stroke that leaves and
  // returns is joined by a straight line.
  if (auto at = toImageSpace(pos, box, picture_.size())) dragUpdate(*at);
}

void PhotoEditModel::release(QPointF pos, QSizeF box) {
  if (!pressAt_) return;
  const QPointF pressed = *pressAt_;
  const bool dragged = dragging_;
  // The gesture is cleared before the checks below, so it ends even when the mode has changed or
  // the picture is gone.
  pressAt_.reset();
  dragging_ = false;
  if (mode_ != Mode::draw || picture_.isNull()) return;
  if (dragged) {
    if (auto at = toImageSpace(pos, box, picture_.size())) dragUpdate(*at);
    dragEnd();
    return;
  }
  // A tap counts where the button went down, not where it came up.
  if (auto at = toImageSpace(pressed, box, picture_.size())) tap(*at);
}

void PhotoEditModel::cancelGesture() {
  dropUnfinished();
  Q_EMIT changed();
}

void PhotoEditModel::dragStart(QPointF at) {
  if (tool_ == PhotoTool::brush) {
    stroke_ = QList<QPointF>{at};
  } else if (tool_ == PhotoTool::arrow || tool_ == PhotoTool::rect) {
    shapeStart_ = at;
    // Both ends are set at once, since refreshShown() shows a shape only when it has both.
    shapeEnd_ = at;
  }
  refreshShown();
  Q_EMIT changed();
}

void PhotoEditModel::dragUpdate(QPointF at) {
  if (stroke_) {
    // A repeated position adds nothing to the line, so it also avoids copying the list and
    // repainting.
    if (stroke_->back() == at) return;
    stroke_->append(at);
  } else if (shapeStart_) {
    shapeEnd_ = at;
  } else {
    return;
  }
  refreshShown();
  Q_EMIT changed();
}

void PhotoEditModel::dragEnd() {
  if (stroke_) {
    commit(BrushStroke{color_, *stroke_, kAnnotationStrokeFactor});
    stroke_.reset();
  } else {
    const auto start = shapeStart_;
    const auto end = shapeEnd_;
    shapeStart_.reset();
    shapeEnd_.reset();
    if (start && end) {
      const QPointF d = *end - *start;
      // The length is measured in fractions of the picture, so on 1000×500 pixels the minimum is
      // 10 pixels across but 5 down. Anything shorter is discarded and disappears with the refresh
      // below.
      if (std::hypot(d.x(), d.y()) >= 0.01) {
        commit(ShapeAnnotation{color_, tool_ == PhotoTool::rect ? ShapeKind::rect : ShapeKind::arrow, *start, *end,
                               kAnnotationStrokeFactor});
      }
    }
  }
  refreshShown();
  Q_EMIT changed();
}

// The brush leaves a dot and the text tool asks for a caption at this point; arrow and rectangle
// need a drag and ignore a tap.
void PhotoEditModel::tap(QPointF at) {
  if (tool_ == PhotoTool::brush) {
    commit(BrushStroke{color_, {at}, kAnnotationStrokeFactor});
    refreshShown();
    Q_EMIT changed();
  } else if (tool_ == PhotoTool::text) {
    async::detach(runCaption(QPointer<PhotoEditModel>(this), at));
  }
}

QCoro::Task<> PhotoEditModel::runCaption(QPointer<PhotoEditModel> self, QPointF anchor) {
  if (!self->services_.askCaption) co_return;
  auto asking = self->services_.askCaption();
  std::optional<QString> answer = co_await asking;
  // The model may be gone or closed by the time the answer comes, and an absent answer means there
  // is no caption to add. The colour used below is the one selected now, not at the tap.
  if (!self || !self->shown_screen_ || !answer) co_return;
  const QString text = answer->trimmed();
  if (text.isEmpty()) co_return;
  self->commit(TextAnnotation{self->color_, text, anchor, kAnnotationTextFactor});
  self->refreshShown();
  Q_EMIT self->changed();
}

// ---- bake, modes, done

// True when there was nothing to bake or the bake landed while the screen is shown.
QCoro::Task<bool> PhotoEditModel::runBake(QPointer<PhotoEditModel> self) {
  if (self->annotations_->empty() || self->picture_.isNull()) co_return self->shown_screen_;
  self->busy_ = true;
  Q_EMIT self->changed();
  QByteArray png;
  try {
    // The service replaces the built-in flattening when one is set; either way the outcome is PNG
    // bytes or an exception.
    auto flattening = self->services_.flatten ? self->services_.flatten(*self->annotations_, self->picture_)
                                              : flattenAnnotations(*self->annotations_, self->picture_);
    auto awaited = co_await flattening;
    png = std::move(awaited);
  } catch (const std::exception&) {
    // The annotations are still in place after a failure, and false keeps the caller from changing
    // mode or finishing without them.
    if (self) {
      self->busy_ = false;
      Q_EMIT self->changed();
    }
    co_return false;
  }
  if (!self || !self->shown_screen_) co_return false;
  // Emptied only now that the PNG contains the drawings; left in the list, they would be painted
  // and baked a second time.
  self->annotations_ = std::make_shared<const std::vector<PhotoAnnotation>>();
  self->refreshShown();
  self->bytes_ = png;
  const quint64 serial = ++self->decodeSerial_;
  Q_EMIT self->changed();
  // Waiting for the decode lets the new frame replace picture_ before the caller goes on, since
  // runToggle() hands bytes_ and picture_ to the cropper as a pair.
  auto decoding = runDecode(self, std::move(png), serial);
  co_await decoding;
  if (!self || !self->shown_screen_) co_return false;
  self->busy_ = false;
  Q_EMIT self->changed();
  co_return true;
}

void PhotoEditModel::toggleMode() {
  if (busy() || !shown_screen_ || refused()) return;
  async::detach(runToggle(QPointer<PhotoEditModel>(this)));
}

QCoro::Task<> PhotoEditModel::runToggle(QPointer<PhotoEditModel> self) {
  if (self->mode_ == Mode::crop) {
    // Leaving the crop view applies the crop; its result returns to drawing.
    self->closeAfterCrop_ = false;
    // The mode does not change here: onCropped() returns to drawing once the result arrives,
    // whether the cut succeeded or not.
    self->crop_->crop();
    co_return;
  }
  auto baking = runBake(self);
  const bool baked = co_await baking;
  if (!baked || !self) co_return;
  // A gesture may have begun while the bake was running; left alone, it would reappear over the
  // cropped picture.
  self->dropUnfinished();
  self->mode_ = Mode::crop;
  // Passing the decoded frame along spares the controller a second decode of the same bytes.
  self->crop_->setImage(self->bytes_, self->picture_);
  Q_EMIT self->changed();
}

void PhotoEditModel::onCropped(std::optional<QByteArray> cropped) {
  if (!shown_screen_) return;
  // Read and cleared in one step, so a failed cut made for done() does not cause a later crop to
  // close the screen.
  const bool thenClose = std::exchange(closeAfterCrop_, false);
  mode_ = Mode::draw;
  if (!cropped) {
    snack((services_.strings ? services_.strings : KivL10n::forLanguage(UiLanguage::en))->imageCropFailed());
    Q_EMIT changed();
    return;
  }
  if (thenClose) {
    // The type is read before the bytes are moved out; afterwards there would be nothing left to
    // inspect.
    const QString mime = mimeOfImageBytes(*cropped);
    Q_EMIT finished(EditedPhoto{std::move(*cropped), mime});
    return;
  }
  setBytes(std::move(*cropped));
  Q_EMIT changed();
}

void PhotoEditModel::done() {
  if (busy() || !shown_screen_ || refused()) return;
  async::detach(runDone(QPointer<PhotoEditModel>(this)));
}

QCoro::Task<> PhotoEditModel::runDone(QPointer<PhotoEditModel> self) {
  if (self->mode_ == Mode::crop) {
    // Tells onCropped() to finish with the cut bytes instead of returning to drawing.
    self->closeAfterCrop_ = true;
    self->crop_->crop();
    co_return;
  }
  auto baking = runBake(self);
  const bool baked = co_await baking;
  if (!baked || !self) co_return;
  // With nothing drawn, bytes_ goes out as it is, without another encoding. The type is taken from
  // the content because a bake turns the picture into a PNG.
  Q_EMIT self->finished(EditedPhoto{self->bytes_, mimeOfImageBytes(self->bytes_)});
}

}  // namespace kiv::messenger
