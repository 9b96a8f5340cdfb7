/*
 * Connects the program to a media module loaded at run time. Installing only registers factories;
 * the first recorder, camera or sound calls mediaModule(), which fetches the module's table of
 * makers and keeps it. Players wait longer: their factory returns a wrapper that asks for the
 * module when it is given a source.
 */
#include "media/media_module.h"

#include <stdexcept>

#include <QApplication>

#include "bubbles/audio_player.h"
#include "composer/audio_recorder.h"
#include "meet/camera_feed.h"
#include "platform/program_module.h"

namespace quorvale {

namespace {

// An empty path, when neither macro is defined, makes mediaModuleAvailable() false.
QString mediaModulePath() {
#ifdef QV_MEDIA_MODULE_BUILT_AT
  return programModulePath(QStringLiteral(QV_MEDIA_MODULE_FILE), QStringLiteral(QV_MEDIA_MODULE_BUILT_AT));
#elif defined(QV_MEDIA_MODULE_FILE)
  return programModulePath(QStringLiteral(QV_MEDIA_MODULE_FILE));
#else
  return {};
#endif
}

const MediaModule* loadMediaModule() {
  using Entry = const MediaModule* (*)();
  // The lookup by name checks no types, so Entry must match the signature declared for
  // quorvale_media_module.
  auto entry = reinterpret_cast<Entry>(loadProgramModule(mediaModulePath(), "quorvale_media_module", "media module"));
  return entry ? entry() : nullptr;
}

// The row's player before its first play: the module loads when a file is to be prepared,
// not for every audio row the feed shows.
class ModulePlayer final : public kiv::messenger::AudioPlayer {
 public:
  void setListener(Listener listener) override {
    if (real_) {
      real_->setListener(std::move(listener));
    } else {
      // Kept until the real player exists, then moved into it by setSource().
      listener_ = std::move(listener);
    }
  }
  void setSource(const QString& path) override {
    if (!real_) {
      const MediaModule* media = mediaModule();
      if (!media) throw std::runtime_error("no audio playback service");
      real_ = media->makePlayer();
      // Handed over before the source is set, so the listener misses nothing reported during
      // loading.
      real_->setListener(std::move(listener_));
    }
    real_->setSource(path);
  }
  void play() override {
    if (real_) real_->play();
  }
  void pause() override {
    if (real_) real_->pause();
  }
  void seekToZero() override {
    if (real_) real_->seekToZero();
  }

 private:
  Listener listener_;
  std::unique_ptr<kiv::messenger::AudioPlayer> real_;
};

}  // namespace

bool mediaModuleAvailable() { return !mediaModulePath().isEmpty(); }

const MediaModule* mediaModule() {
  // Initialised once, even with concurrent first callers. A failed load is kept as null and not
  // tried again.
  static const MediaModule* const loaded = loadMediaModule();
  return loaded;
}

void installMediaModule() {
  if (!mediaModuleAvailable()) return;
  kiv::messenger::setAudioPlayerFactory(
      [] { return std::unique_ptr<kiv::messenger::AudioPlayer>(std::make_unique<ModulePlayer>()); });
  kiv::messenger::setSystemAudioRecorderFactory([]() -> std::unique_ptr<kiv::messenger::AudioRecorder> {
    const MediaModule* media = mediaModule();
    return media ? media->makeRecorder() : nullptr;
  });
  setCameraFeedFactory([]() -> std::unique_ptr<CameraFeed> {
    const MediaModule* media = mediaModule();
    return media ? media->makeCameraFeed() : nullptr;
  });
}

FileSound::FileSound(QString path) : path_(std::move(path)) {}

FileSound::~FileSound() = default;

void FileSound::play() {
  // Made on the first sound: that loads the media stack and opens the file, which nothing
  // before it need wait for.
  if (!made_) {
    // Set before the attempt, so a failed one is not repeated: clip_ stays null and later plays
    // beep.
    made_ = true;
    if (const MediaModule* media = mediaModule()) clip_ = media->makeSoundClip(path_);
  }
  if (!clip_ || !clip_->play()) QApplication::beep();
}

}  // namespace quorvale
