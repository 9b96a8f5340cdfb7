#pragma once
// Sends report envelopes, fire-and-forget: a bounded queue that drops its oldest entry when
// full, one request in flight, a 429 answer holds the queue for its Retry-After (the envelope
// goes again afterwards), and nothing else is tried twice. Nobody waits for a send.
#include <cstddef>
#include <deque>
#include <memory>

#include <QByteArray>
#include <QObject>
#include <QNetworkReply>
#include <QPointer>

#include "async/scheduler.h"
#include "errors/sentry_event.h"

class QNetworkAccessManager;

namespace quorvale {

class SentryTransport : public QObject {
  Q_OBJECT
 public:
  static constexpr std::size_t kDefaultQueueLimit = 30;
  static constexpr kiv::async::Duration kDefaultRetryAfter{60'000};

  SentryTransport(SentryDsn dsn, kiv::async::Scheduler& scheduler,
                  std::size_t queueLimit = kDefaultQueueLimit, QObject* parent = nullptr);
  ~SentryTransport() override;

  void send(QByteArray envelope);

  // Envelopes waiting, not counting the one in flight.
  std::size_t queuedCount() const { return queue_.size(); }
  bool isSending() const { return inFlight_ != nullptr; }
  // Envelopes dropped because the queue was full.
  std::size_t droppedCount() const { return dropped_; }
  // Requests answered with a 2xx status.
  std::size_t deliveredCount() const { return delivered_; }
  // Requests that ended in any other way (also 429 answers).
  std::size_t failedCount() const { return failed_; }
  bool isRateLimited() const { return holdTimer_.isPending(); }
  // The envelopes not yet sent, the one in flight first: what a dying process writes out.
  std::deque<QByteArray> pending() const;

 Q_SIGNALS:
  // After every finished request (for tests and diagnostics).
  void requestFinished(int status);

 private:
  void pump();
  void onFinished(QNetworkReply* reply);

  SentryDsn dsn_;
  kiv::async::Scheduler* scheduler_;
  std::size_t queueLimit_;
  std::deque<QByteArray> queue_;
  QByteArray inFlightEnvelope_;
  QPointer<QNetworkReply> inFlight_;
  kiv::async::TimerHandle holdTimer_;
  std::unique_ptr<QNetworkAccessManager> network_;
  std::size_t dropped_ = 0;
  std::size_t delivered_ = 0;
  std::size_t failed_ = 0;
};

// Seconds from a Retry-After value (delta seconds or an HTTP date, relative to nowMillis);
// the default when absent or unreadable.
kiv::async::Duration retryAfterDelay(const QByteArray& header, std::int64_t nowMillis,
                                     kiv::async::Duration fallback);

}  // namespace quorvale
