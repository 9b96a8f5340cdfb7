#pragma once
// The photo editor: brush, arrows, frames and captions over a picture, and a crop view; "Done"
// hands back the new bytes. The model holds every rule; the screen draws it and forwards input.
#include <functional>
#include <optional>

#include <QByteArray>
#include <QImage>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "photo_edit/avatar_crop.h"
#include "photo_edit/image_crop.h"
#include "photo_edit/photo_annotations.h"

class QLabel;
class QStackedLayout;

namespace kiv::messenger {

class KivIconButton;
class PhotoCanvas;

struct EditedPhoto {
  QByteArray bytes;
  QString mimeType;
};

enum class PhotoTool { brush, arrow, rect, text };
inline constexpr PhotoTool kPhotoTools[] = {PhotoTool::brush, PhotoTool::arrow, PhotoTool::rect, PhotoTool::text};
inline constexpr QRgb kPhotoPalette[] = {0xFFE53935, 0xFFFDD835, 0xFF43A047, 0xFF1E88E5, 0xFFFFFFFF, 0xFF000000};
QString photoToolName(PhotoTool tool);

struct PhotoEditServices : ImageEditServices {
  // The caption question; nothing when cancelled.
  std::function<QCoro::Task<std::optional<QString>>()> askCaption;
  // The drag threshold in pixels; QStyleHints' when 0.
  int startDragDistance = 0;
  // flattenAnnotations() when empty.
  std::function<QCoro::Task<QByteArray>(std::vector<PhotoAnnotation>, QImage)> flatten;
};

class PhotoEditModel : public QObject {
  Q_OBJECT
 public:
  enum class Mode { draw, crop };
  // Whether the first picture opened: until it does the draw area waits; when it cannot (past
  // the editing budget, or not a picture) the screen says so and offers nothing to do.
  enum class Opening { decoding, open, tooLarge, unreadable };

  PhotoEditModel(QByteArray bytes, PhotoEditServices services, QObject* parent = nullptr);

  const QByteArray& bytes() const { return bytes_; }
  const QImage& picture() const { return picture_; }
  const PhotoAnnotationList& annotations() const { return annotations_; }
  // The committed annotations and the unfinished one, as the canvas shows them.
  PhotoAnnotationList shown() const { return shown_; }
  PhotoTool tool() const { return tool_; }
  QRgb color() const { return color_; }
  Mode mode() const { return mode_; }
  Opening opening() const { return opening_; }
  bool refused() const { return opening_ == Opening::tooLarge || opening_ == Opening::unreadable; }
  // A bake or a crop runs.
  bool busy() const { return busy_ || crop_->status() == CropStatus::cropping; }
  bool canUndo() const { return mode_ == Mode::draw && !annotations_->empty() && !busy(); }
  ImageCropController& cropController() { return *crop_; }

  void selectTool(PhotoTool tool);
  void selectColor(QRgb color);
  void undo();
  void toggleMode();
  void done();
  // The screen has gone: late results are dropped.
  void close();

  // Pointer input on a canvas of `box` (the same box for one gesture).
  void press(QPointF pos, QSizeF box);
  void move(QPointF pos, QSizeF box);
  void release(QPointF pos, QSizeF box);
  void cancelGesture();

 Q_SIGNALS:
  void changed();
  void finished(kiv::messenger::EditedPhoto photo);

 private:
  static QCoro::Task<> runDecode(QPointer<PhotoEditModel> self, QByteArray bytes, quint64 serial);
  static QCoro::Task<bool> runBake(QPointer<PhotoEditModel> self);
  static QCoro::Task<> runToggle(QPointer<PhotoEditModel> self);
  static QCoro::Task<> runDone(QPointer<PhotoEditModel> self);
  static QCoro::Task<> runCaption(QPointer<PhotoEditModel> self, QPointF anchor);
  void setBytes(QByteArray bytes);
  void dragStart(QPointF at);
  void dragUpdate(QPointF at);
  void dragEnd();
  void tap(QPointF at);
  void commit(PhotoAnnotation annotation);
  void dropUnfinished();
  void refreshShown();
  void onCropped(std::optional<QByteArray> cropped);
  void snack(const QString& text);

  QByteArray bytes_;
  QImage picture_;
  PhotoAnnotationList annotations_;
  PhotoAnnotationList shown_;
  std::optional<QList<QPointF>> stroke_;
  std::optional<QPointF> shapeStart_;
  std::optional<QPointF> shapeEnd_;
  PhotoTool tool_ = PhotoTool::brush;
  QRgb color_ = kPhotoPalette[0];
  Mode mode_ = Mode::draw;
  Opening opening_ = Opening::decoding;
  bool busy_ = false;
  bool shown_screen_ = true;
  bool closeAfterCrop_ = false;
  quint64 decodeSerial_ = 0;
  // The gesture in progress: where it was pressed and whether it became a drag.
  std::optional<QPointF> pressAt_;
  bool dragging_ = false;
  ImageCropController* crop_;
  PhotoEditServices services_;
};

class PhotoEditScreen : public QWidget {
  Q_OBJECT
 public:
  explicit PhotoEditScreen(QByteArray bytes, PhotoEditServices services = {}, QWidget* parent = nullptr);
  ~PhotoEditScreen() override;
  PhotoEditModel& model() { return *model_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  // The page takes the keyboard when it appears, so Escape and Ctrl+Z reach it.
  void showEvent(QShowEvent* event) override;

 private:
  void sync();
  PhotoEditModel* model_;
  PhotoCanvas* canvas_;
  QWidget* spinner_;
  QLabel* refusal_;
  QStackedLayout* body_;
  QWidget* drawPage_;
  ImageCropView* cropView_;
  KivIconButton* modeButton_;
  KivIconButton* undo_;
  QWidget* done_;
  QWidget* toolBar_;
  QList<KivIconButton*> tools_;
  QList<QWidget*> dots_;
  std::shared_ptr<const KivL10n> strings_;
};

// The caption question of the editor.
QCoro::Task<std::optional<QString>> askPhotoCaption(QWidget* context);
// Pushes the editor over the whole window; nothing when the user backs out.
QCoro::Task<std::optional<EditedPhoto>> showPhotoEditor(QWidget* context, QByteArray bytes);

}  // namespace kiv::messenger

Q_DECLARE_METATYPE(kiv::messenger::EditedPhoto)
