// The desktop's audio player for the audio row: QMediaPlayer with an audio output, built into
// the program's media module.
#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>

#include "bubbles/audio_player.h"

namespace kiv::messenger {

namespace {

// The Qt signals of one lazily built player become the listener's three callbacks. Until setSource
// has built that player, play, pause and seekToZero do nothing.
class QtAudioPlayer final : public AudioPlayer {
 public:
  ~QtAudioPlayer() override {
    // The listener goes first: stopping can emit state and position changes at once, and these
    // must not reach an owner that is itself being torn down.
    listener_ = {};
    if (player_) player_->stop();
  }
  void setListener(Listener listener) override { listener_ = std::move(listener); }
  void setSource(const QString& path) override {
    ensurePlayer();
    if (!player_->isAvailable()) throw std::runtime_error("no audio playback service");
    player_->setSource(QUrl::fromLocalFile(path));
    if (player_->error() != QMediaPlayer::NoError) throw std::runtime_error(player_->errorString().toStdString());
  }
  void play() override {
    if (player_) player_->play();
  }
  void pause() override {
    if (player_) player_->pause();
  }
  void seekToZero() override {
    if (player_) player_->setPosition(0);
  }

 private:
  // The media stack is started on the first play, not for every row the feed shows.
  void ensurePlayer() {
    if (player_) return;
    player_ = std::make_unique<QMediaPlayer>();
    output_ = std::make_unique<QAudioOutput>();
    player_->setAudioOutput(output_.get());
    QMediaPlayer* p = player_.get();
    // The lambdas read listener_ when a signal arrives, so setListener works before or after the
    // player is built. An empty callback is skipped.
    QObject::connect(p, &QMediaPlayer::positionChanged, p, [this](qint64 ms) {
      if (listener_.position) listener_.position(ms);
    });
    QObject::connect(p, &QMediaPlayer::durationChanged, p, [this](qint64 ms) {
      // A length of zero or less counts as unknown: 0 is passed on as nullopt, 3500 as 3500 ms.
      if (listener_.duration) listener_.duration(ms > 0 ? std::optional<std::int64_t>(ms) : std::nullopt);
    });
    QObject::connect(p, &QMediaPlayer::playbackStateChanged, p, [this](QMediaPlayer::PlaybackState s) {
      if (listener_.state) listener_.state(s == QMediaPlayer::PlayingState, false);
    });
    QObject::connect(p, &QMediaPlayer::mediaStatusChanged, p, [this](QMediaPlayer::MediaStatus s) {
      // The second flag tells a finished track from a pause or stop, for which the handler above
      // passes false.
      if (s == QMediaPlayer::EndOfMedia && listener_.state) listener_.state(false, true);
    });
  }

  std::unique_ptr<QMediaPlayer> player_;
  std::unique_ptr<QAudioOutput> output_;
  Listener listener_;
};

}  // namespace

std::unique_ptr<AudioPlayer> makeQtAudioPlayer() { return std::make_unique<QtAudioPlayer>(); }

}  // namespace kiv::messenger
