#pragma once
// The wallpaper behind every screen: a base colour with up to four soft colour blobs per
// palette. The blobs are costly radial gradients, so the wallpaper is rasterised once per
// palette, flat flag, size and pixel ratio and drawn as one image afterwards. The window's
// wallpaper makes that image on a worker: until it is in, frames enlarge the small picture of
// the blobs it is made from, which gives the same pixels.
#include <map>
#include <optional>
#include <vector>

#include <QFutureWatcher>
#include <QImage>
#include <QPointer>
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

// What a rasterised wallpaper is made for.
struct WallpaperKey {
  GlassPalette palette = GlassPalette::sunset;
  bool flat = false;
  QSizeF size;  // logical
  double ratio = 0;

  // A non-empty finite size and a positive ratio: only those are rasterised.
  bool valid() const;
  WallpaperDesign design() const { return flat ? wallpaperDesign(palette).withoutBlobs() : wallpaperDesign(palette); }
  bool operator==(const WallpaperKey&) const = default;
};

// The costly part of a wallpaper: its blobs laid on the base at a quarter of the device
// resolution (`pixelScale` device pixels per logical pixel, divided by four). Enlarged smoothly
// over the area it is the wallpaper. Null for a design without blobs (the base alone).
QImage wallpaperPicture(const WallpaperDesign& design, QSizeF area, double pixelScale);
// Draws the wallpaper into `area` of the painter from the design's picture (null: the base).
// Not `smooth`: the picture's pixels are repeated, a plain copy on this thread, where the
// smooth enlargement is shared out to the painter's worker threads and waited for.
void drawWallpaperPicture(QPainter& painter, const QRectF& area, const WallpaperDesign& design,
                          const QImage* picture, bool smooth = true);
// The rasterised wallpaper for a valid key from its picture: ceil(W x ratio) x ceil(H x ratio)
// opaque pixels. Touches no shared state, so a worker may make it.
QImage wallpaperImage(const WallpaperKey& key, const QImage* picture);

// The rasterised wallpaper and what it was made for.
class WallpaperCache {
 public:
  // The image for the palette, flat flag, logical size and ratio: the stored one when all four
  // match, else a new one of ceil(W x ratio) x ceil(H x ratio) pixels. Null for an empty or
  // non-finite size (the caller paints live).
  const QImage* ensure(GlassPalette palette, bool flat, QSizeF size, double ratio);
  const QImage* current() const { return image_.isNull() ? nullptr : &image_; }
  // The kept image when it was made for exactly this key; makes nothing.
  const QImage* imageFor(const WallpaperKey& key) const;
  // The key's picture (wallpaperPicture), made now when missing and kept for the next image;
  // null for a key without blobs or an invalid one.
  const QImage* pictureFor(const WallpaperKey& key);
  // Keeps an image made elsewhere (wallpaperImage on a worker) unless one for this key is kept
  // already; true when kept.
  bool adopt(const WallpaperKey& key, QImage image);
  // Counts the images made so far.
  int generation() const { return generation_; }

  // The current image blurred by a Gaussian of `sigma` logical pixels, made once per sigma
  // and image; null without an image.
  const QImage* blurred(double sigma);

  // The brightest colour of the current image within `inImage` (its pixels), read from the
  // brightest pixel of each cell of kBrightCell pixels, found once per image: rows ask for it on
  // every paint. The cells the box touches count whole, so a box sees up to a cell around it.
  // None without an image or outside it.
  static constexpr int kBrightCell = 8;
  std::optional<QRgb> brightestIn(const QRect& inImage);

  void clear();

 private:
  void keep(const WallpaperKey& key, QImage image);
  void findBrightest();

  QImage image_;
  WallpaperKey key_;
  QImage picture_;
  WallpaperKey pictureKey_;
  int generation_ = 0;
  std::map<int, QImage> blurred_;  // by sigma x 10
  // Per cell of the image, row by row: its brightest pixel and that pixel's luminance.
  struct Bright {
    QRgb colour;
    float luminance;
  };
  std::vector<Bright> brightest_;
  int brightColumns_ = 0;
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
  // The palette, flat flag, size and pixel ratio the view paints now.
  WallpaperKey key() const;

  // The nearest wallpaper view among the widget's ancestors (or their siblings' stacks), or
  // null: glass panels draw their region of it.
  static GlassBackground* behind(const QWidget* widget);
  // The brightest colour of the wallpaper under `box` of the widget (its own coordinates), where
  // a wallpaper lies behind it and is painted already: the backdrop its glass lies on, where light
  // ink reads least (only the dark palettes have bright parts).
  static std::optional<QColor> wallpaperUnder(const QWidget* widget, const QRect& box);
  // As wallpaperUnder, with the wallpaper found already and `box` in its coordinates.
  static std::optional<QColor> wallpaperUnder(GlassBackground* wallpaper, const QRect& box);

  // A widget above the wallpaper that paints every pixel of itself with what lies under it
  // already in (a list panel's kept picture): the wallpaper leaves the part it covers to it,
  // as Qt does for opaque children but not for a sibling's opaque descendants.
  void addCover(QWidget* cover);
  // While alive, the wallpaper paints under its covers too: for a cover making its picture.
  class PaintingUnderCovers {
   public:
    PaintingUnderCovers() { ++depth_; }
    ~PaintingUnderCovers() { --depth_; }
    PaintingUnderCovers(const PaintingUnderCovers&) = delete;
    PaintingUnderCovers& operator=(const PaintingUnderCovers&) = delete;

   private:
    friend class GlassBackground;
    static inline int depth_ = 0;
  };

 Q_SIGNALS:
  void imageChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Makes the image for `key` from its picture (null: without blobs) on a worker.
  void makeAside(const WallpaperKey& key, const QImage* picture);
  void takeAside();

  GlassPalette palette_;
  bool flat_;
  WallpaperCache cache_;
  // The image a worker makes for `asideKey_`, one at a time; kept only if the view still
  // paints that key when it comes in.
  QPointer<QFutureWatcher<QImage>> aside_;
  std::optional<WallpaperKey> asideKey_;
  std::vector<QPointer<QWidget>> covers_;
};

}  // namespace kiv::messenger
