#pragma once
// The application server's WebSocket side for tests: method streams on /v1/websocket of the
// HttpTestServer's port, so HTTP calls and streams share one base URL.
//
//   HttpTestServer server;  server.listen();
//   WsTestServer& ws = server.ws();
//   ws.onOpen("messenger", "userEventStream", OpenAnswer::success());   // standing answer
//   ws.onceOpen("messenger", "userEventStream", OpenAnswer::reject("authenticationFailed"));
//   ... client opens the stream ...
//   runUntil([&] { return ws.lastStream("messenger", "userEventStream") != nullptr; });
//   auto s = ws.lastStream("messenger", "userEventStream");
//   s->push(event);                 // msm with a record
//   s->raise(someErrorRecord);      // msse
//   s->close("error");              // cmsc
//   ws.dropConnection();  ws.sendText("garbage");  ws.setSilent(true);
//   ws.received() / ws.receivedOfType("omsc")  -- every frame the clients sent
//
// By default the server answers the client's pings with pongs, answers opens without a
// script with "endpointNotFound", and records every frame.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include "protocol/wire/json.h"

class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace kiv::testserver {

class WsTestServer;

// One frame a client sent.
struct ReceivedFrame {
  int connection = 0;  // index of the WebSocket connection, in accept order
  bool binary = false;
  QByteArray payload;  // the text as UTF-8, or the binary bytes

  std::string text() const { return payload.toStdString(); }
  proto::Json json() const;  // null when the payload is no JSON
  std::string type() const;  // the "type" member, empty when none
  proto::Json data() const;  // the "data" member, null when none
};

class ServerStream;

// How the server answers one open command.
struct OpenAnswer {
  std::string res = "success";
  bool hold = false;  // send no answer; the test calls ServerStream::answer later
  // Run right after a "success" answer was sent (push records, close, ...).
  std::function<void(ServerStream&)> then;

  static OpenAnswer success() { return {}; }
  static OpenAnswer reject(std::string res) { return OpenAnswer{std::move(res), false, {}}; }
  static OpenAnswer held() { return OpenAnswer{"success", true, {}}; }
  OpenAnswer& andThen(std::function<void(ServerStream&)> fn) {
    then = std::move(fn);
    return *this;
  }
};

// A stream a client asked for. Handles stay valid after the connection is gone (sending then
// does nothing).
class ServerStream {
 public:
  enum class State { pending, open, rejected, closedByClient, closedByServer, failed, gone };

  int connection() const { return connection_; }
  const std::string& endpoint() const { return endpoint_; }
  const std::string& method() const { return method_; }
  const std::string& cid() const { return cid_; }
  // "cid:en:m"
  std::string key() const { return cid_ + ":" + endpoint_ + ":" + method_; }
  const std::string& argsText() const { return argsText_; }
  proto::Json args() const;  // the parsed argument object
  const std::optional<std::string>& auth() const { return auth_; }
  State state() const { return state_; }
  bool isOpen() const { return state_ == State::open; }
  // Answered "success" at some point (also when closed since).
  bool wasOpened() const { return wasOpened_; }
  // The "cr" of the client's close command, once it sent one.
  const std::optional<std::string>& clientCloseReason() const { return clientCloseReason_; }

  // Answers the open command (for a held open, or again to test duplicates).
  void answer(const std::string& res = "success");
  // msm with {"className": className, "data": data}.
  void push(const std::string& className, const proto::Json& data);
  template <class R>
  void push(const R& record) {
    push(std::string(R::kClassName), record.toJson());
  }
  // msse with an exception record.
  void raise(const std::string& className, const proto::Json& data);
  template <class E>
  void raise(const E& error) {
    raise(std::string(error.protocolClassName()), error.toJson());
  }
  // cmsc with "cr" "done" or "error".
  void close(const std::string& cr = "done");

 private:
  friend class WsTestServer;
  void send(const proto::Json& message);

  QPointer<WsTestServer> server_;
  int connection_ = 0;
  std::string endpoint_;
  std::string method_;
  std::string cid_;
  std::string argsText_;
  std::optional<std::string> auth_;
  State state_ = State::pending;
  bool wasOpened_ = false;
  std::optional<std::string> clientCloseReason_;
};

class WsTestServer : public QObject {
 public:
  WsTestServer();
  ~WsTestServer() override;

  // Open answers by endpoint and method: one-shot ones first, in order, then the standing one;
  // without either the open is answered "endpointNotFound".
  void onOpen(const std::string& endpoint, const std::string& method, OpenAnswer answer);
  void onOpen(const std::string& endpoint, const std::string& method,
              std::function<OpenAnswer(ServerStream&)> handler);
  void onceOpen(const std::string& endpoint, const std::string& method, OpenAnswer answer);

  // Behaviour of the server side.
  void setAnswerPings(bool on) { answerPings_ = on; }
  // Sends nothing by itself: no pong, no open answer (streams stay pending).
  void setSilent(bool on) { silent_ = on; }
  // Closes every new connection right after the WebSocket handshake.
  void setCloseOnConnect(bool on) { closeOnConnect_ = on; }
  // false: upgrade requests are answered by the HTTP side (404), so connecting fails.
  void setAccepting(bool on) { accepting_ = on; }
  // Takes the upgrade request and never answers it: the client's handshake stalls.
  void setStallUpgrade(bool on) { stallUpgrade_ = on; }
  // Upgrade requests taken and left unanswered so far.
  int stalledUpgradeCount() const { return static_cast<int>(stalled_.size()); }
  bool isAccepting() const { return accepting_; }

  // Raw control of one connection; -1 is the latest.
  void sendText(const QByteArray& text, int connection = -1);
  void sendJson(const proto::Json& message, int connection = -1);
  void sendBinary(const QByteArray& bytes, int connection = -1);
  // A WebSocket close handshake.
  void closeConnection(int connection = -1);
  // Drops the TCP connection without a close handshake.
  void dropConnection(int connection = -1);
  // Drops every connection that is still open.
  void dropAllConnections();

  int connectionCount() const { return static_cast<int>(sockets_.size()); }
  int openConnectionCount() const;
  bool isConnectionOpen(int connection) const;
  // The request path of a connection ("/v1/websocket").
  QString connectionPath(int connection) const;

  const std::vector<ReceivedFrame>& received() const { return received_; }
  std::vector<ReceivedFrame> receivedOfType(std::string_view type) const;
  void clearRecord() { received_.clear(); }
  // Called for every received frame, after it was recorded and handled.
  std::function<void(const ReceivedFrame&)> onFrame;

  // Every stream a client asked for, in order of the open commands.
  const std::vector<std::shared_ptr<ServerStream>>& streams() const { return streams_; }
  std::shared_ptr<ServerStream> lastStream(const std::string& endpoint,
                                           const std::string& method) const;
  std::shared_ptr<ServerStream> findStream(const std::string& key) const;

  // Message builders for raw frames.
  static proto::Json message(const std::string& type, proto::Json data);
  static proto::Json streamData(const std::string& cid, const std::string& endpoint,
                                const std::string& method);
  static proto::Json wrapped(const std::string& className, const proto::Json& data);

  // Takes over a TCP connection whose first bytes are a WebSocket upgrade request.
  void handleUpgrade(QTcpSocket* socket);

 private:
  struct Route {
    std::deque<OpenAnswer> once;
    std::function<OpenAnswer(ServerStream&)> standing;
  };
  void onNewConnection();
  void onText(int connection, const QString& text);
  void onOpenCommand(int connection, const proto::Json& data);
  QWebSocket* socketAt(int connection) const;
  friend class ServerStream;

  std::unique_ptr<QWebSocketServer> server_;
  std::vector<QPointer<QWebSocket>> sockets_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<ReceivedFrame> received_;
  std::vector<std::shared_ptr<ServerStream>> streams_;
  bool answerPings_ = true;
  bool silent_ = false;
  bool closeOnConnect_ = false;
  bool stallUpgrade_ = false;
  std::vector<QPointer<QTcpSocket>> stalled_;
  bool accepting_ = true;
};

}  // namespace kiv::testserver
