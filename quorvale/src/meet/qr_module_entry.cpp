// The QR module: libqrencode draws codes, zxing-cpp reads them. It takes meet/qr_code.h and none
// of the program's code, so any executable can load it.
#include <algorithm>
#include <memory>

#include <QPainter>
#include <ZXing/ReadBarcode.h>
#include <qrencode.h>

#include "meet/qr_code.h"

namespace quorvale {

namespace {

constexpr int kQuietModules = 4;

struct QrCodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

QImage render(const QString& text, int logicalSide, qreal devicePixelRatio) {
  const QByteArray bytes = text.toUtf8();
  // The length is passed explicitly, and version 0 lets the library pick the smallest version that
  // holds the bytes. Empty or too long input gives null, hence a null image.
  std::unique_ptr<QRcode, QrCodeFree> code(QRcode_encodeData(
      static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_L));
  if (!code) return {};
  const int modules = code->width + 2 * kQuietModules;
  const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
  const int deviceSide = static_cast<int>(logicalSide * ratio);
  // Whole device pixels per module keep every edge sharp; the code shrinks to fit.
  const int cell = std::max(1, deviceSide / modules);
  // Example: a 21-module code with its quiet zone is 29 modules. At side 240 and ratio 2 there are
  // 480 device pixels, so a cell is 16 and the side 464, shown as 232 logical pixels.
  const int side = cell * modules;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  {
    QPainter p(&image);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    for (int y = 0; y < code->width; ++y) {
      for (int x = 0; x < code->width; ++x) {
        // Bit 0 of each byte is the dark flag; the higher bits describe the module's role and must
        // be masked off.
        if (code->data[y * code->width + x] & 1) {
          p.drawRect((x + kQuietModules) * cell, (y + kQuietModules) * cell, cell, cell);
        }
      }
    }
  }
  // Set after painting: on an image that already had the ratio, the painter would scale the cell
  // coordinates by it.
  image.setDevicePixelRatio(ratio);
  return image;
}

std::vector<QrRead> readGrey(const QImage& grey) {
  std::vector<QrRead> out;
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  // The view borrows the pixels, so `grey` must outlive it. QImage pads rows to four bytes, so a
  // width of 30 has a stride of 32.
  const ZXing::ImageView view(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                              static_cast<int>(grey.bytesPerLine()));
  for (const auto& result : ZXing::ReadBarcodes(view, hints)) {
    if (!result.isValid()) continue;
    QrRead read;
    const std::string utf8 = result.text();
    if (!utf8.empty()) read.text = QString::fromStdString(utf8);
    out.push_back(std::move(read));
  }
  return out;
}

const QrModule kQrModule{render, readGrey};

}  // namespace

}  // namespace quorvale

extern "C" Q_DECL_EXPORT const quorvale::QrModule* quorvale_qr_module() { return &quorvale::kQrModule; }
