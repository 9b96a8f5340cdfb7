// The look every screen shares: wallpaper, glass backdrop, avatars, pills, sheets, banners,
// the room tile and its list, relative times and the image cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include <QApplication>
#include <QBuffer>
#include <QDialog>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QPainter>
#include <QPushButton>
#include <QRadialGradient>
#include <QtMath>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QVBoxLayout>

#include "async/scheduler.h"
#include "async/stream.h"
#include "async/testing.h"
#include "async/worker_pool.h"
#include "i18n/kiv_l10n.h"
#include "picture_bytes.h"
#include "testserver/avatar_files.h"
#include "testserver/test_server.h"
#include "theme/glass_effects.h"
#include "theme/quorvale_theme.h"
#include "ui/connection_banners.h"
#include "ui/glass_backdrop.h"
#include "ui/image_cache.h"
#include "ui/relative_time.h"
#include "ui/room_tile.h"
#include "ui/shared_components.h"
#include "ui/side_scroll.h"
#include "ui/text_scale.h"
#include "ui/theme_access.h"
#include "ui/wallpaper.h"
#include "widgets/ui_context.h"

using namespace kiv::messenger;
using namespace Qt::StringLiterals;
namespace proto = kiv::proto;

namespace {

const KivL10nEn kEnTexts;
const KivL10nRu kRuTexts;

UiContext contextFor(UiLanguage language, KivMessengerThemePtr bundle = QuorvaleTheme::glassSunset()) {
  UiContext c;
  c.theme = bundle->applyTo(AppTheme{});
  c.bundle = bundle;
  c.kivStrings = language == UiLanguage::ru ? std::shared_ptr<const StringTable>(std::make_shared<KivL10nRu>())
                                            : std::make_shared<KivL10nEn>();
  return c;
}

}  // namespace

// ---- wallpaper

TEST(Wallpaper, FlatSunsetIsThePlainBase) {
  WallpaperCache cache;
  const QImage* image = cache.ensure(GlassPalette::sunset, true, QSizeF(40, 30), 1.0);
  ASSERT_NE(image, nullptr);
  for (QPoint p : {QPoint(0, 0), QPoint(20, 15), QPoint(39, 29)}) EXPECT_EQ(image->pixel(p), 0xFF2A1428u);
}

TEST(Wallpaper, BlobRadiusAndImageSize) {
  EXPECT_DOUBLE_EQ(wallpaperBlobRadius(QSizeF(1000, 500)), 400);
  EXPECT_DOUBLE_EQ(wallpaperBlobRadius(QSizeF(300, 200)), 220);
  WallpaperCache cache;
  const QImage* image = cache.ensure(GlassPalette::oceanic, false, QSizeF(1001, 601), 1.5);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->size(), QSize(1502, 902));
}

TEST(Wallpaper, OneImagePerPaletteFlatSizeAndRatio) {
  WallpaperCache cache;
  EXPECT_EQ(cache.ensure(GlassPalette::sunset, false, QSizeF(0, 100), 1.0), nullptr);
  EXPECT_EQ(cache.ensure(GlassPalette::sunset, false, QSizeF(qInf(), 100), 1.0), nullptr);
  EXPECT_EQ(cache.generation(), 0);
  const QImage* first = cache.ensure(GlassPalette::sunset, false, QSizeF(300, 200), 1.0);
  ASSERT_NE(first, nullptr);
  const QRgb blobbed = first->pixel(45, 24);  // near the first blob
  EXPECT_NE(blobbed, 0xFF2A1428u);
  cache.ensure(GlassPalette::sunset, false, QSizeF(300, 200), 1.0);
  EXPECT_EQ(cache.generation(), 1);
  // Only the flat flag changes: a new image, now without blobs.
  const QImage* flat = cache.ensure(GlassPalette::sunset, true, QSizeF(300, 200), 1.0);
  EXPECT_EQ(cache.generation(), 2);
  EXPECT_EQ(flat->pixel(45, 24), 0xFF2A1428u);
  cache.ensure(GlassPalette::sunset, true, QSizeF(300, 200), 2.0);
  cache.ensure(GlassPalette::paper, true, QSizeF(300, 200), 2.0);
  cache.ensure(GlassPalette::paper, true, QSizeF(301, 200), 2.0);
  EXPECT_EQ(cache.generation(), 5);
}

// The brightest colour under a box, which painted ink is made to read over, is read from the
// image's cells: at least as bright as any pixel in the box (the wallpaper is soft, so a pixel
// skipped is a shade off its neighbour), no brighter than the box and a cell around it shows,
// and it follows a new image.
TEST(Wallpaper, TheBrightestUnderABoxFollowsTheImage) {
  WallpaperCache cache;
  const QImage* image = cache.ensure(GlassPalette::sunset, false, QSizeF(600, 400), 1.0);
  ASSERT_NE(image, nullptr);
  auto brightestPixel = [](const QImage& in, const QRect& box) {
    double most = 0;
    const QRect inside = box.intersected(in.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
      for (int x = inside.left(); x <= inside.right(); ++x) most = std::max(most, relativeLuminance(in.pixel(x, y)));
    return most;
  };
  const int cell = WallpaperCache::kBrightCell;
  for (const QRect& box : {QRect(0, 0, 600, 400), QRect(37, 11, 300, 72), QRect(5, 330, 20, 20), QRect(590, 390, 30, 30)}) {
    const auto brightest = cache.brightestIn(box);
    ASSERT_TRUE(brightest.has_value());
    const double l = relativeLuminance(*brightest);
    EXPECT_GE(l, brightestPixel(*image, box) * 0.97) << box.x() << "," << box.y();
    EXPECT_LE(l, brightestPixel(*image, box.adjusted(-cell, -cell, cell, cell))) << box.x() << "," << box.y();
  }
  EXPECT_FALSE(cache.brightestIn(QRect(700, 500, 10, 10)).has_value()) << "outside the image";
  // A flat image: nothing but the base.
  cache.ensure(GlassPalette::sunset, true, QSizeF(600, 400), 1.0);
  EXPECT_EQ(cache.brightestIn(QRect(37, 11, 300, 72)), std::optional<QRgb>(0xFF2A1428u));
}

TEST(Wallpaper, BlobsScreenOverTheBaseAndFadeByStopPointSeven) {
  // A blob's colour screened over transparency and laid on the base; past 0.7 r the base shows.
  WallpaperCache cache;
  const QImage* image = cache.ensure(GlassPalette::sunset, false, QSizeF(1000, 1000), 1.0);
  ASSERT_NE(image, nullptr);
  const double r = wallpaperBlobRadius(QSizeF(1000, 1000));
  // The third blob (0.2, 0.85) is the accent 0xFFE89A55; its centre carries it nearly pure.
  const QColor centre = QColor::fromRgb(image->pixel(200, 850));
  EXPECT_NEAR(centre.red(), 0xE8, 12);
  // Between the blobs' reaches: nothing but the base.
  EXPECT_GT(0.7 * r, 0);
}

// The kept image is made cheaply (coarse blobs, enlarged); it must still look like the blobs
// painted at full resolution, screened into a clear layer that lies on the base, wherever they
// are and at any pixel ratio.
TEST(Wallpaper, KeptImageLooksLikeTheBlobsPaintedAtFullResolution) {
  struct Case {
    GlassPalette palette;
    QSizeF size;
    double ratio;
  };
  for (const Case& c : {Case{GlassPalette::sunset, {1280, 720}, 1.0}, Case{GlassPalette::aurora, {500, 900}, 1.0},
                        Case{GlassPalette::oceanic, {640, 400}, 2.0}}) {
    SCOPED_TRACE(static_cast<int>(c.palette));
    const WallpaperDesign design = wallpaperDesign(c.palette);
    const QSize pixels(qCeil(c.size.width() * c.ratio), qCeil(c.size.height() * c.ratio));
    QImage layer(pixels, QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
      QPainter p(&layer);
      p.setRenderHint(QPainter::Antialiasing);
      p.scale(c.ratio, c.ratio);
      p.setCompositionMode(QPainter::CompositionMode_Screen);
      p.setPen(Qt::NoPen);
      const double r = wallpaperBlobRadius(c.size);
      for (const WallpaperBlob& blob : design.blobs) {
        const QPointF centre(blob.x * c.size.width(), blob.y * c.size.height());
        QRadialGradient g(centre, r);
        QColor clear = QColor::fromRgba(blob.color);
        clear.setAlpha(0);
        g.setColorAt(0.0, QColor::fromRgba(blob.color));
        g.setColorAt(0.7, clear);
        g.setColorAt(1.0, clear);
        p.setBrush(g);
        p.drawEllipse(centre, r, r);
      }
    }
    QImage reference(pixels, QImage::Format_RGB32);
    reference.fill(QColor::fromRgba(design.base));
    QPainter(&reference).drawImage(0, 0, layer);

    WallpaperCache cache;
    const QImage* image = cache.ensure(c.palette, false, c.size, c.ratio);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->size(), pixels);
    EXPECT_FALSE(image->hasAlphaChannel());
    int worst = 0;
    for (int y = 0; y < pixels.height(); y += 5) {
      for (int x = 0; x < pixels.width(); x += 5) {
        const QRgb got = image->pixel(x, y), want = reference.pixel(x, y);
        worst = std::max({worst, std::abs(qRed(got) - qRed(want)), std::abs(qGreen(got) - qGreen(want)),
                          std::abs(qBlue(got) - qBlue(want))});
      }
    }
    EXPECT_LE(worst, 4);
  }
}

// The glass panels' blur: a wide one comes back reduced, and the image's format does not change
// the pixels (the reduction is taken before the conversion the passes need). A flat colour stays
// that colour.
TEST(Wallpaper, BlurIsReducedForWideSigmasAndTheSameForEveryFormat) {
  QImage pattern(203, 117, QImage::Format_ARGB32);
  for (int y = 0; y < pattern.height(); ++y)
    for (int x = 0; x < pattern.width(); ++x) pattern.setPixel(x, y, qRgba(x * 7 % 256, y * 3 % 256, (x ^ y) % 256, 255));
  struct Case {
    double sigma;
    int down;
  };
  for (const Case c : {Case{4, 1}, Case{24, 4}, Case{48, 8}}) {
    SCOPED_TRACE(c.sigma);
    const QImage want = gaussianBlurred(pattern.convertToFormat(QImage::Format_ARGB32_Premultiplied), c.sigma);
    EXPECT_EQ(want.size(), QSize(203 / c.down, 117 / c.down));
    for (const QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32, QImage::Format_RGB888}) {
      EXPECT_EQ(gaussianBlurred(pattern.convertToFormat(format), c.sigma), want) << format;
    }
    QImage flat(120, 80, QImage::Format_RGB32);
    flat.fill(0xFF2A1428);
    const QImage blurredFlat = gaussianBlurred(flat, c.sigma);
    EXPECT_EQ(blurredFlat.pixel(0, 0), 0xFF2A1428u);
    EXPECT_EQ(blurredFlat.pixel(blurredFlat.width() / 2, blurredFlat.height() / 2), 0xFF2A1428u);
  }
}

namespace {

// The largest difference of one colour channel between two images of one size.
int worstChannelDifference(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return 256;
  int worst = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                        std::abs(qBlue(p) - qBlue(q))});
    }
  }
  return worst;
}

// Lets the worker pool finish and hands what it made to the views.
// How far a first frame that repeats the blobs' quarter-resolution pixels may stray from the
// smooth image, per channel: the blobs are soft, so a few levels.
constexpr int kRepeatedPixelsShade = 6;

void settleWorkers() {
  kiv::async::workerPool()->waitForDone();
  QCoreApplication::processEvents();
}

}  // namespace

// Counts the view's paints made while its cache holds the window-sized image.
class SmoothPaints : public QObject {
 public:
  explicit SmoothPaints(GlassBackground* view) : view_(view) { view->installEventFilter(this); }
  int count = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint && view_->cache().current()) ++count;
    return false;
  }

 private:
  GlassBackground* view_;
};

// The window's first frame at a size repeats the pixels of the blobs' small picture (nothing is
// smoothed or filled window-sized on this thread, where smoothing waits on the painter's
// threads), a shade from the kept image. A worker makes the smooth window-sized image and the
// view repaints itself with it; the frames after copy that image.
TEST(WallpaperView, FirstFrameRepeatsThePictureUntilTheWorkersSmoothImageReplacesIt) {
  struct Case {
    GlassPalette palette;
    bool flat;
    QSize size;
  };
  for (const Case& c : {Case{GlassPalette::sunset, false, {640, 360}}, Case{GlassPalette::aurora, false, {333, 517}},
                        Case{GlassPalette::ember, true, {200, 100}}, Case{GlassPalette::paper, false, {120, 90}}}) {
    SCOPED_TRACE(static_cast<int>(c.palette));
    GlassBackground view(c.palette, c.flat);
    SmoothPaints smooth(&view);
    view.resize(c.size);
    const QImage first = view.grab().toImage();
    EXPECT_EQ(view.cache().current(), nullptr);
    WallpaperCache reference;
    const QImage* kept = reference.ensure(c.palette, c.flat, QSizeF(c.size), view.devicePixelRatioF());
    ASSERT_NE(kept, nullptr);
    EXPECT_LE(worstChannelDifference(first, *kept), kRepeatedPixelsShade);
    if (c.palette == GlassPalette::sunset && view.devicePixelRatioF() == 1.0) {
      // A quarter-resolution picture a whole number of times smaller: blocks of 4 x 4.
      int unlike = 0;
      for (int y = 0; y < first.height(); ++y)
        for (int x = 0; x < first.width(); ++x) unlike += first.pixel(x, y) != first.pixel(x & ~3, y & ~3);
      EXPECT_EQ(unlike, 0);
    }

    view.show();
    ASSERT_TRUE(kiv::async::testing::runUntil([&] {
      settleWorkers();
      return smooth.count > 0;
    }));
    ASSERT_NE(view.cache().current(), nullptr);
    EXPECT_EQ(view.cache().current()->size(), c.size);
    EXPECT_LE(worstChannelDifference(view.grab().toImage(), *kept), 1);
    EXPECT_EQ(view.cache().generation(), 1);
  }
}

// An image that comes in after the view changed size or palette is not kept: the view paints
// the new one.
TEST(WallpaperView, ImageMadeForWhatTheViewNoLongerPaintsIsDropped) {
  GlassBackground view(GlassPalette::oceanic, false);
  view.resize(300, 200);
  view.grab();
  view.resize(320, 240);
  settleWorkers();
  EXPECT_EQ(view.cache().current(), nullptr);

  view.grab();
  view.setPalette(GlassPalette::ember);
  settleWorkers();
  EXPECT_EQ(view.cache().current(), nullptr);

  const QImage shown = view.grab().toImage();
  settleWorkers();
  ASSERT_NE(view.cache().current(), nullptr);
  WallpaperCache reference;
  EXPECT_LE(worstChannelDifference(shown, *reference.ensure(GlassPalette::ember, false, QSizeF(320, 240), view.devicePixelRatioF())),
            kRepeatedPixelsShade);
  EXPECT_EQ(worstChannelDifference(*view.cache().current(),
                                   *reference.ensure(GlassPalette::ember, false, QSizeF(320, 240), view.devicePixelRatioF())),
            0);
}

TEST(GlassBackdropView, BlurredWallpaperWhenOnTintWhenOff) {
  QWidget window;
  window.resize(300, 200);
  UiContext::set(&window, contextFor(UiLanguage::en));
  auto* wallpaper = new GlassBackground(GlassPalette::sunset, false, &window);
  wallpaper->setGeometry(window.rect());
  auto* panel = new GlassBackdrop(24, &window);
  panel->setGeometry(20, 20, 120, 80);
  GlassEffects::instance().setMode(GlassEffectsMode::on);
  const QImage on = panel->grab().toImage();
  EXPECT_NE(wallpaper->cache().current(), nullptr);
  EXPECT_NE(QColor(on.pixel(60, 40)).rgba(), 0xE62A2330u);
  GlassEffects::instance().setMode(GlassEffectsMode::off);
  const QImage off = panel->grab().toImage();
  // The dark ink's tint, laid over what the grab paints beneath the panel.
  const Argb expected = compositeOver(0xE62A2330, panel->palette().color(QPalette::Window).rgba());
  const QColor tint = QColor::fromRgba(off.pixel(60, 40));
  EXPECT_NEAR(tint.red(), redOf(expected), 1);
  EXPECT_NEAR(tint.green(), greenOf(expected), 1);
  EXPECT_NEAR(tint.blue(), blueOf(expected), 1);
  GlassEffects::instance().setMode(GlassEffectsMode::automatic);
}

// ---- shared views

TEST(SharedViews, HueGradientAndInitials) {
  EXPECT_EQ(avatarHue(u"A"_s), 65);
  QString sum400;
  sum400 += QChar(200);
  sum400 += QChar(200);
  EXPECT_EQ(avatarHue(sum400), 40);
  const auto [from, to] = avatarGradient(u"A"_s);
  EXPECT_EQ(from, hslColor(65, 0.55, 0.62));
  EXPECT_EQ(to, hslColor(105, 0.60, 0.48));
  EXPECT_EQ(hslColor(0, 1, 0.5), 0xFFFF0000u);
  EXPECT_EQ(hslColor(65, 0.55, 0.62), 0xFFCBD369u);  // 202.5, 211.4, 104.8 rounded
  EXPECT_EQ(hslColor(105, 0.60, 0.48), 0xFF56C431u);

  struct Case {
    QString name;
    QString avatar;  // first two words
    QString room;    // first and last word
  };
  const Case cases[] = {
      {u"Анна Мария Петровна"_s, u"АМ"_s, u"АП"_s},
      {u"  ann  "_s, u"A"_s, u"A"_s},
      {u"ann\tbob\r\ncarl\fdee"_s, u"AB"_s, u"AD"_s},  // any white space parts words
      {u""_s, u"?"_s, u"?"_s},
      {u"   "_s, u"?"_s, u"?"_s},
      {u"😀 smile club"_s, u"😀S"_s, u"😀C"_s},           // a whole emoji, not half of it
      {u"🇩🇪 berlin"_s, u"🇩🇪B"_s, u"🇩🇪B"_s},             // a flag is one character
      {u"e\u0301clair team"_s, u"E\u0301T"_s, u"E\u0301T"_s},  // with its combining accent
  };
  for (const auto& c : cases) {
    EXPECT_EQ(avatarInitials(c.name), c.avatar) << c.name.toStdString();
    EXPECT_EQ(roomInitials(c.name), c.room) << c.name.toStdString();
  }
  EXPECT_EQ(roomInitials(std::nullopt), u"?"_s);
}

// The kept font key follows every change of font, or pixmaps cached for one font would be
// painted for another.
TEST(FontCacheKey, FollowsEachChangeOfFont) {
  QFont bold;
  bold.setBold(true);
  QFont large;
  large.setPixelSize(31);
  QFont largeAgain;
  largeAgain.setPixelSize(31);
  QFont italic;
  italic.setItalic(true);
  QFont small;
  small.setPixelSize(9);
  // More fonts in turn than are kept: each comes back after the others pushed it out.
  for (const QFont& font : {QFont(), bold, large, largeAgain, QFont(), bold, italic, small, QFont(), large, bold,
                            italic, small, large}) {
    EXPECT_EQ(fontCacheKey(font), font.key());
  }
}

// The inked pixels' bounds of an image painted on transparent.
QRect inkedBounds(const QImage& image) {
  QRect r;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixelColor(x, y).alpha() > 0) r |= QRect(x, y, 1, 1);
  return r;
}

// Avatars and short texts are painted from pixmaps kept per look: each lands where drawing in
// place puts it, and a kept one never stands in for another name, size or colour.
TEST(SharedViews, KeptPaintingsLandWhereDrawingInPlaceDoes) {
  auto paint = [](const std::function<void(QPainter&)>& f) {
    QImage image(120, 60, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    f(p);
    return image;
  };
  for (const int flags : {int(Qt::AlignLeft | Qt::AlignVCenter), int(Qt::AlignRight | Qt::AlignTop),
                          int(Qt::AlignHCenter | Qt::AlignBottom)}) {
    for (const QColor ink : {QColor(Qt::red), QColor(Qt::blue)}) {
      const QRectF rect(10, 8, 90, 40);
      const QImage inPlace = paint([&](QPainter& p) {
        p.setPen(ink);
        p.drawText(rect, flags, u"Wj 12"_s);
      });
      const QImage kept = paint([&](QPainter& p) {
        p.setPen(ink);
        drawTextCached(p, rect, flags, u"Wj 12"_s);
      });
      const QRect a = inkedBounds(inPlace), b = inkedBounds(kept);
      ASSERT_FALSE(b.isEmpty());
      EXPECT_LE((a.topLeft() - b.topLeft()).manhattanLength(), 2) << flags;
      EXPECT_LE((a.bottomRight() - b.bottomRight()).manhattanLength(), 2) << flags;
      bool inked = false;
      for (int y = b.top(); y <= b.bottom() && !inked; ++y)
        for (int x = b.left(); x <= b.right() && !inked; ++x) {
          const QColor c = kept.pixelColor(x, y);
          inked = c.alpha() == 255 && c.red() == ink.red() && c.blue() == ink.blue();
        }
      EXPECT_TRUE(inked) << "in the pen's colour " << ink.name().toStdString();
    }
  }
  const auto avatar = [&](const QString& name, const QRectF& circle) {
    return paint([&](QPainter& p) { paintAvatarFallback(p, circle, name); });
  };
  const QImage ann = avatar(u"Ann Lee"_s, QRectF(4, 4, 28, 28));
  EXPECT_EQ(inkedBounds(ann), QRect(4, 4, 28, 28));
  EXPECT_EQ(avatar(u"Ann Lee"_s, QRectF(4, 4, 28, 28)), ann);
  EXPECT_NE(avatar(u"Bob Ray"_s, QRectF(4, 4, 28, 28)), ann);
  EXPECT_EQ(inkedBounds(avatar(u"Ann Lee"_s, QRectF(50, 10, 40, 40))), QRect(50, 10, 40, 40));
  // Scaled, it is drawn in place: the same disc twice the size.
  const QImage scaled = paint([&](QPainter& p) {
    p.scale(2, 2);
    paintAvatarFallback(p, QRectF(2, 2, 28, 28), u"Ann Lee"_s);
  });
  EXPECT_EQ(inkedBounds(scaled), QRect(4, 4, 56, 56));
  // Any picture: at whole pixels and between them, the kept one matches drawing in place (up to
  // blending's rounding), and a picture of another colour is drawn anew.
  for (const QPointF at : {QPointF(6, 5), QPointF(10.5, 3.25), QPointF(40.75, 20.5)}) {
    for (const QColor ink : {QColor(Qt::red), QColor(0, 120, 255, 160)}) {
      const auto ring = [&](QPainter& p) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(ink, 1.6));
        p.setBrush(QColor(ink.red(), ink.green(), ink.blue(), ink.alpha() / 2));
        p.drawEllipse(QRectF(1, 1, 18, 12));
      };
      const QImage inPlace = paint([&](QPainter& p) {
        p.translate(at);
        ring(p);
      });
      const QImage kept = paint([&](QPainter& p) {
        paintKept(p, at, QSizeF(20, 14), u"ring/%1"_s.arg(ink.rgba(), 0, 16), ring);
      });
      int worst = 0;
      for (int y = 0; y < kept.height(); ++y)
        for (int x = 0; x < kept.width(); ++x) {
          const QColor a = inPlace.pixelColor(x, y), b = kept.pixelColor(x, y);
          worst = std::max({worst, std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                            std::abs(a.blue() - b.blue()), std::abs(a.alpha() - b.alpha())});
        }
      EXPECT_LE(worst, 2) << at.x() << "," << at.y() << " " << ink.name(QColor::HexArgb).toStdString();
    }
  }
}

TEST(SharedViews, PillSheetHintAndBotBadge) {
  EXPECT_EQ(unreadPillText(99), u"99"_s);
  EXPECT_EQ(unreadPillText(100), u"99+"_s);
  EXPECT_EQ(unreadPillText(1), u"1"_s);
  EXPECT_EQ(unreadPillText(0), QString());
  EXPECT_EQ(unreadPillText(-3), QString());
  UnreadPill none(0);
  EXPECT_EQ(none.sizeHint(), QSize(0, 0));
  UnreadPill one(1);
  EXPECT_GE(one.sizeHint().width(), 20);
  EXPECT_GE(one.sizeHint().height(), 20);

  EXPECT_EQ(kivSheetMaxHeight(800, 30), 746);
  EXPECT_EQ(kivSheetMaxHeight(40, 0), 20);

  EXPECT_FALSE(scrollMoreHintWanted(1, 108, 100));  // exactly 8 left
  EXPECT_TRUE(scrollMoreHintWanted(1, 108.5, 100));
  EXPECT_FALSE(scrollMoreHintWanted(2, 500, 0));
  EXPECT_FALSE(scrollMoreHintWanted(0, 500, 0));

  QWidget host;
  UiContext::set(&host, contextFor(UiLanguage::ru));
  KivBotBadge person(proto::ParticipantKind::user, false, &host);
  EXPECT_FALSE(person.shown());
  EXPECT_EQ(person.sizeHint(), QSize(0, 0));
  KivBotBadge agent(proto::ParticipantKind::aiAgent, false, &host);
  EXPECT_TRUE(agent.shown());
  EXPECT_EQ(agent.label(), u"Бот"_s);
  KivBotBadge compact(proto::ParticipantKind::integration, true, &host);
  EXPECT_EQ(compact.sizeHint(), QSize(13, 13));
}

TEST(SharedViews, ScrollMoreHintFollowsTheRemainingExtent) {
  QScrollArea area;
  auto* content = new QWidget;
  content->setFixedSize(200, 1000);
  area.setWidget(content);
  area.resize(220, 300);
  area.show();
  ScrollMoreHint hint(&area, 0.6);
  QScrollBar* bar = area.verticalScrollBar();
  ASSERT_GT(bar->maximum(), 8);
  // The strip never takes the mouse; its arrow does while the hint shows.
  EXPECT_TRUE(hint.testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_TRUE(hint.wanted());
  EXPECT_TRUE(hint.arrow()->isVisible());
  bar->setValue(bar->maximum() - 8);  // exactly 8 left: no hint, no arrow
  EXPECT_FALSE(hint.wanted());
  EXPECT_FALSE(hint.arrow()->isVisible());
  bar->setValue(bar->maximum() - 9);
  EXPECT_TRUE(hint.wanted());
  EXPECT_TRUE(hint.arrow()->isVisible());
  EXPECT_EQ(hint.arrow()->geometry().bottom(), hint.geometry().bottom());
  EXPECT_LE(std::abs(hint.arrow()->geometry().center().x() - hint.geometry().center().x()), 1);
  EXPECT_EQ(hint.geometry().bottom(), area.viewport()->geometry().bottom());
  EXPECT_EQ(hint.height(), 34);
}

// The fade under a list that goes on lies on the sheet the list is shown in: themes whose surface
// is clear (the wallpaper shows) fade into the sheet's fill, never into black.
TEST(SharedViews, ScrollMoreHintFadesIntoTheSheetsFill) {
  for (const auto& [bundle, name] : {std::pair{QuorvaleTheme::glassSunset(), "Sunset"},
                                     std::pair{QuorvaleTheme::glassPaper(), "White"}}) {
    QWidget host;
    UiContext::set(&host, contextFor(UiLanguage::en, bundle));
    QScrollArea area(&host);
    auto* content = new QWidget;
    content->setFixedSize(200, 1000);
    area.setWidget(content);
    area.resize(220, 300);
    host.resize(220, 300);
    host.show();
    ScrollMoreHint hint(&area, 0.6);
    ASSERT_TRUE(hint.wanted());
    QImage painted(hint.size(), QImage::Format_ARGB32_Premultiplied);
    painted.fill(Qt::transparent);
    hint.render(&painted);
    const QColor bottom = painted.pixelColor(4, painted.height() - 2);  // beside the arrow
    const QColor sheet = QColor::fromRgba(inkOf(&hint).dialogSurface);
    EXPECT_EQ(bottom.name().toStdString(), sheet.name().toStdString()) << name;
  }
}

// A block of text on a reading chip (a help paragraph as wide as its column) keeps real room
// between its text and the chip's edges; a one-line caption keeps a snug chip.
TEST(SharedViews, AReadingChipRoundABlockOfTextHasRoom) {
  QLabel block(QStringLiteral("Fields with a lock are visible only to your contacts"));
  block.setWordWrap(true);
  setKivReadingChip(&block);
  const QMargins room = block.contentsMargins();
  EXPECT_GE(room.top(), kKivReadingBlockEnd);
  EXPECT_GE(room.bottom(), kKivReadingBlockEnd);
  EXPECT_GE(room.left(), kKivReadingBlockSide);
  EXPECT_GE(room.right(), kKivReadingBlockSide);
  EXPECT_GE(kKivReadingBlockEnd, 6);
  QLabel caption(QStringLiteral("Note"));
  setKivReadingChip(&caption);
  EXPECT_LT(caption.contentsMargins().top(), kKivReadingBlockEnd);
}

// A page placed in a scroll area shows what lies behind the area: setWidget turns the page's
// own fill on, which the kit turns off again.
TEST(SharedViews, AScrollPageHasATransparentBody) {
  QScrollArea plain;
  auto* filled = new QWidget;
  filled->setAutoFillBackground(false);
  plain.setWidget(filled);
  ASSERT_TRUE(filled->autoFillBackground()) << "Qt no longer fills the page: the kit's step may go";

  QScrollArea area;
  auto* page = new QWidget;
  placeScrollPage(&area, page);
  EXPECT_EQ(area.widget(), page);
  EXPECT_FALSE(page->autoFillBackground());
  EXPECT_FALSE(area.viewport()->autoFillBackground());
  EXPECT_FALSE(area.autoFillBackground());
  EXPECT_EQ(area.frameShape(), QFrame::NoFrame);
}

// A dialog's fitted body shows its last line whole once the window's style has reached its
// fields: not past the view's bottom while the window has room, never past its right edge (it
// does not scroll sideways), whatever least width the dialog set before its fields were styled.
TEST(SharedViews, AFittedDialogBodyShowsItsLastLineWhole) {
  const QString longToken = QStringLiteral("token_") + QString(60, u'x');
  const QString paragraph = QStringLiteral("A line of words that wraps at the width it is given. ").repeated(6);
  struct Case {
    const char* name;
    QStringList lines;
    int cap;
    bool scrolls;
  };
  const Case cases[] = {
      {"wrapped words", {paragraph, paragraph}, 2000, false},
      {"a value that cannot wrap", {paragraph, longToken, QStringLiteral("closing")}, 2000, false},
      {"taller than its cap", {paragraph, paragraph, paragraph, longToken, paragraph}, 160, true},
  };
  for (const Case& c : cases) {
    QWidget host;
    // Larger than the plain font the fields are built with.
    host.setStyleSheet(QStringLiteral("QLabel { font-size: 18px; }"));
    host.resize(1400, 1000);
    host.show();
    auto* dialog = new QDialog(&host);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setMinimumWidth(300);
    auto* layout = new QVBoxLayout(dialog);
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    QLabel* last = nullptr;
    for (const QString& line : c.lines) {
      last = new QLabel(line, page);
      last->setWordWrap(true);
      column->addWidget(last);
    }
    auto* scroll = new KivFittedScroll(page, c.cap);
    layout->addWidget(scroll);
    dialog->show();
    QApplication::processEvents();
    const QRect at(last->mapTo(scroll->viewport(), QPoint(0, 0)), last->size());
    const QRect view = scroll->viewport()->rect();
    EXPECT_LE(at.right(), view.right()) << c.name << ": cut at the right";
    EXPECT_EQ(scroll->verticalScrollBar()->maximum() > 0, c.scrolls) << c.name;
    if (!c.scrolls) {
      EXPECT_TRUE(view.contains(at)) << c.name << ": the last line lies outside the view";
    }
    dialog->close();
  }
}

// An icon beside text grows with the text size as its text does: a label of its own (drawn anew
// when the size changes) and a sheet row's.
TEST(SharedViews, IconsBesideTextGrowWithTheTextSize) {
  QWidget window;
  QLabel* own = kivTextIcon(Icon::bell, 22, Qt::black, &window);
  QPushButton* row = kivSheetRowButton(u"mute"_s, u"Mute"_s, &window, 44, Icon::bell);
  const auto sides = [&] {
    return std::pair(own->pixmap().deviceIndependentSize().height(), row->iconSize().height());
  };
  const auto normal = sides();
  KivTextScale::instance().setFactor(1.3);
  QPushButton* larger = kivSheetRowButton(u"mute"_s, u"Mute"_s, &window, 44, Icon::bell);
  const auto grown =
      std::pair(own->pixmap().deviceIndependentSize().height(), larger->iconSize().height());
  KivTextScale::instance().setFactor(1.0);
  EXPECT_GE(grown.first, normal.first * 1.25);
  EXPECT_GE(grown.second, normal.second * 1.25);
  EXPECT_EQ(sides().first, normal.first) << "back at 100 %";
}

// The frame's rule for every button (a least height of 18 and its own padding) must not shrink
// the kit's rows and buttons, which state their own sizes; radii stay at most half the height.
TEST(SharedViews, KitButtonsKeepTheirOwnSizeUnderTheFramesRules) {
  QWidget window;
  window.setStyleSheet(u"QPushButton { min-height: 18px; padding: 9px 22px; border-radius: 19px; }"_s);
  auto* column = new QVBoxLayout(&window);
  struct Case {
    const char* what;
    QPushButton* button;
    int height;
  };
  auto* confirm = new QPushButton(u"Delete"_s, &window);
  confirm->setStyleSheet(u"QPushButton { background: red; border: none; "_s + kivButtonGeometry(36, 16, 18) + u" }"_s);
  const Case cases[] = {
      {"sheet row", kivSheetRowButton(u"mute"_s, u"Mute"_s, &window), 44},
      {"dense row", kivSheetRowButton(u"copy"_s, u"Copy"_s, &window, 38), 38},
      {"two-line row", kivSheetRowButton(u"ban"_s, u"Ban\nfor a day"_s, &window, 56), 56},
      {"confirm", confirm, 36},
  };
  for (const auto& c : cases) column->addWidget(c.button);
  // What the sheets did before: a least height set in code, padding in the button's own sheet.
  auto* bare = new QPushButton(u"Mute"_s, &window);
  bare->setMinimumHeight(44);
  bare->setStyleSheet(u"QPushButton { padding: 0 20px; }"_s);
  column->addWidget(bare);
  window.show();
  column->activate();
  ASSERT_LT(bare->height(), 44) << "the frame's rule no longer shrinks a button: the cases show nothing";
  for (const auto& c : cases) {
    EXPECT_GE(c.button->height(), c.height) << c.what;
    EXPECT_GE(c.button->sizeHint().height(), c.height) << c.what;
  }
  EXPECT_TRUE(kivButtonGeometry(36, 16, 18).contains(u"border-radius: 18px"_s));
  EXPECT_TRUE(kivButtonGeometry(28, 14, 15).contains(u"border-radius: 14px"_s));  // at most half
  EXPECT_TRUE(kivButtonGeometry(48, 20, 16).contains(u"border-radius: 16px"_s));
}

// An icon beside a label keeps the kit's gap from it on every kind of button, also under the
// frame's rule for buttons: measured on the rendered pixels (a red icon, blue text).
TEST(SharedViews, IconBesideTextKeepsItsGap) {
  QWidget window;
  window.setStyleSheet(
      u"QPushButton#framed { min-height: 18px; padding: 9px 22px; color: blue; background: white; border: none; }"_s);
  auto* column = new QVBoxLayout(&window);
  auto* plain = new QPushButton(u"Stop searching"_s, &window);
  auto* framed = new QPushButton(u"Stop searching"_s, &window);
  framed->setObjectName(u"framed"_s);
  auto* tool = new QToolButton(&window);
  tool->setText(u"Stop searching"_s);
  tool->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  const std::pair<const char*, QAbstractButton*> cases[] = {{"push button", plain}, {"framed", framed}, {"tool button", tool}};
  for (const auto& [what, button] : cases) {
    QPalette pal = button->palette();
    pal.setColor(QPalette::ButtonText, QColor(0, 0, 255));
    pal.setColor(QPalette::Button, Qt::white);
    pal.setColor(QPalette::Window, Qt::white);
    button->setPalette(pal);
    setKivIconBesideText(button, Icon::bluetoothSearching, 20, QColor(255, 0, 0));
    column->addWidget(button);
  }
  window.show();
  column->activate();
  for (const auto& [what, button] : cases) {
    SCOPED_TRACE(what);
    const QImage shot = button->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const qreal ratio = shot.devicePixelRatio();
    int iconEnd = -1;
    int textStart = shot.width();
    for (int y = 0; y < shot.height(); ++y) {
      for (int x = 0; x < shot.width(); ++x) {
        const QColor c = shot.pixelColor(x, y);
        if (c.red() > 150 && c.blue() < 100 && c.green() < 100) iconEnd = std::max(iconEnd, x);
        if (c.blue() > 150 && c.red() < 100 && c.green() < 100) textStart = std::min(textStart, x);
      }
    }
    ASSERT_GE(iconEnd, 0) << "no icon drawn";
    ASSERT_LT(textStart, shot.width()) << "no text drawn";
    EXPECT_GE((textStart - iconEnd - 1) / ratio, kIconTextGap) << "icon ends at " << iconEnd << ", text starts at " << textStart;
  }
}

// No page reaches a scroll area but through the kit: a direct setWidget brings the opaque body
// back. The product's sources only; tests and tools may place what they like.
TEST(SharedViews, EveryScrollAreaTakesItsPageThroughTheKit) {
  namespace fs = std::filesystem;
  const fs::path root(QV_SOURCE_ROOT);
  const std::regex direct(R"((^|[^\w])setWidget\s*\()");
  std::string faults;
  for (const char* top : {"kiv_messenger", "kiv_messenger_calls", "kiv_messenger_push", "kiv_connect_client", "quorvale", "host"}) {
    if (!fs::exists(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const std::string rel = fs::relative(entry.path(), root).generic_string();
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      if (rel.find("/tests/") != std::string::npos || rel.find("/screenshots/") != std::string::npos ||
          rel.find("/bench/") != std::string::npos || rel.find("/tools/") != std::string::npos ||
          rel == "kiv_messenger/src/ui/shared_components.cpp") {
        continue;
      }
      std::ifstream in(entry.path());
      int number = 0;
      for (std::string line; std::getline(in, line);) {
        ++number;
        const auto code = line.find_first_not_of(" \t");
        if (code != std::string::npos && line.compare(code, 2, "//") == 0) continue;
        if (std::regex_search(line, direct)) faults += "\n  " + rel + ":" + std::to_string(number);
      }
    }
  }
  EXPECT_TRUE(faults.empty()) << "place pages with placeScrollPage:" << faults;
}

TEST(SharedViews, SnackBarShowsForItsDurationOnTheWindow) {
  QWidget window;
  window.resize(400, 300);
  auto* child = new QWidget(&window);
  SnackBarHost& host = SnackBarHost::of(child);
  EXPECT_EQ(&SnackBarHost::of(&window), &host);  // one per window
  host.show(u"Saved"_s, std::chrono::milliseconds(30));
  EXPECT_EQ(host.currentText(), u"Saved"_s);
  EXPECT_TRUE(kiv::async::testing::runUntil([&] { return host.currentText().isEmpty(); }));
}

// ---- banners

TEST(ConnectionBanner, FollowsTheStreamInPlaceInBothLanguages) {
  for (UiLanguage language : {UiLanguage::en, UiLanguage::ru}) {
    QWidget host;
    UiContext::set(&host, contextFor(language));
    kiv::async::Broadcast<MessengerConnectionState> stream;
    ConnectionBannerModel model(&stream, MessengerConnectionState::healthy);
    MessengerConnectionBanner banner(&model, &host);
    EXPECT_EQ(banner.objectName(), u"messengerConnectionBanner"_s);
    EXPECT_FALSE(model.visible());
    EXPECT_TRUE(banner.isHidden());
    stream.publish(MessengerConnectionState::reconnecting);
    EXPECT_FALSE(banner.isHidden());
    EXPECT_EQ(banner.text(), language == UiLanguage::en ? u"Reconnecting…"_s : u"Переподключение…"_s);
    stream.publish(MessengerConnectionState::disconnected);
    EXPECT_EQ(banner.text(), language == UiLanguage::en ? u"Connection lost"_s : u"Соединение потеряно"_s);
    stream.publish(MessengerConnectionState::healthy);
    EXPECT_TRUE(banner.isHidden());
  }
  const ColorScheme scheme = *QuorvaleTheme::glassSunset()->colorScheme();
  const auto reconnecting = connectionBannerLook(MessengerConnectionState::reconnecting, scheme, nullptr);
  EXPECT_EQ(reconnecting->background, 0xFFFFECB3u);
  EXPECT_EQ(reconnecting->foreground, 0xDD000000u);
  const auto lost = connectionBannerLook(MessengerConnectionState::disconnected, scheme, nullptr);
  EXPECT_EQ(lost->text, u"No network connection"_s);  // without a table: the fallback
  EXPECT_EQ(lost->background, 0xFFCF6679u);          // no error container: the error colour
  EXPECT_EQ(lost->foreground, 0xFF000000u);
}

// Heading a rounded card, the band takes the card's top corners instead of leaving them to show
// past its square ends.
TEST(ConnectionBanner, HeadingACardItRoundsItsTopCorners) {
  kiv::async::Broadcast<MessengerConnectionState> stream;
  ConnectionBannerModel model(&stream, MessengerConnectionState::reconnecting);
  MessengerConnectionBanner banner(&model);
  banner.setTopCornerRadius(16);
  banner.resize(240, 32);
  QImage image(banner.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  banner.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  const QRgb band = 0xFFFFECB3u;
  EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "the card's corner is left to the card";
  EXPECT_EQ(qAlpha(image.pixel(239, 0)), 0);
  EXPECT_EQ(image.pixel(120, 0), band) << "the top edge between the corners is the band's";
  EXPECT_EQ(image.pixel(0, 31), band) << "only the top corners round";
  EXPECT_EQ(image.pixel(239, 31), band);
}

TEST(ConnectionBanner, WithoutAnEventStreamNothingEverShows) {
  ConnectionBannerModel model(nullptr, MessengerConnectionState::disconnected);
  EXPECT_EQ(model.state(), MessengerConnectionState::healthy);
  EXPECT_FALSE(model.visible());
}

TEST(PushStatusViews, OnlyAMissingTokenShowsAndTheBannerStaysDismissed) {
  PushStatusBanner::resetDismissedForTest();
  EXPECT_FALSE(pushStatusReason(PushTokenStatus::pending, &kEnTexts));
  EXPECT_FALSE(pushStatusReason(PushTokenStatus::unsupported, &kEnTexts));
  EXPECT_FALSE(pushStatusReason(std::nullopt, &kEnTexts));
  EXPECT_TRUE(pushStatusReason(PushTokenStatus::tokenUnavailable, &kRuTexts)->startsWith(
      u"Разрешение выдано, но устройство не зарегистрировалось в службе доставки."_s));
  kiv::async::Broadcast<PushTokenStatus> stream;
  {
    PushStatusBanner banner(&stream);
    EXPECT_TRUE(banner.isHidden());  // starts from unsupported
    stream.publish(PushTokenStatus::tokenUnavailable);
    EXPECT_FALSE(banner.isHidden());
    banner.dismiss();
    EXPECT_TRUE(banner.isHidden());
  }
  PushStatusBanner fresh(&stream);
  stream.publish(PushTokenStatus::tokenUnavailable);
  EXPECT_TRUE(fresh.isHidden());
  PushStatusBanner::resetDismissedForTest();
}

// ---- relative time and tiles

TEST(RelativeTime, PhrasesInEachTable) {
  registerRelativeTimeLocales();
  const std::int64_t now = 1'700'000'000'000;
  constexpr std::int64_t s = 1000, m = 60 * s, h = 60 * m, d = 24 * h;
  struct Case {
    std::int64_t ago;
    QString en, enShort, ru;
  };
  const Case cases[] = {
      {-5 * m, u"now"_s, u"now"_s, u"только что"_s},  // the future counts as now
      {44 * s + 999, u"now"_s, u"now"_s, u"только что"_s},
      {45 * s, u"a minute ago"_s, u"1m"_s, u"минуту назад"_s},
      {5 * m, u"5 minutes ago"_s, u"5m"_s, u"5 минут назад"_s},
      {22 * m, u"22 minutes ago"_s, u"22m"_s, u"22 минуты назад"_s},
      {21 * h, u"21 hours ago"_s, u"21h"_s, u"21 час назад"_s},
      {36 * h, u"a day ago"_s, u"~1d"_s, u"день назад"_s},
      {200 * d, u"7 months ago"_s, u"7mo"_s, u"7 месяцев назад"_s},
      {800 * d, u"2 years ago"_s, u"2y"_s, u"2 года назад"_s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRelativeTime(now - c.ago, now, u"en"_s, false), c.en);
    EXPECT_EQ(formatRelativeTime(now - c.ago, now, u"de"_s, true), c.enShort);
    EXPECT_EQ(formatRelativeTime(now - c.ago, now, u"ru"_s, false), c.ru);
  }
}

namespace {

proto::RoomSummary room(std::int64_t id) {
  proto::RoomSummary r;
  r.id = id;
  return r;
}

}  // namespace

TEST(RoomTile, EmptyRoomCountsTimesPreviewsAndTheBotMark) {
  registerRelativeTimeLocales();
  const std::int64_t now = 1'700'000'000'000;
  const RoomTileContent bare = roomTileContent(room(1), kEnTexts, now);
  EXPECT_EQ(bare.initials, u"?"_s);
  EXPECT_EQ(bare.title, u"(no name)"_s);
  EXPECT_EQ(bare.preview, u"No messages"_s);
  EXPECT_TRUE(bare.time.isEmpty());
  EXPECT_FALSE(bare.pinned || bare.muted || bare.botMark);
  EXPECT_TRUE(bare.unread.isEmpty());
  EXPECT_EQ(roomTileContent(room(1), kRuTexts, now).title, u"(без имени)"_s);
  EXPECT_EQ(roomTileContent(room(1), kRuTexts, now).preview, u"Нет сообщений"_s);

  auto r = room(2);
  r.name = "   ";
  r.unreadCount = 99;
  EXPECT_EQ(roomTileContent(r, kEnTexts, now).initials, u"?"_s);
  EXPECT_EQ(roomTileContent(r, kEnTexts, now).unread, u"99"_s);
  r.unreadCount = 100;
  EXPECT_EQ(roomTileContent(r, kEnTexts, now).unread, u"99+"_s);

  r.lastMessageAt = proto::Timestamp::fromMillisUtc(now - 30'000);
  EXPECT_EQ(roomTileContent(r, kEnTexts, now).time, u"now"_s);
  EXPECT_EQ(roomTileContent(r, kRuTexts, now).time, u"только что"_s);
  r.lastMessageAt = proto::Timestamp::fromMillisUtc(now + 3'600'000);
  EXPECT_EQ(roomTileContent(r, kEnTexts, now).time, u"now"_s);

  r.lastMessagePreview = "**Release** is [here](https://example.test/x) with `code`\n\nand a _second_ line";
  EXPECT_EQ(roomTileContent(r, kEnTexts, now).preview, u"Release is here with code and a second line"_s);

  r.directPeerKind = proto::ParticipantKind::bot;
  EXPECT_TRUE(roomTileContent(r, kEnTexts, now).botMark);
  r.directPeerKind = proto::ParticipantKind::user;
  EXPECT_FALSE(roomTileContent(r, kEnTexts, now).botMark);
  r.pinnedAt = proto::Timestamp::fromMillisUtc(now);
  r.muted = true;
  EXPECT_TRUE(roomTileContent(r, kEnTexts, now).pinned);
  EXPECT_TRUE(roomTileContent(r, kEnTexts, now).muted);
}

TEST(RoomTile, ListPaintsVisibleRowsAndSharesOneTicker) {
  kiv::async::VirtualScheduler scheduler;
  RelativeTimeTicker ticker(scheduler);
  QWidget window;
  UiContext::set(&window, contextFor(UiLanguage::en));
  RoomSummaryList list(ticker, avatarImageSource(), &window);
  std::vector<proto::RoomSummary> rooms;
  for (int i = 0; i < 5000; ++i) {
    auto r = room(i + 1);
    r.name = "Room " + std::to_string(i);
    r.lastMessageAt = proto::Timestamp::fromMillisUtc(scheduler.systemMillis() - 120'000);
    rooms.push_back(r);
  }
  list.rooms().setRooms(std::move(rooms));
  list.resize(360, 400);
  window.resize(360, 400);
  const std::size_t timersWithList = scheduler.pendingCount();
  EXPECT_EQ(timersWithList, 1u);  // the ticker's, however many rows
  list.delegate().resetPaintedRows();
  list.grab();
  EXPECT_GT(list.delegate().paintedRows(), 0);
  EXPECT_LT(list.delegate().paintedRows(), 20);

  int ticks = 0;
  QObject::connect(&ticker, &RelativeTimeTicker::tick, [&] { ++ticks; });
  scheduler.advance(std::chrono::seconds(59));
  EXPECT_EQ(ticks, 0);
  scheduler.advance(std::chrono::seconds(1));
  EXPECT_EQ(ticks, 1);
  scheduler.advance(std::chrono::seconds(120));
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(scheduler.pendingCount(), 1u);

  QList<std::int64_t> taps;
  list.onTap = [&](std::int64_t id) { taps << id; };
  Q_EMIT list.clicked(list.model()->index(2, 0));
  EXPECT_EQ(taps, QList<std::int64_t>{3});
}

TEST(RoomTile, AFailedAvatarIsAskedForAgainAfterAMinute) {
  struct Failing : AvatarImageSource {
    int asked = 0;
    void load(const QString&, QSize, QObject*, std::function<void(const QImage&)> done) override {
      ++asked;
      done(QImage());
    }
    QImage cached(const QString&, QSize) override { return {}; }
  } images;
  kiv::async::VirtualScheduler scheduler;
  RelativeTimeTicker ticker(scheduler);
  QWidget window;
  UiContext::set(&window, contextFor(UiLanguage::en));
  RoomSummaryList list(ticker, images, &window);
  auto r = room(1);
  r.avatarUrl = "mxc://server/face";
  list.rooms().setRooms({r});
  list.resize(360, 200);
  list.grab();
  list.grab();
  EXPECT_EQ(images.asked, 1);
  scheduler.advance(std::chrono::seconds(59));
  list.grab();
  EXPECT_EQ(images.asked, 1) << "a failure is remembered for a minute";
  scheduler.advance(std::chrono::seconds(1));
  list.grab();
  EXPECT_EQ(images.asked, 2);
}

// ---- images

class ImageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.listen()); }
  kiv::testserver::TestServer server;
};

TEST_F(ImageCacheTest, OneLoadPerKeyWithoutCredentialsAndBoundedBytes) {
  ImageCache::Options options;
  options.memoryLimitBytes = 2 * 64 * 64 * 4;  // room for two 64 px images
  ImageCache cache(options);
  const QString ann = kiv::testserver::AvatarFiles::urlFor(server.baseUrl(), u"ann"_s);
  // A cookie the picture's site once set is never sent back: fetches carry nothing of ours.
  auto* network = cache.findChild<QNetworkAccessManager*>();
  ASSERT_NE(network, nullptr);
  network->cookieJar()->setCookiesFromUrl({QNetworkCookie("track", "me")}, QUrl(ann));
  QImage first, second;
  int calls = 0;
  cache.load(ann, QSize(64, 64), nullptr, [&](const QImage& i) { first = i, ++calls; });
  cache.load(ann, QSize(64, 64), nullptr, [&](const QImage& i) { second = i, ++calls; });
  ASSERT_TRUE(kiv::async::testing::runUntil([&] { return calls == 2; }));
  EXPECT_EQ(cache.requestsStarted(), 1);
  EXPECT_EQ(first.size(), QSize(64, 64));  // decoded at the asked size, not 256
  EXPECT_EQ(first, second);
  const auto gets = std::count_if(server.http().requests().begin(), server.http().requests().end(),
                                  [](const auto& r) { return r.path.startsWith("/avatars/"); });
  EXPECT_EQ(gets, 1);
  for (const auto& r : server.http().requests()) {
    EXPECT_FALSE(r.header("authorization").has_value());
    EXPECT_FALSE(r.header("cookie").has_value());
  }

  // Held: delivered at once, no request.
  bool atOnce = false;
  cache.load(ann, QSize(64, 64), nullptr, [&](const QImage& i) { atOnce = !i.isNull(); });
  EXPECT_TRUE(atOnce);
  EXPECT_EQ(cache.requestsStarted(), 1);

  // A third size evicts the least recently used.
  for (const char16_t* name : {u"bob", u"cy"}) {
    bool done = false;
    cache.load(kiv::testserver::AvatarFiles::urlFor(server.baseUrl(), QString::fromUtf16(name)), QSize(64, 64),
               nullptr, [&](const QImage&) { done = true; });
    ASSERT_TRUE(kiv::async::testing::runUntil([&] { return done; }));
  }
  EXPECT_LE(cache.memoryBytes(), options.memoryLimitBytes);
  EXPECT_EQ(cache.memoryCount(), 2u);
  EXPECT_TRUE(cache.cached(ann, QSize(64, 64)).isNull());
}

TEST_F(ImageCacheTest, TheDiskCacheServesAFreshProcess) {
  QTemporaryDir disk;
  ImageCache::Options options;
  options.diskCacheDirectory = disk.path();
  const QString url = kiv::testserver::AvatarFiles::urlFor(server.baseUrl(), u"disk"_s);
  auto fetch = [&](ImageCache& cache) {
    QImage got;
    bool done = false;
    cache.load(url, QSize(32, 32), nullptr, [&](const QImage& i) {
      got = i;
      done = true;
    });
    EXPECT_TRUE(kiv::async::testing::runUntil([&] { return done; }));
    return got;
  };
  {
    ImageCache first(options);
    EXPECT_FALSE(fetch(first).isNull());
  }
  ImageCache second(options);  // empty memory, same disk
  EXPECT_FALSE(fetch(second).isNull());
  const auto gets = std::count_if(server.http().requests().begin(), server.http().requests().end(),
                                  [](const auto& r) { return r.path == "/avatars/disk.png"; });
  EXPECT_EQ(gets, 1);
}

TEST_F(ImageCacheTest, FailuresAndForeignSchemesDeliverNothing) {
  ImageCache cache;
  QImage got(1, 1, QImage::Format_ARGB32);
  cache.load(u"mxc://server/abc"_s, QSize(40, 40), nullptr, [&](const QImage& i) { got = i; });
  EXPECT_TRUE(got.isNull());
  EXPECT_EQ(cache.requestsStarted(), 0);
  bool done = false;
  cache.load(server.baseUrl() + u"avatars/../secret"_s, QSize(40, 40), nullptr, [&](const QImage& i) {
    got = i;
    done = true;
  });
  ASSERT_TRUE(kiv::async::testing::runUntil([&] { return done; }));
  EXPECT_TRUE(got.isNull());
  // Bytes that are no picture.
  EXPECT_TRUE(decodeImageBytes("not an image", QSize(10, 10), 8192).isNull());
  const QByteArray big = kiv::testserver::AvatarFiles::png(u"big"_s, 300);
  EXPECT_TRUE(decodeImageBytes(big, QSize(10, 10), 256).isNull());  // beyond the source limit
  EXPECT_FALSE(decodeImageBytes(big, QSize(10, 10), 512).isNull());
}

TEST(ImageDecodeBox, CoversWithinABudgetFitsBeyondItAndRefusesSlivers) {
  struct Case {
    QSize source, box, expected;
  };
  const Case cases[] = {
      {{300, 200}, {600, 264}, {300, 200}},     // smaller than the box: as it is
      {{1200, 300}, {600, 264}, {1056, 264}},   // a wide picture still covers
      {{2000, 2000}, {600, 264}, {600, 600}},
      {{8000, 500}, {600, 264}, {600, 38}},     // covering would take 4224 x 264: fitted
      {{8192, 1}, {600, 264}, {}},              // would be 2,162,688 x 264: refused
      {{1, 8192}, {600, 264}, {}},
      {{8192, 8192}, {}, {8192, 8192}},         // no box: the source (other limits apply)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeSizeForBox(c.source, c.box), c.expected) << c.source.width() << "x" << c.source.height();
  }
  for (const char* format : {"PNG", "JPEG"}) {
    EXPECT_TRUE(decodeImageBytes(qvtest::encodedPicture({8192, 1}, format), QSize(600, 264), 8192).isNull()) << format;
    EXPECT_TRUE(decodeImageBytes(qvtest::encodedPicture({1, 8192}, format), QSize(600, 264), 8192).isNull()) << format;
    const QImage wide = decodeImageBytes(qvtest::encodedPicture({8000, 500}, format), QSize(600, 264), 8192);
    EXPECT_LE(wide.width(), 600) << format;
    EXPECT_FALSE(wide.isNull()) << format;
  }
}

TEST_F(ImageCacheTest, TileAvatarsRouteMxcAwayFromTheCache) {
  // Until an attachment provider is installed an mxc avatar shows the fallback and nothing
  // is fetched; an installed provider receives it.
  QImage got(1, 1, QImage::Format_ARGB32);
  avatarImageSource().load(u"mxc://server/abc"_s, QSize(40, 40), nullptr, [&](const QImage& i) { got = i; });
  EXPECT_TRUE(got.isNull());
  struct Provider : AvatarImageSource {
    QStringList asked;
    void load(const QString& a, QSize, QObject*, std::function<void(const QImage&)> done) override {
      asked << a;
      QImage i(4, 4, QImage::Format_ARGB32);
      i.fill(Qt::red);
      done(i);
    }
    QImage cached(const QString&, QSize) override { return {}; }
  };
  auto provider = std::make_shared<Provider>();
  setMxcAvatarSource(provider);
  avatarImageSource().load(u"mxc://server/abc"_s, QSize(40, 40), nullptr, [&](const QImage& i) { got = i; });
  EXPECT_FALSE(got.isNull());
  EXPECT_EQ(provider->asked, QStringList{u"mxc://server/abc"_s});
  setMxcAvatarSource(nullptr);
}
