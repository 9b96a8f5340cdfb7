#include "client/method_stream.h"

#include "client/stream_frame.h"

#include <array>
#include <cctype>
#include <map>
#include <set>

#include <QObject>
#include <QUuid>
#include <QWebSocket>

#include "async/completion.h"
#include "async/errors.h"
#include "async/mutex.h"
#include "client/rpc_errors.h"
#include "util/redact.h"

namespace kiv::rpc {

using proto::Json;
using Kind = MethodStreamError::Kind;

// ---- errors and names

MethodStreamError::MethodStreamError(Kind kind, std::string cause)
    : std::runtime_error(textFor(kind, redactSecrets(cause))),
      kind_(kind),
      cause_(redactSecrets(cause)) {}

std::string MethodStreamError::textFor(Kind kind, const std::string& cause) {
  switch (kind) {
    case Kind::connectFailed:
      return "Method stream WebSocket failed to connect with error: " + cause;
    case Kind::connectTimedOut:
      return "Method stream connection attempt timed out";
    case Kind::listenFailed:
      return "Method stream WebSocket listen error: " + cause;
    case Kind::socketClosed:
      return "Method stream WebSocket connection closed";
    case Kind::closedWithError:
      return "Method stream connection closed with an error";
    case Kind::idleTimeout:
      return "Method stream connection idle timeout";
  }
  return {};
}

QUrl MethodStreamConnection::addressFor(const QUrl& baseUrl) {
  QUrl url = baseUrl;
  if (url.scheme() == u"http")
    url.setScheme(QStringLiteral("ws"));
  else if (url.scheme() == u"https")
    url.setScheme(QStringLiteral("wss"));
  url.setPath(QStringLiteral("/v1/websocket"));
  return url;
}

namespace {

using MsgType = StreamMessageType;
using Message = StreamMessage;
using BadFrame = BadStreamFrame;

Json bareMessage(std::string_view type) {
  Json j = Json::object();
  j["type"] = std::string(type);
  return j;
}

Json message(std::string_view type, Json data) {
  Json j = bareMessage(type);
  j["data"] = std::move(data);
  return j;
}

Json streamData(const std::string& en, const std::string& m, const std::string& cid) {
  Json d = Json::object();
  d["en"] = en;
  d["m"] = m;
  d["cid"] = cid;
  return d;
}

std::string newConnectionId() {
  return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
}

std::exception_ptr streamError(Kind kind, std::string cause = {}) {
  return std::make_exception_ptr(MethodStreamError(kind, std::move(cause)));
}

std::exception_ptr rejection(StreamOpenResult r) {
  switch (r) {
    case StreamOpenResult::endpointNotFound:
      return std::make_exception_ptr(RpcNotFoundException());
    case StreamOpenResult::authenticationFailed:
      return std::make_exception_ptr(RpcUnauthorizedException());
    case StreamOpenResult::authorizationDeclined:
      return std::make_exception_ptr(RpcForbiddenException());
    case StreamOpenResult::invalidArguments:
      return std::make_exception_ptr(RpcBadRequestException(std::string()));
    case StreamOpenResult::success:
      break;
  }
  return nullptr;
}

// One callStreamingEndpoint, through its opens (a second one after a refresh) to its end.
struct Call {
  enum class Phase {
    starting,  // not registered: connecting, or between a rejected open and its repetition
    pending,   // registered, waiting for the open result
    open,
    ended,
  };
  std::string endpoint;
  std::string method;
  std::string argsText;
  std::shared_ptr<MethodStreamSink> sink;
  Phase phase = Phase::starting;
  std::string key;  // while registered
  std::string cid;
  std::optional<async::Completion<std::optional<StreamOpenResult>>> openResult;
  bool cancelRequested = false;
  bool closeSent = false;
};

}  // namespace

// ---- the connection

struct MethodStreamConnection::State : std::enable_shared_from_this<State> {
  enum class Phase {
    none,        // no socket
    opening,     // WebSocket handshake under way
    connecting,  // first ping sent, waiting for the first message
    open,
  };

  explicit State(MethodStreamOptions o)
      : options(std::move(o)),
        scheduler(options.scheduler ? options.scheduler : &async::Scheduler::real()),
        holder(std::make_unique<QObject>()),
        connectTimer(*scheduler, [this] { onConnectTimeout(); }),
        keepAlive(*scheduler, [this] { sendMessage(bareMessage("ping")); }),
        idle(*scheduler, [this] { onIdle(); }) {}

  ~State() {
    // Sockets still closing go with their holder, later: this may run inside one of their
    // signals. Our handlers find the state gone and do nothing meanwhile.
    holder.release()->deleteLater();
  }

  MethodStreamOptions options;
  async::Scheduler* scheduler;
  std::unique_ptr<QObject> holder;  // parent of the sockets, closing ones included
  async::AsyncMutex lock;           // serialises connecting
  Phase phase = Phase::none;
  QWebSocket* socket = nullptr;
  QObject* socketContext = nullptr;  // our handlers of the current socket
  std::uint64_t generation = 0;
  std::optional<async::Completion<>> ready;  // the current connection attempt
  std::string socketError;
  async::Timer connectTimer;
  async::Timer keepAlive;
  async::Timer idle;
  async::Duration lastMessage{0};
  std::map<std::string, std::shared_ptr<Call>> streams;
  std::set<std::shared_ptr<Call>> calls;  // every call not yet ended
  std::uint64_t endedGeneration = 0;
  std::exception_ptr endError;  // why endedGeneration ended; null when closed normally
  bool closed = false;
  bool shuttingDown = false;
  std::size_t pendingOpens = 0;  // runCall frames not yet finished

  // -- socket

  void startSocket() {
    ++generation;
    phase = Phase::opening;
    socketError.clear();
    ready.emplace();
    socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, holder.get());
    socketContext = new QObject(holder.get());
    if (options.tls) socket->setSslConfiguration(*options.tls);
    socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(options.maxMessageBytes));
    socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(options.maxMessageBytes));
    std::weak_ptr<State> weak = weak_from_this();
    QWebSocket* s = socket;
    QObject::connect(s, &QWebSocket::connected, socketContext, [weak, s] {
      if (auto self = weak.lock(); self && self->socket == s) self->onConnected();
    });
    QObject::connect(s, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socketContext,
                     [weak, s](QAbstractSocket::SocketError e) {
                       if (auto self = weak.lock(); self && self->socket == s)
                         self->onSocketError(e, s->errorString());
                     });
    QObject::connect(s, &QWebSocket::disconnected, socketContext, [weak, s] {
      if (auto self = weak.lock(); self && self->socket == s) self->onDisconnected();
    });
    QObject::connect(s, &QWebSocket::textMessageReceived, socketContext,
                     [weak, s](const QString& text) {
                       if (auto self = weak.lock(); self && self->socket == s) self->onText(text);
                     });
    QObject::connect(s, &QWebSocket::binaryMessageReceived, socketContext, [weak, s] {
      if (auto self = weak.lock(); self && self->socket == s) self->onBinary();
    });
    // The platform's socket has no limit of its own while it opens; a peer that accepts and
    // never completes the handshake must not hold the lock and every later open.
    connectTimer.start(kConnectTimeout);
    s->open(options.url);
  }

  // Stops the timers and lets go of the socket (closing it). A connection attempt whose socket
  // went away keeps its timer: it still ends when the time is up.
  void dropSocket(bool keepAttemptTimer = false) {
    if (!keepAttemptTimer) connectTimer.stop();
    keepAlive.stop();
    idle.stop();
    if (socketContext) std::exchange(socketContext, nullptr)->deleteLater();
    QWebSocket* s = std::exchange(socket, nullptr);
    if (!s) return;
    if (s->state() == QAbstractSocket::UnconnectedState) {
      s->deleteLater();
      return;
    }
    QObject::connect(s, &QWebSocket::disconnected, s, &QObject::deleteLater);
    if (s->state() == QAbstractSocket::ConnectedState)
      s->close();
    else
      s->abort();
  }

  void sendMessage(const Json& msg) {
    if (!socket || (phase != Phase::connecting && phase != Phase::open)) return;
    socket->sendTextMessage(QString::fromStdString(proto::dumpJson(msg)));
  }

  void onConnected() {
    if (phase != Phase::opening) return;
    phase = Phase::connecting;
    sendMessage(bareMessage("ping"));
    connectTimer.start(kConnectTimeout);
  }

  void onSocketError(QAbstractSocket::SocketError e, const QString& text) {
    if (phase == Phase::opening) {
      failAttempt(streamError(Kind::connectFailed, text.toStdString()));
      return;
    }
    // A peer that simply goes away is a close, not a read failure.
    if (e != QAbstractSocket::RemoteHostClosedError && socketError.empty())
      socketError = text.toStdString();
  }

  // The socket reports the end of an opening before its cause: the cause wins when it follows
  // on the same turn of the loop.
  void onOpeningEnded(QWebSocket* s) {
    std::weak_ptr<State> weak = weak_from_this();
    const std::uint64_t attempt = generation;
    async::post([weak, s, attempt] {
      auto self = weak.lock();
      if (!self || self->socket != s || self->generation != attempt ||
          self->phase != Phase::opening)
        return;
      std::string cause = s->error() != QAbstractSocket::UnknownSocketError
                              ? s->errorString().toStdString()
                              : std::string("Connection closed during the handshake");
      self->failAttempt(streamError(Kind::connectFailed, cause));
    });
  }

  // The socket closed itself over an oversized message: a read failure with its own text.
  std::string tooLargeCause() const {
    if (socket && socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData)
      return "Message exceeds the limit of " + std::to_string(options.maxMessageBytes) + " bytes";
    return {};
  }

  void onDisconnected() {
    switch (phase) {
      case Phase::opening:
        onOpeningEnded(socket);
        break;
      case Phase::connecting:
        if (std::string big = tooLargeCause(); !big.empty()) {
          failAttempt(streamError(Kind::listenFailed, big));
          break;
        }
        dropSocket(true);
        break;
      case Phase::open: {
        std::string cause = tooLargeCause();
        if (cause.empty()) cause = socketError;
        endConnection(cause.empty() ? streamError(Kind::socketClosed)
                                    : streamError(Kind::listenFailed, cause));
        break;
      }
      case Phase::none:
        break;
    }
  }

  void failAttempt(std::exception_ptr error) {
    dropSocket();
    phase = Phase::none;
    endedGeneration = generation;
    endError = error;
    if (ready) settle(*ready, error);
  }

  // While shutting down, waiters run before shutdown() returns (see Completion::failNow).
  void settle(async::Completion<>& c, std::exception_ptr error) {
    if (shuttingDown) {
      c.failNow(std::move(error));
    } else {
      c.fail(std::move(error));
    }
  }

  void onConnectTimeout() {
    if (phase == Phase::opening) {
      failAttempt(streamError(Kind::connectFailed,
                              "No connection within " +
                                  std::to_string(kConnectTimeout.count()) + " ms"));
    } else if (phase == Phase::connecting) {
      failAttempt(streamError(Kind::connectTimedOut));
    }
  }

  void onIdle() {
    if (phase != Phase::open) return;
    const auto quiet = scheduler->now() - lastMessage;
    if (quiet < kIdleTimeout) {
      idle.start(kIdleTimeout - quiet);
      return;
    }
    endConnection(streamError(Kind::idleTimeout));
  }

  // Every received message, bad ones included, counts for the connect and idle rules.
  void noteMessage() {
    lastMessage = scheduler->now();
    if (phase == Phase::connecting) {
      phase = Phase::open;
      connectTimer.stop();
      keepAlive.startPeriodic(kKeepAliveInterval);
      if (ready) ready->complete();
    }
    idle.start(kIdleTimeout);
  }

  void onBinary() {
    if (phase == Phase::connecting) {
      failAttempt(streamError(Kind::listenFailed, "Unexpected binary frame"));
      return;
    }
    if (phase == Phase::open)
      endConnection(streamError(Kind::listenFailed, "Unexpected binary frame"));
  }

  void onText(const QString& frame) {
    if (phase != Phase::connecting && phase != Phase::open) return;
    auto keep = shared_from_this();
    const std::string text = frame.toStdString();
    noteMessage();
    Message msg;
    try {
      msg = parseStreamFrame(text);
    } catch (const BadFrame& bad) {
      Json data = Json::object();
      data["req"] = text;
      sendMessage(message("brm", std::move(data)));
      endConnection(streamError(Kind::listenFailed, bad.cause));
      return;
    }
    dispatch(msg, text);
  }

  void dispatch(const Message& msg, const std::string& text) {
    switch (msg.type) {
      case MsgType::brm:
        endConnection(streamError(Kind::listenFailed,
                                  "Bad request message: " + text + ", closing connection"));
        return;
      case MsgType::ping:
        sendMessage(bareMessage("pong"));
        return;
      case MsgType::pong:
      case MsgType::omsc:
        return;
      default:
        break;
    }
    const std::string key = msg.cid + ":" + msg.en + ":" + msg.m;
    auto it = streams.find(key);
    std::shared_ptr<Call> call = it == streams.end() ? nullptr : it->second;
    switch (msg.type) {
      case MsgType::msm:
        if (call && !call->sink->isClosed()) {
          call->sink->record(*msg.record);
        } else {
          Json data = streamData(msg.en, msg.m, msg.cid);
          data["cr"] = "error";
          sendMessage(message("cmsc", std::move(data)));
          if (call) call->closeSent = true;
        }
        return;
      case MsgType::msse:
        // The connection stays, also when no stream is left; the next open reuses it.
        if (call) {
          removeStream(call);
          endCall(call, msg.exception);
        }
        return;
      case MsgType::cmsc:
        if (!msg.p && call) {
          removeStream(call);
          endCall(call, msg.closedWithError ? streamError(Kind::closedWithError) : nullptr);
        }
        closeIfIdle();
        return;
      case MsgType::omsr:
        if (call && call->phase == Call::Phase::pending && call->openResult &&
            !call->openResult->isDone())
          call->openResult->complete(msg.res);
        return;
      default:
        return;
    }
  }

  // Ends the socket and every stream on it; `failure` null for a normal close.
  void endConnection(std::exception_ptr failure) {
    if (phase == Phase::none) return;
    auto keep = shared_from_this();
    const bool attemptWaiting = ready && !ready->isDone();
    dropSocket();
    phase = Phase::none;
    endedGeneration = generation;
    endError = failure;
    if (attemptWaiting) settle(*ready, failure ? failure : streamError(Kind::socketClosed));
    auto table = std::move(streams);
    streams.clear();
    for (auto& [key, call] : table) {
      call->key.clear();
      endCall(call, failure);
    }
  }

  // Closes the socket when no stream is registered and no opener is about to use it.
  void closeIfIdle() {
    if (phase != Phase::open || !streams.empty()) return;
    for (const auto& c : calls) {
      if (c->phase == Call::Phase::starting) return;
    }
    endConnection(nullptr);
  }

  // -- streams

  void removeStream(const std::shared_ptr<Call>& call) {
    if (call->key.empty()) return;
    auto it = streams.find(call->key);
    if (it != streams.end() && it->second == call) streams.erase(it);
    call->key.clear();
  }

  void endCall(const std::shared_ptr<Call>& call, std::exception_ptr failure) {
    if (call->phase == Call::Phase::ended) return;
    call->phase = Call::Phase::ended;
    calls.erase(call);
    if (failure) call->sink->fail(failure);
    call->sink->end();
    if (call->openResult && !call->openResult->isDone()) {
      if (shuttingDown) {
        call->openResult->completeNow(std::nullopt);
      } else {
        call->openResult->complete(std::nullopt);
      }
    }
  }

  void sendClose(const std::shared_ptr<Call>& call) {
    if (call->closeSent) return;
    call->closeSent = true;
    Json data = streamData(call->endpoint, call->method, call->cid);
    data["cr"] = "done";
    sendMessage(message("cmsc", std::move(data)));
  }

  void cancel(const std::shared_ptr<Call>& call) {
    switch (call->phase) {
      case Call::Phase::ended:
        return;
      case Call::Phase::open:
        sendClose(call);
        removeStream(call);
        endCall(call, nullptr);
        closeIfIdle();
        return;
      case Call::Phase::starting:
      case Call::Phase::pending:
        // The opener finishes the job: nothing to close before the open has succeeded.
        call->cancelRequested = true;
        return;
    }
  }

  void register_(const std::shared_ptr<Call>& call) {
    call->cid = newConnectionId();
    call->key = call->cid + ":" + call->endpoint + ":" + call->method;
    call->phase = Call::Phase::pending;
    call->openResult.emplace();
    streams[call->key] = call;
  }

  void sendOpen(const std::shared_ptr<Call>& call, const std::optional<std::string>& auth) {
    Json data = streamData(call->endpoint, call->method, call->cid);
    data["args"] = call->argsText;
    data["is"] = Json::array();
    if (auth) data["auth"] = *auth;
    sendMessage(message("omsc", std::move(data)));
  }

  // Closes for good. The opens waiting for the socket or for their open result finish before
  // this returns.
  void shutdown() {
    if (closed) return;
    closed = true;
    auto keep = shared_from_this();
    shuttingDown = true;
    auto error = streamError(Kind::socketClosed);
    if (phase == Phase::opening || phase == Phase::connecting) {
      failAttempt(error);
    } else {
      endConnection(error);
    }
    // Opens between a rejected open and its repetition (or authorizing) end as they resume.
    auto rest = calls;
    for (const auto& call : rest) {
      removeStream(call);
      endCall(call, error);
    }
    shuttingDown = false;
  }
};

namespace {

using State = MethodStreamConnection::State;

QCoro::Task<std::uint64_t> connectSocket(std::shared_ptr<State> self) {
  if (self->closed) throw MethodStreamError(Kind::socketClosed);
  // Another open is connecting: wait for its attempt (a completion, which a shutdown settles at
  // once) rather than in the lock's queue, then take the lock.
  if (self->ready && !self->ready->isDone()) {
    async::Completion<> attempt = *self->ready;
    try {
      co_await attempt;
    } catch (...) {
      // Its failure is its own; this open tries again below.
    }
  }
  auto lock = co_await self->lock.lock();
  if (self->closed) throw MethodStreamError(Kind::socketClosed);
  if (self->phase == State::Phase::open) co_return self->generation;
  self->startSocket();
  async::Completion<> ready = *self->ready;
  co_await ready;
  co_return self->generation;
}

// Opens one stream: connect, register, authorize, send the open command, wait for its result;
// once more with a new connection id after a successful refresh following
// "authenticationFailed".
// Counts the open as running for as long as its frame lives.
struct PendingOpen {
  explicit PendingOpen(State* s) : state(s) { ++state->pendingOpens; }
  ~PendingOpen() { --state->pendingOpens; }
  PendingOpen(const PendingOpen&) = delete;
  PendingOpen& operator=(const PendingOpen&) = delete;
  State* state;
};

QCoro::Task<> runCall(std::shared_ptr<State> self, std::shared_ptr<Call> call) {
  PendingOpen counted(self.get());
  bool repeated = false;
  while (true) {
    std::uint64_t generation = 0;
    std::exception_ptr failure;
    try {
      std::uint64_t g = co_await connectSocket(self);
      generation = g;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      self->endCall(call, failure);
      co_return;
    }
    if (call->cancelRequested) {
      self->endCall(call, nullptr);
      self->closeIfIdle();
      co_return;
    }
    if (generation != self->generation || self->phase != State::Phase::open) {
      // The socket ended after the attempt succeeded: its failure is this stream's, and after
      // a normal close the next round connects again.
      if (self->endedGeneration == generation && self->endError) {
        self->endCall(call, self->endError);
        co_return;
      }
      continue;
    }

    self->register_(call);
    std::shared_ptr<AuthKeyProvider> provider =
        self->options.provider ? self->options.provider() : nullptr;
    std::optional<std::string> auth;
    if (provider) {
      try {
        std::optional<std::string> value = co_await provider->authHeaderValue();
        auth = std::move(value);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    // Ended meanwhile by the connection's end or by the server: already delivered.
    if (call->phase == Call::Phase::ended) co_return;
    if (failure || call->cancelRequested) {
      self->removeStream(call);
      self->endCall(call, failure);
      self->closeIfIdle();
      co_return;
    }
    self->sendOpen(call, auth);

    async::Completion<std::optional<StreamOpenResult>> waiting = *call->openResult;
    std::optional<StreamOpenResult> result = co_await waiting;
    if (!result || call->phase == Call::Phase::ended) co_return;
    if (*result == StreamOpenResult::success) {
      call->phase = Call::Phase::open;
      // Cancelled while the open was pending: close it now so the server stream does not leak.
      if (call->cancelRequested) self->cancel(call);
      co_return;
    }

    self->removeStream(call);
    auto refreshing = std::dynamic_pointer_cast<RefreshingAuthKeyProvider>(
        self->options.provider ? self->options.provider() : nullptr);
    if (*result == StreamOpenResult::authenticationFailed && !repeated && refreshing &&
        !call->cancelRequested) {
      // The socket stays for the repetition while the refresh runs.
      call->phase = Call::Phase::starting;
      AuthKeyRefreshResult refreshed = AuthKeyRefreshResult::failedOther;
      try {
        AuthKeyRefreshResult r = co_await refreshing->refreshAuthKey(false);
        refreshed = r;
      } catch (...) {
        // The caller learns about its own open, not about the refresh.
      }
      // Ended meanwhile (connection end, shutdown): already delivered.
      if (call->phase == Call::Phase::ended) co_return;
      if (refreshed == AuthKeyRefreshResult::success && !call->cancelRequested) {
        repeated = true;
        continue;
      }
    }
    self->endCall(call, rejection(*result));
    self->closeIfIdle();
    co_return;
  }
}

}  // namespace

// ---- facade

MethodStreamConnection::MethodStreamConnection(MethodStreamOptions options)
    : state_(std::make_shared<State>(std::move(options))) {}

MethodStreamConnection::~MethodStreamConnection() {
  state_->shutdown();
}

std::function<void()> MethodStreamConnection::open(std::string endpoint, std::string method,
                                                   proto::Json args,
                                                   std::shared_ptr<MethodStreamSink> sink) {
  auto call = std::make_shared<Call>();
  call->endpoint = std::move(endpoint);
  call->method = std::move(method);
  call->argsText = proto::dumpJson(args.is_null() ? Json::object() : args);
  call->sink = std::move(sink);
  std::weak_ptr<State> weakState = state_;
  std::weak_ptr<Call> weakCall = call;
  auto cancel = [weakState, weakCall] {
    auto s = weakState.lock();
    auto c = weakCall.lock();
    if (s && c) s->cancel(c);
  };
  if (state_->closed) {
    call->phase = Call::Phase::ended;
    call->sink->fail(streamError(Kind::socketClosed));
    call->sink->end();
    return cancel;
  }
  state_->calls.insert(call);
  runCall(state_, call);
  return cancel;
}

void MethodStreamConnection::close() {
  state_->shutdown();
}

bool MethodStreamConnection::hasSocket() const {
  return state_->socket != nullptr;
}

std::size_t MethodStreamConnection::streamCount() const {
  return state_->streams.size();
}

bool MethodStreamConnection::awaitingFirstAnswer() const {
  return state_->phase == State::Phase::connecting;
}

std::size_t MethodStreamConnection::pendingOpenCount() const {
  return state_->pendingOpens;
}

}  // namespace kiv::rpc
