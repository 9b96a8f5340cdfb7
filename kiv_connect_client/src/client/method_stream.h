#pragma once
// Method streams: server methods that push records for as long as the caller listens. All
// streams of one client travel over one WebSocket (<base URL with ws/wss>/v1/websocket),
// opened by the first stream and closed when the last one ends.
//
// Every message is one text frame holding {"type": ..., "data": {...}}:
//   client -> server  omsc (open), cmsc (close), ping, pong, brm (bad request)
//   server -> client  omsr (open result), msm (record), msse (stream exception), cmsc, ping,
//                     pong, brm
// Keep-alive: a ping right after the socket opens (the first message of any kind must follow
// within 5 s), then every 20 s; 40 s without any message ends the connection.
//
// Callers normally go through RpcClient::callStreamingEndpoint<T>, which returns an
// async::Stream<T>; this header holds the untyped layer underneath.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <QSslConfiguration>
#include <QUrl>

#include "async/scheduler.h"
#include "client/auth_key_provider.h"
#include "client/stream_frame.h"
#include "protocol/protocol.h"

namespace kiv::rpc {

// A failure of the connection that carries the streams (or of one stream's server close).
class MethodStreamError : public std::runtime_error {
 public:
  enum class Kind {
    connectFailed,    // the WebSocket could not be opened
    connectTimedOut,  // no message within 5 s after the first ping
    listenFailed,     // reading failed, a frame was bad, or the server sent a bad-request message
    socketClosed,     // the socket closed, or the client was closed
    closedWithError,  // the server closed the stream with "cr" "error"
    idleTimeout,      // no message for 40 s
  };

  // `cause` is used by connectFailed and listenFailed; it must hold no credentials.
  explicit MethodStreamError(Kind kind, std::string cause = {});

  Kind kind() const { return kind_; }
  const std::string& cause() const { return cause_; }
  static std::string textFor(Kind kind, const std::string& cause);

 private:
  Kind kind_;
  std::string cause_;
};

// Where one stream's records, its failure and its end go. Called from the event loop.
class MethodStreamSink {
 public:
  virtual ~MethodStreamSink() = default;
  // A record decoded by the registry.
  virtual void record(const proto::Decoded& record) = 0;
  // The stream failed; end() follows.
  virtual void fail(std::exception_ptr error) = 0;
  virtual void end() = 0;
  // The consumer is gone or the stream has ended: records for it are refused.
  virtual bool isClosed() const = 0;
};

struct MethodStreamOptions {
  // The WebSocket address (see addressFor).
  QUrl url;
  async::Scheduler* scheduler = nullptr;
  std::optional<QSslConfiguration> tls;
  // The client's provider slot, read at each open.
  std::function<std::shared_ptr<AuthKeyProvider>()> provider;
  // The largest incoming message (and frame) accepted; a larger one fails every stream with
  // listenFailed.
  std::int64_t maxMessageBytes = 4 * 1024 * 1024;
};

class MethodStreamConnection {
 public:
  // Limits the whole opening of the socket (TCP, TLS, upgrade: connectFailed) and, once it is
  // open, the wait for the first message (connectTimedOut).
  static constexpr std::chrono::milliseconds kConnectTimeout{5'000};
  static constexpr std::chrono::milliseconds kKeepAliveInterval{20'000};
  static constexpr std::chrono::milliseconds kIdleTimeout{40'000};

  // The base URL with "http" -> "ws", "https" -> "wss" (other schemes kept) and the path
  // replaced by "/v1/websocket"; query and fragment stay.
  static QUrl addressFor(const QUrl& baseUrl);

  explicit MethodStreamConnection(MethodStreamOptions options);
  ~MethodStreamConnection();
  MethodStreamConnection(const MethodStreamConnection&) = delete;
  MethodStreamConnection& operator=(const MethodStreamConnection&) = delete;

  // Opens one stream in the background; `args` is the argument object (sent as its JSON
  // text). The sink gets the records, then at most one failure, then the end. The returned
  // function cancels the stream (a close command "done" once it is open; safe to call any
  // time, more than once, and after the connection is gone).
  std::function<void()> open(std::string endpoint, std::string method, proto::Json args,
                             std::shared_ptr<MethodStreamSink> sink);

  // Closes the socket for good: every stream, also one still opening, fails with
  // socketClosed; later opens fail the same way. The opens that were waiting for the socket
  // or for their open result have finished when it returns.
  void close();

  // For tests and diagnostics.
  bool hasSocket() const;
  // The socket has opened and the attempt waits for the server's first answer.
  bool awaitingFirstAnswer() const;
  std::size_t streamCount() const;
  // Opens still running in the background (connecting, authorizing, waiting for their open
  // result). Tests end once this is 0, so no suspended open outlives them.
  std::size_t pendingOpenCount() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kiv::rpc
