#pragma once
// Throwaway TLS identities for tests: a fresh self-signed P-256 certificate for 127.0.0.1 and
// localhost, valid for one day, made in process.
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

namespace kiv::testserver {

struct ThrowawayCertificate {
  QSslCertificate certificate;
  QSslKey key;
};

// Throws std::runtime_error when the crypto library fails.
ThrowawayCertificate makeThrowawayCertificate(
    const QString& commonName = QStringLiteral("127.0.0.1"));

}  // namespace kiv::testserver
