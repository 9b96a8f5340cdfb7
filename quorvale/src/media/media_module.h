#pragma once
// The program's sound and camera through the desktop's media stack (Qt Multimedia and its
// backends) live in a module of their own, loaded on the first recording, playback, sound or
// scan rather than with the program: a start plays nothing, and the stack is a large part of
// what the program would load before its first frame.
//
//   installMediaModule();                        // at start: loads nothing
//   if (const MediaModule* media = mediaModule()) media->makePlayer();   // loads on first ask
//
// Where the module is missing (or fails to load), voice notes, playback, the sounds and the
// scanner behave as in a program built without the media stack.
#include <memory>

#include <QString>

namespace kiv::messenger {
class AudioPlayer;
class AudioRecorder;
}  // namespace kiv::messenger

namespace quorvale {

class CameraFeed;
class RingbackAudioOutput;

// One sound file, played from its start on every play.
class SoundClip {
 public:
  virtual ~SoundClip() = default;
  // False when the backend cannot play the file; the caller falls back to a beep.
  virtual bool play() = 0;
};

struct MediaModule {
  std::unique_ptr<kiv::messenger::AudioRecorder> (*makeRecorder)();
  std::unique_ptr<kiv::messenger::AudioPlayer> (*makePlayer)();
  std::unique_ptr<SoundClip> (*makeSoundClip)(const QString& path);
  std::unique_ptr<RingbackAudioOutput> (*makeRingbackOutput)();
  std::unique_ptr<CameraFeed> (*makeCameraFeed)();
};

// Whether the module lies beside the program (or in the build tree); loads nothing.
bool mediaModuleAvailable();
// The module, loaded on the first ask; null when it cannot be loaded (the reason is logged
// once).
const MediaModule* mediaModule();

// Hands the module's recorder, player and camera to the libraries that use them, each made
// through the module on its first use. Nothing where the module is missing.
void installMediaModule();

// A sound file played through the module, which loads on the first play; a beep where the
// module is missing or the file does not play.
class FileSound {
 public:
  explicit FileSound(QString path);
  ~FileSound();
  void play();

 private:
  QString path_;
  std::unique_ptr<SoundClip> clip_;
  bool made_ = false;
};

}  // namespace quorvale

// Defined by the media module.
extern "C" const quorvale::MediaModule* quorvale_media_module();
