#pragma once
// The wallpaper behind every screen: a base colour with up to four soft colour blobs per
// palette. The blobs are costly radial gradients, so the wallpaper is rasterised once per
// palette, flat flag, size and pixel ratio and drawn as one image afterwards.
#include <map>
#include <vector>

#include <QImage>
#include <QSizeF>
#include <QWidget>

#include "theme/colors.h"
#include "theme/quorvale_theme.h"

class QPainter;

namespace kiv::messenger {

struct WallpaperBlob {
  double x = 0;  // fractions of the painted area
  double y = 0;
  Argb color = 0;
};

struct WallpaperDesign {
  Argb base = 0;
  Argb accent = 0;  // not painted; part of the repaint comparison only
  std::vector<WallpaperBlob> blobs;

  WallpaperDesign withoutBlobs() const { return {base, accent, {}}; }
};

WallpaperDesign wallpaperDesign(GlassPalette palette);
// The larger of 0.4 x the longer side and 220.
double wallpaperBlobRadius(QSizeF area);
// Paints the wallpaper into (0, 0, area): base, then the blobs screened into a transparent
// layer that is laid source-over on the base.
void paintWallpaper(QPainter& painter, QSizeF area, const WallpaperDesign& design);

// The rasterised wallpaper and what it was made for.
class WallpaperCache {
 public:
  // The image for the palette, flat flag, logical size and ratio: the stored one when all four
  // match, else a new one of ceil(W x ratio) x ceil(H x ratio) pixels. Null for an empty or
  // non-finite size (the caller paints live).
  const QImage* ensure(GlassPalette palette, bool flat, QSizeF size, double ratio);
  const QImage* current() const { return image_.isNull() ? nullptr : &image_; }
  // Counts the images made so far.
  int generation() const { return generation_; }

  // The current image blurred by a Gaussian of `sigma` logical pixels, made once per sigma
  // and image; null without an image.
  const QImage* blurred(double sigma);

  void clear();

 private:
  QImage image_;
  GlassPalette palette_ = GlassPalette::sunset;
  bool flat_ = false;
  QSizeF size_;
  double ratio_ = 0;
  int generation_ = 0;
  std::map<int, QImage> blurred_;  // by sigma x 10
};

// A Gaussian blur of the image (sigma in device pixels), three box passes each way. A wide
// blur (sigma 8 and more) comes back reduced (a quarter or an eighth of the size): draw it
// scaled to the source.
QImage gaussianBlurred(const QImage& image, double sigmaPx);

// The wallpaper view: fills itself with the palette's wallpaper.
class GlassBackground : public QWidget {
  Q_OBJECT
 public:
  explicit GlassBackground(GlassPalette palette, bool flat = false, QWidget* parent = nullptr);

  GlassPalette palette() const { return palette_; }
  bool flat() const { return flat_; }
  void setPalette(GlassPalette palette);
  void setFlat(bool flat);

  WallpaperCache& cache() { return cache_; }
  // The image for the current size, made now when missing.
  const QImage* ensureImage();

  // The nearest wallpaper view among the widget's ancestors (or their siblings' stacks), or
  // null: glass panels draw their region of it.
  static GlassBackground* behind(const QWidget* widget);

 Q_SIGNALS:
  void imageChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  GlassPalette palette_;
  bool flat_;
  WallpaperCache cache_;
};

}  // namespace kiv::messenger
