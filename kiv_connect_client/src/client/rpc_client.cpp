#include "client/rpc_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QStringDecoder>

#include "async/completion.h"
#include "async/errors.h"
#include "util/redact.h"

namespace kiv::rpc {

namespace {

struct HttpResult {
  int status = 0;
  std::string body;
};

void deleteLaterManager(QNetworkAccessManager* m) {
  if (m) m->deleteLater();
}

}  // namespace

struct RpcClient::Core {
  QUrl baseUrl;
  QString baseText;
  std::chrono::milliseconds connectionTimeout;
  async::Scheduler* scheduler;
  std::optional<QSslConfiguration> tls;
  // Deleted from the event loop once the last reply that uses it has finished.
  std::unique_ptr<QNetworkAccessManager, void (*)(QNetworkAccessManager*)> manager{
      nullptr, &deleteLaterManager};
  std::shared_ptr<AuthKeyProvider> provider;
  std::unique_ptr<MethodStreamConnection> streams;  // made by the first stream
  bool closed = false;
};

namespace {

using Core = RpcClient::Core;

bool isNetworkLayerError(QNetworkReply::NetworkError e) {
  // 1-99 connection and socket failures; 100-199 proxy failures.
  return e >= QNetworkReply::ConnectionRefusedError && e < QNetworkReply::ContentAccessDenied;
}

std::string text(const QString& s) {
  return redactSecrets(s.toStdString());
}

// Drives one request: the connection timer while a connection is made, the reply-header timer
// once the request is sent, then the body without a limit. Deletes itself when the reply
// finishes.
class Exchange : public QObject {
 public:
  Exchange(std::shared_ptr<Core> core, QNetworkReply* reply, async::Completion<HttpResult> done)
      : core_(std::move(core)), reply_(reply), done_(std::move(done)) {
    const auto limit = core_->connectionTimeout;
    // Counted from the moment a connection is being made for this request (not while the
    // request waits for a free connection; a reused connection has no connect phase).
    connect(reply_, &QNetworkReply::socketStartedConnecting, this, [this, limit] {
      if (headersSeen_) return;
      connectTimer_ = core_->scheduler->callAfter(limit, [this] {
        connectTimedOut_ = true;
        reply_->abort();
      });
    });
    connect(reply_, &QNetworkReply::requestSent, this, [this, limit] {
      connectTimer_.cancel();
      if (headersSeen_) return;
      headerTimer_ = core_->scheduler->callAfter(limit, [this, limit] {
        done_.fail(async::TimeoutException(limit));
        reply_->abort();
      });
    });
    connect(reply_, &QNetworkReply::metaDataChanged, this, [this] {
      if (reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
        headersSeen_ = true;
        connectTimer_.cancel();
        headerTimer_.cancel();
      }
    });
    connect(reply_, &QNetworkReply::sslErrors, this, [this](const QList<QSslError>& errors) {
      // Never ignored: the handshake fails and the reply finishes with the error.
      for (const auto& e : errors) sslErrors_ << e.errorString();
    });
    connect(reply_, &QNetworkReply::finished, this, [this] { onFinished(); });
  }

 private:
  void onFinished() {
    connectTimer_.cancel();
    headerTimer_.cancel();
    if (!done_.isDone()) settle();
    reply_->deleteLater();
    deleteLater();
  }

  void settle() {
    const auto error = reply_->error();
    const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (connectTimedOut_) {
      done_.fail(RpcClientException("Connection timed out", -1));
      return;
    }
    if (status.isValid()) {
      // Qt flags 4xx and 5xx replies as errors too; those are answers, read as such.
      if (error == QNetworkReply::RemoteHostClosedError ||
          error == QNetworkReply::ProtocolFailure) {
        done_.fail(HttpException(error == QNetworkReply::RemoteHostClosedError
                                     ? std::string("Connection closed while receiving data")
                                     : text(reply_->errorString())));
        return;
      }
      if (error >= QNetworkReply::ConnectionRefusedError &&
          error < QNetworkReply::ProxyConnectionRefusedError) {
        done_.fail(RpcClientException(text(reply_->errorString()), -1));
        return;
      }
      const QByteArray bytes = reply_->readAll();
      QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
      const QString decoded = utf8(bytes);
      if (utf8.hasError()) {
        done_.fail(proto::FormatError("Invalid UTF-8 in the reply body"));
        return;
      }
      done_.complete(HttpResult{status.toInt(), bytes.toStdString()});
      return;
    }
    if (error == QNetworkReply::SslHandshakeFailedError) {
      std::string msg = "TLS handshake failed: " + text(reply_->errorString());
      for (const auto& e : sslErrors_) msg += "; " + text(e);
      done_.fail(TlsHandshakeException(msg));
      return;
    }
    if (isNetworkLayerError(error) || error == QNetworkReply::OperationCanceledError) {
      done_.fail(RpcClientException(text(reply_->errorString()), -1));
      return;
    }
    done_.fail(HttpException(text(reply_->errorString())));
  }

  std::shared_ptr<Core> core_;
  QNetworkReply* reply_;
  async::Completion<HttpResult> done_;
  async::TimerHandle connectTimer_;
  async::TimerHandle headerTimer_;
  bool connectTimedOut_ = false;
  bool headersSeen_ = false;
  QStringList sslErrors_;
};

QCoro::Task<HttpResult> post(std::shared_ptr<Core> core, QUrl url, QByteArray body,
                             std::optional<std::string> authorization) {
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::ContentTypeHeader,
                    QByteArrayLiteral("application/json; charset=utf-8"));
  request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
  if (authorization)
    request.setRawHeader(QByteArrayLiteral("authorization"),
                         QByteArray::fromStdString(*authorization));
  // A redirect is a failure: nothing, the bearer least of all, follows it.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  if (core->tls) request.setSslConfiguration(*core->tls);

  async::Completion<HttpResult> done;
  QNetworkReply* reply = core->manager->post(request, body);
  new Exchange(core, reply, done);
  HttpResult result = co_await done;
  co_return result;
}

// Steps 1 to 6 of a call: header, request, reply.
QCoro::Task<std::string> attempt(std::shared_ptr<Core> core, std::string endpoint, QByteArray body,
                                 bool authenticated) {
  if (core->closed) throw async::StateError("Client is closed");
  std::optional<std::string> authorization;
  if (authenticated && core->provider) {
    auto provider = core->provider;
    std::optional<std::string> value = co_await provider->authHeaderValue();
    authorization = std::move(value);
  }
  if (core->closed) throw async::StateError("Client is closed");
  QUrl url(core->baseText + QString::fromStdString(endpoint), QUrl::StrictMode);
  HttpResult reply = co_await post(core, url, body, authorization);
  if (reply.status == 200) co_return std::move(reply.body);

  // A typed failure in the body wins whatever the status.
  std::exception_ptr typed;
  if (!reply.body.empty()) {
    try {
      proto::Json json = proto::parseJson(reply.body);
      if (json.is_object()) {
        proto::Decoded decoded = proto::Protocol::deserializeByClassName(json);
        typed = decoded.exception();
      }
    } catch (const std::exception&) {
      // Not a typed failure: the status decides.
    }
  }
  if (typed) std::rethrow_exception(typed);
  throwStatusFailure(reply.status, reply.body);
}

QCoro::Task<std::string> callWithRefresh(std::shared_ptr<Core> core, std::string endpoint,
                                         QByteArray body, bool authenticated) {
  std::exception_ptr unauthorized;
  try {
    std::string first = co_await attempt(core, endpoint, body, authenticated);
    co_return first;
  } catch (const RpcUnauthorizedException&) {
    unauthorized = std::current_exception();
  }
  auto refreshing = std::dynamic_pointer_cast<RefreshingAuthKeyProvider>(core->provider);
  if (!refreshing) std::rethrow_exception(unauthorized);
  AuthKeyRefreshResult result = co_await refreshing->refreshAuthKey(false);
  if (result != AuthKeyRefreshResult::success) std::rethrow_exception(unauthorized);
  std::string second = co_await attempt(core, endpoint, body, authenticated);
  co_return second;
}

}  // namespace

RpcClient::RpcClient(RpcClientOptions options) : core_(std::make_shared<Core>()) {
  QString base = options.baseUrl;
  if (!base.endsWith(u'/')) base += u'/';
  core_->baseText = base;
  core_->baseUrl = QUrl(base, QUrl::StrictMode);
  core_->connectionTimeout = options.connectionTimeout;
  core_->scheduler = options.scheduler ? options.scheduler : &async::Scheduler::real();
  core_->tls = std::move(options.tlsConfiguration);
  core_->manager.reset(new QNetworkAccessManager());
  core_->manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

RpcClient::~RpcClient() {
  close();
}

const QUrl& RpcClient::baseUrl() const {
  return core_->baseUrl;
}
std::chrono::milliseconds RpcClient::connectionTimeout() const {
  return core_->connectionTimeout;
}
async::Scheduler& RpcClient::scheduler() const {
  return *core_->scheduler;
}

void RpcClient::setAuthKeyProvider(std::shared_ptr<AuthKeyProvider> provider) {
  core_->provider = std::move(provider);
}
std::shared_ptr<AuthKeyProvider> RpcClient::authKeyProvider() const {
  return core_->provider;
}

QCoro::Task<std::string> RpcClient::callRaw(std::string endpoint, std::string method, RpcArgs args,
                                            bool authenticated) {
  QByteArray body = QByteArray::fromStdString(proto::dumpJson(args.body(method)));
  return callWithRefresh(core_, std::move(endpoint), std::move(body), authenticated);
}

std::function<void()> RpcClient::openMethodStream(std::string endpoint, std::string method,
                                                  proto::Json args,
                                                  std::shared_ptr<MethodStreamSink> sink) {
  if (core_->closed) {
    sink->fail(std::make_exception_ptr(async::StateError("Client is closed")));
    sink->end();
    return [] {};
  }
  if (!core_->streams) {
    MethodStreamOptions o;
    o.url = MethodStreamConnection::addressFor(core_->baseUrl);
    o.scheduler = core_->scheduler;
    o.tls = core_->tls;
    std::weak_ptr<Core> weak = core_;
    o.provider = [weak]() -> std::shared_ptr<AuthKeyProvider> {
      auto core = weak.lock();
      return core ? core->provider : nullptr;
    };
    core_->streams = std::make_unique<MethodStreamConnection>(std::move(o));
  }
  return core_->streams->open(std::move(endpoint), std::move(method), std::move(args),
                              std::move(sink));
}

const MethodStreamConnection* RpcClient::methodStreams() const {
  return core_->streams.get();
}

void RpcClient::close() {
  core_->closed = true;
  if (core_->streams) core_->streams->close();
}
bool RpcClient::isClosed() const {
  return core_->closed;
}

}  // namespace kiv::rpc
