#pragma once
// The avatar cropper: the picked picture under a fixed square with a circular guide, turned by
// quarter turns, cut at its own resolution. Also the MIME type of edited or cropped bytes.
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "photo_edit/image_crop.h"

namespace kiv::messenger {

class KivL10n;

struct CroppedAvatar {
  QByteArray bytes;
  QString mimeType;
};

// By content: jpeg, png, webp, bmp and gif give their types, anything else "image/png".
QString mimeOfImageBytes(const QByteArray& bytes);
// The picture turned a quarter clockwise, as PNG; throws when it cannot be decoded or encoded.
QByteArray rotateClockwisePng(const QByteArray& bytes);

// The hooks a picture editor calls outward; empty ones are the window's.
struct ImageEditServices {
  std::function<void(QString text)> showSnack;
  std::shared_ptr<const KivL10n> strings;  // English when null
};

class AvatarCropModel : public QObject {
  Q_OBJECT
 public:
  AvatarCropModel(QByteArray bytes, ImageEditServices services, QObject* parent = nullptr);

  ImageCropController& controller() { return *controller_; }
  const QByteArray& bytes() const { return bytes_; }
  bool busy() const { return busy_; }
  void rotate();
  void done();
  // The screen has gone: late results are dropped.
  void close() { shown_ = false; }

 Q_SIGNALS:
  void changed();
  void finished(kiv::messenger::CroppedAvatar avatar);

 private:
  static QCoro::Task<> runRotate(QPointer<AvatarCropModel> self, QByteArray bytes);
  void setBusy(bool busy);
  void onCropped(std::optional<QByteArray> cropped);

  QByteArray bytes_;
  ImageEditServices services_;
  ImageCropController* controller_;
  bool busy_ = false;
  bool shown_ = true;
};

class AvatarCropScreen : public QWidget {
  Q_OBJECT
 public:
  explicit AvatarCropScreen(QByteArray bytes, ImageEditServices services = {}, QWidget* parent = nullptr);
  ~AvatarCropScreen() override;
  AvatarCropModel& model() { return *model_; }

 protected:
  // The crop view takes the keyboard when the page appears (arrows move, Escape leaves).
  void showEvent(QShowEvent* event) override;

 private:
  void sync();
  AvatarCropModel* model_;
  QWidget* view_;
  QWidget* rotate_;
  QWidget* done_;
};

// Pushes the cropper over the whole window; nothing when the user backs out.
QCoro::Task<std::optional<CroppedAvatar>> showAvatarCropper(QWidget* context, QByteArray bytes);

}  // namespace kiv::messenger

Q_DECLARE_METATYPE(kiv::messenger::CroppedAvatar)
