// The composer's model on virtual time: keys, submit, modes, typing, typeaheads, attachments,
// paste and voice notes through fakes.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <QUuid>

#include "async/async.h"
#include "async/completion.h"
#include "async/detach.h"
#include "composer/attachment_picking.h"
#include "composer/composer_model.h"
#include "errors/error_reporter.h"
#include "i18n/kiv_l10n.h"
#include "messages/message_text.h"
#include "runtime/messenger_runtime.h"

namespace kiv::messenger {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

// The co_return makes this a coroutine. QCoro tasks start running when called, so the returned
// task is already finished and a caller that awaits it goes straight on.
QCoro::Task<> done() {
  co_return;
}
// The throw happens inside the coroutine, so it is stored in the task and comes out where the task
// is awaited, not at the call. That is how an asynchronous handler fails.
QCoro::Task<> failing() {
  throw std::runtime_error("refused");
  // Unreachable, but needed: without a co_ keyword in the body this would be a plain function, and
  // the exception would leave the call itself.
  co_return;
}
QCoro::Task<bool> answer(bool value) {
  co_return value;
}
// The gate is taken by value, so the coroutine frame keeps its own handle while suspended. The
// test completes its copy later to let the task finish.
QCoro::Task<> waitFor(async::Completion<> gate) {
  co_await gate;
}
// The bytes are copied into the frame at the call, so a test that changes its source while the
// gate is shut does not change what this read delivers.
QCoro::Task<QByteArray> bytesAfter(async::Completion<> gate, QByteArray bytes) {
  co_await gate;
  co_return bytes;
}
QCoro::Task<QByteArray> bytesNow(QByteArray bytes) {
  co_return bytes;
}
QCoro::Task<QStringList> pathsNow(QStringList paths) {
  co_return paths;
}
// A file that cannot be opened gives nullopt, while an empty file gives an empty array. Callers
// rely on the difference between unreadable and empty.
QCoro::Task<std::optional<QByteArray>> readNow(QString path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) co_return std::nullopt;
  co_return f.readAll();
}

// One record per onSend call. A long message makes several of them, and ids without a value means
// that this piece carried no mentions at all.
struct Sent {
  QString text;
  MentionIds ids;
  std::optional<QString> albumId;
};

// The clipboard as a test sets it up. The model holds it through a shared pointer, so its fields
// may be changed between two pastes of the same model.
struct FakeClipboard : ComposerClipboard {
  QByteArray image;
  std::optional<async::Completion<>> imageGate;
  QStringList paths;
  QString text;
  bool imageFails = false;
  // Not a coroutine: the throw leaves the call itself, before any task exists. The model has to
  // catch this as well as a failure that arrives through an awaited task.
  QCoro::Task<QByteArray> imageBytes() override {
    if (imageFails) throw std::runtime_error("broken pipe");
    if (imageGate) return bytesAfter(*imageGate, image);
    return bytesNow(image);
  }
  QCoro::Task<QStringList> filePaths() override { return pathsNow(paths); }
  QString plainText() override { return text; }
};

// Builds the message through fromServer. Mention ids are added afterwards with withEdit, which is
// given the message's own server time and the same body, so the test message differs just by its
// ids.
ChatMessage message(QString eventId, QString body,
                    std::optional<QList<std::int64_t>> ids = std::nullopt) {
  proto::MessengerMessage m;
  m.matrixEventId = eventId.toStdString();
  m.body = body.toStdString();
  m.senderMatrixUserId = "@me:x";
  auto c = ChatMessage::fromServer(m);
  if (ids) c = c.withEdit(c.serverTimestamp(), body, ids);
  return c;
}

// The display name and the username are optional so that tests can reach the fallbacks of
// participantName and participantHandle.
proto::RoomParticipant person(std::int64_t id, std::string matrix, std::optional<std::string> name,
                              std::optional<std::string> username = std::nullopt) {
  proto::RoomParticipant p;
  p.messengerUserId = id;
  p.matrixUserId = std::move(matrix);
  p.displayName = std::move(name);
  p.username = std::move(username);
  return p;
}

// One byte of content, not none: an empty file counts as rejected in partitionBySizeLimit, see the
// test of the candidates below.
PickedAttachment file(QString name, QString mime) {
  return {QByteArray("x"), mime, name};
}

// Holds what the model's callbacks record. The lambdas capture this, so a model must not outlive
// the fixture; the tests keep their models in local variables, which are gone before the fixture
// is.
class ComposerTest : public ::testing::Test {
 protected:
  // The smallest working set of params: enabled, with a send that records and succeeds at once.
  // Tests add the other handlers they need, such as onSendAttachment, before calling make().
  ComposerParams base() {
    ComposerParams p;
    p.enabled = true;
    p.onSend = [this](QString text, MentionIds ids, std::optional<QString> album) {
      sent.push_back({text, ids, album});
      return done();
    };
    return p;
  }
  // The clipboard pointer, pastedFileSize and strings are copied here, so a test must set them
  // before it makes the model. confirmAnswer and activeRoom are read through this at each call and
  // may change while the model lives.
  ComposerServices services() {
    ComposerServices s;
    s.scheduler = &sched;
    s.showSnack = [this](QString t) { snacks.append(t); };
    s.confirmSplit = [this](int n) {
      asked.append(n);
      return answer(confirmAnswer);
    };
    s.clipboard = clipboard;
    s.readFile = [](QString path) { return readNow(std::move(path)); };
    s.log = [this](QString line) { logs.append(line); };
    s.reportError = [this](std::exception_ptr, ErrorTags tags) { reports.push_back(tags); };
    s.activeRoom = [this] { return activeRoom; };
    s.pastedFileSize = pastedFileSize;
    // A null strings leaves the default of ComposerServices in place instead of overwriting it
    // with null.
    if (strings) s.strings = strings;
    return s;
  }
  // The model starts focused, because keys depend on it: Up, for one, is refused while the field
  // has no focus.
  std::unique_ptr<ComposerModel> make(ComposerParams p) {
    auto m = std::make_unique<ComposerModel>(std::move(p), services());
    m->setFocused(true);
    return m;
  }
  // Replaces the whole field and puts the caret at its end, as one change. It does not go through
  // handleKey, so it stands for what the text field reports, not for key presses.
  void type(ComposerModel& m, const QString& text) {
    m.setField(text, static_cast<int>(text.size()), static_cast<int>(text.size()));
  }
  // The first flush runs work already posted, such as the submit after Enter. The drain lets
  // coroutines go on, and the second flush runs what they posted in turn. Timers with a delay need
  // sched.advance().
  void settle() {
    sched.flush();
    async::drain();
    sched.flush();
  }
  // The modifiers default to none even for shortcuts. Tests press Ctrl as a key of its own and
  // then the letter, because the model goes by the modifier keys it saw go down.
  static ComposerKey down(int key, Qt::KeyboardModifiers mods = {}) { return {key, true, mods, 0}; }
  static ComposerKey up(int key) { return {key, false, {}, 0}; }

  async::VirtualScheduler sched;
  std::vector<Sent> sent;
  QStringList snacks;
  QList<int> asked;
  // False stands for Cancel in the question about splitting a long text, so a test that wants the
  // pieces sent must set it to true.
  bool confirmAnswer = false;
  QStringList logs;
  std::vector<ErrorTags> reports;
  // While this is unset a paste is still attached; it is a different room id that makes the model
  // drop it.
  std::optional<std::int64_t> activeRoom;
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::function<std::int64_t(const QString&)> pastedFileSize;  // the disk's when empty
  std::shared_ptr<const KivL10n> strings;                      // English when null
};

// ---- keys

TEST_F(ComposerTest, EnterSendsOnlyWithoutAModifierAndIsAlwaysConsumedAlone) {
  // Enter alone is consumed and posts a submit, which runs later in settle(). With a modifier held
  // it returns false and is left to the field, for both the Return key and the one on the number
  // pad.
  auto m = make(base());
  type(*m, QStringLiteral("hello"));
  for (int mod : {Qt::Key_Shift, Qt::Key_Control, Qt::Key_Alt, Qt::Key_Meta}) {
    m->handleKey(down(mod));
    EXPECT_FALSE(m->handleKey(down(Qt::Key_Return))) << mod;
    EXPECT_FALSE(m->handleKey(down(Qt::Key_Enter))) << mod;
    // The key-up matters: the model remembers held modifiers, so without it the next round and the
    // plain Enter at the end would still count as modified.
    m->handleKey(up(mod));
    settle();
    EXPECT_TRUE(sent.empty()) << mod;
  }
  EXPECT_TRUE(m->handleKey(down(Qt::Key_Return)));
  EXPECT_TRUE(sent.empty()) << "submits after the frame";
  settle();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, u"hello");
  EXPECT_EQ(m->text(), u"");
  // Blank, or disabled: swallowed, nothing sent.
  type(*m, QStringLiteral("   "));
  // The key returns true even though there is nothing to send, so the field does not get it and no
  // line break is added to the blanks.
  EXPECT_TRUE(m->handleKey(down(Qt::Key_Return)));
  settle();
  EXPECT_EQ(sent.size(), 1u);
}

// Enter looks at the text alone, while the button and submit() also count pending files. With an
// empty field and one file, Enter is consumed without effect and the direct submit() sends the
// file.
TEST_F(ComposerTest, EnterOnABlankFieldWithPendingFilesDoesNothingTheButtonSends) {
  auto p = base();
  std::vector<QString> files;
  p.onSendAttachment = [&](PickedAttachment f, std::optional<QString>) {
    files.push_back(f.fileName);
    return done();
  };
  auto m = make(p);
  m->addPending(file(QStringLiteral("a.pdf"), QStringLiteral("application/pdf")));
  EXPECT_TRUE(m->handleKey(down(Qt::Key_Return)));
  settle();
  EXPECT_TRUE(files.empty());
  EXPECT_TRUE(m->sendEnabled());
  m->submit();
  settle();
  EXPECT_EQ(files, std::vector<QString>{QStringLiteral("a.pdf")});
  EXPECT_TRUE(m->pending().isEmpty());
}

// The text to send is taken when Enter goes down, and the submit then removes just that part from
// the front. From "first and more" it takes 5 characters; the remaining " and more" has 9, and the
// caret moves from 14 to 9. The leading space stays, since the rest is the user's unfinished
// draft.
TEST_F(ComposerTest, TextTypedBetweenEnterAndTheSubmitStays) {
  auto m = make(base());
  type(*m, QStringLiteral("first"));
  m->handleKey(down(Qt::Key_Return));
  type(*m, QStringLiteral("first and more"));
  settle();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, u"first");
  EXPECT_EQ(m->text(), u" and more");
  EXPECT_EQ(m->selectionStart(), 9);
}

// Between Enter and its submit the text is still in the field, so a second Enter would find it
// again. The model posts one submit at a time and accepts a new one after the first has run.
TEST_F(ComposerTest, AQuickSecondEnterDoesNotSendTheTextAgain) {
  auto m = make(base());
  type(*m, QStringLiteral("once"));
  EXPECT_TRUE(m->handleKey(down(Qt::Key_Return)));
  EXPECT_TRUE(m->handleKey(down(Qt::Key_Return)));  // consumed, not posted again
  settle();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, u"once");
  type(*m, QStringLiteral("twice"));
  m->handleKey(down(Qt::Key_Return));
  settle();
  EXPECT_EQ(sent.size(), 2u) << "the next Enter after the submit sends again";
}

// White space by the message's own rule (U+FEFF included) decides the send button, Enter and
// what is sent.
TEST_F(ComposerTest, MessageWhitespaceDecidesWhatCountsAsText) {
  // U+FEFF is a format character in Unicode, not a space, so QString::trimmed() would keep it. A
  // field holding nothing else would then look like text and go out as a blank message.
  const QString bom(QChar(0xFEFF));
  const std::vector<std::pair<QString, QString>> cases = {
      {bom, QString()},
      {QStringLiteral(" ") + bom + QStringLiteral("\n"), QString()},
      {bom + QStringLiteral("hi") + bom, QStringLiteral("hi")},
      {QStringLiteral("\u00A0x\u3000"), QStringLiteral("x")},
  };
  for (const auto& [typed, expected] : cases) {
    sent.clear();
    auto m = make(base());
    type(*m, typed);
    EXPECT_EQ(m->hasText(), !expected.isEmpty()) << typed.toStdString();
    EXPECT_EQ(m->sendEnabled(), !expected.isEmpty()) << typed.toStdString();
    // Both ways of sending are tried in turn. With real text Enter sends and empties the field, so
    // the submit() that follows finds nothing and the count stays at one. With blanks neither of
    // them sends.
    m->handleKey(down(Qt::Key_Return));
    settle();
    m->submit();
    settle();
    if (expected.isEmpty()) {
      EXPECT_TRUE(sent.empty()) << typed.toStdString();
    } else {
      ASSERT_EQ(sent.size(), 1u) << typed.toStdString();
      EXPECT_EQ(sent[0].text, expected);
    }
  }
}

// One press calls one callback, and the outermost mode goes first. The test plays the owner: after
// each callback it clears that mode in the params and passes them back, which uncovers the next
// one. With no mode left, Escape returns false and is free for others.
TEST_F(ComposerTest, EscapeLeavesAlbumEditThenEditThenReply) {
  QStringList calls;
  auto p = base();
  p.onCancelAlbumEdit = [&] { calls << QStringLiteral("album"); };
  p.onCancelEdit = [&] { calls << QStringLiteral("edit"); };
  p.onCancelReply = [&] { calls << QStringLiteral("reply"); };
  p.albumEdit = ComposerAlbumEdit{QStringLiteral("al"), {}, {}, {}};
  p.editing = message(QStringLiteral("$e"), QStringLiteral("b"));
  p.replyTo = message(QStringLiteral("$r"), QStringLiteral("r"));
  auto m = make(p);
  EXPECT_TRUE(m->handleKey(down(Qt::Key_Escape)));
  p.albumEdit.reset();
  m->setParams(p);
  EXPECT_TRUE(m->handleKey(down(Qt::Key_Escape)));
  p.editing.reset();
  m->setParams(p);
  EXPECT_TRUE(m->handleKey(down(Qt::Key_Escape)));
  p.replyTo.reset();
  m->setParams(p);
  EXPECT_FALSE(m->handleKey(down(Qt::Key_Escape)));
  EXPECT_EQ(calls, (QStringList{QStringLiteral("album"), QStringLiteral("edit"),
                                QStringLiteral("reply")}));
}

// The field must be truly empty. A single space already counts as text, and then Up stays an
// ordinary caret key, so the user does not lose a started draft to the edit of an old message.
TEST_F(ComposerTest, UpAsksForTheLastOwnMessageOnlyOnAnUntrimmedEmptyField) {
  int asks = 0;
  auto p = base();
  p.onRequestEditLast = [&] { ++asks; };
  auto m = make(p);
  EXPECT_TRUE(m->handleKey(down(Qt::Key_Up)));
  type(*m, QStringLiteral(" "));
  EXPECT_FALSE(m->handleKey(down(Qt::Key_Up)));
  EXPECT_EQ(asks, 1);
  m->setFocused(false);
  type(*m, QString());
  EXPECT_FALSE(m->handleKey(down(Qt::Key_Up))) << "only while the field has focus";
}

TEST_F(ComposerTest, StaleModifierBackspaceDeletesOneCharacter) {
  auto m = make(base());
  type(*m, QStringLiteral("one two"));
  // Ctrl went down here, its key-up went to another window; the focus came back.
  m->handleKey(down(Qt::Key_Control));
  m->setFocused(false);
  m->setFocused(true);
  // The event claims Ctrl, but losing the focus emptied the model's set of held keys, so Ctrl is
  // taken as stale. The model deletes one character itself and consumes the key; left to the field
  // it would have been a word delete.
  EXPECT_TRUE(m->handleKey(down(Qt::Key_Backspace, Qt::ControlModifier)));
  EXPECT_EQ(m->text(), u"one tw");
  // A Ctrl the composer saw go down is the user's word delete: left to the field.
  m->handleKey(down(Qt::Key_Control));
  EXPECT_FALSE(m->handleKey(down(Qt::Key_Backspace, Qt::ControlModifier)));
  // After the focus change the held set is empty again: Enter sends.
  m->setFocused(false);
  m->setFocused(true);
  EXPECT_TRUE(m->handleKey(down(Qt::Key_Return)));
  settle();
  EXPECT_EQ(sent.size(), 1u);
}

// Ctrl stays held through the whole test, since no key-up follows, so each letter is a shortcut.
// Shift is added for the code block.
TEST_F(ComposerTest, FormattingKeysWrapTheSelection) {
  auto m = make(base());
  m->handleKey(down(Qt::Key_Control));
  EXPECT_TRUE(m->handleKey(down(Qt::Key_B)));
  // With nothing selected both markers go in and the caret lands between them, at 2, ready for
  // typing.
  EXPECT_EQ(m->text(), u"****");
  EXPECT_EQ(m->selectionStart(), 2);
  m->setField(QStringLiteral("a\nb c\nd"), 2, 5);  // "b c"
  EXPECT_TRUE(m->handleKey(down(Qt::Key_I)));
  EXPECT_EQ(m->text(), u"a\n_b c_\nd");
  // A selection over several lines becomes a fenced block. The selection afterwards covers the
  // code without the fences, so a further action applies to the code itself.
  m->setField(QStringLiteral("x\ny\nz"), 0, 5);
  m->handleKey(down(Qt::Key_Shift));
  EXPECT_TRUE(m->handleKey(down(Qt::Key_C)));
  EXPECT_EQ(m->text(), u"```\nx\ny\nz\n```");
  EXPECT_EQ(m->text().mid(m->selectionStart(), m->selectionEnd() - m->selectionStart()),
            u"x\ny\nz");
  // The fences need lines of their own. The selection starts and ends in the middle of a line, so
  // line breaks are added after "a" and before "d" as well.
  m->setField(QStringLiteral("ab\ncd\nef"), 1, 4);  // "b\nc"
  m->wrapSelectionAsCode();
  EXPECT_EQ(m->text(), u"a\n```\nb\nc\n```\nd\nef");
}

// ---- submit

TEST_F(ComposerTest, EditLimitSavesAt4096AndRefuses4097) {
  // The limit is inclusive: 4096 characters are saved, 4097 are not. A refusal shows the notice
  // and leaves the text and the ids as they were, so the user can shorten the text and try again.
  std::vector<QString> edits;
  auto p = base();
  p.onEdit = [&](QString id, QString text, MentionIds) {
    edits.push_back(id + QStringLiteral(":") + QString::number(text.size()));
    return done();
  };
  p.editing = message(QStringLiteral("$e"), QStringLiteral("old"), QList<std::int64_t>{5});
  auto m = make(p);
  // The field and the ids were seeded from the edited message when the model was made.
  EXPECT_EQ(m->text(), u"old");
  EXPECT_EQ(m->mentionedIds(), QList<std::int64_t>{5});
  type(*m, QString(4097, u'a'));
  m->submit();
  EXPECT_TRUE(edits.empty());
  EXPECT_EQ(snacks, QStringList{KivL10nEn().composerEditTooLong()});
  EXPECT_EQ(m->text().size(), 4097);
  EXPECT_EQ(m->mentionedIds(), QList<std::int64_t>{5});
  type(*m, QString(4096, u'a'));
  m->submit();
  EXPECT_EQ(edits, std::vector<QString>{QStringLiteral("$e:4096")});
  EXPECT_EQ(m->text(), u"");
}

// Grows the text a word at a time until the real splitter gives n pieces, so tests do not depend
// on the length of a piece. The last space is trimmed off; the test below asserts that the count
// still holds after that.
QString textOfPieces(int n) {
  QString text;
  while (splitMessageBody(text).size() < n) text += QStringLiteral("word ");
  return text.trimmed();
}

// Two and three pieces go out without a question; four ask first. The ids travel with the first
// piece although the picked name stands at the very end of the text, so that the later pieces do
// not repeat them.
TEST_F(ComposerTest, SplitsAskOnlyAboveThreePiecesAndOnlyTheFirstCarriesTheIds) {
  for (int n : {2, 3, 4}) {
    sent.clear();
    asked.clear();
    auto p = base();
    p.participants = {person(7, "@ann:x", "Ann")};
    auto m = make(p);
    const QString text = textOfPieces(n);
    ASSERT_EQ(splitMessageBody(text).size(), n);
    // The bare "@" opens the mention list once its 100 ms timer has run, and picking from it is
    // what puts id 7 into the model.
    type(*m, text + QStringLiteral(" @"));
    sched.advance(100ms);
    m->pickMention(m->mentionCandidates().first());
    confirmAnswer = false;
    m->submit();
    settle();
    if (n > 3) {
      EXPECT_EQ(asked, QList<int>{n});
      EXPECT_TRUE(sent.empty());
      EXPECT_FALSE(m->text().isEmpty()) << "Cancel keeps the text";
      confirmAnswer = true;
      // The second submit works on the text that Cancel kept. That the first piece then still
      // carries id 7 shows that the ids survived the Cancel too.
      m->submit();
      settle();
    } else {
      EXPECT_TRUE(asked.isEmpty());
    }
    ASSERT_EQ(static_cast<int>(sent.size()), n);
    EXPECT_EQ(sent[0].ids, (QList<std::int64_t>{7}));
    for (int i = 1; i < n; ++i) EXPECT_FALSE(sent[i].ids.has_value()) << n << "/" << i;
    EXPECT_TRUE(m->mentionedIds().isEmpty());
    EXPECT_TRUE(m->text().isEmpty());
  }
}

// Images share an album id when there are at least two of them, or one together with text. A PDF
// gets none and does not count towards the two, but it does not break up the images around it
// either.
TEST_F(ComposerTest, AttachmentsThenTextDecideTheAlbum) {
  const auto png = [](const char* n) {
    return file(QString::fromLatin1(n), QStringLiteral("image/png"));
  };
  const auto pdf = file(QStringLiteral("d.pdf"), QStringLiteral("application/pdf"));
  struct Case {
    QList<PickedAttachment> files;
    QString text;
    bool album;
  };
  const Case cases[] = {
      {{png("a"), png("b")}, {}, true},
      {{png("a")}, QStringLiteral("caption"), true},
      {{png("a")}, {}, false},
      {{pdf}, QStringLiteral("t"), false},
      {{png("a"), pdf, png("b")}, {}, true},
  };
  for (const auto& c : cases) {
    sent.clear();
    std::vector<std::pair<QString, std::optional<QString>>> files;
    auto p = base();
    p.onSendAttachment = [&](PickedAttachment f, std::optional<QString> album) {
      files.emplace_back(f.fileName, album);
      return done();
    };
    auto m = make(p);
    m->addPicked(c.files);
    type(*m, c.text);
    m->submit();
    settle();
    ASSERT_EQ(files.size(), static_cast<std::size_t>(c.files.size()));
    std::optional<QString> album;
    for (const auto& [name, id] : files) {
      if (name == u"d.pdf") {
        EXPECT_FALSE(id.has_value());
      } else {
        EXPECT_EQ(id.has_value(), c.album) << name.toStdString();
        if (id) album = id;
      }
    }
    if (album) {
      // The id is made by the composer, as a random UUID.
      EXPECT_EQ(QUuid::fromString(*album).version(), QUuid::Random);
    }
    if (!c.text.isEmpty()) {
      ASSERT_EQ(sent.size(), 1u);
      // The text joins the album of the images. For the PDF with text both sides are empty, so the
      // comparison also proves that a text without images carries no album id.
      EXPECT_EQ(sent[0].albumId, album);
    }
    EXPECT_FALSE(m->sending());
  }
}

// The files go out one after another, and the first failure stops the rest: the second image is
// not tried and the text is not sent. sending() must still fall back to false, or the composer
// would look busy for good.
TEST_F(ComposerTest, AFailedAttachmentEndsTheSequenceAndClearsSending) {
  auto p = base();
  int calls = 0;
  p.onSendAttachment = [&](PickedAttachment, std::optional<QString>) {
    ++calls;
    return failing();
  };
  auto m = make(p);
  m->addPicked({file(QStringLiteral("a"), QStringLiteral("image/png")),
                file(QStringLiteral("b"), QStringLiteral("image/png"))});
  type(*m, QStringLiteral("text"));
  m->submit();
  settle();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(m->sending());
}

// With onSendAlbum set, even a single image goes to that handler, with the first piece as its
// caption. The handler returns nothing to wait for, so the other two of the three pieces follow
// through onSend at once. Three pieces are still below the number that asks.
TEST_F(ComposerTest, AlbumHandlerGetsTheFirstPieceAndTheTailStartsAtOnce) {
  auto p = base();
  p.onSendAttachment = [](PickedAttachment, std::optional<QString>) { return done(); };
  QString caption;
  int albums = 0;
  p.onSendAlbum = [&](QList<PickedAttachment> files, QString c, MentionIds) {
    albums = static_cast<int>(files.size());
    caption = c;
  };
  auto m = make(p);
  m->addPending(file(QStringLiteral("a"), QStringLiteral("image/png")));
  const QString text = textOfPieces(3);
  type(*m, text);
  m->submit();
  settle();
  const auto pieces = splitMessageBody(text);
  EXPECT_EQ(albums, 1);
  EXPECT_EQ(caption, pieces[0]);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].text, pieces[1]);
  EXPECT_TRUE(asked.isEmpty());
}

// The first submit changes nothing but the blanks around the caption, so it counts as a cancel and
// onEditAlbum is not called. The params stay as they were, so the same edit then goes on with real
// changes.
TEST_F(ComposerTest, AlbumEditResultAndUnchangedCancel) {
  std::optional<ComposerAlbumEditResult> result;
  int cancels = 0;
  auto p = base();
  p.onSendAttachment = [](PickedAttachment, std::optional<QString>) { return done(); };
  p.onEditAlbum = [&](ComposerAlbumEditResult r) {
    result = r;
    return done();
  };
  p.onCancelAlbumEdit = [&] { ++cancels; };
  ComposerAlbumImage one{{}, QStringLiteral("$1")};
  ComposerAlbumImage two{{}, QStringLiteral("$2")};
  one.attachment.mxcUrl = "mxc://x/1";
  two.attachment.mxcUrl = "mxc://x/2";
  p.albumEdit = ComposerAlbumEdit{
      QStringLiteral("al"), {one, two}, QStringLiteral("cap"), QStringLiteral("$c")};
  auto m = make(p);
  EXPECT_EQ(m->text(), u"cap");
  type(*m, QStringLiteral(" cap "));
  m->submit();
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(result);

  // Of two images one may be removed. After that the remaining one is locked, and the second
  // removal is ignored, so the edit cannot empty the album.
  m->removeAlbumImage(QStringLiteral("$1"));
  EXPECT_FALSE(m->albumItemRemovable()) << "the last item stays";
  m->removeAlbumImage(QStringLiteral("$2"));
  EXPECT_EQ(m->albumImages().size(), 1);
  // A new image is collected as pending, like any other attachment, and reaches the owner in
  // addedAttachments. The images taken out are reported by their event ids.
  m->addPending(file(QStringLiteral("new.png"), QStringLiteral("image/png")));
  type(*m, QStringLiteral(" new caption "));
  m->submit();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->removedEventIds, QList<QString>{QStringLiteral("$1")});
  EXPECT_EQ(result->addedAttachments.size(), 1);
  EXPECT_EQ(result->albumId, u"al");
  EXPECT_EQ(result->caption, u"new caption");
  EXPECT_EQ(result->captionEventId, std::optional<QString>(QStringLiteral("$c")));
  EXPECT_TRUE(m->pending().isEmpty());
  EXPECT_EQ(m->text(), u"");
}

// New params arrive for many reasons, so setParams must not disturb a draft. A reply or a new
// participant count leaves text, files and ids alone; a newly edited message replaces text and ids
// with its own.
TEST_F(ComposerTest, ModesEnterOnAChangedIdAndEverythingElseSurvives) {
  auto p = base();
  p.onSendAttachment = [](PickedAttachment, std::optional<QString>) { return done(); };
  p.participants = {person(3, "@bo:x", "Bo")};
  auto m = make(p);
  type(*m, QStringLiteral("draft @"));
  sched.advance(100ms);
  m->pickMention(m->mentionCandidates().first());
  m->addPending(file(QStringLiteral("a"), QStringLiteral("image/png")));
  p.replyTo = message(QStringLiteral("$r"), QStringLiteral("r"));
  p.totalParticipants = 40;
  m->setParams(p);
  EXPECT_EQ(m->text(), u"draft @Bo ");
  EXPECT_EQ(m->pending().size(), 1);
  EXPECT_EQ(m->mentionedIds(), QList<std::int64_t>{3});

  p.replyTo.reset();
  p.editing = message(QStringLiteral("$e"), QStringLiteral("edited body"), QList<std::int64_t>{9});
  m->setParams(p);
  EXPECT_EQ(m->text(), u"edited body");
  EXPECT_EQ(m->mentionedIds(), QList<std::int64_t>{9});
  type(*m, QStringLiteral("edited body!"));
  // The model compares the id of the edited message with the one it already has. Seeding again
  // here would throw away the "!" the user has just typed.
  m->setParams(p);  // the same message: nothing reseeded
  EXPECT_EQ(m->text(), u"edited body!");
  // Leaving the edit empties the field and the ids. The draft from before the edit does not come
  // back.
  p.editing.reset();
  m->setParams(p);
  EXPECT_EQ(m->text(), u"");
  EXPECT_TRUE(m->mentionedIds().isEmpty());
}

// ---- typing

TEST_F(ComposerTest, TypingNoticesOverFortySecondsOfKeystrokes) {
  // The first key press gives a notice at once, and steady typing repeats it every 15 seconds: at
  // 0, 15 and 30. The last key press is at 40 s, and 5 quiet seconds later, at 45 s, typing is
  // declared over.
  std::vector<std::pair<std::int64_t, bool>> notices;
  auto p = base();
  p.onTyping = [&](bool typing) {
    notices.emplace_back(sched.now().count(), typing);
    return done();
  };
  auto m = make(p);
  QString text;
  for (int s = 0; s <= 40; ++s) {
    text += u'a';
    type(*m, text);
    sched.advance(1s);
  }
  sched.advance(10s);
  const std::vector<std::pair<std::int64_t, bool>> expected{
      {0, true}, {15'000, true}, {30'000, true}, {45'000, false}};
  EXPECT_EQ(notices, expected);
  notices.clear();
  // An emptied field ends the typing at once, without the 5 seconds of silence, so both notices
  // carry the same time.
  type(*m, QStringLiteral("again"));
  type(*m, QString());
  EXPECT_EQ(notices, (std::vector<std::pair<std::int64_t, bool>>{{sched.now().count(), true},
                                                                 {sched.now().count(), false}}));
  notices.clear();
  type(*m, QStringLiteral("x"));
  // Without a stop at dispose the other side would go on showing someone as typing after the
  // composer has gone.
  m->dispose();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_FALSE(notices[1].second) << "stopped at dispose";
}

// ---- typeaheads

TEST_F(ComposerTest, MentionQueryRules) {
  // An empty query and no query are different: a bare "@" asks for everyone, nullopt keeps the
  // list shut. The "@" must open the text or follow a blank, so a mail address is no mention.
  // Letters of other alphabets, digits, dot, dash and underscore belong to the name; a blank or
  // "!" ends it.
  auto m = make(base());
  struct Case {
    const char16_t* text;
    std::optional<QString> query;
  };
  const Case cases[] = {
      {u"@", QString()},
      {u"hi @an", QStringLiteral("an")},
      {u"mail@an", std::nullopt},
      {u"hi @an!", std::nullopt},
      {u"hi @a.b-c_1", QStringLiteral("a.b-c_1")},
      {u"@Аня", QStringLiteral("Аня")},
      {u"hi @an x", std::nullopt},
      {u"", std::nullopt},
  };
  for (const auto& c : cases) {
    type(*m, QString::fromUtf16(c.text));
    EXPECT_EQ(m->currentMentionQuery(), c.query) << QString::fromUtf16(c.text).toStdString();
  }
  m->setField(QStringLiteral("@an"), 0, 3);
  EXPECT_FALSE(m->currentMentionQuery()) << "a selection is no caret";
}

// 48 generated people and 2 named ones make the 50 that are loaded, while the room has 300, which
// gives the header "Showing 50 of 300".
TEST_F(ComposerTest, MentionListFiltersCountsPicksAndWins) {
  auto p = base();
  for (int i = 0; i < 48; ++i)
    p.participants.append(person(100 + i, "@user" + std::to_string(i) + ":x", std::nullopt));
  p.participants.append(person(1, "@anna:x", "Anna Petrova"));
  p.participants.append(person(2, "@zed:x", std::nullopt, "nnaker"));
  p.totalParticipants = 300;
  proto::RoomBotCommands bot;
  bot.botName = "Helper";
  bot.commands = {{"help", "Help"}};
  p.botCommands = {bot};
  auto m = make(p);
  EXPECT_EQ(m->mentionListHeader(), u"Showing 50 of 300");
  type(*m, QStringLiteral("/x @NNA"));
  EXPECT_EQ(m->typeahead(), ComposerModel::TypeaheadKind::none) << "the 100 ms timer";
  sched.advance(100ms);
  ASSERT_EQ(m->typeahead(), ComposerModel::TypeaheadKind::mentions);
  // The match ignores case and may lie inside a name. "nna" is found in "Anna Petrova", and for
  // the second person in the username "nnaker", since their matrix id does not contain it.
  ASSERT_EQ(m->mentionCandidates().size(), 2);
  EXPECT_EQ(m->mentionCandidates()[0].messengerUserId, 1);
  EXPECT_EQ(m->mentionCandidates()[1].messengerUserId, 2);
  EXPECT_TRUE(m->commandCandidates().isEmpty());
  type(*m, QStringLiteral("hi @an tail"));
  // The caret goes right behind "@an", at 6, in the middle of the text. The query is read up to
  // the caret, so " tail" does not matter.
  m->setField(m->text(), 6, 6);
  sched.advance(100ms);
  EXPECT_TRUE(m->handleKey(down(Qt::Key_Tab)));
  // Tab picks the first candidate. "@Anna Petrova " has 14 characters and replaces "@an" from
  // position 3, so the caret ends at 17. The blank that was already before "tail" stays, hence two
  // in a row.
  EXPECT_EQ(m->text(), u"hi @Anna Petrova  tail");
  EXPECT_EQ(m->selectionStart(), 17);
  EXPECT_EQ(m->mentionedIds(), QList<std::int64_t>{1});
  sched.advance(100ms);
  EXPECT_EQ(m->typeahead(), ComposerModel::TypeaheadKind::none);
  // Deleting the name keeps the id for the next send.
  type(*m, QStringLiteral("hi"));
  m->submit();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ids, (QList<std::int64_t>{1}));
  // Names: display name, local part, whole id.
  EXPECT_EQ(participantName(person(1, "@loc:x", std::nullopt)), u"loc");
  EXPECT_EQ(participantName(person(1, "strange", std::nullopt)), u"strange");
  EXPECT_EQ(participantHandle(person(1, "@loc:x", std::nullopt, "nick")), u"@nick");
  EXPECT_EQ(participantHandle(person(1, "@loc:x", std::nullopt)), u"@loc");
  // A focus loss closes the list.
  type(*m, QStringLiteral("@"));
  sched.advance(100ms);
  EXPECT_EQ(m->mentionCandidates().size(), 50);
  m->setFocused(false);
  sched.advance(100ms);
  EXPECT_EQ(m->typeahead(), ComposerModel::TypeaheadKind::none);
}

// A request from outside is inserted as soon as it is published. A blank is added in front when
// the caret follows a letter, as after "hello", and left out when one is already there, as after
// "@Name ".
TEST_F(ComposerTest, MentionRequestsInsertAtTheCaret) {
  auto p = base();
  p.mentionRequests = std::make_shared<async::Broadcast<proto::RoomParticipant>>();
  auto m = make(p);
  type(*m, QStringLiteral("hello"));
  p.mentionRequests->publish(person(4, "@n:x", "Name"));
  EXPECT_EQ(m->text(), u"hello @Name ");
  EXPECT_EQ(m->mentionedIds(), QList<std::int64_t>{4});
  auto replaced = std::make_shared<async::Broadcast<proto::RoomParticipant>>();
  auto old = p.mentionRequests;
  p.mentionRequests = replaced;
  // New params with another source must also drop the old subscription. "Old" is published after
  // the change and must not reach the field.
  m->setParams(p);
  old->publish(person(5, "@o:x", "Old"));
  replaced->publish(person(6, "@q:x", "New"));
  EXPECT_EQ(m->text(), u"hello @Name @New ");
}

// Commands are matched from their first letter, ignoring case, in the order of the bots. The slash
// must be the very first character, and the list closes once the caret is past a blank.
TEST_F(ComposerTest, CommandsOnlyAfterALeadingSlash) {
  auto p = base();
  proto::RoomBotCommands a;
  a.botName = "A";
  a.commands = {{"help", "h"}, {"start", "s"}};
  proto::RoomBotCommands b;
  b.botName = "B";
  b.commands = {{"hello", "x"}};
  p.botCommands = {a, b};
  auto m = make(p);
  const auto names = [&] {
    QStringList out;
    for (const auto& e : m->commandCandidates())
      out << e.botName + QStringLiteral("/") + QString::fromStdString(e.command.command);
    return out;
  };
  type(*m, QStringLiteral("/"));
  sched.advance(100ms);
  EXPECT_EQ(names(), (QStringList{QStringLiteral("A/help"), QStringLiteral("A/start"),
                                  QStringLiteral("B/hello")}));
  type(*m, QStringLiteral("/HE"));
  sched.advance(100ms);
  EXPECT_EQ(names(), (QStringList{QStringLiteral("A/help"), QStringLiteral("B/hello")}));
  type(*m, QStringLiteral("/x"));
  sched.advance(100ms);
  EXPECT_EQ(m->typeahead(), ComposerModel::TypeaheadKind::none);
  type(*m, QStringLiteral("/help me"));
  sched.advance(100ms);
  EXPECT_EQ(m->typeahead(), ComposerModel::TypeaheadKind::none);
  type(*m, QStringLiteral("a /he"));
  sched.advance(100ms);
  EXPECT_EQ(m->typeahead(), ComposerModel::TypeaheadKind::none);
  // The caret stands behind "/he", so the text after it does not close the list. The pick replaces
  // "/he" and the three blanks with "/help ", which leaves one blank and the caret at 6. It
  // completes the command but does not send it.
  m->setField(QStringLiteral("/he   world"), 3, 3);
  sched.advance(100ms);
  ASSERT_EQ(m->typeahead(), ComposerModel::TypeaheadKind::commands);
  m->pickCommand(m->commandCandidates().first());
  EXPECT_EQ(m->text(), u"/help world");
  EXPECT_EQ(m->selectionStart(), 6);
  EXPECT_TRUE(sent.empty());
}

// ---- attachments and paste

class ComposerFilesTest : public ComposerTest {
 protected:
  // Makes a real file of the given size, since pasted paths are checked on disk; size 0 gives an
  // empty one. The file is closed, and so fully written, by the time the caller has the path.
  QString write(const QString& name, qsizetype size) {
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(size, 'z'));
    return path;
  }
  // The room id is what the model compares with activeRoom before it attaches a paste.
  ComposerParams withFiles() {
    auto p = base();
    p.onSendAttachment = [](PickedAttachment, std::optional<QString>) { return done(); };
    p.roomId = 7;
    return p;
  }
  QTemporaryDir dir;
};

// A draft holds at most 10 files. With 3 there already, f0 to f6 fill it up and f7 to f11 are
// dropped. The clipboard holds no image here, so the model goes on to the file paths.
TEST_F(ComposerFilesTest, PastingTwelveFilesWithThreePendingAddsSeven) {
  auto m = make(withFiles());
  for (int i = 0; i < 3; ++i)
    m->addPending(file(QStringLiteral("p%1").arg(i), QStringLiteral("text/plain")));
  for (int i = 0; i < 12; ++i) clipboard->paths << write(QStringLiteral("f%1.txt").arg(i), 3);
  m->handleKey(down(Qt::Key_Control));
  EXPECT_FALSE(m->handleKey(down(Qt::Key_V))) << "the field still pastes text";
  settle();
  ASSERT_EQ(m->pending().size(), 10);
  EXPECT_EQ(m->pending()[3].fileName, u"f0.txt") << "the last path segment, never the folder";
  EXPECT_EQ(m->pending()[9].fileName, u"f6.txt");
  // A file added directly meets the same limit. It is dropped without an error and leaves a log
  // line.
  m->addPending(file(QStringLiteral("extra"), QStringLiteral("text/plain")));
  EXPECT_EQ(m->pending().size(), 10);
  EXPECT_EQ(logs.last(),
            QStringLiteral("[MessageComposer] вложение extra отброшено: в черновике уже 10"));
}

// The gate holds the read open so that the delay can be measured on the virtual clock: nothing at
// 149 ms, the ring at 150. While it shows, attaching is disabled.
TEST_F(ComposerFilesTest, TheProgressRingOnlyAfter150Ms) {
  auto m = make(withFiles());
  async::Completion<> gate;
  clipboard->imageGate = gate;
  clipboard->image = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray("rest");
  m->paste();
  sched.advance(149ms);
  EXPECT_FALSE(m->pasting());
  sched.advance(1ms);
  EXPECT_TRUE(m->pasting());
  EXPECT_FALSE(m->attachEnabled());
  gate.complete();
  settle();
  EXPECT_FALSE(m->pasting());
  ASSERT_EQ(m->pending().size(), 1);
  EXPECT_EQ(m->pending()[0].fileName, QStringLiteral("clipboard-") +
                                          QString::number(sched.systemMillis()) +
                                          QStringLiteral(".png"));
  EXPECT_EQ(m->text(), u"");

  // A fast read never shows it.
  int ringSeen = 0;
  // Counts at each state change instead of looking once at the end, so that a ring shown for a
  // moment would be noticed too.
  QObject::connect(m.get(), &ComposerModel::stateChanged,
                   [&] { ringSeen += m->pasting() ? 1 : 0; });
  clipboard->imageGate.reset();
  m->paste();
  settle();
  // Goes well past 150 ms, so a timer left behind by the finished paste would fire now and be
  // counted.
  sched.advance(1s);
  EXPECT_EQ(ringSeen, 0);
}

// The read takes time, and the user may have moved to another room meanwhile. The model belongs to
// room 7: with room 8 active the image is thrown away, with room 7 active the same paste is
// attached.
TEST_F(ComposerFilesTest, APasteWhileAnotherRoomIsShownIsDropped) {
  auto m = make(withFiles());
  clipboard->image = QByteArray("\xff\xd8\xff\xe0", 4);
  activeRoom = 8;
  m->paste();
  settle();
  EXPECT_TRUE(m->pending().isEmpty());
  activeRoom = 7;
  m->paste();
  settle();
  EXPECT_EQ(m->pending().size(), 1);
}

TEST_F(ComposerFilesTest, ClipboardFailureAndTooLargeFiles) {
  auto m = make(withFiles());
  clipboard->imageFails = true;
  m->paste();
  settle();
  EXPECT_EQ(snacks, QStringList{KivL10nEn().attachPasteFailed()});
  EXPECT_TRUE(logs.last().startsWith(u"[MessageComposer] Ctrl+V: чтение картинки упало"));
  clipboard->imageFails = false;
  snacks.clear();
  // An empty file is refused and named in the same notice as one that is too large. The folder is
  // skipped without a word, so one file is attached and one name reported.
  clipboard->paths = {write(QStringLiteral("empty.bin"), 0), write(QStringLiteral("ok.bin"), 2),
                      dir.path()};
  m->paste();
  settle();
  EXPECT_EQ(m->pending().size(), 1);
  EXPECT_EQ(snacks,
            QStringList{QStringLiteral("Too large (limit 50 MB), not attached: empty.bin")});
}

// A copied file whose details cannot be read spoils the whole paste: nothing of the list is
// attached, the line names the path, and the user is told in their language.
TEST_F(ComposerFilesTest, APastedFileWithUnreadableDetailsFailsThePaste) {
  // The readable file comes first in the list and still must not be attached: the sizes of all
  // files are needed before any of them goes into the draft.
  const QString ok = write(QStringLiteral("ok.bin"), 2);
  const QString locked = write(QStringLiteral("locked.bin"), 2);
  pastedFileSize = [locked](const QString& path) -> std::int64_t {
    if (path == locked) throw std::runtime_error("Permission denied");
    return QFileInfo(path).size();
  };
  const std::vector<std::shared_ptr<const KivL10n>> languages{std::make_shared<KivL10nEn>(),
                                                              std::make_shared<KivL10nRu>()};
  for (const auto& language : languages) {
    // Set before make(), because the services take their copy of the strings there. The notice
    // follows the language, while the log line is the same in both rounds.
    strings = language;
    snacks.clear();
    auto m = make(withFiles());
    clipboard->paths = {ok, locked};
    m->paste();
    settle();
    EXPECT_TRUE(m->pending().isEmpty());
    EXPECT_FALSE(m->pasting());
    EXPECT_EQ(snacks, QStringList{language->attachPasteFailed()});
    EXPECT_EQ(logs.last(), u"[MessageComposer] Ctrl+V: файл "_s + locked +
                               u" не прочитан (Permission denied)"_s);
  }
  EXPECT_EQ(KivL10nRu().attachPasteFailed(),
            u"Не удалось вставить картинку из буфера обмена. Сохраните её в файл и прикрепите "
            u"скрепкой."_s);

  // The disk's own answer: a path that cannot be opened is unreadable; readable ones attach.
  pastedFileSize = {};
  strings = nullptr;
  snacks.clear();
  auto m = make(withFiles());
  clipboard->paths = {ok};
  m->paste();
  settle();
  EXPECT_EQ(m->pending().size(), 1);
  EXPECT_TRUE(snacks.isEmpty());
}

// The model does not paste text itself. Ctrl+V returns to the field, the test plays the field's
// paste with type(), and one turn later the model looks whether the clipboard text now stands
// right before the caret. If it does and looks like code, it is wrapped there.
TEST_F(ComposerFilesTest, PastedCodeIsWrappedOneTurnLaterOnlyWhenItLandedBeforeTheCaret) {
  auto m = make(withFiles());
  const QString code = QStringLiteral("int main() {\n  return 0;\n}");
  ASSERT_TRUE(looksLikeCode(code));
  clipboard->text = code;
  type(*m, QStringLiteral("see "));
  m->handleKey(down(Qt::Key_Control));
  m->handleKey(down(Qt::Key_V));
  type(*m, QStringLiteral("see ") + code);  // the field's own paste
  settle();
  EXPECT_EQ(m->text(), QStringLiteral("see ") + wrapAsCodeBlock(code));
  EXPECT_EQ(m->selectionStart(), m->text().size());

  clipboard->text = QStringLiteral("just some words");
  type(*m, QStringLiteral("x"));
  // Ctrl is still held from the first part, since no key-up was sent, so V alone is a paste again.
  // These words do not look like code and stay as they are.
  m->handleKey(down(Qt::Key_V));
  type(*m, QStringLiteral("xjust some words"));
  settle();
  EXPECT_EQ(m->text(), u"xjust some words");

  clipboard->text = code;
  type(*m, QString());
  m->handleKey(down(Qt::Key_V));
  type(*m, QStringLiteral("something else"));  // the paste did not land as read
  settle();
  EXPECT_EQ(m->text(), u"something else");
}

// The sink is shared, and a new composer for it replaces the handler before the old one is
// disposed. Clearing it without a check would switch off dropping for the composer on screen.
TEST_F(ComposerFilesTest, DropSinkIsClearedOnlyWhileItIsStillOurs) {
  auto sink = std::make_shared<AttachmentDropSink>();
  auto p = withFiles();
  p.dropSink = sink;
  auto first = make(p);
  EXPECT_TRUE(sink->hasHandler());
  const auto path = write(QStringLiteral("dropped.txt"), 4);
  // Nobody waits for the drop, so the task is detached, and settle() carries it to its end before
  // the result is read.
  async::detach(sink->handler()({{QStringLiteral("dropped.txt"), 4, path}}));
  settle();
  EXPECT_EQ(first->pending().size(), 1);
  auto second = make(p);
  first->dispose();
  EXPECT_TRUE(sink->hasHandler()) << "the second composer's handler stays";
  second->dispose();
  EXPECT_FALSE(sink->hasHandler());
}

// The path is a script for the reader: a number is how many bytes to return, "unreadable" is a
// failed read. This lets a candidate state one size and deliver another.
QCoro::Task<std::optional<QByteArray>> sizedRead(QString path) {
  if (path == u"unreadable") co_return std::nullopt;
  co_return QByteArray(path.toLongLong(), 'q');
}

// The limit is 50 * 1024 * 1024 = 52,428,800 bytes, and exactly that much is accepted. The size is
// checked twice, as stated and as read: grew.bin states 5 bytes, delivers one too many and is
// rejected. An unreadable file is left out of both lists.
TEST(AttachmentCandidates, SizeLimitOrderAndTheStop) {
  const QList<AttachmentCandidate> candidates{
      {QStringLiteral("max.bin"), 52'428'800, QStringLiteral("52428800")},
      {QStringLiteral("over.bin"), 52'428'801, QStringLiteral("1")},
      {QStringLiteral("zero.bin"), 0, QStringLiteral("1")},
      {QStringLiteral("broken.bin"), 5, QStringLiteral("unreadable")},
      {QStringLiteral("grew.bin"), 5, QStringLiteral("52428801")},
      {QStringLiteral("b.pdf"), 5, QStringLiteral("5")},
      {QStringLiteral("c"), 5, QStringLiteral("5")},
      {QStringLiteral("huge-after.bin"), 99'999'999'999, QStringLiteral("1")},
  };
  AttachmentPickOutcome outcome;
  auto run = [](QList<AttachmentCandidate> c, int max,
                AttachmentPickOutcome* out) -> QCoro::Task<> {
    // Neither lambda captures anything. Captures live in the lambda object and not in the
    // coroutine's frame, and this temporary object is gone as soon as the call returns. Parameters
    // are copied into the frame and stay valid.
    return [](QList<AttachmentCandidate> c, int max, AttachmentPickOutcome* out) -> QCoro::Task<> {
      auto building = buildAttachmentsFromCandidates(std::move(c), max, [](QString p) { return sizedRead(p); });
      auto awaited = co_await building;
      *out = std::move(awaited);
    }(std::move(c), max, out);
  };
  async::detach(run(candidates, 2, &outcome));
  async::drain();
  ASSERT_EQ(outcome.attachments.size(), 2);
  EXPECT_EQ(outcome.attachments[0].fileName, u"max.bin");
  EXPECT_EQ(outcome.attachments[0].bytes.size(), 52'428'800);
  EXPECT_EQ(outcome.attachments[1].fileName, u"b.pdf");
  EXPECT_EQ(outcome.attachments[1].mimeType, u"application/pdf");
  EXPECT_EQ(outcome.rejectedNames,
            (QStringList{QStringLiteral("over.bin"), QStringLiteral("zero.bin"),
                         QStringLiteral("grew.bin")}))
      << "stops at the third acceptable file: c and later are neither attached nor named";
  // The first file has no bytes and is rejected although it is under the limit.
  const auto parts =
      partitionBySizeLimit({{QByteArray(), QStringLiteral("a"), QStringLiteral("e")},
                            {QByteArray(1, 'x'), QStringLiteral("a"), QStringLiteral("one")}});
  EXPECT_EQ(parts.rejectedNames, QStringList{QStringLiteral("e")});
}

// A picker that answers at once, as told; it notes whether the pick flag was up meanwhile.
class ScriptedImagePicker : public ImagePicker {
 public:
  // A coroutine, so the scripted failure is stored in the task and comes out at the await, unlike
  // the fake clipboard's, which leaves the call.
  QCoro::Task<QList<PlatformPickedImage>> pickMultiImage(int limit) override {
    askedLimit = limit;
    // Read while the picker is being asked, which shows that the caller raised the flag before the
    // request and not after it.
    flagWhileOpen = pickInProgress();
    if (failure) std::rethrow_exception(failure);
    co_return images;
  }
  QList<PlatformPickedImage> images;
  std::exception_ptr failure;
  int askedLimit = -1;
  bool flagWhileOpen = false;
};

// A detached task hands nothing back, so the result and the exception go out through pointers,
// whose targets must live until the drain is over. Neither is reset on entry: a test that calls
// this again clears them first.
QCoro::Task<> collectImages(std::shared_ptr<ImagePicker> picker, int max,
                            QList<PickedAttachment>* out, std::exception_ptr* thrown) {
  try {
    auto picking = pickImagesAttachment(std::move(picker), max,
                                        [](QString p) { return readNow(std::move(p)); });
    QList<PickedAttachment> got = co_await picking;
    *out = got;
  } catch (...) {
    *thrown = std::current_exception();
  }
}

// The decision rests on the type of the exception and its code, not on its text. A null pointer
// and a thrown int must pass through without harm, and an already converted exception is not taken
// for a new refusal.
TEST(ConcurrentPicks, OnlyThePlatformsMultipleRequestRefusalCounts) {
  struct Case {
    const char* what;
    std::exception_ptr error;
    bool concurrent;
  };
  const Case cases[] = {
      {"refusal", std::make_exception_ptr(PlatformPickError(kMultipleRequestCode, "busy")), true},
      {"other code", std::make_exception_ptr(PlatformPickError(u"no_access"_s, "denied")), false},
      {"code as text", std::make_exception_ptr(std::runtime_error("multiple_request")), false},
      {"already converted", std::make_exception_ptr(ConcurrentPickException()), false},
      {"not an exception", std::make_exception_ptr(42), false},
      {"nothing", nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isConcurrentPickError(c.error), c.concurrent) << c.what;
  EXPECT_STREQ(ConcurrentPickException().what(), "ConcurrentPickException: выбор уже выполняется");
}

TEST(ConcurrentPicks, SeveralImagesFlagTheirPickAndMapItsFailures) {
  auto reporter = std::make_shared<RecordingErrorReporter>();
  // The runtime is shared by the whole process, so the reporter is taken out again at the end;
  // otherwise later tests would report into this one.
  MessengerRuntime::instance().configureErrorReporter(reporter);
  QTemporaryDir dir;
  const QString onDisk = dir.filePath(u"holiday.JPG"_s);
  {
    QFile f(onDisk);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("jpeg!");
  }
  auto picker = std::make_shared<ScriptedImagePicker>();
  // Four cases in one pick. The first has its bytes in memory, so its missing path does not
  // matter. The second must be read from disk, the third cannot be read, and the fourth has bytes
  // but no known type.
  picker->images = {{u"/gone/inmemory.webp"_s, QByteArray("webp"), u"image/webp"_s},
                    {onDisk, std::nullopt, QString()},
                    {dir.filePath(u"vanished.png"_s), std::nullopt, QString()},
                    {dir.filePath(u"notes.unknownext"_s), QByteArray("n"), QString()}};
  QList<PickedAttachment> got;
  std::exception_ptr thrown;
  async::detach(collectImages(picker, 4, &got, &thrown));
  async::drain();
  EXPECT_FALSE(thrown);
  EXPECT_EQ(picker->askedLimit, 4);
  EXPECT_TRUE(picker->flagWhileOpen);
  EXPECT_FALSE(pickInProgress());
  ASSERT_EQ(got.size(), 3);  // the vanished file is reported and left out
  EXPECT_EQ(got[0].bytes, QByteArray("webp"));
  EXPECT_EQ(got[0].fileName, u"inmemory.webp");
  EXPECT_EQ(got[1].bytes, QByteArray("jpeg!"));
  // The five bytes in the file are no JPEG data, so the type comes from the file name, and the
  // upper-case extension must be recognised.
  EXPECT_EQ(got[1].mimeType, u"image/jpeg");
  // With neither a given type nor a known extension the general binary type is used, and the file
  // is still attached.
  EXPECT_EQ(got[2].mimeType, u"application/octet-stream");
  ASSERT_EQ(reporter->entries.size(), 1u);
  EXPECT_EQ(reporter->entries[0].tags.at("operation"), "readBytes(vanished.png)");

  // The platform's refusal of a second request becomes the exception the sheet swallows.
  picker->failure = std::make_exception_ptr(PlatformPickError(kMultipleRequestCode, "busy"));
  got.clear();
  async::detach(collectImages(picker, 2, &got, &thrown));
  async::drain();
  ASSERT_TRUE(thrown);
  EXPECT_THROW(std::rethrow_exception(thrown), ConcurrentPickException);
  // The flag must be lowered on failure too, or later code would take the pick as still running.
  // The refusal is no error worth a report, so the count of entries stays at one.
  EXPECT_FALSE(pickInProgress());
  EXPECT_EQ(reporter->entries.size(), 1u);

  // Any other failure is reported under its operation and gives nothing.
  picker->failure = std::make_exception_ptr(PlatformPickError(u"no_access"_s, "denied"));
  thrown = nullptr;
  async::detach(collectImages(picker, 2, &got, &thrown));
  async::drain();
  EXPECT_FALSE(thrown);
  EXPECT_TRUE(got.isEmpty());
  EXPECT_FALSE(pickInProgress());
  ASSERT_EQ(reporter->entries.size(), 2u);
  EXPECT_EQ(reporter->entries[1].text, "denied");
  EXPECT_EQ(reporter->entries[1].tags,
            (ErrorTags{{"scope", "attachment_picker"}, {"operation", "pickMultiImage"}}));
  MessengerRuntime::instance().configureErrorReporter(nullptr);
}

// Just the slash separates folders. A backslash may be part of a file name on Linux, so it stays
// in the second name.
TEST(AttachmentNames, TheLastPathSegmentNotTheWholePath) {
  EXPECT_EQ(attachmentFileName(QStringLiteral("/home/ann/Documents/report.pdf")), u"report.pdf");
  EXPECT_EQ(attachmentFileName(QStringLiteral("/tmp/odd\\name.txt")), u"odd\\name.txt");
}

TEST(PastedImages, SniffingAndNames) {
  struct Case {
    QByteArray bytes;
    std::optional<QString> mime;
  };
  // A signature counts when it is complete: seven bytes of the PNG one are not enough, and RIFF
  // alone could also be a sound file, so the format name behind it decides. Lengths are given
  // where the bytes contain zeros, because QByteArray would otherwise stop at the first.
  const Case cases[] = {
      {QByteArray("\x89PNG\r\n\x1a\n..", 10), QStringLiteral("image/png")},
      {QByteArray("\x89PNG\r\n\x1a", 7), std::nullopt},
      {QByteArray("\xff\xd8\xff", 3), QStringLiteral("image/jpeg")},
      {QByteArray("GIF89a"), QStringLiteral("image/gif")},
      {QByteArray("RIFF\0\0\0\0WEBPVP8", 15), QStringLiteral("image/webp")},
      {QByteArray("RIFF\0\0\0\0WAVEfmt", 15), std::nullopt},
      {QByteArray("BM"), QStringLiteral("image/bmp")},
      {QByteArray("II*\0", 4), QStringLiteral("image/tiff")},
      {QByteArray("MM\0*", 4), QStringLiteral("image/tiff")},
      {QByteArray("MM\0", 3), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sniffImageMime(c.bytes), c.mime) << c.bytes.toHex().toStdString();

  // PNG and JPEG data is attached byte for byte. The name is made from the time passed in and the
  // ending for the type.
  const QByteArray png("\x89PNG\r\n\x1a\nxyz", 11);
  const auto kept = pastedImageAttachment(png, 1700000000123);
  EXPECT_EQ(kept.bytes, png);
  EXPECT_EQ(kept.mimeType, u"image/png");
  EXPECT_EQ(kept.fileName, u"clipboard-1700000000123.png");
  EXPECT_EQ(pastedImageAttachment(QByteArray("\xff\xd8\xff\xe0", 4), 5).fileName,
            u"clipboard-5.jpg");

  QImage image(3, 2, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray bmp;
  QBuffer buffer(&bmp);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "BMP");
  // A BMP that can be decoded is turned into a PNG, and its type and name follow the new bytes,
  // not the old ones.
  const auto reencoded = pastedImageAttachment(bmp, 9);
  EXPECT_EQ(reencoded.mimeType, u"image/png");
  EXPECT_EQ(reencoded.fileName, u"clipboard-9.png");
  EXPECT_EQ(sniffImageMime(reencoded.bytes), QStringLiteral("image/png"));

  // This one has the BMP signature but no image behind it. Decoding fails, so the bytes are kept
  // under their own type instead of losing the paste.
  const auto broken = pastedImageAttachment(QByteArray("BMbroken"), 9);
  EXPECT_EQ(broken.mimeType, u"image/bmp");
  EXPECT_EQ(broken.fileName, u"clipboard-9.bmp");
  // Bytes with no known signature are passed on unchanged and labelled as PNG.
  const auto unknown = pastedImageAttachment(QByteArray("??"), 9);
  EXPECT_EQ(unknown.mimeType, u"image/png");
  EXPECT_EQ(unknown.bytes, QByteArray("??"));
}

// ---- voice notes

struct FakeRecorder : AudioRecorder {
  // Lives apart from the recorder, because the model owns the recorder and may destroy it. The
  // test keeps its hand on the script through the shared pointer and can still read paths and
  // stops afterwards.
  struct Script {
    bool permission = true;
    bool startFails = false;
    std::optional<async::Completion<>> startGate;
    QStringList paths;
    int stops = 0;
  };
  explicit FakeRecorder(std::shared_ptr<Script> s) : script(std::move(s)) {}
  QCoro::Task<bool> hasPermission() override { return answer(script->permission); }
  // The failure comes before the path is noted and the file made, so a failed start leaves nothing
  // behind. Otherwise the file exists at once, even while startGate holds the start open, so tests
  // can check that it gets deleted.
  QCoro::Task<> start(QString path) override {
    if (script->startFails) throw std::runtime_error("device busy");
    script->paths << path;
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("voice");
    if (script->startGate) return waitFor(*script->startGate);
    return done();
  }
  // Gives back the first path on the list, not the latest. A test that records twice has to clear
  // the paths in between.
  QCoro::Task<std::optional<QString>> stop() override {
    ++script->stops;
    return [](QString p) -> QCoro::Task<std::optional<QString>> {
      co_return p;
    }(script->paths.value(0));
  }
  std::shared_ptr<Script> script;
};

class ComposerVoiceTest : public ComposerFilesTest {
 protected:
  // Builds the model itself instead of using make(), since the recorder factory and the folder
  // must be in the services before the model gets them. Each new recorder shares the same script.
  std::unique_ptr<ComposerModel> recorderModel() {
    auto p = withFiles();
    p.onSendAttachment = [this](PickedAttachment f, std::optional<QString> album) {
      notes.push_back(f);
      // A voice note goes through the same handler as files but must not join an album.
      EXPECT_FALSE(album.has_value());
      return done();
    };
    auto s = services();
    s.recorders = [this] {
      return std::unique_ptr<AudioRecorder>(std::make_unique<FakeRecorder>(script));
    };
    s.voiceDirectory = [this] { return std::optional<QString>(dir.path()); };
    auto m = std::make_unique<ComposerModel>(std::move(p), std::move(s));
    m->setFocused(true);
    return m;
  }
  std::shared_ptr<FakeRecorder::Script> script = std::make_shared<FakeRecorder::Script>();
  std::vector<PickedAttachment> notes;
};

// One second is the shortest note and is itself allowed: 900 ms gives the notice, 1000 ms is sent.
// The recorded file is deleted in both cases, because a sent note carries its bytes in memory.
TEST_F(ComposerVoiceTest, UnderOneSecondIsRefusedExactlyOneSecondIsSent) {
  auto m = recorderModel();
  EXPECT_TRUE(m->showsRecordButton());
  m->pressRecord();
  settle();
  ASSERT_TRUE(m->recording());
  sched.advance(900ms);
  m->releaseRecord();
  settle();
  EXPECT_FALSE(m->recording());
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(snacks, QStringList{KivL10nEn().voiceTooShort()});
  ASSERT_EQ(script->paths.size(), 1);
  EXPECT_TRUE(script->paths[0].startsWith(dir.path() + QStringLiteral("/kiv_voice_")));
  EXPECT_FALSE(QFile::exists(script->paths[0]));

  script->paths.clear();
  m->pressRecord();
  settle();
  sched.advance(1s);
  m->releaseRecord();
  settle();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].mimeType, u"audio/mp4");
  EXPECT_EQ(notes[0].fileName, QStringLiteral("voice-") + QString::number(sched.systemMillis()) +
                                   QStringLiteral(".m4a"));
  EXPECT_EQ(notes[0].bytes, QByteArray("voice"));
  EXPECT_FALSE(QFile::exists(script->paths[0]));
  EXPECT_FALSE(m->sending());
}

// The button is let go while the recorder is still opening. Stopping must wait for the start to
// finish, so stops is 0 until the gate opens and 1 afterwards. No time has passed, so the note is
// too short, and the file that start made is deleted.
TEST_F(ComposerVoiceTest, AReleaseWhileStartingStopsRightAfterTheStart) {
  auto m = recorderModel();
  async::Completion<> gate;
  script->startGate = gate;
  m->pressRecord();
  settle();
  m->releaseRecord();
  EXPECT_EQ(script->stops, 0);
  gate.complete();
  settle();
  EXPECT_EQ(script->stops, 1);
  EXPECT_FALSE(m->recording());
  EXPECT_EQ(snacks, QStringList{KivL10nEn().voiceTooShort()});
  EXPECT_FALSE(QFile::exists(script->paths[0]));
}

// A short tap, a refused microphone and a failed start each have their own notice. Of the three
// just the failed start is reported as an error, since the other two are the user's own doing.
TEST_F(ComposerVoiceTest, RefusalFailureTapAndDispose) {
  auto m = recorderModel();
  m->tapRecord();
  script->permission = false;
  m->pressRecord();
  settle();
  script->permission = true;
  script->startFails = true;
  m->pressRecord();
  settle();
  EXPECT_EQ(snacks, (QStringList{KivL10nEn().voiceHoldToRecord(), KivL10nEn().voiceMicDenied(),
                                 KivL10nEn().voiceFailed()}));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].at("voice.action"), "startRecording");
  EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty()) << "no file left behind";

  script->startFails = false;
  m->pressRecord();
  settle();
  ASSERT_TRUE(m->recording());
  sched.advance(3s);
  // Three seconds would be long enough to send, but a composer that goes away drops the recording:
  // the file is deleted and no note goes out.
  m->dispose();
  settle();
  EXPECT_TRUE(notes.empty());
  EXPECT_FALSE(QFile::exists(script->paths.last()));
}

}  // namespace
}  // namespace kiv::messenger
