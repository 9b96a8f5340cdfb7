#include "calls/call_sounds.h"

#include <QApplication>
#include <QFile>
#include <QString>
#include <QUrl>

#ifdef QV_HAVE_MULTIMEDIA
#include <QAudioOutput>
#include <QMediaPlayer>
#include <QSoundEffect>
#endif

namespace quorvale {

namespace {

#ifdef QV_HAVE_MULTIMEDIA
constexpr char kIncomingCallSound[] = "/usr/share/sounds/freedesktop/stereo/phone-incoming-call.oga";

// One player kept for the whole ringing: play() returns at once, the sound runs on Qt's
// audio thread.
class MediaAlert {
 public:
  MediaAlert() {
    player_.setAudioOutput(&output_);
    player_.setSource(QUrl::fromLocalFile(QString::fromLatin1(kIncomingCallSound)));
  }
  void play() {
    if (player_.error() != QMediaPlayer::NoError) {
      QApplication::beep();
      return;
    }
    player_.setPosition(0);
    player_.play();
  }

 private:
  QAudioOutput output_;
  QMediaPlayer player_;
};

class SoundEffectOutput final : public RingbackAudioOutput {
 public:
  void setSource(const char* assetPath) override {
    effect_.setSource(QUrl(QStringLiteral("qrc:/") + QString::fromLatin1(assetPath)));
  }
  void setLoopForever() override { effect_.setLoopCount(QSoundEffect::Infinite); }
  void setVolume(double volume) override { effect_.setVolume(static_cast<float>(volume)); }
  void play() override { effect_.play(); }
  void stop() override { effect_.stop(); }
  void release() override { effect_.setSource(QUrl()); }

 private:
  QSoundEffect effect_;
};
#endif

}  // namespace

CallAlertTick createCallAlertTick() {
#ifdef QV_HAVE_MULTIMEDIA
  if (QFile::exists(QString::fromLatin1(kIncomingCallSound))) {
    auto alert = std::make_shared<MediaAlert>();
    return [alert] { alert->play(); };
  }
#endif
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
#ifdef QV_HAVE_MULTIMEDIA
  if (!output_) output_ = std::make_unique<SoundEffectOutput>();
#endif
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
