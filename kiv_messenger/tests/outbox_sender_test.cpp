// The outbox sender on virtual time over a real cache file: order, back-off, limits, stalls,
// restarts, and which attachment files it may touch.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "async/async.h"
#include "async/testing.h"
#include "cache_test_support.h"
#include "client/endpoints/endpoint_caller.h"
#include "client/endpoints/endpoint_crm.h"
#include "client/endpoints/endpoint_messenger.h"
#include "client/rpc_errors.h"
#include "errors/error_reporter.h"
#include "outbox/outbox_sender.h"
#include "protocol/crm/crm_changeset_view.h"
#include "protocol/crm/crm_version_conflict.h"
#include "protocol/errors/message_body_too_large_exception.h"

namespace kiv::messenger {
namespace {

using namespace kiv::messenger::testing;
using namespace std::chrono_literals;
using async::Completion;
using async::Duration;
using std::chrono::milliseconds;

// --- a row store that knows when the cache has nothing in flight, and can hold results ---

class TestRowStore final : public OutboxRowStore {
 public:
  // Held through a shared pointer by the store and by every running operation, so an operation
  // that finishes late still finds its counters.
  struct State {
    int inFlight = 0;
    // An entry is armed by a test and taken by the first matching call, which moves it to `held`.
    // Until then releaseAll() does not affect it.
    std::map<std::string, Completion<>> holdNext;  // by operation name
    std::vector<Completion<>> held;
    std::map<std::string, int> failNext;  // by operation name: how many calls fail (-1: all)
  };

  explicit TestRowStore(std::shared_ptr<OutboxRowStore> inner)
      : inner_(std::move(inner)), st_(std::make_shared<State>()) {}

  // The next call of `op` does its work but hands its result back only once released.
  void holdNext(const std::string& op) { st_->holdNext[op] = Completion<>(); }
  // The next `times` calls of `op` fail without touching the cache (-1: every call).
  void failNext(const std::string& op, int times = 1) { st_->failNext[op] = times; }
  // Lets go the results held so far. A hold that no call has met yet stays armed, so a test must
  // let the sender reach the operation before releasing.
  void releaseAll() {
    for (auto& c : st_->held) c.complete();
    st_->held.clear();
  }
  int inFlight() const { return st_->inFlight; }

  qint64 userId() const override { return inner_->userId(); }
  QCoro::Task<> enqueueOutbox(OutboxItem item) override {
    // The lambda keeps a shared pointer to the inner store instead of `this`, so a running
    // operation keeps that store object alive without needing the wrapper.
    return track<void>("enqueueOutbox", [in = inner_, item] { return in->enqueueOutbox(item); });
  }
  QCoro::Task<QList<OutboxItem>> allOutbox() override {
    return track<QList<OutboxItem>>("allOutbox", [in = inner_] { return in->allOutbox(); });
  }
  QCoro::Task<QList<OutboxItem>> outboxDue(qint64 now) override {
    return track<QList<OutboxItem>>("outboxDue", [in = inner_, now] { return in->outboxDue(now); });
  }
  QCoro::Task<> markOutboxSending(QString txn) override {
    return track<void>("markOutboxSending", [in = inner_, txn] { return in->markOutboxSending(txn); });
  }
  QCoro::Task<> markOutboxBackoff(QString txn, qint64 attempts, QString error, qint64 at) override {
    return track<void>("markOutboxBackoff", [in = inner_, txn, attempts, error, at] {
      return in->markOutboxBackoff(txn, attempts, error, at);
    });
  }
  QCoro::Task<> markOutboxFailed(QString txn, std::optional<qint64> attempts, QString error,
                                 std::optional<qint64> at) override {
    return track<void>("markOutboxFailed", [in = inner_, txn, attempts, error, at] {
      return in->markOutboxFailed(txn, attempts, error, at);
    });
  }
  QCoro::Task<> resetOutboxForRetry(QString txn) override {
    return track<void>("resetOutboxForRetry", [in = inner_, txn] { return in->resetOutboxForRetry(txn); });
  }
  QCoro::Task<> deleteOutbox(QString txn) override {
    return track<void>("deleteOutbox", [in = inner_, txn] { return in->deleteOutbox(txn); });
  }
  QCoro::Task<> resetOutboxSendingToPending() override {
    // The names "reset" and "purge" are shorter than the methods they stand for; holdNext() and
    // failNext() must be given exactly these strings, since an unknown name simply never matches.
    return track<void>("reset", [in = inner_] { return in->resetOutboxSendingToPending(); });
  }
  QCoro::Task<> purgeFailedCrmActivities(qint64 now) override {
    return track<void>("purge", [in = inner_, now] { return in->purgeFailedCrmActivities(now); });
  }

 private:
  template <class T>
  static QCoro::Task<T> failing(std::string op) {
    // Thrown inside a coroutine, so the caller gets the error when it awaits the task, as with a
    // real cache failure, and not from the call itself. The co_return below is never reached but
    // makes this function a coroutine.
    throw std::runtime_error("disk I/O error in " + op);
    co_return T();
  }

  template <class T>
  QCoro::Task<T> track(const std::string& op, std::function<QCoro::Task<T>()> start) {
    // Failure comes before holding: a call that is told to fail does not reach the inner store,
    // does not count as in flight and leaves an armed hold for a later call. A count of -1 is
    // never lowered and so fails every call, and 0 switches failing off.
    if (auto it = st_->failNext.find(op); it != st_->failNext.end() && it->second != 0) {
      if (it->second > 0) --it->second;
      if constexpr (std::is_void_v<T>) {
        return failingVoid(op);
      } else {
        return failing<T>(op);
      }
    }
    // The hold is used up by this one call. Its gate is kept in `held` for releaseAll(), and the
    // next call of the same operation passes freely.
    std::optional<Completion<>> gate;
    if (auto it = st_->holdNext.find(op); it != st_->holdNext.end()) {
      gate = it->second;
      st_->held.push_back(it->second);
      st_->holdNext.erase(it);
    }
    return run<T>(st_, std::move(gate), std::move(start));
  }

  template <class T>
  static QCoro::Task<T> run(std::shared_ptr<State> st, std::optional<Completion<>> gate,
                            std::function<QCoro::Task<T>()> start) {
    ++st->inFlight;
    std::exception_ptr error;
    // An operation without a result still needs something to store, since an optional of void does
    // not exist; a bool takes its place.
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    try {
      auto work = start();
      if constexpr (std::is_void_v<T>) {
        co_await work;
        value.emplace(true);
      } else {
        T v = co_await work;
        value.emplace(std::move(v));
      }
    } catch (...) {
      // The error is kept, not passed on at once, so that the counter below goes down on failure
      // too and a held failure also waits for its release.
      error = std::current_exception();
    }
    // Counted down before the gate is awaited. A held operation has finished its cache work, and
    // if it still counted as in flight, settle() would wait for a release that the test makes only
    // after settle() returns.
    --st->inFlight;
    if (gate) co_await *gate;
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*value);
  }

  static QCoro::Task<> failingVoid(std::string op) {
    throw std::runtime_error("disk I/O error in " + op);
    co_return;
  }

  std::shared_ptr<OutboxRowStore> inner_;
  std::shared_ptr<State> st_;
};

// --- rows in memory: every operation completes at once, so drains run inside virtual time ---

class MemoryRowStore final : public OutboxRowStore {
 public:
  QList<OutboxItem> rows;

  qint64 userId() const override { return 1; }
  QCoro::Task<> enqueueOutbox(OutboxItem item) override {
    // Queuing an id again replaces its row and moves it to the end, so an id appears at most once.
    remove(item.clientTxnId);
    rows.append(std::move(item));
    co_return;
  }
  QCoro::Task<QList<OutboxItem>> allOutbox() override {
    QList<OutboxItem> copy = rows;  // GCC 12 moves a member named in co_return
    co_return copy;
  }
  QCoro::Task<QList<OutboxItem>> outboxDue(qint64 now) override {
    QList<OutboxItem> due;
    for (const auto& r : rows) {
      // A row is due at exactly its next attempt time, not only after it. Rows come back in the
      // order they were queued; nothing here sorts them by creation time.
      if (r.status == outbox::kStatusPending && r.nextAttemptAt <= now) due.append(r);
    }
    co_return due;
  }
  QCoro::Task<> markOutboxSending(QString txn) override {
    // An id that is no longer there is ignored, as in the other updates below.
    if (auto* r = find(txn)) r->status = outbox::kStatusSending.toString();
    co_return;
  }
  QCoro::Task<> markOutboxBackoff(QString txn, qint64 attempts, QString error, qint64 at) override {
    if (auto* r = find(txn)) {
      r->status = outbox::kStatusPending.toString();
      r->attempts = attempts;
      r->lastError = error;
      r->nextAttemptAt = at;
    }
    co_return;
  }
  QCoro::Task<> markOutboxFailed(QString txn, std::optional<qint64> attempts, QString error,
                                 std::optional<qint64> at) override {
    if (auto* r = find(txn)) {
      r->status = outbox::kStatusFailed.toString();
      r->lastError = error;
      // Attempts and time change only when given. A caller that leaves them out keeps the earlier
      // values, while status and error text are always replaced.
      if (attempts) r->attempts = *attempts;
      if (at) r->nextAttemptAt = *at;
    }
    co_return;
  }
  // Makes the row due at once and clears its error but keeps the attempts, so a retry does not
  // start the count afresh.
  QCoro::Task<> resetOutboxForRetry(QString txn) override {
    if (auto* r = find(txn)) {
      r->status = outbox::kStatusPending.toString();
      r->nextAttemptAt = 0;
      r->lastError.reset();
    }
    co_return;
  }
  QCoro::Task<> deleteOutbox(QString txn) override {
    remove(txn);
    co_return;
  }
  QCoro::Task<> resetOutboxSendingToPending() override {
    for (auto& r : rows) {
      if (r.status == outbox::kStatusSending) r.status = outbox::kStatusPending.toString();
    }
    co_return;
  }
  // Does nothing: rows kept in memory never expire.
  QCoro::Task<> purgeFailedCrmActivities(qint64) override { co_return; }

 private:
  // The pointer leads into `rows` and holds only until the list is next changed, so the callers
  // use it at once and do not keep it.
  OutboxItem* find(const QString& txn) {
    for (auto& r : rows) {
      if (r.clientTxnId == txn) return &r;
    }
    return nullptr;
  }
  void remove(const QString& txn) {
    rows.removeIf([&](const OutboxItem& r) { return r.clientTxnId == txn; });
  }
};

// --- the server side: records every call, fails or holds as the test says ---

struct ServerCall {
  QString op;  // "send", "upload", "crm"
  QString txn;
  QString body;
  QString msgType;
  qint64 roomId = 0;
  // The fields from here to replyTo are filled for "send" alone, and bytes, mime and fileName for
  // "upload" alone. A "crm" call carries just its id and body, so its room stays 0.
  std::optional<proto::AttachmentRef> attachment;
  std::optional<QString> albumId;
  std::optional<QList<qint64>> mentions;
  std::optional<QString> replyTo;
  QByteArray bytes;
  QString mime;
  QString fileName;
  // Virtual time at which the call arrived, before any holding; the back-off test measures the
  // gaps between tries with it.
  Duration at{0};
};

class FakeServer {
 public:
  explicit FakeServer(async::Scheduler& s) : scheduler_(&s) {}

  // The failure of a call, or nothing for success.
  std::function<std::exception_ptr(const ServerCall&)> fail;
  // While set, calls wait until released.
  bool hold = false;
  // Calls in order of arrival, recorded before they are held or fail, so the size counts attempts
  // and not successes.
  std::vector<ServerCall> calls;
  // The answer to every upload, except that the size is replaced by the number of bytes received.
  // Type and file name are those of an image whatever was sent, which lets a test see that the
  // message is built from this answer.
  proto::AttachmentRef uploadResult{.mxcUrl = "mxc://server/1",
                                    .mimeType = "image/png",
                                    .sizeBytes = 0,
                                    .originalFilename = "photo.png"};

  // Answers the calls waiting now but leaves `hold` as it is: while that is set, the next call
  // waits again. Tests step through a queue one send at a time this way.
  void releaseAll() {
    for (auto& c : held_) c.complete();
    held_.clear();
  }
  std::vector<QString> txns() const {
    std::vector<QString> out;
    for (const auto& c : calls) out.push_back(c.txn);
    return out;
  }

  // The three functions keep a plain pointer to this object, so the server must outlive each
  // sender bound to it. The fixture declares it before the sender for that reason.
  OutboxCalls bind() {
    OutboxCalls calls;
    calls.sendMessage = [this](OutboxMessage m) {
      ServerCall call{.op = QStringLiteral("send"),
                      .txn = m.clientTxnId,
                      .body = m.body,
                      .msgType = m.msgType,
                      .roomId = m.roomId,
                      .attachment = m.attachment,
                      .albumId = m.albumId,
                      .mentions = m.mentionedMessengerUserIds,
                      .replyTo = m.replyToMatrixEventId};
      return answer(this, std::move(call));
    };
    calls.uploadAttachment = [this](std::shared_ptr<const proto::Bytes> bytes, QString mime,
                                    QString name) {
      // QByteArray copies the bytes here, so the record stays valid after the sender drops its
      // buffer.
      ServerCall call{.op = QStringLiteral("upload"),
                      .bytes = QByteArray(reinterpret_cast<const char*>(bytes->data()),
                                          static_cast<qsizetype>(bytes->size())),
                      .mime = mime,
                      .fileName = name};
      return answerUpload(this, std::move(call));
    };
    calls.sendCrmActivity = [this](OutboxItem row) {
      ServerCall call{.op = QStringLiteral("crm"), .txn = row.clientTxnId, .body = row.body};
      return answer(this, std::move(call));
    };
    return calls;
  }

 private:
  // Records the call; yields its failure once it may answer.
  struct Verdict {
    // Wrapped in a struct and handed back as a value: admit() itself does not throw for a scripted
    // failure, and its two callers rethrow it after the wait.
    std::exception_ptr error;
  };
  static QCoro::Task<Verdict> admit(FakeServer* s, ServerCall call) {
    call.at = s->scheduler_->now();
    s->calls.push_back(call);
    // The verdict is fixed when the call arrives. Changing `fail` while the call is held does not
    // alter its answer; only later calls see the new setting.
    std::exception_ptr error = s->fail ? s->fail(call) : nullptr;
    if (s->hold) {
      Completion<> gate;
      s->held_.push_back(gate);
      co_await gate;
    }
    co_return Verdict{error};
  }
  static QCoro::Task<> answer(FakeServer* s, ServerCall call) {
    auto admitted = admit(s, std::move(call));
    const Verdict verdict = co_await admitted;
    if (verdict.error) std::rethrow_exception(verdict.error);
  }
  static QCoro::Task<proto::AttachmentRef> answerUpload(FakeServer* s, ServerCall call) {
    // Read before the call is moved into admit(), which leaves its bytes unspecified.
    const qint64 size = call.bytes.size();
    auto admitted = admit(s, std::move(call));
    const Verdict verdict = co_await admitted;
    if (verdict.error) std::rethrow_exception(verdict.error);
    proto::AttachmentRef ref = s->uploadResult;
    ref.sizeBytes = size;
    co_return ref;
  }

  async::Scheduler* scheduler_;
  std::vector<Completion<>> held_;
};

template <class E>
std::function<std::exception_ptr(const ServerCall&)> always(E error) {
  // Makes a fresh exception for every call from one copied value, whatever the operation.
  return [error](const ServerCall&) { return std::make_exception_ptr(error); };
}

// --- fixture ---

class OutboxSenderTest : public CacheDirFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_files.isValid());
    // A subdirectory of the temporary root, so tests can place files beside it that are outside
    // the outbox yet cleaned up with it. The path is absolute because rows name their files by
    // absolute path.
    filesDir = QFileInfo(m_files.path() + QStringLiteral("/outbox")).absoluteFilePath();
    ASSERT_TRUE(QDir().mkpath(filesDir));
    store = open();
    ASSERT_TRUE(store);
    // The sender works through this wrapper, while the tests put and read rows through `store`
    // directly. Their own accesses therefore meet no hold or scripted failure and use none up.
    rows = std::make_shared<TestRowStore>(CacheOutboxRowStore::over(*store));
    sender = makeSender();
  }
  void TearDown() override {
    // The order matters. The sender is disposed first, so that results released next do not start
    // new sends. Then waiting calls and rows are let go and settled, because a coroutine still
    // holding the sender must end before it is destroyed, and the cache closes last.
    if (sender) await(sender->dispose());
    server.releaseAll();
    rows->releaseAll();
    settle();
    sender.reset();
    await(store->close());
  }

  // No argument means the normal outbox directory. An empty string is a value of its own and gives
  // a sender without a directory, since value_or() replaces only a missing value.
  std::unique_ptr<OutboxSender> makeSender(std::optional<QString> dir = std::nullopt) {
    auto report = [this](std::exception_ptr e, const ErrorTags& tags) { reporter.report(e, tags); };
    return std::make_unique<OutboxSender>(
        report, server.bind(), rows,
        OutboxSenderOptions{.scheduler = &sched,
                            .attachmentDirectory = dir.value_or(filesDir),
                            .readFile = [this](QString path, QString directory) {
                              return readCounted(&filesInFlight, std::move(path),
                                                 std::move(directory));
                            }});
  }
  // The sender's own file reading, counted so settle() waits for it.
  static QCoro::Task<std::shared_ptr<const proto::Bytes>> readCounted(int* inFlight, QString path,
                                                                      QString directory) {
    // Reading a file happens outside the cache, so the row store's counter does not see it.
    // Without this count settle() could return while an attachment is still being read. It goes
    // down on failure as well, before the error is passed on.
    ++*inFlight;
    std::exception_ptr error;
    std::shared_ptr<const proto::Bytes> bytes;
    try {
      auto reading = OutboxSender::readAttachmentFile(std::move(path), std::move(directory));
      auto awaited = co_await reading;
      bytes = std::move(awaited);
    } catch (...) {
      error = std::current_exception();
    }
    --*inFlight;
    if (error) std::rethrow_exception(error);
    co_return bytes;
  }

  // Runs the real event loop until the cache has nothing in flight and no resumption waits.
  void settle() {
    // Cache and file work run in real time, while the sender's timers run in virtual time. This
    // waits for the first, up to 10 real seconds, without moving the second. Pending resumptions
    // are run before the counters are read, since they may start new work.
    const bool quiet = async::testing::runUntil(
        [&] {
          async::drain();
          return rows->inFlight() == 0 && filesInFlight == 0;
        },
        10s);
    ASSERT_TRUE(quiet) << "cache work still in flight";
    async::drain();
  }
  // Moves virtual time on, letting the cache work of every timer finish before the next fires.
  void advance(Duration d) {
    // Jumps from timer to timer instead of straight to the target: work done at one timer can arm
    // or cancel others, so the next delay is asked for again after each settle(). With a 20 s
    // poll, advance(100s) stops five times. A timer due exactly at the target still fires.
    const Duration target = sched.now() + d;
    for (;;) {
      const auto next = sched.nextDelay();
      if (!next || sched.now() + *next > target) break;
      sched.advance(*next);
      settle();
    }
    // Covers what is left after the last timer, so the clock ends exactly at the target even if
    // nothing was due.
    sched.advance(target - sched.now());
    settle();
  }

  // Writes the row without telling the sender; nothing is sent until the test calls kick() or a
  // timer fires.
  void put(OutboxItem item) { await(store->enqueueOutbox(std::move(item))); }
  // Status, attempts and next attempt time keep their defaults, with which the row is pending and
  // due at once. `createdAt` decides its place in the sending order.
  static OutboxItem textRow(const QString& txn, qint64 createdAt, qint64 room = 7) {
    OutboxItem item;
    item.clientTxnId = txn;
    item.roomId = room;
    item.kind = outbox::kKindText.toString();
    item.body = QStringLiteral("body of ") + txn;
    item.createdAt = createdAt;
    return item;
  }
  OutboxItem attachmentRow(const QString& txn, const QString& path) {
    OutboxItem item = textRow(txn, sched.systemMillis());
    item.kind = outbox::kKindAttachment.toString();
    item.attachmentPath = path;
    return item;
  }
  // Reads the current state from the cache each time. Nothing is returned once the row is deleted,
  // which is how the tests recognise a delivered message.
  std::optional<OutboxItem> row(const QString& txn) {
    for (const auto& item : await(store->allOutbox())) {
      if (item.clientTxnId == txn) return item;
    }
    return std::nullopt;
  }
  QString writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
    return QFileInfo(path).absoluteFilePath();
  }
  // The virtual clock in epoch milliseconds, the scale of the times stored in rows. The
  // scheduler's own now() is a duration and belongs to timers.
  qint64 now() const { return sched.systemMillis(); }

  // Members are destroyed in reverse order: the sender goes before the rows, the cache, the server
  // and the scheduler it uses. Keep the scheduler and server above the sender.
  async::VirtualScheduler sched;
  FakeServer server{sched};
  RecordingErrorReporter reporter;
  std::unique_ptr<MessengerCacheStore> store;
  std::shared_ptr<TestRowStore> rows;
  std::unique_ptr<OutboxSender> sender;
  QTemporaryDir m_files;
  QString filesDir;
  int filesInFlight = 0;
};

const rpc::RpcClientException kOffline("offline", -1);
const char* const kOfflineText = "RpcClientException: offline, statusCode = -1";

TEST(OutboxSenderLimits, BackoffScheduleAndUploadTimeouts) {
  // The count is the number of failures so far, including the latest. The delay stops growing at
  // the sixth failure, so a row then waits 300 s each time up to the limit of tries.
  const std::pair<qint64, milliseconds> backoff[] = {{1, 2s},   {2, 10s},  {3, 30s},  {4, 60s},
                                                      {5, 120s}, {6, 300s}, {7, 300s}, {49, 300s}};
  for (const auto& [count, delay] : backoff) {
    EXPECT_EQ(OutboxSender::backoffFor(count), delay) << count;
  }
  // The limit is 120 s plus 1 s for each started block of 32768 bytes, at most 1200 s. So 32769
  // bytes take two blocks and give 122 s, and 35389440 bytes are exactly 1080 blocks and reach the
  // ceiling. The last size shows that a huge file stays at it.
  const std::pair<qint64, milliseconds> upload[] = {
      {0, 120s},        {1, 121s},        {32'768, 121s},           {32'769, 122s},
      {35'356'672, 1199s}, {35'389'440, 1200s}, {35'389'441, 1200s}, {qint64{1} << 40, 1200s}};
  for (const auto& [bytes, limit] : upload) {
    EXPECT_EQ(OutboxSender::uploadTimeoutFor(bytes), limit) << bytes;
  }
}

TEST_F(OutboxSenderTest, SendsDueRowsOneAtATimeOldestFirst) {
  // Stored out of order on purpose: the creation times 100, 200 and 300 must decide, not the order
  // of insertion.
  put(textRow(QStringLiteral("c"), 300));
  put(textRow(QStringLiteral("a"), 100));
  put(textRow(QStringLiteral("b"), 200));
  server.hold = true;
  sender->kick();
  settle();
  for (const char* expected : {"a", "b", "c"}) {
    // Exactly one call is out, and it is the oldest row left.
    ASSERT_EQ(server.calls.size(), std::string("abc").find(expected) + 1);
    EXPECT_EQ(server.calls.back().txn, QString::fromLatin1(expected));
    EXPECT_EQ(row(QString::fromLatin1(expected))->status, outbox::kStatusSending);
    EXPECT_EQ(sender->currentStep(), QStringLiteral("sendMessage"));
    // `hold` stays set, so answering this call lets the drain delete the row and take the next
    // one, which then waits in turn. A second call in parallel would break the count at the top of
    // the loop.
    server.releaseAll();
    settle();
    EXPECT_FALSE(row(QString::fromLatin1(expected)));
  }
  EXPECT_EQ(server.calls[0].body, QStringLiteral("body of a"));
  EXPECT_EQ(server.calls[0].msgType, QStringLiteral("m.text"));
  EXPECT_EQ(server.calls[0].roomId, 7);
  EXPECT_FALSE(sender->isDraining());
  EXPECT_EQ(sender->currentStep(), QStringLiteral("idle"));
  EXPECT_FALSE(sender->hasPollTimer());  // nothing left pending
}

TEST_F(OutboxSenderTest, TransientFailuresBackOffUntilTheFiftiethTry) {
  // Rows in memory: every poll's drain ends inside its tick, so time jumps from one try to the
  // next without waiting on the cache's thread.
  auto memory = std::make_shared<MemoryRowStore>();
  // Replaces the fixture's sender, which has not been started. The store in memory is unknown to
  // settle(), so this test runs resumptions with async::drain() and moves the clock itself. No
  // error reporter is given.
  sender = std::make_unique<OutboxSender>(
      nullptr, server.bind(), memory, OutboxSenderOptions{.scheduler = &sched});
  server.fail = always(kOffline);
  await(sender->enqueueText(QStringLiteral("hi"), QStringLiteral("t1"), 7,
                            {.mentionedMessengerUserIds = QList<qint64>{5, 9},
                             .replyToMatrixEventId = QStringLiteral("$ev")}));
  async::drain();
  ASSERT_EQ(server.calls.size(), 1u);
  EXPECT_EQ(server.calls[0].mentions, (QList<qint64>{5, 9}));
  EXPECT_EQ(server.calls[0].replyTo, QStringLiteral("$ev"));

  // value(0) gives a default item when the list is empty, so a row that vanished fails the checks
  // instead of crashing the test.
  const auto only = [&] { return memory->rows.value(0); };
  // Each round begins just after a failed try. The clock has not moved since, so the stored time
  // must be exactly now plus the delay for that count.
  while (server.calls.size() < 50) {
    const qint64 count = static_cast<qint64>(server.calls.size());
    ASSERT_EQ(memory->rows.size(), 1);
    EXPECT_EQ(only().status, outbox::kStatusPending);
    EXPECT_EQ(only().attempts, count);
    EXPECT_EQ(only().lastError, QString::fromLatin1(kOfflineText));
    EXPECT_EQ(only().nextAttemptAt, now() + OutboxSender::backoffFor(count).count()) << count;
    // Poll tick by poll tick up to the next try: no timer aims at the back-off moment.
    while (server.calls.size() == static_cast<std::size_t>(count)) {
      const auto next = sched.nextDelay();
      ASSERT_TRUE(next) << "the poll timer stopped with the row pending";
      sched.advance(*next);
    }
  }
  for (std::size_t i = 1; i < server.calls.size(); ++i) {
    // Taken by the first poll at or after its back-off moment.
    const Duration gap = server.calls[i].at - server.calls[i - 1].at;
    // The delay after try i is the one for i failures. The first is 2 s, but the next poll comes
    // at 20 s, so the gap is 20 s: at least the delay, and less than delay plus one poll period.
    const Duration delay = OutboxSender::backoffFor(static_cast<qint64>(i));
    EXPECT_GE(gap, delay) << i;
    EXPECT_LT(gap, delay + OutboxSender::kPollPeriod) << i;
    EXPECT_EQ(server.calls[i].txn, QStringLiteral("t1"));
  }
  // The fiftieth failure ends the row: it becomes failed, its error text names the limit in front
  // of the last cause, and an hour more brings no further call.
  EXPECT_EQ(only().status, outbox::kStatusFailed);
  EXPECT_EQ(only().attempts, 50);
  EXPECT_EQ(only().lastError, QStringLiteral("исчерпан лимит попыток (50): ") +
                                  QString::fromLatin1(kOfflineText));
  EXPECT_FALSE(sender->hasPollTimer());
  sched.advance(1h);
  EXPECT_EQ(server.calls.size(), 50u);
}

TEST_F(OutboxSenderTest, OnlyTransportAndStatusFailuresAreRetried) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool transient;
    std::string text;
  };
  const proto::MessageBodyTooLargeException tooLarge(5000, 4096);
  // Each row starts with 3 attempts. A transient error makes it 4 and sets the next try 60 s
  // ahead, as backoffFor(4) says. Any other error fails the row at once and leaves both attempts
  // and time as they were.
  const std::vector<Case> cases = {
      {"status 500", std::make_exception_ptr(rpc::RpcInternalServerErrorException()), true,
       rpc::RpcInternalServerErrorException().toString()},
      {"status 404", std::make_exception_ptr(rpc::RpcNotFoundException()), true,
       rpc::RpcNotFoundException().toString()},
      {"socket", std::make_exception_ptr(kOffline), true, kOfflineText},
      {"tls", std::make_exception_ptr(rpc::TlsHandshakeException("bad certificate")), true,
       "bad certificate"},
      {"http", std::make_exception_ptr(rpc::HttpException("connection closed")), true,
       "connection closed"},
      {"timeout", std::make_exception_ptr(async::TimeoutException(8s)), true,
       async::TimeoutException(8s).what()},
      {"typed", std::make_exception_ptr(tooLarge), false, tooLarge.what()},
      {"state", std::make_exception_ptr(async::StateError("closed")), false, "closed"},
      {"other", std::make_exception_ptr(std::runtime_error("boom")), false, "boom"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const QString txn = QStringLiteral("case-%1").arg(i);
    server.fail = [&c](const ServerCall&) { return c.error; };
    // Rows of earlier cases stay in the cache, but virtual time stands still: they are failed or
    // wait 60 s ahead, so this drain takes only the new row.
    put([&] {
      auto item = textRow(txn, now());
      item.attempts = 3;
      return item;
    }());
    sender->kick();
    settle();
    const auto r = row(txn);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.transient ? outbox::kStatusPending : outbox::kStatusFailed) << c.name;
    EXPECT_EQ(r->attempts, c.transient ? 4 : 3) << c.name;
    EXPECT_EQ(r->lastError, QString::fromStdString(c.text)) << c.name;
    EXPECT_EQ(r->nextAttemptAt, c.transient ? now() + 60'000 : 0) << c.name;
  }
  // An error of a single send is kept in its row and is not reported. Reports are for hung steps
  // and broken drains.
  EXPECT_TRUE(reporter.entries.empty());
}

TEST_F(OutboxSenderTest, CrmActivitiesGetCodesAndArePurgedSevenDaysAfterFailing) {
  const QString body = QStringLiteral(R"({"spaceId":12,"dealVersion":3,"fields":{},"nextStep":null})");
  std::map<QString, int> callsOf;
  // The script goes by id: "transient" fails once and then succeeds, while "conflict" and "broken"
  // fail with errors that are not retried.
  server.fail = [&](const ServerCall& call) -> std::exception_ptr {
    const int n = ++callsOf[call.txn];
    if (call.txn == u"crm-ui:transient" && n == 1) return std::make_exception_ptr(kOffline);
    if (call.txn == u"crm-ui:conflict") {
      return std::make_exception_ptr(proto::CrmVersionConflict(std::vector<proto::CrmVersionConflictItem>{}));
    }
    if (call.txn == u"crm-ui:broken") return std::make_exception_ptr(std::invalid_argument("bad"));
    return nullptr;
  };
  await(sender->enqueueCrmActivity(QStringLiteral("crm-ui:transient"), body));
  settle();
  auto r = row(QStringLiteral("crm-ui:transient"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, outbox::kStatusPending);
  // For a CRM activity the row keeps a fixed code instead of the exception's text, which is what
  // text rows store.
  EXPECT_EQ(r->lastError, QStringLiteral("temporary_unavailable"));
  EXPECT_EQ(r->roomId, 0);
  EXPECT_EQ(server.calls.at(0).op, QStringLiteral("crm"));
  EXPECT_EQ(server.calls.at(0).body, body);

  // No time passes between here and the two failures, so both rows expire at this moment plus the
  // keeping time.
  const qint64 failedAt = now();
  await(sender->enqueueCrmActivity(QStringLiteral("crm-ui:conflict"), body));
  settle();
  await(sender->enqueueCrmActivity(QStringLiteral("crm-ui:broken"), body));
  settle();
  r = row(QStringLiteral("crm-ui:conflict"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, outbox::kStatusFailed);
  EXPECT_EQ(r->lastError, QStringLiteral("crm_version_conflict"));
  // For a failed CRM row this field is no next try but the moment after which it may be purged.
  EXPECT_EQ(r->nextAttemptAt, failedAt + OutboxSender::kCrmKeepMs);
  EXPECT_EQ(r->attempts, 0);
  EXPECT_EQ(row(QStringLiteral("crm-ui:broken"))->lastError, QStringLiteral("crm_send_failed"));

  advance(20s);  // the transient one goes out on the next poll
  EXPECT_FALSE(row(QStringLiteral("crm-ui:transient")));
  // Two failed rows remain, and neither needs polling. The purge timer alone is left to wake the
  // sender.
  EXPECT_FALSE(sender->hasPollTimer());
  ASSERT_TRUE(sender->hasPurgeTimer());

  // Together with the 20 s above this ends 1 ms short of seven days after the failures, so the row
  // must still be there.
  advance(7 * 24h - 20s - 1ms);
  EXPECT_TRUE(row(QStringLiteral("crm-ui:conflict")));
  advance(1ms);  // the purge timer's kick starts the drain that purges
  EXPECT_FALSE(row(QStringLiteral("crm-ui:conflict")));
  EXPECT_FALSE(row(QStringLiteral("crm-ui:broken")));
  // The purge leaves a count behind, stored under the space id taken from the body of the
  // activity, here 12. Both expired rows belong to that space.
  EXPECT_EQ(RawDb(dbPath()).text("SELECT json FROM cached_crm WHERE cacheKey = "
                                 "'expiredActivities:12'"),
            "2");
  EXPECT_FALSE(sender->hasPurgeTimer());
}

TEST_F(OutboxSenderTest, HungSendTimesOutAndIsReportedAndRetriedWithTheSameId) {
  server.hold = true;
  await(sender->enqueueText(QStringLiteral("hi"), QStringLiteral("t1"), 7));
  settle();
  // One millisecond before the limit the send is merely slow: the row stays marked as sending and
  // nothing is reported.
  advance(30s - 1ms);
  EXPECT_EQ(row(QStringLiteral("t1"))->status, outbox::kStatusSending);
  EXPECT_TRUE(reporter.entries.empty());

  advance(1ms);
  const QString message = QStringLiteral("outbox: шаг «sendMessage» висит дольше 30 с");
  ASSERT_EQ(reporter.entries.size(), 1u);
  EXPECT_EQ(reporter.entries[0].tags, (ErrorTags{{"source", "outbox"},
                                                 {"outbox_event", "step_timeout"},
                                                 {"outbox_step", "sendMessage"}}));
  EXPECT_EQ(reporter.entries[0].text, message.toStdString()) << "the failed bubble's exact text";
  auto r = row(QStringLiteral("t1"));
  EXPECT_EQ(r->status, outbox::kStatusPending);
  EXPECT_EQ(r->attempts, 1);
  // The row and the report carry the same text, so what is shown on the message matches what was
  // reported.
  EXPECT_EQ(r->lastError, QString::fromStdString(reporter.entries[0].text));

  // The late answer changes nothing; the next poll sends again under the same id.
  server.hold = false;
  // The first call now succeeds, but its step was given up at 30 s. Were its answer still used,
  // the row would be deleted here.
  server.releaseAll();
  settle();
  EXPECT_EQ(row(QStringLiteral("t1"))->status, outbox::kStatusPending);
  advance(20s);
  // The server may have accepted the first send, so the repeat must carry the same id for it to
  // recognise the message.
  EXPECT_EQ(server.txns(), (std::vector<QString>{QStringLiteral("t1"), QStringLiteral("t1")}));
  EXPECT_FALSE(row(QStringLiteral("t1")));
}

TEST_F(OutboxSenderTest, AttachmentIsUploadedSentAndItsFileDeleted) {
  // One byte over a block, as in the upload limit test, and checked in full against what the
  // server receives.
  const QByteArray bytes(32'769, 'x');
  const QString path = writeFile(filesDir + QStringLiteral("/a1.bin"), bytes);
  auto item = attachmentRow(QStringLiteral("att-1"), path);
  item.albumId = QStringLiteral("album-9");
  item.mentionedMessengerUserIds = QList<qint64>{4};
  put(item);
  sender->kick();
  settle();
  ASSERT_EQ(server.calls.size(), 2u);
  const ServerCall& upload = server.calls[0];
  EXPECT_EQ(upload.op, QStringLiteral("upload"));
  EXPECT_EQ(upload.bytes, bytes);
  // The row names neither a type nor a file name, so these are the fallback values.
  EXPECT_EQ(upload.mime, QStringLiteral("application/octet-stream"));
  EXPECT_EQ(upload.fileName, QStringLiteral("file"));
  const ServerCall& send = server.calls[1];
  EXPECT_EQ(send.op, QStringLiteral("send"));
  EXPECT_EQ(send.txn, QStringLiteral("att-1"));
  // Text and message type come from the upload's answer: its file name becomes the body, and
  // image/png makes the type m.image. The row's own body is not used.
  EXPECT_EQ(send.body, QStringLiteral("photo.png"));
  EXPECT_EQ(send.msgType, QStringLiteral("m.image"));
  ASSERT_TRUE(send.attachment);
  EXPECT_EQ(send.attachment->mxcUrl, "mxc://server/1");
  EXPECT_EQ(send.albumId, QStringLiteral("album-9"));
  EXPECT_EQ(send.mentions, (QList<qint64>{4}));
  // The local copy goes only after the message itself was sent. The timeout test below shows that
  // it stays while a retry may need it.
  EXPECT_FALSE(QFileInfo::exists(path));
  EXPECT_FALSE(row(QStringLiteral("att-1")));
}

TEST_F(OutboxSenderTest, UploadTimeLimitFollowsTheFileSize) {
  // 32769 bytes are two started blocks, so the limit is 120 + 2 = 122 s.
  const QString path = writeFile(filesDir + QStringLiteral("/big.bin"), QByteArray(32'769, 'x'));
  put(attachmentRow(QStringLiteral("att-1"), path));
  server.hold = true;
  sender->kick();
  settle();
  EXPECT_EQ(sender->currentStep(), QStringLiteral("uploadAttachment"));
  advance(122s - 1ms);  // polls meanwhile find the drain busy, not stalled
  EXPECT_TRUE(reporter.entries.empty());
  // Still the first drain: the polls at 20 s to 120 s joined it and did not start another.
  EXPECT_EQ(sender->generation(), 1u);
  advance(1ms);
  ASSERT_EQ(reporter.entries.size(), 1u);
  EXPECT_EQ(reporter.entries[0].tags.at("outbox_step"), "uploadAttachment");
  const auto r = row(QStringLiteral("att-1"));
  EXPECT_EQ(r->status, outbox::kStatusPending);
  EXPECT_TRUE(r->lastError->endsWith(QStringLiteral("«uploadAttachment» висит дольше 122 с")));
  EXPECT_TRUE(QFileInfo::exists(path));
}

TEST_F(OutboxSenderTest, DrainStuckOnTheCacheIsAbandonedAndItsLateReadIgnored) {
  put(textRow(QStringLiteral("t1"), 100));
  // The read itself completes and lists t1, but its result is withheld. The cache is therefore
  // idle for settle(), while the drain waits with an old list.
  rows->holdNext("outboxDue");
  server.fail = [](const ServerCall&) { return std::make_exception_ptr(kOffline); };
  sender->kick();
  settle();
  EXPECT_EQ(sender->currentStep(), QStringLiteral("drain"));
  advance(180s);  // the tick at 180 s: not yet longer than the grace
  EXPECT_TRUE(reporter.entries.empty());
  EXPECT_TRUE(server.calls.empty());

  // Stalling is noticed only on a poll tick. At 180 s the grace is reached but not exceeded, so
  // the drain is abandoned on the tick at 200 s, and that is the time in the report.
  advance(20s);
  ASSERT_EQ(reporter.entries.size(), 1u);
  EXPECT_EQ(reporter.entries[0].text, "OutboxDrainStalled: шаг «drain» без прогресса 200 с");
  EXPECT_EQ(reporter.entries[0].tags, (ErrorTags{{"source", "outbox"},
                                                 {"outbox_event", "drain_abandoned"},
                                                 {"outbox_step", "drain"}}));
  EXPECT_EQ(sender->generation(), 2u);
  ASSERT_EQ(server.calls.size(), 1u);  // the new drain tried it and put it back
  EXPECT_EQ(row(QStringLiteral("t1"))->status, outbox::kStatusPending);

  // The abandoned drain's reading still lists t1; it must not take the row.
  rows->releaseAll();
  settle();
  EXPECT_EQ(row(QStringLiteral("t1"))->status, outbox::kStatusPending);
  server.fail = nullptr;
  advance(20s);
  // One try by the new drain and this one. A third call would mean that the abandoned drain had
  // sent the row from its old list.
  EXPECT_EQ(server.calls.size(), 2u);
  EXPECT_FALSE(row(QStringLiteral("t1")));
}

TEST_F(OutboxSenderTest, RowOfAnAbandonedDrainIsResetAndSentAgain) {
  put(textRow(QStringLiteral("t1"), 100));
  rows->holdNext("markOutboxSending");  // the row is "sending", the drain never hears back
  sender->kick();
  settle();
  EXPECT_EQ(row(QStringLiteral("t1"))->status, outbox::kStatusSending);
  // On the tick at 200 s the new drain first puts rows left as sending back to pending. Without
  // that step t1 would never be due again.
  advance(200s);
  ASSERT_EQ(reporter.entries.size(), 1u);
  EXPECT_EQ(reporter.entries[0].tags.at("outbox_event"), "drain_abandoned");
  EXPECT_EQ(server.txns(), std::vector<QString>{QStringLiteral("t1")});
  EXPECT_FALSE(row(QStringLiteral("t1")));
  rows->releaseAll();
  settle();
  // The old drain now learns that its row was marked, but it must not go on to send it: the
  // message is already delivered.
  EXPECT_EQ(server.calls.size(), 1u);
}

TEST_F(OutboxSenderTest, PollsEveryTwentySecondsOnlyWhileRowsArePending) {
  auto item = textRow(QStringLiteral("slow"), 100);
  // The failure below is its sixth, and backoffFor(6) is 300 s, longer than the whole wait that
  // follows.
  item.attempts = 5;  // its next failure waits 300 s
  put(item);
  int sends = 0;
  server.fail = [&](const ServerCall& call) -> std::exception_ptr {
    if (call.txn == u"slow") return std::make_exception_ptr(kOffline);
    // Counts just the sends of the other rows: "fast" fails on its first try, and everything after
    // it succeeds.
    return ++sends == 1 ? std::make_exception_ptr(kOffline) : nullptr;
  };
  sender->kick();
  settle();
  EXPECT_TRUE(sender->hasPollTimer());
  advance(100s);
  // The kick makes one drain, and the ticks at 20, 40, 60, 80 and 100 s make five more.
  EXPECT_EQ(sender->generation(), 6u);  // a drain on every tick
  EXPECT_EQ(server.calls.size(), 1u);   // none of them takes the waiting row

  // Removed directly in the cache, so the sender learns of it only from its next reading.
  await(store->deleteOutbox(QStringLiteral("slow")));
  await(sender->enqueueText(QStringLiteral("x"), QStringLiteral("fast"), 7));
  settle();
  EXPECT_EQ(sender->generation(), 7u);
  EXPECT_EQ(row(QStringLiteral("fast"))->nextAttemptAt, now() + 2000);
  advance(2s);
  EXPECT_EQ(server.calls.size(), 2u);  // no timer aims at the back-off moment
  // The retry was due at 102 s, but the ticks come every 20 s, so it goes out at 120 s.
  advance(18s);
  EXPECT_EQ(server.calls.size(), 3u);
  EXPECT_FALSE(row(QStringLiteral("fast")));
  EXPECT_FALSE(sender->hasPollTimer());
  const auto gen = sender->generation();
  // With nothing pending the timer is gone, and ten minutes pass without a single drain. Queuing a
  // text starts one again.
  advance(10min);
  EXPECT_EQ(sender->generation(), gen);

  await(sender->enqueueText(QStringLiteral("y"), QStringLiteral("later"), 7));
  settle();
  EXPECT_EQ(sender->generation(), gen + 1);
  EXPECT_FALSE(row(QStringLiteral("later")));
}

TEST_F(OutboxSenderTest, RowsLeftSendingByAnEarlierProcessAreSentWithTheirId) {
  auto left = textRow(QStringLiteral("left"), 100);
  // Stands for a process that ended in the middle of a send. The first drain of a sender resets
  // such rows, and the older creation time puts this one ahead of "next".
  left.status = outbox::kStatusSending.toString();
  put(left);
  put(textRow(QStringLiteral("next"), 200));
  sender->kick();
  settle();
  EXPECT_EQ(server.txns(), (std::vector<QString>{QStringLiteral("left"), QStringLiteral("next")}));
  EXPECT_TRUE(await(store->allOutbox()).isEmpty());
}

TEST_F(OutboxSenderTest, SendFinishingAfterDisposeIsSentAgainByTheNextSender) {
  server.hold = true;
  await(sender->enqueueText(QStringLiteral("hi"), QStringLiteral("t1"), 7));
  settle();
  ASSERT_EQ(server.calls.size(), 1u);
  // The send is still waiting for its answer, and dispose() returns without it. The kick below
  // must then start nothing, which the unchanged generation shows.
  await(sender->dispose());
  EXPECT_FALSE(sender->hasPollTimer());
  EXPECT_FALSE(sender->hasPurgeTimer());
  sender->kick();
  EXPECT_EQ(sender->generation(), 1u);

  server.hold = false;
  server.releaseAll();
  settle();
  advance(1h);
  // The server's answer came too late for this sender, so the row keeps its sending state and is
  // left for the next sender. Delivery is at least once, under one id.
  EXPECT_EQ(row(QStringLiteral("t1"))->status, outbox::kStatusSending);
  EXPECT_EQ(server.calls.size(), 1u);

  sender = makeSender();
  sender->kick();
  settle();
  EXPECT_EQ(server.txns(), (std::vector<QString>{QStringLiteral("t1"), QStringLiteral("t1")}));
  EXPECT_FALSE(row(QStringLiteral("t1")));
}

TEST_F(OutboxSenderTest, RetryGivesAFailedRowOneMoreTry) {
  auto item = textRow(QStringLiteral("spent"), 100);
  item.status = outbox::kStatusFailed.toString();
  // Already at the limit. retry() keeps the count, so the next failure is number 51 and ends the
  // row again at once, without a back-off.
  item.attempts = 50;
  put(item);
  server.fail = always(kOffline);
  await(sender->retry(QStringLiteral("spent")));
  settle();
  auto r = row(QStringLiteral("spent"));
  EXPECT_EQ(r->status, outbox::kStatusFailed);
  EXPECT_EQ(r->attempts, 51);
  EXPECT_EQ(r->lastError, QStringLiteral("исчерпан лимит попыток (51): ") +
                              QString::fromLatin1(kOfflineText));

  server.fail = nullptr;
  await(sender->retry(QStringLiteral("spent")));
  settle();
  EXPECT_FALSE(row(QStringLiteral("spent")));
  EXPECT_EQ(server.calls.size(), 2u);
}

TEST_F(OutboxSenderTest, AttachmentRowsWithoutAReadableFileFailAtOnce) {
  // An empty path and a missing one are separate cases: the first is a string without content, the
  // second no value at all. Both rows fail before anything reaches the server.
  put(attachmentRow(QStringLiteral("no-path"), QString()));
  {
    auto item = attachmentRow(QStringLiteral("null-path"), QString());
    item.attachmentPath.reset();
    put(item);
  }
  put(attachmentRow(QStringLiteral("gone"), filesDir + QStringLiteral("/gone.bin")));
  sender->kick();
  settle();
  EXPECT_TRUE(server.calls.empty());
  EXPECT_EQ(row(QStringLiteral("null-path"))->lastError,
            QStringLiteral("outbox attachment без attachmentPath"));
  const auto gone = row(QStringLiteral("gone"));
  EXPECT_EQ(gone->status, outbox::kStatusFailed);
  // A file that cannot be read is not a transient error: no attempt is counted and no retry is
  // planned.
  EXPECT_EQ(gone->attempts, 0);
  EXPECT_TRUE(gone->lastError->startsWith(QStringLiteral("outbox attachment: файл «gone.bin» не читается")))
      << gone->lastError->toStdString();
  EXPECT_EQ(row(QStringLiteral("no-path"))->status, outbox::kStatusFailed);
}

// A row may name any path (the table can be written by others); only the application's own
// outbox files may be read, uploaded and deleted.
TEST_F(OutboxSenderTest, AttachmentPathsOutsideTheOutboxDirectoryAreNeverTouched) {
  const QString outside = m_files.path() + QStringLiteral("/private");
  // Its name begins with the whole name of the outbox directory. A check by string prefix without
  // a path separator would let it through.
  const QString evil = filesDir + QStringLiteral("-evil");
  ASSERT_TRUE(QDir().mkpath(outside));
  ASSERT_TRUE(QDir().mkpath(evil));
  const QByteArray secret("secret bytes");
  const QString secretPath = writeFile(outside + QStringLiteral("/secret.txt"), secret);
  writeFile(evil + QStringLiteral("/secret.txt"), secret);
  // These links lie inside the directory, so their paths look right; only resolving them shows
  // where they lead. The third one leads to a name inside the directory that does not exist.
  ASSERT_TRUE(QFile::link(secretPath, filesDir + QStringLiteral("/link.bin")));
  ASSERT_TRUE(QFile::link(outside, filesDir + QStringLiteral("/linkdir")));
  ASSERT_TRUE(QFile::link(filesDir + QStringLiteral("/nowhere"),
                          filesDir + QStringLiteral("/dangling.bin")));

  const std::vector<std::pair<const char*, QString>> cases = {
      {"traversal", filesDir + QStringLiteral("/../private/secret.txt")},
      {"traversal inside out", filesDir + QStringLiteral("/sub/../../private/secret.txt")},
      {"absolute elsewhere", secretPath},
      {"relative", QStringLiteral("private/secret.txt")},
      {"name prefix", evil + QStringLiteral("/secret.txt")},
      {"symlink to a file outside", filesDir + QStringLiteral("/link.bin")},
      {"through a symlinked directory", filesDir + QStringLiteral("/linkdir/secret.txt")},
      {"dangling symlink", filesDir + QStringLiteral("/dangling.bin")},
      {"the directory itself", filesDir},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    put(attachmentRow(QStringLiteral("bad-%1").arg(i), cases[i].second));
  }
  sender->kick();
  settle();
  EXPECT_TRUE(server.calls.empty());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto r = row(QStringLiteral("bad-%1").arg(i));
    ASSERT_TRUE(r) << cases[i].first;
    EXPECT_EQ(r->status, outbox::kStatusFailed) << cases[i].first;
    EXPECT_EQ(r->attempts, 0) << cases[i].first;
    EXPECT_EQ(r->lastError, QStringLiteral("outbox attachment: файл вне каталога outbox"))
        << cases[i].first;
    // Discarding must delete the row without deleting the file it names. The checks after the loop
    // look for the outside file with its content, the one in the similarly named directory and the
    // link itself.
    await(sender->discard(QStringLiteral("bad-%1").arg(i)));
    EXPECT_FALSE(row(QStringLiteral("bad-%1").arg(i))) << cases[i].first;
  }
  QFile kept(secretPath);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), secret);
  EXPECT_TRUE(QFileInfo::exists(evil + QStringLiteral("/secret.txt")));
  EXPECT_TRUE(QFileInfo(filesDir + QStringLiteral("/link.bin")).isSymLink());

  // Without an outbox directory no file is accepted; with one, a file inside is sent.
  const QString inside = writeFile(filesDir + QStringLiteral("/ok.bin"), "ok");
  put(attachmentRow(QStringLiteral("no-dir"), inside));
  // An explicit empty directory, unlike makeSender() without an argument. Even a file that the
  // normal sender would accept is refused then, and it stays on disk.
  auto bare = makeSender(QString());
  bare->kick();
  settle();
  EXPECT_EQ(row(QStringLiteral("no-dir"))->status, outbox::kStatusFailed);
  EXPECT_TRUE(QFileInfo::exists(inside));
  await(bare->dispose());

  // Being refused is a matter of where the path leads, not of its spelling: "sub/.." cancels out
  // and the file lies inside. The failed "no-dir" row names the same file but is not due, so this
  // drain sends just the one.
  put(attachmentRow(QStringLiteral("good"), filesDir + QStringLiteral("/sub/../ok.bin")));
  sender->kick();
  settle();
  EXPECT_FALSE(row(QStringLiteral("good")));
  EXPECT_EQ(server.calls.at(0).bytes, QByteArray("ok"));
  EXPECT_FALSE(QFileInfo::exists(inside));
}

TEST_F(OutboxSenderTest, DiscardDeletesTheRowAndItsOwnFile) {
  const QString path = writeFile(filesDir + QStringLiteral("/d.bin"), "d");
  auto item = attachmentRow(QStringLiteral("d"), path);
  // A failed row is not taken by a drain, so the deletion seen below is the work of discard()
  // alone.
  item.status = outbox::kStatusFailed.toString();
  put(item);
  await(sender->discard(QStringLiteral("d")));
  EXPECT_FALSE(row(QStringLiteral("d")));
  EXPECT_FALSE(QFileInfo::exists(path));
}

TEST_F(OutboxSenderTest, DisposedSenderRunsNoTimersAndIgnoresKicks) {
  server.fail = always(kOffline);
  await(sender->enqueueText(QStringLiteral("hi"), QStringLiteral("t1"), 7));
  settle();
  // Proves that a timer was running, so that its absence after dispose() means something.
  EXPECT_TRUE(sender->hasPollTimer());
  await(sender->dispose());
  EXPECT_TRUE(sender->isDisposed());
  EXPECT_FALSE(sender->hasPollTimer());
  sender->kick();
  advance(1h);
  EXPECT_EQ(sender->generation(), 1u);
  EXPECT_EQ(server.calls.size(), 1u);
  EXPECT_EQ(row(QStringLiteral("t1"))->status, outbox::kStatusPending);
}

TEST_F(OutboxSenderTest, TextQueuedDuringTheDrainsLastReadingGoesOutAtOnce) {
  rows->holdNext("outboxDue");  // the drain's closing reading, made before the text is queued
  sender->kick();
  settle();
  ASSERT_TRUE(sender->isDraining());
  // The row is stored while the drain still waits on a reading that does not contain it. The kick
  // made by queuing finds a drain running, so that drain has to read once more before it ends.
  await(sender->enqueueText(QStringLiteral("hi"), QStringLiteral("late"), 7));
  rows->releaseAll();
  settle();
  // The clock was not moved in this test, so no poll can have sent the text.
  EXPECT_EQ(server.txns(), std::vector<QString>{QStringLiteral("late")}) << "not at the next poll";
  EXPECT_FALSE(row(QStringLiteral("late")));
  EXPECT_FALSE(sender->isDraining());
}

TEST_F(OutboxSenderTest, DeliveredRowWhoseDeleteFailsIsRemovedLaterNeverFailed) {
  const QString path = writeFile(filesDir + QStringLiteral("/kept.bin"), "bytes");
  put(attachmentRow(QStringLiteral("att"), path));
  // Only the first deletion fails; the one after the next poll goes through.
  rows->failNext("deleteOutbox");
  sender->kick();
  settle();
  ASSERT_EQ(server.calls.size(), 2u);  // upload and send: the server holds the message
  auto r = row(QStringLiteral("att"));
  ASSERT_TRUE(r);
  // The message is on the server, so neither a failed status nor an error text may suggest
  // otherwise. The trouble goes to the reporter as a failed drain.
  EXPECT_NE(r->status, outbox::kStatusFailed);
  EXPECT_FALSE(r->lastError);
  EXPECT_TRUE(QFileInfo::exists(path)) << "the row still names its file";
  ASSERT_EQ(reporter.entries.size(), 1u);
  EXPECT_EQ(reporter.entries[0].tags,
            (ErrorTags{{"source", "outbox"}, {"outbox_event", "drain_failed"}}));
  EXPECT_TRUE(sender->hasPollTimer());

  // The sender knows that this row was delivered: the next drain repeats the deletion alone and
  // removes the file after it.
  advance(OutboxSender::kPollPeriod);
  EXPECT_FALSE(row(QStringLiteral("att")));
  EXPECT_FALSE(QFileInfo::exists(path));
  EXPECT_EQ(server.calls.size(), 2u) << "removed, not sent again";
  EXPECT_FALSE(sender->hasPollTimer());
}

TEST_F(OutboxSenderTest, StoreFailuresEndTheDrainReportedOncePerRun) {
  put(textRow(QStringLiteral("t1"), 100));
  for (const char* op : {"outboxDue", "purge", "markOutboxSending"}) {
    SCOPED_TRACE(op);
    // A new sender for each operation, because the one report per run is counted by the sender.
    sender = makeSender();
    reporter.entries.clear();
    rows->failNext(op, -1);
    sender->kick();
    settle();
    // The kick and three polls make four failing drains, but they belong to one run of failures
    // and give one report.
    advance(3 * OutboxSender::kPollPeriod);
    ASSERT_EQ(reporter.entries.size(), 1u) << "one report for the whole run";
    EXPECT_EQ(reporter.entries[0].tags,
              (ErrorTags{{"source", "outbox"}, {"outbox_event", "drain_failed"}}));
    EXPECT_NE(reporter.entries[0].text.find("disk I/O error"), std::string::npos);
    EXPECT_TRUE(server.calls.empty());
    EXPECT_TRUE(sender->hasPollTimer()) << "the row is still pending: polling goes on";
    EXPECT_FALSE(sender->isDraining());
    // Zero ends the failing, which would otherwise last for the whole test.
    rows->failNext(op, 0);
  }

  // A failed reset of rows left "sending" is tried again by the next drain.
  sender = makeSender();
  reporter.entries.clear();
  rows->failNext("reset");
  // Written past the wrapper, so the row looks as if an earlier process had left it behind. The
  // first drain cannot reset it and must not send it.
  await(store->markOutboxSending(QStringLiteral("t1")));
  sender->kick();
  settle();
  EXPECT_EQ(row(QStringLiteral("t1"))->status, outbox::kStatusSending);
  EXPECT_EQ(reporter.entries.size(), 1u);
  // The reset was not done, so this drain tries it again before it reads what is due.
  sender->kick();
  settle();
  EXPECT_EQ(server.txns(), std::vector<QString>{QStringLiteral("t1")});
  EXPECT_FALSE(row(QStringLiteral("t1")));

  // A run that recovered reports its next failure again.
  put(textRow(QStringLiteral("t2"), 200));
  rows->failNext("outboxDue");
  sender->kick();
  settle();
  // The successful drain in between ended the run of failures, so this failure counts as a new
  // one. A sender silent after its first report would still show 1.
  EXPECT_EQ(reporter.entries.size(), 2u);
}

TEST_F(OutboxSenderTest, TimersStayAsTheyAreWhenTheClosingReadFails) {
  server.fail = always(kOffline);
  await(sender->enqueueText(QStringLiteral("hi"), QStringLiteral("t1"), 7));
  settle();
  ASSERT_TRUE(sender->hasPollTimer());
  // Nothing is pending any more, but the closing read that would show it fails once. Without that
  // knowledge the timer has to stay, since stopping it could strand a row.
  await(store->deleteOutbox(QStringLiteral("t1")));
  rows->failNext("allOutbox");
  sender->kick();
  settle();
  EXPECT_TRUE(sender->hasPollTimer()) << "a failed reading stops nothing";
  advance(OutboxSender::kPollPeriod);
  EXPECT_FALSE(sender->hasPollTimer()) << "the next reading sees nothing pending";
}

TEST_F(OutboxSenderTest, AnAbandonedDrainsLateClosingReadLeavesPollingToTheNewerDrain) {
  // A drain that found nothing waits on its closing read (taken before the text below was
  // queued); the text's kick joins it, and a poll abandons it once it stalls. The new drain
  // tries the text, which now waits for its back-off, and polls on.
  rows->holdNext("allOutbox");
  sender->kick();
  settle();
  ASSERT_TRUE(sender->isDraining());
  // The drain has no row in hand, so the step reads "idle" although the drain is still running.
  // The step alone does not tell whether one is active.
  ASSERT_EQ(sender->currentStep(), QStringLiteral("idle"));
  server.fail = always(kOffline);
  await(sender->enqueueText(QStringLiteral("hi"), QStringLiteral("t1"), 7));
  settle();
  EXPECT_TRUE(server.calls.empty()) << "the kick joins the running drain";
  // The grace and one poll period, 200 s, reach the first tick at which the wait is longer than
  // the grace.
  advance(OutboxSender::kStallGrace + OutboxSender::kPollPeriod);
  ASSERT_EQ(reporter.entries.size(), 1u);
  EXPECT_EQ(reporter.entries[0].tags.at("outbox_event"), "drain_abandoned");
  ASSERT_EQ(server.txns(), std::vector<QString>{QStringLiteral("t1")});
  EXPECT_EQ(row(QStringLiteral("t1"))->status, outbox::kStatusPending);
  ASSERT_TRUE(sender->hasPollTimer());

  // The old read, which saw no row, answers last: it must not stop the polling.
  rows->releaseAll();
  settle();
  EXPECT_TRUE(sender->hasPollTimer()) << "a pending row waits with no timer to take it";
  server.fail = nullptr;
  advance(OutboxSender::kPollPeriod);
  EXPECT_EQ(server.txns(), (std::vector<QString>{QStringLiteral("t1"), QStringLiteral("t1")}));
  EXPECT_FALSE(row(QStringLiteral("t1")));
}

TEST_F(OutboxSenderTest, TheFileIsCheckedWhereItWasOpenedNotWhereItWasLookedUp) {
  // As if a link had been swapped in after the path was checked: reading it must still refuse.
  const QString outside = m_files.path() + QStringLiteral("/private");
  ASSERT_TRUE(QDir().mkpath(outside));
  const QString secret = writeFile(outside + QStringLiteral("/secret.txt"), "secret bytes");
  const QString swapped = filesDir + QStringLiteral("/swapped.bin");
  ASSERT_TRUE(QFile::link(secret, swapped));
  // Calls the reading directly, past the check that the sender makes on the path. The refusal must
  // therefore come from the reading itself, which looks at the file actually opened.
  auto refused = async::testing::capture(OutboxSender::readAttachmentFile(swapped, filesDir));
  ASSERT_TRUE(async::testing::runUntil([&] { return refused->done; }));
  EXPECT_EQ(refused->errorAs<async::StateError>()->what(),
            std::string("outbox attachment: файл вне каталога outbox"));

  const QString own = writeFile(filesDir + QStringLiteral("/own.bin"), QByteArray(70'000, 'o'));
  auto read = async::testing::capture(OutboxSender::readAttachmentFile(own, filesDir));
  ASSERT_TRUE(async::testing::runUntil([&] { return read->done; }));
  // Checked first, because the next line dereferences the value. The size shows that the whole
  // file was read.
  ASSERT_TRUE(read->value) << "no bytes";
  EXPECT_EQ((*read->value)->size(), 70'000u);
}

// --- the calls over the endpoint stubs ---

class ScriptedCaller : public rpc::EndpointCaller {
 public:
  struct Call {
    std::string endpoint, method;
    proto::Json args;
  };
  QCoro::Task<proto::Json> callEndpoint(std::string endpoint, std::string method, proto::Json args,
                                        bool) override {
    calls.push_back({endpoint, method, args});
    // A method without a scripted answer gets a default Json, which operator[] adds to the map.
    // The value is copied into the coroutine, so later changes to `replies` do not affect it.
    return reply(replies[method]);
  }
  static QCoro::Task<proto::Json> reply(proto::Json value) { co_return value; }
  std::vector<Call> calls;
  std::map<std::string, proto::Json> replies;
};

TEST(OutboxCallsTest, BindsTheEndpointStubs) {
  ScriptedCaller caller;
  rpc::EndpointMessenger messenger(caller);
  const proto::AttachmentRef ref{.mxcUrl = "mxc://s/2", .mimeType = "video/mp4", .sizeBytes = 3,
                                 .originalFilename = "clip.mp4"};
  // Both answers are set before the calls are bound and used; the stubs parse them into typed
  // results, so they must be complete objects.
  caller.replies["uploadAttachment"] = ref.toJson();
  caller.replies["sendMessage"] = message(7, "$e1", 1000).toJson();
  OutboxCalls calls = outboxCallsFor(messenger);

  const auto uploaded =
      await(calls.uploadAttachment(std::make_shared<const proto::Bytes>(proto::Bytes{'a', 'b', 'c'}),
                                   QStringLiteral("video/mp4"), QStringLiteral("clip.mp4")));
  EXPECT_EQ(uploaded.mxcUrl, "mxc://s/2");
  await(calls.sendMessage(OutboxMessage{.roomId = 7,
                                        .body = QStringLiteral("clip.mp4"),
                                        .msgType = QStringLiteral("m.video"),
                                        .clientTxnId = QStringLiteral("txn-1"),
                                        .attachment = ref,
                                        .albumId = QStringLiteral("al"),
                                        .mentionedMessengerUserIds = QList<qint64>{3},
                                        .replyToMatrixEventId = QStringLiteral("$r")}));
  ASSERT_EQ(caller.calls.size(), 2u);
  // Bound from the messenger stubs alone, the set has no function for CRM activities. It has to be
  // tested before it is called, since calling an empty std::function throws.
  EXPECT_FALSE(calls.sendCrmActivity);
  const auto& send = caller.calls[1].args;
  EXPECT_EQ(caller.calls[1].endpoint, "messenger");
  EXPECT_EQ(send["roomId"], 7);
  EXPECT_EQ(send["clientTxnId"], "txn-1");
  EXPECT_EQ(send["msgType"], "m.video");
  EXPECT_EQ(send["albumId"], "al");
  EXPECT_EQ(send["mentionedMessengerUserIds"], proto::Json::array({3}));
  EXPECT_EQ(send["replyToMatrixEventId"], "$r");
  EXPECT_EQ(send["attachment"]["mxcUrl"], "mxc://s/2");
  // The message above names no thread, and the stub passes that on as null.
  EXPECT_TRUE(send["threadId"].is_null());
}

}  // namespace
}  // namespace kiv::messenger
