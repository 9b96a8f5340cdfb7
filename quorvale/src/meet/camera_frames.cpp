// The scanner's pictures from the system's cameras, through the feed the program installs.
#include "meet/camera_feed.h"
#include "meet/qr_scan.h"

namespace quorvale {

namespace {

CameraFeedFactory& feedFactory() {
  // Built on the first call, so a factory can be installed during static initialisation, whatever
  // the order of the source files.
  static CameraFeedFactory factory;
  return factory;
}

class CameraFrameSource final : public QrFrameSource {
 public:
  explicit CameraFrameSource(std::unique_ptr<CameraFeed> feed) : feed_(std::move(feed)) {
    // A null feed is a valid state: the methods below then do nothing or answer false, zero or
    // noCamera.
    if (!feed_) return;
    CameraFeed::Listener listener;
    listener.frame = [this](const QImage& frame) { Q_EMIT frameReady(frame); };
    listener.changed = [this] { Q_EMIT stateChanged(); };
    feed_->setListener(std::move(listener));
  }
  ~CameraFrameSource() override {
    // The listener's lambdas hold a bare this, so they are removed before the object goes.
    if (feed_) feed_->setListener({});
  }

  void start() override {
    if (feed_) feed_->start();
  }
  void stop() override {
    if (feed_) feed_->stop();
  }
  bool isActive() const override { return feed_ && feed_->isActive(); }
  bool torchSupported() const override { return feed_ && feed_->torchSupported(); }
  bool torchOn() const override { return feed_ && feed_->torchOn(); }
  void setTorch(bool on) override {
    if (feed_) feed_->setTorch(on);
  }
  int cameraCount() const override { return feed_ ? feed_->cameraCount() : 0; }
  void switchCamera() override {
    if (feed_) feed_->switchCamera();
  }
  // Without the media stack the system shows no camera.
  std::optional<QrCameraError> error() const override {
    return feed_ ? feed_->error() : std::optional<QrCameraError>(QrCameraError::noCamera);
  }

 private:
  std::unique_ptr<CameraFeed> feed_;
};

}  // namespace

// Replaces the earlier factory; sources already made keep the feed they own.
void setCameraFeedFactory(CameraFeedFactory factory) { feedFactory() = std::move(factory); }

std::unique_ptr<QrFrameSource> makeCameraFrameSource() {
  // The factory is tested first because calling an empty std::function throws. With none
  // installed, the source is still made, around a null feed.
  return std::make_unique<CameraFrameSource>(feedFactory() ? feedFactory()() : nullptr);
}

}  // namespace quorvale
