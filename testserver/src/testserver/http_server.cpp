/*
 * Accepts loopback connections, cuts complete HTTP requests out of the bytes that arrive, records
 * them and sends scripted replies. Bytes go from the socket into a per-connection buffer, from
 * there through parsing and route lookup, and then through optional waiting for a gate and a delay
 * before anything is written. The buffer map also tells which sockets this side still owns, so
 * delayed work looks a socket up there or checks a guarded pointer first. A busy flag per
 * connection holds back the next request until the current one is answered. WebSocket upgrades are
 * spotted before any byte is consumed and passed to the other server object.
 */
#include "testserver/http_server.h"

#include <algorithm>

#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include "protocol/wire/errors.h"
#include "testserver/tls_cert.h"
#include "testserver/ws_server.h"

namespace kiv::testserver {

namespace {

QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Limits a header block whose closing blank line has not come yet; bodies are not measured against
// it.
constexpr qsizetype kMaxHeaderBytes = 64 * 1024;

}  // namespace

// ---- RecordedRequest

std::optional<QByteArray> RecordedRequest::header(const QByteArray& name) const {
  for (const auto& [k, v] : headers) {
    if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
  }
  return std::nullopt;
}

QString RecordedRequest::endpoint() const {
  // Removes one slash at most and keeps a query string, so "/messenger?x=1" gives "messenger?x=1",
  // which a route for "messenger" does not match.
  QByteArray p = path.startsWith('/') ? path.mid(1) : path;
  return QString::fromUtf8(p);
}

proto::Json RecordedRequest::json() const {
  try {
    return proto::parseJson(
        std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
  } catch (const proto::FormatError&) {
    // Becomes a JSON null, so the is_object() checks in rpcMethod() and bodyKeys() turn a
    // malformed body into an empty result instead of an exception.
    return nullptr;
  }
}

std::string RecordedRequest::rpcMethod() const {
  proto::Json j = json();
  if (j.is_object()) {
    auto it = j.find("method");
    // The type check comes first because get<std::string>() throws on a number or an object.
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

std::vector<std::string> RecordedRequest::bodyKeys() const {
  std::vector<std::string> keys;
  proto::Json j = json();
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) keys.push_back(k);
  }
  return keys;
}

// ---- Gate

void Gate::open() {
  if (open_) return;
  open_ = true;
  // The list is moved out before the callbacks run, so the loop does not walk a member that a
  // callback could reach. The flag is already set by then, so a reply that meets this gate from
  // here on passes straight through.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& fn : waiting) fn();
}

// ---- Reply

Reply Reply::json(const proto::Json& value, int status) {
  Reply r;
  r.status = status;
  r.body = QByteArray::fromStdString(proto::dumpJson(value));
  return r;
}

Reply Reply::raw(int status, QByteArray body, QByteArray contentType) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

Reply Reply::empty(int status) {
  return raw(status, {});
}

Reply Reply::typedError(const std::string& className, const proto::Json& data, int status) {
  proto::Json wrapped = proto::Json::object();
  wrapped["className"] = className;
  wrapped["data"] = data;
  return json(wrapped, status);
}

Reply Reply::redirect(int status, const QByteArray& location) {
  Reply r = raw(status, {});
  r.headers.append({QByteArrayLiteral("Location"), location});
  return r;
}

Reply Reply::faulty(Fault f) {
  Reply r;
  r.fault = f;
  // Gives dropMidBody something to cut in half; the faults that send no headers ignore it.
  r.body = QByteArrayLiteral("{\"partial\":\"body that never arrives whole\"}");
  return r;
}

// ---- HttpTestServer

HttpTestServer::HttpTestServer() : HttpTestServer(Options{}) {}

HttpTestServer::HttpTestServer(Options options)
    : options_(std::move(options)), ws_(std::make_unique<WsTestServer>()) {
  // If either half is missing both are replaced, since a certificate works only with its own
  // private key.
  if (options_.tls && (options_.certificate.isNull() || options_.key.isNull())) {
    auto made = makeThrowawayCertificate();
    options_.certificate = made.certificate;
    options_.key = made.key;
  }
  fallback_ = [](const RecordedRequest&) { return Reply::empty(404); };
}

HttpTestServer::~HttpTestServer() {
  close();
  for (auto& [socket, buffer] : buffers_) {
    // Disconnecting first keeps abort() from running the disconnected handler, which would erase
    // from the map this loop is walking.
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
  }
}

bool HttpTestServer::listen() {
  return QTcpServer::listen(QHostAddress::LocalHost, 0);
}

QString HttpTestServer::baseUrl() const {
  return QStringLiteral("%1://127.0.0.1:%2/")
      .arg(options_.tls ? QStringLiteral("https") : QStringLiteral("http"))
      .arg(port());
}

void HttpTestServer::refuseConnections() {
  // Must be read before close(), because serverPort() is 0 once listening has stopped. baseUrl()
  // and acceptConnections() then rely on the saved value.
  if (isListening()) lastPort_ = serverPort();
  close();
  ws_->dropAllConnections();
  // Aborting runs the disconnect handlers at once, which edit the socket maps: walk a copy.
  std::vector<QPointer<QTcpSocket>> open;
  open.swap(accepted_);
  for (const auto& socket : open) {
    if (socket) socket->abort();
  }
}

bool HttpTestServer::acceptConnections() {
  if (isListening()) return true;
  // QTcpServer sets SO_REUSEADDR on Unix, so the port is free again right after close().
  return QTcpServer::listen(QHostAddress::LocalHost, lastPort_);
}

void HttpTestServer::on(const QString& endpoint, const std::string& method, Reply reply) {
  // Every matching request gets a copy of the reply, but the copies share one gate, so opening it
  // releases them all. Only the standing answer is replaced; queued one-shot replies stay.
  routes_[{endpoint, method}].standing = [reply](const RecordedRequest&) { return reply; };
}

void HttpTestServer::on(const QString& endpoint, const std::string& method, Handler handler) {
  routes_[{endpoint, method}].standing = std::move(handler);
}

void HttpTestServer::once(const QString& endpoint, const std::string& method, Reply reply) {
  routes_[{endpoint, method}].once.push_back(std::move(reply));
}

std::vector<RecordedRequest> HttpTestServer::requestsFor(const QString& endpoint,
                                                         const std::string& method) const {
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.endpoint() == endpoint && r.rpcMethod() == method) out.push_back(r);
  }
  return out;
}

// Builds the socket itself instead of leaving it to QTcpServer, so that TLS and the receive limits
// are in place before the event loop delivers any data.
void HttpTestServer::incomingConnection(qintptr descriptor) {
  QTcpSocket* socket = nullptr;
  if (options_.tls) {
    auto* ssl = new QSslSocket(this);
    if (!ssl->setSocketDescriptor(descriptor)) {
      delete ssl;
      return;
    }
    // The identity has to be set before startServerEncryption(), which uses it in the handshake.
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificate(options_.certificate);
    conf.setPrivateKey(options_.key);
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    ssl->setSslConfiguration(conf);
    if (!options_.stallTlsHandshake) ssl->startServerEncryption();
    socket = ssl;
  } else {
    socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
      delete socket;
      return;
    }
  }
  if (readRate_ > 0) {
    // A small window and buffer, so the client's upload waits for our reading.
    socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
    // One tick's worth of bytes: at 10000 bytes per second and a 20 ms tick that is 200. The floor
    // of 1 matters because Qt reads a buffer size of 0 as unlimited.
    socket->setReadBufferSize(std::max<qint64>(1, readRate_ * kSlowReadTick.count() / 1000));
  } else if (readLimit_ >= 0) {
    narrowWindow(socket);
  }
  ++connections_;
  std::erase_if(accepted_, [](const QPointer<QTcpSocket>& s) { return s.isNull(); });
  accepted_.emplace_back(socket);
  // Creates the empty entry that marks the socket as ours; readFrom() and process() ignore a
  // socket without one.
  buffers_[socket];
  connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
  connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
    buffers_.erase(socket);
    busy_.erase(socket);
    slowReadPending_.erase(socket);
    // Deletion is deferred because the socket is still emitting this signal.
    socket->deleteLater();
  });
}

void HttpTestServer::readFrom(QTcpSocket* socket) {
  // A WebSocket upgrade as a connection's first request goes to the WebSocket side, unread.
  if (auto it = buffers_.find(socket);
      it != buffers_.end() && it->second.isEmpty() && ws_->isAccepting()) {
    static const QByteArray kUpgrade = QByteArrayLiteral("GET /v1/websocket");
    // Peeks 18 bytes, one more than the 17 of the prefix. The extra byte must be a space or "?",
    // so "/v1/websocketx" is treated as ordinary HTTP.
    const QByteArray head = socket->peek(kUpgrade.size() + 1);
    if (head.size() <= kUpgrade.size() && kUpgrade.startsWith(head)) return;  // wait for more
    if (head.startsWith(kUpgrade) && (head.endsWith(' ') || head.endsWith('?'))) {
      // Our handlers must be gone before the handover, or both sides would read and delete the
      // same socket. It stays in accepted_, so refuseConnections() can still drop it.
      socket->disconnect(this);
      buffers_.erase(socket);
      busy_.erase(socket);
      ws_->handleUpgrade(socket);
      return;
    }
  }
  if (readRate_ > 0) {
    scheduleSlowRead(socket);
    return;
  }
  if (auto it = buffers_.find(socket); it != buffers_.end()) {
    qint64 wanted = socket->bytesAvailable();
    // With a limit of 1000, 900 bytes already read and 300 available, only 100 are taken; the rest
    // stays in the socket.
    if (readLimit_ >= 0) wanted = std::min(wanted, std::max<qint64>(0, readLimit_ - bytesRead_));
    const QByteArray bytes = wanted > 0 ? socket->read(wanted) : QByteArray();
    bytesRead_ += bytes.size();
    it->second += bytes;
  }
  // Runs even when nothing new was read, because send() comes back here for a request that is
  // already buffered.
  process(socket);
}

void HttpTestServer::narrowWindow(QTcpSocket* socket) {
  socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
  socket->setReadBufferSize(64 * 1024);
}

void HttpTestServer::stopReadingAfter(qint64 bytes) {
  readLimit_ = bytes;
  if (bytes < 0) return;
  // Connections already open stop taking bytes too (WebSocket ones are not ours any more).
  for (const auto& [socket, buffer] : buffers_) narrowWindow(socket);
}

int HttpTestServer::connectionsMidRequest() const {
  int count = 0;
  for (const auto& [socket, buffer] : buffers_) {
    // Bytes still in the socket count too, since a read limit can leave them there without our
    // buffer ever seeing them.
    if (!buffer.isEmpty() || socket->bytesAvailable() > 0) ++count;
  }
  return count;
}

void HttpTestServer::scheduleSlowRead(QTcpSocket* socket) {
  // One timer per socket at most; a second readyRead within the tick would otherwise double the
  // rate.
  if (!slowReadPending_.insert(socket).second) return;
  QPointer<QTcpSocket> guard(socket);
  QTimer::singleShot(kSlowReadTick, this, [this, guard, socket] {
    // Cleared before anything else so that the reschedule below can insert the socket again. The
    // raw pointer serves only as a key until the guard has shown that the socket exists.
    slowReadPending_.erase(socket);
    if (!guard) return;
    auto it = buffers_.find(socket);
    if (it == buffers_.end()) return;
    const qint64 allowance = std::max<qint64>(1, readRate_ * kSlowReadTick.count() / 1000);
    const QByteArray bytes = socket->read(allowance);
    bytesRead_ += bytes.size();
    it->second += bytes;
    // Leftover bytes need their own timer, as readyRead announces new data only. Without it, the
    // end of an upload could lie unread.
    if (socket->bytesAvailable() > 0) scheduleSlowRead(socket);
    process(socket);
  });
}

// Handles as many complete buffered requests as it can, one at a time. It stops when the
// connection is gone, a request still awaits its answer, or more bytes are needed; the next read
// calls it again. Because the busy flag stops the loop, replies leave in the order of their
// requests.
void HttpTestServer::process(QTcpSocket* socket) {
  // Answering may close the connection and drop its state: look it up again each round.
  while (true) {
    auto it = buffers_.find(socket);
    if (it == buffers_.end() || busy_[socket]) return;
    QByteArray& buf = it->second;
    const qsizetype headerEnd = buf.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
      if (buf.size() > kMaxHeaderBytes) socket->abort();
      return;
    }
    RecordedRequest request;
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() removes.
    const QList<QByteArray> lines = buf.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.verb = requestLine.value(0);
    request.path = requestLine.value(1);
    // Stays 0 without a Content-Length header, so such a request is complete at its blank line.
    qsizetype contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const QByteArray line = lines[i].trimmed();
      const qsizetype colon = line.indexOf(':');
      if (colon <= 0) continue;
      QByteArray name = line.left(colon).trimmed();
      QByteArray value = line.mid(colon + 1).trimmed();
      if (name.compare("content-length", Qt::CaseInsensitive) == 0)
        contentLength = value.toLongLong();
      request.headers.append({name, value});
    }
    // The 4 is the blank-line marker: headers ending at 100 with a 20-byte body need 124 bytes.
    // Anything beyond belongs to the next request and stays in the buffer.
    const qsizetype total = headerEnd + 4 + contentLength;
    if (buf.size() < total) return;
    request.body = buf.mid(headerEnd + 4, contentLength);
    buf.remove(0, total);

    requests_.push_back(request);
    if (onRequest) onRequest(request);
    // Set before respond(), which may send at once and clear the flag again. Setting it afterwards
    // would block the connection for good.
    busy_[socket] = true;
    respond(QPointer<QTcpSocket>(socket), answerFor(request));
  }
}

Reply HttpTestServer::answerFor(const RecordedRequest& request) {
  // A body without a string "method" is looked up under the empty method name, so a route can be
  // registered for that as well.
  auto it = routes_.find({request.endpoint(), request.rpcMethod()});
  if (it != routes_.end()) {
    if (!it->second.once.empty()) {
      Reply r = std::move(it->second.once.front());
      it->second.once.pop_front();
      return r;
    }
    if (it->second.standing) return (*it->second.standing)(request);
  }
  return fallback_(request);
}

// Passes a reply through its waits. Each wait removes its own setting and calls back in here, so
// the gate comes first and the delay is counted from its opening. The socket is held by a guarded
// pointer because the client may leave in the meantime.
void HttpTestServer::respond(QPointer<QTcpSocket> socket, Reply reply) {
  if (reply.gate && !reply.gate->isOpen()) {
    auto gate = reply.gate;
    // The waiting callback is stored in the gate and holds the reply; a reply still holding the
    // gate would keep both alive in a circle.
    reply.gate.reset();
    gate->waiting_.push_back(
        [this, socket, reply]() mutable { respond(socket, std::move(reply)); });
    return;
  }
  if (reply.delay.count() > 0) {
    auto d = reply.delay;
    reply.delay = {};
    QTimer::singleShot(d, this,
                       [this, socket, reply]() mutable { respond(socket, std::move(reply)); });
    return;
  }
  if (!socket || socket->state() != QAbstractSocket::ConnectedState) return;
  send(socket, reply);
}

void HttpTestServer::send(QTcpSocket* socket, const Reply& reply) {
  switch (reply.fault) {
    case Reply::Fault::noHeaders:
      return;  // stays busy: nothing more is read or answered on this connection
    case Reply::Fault::closeBeforeHeaders:
      socket->abort();
      return;
    default:
      break;
  }
  QByteArray head =
      "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
  if (!reply.contentType.isEmpty()) head += "Content-Type: " + reply.contentType + "\r\n";
  if (!reply.noContentLength) {
    head += "Content-Length: " + QByteArray::number(reply.declaredLength.value_or(reply.body.size())) +
            "\r\n";
  }
  // Without a true length the client can find the end of the body only by the connection closing.
  const bool closes = reply.noContentLength || reply.declaredLength.has_value();
  if (closes) head += "Connection: close\r\n";
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  // Checked before the closing cases, so a stalled reply keeps its connection open even with a
  // false or absent length.
  if (reply.stallAfter) {
    socket->write(head + reply.body.left(*reply.stallAfter));
    return;  // stays busy and open: the client waits for the rest
  }
  if (closes) {
    socket->write(head + reply.body);
    socket->disconnectFromHost();
    return;
  }
  if (reply.fault == Reply::Fault::dropMidBody) {
    // For the body made by Reply::faulty() the header announces 43 bytes and 21 are sent.
    socket->write(head + reply.body.left(reply.body.size() / 2));
    socket->flush();
    socket->disconnectFromHost();
    return;
  }
  socket->write(head + reply.body);
  if (auto b = busy_.find(socket); b != busy_.end()) b->second = false;
  // A request that arrived meanwhile on this connection.
  if (auto it = buffers_.find(socket); it != buffers_.end() && !it->second.isEmpty()) {
    QPointer<QTcpSocket> guard(socket);
    // Needed when a gate or delay held the answer, because the process() loop ended long before.
    // Going through the event loop avoids re-entering process() when the answer was sent from
    // inside it.
    QTimer::singleShot(0, this, [this, guard] {
      if (guard) readFrom(guard);
    });
  }
}

}  // namespace kiv::testserver
