/*
 * Posts envelopes one at a time from a bounded queue. send() appends and calls pump(), which
 * starts a request only when none is running and no hold is pending; onFinished() settles the
 * result and pumps again, so the queue drains itself. The envelope in flight is kept in a member,
 * both for pending() and for sending again after a 429.
 */
#include "errors/sentry_transport.h"

#include <algorithm>

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace quorvale {

using kiv::async::Duration;

Duration retryAfterDelay(const QByteArray& header, std::int64_t nowMillis, Duration fallback) {
  const QByteArray value = header.trimmed();
  if (value.isEmpty()) return fallback;
  bool ok = false;
  const qlonglong seconds = value.toLongLong(&ok);
  // Capped at one day before the multiplication, so a huge number cannot overflow: 100000 gives
  // 86,400,000 ms. A negative number counts as unreadable.
  if (ok) return seconds < 0 ? fallback : Duration(std::min<qlonglong>(seconds, 86'400) * 1000);
  const QDateTime at = QDateTime::fromString(QString::fromLatin1(value), Qt::RFC2822Date);
  if (!at.isValid()) return fallback;
  // A date already past gives no wait.
  return Duration(std::clamp<std::int64_t>(at.toMSecsSinceEpoch() - nowMillis, 0, 86'400'000));
}

SentryTransport::SentryTransport(SentryDsn dsn, kiv::async::Scheduler& scheduler,
                                 std::size_t queueLimit, QObject* parent)
    : QObject(parent),
      dsn_(std::move(dsn)),
      scheduler_(&scheduler),
      queueLimit_(std::max<std::size_t>(queueLimit, 1)),
      network_(std::make_unique<QNetworkAccessManager>()) {}

SentryTransport::~SentryTransport() {
  if (inFlight_) {
    QNetworkReply* reply = inFlight_;
    // Disconnected first: abort() emits finished, and onFinished() would then start the next
    // request during destruction.
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
  }
}

void SentryTransport::send(QByteArray envelope) {
  if (queue_.size() >= queueLimit_) {
    queue_.pop_front();
    ++dropped_;
  }
  queue_.push_back(std::move(envelope));
  pump();
}

std::deque<QByteArray> SentryTransport::pending() const {
  std::deque<QByteArray> out = queue_;
  if (inFlight_) out.push_front(inFlightEnvelope_);
  return out;
}

void SentryTransport::pump() {
  if (inFlight_ || holdTimer_.isPending() || queue_.empty()) return;
  inFlightEnvelope_ = std::move(queue_.front());
  queue_.pop_front();
  QNetworkRequest request(dsn_.envelopeUrl);
  request.setHeader(QNetworkRequest::ContentTypeHeader,
                    QByteArrayLiteral("application/x-sentry-envelope"));
  request.setRawHeader(QByteArrayLiteral("X-Sentry-Auth"), dsn_.authHeader());
  // The auth header goes to the DSN's host only.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  // A stalled request is aborted and still finishes, so it cannot block the queue for good.
  request.setTransferTimeout(30'000);
  QNetworkReply* reply = network_->post(request, inFlightEnvelope_);
  inFlight_ = reply;
  connect(reply, &QNetworkReply::finished, this, [this, reply] { onFinished(reply); });
}

void SentryTransport::onFinished(QNetworkReply* reply) {
  reply->deleteLater();
  if (reply != inFlight_) return;
  // Cleared before anything below pumps, since pump() returns while a request is in flight.
  inFlight_ = nullptr;
  const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Without an HTTP answer, as on a network failure, the status is -1 and the envelope is given
  // up.
  const int status = statusAttr.isValid() ? statusAttr.toInt() : -1;
  if (status >= 200 && status < 300) {
    ++delivered_;
    inFlightEnvelope_.clear();
  } else if (status == 429) {
    ++failed_;
    // Held back, not lost: the same envelope goes first once the wait is over.
    if (queue_.size() >= queueLimit_) {
      // New envelopes filled the queue meanwhile; this one is the oldest, so it is the one
      // dropped.
      ++dropped_;
    } else {
      queue_.push_front(std::move(inFlightEnvelope_));
    }
    inFlightEnvelope_.clear();
    const Duration wait = retryAfterDelay(reply->rawHeader(QByteArrayLiteral("Retry-After")),
                                          scheduler_->systemMillis(), kDefaultRetryAfter);
    QPointer<SentryTransport> self(this);
    holdTimer_ = scheduler_->callAfter(wait, [self] {
      if (self) self->pump();
    });
  } else {
    ++failed_;
    inFlightEnvelope_.clear();
  }
  // A slot may call send() here and start the next request; the pump() below then finds it in
  // flight and returns.
  Q_EMIT requestFinished(status);
  pump();
}

}  // namespace quorvale
