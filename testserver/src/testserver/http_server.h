#pragma once
// The application server's HTTP side for tests and demos: a loopback HTTP/1.1 server on a free
// port that answers RPC calls from a script, injects faults, and records every request.
//
//   HttpTestServer server;                                   // or {.tls = true}
//   server.listen();
//   server.on("messenger", "getRoom", Reply::json(room.toJson()));
//   server.once("messenger", "getRoom", Reply::status(401));  // first call only
//   RpcClient client({.baseUrl = server.baseUrl()});
//   ... server.requests()[0].header("authorization"), .bodyKeys(), .rpcMethod()
//
// Requests are routed by the path (the endpoint) and the body's "method". One-shot answers
// (once) go first, in order; then the standing answer (on); then the fallback (404, empty).
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>

#include "protocol/wire/json.h"

class QTcpSocket;

namespace kiv::testserver {

class WsTestServer;

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct RecordedRequest {
  QByteArray verb;     // "POST"
  QByteArray path;     // "/messenger"
  HeaderList headers;  // as received, in order
  QByteArray body;     // raw bytes

  // Case-insensitive header lookup.
  std::optional<QByteArray> header(const QByteArray& name) const;
  QString endpoint() const;                   // the path without its leading "/"
  std::string rpcMethod() const;              // the body's "method", empty when none
  proto::Json json() const;                   // the parsed body (null when it is no JSON)
  std::vector<std::string> bodyKeys() const;  // top-level keys in order
};

// Answers only once opened: holds the replies that use it.
class Gate {
 public:
  void open();
  bool isOpen() const { return open_; }

 private:
  friend class HttpTestServer;
  bool open_ = false;
  std::vector<std::function<void()>> waiting_;
};

struct Reply {
  enum class Fault {
    none,
    noHeaders,           // read the request, never answer (the connection stays open)
    closeBeforeHeaders,  // read the request, then close the connection
    dropMidBody,         // send the headers and half the body, then close
  };

  int status = 200;
  QByteArray body;
  QByteArray contentType = QByteArrayLiteral("application/json; charset=utf-8");
  HeaderList headers;  // extra headers
  Fault fault = Fault::none;
  std::chrono::milliseconds delay{0};  // real time before answering
  std::shared_ptr<Gate> gate;          // answer only once the gate is open
  // Download faults: send the headers and this many body bytes, then nothing more (the
  // connection stays open); a Content-Length other than the body's (the body is sent, then the
  // connection closes); no Content-Length at all (the body ends with the connection).
  std::optional<qint64> stallAfter;
  std::optional<qint64> declaredLength;
  bool noContentLength = false;

  static Reply json(const proto::Json& value, int status = 200);
  static Reply raw(int status, QByteArray body,
                   QByteArray contentType = QByteArrayLiteral("text/plain"));
  static Reply empty(int status);
  // A typed failure: {"className": name, "data": data}.
  static Reply typedError(const std::string& className, const proto::Json& data, int status = 500);
  static Reply redirect(int status, const QByteArray& location);
  static Reply faulty(Fault f);

  Reply& after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
  Reply& heldBy(std::shared_ptr<Gate> g) {
    gate = std::move(g);
    return *this;
  }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class HttpTestServer : public QTcpServer {
 public:
  struct Options {
    bool tls = false;
    // TLS identity; a throwaway one is made when empty.
    QSslCertificate certificate = QSslCertificate(QByteArray());
    QSslKey key = QSslKey();
    // Accept TCP connections but never start the TLS handshake.
    bool stallTlsHandshake = false;
  };

  HttpTestServer();
  explicit HttpTestServer(Options options);
  ~HttpTestServer() override;

  // Listens on 127.0.0.1 at a free port.
  bool listen();
  // The listening port; while connections are refused, the one to listen on again.
  quint16 port() const { return isListening() ? serverPort() : lastPort_; }
  // "http://127.0.0.1:<port>/" (https in TLS mode); unchanged while connections are refused.
  QString baseUrl() const;

  // "The server is unreachable": stops listening and drops every open connection, HTTP
  // keep-alive and WebSocket ones alike, so clients see connection errors. Replies still
  // waiting (delayed, gated) go nowhere.
  void refuseConnections();
  // Listens again on the same port. False when the port could not be taken back.
  bool acceptConnections();
  bool isAcceptingConnections() const { return isListening(); }
  const QSslCertificate& certificate() const { return options_.certificate; }

  void on(const QString& endpoint, const std::string& method, Reply reply);
  void on(const QString& endpoint, const std::string& method, Handler handler);
  void once(const QString& endpoint, const std::string& method, Reply reply);
  void setFallback(Handler handler) { fallback_ = std::move(handler); }

  const std::vector<RecordedRequest>& requests() const { return requests_; }
  std::vector<RecordedRequest> requestsFor(const QString& endpoint,
                                           const std::string& method) const;
  void clearRecord() { requests_.clear(); }
  // TCP connections accepted so far.
  int connectionCount() const { return connections_; }

  // A slow reader: request bytes are taken at most this fast (bytes per second; 0, the
  // default, as fast as they come) through a small receive window, so a client's upload waits
  // for the server. Applies to connections accepted afterwards.
  void setReadRate(qint64 bytesPerSecond) { readRate_ = bytesPerSecond; }
  // Request bytes read so far, all connections together.
  qint64 bytesRead() const { return bytesRead_; }
  // A reader that stops: request bytes past this total (all connections together) are left
  // unread behind a small receive window, so a client's upload waits for good. Negative: no
  // such limit (the default).
  void stopReadingAfter(qint64 bytes);
  // Open connections in the middle of a request: some of its bytes have come, not all.
  int connectionsMidRequest() const;

  // The WebSocket side on the same port (ws/wss://127.0.0.1:<port>/v1/websocket).
  WsTestServer& ws() { return *ws_; }

  // Called for every complete request, before it is answered.
  std::function<void(const RecordedRequest&)> onRequest;

 protected:
  void incomingConnection(qintptr descriptor) override;

 private:
  struct Route {
    std::deque<Reply> once;
    std::optional<Handler> standing;
  };
  void readFrom(QTcpSocket* socket);
  void scheduleSlowRead(QTcpSocket* socket);
  void narrowWindow(QTcpSocket* socket);
  void process(QTcpSocket* socket);
  Reply answerFor(const RecordedRequest& request);
  void respond(QPointer<QTcpSocket> socket, Reply reply);
  void send(QTcpSocket* socket, const Reply& reply);

  Options options_;
  std::map<std::pair<QString, std::string>, Route> routes_;
  Handler fallback_;
  std::vector<RecordedRequest> requests_;
  std::map<QTcpSocket*, QByteArray> buffers_;
  std::map<QTcpSocket*, bool> busy_;  // a request of the connection awaits its answer
  // Every accepted socket still alive, also those handed to the WebSocket side.
  std::vector<QPointer<QTcpSocket>> accepted_;
  int connections_ = 0;
  quint16 lastPort_ = 0;
  static constexpr std::chrono::milliseconds kSlowReadTick{20};
  qint64 readRate_ = 0;
  qint64 bytesRead_ = 0;
  qint64 readLimit_ = -1;
  std::set<QTcpSocket*> slowReadPending_;
  std::unique_ptr<WsTestServer> ws_;
};

}  // namespace kiv::testserver
