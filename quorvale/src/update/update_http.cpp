#include "update/update_http.h"

#include <stdexcept>

#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace quorvale {

StreamedGet::StreamedGet(const QUrl& url) : manager_(std::make_unique<QNetworkAccessManager>()) {
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::NoLessSafeRedirectPolicy);
  // No cookies, no cache: each check and download stands alone.
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  reply_ = manager_->get(request);
  QObject::connect(reply_, &QNetworkReply::metaDataChanged, [this] {
    if (reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) headers_.complete();
  });
  QObject::connect(reply_, &QNetworkReply::readyRead, [this] { drain(); });
  QObject::connect(reply_, &QNetworkReply::finished, [this] { finish(); });
}

StreamedGet::~StreamedGet() {
  if (reply_) {
    QObject::disconnect(reply_, nullptr, nullptr, nullptr);
    reply_->abort();
    delete reply_;
    reply_ = nullptr;
  }
  const auto closed = std::make_exception_ptr(std::runtime_error("request closed"));
  headers_.fail(closed);
  finished_.fail(closed);
}

QCoro::Task<> StreamedGet::headersArrived() {
  // Only the shared completion is touched after the wait: the request may be gone by then.
  auto headers = headers_;
  co_await headers;
}

int StreamedGet::status() const {
  return reply_ ? reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

std::optional<std::int64_t> StreamedGet::contentLength() const {
  if (!reply_) return std::nullopt;
  const QVariant header = reply_->header(QNetworkRequest::ContentLengthHeader);
  if (!header.isValid()) return std::nullopt;
  bool ok = false;
  const qlonglong length = header.toLongLong(&ok);
  return ok ? std::optional<std::int64_t>(length) : std::nullopt;
}

QCoro::Task<> StreamedGet::receive(std::function<void(const QByteArray&)> sink) {
  sink_ = std::move(sink);
  auto finished = finished_;
  drain();  // what arrived before anyone listened
  // The body may have ended before anyone listened: what the sink refused still fails.
  if (failure_) std::rethrow_exception(failure_);
  co_await finished;
}

void StreamedGet::fail(std::exception_ptr error) {
  if (!failure_) failure_ = error;
  headers_.fail(error);
  finished_.fail(error);
  if (reply_) {
    QObject::disconnect(reply_, nullptr, nullptr, nullptr);
    reply_->abort();
  }
}

void StreamedGet::drain() {
  if (!sink_ || !reply_ || failure_) return;
  while (reply_->bytesAvailable() > 0) {
    const QByteArray chunk = reply_->read(256 * 1024);
    if (chunk.isEmpty()) break;
    try {
      sink_(chunk);
    } catch (...) {
      fail(std::current_exception());
      return;
    }
  }
}

void StreamedGet::finish() {
  if (failure_) return;
  if (reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) headers_.complete();
  if (reply_->error() != QNetworkReply::NoError) {
    // Only the kind of failure: Qt's own text names the address, which may carry what is not
    // ours to log.
    const char* kind = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply_->error());
    const auto error = std::make_exception_ptr(
        TransferError(std::string("request failed: ") + (kind ? kind : "network error")));
    headers_.fail(error);
    finished_.fail(error);
    return;
  }
  headers_.complete();
  drain();
  if (failure_) return;
  finished_.complete();
}

}  // namespace quorvale
