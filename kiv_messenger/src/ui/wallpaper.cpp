#include "ui/wallpaper.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QPaintEvent>
#include <QRadialGradient>

namespace kiv::messenger {

WallpaperDesign wallpaperDesign(GlassPalette palette) {
  switch (palette) {
    case GlassPalette::sunset:
      return {0xFF2A1428, 0xFFE89A55,
              {{0.15, 0.12, 0xFF5A2C57}, {0.85, 0.2, 0xFFD45A78}, {0.2, 0.85, 0xFFE89A55},
               {0.88, 0.92, 0xFFF0CFA0}}};
    case GlassPalette::oceanic:
      return {0xFF0F1F38, 0xFF5BB8A8,
              {{0.12, 0.15, 0xFF1E3A5F}, {0.85, 0.18, 0xFF4A7FB8}, {0.15, 0.88, 0xFF5BB8A8},
               {0.9, 0.9, 0xFFA8E0D0}}};
    case GlassPalette::aurora:
      return {0xFF13092E, 0xFFA65BD8,
              {{0.12, 0.1, 0xFF2D1B5A}, {0.85, 0.15, 0xFFA65BD8}, {0.15, 0.88, 0xFF5BD8A6},
               {0.9, 0.85, 0xFFD8E05B}}};
    case GlassPalette::ember:
      return {0xFF1F0808, 0xFFE0682E,
              {{0.1, 0.1, 0xFF3D0E0E}, {0.9, 0.15, 0xFFA82F3E}, {0.15, 0.88, 0xFFE0682E},
               {0.88, 0.9, 0xFFF5C26B}}};
    case GlassPalette::midnight: return {0xFF0A0A0C, 0xFFD6DAE0, {}};
    case GlassPalette::paper: return {0xFFF2F2F4, 0xFF2E3138, {}};
  }
  return {};
}

double wallpaperBlobRadius(QSizeF area) {
  return std::max(0.4 * std::max(area.width(), area.height()), 220.0);
}

void paintWallpaper(QPainter& painter, QSizeF area, const WallpaperDesign& design) {
  const QRectF rect(QPointF(0, 0), area);
  painter.fillRect(rect, QColor::fromRgba(design.base));
  if (design.blobs.empty()) return;
  const double r = wallpaperBlobRadius(area);
  // The layer: blobs screen into transparency, then the layer lies source-over on the base.
  const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  const QTransform world = painter.worldTransform();
  // The blobs are soft gradients: a quarter-resolution picture smoothly enlarged looks the same
  // and paints sixteen times fewer pixels, which keeps the first frame and a live resize quick.
  const double scale = std::max(std::abs(world.m11()), 1e-6) * ratio / 4;
  const QSize pixels(std::max(1, static_cast<int>(std::ceil(area.width() * scale))),
                     std::max(1, static_cast<int>(std::ceil(area.height() * scale))));
  QImage layer(pixels, QImage::Format_ARGB32_Premultiplied);
  layer.fill(Qt::transparent);
  {
    QPainter lp(&layer);
    lp.setRenderHint(QPainter::Antialiasing);
    lp.scale(scale, scale);
    lp.setCompositionMode(QPainter::CompositionMode_Screen);
    lp.setPen(Qt::NoPen);
    for (const WallpaperBlob& blob : design.blobs) {
      const QPointF centre(blob.x * area.width(), blob.y * area.height());
      QRadialGradient g(centre, r);
      const QColor c = QColor::fromRgba(blob.color);
      QColor clear = c;
      clear.setAlpha(0);
      g.setColorAt(0.0, c);
      g.setColorAt(0.7, clear);
      g.setColorAt(1.0, clear);
      lp.setBrush(g);
      lp.drawEllipse(centre, r, r);
    }
  }
  // Laid on the base while small: the enlarged picture is opaque and draws as a plain copy.
  QImage small(pixels, QImage::Format_RGB32);
  small.fill(QColor::fromRgba(design.base));
  {
    QPainter sp(&small);
    sp.drawImage(0, 0, layer);
  }
  painter.save();
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(rect, small);
  painter.restore();
}

const QImage* WallpaperCache::ensure(GlassPalette palette, bool flat, QSizeF size, double ratio) {
  if (size.isEmpty() || !std::isfinite(size.width()) || !std::isfinite(size.height()) ||
      !(ratio > 0)) {
    return nullptr;
  }
  if (!image_.isNull() && palette == palette_ && flat == flat_ && size == size_ && ratio == ratio_) {
    return &image_;
  }
  const WallpaperDesign design = flat ? wallpaperDesign(palette).withoutBlobs() : wallpaperDesign(palette);
  // Opaque (the base covers it): drawn on a window it is a plain copy, not a blend.
  QImage image(QSize(static_cast<int>(std::ceil(size.width() * ratio)),
                     static_cast<int>(std::ceil(size.height() * ratio))),
               QImage::Format_RGB32);
  {
    QPainter p(&image);
    p.scale(ratio, ratio);
    paintWallpaper(p, size, design);
  }
  // The image keeps device pixels; whoever draws it maps it onto the logical area.
  image_ = std::move(image);
  palette_ = palette;
  flat_ = flat;
  size_ = size;
  ratio_ = ratio;
  blurred_.clear();
  ++generation_;
  return &image_;
}

const QImage* WallpaperCache::blurred(double sigma) {
  if (image_.isNull()) return nullptr;
  const int key = static_cast<int>(std::lround(std::max(sigma, 0.0) * 10));
  auto it = blurred_.find(key);
  if (it == blurred_.end()) {
    it = blurred_.emplace(key, gaussianBlurred(image_, std::max(sigma, 0.0) * ratio_)).first;
  }
  return &it->second;
}

void WallpaperCache::clear() {
  image_ = QImage();
  blurred_.clear();
}

namespace {

// One horizontal box pass of radius r over each row of a premultiplied ARGB image, with the
// edges clamped.
void boxPassRows(const QImage& src, QImage& dst, int r) {
  const int w = src.width(), h = src.height();
  const int n = 2 * r + 1;
  for (int y = 0; y < h; ++y) {
    const auto* in = reinterpret_cast<const QRgb*>(src.constScanLine(y));
    auto* out = reinterpret_cast<QRgb*>(dst.scanLine(y));
    long sum[4] = {0, 0, 0, 0};
    auto add = [&](QRgb p, int sign) {
      sum[0] += sign * qAlpha(p);
      sum[1] += sign * qRed(p);
      sum[2] += sign * qGreen(p);
      sum[3] += sign * qBlue(p);
    };
    for (int i = -r; i <= r; ++i) add(in[std::clamp(i, 0, w - 1)], 1);
    for (int x = 0; x < w; ++x) {
      out[x] = qRgba(static_cast<int>(sum[1] / n), static_cast<int>(sum[2] / n),
                     static_cast<int>(sum[3] / n), static_cast<int>(sum[0] / n));
      add(in[std::clamp(x - r, 0, w - 1)], -1);
      add(in[std::clamp(x + r + 1, 0, w - 1)], 1);
    }
  }
}

QImage transposed(const QImage& img) {
  return img.transformed(QTransform(0, 1, 1, 0, 0, 0));
}

}  // namespace

QImage gaussianBlurred(const QImage& image, double sigmaPx) {
  if (image.isNull() || sigmaPx <= 0.5) return image;
  // Three box passes approximate a Gaussian: each box of width sqrt(12 s^2 / 3 + 1).
  const int r = std::max(1, static_cast<int>(std::lround((std::sqrt(4.0 * sigmaPx * sigmaPx + 1.0) - 1.0) / 2.0)));
  // Blurring a reduced copy is indistinguishable at these radii and far cheaper.
  const int down = sigmaPx >= 32 ? 8 : sigmaPx >= 8 ? 4 : 1;
  QImage work = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (down > 1) {
    work = work.scaled(std::max(1, image.width() / down), std::max(1, image.height() / down),
                       Qt::IgnoreAspectRatio, Qt::FastTransformation);
  }
  const int rr = std::max(1, r / down);
  QImage tmp(work.size(), work.format());
  for (int pass = 0; pass < 3; ++pass) {
    boxPassRows(work, tmp, rr);
    std::swap(work, tmp);
  }
  work = transposed(work);
  tmp = QImage(work.size(), work.format());
  for (int pass = 0; pass < 3; ++pass) {
    boxPassRows(work, tmp, rr);
    std::swap(work, tmp);
  }
  // Left at the reduced size: drawn scaled, the blur hides the enlargement.
  return transposed(work);
}

GlassBackground::GlassBackground(GlassPalette palette, bool flat, QWidget* parent)
    : QWidget(parent), palette_(palette), flat_(flat) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setObjectName(QStringLiteral("glassBackground"));
}

void GlassBackground::setPalette(GlassPalette palette) {
  if (palette == palette_) return;
  palette_ = palette;
  update();
}

void GlassBackground::setFlat(bool flat) {
  if (flat == flat_) return;
  flat_ = flat;
  update();
}

const QImage* GlassBackground::ensureImage() {
  const int before = cache_.generation();
  const QImage* image = cache_.ensure(palette_, flat_, QSizeF(size()), devicePixelRatioF());
  if (cache_.generation() != before) Q_EMIT imageChanged();
  return image;
}

void GlassBackground::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (const QImage* image = ensureImage()) {
    p.drawImage(QRectF(rect()), *image);
  } else {
    paintWallpaper(p, QSizeF(size()), flat_ ? wallpaperDesign(palette_).withoutBlobs() : wallpaperDesign(palette_));
  }
}

GlassBackground* GlassBackground::behind(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (auto* bg = w->findChild<GlassBackground*>(QString(), Qt::FindDirectChildrenOnly)) return bg;
  }
  return nullptr;
}

}  // namespace kiv::messenger
