// Without the desktop's media module there is no recorder: a start takes the failure path.
#include "composer/audio_recorder.h"

namespace kiv::messenger {

AudioRecorderFactory systemAudioRecorderFactory() {
  return [] { return std::unique_ptr<AudioRecorder>(); };
}

}  // namespace kiv::messenger
