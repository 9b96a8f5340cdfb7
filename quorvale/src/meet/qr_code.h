#pragma once
// QR codes of the program's invites: drawing one for the screen and reading the codes a camera
// frame holds.
//
//   QImage code = renderQrCode(payload, 240, devicePixelRatioF());   // black on white
//   for (const QrRead& r : readQrCodes(frame)) ...                    // one frame: one batch
#include <optional>
#include <vector>

#include <QImage>
#include <QString>

namespace quorvale {

// The code at level L in 8-bit mode, the version chosen by the length, with a four-module
// quiet zone; every module is the same whole number of device pixels and the whole code fits
// `logicalSide` logical pixels. The image carries `devicePixelRatio`. Null when the text does
// not fit any version.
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

}  // namespace quorvale
