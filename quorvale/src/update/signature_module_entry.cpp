// The signature module: OpenSSL's Ed25519. It takes update/installer_signature.h and none of
// the program's code, so any executable can load it.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "update/installer_signature.h"

namespace quorvale {

namespace {

bool verify(const QByteArray& message, const QByteArray& signature, const QByteArray& publicKey) {
  // The lengths are checked first, so a malformed key or signature is refused before OpenSSL sees
  // it.
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.constData()),
      static_cast<size_t>(publicKey.size()));
  if (key == nullptr) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = false;
  // The digest is null because Ed25519 does its own hashing; OpenSSL rejects a named one here.
  if (context != nullptr && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1) {
    // Only 1 means a match. A mismatch gives 0 and other errors may be negative, so a plain truth
    // test would accept some failures.
    ok = EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.constData()),
                          static_cast<size_t>(signature.size()),
                          reinterpret_cast<const unsigned char*>(message.constData()),
                          static_cast<size_t>(message.size())) == 1;
  }
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return ok;
}

QByteArray sign(const QByteArray& privateKeyPem, const QByteArray& message) {
  BIO* input = BIO_new_mem_buf(privateKeyPem.constData(), static_cast<int>(privateKeyPem.size()));
  EVP_PKEY* key = input ? PEM_read_bio_PrivateKey(input, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(input);
  // A PEM can hold another kind of key, such as RSA, so the type is checked before signing.
  // EVP_PKEY_free accepts the null of a failed parse.
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return {};
  }
  QByteArray signature(64, '\0');
  // In: the room in the buffer. Out: the bytes written, which must still be 64 for the result to
  // count.
  std::size_t size = 64;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool ok = context != nullptr && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                                 reinterpret_cast<const unsigned char*>(message.constData()),
                                 static_cast<size_t>(message.size())) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return ok && size == 64 ? signature : QByteArray();
}

void endThread() { OPENSSL_thread_stop(); }

// Static storage keeps the returned pointer valid for as long as the module stays loaded.
const SignatureModule kSignatureModule{verify, sign, endThread};

}  // namespace

}  // namespace quorvale

// C linkage keeps the exported name unmangled, so the loader can find it by its plain string.
extern "C" Q_DECL_EXPORT const quorvale::SignatureModule* quorvale_signature_module() {
  return &quorvale::kSignatureModule;
}
