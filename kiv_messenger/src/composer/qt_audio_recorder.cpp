// Recording through Qt Multimedia (its GStreamer backend on Linux), built into the program's
// media module. Permission means that an audio input exists: the desktop has no separate
// microphone permission.
#include <QAudioDevice>
#include <QAudioInput>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMediaFormat>
#include <QMediaRecorder>
#include <QUrl>
#include <stdexcept>

#include <qcoro/qcorosignal.h>
#include "composer/audio_recorder.h"

namespace kiv::messenger {

namespace {

// Connects one audio input and one recorder through a capture session. Both start and stop request
// a change and then wait for the recorder's state, since the change may come after the call
// returns.
class QtAudioRecorder final : public AudioRecorder {
 public:
  QtAudioRecorder() {
    session_.setAudioInput(&input_);
    session_.setRecorder(&recorder_);
  }

  QCoro::Task<bool> hasPermission() override { co_return !QMediaDevices::audioInputs().isEmpty(); }

  QCoro::Task<> start(QString path) override {
    // Read at every start, so a default microphone changed between recordings is picked up.
    input_.setDevice(QMediaDevices::defaultAudioInput());
    QMediaFormat format(QMediaFormat::MPEG4);
    format.setAudioCodec(QMediaFormat::AudioCodec::AAC);
    recorder_.setMediaFormat(format);
    recorder_.setAudioBitRate(VoiceRecordingFormat::kBitRate);
    recorder_.setAudioSampleRate(VoiceRecordingFormat::kSampleRate);
    recorder_.setAudioChannelCount(VoiceRecordingFormat::kChannels);
    // The bit rate set above applies to constant or average rate encoding; a quality-based mode
    // would ignore it.
    recorder_.setEncodingMode(QMediaRecorder::ConstantBitRateEncoding);
    recorder_.setOutputLocation(QUrl::fromLocalFile(path));
    recorder_.record();
    if (recorder_.error() != QMediaRecorder::NoError)
      throw std::runtime_error(recorder_.errorString().toStdString());
    // Waits only if recording has not begun yet: a signal already sent would not come again.
    if (recorder_.recorderState() != QMediaRecorder::RecordingState) {
      co_await qCoro(&recorder_, &QMediaRecorder::recorderStateChanged);
    }
    // The wait ends on any state change, so the new state is checked before the start counts as
    // successful.
    if (recorder_.recorderState() != QMediaRecorder::RecordingState) {
      throw std::runtime_error(recorder_.errorString().toStdString());
    }
  }

  QCoro::Task<std::optional<QString>> stop() override {
    // A recorder that has already stopped sends no further change, so both the request and the
    // wait are skipped.
    if (recorder_.recorderState() != QMediaRecorder::StoppedState) {
      recorder_.stop();
      if (recorder_.recorderState() != QMediaRecorder::StoppedState) {
        co_await qCoro(&recorder_, &QMediaRecorder::recorderStateChanged);
      }
    }
    // The location comes from the recorder, which may have written somewhere other than the
    // requested path.
    const QUrl where = recorder_.actualLocation();
    if (where.isEmpty()) co_return std::nullopt;
    co_return where.toLocalFile();
  }

 private:
  // Members are destroyed in reverse order, so the session goes first, while the input and
  // recorder it points to still exist.
  QAudioInput input_;
  QMediaRecorder recorder_;
  QMediaCaptureSession session_;
};

}  // namespace

std::unique_ptr<AudioRecorder> makeQtAudioRecorder() { return std::make_unique<QtAudioRecorder>(); }

}  // namespace kiv::messenger
