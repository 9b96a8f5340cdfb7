// Signs a release's installer for the self-updater: writes "<installer>.sig", the statement of
// the build number, the file's length and SHA-512, signed with the release key.
//
//   quorvale-sign-installer KEY.pem INSTALLER BUILD
//
// KEY.pem is an Ed25519 private key (`openssl genpkey -algorithm ed25519 -out KEY.pem`); the
// build's QV_UPDATE_PUBLIC_KEY is the base64 of its 32 raw public bytes
// (`openssl pkey -in KEY.pem -pubout -outform DER | tail -c 32 | base64`).
#include <cstdio>
#include <exception>

#include <QCoreApplication>
#include <QFile>
#include <QString>

#include "update/update_installer.h"

int main(int argc, char** argv) {
  // The signature module is looked for beside the program.
  QCoreApplication app(argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s KEY.pem INSTALLER BUILD\n", argv[0]);
    return 2;
  }
  QFile keyFile(QString::fromLocal8Bit(argv[1]));
  const QString installer = QString::fromLocal8Bit(argv[2]);
  bool ok = false;
  const qlonglong build = QByteArray(argv[3]).toLongLong(&ok);
  if (!ok || build <= 0) {
    std::fprintf(stderr, "the build must be a positive number\n");
    return 2;
  }
  if (!keyFile.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "cannot read the key\n");
    return 1;
  }
  const auto statement = quorvale::describeInstaller(installer, build);
  if (!statement) {
    std::fprintf(stderr, "cannot read the installer\n");
    return 1;
  }
  try {
    const QByteArray signature = quorvale::signInstaller(keyFile.readAll(), *statement);
    QFile out(installer + QStringLiteral(".sig"));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(signature) != signature.size()) {
      std::fprintf(stderr, "cannot write the signature\n");
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("signed build %lld, %lld bytes\n", build, static_cast<long long>(statement->size));
  return 0;
}
