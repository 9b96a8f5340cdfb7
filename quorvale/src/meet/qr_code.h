#pragma once
// QR codes of the program's invites: drawing one for the screen and reading the codes a camera
// frame holds.
//
//   QImage code = renderQrCode(payload, 240, devicePixelRatioF());   // black on white
//   for (const QrRead& r : readQrCodes(frame)) ...                    // one frame: one batch
//
// The encoder and the reader live in a module beside the program (quorvale-qr), loaded on the
// first code drawn or frame read: a start shows no code, and their libraries need not load
// before the first frame. Where the module is missing, no code is drawn and no frame reads.
#include <optional>
#include <vector>

#include <QImage>
#include <QString>

namespace quorvale {

// The code at level L in 8-bit mode, the version chosen by the length, with a four-module
// quiet zone; every module is the same whole number of device pixels and the whole code fits
// `logicalSide` logical pixels. The image carries `devicePixelRatio`. Null when the text does
// not fit any version, or the module is missing.
QImage renderQrCode(const QString& text, int logicalSide, qreal devicePixelRatio = 1.0);

// One code found in a frame: its text when it decoded as UTF-8 text, none otherwise.
struct QrRead {
  std::optional<QString> text;
};

// Every QR code in the frame, in the reader's order. Any image format; converted to grey
// first.
std::vector<QrRead> readQrCodes(const QImage& frame);

// The same, from an 8-bit grey image already in hand.
std::vector<QrRead> readQrCodesGrey(const QImage& grey);

// What the module hands the program. Only types defined whole in headers cross it.
struct QrModule {
  QImage (*render)(const QString& text, int logicalSide, qreal devicePixelRatio);
  std::vector<QrRead> (*readGrey)(const QImage& grey);
};

// Whether the module lies beside the program (or in the build tree); loads nothing.
bool qrModuleAvailable();
// The module, loaded on the first ask (from any thread); null when it cannot be loaded (the
// reason is logged once).
const QrModule* qrModule();

}  // namespace quorvale

// Defined by the module.
extern "C" const quorvale::QrModule* quorvale_qr_module();
