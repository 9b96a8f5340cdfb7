#pragma once
// Ed25519 signatures of the installers, made and checked by OpenSSL in a module beside the
// program, loaded on the first signature checked or made: a start does not load libcrypto (a
// large library bound in full at load) for a check that runs once an update is downloaded.
#include <QByteArray>

namespace quorvale {

struct SignatureModule {
  // Whether `signature` (64 bytes) of `message` checks out against the raw 32-byte key.
  bool (*verify)(const QByteArray& message, const QByteArray& signature, const QByteArray& publicKey);
  // The 64-byte signature of `message` by a PEM Ed25519 private key; empty when the key is no
  // such key or signing fails.
  QByteArray (*sign)(const QByteArray& privateKeyPem, const QByteArray& message);
  // Frees the calling thread's OpenSSL state (a pool thread may outlive the program's end).
  void (*endThread)();
};

// The module, loaded on the first ask (from any thread); null when it cannot be loaded (the
// reason is logged once). Without it no signature checks out.
const SignatureModule* signatureModule();

}  // namespace quorvale

// Defined by the module.
extern "C" const quorvale::SignatureModule* quorvale_signature_module();
