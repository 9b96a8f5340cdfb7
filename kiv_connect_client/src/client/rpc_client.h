#pragma once
// The unary call layer: one HTTPS POST per call to <base URL><endpoint>, the arguments as a
// compact JSON object with "method" last, the reply decoded by the registry.
//
//   kiv::rpc::RpcClient client({.baseUrl = url, .connectionTimeout = 8s});
//   client.setAuthKeyProvider(SingleFlightKeyProvider::create(sessionProvider));
//   RoomSummary room = co_await client.callEndpoint<RoomSummary>(
//       "messenger", "getRoom", RpcArgs().add("roomId", id));
//
// Failures: a typed error record from the server is thrown as that record (whatever the
// status); other non-200 replies as the RpcClientException family; socket failures (refused,
// reset, unresolved, not connected within the connection timeout) as RpcClientException with
// statusCode -1; no reply headers within the connection timeout after the request was sent
// as async::TimeoutException; TLS failures as TlsHandshakeException; a connection lost while
// the body is read as HttpException; undecodable replies as the registry's DecodeFailure.
// A bare 401 under a refreshing provider leads to one refresh and, on success, one resend.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "async/scheduler.h"
#include "client/auth_key_provider.h"
#include "client/rpc_args.h"
#include "client/rpc_errors.h"
#include "protocol/protocol.h"

namespace kiv::rpc {

struct RpcClientOptions {
  // The server's base URL; a "/" is appended when it lacks one.
  QString baseUrl;
  // Limit for establishing the connection and, separately, for the reply headers to arrive
  // once the request is sent. The messenger runtime uses 8 s, the pre-sign-in client 20 s.
  std::chrono::milliseconds connectionTimeout{20'000};
  // Timers of the call layer; Scheduler::real() when null.
  async::Scheduler* scheduler = nullptr;
  // TLS settings replacing the defaults (tests trust a throwaway certificate this way).
  std::optional<QSslConfiguration> tlsConfiguration;
};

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

  // Closes the transport for new calls; calls in flight finish. Later calls fail with
  // async::StateError "Client is closed".
  void close();
  bool isClosed() const;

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
