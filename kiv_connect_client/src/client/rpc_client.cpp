#include "client/rpc_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslError>

#include "async/cancel.h"
#include "async/completion.h"
#include "async/errors.h"
#include "client/method_table.h"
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
  // In-flight calls outlive the client, and so may outlive the scheduler it was given.
  std::weak_ptr<const void> schedulerLifetime;
  std::optional<QSslConfiguration> tls;
  // Deleted from the event loop once the last reply that uses it has finished.
  std::unique_ptr<QNetworkAccessManager, void (*)(QNetworkAccessManager*)> manager{
      nullptr, &deleteLaterManager};
  std::int64_t maxReplyBytes = 0;
  std::int64_t maxStreamMessageBytes = 0;
  std::shared_ptr<AuthKeyProvider> provider;
  std::unique_ptr<MethodStreamConnection> streams;  // made by the first stream
  bool closed = false;
  std::size_t callsInFlight = 0;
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

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), checked in place.
bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// A call whose caller stopped waiting.
async::StateError cancelledCall() {
  return async::StateError("Call cancelled");
}

std::string tooLarge(std::int64_t limit) {
  return "Reply body exceeds the limit of " + std::to_string(limit) + " bytes";
}

// Drives one request: the connection timer while a connection is made, a limit on time without
// progress while the request body goes out, the reply-header timer once it has gone, then the
// reply body with a size limit and again a limit on time without progress (a body that stalls
// either way would hold its connection, and the host allows only a few, for good). Deletes
// itself when the reply finishes.
class Exchange : public QObject {
 public:
  Exchange(std::shared_ptr<Core> core, QNetworkReply* reply, qint64 bodySize,
           async::Completion<HttpResult> done, std::shared_ptr<async::Cancellation> cancellation)
      : core_(std::move(core)), reply_(reply), done_(std::move(done)),
        cancellation_(std::move(cancellation)) {
    const auto limit = core_->connectionTimeout;
    // Counted from the moment a connection is being made for this request (not while the
    // request waits for a free connection; a reused connection has no connect phase).
    connect(reply_, &QNetworkReply::socketStartedConnecting, this, [this, limit] {
      if (headersSeen_ || core_->schedulerLifetime.expired()) return;
      connectTimer_ = core_->scheduler->callAfter(limit, [this] {
        connectTimedOut_ = true;
        reply_->abort();
      });
    });
    // Sent as soon as the request head is written, long before a large body has gone out:
    // the connection stands, but the reply wait starts only once the upload is complete.
    connect(reply_, &QNetworkReply::requestSent, this, [this, bodySize] {
      // Sent again: the server closed the connection without answering and the transport
      // repeats the request on a fresh one. That send gets its own upload watch and reply
      // wait; the first send's would cut it short.
      if (requestSent_) restartSend();
      requestSent_ = true;
      connectTimer_.cancel();
      if (bodySize == 0 || uploaded_) {
        armHeaderTimer();
      } else if (!headersSeen_) {
        // A server that stops reading the body leaves no other limit running.
        if (watching_ == Watch::upload) {
          noteProgress();
        } else {
          watch(Watch::upload);
        }
      }
    });
    connect(reply_, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64 total) {
      if (total > 0 && sent >= total) {
        uploaded_ = true;
        connectTimer_.cancel();
        if (watching_ == Watch::upload) unwatch();
        armHeaderTimer();
      } else if (watching_ == Watch::upload) {
        noteProgress();
      }
    });
    connect(reply_, &QNetworkReply::metaDataChanged, this, [this] {
      if (reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
        if (headersSeen_) return;
        headersSeen_ = true;
        connectTimer_.cancel();
        headerTimer_.cancel();
        const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > core_->maxReplyBytes) {
          failTooLarge();
          return;
        } else if (length.isValid()) {
          body_.reserve(static_cast<std::size_t>(length.toLongLong()));
        }
        watchBody();
      }
    });
    // The body is moved out of the transport's buffer as it arrives, so it is held once.
    connect(reply_, &QNetworkReply::readyRead, this, [this] { readBody(); });
    connect(reply_, &QNetworkReply::sslErrors, this, [this](const QList<QSslError>& errors) {
      // Never ignored: the handshake fails and the reply finishes with the error.
      for (const auto& e : errors) sslErrors_ << e.errorString();
    });
    connect(reply_, &QNetworkReply::finished, this, [this] { onFinished(); });
    // The caller no longer waits: the connection is given back at once. The failure is no
    // transport failure, so nothing above sends the call again.
    if (cancellation_) {
      QPointer<Exchange> self(this);
      cancelKey_ = cancellation_->onCancel([self] {
        if (!self) return;
        self->done_.fail(cancelledCall());
        self->reply_->abort();
      });
    }
  }

 private:
  enum class Watch { none, upload, reply };

  void armHeaderTimer() {
    if (headersSeen_ || headerTimerArmed_ || core_->schedulerLifetime.expired()) return;
    headerTimerArmed_ = true;
    const auto limit = core_->connectionTimeout;
    headerTimer_ = core_->scheduler->callAfter(limit, [this, limit] {
      done_.fail(async::TimeoutException(limit));
      reply_->abort();
    });
  }

  void restartSend() {
    uploaded_ = false;
    headerTimerArmed_ = false;
    headerTimer_.cancel();
    unwatch();
  }

  void watchBody() { watch(Watch::reply); }

  // One limit on time without progress for the body that moves: the request's on its way out,
  // then the reply's on its way in. Armed once per limit rather than per chunk: each step only
  // notes the time, and the timer, when due, waits out what is left since the last one.
  void watch(Watch what) {
    if (core_->schedulerLifetime.expired()) return;
    watching_ = what;
    lastProgress_ = core_->scheduler->now();
    armStallTimer(core_->connectionTimeout);
  }

  void unwatch() {
    watching_ = Watch::none;
    stallTimer_.cancel();
  }

  void noteProgress() {
    if (watching_ != Watch::none && !core_->schedulerLifetime.expired())
      lastProgress_ = core_->scheduler->now();
  }

  void armStallTimer(async::Duration delay) {
    stallTimer_ = core_->scheduler->callAfter(delay, [this] {
      if (done_.isDone() || watching_ == Watch::none || core_->schedulerLifetime.expired()) return;
      const auto limit = core_->connectionTimeout;
      const auto idle = core_->scheduler->now() - lastProgress_;
      if (idle < limit) {
        armStallTimer(limit - idle);
        return;
      }
      done_.fail(async::TimeoutException(
          limit, watching_ == Watch::upload ? "Request body stalled" : "Reply body stalled"));
      reply_->abort();
    });
  }

  void readBody() {
    if (done_.isDone()) return;
    const qint64 available = reply_->bytesAvailable();
    if (available <= 0) return;
    if (headersSeen_) noteProgress();
    const std::size_t old = body_.size();
    if (static_cast<std::int64_t>(old) + available > core_->maxReplyBytes) {
      failTooLarge();
      return;
    }
    body_.resize(old + static_cast<std::size_t>(available));
    const qint64 got = reply_->read(body_.data() + old, available);
    body_.resize(old + static_cast<std::size_t>(std::max<qint64>(got, 0)));
  }

  void failTooLarge() {
    if (done_.isDone()) return;
    done_.fail(HttpException(tooLarge(core_->maxReplyBytes)));
    std::string().swap(body_);
    reply_->abort();
  }

  void onFinished() {
    if (cancellation_) cancellation_->forget(cancelKey_);
    connectTimer_.cancel();
    headerTimer_.cancel();
    stallTimer_.cancel();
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
      readBody();
      if (done_.isDone()) return;
      if (!isValidUtf8(body_)) {
        done_.fail(proto::FormatError("Invalid UTF-8 in the reply body"));
        return;
      }
      done_.complete(HttpResult{status.toInt(), std::move(body_)});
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
  std::shared_ptr<async::Cancellation> cancellation_;
  std::uint64_t cancelKey_ = 0;
  async::TimerHandle connectTimer_;
  async::TimerHandle headerTimer_;
  async::TimerHandle stallTimer_;
  Watch watching_ = Watch::none;
  async::Duration lastProgress_{0};
  bool uploaded_ = false;
  bool requestSent_ = false;
  bool connectTimedOut_ = false;
  bool headersSeen_ = false;
  bool headerTimerArmed_ = false;
  std::string body_;
  QStringList sslErrors_;
};

QCoro::Task<HttpResult> post(std::shared_ptr<Core> core, QUrl url, QByteArray body,
                             std::optional<std::string> authorization,
                             std::shared_ptr<async::Cancellation> cancellation) {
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
  // Every step of an upload counts for its stall limit, not one a tenth of a second.
  request.setAttribute(QNetworkRequest::EmitAllUploadProgressSignalsAttribute, true);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  if (core->tls) request.setSslConfiguration(*core->tls);

  async::Completion<HttpResult> done;
  QNetworkReply* reply = core->manager->post(request, body);
  new Exchange(core, reply, body.size(), done, std::move(cancellation));
  HttpResult result = co_await done.take();
  co_return result;
}

// The credentials this request carries: values under secret keys of its arguments (at any
// depth) and its bearer. A reply may echo any of them.
void collectSecrets(const proto::Json& value, bool secret, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [key, v] : value.items()) collectSecrets(v, secret || isSecretKey(key), out);
  } else if (value.is_array()) {
    for (const auto& v : value) collectSecrets(v, secret, out);
  } else if (secret && value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (secret && !value.is_null()) {
    out.push_back(proto::dumpJson(value));
  }
}

void addAuthorization(const std::string& header, std::vector<std::string>& out) {
  out.push_back(header);
  const auto blank = header.find(' ');
  if (blank != std::string::npos) out.push_back(header.substr(blank + 1));
}

// Whether the method's answer is a credential itself (a service secret): then no failure text
// may quote what the server sent, since a malformed answer may be that credential.
bool answersWithSecret(std::string_view endpoint, std::string_view method) {
  for (const MethodInfo& m : allMethods()) {
    if (m.endpoint == endpoint && m.method == method) return m.resultSecret;
  }
  return false;
}

// Steps 1 to 6 of a call: header, request, reply.
QCoro::Task<std::string> attempt(std::shared_ptr<Core> core, std::string endpoint, QByteArray body,
                                 std::vector<std::string> secrets, bool authenticated,
                                 bool secretAnswer,
                                 std::shared_ptr<async::Cancellation> cancellation) {
  if (core->closed) throw async::StateError("Client is closed");
  std::optional<std::string> authorization;
  if (authenticated && core->provider) {
    auto provider = core->provider;
    // The provider's work (a shared refresh) serves other calls too: this caller's cancellation
    // is not its own.
    auto asking = [&] {
      async::CancelScope unshared(nullptr);
      return provider->authHeaderValue();
    }();
    std::optional<std::string> value = co_await asking;
    authorization = std::move(value);
  }
  if (core->closed) throw async::StateError("Client is closed");
  if (cancellation && cancellation->isCancelled()) throw cancelledCall();
  QUrl url(core->baseText + QString::fromStdString(endpoint), QUrl::StrictMode);
  HttpResult reply = co_await post(core, url, body, authorization, cancellation);
  if (reply.status == 200) co_return std::move(reply.body);

  // Whatever the server echoed of this request's credentials goes before any text is made.
  if (authorization) addAuthorization(*authorization, secrets);
  const std::string replyText = removeValues(reply.body, secrets);
  // A typed failure in the body wins whatever the status.
  std::exception_ptr typed;
  if (!replyText.empty()) {
    try {
      proto::Json json = proto::parseJson(replyText);
      if (json.is_object()) {
        proto::Decoded decoded = proto::Protocol::deserializeByClassName(json);
        typed = decoded.exception();
      }
    } catch (const std::exception&) {
      // Not a typed failure: the status decides.
    }
  }
  if (typed) std::rethrow_exception(typed);
  throwStatusFailure(reply.status, secretAnswer ? std::string(kRedacted) : replyText);
}

QCoro::Task<std::string> callWithRefresh(std::shared_ptr<Core> core, std::string endpoint,
                                         QByteArray body, std::vector<std::string> secrets,
                                         bool authenticated, bool secretAnswer,
                                         std::shared_ptr<async::Cancellation> cancellation) {
  struct InFlight {
    Core* core;
    explicit InFlight(Core* c) : core(c) { ++core->callsInFlight; }
    ~InFlight() { --core->callsInFlight; }
  } inFlight(core.get());
  std::exception_ptr unauthorized;
  try {
    std::string first = co_await attempt(core, endpoint, body, secrets, authenticated, secretAnswer,
                                        cancellation);
    co_return first;
  } catch (const RpcUnauthorizedException&) {
    unauthorized = std::current_exception();
  }
  // A call that carried no credential cannot be helped by a refresh (and the refresh's own
  // call must not wait for itself).
  if (!authenticated) std::rethrow_exception(unauthorized);
  auto refreshing = std::dynamic_pointer_cast<RefreshingAuthKeyProvider>(core->provider);
  if (!refreshing) std::rethrow_exception(unauthorized);
  AuthKeyRefreshResult result = AuthKeyRefreshResult::failedOther;
  try {
    AuthKeyRefreshResult r = co_await refreshing->refreshAuthKey(false);
    result = r;
  } catch (...) {
    // The caller learns about its own call, not about the refresh.
  }
  if (result != AuthKeyRefreshResult::success) std::rethrow_exception(unauthorized);
  std::string second = co_await attempt(core, endpoint, body, secrets, authenticated, secretAnswer,
                                        cancellation);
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
  core_->schedulerLifetime = core_->scheduler->lifetime();
  core_->tls = std::move(options.tlsConfiguration);
  core_->maxReplyBytes = options.maxReplyBytes;
  core_->maxStreamMessageBytes = options.maxStreamMessageBytes;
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
  const proto::Json json = args.body(method);
  std::vector<std::string> secrets;
  collectSecrets(json, false, secrets);
  QByteArray body = QByteArray::fromStdString(proto::dumpJson(json));
  const bool secretAnswer = answersWithSecret(endpoint, method);
  return callWithRefresh(core_, std::move(endpoint), std::move(body), std::move(secrets),
                         authenticated, secretAnswer, async::Cancellation::current());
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
    o.maxMessageBytes = core_->maxStreamMessageBytes;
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
std::size_t RpcClient::callsInFlight() const {
  return core_->callsInFlight;
}

}  // namespace kiv::rpc
