/*
 * Holds the state of a chat's message field and turns typing, keys, drops, pastes and voice
 * recordings into calls on the callbacks in its parameters. Text from the view enters through
 * setField, while edits made here go through replaceField, which also tells the view; both refresh
 * the typing notice and restart the typeahead delay. Longer work runs in detached coroutines that
 * hold a QPointer and test it again after a wait before they touch the model. The sending_ flag
 * keeps submitting, pasting and recording from starting while attachments are on their way. After
 * dispose the public operations do nothing, and results that arrive late are dropped.
 */
#include "composer/composer_model.h"

#include <algorithm>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>
#include <stdexcept>

#include "async/detach.h"
#include "bubbles/file_actions.h"
#include "i18n/kiv_l10n.h"
#include "messages/attachments/mxc_image_provider.h"
#include "messages/matrix_ids.h"
#include "messages/message_text.h"
#include "messages/message_whitespace.h"
#include "runtime/active_room.h"
#include "runtime/messenger_runtime.h"
#include "utils/on_worker.h"

namespace kiv::messenger {

namespace {

using namespace std::chrono_literals;

// A pasted path that exists but cannot be opened (no permission, a vanished mount) has no
// details worth trusting: the paste tells the user instead of attaching part of the list.
std::int64_t pastedFileSizeOnDisk(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(file.errorString().toStdString());
  return file.size();
}

// The test used after a wait. The QPointer turns null when the model is destroyed; the second half
// covers one that is disposed but not yet deleted.
bool live(const QPointer<ComposerModel>& self) {
  return self && !self->isDisposed();
}

bool isModifierKey(int key) {
  switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
      return true;
    default:
      return false;
  }
}

// Super keys count as Meta, as the toolkit reports them.
int modifierClass(int key) {
  return key == Qt::Key_Super_L || key == Qt::Key_Super_R ? Qt::Key_Meta : key;
}

// QChar::isSpace is overloaded, so algorithms such as std::any_of need a plain function to be
// given.
bool isWhitespace(QChar c) {
  return c.isSpace();
}

// Event id only, with no fallback: two messages without an event id compare as equal here, unlike
// in identityOf.
std::optional<QString> ownsOptional(const std::optional<ChatMessage>& m) {
  if (!m) return std::nullopt;
  return m->matrixEventId();
}

// The event id when there is one, else the client transaction id, so that a reply target without
// an event id can still be told from another.
std::optional<QString> identityOf(const std::optional<ChatMessage>& m) {
  if (!m) return std::nullopt;
  if (m->matrixEventId()) return m->matrixEventId();
  return m->clientTxnId();
}

// An empty path stands for "no file was made", so callers need not test for it. Whether the
// removal worked is not looked at.
void removeFile(const QString& path) {
  if (!path.isEmpty()) QFile::remove(path);
}

// Stops the recording and lets the recorder go; the file it wrote, none when stopping failed.
QCoro::Task<std::optional<QString>> stopRecorder(std::shared_ptr<AudioRecorder> recorder) {
  std::optional<QString> stopped;
  try {
    // The awaited task sits in a named local first, here and in the other coroutines; sendPieces
    // gives the reason.
    auto stopping = recorder->stop();
    auto awaited = co_await std::move(stopping);
    stopped = std::move(awaited);
  } catch (...) {
  }
  // Let go before the result is delivered, so this coroutine's share of the recorder is gone by
  // the time the waiting caller deletes or reads the file.
  recorder.reset();
  co_return stopped;
}

QCoro::Task<> stopAndDiscard(std::shared_ptr<AudioRecorder> recorder, QString path) {
  auto stopping = stopRecorder(std::move(recorder));
  const std::optional<QString> stopped = co_await stopping;
  removeFile(path);
  // The recorder may answer with another path than the one it was told to write; then both files
  // are deleted.
  if (stopped && *stopped != path) removeFile(*stopped);
}

// For calls whose failure must not matter, such as typing notices: the exception ends here instead
// of leaving the detached task.
QCoro::Task<> runIgnoring(QCoro::Task<> task) {
  try {
    co_await std::move(task);
  } catch (...) {
  }
}

}  // namespace

// Seeds the field from up to three sources, a later one overwriting an earlier: the initial text,
// a nonempty album caption, then the body of the edited message unless an album is being edited.
// Members are initialised in the order of their declaration, so scheduler_ has to be declared
// before the timers that dereference it.
ComposerModel::ComposerModel(ComposerParams params, ComposerServices services, QObject* parent)
    : QObject(parent),
      params_(std::move(params)),
      services_(std::move(services)),
      scheduler_(services_.scheduler ? services_.scheduler : &async::Scheduler::real()),
      typingOff_(*scheduler_, [this] { stopTyping(); }),
      typeaheadTimer_(*scheduler_, [this] { syncTypeahead(); }),
      pasteRing_(*scheduler_,
                 [this] {
                   // Runs only when a paste outlasts kPasteRingDelay. runPaste stops this timer
                   // when it is done, so a quick paste never sets pasting_ from here.
                   pasting_ = true;
                   Q_EMIT stateChanged();
                 }),
      recordTicker_(*scheduler_, [this] { Q_EMIT recordingTick(); }) {
  // The seeded text is no typing: set without the change handlers.
  if (!params_.initialText.isEmpty()) {
    text_ = params_.initialText;
    selStart_ = selEnd_ = static_cast<int>(text_.size());
  }
  if (params_.albumEdit) {
    albumImages_ = params_.albumEdit->images;
    if (!params_.albumEdit->caption.isEmpty()) {
      text_ = params_.albumEdit->caption;
      selStart_ = selEnd_ = static_cast<int>(text_.size());
    }
  }
  if (params_.editing && !params_.albumEdit) {
    text_ = params_.editing->body();
    selStart_ = selEnd_ = static_cast<int>(text_.size());
    mentioned_ = params_.editing->mentionedMessengerUserIds().value_or(QList<std::int64_t>{});
  }
  hasText_ = !isBlankText(text_);
  if (params_.dropSink) {
    // The sink is shared and may call the handler after this model is gone, so the handler holds a
    // QPointer, which runDrop tests first. The raw pointer serves only as the ownership token.
    QPointer<ComposerModel> self(this);
    params_.dropSink->install(
        this, [self](QList<AttachmentCandidate> c) { return runDrop(self, std::move(c)); });
  }
  if (params_.mentionRequests) {
    // This callback holds a plain pointer to the model, so the subscription has to be cancelled
    // before the model goes; dispose does that.
    mentionSub_ = params_.mentionRequests->listen(
        [this](const proto::RoomParticipant& p) { insertContextMention(p); });
  }
  // Every change of the pending list says so; its tile pictures follow it.
  connect(this, &ComposerModel::stateChanged, this, &ComposerModel::syncThumbnails);
}

ComposerModel::~ComposerModel() {
  dispose();
}

// Called by the destructor and possibly earlier by an owner; a second call returns at once. The
// flag is set before anything else, so that code run by the steps below already finds the model
// dead.
void ComposerModel::dispose() {
  if (disposed_) return;
  disposed_ = true;
  posted_.clear();
  submitPost_.cancel();
  mentionSub_.cancel();
  if (params_.dropSink) params_.dropSink->clearIfOwnedBy(this);
  pasteRing_.stop();
  recordTicker_.stop();
  // A recording under way is thrown away, not sent. Recorder and path are handed over by value
  // because the coroutine may go on after the model is destroyed.
  if (recorder_) async::detach(stopAndDiscard(std::move(recorder_), recordPath_));
  recorder_.reset();
  recordPath_.clear();
  recording_ = false;
  typingOff_.stop();
  // The off timer has just been stopped, so an active notice has to be withdrawn here or it would
  // stay on.
  if (typingActive_ && params_.onTyping) {
    typingActive_ = false;
    async::detach(runIgnoring(params_.onTyping(false)));
  }
  typeaheadTimer_.stop();
  typeahead_ = TypeaheadKind::none;
  mentionCandidates_.clear();
  commandCandidates_.clear();
}

// Without installed strings the English ones are used; the static local is built on first use and
// kept, so the returned reference stays valid.
const KivL10n& ComposerModel::strings() const {
  if (!services_.strings) {
    static const auto english = KivL10n::forLanguage(UiLanguage::en);
    return *english;
  }
  return *services_.strings;
}

void ComposerModel::snack(const QString& text) const {
  if (services_.showSnack) services_.showSnack(text);
}

void ComposerModel::log(const QString& line) const {
  if (services_.log) {
    services_.log(line);
  } else {
    qInfo().noquote() << line;
  }
}

// The operation becomes the value of the "voice.action" tag, for example "startRecording". Without
// a reporter of its own the model hands the error to the process-wide runtime.
void ComposerModel::report(std::exception_ptr error, const char* operation) const {
  ErrorTags tags{{"voice.action", operation}};
  if (services_.reportError) {
    services_.reportError(error, tags);
  } else {
    MessengerRuntime::instance().reportError(error, tags);
  }
}

// ---- parameters and modes

void ComposerModel::setParams(ComposerParams params) {
  if (disposed_) return;
  // The old set is kept for comparison: subscription and drop handler move only when their source
  // has changed, and enterModes needs both the old and the new values.
  ComposerParams before = std::move(params_);
  params_ = std::move(params);
  if (params_.mentionRequests != before.mentionRequests) {
    mentionSub_.cancel();
    if (params_.mentionRequests) {
      mentionSub_ = params_.mentionRequests->listen(
          [this](const proto::RoomParticipant& p) { insertContextMention(p); });
    }
  }
  if (params_.dropSink != before.dropSink) {
    // The old sink is cleared only if the handler there is still this model's; one that another
    // owner has installed since stays in place.
    if (before.dropSink) before.dropSink->clearIfOwnedBy(this);
    if (params_.dropSink) {
      QPointer<ComposerModel> self(this);
      params_.dropSink->install(
          this, [self](QList<AttachmentCandidate> c) { return runDrop(self, std::move(c)); });
    }
  }
  enterModes(before);
  Q_EMIT stateChanged();
}

// Loads or empties the field when a mode begins, ends or changes its target. New parameters with
// the same album id or event id leave the user's typing alone. The album part runs before the
// message part, so going from an album edit straight to a message edit first empties the field and
// then fills it with the body.
void ComposerModel::enterModes(const ComposerParams& before) {
  const auto albumId = params_.albumEdit ? std::optional(params_.albumEdit->albumId) : std::nullopt;
  const auto oldAlbumId =
      before.albumEdit ? std::optional(before.albumEdit->albumId) : std::nullopt;
  if (params_.albumEdit && albumId != oldAlbumId) {
    albumImages_ = params_.albumEdit->images;
    removedIds_.clear();
    pending_.clear();
    const QString caption = params_.albumEdit->caption;
    replaceField(caption, static_cast<int>(caption.size()), static_cast<int>(caption.size()));
    Q_EMIT focusRequested();
  } else if (!params_.albumEdit && before.albumEdit) {
    albumImages_.clear();
    removedIds_.clear();
    pending_.clear();
    replaceField(QString(), 0, 0);
  }
  if (params_.editing &&
      (!before.editing || ownsOptional(params_.editing) != ownsOptional(before.editing))) {
    const QString body = params_.editing->body();
    mentioned_ = params_.editing->mentionedMessengerUserIds().value_or(QList<std::int64_t>{});
    replaceField(body, static_cast<int>(body.size()), static_cast<int>(body.size()));
    Q_EMIT focusRequested();
  } else if (!params_.editing && before.editing) {
    mentioned_.clear();
    replaceField(QString(), 0, 0);
  }
  // A reply leaves the text as it is and only asks for the focus, and only when the target differs
  // from the one before.
  if (params_.replyTo && identityOf(params_.replyTo) != identityOf(before.replyTo))
    Q_EMIT focusRequested();
}

// ---- the field

void ComposerModel::setField(QString text, int selectionStart, int selectionEnd) {
  if (disposed_) return;
  // An unchanged text and selection stop here, so a view that echoes fieldChanged back restarts no
  // timer. This path emits no fieldChanged itself, since the caller already has the text.
  if (text == text_ && selectionStart == selStart_ && selectionEnd == selEnd_) return;
  text_ = std::move(text);
  selStart_ = selectionStart;
  selEnd_ = selectionEnd;
  syncHasText();
  restartTypeaheadTimer();
}

// For edits made by the model. Unlike setField it emits fieldChanged, even if the new values equal
// the old ones. The selection is counted in UTF-16 units and is not clamped, so callers must pass
// positions inside the new text.
void ComposerModel::replaceField(QString text, int selStart, int selEnd) {
  text_ = std::move(text);
  selStart_ = selStart;
  selEnd_ = selEnd;
  Q_EMIT fieldChanged();
  syncHasText();
  restartTypeaheadTimer();
}

void ComposerModel::setFocused(bool focused) {
  if (disposed_ || focused == focused_) return;
  focused_ = focused;
  // A key-up lost while the focus was elsewhere must not leave a modifier held.
  held_.clear();
  // syncTypeahead looks at focused_, so a field that loses the focus has its list closed once the
  // delay has passed.
  restartTypeaheadTimer();
}

void ComposerModel::syncHasText() {
  const bool has = !isBlankText(text_);
  if (has != hasText_) {
    hasText_ = has;
    Q_EMIT hasTextChanged();
  }
  // From here on the change drives the typing notice. True is sent when none is active and again
  // once kTypingRenew has passed since the last one. Further typing starts the kTypingOff timer
  // anew, and when that runs out stopTyping sends false; blank text does so at once.
  if (!params_.onTyping) return;
  if (!has) {
    stopTyping();
    return;
  }
  const auto now = scheduler_->now();
  if (!typingActive_ || !lastTypingAt_ || now - *lastTypingAt_ >= kTypingRenew) {
    typingActive_ = true;
    lastTypingAt_ = now;
    async::detach(runIgnoring(params_.onTyping(true)));
  }
  typingOff_.start(kTypingOff);
}

// Also the callback of typingOff_. False is sent only if a true went out before, so calling it on
// an idle field is harmless.
void ComposerModel::stopTyping() {
  typingOff_.stop();
  if (!typingActive_) return;
  typingActive_ = false;
  lastTypingAt_.reset();
  if (params_.onTyping) async::detach(runIgnoring(params_.onTyping(false)));
}

bool ComposerModel::held(int key) const {
  return std::any_of(held_.begin(), held_.end(), [key](const Held& h) { return h.key == key; });
}

// True when the toolkit reports Ctrl, Alt or Meta as down but held_ has no such key. The two come
// apart because setFocused empties held_ while the toolkit keeps its own record. Shift is not
// compared.
bool ComposerModel::modifiersStale(Qt::KeyboardModifiers toolkit) const {
  return (toolkit.testFlag(Qt::ControlModifier) && !held(Qt::Key_Control)) ||
         (toolkit.testFlag(Qt::AltModifier) && !held(Qt::Key_Alt)) ||
         (toolkit.testFlag(Qt::MetaModifier) && !held(Qt::Key_Meta));
}

// True means the key is used up, false leaves it to the field. Shortcuts are judged by held_,
// which is built from the key-downs and key-ups seen here, and not by the toolkit's modifiers;
// that is why releases of modifier keys must be passed in too.
bool ComposerModel::handleKey(const ComposerKey& k) {
  if (disposed_ || !focused_) return false;
  if (isModifierKey(k.key)) {
    const int cls = modifierClass(k.key);
    // Compared by class and native key together: with two physical Shift keys down there are two
    // entries, and releasing one leaves Shift held. A repeated key-down finds its entry and adds
    // nothing.
    const auto same = [&](const Held& h) { return h.key == cls && h.native == k.nativeKey; };
    if (k.down) {
      if (std::none_of(held_.begin(), held_.end(), same)) held_.append({cls, k.nativeKey});
    } else {
      held_.removeIf(same);
    }
    return false;
  }
  if (!k.down) return false;
  const bool shift = held(Qt::Key_Shift);
  const bool ctrl = held(Qt::Key_Control);
  const bool alt = held(Qt::Key_Alt);
  const bool meta = held(Qt::Key_Meta);
  const bool any = shift || ctrl || alt || meta;

  // The toolkit still believes in a modifier whose key-up went to another window: one
  // character, not a word or a line.
  if (k.key == Qt::Key_Backspace && modifiersStale(k.toolkitModifiers)) {
    int s = std::min(selStart_, selEnd_);
    int e = std::max(selStart_, selEnd_);
    // With no selection one character goes: two units if a surrogate pair ends at the caret, else
    // one. With the caret at 2 behind a single emoji both units are removed. At caret 0 nothing
    // changes, yet the key is still used up.
    if (s == e && s > 0) {
      s -=
          (s >= 2 && text_.at(s - 1).isLowSurrogate() && text_.at(s - 2).isHighSurrogate()) ? 2 : 1;
    }
    if (s != e) replaceField(text_.left(s) + text_.mid(e), s, s);
    return true;
  }

  switch (k.key) {
    case Qt::Key_Tab:
      // Tab takes the first candidate of an open list. Without a list, or with a modifier held, it
      // stays with the view.
      if (any || typeahead_ == TypeaheadKind::none) return false;
      if (!mentionCandidates_.isEmpty()) {
        pickMention(mentionCandidates_.first());
        return true;
      }
      if (!commandCandidates_.isEmpty()) {
        pickCommand(commandCandidates_.first());
        return true;
      }
      return false;
    case Qt::Key_B:
      if ((ctrl || meta) && !alt) {
        wrapSelection(QStringLiteral("**"));
        return true;
      }
      return false;
    case Qt::Key_I:
      if ((ctrl || meta) && !alt) {
        wrapSelection(QStringLiteral("_"));
        return true;
      }
      return false;
    case Qt::Key_C:
      if ((ctrl || meta) && shift && !alt) {
        wrapSelectionAsCode();
        return true;
      }
      return false;
    case Qt::Key_V:
      // Starts the attachment and code handling but still returns false: the field has to insert
      // the text itself, and maybeFormatPastedCode waits for that text to appear.
      if ((ctrl || meta) && !shift && !alt) paste();
      return false;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (any) return false;
      // The pending check keeps a second Enter from queueing another submit before the first has
      // run. Plain Enter is used up even when nothing can be sent, so it does not reach the field
      // as a line break.
      if (!isBlankText(text_) && params_.enabled && !sending_ && !submitPost_.isPending()) {
        // Submitted after the frame: what is typed meanwhile stays in the field.
        const QString raw = text_;
        submitPost_ = scheduler_->callAfter(async::Duration::zero(), [this, raw] { submitWith(raw); });
      }
      return true;
    case Qt::Key_Escape:
      // One Escape ends one mode: the album edit first, then the message edit, then the reply. A
      // mode without a cancel callback is passed over.
      if (params_.albumEdit && params_.onCancelAlbumEdit) {
        params_.onCancelAlbumEdit();
        return true;
      }
      if (params_.editing && params_.onCancelEdit) {
        params_.onCancelEdit();
        return true;
      }
      if (params_.replyTo && params_.onCancelReply) {
        params_.onCancelReply();
        return true;
      }
      return false;
    case Qt::Key_Up:
      // The field must be truly empty; a single space is enough to leave the arrow to the caret.
      if (!any && text_.isEmpty() && !params_.editing && params_.onRequestEditLast) {
        params_.onRequestEditLast();
        return true;
      }
      return false;
    default:
      return false;
  }
}

// Puts the marker on both sides and keeps the same text selected, moved by the marker's length: a
// selection of 2 to 5 wrapped in "**" becomes 4 to 7. With nothing selected the caret ends up
// between the markers. A negative position means there is no selection, and nothing happens.
void ComposerModel::wrapSelection(const QString& marker) {
  if (disposed_ || selStart_ < 0 || selEnd_ < 0) return;
  const int len = static_cast<int>(text_.size());
  const int s = std::clamp(std::min(selStart_, selEnd_), 0, len);
  const int e = std::clamp(std::max(selStart_, selEnd_), 0, len);
  const int m = static_cast<int>(marker.size());
  replaceField(text_.left(s) + marker + text_.mid(s, e - s) + marker + text_.mid(e), s + m, e + m);
}

// A selection within one line gets single backticks through wrapSelection. One with a line break
// becomes a fenced block, with blanks and breaks at its ends trimmed.
void ComposerModel::wrapSelectionAsCode() {
  if (disposed_ || selStart_ < 0 || selEnd_ < 0) return;
  const int len = static_cast<int>(text_.size());
  const int s = std::clamp(std::min(selStart_, selEnd_), 0, len);
  const int e = std::clamp(std::max(selStart_, selEnd_), 0, len);
  const QString selected = text_.mid(s, e - s);
  if (!selected.contains(u'\n')) {
    wrapSelection(QStringLiteral("`"));
    return;
  }
  const QString trimmed = selected.trimmed();
  // The fences need lines of their own, so a break is added on a side only where the selection
  // does not already meet a line break or the end of the text.
  const QString before = (s == 0 || text_.at(s - 1) == u'\n') ? QString() : QStringLiteral("\n");
  const QString after = (e == len || text_.at(e) == u'\n') ? QString() : QStringLiteral("\n");
  const QString block =
      before + QStringLiteral("```\n") + trimmed + QStringLiteral("\n```") + after;
  // Skips the added break, if there is one, and the four characters of the opening fence line.
  // With s at 10 and a break added, the selected code starts at 15.
  const int start = s + static_cast<int>(before.size()) + 4;
  replaceField(text_.left(s) + block + text_.mid(e), start,
               start + static_cast<int>(trimmed.size()));
}

// Replaces the range between a and b, given in either order and clamped to the text. If either is
// negative the emoji goes to the end. The caret lands behind it.
void ComposerModel::insertEmoji(const QString& emoji, int a, int b) {
  if (disposed_) return;
  const int len = static_cast<int>(text_.size());
  if (a >= 0 && b >= 0) {
    const int s = std::clamp(std::min(a, b), 0, len);
    const int e = std::clamp(std::max(a, b), 0, len);
    const int caret = s + static_cast<int>(emoji.size());
    replaceField(text_.left(s) + emoji + text_.mid(e), caret, caret);
  } else {
    const int caret = len + static_cast<int>(emoji.size());
    replaceField(text_ + emoji, caret, caret);
  }
  Q_EMIT focusRequested();
}

bool ComposerModel::showsRecordButton() const {
  // The button stays while a recording runs, whatever else changes, because it is also the way to
  // stop.
  if (recording_) return true;
  return isBlankText(text_) && pending_.isEmpty() && !params_.editing &&
         !params_.albumEdit && params_.onSendAttachment && params_.enabled && !sending_;
}

// An album edit can be sent with a blank caption and no new files, since submitAlbumEdit treats an
// unchanged album as a cancel.
bool ComposerModel::sendEnabled() const {
  return params_.enabled && !sending_ && (params_.albumEdit || hasText_ || !pending_.isEmpty());
}

// Kept images and newly added files count together, and at least one must remain: one image alone
// cannot be removed, but one image next to one new file can.
bool ComposerModel::albumItemRemovable() const {
  return albumImages_.size() + pending_.size() > 1 && !sending_;
}

std::int64_t ComposerModel::recordingElapsedMicros() const {
  // Measured on the scheduler's running clock, not the system time that goes into file names; 0
  // when no start time is set.
  if (!recordStartedAt_) return 0;
  return std::chrono::duration_cast<std::chrono::microseconds>(scheduler_->now() -
                                                               *recordStartedAt_)
      .count();
}

void ComposerModel::setSending(bool value) {
  if (sending_ == value) return;
  sending_ = value;
  Q_EMIT stateChanged();
}

// ---- submit

MentionIds ComposerModel::takeMentionIds() {
  MentionIds ids;
  // An empty list gives an unset value rather than an empty list. The ids are then forgotten, so a
  // second call returns none and the next message starts without mentions.
  if (!mentioned_.isEmpty()) ids = mentioned_;
  mentioned_.clear();
  return ids;
}

// Takes away what was submitted and keeps what was typed behind it: with "hi" submitted and "hi
// yo" in the field, " yo" stays. If the text no longer begins with the submitted part, the field
// is emptied.
void ComposerModel::clearSubmitted(const QString& raw) {
  if (text_.startsWith(raw)) {
    const QString rest = text_.mid(raw.size());
    replaceField(rest, static_cast<int>(rest.size()), static_cast<int>(rest.size()));
  } else {
    replaceField(QString(), 0, 0);
  }
}

// Picks one route in a fixed order: album edit, message edit, waiting files, a single message, a
// split message. The Enter key passes the text as it was when pressed; without it the present text
// is used. The conditions are tested again because they may have changed between the key press and
// this call.
void ComposerModel::submitWith(std::optional<QString> rawAtKeyDown) {
  if (disposed_ || !params_.enabled || sending_) return;
  if (params_.albumEdit) {
    submitAlbumEdit();
    return;
  }
  const QString raw = rawAtKeyDown.value_or(text_);
  const QString trimmed = trimMessageText(raw);
  if (trimmed.isEmpty() && pending_.isEmpty()) return;
  const QStringList pieces = trimmed.isEmpty() ? QStringList{} : splitMessageBody(trimmed);
  const QString first = pieces.isEmpty() ? QString() : pieces.first();
  const QStringList tail = pieces.size() >= 2 ? pieces.mid(1) : QStringList{};

  if (params_.editing && params_.onEdit) {
    const auto eventId = params_.editing->matrixEventId();
    if (!eventId) return;
    // Refused before the mentions are taken and the field is cleared, so the user can shorten the
    // text and try again. The length is that of the trimmed text in UTF-16 units.
    if (trimmed.size() > kEditLimit) {
      snack(strings().composerEditTooLong());
      return;
    }
    const MentionIds ids = takeMentionIds();
    hideTypeahead();
    clearSubmitted(raw);
    async::detach(params_.onEdit(*eventId, first, ids));
    return;
  }

  if (!pending_.isEmpty()) {
    // Files and mentions are copied out and the field is emptied before sending starts, so later
    // typing and picking already belong to the next message.
    const QList<PickedAttachment> files = pending_;
    const MentionIds ids = takeMentionIds();
    hideTypeahead();
    pending_.clear();
    clearSubmitted(raw);
    Q_EMIT stateChanged();
    // The owner may take the files, first piece and mentions in one call; otherwise they go out
    // one by one.
    if (params_.onSendAlbum) {
      params_.onSendAlbum(files, first, ids);
    } else {
      async::detach(sendPendingThenText(QPointer<ComposerModel>(this), files, first, ids));
    }
    // The tail does not wait for the attachments.
    if (!tail.isEmpty() && params_.onSend)
      async::detach(sendPieces(params_.onSend, tail, std::nullopt));
    return;
  }

  if (pieces.size() <= 1) {
    const MentionIds ids = takeMentionIds();
    hideTypeahead();
    clearSubmitted(raw);
    if (params_.onSend) async::detach(params_.onSend(first, ids, std::nullopt));
    return;
  }
  MentionIds ids;
  // Copied rather than taken: if the user declines the question in sendSplit, the mentions must
  // still be there along with the text.
  if (!mentioned_.isEmpty()) ids = mentioned_;
  async::detach(sendSplit(QPointer<ComposerModel>(this), pieces, ids, raw));
}

QCoro::Task<> ComposerModel::sendSplit(QPointer<ComposerModel> self, QStringList pieces,
                                       MentionIds ids, QString raw) {
  // Above kMaxConfirmFreePieces the user is asked first. If there is no way to ask, the answer is
  // no or the model has gone meanwhile, nothing is sent and the field keeps its text.
  if (pieces.size() > kMaxConfirmFreePieces) {
    auto confirm = self->services_.confirmSplit;
    if (!confirm) co_return;
    auto question = confirm(static_cast<int>(pieces.size()));
    const bool yes = co_await std::move(question);
    if (!yes || !live(self)) co_return;
  }
  self->mentioned_.clear();
  self->hideTypeahead();
  self->clearSubmitted(raw);
  if (!self->params_.onSend) co_return;
  auto sending = sendPieces(self->params_.onSend, std::move(pieces), std::move(ids));
  co_await std::move(sending);
}

// Each piece is awaited before the next one starts, which keeps them in order; a piece that throws
// ends the run. Only the first carries the mentions. The callback is taken by value and the model
// is not used, so the run can finish after the composer is gone.
QCoro::Task<> ComposerModel::sendPieces(
    std::function<QCoro::Task<>(QString, MentionIds, std::optional<QString>)> onSend,
    QStringList pieces, MentionIds firstIds) {
  for (int i = 0; i < pieces.size(); ++i) {
    // Arguments as locals: temporaries inside an awaited call are not safe with GCC 12.
    MentionIds ids;
    if (i == 0) ids = firstIds;
    auto call = onSend(pieces.at(i), std::move(ids), std::nullopt);
    co_await std::move(call);
  }
}

bool belongsInAlbum(const PickedAttachment& file) {
  return file.mimeType.startsWith(u"image/");
}

// An album needs something to hold together: two images, or one image with text. One image alone
// gets no id, nor do three documents with text, as only images are counted. Each call makes a new
// id.
std::optional<QString> albumIdFor(const QList<PickedAttachment>& files, const QString& text) {
  const auto images = std::count_if(files.begin(), files.end(), belongsInAlbum);
  if (images > 1 || (images == 1 && !text.isEmpty()))
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
  return std::nullopt;
}

// Sends the files one after another and then the text, with images and text under the same album
// id and other files without it. The first failure ends the run, so the text is not sent after a
// file that failed.
QCoro::Task<> ComposerModel::sendPendingThenText(QPointer<ComposerModel> self,
                                                 QList<PickedAttachment> files, QString text,
                                                 MentionIds ids) {
  // A QCoro task runs at once up to its first wait, so the model is still there on these lines.
  // The callbacks are copied because the model or its parameters may be gone later.
  auto sendFile = self->params_.onSendAttachment;
  auto sendText = self->params_.onSend;
  if (!sendFile) co_return;
  const auto albumId = albumIdFor(files, text);
  self->setSending(true);
  // The failure is held back until sending_ has been reset; rethrown straight away, it would leave
  // the composer locked.
  std::exception_ptr failure;
  try {
    for (const auto& file : files) {
      std::optional<QString> fileAlbum;
      if (belongsInAlbum(file)) fileAlbum = albumId;
      auto call = sendFile(file, std::move(fileAlbum));
      co_await std::move(call);
    }
    if (!text.isEmpty() && sendText) {
      auto call = sendText(text, ids, albumId);
      co_await std::move(call);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (live(self)) self->setSending(false);
  if (failure) std::rethrow_exception(failure);
}

void ComposerModel::submitAlbumEdit() {
  const auto& edit = *params_.albumEdit;
  const QString caption = trimMessageText(text_);
  // Both captions are compared trimmed, so blanks added at the ends do not count as a change.
  // Submitting with no change at all cancels the edit.
  const bool captionChanged = caption != trimMessageText(edit.caption);
  if ((removedIds_.isEmpty() && pending_.isEmpty() && !captionChanged) || !params_.onEditAlbum) {
    if (params_.onCancelAlbumEdit) params_.onCancelAlbumEdit();
    return;
  }
  // Built before anything is cleared. The edit reference points into params_, which a listener to
  // the signals below could replace through setParams, so it is not read after this line.
  ComposerAlbumEditResult result{removedIds_, pending_, edit.albumId, caption, edit.captionEventId};
  hideTypeahead();
  pending_.clear();
  albumImages_.clear();
  removedIds_.clear();
  replaceField(QString(), 0, 0);
  Q_EMIT stateChanged();
  async::detach(params_.onEditAlbum(std::move(result)));
}

// ---- typeaheads

QString participantName(const proto::RoomParticipant& p) {
  // An empty display name counts as missing; then the local part of the Matrix id is used, or the
  // whole id if there is none.
  if (p.displayName && !p.displayName->empty()) return QString::fromStdString(*p.displayName);
  const QString id = QString::fromStdString(p.matrixUserId);
  return displayLocalPart(id).value_or(id);
}

QString participantHandle(const proto::RoomParticipant& p) {
  // User name first, then the local part, each behind an added "@"; the whole id is returned as it
  // is.
  if (p.username && !p.username->empty())
    return QStringLiteral("@") + QString::fromStdString(*p.username);
  const QString id = QString::fromStdString(p.matrixUserId);
  const auto local = displayLocalPart(id);
  if (local && !local->isEmpty()) return QStringLiteral("@") + *local;
  return id;
}

void ComposerModel::restartTypeaheadTimer() {
  if (!disposed_) typeaheadTimer_.start(kTypeaheadDelay);
}

// The text between the nearest "@" and the caret, which is empty right after the "@". "hi @an"
// with the caret at 6 gives "an"; "me@an" gives none, because the "@" must open the text or follow
// a space. A selected range also gives none.
std::optional<QString> ComposerModel::currentMentionQuery() const {
  const int p = selEnd_;
  if (selStart_ != selEnd_ || p <= 0 || p > text_.size()) return std::nullopt;
  // p is at least 1 here. This matters, because a start of -1 would make lastIndexOf search from
  // the end of the text.
  const auto at = text_.lastIndexOf(u'@', p - 1);
  if (at < 0) return std::nullopt;
  const QString query = text_.mid(at + 1, p - at - 1);
  if (std::any_of(query.begin(), query.end(), isWhitespace) || query.contains(u'@'))
    return std::nullopt;
  static const QRegularExpression allowed(QStringLiteral("^[\\p{L}\\p{N}_.\\-]+$"),
                                          QRegularExpression::UseUnicodePropertiesOption);
  if (!query.isEmpty() && !allowed.match(query).hasMatch()) return std::nullopt;
  if (at > 0 && !text_.at(at - 1).isSpace()) return std::nullopt;
  return query;
}

// The "/" must be the very first character and no blank may lie before the caret: "/he" with the
// caret at 3 gives "he", while " /he" gives none.
std::optional<QString> ComposerModel::currentSlashQuery() const {
  const int p = selEnd_;
  if (selStart_ != selEnd_ || p <= 0 || p > text_.size() || !text_.startsWith(u'/'))
    return std::nullopt;
  const QString query = text_.mid(1, p - 1);
  if (std::any_of(query.begin(), query.end(), isWhitespace)) return std::nullopt;
  return query;
}

// The query may occur anywhere in the display name, local part or user name, ignoring case; an
// empty query keeps everyone. filterCommands is stricter and matches the beginning of the command.
QList<proto::RoomParticipant> ComposerModel::filterParticipants(const QString& query) const {
  const QString q = query.toLower();
  QList<proto::RoomParticipant> out;
  for (const auto& p : params_.participants) {
    const QString display = QString::fromStdString(p.displayName.value_or(std::string())).toLower();
    const QString local =
        displayLocalPart(QString::fromStdString(p.matrixUserId)).value_or(QString()).toLower();
    const QString user = QString::fromStdString(p.username.value_or(std::string())).toLower();
    if (q.isEmpty() || display.contains(q) || local.contains(q) || user.contains(q)) out.append(p);
  }
  return out;
}

QList<ComposerModel::CommandEntry> ComposerModel::filterCommands(const QString& query) const {
  const QString q = query.toLower();
  QList<CommandEntry> out;
  for (const auto& bot : params_.botCommands) {
    for (const auto& c : bot.commands) {
      if (q.isEmpty() || QString::fromStdString(c.command).toLower().startsWith(q)) {
        out.append({QString::fromStdString(bot.botName), c});
      }
    }
  }
  return out;
}

QString ComposerModel::mentionListHeader() const {
  const auto shown = static_cast<std::int64_t>(params_.participants.size());
  // Without a known total the loaded count stands in for it, and the header stays empty. It
  // appears only when there are more participants than were loaded, such as 50 out of 120.
  const std::int64_t total = params_.totalParticipants.value_or(shown);
  if (total <= shown) return {};
  return strings().typeaheadShowing(QString::number(shown), QString::number(total));
}

// A mention goes before a command, and without the focus neither is looked for. The mention list
// opens even if the filter finds nobody, as long as there are participants, while the command list
// needs at least one match.
void ComposerModel::syncTypeahead() {
  if (disposed_) return;
  const auto mention = focused_ ? currentMentionQuery() : std::nullopt;
  const auto slash = focused_ && !mention ? currentSlashQuery() : std::nullopt;
  if (mention && !params_.participants.isEmpty()) {
    typeahead_ = TypeaheadKind::mentions;
    mentionCandidates_ = filterParticipants(*mention);
    commandCandidates_.clear();
  } else if (auto commands = slash ? filterCommands(*slash) : QList<CommandEntry>{};
             !commands.isEmpty()) {
    typeahead_ = TypeaheadKind::commands;
    commandCandidates_ = std::move(commands);
    mentionCandidates_.clear();
  } else {
    hideTypeahead();
    return;
  }
  Q_EMIT typeaheadChanged();
}

// Emits only if there was something to close, so the submit paths can call it freely.
void ComposerModel::hideTypeahead() {
  if (typeahead_ == TypeaheadKind::none && mentionCandidates_.isEmpty() &&
      commandCandidates_.isEmpty())
    return;
  typeahead_ = TypeaheadKind::none;
  mentionCandidates_.clear();
  commandCandidates_.clear();
  Q_EMIT typeaheadChanged();
}

// Replaces the text from the last "@" before the caret up to the caret: "hi @an" with Anna picked
// becomes "hi @Anna " with the caret at 9. The id is noted once in mentioned_, which
// takeMentionIds later hands to the message.
void ComposerModel::pickMention(const proto::RoomParticipant& participant) {
  if (disposed_ || selStart_ != selEnd_) return;
  const int p = std::min(selEnd_, static_cast<int>(text_.size()));
  const auto at = p > 0 ? text_.lastIndexOf(u'@', p - 1) : -1;
  if (at < 0) return;
  const QString inserted = QStringLiteral("@") + participantName(participant) + QStringLiteral(" ");
  const int caret = static_cast<int>(at + inserted.size());
  if (!mentioned_.contains(participant.messengerUserId))
    mentioned_.append(participant.messengerUserId);
  // The participant may refer into mentionCandidates_, as it does when Tab picks, and this call
  // clears that list. Name and id must therefore be taken before it.
  hideTypeahead();
  replaceField(text_.left(at) + inserted + text_.mid(p), caret, caret);
  Q_EMIT focusRequested();
}

// Puts the command in place of the first word and keeps what follows: "/he world" becomes "/help
// world" with the caret at 6, before the argument.
void ComposerModel::pickCommand(const CommandEntry& entry) {
  if (disposed_) return;
  const auto ws = std::find_if(text_.begin(), text_.end(), isWhitespace);
  QString rest;
  if (ws != text_.end()) {
    rest = text_.mid(ws - text_.begin());
    const auto firstNonSpace = std::find_if_not(rest.begin(), rest.end(), isWhitespace);
    rest = rest.mid(firstNonSpace - rest.begin());
  }
  const QString head =
      QStringLiteral("/") + QString::fromStdString(entry.command.command) + QStringLiteral(" ");
  // The entry may refer into commandCandidates_, which is cleared here, so the new text is built
  // beforehand.
  hideTypeahead();
  replaceField(head + rest, static_cast<int>(head.size()), static_cast<int>(head.size()));
  Q_EMIT focusRequested();
}

void ComposerModel::insertContextMention(const proto::RoomParticipant& participant) {
  if (disposed_) return;
  const int len = static_cast<int>(text_.size());
  // Inserts at the caret, or at the end when a range is selected, so selected text is never
  // overwritten. A space goes in front unless one is there or nothing precedes: "hi" with the
  // caret at 2 becomes "hi @Anna " with the caret at 9.
  const int point = selStart_ == selEnd_ ? std::clamp(selEnd_, 0, len) : len;
  const QString before = text_.left(point);
  const QString inserted =
      QString(!before.isEmpty() && !before.endsWith(u' ') ? QStringLiteral(" ") : QString()) +
      QStringLiteral("@") + participantName(participant) + QStringLiteral(" ");
  const int caret = point + static_cast<int>(inserted.size());
  if (!mentioned_.contains(participant.messengerUserId))
    mentioned_.append(participant.messengerUserId);
  replaceField(before + inserted + text_.mid(point), caret, caret);
  Q_EMIT focusRequested();
}

// ---- attachments

void ComposerModel::addPending(PickedAttachment file) {
  if (disposed_) {
    log(QStringLiteral("[MessageComposer] вложение %1 отброшено: композер уже размонтирован")
            .arg(file.fileName));
    return;
  }
  // Tested at each addition, because callers read freeSlots before a wait during which other files
  // may have filled the list.
  if (pending_.size() >= kMaxPendingAttachments) {
    log(QStringLiteral("[MessageComposer] вложение %1 отброшено: в черновике уже %2")
            .arg(file.fileName)
            .arg(pending_.size()));
    return;
  }
  pending_.append(std::move(file));
  Q_EMIT stateChanged();
}

void ComposerModel::addPicked(QList<PickedAttachment> files) {
  for (auto& f : files) addPending(std::move(f));
}

void ComposerModel::removePending(int index) {
  if (disposed_ || sending_ || index < 0 || index >= pending_.size()) return;
  if (params_.albumEdit && !albumItemRemovable()) return;
  pending_.removeAt(index);
  Q_EMIT stateChanged();
}

// Looks for an equal attachment instead of using an index, since the list may have shifted while
// the photo was being edited. Of several equal ones the first is replaced.
void ComposerModel::replacePending(const PickedAttachment& before, PickedAttachment after) {
  if (disposed_) return;
  const auto i = pending_.indexOf(before);
  if (i < 0) return;
  pending_[i] = std::move(after);
  Q_EMIT stateChanged();
}

// ---- tile pictures

namespace {

// Same buffer, not same content. Copies of a QByteArray share their data until one is written to,
// so an attachment matches its thumbnail entry without its bytes being compared. The same file
// read twice counts as two different pictures.
bool sameBytes(const QByteArray& a, const QByteArray& b) {
  return a.constData() == b.constData() && a.size() == b.size();
}

// Decoded for the tile's box by the bounded decoder, then cropped to fill the square.
QImage tilePicture(const QByteArray& bytes) {
  const QSize box(kPendingThumbnailSide, kPendingThumbnailSide);
  const QImage decoded = decodeAttachmentImage(bytes, box);
  // Scaled until the shorter side fills the box, then cut around the middle. For a box of 100, a
  // picture of 400 by 200 becomes 200 by 100 and the cut starts at x = 50.
  const QImage cover = decoded.scaled(box, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  return cover.copy((cover.width() - box.width()) / 2, (cover.height() - box.height()) / 2, box.width(),
                    box.height());
}

}  // namespace

// Connected to stateChanged, so it must cope with calls where the list is unchanged: it drops
// pictures whose attachment has left and starts decoding only for images it does not know yet.
void ComposerModel::syncThumbnails() {
  const auto waiting = [this](const QByteArray& bytes) {
    return std::any_of(pending_.begin(), pending_.end(),
                       [&](const PickedAttachment& f) { return sameBytes(f.bytes, bytes); });
  };
  std::erase_if(thumbnails_, [&](const Thumbnail& t) { return !waiting(t.bytes); });
  for (const auto& f : pending_) {
    if (!f.mimeType.startsWith(QStringLiteral("image/")) || f.bytes.isEmpty()) continue;
    const bool known = std::any_of(thumbnails_.begin(), thumbnails_.end(),
                                   [&](const Thumbnail& t) { return sameBytes(t.bytes, f.bytes); });
    if (known) continue;
    // The entry is added with an empty picture before decoding starts. It marks the work as begun,
    // so the next stateChanged does not decode the same image again.
    thumbnails_.push_back({f.bytes, {}});
    async::detach(runThumbnail(QPointer<ComposerModel>(this), f.bytes));
  }
}

QCoro::Task<> ComposerModel::runThumbnail(QPointer<ComposerModel> self, QByteArray bytes) {
  QImage image;
  try {
    // The lambda owns a copy that shares the buffer, so the data stays alive on the worker and
    // keeps the address that sameBytes compares afterwards.
    auto decoding = onWorker([bytes] { return tilePicture(bytes); });
    QImage decoded = co_await std::move(decoding);
    image = std::move(decoded);
  } catch (const std::exception&) {
    co_return;  // refused or undecodable: the tile keeps the file glyph
  }
  if (!self || self->disposed_) co_return;
  // Looked up again after the wait: if the attachment was removed meanwhile there is no entry, and
  // the picture is dropped without a signal.
  for (auto& t : self->thumbnails_) {
    if (!sameBytes(t.bytes, bytes)) continue;
    t.image = std::move(image);
    Q_EMIT self->thumbnailsChanged();
    co_return;
  }
}

// A null image covers a bad index, a file that is not an image, and a picture still being decoded
// or impossible to decode.
QImage ComposerModel::pendingThumbnail(int index) const {
  if (index < 0 || index >= pending_.size()) return {};
  for (const auto& t : thumbnails_) {
    if (sameBytes(t.bytes, pending_[index].bytes)) return t.image;
  }
  return {};
}

bool ComposerModel::editablePending(int index) const {
  return !disposed_ && !sending_ && !params_.albumEdit && index >= 0 && index < pending_.size() &&
         pending_[index].mimeType.startsWith(QStringLiteral("image/"));
}

void ComposerModel::editPending(int index) {
  if (!editablePending(index) || !services_.editPhoto) return;
  async::detach(runEditPending(QPointer<ComposerModel>(this), pending_[index]));
}

QCoro::Task<> ComposerModel::runEditPending(QPointer<ComposerModel> self, PickedAttachment before) {
  auto editing = self->services_.editPhoto(before.bytes);
  std::optional<EditedPhoto> edited = co_await editing;
  if (!self || self->disposed_ || !edited) co_return;
  // In place, wherever the attachment is now; gone from the list, the result is dropped.
  self->replacePending(before, before.copyWithEdited(std::move(edited->bytes), std::move(edited->mimeType)));
}

void ComposerModel::removeAlbumImage(const QString& eventId) {
  if (disposed_ || !albumItemRemovable()) return;
  const auto i = std::find_if(albumImages_.begin(), albumImages_.end(),
                              [&](const ComposerAlbumImage& im) { return im.eventId == eventId; });
  if (i == albumImages_.end()) return;
  albumImages_.erase(i);
  // Only noted here; the ids leave the model when submitAlbumEdit passes them on, and ending the
  // edit forgets them.
  removedIds_.append(eventId);
  Q_EMIT stateChanged();
}

QCoro::Task<> ComposerModel::onDroppedFiles(QList<AttachmentCandidate> candidates) {
  return runDrop(QPointer<ComposerModel>(this), std::move(candidates));
}

QCoro::Task<> ComposerModel::runDrop(QPointer<ComposerModel> self,
                                     QList<AttachmentCandidate> candidates) {
  if (!live(self) || !self->acceptsAttachments() || self->freeSlots() <= 0) co_return;
  auto read = self->services_.readFile;
  // The free slots are passed as the limit, so reading stops once enough files are accepted.
  auto building = buildAttachmentsFromCandidates(std::move(candidates), self->freeSlots(), read);
  const auto outcome = co_await std::move(building);
  if (!live(self)) co_return;
  for (const auto& a : outcome.attachments) self->addPending(a);
  if (!outcome.rejectedNames.isEmpty())
    self->snack(self->strings().attachTooLarge(outcome.rejectedNames.join(u", ")));
}

void ComposerModel::paste() {
  if (disposed_ || !params_.enabled || sending_) return;
  // pasteRunning_ keeps a second Ctrl+V from reading the clipboard while the first is still at it.
  // Code formatting is independent and also runs where attachments are not accepted.
  if (params_.onSendAttachment && !pasteRunning_ && services_.clipboard) {
    async::detach(runPaste(QPointer<ComposerModel>(this)));
  }
  maybeFormatPastedCode();
}

// Asks the clipboard for an image first and for file paths only if there is none. Without
// clipboard support neither is attached; after a failure the user gets a message and nothing is
// added, not even files that had been found.
QCoro::Task<> ComposerModel::runPaste(QPointer<ComposerModel> self) {
  self->pasteRunning_ = true;
  self->pasteRing_.start(kPasteRingDelay);
  auto clipboard = self->services_.clipboard;
  auto read = self->services_.readFile;
  auto logLine = [self](const QString& line) {
    if (self) self->log(line);
  };
  AttachmentPickOutcome accepted;
  bool failed = false;
  bool unsupported = false;
  QByteArray image;
  try {
    auto reading = clipboard->imageBytes();
    auto awaited = co_await std::move(reading);
    image = std::move(awaited);
  } catch (const ComposerClipboard::Unsupported& e) {
    logLine(QStringLiteral("[MessageComposer] Ctrl+V: плагин буфера недоступен (%1)")
                .arg(QString::fromUtf8(e.what())));
    // Missing support is logged but not shown to the user, unlike a failed read, which sets the
    // other flag and leads to the message.
    unsupported = true;
  } catch (const std::exception& e) {
    logLine(QStringLiteral("[MessageComposer] Ctrl+V: чтение картинки упало (%1)")
                .arg(QString::fromUtf8(e.what())));
    failed = true;
  }
  if (!live(self)) co_return;
  if (!unsupported && !failed && image.isEmpty()) {
    QStringList paths;
    try {
      auto listing = clipboard->filePaths();
      auto awaited = co_await std::move(listing);
      paths = std::move(awaited);
    } catch (const std::exception& e) {
      logLine(QStringLiteral("[MessageComposer] Ctrl+V: список файлов буфера недоступен (%1)")
                  .arg(QString::fromUtf8(e.what())));
    }
    if (!live(self)) co_return;
    QList<AttachmentCandidate> candidates;
    const auto sizeOf = self->services_.pastedFileSize ? self->services_.pastedFileSize
                                                       : pastedFileSizeOnDisk;
    for (const auto& path : paths) {
      const QFileInfo info(path);
      // Folders and paths that no longer exist are passed over without a message; they do not fail
      // the paste.
      if (!info.exists() || !info.isFile()) continue;
      try {
        candidates.append({info.fileName(), sizeOf(path), path});
      } catch (const std::exception& e) {
        logLine(QStringLiteral("[MessageComposer] Ctrl+V: файл %1 не прочитан (%2)")
                    .arg(path, QString::fromUtf8(e.what())));
        failed = true;
        break;
      }
    }
    if (!failed && !candidates.isEmpty() && self->freeSlots() > 0) {
      auto building =
          buildAttachmentsFromCandidates(std::move(candidates), self->freeSlots(), read);
      auto awaited = co_await std::move(building);
      accepted = std::move(awaited);
      if (!live(self)) co_return;
    }
  }
  self->pasteRing_.stop();
  self->pasteRunning_ = false;
  // The signal is needed only if the delay had run out and the ring was on show.
  if (self->pasting_) {
    self->pasting_ = false;
    Q_EMIT self->stateChanged();
  }
  if (failed) {
    self->snack(self->strings().attachPasteFailed());
    co_return;
  }
  // No file was accepted or rejected, so an image is attached if there was one. Otherwise the
  // clipboard held nothing for this path, as with plain text, and the paste ends quietly.
  if (accepted.attachments.isEmpty() && accepted.rejectedNames.isEmpty()) {
    if (!image.isEmpty())
      self->onPastedImage(pastedImageAttachment(image, self->scheduler_->systemMillis()));
    co_return;
  }
  for (const auto& a : accepted.attachments) self->onPastedImage(a);
  if (!accepted.rejectedNames.isEmpty())
    self->snack(self->strings().attachTooLarge(accepted.rejectedNames.join(u", ")));
}

void ComposerModel::onPastedImage(PickedAttachment file) {
  // Also used for pasted files that are not images. The conditions from paste are tested again
  // because sending may have begun while the clipboard was read.
  if (disposed_ || !params_.enabled || sending_ || !params_.onSendAttachment) return;
  const auto active =
      services_.activeRoom ? services_.activeRoom() : ActiveRoom::instance().current();
  // The room on screen changed while the clipboard was read.
  if (params_.roomId && active && *params_.roomId != *active) return;
  addPending(std::move(file));
}

void ComposerModel::maybeFormatPastedCode() {
  if (!services_.clipboard) return;
  QString pasted;
  try {
    pasted = services_.clipboard->plainText();
  } catch (...) {
    return;
  }
  if (pasted.isEmpty() || !looksLikeCode(pasted)) return;
  // One turn later, once the field's own paste has landed.
  std::erase_if(posted_, [](const async::TimerHandle& h) { return !h.isPending(); });
  posted_.push_back(scheduler_->callAfter(async::Duration::zero(), [this, pasted] {
    if (disposed_) return;
    const int c = selStart_;
    const int n = static_cast<int>(pasted.size());
    // The pasted text is looked for directly before the caret. A paste of 20 characters at
    // position 5 leaves the caret at 25, and the range 5 to 25 must equal the clipboard text. If
    // the field inserted something else or the caret has moved, nothing is changed.
    if (c < n || c > text_.size() || text_.mid(c - n, n) != pasted) return;
    const QString block = wrapAsCodeBlock(pasted);
    const int caret = c - n + static_cast<int>(block.size());
    replaceField(text_.left(c - n) + block + text_.mid(c), caret, caret);
  }));
}

// ---- voice notes

void ComposerModel::pressRecord() {
  if (disposed_) return;
  if (recording_) {
    releaseRecord();
    return;
  }
  if (starting_ || sending_ || !params_.enabled || !params_.onSendAttachment) return;
  // Covers the time spent on the permission question and the start, so another press makes no
  // second recorder. The stop request is cleared so that a release left over from an earlier
  // attempt does not end this one.
  starting_ = true;
  stopRequested_ = false;
  Q_EMIT stateChanged();
  async::detach(runStartRecording(QPointer<ComposerModel>(this)));
}

void ComposerModel::tapRecord() {
  if (disposed_) return;
  if (recording_) {
    releaseRecord();
    return;
  }
  snack(strings().voiceHoldToRecord());
}

void ComposerModel::releaseRecord() {
  if (disposed_) return;
  // The button may be let go before the recorder is running. The release is remembered, and
  // runStartRecording acts on it when the start is complete.
  if (starting_) {
    stopRequested_ = true;
    return;
  }
  if (!recorder_) return;
  async::detach(runStopRecording(QPointer<ComposerModel>(this)));
}

void ComposerModel::discardVoiceFile(const QString& path) const {
  removeFile(path);
}

QCoro::Task<> ComposerModel::runStartRecording(QPointer<ComposerModel> self) {
  std::exception_ptr failure;
  bool denied = false;
  QString created;
  std::shared_ptr<AudioRecorder> recorder;
  try {
    auto factory =
        self->services_.recorders ? self->services_.recorders : systemAudioRecorderFactory();
    recorder = std::shared_ptr<AudioRecorder>(factory());
    if (!recorder) throw std::runtime_error("no audio recorder on this platform");
    // Stored before the permission question, so that dispose can stop and release the recorder
    // while the answer is awaited.
    self->recorder_ = recorder;
    auto asking = recorder->hasPermission();
    const bool allowed = co_await std::move(asking);
    if (!live(self)) {
      recorder.reset();
      co_return;
    }
    if (!allowed) {
      denied = true;
    } else {
      // Inside the private folder, created exclusively so nothing planted there is followed.
      const auto dir =
          self->services_.voiceDirectory ? self->services_.voiceDirectory() : privateTempDir();
      if (!dir) throw std::runtime_error("no private folder for recordings");
      const QString path = *dir + QStringLiteral("/kiv_voice_") +
                           QString::number(self->scheduler_->systemMillis() * 1000) +
                           QStringLiteral(".m4a");
      QFile file(path);
      if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw std::runtime_error("could not create the recording");
      // Access is narrowed to the owner and the handle closed while the file is still empty,
      // before the recorder writes to it.
      file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
      file.close();
      // From here the failure paths below know which file to delete; before this the path is empty
      // and removeFile does nothing.
      created = path;
      auto starting = recorder->start(path);
      co_await std::move(starting);
      if (!live(self)) {
        // dispose ran during the start, when recordPath_ was not yet set, so the file has to be
        // deleted from here.
        async::detach(stopAndDiscard(recorder, path));
        co_return;
      }
      self->recordPath_ = path;
      // Taken after the start has succeeded, so neither the permission question nor the start-up
      // counts towards the recording's length.
      self->recordStartedAt_ = self->scheduler_->now();
      self->recording_ = true;
      self->recordTicker_.startPeriodic(kRecordingTick);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!live(self)) {
    removeFile(created);
    co_return;
  }
  // A refusal by the user is shown but not reported as an error; the failure branch does both.
  if (denied) {
    self->snack(self->strings().voiceMicDenied());
    self->recorder_.reset();
    removeFile(created);
  }
  if (failure) {
    self->report(failure, "startRecording");
    self->snack(self->strings().voiceFailed());
    self->recorder_.reset();
    self->recordPath_.clear();
    self->recordStartedAt_.reset();
    self->recording_ = false;
    removeFile(created);
  }
  // Must be false before runStopRecording is called, since that would otherwise just note the
  // request again and return. After a denial or a failure recorder_ is null, and a remembered
  // release has no effect.
  self->starting_ = false;
  Q_EMIT self->stateChanged();
  if (self->stopRequested_ && self->recorder_) {
    self->stopRequested_ = false;
    auto stopping = runStopRecording(self);
    co_await std::move(stopping);
  }
}

QCoro::Task<> ComposerModel::runStopRecording(QPointer<ComposerModel> self) {
  if (!live(self)) co_return;
  if (self->starting_) {
    self->stopRequested_ = true;
    co_return;
  }
  if (!self->recorder_) co_return;
  self->recordTicker_.stop();
  // Taken out before the wait, so a second release finds no recorder and returns instead of
  // stopping and sending twice.
  auto recorder = std::move(self->recorder_);
  self->recorder_.reset();
  // Copied before the wait because dispose clears recordPath_. It is the fallback when the
  // recorder names no file or fails to stop.
  const QString remembered = self->recordPath_;
  auto stopping = stopRecorder(std::move(recorder));
  const std::optional<QString> stopped = co_await stopping;
  const QString path = stopped.value_or(remembered);
  if (!live(self)) {
    removeFile(path);
    co_return;
  }
  const auto startedAt = self->recordStartedAt_;
  self->recordStartedAt_.reset();
  self->recordPath_.clear();
  self->recording_ = false;
  Q_EMIT self->stateChanged();
  if (path.isEmpty()) co_return;
  const auto elapsed = startedAt ? self->scheduler_->now() - *startedAt : async::Duration::zero();
  // Shorter than kMinVoiceMicros counts as a slip of the finger: the file is deleted and a hint
  // shown. The length comes from the clock, not from the file.
  if (std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() < kMinVoiceMicros) {
    removeFile(path);
    self->snack(self->strings().voiceTooShort());
    co_return;
  }
  // Copied because setParams may replace the callbacks while the file is being read.
  auto send = self->params_.onSendAttachment;
  if (!send) {
    removeFile(path);
    co_return;
  }
  auto read = self->services_.readFile ? self->services_.readFile : threadedFileReader();
  auto reading = read(path);
  const auto bytes = co_await std::move(reading);
  if (!live(self)) {
    removeFile(path);
    co_return;
  }
  if (!bytes) {
    self->report(std::make_exception_ptr(std::runtime_error("the recording could not be read")),
                 "send");
    self->snack(self->strings().voiceFailed());
    removeFile(path);
    co_return;
  }
  PickedAttachment note{*bytes, QString::fromLatin1(VoiceRecordingFormat::kMimeType),
                        QStringLiteral("voice-") +
                            QString::number(self->scheduler_->systemMillis()) +
                            QStringLiteral(".m4a")};
  self->setSending(true);
  try {
    auto call = send(std::move(note), std::nullopt);
    co_await std::move(call);
  } catch (...) {
    // The owner reports its own failures.
  }
  // The note was sent from memory, so the file goes whether sending succeeded or not, and also
  // when the composer has gone in the meantime.
  removeFile(path);
  if (live(self)) self->setSending(false);
}

}  // namespace kiv::messenger
