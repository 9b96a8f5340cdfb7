#pragma once
// The camera behind the scanner, apart from Qt's camera classes: the program's media module
// makes it (media/media_module.h), and the scanner's frame source wraps it.
#include <functional>
#include <memory>
#include <optional>

#include <QImage>

namespace quorvale {

// Why the camera can't be used; the name shows after "Camera unavailable: ".
enum class QrCameraError { noCamera, accessDenied, cameraFailed };

class CameraFeed {
 public:
  struct Listener {
    // A picture, while the feed is active.
    std::function<void(const QImage&)> frame;
    // The torch, the cameras, the error or the activity changed.
    std::function<void()> changed;
  };
  virtual ~CameraFeed() = default;
  virtual void setListener(Listener listener) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool isActive() const = 0;
  virtual bool torchSupported() const = 0;
  virtual bool torchOn() const = 0;
  virtual void setTorch(bool on) = 0;
  virtual int cameraCount() const = 0;
  virtual void switchCamera() = 0;
  virtual std::optional<QrCameraError> error() const = 0;
};

// Makes the system's camera feed; null where the program has none.
using CameraFeedFactory = std::function<std::unique_ptr<CameraFeed>()>;
void setCameraFeedFactory(CameraFeedFactory factory);

}  // namespace quorvale
