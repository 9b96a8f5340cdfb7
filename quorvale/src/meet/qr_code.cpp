/*
 * Forwards drawing and reading to a function table from a module loaded on first use. When the
 * module does not load, drawing gives a null image and reading an empty batch. Both readers end in
 * the grey one, which hands on only non-null 8-bit grey images.
 */
#include "meet/qr_code.h"

#include "platform/program_module.h"

namespace quorvale {

namespace {

// Always built with the program; test trees may also load it where the build made it.
QString qrModulePath() {
  return programModulePath(QStringLiteral(QV_QR_MODULE_FILE), QStringLiteral(QV_QR_MODULE_BUILT_AT));
}

const QrModule* loadQrModule() {
  using Entry = const QrModule* (*)();
  auto entry = reinterpret_cast<Entry>(loadProgramModule(qrModulePath(), "quorvale_qr_module", "QR code module"));
  return entry ? entry() : nullptr;
}

}  // namespace

bool qrModuleAvailable() { return !qrModulePath().isEmpty(); }

const QrModule* qrModule() {
  // A local static is initialised once, even when several threads ask first together. A failed
  // load is kept as null too, so it is not tried again.
  static const QrModule* const loaded = loadQrModule();
  return loaded;
}

QImage renderQrCode(const QString& text, int logicalSide, qreal devicePixelRatio) {
  const QrModule* module = qrModule();
  return module ? module->render(text, logicalSide, devicePixelRatio) : QImage();
}

std::vector<QrRead> readQrCodesGrey(const QImage& grey) {
  // Another format yields an empty batch here instead of a conversion; readQrCodes() converts.
  if (grey.isNull() || grey.format() != QImage::Format_Grayscale8) return {};
  const QrModule* module = qrModule();
  return module ? module->readGrey(grey) : std::vector<QrRead>();
}

std::vector<QrRead> readQrCodes(const QImage& frame) {
  if (frame.isNull()) return {};
  if (frame.format() == QImage::Format_Grayscale8) return readQrCodesGrey(frame);
  return readQrCodesGrey(frame.convertToFormat(QImage::Format_Grayscale8));
}

}  // namespace quorvale
