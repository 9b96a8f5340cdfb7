// The media module's entry and the program's own uses of Qt Multimedia: the sound files, the
// looping ringback tones and the scanner's camera. The voice-note recorder and the audio row's
// player come from the libraries that define their interfaces.
#include <QAudioOutput>
#include <QCamera>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QSoundEffect>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>

#include "bubbles/audio_player.h"
#include "calls/call_sounds.h"
#include "composer/audio_recorder.h"
#include "media/media_module.h"
#include "meet/camera_feed.h"

namespace kiv::messenger {
// Declared by hand, so a changed name or parameter list in the defining file shows up only at link
// time.
std::unique_ptr<AudioRecorder> makeQtAudioRecorder();  // composer/qt_audio_recorder.cpp
std::unique_ptr<AudioPlayer> makeQtAudioPlayer();      // bubbles/qt_audio_player.cpp
}  // namespace kiv::messenger

namespace quorvale {

namespace {

// Keeps one player with the file set for the clip's whole life; later plays only rewind it.
class MediaPlayerClip final : public SoundClip {
 public:
  explicit MediaPlayerClip(const QString& path) {
    player_.setAudioOutput(&output_);
    player_.setSource(QUrl::fromLocalFile(path));
  }
  // play() returns at once; the sound runs on Qt's audio thread.
  bool play() override {
    // Looks at the error known so far. True means that playback was requested, not that it has
    // finished.
    if (player_.error() != QMediaPlayer::NoError) return false;
    // A play during a running sound starts it again from the beginning.
    player_.setPosition(0);
    player_.play();
    return true;
  }

 private:
  // Declared before the player and so destroyed after it, since the player holds a plain pointer
  // to this output.
  QAudioOutput output_;
  QMediaPlayer player_;
};

class SoundEffectOutput final : public RingbackAudioOutput {
 public:
  void setSource(const char* assetPath) override {
    // Expects a resource path without scheme or leading slash: "a/b.wav" becomes "qrc:/a/b.wav".
    effect_.setSource(QUrl(QStringLiteral("qrc:/") + QString::fromLatin1(assetPath)));
  }
  void setLoopForever() override { effect_.setLoopCount(QSoundEffect::Infinite); }
  void setVolume(double volume) override { effect_.setVolume(static_cast<float>(volume)); }
  void play() override { effect_.play(); }
  void stop() override { effect_.stop(); }
  // An empty URL drops the sound but keeps the effect object, which can be given another source.
  void release() override { effect_.setSource(QUrl()); }

 private:
  QSoundEffect effect_;
};

// Feeds one camera at a time through the capture session into the sink, whose frames go to the
// listener as images. active_ records what start() and stop() asked for, not what the device
// reports. If no camera was found at construction, camera_ stays null and starting, stopping,
// switching and the torch do nothing.
class QtCameraFeed final : public CameraFeed {
 public:
  QtCameraFeed() {
    session_.setVideoSink(&sink_);
    QObject::connect(&sink_, &QVideoSink::videoFrameChanged, &sink_, [this](const QVideoFrame& frame) {
      // A frame still delivered after stop() is dropped here, and the tests come before toImage()
      // because converting a frame is costly.
      if (!active_ || !frame.isValid() || !listener_.frame) return;
      const QImage image = frame.toImage();
      if (!image.isNull()) listener_.frame(image);
    });
    QObject::connect(&devices_, &QMediaDevices::videoInputsChanged, &devices_, [this] { changed(); });
    const auto inputs = QMediaDevices::videoInputs();
    if (inputs.isEmpty()) {
      // No listener can be set yet, so the error is only stored for error() to return.
      error_ = QrCameraError::noCamera;
      return;
    }
    use(QMediaDevices::defaultVideoInput());
  }
  ~QtCameraFeed() override {
    // Cleared first, so that stopping the camera cannot call back into the listener's owner during
    // destruction.
    listener_ = {};
    if (camera_) camera_->stop();
  }

  void setListener(Listener listener) override { listener_ = std::move(listener); }
  void start() override {
    if (!camera_ || active_) return;
    // Set before the camera starts, or a frame arriving at once would be dropped by the sink's
    // handler.
    active_ = true;
    camera_->start();
    changed();
  }
  void stop() override {
    if (!camera_ || !active_) return;
    active_ = false;
    camera_->stop();
    changed();
  }
  bool isActive() const override { return active_; }
  bool torchSupported() const override { return camera_ && camera_->isTorchModeSupported(QCamera::TorchOn); }
  bool torchOn() const override { return camera_ && camera_->torchMode() == QCamera::TorchOn; }
  void setTorch(bool on) override {
    if (!torchSupported()) return;
    camera_->setTorchMode(on ? QCamera::TorchOn : QCamera::TorchOff);
    changed();
  }
  int cameraCount() const override { return static_cast<int>(QMediaDevices::videoInputs().size()); }
  void switchCamera() override {
    const auto inputs = QMediaDevices::videoInputs();
    if (inputs.size() < 2 || !camera_) return;
    const auto current = camera_->cameraDevice();
    // A camera that has been unplugged gives -1, and (-1 + 1) picks the first input. With three
    // inputs, index 2 wraps round to 0.
    qsizetype at = inputs.indexOf(current);
    const auto next = inputs.at((at + 1) % inputs.size());
    const bool wasActive = active_;
    use(next);
    // use() leaves the new camera stopped, so it is started only if the feed was running; active_
    // keeps its value throughout.
    if (wasActive) camera_->start();
    changed();
  }
  std::optional<QrCameraError> error() const override { return error_; }

 private:
  void changed() {
    if (listener_.changed) listener_.changed();
  }
  void use(const QCameraDevice& device) {
    if (camera_) camera_->stop();
    // Replacing the pointer destroys the previous camera and, with it, the error handler connected
    // to it. The old error is then cleared, as it concerned the other device.
    camera_ = std::make_unique<QCamera>(device);
    error_.reset();
    QObject::connect(camera_.get(), &QCamera::errorOccurred, camera_.get(),
                     [this](QCamera::Error error, const QString&) {
                       if (error == QCamera::NoError) return;
                       error_ = QrCameraError::cameraFailed;
                       changed();
                     });
    session_.setCamera(camera_.get());
  }

  Listener listener_;
  QMediaDevices devices_;
  QMediaCaptureSession session_;
  QVideoSink sink_;
  // Declared after the session and the sink, so it is destroyed before them.
  std::unique_ptr<QCamera> camera_;
  bool active_ = false;
  std::optional<QrCameraError> error_;
};

std::unique_ptr<SoundClip> makeSoundClip(const QString& path) { return std::make_unique<MediaPlayerClip>(path); }
std::unique_ptr<RingbackAudioOutput> makeRingbackOutput() { return std::make_unique<SoundEffectOutput>(); }
std::unique_ptr<CameraFeed> makeCameraFeed() { return std::make_unique<QtCameraFeed>(); }

// The initialisers follow the field order of MediaModule. The table has static storage, so the
// pointer handed out stays valid while the module is loaded.
const MediaModule kMediaModule{kiv::messenger::makeQtAudioRecorder, kiv::messenger::makeQtAudioPlayer,
                               makeSoundClip, makeRingbackOutput, makeCameraFeed};

}  // namespace

}  // namespace quorvale

// C linkage keeps the name unmangled, so the loader finds it by its plain string. The caller does
// not own the returned table.
extern "C" Q_DECL_EXPORT const quorvale::MediaModule* quorvale_media_module() {
  return &quorvale::kMediaModule;
}
