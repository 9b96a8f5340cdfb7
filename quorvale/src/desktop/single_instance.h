#pragma once
// One running program per user. The first start holds a lock file and listens on a local
// socket in the user's runtime directory; a later start hands its command line and its
// activation token to the first one and ends.
//
//   SingleInstance instance(runtimeDirectory());
//   if (!instance.claim()) { instance.forwardActivation(args, token); return 0; }
//   connect(&instance, &SingleInstance::activated, ...);
#include <memory>

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;
class QLockFile;

namespace quorvale {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // A forwarded message above this size is dropped.
  static constexpr qint64 kMaxMessageBytes = 64 * 1024;

  explicit SingleInstance(QString directory, QString name = QStringLiteral("quorvale"),
                          QObject* parent = nullptr);
  ~SingleInstance() override;

  // The user's runtime directory (created 0700 when missing); empty when there is none.
  static QString runtimeDirectory();

  // True when this process is the first: it holds the lock (taking over a stale one) and
  // listens. False when another instance holds the lock.
  bool claim();
  // Sends "activate" with the arguments and the token; false when nobody took it (the first
  // instance may still be starting).
  bool forwardActivation(const QStringList& arguments, const QString& token, int timeoutMs = 2000);

  QString socketPath() const;

  // The activation token a launcher handed this process, if any.
  static QString activationTokenFromEnvironment();

 Q_SIGNALS:
  void activated(const QStringList& arguments, const QString& token);

 private:
  void onConnection();

  QString directory_;
  QString name_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer* server_ = nullptr;
};

}  // namespace quorvale
