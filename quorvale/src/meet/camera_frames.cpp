// The scanner's pictures from the system's cameras through Qt Multimedia.
#include <QCamera>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QVideoFrame>
#include <QVideoSink>

#include "meet/qr_scan.h"

namespace quorvale {

namespace {

class CameraFrameSource final : public QrFrameSource {
 public:
  CameraFrameSource() {
    session_.setVideoSink(&sink_);
    connect(&sink_, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
      if (!active_ || !frame.isValid()) return;
      const QImage image = frame.toImage();
      if (!image.isNull()) Q_EMIT frameReady(image);
    });
    connect(&devices_, &QMediaDevices::videoInputsChanged, this, [this] { Q_EMIT stateChanged(); });
    const auto inputs = QMediaDevices::videoInputs();
    if (inputs.isEmpty()) {
      error_ = QrCameraError::noCamera;
      return;
    }
    use(QMediaDevices::defaultVideoInput());
  }
  ~CameraFrameSource() override {
    if (camera_) camera_->stop();
  }

  void start() override {
    if (!camera_ || active_) return;
    active_ = true;
    camera_->start();
    Q_EMIT stateChanged();
  }
  void stop() override {
    if (!camera_ || !active_) return;
    active_ = false;
    camera_->stop();
    Q_EMIT stateChanged();
  }
  bool isActive() const override { return active_; }
  bool torchSupported() const override { return camera_ && camera_->isTorchModeSupported(QCamera::TorchOn); }
  bool torchOn() const override { return camera_ && camera_->torchMode() == QCamera::TorchOn; }
  void setTorch(bool on) override {
    if (!torchSupported()) return;
    camera_->setTorchMode(on ? QCamera::TorchOn : QCamera::TorchOff);
    Q_EMIT stateChanged();
  }
  int cameraCount() const override { return static_cast<int>(QMediaDevices::videoInputs().size()); }
  void switchCamera() override {
    const auto inputs = QMediaDevices::videoInputs();
    if (inputs.size() < 2 || !camera_) return;
    const auto current = camera_->cameraDevice();
    qsizetype at = inputs.indexOf(current);
    const auto next = inputs.at((at + 1) % inputs.size());
    const bool wasActive = active_;
    use(next);
    if (wasActive) camera_->start();
    Q_EMIT stateChanged();
  }
  std::optional<QrCameraError> error() const override { return error_; }

 private:
  void use(const QCameraDevice& device) {
    if (camera_) camera_->stop();
    camera_ = std::make_unique<QCamera>(device);
    error_.reset();
    connect(camera_.get(), &QCamera::errorOccurred, this, [this](QCamera::Error error, const QString&) {
      if (error == QCamera::NoError) return;
      error_ = QrCameraError::cameraFailed;
      Q_EMIT stateChanged();
    });
    session_.setCamera(camera_.get());
  }

  QMediaDevices devices_;
  QMediaCaptureSession session_;
  QVideoSink sink_;
  std::unique_ptr<QCamera> camera_;
  bool active_ = false;
  std::optional<QrCameraError> error_;
};

}  // namespace

std::unique_ptr<QrFrameSource> makeCameraFrameSource() { return std::make_unique<CameraFrameSource>(); }

}  // namespace quorvale
