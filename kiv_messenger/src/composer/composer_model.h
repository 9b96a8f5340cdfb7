#pragma once
// The input bar of a conversation without a window: the text and selection, pending
// attachments, mentioned ids and the album under edit; every key, submit and mode decision;
// typing notices, the typeaheads, paste, drop and voice notes. It only calls its callbacks,
// never the server. A widget (ComposerWidget) mirrors the field and forwards keys.
//
//   ComposerModel model({.onSend = send, .enabled = true}, services);
//   model.setField(u"hi"_s, 2, 2);             // what the user typed
//   model.handleKey({.key = Qt::Key_Return, .down = true});
//   ...
//   model.dispose();
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include "async/scheduler.h"
#include "async/stream.h"
#include "composer/attachment_picking.h"
#include "composer/audio_recorder.h"
#include "errors/error_reporter.h"
#include "messages/attachments/attachment_transport.h"
#include "messages/chat_message.h"
#include "messages/picked_attachment.h"
#include "photo_edit/photo_edit_screen.h"
#include "protocol/attachment_ref.h"
#include "protocol/room_bot_commands.h"
#include "protocol/room_participant.h"
#include "protocol/sticker.h"
#include "protocol/sticker_pack_view.h"

namespace kiv::messenger {

class KivL10n;

struct ComposerAlbumImage {
  proto::AttachmentRef attachment;
  QString eventId;
  bool operator==(const ComposerAlbumImage& o) const {
    return eventId == o.eventId && attachment.mxcUrl == o.attachment.mxcUrl;
  }
};

struct ComposerAlbumEdit {
  QString albumId;
  QList<ComposerAlbumImage> images;
  QString caption;
  std::optional<QString> captionEventId;
};

using MentionIds = std::optional<QList<std::int64_t>>;
using ParticipantSource = std::shared_ptr<async::Broadcast<proto::RoomParticipant>>;

// What the owner gives; a missing callback switches its feature off.
struct ComposerParams {
  std::function<QCoro::Task<>(QString text, MentionIds mentions, std::optional<QString> albumId)>
      onSend;
  bool enabled = false;
  QString initialText;
  std::function<QCoro::Task<>(PickedAttachment file, std::optional<QString> albumId)>
      onSendAttachment;
  std::shared_ptr<AttachmentDropSink> dropSink;
  std::function<void(QList<PickedAttachment> files, QString caption, MentionIds mentions)>
      onSendAlbum;
  std::optional<ChatMessage> replyTo;
  std::function<void()> onCancelReply;
  QList<proto::RoomParticipant> participants;
  std::optional<std::int64_t> totalParticipants;
  QString replySenderName;
  std::optional<ChatMessage> editing;
  std::function<QCoro::Task<>(QString eventId, QString text, MentionIds mentions)> onEdit;
  std::function<void()> onCancelEdit;
  std::function<void()> onRequestEditLast;
  std::function<QCoro::Task<>(bool typing)> onTyping;
  std::optional<ComposerAlbumEdit> albumEdit;
  std::function<QCoro::Task<>(ComposerAlbumEditResult edit)> onEditAlbum;
  std::function<void()> onCancelAlbumEdit;
  ThumbnailDownloader downloadThumbnail;
  FullDownloader downloadFullSize;
  // The sticker tab: opaque to the model, handed to the insert picker. It shows only with the
  // loader, the send and both downloads; management only with its handler.
  std::function<QCoro::Task<std::vector<proto::StickerPackView>>()> loadStickerPacks;
  std::function<QCoro::Task<>(proto::Sticker sticker)> onSendSticker;
  std::function<void()> onManageStickers;
  ParticipantSource mentionRequests;
  std::optional<std::int64_t> roomId;
  QList<proto::RoomBotCommands> botCommands;
};

// The clipboard as the paste path reads it. Each read may throw: ClipboardUnsupported means
// the platform offers nothing, any other failure is told to the user.
class ComposerClipboard {
 public:
  struct Unsupported : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  virtual ~ComposerClipboard() = default;
  virtual QCoro::Task<QByteArray> imageBytes() = 0;
  virtual QCoro::Task<QStringList> filePaths() = 0;
  virtual QString plainText() = 0;
};

// The model's surroundings; every member has a working default except the clipboard.
struct ComposerServices {
  async::Scheduler* scheduler = nullptr;   // the real one when null
  std::shared_ptr<const KivL10n> strings;  // English when null
  // Shows a snack bar; texts are dropped when there is no host.
  std::function<void(QString text)> showSnack;
  // The "Long text" question; false when dismissed. Without it, the answer is no.
  std::function<QCoro::Task<bool>(int pieces)> confirmSplit;
  std::shared_ptr<ComposerClipboard> clipboard;
  AttachmentFileReader readFile;                                   // threaded when empty
  // The length of a pasted file; throws when its details cannot be read (the file system's
  // own answer when empty: a file that cannot be opened for reading counts as unreadable).
  std::function<std::int64_t(const QString& path)> pastedFileSize;
  AudioRecorderFactory recorders;                                  // the system's when empty
  std::function<std::optional<QString>()> voiceDirectory;          // the private temporary folder
  std::function<void(std::exception_ptr, ErrorTags)> reportError;  // the runtime's when empty
  std::function<std::optional<std::int64_t>()> activeRoom;         // ActiveRoom when empty
  std::function<void(QString line)> log;                           // the console when empty
  // The photo editor over a pending image's bytes; nothing when left without a result.
  std::function<QCoro::Task<std::optional<EditedPhoto>>(QByteArray bytes)> editPhoto;
};

// The mention text of a participant and the handle under it in the list.
QString participantName(const proto::RoomParticipant& participant);
QString participantHandle(const proto::RoomParticipant& participant);
// Images travel as an album when there are several, or one with text: a new UUID v4.
bool belongsInAlbum(const PickedAttachment& file);
std::optional<QString> albumIdFor(const QList<PickedAttachment>& files, const QString& text);

struct ComposerKey {
  int key = 0;                             // Qt::Key
  bool down = true;                        // press or release
  Qt::KeyboardModifiers toolkitModifiers;  // what the toolkit believes is held
  quint32 nativeKey = 0;                   // tells left from right modifier keys
};

// The side of a pending image's tile picture: the 64-pixel tile at twice the density.
inline constexpr int kPendingThumbnailSide = 128;

class ComposerModel : public QObject {
  Q_OBJECT

 public:
  enum class TypeaheadKind { none, mentions, commands };
  struct CommandEntry {
    QString botName;
    proto::BotCommand command;
  };

  static constexpr int kEditLimit = 4096;
  static constexpr int kMaxConfirmFreePieces = 3;
  static constexpr async::Duration kTypingRenew{15'000};
  static constexpr async::Duration kTypingOff{5'000};
  static constexpr async::Duration kTypeaheadDelay{100};
  static constexpr async::Duration kPasteRingDelay{150};
  static constexpr async::Duration kRecordingTick{200};
  static constexpr std::int64_t kMinVoiceMicros = 1'000'000;

  ComposerModel(ComposerParams params, ComposerServices services, QObject* parent = nullptr);
  ~ComposerModel() override;

  // The owner rebuilt it: modes enter on a changed id; text, pending files and ids survive.
  void setParams(ComposerParams params);
  const ComposerParams& params() const { return params_; }
  void dispose();
  bool isDisposed() const { return disposed_; }

  // ---- the field
  const QString& text() const { return text_; }
  int selectionStart() const { return selStart_; }
  int selectionEnd() const { return selEnd_; }
  bool hasText() const { return hasText_; }
  bool fieldEnabled() const { return params_.enabled && !sending_; }
  // The user changed the field (text or caret).
  void setField(QString text, int selectionStart, int selectionEnd);
  void setFocused(bool focused);
  bool focused() const { return focused_; }
  // True when the model consumed the key.
  bool handleKey(const ComposerKey& key);
  void wrapSelection(const QString& marker);
  void wrapSelectionAsCode();
  // Replaces the selection when it is valid (clamped), else appends; the caret follows it.
  void insertEmoji(const QString& emoji, int selectionStart, int selectionEnd);

  // ---- what shows
  bool sending() const { return sending_; }
  bool pasting() const { return pasting_; }
  bool recording() const { return recording_; }
  bool showsRecordButton() const;
  bool sendEnabled() const;
  bool showsAttachButton() const { return static_cast<bool>(params_.onSendAttachment); }
  bool attachEnabled() const { return params_.enabled && !sending_ && !pasting_; }
  const QList<PickedAttachment>& pending() const { return pending_; }
  const QList<ComposerAlbumImage>& albumImages() const { return albumImages_; }
  const QList<QString>& removedAlbumEventIds() const { return removedIds_; }
  const QList<std::int64_t>& mentionedIds() const { return mentioned_; }
  bool albumItemRemovable() const;
  std::int64_t recordingElapsedMicros() const;

  // ---- submit
  void submit() { submitWith(std::nullopt); }

  // ---- typeaheads
  TypeaheadKind typeahead() const { return typeahead_; }
  const QList<proto::RoomParticipant>& mentionCandidates() const { return mentionCandidates_; }
  const QList<CommandEntry>& commandCandidates() const { return commandCandidates_; }
  // "Showing {shown} of {total}" when the room has more members than the list; else empty.
  QString mentionListHeader() const;
  std::optional<QString> currentMentionQuery() const;
  std::optional<QString> currentSlashQuery() const;
  QList<CommandEntry> filterCommands(const QString& query) const;
  QList<proto::RoomParticipant> filterParticipants(const QString& query) const;
  void pickMention(const proto::RoomParticipant& participant);
  void pickCommand(const CommandEntry& entry);
  void insertContextMention(const proto::RoomParticipant& participant);

  // ---- attachments
  void addPending(PickedAttachment file);
  void addPicked(QList<PickedAttachment> files);
  void removePending(int index);
  void replacePending(const PickedAttachment& before, PickedAttachment after);
  // Opens the editor on a pending image; its result replaces that attachment where it then is.
  void editPending(int index);
  bool editablePending(int index) const;
  // The tile picture of a pending image (kPendingThumbnailSide square, cropped to fill): decoded
  // once per file on a worker and kept while the file waits. Null while it decodes, for other
  // files and for pictures the decoder refuses; thumbnailsChanged() when one lands.
  QImage pendingThumbnail(int index) const;
  void removeAlbumImage(const QString& eventId);
  void removeAddedAlbumItem(int index) { removePending(index); }
  int freeSlots() const { return kMaxPendingAttachments - static_cast<int>(pending_.size()); }
  bool acceptsAttachments() const {
    return params_.enabled && !sending_ && params_.onSendAttachment;
  }
  QCoro::Task<> onDroppedFiles(QList<AttachmentCandidate> candidates);
  // Ctrl+V: the attachment paste and the pasted-code check.
  void paste();

  // ---- voice
  // Holding the button starts; releasing stops and sends. A tap only explains, or stops a
  // running recording.
  void pressRecord();
  void releaseRecord();
  void tapRecord();

 Q_SIGNALS:
  // The model replaced the field's value; the widget mirrors it.
  void fieldChanged();
  void hasTextChanged();
  void stateChanged();  // sending, pasting, recording, pending, album, modes
  void typeaheadChanged();
  void focusRequested();
  void recordingTick();
  void thumbnailsChanged();

 private:
  struct Held {
    int key;
    quint32 native;
  };
  void replaceField(QString text, int selStart, int selEnd);
  void syncHasText();
  void onTypingChange();
  void stopTyping();
  void restartTypeaheadTimer();
  void syncTypeahead();
  void hideTypeahead();
  void submitWith(std::optional<QString> rawAtKeyDown);
  void clearSubmitted(const QString& raw);
  MentionIds takeMentionIds();
  void submitAlbumEdit();
  void snack(const QString& text) const;
  void log(const QString& line) const;
  void report(std::exception_ptr error, const char* operation) const;
  const KivL10n& strings() const;
  bool held(int key) const;
  bool modifiersStale(Qt::KeyboardModifiers toolkit) const;
  void setSending(bool value);
  void enterModes(const ComposerParams& before);
  void discardVoiceFile(const QString& path) const;

  static QCoro::Task<> sendSplit(QPointer<ComposerModel> self, QStringList pieces, MentionIds ids,
                                 QString raw);
  static QCoro::Task<> sendPieces(
      std::function<QCoro::Task<>(QString, MentionIds, std::optional<QString>)> onSend,
      QStringList pieces, MentionIds firstIds);
  static QCoro::Task<> sendPendingThenText(QPointer<ComposerModel> self,
                                           QList<PickedAttachment> files, QString text,
                                           MentionIds ids);
  static QCoro::Task<> runPaste(QPointer<ComposerModel> self);
  static QCoro::Task<> runEditPending(QPointer<ComposerModel> self, PickedAttachment before);
  static QCoro::Task<> runStartRecording(QPointer<ComposerModel> self);
  static QCoro::Task<> runStopRecording(QPointer<ComposerModel> self);
  static QCoro::Task<> runDrop(QPointer<ComposerModel> self, QList<AttachmentCandidate> candidates);
  static QCoro::Task<> runThumbnail(QPointer<ComposerModel> self, QByteArray bytes);
  void syncThumbnails();
  void onPastedImage(PickedAttachment file);
  void maybeFormatPastedCode();

  ComposerParams params_;
  ComposerServices services_;
  async::Scheduler* scheduler_;
  bool disposed_ = false;

  QString text_;
  int selStart_ = 0;
  int selEnd_ = 0;
  bool focused_ = false;
  bool hasText_ = false;
  bool sending_ = false;
  bool pasting_ = false;
  QList<Held> held_;
  std::vector<async::TimerHandle> posted_;
  // The submit an Enter posted; a second Enter before it runs sends nothing more.
  async::TimerHandle submitPost_;

  QList<PickedAttachment> pending_;
  // One per pending image, found by its bytes' shared data (held here, so never reused).
  struct Thumbnail {
    QByteArray bytes;
    QImage image;
  };
  std::vector<Thumbnail> thumbnails_;
  QList<ComposerAlbumImage> albumImages_;
  QList<QString> removedIds_;
  QList<std::int64_t> mentioned_;

  bool typingActive_ = false;
  std::optional<async::Duration> lastTypingAt_;
  async::Timer typingOff_;

  TypeaheadKind typeahead_ = TypeaheadKind::none;
  QList<proto::RoomParticipant> mentionCandidates_;
  QList<CommandEntry> commandCandidates_;
  async::Timer typeaheadTimer_;
  async::Subscription mentionSub_;

  bool pasteRunning_ = false;
  async::Timer pasteRing_;

  std::shared_ptr<AudioRecorder> recorder_;
  bool recording_ = false;
  bool starting_ = false;
  bool stopRequested_ = false;
  std::optional<async::Duration> recordStartedAt_;
  QString recordPath_;
  async::Timer recordTicker_;
};

}  // namespace kiv::messenger
