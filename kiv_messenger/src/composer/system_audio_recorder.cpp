// The recorder the program installs; without one there is none, and a start takes the failure
// path.
#include "composer/audio_recorder.h"

namespace kiv::messenger {

namespace {

AudioRecorderFactory& installedRecorders() {
  static AudioRecorderFactory factory;
  return factory;
}

}  // namespace

void setSystemAudioRecorderFactory(AudioRecorderFactory factory) { installedRecorders() = std::move(factory); }

AudioRecorderFactory systemAudioRecorderFactory() {
  if (installedRecorders()) return installedRecorders();
  return [] { return std::unique_ptr<AudioRecorder>(); };
}

}  // namespace kiv::messenger
