/*
 * Elects one process by a lock file and lets later processes pass their arguments and activation
 * token to it over a local socket. The lock comes before the socket: its holder alone may remove
 * and re-create the socket file, so claim() has to run first and forwardActivation() is for a
 * process whose claim() returned false. A message is a four-byte length followed by a QDataStream
 * payload, written by encodeMessage() and taken apart in onConnection(), so the two must change
 * together.
 */
#include "desktop/single_instance.h"

#include <QDataStream>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

namespace quorvale {

namespace {

constexpr char kActivate[] = "activate";

QByteArray encodeMessage(const QStringList& arguments, const QString& token) {
  QByteArray payload;
  QDataStream out(&payload, QIODevice::WriteOnly);
  // The payload's stream version is pinned at both ends, so two builds using different Qt releases
  // can still read each other.
  out.setVersion(QDataStream::Qt_6_4);
  out << QString::fromLatin1(kActivate) << token << arguments;
  QByteArray framed;
  QDataStream frame(&framed, QIODevice::WriteOnly);
  // The length goes out as four big-endian bytes and the payload is appended raw, since streaming
  // the QByteArray would add a second length. A payload of 50 bytes makes a message of 54.
  frame << static_cast<quint32>(payload.size());
  framed.append(payload);
  return framed;
}

}  // namespace

SingleInstance::SingleInstance(QString directory, QString name, QObject* parent)
    : QObject(parent), directory_(std::move(directory)), name_(std::move(name)) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::runtimeDirectory() {
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

QString SingleInstance::activationTokenFromEnvironment() {
  QString token = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
  if (token.isEmpty()) token = qEnvironmentVariable("DESKTOP_STARTUP_ID");
  return token;
}

QString SingleInstance::socketPath() const {
  return QDir(directory_).filePath(name_ + QStringLiteral(".socket"));
}

bool SingleInstance::claim() {
  QDir().mkpath(directory_);
  // mkpath() leaves the mode of an existing directory alone, so the owner-only mode is set on each
  // claim.
  QFile::setPermissions(directory_, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::ExeOwner);
  lock_ = std::make_unique<QLockFile>(QDir(directory_).filePath(name_ + QStringLiteral(".lock")));
  // Stale only when its process is gone (tryLock takes such a lock over); never by age,
  // since the first instance may run for weeks.
  lock_->setStaleLockTime(0);
  // One attempt without waiting, so a second start can go on to forwarding at once.
  if (!lock_->tryLock(0)) {
    lock_.reset();
    return false;
  }
  // Only the lock holder may clear a socket left behind by a crash.
  QLocalServer::removeServer(socketPath());
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketPath())) {
    qDebug().noquote() << QStringLiteral("[SingleInstance] listen failed: ") + server_->errorString();
    return true;  // still the first instance, only unreachable
  }
  connect(server_, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
  return true;
}

void SingleInstance::onConnection() {
  // One signal can stand for several queued connections, hence the loop until none is left.
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    socket->setParent(this);
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // readyRead may come with only part of a message. The length is peeked, not read, so an
      // early return consumes nothing and the next signal starts over: with a size of 50, reading
      // begins once 54 bytes have arrived.
      if (socket->bytesAvailable() < 4) return;
      QDataStream peek(socket->peek(4));
      quint32 size = 0;
      peek >> size;
      // Tested before waiting for the body, so an oversized message is not collected first: 65536
      // passes, 65537 aborts the connection.
      if (size > kMaxMessageBytes) {
        socket->abort();
        return;
      }
      if (socket->bytesAvailable() < 4 + static_cast<qint64>(size)) return;
      socket->read(4);
      const QByteArray payload = socket->read(size);
      // Closing is the receipt that forwardActivation() waits for, and it comes before decoding,
      // so the sender does not learn whether the payload was valid.
      socket->disconnectFromServer();
      QDataStream in(payload);
      in.setVersion(QDataStream::Qt_6_4);
      QString kind;
      QString token;
      QStringList arguments;
      in >> kind >> token >> arguments;
      if (in.status() != QDataStream::Ok || kind != QLatin1String(kActivate)) return;
      Q_EMIT activated(arguments, token);
    });
  }
}

bool SingleInstance::forwardActivation(const QStringList& arguments, const QString& token,
                                       int timeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(socketPath());
  if (!socket.waitForConnected(timeoutMs)) return false;
  QByteArray message = encodeMessage(arguments, token);
  // The 4 is the length prefix, which makes this limit equal to the receiver's. Arguments that do
  // not fit are left out as a whole, and the token still reaches the first instance.
  if (message.size() > kMaxMessageBytes + 4) message = encodeMessage({}, token);
  socket.write(message);
  if (!socket.waitForBytesWritten(timeoutMs)) return false;
  // The result is ignored because the bytes are already written. Each of the three waits has its
  // own timeout, so the default of 2000 ms can add up to about 6 seconds.
  socket.waitForDisconnected(timeoutMs);
  return true;
}

}  // namespace quorvale
