/*
 * Plays one audio attachment for a row: the first tap downloads the bytes, writes them to a
 * temporary file and starts the player on it, and later taps switch between pause and play.
 * Position, playing state and duration come back through the listener the constructor installs,
 * and changed() tells observers to read them again. The factory is shared by the process and read
 * at each makeAudioPlayer call, so setting it affects only players made afterwards.
 */
#include "bubbles/audio_row_model.h"

#include <QDateTime>
#include <QFile>
#include <QPointer>

#include "bubbles/bubble_rules.h"
#include "bubbles/file_actions.h"

namespace kiv::messenger {

namespace {

// Stands in for a missing player so makeAudioPlayer never returns null; the throw from setSource
// ends in loadAndPlay's catch and becomes the row's error.
class UnavailablePlayer final : public AudioPlayer {
 public:
  void setListener(Listener) override {}
  void setSource(const QString&) override { throw std::runtime_error("no audio playback service"); }
  void play() override {}
  void pause() override {}
  void seekToZero() override {}
};

AudioPlayerFactory& factory() {
  static AudioPlayerFactory f;
  return f;
}

}  // namespace

void setAudioPlayerFactory(AudioPlayerFactory f) { factory() = std::move(f); }

std::unique_ptr<AudioPlayer> makeAudioPlayer() {
  if (factory()) {
    if (auto player = factory()()) return player;
  }
  return std::make_unique<UnavailablePlayer>();
}

AudioRowModel::AudioRowModel(proto::AttachmentRef attachment, FullDownloader download,
                             std::unique_ptr<AudioPlayer> player, QObject* parent)
    : QObject(parent), attachment_(std::move(attachment)), download_(std::move(download)), player_(std::move(player)) {
  // A duration of 0 or less counts as unknown, so timeText shows "--:--" until the player reports
  // one.
  if (attachment_.durationMs && *attachment_.durationMs > 0) totalMs_ = attachment_.durationMs;
  QPointer<AudioRowModel> self(this);
  AudioPlayer::Listener listener;
  listener.position = [self](std::int64_t ms) {
    if (!self) return;
    self->positionMs_ = ms;
    Q_EMIT self->changed();
  };
  listener.state = [self](bool playing, bool completed) {
    if (!self) return;
    // Rewound and paused but still prepared: the next tap plays from the start without another
    // download. The fields are set last, overriding whatever the player reports during the two
    // calls.
    if (completed) {
      self->player_->seekToZero();
      self->player_->pause();
      self->playing_ = false;
      self->positionMs_ = 0;
    } else {
      self->playing_ = playing;
    }
    Q_EMIT self->changed();
  };
  listener.duration = [self](std::optional<std::int64_t> ms) {
    if (!self || !ms) return;
    self->totalMs_ = ms;
    Q_EMIT self->changed();
  };
  player_->setListener(std::move(listener));
}

AudioRowModel::~AudioRowModel() {
  // Order matters: callbacks are detached first, then the player goes, and only then the file it
  // was reading.
  player_->setListener({});
  player_.reset();
  if (!tempFile_.isEmpty()) QFile::remove(tempFile_);
}

void AudioRowModel::tap() {
  if (loading_) return;
  if (error_) {
    error_ = nullptr;
    Q_EMIT changed();
  }
  if (!prepared_) {
    loadAndPlay(QPointer<AudioRowModel>(this), download_, attachment_.mxcUrl,
                QString::fromStdString(attachment_.mimeType));
  } else if (playing_) {
    player_->pause();
  } else {
    player_->play();
  }
}

// Static, with its arguments taken by value, because the row may be destroyed while a download is
// suspended; self is checked again after each wait.
QCoro::Task<> AudioRowModel::loadAndPlay(QPointer<AudioRowModel> self, FullDownloader download, std::string mxcUrl,
                                         QString mimeType) {
  self->loading_ = true;
  Q_EMIT self->changed();
  std::exception_ptr failure;
  try {
    auto record = co_await download(mxcUrl);
    if (!self) co_return;
    const QByteArray bytes(reinterpret_cast<const char*>(record.bytes.data()),
                           static_cast<qsizetype>(record.bytes.size()));
    // A private folder, not the shared temporary one: nobody else can plant a name there.
    const QString name = QStringLiteral("kiv_voice_%1%2")
                             .arg(QDateTime::currentMSecsSinceEpoch() * 1000)
                             .arg(extensionForMime(mimeType));
    const QString path = co_await writePrivateTempFileOffThread(name, bytes);
    if (!self) {
      QFile::remove(path);
      co_return;
    }
    // A file left by an attempt whose setSource threw is replaced here on the retry.
    if (!self->tempFile_.isEmpty() && self->tempFile_ != path) QFile::remove(self->tempFile_);
    self->tempFile_ = path;
    self->player_->setSource(path);
    self->prepared_ = true;
    self->player_->play();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) self->error_ = failure;
  self->loading_ = false;
  Q_EMIT self->changed();
}

QString AudioRowModel::timeText() const {
  return formatDuration(positionMs_) + QStringLiteral(" / ") +
         (totalMs_ ? formatDuration(*totalMs_) : QStringLiteral("--:--"));
}

double AudioRowModel::progress() const { return audioProgress(positionMs_, totalMs_); }

}  // namespace kiv::messenger
