/*
 * Plays the server's part of the WebSocket stream protocol on sockets handed over by the HTTP
 * side, and records the frames they receive. An open command becomes a ServerStream, answered from
 * the routes set with onOpen and onceOpen; after that the stream can push records or be ended from
 * either side. A connection is known by its position in sockets_, and a stream finds its socket
 * through that number. Routes have to be in place before the open command arrives, because it is
 * answered on arrival unless held or silenced.
 */
#include "testserver/ws_server.h"

#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include "protocol/wire/errors.h"

namespace kiv::testserver {

using proto::Json;

namespace {

// Malformed text becomes null instead of an exception, so a bad frame can be recorded and
// inspected like a good one.
Json parseOrNull(const QByteArray& bytes) {
  try {
    return proto::parseJson(
        std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  } catch (const proto::FormatError&) {
    return nullptr;
  }
}

// A non-object, a missing member and a member of another type all give an empty string, so callers
// need no checks of their own.
std::string stringMember(const Json& obj, const char* name) {
  if (!obj.is_object()) return {};
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// ---- ReceivedFrame

Json ReceivedFrame::json() const {
  return binary ? Json(nullptr) : parseOrNull(payload);
}

std::string ReceivedFrame::type() const {
  return stringMember(json(), "type");
}

// A missing member and an explicit null look the same to the caller.
Json ReceivedFrame::data() const {
  Json j = json();
  if (!j.is_object()) return nullptr;
  auto it = j.find("data");
  return it == j.end() ? Json(nullptr) : *it;
}

// ---- ServerStream

Json ServerStream::args() const {
  return parseOrNull(QByteArray::fromStdString(argsText_));
}

// A message for a connection that has no socket any more is dropped silently; callers still make
// their state changes.
void ServerStream::send(const Json& message) {
  if (!server_) return;
  QWebSocket* socket = server_->socketAt(connection_);
  if (socket) socket->sendTextMessage(QString::fromStdString(proto::dumpJson(message)));
}

// Only a pending stream changes state, so a late answer to a held open cannot revive one that the
// client closed or whose connection went. The message is sent and wasOpened_ is set on success
// even then.
void ServerStream::answer(const std::string& res) {
  Json data = WsTestServer::streamData(cid_, endpoint_, method_);
  data["res"] = res;
  send(WsTestServer::message("omsr", std::move(data)));
  if (state_ == State::pending) state_ = res == "success" ? State::open : State::rejected;
  if (res == "success") wasOpened_ = true;
}

// Does not look at the state, so a test can also push before the answer or after the end.
void ServerStream::push(const std::string& className, const Json& record) {
  Json data = WsTestServer::streamData(cid_, endpoint_, method_);
  data["o"] = WsTestServer::wrapped(className, record);
  send(WsTestServer::message("msm", std::move(data)));
}

// Ends the stream with a wrapped error object, where close() gives just a reason string.
void ServerStream::raise(const std::string& className, const Json& error) {
  Json data = WsTestServer::streamData(cid_, endpoint_, method_);
  data["ex"] = WsTestServer::wrapped(className, error);
  send(WsTestServer::message("msse", std::move(data)));
  state_ = State::failed;
}

void ServerStream::close(const std::string& cr) {
  Json data = WsTestServer::streamData(cid_, endpoint_, method_);
  data["cr"] = cr;
  send(WsTestServer::message("cmsc", std::move(data)));
  state_ = State::closedByServer;
}

// ---- WsTestServer

WsTestServer::WsTestServer()
    : server_(std::make_unique<QWebSocketServer>(QStringLiteral("testserver"),
                                                 QWebSocketServer::NonSecureMode)) {
  connect(server_.get(), &QWebSocketServer::newConnection, this, [this] { onNewConnection(); });
}

// Disconnecting first keeps the signal from abort() out of the handlers here, which would walk
// streams_ during destruction.
WsTestServer::~WsTestServer() {
  for (auto& s : sockets_) {
    if (s) {
      s->disconnect(this);
      s->abort();
      delete s.data();
    }
  }
}

void WsTestServer::handleUpgrade(QTcpSocket* socket) {
  if (stallUpgrade_) {
    // Read and dropped: the socket stays open (owned by the HTTP side) and silent.
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
    // readyRead announces new data only, so bytes that had already arrived are drained here.
    socket->readAll();
    stalled_.emplace_back(socket);
    return;
  }
  // A TLS socket hands over its decrypted stream, so wss works the same way.
  server_->handleConnection(socket);
}

// Loops until nothing is pending, so connections that queued up together are all taken.
void WsTestServer::onNewConnection() {
  while (QWebSocket* socket = server_->nextPendingConnection()) {
    socket->setParent(this);
    // The position before the insert is the connection's number: 0 for the first, 1 for the
    // second. The handlers capture it, so entries in sockets_ must not be removed or reordered.
    const int index = static_cast<int>(sockets_.size());
    sockets_.emplace_back(socket);
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, index](const QString& text) { onText(index, text); });
    connect(socket, &QWebSocket::binaryMessageReceived, this,
            [this, index](const QByteArray& bytes) {
              received_.push_back(ReceivedFrame{index, true, bytes});
              if (onFrame) onFrame(received_.back());
            });
    // Streams that were rejected or had already ended keep that state, so how they ended stays
    // visible after the connection is gone.
    connect(socket, &QWebSocket::disconnected, this, [this, index] {
      for (auto& s : streams_) {
        if (s->connection_ == index &&
            (s->state_ == ServerStream::State::pending || s->state_ == ServerStream::State::open))
          s->state_ = ServerStream::State::gone;
      }
    });
    // Comes after the handlers are connected, so the connection is numbered and its end is
    // noticed.
    if (closeOnConnect_) socket->close();
  }
}

// The frame is recorded before it is handled, and onFrame runs last, when any automatic reply has
// been sent and the stream state is updated. The local copy stays valid if received_ grows
// meanwhile.
void WsTestServer::onText(int connection, const QString& text) {
  ReceivedFrame frame{connection, false, text.toUtf8()};
  received_.push_back(frame);
  const Json json = frame.json();
  const std::string type = stringMember(json, "type");
  const Json data = json.is_object() && json.contains("data") ? json["data"] : Json(nullptr);
  if (type == "ping") {
    if (answerPings_ && !silent_) sendJson(message("pong", nullptr), connection);
  } else if (type == "omsc" && data.is_object()) {
    onOpenCommand(connection, data);
  } else if (type == "cmsc" && data.is_object()) {
    // Must be built the same way as ServerStream::key(), or the close finds no stream.
    const std::string key =
        stringMember(data, "cid") + ":" + stringMember(data, "en") + ":" + stringMember(data, "m");
    if (auto s = findStream(key)) {
      // The reason is kept even if the stream has already ended; only the state change depends on
      // it still being open or pending.
      s->clientCloseReason_ = stringMember(data, "cr");
      if (s->state_ == ServerStream::State::open || s->state_ == ServerStream::State::pending)
        s->state_ = ServerStream::State::closedByClient;
    }
  }
  if (onFrame) onFrame(frame);
}

// The stream is registered before its route is consulted, so a handler can already find it through
// lastStream. Rejected streams stay in the list as well.
void WsTestServer::onOpenCommand(int connection, const Json& data) {
  auto stream = std::make_shared<ServerStream>();
  stream->server_ = this;
  stream->connection_ = connection;
  stream->endpoint_ = stringMember(data, "en");
  stream->method_ = stringMember(data, "m");
  stream->cid_ = stringMember(data, "cid");
  stream->argsText_ = stringMember(data, "args");
  if (auto it = data.find("auth"); it != data.end() && it->is_string())
    stream->auth_ = it->get<std::string>();
  streams_.push_back(stream);

  OpenAnswer answer = OpenAnswer::reject("endpointNotFound");
  auto route = routes_.find({stream->endpoint_, stream->method_});
  if (route != routes_.end()) {
    // Queued answers go first, one per open, then the standing handler. With one queued rejection
    // and a standing success, the first open is rejected and the second succeeds; with no standing
    // handler the second gets endpointNotFound.
    if (!route->second.once.empty()) {
      answer = std::move(route->second.once.front());
      route->second.once.pop_front();
    } else if (route->second.standing) {
      answer = route->second.standing(*stream);
    }
  }
  // The stream stays pending and can be answered later by hand. A queued answer is used up even
  // when the server is silent.
  if (silent_ || answer.hold) return;
  stream->answer(answer.res);
  // Runs after the answer, so whatever it pushes follows the success message and finds the stream
  // open.
  if (answer.res == "success" && answer.then) answer.then(*stream);
}

// Replaces an earlier standing handler for the same endpoint and method but leaves queued answers
// alone.
void WsTestServer::onOpen(const std::string& endpoint, const std::string& method,
                          OpenAnswer answer) {
  routes_[{endpoint, method}].standing = [answer](ServerStream&) { return answer; };
}

void WsTestServer::onOpen(const std::string& endpoint, const std::string& method,
                          std::function<OpenAnswer(ServerStream&)> handler) {
  routes_[{endpoint, method}].standing = std::move(handler);
}

void WsTestServer::onceOpen(const std::string& endpoint, const std::string& method,
                            OpenAnswer answer) {
  routes_[{endpoint, method}].once.push_back(std::move(answer));
}

// A negative number means the newest connection: with three sockets, -1 becomes 2. With none it
// stays -1 and the result is null, as for a number past the end.
QWebSocket* WsTestServer::socketAt(int connection) const {
  if (connection < 0) connection = static_cast<int>(sockets_.size()) - 1;
  if (connection < 0 || connection >= static_cast<int>(sockets_.size())) return nullptr;
  return sockets_[static_cast<std::size_t>(connection)].data();
}

void WsTestServer::sendText(const QByteArray& text, int connection) {
  if (QWebSocket* s = socketAt(connection)) s->sendTextMessage(QString::fromUtf8(text));
}

void WsTestServer::sendJson(const Json& msg, int connection) {
  sendText(QByteArray::fromStdString(proto::dumpJson(msg)), connection);
}

void WsTestServer::sendBinary(const QByteArray& bytes, int connection) {
  if (QWebSocket* s = socketAt(connection)) s->sendBinaryMessage(bytes);
}

// Ends with the WebSocket closing handshake, unlike dropConnection.
void WsTestServer::closeConnection(int connection) {
  if (QWebSocket* s = socketAt(connection)) s->close();
}

// Cuts the connection without a closing handshake, as a network failure would.
void WsTestServer::dropConnection(int connection) {
  if (QWebSocket* s = socketAt(connection)) s->abort();
}

// The entries stay in sockets_, so later connections get new numbers.
void WsTestServer::dropAllConnections() {
  for (int i = 0; i < connectionCount(); ++i) {
    if (QWebSocket* s = socketAt(i)) s->abort();
  }
}

int WsTestServer::openConnectionCount() const {
  int n = 0;
  for (int i = 0; i < connectionCount(); ++i) n += isConnectionOpen(i) ? 1 : 0;
  return n;
}

bool WsTestServer::isConnectionOpen(int connection) const {
  QWebSocket* s = socketAt(connection);
  return s && s->state() == QAbstractSocket::ConnectedState;
}

QString WsTestServer::connectionPath(int connection) const {
  QWebSocket* s = socketAt(connection);
  return s ? s->requestUrl().path() : QString();
}

// Parses each recorded payload again and returns copies. Binary and malformed frames have an empty
// type.
std::vector<ReceivedFrame> WsTestServer::receivedOfType(std::string_view type) const {
  std::vector<ReceivedFrame> out;
  for (const auto& f : received_) {
    if (f.type() == type) out.push_back(f);
  }
  return out;
}

// Searches from the newest, so after a reconnect the latest stream is found; it may already be
// rejected or ended.
std::shared_ptr<ServerStream> WsTestServer::lastStream(const std::string& endpoint,
                                                       const std::string& method) const {
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
    if ((*it)->endpoint_ == endpoint && (*it)->method_ == method) return *it;
  }
  return nullptr;
}

// If a key was used more than once, the newest stream wins.
std::shared_ptr<ServerStream> WsTestServer::findStream(const std::string& key) const {
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
    if ((*it)->key() == key) return *it;
  }
  return nullptr;
}

// Null data leaves the member out altogether, so a pong is just {"type":"pong"}.
Json WsTestServer::message(const std::string& type, Json data) {
  Json j = Json::object();
  j["type"] = type;
  if (!data.is_null()) j["data"] = std::move(data);
  return j;
}

Json WsTestServer::streamData(const std::string& cid, const std::string& endpoint,
                              const std::string& method) {
  Json d = Json::object();
  d["en"] = endpoint;
  d["m"] = method;
  d["cid"] = cid;
  return d;
}

Json WsTestServer::wrapped(const std::string& className, const Json& data) {
  Json w = Json::object();
  w["className"] = className;
  w["data"] = data;
  return w;
}

}  // namespace kiv::testserver
