/*
 * Delivers queued outbox rows one at a time and writes each outcome back to the row store. An
 * enqueue or a retry first writes its row and then kicks; a kick starts a drain coroutine under a
 * new generation number, or leaves a flag for a drain still making progress. The drain marks a row
 * as sending, runs the server calls under time limits, then deletes the row, records a later try
 * or marks it failed. Sender, drains and timers share one Core, and a drain whose generation is no
 * longer current stops without touching further rows.
 */
#include "outbox/outbox_sender.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

#include "async/cancel.h"
#include "async/completion.h"
#include "async/latest.h"
#include "async/timeout.h"
#include "async/worker_pool.h"
#include "cache/cache_database.h"
#include "cache/messenger_cache_store.h"
#include "client/endpoints/endpoint_messenger.h"
#include "messages/messages_rpc.h"
#include "client/rpc_errors.h"
#include "protocol/crm/crm_version_conflict.h"
#include "protocol/protocol_exception.h"
#include "protocol/wire/json.h"
#include "session/auth_retry.h"

namespace kiv::messenger {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

// Must keep at least one entry: backoffFor() derives the last index from the size and repeats the
// last wait beyond it.
constexpr milliseconds kBackoffSchedule[] = {2s, 10s, 30s, 60s, 120s, 300s};

// Shared by two refusals: the path check before a read and the check of the opened file during it.
constexpr const char* kOutsideText = "outbox attachment: файл вне каталога outbox";

// The step names appear in currentStep(), in the timeout texts and in the outbox_step tag of
// reports; each function static is built once, on first use.
const QString& stepDrain() {
  static const QString s = QStringLiteral("drain");
  return s;
}
const QString& stepIdle() {
  static const QString s = QStringLiteral("idle");
  return s;
}
const QString& stepSendMessage() {
  static const QString s = QStringLiteral("sendMessage");
  return s;
}
const QString& stepUpload() {
  static const QString s = QStringLiteral("uploadAttachment");
  return s;
}
const QString& stepCrm() {
  static const QString s = QStringLiteral("crmActivity");
  return s;
}

std::string utf8(const QString& s) {
  return s.toStdString();
}
QString fromUtf8(const std::string& s) {
  return QString::fromStdString(s);
}

// An absent value stays absent and an empty string stays a present, empty one, so the server calls
// can tell the two apart.
std::optional<std::string> utf8(const std::optional<QString>& s) {
  if (!s) return std::nullopt;
  return s->toStdString();
}

// The text stored as lastError and shown in failed bubbles. Server error records give their
// text form with credential values masked; the others their own texts.
QString errorText(const std::exception_ptr& error) {
  // The pointer must not be null, since rethrow_exception() needs a real exception. Something
  // thrown that is no std::exception ends in the fixed text at the bottom.
  try {
    std::rethrow_exception(error);
  } catch (const rpc::RpcClientException& e) {
    return fromUtf8(e.toString());
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
  }
  return QStringLiteral("unknown error");
}


// Gives the error as an E, or null when it has another type. The copy goes into the caller's
// holder because a rethrown exception object is not guaranteed to outlive its handler; the
// returned pointer is valid as long as the holder keeps that value. A type derived from E matches
// too, cut down to its E part.
template <class E>
const E* errorAs(const std::exception_ptr& error, std::optional<E>& holder) {
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    holder.emplace(e);
    return &*holder;
  } catch (...) {
  }
  return nullptr;
}

// Chooses between the two final texts that onRowFailed() stores for a CRM row.
bool isVersionConflict(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const proto::CrmVersionConflict&) {
    return true;
  } catch (...) {
  }
  return false;
}

// Looks at the prefix alone and is case-sensitive: "image/png" gives m.image, while
// "application/pdf", "Image/PNG" and an empty type give m.file.
QString matrixMsgTypeForMime(const QString& mime) {
  if (mime.startsWith(u"image/")) return QStringLiteral("m.image");
  if (mime.startsWith(u"video/")) return QStringLiteral("m.video");
  if (mime.startsWith(u"audio/")) return QStringLiteral("m.audio");
  return QStringLiteral("m.file");
}

// Compares text and resolves neither links nor dots, so callers pass cleaned or resolved paths.
// The added slash keeps siblings out: for the directory "/a/outbox", "/a/outbox/f" is inside, but
// "/a/outbox2/f" and the directory itself are not.
bool isInside(const QString& path, const QString& dir) {
  if (path.isEmpty() || dir.isEmpty()) return false;
  const QString prefix = dir.endsWith(u'/') ? dir : dir + u'/';
  return path.startsWith(prefix) && path.size() > prefix.size();
}

// --- the server calls over the endpoint stubs ---

QCoro::Task<> sendThrough(rpc::EndpointMessenger* messenger, OutboxMessage m) {
  std::optional<std::vector<std::int64_t>> mentions;
  if (m.mentionedMessengerUserIds) {
    mentions.emplace(m.mentionedMessengerUserIds->begin(), m.mentionedMessengerUserIds->end());
  }
  // Named locals live in the coroutine frame, so references the stub takes to them stay valid
  // while the call is suspended.
  const std::string body = utf8(m.body);
  const std::string msgType = utf8(m.msgType);
  const std::string txn = utf8(m.clientTxnId);
  const std::optional<std::string> reply = utf8(m.replyToMatrixEventId);
  const std::optional<std::string> album = utf8(m.albumId);
  auto call = messenger->sendMessage(m.roomId, body, msgType, txn, std::nullopt, reply,
                                     m.attachment, mentions, album);
  co_await call;
}

// Taking the shared pointer by value keeps the buffer alive in this frame for as long as the
// upload is suspended.
QCoro::Task<proto::AttachmentRef> uploadThrough(rpc::EndpointMessenger* messenger,
                                                std::shared_ptr<const proto::Bytes> bytes,
                                                QString mimeType, QString originalFilename) {
  const std::string mime = utf8(mimeType);
  const std::string name = utf8(originalFilename);
  auto call = messenger->uploadAttachment(*bytes, mime, name);
  proto::AttachmentRef ref = co_await call;
  co_return ref;
}

}  // namespace

// True lets onRowFailed() plan another try while attempts remain; false fails the row at once.
// Null is answered first because rethrowing a null pointer is undefined.
bool isTransientSendFailure(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const async::TimeoutException&) {
    return true;
  } catch (const rpc::RpcClientException&) {
    // Transport failures (status -1) and every status failure without a typed record.
    return true;
  } catch (const rpc::TlsHandshakeException&) {
    return true;
  } catch (const rpc::HttpException&) {
    return true;
  } catch (...) {
    // Typed protocol failures and anything else are final.
    return false;
  }
}

// ---------------------------------------------------------------------------------------------

OutboxCalls outboxCallsFor(rpc::EndpointMessenger& messenger) {
  // The callables keep a bare pointer, so the endpoint object has to outlive them and the
  // coroutines they start. sendCrmActivity is left as OutboxCalls initialises it.
  rpc::EndpointMessenger* m = &messenger;
  OutboxCalls calls;
  calls.sendMessage = [m](OutboxMessage message) { return sendThrough(m, std::move(message)); };
  calls.uploadAttachment = [m](std::shared_ptr<const proto::Bytes> bytes, QString mime,
                                QString name) {
    return uploadThrough(m, std::move(bytes), std::move(mime), std::move(name));
  };
  return calls;
}

namespace {

// The shared pointer parameter keeps the MessagesRpc alive while the call is suspended, even if
// the callable that started it is gone.
QCoro::Task<> sendVia(std::shared_ptr<MessagesRpc> rpc, OutboxMessage m) {
  SendMessageOptions o;
  o.replyToMatrixEventId = utf8(m.replyToMatrixEventId);
  o.attachment = m.attachment;
  if (m.mentionedMessengerUserIds) {
    o.mentionedMessengerUserIds.emplace(m.mentionedMessengerUserIds->begin(),
                                        m.mentionedMessengerUserIds->end());
  }
  o.albumId = utf8(m.albumId);
  auto call = rpc->sendMessage(m.roomId, utf8(m.body), utf8(m.msgType), utf8(m.clientTxnId),
                               std::move(o));
  co_await call;
}

QCoro::Task<proto::AttachmentRef> uploadVia(std::shared_ptr<MessagesRpc> rpc,
                                            std::shared_ptr<const proto::Bytes> bytes,
                                            QString mimeType, QString originalFilename) {
  // sendAttachment() substitutes a name only when the row has none, so a present but empty name
  // can still arrive here.
  const QString name = originalFilename.isEmpty() ? QStringLiteral("file") : originalFilename;
  auto call = rpc->uploadAttachment(*bytes, utf8(mimeType), utf8(name));
  proto::AttachmentRef ref = co_await call;
  co_return ref;
}

}  // namespace

// These callables share ownership of messages, so unlike those of outboxCallsFor() they put no
// lifetime duty on the caller.
OutboxCalls outboxMessageCallsThrough(std::shared_ptr<MessagesRpc> messages) {
  OutboxCalls calls;
  calls.sendMessage = [messages](OutboxMessage message) {
    return sendVia(messages, std::move(message));
  };
  calls.uploadAttachment = [messages](std::shared_ptr<const proto::Bytes> bytes, QString mime,
                                      QString name) {
    return uploadVia(messages, std::move(bytes), std::move(mime), std::move(name));
  };
  return calls;
}

// --- errors ---

QString OutboxStepTimeout::messageFor(const QString& step, milliseconds timeout) {
  // The seconds are cut, not rounded: a limit of 1500 ms is shown as 1.
  return QStringLiteral("outbox: шаг «%1» висит дольше %2 с")
      .arg(step)
      .arg(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

// The base is initialised before m_step, so the text is built from step before step is moved away;
// OutboxDrainStalled below relies on the same order.
OutboxStepTimeout::OutboxStepTimeout(QString step, milliseconds timeout)
    : TimeoutError(timeout, utf8(messageFor(step, timeout))), m_step(std::move(step)) {}

OutboxDrainStalled::OutboxDrainStalled(QString step, milliseconds elapsed)
    : std::runtime_error(utf8(QStringLiteral("OutboxDrainStalled: шаг «%1» без прогресса %2 с")
                                  .arg(step)
                                  .arg(std::chrono::duration_cast<std::chrono::seconds>(elapsed)
                                           .count()))),
      m_step(std::move(step)),
      m_elapsed(elapsed) {}

// --- the row store over the cache store ---

CacheOutboxRowStore::CacheOutboxRowStore(MessengerCacheStore& store)
    : m_store(&store), m_userId(store.userId()) {}

std::shared_ptr<OutboxRowStore> CacheOutboxRowStore::over(MessengerCacheStore& store) {
  return std::make_shared<CacheOutboxRowStore>(store);
}

// The forwarding methods below all fetch the store here, so a closed cache shows up as a
// StateError instead of a null dereference. They are not coroutines themselves, so this exception
// leaves the call directly, before there is a task to await; in a drain it counts as a store
// failure.
MessengerCacheStore& CacheOutboxRowStore::store() const {
  if (!m_store) throw async::StateError("outbox: кэш закрыт");
  return *m_store;
}

QCoro::Task<> CacheOutboxRowStore::enqueueOutbox(OutboxItem item) {
  return store().enqueueOutbox(std::move(item));
}
QCoro::Task<QList<OutboxItem>> CacheOutboxRowStore::allOutbox() {
  return store().allOutbox();
}
QCoro::Task<QList<OutboxItem>> CacheOutboxRowStore::outboxDue(qint64 nowMs) {
  return store().outboxDue(nowMs);
}
QCoro::Task<> CacheOutboxRowStore::markOutboxSending(QString clientTxnId) {
  return store().markOutboxSending(std::move(clientTxnId));
}
QCoro::Task<> CacheOutboxRowStore::markOutboxBackoff(QString clientTxnId, qint64 attempts,
                                                     QString lastError, qint64 nextAttemptAt) {
  return store().markOutboxBackoff(std::move(clientTxnId), attempts, std::move(lastError),
                                   nextAttemptAt);
}
QCoro::Task<> CacheOutboxRowStore::markOutboxFailed(QString clientTxnId,
                                                    std::optional<qint64> attempts,
                                                    QString lastError,
                                                    std::optional<qint64> nextAttemptAt) {
  return store().markOutboxFailed(std::move(clientTxnId), attempts, std::move(lastError),
                                  nextAttemptAt);
}
QCoro::Task<> CacheOutboxRowStore::resetOutboxForRetry(QString clientTxnId) {
  return store().resetOutboxForRetry(std::move(clientTxnId));
}
QCoro::Task<> CacheOutboxRowStore::deleteOutbox(QString clientTxnId) {
  return store().deleteOutbox(std::move(clientTxnId));
}
QCoro::Task<> CacheOutboxRowStore::resetOutboxSendingToPending() {
  return store().resetOutboxSendingToPending();
}
QCoro::Task<> CacheOutboxRowStore::purgeFailedCrmActivities(qint64 nowMs) {
  return store().purgeFailedCrmActivities(nowMs);
}

// --- the sender ---

// Everything a drain touches. Drains and timers hold it, so a drain that outlives the sender
// object only sees that it is disposed and stops.
struct OutboxSender::Core : std::enable_shared_from_this<OutboxSender::Core> {
  // Members are initialised in declaration order, so scheduler has to stay declared before
  // stepStartedAt and the two timers, which use it. The timers capture a bare this because they
  // are members: a shared pointer in their callbacks would make the Core own itself and never be
  // freed.
  Core(ReportFn r, OutboxCalls c, std::shared_ptr<OutboxRowStore> s, OutboxSenderOptions o)
      : report(std::move(r)),
        store(std::move(s)),
        calls(std::move(c)),
        scheduler(o.scheduler ? o.scheduler : &async::Scheduler::real()),
        attachmentDirectory(std::move(o.attachmentDirectory)),
        readFile(o.readFile ? std::move(o.readFile) : &OutboxSender::readAttachmentFile),
        stepStartedAt(scheduler->now()),
        pollTimer(*scheduler, [this] { kick(); }),
        purgeTimer(*scheduler, [this] { kick(); }) {}

  ReportFn report;
  std::shared_ptr<OutboxRowStore> store;
  OutboxCalls calls;
  // Not owned. It has to outlive the Core, which a running drain can keep alive after the sender
  // is destroyed.
  async::Scheduler* scheduler;
  // While this is empty, attachmentFile() accepts no path, so attachment rows fail and no file is
  // deleted.
  QString attachmentDirectory;
  // Called with the accepted path and the outbox directory, in that order.
  std::function<QCoro::Task<std::shared_ptr<const proto::Bytes>>(QString, QString)> readFile;

  std::uint64_t currentDrain = 0;  // generation of the drain in progress, 0 when none
  // Raised by each kick that starts a drain and never lowered, so the number of an abandoned drain
  // cannot become current again.
  std::uint64_t generation = 0;
  QString step = stepIdle();
  milliseconds stepStartedAt;
  // Time the current step may take before kStallGrace starts to count. Zero while the drain does
  // its own store work.
  milliseconds stepBudget{0};
  // True at the start and after a drain is abandoned: in both cases rows may be marked as sending
  // with no drain working on them.
  bool resetPending = true;
  // Once set it stays set: kick() then does nothing and isStale() is true for every generation.
  bool disposed = false;
  // A kick joined the running drain: it may have come after the drain's last reading.
  bool kickedDuringDrain = false;
  // The last drain failed on the store; only the first failure of a run is reported.
  bool drainFailing = false;
  // Delivered rows whose delete failed: removed by a later drain, never sent as failed.
  std::map<QString, OutboxItem> delivered;
  async::Timer pollTimer;
  async::Timer purgeTimer;
  // The closing reads that set the timers: an abandoned drain's may answer after a newer one.
  async::LatestRead timerReads;

  // Wall-clock time, because it is stored in rows and compared in later sessions. Step times use
  // the scheduler's now() instead and are not stored.
  qint64 nowMs() const { return scheduler->systemMillis(); }
  bool isStale(std::uint64_t g) const { return disposed || generation != g; }

  // Restarts the stall clock along with the name, so entering a step counts as progress even when
  // the name stays the same.
  void enterStep(const QString& name, milliseconds budget) {
    step = name;
    stepBudget = budget;
    stepStartedAt = scheduler->now();
  }

  // The comparison is strict: a drain at exactly its budget plus the grace is still left to run.
  bool isStalled() const { return scheduler->now() - stepStartedAt > stepBudget + kStallGrace; }

  // Whatever the reporter throws is dropped, because a failed report must not change the outcome
  // of a row or end a drain.
  void reportError(std::exception_ptr error, ErrorTags tags) {
    if (!report) return;
    try {
      report(std::move(error), tags);
    } catch (...) {
    }
  }

  // The stuck coroutine is not cancelled here. Clearing currentDrain lets kick() start another
  // drain, and the new generation makes the old one stale when it resumes. The reset is requested
  // because the old drain may have left its row marked as sending.
  void abandonStalledDrain() {
    const milliseconds elapsed = scheduler->now() - stepStartedAt;
    reportError(std::make_exception_ptr(OutboxDrainStalled(step, elapsed)),
                {{"source", "outbox"},
                 {"outbox_event", "drain_abandoned"},
                 {"outbox_step", utf8(step)}});
    currentDrain = 0;
    resetPending = true;
  }

  // New rows, retries and both timers come through here, and at most one drain is current at a
  // time. A kick also serves as the stall check: a drain that hangs is noticed when the next kick
  // arrives.
  void kick() {
    if (disposed) return;
    if (currentDrain != 0) {
      if (!isStalled()) {
        kickedDuringDrain = true;
        return;
      }
      abandonStalledDrain();
    }
    kickedDuringDrain = false;
    const std::uint64_t g = ++generation;
    enterStep(stepDrain(), 0ms);
    // Armed before the drain starts: a drain whose cache work completes without waiting ends
    // inside this call, and its closing look at the rows must have the last word on polling.
    if (!pollTimer.isActive()) pollTimer.startPeriodic(kPollPeriod);
    // Set before the call: a drain that finishes without waiting clears it inside runDrain(), and
    // setting it afterwards would mark a finished drain as running.
    currentDrain = g;
    // The drain gets its own share of the Core, which therefore lives at least until the drain
    // ends.
    runDrain(shared_from_this(), g);
  }

  // The attachment file of a row as a path inside the outbox directory, or nothing when the
  // row names anything else: a relative path, a path leading out through "..", a symbolic link
  // (or a link in its directories) pointing elsewhere.
  std::optional<QString> attachmentFile(const QString& raw) const {
    if (attachmentDirectory.isEmpty() || raw.isEmpty() || !QDir::isAbsolutePath(raw)) {
      return std::nullopt;
    }
    // canonicalFilePath() is empty for something that does not exist, so nothing is accepted while
    // the outbox directory is missing.
    const QString dir = QFileInfo(attachmentDirectory).canonicalFilePath();
    if (dir.isEmpty()) return std::nullopt;
    // Folds dots as text: "/a/outbox/../x" becomes "/a/x" and is then judged as that path.
    const QString cleaned = QDir::cleanPath(raw);
    const QFileInfo info(cleaned);
    // exists() follows links, so a link with a present target is handled here and judged by where
    // it leads.
    if (info.exists()) {
      if (!isInside(info.canonicalFilePath(), dir)) return std::nullopt;
      // The named path is returned rather than the resolved one, so a later delete removes the
      // entry the row names and not the target of a link.
      return cleaned;
    }
    // Gone (or a dangling link): its directory must resolve inside, and a link is refused
    // because where it points cannot be told.
    if (info.isSymLink()) return std::nullopt;
    // A missing file may still pass, so that the read reports it as unreadable and not as outside
    // the directory.
    const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (parent.isEmpty()) {
      // The parent directory is gone as well and cannot be resolved, so text decides, against both
      // the configured and the resolved spelling of the outbox directory.
      const QString lexicalDir = QDir::cleanPath(attachmentDirectory);
      if (!isInside(cleaned, lexicalDir) && !isInside(cleaned, dir)) return std::nullopt;
      return cleaned;
    }
    // For a file directly in the outbox directory, parent equals dir, which isInside() does not
    // count as inside; hence the separate comparison.
    if (parent != dir && !isInside(parent, dir)) return std::nullopt;
    return cleaned;
  }

  // Does nothing for a row without a file, for a path attachmentFile() refuses and for a file
  // already gone, so a repeated call is harmless.
  void deleteFileFor(const OutboxItem& row) const {
    if (!row.attachmentPath) return;
    const auto file = attachmentFile(*row.attachmentPath);
    if (!file) return;
    const QFileInfo info(*file);
    if (!info.exists() && !info.isSymLink()) return;
    QFile::remove(*file);
  }

  // These are static with the Core as a parameter because a member coroutine would hold just a
  // bare this, while the shared pointer in the frame keeps the Core alive across suspensions.
  static QCoro::Task<> runDrain(std::shared_ptr<Core> c, std::uint64_t g);
  static QCoro::Task<> sendOne(std::shared_ptr<Core> c, OutboxItem row, std::uint64_t g);
  static QCoro::Task<> sendAttachment(std::shared_ptr<Core> c, OutboxItem row, std::uint64_t g);
  static QCoro::Task<> onRowFailed(std::shared_ptr<Core> c, OutboxItem row, std::uint64_t g,
                                   std::exception_ptr error);
  static QCoro::Task<> rescheduleTimers(std::shared_ptr<Core> c);
  static QCoro::Task<> removeDelivered(std::shared_ptr<Core> c, std::uint64_t g);
  template <class T>
  static QCoro::Task<T> guard(std::shared_ptr<Core> c, QString step, milliseconds timeout,
                              std::function<QCoro::Task<T>()> start);
};

// Runs start() as one named step and waits for whichever settles the race first, its outcome or
// the timer. An exception from the work reaches the caller unchanged; running out of time arrives
// as an OutboxStepTimeout carrying the step's name.
template <class T>
QCoro::Task<T> OutboxSender::Core::guard(std::shared_ptr<Core> c, QString step,
                                         milliseconds timeout,
                                         std::function<QCoro::Task<T>()> start) {
  c->enterStep(step, timeout);
  async::Completion<T> race;
  auto cancellation = std::make_shared<async::Cancellation>();
  {
    // The lambda is called on the spot and confines the cancel scope to starting the work; the
    // scope has ended before guard() itself suspends.
    QCoro::Task<T> work = [&] {
      async::CancelScope scope(cancellation);
      return start();
    }();
    async::detail::settleInto(std::move(work), race);
  }
  // When the time is up the work is cancelled (a call gives its connection back) and its late
  // result is dropped.
  async::TimerHandle timer =
      c->scheduler->callAfter(timeout, [race, step, timeout, cancellation]() mutable {
        // Failing comes before cancelling: a cancelled call may end with an error of its own, and
        // if that settled the race first, the step would not be recorded as a timeout.
        race.fail(OutboxStepTimeout(step, timeout));
        cancellation->cancel();
      });
  // A void race yields nothing to hold in a variable, so it needs its own branch.
  if constexpr (std::is_void_v<T>) {
    co_await race;
  } else {
    T value = co_await race;
    co_return value;
  }
}

QCoro::Task<> OutboxSender::Core::runDrain(std::shared_ptr<Core> c, std::uint64_t g) {
  // Ids this drain has already taken. A row that still reads as due, or is due again after a short
  // wait, is left to a later drain; this bounds the loop to one try per row.
  std::set<QString> tried;
  try {
    if (c->resetPending) {
      // Cleared before the wait, not after: if the drain is abandoned meanwhile,
      // abandonStalledDrain() sets it again for the next drain, and clearing it late would wipe
      // that request.
      c->resetPending = false;
      try {
        auto reset = c->store->resetOutboxSendingToPending();
        co_await reset;
      } catch (...) {
        // Rows left "sending" would otherwise wait for the next session.
        c->resetPending = true;
        throw;
      }
      if (c->isStale(g)) {
        // After disposal the slot still belongs to this drain and is freed; after an abandonment
        // it is already zero or belongs to a newer drain and must be left alone.
        if (c->currentDrain == g) c->currentDrain = 0;
        co_return;
      }
    }
    auto purge = c->store->purgeFailedCrmActivities(c->nowMs());
    co_await purge;
    // Comes before the first reading of due rows, because the reset above may have turned a
    // delivered row back to pending, and it would go out again. If its delete fails once more, the
    // drain ends here with nothing sent.
    auto removing = removeDelivered(c, g);
    co_await removing;
    while (!c->isStale(g)) {
      // Without this, the step would still carry the name and the budget of the last server call
      // during the store reading.
      c->enterStep(stepDrain(), 0ms);
      // Read anew after each row, so rows queued or retried while one was being sent can join this
      // same drain.
      auto reading = c->store->outboxDue(c->nowMs());
      const QList<OutboxItem> due = co_await reading;
      // An abandoned drain must not take a row from its late reading: the row would be left
      // "sending" behind the back of the drain that replaced it.
      if (c->isStale(g)) break;
      // Takes the first untried row, so the order in which the store lists due rows is the sending
      // order.
      const auto next = std::find_if(due.begin(), due.end(), [&](const OutboxItem& row) {
        return tried.count(row.clientTxnId) == 0;
      });
      if (next == due.end()) break;
      tried.insert(next->clientTxnId);
      auto sending = sendOne(c, *next, g);
      co_await sending;
    }
    // Ends a run of failures, so that the next store failure is reported again.
    c->drainFailing = false;
  } catch (...) {
    // A store failure ends the drain; the next kick starts afresh. The first failure of a run
    // is reported, so rows stuck "pending" leave a trace without a report on every tick.
    if (!c->isStale(g) && !c->drainFailing) {
      c->drainFailing = true;
      c->reportError(std::current_exception(),
                     {{"source", "outbox"}, {"outbox_event", "drain_failed"}});
    }
  }
  // Also reached after a store failure. Should the reading in rescheduleTimers() fail too, the
  // timers stay as they are and polling brings the next attempt.
  if (!c->isStale(g)) {
    c->enterStep(stepIdle(), 0ms);
    auto rescheduling = rescheduleTimers(c);
    co_await rescheduling;
  }
  // Checked again because the drain may have been abandoned and replaced while the timers were
  // being set; the slot is then no longer its own.
  if (c->currentDrain == g) {
    c->currentDrain = 0;
    // A row queued while this drain made its last reading goes out now, not on the next poll.
    if (c->kickedDuringDrain && !c->disposed) c->kick();
  }
}

QCoro::Task<> OutboxSender::Core::removeDelivered(std::shared_ptr<Core> c, std::uint64_t g) {
  // Iterates over a copy, since the map loses entries inside the loop and may change during the
  // waits. When a delete throws, its entry stays in the map for the next drain.
  const std::map<QString, OutboxItem> rows = c->delivered;
  for (const auto& [txn, row] : rows) {
    if (c->isStale(g)) co_return;
    auto deleting = c->store->deleteOutbox(txn);
    co_await deleting;
    c->delivered.erase(txn);
    c->deleteFileFor(row);
  }
}

QCoro::Task<> OutboxSender::Core::sendOne(std::shared_ptr<Core> c, OutboxItem row,
                                          std::uint64_t g) {
  // Marked before any server call: if the application ends in the middle of one, the next
  // session's reset finds the row and tries it again under the same clientTxnId.
  auto marking = c->store->markOutboxSending(row.clientTxnId);
  co_await marking;
  if (c->isStale(g)) co_return;  // the row stays "sending" until the next reset

  // co_await is not allowed inside a catch handler, so the error is kept here and handled after
  // the handler has ended.
  std::exception_ptr failure;
  try {
    if (row.kind == outbox::kKindCrmActivity) {
      std::function<QCoro::Task<>()> start = [c, row] { return c->calls.sendCrmActivity(row); };
      auto sending = guard<void>(c, stepCrm(), kStepTimeout, std::move(start));
      co_await sending;
    } else if (row.kind == outbox::kKindAttachment) {
      auto sending = sendAttachment(c, row, g);
      co_await sending;
    } else {
      // Any kind other than the two above is sent as a plain text message. Attachment and album
      // stay empty, whatever the row holds.
      OutboxMessage message{.roomId = row.roomId,
                            .body = row.body,
                            .msgType = row.msgType,
                            .clientTxnId = row.clientTxnId,
                            .attachment = std::nullopt,
                            .albumId = std::nullopt,
                            .mentionedMessengerUserIds = row.mentionedMessengerUserIds,
                            .replyToMatrixEventId = row.replyToMatrixEventId};
      std::function<QCoro::Task<>()> start = [c, message] {
        return c->calls.sendMessage(message);
      };
      auto sending = guard<void>(c, stepSendMessage(), kStepTimeout, std::move(start));
      co_await sending;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // No staleness check is needed before this call, as onRowFailed() begins with one.
    auto handling = onRowFailed(c, std::move(row), g, failure);
    co_await handling;
    co_return;
  }
  // A drain that lost its turn leaves even a delivered row alone. A further try uses the same
  // clientTxnId.
  if (c->isStale(g)) co_return;
  // The server holds the message: the row goes first and its file after, so a failure or a
  // crash in between never leaves a row whose file is gone.
  try {
    auto deleting = c->store->deleteOutbox(row.clientTxnId);
    co_await deleting;
  } catch (...) {
    // Remembered before the error goes on: rethrowing ends the drain as a store failure, and
    // removeDelivered() later finishes the delete without sending the message again.
    c->delivered.emplace(row.clientTxnId, row);
    throw;
  }
  c->deleteFileFor(row);
}

// Two guarded calls in sequence: the upload returns an AttachmentRef, and a message then carries
// it. The reference is not written to the row, so a retry after either call failed reads and
// uploads the file again.
QCoro::Task<> OutboxSender::Core::sendAttachment(std::shared_ptr<Core> c, OutboxItem row,
                                                 std::uint64_t g) {
  if (!row.attachmentPath) {
    throw async::StateError("outbox attachment без attachmentPath");
  }
  const std::optional<QString> path = c->attachmentFile(*row.attachmentPath);
  if (!path) {
    // Only the application's own outbox files are read, uploaded and deleted.
    throw async::StateError(kOutsideText);
  }
  // The read runs outside guard(), still under the drain step with its zero budget, so the time it
  // takes counts against kStallGrace alone.
  auto reading = c->readFile(*path, c->attachmentDirectory);
  std::shared_ptr<const proto::Bytes> bytes = co_await reading;
  // Returning without an error does not pass for success: sendOne() makes the same check before it
  // deletes the row. The return after the upload relies on this too.
  if (c->isStale(g)) co_return;

  const QString mime = row.mimeType && !row.mimeType->isEmpty()
                           ? *row.mimeType
                           : QStringLiteral("application/octet-stream");
  const QString name = row.originalFilename.value_or(QStringLiteral("file"));
  // The size has to be taken before the next statement moves bytes into the lambda.
  const milliseconds limit = uploadTimeoutFor(static_cast<qint64>(bytes->size()));
  std::function<QCoro::Task<proto::AttachmentRef>()> startUpload =
      [c, bytes = std::move(bytes), mime, name]() mutable {
        return c->calls.uploadAttachment(std::move(bytes), mime, name);
      };
  auto uploading = guard<proto::AttachmentRef>(c, stepUpload(), limit, std::move(startUpload));
  const proto::AttachmentRef ref = co_await uploading;
  if (c->isStale(g)) co_return;

  // Name and type come from the server's reference, not from the row: a reference of type
  // "image/png" is sent as m.image whatever the row's msgType says. The clientTxnId stays the
  // row's own.
  OutboxMessage message{.roomId = row.roomId,
                        .body = fromUtf8(ref.originalFilename),
                        .msgType = matrixMsgTypeForMime(fromUtf8(ref.mimeType)),
                        .clientTxnId = row.clientTxnId,
                        .attachment = ref,
                        .albumId = row.albumId,
                        .mentionedMessengerUserIds = row.mentionedMessengerUserIds,
                        .replyToMatrixEventId = row.replyToMatrixEventId};
  std::function<QCoro::Task<>()> startSend = [c, message] {
    return c->calls.sendMessage(message);
  };
  auto sending = guard<void>(c, stepSendMessage(), kStepTimeout, std::move(startSend));
  co_await sending;
}

QCoro::Task<> OutboxSender::Core::onRowFailed(std::shared_ptr<Core> c, OutboxItem row,
                                              std::uint64_t g, std::exception_ptr error) {
  if (c->isStale(g)) co_return;  // the row stays "sending" until the next reset
  std::optional<OutboxStepTimeout> timeout;
  // Timeouts are the only send failures reported here; the others are recorded in the row alone.
  if (const auto* t = errorAs<OutboxStepTimeout>(error, timeout)) {
    c->reportError(error, {{"source", "outbox"},
                           {"outbox_event", "step_timeout"},
                           {"outbox_step", utf8(t->step())}});
  }
  // row.attempts holds the failures before this one. With 2 stored, count is 3 and, if
  // kAttemptLimit is higher than that, a transient error waits 30 s; once count reaches the limit,
  // even a transient error is final.
  const qint64 count = row.attempts + 1;
  const bool exhausted = count >= kAttemptLimit;
  const bool crm = row.kind == outbox::kKindCrmActivity;
  const QString text = errorText(error);
  const qint64 now = c->nowMs();
  if (isTransientSendFailure(error) && !exhausted) {
    // CRM rows store fixed codes, here and below, in place of the error text that other kinds
    // keep.
    const QString lastError = crm ? QStringLiteral("temporary_unavailable") : text;
    auto marking = c->store->markOutboxBackoff(row.clientTxnId, count, lastError,
                                               now + backoffFor(count).count());
    co_await marking;
    co_return;
  }
  QString lastError;
  if (crm) {
    lastError = isVersionConflict(error) ? QStringLiteral("crm_version_conflict")
                                         : QStringLiteral("crm_send_failed");
  } else if (exhausted) {
    lastError = QStringLiteral("исчерпан лимит попыток (%1): %2").arg(count).arg(text);
  } else {
    lastError = text;
  }
  // The count is handed over when the limit was reached; an error that is final earlier passes
  // none.
  const std::optional<qint64> attempts = exhausted ? std::optional<qint64>(count) : std::nullopt;
  // Gives failed CRM rows an end of their keeping time, which rescheduleTimers() turns into the
  // purge timer's delay. Other kinds pass none.
  const std::optional<qint64> keepUntil =
      crm ? std::optional<qint64>(now + kCrmKeepMs) : std::nullopt;
  auto marking = c->store->markOutboxFailed(row.clientTxnId, attempts, lastError, keepUntil);
  co_await marking;
}

QCoro::Task<> OutboxSender::Core::rescheduleTimers(std::shared_ptr<Core> c) {
  if (c->disposed) co_return;
  // Only the latest read started sets the timers: an older picture answering last would stop
  // polling while a row queued since waits.
  const auto turn = c->timerReads.take();
  std::optional<QList<OutboxItem>> rows;
  try {
    auto reading = c->store->allOutbox();
    QList<OutboxItem> all = co_await reading;
    rows.emplace(std::move(all));
  } catch (...) {
  }
  if (!rows) co_return;  // both timers stay as they are
  if (c->disposed || !turn.current()) co_return;
  // Stopped first, so that a purge time from an earlier reading does not remain when no failed CRM
  // row is left.
  c->purgeTimer.stop();
  std::optional<qint64> earliestPurge;
  bool anyPending = false;
  for (const OutboxItem& row : *rows) {
    // Rows whose nextAttemptAt still lies ahead are pending as well, so polling continues for
    // them.
    if (row.status == outbox::kStatusPending) anyPending = true;
    if (row.kind == outbox::kKindCrmActivity && row.isFailed()) {
      // The later of the two times counts. A row with nextAttemptAt 0 and createdAt 1000 is
      // therefore kept until 1000 + kCrmKeepMs instead of being due at once.
      const qint64 at = std::max(row.nextAttemptAt, row.createdAt + kCrmKeepMs);
      earliestPurge = earliestPurge ? std::min(*earliestPurge, at) : at;
    }
  }
  if (earliestPurge) {
    // At least 1 ms, because the time may already have passed: due at 5000 with the clock at 8000
    // gives max(1, -3000) = 1. The timer purges nothing itself; it kicks, and the drain does the
    // purge.
    c->purgeTimer.start(milliseconds(std::max<qint64>(1, *earliestPurge - c->nowMs())));
  }
  // Delivered rows still waiting for their delete need the poll too, as they may be marked sending
  // and so not show up as pending.
  if (anyPending || !c->delivered.empty()) {
    if (!c->pollTimer.isActive()) c->pollTimer.startPeriodic(kPollPeriod);
  } else {
    // With nothing left to send the periodic wake-ups end; the next kick() arms the timer again.
    c->pollTimer.stop();
  }
}

namespace {

QCoro::Task<> enqueueAndKick(std::shared_ptr<OutboxSender::Core> c, OutboxItem item);
QCoro::Task<> retryAndKick(std::shared_ptr<OutboxSender::Core> c, QString clientTxnId);
QCoro::Task<> discardRow(std::shared_ptr<OutboxSender::Core> c, QString clientTxnId);

}  // namespace

OutboxSender::OutboxSender(ReportFn report, OutboxCalls calls,
                           std::shared_ptr<OutboxRowStore> store, OutboxSenderOptions options)
    : m_core(std::make_shared<Core>(std::move(report), std::move(calls), std::move(store),
                                    std::move(options))) {}

// The timers are stopped explicitly because a running drain may hold the Core beyond this point,
// and a live timer would go on ticking with it.
OutboxSender::~OutboxSender() {
  m_core->disposed = true;
  m_core->pollTimer.stop();
  m_core->purgeTimer.stop();
}

void OutboxSender::kick() {
  m_core->kick();
}

// An ordinary function, so the row is complete and createdAt is taken at the moment of the call,
// before any wait. The returned task holds the Core, so the write and the kick do not depend on
// the sender object.
QCoro::Task<> OutboxSender::enqueueText(QString body, QString clientTxnId, qint64 roomId,
                                        TextOptions options) {
  OutboxItem item;
  item.clientTxnId = std::move(clientTxnId);
  item.userId = m_core->store->userId();
  item.roomId = roomId;
  item.kind = outbox::kKindText.toString();
  item.body = std::move(body);
  item.msgType = std::move(options.msgType);
  item.mentionedMessengerUserIds = std::move(options.mentionedMessengerUserIds);
  item.replyToMatrixEventId = std::move(options.replyToMatrixEventId);
  item.status = outbox::kStatusPending.toString();
  item.createdAt = m_core->nowMs();
  return enqueueAndKick(m_core, std::move(item));
}

// Takes no room and no options; sendOne() later hands the complete row to sendCrmActivity().
QCoro::Task<> OutboxSender::enqueueCrmActivity(QString clientTxnId, QString body) {
  OutboxItem item;
  item.clientTxnId = std::move(clientTxnId);
  item.userId = m_core->store->userId();
  item.roomId = 0;
  item.kind = outbox::kKindCrmActivity.toString();
  item.body = std::move(body);
  item.msgType = outbox::kDefaultMsgType.toString();
  item.status = outbox::kStatusPending.toString();
  item.createdAt = m_core->nowMs();
  return enqueueAndKick(m_core, std::move(item));
}

QCoro::Task<> OutboxSender::retry(QString clientTxnId) {
  return retryAndKick(m_core, std::move(clientTxnId));
}

QCoro::Task<> OutboxSender::discard(QString clientTxnId) {
  return discardRow(m_core, std::move(clientTxnId));
}

// Finishes at once and does not wait for a running drain, which stops at its next staleness check.
// Calling it again changes nothing.
QCoro::Task<> OutboxSender::dispose() {
  m_core->disposed = true;
  m_core->pollTimer.stop();
  m_core->purgeTimer.stop();
  co_return;
}

namespace {

// The kick follows the finished write, since a drain started earlier could read the table before
// the row is there. When the write throws, the caller gets the exception and no kick happens.
// After disposal the row is still written, but the kick does nothing.
QCoro::Task<> enqueueAndKick(std::shared_ptr<OutboxSender::Core> c, OutboxItem item) {
  auto writing = c->store->enqueueOutbox(std::move(item));
  co_await writing;
  c->kick();
}

// As with a new row, the reset has to be stored before the kick, or the drain could still read the
// row as failed.
QCoro::Task<> retryAndKick(std::shared_ptr<OutboxSender::Core> c, QString clientTxnId) {
  auto writing = c->store->resetOutboxForRetry(clientTxnId);
  co_await writing;
  c->kick();
}

// The caller supplies just an id, so the rows are read to find the attachment path; an unknown id
// removes no file. No kick follows, because a discard leaves nothing new to send.
QCoro::Task<> discardRow(std::shared_ptr<OutboxSender::Core> c, QString clientTxnId) {
  auto reading = c->store->allOutbox();
  const QList<OutboxItem> rows = co_await reading;
  for (const OutboxItem& row : rows) {
    if (row.clientTxnId == clientTxnId) c->deleteFileFor(row);
  }
  auto deleting = c->store->deleteOutbox(clientTxnId);
  co_await deleting;
}

}  // namespace

namespace {

// Leaves out the directory part, since this text can end up as a row's lastError. Passing both
// values to one arg() call keeps a "%2" within a file name from being taken for the second
// placeholder.
QString unreadable(const QString& path, const QString& reason) {
  return QStringLiteral("outbox attachment: файл «%1» не читается: %2")
      .arg(QFileInfo(path).fileName(), reason);
}

// Runs on a worker thread: open, then check what was opened, then read it whole into the
// buffer the request is built from.
std::shared_ptr<const proto::Bytes> readInside(const QString& path, const QString& directory) {
  const QByteArray native = QFile::encodeName(path);
  // O_CLOEXEC keeps the descriptor from being passed on to programs started meanwhile.
  const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw OutboxFileError(utf8(unreadable(path, QString::fromLocal8Bit(std::strerror(errno)))));
  // Closes the descriptor on each way out of the function, the throws below included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Where the open file really is, whatever links led there.
  const QString opened =
      QFileInfo(QStringLiteral("/proc/self/fd/%1").arg(fd)).symLinkTarget();
  // attachmentFile() judged a path earlier, while this judges the file actually open. The lookup
  // needs /proc; without it the target is empty and the file is refused.
  const QString dir = QFileInfo(directory).canonicalFilePath();
  if (opened.isEmpty() || dir.isEmpty() || !isInside(opened, dir)) {
    throw async::StateError(kOutsideText);
  }
  struct stat st {};
  // Opening a directory for reading succeeds as well, and st_size is a content length just for
  // regular files, so the type is checked before the buffer is sized.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw OutboxFileError(utf8(unreadable(path, QStringLiteral("not a regular file"))));
  }
  auto bytes = std::make_shared<proto::Bytes>(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  // read() may return fewer bytes than asked, hence the loop. It stops at the size measured above,
  // so data appended meanwhile is left out; an empty file skips the loop and gives an empty
  // buffer.
  while (done < bytes->size()) {
    const ssize_t n = ::read(fd, bytes->data() + done, bytes->size() - done);
    // A signal interrupted the read before it delivered data; the same range is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw OutboxFileError(utf8(unreadable(path, QString::fromLocal8Bit(std::strerror(errno)))));
    }
    if (n == 0) break;  // shrank meanwhile
    done += static_cast<std::size_t>(n);
  }
  // Cuts the unfilled tail when the file shrank during the read; otherwise the size does not
  // change.
  bytes->resize(done);
  return bytes;
}

}  // namespace

QCoro::Task<std::shared_ptr<const proto::Bytes>> OutboxSender::readAttachmentFile(
    QString path, QString directory) {
  // Shared between the worker and this coroutine, so the result has a place to go whichever of
  // them ends first.
  auto state = std::make_shared<detail::JobState<std::shared_ptr<const proto::Bytes>>>();
  // Path and directory are copied into the job, which therefore does not depend on this
  // coroutine's frame.
  async::workerPool()->start([state, path, directory] {
    try {
      state->value.emplace(readInside(path, directory));
    } catch (...) {
      // The error is carried over in the state, because an exception must not leave the worker's
      // function; finish() comes last, once a value or an error is in place.
      state->error = std::current_exception();
    }
    state->finish();
  });
  DbCall<std::shared_ptr<const proto::Bytes>> reading(state);
  std::shared_ptr<const proto::Bytes> bytes = co_await reading;
  co_return bytes;
}

// Takes the number of failures including the latest: 1 gives 2 s, 3 gives 30 s, and 9 is clamped
// to the last entry, 300 s. Zero or less gives the first entry.
milliseconds OutboxSender::backoffFor(qint64 failures) {
  const qint64 last = static_cast<qint64>(std::size(kBackoffSchedule)) - 1;
  const qint64 index = std::clamp<qint64>(failures - 1, 0, last);
  return kBackoffSchedule[index];
}

// The base time plus one second for each started block of kUploadBytesPerSecond, capped at
// kUploadMaxTimeout. The division rounds up: if a block were 100 bytes, 250 bytes would give (250
// + 99) / 100 = 3 seconds. A size of zero or less adds nothing.
milliseconds OutboxSender::uploadTimeoutFor(qint64 bytes) {
  const qint64 blocks = bytes <= 0 ? 0 : (bytes + kUploadBytesPerSecond - 1) / kUploadBytesPerSecond;
  const milliseconds total = kUploadBaseTimeout + std::chrono::seconds(blocks);
  return std::min(total, kUploadMaxTimeout);
}

bool OutboxSender::isDisposed() const {
  return m_core->disposed;
}
// Stays true while the closing timer work runs, because the slot is cleared after it.
bool OutboxSender::isDraining() const {
  return m_core->currentDrain != 0;
}
// Returns to idle when a drain ends in its turn; after disposal in the middle of a drain it keeps
// the step that was running.
QString OutboxSender::currentStep() const {
  return m_core->step;
}
// Equals the number of drains started so far, beginning at 0.
std::uint64_t OutboxSender::generation() const {
  return m_core->generation;
}
bool OutboxSender::hasPollTimer() const {
  return m_core->pollTimer.isActive();
}
bool OutboxSender::hasPurgeTimer() const {
  return m_core->purgeTimer.isActive();
}

}  // namespace kiv::messenger
