// The chat's message actions through fakes on virtual time: the sheet's rows and what each
// row does, sharing, selection, the handlers' texts, escalation, rename, search, the pinned
// banner, read receipts and the thread page model.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QMimeData>
#include <QTimeZone>

#include "async/completion.h"
#include "async/errors.h"
#include "async/loop.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "bubbles/body_text.h"
#include "bubbles/file_actions.h"
#include "chat_actions/chat_handlers.h"
#include "chat_actions/message_actions.h"
#include "chat_actions/message_selection.h"
#include "chat_actions/pinned_and_receipts.h"
#include "chat_actions/search_in_room.h"
#include "chat_actions/thread_page.h"
#include "i18n/kiv_l10n.h"
#include "messages/messages_rpc.h"
#include "protocol/errors/insufficient_power_exception.h"
#include "protocol/errors/peer_unavailable_exception.h"
#include "protocol/errors/room_unavailable_exception.h"
#include "protocol/errors/task_integration_not_configured_exception.h"
#include "tests/support/qt_test_text.h"

namespace kiv::messenger {
namespace {

using namespace std::chrono_literals;
using async::testing::capture;

// The room that records, targets and contexts share. Cases about another room use a different id,
// such as 8 in the forward source table, so "same room" and "other room" can be told apart by
// comparing with 7.
constexpr std::int64_t kRoom = 7;
// Fixed origin for server timestamps, so tests can pass small offsets: record("$d", 0) lies at the
// origin and a deletion at offset 5 comes 5 ms later. Only the order of the offsets matters to
// tests that sort by age.
constexpr std::int64_t kBaseMs = 1'700'000'000'000;

std::shared_ptr<const KivL10n> en() { return KivL10n::forLanguage(UiLanguage::en); }
std::shared_ptr<const KivL10n> ru() { return KivL10n::forLanguage(UiLanguage::ru); }

QCoro::Task<> done() { co_return; }
// The co_return after the throw is never reached, but it makes the function a coroutine. The
// exception is then stored in the returned task and comes out where the task is awaited; without
// that line the call itself would throw, before the code under test had a task to await.
QCoro::Task<> failWith(std::exception_ptr error) {
  std::rethrow_exception(error);
  co_return;
}
template <class E>
std::function<QCoro::Task<>()> failing(E error) {
  // The exception pointer keeps the concrete type E, so code that catches a typed failure such as
  // InsufficientPowerException still matches it. The lambda copies the pointer and can be called
  // repeatedly, each call giving a new failing task.
  auto ptr = std::make_exception_ptr(std::move(error));
  return [ptr] { return failWith(ptr); };
}

// Builds a text message from Ann (id 99, @ann:kiv), never from the viewer, whom these tests call
// id 12 or @me:kiv. Callers change the returned record before turning it into a ChatMessage. The
// body defaults to "text", which the sharing table relies on: that word must not turn up beside a
// shared file.
proto::MessengerMessage record(const std::string& eventId, std::int64_t atMs, const std::string& body = "text") {
  proto::MessengerMessage m;
  m.matrixEventId = eventId;
  m.roomId = kRoom;
  m.matrixRoomId = "!r:kiv";
  m.senderMessengerUserId = 99;
  m.senderMatrixUserId = "@ann:kiv";
  m.msgType = "m.text";
  m.body = body;
  m.serverTimestamp = proto::Timestamp::fromMillisUtc(kBaseMs + atMs);
  return m;
}

// Album membership travels as JSON inside the content bytes. The id is pasted in without escaping,
// so it must not contain quotes or backslashes. Content set earlier on the record is replaced.
void setAlbum(proto::MessengerMessage& m, const std::string& albumId) {
  const std::string json = R"({"kiv.album_id":")" + albumId + R"("})";
  m.content = proto::Bytes(json.begin(), json.end());
}

void setAttachment(proto::MessengerMessage& m, const std::string& mime, const std::string& name) {
  proto::AttachmentRef a;
  a.mxcUrl = "mxc://kiv/" + name;
  a.mimeType = mime;
  a.originalFilename = name;
  a.sizeBytes = 3;
  m.attachment = a;
}

ChatMessage sent(const std::string& eventId, std::int64_t atMs = 0, const std::string& body = "text") {
  return ChatMessage::fromServer(record(eventId, atMs, body));
}

// A message of the viewer's own that is still being sent, identified by its transaction id. The id
// chooses the path in later tests: FakeTarget treats "outbox-txn" as queued in the outbox and
// other ids as held by the controller.
ChatMessage pending(const QString& txn, async::Scheduler& clock) {
  ChatMessage::OptimisticArgs args;
  args.body = QStringLiteral("queued");
  args.clientTxnId = txn;
  args.senderMatrixUserId = QStringLiteral("@me:kiv");
  args.senderMessengerUserId = 12;
  return ChatMessage::optimistic(args, clock);
}

// Records snack bars and reports.
struct Outcomes {
  // One shown snack bar. The duration is kept with the text because the tests tell outcomes apart
  // by it too: 2 s for a finished pin or forward, 3 s for a failure, 4 s for a write ban, 5 s for
  // a created task.
  struct Snack {
    QString text;
    std::chrono::milliseconds duration;
  };
  std::vector<Snack> snacks;
  std::vector<ErrorTags> reports;
  std::vector<QString> copied;
  std::vector<QString> actionLabels;
  // What the last snack bar's button would do. It is stored and not run, so a test presses the
  // button by calling it and can show that nothing happens before that.
  std::function<void()> snackAction;

  // The callbacks capture this, so the Outcomes object has to stay in place and outlive each
  // services copy and any task still using one. Tests declare it before starting the action and
  // drain the loop before it leaves scope.
  ChatActionServices services(std::shared_ptr<const KivL10n> strings = en()) {
    ChatActionServices s;
    s.strings = std::move(strings);
    s.showSnack = [this](QString text, std::chrono::milliseconds d) { snacks.push_back({text, d}); };
    s.showActionSnack = [this](QString text, QString label, std::function<void()> action,
                               std::chrono::milliseconds d) {
      // A snack bar with a button is also entered in snacks, so lastSnack() and the duration
      // checks work for both kinds. A non-empty actionLabels shows that the variant with a button
      // was used.
      snacks.push_back({text, d});
      actionLabels.push_back(label);
      snackAction = std::move(action);
    };
    s.reportError = [this](std::exception_ptr, ErrorTags tags) { reports.push_back(tags); };
    s.copyText = [this](QString text) { copied.push_back(text); };
    s.openExternal = [](QUrl) { return true; };
    return s;
  }
  // Gives an empty string when nothing was shown, which lets table tests compare against QString()
  // for "no snack bar". Qt treats null and empty strings as equal, so a snack bar with empty text
  // would look the same here; tests that care check snacks.size().
  QString lastSnack() const { return snacks.empty() ? QString() : snacks.back().text; }
};

// ---------------------------------------------------------------- the action sheet's rows

using A = MessageAction;

// Each case compares the complete row list, so order counts as much as presence. Adding a row to
// the sheet, or moving one, means updating the cases whose inputs allow it.
TEST(MessageActionRows, FollowTheMessageAndTheSheetsInputs) {
  async::VirtualScheduler clock;
  auto deletedRecord = record("$d", 0);
  deletedRecord.deletedAt = proto::Timestamp::fromMillisUtc(kBaseMs + 5);
  auto imageRecord = record("$i", 0);
  setAttachment(imageRecord, "image/png", "a.png");
  const ChatMessage plain = sent("$p");
  const ChatMessage deleted = ChatMessage::fromServer(deletedRecord);
  const ChatMessage image = ChatMessage::fromServer(imageRecord);
  const ChatMessage queued = pending(QStringLiteral("txn-1"), clock);
  // Gives a failed message derived from the queued one, so the two differ in their sending state
  // and not in text or transaction id. That makes the extra retry row depend on the state alone.
  const ChatMessage failed = queued.failed();

  struct Case {
    const char* name;
    const ChatMessage* message;
    MessageActionFlags flags;
    bool reduced, reactions;
    std::vector<A> rows;
  };
  MessageActionFlags others;
  // Turns on each optional input for somebody else's message, so the matching case shows the
  // longest list. pinnedAll changes one flag of it, and the result must differ in one place: unpin
  // stands where pin stood.
  MessageActionFlags all{.own = false, .canPin = true, .hasReplyWithMention = true, .hasDirectMessage = true,
                         .reportHookSet = true, .pinned = false, .taskIntegrationAvailable = true};
  MessageActionFlags pinnedAll = all;
  pinnedAll.pinned = true;
  // The report hook is set here on purpose. Its row must still be missing, because a message of
  // one's own offers edit and delete instead of report.
  MessageActionFlags own{.own = true, .canPin = false, .reportHookSet = true};
  // The outbox flag is what separates the last two kinds of unsent message: the same queued
  // message gives copy alone with the own flags, but retry, cancel and copy with these.
  MessageActionFlags outbox{.own = true, .inOutbox = true};
  // The reduced sheet belongs to unsent messages. A deleted message is not reduced, yet it loses
  // the quick reactions and, although pinning, reporting and tasks are all enabled in its flags,
  // keeps just copy, edit and delete.
  const std::vector<Case> cases = {
      {"another's message, nothing extra", &plain, others, false, true,
       {A::reply, A::copy, A::forward, A::select, A::share}},
      {"another's message, every input", &plain, all, false, true,
       {A::reply, A::replyWithMention, A::directMessage, A::pin, A::copy, A::forward, A::report, A::select,
        A::share, A::createTask}},
      {"pinned shows unpin", &plain, pinnedAll, false, true,
       {A::reply, A::replyWithMention, A::directMessage, A::unpin, A::copy, A::forward, A::report, A::select,
        A::share, A::createTask}},
      {"own: edit and delete, never report", &plain, own, false, true,
       {A::reply, A::copy, A::forward, A::select, A::edit, A::remove, A::share}},
      {"an image adds copy image", &image, others, false, true,
       {A::reply, A::copy, A::copyImage, A::forward, A::select, A::share}},
      {"deleted keeps copy, edit and delete", &deleted, MessageActionFlags{.own = true, .canPin = true,
                                                                          .reportHookSet = true,
                                                                          .taskIntegrationAvailable = true},
       false, false, {A::copy, A::edit, A::remove}},
      {"pending, neither failed nor queued: copy alone", &queued, own, true, false, {A::copy}},
      {"failed: retry and copy", &failed, own, true, false, {A::retry, A::copy}},
      {"queued in the outbox: retry, cancel, copy", &queued, outbox, true, false,
       {A::retry, A::cancelSending, A::copy}},
  };
  for (const auto& c : cases) {
    const auto rows = messageActionRows(*c.message, c.flags);
    EXPECT_EQ(rows.reduced, c.reduced) << c.name;
    EXPECT_EQ(rows.quickReactions, c.reactions) << c.name;
    EXPECT_EQ(rows.rows, c.rows) << c.name;
  }
}

// The exact strings matter, since a reaction is sent as its text. The heart must be U+2764
// followed by the variation selector U+FE0F, two UTF-16 units; dropping the selector would give a
// different string and so a different reaction.
TEST(MessageActionRows, QuickReactionsAreTheSixInOrder) {
  const auto& r = quickReactions();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0], q("👍"));
  EXPECT_EQ(r[1], QString::fromUtf16(u"\u2764\uFE0F"));
  EXPECT_EQ(r[1].size(), 2);
  EXPECT_EQ(r[2], q("😂"));
  EXPECT_EQ(r[3], q("😮"));
  EXPECT_EQ(r[4], q("😢"));
  EXPECT_EQ(r[5], q("🙏"));
}

// ---------------------------------------------------------------- what the rows do

struct FakeTarget {
  // One line per call, the operation's name followed by its arguments, in the order the calls
  // arrive. Comparing the whole vector therefore also proves that no other recorded operation ran.
  std::vector<std::string> calls;
  // Shared by pin, unpin, delete, both retries, discard and forward, so a test makes whichever one
  // it runs fail by setting a single field. Reactions and task creation do not look at it.
  std::function<QCoro::Task<>()> outcome = [] { return done(); };
  // Read without a check when a task is created, so a test that reaches createTask has to set
  // either this or taskError. The error wins when both are set.
  std::optional<proto::TaskLink> link;
  std::exception_ptr taskError;
  QList<ChatMessage> album;
  // Download results by media URL. An unknown URL is not a failure: the lookup inserts an empty
  // entry and the download succeeds with zero bytes. A failing download needs a different
  // callback, as in the failure table.
  std::map<std::string, QByteArray> files;
  QList<std::int64_t> forwardedTo;

  // Static, with its arguments taken by value, so the coroutine frame owns what it needs and does
  // not depend on the fake or on a caller's temporaries. The rethrow happens inside the coroutine
  // and so reaches whoever awaits the task.
  static QCoro::Task<proto::TaskLink> taskOf(std::optional<proto::TaskLink> link, std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
    co_return *link;
  }
  static QCoro::Task<proto::AttachmentBytes> bytesOf(QByteArray bytes) {
    proto::AttachmentBytes out;
    out.bytes.assign(bytes.begin(), bytes.end());
    co_return out;
  }

  // Builds the set of callbacks the actions work through. Most of them capture this, so the
  // FakeTarget must outlive the context made from it. Fields such as outcome and album are read
  // when a callback runs, so they may still be changed after the target is built.
  MessageActionTarget target() {
    MessageActionTarget t;
    t.roomId = kRoom;
    t.isPinned = [](const QString&) { return false; };
    // Exactly one transaction id counts as queued in the outbox. This answer sends a retry either
    // to retryOutbox or to the controller's retry.
    t.isOutboxTxn = [](const QString& txn) { return txn == QLatin1String("outbox-txn"); };
    t.setReplyTarget = [this](ChatMessage m) { calls.push_back("reply " + m.body().toStdString()); };
    t.toggleReaction = [this](QString id, QString e) {
      calls.push_back("react " + id.toStdString() + " " + e.toStdString());
      return done();
    };
    // Makes one callback per operation: it records "name argument", then returns the shared
    // outcome. The call is recorded before the outcome is known, so a failing operation leaves its
    // trace as well. The returned lambda copies this and the name and does not refer back to op.
    auto op = [this](const char* name) {
      return [this, name](QString arg) {
        calls.push_back(std::string(name) + " " + arg.toStdString());
        return outcome();
      };
    };
    t.pinMessage = op("pin");
    t.unpinMessage = op("unpin");
    t.deleteMessage = op("delete");
    t.retry = op("retry");
    t.retryOutbox = op("retryOutbox");
    t.discardOutbox = op("discard");
    t.forwardToRooms = [this](QList<ChatMessage> messages, QList<std::int64_t> ids) {
      // Records how many messages were forwarded, not how many rooms: one message sent to three
      // rooms gives "forward 1". The rooms go to forwardedTo.
      calls.push_back("forward " + std::to_string(messages.size()));
      forwardedTo = ids;
      return outcome();
    };
    t.createTask = [this](QString body, QString id) {
      calls.push_back("task " + body.toStdString() + " " + id.toStdString());
      return taskOf(link, taskError);
    };
    // Answers with whatever the test stored, whichever message is asked about. An empty list
    // stands for an album that is not loaded.
    t.albumMembersOf = [this](const ChatMessage&) { return album; };
    t.downloadFullSize = [this](std::string mxc) {
      calls.push_back("download " + mxc);
      return bytesOf(files[mxc]);
    };
    return t;
  }
};

// Fills only what each action needs. Pickers, confirmations, the report hook and the pin state are
// left for the test to set on the returned context before it calls run().
MessageActionContext contextFor(const ChatMessage& m, FakeTarget& fake, Outcomes& out,
                                std::shared_ptr<const KivL10n> strings = en()) {
  MessageActionContext c{m, fake.target(), out.services(std::move(strings))};
  return c;
}

// The unreachable co_return makes this a coroutine, so the failure waits in the task until the
// share awaits it and does not escape from the call that starts the download.
QCoro::Task<proto::AttachmentBytes> failedDownload(std::string) {
  throw std::runtime_error("download failed");
  co_return proto::AttachmentBytes{};
}

// Runs one action to its end. The action must finish without an error even when its operation
// failed, because failures are meant to be told and reported inside it and not passed to the
// caller. A failing ASSERT here leaves this helper only; the calling test goes on with its own
// checks.
void run(MessageActionContext c, MessageAction a) {
  auto outcome = capture(runMessageAction(std::move(c), a));
  async::drain();
  ASSERT_TRUE(outcome->done);
  ASSERT_FALSE(outcome->error);
}

// Each action meets an ordinary runtime error and must make one report, tagged with its own name,
// and one 3-second snack bar. Reporting a message is the exception: its failure is reported but
// not shown, which the null text marks.
TEST(MessageActionEffects, FailureTableTagsAndTexts) {
  const ChatMessage m = sent("$e");
  struct Case {
    MessageAction action;
    bool pinned;
    const char* tag;
    const char* text;
  };
  const std::vector<Case> cases = {
      {A::pin, false, "pin", "Failed to pin message"},
      {A::unpin, true, "unpin", "Failed to unpin message"},
      {A::forward, false, "forward", "Couldn't forward — try again"},
      {A::remove, false, "delete", "Delete failed — try again"},
      {A::share, false, "share", "Couldn't share — try again"},
      {A::cancelSending, false, "cancelSend", "Couldn't cancel sending"},
      {A::report, false, "reportMessage", nullptr},
  };
  for (const auto& c : cases) {
    FakeTarget fake;
    fake.outcome = failing(std::runtime_error("down"));
    Outcomes out;
    // Cancelling needs an unsent message whose transaction id the fake knows as an outbox one; a
    // sent message would not lead there. The clock lives only inside the lambda, so the message
    // must not need it after being built.
    ChatMessage message = c.action == A::cancelSending ? [] {
      async::VirtualScheduler clock;
      return pending(QStringLiteral("outbox-txn"), clock);
    }() : m;
    auto ctx = contextFor(message, fake, out);
    ctx.pinnedWhenBuilt = c.pinned;
    // Picks one room, since an empty or missing choice ends the forward quietly and the failing
    // call would never be reached. The yes from confirmDelete below serves the same purpose for
    // delete.
    ctx.pickForwardRooms = [](std::int64_t) {
      proto::RoomSummary r;
      r.id = 3;
      return std::optional<std::vector<proto::RoomSummary>>({r});
    };
    ctx.confirmDelete = [] { return std::optional<bool>(true); };
    // Reporting goes through the context and not through FakeTarget, so fake.outcome cannot make
    // it fail and it gets a failure of its own.
    ctx.report = [](ChatMessage) { return failWith(std::make_exception_ptr(std::runtime_error("x"))); };
    ctx.shareTarget = clipboardShareTarget({});
    fake.album.clear();
    // Share fails in its download: give the message a file.
    if (c.action == A::share) {
      auto r = record("$f", 0);
      setAttachment(r, "application/pdf", "a.pdf");
      ctx.message = ChatMessage::fromServer(r);
      // Replaces the fake's download, which always succeeds. The replacement is made on the
      // context's target, after contextFor has built it.
      ctx.target.downloadFullSize = failedDownload;
    }
    run(ctx, c.action);
    ASSERT_EQ(out.reports.size(), 1u) << c.tag;
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces. The same form is used wherever a braced list is compared.
    EXPECT_EQ(out.reports[0], (ErrorTags{{"message.action", c.tag}}));
    if (c.text) {
      ASSERT_EQ(out.snacks.size(), 1u) << c.tag;
      EXPECT_EQ(out.snacks[0].text, q(c.text));
      EXPECT_EQ(out.snacks[0].duration, 3000ms);
    } else {
      EXPECT_TRUE(out.snacks.empty());
    }
  }
}

// Runs the real clipboard target and looks at the file it leaves behind. Separators become
// underscores and control characters vanish, so "../../x.vcf" turns into the plain name
// ".._.._x.vcf". A name with nothing usable in it, ".." or an empty one, is replaced by "shared-"
// plus a generated part and an ending taken from the type.
TEST(ClipboardShare, AGivenFileNameStaysANameInsideThePrivateFolder) {
  struct Case {
    const char* given;
    const char* expected;  // nullptr: a name made from the type
  };
  const std::vector<Case> cases{{"Anna_Sales.vcf", "Anna_Sales.vcf"},
                                {"../../x.vcf", ".._.._x.vcf"},
                                {"a\\b\x01\n.vcf", "a_b.vcf"},
                                {"..", nullptr},
                                {"", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // The given name is part of the content, so each case writes different bytes. Reading them
    // back proves that the URL on the clipboard belongs to this case and not to a file left by the
    // one before.
    const QByteArray bytes = QByteArray("BEGIN:VCARD ") + c.given;
    auto out = capture(clipboardShareTarget({})->share(
        std::nullopt, {SharedFile{bytes, QStringLiteral("text/vcard"), QString::fromUtf8(c.given)}}));
    // Keeps the loop turning until the share reports that it is done, since the clipboard is read
    // right afterwards. Looking earlier could find the previous case's URL.
    ASSERT_TRUE(async::testing::runUntil([&] { return out->done; }));
    const QList<QUrl> urls = QApplication::clipboard()->mimeData()->urls();
    ASSERT_EQ(urls.size(), 1);
    const QFileInfo file(urls[0].toLocalFile());
    if (c.expected) {
      EXPECT_EQ(file.fileName(), QString::fromUtf8(c.expected));
    } else {
      EXPECT_TRUE(file.fileName().startsWith(QStringLiteral("shared-")) && file.fileName().endsWith(QStringLiteral(".vcard")))
          << file.fileName().toStdString();
    }
    // Appending "/x" and taking the parent directory gives a QDir to compare with the file's own.
    // Without a private folder the expression becomes "/x", whose parent is the root, so the check
    // fails plainly and nothing dereferences an empty optional.
    EXPECT_EQ(file.dir(), QFileInfo(privateTempDir().value_or(QString()) + QStringLiteral("/x")).dir());
    QFile read(file.filePath());
    ASSERT_TRUE(read.open(QIODevice::ReadOnly));
    EXPECT_EQ(read.readAll(), bytes);
  }
}

// Expected refusals, such as too little power or a missing task integration, get a text that
// explains them and no error report. The last block is the counterpart: an unknown failure of the
// same createTask action is reported and gets the general text.
TEST(MessageActionEffects, TypedFailuresGetTheirOwnTextUnreported) {
  const ChatMessage m = sent("$e");
  {
    FakeTarget fake;
    fake.outcome = failing(proto::InsufficientPowerException());
    Outcomes out;
    run(contextFor(m, fake, out, ru()), A::pin);
    EXPECT_TRUE(out.reports.empty());
    ASSERT_EQ(out.snacks.size(), 1u);
    EXPECT_EQ(out.snacks[0].text, q("Закреплять сообщения здесь могут только администраторы"));
    EXPECT_EQ(out.snacks[0].duration, 3000ms);
  }
  {
    FakeTarget fake;
    fake.taskError = std::make_exception_ptr(proto::TaskIntegrationNotConfiguredException());
    Outcomes out;
    run(contextFor(m, fake, out), A::createTask);
    EXPECT_TRUE(out.reports.empty());
    EXPECT_EQ(out.lastSnack(), q("Task integration is not configured"));
  }
  {
    FakeTarget fake;
    fake.taskError = std::make_exception_ptr(std::runtime_error("boom"));
    Outcomes out;
    run(contextFor(m, fake, out), A::createTask);
    ASSERT_EQ(out.reports.size(), 1u);
    EXPECT_EQ(out.reports[0], (ErrorTags{{"message.action", "createTask"}}));
    EXPECT_EQ(out.lastSnack(), q("Couldn't create task"));
  }
}

// The state stored when the sheet was built goes with the row the user saw. In the second pass the
// fake's isPinned still answers false, yet the action has to unpin. Success shows for 2 seconds,
// against 3 for a failure.
TEST(MessageActionEffects, PinToggleFollowsTheStateReadWhenBuilt) {
  const ChatMessage m = sent("$e");
  for (bool pinned : {false, true}) {
    FakeTarget fake;
    Outcomes out;
    auto ctx = contextFor(m, fake, out);
    ctx.pinnedWhenBuilt = pinned;
    run(ctx, pinned ? A::unpin : A::pin);
    EXPECT_EQ(fake.calls, std::vector<std::string>{pinned ? "unpin $e" : "pin $e"});
    EXPECT_EQ(out.lastSnack(), pinned ? q("Message unpinned") : q("Message pinned"));
    EXPECT_EQ(out.snacks.back().duration, 2000ms);
  }
}

// Closing the picker gives no value, while confirming it with nothing chosen gives an empty list.
// Both must end without a call, a snack bar or a report. The picker also has to be told which room
// the forward starts from.
TEST(MessageActionEffects, ForwardDoesNothingWhenThePickerGivesNoRoom) {
  const ChatMessage m = sent("$e");
  for (bool dismissed : {true, false}) {
    FakeTarget fake;
    Outcomes out;
    auto ctx = contextFor(m, fake, out);
    std::int64_t firstRoom = 0;
    ctx.pickForwardRooms = [dismissed, &firstRoom](std::int64_t roomId) {
      firstRoom = roomId;
      return dismissed ? std::nullopt : std::optional<std::vector<proto::RoomSummary>>(std::vector<proto::RoomSummary>{});
    };
    run(ctx, A::forward);
    EXPECT_EQ(firstRoom, kRoom);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_TRUE(out.snacks.empty());
    EXPECT_TRUE(out.reports.empty());
  }
}

// English needs two forms and Russian three: 1 takes "чат", 3 takes "чата" and 5 takes "чатов".
// Both 3 and 5 are in the table because a simple singular and plural split would get one of them
// wrong.
TEST(MessageActionEffects, ForwardToRoomsCountsThemInTheLocalesPluralForms) {
  struct Case {
    std::shared_ptr<const KivL10n> strings;
    int rooms;
    const char* text;
  };
  const std::vector<Case> cases = {{en(), 1, "Forwarded to 1 chat"},
                                   {en(), 3, "Forwarded to 3 chats"},
                                   {ru(), 1, "Переслано в 1 чат"},
                                   {ru(), 3, "Переслано в 3 чата"},
                                   {ru(), 5, "Переслано в 5 чатов"}};
  for (const auto& c : cases) {
    FakeTarget fake;
    Outcomes out;
    auto ctx = contextFor(sent("$e"), fake, out, c.strings);
    ctx.pickForwardRooms = [n = c.rooms](std::int64_t) {
      std::vector<proto::RoomSummary> rooms(static_cast<std::size_t>(n));
      // Gives each room its own id, from 100 upwards. The size of forwardedTo then shows that all
      // the picked rooms were handed over in one call, next to the single "forward 1" entry.
      for (int i = 0; i < n; ++i) rooms[static_cast<std::size_t>(i)].id = 100 + i;
      return std::optional(rooms);
    };
    run(ctx, A::forward);
    EXPECT_EQ(fake.calls, std::vector<std::string>{"forward 1"});
    EXPECT_EQ(fake.forwardedTo.size(), c.rooms);
    EXPECT_EQ(out.lastSnack(), q(c.text));
    EXPECT_EQ(out.snacks.back().duration, 2000ms);
  }
}

// The dialog has three answers: dismissed, no and yes. Comparing an empty optional with true is
// false, so the expected count is 1 for yes and 0 for the other two.
TEST(MessageActionEffects, DeleteOnlyOnAYes) {
  for (std::optional<bool> answer : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
    FakeTarget fake;
    Outcomes out;
    auto ctx = contextFor(sent("$e"), fake, out);
    ctx.confirmDelete = [answer] { return answer; };
    run(ctx, A::remove);
    EXPECT_EQ(fake.calls.size(), answer == true ? 1u : 0u);
  }
}

// The readable key names the task when there is one, and the id stands in when there is none. The
// link is not copied on creation: copied holds exactly one entry, added when the test presses the
// snack bar's button.
TEST(MessageActionEffects, TaskSnackBarNamesTheKeyOrTheIdAndCopiesTheUrl) {
  for (bool withKey : {true, false}) {
    FakeTarget fake;
    proto::TaskLink link;
    link.externalTaskId = "10042";
    if (withKey) link.externalTaskKey = "OPS-7";
    link.externalTaskUrl = "https://tracker.example/OPS-7";
    fake.link = link;
    Outcomes out;
    run(contextFor(sent("$e", 0, "fix it"), fake, out), A::createTask);
    EXPECT_EQ(fake.calls, std::vector<std::string>{"task fix it $e"});
    EXPECT_EQ(out.lastSnack(), withKey ? q("Task OPS-7 created") : q("Task 10042 created"));
    EXPECT_EQ(out.snacks.back().duration, 5000ms);
    ASSERT_EQ(out.actionLabels.size(), 1u);
    EXPECT_EQ(out.actionLabels[0], q("Copy"));
    out.snackAction();
    EXPECT_EQ(out.copied, std::vector<QString>{q("https://tracker.example/OPS-7")});
  }
}

// The same failed message is retried by two routes, chosen by its transaction id alone. The second
// part copies a body with spaces around it, which must reach the clipboard untrimmed.
TEST(MessageActionEffects, RetryGoesToTheOutboxOrTheControllerAndCopyTellsCopied) {
  async::VirtualScheduler clock;
  for (const char* txn : {"outbox-txn", "local-txn"}) {
    FakeTarget fake;
    Outcomes out;
    run(contextFor(pending(q(txn), clock).failed(), fake, out), A::retry);
    EXPECT_EQ(fake.calls, std::vector<std::string>{std::string(txn) == "outbox-txn" ? "retryOutbox outbox-txn"
                                                                                      : "retry local-txn"});
  }
  FakeTarget fake;
  Outcomes out;
  run(contextFor(sent("$e", 0, "  spaced  "), fake, out), A::copy);
  EXPECT_EQ(out.copied, std::vector<QString>{q("  spaced  ")});
  EXPECT_EQ(out.lastSnack(), q("Copied"));
}

TEST(MessageActionEffects, ReactionsToggleWithTheEventId) {
  FakeTarget fake;
  Outcomes out;
  // Uses the heart, whose string has two UTF-16 units, so the variation selector must also survive
  // the way to the server. The call hands back no task to wait on here, so draining the loop lets
  // the reaction finish before the check.
  reactToMessage(contextFor(sent("$e"), fake, out), quickReactions()[1]);
  async::drain();
  EXPECT_EQ(fake.calls, std::vector<std::string>{"react $e " + quickReactions()[1].toStdString()});
}

// ---------------------------------------------------------------- sharing

struct RecordingShare : ShareTarget {
  // One entry per share call, with the text first and the files second. An album must arrive as a
  // single call holding all its files, which is why the test checks the size of this list first.
  std::vector<std::pair<std::optional<QString>, QList<SharedFile>>> shares;
  QCoro::Task<> share(std::optional<QString> text, QList<SharedFile> files) override {
    shares.emplace_back(std::move(text), std::move(files));
    co_return;
  }
};

// Sharing one picture of a loaded album shares the whole album, in the order of the loaded list:
// two.jpg before one.png here, with no sorting by age. If the album is not loaded, only the
// message itself goes out. The pictures still carry the body "text" from record(), and it must not
// appear; only the caption message supplies a text, with its spaces kept.
TEST(MessageSharing, ExpandsAlbumsDownloadsEveryFileAndKeepsTextsAsWritten) {
  auto img1 = record("$1", 1);
  setAlbum(img1, "al");
  setAttachment(img1, "image/png", "one.png");
  auto img2 = record("$2", 2);
  setAlbum(img2, "al");
  setAttachment(img2, "image/jpeg", "two.jpg");
  auto caption = record("$3", 3, " caption ");
  setAlbum(caption, "al");
  auto pdf = record("$4", 4);
  setAttachment(pdf, "application/pdf", "report.pdf");
  const QList<ChatMessage> album = {ChatMessage::fromServer(caption), ChatMessage::fromServer(img2),
                                    ChatMessage::fromServer(img1)};

  struct Case {
    const char* name;
    ChatMessage message;
    QList<ChatMessage> loaded;
    std::optional<QString> text;
    std::vector<std::string> downloads;
    QStringList types;
  };
  const std::vector<Case> cases = {
      {"album loaded", ChatMessage::fromServer(img1), album, q(" caption "),
       {"download mxc://kiv/two.jpg", "download mxc://kiv/one.png"}, {q("image/jpeg"), q("image/png")}},
      {"album not loaded", ChatMessage::fromServer(img1), {}, std::nullopt, {"download mxc://kiv/one.png"},
       {q("image/png")}},
      {"a file", ChatMessage::fromServer(pdf), {}, std::nullopt, {"download mxc://kiv/report.pdf"},
       {q("application/pdf")}},
      {"a text", sent("$t", 0, "  hello  "), {}, q("  hello  "), {}, {}},
  };
  for (const auto& c : cases) {
    FakeTarget fake;
    fake.album = c.loaded;
    // Only one.png has content. The other files download as empty and still have to be shared, so
    // the expected type lists depend on the messages and not on the bytes.
    fake.files["mxc://kiv/one.png"] = "ONE";
    auto share = std::make_shared<RecordingShare>();
    auto outcome = capture(shareMessage(fake.target(), share, c.message));
    async::drain();
    ASSERT_TRUE(outcome->done && !outcome->error) << c.name;
    ASSERT_EQ(share->shares.size(), 1u) << c.name;
    EXPECT_EQ(share->shares[0].first, c.text) << c.name;
    EXPECT_EQ(fake.calls, c.downloads) << c.name;
    QStringList types;
    for (const auto& f : share->shares[0].second) types.append(f.mimeType);
    EXPECT_EQ(types, c.types) << c.name;
  }
}

// ---------------------------------------------------------------- selection

TEST(MessageSelection, KeysCountTitlesAndAPendingMessageThatGetsItsEventId) {
  async::VirtualScheduler clock;
  MessageSelection selection;
  const ChatMessage queued = pending(QStringLiteral("txn-9"), clock);
  // The two entries have different kinds of key: the queued message can be known only by its
  // transaction id, the sent one by its event id. Both count in the title.
  selection.enter(queued);
  selection.enter(sent("$a", 1));
  EXPECT_TRUE(selection.active());
  EXPECT_TRUE(selection.contains(queued));
  // The server's copy carries the event id and the same transaction id: a new key.
  auto echoed = record("$q", 2, "queued");
  // Giving the server's copy the same transaction id makes the check below meaningful: the event
  // id takes precedence as the key, so the arrived message is not selected, while the old key
  // still counts towards "2 selected".
  echoed.clientTxnId = "txn-9";
  const ChatMessage arrived = ChatMessage::fromServer(echoed);
  EXPECT_FALSE(selection.contains(arrived));
  EXPECT_EQ(selection.title(*en()), q("2 selected"));
  EXPECT_EQ(selection.title(*ru()), q("Выбрано: 2"));
  // Passes a newly built message with the same event id. It removes the earlier entry, which shows
  // that selection goes by key and not by object.
  selection.toggle(sent("$a", 1));
  EXPECT_EQ(selection.count(), 1);
  selection.clear();
  EXPECT_FALSE(selection.active());
}

// Selects the newer message first and loads the list newest first, yet the forward must go out
// oldest first. "$other" is loaded but not selected and "$gone" is selected but not loaded, so
// neither is sent.
TEST(MessageSelection, ForwardsLoadedOnesOldestFirstAndClearsOnlyOnSuccess) {
  for (bool fails : {false, true}) {
    MessageSelection selection;
    const ChatMessage older = sent("$old", 1), newer = sent("$new", 5);
    selection.enter(newer);
    selection.enter(older);
    selection.enter(sent("$gone", 9));  // no longer loaded
    MessagesReady ready;
    ready.messages = {newer, sent("$other", 3), older};
    Outcomes out;
    ForwardSelectionOps ops{out.services(ru())};
    QStringList order;
    ops.pickRooms = [](std::int64_t) {
      // Only the number of rooms matters here: it gives the "3 чата" form in the success text.
      std::vector<proto::RoomSummary> rooms(3);
      return std::optional(rooms);
    };
    ops.forwardToRooms = [&order, fails](QList<ChatMessage> messages, QList<std::int64_t>) {
      for (const auto& m : messages) order.append(*m.matrixEventId());
      return fails ? failWith(std::make_exception_ptr(std::runtime_error("x"))) : done();
    };
    auto outcome = capture(forwardSelected(&selection, MessagesState(ready), kRoom, ops));
    async::drain();
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(order, (QStringList{q("$old"), q("$new")}));
    if (fails) {
      // A failure leaves the selection as it was, all 3 entries including "$gone", so the user can
      // try again without choosing the messages anew. Success clears it entirely, the entry that
      // could not be sent included.
      EXPECT_EQ(selection.count(), 3);
      EXPECT_EQ(out.reports, (std::vector<ErrorTags>{{{"chat.action", "forwardSelected"}}}));
      EXPECT_EQ(out.lastSnack(), q("Не удалось переслать — попробуйте ещё раз"));
    } else {
      EXPECT_FALSE(selection.active());
      EXPECT_EQ(out.lastSnack(), q("Переслано в 3 чата"));
    }
  }
}

// Dismissing the room picker is not a failure and not a success: nothing is sent or shown, and the
// selection stays so that the user can pick again.
TEST(MessageSelection, ForwardWithoutAChoiceKeepsTheSelection) {
  MessageSelection selection;
  selection.enter(sent("$a"));
  MessagesReady ready;
  ready.messages = {sent("$a")};
  Outcomes out;
  ForwardSelectionOps ops{out.services()};
  ops.pickRooms = [](std::int64_t) { return std::optional<std::vector<proto::RoomSummary>>(); };
  bool called = false;
  ops.forwardToRooms = [&called](QList<ChatMessage>, QList<std::int64_t>) {
    called = true;
    return done();
  };
  capture(forwardSelected(&selection, MessagesState(ready), kRoom, ops));
  async::drain();
  EXPECT_FALSE(called);
  EXPECT_TRUE(selection.active());
  EXPECT_TRUE(out.snacks.empty());
}

// Two separate conditions. A reply with a mention needs somebody else's message in a group whose
// member list still holds the author. A direct message needs another author with a messenger id,
// outside a direct chat; it stays available when the author has left or the details are not loaded
// yet.
TEST(MessageInteractions, CallbacksOnlyUnderTheirConditions) {
  proto::RoomDetails group;
  group.roomType = proto::RoomType::group;
  proto::RoomDetails direct;
  direct.roomType = proto::RoomType::direct;
  QHash<QString, proto::RoomParticipant> members;
  members.insert(QStringLiteral("@ann:kiv"), proto::RoomParticipant{});
  auto noUidRecord = record("$n", 0);
  // Takes away the numeric id but keeps the Matrix one. The mention goes by the Matrix id and
  // stays, while a direct chat is opened by the numeric id and cannot be offered.
  noUidRecord.senderMessengerUserId.reset();
  struct Case {
    const char* name;
    ChatMessage message;
    bool own;
    std::optional<proto::RoomDetails> details;
    QHash<QString, proto::RoomParticipant> members;
    bool mention, dm;
  };
  const std::vector<Case> cases = {
      {"other in group", sent("$a"), false, group, members, true, true},
      {"own in group", sent("$a"), true, group, members, false, false},
      {"other in direct", sent("$a"), false, direct, members, false, false},
      {"author left the group", sent("$a"), false, group, {}, false, true},
      {"details not loaded", sent("$a"), false, std::nullopt, {}, false, true},
      {"no messenger id", ChatMessage::fromServer(noUidRecord), false, group, members, true, false},
  };
  for (const auto& c : cases) {
    const auto cb = interactionCallbacks(c.message, c.own, c.details, c.members);
    EXPECT_EQ(cb.replyWithMention, c.mention) << c.name;
    EXPECT_EQ(cb.directMessage, c.dm) << c.name;
  }
  // The local part lies between "@" and ":". An id with nothing between them, or without the
  // leading "@", gives no value and not an empty or guessed name.
  EXPECT_EQ(matrixLocalpartOf(q("@ann:kiv")), q("ann"));
  EXPECT_EQ(matrixLocalpartOf(q("@:kiv")), std::nullopt);
  EXPECT_EQ(matrixLocalpartOf(q("ann:kiv")), std::nullopt);
}

// Answers with the id it was given, so a test can follow that id into the next call: room 8 asked
// for is room 8 opened. A non-null error is thrown from the task instead.
QCoro::Task<proto::RoomDetails> detailsOr(std::exception_ptr error, std::int64_t id) {
  if (error) std::rethrow_exception(error);
  proto::RoomDetails d;
  d.id = id;
  co_return d;
}

// The chat is pushed with the id of the created room, 55, and not with the user's id, 9. An
// unavailable peer is an expected outcome with its own text and no report; other failures share a
// general text and are reported.
TEST(MessageInteractions, DirectChatOutcomes) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool facade;
    std::vector<std::int64_t> pushed;
    const char* snack;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"opens", nullptr, true, {55}, nullptr, false},
      {"peer unavailable", std::make_exception_ptr(proto::PeerUnavailableException()), true, {}, "User unavailable",
       false},
      {"other failure", std::make_exception_ptr(std::runtime_error("x")), true, {},
       "Couldn't open the chat — try again", true},
      {"no facade", nullptr, false, {}, "Couldn't open the chat — try again", true},
  };
  for (const auto& c : cases) {
    Outcomes out;
    std::vector<std::int64_t> pushed;
    DirectChatOps ops{out.services()};
    // Leaving createDirect empty stands for a messenger that is not set up. It must take the
    // ordinary failure path, with snack bar and report, and not call an empty function.
    if (c.facade) ops.createDirect = [e = c.error](std::int64_t) { return detailsOr(e, 55); };
    ops.pushChat = [&pushed](std::int64_t id) {
      pushed.push_back(id);
      return done();
    };
    capture(openDirectChatWith(9, ops));
    async::drain();
    EXPECT_EQ(pushed, c.pushed) << c.name;
    EXPECT_EQ(out.lastSnack(), c.snack ? q(c.snack) : QString()) << c.name;
    EXPECT_EQ(out.reports.size(), c.reported ? 1u : 0u) << c.name;
    if (c.reported) {
      EXPECT_EQ(out.reports[0], (ErrorTags{{"message.action", "directMessage"}}));
    }
  }
}

// A source in the current room needs only a scroll, with no request. For another room the access
// check comes first and the page opens only if it succeeds, so a failed case ends after "get 8".
// Both failures read the same to the user, but only the unexpected one is reported.
TEST(MessageInteractions, ForwardSourceOutcomes) {
  struct Case {
    const char* name;
    std::int64_t sourceRoom;
    std::exception_ptr error;
    std::vector<std::string> calls;
    const char* snack;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"same room scrolls without the facade", kRoom, nullptr, {"scroll $src"}, nullptr, false},
      {"other room opens at the event", 8, nullptr, {"get 8", "open 8 $src"}, nullptr, false},
      {"no access", 8, std::make_exception_ptr(proto::RoomUnavailableException()), {"get 8"},
       "Source chat is unavailable", false},
      {"other failure", 8, std::make_exception_ptr(std::runtime_error("x")), {"get 8"}, "Source chat is unavailable",
       true},
  };
  for (const auto& c : cases) {
    Outcomes out;
    std::vector<std::string> calls;
    ForwardSourceOps ops{out.services(), kRoom};
    ops.scrollToMessage = [&calls](QString id) {
      calls.push_back("scroll " + id.toStdString());
      return done();
    };
    ops.getRoom = [&calls, e = c.error](std::int64_t id) {
      calls.push_back("get " + std::to_string(id));
      return detailsOr(e, id);
    };
    ops.openRoom = [&calls](std::int64_t id, QString eventId) {
      calls.push_back("open " + std::to_string(id) + " " + eventId.toStdString());
      return done();
    };
    capture(openForwardSource(ForwardSource{c.sourceRoom, QStringLiteral("$src")}, ops));
    async::drain();
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(out.lastSnack(), c.snack ? q(c.snack) : QString()) << c.name;
    EXPECT_EQ(out.reports.size(), c.reported ? 1u : 0u) << c.name;
  }
}

// A thread takes its title from the root message's body, and an empty body gives no title instead
// of an empty one. For a task the thread wins over the link when both are known; an empty root id
// counts as none, so the link is used, and with neither there is nothing to open.
TEST(MessageInteractions, ThreadAndTaskOpenings) {
  const auto thread = threadOpeningFor(kRoom, sent("$root", 0, "Root text"));
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->threadRootEventId, q("$root"));
  EXPECT_EQ(thread->taskTitle, q("Root text"));
  EXPECT_EQ(threadOpeningFor(kRoom, sent("$root", 0, ""))->taskTitle, std::nullopt);

  auto t = taskOpeningFor(kRoom, q("$r"), q("https://x"), q(""), q("Title"));
  ASSERT_TRUE(t.thread);
  EXPECT_EQ(t.thread->taskKey, std::nullopt);
  EXPECT_EQ(t.thread->taskTitle, q("Title"));
  EXPECT_FALSE(t.url);
  t = taskOpeningFor(kRoom, q(""), q("https://x"), std::nullopt, std::nullopt);
  EXPECT_FALSE(t.thread);
  EXPECT_EQ(t.url, q("https://x"));
  t = taskOpeningFor(kRoom, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(t.thread || t.url);
}

TEST(TaskLinks, OnlyWebLinksReachTheDesktop) {
  struct Case {
    const char* url;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"https://tracker.example/T-1", true}, {"http://tracker.example/T-1", true},
      {"HTTPS://tracker.example/", true},    {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},        {"customapp://run?cmd=rm", false},
      {"smb://host/share", false},           {"https:///no-host", false},
      {"not a url at all", false},           {"", false},
  };
  for (const auto& c : cases) {
    Outcomes out;
    auto services = out.services();
    std::vector<QUrl> opened;
    services.openExternal = [&opened](QUrl url) {
      opened.push_back(url);
      return true;
    };
    EXPECT_EQ(openTaskUrl(services, q(c.url), true), c.opens) << c.url;
    EXPECT_EQ(opened.size(), c.opens ? 1u : 0u) << c.url;
    EXPECT_TRUE(out.reports.empty());
  }
  Outcomes out;
  auto services = out.services();
  // The other way to get false: the link is acceptable but the desktop did not open it. That is a
  // real failure and is reported as openTask.
  services.openExternal = [](QUrl) { return false; };
  EXPECT_FALSE(openTaskUrl(services, q("https://x.example"), true));
  EXPECT_EQ(out.reports, (std::vector<ErrorTags>{{{"chat.action", "openTask"}}}));
}

// ---------------------------------------------------------------- handlers

TEST(ChatHandlers, WriteBanTexts) {
  // A permanent ban is carried as a date far in the future. From the year 9000 on, the text leaves
  // the date out and says that writing is forbidden.
  proto::WriteBannedException forever;
  forever.until = proto::Timestamp::parse("9999-12-31T23:59:59.000Z");
  EXPECT_EQ(writeBanText(*en(), forever), q("An admin has forbidden you from writing in this chat"));
  EXPECT_EQ(writeBanText(*ru(), forever), q("Администратор запретил вам писать в этот чат"));
  // Year 9000 as carried, though local time may still be in 8999.
  proto::WriteBannedException edge;
  edge.until = proto::Timestamp::parse("9000-01-01T00:00:00.000Z");
  EXPECT_EQ(writeBanText(*en(), edge), q("An admin has forbidden you from writing in this chat"));

  // Counted from the present moment so that the ban lies ahead whenever the test runs. The
  // expected date is formatted from local time, because the user is shown local time although the
  // server sends UTC.
  const QDateTime nextWeek = QDateTime::currentDateTimeUtc().addDays(7);
  proto::WriteBannedException week;
  week.until = proto::Timestamp::fromMillisUtc(nextWeek.toMSecsSinceEpoch());
  const QString date = formatWriteBanUntil(nextWeek.toLocalTime());
  EXPECT_EQ(writeBanText(*en(), week), q("You cannot write in this chat until ") + date);
  EXPECT_EQ(writeBanText(*ru(), week), q("Вам запрещено писать в этот чат до ") + date);
  // Fixes the format on its own with values that need padding: 4 March at 5:07 must read
  // "04.03.2026 05:07" in either language.
  EXPECT_EQ(formatWriteBanUntil(QDateTime(QDate(2026, 3, 4), QTime(5, 7))), q("04.03.2026 05:07"));
}

// The limit is shown in whole megabytes of 1048576 bytes. 1572864 bytes are 1.5 and read as 2,
// 1048575 bytes are just under 1 and read as 1, and an unknown limit reads as 0. A file without a
// name gets a placeholder in the user's language.
TEST(ChatHandlers, RejectedFileTexts) {
  using R = proto::AttachmentRejectReason;
  struct Case {
    R reason;
    std::string name;
    std::optional<std::int64_t> maxBytes;
    const char* en;
    const char* ru;
  };
  const std::vector<Case> cases = {
      {R::unsupportedType, "a.xyz", {}, "Can't send “a.xyz” — this file type isn't supported",
       "Не удалось отправить «a.xyz» — этот тип файла не поддерживается"},
      {R::blockedExtension, "", {}, "Can't send “Unnamed file” — executable files aren't allowed",
       "Не удалось отправить «Без имени» — исполняемые файлы отправлять нельзя"},
      {R::tooLarge, "big.bin", 1572864, "Can't send “big.bin” — the file is larger than 2 MB",
       "Не удалось отправить «big.bin» — файл больше 2 МБ"},
      {R::tooLarge, "big.bin", 1048575, "Can't send “big.bin” — the file is larger than 1 MB",
       "Не удалось отправить «big.bin» — файл больше 1 МБ"},
      {R::tooLarge, "big.bin", std::nullopt, "Can't send “big.bin” — the file is larger than 0 MB",
       "Не удалось отправить «big.bin» — файл больше 0 МБ"},
  };
  for (const auto& c : cases) {
    proto::AttachmentRejectedException r(c.reason, "x/y", c.name, c.maxBytes, std::nullopt);
    EXPECT_EQ(attachmentRejectedText(*en(), r), q(c.en));
    EXPECT_EQ(attachmentRejectedText(*ru(), r), q(c.ru));
  }
  EXPECT_EQ(rejectedLimitMb(524288), 1);  // exactly a half rounds away from zero
}

// All three errors are reported, but only the first is shown. The second has no text of its own at
// this level, since whoever started the send tells the user. In the third the predicate answers
// false, which silences the snack bar and not the report; an empty predicate counts as yes.
TEST(ChatHandlers, SendErrorHookReportsAndTellsBansAndRejections) {
  Outcomes out;
  const auto services = out.services();
  proto::WriteBannedException ban;
  ban.until = proto::Timestamp::parse("9999-01-01T00:00:00Z");
  onSendError(services, std::make_exception_ptr(ban), {});
  onSendError(services, std::make_exception_ptr(std::runtime_error("x")), {});
  onSendError(services, std::make_exception_ptr(ban), [] { return false; });
  EXPECT_EQ(out.reports.size(), 3u);
  for (const auto& r : out.reports) EXPECT_EQ(r, (ErrorTags{{"chat.action", "send"}}));
  ASSERT_EQ(out.snacks.size(), 1u);
  EXPECT_EQ(out.snacks[0].duration, 4000ms);
}

// Gives the transaction id of a successful send, or throws from the task when an error is passed
// in.
QCoro::Task<QString> sendOutcome(std::exception_ptr error) {
  if (error) std::rethrow_exception(error);
  co_return QStringLiteral("txn");
}

// A rejected file gets the text that names the reason, any other failure gets the general upload
// text, and a success says nothing. Unlike the typed failures of the message actions, the
// rejection is reported too, which makes two reports for two failures.
TEST(ChatHandlers, SingleAttachmentFailures) {
  Outcomes out;
  proto::AttachmentRejectedException r(proto::AttachmentRejectReason::tooLarge, "x/y", "f", 1048576, 5);
  capture(sendAttachmentHandled(out.services(), sendOutcome(std::make_exception_ptr(r))));
  capture(sendAttachmentHandled(out.services(), sendOutcome(std::make_exception_ptr(std::runtime_error("x")))));
  capture(sendAttachmentHandled(out.services(), sendOutcome(nullptr)));
  async::drain();
  ASSERT_EQ(out.snacks.size(), 2u);
  EXPECT_EQ(out.snacks[0].text, q("Can't send “f” — the file is larger than 1 MB"));
  EXPECT_EQ(out.snacks[1].text, q("Upload failed — try again"));
  EXPECT_EQ(out.reports.size(), 2u);
  EXPECT_EQ(out.reports[0], (ErrorTags{{"chat.action", "sendAttachment"}}));
}

// One failure passes through two places, so two reports with different tags are expected: "send"
// from the hook and "edit" from the caller. The hook shows nothing for an ordinary error, which
// keeps the user from reading about the same failure twice.
TEST(ChatHandlers, AFailedEditIsReportedTwiceAndToldOnce) {
  Outcomes out;
  const auto services = out.services();
  bool left = false;
  const auto error = std::make_exception_ptr(std::runtime_error("refused"));
  // The controller tells its hook first, then rethrows to the caller.
  onSendError(services, error, {});
  capture(editHandled(services, failWith(error), "edit", [&left] { left = true; }));
  async::drain();
  EXPECT_EQ(out.reports, (std::vector<ErrorTags>{{{"chat.action", "send"}}, {{"chat.action", "edit"}}}));
  ASSERT_EQ(out.snacks.size(), 1u);
  EXPECT_EQ(out.snacks[0].text, q("Edit failed — try again"));
  // Edit mode is left even though the edit failed.
  EXPECT_TRUE(left);
}

// The loaded list runs newest first, while the edit lists its pictures oldest first. A caption of
// spaces counts as no caption, so neither its text nor its event id is taken over. Starting from
// either picture leads to the same album.
TEST(ChatHandlers, AlbumEditFromTheLoadedList) {
  auto img1 = record("$1", 1);
  setAlbum(img1, "al");
  setAttachment(img1, "image/png", "1.png");
  auto img2 = record("$2", 2);
  setAlbum(img2, "al");
  setAttachment(img2, "image/png", "2.png");
  auto blank = record("$3", 3, "   ");
  setAlbum(blank, "al");
  const QList<ChatMessage> loaded = {ChatMessage::fromServer(blank), ChatMessage::fromServer(img2),
                                     ChatMessage::fromServer(img1)};
  const auto edit = buildAlbumEditFor(ChatMessage::fromServer(img2), loaded);
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->albumId, q("al"));
  ASSERT_EQ(edit->images.size(), 2);
  EXPECT_EQ(edit->images[0].eventId, q("$1"));  // oldest first
  EXPECT_EQ(edit->caption, QString());
  EXPECT_EQ(edit->captionEventId, std::nullopt);

  auto captioned = record("$4", 4, "Trip");
  setAlbum(captioned, "al");
  QList<ChatMessage> withCaption = loaded;
  // The list now holds two messages without a picture, "Trip" and the blank one. The caption's
  // event must be "$4", the one with visible text, because that is the message an edited caption
  // would replace.
  withCaption.prepend(ChatMessage::fromServer(captioned));
  EXPECT_EQ(buildAlbumEditFor(ChatMessage::fromServer(img1), withCaption)->captionEventId, q("$4"));
  // One loaded member, or no list: ordinary edit.
  EXPECT_FALSE(buildAlbumEditFor(ChatMessage::fromServer(img1), QList<ChatMessage>{ChatMessage::fromServer(img1)}));
  EXPECT_FALSE(buildAlbumEditFor(ChatMessage::fromServer(img1), std::nullopt));
}

// systemMessagePosted is true in each successful answer, so it cannot be what separates
// "connected" from "no one to escalate"; only the list of added users differs between those cases.
QCoro::Task<proto::EscalationResult> escalation(std::exception_ptr error, std::vector<std::int64_t> added) {
  if (error) std::rethrow_exception(error);
  proto::EscalationResult r;
  r.addedMessengerUserIds = std::move(added);
  r.systemMessagePosted = true;
  co_return r;
}

// A senior escalation that succeeds re-reads the room's details once, even if nobody was added.
// Connecting the team does not, and neither does a failure. An empty list of added users is an
// answer with its own text, not an error.
TEST(ChatHandlers, EscalationTexts) {
  struct Case {
    const char* name;
    bool senior;
    std::exception_ptr error;
    std::vector<std::int64_t> added;
    const char* text;
    const char* tag;
    int refetches;
  };
  const auto boom = std::make_exception_ptr(std::runtime_error("x"));
  const std::vector<Case> cases = {
      {"team", false, nullptr, {}, "KIV team connected", nullptr, 0},
      {"team fails", false, boom, {}, "Failed to connect the team — please try again", "escalateToSupportTeam", 0},
      {"senior added", true, nullptr, {4}, "Senior operator connected", nullptr, 1},
      {"senior nobody", true, nullptr, {}, "No one to escalate — no higher tier or already here", nullptr, 1},
      {"senior fails", true, boom, {}, "Escalation failed — please try again", "escalateSupport", 0},
  };
  for (const auto& c : cases) {
    Outcomes out;
    int refetches = 0;
    EscalationOps ops{out.services()};
    ops.call = [e = c.error, a = c.added] { return escalation(e, a); };
    ops.refetchDetails = [&refetches] {
      ++refetches;
      return done();
    };
    capture(c.senior ? escalateSupportRoom(ops) : escalateToSupportTeam(ops));
    async::drain();
    EXPECT_EQ(out.lastSnack(), q(c.text)) << c.name;
    EXPECT_EQ(out.snacks.back().duration, 3000ms);
    EXPECT_EQ(refetches, c.refetches) << c.name;
    if (c.tag) {
      EXPECT_EQ(out.reports, (std::vector<ErrorTags>{{{"chat.action", c.tag}}})) << c.name;
    } else {
      EXPECT_TRUE(out.reports.empty()) << c.name;
    }
  }
}

TEST(ChatHandlers, EscalationWithoutAClientTakesTheFailurePath) {
  Outcomes out;
  EscalationOps ops{out.services(ru())};
  // Uses the real call and not a fake, with no client set up by the test. The resulting error must
  // end in the same report and text as a server failure instead of escaping from the handler.
  ops.call = [] { return callEscalateSupportRoom(kRoom); };
  capture(escalateSupportRoom(ops));
  async::drain();
  EXPECT_EQ(out.reports, (std::vector<ErrorTags>{{{"chat.action", "escalateSupport"}}}));
  EXPECT_EQ(out.lastSnack(), q("Не удалось эскалировать — попробуйте ещё раз"));
}

proto::RoomParticipant memberWithMatrixId(std::int64_t id, const std::string& matrix,
                                          std::optional<proto::ParticipantKind> kind = std::nullopt) {
  proto::RoomParticipant p;
  p.messengerUserId = id;
  p.matrixUserId = matrix;
  p.participantKind = kind;
  return p;
}

// The card depends on the other participant: an AI agent leads to the bot card and a user to the
// contact profile. With no details, or nobody else in the room, a tap does nothing. The viewer's
// id, 12, is needed to tell which of the two is the peer.
TEST(ChatHandlers, TitleRoutesAndTheReRead) {
  proto::RoomDetails direct;
  direct.roomType = proto::RoomType::direct;
  direct.participants = {memberWithMatrixId(12, "@me:kiv"), memberWithMatrixId(40, "@bot:kiv", proto::ParticipantKind::aiAgent)};
  // Copies the bot's room and changes only the second participant, so the order in the list above
  // matters: index 0 is the viewer and index 1 the peer.
  proto::RoomDetails human = direct;
  human.participants[1].participantKind = proto::ParticipantKind::user;
  proto::RoomDetails alone = direct;
  alone.participants = {memberWithMatrixId(12, "@me:kiv")};
  proto::RoomDetails group;
  group.roomType = proto::RoomType::group;
  struct Case {
    const char* name;
    std::optional<proto::RoomDetails> details;
    TitleRoute route;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"not loaded", std::nullopt, TitleRoute::none, {}},
      {"bot peer", direct, TitleRoute::botCard, {"push", "invalidate", "fetch"}},
      {"human peer", human, TitleRoute::contactProfile, {"push", "invalidate", "fetch"}},
      {"alone", alone, TitleRoute::none, {}},
      {"group", group, TitleRoute::groupSettings, {"push", "fetch"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> steps;
    std::optional<TitleTarget> pushed;
    TitleTapOps ops;
    // Finishing at once plays a page that was opened and closed again. Details are fetched only
    // after that wait, because the user may have changed them on the page; fetching earlier would
    // bring back the old state. Group settings skip the extra invalidation of the room list.
    ops.pushAndWait = [&](TitleTarget t) {
      pushed = t;
      steps.push_back("push");
      return done();
    };
    ops.invalidateRooms = [&] { steps.push_back("invalidate"); };
    ops.fetchDetails = [&] {
      steps.push_back("fetch");
      return done();
    };
    capture(onTitleTap(c.details, 12, ops));
    async::drain();
    EXPECT_EQ(steps, c.steps) << c.name;
    EXPECT_EQ(titleTapTarget(c.details, 12).route, c.route) << c.name;
    // Group settings concern the room and have no peer. For the two personal cards the target must
    // name 40, the other participant, and not the viewer.
    if (pushed && c.route != TitleRoute::groupSettings) {
      EXPECT_EQ(pushed->peerMessengerUserId, 40) << c.name;
    }
  }
}

// A blank answer ends like a cancelled dialog, without a call. The name is trimmed, so "  Team "
// is sent as "Team", and it is sent even though it equals the current name. The result is true
// only when the server accepted the change.
TEST(ChatHandlers, RenameAsksTheServerUnlessBlankOrCancelled) {
  struct Case {
    const char* name;
    std::optional<QString> answer;
    bool fails;
    bool result;
    std::vector<QString> renamed;
  };
  const std::vector<Case> cases = {
      {"cancelled", std::nullopt, false, false, {}},
      {"blank", renameDialogAnswer(q("   ")), false, false, {}},
      {"unchanged still calls", renameDialogAnswer(q("  Team ")), false, true, {q("Team")}},
      {"server refuses", q("New"), true, false, {q("New")}},
  };
  for (const auto& c : cases) {
    Outcomes out;
    std::vector<QString> renamed;
    RenameOps ops{out.services()};
    ops.askName = [a = c.answer](QString current) {
      EXPECT_EQ(current, q("Team"));
      return a;
    };
    ops.renameRoom = [&renamed, fails = c.fails](QString name) {
      renamed.push_back(name);
      return fails ? failWith(std::make_exception_ptr(std::runtime_error("role"))) : done();
    };
    auto result = capture(showRenameDialogAndApply(ops, q("Team")));
    async::drain();
    ASSERT_TRUE(result->done) << c.name;
    EXPECT_EQ(*result->value, c.result) << c.name;
    EXPECT_EQ(renamed, c.renamed) << c.name;
    if (c.fails) {
      EXPECT_EQ(out.reports, (std::vector<ErrorTags>{{{"chat.action", "rename"}}}));
      EXPECT_EQ(out.lastSnack(), q("Couldn't rename the chat — try again or check your role"));
    }
  }
  // Input beyond 100 characters is cut: 150 go in and 100 remain.
  EXPECT_EQ(clampRoomNameInput(QString(150, u'x')).size(), 100);
}

// ---------------------------------------------------------------- search

QCoro::Task<QList<ChatMessage>> answerWhen(async::Completion<QList<ChatMessage>> gate) {
  // The gate is taken by value, so the coroutine holds its own copy while FakeSearch's vector may
  // grow and move its elements. The copies share one state, which is how completing the gate in
  // the vector wakes this wait.
  QList<ChatMessage> answer = co_await gate;
  co_return answer;
}

// A search server that answers on command. The two lists run in step, so gates[i] answers
// queries[i], and a test can complete them late or out of order. The searcher captures this, so
// the object must outlive the model.
struct FakeSearch {
  std::vector<QString> queries;
  std::vector<async::Completion<QList<ChatMessage>>> gates;
  SearchInRoomModel::Searcher searcher() {
    return [this](QString query) {
      queries.push_back(query);
      gates.emplace_back();
      return answerWhen(gates.back());
    };
  }
};

// Walks one field through its states. A single letter never starts a search, however long it
// stands. " he" has two characters after trimming and does start the wait, but the next edit
// begins it again.
TEST(SearchInRoom, DebouncesTrimsAndClearsAtOnceBelowTwoCharacters) {
  async::VirtualScheduler clock;
  FakeSearch server;
  SearchInRoomModel model(server.searcher(), clock);
  EXPECT_EQ(model.body(), SearchInRoomModel::Body::hint);
  model.setFieldText(q("h"));
  clock.advance(1000ms);
  EXPECT_TRUE(server.queries.empty());
  EXPECT_EQ(model.body(), SearchInRoomModel::Body::hint);
  model.setFieldText(q(" he"));
  clock.advance(349ms);
  model.setFieldText(q(" hel "));
  // By now 698 ms have passed since " he" but only 349 since the last edit, so nothing may have
  // been sent. One more millisecond completes the 350, and the trimmed "hel" is the only query:
  // "he" was dropped, not delayed.
  clock.advance(349ms);
  EXPECT_TRUE(server.queries.empty());
  clock.advance(1ms);
  EXPECT_EQ(server.queries, std::vector<QString>{q("hel")});
  EXPECT_EQ(model.body(), SearchInRoomModel::Body::loading);
  server.gates[0].complete(QList<ChatMessage>{});
  async::drain();
  EXPECT_EQ(model.body(), SearchInRoomModel::Body::nothing);
  // Clearing cancels a pending search and shows the hint at once.
  model.setFieldText(q("hello"));
  model.setFieldText(QString());
  clock.advance(1000ms);
  EXPECT_EQ(server.queries.size(), 1u);
  EXPECT_EQ(model.body(), SearchInRoomModel::Body::hint);
}

// Both searches are under way when the first is answered. That answer belongs to a text no longer
// in the field and must leave the results empty; otherwise slow replies could overwrite newer
// ones. A failure ends the loading state and shows the error's own text.
TEST(SearchInRoom, DropsStaleAnswersAndShowsFailures) {
  async::VirtualScheduler clock;
  FakeSearch server;
  SearchInRoomModel model(server.searcher(), clock);
  model.setFieldText(q("first"));
  clock.advance(350ms);
  model.setFieldText(q("second"));
  clock.advance(350ms);
  ASSERT_EQ(server.gates.size(), 2u);
  server.gates[0].complete(QList<ChatMessage>{sent("$old")});
  async::drain();
  EXPECT_TRUE(model.results().isEmpty());
  server.gates[1].complete(QList<ChatMessage>{sent("$new")});
  async::drain();
  ASSERT_EQ(model.results().size(), 1);
  EXPECT_EQ(model.results()[0].matrixEventId(), q("$new"));
  model.setFieldText(q("third"));
  clock.advance(350ms);
  server.gates[2].fail(std::runtime_error("offline"));
  async::drain();
  EXPECT_EQ(model.body(), SearchInRoomModel::Body::error);
  EXPECT_EQ(*model.error(), q("offline"));
  EXPECT_FALSE(model.loading());
}

// The results run newest first, so next() moves to older hits and previous() to newer ones. At
// either end the move gives no value and the position stays: after the refused step past "$c",
// going back yields "$b".
TEST(SearchInRoom, ReopeningShowsTheOldQueryWithoutResults) {
  async::VirtualScheduler clock;
  FakeSearch server;
  SearchNavigation nav;
  // Index 1 is the middle hit, shown as position 2 of 3, with a neighbour on both sides. That
  // makes both directions available at the start.
  nav.setPick({sent("$a"), sent("$b"), sent("$c")}, 1, q("word"));
  EXPECT_TRUE(nav.canGoNewer());
  EXPECT_TRUE(nav.canGoOlder());
  EXPECT_EQ(nav.positionText(), q("2/3 "));
  EXPECT_EQ(nav.queryText(), q("«word»"));
  EXPECT_EQ(nav.next(), q("$c"));
  EXPECT_FALSE(nav.canGoOlder());
  EXPECT_EQ(nav.next(), std::nullopt);
  EXPECT_EQ(nav.previous(), q("$b"));
  EXPECT_EQ(nav.previous(), q("$a"));
  EXPECT_FALSE(nav.canGoNewer());
  nav.close();
  EXPECT_FALSE(nav.visible());
  // After close() the last query can still be read and fills the field again. The results are not
  // brought back and the search does not count as done, so the page shows an empty result list
  // instead of the hint.
  SearchInRoomModel reopened(server.searcher(), clock, nav.lastQuery(), nav.results());
  EXPECT_EQ(reopened.fieldText(), q("word"));
  EXPECT_TRUE(reopened.results().isEmpty());
  EXPECT_FALSE(reopened.searched());
  EXPECT_EQ(reopened.body(), SearchInRoomModel::Body::results);
}

TEST(SearchInRoom, HighlightsOnTheTextAsWritten) {
  using S = HighlightSpan;
  // Spans are start, length and whether the part is a hit. Together they cover the text without
  // gaps: two hits of 5 characters with the space between them as a plain span. An empty query
  // gives one plain span, and hits do not overlap, so "aaaa" holds "aa" twice and not three times.
  EXPECT_EQ(highlightSpans(q("Hello hello"), q("HELLO")), (QList<S>{{0, 5, true}, {5, 1, false}, {6, 5, true}}));
  EXPECT_EQ(highlightSpans(q("abc"), QString()), (QList<S>{{0, 3, false}}));
  EXPECT_EQ(highlightSpans(q("aaaa"), q("aa")), (QList<S>{{0, 2, true}, {2, 2, true}}));
  // Lower-casing "İ" lengthens the text; the spans still fit the body as written.
  const QString body = q("İİİ Straße");
  // The body has 10 characters and "Straße" starts at 4. In a lower-cased copy each "İ" takes two,
  // so the word would start at 7 and end at 13, past the end of the real text. Positions must
  // therefore refer to the text as written.
  for (const auto& span : highlightSpans(body, q("straße"))) {
    EXPECT_LE(span.start + span.length, body.size());
  }
  // "ß" is not treated as "ss", so there is no hit and the whole body comes back as one plain
  // span.
  EXPECT_EQ(highlightSpans(body, q("STRASSE")), (QList<S>{{0, static_cast<int>(body.size()), false}}));
}

// A hit shows the body as the chat does; its highlights sit on that shown text, in the body's
// own style there (b bold, i italic, m monospace, u link underline, - plain).
TEST(SearchInRoom, HitsShowTheBodyAsTheChatShowsIt) {
  // Each emoji takes two UTF-16 units, so the 30 make 60. The expected text keeps the last 22
  // units, which is 11 whole emoji; an odd number would start the shown text with half of one.
  const QString emoji = QString::fromUtf8("😀").repeated(30);
  const struct {
    QString body;
    const char* query;
    QString shown;
    const char* hits;  // the highlighted texts, joined by "|"
    char style;        // at the first hit
  } cases[] = {
      {q("**Thursday** works"), "thursday", q("Thursday works"), "Thursday", 'b'},
      {q("_see you_ then"), "you", q("see you then"), "you", 'i'},
      {q("run `make all` now"), "make", q("run make all now"), "make", 'm'},
      {q("[the plan](https://example.com/p) is here"), "plan", q("the plan is here"), "plan", 'u'},
      {q("||secret|| stuff"), "secret", q("||secret|| stuff"), "secret", '-'},  // no spoiler syntax: as written
      {q("**next** Thursday"), "next thursday", q("next Thursday"), "next Thursday", 'b'},
      {q("**Thursday** works"), "**", q("Thursday works"), "", '-'},
      {q("Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor **Thursday** works"),
       "thursday", q("…sed do eiusmod tempor Thursday works"), "Thursday", 'b'},
      {q("one\ntwo\nthree\n*Thursday* then"), "thursday", q("…Thursday then"), "Thursday", 'i'},
      {q("Встречаемся в **ЧЕТВЕРГ**"), "четверг", q("Встречаемся в ЧЕТВЕРГ"), "ЧЕТВЕРГ", 'b'},
      {q("😀🎉 **Thursday** works"), "THURSDAY", q("😀🎉 Thursday works"), "Thursday", 'b'},
      // The cut lands inside an emoji: it never splits one.
      {emoji + q("-**Thursday**"), "thursday", q("…") + emoji.right(22) + q("-Thursday"), "Thursday", 'b'},
  };
  // The system's fixed-width family differs between machines, so the expected name is looked up
  // and not written down.
  const QString mono = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
  for (const auto& c : cases) {
    BodyTextInputs in;
    in.text = c.body;
    in.textColor = Qt::black;
    in.linkColor = Qt::blue;
    in.codeBackground = Qt::lightGray;
    const SearchHitText hit = searchHitText(in, QString::fromUtf8(c.query), QFont());
    EXPECT_EQ(hit.text, c.shown) << c.body.toStdString();
    QStringList hits;
    int covered = 0;
    std::optional<int> firstHit;
    // Walks the spans and checks that each begins where the one before ended; the check after the
    // loop asks that the last one ends with the text. A gap or an overlap would lose or repeat
    // characters on screen.
    for (const auto& span : hit.spans) {
      EXPECT_EQ(span.start, covered) << c.body.toStdString();
      covered = span.start + span.length;
      if (!span.highlighted) continue;
      hits << hit.text.mid(span.start, span.length);
      if (!firstHit) firstHit = span.start;
    }
    EXPECT_EQ(covered, hit.text.size()) << c.body.toStdString();
    EXPECT_EQ(hits.join(u'|'), QString::fromUtf8(c.hits)) << c.body.toStdString();
    // The query "**" has no hit because the markers are gone from the shown text. With no first
    // hit there is no position at which to read a style.
    if (!firstHit) continue;
    char style = '-';
    for (const auto& range : hit.formats) {
      // Only formats covering the first hit count, with the end excluded: a range from 0 of length
      // 8 covers positions 0 to 7. Without this a bold word elsewhere in the text could pass for
      // the hit's style.
      if (*firstHit < range.start || *firstHit >= range.start + range.length) continue;
      const QFont font = range.format.font();
      if (font.bold()) style = 'b';
      else if (font.italic()) style = 'i';
      else if (font.underline()) style = 'u';
      else if (font.family() == mono) style = 'm';
      // A link keeps its underline but must not be an anchor.
      EXPECT_FALSE(range.format.isAnchor()) << c.body.toStdString();
    }
    EXPECT_EQ(style, c.style) << c.body.toStdString();
  }
}

TEST(SearchInRoom, ShortDates) {
  // The "now" for all the cases, a Monday evening. Being a Monday matters: the day before already
  // falls in the previous week, which the assertion below makes sure of.
  const QDateTime monday(QDate(2024, 1, 8), QTime(18, 0));
  ASSERT_EQ(monday.date().dayOfWeek(), 1);
  const struct {
    QDateTime time;
    const char* locale;
    const char* shown;
  } cases[] = {
      {QDateTime(QDate(2024, 1, 8), QTime(9, 5)), "ru", "пн, 09:05"},
      {QDateTime(QDate(2024, 1, 7), QTime(23, 59)), "ru", "вс, 07.01, 23:59"},
      {QDateTime(QDate(2023, 2, 3), QTime(12, 0)), "ru", "пт, 03.02.2023"},
      {QDateTime(QDate(2024, 1, 8), QTime(9, 5)), "en", "Mon, 09:05"},
      {QDateTime(QDate(2023, 2, 3), QTime(12, 0)), "en", "Fri, 03.02.2023"},
  };
  // A time on the same day shows weekday and time. Sunday 7 January, one day earlier but across
  // the week's edge, gains day and month. A date from the year before shows its year and drops the
  // time. Only the weekday's name changes with the language.
  for (const auto& c : cases) {
    EXPECT_EQ(searchShortDate(c.time, monday, QString::fromLatin1(c.locale)), QString::fromUtf8(c.shown))
        << c.locale << " " << c.shown;
  }
}

// ---------------------------------------------------------------- pinned banner and receipts

TEST(PinnedBanner, CounterCyclingFallbackAndPreviews) {
  // A single pinned message has no counter, and a tap leaves it where it is. With several, the
  // banner starts at the newest: the list comes oldest first and is shown reversed, so "three" is
  // 1/3.
  PinnedBannerModel banner;
  banner.setPinned({sent("$1", 1, "one")});
  EXPECT_EQ(banner.title(*en()), q("Pinned message"));
  banner.tap();
  EXPECT_EQ(banner.index(), 0);
  banner.setPinned({sent("$1", 1, "one"), sent("$2", 2, "two"), sent("$3", 3, "three")});
  EXPECT_EQ(pinnedPreview(*banner.shown(), *en()), q("three"));  // reversed
  QStringList titles;
  // Reads the title before each tap, so four rounds show 1/3, 2/3, 3/3 and 1/3 again. The loop
  // leaves the index at 1, and one more tap brings it to 2 for the next step.
  for (int i = 0; i < 4; ++i) {
    titles.append(banner.title(*ru()));
    banner.tap();
  }
  EXPECT_EQ(titles, (QStringList{q("Закреплённое сообщение · 1/3"), q("Закреплённое сообщение · 2/3"),
                                 q("Закреплённое сообщение · 3/3"), q("Закреплённое сообщение · 1/3")}));
  banner.tap();  // the third of three
  ASSERT_EQ(banner.index(), 2);
  // Index 2 no longer exists in a list of two, so the banner goes back to the newest message and
  // does not point past the end.
  banner.setPinned({sent("$2", 2, "two"), sent("$3", 3, "three")});
  EXPECT_EQ(banner.index(), 0);
  banner.setPinned({sent("$1", 1, "one"), sent("$2", 2, "two"), sent("$3", 3, "three")});
  banner.setPinned({sent("$1", 1, "one"), sent("$2", 2, "two")});
  EXPECT_EQ(banner.index(), 0);

  // With an empty body the preview falls back to the attachment's name. A body of spaces with no
  // attachment has nothing to show, so an ellipsis keeps the banner from looking empty.
  auto file = record("$f", 0, "");
  setAttachment(file, "application/pdf", "report.pdf");
  EXPECT_EQ(pinnedPreview(ChatMessage::fromServer(file), *en()), q("📎 report.pdf"));
  EXPECT_EQ(pinnedPreview(sent("$e", 0, "  "), *en()), q("…"));
}

// In a group pinning takes an admin, while in a direct chat a plain member may pin. As long as the
// details are not loaded the answer is no, so the control does not appear and then vanish.
TEST(PinnedBanner, WhoMayUnpin) {
  proto::RoomDetails d;
  d.roomType = proto::RoomType::group;
  d.viewerRole = proto::RoomMemberRole::member;
  EXPECT_FALSE(canPinMessages(std::nullopt));
  EXPECT_FALSE(canPinMessages(d));
  d.viewerRole = proto::RoomMemberRole::admin;
  EXPECT_TRUE(canPinMessages(d));
  d.viewerRole = proto::RoomMemberRole::member;
  d.roomType = proto::RoomType::direct;
  EXPECT_TRUE(canPinMessages(d));
}

TEST(PinnedBanner, UnpinTellsTheOutcome) {
  for (bool fails : {false, true}) {
    Outcomes out;
    // One branch is a std::function and the other a lambda; the lambda converts, which gives the
    // conditional a single type. The report's tag is "unpinBanner", so failures here can be told
    // from those of the sheet's unpin row.
    capture(unpinFromBanner(out.services(), fails ? failing(std::runtime_error("x")) : [] { return done(); }, {}));
    async::drain();
    EXPECT_EQ(out.lastSnack(), fails ? q("Failed to unpin message") : q("Message unpinned"));
    EXPECT_EQ(out.reports.size(), fails ? 1u : 0u);
    if (fails) {
      EXPECT_EQ(out.reports[0], (ErrorTags{{"message.action", "unpinBanner"}}));
    }
  }
}

TEST(ReadReceipts, SectionsCountsAndTheDetailLimit) {
  // Makes a group of n people: the viewer and n - 1 others named @u1, @u2 and so on. The total
  // includes the viewer, which decides where the limit falls.
  auto details = [](int n) {
    proto::RoomDetails d;
    d.roomType = proto::RoomType::group;
    d.participants.push_back(memberWithMatrixId(12, "@me:kiv"));
    for (int i = 1; i < n; ++i) d.participants.push_back(memberWithMatrixId(100 + i, "@u" + std::to_string(i) + ":kiv"));
    d.totalParticipants = n;
    return d;
  };
  // Only @u1 may count. The viewer's own receipt is left out, and the stranger is not among the
  // participants.
  const QSet<QString> readers = {q("@u1:kiv"), q("@me:kiv"), q("@stranger:kiv")};
  // A group of 25 still gets names: without the viewer 24 remain, 1 of whom has read and 23 have
  // not. At 26 only the counts are given, and the text says 1 of 25, again without the viewer.
  const auto at25 = readReceiptsOf(details(25), readers, q("@me:kiv"));
  EXPECT_FALSE(at25.countsOnly);
  EXPECT_EQ(at25.readCount(), 1);
  EXPECT_EQ(at25.notRead.size(), 23);
  EXPECT_EQ(at25.total, 24);
  const auto at26 = readReceiptsOf(details(26), readers, q("@me:kiv"));
  EXPECT_TRUE(at26.countsOnly);
  EXPECT_EQ(readReceiptsCountsText(*en(), at26),
            q("Detailed read list is only available for groups of up to 25 members. 1 of 25 have read."));
  const auto nobody = readReceiptsOf(details(5), {}, q("@me:kiv"));
  EXPECT_TRUE(nobody.read.isEmpty());
  EXPECT_EQ(nobody.notRead.size(), 4);
  const auto alone = readReceiptsOf(details(1), readers, q("@me:kiv"));
  EXPECT_TRUE(alone.read.isEmpty() && alone.notRead.isEmpty());
}

// ---------------------------------------------------------------- the thread page model

// Thread pages and read marks; everything else answers empty.
class ThreadRpc : public MessagesRpc {
 public:
  // What a thread request returns, whichever room, root or cursor is asked for. Set it before the
  // page starts.
  proto::MessengerMessageListPage page;
  // One entry per read mark: the event id and the thread root it was sent with. The list being
  // empty, or its size, is how the test sees when a mark went out.
  std::vector<std::pair<std::string, std::optional<std::string>>> marks;

  // Takes its argument by value so that the coroutine frame owns the answer. The methods below
  // pass temporaries, which would be gone by the time a suspended task was read.
  template <class T>
  static QCoro::Task<T> value(T v) {
    co_return v;
  }
  static QCoro::Task<> nothing() { co_return; }

  // The room's main list stays empty, so the reply the page finds can only have come from
  // listThreadMessages.
  QCoro::Task<proto::MessengerMessageListPage> listMessages(std::int64_t, std::optional<std::string>) override {
    return value(proto::MessengerMessageListPage{});
  }
  QCoro::Task<proto::MessengerMessageListPage> listThreadMessages(std::int64_t, std::string,
                                                                  std::optional<std::string>) override {
    return value(page);
  }
  QCoro::Task<proto::MessengerMessage> sendMessage(std::int64_t, std::string, std::string, std::string,
                                                   SendMessageOptions) override {
    return value(proto::MessengerMessage{});
  }
  QCoro::Task<proto::AttachmentRef> uploadAttachment(proto::Bytes, std::string, std::string) override {
    return value(proto::AttachmentRef{});
  }
  QCoro::Task<proto::AttachmentUrl> getAttachmentUrl(std::string, bool) override {
    return value(proto::AttachmentUrl{});
  }
  QCoro::Task<proto::AttachmentBytes> downloadAttachment(std::string) override {
    return value(proto::AttachmentBytes{});
  }
  QCoro::Task<proto::AttachmentBytes> downloadAttachmentThumbnail(std::string, std::optional<std::int64_t>,
                                                                  std::optional<std::int64_t>) override {
    return value(proto::AttachmentBytes{});
  }
  QCoro::Task<proto::MessengerMessage> editMessage(std::int64_t, std::string, std::string,
                                                   std::optional<std::vector<std::int64_t>>) override {
    return value(proto::MessengerMessage{});
  }
  QCoro::Task<> deleteMessage(std::int64_t, std::string) override { return nothing(); }
  QCoro::Task<> sendTyping(std::int64_t, bool) override { return nothing(); }
  QCoro::Task<std::string> sendReaction(std::int64_t, std::string, std::string) override {
    return value(std::string());
  }
  QCoro::Task<> removeReaction(std::int64_t, std::string) override { return nothing(); }
  QCoro::Task<std::vector<proto::MessengerEvent>> listReactions(std::int64_t, std::vector<std::string>) override {
    return value(std::vector<proto::MessengerEvent>{});
  }
  QCoro::Task<std::vector<proto::MessengerMessage>> listPinnedMessages(std::int64_t) override {
    return value(std::vector<proto::MessengerMessage>{});
  }
  QCoro::Task<std::vector<std::string>> pinMessage(std::int64_t, std::string) override {
    return value(std::vector<std::string>{});
  }
  QCoro::Task<std::vector<std::string>> unpinMessage(std::int64_t, std::string) override {
    return value(std::vector<std::string>{});
  }
  QCoro::Task<std::vector<proto::MessengerMessage>> searchMessages(std::int64_t, std::string) override {
    return value(std::vector<proto::MessengerMessage>{});
  }
  QCoro::Task<std::vector<proto::MessengerEvent>> listReadReceipts(std::int64_t) override {
    return value(std::vector<proto::MessengerEvent>{});
  }
  // The mark is recorded when the call is made, before its task is awaited. The answer is always
  // true, so marks never fail here.
  QCoro::Task<bool> markRead(std::int64_t, std::string eventId, std::optional<std::string> root) override {
    marks.emplace_back(eventId, root);
    return value(true);
  }
  QCoro::Task<bool> isTaskIntegrationAvailable(std::int64_t) override { return value(false); }
  QCoro::Task<proto::TaskLink> createTaskFromMessage(std::int64_t, std::string, std::string) override {
    return value(proto::TaskLink{});
  }
};

// The first line takes the title, then the key, then a general name. The second line joins what is
// left with a dot, and a key already used as the title is not repeated there. An empty title is a
// given title and stays empty; only a missing one falls back, while an empty key and stage give no
// second line.
TEST(ThreadPage, TitlesAndSubtitles) {
  struct Case {
    std::optional<QString> title, key, stage;
    const char* line1;
    std::optional<QString> line2;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, "Task discussion", std::nullopt},
      {q("Fix login"), q("OPS-1"), q("In progress"), "Fix login", q("OPS-1 · In progress")},
      {std::nullopt, q("OPS-1"), q("In progress"), "OPS-1", q("In progress")},
      {std::nullopt, q("OPS-1"), std::nullopt, "OPS-1", std::nullopt},
      {q(""), q(""), q(""), "", std::nullopt},
  };
  for (const auto& c : cases) {
    ThreadPageParams p{kRoom, q("$root"), c.title, c.key, c.stage};
    EXPECT_EQ(threadTitle(p, *en()), q(c.line1));
    EXPECT_EQ(threadSubtitle(p), c.line2);
  }
  EXPECT_EQ(threadTitle(ThreadPageParams{}, *ru()), q("Обсуждение задачи"));
}

// A StateError carries a note meant for developers, in one fixed language, so the user gets a
// general text in their own. Messages of other errors are passed through as they are.
TEST(ThreadPage, FailureTextHidesTheRuntimesDeveloperTexts) {
  const auto missing = ErrorValue::fromException(std::make_exception_ptr(
      async::StateError("MessengerSessionManager отсутствует. KivMessenger.init() ещё не вызван")));
  EXPECT_EQ(threadFailureText(missing, *en()), q("Couldn't load the replies. Try again later."));
  EXPECT_EQ(threadFailureText(missing, *ru()), q("Не удалось загрузить ответы. Попробуйте позже."));
  const auto down = ErrorValue::fromException(std::make_exception_ptr(std::runtime_error("Service unavailable")));
  EXPECT_EQ(threadFailureText(down, *en()), q("Service unavailable"));
}

// Runs the page with a real controller over fake calls. The first reply comes from the loaded
// page, the second from the event stream, and both take the same delayed way to a read mark. The
// last part checks where a task link leads from inside a thread.
TEST(ThreadPage, MarksTheNewestSentReply500msLaterAndOpensTasks) {
  async::VirtualScheduler clock;
  auto rpc = std::make_shared<ThreadRpc>();
  auto reply = record("$r1", 10);
  reply.threadId = "$root";
  rpc->page.messages = {reply};
  std::function<void(const proto::MessengerEvent&)> listener;
  MessagesController::Args args;
  // Keeps the callback the controller registers, so the test can play the server by calling it.
  // The returned subscription is empty, so ending it does not clear the listener; the test must
  // not send events after dispose().
  args.events = [&listener](std::function<void(const proto::MessengerEvent&)> l) {
    listener = std::move(l);
    return async::Subscription();
  };
  args.roomId = kRoom;
  args.rpc = rpc;
  args.myMatrixUserId = q("@me:kiv");
  args.myMessengerUserId = 12;
  args.threadRootEventId = q("$root");
  // The controller and the page's actions share one virtual clock. With separate ones, advancing
  // this clock would move only part of the timers, and the 499 ms and 1 ms steps would prove
  // nothing.
  args.scheduler = &clock;
  Outcomes out;
  std::vector<ThreadOpening> pushed;
  std::vector<QUrl> opened;
  ThreadPageModel::Services services{out.services()};
  services.actions.scheduler = &clock;
  services.actions.openExternal = [&opened](QUrl url) {
    opened.push_back(url);
    return true;
  };
  services.openThread = [&pushed](ThreadOpening o) { pushed.push_back(o); };
  // The page takes ownership of the controller, and args is moved from, so nothing may be read
  // from args after this. Changes go through the clock, the rpc fake and the captured listener.
  ThreadPageModel page(ThreadPageParams{kRoom, q("$root")},
                       std::make_unique<MessagesController>(std::move(args)), services);
  // Writing is possible only once the replies are loaded, so the composer must be off here and on
  // after the start has run.
  EXPECT_FALSE(page.composerEnabled());
  page.start();
  // Runs the work that is due now without moving time, then lets the tasks finish. The replies are
  // loaded afterwards, while the mark's 500 ms have only begun.
  clock.flush();
  async::drain();
  EXPECT_TRUE(page.composerEnabled());
  EXPECT_TRUE(rpc->marks.empty());  // even the first mark waits
  clock.advance(499ms);
  EXPECT_TRUE(rpc->marks.empty());
  clock.advance(1ms);
  async::drain();
  ASSERT_EQ(rpc->marks.size(), 1u);
  EXPECT_EQ(rpc->marks[0].first, "$r1");
  EXPECT_EQ(page.lastMarked(), q("$r1"));

  // A new reply from the stream: marked 500 ms later, nothing visible asked.
  auto next = record("$r2", 20);
  // The thread id ties the event to this page's root. It must equal the page's threadRootEventId
  // for the reply to belong to the open thread.
  next.threadId = "$root";
  proto::MessengerEvent e;
  e.eventType = proto::MessengerEventType::messageCreated;
  e.roomId = kRoom;
  e.message = next;
  ASSERT_TRUE(listener);
  listener(e);
  clock.advance(500ms);
  async::drain();
  ASSERT_EQ(rpc->marks.size(), 2u);
  EXPECT_EQ(rpc->marks[1].first, "$r2");

  // A task whose root is another thread opens that thread, and its link is not used. The empty
  // title arrives as none, so the new page can fall back to the key.
  page.openTask(q("$other"), q("https://x.example"), q("K-1"), q(""));
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].threadRootEventId, q("$other"));
  EXPECT_EQ(pushed[0].taskKey, q("K-1"));
  EXPECT_EQ(pushed[0].taskTitle, std::nullopt);
  // This root is the thread already open, so pushing it again would only stack the same page. The
  // link is opened instead, subject to the same rule as elsewhere: the file link on the next line
  // goes nowhere. With neither root nor link nothing happens.
  page.openTask(q("$root"), q("https://x.example/t"), std::nullopt, std::nullopt);
  page.openTask(q("$root"), q("file:///etc/passwd"), std::nullopt, std::nullopt);
  page.openTask(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(pushed.size(), 1u);
  EXPECT_EQ(opened, std::vector<QUrl>{QUrl(q("https://x.example/t"))});
  // Ends the page while the clock, the rpc fake and the recorders it refers to are still alive.
  page.dispose();
}

}  // namespace
}  // namespace kiv::messenger
