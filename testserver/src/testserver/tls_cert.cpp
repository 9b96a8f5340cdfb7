/*
 * Makes a fresh key pair and a self-signed certificate with OpenSSL and hands both to Qt. The key
 * comes first, then the certificate's fields and extensions, then the signature over them; PEM
 * text in memory carries the results across to the Qt types. A failed check throws, and the owning
 * pointers release the OpenSSL objects made so far.
 */
#include "testserver/tls_cert.h"

#include <functional>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kiv::testserver {

namespace {

// The free function is a template argument, so the deleter holds no state and the pointer needs no
// runtime function pointer.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("throwaway certificate: ") + what);
}

// The certificate stands as both issuer and subject in the context because it signs itself.
// X509_add_ext stores a copy, so the extension made here must still be freed.
void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The memory belongs to the BIO; QByteArray copies it before the BIO is freed on return.
QByteArray pem(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio && write(bio.get()) == 1, "PEM export");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return QByteArray(data, static_cast<qsizetype>(len));
}

}  // namespace

ThrowawayCertificate makeThrowawayCertificate(const QString& commonName) {
  PKey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");

  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit, as in 0xff to 0x7f, keeps the serial within eight bytes as a positive
  // ASN.1 integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting a minute in the past tolerates a peer whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());

  X509_NAME* name = X509_get_subject_name(cert.get());
  const QByteArray cn = commonName.toUtf8();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.constData()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // X509_sign returns the signature's length, hence the test for more than zero. It must come
  // after the fields and extensions are set, as the signature covers them.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

  ThrowawayCertificate out;
  out.certificate =
      QSslCertificate(pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }), QSsl::Pem);
  // The null cipher writes the key unencrypted, so Qt needs no passphrase to read it.
  out.key = QSslKey(pem([&](BIO* b) {
                      return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr,
                                                      nullptr);
                    }),
                    QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
  // Qt reports unreadable PEM by a null object rather than an exception, so it is turned into one
  // here.
  check(!out.certificate.isNull() && !out.key.isNull(), "Qt import");
  return out;
}

}  // namespace kiv::testserver
