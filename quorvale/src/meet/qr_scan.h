#pragma once
// Reading another person's QR invite with the camera: frames come from a source (the camera,
// or a test's pictures), are decoded one at a time off the UI thread, and the first code that
// is one of our invites opens a direct chat with its owner in place of the scanner.
//
//   co_await openQrScanner(widget);   // pushes the scanner; the chat replaces it on success
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "contacts/people_links.h"
#include "l10n/quorvale_l10n.h"
#include "meet/camera_feed.h"
#include "meet/qr_code.h"
#include "errors/error_reporter.h"
#include "protocol/all.h"
#include "runtime/messenger_runtime.h"

class QLabel;

namespace kiv::messenger {
class KivIconButton;
}

namespace quorvale {

QString qrCameraErrorName(QrCameraError error);

// Where the scanner's pictures come from.
class QrFrameSource : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool isActive() const = 0;
  // Hidden when the camera has none.
  virtual bool torchSupported() const = 0;
  virtual bool torchOn() const = 0;
  virtual void setTorch(bool on) = 0;
  // Switching needs at least two cameras.
  virtual int cameraCount() const = 0;
  virtual void switchCamera() = 0;
  virtual std::optional<QrCameraError> error() const = 0;

 Q_SIGNALS:
  void frameReady(const QImage& frame);
  // The torch, the camera, the error or the activity changed.
  void stateChanged();
};

// The system's cameras through the installed camera feed (camera_feed.h); none without it.
std::unique_ptr<QrFrameSource> makeCameraFrameSource();

// Decodes frames on a thread of its own, one at a time; while one decodes only the newest
// frame waits. Results arrive on the owner's thread and never after the queue is gone.
class QrDecodeQueue : public QObject {
  Q_OBJECT
 public:
  using Decoder = std::function<std::vector<QrRead>(const QImage&)>;
  explicit QrDecodeQueue(Decoder decode = readQrCodes, QObject* parent = nullptr);
  ~QrDecodeQueue() override;
  void submit(QImage frame);
  // Frames waiting or decoding are dropped from here on (their results too).
  void clear();

 Q_SIGNALS:
  void decoded(const std::vector<quorvale::QrRead>& batch);

 private:
  void run(QImage frame, std::uint64_t generation);
  Decoder decode_;
  QThread thread_;
  QObject* worker_;
  std::mutex mutex_;
  bool busy_ = false;
  std::optional<QImage> waiting_;
  std::uint64_t generation_ = 0;
};

// The scanner's logic: which batch counts, and what a payload leads to.
class QrScanModel : public QObject {
  Q_OBJECT
 public:
  struct Deps {
    // The session's messenger user id; none without a session.
    std::function<std::optional<std::int64_t>()> ownId;
    std::function<QCoro::Task<std::optional<kiv::proto::TrustRedeemResult>>(std::string token)> redeem;
    std::function<QCoro::Task<std::int64_t>(std::int64_t userId)> createDirect;
    std::function<void(std::exception_ptr, const kiv::messenger::ErrorTags&)> reportError;
  };
  static Deps runtimeDeps();

  QrScanModel(Deps deps, QrFrameSource* source, std::shared_ptr<const QuorvaleL10n> strings,
              QObject* parent = nullptr);
  bool isHandling() const { return handling_; }
  const std::optional<QString>& status() const { return status_; }
  // One frame's codes.
  void onDetect(const std::vector<QrRead>& batch);
  // The screen is going: nothing more happens.
  void close();

 Q_SIGNALS:
  void changed();
  // The direct chat to show in place of the scanner.
  void openChat(std::int64_t roomId);
  void snack(const QString& text);

 private:
  static QCoro::Task<> handle(QPointer<QrScanModel> self, Deps deps, kiv::messenger::QrInvitePayload payload);
  void resume();

  Deps deps_;
  QPointer<QrFrameSource> source_;
  std::shared_ptr<const QuorvaleL10n> strings_;
  bool handling_ = false;
  bool closed_ = false;
  std::optional<QString> status_;
};

// Object names: "qrScanTitle", "qrScanTorch", "qrScanSwitchCamera", "qrScanPreview",
// "qrScanStatus", "qrScanError".
class QrScanScreen : public QWidget {
  Q_OBJECT
 public:
  QrScanScreen(QrScanModel::Deps deps, std::unique_ptr<QrFrameSource> source,
               std::shared_ptr<const QuorvaleL10n> strings, QrDecodeQueue::Decoder decode = readQrCodes,
               QWidget* parent = nullptr);
  ~QrScanScreen() override;
  QrScanModel& model() { return *model_; }
  QrFrameSource& source() { return *source_; }
  // The chat page in place of the scanner; by default pop, then push through the messenger.
  std::function<void(QWidget* screen, std::int64_t roomId)> replaceWithChat;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  std::unique_ptr<QrFrameSource> source_;
  std::shared_ptr<const QuorvaleL10n> strings_;
  QrDecodeQueue* queue_;
  QrScanModel* model_;
  QWidget* preview_;
  QLabel* status_;
  QLabel* error_;
  kiv::messenger::KivIconButton* torch_;
  kiv::messenger::KivIconButton* switch_;
};

QCoro::Task<> openQrScanner(QWidget* from);

}  // namespace quorvale
