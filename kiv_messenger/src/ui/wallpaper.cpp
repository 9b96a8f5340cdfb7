#include "ui/wallpaper.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <QPainter>
#include <QPaintEvent>
#include <QPointer>
#include <QRadialGradient>
#include <QtConcurrent/QtConcurrentRun>

#include "async/worker_pool.h"
#include "theme/glass_effects.h"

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

bool WallpaperKey::valid() const {
  return !size.isEmpty() && std::isfinite(size.width()) && std::isfinite(size.height()) && ratio > 0;
}

QImage wallpaperPicture(const WallpaperDesign& design, QSizeF area, double pixelScale) {
  if (design.blobs.empty() || area.isEmpty()) return {};
  const double r = wallpaperBlobRadius(area);
  // The blobs are soft gradients: a quarter-resolution picture smoothly enlarged looks the same
  // and paints sixteen times fewer pixels, which keeps the first frame and a live resize quick.
  const double scale = std::max(pixelScale, 1e-6) / 4;
  const QSize pixels(std::max(1, static_cast<int>(std::ceil(area.width() * scale))),
                     std::max(1, static_cast<int>(std::ceil(area.height() * scale))));
  // The layer: blobs screen into transparency, then the layer lies source-over on the base.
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
  QImage picture(pixels, QImage::Format_RGB32);
  picture.fill(QColor::fromRgba(design.base));
  {
    QPainter sp(&picture);
    sp.drawImage(0, 0, layer);
  }
  return picture;
}

void drawWallpaperPicture(QPainter& painter, const QRectF& area, const WallpaperDesign& design,
                          const QImage* picture, bool smooth) {
  if (!picture || picture->isNull()) {
    painter.fillRect(area, QColor::fromRgba(design.base));
    return;
  }
  // Opaque and covering the whole area: no base beneath it.
  painter.save();
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
  painter.drawImage(area, *picture);
  painter.restore();
}

void paintWallpaper(QPainter& painter, QSizeF area, const WallpaperDesign& design) {
  const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  const double scale = std::max(std::abs(painter.worldTransform().m11()), 1e-6) * ratio;
  const QImage picture = wallpaperPicture(design, area, scale);
  drawWallpaperPicture(painter, QRectF(QPointF(0, 0), area), design, &picture);
}

QImage wallpaperImage(const WallpaperKey& key, const QImage* picture) {
  // Opaque (the base covers it): drawn on a window it is a plain copy, not a blend.
  QImage image(QSize(static_cast<int>(std::ceil(key.size.width() * key.ratio)),
                     static_cast<int>(std::ceil(key.size.height() * key.ratio))),
               QImage::Format_RGB32);
  const WallpaperDesign design = key.design();
  // The enlarged picture may leave the last row or column of a fractional size uncovered.
  image.fill(QColor::fromRgba(design.base));
  QPainter p(&image);
  p.scale(key.ratio, key.ratio);
  drawWallpaperPicture(p, QRectF(QPointF(0, 0), key.size), design, picture);
  // The image keeps device pixels; whoever draws it maps it onto the logical area.
  return image;
}

const QImage* WallpaperCache::ensure(GlassPalette palette, bool flat, QSizeF size, double ratio) {
  const WallpaperKey key{palette, flat, size, ratio};
  if (!key.valid()) return nullptr;
  if (const QImage* kept = imageFor(key)) return kept;
  keep(key, wallpaperImage(key, pictureFor(key)));
  return &image_;
}

const QImage* WallpaperCache::imageFor(const WallpaperKey& key) const {
  return !image_.isNull() && key == key_ ? &image_ : nullptr;
}

const QImage* WallpaperCache::pictureFor(const WallpaperKey& key) {
  if (!key.valid()) return nullptr;
  if (!(pictureKey_ == key)) {
    picture_ = wallpaperPicture(key.design(), key.size, key.ratio);
    pictureKey_ = key;
  }
  return picture_.isNull() ? nullptr : &picture_;
}

bool WallpaperCache::adopt(const WallpaperKey& key, QImage image) {
  if (!key.valid() || image.isNull() || imageFor(key)) return false;
  keep(key, std::move(image));
  return true;
}

void WallpaperCache::keep(const WallpaperKey& key, QImage image) {
  image_ = std::move(image);
  key_ = key;
  blurred_.clear();
  brightest_.clear();
  ++generation_;
}

const QImage* WallpaperCache::blurred(double sigma) {
  if (image_.isNull()) return nullptr;
  const int key = static_cast<int>(std::lround(std::max(sigma, 0.0) * 10));
  auto it = blurred_.find(key);
  if (it == blurred_.end()) {
    it = blurred_.emplace(key, gaussianBlurred(image_, std::max(sigma, 0.0) * key_.ratio)).first;
  }
  return &it->second;
}

void WallpaperCache::clear() {
  image_ = QImage();
  picture_ = QImage();
  pictureKey_ = WallpaperKey{};
  blurred_.clear();
  brightest_.clear();
}

void WallpaperCache::findBrightest() {
  const QImage image = image_.depth() == 32 ? image_ : image_.convertToFormat(QImage::Format_RGB32);
  // Linear light per channel value, as relativeLuminance has it, without a power per pixel.
  static const std::array<float, 256> linear = [] {
    std::array<float, 256> table{};
    for (int v = 0; v < 256; ++v) table[v] = float(relativeLuminance(0xFF000000u | Argb(v) << 16) / 0.2126);
    return table;
  }();
  brightColumns_ = (image.width() + kBrightCell - 1) / kBrightCell;
  const int rows = (image.height() + kBrightCell - 1) / kBrightCell;
  brightest_.assign(std::size_t(brightColumns_) * std::size_t(rows), Bright{image.pixel(0, 0), -1.0f});
  // Every second pixel each way: the wallpaper is soft.
  for (int y = 0; y < image.height(); y += 2) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    Bright* cells = &brightest_[std::size_t(y / kBrightCell) * std::size_t(brightColumns_)];
    for (int x = 0; x < image.width(); x += 2) {
      const QRgb px = line[x];
      const float l = 0.2126f * linear[qRed(px)] + 0.7152f * linear[qGreen(px)] + 0.0722f * linear[qBlue(px)];
      Bright& cell = cells[x / kBrightCell];
      if (l > cell.luminance) cell = {px, l};
    }
  }
}

std::optional<QRgb> WallpaperCache::brightestIn(const QRect& inImage) {
  const QRect box = inImage.intersected(image_.rect());
  if (image_.isNull() || box.isEmpty()) return std::nullopt;
  if (brightest_.empty()) findBrightest();
  const Bright* best = nullptr;
  for (int row = box.top() / kBrightCell; row <= box.bottom() / kBrightCell; ++row) {
    const Bright* cells = &brightest_[std::size_t(row) * std::size_t(brightColumns_)];
    for (int column = box.left() / kBrightCell; column <= box.right() / kBrightCell; ++column) {
      if (!best || cells[column].luminance > best->luminance) best = &cells[column];
    }
  }
  return best->colour;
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
  // Reduced before it is converted: a converted copy of the whole image would be written, its
  // memory touched for the first time, only to be reduced. The same pixels either way.
  QImage work = down > 1 ? image.scaled(std::max(1, image.width() / down), std::max(1, image.height() / down),
                                        Qt::IgnoreAspectRatio, Qt::FastTransformation)
                         : image;
  work = work.convertToFormat(QImage::Format_ARGB32_Premultiplied);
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
  // Qt takes an opaque widget above for one that needs nothing of what lies under it: the
  // covers are told themselves (a new image tells them through imageChanged).
  for (QWidget* cover : covers_) {
    if (cover) cover->update();
  }
}

void GlassBackground::setFlat(bool flat) {
  if (flat == flat_) return;
  flat_ = flat;
  update();
  for (QWidget* cover : covers_) {
    if (cover) cover->update();
  }
}



const QImage* GlassBackground::ensureImage() {
  const int before = cache_.generation();
  const QImage* image = cache_.ensure(palette_, flat_, QSizeF(size()), devicePixelRatioF());
  if (cache_.generation() != before) Q_EMIT imageChanged();
  return image;
}

WallpaperKey GlassBackground::key() const {
  return {palette_, flat_, QSizeF(size()), devicePixelRatioF()};
}

void GlassBackground::makeAside(const WallpaperKey& key, const QImage* picture) {
  auto* watcher = new QFutureWatcher<QImage>(this);
  aside_ = watcher;
  asideKey_ = key;
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
    if (aside_ == watcher) takeAside();
  });
  // The picture is shared with the worker, never written again: a new one is another image.
  watcher->setFuture(
      QtConcurrent::run(async::workerPool(), [key, picture = picture ? *picture : QImage()] {
        return wallpaperImage(key, picture.isNull() ? nullptr : &picture);
      }));
}

void GlassBackground::takeAside() {
  QFutureWatcher<QImage>* watcher = aside_;
  if (!watcher || !asideKey_) return;
  QImage image = watcher->result();
  const WallpaperKey made = *asideKey_;
  aside_ = nullptr;
  asideKey_.reset();
  watcher->deleteLater();
  // Only while the view still paints what it was made for; else the next frame asks for the
  // image of what it paints now.
  if (!(made == key())) {
    update();
    return;
  }
  if (cache_.adopt(made, std::move(image))) {
    // The frame shown so far repeated the picture's pixels: the smooth image takes its place.
    update();
    Q_EMIT imageChanged();
  }
}

void GlassBackground::addCover(QWidget* cover) {
  std::erase_if(covers_, [](const QPointer<QWidget>& c) { return c.isNull(); });
  if (std::find(covers_.begin(), covers_.end(), cover) != covers_.end()) return;
  covers_.emplace_back(cover);
  connect(this, &GlassBackground::imageChanged, cover, [cover] { cover->update(); });
}

void GlassBackground::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  const WallpaperKey now = key();
  if (const QImage* image = cache_.imageFor(now)) {
    QRegion region = event->region();
    if (PaintingUnderCovers::depth_ == 0) {
      for (const QWidget* cover : covers_) {
        if (!cover || !cover->isVisible() || cover->window() != window()) continue;
        // The part of the cover its ancestors show.
        QRect shown = cover->rect();
        const QWidget* w = cover;
        for (; w && w != parentWidget(); w = w->parentWidget()) {
          shown.translate(w->pos());
          if (w->parentWidget()) shown &= w->parentWidget()->rect();
        }
        if (w) region -= shown.translated(-pos());
      }
    }
    const double ratio = image->devicePixelRatio();
    for (const QRect& r : region) {
      p.drawImage(r, *image, QRectF(QPointF(r.topLeft()) * ratio, QSizeF(r.size()) * ratio));
    }
    return;
  }
  if (!now.valid()) {
    paintWallpaper(p, now.size, now.design());
    return;
  }
  // A new size, palette or flat flag: the picture is enlarged straight onto the window while a
  // worker makes the window-sized smooth image, which replaces it when ready. The enlargement
  // repeats the picture's pixels: smoothing it would share the frame out to the painter's
  // worker threads and wait for them, busy as they are at start-up. The blobs are soft, so the
  // repeated pixels differ from the smooth ones by a shade. In a new window (the first frame,
  // a larger size) this is the first write to each page of the window's memory: those page
  // faults, which any first frame pays, cost far more than the enlargement itself (two to four
  // copies of the window), and a stand-in image would add its own.
  const QImage* picture = cache_.pictureFor(now);
  drawWallpaperPicture(p, QRectF(rect()), now.design(), picture, false);
  // One at a time: a window dragged through many sizes makes images for a few of them, not
  // one per frame it passed.
  if (!aside_) makeAside(now, picture);
}

std::optional<QColor> GlassBackground::wallpaperUnder(const QWidget* widget, const QRect& box) {
  GlassBackground* wallpaper = behind(widget);
  if (!wallpaper) return std::nullopt;
  return wallpaperUnder(wallpaper,
                        QRect(wallpaper->mapFrom(widget->window(), widget->mapTo(widget->window(), box.topLeft())), box.size()));
}

std::optional<QColor> GlassBackground::wallpaperUnder(GlassBackground* wallpaper, const QRect& at) {
  if (!wallpaper || wallpaper->flat_) return std::nullopt;
  const QImage* image = wallpaper->cache_.current();
  if (!image) return std::nullopt;
  const double ratio = image->devicePixelRatio();
  const QRect inImage = QRect(QPointF(at.topLeft() * ratio).toPoint(), QSizeF(at.size() * ratio).toSize())
                            .intersected(image->rect());
  if (const auto brightest = wallpaper->cache_.brightestIn(inImage)) return QColor(*brightest);
  return std::nullopt;
}

GlassBackground* GlassBackground::behind(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (auto* bg = w->findChild<GlassBackground*>(QString(), Qt::FindDirectChildrenOnly)) return bg;
  }
  return nullptr;
}

}  // namespace kiv::messenger
