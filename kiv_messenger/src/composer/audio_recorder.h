#pragma once
// Voice-note recording behind a small interface: the desktop's media stack in the program (its
// media module installs it), a scriptable fake in tests.
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>
#include <QString>

namespace kiv::messenger {

// AAC-LC in MPEG-4 audio, 128 kbit/s, 44.1 kHz, two channels.
struct VoiceRecordingFormat {
  static constexpr int kBitRate = 128'000;
  static constexpr int kSampleRate = 44'100;
  static constexpr int kChannels = 2;
  static constexpr const char* kMimeType = "audio/mp4";
};

class AudioRecorder {
 public:
  virtual ~AudioRecorder() = default;
  // Whether the microphone may be used.
  virtual QCoro::Task<bool> hasPermission() = 0;
  // Starts recording into the file in the voice-note format; throws when it cannot.
  virtual QCoro::Task<> start(QString path) = 0;
  // Stops; the file's path, or none.
  virtual QCoro::Task<std::optional<QString>> stop() = 0;
};

// Makes one recorder per recording; null where the platform has none.
using AudioRecorderFactory = std::function<std::unique_ptr<AudioRecorder>()>;
// The desktop's recorder as the program installs it, else a factory that makes none.
AudioRecorderFactory systemAudioRecorderFactory();
void setSystemAudioRecorderFactory(AudioRecorderFactory factory);

}  // namespace kiv::messenger
