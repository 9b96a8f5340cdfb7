#pragma once
// The unary call layer: one HTTPS POST per call to <base URL><endpoint>, the arguments as a
// compact JSON object with "method" last, the reply decoded by the registry.
//
//   kiv::rpc::RpcClient client({.baseUrl = url, .connectionTimeout = 8s});
//   client.setAuthKeyProvider(SingleFlightKeyProvider::create(sessionProvider));
//   RoomSummary room = co_await client.callEndpoint<RoomSummary>(
//       "messenger", "getRoom", RpcArgs().add("roomId", id));
//
// Failures: a typed error record from the server is thrown as that record (whatever the status);
// other non-200 replies as the RpcClientException family; socket failures (refused, reset,
// unresolved, not connected within the connection timeout) as RpcClientException with statusCode
// -1; no reply headers within the connection timeout after the request body has gone out as
// async::TimeoutException, and so a request body of which the server takes no bytes for as long
// and a reply body that brings no bytes for as long (the connection is closed, so calls waiting
// for one get it); a reply larger than maxReplyBytes as
// HttpException; TLS failures as TlsHandshakeException; a connection lost while the body is read
// as HttpException; undecodable replies as the registry's DecodeFailure. A bare 401 to an
// authenticated call under a refreshing provider leads to one refresh and, on success, one
// resend. A call started while a cancellation is current (async/cancel.h, as withTimeout's start
// form does) fails with async::StateError "Call cancelled" when that is cancelled, and its
// connection is closed. Texts derived from a failed reply never hold the request's secret
// argument values or its bearer, however the server echoes them.
//
// Method streams share one WebSocket per client (see method_stream.h):
//
//   async::Stream<MessengerEvent> events = client.callStreamingEndpoint<MessengerEvent>(
//       "messenger", "userEventStream", EndpointMessenger::userEventStreamArgs(names));
//   while (auto event = co_await events.next()) { ... }   // nullopt: ended; errors rethrown
//
// The stream's errors: MethodStreamError (connection failures, the server's close with an
// error), the RpcClientException family for a rejected open (404/401/403/400), a typed error
// record for a stream exception, async::StateError "Client is closed" after close().
// Dropping or cancelling the Stream closes the method stream on the server.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "async/scheduler.h"
#include "async/stream.h"
#include "client/auth_key_provider.h"
#include "client/method_stream.h"
#include "client/rpc_args.h"
#include "client/rpc_errors.h"
#include "protocol/protocol.h"

namespace kiv::rpc {

// The largest reply body a call accepts by default; also the bound of a file fetched from
// storage, which carries the same bytes without the Base64.
inline constexpr std::int64_t kMaxReplyBytes = 128 * 1024 * 1024;

struct RpcClientOptions {
  // The server's base URL; a "/" is appended when it lacks one.
  QString baseUrl;
  // Limit for establishing the connection and, separately, for the reply headers to arrive
  // once the request is sent. The messenger runtime uses 8 s, the pre-sign-in client 20 s.
  std::chrono::milliseconds connectionTimeout{20'000};
  // The largest reply body accepted, in bytes; a larger one fails the call with an
  // HttpException. Well above the largest attachment download (50 MiB, Base64 in JSON).
  std::int64_t maxReplyBytes = kMaxReplyBytes;
  // The largest method-stream message accepted, in bytes; a larger one fails every stream
  // with listenFailed.
  std::int64_t maxStreamMessageBytes = 4 * 1024 * 1024;
  // Timers of the call layer; Scheduler::real() when null.
  async::Scheduler* scheduler = nullptr;
  // TLS settings replacing the defaults (tests trust a throwaway certificate this way).
  std::optional<QSslConfiguration> tlsConfiguration;
};

namespace detail {

// Feeds one method stream's records into a typed stream.
template <class T>
class TypedStreamSink final : public MethodStreamSink {
 public:
  async::StreamController<T> controller;
  std::function<void()> cancel;

  void record(const proto::Decoded& record) override {
    try {
      controller.add(record.template as<T>());
    } catch (...) {
      // Not a record of the declared type: the stream fails and is closed on the server.
      controller.addError(std::current_exception());
      controller.close();
      if (cancel) async::post(cancel);
    }
  }
  void fail(std::exception_ptr error) override { controller.addError(std::move(error)); }
  void end() override { controller.close(); }
  bool isClosed() const override { return controller.isClosed(); }
};

}  // namespace detail

class RpcClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultConnectionTimeout{20'000};
  // Used by the method-stream connection only.
  static constexpr std::chrono::milliseconds kStreamConnectionTimeout{5'000};

  explicit RpcClient(RpcClientOptions options);
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Always ends with "/".
  const QUrl& baseUrl() const;
  std::chrono::milliseconds connectionTimeout() const;
  async::Scheduler& scheduler() const;

  // The provider slot: empty until the session attaches one. A RefreshingAuthKeyProvider
  // enables the refresh-once rule.
  void setAuthKeyProvider(std::shared_ptr<AuthKeyProvider> provider);
  std::shared_ptr<AuthKeyProvider> authKeyProvider() const;

  // One call; R is the declared result type (void: the body is ignored).
  template <class R>
  QCoro::Task<R> callEndpoint(std::string endpoint, std::string method, RpcArgs args,
                              bool authenticated = true) {
    return decodeReply<R>(
        callRaw(std::move(endpoint), std::move(method), std::move(args), authenticated));
  }

  // The same call without decoding: the body text of the 200 reply.
  QCoro::Task<std::string> callRaw(std::string endpoint, std::string method, RpcArgs args,
                                   bool authenticated = true);

  // One method stream of records of type T (MessengerEvent, PulseEvent); `args` is the
  // argument object the endpoint stub built. Opening starts at once in the background;
  // records, at most one error and the end arrive on the returned stream.
  template <class T>
  async::Stream<T> callStreamingEndpoint(std::string endpoint, std::string method,
                                         proto::Json args) {
    auto sink = std::make_shared<detail::TypedStreamSink<T>>();
    async::Stream<T> stream = sink->controller.stream();
    sink->cancel = openMethodStream(std::move(endpoint), std::move(method), std::move(args), sink);
    sink->controller.setOnCancel(sink->cancel);
    return stream;
  }

  // The untyped form: the sink gets the registry's decoded records. Returns the cancel
  // function (closes the stream on the server; harmless when it has ended).
  std::function<void()> openMethodStream(std::string endpoint, std::string method, proto::Json args,
                                         std::shared_ptr<MethodStreamSink> sink);

  // The method-stream connection, once the first stream made it (null before).
  const MethodStreamConnection* methodStreams() const;

  // Closes the transport for new calls; calls in flight finish. Later calls fail with
  // async::StateError "Client is closed". Every method stream fails with MethodStreamError
  // socketClosed and the socket closes.
  void close();
  bool isClosed() const;
  // Calls sent and not yet answered to their callers (a late answer has been handled once this
  // drops back).
  std::size_t callsInFlight() const;

  struct Core;

 private:
  template <class R>
  static QCoro::Task<R> decodeReply(QCoro::Task<std::string> raw) {
    std::string body = co_await raw;
    if constexpr (std::is_void_v<R>) {
      co_return;
    } else {
      co_return proto::Protocol::deserialize<R>(proto::parseJson(body));
    }
  }

  std::shared_ptr<Core> core_;
};

}  // namespace kiv::rpc
