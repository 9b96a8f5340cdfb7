/*
 * Fetches attachment bytes, straight from object storage where the media id allows it and
 * otherwise through the server. full and thumbnail both enter fetch, which tries fromStorage
 * first; that asks the server for an address and runs get on it. Failures travel as exceptions,
 * and their type decides in fetch whether the server path is tried or the caller sees the error.
 * The coroutines share one Core, which holds the network manager, the downloaders and the limits.
 */
#include "messages/attachments/attachment_transport.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include "async/completion.h"
#include "async/errors.h"
#include "messages/attachments/mime_types.h"

namespace kiv::messenger {

namespace {

// Keeps nothing: storage answers must not plant cookies for later requests.
class NoCookies final : public QNetworkCookieJar {
 public:
  using QNetworkCookieJar::QNetworkCookieJar;
  QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
  bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

// Carries any HTTP status, not just success; fromStorage decides which one is acceptable.
struct StorageReply {
  int status = 0;
  proto::Bytes body;
};

// A failed storage transfer (connection, TLS, time-out): the server path is tried instead.
class StorageTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The body is moved out of the reply as it arrives, so it is held once, and the transfer is
// cut off as soon as it is known to pass `maxBytes` (declared length or bytes received).
QCoro::Task<StorageReply> get(QNetworkAccessManager* manager, QNetworkRequest request, std::int64_t maxBytes) {
  // The finished handler settles this once on each of its paths, and the coroutine waits on it at
  // the end.
  async::Completion<StorageReply> done;
  // Becomes null if the reply is destroyed, so the handlers test it before use.
  QPointer<QNetworkReply> reply = manager->get(request);
  struct Body {
    proto::Bytes bytes;
    bool tooLarge = false;
  };
  auto body = std::make_shared<Body>();
  const auto cutOff = [reply, body] {
    // The flag must be set before abort(), which makes the reply emit finished: that handler would
    // otherwise take the cancellation for a transport error, and a file that is too large would be
    // requested again from the server.
    body->tooLarge = true;
    // Swapping with an empty buffer gives the memory back at once; clear() could keep the
    // capacity.
    proto::Bytes().swap(body->bytes);
    if (reply) reply->abort();
  };
  const auto take = [reply, body, maxBytes, cutOff] {
    if (body->tooLarge || !reply) return;
    const qint64 available = reply->bytesAvailable();
    if (available <= 0) return;
    const std::size_t old = body->bytes.size();
    // Checked before the buffer grows. With a limit of 1000, 900 bytes held and 200 waiting make
    // 1100 and cut the transfer off, while 100 waiting make exactly 1000 and pass.
    if (static_cast<std::int64_t>(old) + available > maxBytes) {
      cutOff();
      return;
    }
    body->bytes.resize(old + static_cast<std::size_t>(available));
    const qint64 got = reply->read(reinterpret_cast<char*>(body->bytes.data() + old), available);
    // Shrinks to what was really read. A read error gives -1, counted as 0, so the buffer returns
    // to its old size.
    body->bytes.resize(old + static_cast<std::size_t>(std::max<qint64>(got, 0)));
  };
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, body, maxBytes, cutOff] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // Without a declared length the limit rests on the counts of received bytes alone.
    if (!length.isValid() || body->tooLarge) return;
    if (length.toLongLong() > maxBytes) {
      cutOff();
    } else if (body->bytes.empty()) {
      // The length is already known to be within the limit, so a false header cannot make this
      // reserve more than maxBytes.
      body->bytes.reserve(static_cast<std::size_t>(std::max<qint64>(length.toLongLong(), 0)));
    }
  });
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                   [body, maxBytes, cutOff](qint64 received, qint64 total) {
                     // An unknown total is reported as -1 and so never trips the limit.
                     if (!body->tooLarge && (received > maxBytes || total > maxBytes)) cutOff();
                   });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, take);
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done, body, maxBytes, take]() mutable {
    // Deletion waits for the event loop, so the reply can still be read in the rest of this
    // handler.
    reply->deleteLater();
    if (body->tooLarge) {
      done.fail(AttachmentTooLargeError("Storage object exceeds the limit of " + std::to_string(maxBytes) +
                                        " bytes"));
      return;
    }
    // TLS errors are never ignored: a failed handshake ends here like any transport error.
    if (reply->error() != QNetworkReply::NoError &&
        reply->error() < QNetworkReply::ContentAccessDenied) {
      done.fail(StorageTransportError(reply->errorString().toStdString()));
      return;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
      done.fail(StorageTransportError(reply->errorString().toStdString()));
      return;
    }
    // Collects bytes still waiting in the reply. This last read can itself pass the limit, hence
    // the second check of the flag.
    take();
    if (body->tooLarge) {
      done.fail(AttachmentTooLargeError("Storage object exceeds the limit of " + std::to_string(maxBytes) +
                                        " bytes"));
      return;
    }
    done.complete(StorageReply{status.toInt(), std::move(body->bytes)});
  });
  StorageReply result = co_await done;
  co_return result;
}

}  // namespace

// Held by shared pointer so that a running fetch, which has its own copy, keeps the network
// manager alive even if the transport is destroyed meanwhile. Destroying the manager would delete
// its replies and leave get waiting.
struct AttachmentTransport::Core {
  FullDownloader full;
  ThumbnailDownloader thumbnail;
  std::shared_ptr<MessagesRpc> messages;
  AttachmentTransportOptions options;
  std::unique_ptr<QNetworkAccessManager> http;
};

AttachmentTransport::AttachmentTransport(FullDownloader full, ThumbnailDownloader thumbnail,
                                         std::shared_ptr<MessagesRpc> messages,
                                         AttachmentTransportOptions options)
    : core_(std::make_shared<Core>()) {
  core_->full = std::move(full);
  core_->thumbnail = std::move(thumbnail);
  core_->messages = std::move(messages);
  core_->options = std::move(options);
  core_->http = std::make_unique<QNetworkAccessManager>();
  core_->http->setCookieJar(new NoCookies(core_->http.get()));
  // Redirects are followed except from https to http; such a refusal counts as a transport error,
  // so the server path is tried.
  core_->http->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

AttachmentTransport::~AttachmentTransport() = default;

std::shared_ptr<AttachmentTransport> AttachmentTransport::over(
    std::shared_ptr<MessagesRpc> messages, AttachmentTransportOptions options) {
  std::weak_ptr<MessagesRpc> weak = messages;
  FullDownloader full = [messages](std::string mxcUrl) {
    return messages->downloadAttachment(std::move(mxcUrl));
  };
  ThumbnailDownloader thumb = [messages](std::string mxcUrl, std::optional<std::int64_t> w,
                                         std::optional<std::int64_t> h) {
    return messages->downloadAttachmentThumbnail(std::move(mxcUrl), w, h);
  };
  return std::make_shared<AttachmentTransport>(std::move(full), std::move(thumb), messages,
                                               std::move(options));
}

QString AttachmentTransport::storageStatusText(int status, const std::string& mxcUrl) {
  // The address is substituted last, so a percent sign followed by a digit inside it is not taken
  // for a placeholder.
  return QStringLiteral("хранилище ответило %1 на ссылку для %2")
      .arg(status)
      .arg(QString::fromStdString(mxcUrl));
}

QCoro::Task<proto::AttachmentBytes> AttachmentTransport::full(std::string mxcUrl) {
  return fetch(core_, std::move(mxcUrl), false, std::nullopt, std::nullopt);
}

QCoro::Task<proto::AttachmentBytes> AttachmentTransport::thumbnail(
    std::string mxcUrl, std::optional<std::int64_t> width, std::optional<std::int64_t> height) {
  return fetch(core_, std::move(mxcUrl), true, width, height);
}

QCoro::Task<proto::AttachmentBytes> AttachmentTransport::fromStorage(std::shared_ptr<Core> core,
                                                                     std::string mxcUrl,
                                                                     bool thumbnail) {
  auto asking = core->messages->getAttachmentUrl(mxcUrl, thumbnail);
  proto::AttachmentUrl address = co_await asking;
  const QUrl url(QString::fromStdString(address.url));
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != u"http" && scheme != u"https")) {
    throw StorageTransportError("storage address is not http(s)");
  }
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  // The timeout restarts whenever bytes move, so a slow but steady transfer is not cut off. Zero
  // would switch it off.
  request.setTransferTimeout(static_cast<int>(core->options.transferTimeout.count()));
  if (core->options.tlsConfiguration) request.setSslConfiguration(*core->options.tlsConfiguration);
  auto getting = get(core->http.get(), request,
                     thumbnail ? core->options.maxThumbnailBytes : core->options.maxFileBytes);
  StorageReply reply = co_await getting;
  // Even other success codes, such as 206, are refused, since the body might not be the whole
  // object. fetch catches this error and turns to the server.
  if (reply.status != 200) {
    throw async::StateError(storageStatusText(reply.status, mxcUrl).toStdString());
  }
  // The server's word on the type, not the storage's header.
  co_return proto::AttachmentBytes{.bytes = std::move(reply.body), .contentType = address.contentType};
}

QCoro::Task<proto::AttachmentBytes> AttachmentTransport::fetch(std::shared_ptr<Core> core,
                                                               std::string mxcUrl, bool thumbnail,
                                                               std::optional<std::int64_t> width,
                                                               std::optional<std::int64_t> height) {
  // Width and height play no part in the direct attempt; they reach only the server's thumbnail
  // downloader.
  if (core->messages && isStorageBackedMxc(QString::fromStdString(mxcUrl))) {
    std::exception_ptr failure;
    try {
      // The id is copied, not moved, because the server path below may still need it.
      auto direct = fromStorage(core, mxcUrl, thumbnail);
      proto::AttachmentBytes bytes = co_await direct;
      // A handler cannot contain co_await, so the handlers only record whether to give up and the
      // server download is awaited after them. A storage 404 leaves failure empty and falls
      // through; a denied access is rethrown.
      co_return bytes;
    } catch (const proto::ThumbnailUnavailableException&) {
      failure = std::current_exception();
    } catch (const proto::AttachmentAccessDeniedException&) {
      failure = std::current_exception();
    } catch (const AttachmentTooLargeError&) {
      // A file: the server's download would carry the same bytes, larger still. A thumbnail:
      // the server makes one of the size asked for.
      if (!thumbnail) failure = std::current_exception();
    } catch (...) {
      // Any other failure of the direct fetch: the server path below, silently.
    }
    // The server said the file or thumbnail cannot be had; asking it again is pointless.
    if (failure) std::rethrow_exception(failure);
  }
  if (thumbnail) {
    auto down = core->thumbnail(mxcUrl, width, height);
    proto::AttachmentBytes bytes = co_await down;
    co_return bytes;
  }
  auto down = core->full(mxcUrl);
  proto::AttachmentBytes bytes = co_await down;
  co_return bytes;
}

}  // namespace kiv::messenger
