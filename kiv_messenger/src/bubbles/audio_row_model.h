#pragma once
// The audio row's state machine, apart from its view: idle → loading → prepared (playing ↔
// paused), or loading → error, from which the next tap downloads again. The player is an
// interface: the desktop's media player where there is one, a fake in tests.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include "bubbles/audio_player.h"
#include "messages/attachments/attachment_transport.h"
#include "protocol/attachment_ref.h"

namespace kiv::messenger {

class AudioRowModel : public QObject {
  Q_OBJECT
 public:
  AudioRowModel(proto::AttachmentRef attachment, FullDownloader download,
                std::unique_ptr<AudioPlayer> player, QObject* parent = nullptr);
  ~AudioRowModel() override;

  void tap();

  bool loading() const { return loading_; }
  bool prepared() const { return prepared_; }
  bool playing() const { return playing_; }
  bool hasError() const { return error_ != nullptr; }
  std::int64_t positionMs() const { return positionMs_; }
  std::optional<std::int64_t> totalMs() const { return totalMs_; }
  const QString& tempFile() const { return tempFile_; }
  // "00:12 / 01:23", or "… / --:--" without a known total.
  QString timeText() const;
  double progress() const;

 Q_SIGNALS:
  void changed();

 private:
  static QCoro::Task<> loadAndPlay(QPointer<AudioRowModel> self, FullDownloader download, std::string mxcUrl,
                                   QString mimeType);

  proto::AttachmentRef attachment_;
  FullDownloader download_;
  std::unique_ptr<AudioPlayer> player_;
  bool loading_ = false;
  bool prepared_ = false;
  bool playing_ = false;
  std::int64_t positionMs_ = 0;
  std::optional<std::int64_t> totalMs_;
  QString tempFile_;
  std::exception_ptr error_;
};

}  // namespace kiv::messenger
