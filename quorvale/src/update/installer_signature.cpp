#include "update/installer_signature.h"

#include "platform/program_module.h"

namespace quorvale {

namespace {

const SignatureModule* loadSignatureModule() {
  // The module is always built with the program; test trees may also load it where the build
  // made it (empty otherwise).
  const QString path = programModulePath(QStringLiteral(QV_SIGNATURE_MODULE_FILE),
                                         QStringLiteral(QV_SIGNATURE_MODULE_BUILT_AT));
  using Entry = const SignatureModule* (*)();
  auto entry = reinterpret_cast<Entry>(loadProgramModule(path, "quorvale_signature_module", "signature module"));
  return entry ? entry() : nullptr;
}

}  // namespace

const SignatureModule* signatureModule() {
  static const SignatureModule* const loaded = loadSignatureModule();
  return loaded;
}

}  // namespace quorvale
