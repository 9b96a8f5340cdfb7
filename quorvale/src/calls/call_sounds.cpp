#include "calls/call_sounds.h"

#include <QApplication>
#include <QFile>
#include <QString>
#include <stdexcept>

#include "media/media_module.h"

namespace quorvale {

namespace {

constexpr char kIncomingCallSound[] = "/usr/share/sounds/freedesktop/stereo/phone-incoming-call.oga";

// The tones' output before the first tone: the media module loads when a call first rings
// back, not for every call screen.
class ModuleRingbackOutput final : public RingbackAudioOutput {
 public:
  void setSource(const char* assetPath) override { real().setSource(assetPath); }
  void setLoopForever() override { real().setLoopForever(); }
  void setVolume(double volume) override { real().setVolume(volume); }
  void play() override { real().play(); }
  void stop() override {
    if (real_) real_->stop();
  }
  void release() override {
    if (real_) real_->release();
  }

 private:
  // Throws where the module cannot be loaded: the tones stay silent.
  RingbackAudioOutput& real() {
    if (!real_) {
      const MediaModule* media = mediaModule();
      if (!media) throw std::runtime_error("no audio playback service");
      real_ = media->makeRingbackOutput();
    }
    return *real_;
  }

  std::unique_ptr<RingbackAudioOutput> real_;
};

}  // namespace

CallAlertTick createCallAlertTick() {
  if (mediaModuleAvailable() && QFile::exists(QString::fromLatin1(kIncomingCallSound))) {
    // One player kept for the whole ringing, made on its first tick.
    auto alert = std::make_shared<FileSound>(QString::fromLatin1(kIncomingCallSound));
    return [alert] { alert->play(); };
  }
  return [] { QApplication::beep(); };
}

IncomingRingtone::IncomingRingtone(kiv::async::Scheduler& scheduler, CallAlertTick tick,
                                   kiv::async::Duration interval)
    : scheduler_(scheduler), tick_(std::move(tick)), interval_(interval) {}

void IncomingRingtone::start() {
  if (ringing_) return;
  ringing_ = true;
  arm();
  try {
    if (tick_) tick_();
  } catch (...) {
    // A sound that failed leaves the call ringing on screen.
  }
}

void IncomingRingtone::arm() {
  timer_ = scheduler_.callAfter(interval_, [this] {
    arm();
    try {
      if (tick_) tick_();
    } catch (...) {
    }
  });
}

void IncomingRingtone::stop() {
  ringing_ = false;
  timer_.cancel();
}

const char* toString(CallRingbackTone tone) {
  return tone == CallRingbackTone::connecting ? "CallRingbackTone.connecting"
                                               : "CallRingbackTone.ringing";
}

AssetRingbackPlayer::AssetRingbackPlayer(std::unique_ptr<RingbackAudioOutput> output)
    : output_(std::move(output)) {
  if (!output_ && mediaModuleAvailable()) output_ = std::make_unique<ModuleRingbackOutput>();
}

AssetRingbackPlayer::~AssetRingbackPlayer() { dispose(); }

const char* AssetRingbackPlayer::assetOf(CallRingbackTone tone) {
  return tone == CallRingbackTone::connecting
             ? "packages/kiv_messenger_calls/assets/audio/ringback_connecting.wav"
             : "packages/kiv_messenger_calls/assets/audio/ringback_ringing.wav";
}

void AssetRingbackPlayer::play(CallRingbackTone tone) {
  if (disposed_ || playing_ == tone) return;
  playing_ = tone;
  if (!output_) return;
  try {
    output_->setSource(assetOf(tone));
    output_->setLoopForever();
    output_->setVolume(0.6);
    output_->play();
  } catch (...) {
    // No audio back end: the call goes on in silence, the tone stays recorded.
  }
}

void AssetRingbackPlayer::stop() {
  if (disposed_ || !playing_) return;
  playing_.reset();
  if (!output_) return;
  try {
    output_->stop();
  } catch (...) {
  }
}

void AssetRingbackPlayer::dispose() {
  if (disposed_) return;
  disposed_ = true;
  playing_.reset();
  if (!output_) return;
  try {
    output_->release();
  } catch (...) {
  }
}

}  // namespace quorvale
