#pragma once
// The audio row's player: the desktop's media player as the program installs it (its media
// module), a fake in tests. Apart from the row's model so the media module takes only this.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QString>

namespace kiv::messenger {

class AudioPlayer {
 public:
  struct Listener {
    std::function<void(std::int64_t positionMs)> position;
    std::function<void(bool playing, bool completed)> state;
    std::function<void(std::optional<std::int64_t> durationMs)> duration;
  };
  virtual ~AudioPlayer() = default;
  virtual void setListener(Listener listener) = 0;
  // Throws when the file cannot be prepared.
  virtual void setSource(const QString& path) = 0;
  virtual void play() = 0;
  virtual void pause() = 0;
  virtual void seekToZero() = 0;
};

// Makes the player of one row; the default, and a factory that makes none, has no playback
// service and fails to prepare.
using AudioPlayerFactory = std::function<std::unique_ptr<AudioPlayer>()>;
void setAudioPlayerFactory(AudioPlayerFactory factory);
std::unique_ptr<AudioPlayer> makeAudioPlayer();

}  // namespace kiv::messenger
