#pragma once
// Works through the outbox of one signed-in session: sends the due rows one at a time, oldest
// first; deletes what was delivered; puts a row back with a growing delay after a transient
// failure and marks it failed after any other failure or after 50 tries. Every network step
// runs under a time limit, and a drain that stops making progress is abandoned and started
// afresh. Rows outlive the sender: a row left "sending" by a crash or an abandoned drain goes
// back to "pending" on the next sender's first drain and is sent again with the same client
// transaction id, so the server can tell the resend from a new message.
//
//   auto sender = std::make_unique<OutboxSender>(
//       reportFn, outboxCallsFor(messengerEndpoint),
//       CacheOutboxRowStore::over(cacheStore), OutboxSenderOptions{.attachmentDirectory = dir});
//   sender->kick();
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include "async/errors.h"
#include "async/scheduler.h"
#include "errors/error_reporter.h"
#include "errors/timeout_error.h"
#include "outbox/outbox_item.h"
#include "protocol/attachment_ref.h"
#include "protocol/wire/codec.h"

namespace kiv::rpc {
class EndpointMessenger;
}  // namespace kiv::rpc

namespace kiv::messenger {

class MessengerCacheStore;

// The outbox operations of the cache store that the sender uses (see MessengerCacheStore).
class OutboxRowStore {
 public:
  virtual ~OutboxRowStore() = default;
  virtual qint64 userId() const = 0;
  virtual QCoro::Task<> enqueueOutbox(OutboxItem item) = 0;
  virtual QCoro::Task<QList<OutboxItem>> allOutbox() = 0;
  virtual QCoro::Task<QList<OutboxItem>> outboxDue(qint64 nowMs) = 0;
  virtual QCoro::Task<> markOutboxSending(QString clientTxnId) = 0;
  virtual QCoro::Task<> markOutboxBackoff(QString clientTxnId, qint64 attempts, QString lastError,
                                          qint64 nextAttemptAt) = 0;
  virtual QCoro::Task<> markOutboxFailed(QString clientTxnId, std::optional<qint64> attempts,
                                         QString lastError,
                                         std::optional<qint64> nextAttemptAt) = 0;
  virtual QCoro::Task<> resetOutboxForRetry(QString clientTxnId) = 0;
  virtual QCoro::Task<> deleteOutbox(QString clientTxnId) = 0;
  virtual QCoro::Task<> resetOutboxSendingToPending() = 0;
  virtual QCoro::Task<> purgeFailedCrmActivities(qint64 nowMs) = 0;
};

// The row store over an open cache store. Calls after the cache store is gone fail with a
// StateError.
class CacheOutboxRowStore final : public OutboxRowStore {
 public:
  explicit CacheOutboxRowStore(MessengerCacheStore& store);
  static std::shared_ptr<OutboxRowStore> over(MessengerCacheStore& store);

  qint64 userId() const override { return m_userId; }
  QCoro::Task<> enqueueOutbox(OutboxItem item) override;
  QCoro::Task<QList<OutboxItem>> allOutbox() override;
  QCoro::Task<QList<OutboxItem>> outboxDue(qint64 nowMs) override;
  QCoro::Task<> markOutboxSending(QString clientTxnId) override;
  QCoro::Task<> markOutboxBackoff(QString clientTxnId, qint64 attempts, QString lastError,
                                  qint64 nextAttemptAt) override;
  QCoro::Task<> markOutboxFailed(QString clientTxnId, std::optional<qint64> attempts,
                                 QString lastError, std::optional<qint64> nextAttemptAt) override;
  QCoro::Task<> resetOutboxForRetry(QString clientTxnId) override;
  QCoro::Task<> deleteOutbox(QString clientTxnId) override;
  QCoro::Task<> resetOutboxSendingToPending() override;
  QCoro::Task<> purgeFailedCrmActivities(qint64 nowMs) override;

 private:
  MessengerCacheStore& store() const;  // throws once the store is gone
  QPointer<MessengerCacheStore> m_store;
  qint64 m_userId;
};

// A message as the sender hands it to the server.
struct OutboxMessage {
  qint64 roomId = 0;
  QString body;
  QString msgType;
  QString clientTxnId;
  std::optional<proto::AttachmentRef> attachment;
  std::optional<QString> albumId;
  std::optional<QList<qint64>> mentionedMessengerUserIds;
  std::optional<QString> replyToMatrixEventId;
};

// The server calls of the sender. Each returns a task that is already running; the sender does
// not cancel it when its time limit passes, it only stops waiting.
struct OutboxCalls {
  // Sends a message; the stored message the server returns is not used.
  std::function<QCoro::Task<>(OutboxMessage)> sendMessage;
  // The file's bytes are shared, not copied, by the tries of the call.
  std::function<QCoro::Task<proto::AttachmentRef>(std::shared_ptr<const proto::Bytes> bytes,
                                                  QString mimeType, QString originalFilename)>
      uploadAttachment;
  // Sends one queued CRM activity row (its body, keyed by its client transaction id).
  std::function<QCoro::Task<>(OutboxItem)> sendCrmActivity;
};

// Messages over the generated `messenger` stub (no auth retry; sendCrmActivity left empty: queued
// CRM activities go through the CRM adapter, CrmRpc::outboxSender). The endpoint must outlive
// every call made through the result.
OutboxCalls outboxCallsFor(rpc::EndpointMessenger& messenger);

class MessengerSessionManager;
// The session manager as it is when a call runs; throws (a state error) once there is none.
using SessionManagerLookup = std::function<std::shared_ptr<MessengerSessionManager>()>;

class MessagesRpc;
// Messages through the message adapter (which runs its own auth retry): sendMessage and
// uploadAttachment set, sendCrmActivity left empty.
OutboxCalls outboxMessageCallsThrough(std::shared_ptr<MessagesRpc> messages);

// A guarded network step did not end within its time limit. Its text is the message alone.
class OutboxStepTimeout : public TimeoutError {
 public:
  OutboxStepTimeout(QString step, std::chrono::milliseconds timeout);
  const QString& step() const { return m_step; }
  std::chrono::milliseconds timeout() const { return after(); }
  // "outbox: шаг «<step>» висит дольше <seconds> с"
  static QString messageFor(const QString& step, std::chrono::milliseconds timeout);

 private:
  QString m_step;
};

// A drain made no progress for longer than its step allows plus the stall grace.
class OutboxDrainStalled : public std::runtime_error {
 public:
  OutboxDrainStalled(QString step, std::chrono::milliseconds elapsed);
  const QString& step() const { return m_step; }
  std::chrono::milliseconds elapsed() const { return m_elapsed; }

 private:
  QString m_step;
  std::chrono::milliseconds m_elapsed;
};

// An attachment file could not be read.
class OutboxFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The named arguments of OutboxSender::enqueueText.
struct OutboxTextOptions {
  QString msgType = outbox::kDefaultMsgType.toString();
  std::optional<QList<qint64>> mentionedMessengerUserIds;
  std::optional<QString> replyToMatrixEventId;
};

struct OutboxSenderOptions {
  // Timers and clocks; Scheduler::real() when null.
  async::Scheduler* scheduler = nullptr;
  // The application's own directory of outbox attachment files. Only files inside it (after
  // resolving "..", symbolic links and the like) are read, uploaded and deleted; an attachment
  // row naming any other path fails without its file being touched. Empty: none is accepted.
  QString attachmentDirectory;
  // Reads an attachment file (path, directory) off the UI thread; readAttachmentFile on a
  // worker thread when empty.
  std::function<QCoro::Task<std::shared_ptr<const proto::Bytes>>(QString, QString)> readFile;
};

// Whether a send failure may pass with time (a time-out, a transport failure, a status failure
// of the RPC client); typed server failures and everything else are final.
bool isTransientSendFailure(std::exception_ptr error);

class OutboxSender {
 public:
  using ReportFn = std::function<void(std::exception_ptr error, const ErrorTags& tags)>;

  static constexpr int kAttemptLimit = 50;
  static constexpr std::chrono::milliseconds kPollPeriod{20'000};
  static constexpr std::chrono::milliseconds kStepTimeout{30'000};
  static constexpr std::chrono::milliseconds kUploadBaseTimeout{120'000};
  static constexpr std::chrono::milliseconds kUploadMaxTimeout{1'200'000};
  static constexpr std::chrono::milliseconds kStallGrace{180'000};
  static constexpr qint64 kUploadBytesPerSecond = 32'768;
  // How long a failed CRM activity is kept before the purge may drop it.
  static constexpr qint64 kCrmKeepMs = 604'800'000;

  using TextOptions = OutboxTextOptions;

  // Idle, with the reset of rows left "sending" due on the first drain, and no timers.
  OutboxSender(ReportFn report, OutboxCalls calls, std::shared_ptr<OutboxRowStore> store,
               OutboxSenderOptions options = {});
  // Disposes the sender; a drain in progress stops at its next check.
  ~OutboxSender();
  OutboxSender(const OutboxSender&) = delete;
  OutboxSender& operator=(const OutboxSender&) = delete;

  // Starts a drain unless disposed or one is running (a stalled one is replaced). Never waits,
  // never fails.
  void kick();
  // Queue a row, then kick. Store failures reach the caller and kick nothing.
  QCoro::Task<> enqueueText(QString body, QString clientTxnId, qint64 roomId,
                            TextOptions options = {});
  QCoro::Task<> enqueueCrmActivity(QString clientTxnId, QString body);
  // Makes the row due at once (its attempt count stays), then kicks.
  QCoro::Task<> retry(QString clientTxnId);
  // Deletes the row and its attachment file. A drain sending that row is not interrupted.
  QCoro::Task<> discard(QString clientTxnId);
  // Stops the sender for good; the rows keep their state.
  QCoro::Task<> dispose();

  // Delay before the next try after `failures` counted failures: 2, 10, 30, 60, 120, then 300 s.
  static std::chrono::milliseconds backoffFor(qint64 failures);
  // 120 s plus 1 s per started 32,768 bytes, at most 1,200 s.
  static std::chrono::milliseconds uploadTimeoutFor(qint64 bytes);
  // Reads the file at `path` on a worker thread. What was opened must lie inside `directory`
  // (checked on the open file, so a link swapped in after an earlier check cannot lead
  // elsewhere): otherwise a state error; a file that cannot be read gives an OutboxFileError.
  static QCoro::Task<std::shared_ptr<const proto::Bytes>> readAttachmentFile(QString path,
                                                                             QString directory);

  // State, for the runtime and tests.
  bool isDisposed() const;
  bool isDraining() const;
  QString currentStep() const;
  std::uint64_t generation() const;
  bool hasPollTimer() const;
  bool hasPurgeTimer() const;

  struct Core;

 private:
  std::shared_ptr<Core> m_core;
};

}  // namespace kiv::messenger
