#include "update/installer_signature.h"

#include "platform/program_module.h"

namespace quorvale {

namespace {

QString signatureModulePath() {
#ifdef QV_SIGNATURE_MODULE_BUILT_AT
  return programModulePath(QStringLiteral(QV_SIGNATURE_MODULE_FILE),
                           QStringLiteral(QV_SIGNATURE_MODULE_BUILT_AT));
#elif defined(QV_SIGNATURE_MODULE_FILE)
  return programModulePath(QStringLiteral(QV_SIGNATURE_MODULE_FILE));
#else
  return {};
#endif
}

const SignatureModule* loadSignatureModule() {
  using Entry = const SignatureModule* (*)();
  auto entry = reinterpret_cast<Entry>(
      loadProgramModule(signatureModulePath(), "quorvale_signature_module", "signature module"));
  return entry ? entry() : nullptr;
}

}  // namespace

const SignatureModule* signatureModule() {
  static const SignatureModule* const loaded = loadSignatureModule();
  return loaded;
}

}  // namespace quorvale
