// Picture editing offscreen: the annotation geometry and painting, the editor's model, the
// cropping control's cut and formats, and the avatar cropper.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

#include <QApplication>
#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QLabel>
#include <QPainter>
#include <QStackedWidget>

#include "async/completion.h"
#include "async/detach.h"
#include "async/testing.h"
#include "i18n/kiv_l10n.h"
#include "theme/glass_effects.h"
#include "photo_edit/avatar_crop.h"
#include "photo_edit/editor_chrome.h"
#include "photo_edit/image_crop.h"
#include "photo_edit/photo_annotations.h"
#include "photo_edit/photo_edit_screen.h"
#include "widgets/navigator.h"
#include "picture_bytes.h"

namespace kiv::messenger {
namespace {

using async::testing::settle;

// Returns empty bytes when Qt cannot write the format, which lets a caller tell a missing writer
// from a bad cut. A negative quality leaves the writer's default.
QByteArray encode(const QImage& image, const char* format, int quality = -1) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  if (quality >= 0) writer.setQuality(quality);
  if (!writer.write(image)) return {};
  return bytes;
}

// Every pixel distinct enough that a shifted cut shows.
QImage gradient(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    // Red and green repeat every 256 pixels, and blue tells the blocks apart: (500, 300) gives red
    // 244, green 44 and blue 1 + 16 = 17.
    for (int x = 0; x < w; ++x) line[x] = qRgb(x % 256, y % 256, (x / 256 + y / 256 * 16) % 256);
  }
  return image;
}

// Qt writes no GIF: a one-pixel one by hand.
QByteArray tinyGif() {
  static const unsigned char gif[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xff, 0xff, 0xff, 0, 0, 0,
                                      ',', 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 'D', 1, 0, ';'};
  return QByteArray(reinterpret_cast<const char*>(gif), sizeof gif);
}

QImage decoded(const QByteArray& bytes) {
  return decodeFirstFrame(bytes);
}

// Compares each axis on its own, and a difference of exactly eps already fails.
bool near(QPointF a, QPointF b, double eps = 1e-9) {
  return std::abs(a.x() - b.x()) < eps && std::abs(a.y() - b.y()) < eps;
}

// The run of non-background pixels along a line through `from`, in steps of `step`.
int inkRun(const QImage& image, QPoint from, QPoint step, QRgb background) {
  // Background is skipped first, so `from` may lie well before the ink. If the line leaves the
  // image without meeting any, the run is 0.
  QPoint p = from;
  while (image.rect().contains(p) && image.pixel(p) == background) p += step;
  int run = 0;
  // Only red and green are compared. 0xE53935 on white differs by 26 + 198 = 224 and counts as
  // ink, while a faint edge pixel at 128 or below ends the run.
  while (image.rect().contains(p) && qAlpha(image.pixel(p)) > 0 &&
         std::abs(qRed(image.pixel(p)) - qRed(background)) + std::abs(qGreen(image.pixel(p)) - qGreen(background)) > 128) {
    ++run;
    p += step;
  }
  return run;
}

// ---- geometry

TEST(PhotoGeometry, FittedRectanglesImageSpaceAndArrowheads) {
  struct Fit {
    QSizeF box, picture;
    QRectF expected;
  };
  // The first case scales by min(800 / 100, 400 / 200) = 2, which gives 200 × 400, and centring
  // leaves (800 - 200) / 2 = 300 on the left. A picture side of zero or less has no ratio to keep,
  // hence the whole box.
  const Fit fits[] = {
      {{800, 400}, {100, 200}, {300, 0, 200, 400}},   // tall in wide: bands left and right
      {{400, 800}, {200, 100}, {0, 300, 400, 200}},   // wide in tall: bands above and below
      {{300, 200}, {0, 50}, {0, 0, 300, 200}},        // no picture width: the whole box
      {{300, 200}, {50, -1}, {0, 0, 300, 200}},
  };
  for (const auto& f : fits) EXPECT_EQ(fittedImageRect(f.box, f.picture), f.expected);

  // R = (300, 0, 200, 400) in an 800 × 400 box.
  const QSizeF box(800, 400), pic(100, 200);
  struct Point {
    QPointF at;
    std::optional<QPointF> expected;
  };
  // A point is taken relative to R and divided by its size: (400, 100) gives (100 / 200, 100 /
  // 400) = (0.5, 0.25). The half-open edges keep results below 1.
  const Point points[] = {
      {{100, 200}, std::nullopt},         // on a band
      {{300, 0}, QPointF(0, 0)},          // left and top edges belong
      {{500, 200}, std::nullopt},         // right edge does not
      {{400, 400}, std::nullopt},         // bottom edge does not
      {{499.9, 399.9}, QPointF(0.9995, 0.99975)},
      {{400, 100}, QPointF(0.5, 0.25)},
  };
  for (const auto& p : points) {
    const auto got = toImageSpace(p.at, box, pic);
    // Must stop the test on a mismatch, because the comparison below dereferences p.expected
    // whenever `got` has a value.
    ASSERT_EQ(got.has_value(), p.expected.has_value()) << p.at.x() << "," << p.at.y();
    if (got) {
      EXPECT_TRUE(near(*got, *p.expected, 1e-6)) << got->x() << "," << got->y();
    }
  }
  // A box without width shows no picture, so even its origin maps to nothing.
  EXPECT_FALSE(toImageSpace({0, 0}, {0, 100}, {10, 10}));

  // With both ends at the same place the shaft has no direction, so there is no head to draw.
  EXPECT_TRUE(arrowHead({5, 5}, {5, 5}, 10).isEmpty());
  // A short shaft gets a head exactly as long as itself.
  const auto shortHead = arrowHead({0, 0}, {3, 0}, 40);
  ASSERT_EQ(shortHead.size(), 2);
  // The head asked for is 40 long but the shaft only 3, so both ends lie 3 away from the tip at
  // (3, 0).
  for (const QPointF& end : shortHead) EXPECT_NEAR(std::hypot(end.x() - 3, end.y()), 3, 1e-9);
  // A long one: the ends at ±π/7 behind the tip.
  const auto head = arrowHead({0, 0}, {100, 0}, 10);
  ASSERT_EQ(head.size(), 2);
  // The shaft points along the x axis, so its own angle is 0 and each end is the tip minus 10
  // times the cosine and sine of ∓a.
  const double a = M_PI / 7;
  EXPECT_TRUE(near(head[0], {100 - 10 * std::cos(-a), -10 * std::sin(-a)}));
  EXPECT_TRUE(near(head[1], {100 - 10 * std::cos(a), -10 * std::sin(a)}));
}

TEST(PhotoPainting, AFrameIsTheSameEitherWayAndADotIsTheStrokeWide) {
  QImage white(1000, 1000, QImage::Format_ARGB32_Premultiplied);
  white.fill(Qt::white);
  const QRgb red = 0xFFE53935;
  // The same two corners in both orders: a frame dragged from bottom right to top left has to
  // paint the same pixels.
  const auto one = renderAnnotated(white, {ShapeAnnotation{red, ShapeKind::rect, {0.2, 0.3}, {0.7, 0.8}}});
  const auto other = renderAnnotated(white, {ShapeAnnotation{red, ShapeKind::rect, {0.7, 0.8}, {0.2, 0.3}}});
  EXPECT_EQ(one, other);
  // The frame covers x 200 to 700 and y 300 to 800, so (200, 550) is halfway down its left side
  // and (450, 550) is its centre.
  EXPECT_NE(one.pixel(200, 550), white.pixel(0, 0));  // on the left side
  EXPECT_EQ(one.pixel(450, 550), white.pixel(0, 0));  // not filled

  // Stroke width 0.012 × 1000 = 12, so the dot is 12 across.
  const auto dot = renderAnnotated(white, {BrushStroke{red, {{0.5, 0.5}}}});
  EXPECT_NEAR(inkRun(dot, {0, 500}, {1, 0}, white.pixel(0, 0)), 12, 2);
  EXPECT_NEAR(inkRun(dot, {500, 0}, {0, 1}, white.pixel(0, 0)), 12, 2);
  // An empty caption and an empty stroke draw nothing.
  EXPECT_EQ(renderAnnotated(white, {TextAnnotation{red, {}, {0.1, 0.1}}, BrushStroke{red, {}}}),
            renderAnnotated(white, {}));
}

// The painter keeps caption shadows between repaints: after a resize, and with a stroke added,
// it paints exactly what a fresh painter does, and a caption's shadow is there.
TEST(PhotoPainting, KeptCaptionShadowsFollowTheSizeAndTheList) {
  QImage picture(400, 300, QImage::Format_RGB32);
  picture.fill(QColor(0x80, 0xA0, 0xC0));
  auto captions = std::make_shared<const std::vector<PhotoAnnotation>>(std::vector<PhotoAnnotation>{
      TextAnnotation{0xFFFFFFFF, QStringLiteral("First"), {0.1, 0.1}},
      TextAnnotation{0xFFFDD835, QStringLiteral("Second caption"), {0.3, 0.6}}});
  // Works on a copy, so `captions` stays as it was and the painter is given a different list
  // object.
  auto withStroke = std::make_shared<std::vector<PhotoAnnotation>>(*captions);
  withStroke->push_back(BrushStroke{0xFFE53935, {{0.1, 0.9}, {0.9, 0.9}}});
  // Resizes the painter before rendering, so each shot makes it lay out the picture and captions
  // for that size.
  auto shot = [](PhotoPainter& painter, QSize size) {
    painter.resize(size);
    QImage out(size, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::black);
    painter.render(&out);
    return out;
  };
  PhotoPainter kept;
  kept.setContent(picture, captions);
  const QImage small = shot(kept, {400, 300});
  // This first shot also fills whatever the painter keeps. Both sides go to RGB32 because QImage
  // compares formats as well as pixels.
  EXPECT_NE(small.convertToFormat(QImage::Format_RGB32), renderAnnotated(picture, {}).convertToFormat(QImage::Format_RGB32));
  // Each step changes one thing against the step before: first the size, then the list, then the
  // size again, this time downwards.
  for (const auto& [size, list] : {std::pair{QSize(800, 600), PhotoAnnotationList(captions)},
                                   std::pair{QSize(800, 600), PhotoAnnotationList(withStroke)},
                                   std::pair{QSize(400, 300), PhotoAnnotationList(withStroke)}}) {
    kept.setContent(picture, list);
    // A new painter has nothing kept from earlier, which makes its output the reference.
    PhotoPainter fresh;
    fresh.setContent(picture, list);
    EXPECT_EQ(shot(kept, size), shot(fresh, size)) << size.width();
  }
}

TEST(PhotoPainting, FlatteningKeepsTheFullSizeWith36PixelStrokesAnd180PixelCaptions) {
  QImage white(4000, 3000, QImage::Format_RGB32);
  white.fill(Qt::white);
  // The stroke runs from x 400 to 1600 at y 1500, and the caption is anchored at (2400, 600). The
  // scans below rely on these places: column 1000 crosses the stroke, entered from y 1300 at about
  // 1482.
  std::vector<PhotoAnnotation> list{BrushStroke{0xFF000000, {{0.1, 0.5}, {0.4, 0.5}}},
                                    TextAnnotation{0xFF000000, QStringLiteral("H"), {0.6, 0.2}}};
  // The result arrives through the event loop. The long limit leaves time to paint and encode
  // twelve million pixels on a slow machine.
  auto out = async::testing::capture(flattenAnnotations(list, white));
  ASSERT_TRUE(settle([&] { return out->done; }, std::chrono::seconds(60)));
  ASSERT_TRUE(out->value);
  EXPECT_EQ(mimeOfImageBytes(*out->value), u"image/png");
  const QImage png = decoded(*out->value);
  ASSERT_EQ(png.size(), QSize(4000, 3000));
  // 0.012 × 3000.
  EXPECT_NEAR(inkRun(png, {1000, 1300}, {0, 1}, qRgb(255, 255, 255)), 36, 2);
  // A 180-pixel "H": its stem spans about the font's cap height, well over half the size.
  int top = -1, bottom = -1;
  // Looks only at the area around the "H". A row counts at its first nearly black pixel, so `top`
  // keeps the first such row and `bottom` moves on to the last.
  for (int y = 600; y < 1000; ++y) {
    for (int x = 2400; x < 2600; ++x) {
      if (qGray(png.pixel(x, y)) < 60) {
        if (top < 0) top = y;
        bottom = y;
        break;
      }
    }
  }
  // Without this, a missing caption would leave both at -1 and the difference would say nothing.
  ASSERT_GE(top, 0);
  EXPECT_GT(bottom - top, 100);
  EXPECT_LT(bottom - top, 180);
}

// ---- the editor's model

struct Caption {
  async::Completion<std::optional<QString>> answer;
};

// Holds the completion by value, since `captions` can reallocate while an earlier question is
// still open.
QCoro::Task<std::optional<QString>> await(async::Completion<std::optional<QString>> c) {
  std::optional<QString> v = co_await c;
  co_return v;
}

// A failure set on the completion is rethrown by co_await and leaves this task as an exception;
// that is how a test makes flattening fail.
QCoro::Task<QByteArray> awaitBytes(async::Completion<QByteArray> c) {
  QByteArray v = co_await c;
  co_return v;
}

class PhotoEditTest : public ::testing::Test {
 protected:
  // A 400 × 300 picture in an 800 × 800 canvas: R = (0, 100, 800, 600), bands above and below.
  static constexpr QSizeF kBox{800, 800};

  // Waits for the picture to be decoded before handing the model over. With `decodable` false no
  // picture will come, so the wait is cut to 300 ms and its outcome is left for the test to check.
  std::unique_ptr<PhotoEditModel> make(QByteArray bytes = encode(gradient(400, 300), "PNG"), bool decodable = true) {
    PhotoEditServices s;
    s.showSnack = [this](QString t) { snacks.append(t); };
    s.strings = KivL10n::forLanguage(UiLanguage::en);
    s.startDragDistance = 10;
    // Every question gets its own entry, so captions[n] answers the n-th text tap, counted from 0.
    s.askCaption = [this] {
      captions.push_back({});
      return await(captions.back().answer);
    };
    // Read once here, so a test that wants its own flattening has to set `flatten` before calling
    // make().
    if (flatten) s.flatten = flatten;
    auto m = std::make_unique<PhotoEditModel>(std::move(bytes), s);
    QObject::connect(m.get(), &PhotoEditModel::finished, [this](const EditedPhoto& p) { result = p; });
    settle([&] { return !m->picture().isNull(); }, std::chrono::milliseconds(decodable ? 5000 : 300));
    return m;
  }
  void tap(PhotoEditModel& m, QPointF at) {
    m.press(at, kBox);
    m.release(at, kBox);
  }
  // Replays the path as one gesture. The last point is sent twice, as a move and as the release,
  // the way a pointer stops before it is let go.
  void drag(PhotoEditModel& m, QList<QPointF> path) {
    m.press(path.front(), kBox);
    for (qsizetype i = 1; i < path.size(); ++i) m.move(path[i], kBox);
    m.release(path.back(), kBox);
  }

  QStringList snacks;
  std::vector<Caption> captions;
  std::optional<EditedPhoto> result;
  std::function<QCoro::Task<QByteArray>(std::vector<PhotoAnnotation>, QImage)> flatten;
};

TEST_F(PhotoEditTest, TapsDragsDotsStrokesAndBands) {
  auto m = make();
  // Moving less than the drag distance is still a tap: a dot where it was pressed.
  m->press({400, 400}, kBox);
  // 9 pixels is below the distance of 10. The dot goes to the press position: (400, 400) is (400 /
  // 800, (400 - 100) / 600) = (0.5, 0.5).
  m->move({409, 400}, kBox);
  m->release({409, 400}, kBox);
  ASSERT_EQ(m->annotations()->size(), 1u);
  EXPECT_EQ(std::get<BrushStroke>(m->annotations()->at(0)).points, QList<QPointF>{QPointF(0.5, 0.5)});
  // Past it, a stroke from the press position.
  drag(*m, {{400, 400}, {410, 400}, {600, 400}});
  ASSERT_EQ(m->annotations()->size(), 2u);
  const auto& stroke = std::get<BrushStroke>(m->annotations()->at(1));
  EXPECT_EQ(stroke.points.front(), QPointF(0.5, 0.5));
  EXPECT_EQ(stroke.points.back(), QPointF(0.75, 0.5));
  // No colour has been selected yet, so this is the one the model starts with.
  EXPECT_EQ(stroke.color, 0xFFE53935);
  // Leaving through the band and coming back joins straight: no point outside the picture.
  drag(*m, {{100, 400}, {100, 150}, {100, 50}, {300, 60}, {300, 400}});
  const auto& joined = std::get<BrushStroke>(m->annotations()->at(2));
  // The picture begins at y 100, so the moves at y 50 and 60 are left out and three of the five
  // points remain. (100, 150) becomes (0.125, 50 / 600).
  EXPECT_EQ(joined.points, (QList<QPointF>{{0.125, 0.5}, {0.125, 50.0 / 600}, {0.375, 0.5}}));
  // A tap on a band does nothing.
  tap(*m, {400, 50});
  EXPECT_EQ(m->annotations()->size(), 3u);
}

TEST_F(PhotoEditTest, ShapesNeedOneHundredthAndAToolChangeDropsTheUnfinished) {
  auto m = make();
  m->selectTool(PhotoTool::arrow);
  // 0.009 and 0.011 of the 800-wide picture, after passing the drag distance.
  drag(*m, {{400, 400}, {420, 400}, {407.2, 400}});
  // What counts is where the gesture ends, not how far it went: it reached 20 pixels but ended 7.2
  // from the press, and 7.2 / 800 = 0.009 is under the limit.
  EXPECT_TRUE(m->annotations()->empty());
  // Ends 8.8 pixels away, 8.8 / 800 = 0.011, just enough to be kept.
  drag(*m, {{400, 400}, {420, 400}, {408.8, 400}});
  ASSERT_EQ(m->annotations()->size(), 1u);
  EXPECT_EQ(std::get<ShapeAnnotation>(m->annotations()->at(0)).kind, ShapeKind::arrow);
  m->selectTool(PhotoTool::rect);
  drag(*m, {{100, 200}, {700, 600}});
  EXPECT_EQ(std::get<ShapeAnnotation>(m->annotations()->at(1)).kind, ShapeKind::rect);
  tap(*m, {300, 300});  // a shape tool's tap leaves nothing
  // A stroke in progress shows, then a tool change drops it.
  m->selectColor(0xFF1E88E5);
  m->selectTool(PhotoTool::brush);
  m->press({400, 400}, kBox);
  m->move({500, 400}, kBox);
  // shown() is the two finished shapes plus the stroke still under the pointer, which
  // annotations() does not have yet.
  EXPECT_EQ(m->shown()->size(), 3u);
  EXPECT_EQ(std::get<BrushStroke>(m->shown()->back()).color, 0xFF1E88E5);
  m->selectTool(PhotoTool::arrow);
  // The release arrives after the gesture was dropped, and must neither finish the old stroke nor
  // start an arrow.
  m->release({500, 400}, kBox);
  EXPECT_EQ(m->annotations()->size(), 2u);
  // With nothing in progress, both give the same list again.
  EXPECT_EQ(m->shown(), m->annotations());
}

TEST_F(PhotoEditTest, CaptionsAreTrimmedEmptyIgnoredAndDroppedOnceClosed) {
  auto m = make();
  m->selectTool(PhotoTool::text);
  tap(*m, {200, 250});
  ASSERT_EQ(captions.size(), 1u);
  // Spaces and the line break go from both ends, while the space between the words stays.
  captions[0].answer.complete(QStringLiteral("  Look here \n"));
  settle([&] { return !m->annotations()->empty(); });
  ASSERT_EQ(m->annotations()->size(), 1u);
  const auto& text = std::get<TextAnnotation>(m->annotations()->at(0));
  EXPECT_EQ(text.text, u"Look here");
  // The caption keeps the place that was tapped: (200 / 800, (250 - 100) / 600) = (0.25, 0.25).
  EXPECT_EQ(text.anchor, QPointF(0.25, 0.25));
  tap(*m, {200, 250});
  // Trimming leaves nothing of this one, so it is treated like the cancelled question after it.
  captions[1].answer.complete(QStringLiteral("   "));
  tap(*m, {200, 250});
  captions[2].answer.complete(std::nullopt);
  tap(*m, {200, 250});
  // Closes with the fourth question still open, so its answer reaches a model that is already
  // finished.
  m->close();
  captions[3].answer.complete(QStringLiteral("late"));
  // The condition is never true, which keeps the event loop running for the full 50 ms and gives
  // the late answer its chance to add something.
  settle([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(m->annotations()->size(), 1u);
}

TEST_F(PhotoEditTest, UndoBusyAndAFailedBake) {
  // Left open on purpose so that the busy state can be observed. It is declared before the model,
  // so it outlives the model that waits on it.
  async::Completion<QByteArray> flattened;
  flatten = [&](std::vector<PhotoAnnotation>, QImage) { return awaitBytes(flattened); };
  auto m = make();
  const QByteArray original = m->bytes();
  EXPECT_FALSE(m->canUndo());
  tap(*m, {400, 400});
  tap(*m, {500, 400});
  EXPECT_TRUE(m->canUndo());
  m->undo();
  EXPECT_EQ(m->annotations()->size(), 1u);
  // There is an annotation to bake, so done() starts the flattening and stays busy until the
  // completion is answered.
  m->done();
  EXPECT_TRUE(m->busy());
  EXPECT_FALSE(m->canUndo());
  m->toggleMode();  // a second change is ignored
  flattened.fail(std::make_exception_ptr(std::runtime_error("encode")));
  settle([&] { return !m->busy(); });
  EXPECT_FALSE(m->busy());
  EXPECT_EQ(m->annotations()->size(), 1u);
  // A failed bake loses nothing: the annotation, the original bytes and the drawing mode are still
  // there, and no result is sent.
  EXPECT_EQ(m->bytes(), original);
  EXPECT_EQ(m->mode(), PhotoEditModel::Mode::draw);
  EXPECT_FALSE(result);
}

TEST_F(PhotoEditTest, DoneGivesTheVeryBytesOrAFullSizePng) {
  const QByteArray jpeg = encode(gradient(400, 300), "JPEG", 90);
  auto untouched = make(jpeg);
  untouched->done();
  settle([&] { return result.has_value(); });
  ASSERT_TRUE(result);
  // Compares bytes, not pixels: an untouched picture is handed back without being encoded again,
  // so a JPEG loses no quality.
  EXPECT_EQ(result->bytes, jpeg);
  EXPECT_EQ(result->mimeType, u"image/jpeg");

  // Both models report into the same fixture field, so the first answer has to go before the
  // second is awaited.
  result.reset();
  auto drawn = make(jpeg);
  drag(*drawn, {{100, 200}, {200, 300}, {300, 200}});
  drawn->done();
  ASSERT_TRUE(settle([&] { return result.has_value(); }));
  EXPECT_EQ(result->mimeType, u"image/png");
  EXPECT_EQ(decoded(result->bytes).size(), QSize(400, 300));
  // The strokes are now part of the picture, so the list is emptied; otherwise they would be
  // painted a second time.
  EXPECT_TRUE(drawn->annotations()->empty());
}

TEST_F(PhotoEditTest, CropModeBakesAndLeavingOrDoneAppliesTheCrop) {
  auto m = make();
  // Gives the mode change something to bake before cropping starts.
  tap(*m, {400, 400});
  m->toggleMode();
  ASSERT_TRUE(settle([&] { return m->mode() == PhotoEditModel::Mode::crop; }));
  EXPECT_TRUE(m->annotations()->empty());  // baked: undo cannot take it back
  EXPECT_FALSE(m->canUndo());
  // The crop rectangle is in picture pixels, not canvas ones, and starts as the whole 400 × 300
  // picture.
  EXPECT_EQ(m->cropController().cropRect(), QRectF(0, 0, 400, 300));
  m->cropController().setCropRect({100, 50, 200, 100});
  // "Draw" applies the crop and returns to drawing with the cut picture.
  m->toggleMode();
  ASSERT_TRUE(settle([&] { return m->picture().size() == QSize(200, 100); }));
  EXPECT_EQ(m->mode(), PhotoEditModel::Mode::draw);

  // "Done" in crop mode closes with the cut.
  m->toggleMode();
  // The rectangle is measured in the controller's picture, so the test waits for that picture as
  // well as for the mode before setting it.
  settle([&] { return m->mode() == PhotoEditModel::Mode::crop && !m->cropController().picture().isNull(); });
  m->cropController().setCropRect({0, 0, 50, 40});
  m->done();
  ASSERT_TRUE(settle([&] { return result.has_value(); }));
  // Only the cut made by done() gives this size; the picture going in was 200 × 100.
  EXPECT_EQ(decoded(result->bytes).size(), QSize(50, 40));
  EXPECT_EQ(result->mimeType, u"image/png");
}

TEST_F(PhotoEditTest, AFailedCropStaysInDrawModeWithThePictureUnchanged) {
  auto m = make();
  const QByteArray before = m->bytes();
  m->toggleMode();
  settle([&] { return m->mode() == PhotoEditModel::Mode::crop; });
  // Stands in for the real cut. The return type is spelled out because a body that only throws
  // would be deduced as void.
  m->cropController().setCut([](const QByteArray&, const QRect&) -> QByteArray {
    throw std::runtime_error("no");
  });
  m->done();
  // The failure comes back through the event loop, and the return to draw mode is the sign that it
  // has been handled.
  ASSERT_TRUE(settle([&] { return m->mode() == PhotoEditModel::Mode::draw; }));
  EXPECT_EQ(snacks, QStringList{QStringLiteral("Could not crop the image")});
  EXPECT_EQ(m->bytes(), before);
  EXPECT_FALSE(result);
  EXPECT_FALSE(m->busy());
}

// A picture the editor cannot open (past the editing budget, or not a picture at all) is
// named as such instead of a progress that never ends, and nothing can be drawn or returned.
TEST_F(PhotoEditTest, APictureThatCannotBeOpenedIsToldAndOffersNothing) {
  struct Case {
    QByteArray bytes;
    PhotoEditModel::Opening opening;
    const char* text;
  };
  // The first claims 20000 × 20000, which is 400 million pixels, and is refused for its size. The
  // second has a PNG signature with no picture behind it.
  const Case cases[] = {
      {qvtest::pngClaiming({20000, 20000}), PhotoEditModel::Opening::tooLarge, "This picture is too large to edit"},
      {QByteArray("\x89PNG\r\n\x1a\n garbage", 17), PhotoEditModel::Opening::unreadable, "Could not open the file"},
  };
  for (const auto& k : cases) {
    auto m = make(k.bytes, false);
    ASSERT_TRUE(settle([&] { return m->refused(); })) << k.text;
    EXPECT_EQ(m->opening(), k.opening);
    // Drawing, finishing and changing the mode are each tried on the refused picture, and none may
    // have an effect.
    tap(*m, {400, 400});
    EXPECT_TRUE(m->annotations()->empty());
    m->done();
    m->toggleMode();
    // Delivers what is still queued, so that a result sent by mistake would show before the check.
    QCoreApplication::processEvents();
    EXPECT_FALSE(result) << k.text;
    EXPECT_EQ(m->mode(), PhotoEditModel::Mode::draw);

    PhotoEditServices s;
    s.strings = KivL10n::forLanguage(UiLanguage::en);
    // The same bytes again through the real screen, to see that the refusal reaches the label and
    // the buttons.
    PhotoEditScreen screen(k.bytes, s);
    screen.resize(600, 700);
    screen.show();
    ASSERT_TRUE(settle([&] { return screen.model().refused(); }));
    auto* refusal = screen.findChild<QLabel*>(QStringLiteral("photoEditRefusal"));
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(refusal->isVisible());
    EXPECT_EQ(refusal->text(), QString::fromUtf8(k.text));
    EXPECT_FALSE(screen.findChild<QWidget*>(QStringLiteral("photoEditProgress"))->isVisible());
    // The number in the colour's name is 0xFFE53935 in decimal, the colour the brush starts with.
    for (const char* key : {"photoEditDone", "photoEditModeToggle", "photoEditTool_brush", "photoEditColor_4293212469"}) {
      EXPECT_FALSE(screen.findChild<QWidget*>(QString::fromLatin1(key))->isEnabled()) << key;
    }
  }
}

// ---- the cropping control

TEST(ImageCrop, TheCentredSquareOfALandscapeIsItsMiddle) {
  const QImage source = gradient(4000, 3000);
  ImageCropController c(CropMode::square);
  std::optional<QByteArray> cut;
  // An absent result is stored as empty bytes, so `cut` has a value once the handler has run. A
  // failed cut then shows in the comparison instead of as a timeout.
  c.setResultHandler([&](std::optional<QByteArray> r) { cut = r ? std::move(r) : QByteArray(); });
  c.setImage(encode(source, "PNG"));
  ASSERT_TRUE(settle([&] { return !c.picture().isNull(); }));
  // The side is the shorter one, 3000, and the rest is split evenly: (4000 - 3000) / 2 = 500 on
  // the left.
  EXPECT_EQ(c.cropRect(), QRectF(500, 0, 3000, 3000));
  c.crop();
  // The status changes within crop() itself, before the event loop has run.
  EXPECT_EQ(c.status(), CropStatus::cropping);
  ASSERT_TRUE(settle([&] { return cut.has_value(); }, std::chrono::seconds(60)));
  EXPECT_EQ(c.status(), CropStatus::idle);
  const QImage out = decoded(*cut).convertToFormat(QImage::Format_RGB32);
  // The cut goes out as PNG, which is lossless, so every pixel has to match the same area of the
  // source.
  EXPECT_EQ(out, source.copy(500, 0, 3000, 3000));
  // The square never leaves the picture and never grows past it.
  c.zoom(4, {0, 0});
  // A factor of 4 would ask for a side of 12000, but the square already has the full height, so
  // neither its size nor its place changes.
  EXPECT_EQ(c.cropRect(), QRectF(500, 0, 3000, 3000));
  c.zoom(0.5, {2000, 1500});
  // The given point stays fixed: the left edge was 1500 away from x 2000 and is now 750 away, at
  // 1250.
  EXPECT_EQ(c.cropRect(), QRectF(1250, 750, 1500, 1500));
  c.pan({-5000, 0});
  // The pan stops at the left edge and the square keeps its size; it is not cut off.
  EXPECT_EQ(c.cropRect(), QRectF(0, 750, 1500, 1500));
}

// The square handed to the cut has one integral side inside the picture, whatever fractions a
// zoom and a pan leave in the rectangle.
TEST(ImageCrop, TheSquareCutIsSquareAfterZoomsAndPans) {
  struct Case {
    const char* name;
    std::function<void(ImageCropController&)> gesture;
    QRect cut;
  };
  // In the last case the side of 300.5 rounds to 301. Starting at 700 it would end at 1001 in a
  // picture 1000 wide, so it starts at 699; the top moves from 500 to 499 for the same reason.
  const Case cases[] = {
      {"untouched: the centred square", [](ImageCropController&) {}, QRect(100, 0, 800, 800)},
      {"zoomed, then panned against the left edge",
       [](ImageCropController& c) {
         c.zoom(0.3755, {500, 400});  // a side of 300.4
         // The zoom put the top at 400 - 400 × 0.3755 = 249.8, and 0.9 more is 250.7, which rounds
         // to 251. The left edge stops at 0, and 300.4 becomes 300.
         c.pan({-1000, 0.9});
       },
       QRect(0, 251, 300, 300)},
      {"half pixels in the bottom-right corner round inside",
       [](ImageCropController& c) { c.setCropRect({699.5, 499.5, 300.5, 300.5}); }, QRect(699, 499, 301, 301)},
  };
  for (const auto& k : cases) {
    ImageCropController c(CropMode::square);
    std::optional<QRect> cut;
    // Records the rectangle instead of cutting, so the test sees what the controller asks for
    // without decoding anything.
    c.setCut([&cut](const QByteArray&, const QRect& rect) {
      cut = rect;
      return QByteArray("cut");
    });
    bool handled = false;
    c.setResultHandler([&handled](std::optional<QByteArray>) { handled = true; });
    QImage picture(1000, 800, QImage::Format_RGB32);
    picture.fill(Qt::gray);
    // The decoded picture is passed along with the bytes, so it does not matter that these bytes
    // are no picture.
    c.setImage(QByteArray("bytes"), picture);
    k.gesture(c);
    c.crop();
    // The handler runs after the cut has returned, so `cut` is set by the time it is read.
    ASSERT_TRUE(settle([&] { return handled; })) << k.name;
    EXPECT_EQ(cut, k.cut) << k.name;
  }
}

// The sampling factors of the frame and whether every quantisation entry is 1.
struct JpegFacts {
  // One byte per component, with the horizontal factor in the upper half and the vertical one in
  // the lower: 0x11 means full resolution both ways.
  QList<int> sampling;
  bool unitTables = false;
};

JpegFacts jpegFacts(const QByteArray& b) {
  JpegFacts f;
  bool sawTable = false, allOnes = true;
  // Starts behind the two-byte start marker. The bound keeps the marker and the length that
  // follows it inside the data.
  for (qsizetype i = 2; i + 4 < b.size();) {
    if (static_cast<uchar>(b[i]) != 0xFF) break;
    const uchar marker = static_cast<uchar>(b[i + 1]);
    // Big-endian, and it counts its own two bytes but not the marker, so the next segment begins
    // at i + 2 + length.
    const int length = (static_cast<uchar>(b[i + 2]) << 8) | static_cast<uchar>(b[i + 3]);
    const qsizetype body = i + 4;
    if (marker == 0xDB) {
      // One segment may hold several tables. Each starts with a byte whose upper half tells
      // whether its 64 entries take one byte or two.
      for (qsizetype t = body; t < i + 2 + length;) {
        const bool wide = static_cast<uchar>(b[t]) >> 4;
        for (int k = 0; k < 64; ++k) {
          const int v = wide ? (static_cast<uchar>(b[t + 1 + 2 * k]) << 8) | static_cast<uchar>(b[t + 2 + 2 * k])
                             : static_cast<uchar>(b[t + 1 + k]);
          if (v != 1) allOnes = false;
        }
        sawTable = true;
        t += 1 + (wide ? 128 : 64);
      }
    } else if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      // Precision, height and width take the first five bytes. Each component then has three
      // bytes: its id, its sampling factors and its table number, so the factors are at offset 1.
      const int components = static_cast<uchar>(b[body + 5]);
      for (int k = 0; k < components; ++k) f.sampling.append(static_cast<uchar>(b[body + 6 + 3 * k + 1]));
    } else if (marker == 0xDA) {
      // Compressed data follows the scan header and has no segment length to step over, so the
      // walk ends here.
      break;
    }
    i += 2 + length;
  }
  // Without a table there is nothing to judge, so `allOnes` alone would be true for data that is
  // no JPEG.
  f.unitTables = sawTable && allOnes;
  return f;
}

TEST(ImageCrop, TheCutKeepsJpegBmpAndIcoAndMakesTheRestPng) {
  const QImage source = gradient(64, 48);
  struct Case {
    const char* format;
    QByteArray input;
    CropOutput output;
    const char* mime;
    QRect cut;
  };
  const QRect part(8, 4, 32, 32);
  // The ICO row expects "image/png" as its type although the output is ICO, because
  // mimeOfImageBytes() has no name of its own for that format. The GIF has a single pixel, so it
  // needs its own rectangle.
  const Case cases[] = {
      {"JPEG", encode(source, "JPEG", 60), CropOutput::jpeg, "image/jpeg", part},
      {"BMP", encode(source, "BMP"), CropOutput::bmp, "image/bmp", part},
      {"ICO", encode(source, "ICO"), CropOutput::ico, "image/png", part},
      {"PNG", encode(source, "PNG"), CropOutput::png, "image/png", part},
      {"WEBP", encode(source, "WEBP", 60), CropOutput::png, "image/png", part},
      {"GIF", tinyGif(), CropOutput::png, "image/png", QRect(0, 0, 1, 1)},
      {"TIFF", encode(source, "TIFF"), CropOutput::png, "image/png", part},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const QByteArray& input = c.input;
    // encode() gives empty bytes when the Qt image plugin is absent; the message then names the
    // real cause.
    ASSERT_FALSE(input.isEmpty()) << "no writer";
    EXPECT_EQ(cropOutputOf(input), c.output);
    const QByteArray out = cutImageBytes(input, c.cut);
    EXPECT_EQ(decoded(out).size(), c.cut.size());
    EXPECT_EQ(mimeOfImageBytes(out), QString::fromLatin1(c.mime));
    QBuffer buffer;
    buffer.setData(out);
    buffer.open(QIODevice::ReadOnly);
    const QByteArray kind = QImageReader::imageFormat(&buffer);
    // Indexed by the value of CropOutput, so the order here has to follow the order of its
    // enumerators.
    const char* expected[] = {"jpeg", "bmp", "ico", "png"};
    EXPECT_EQ(kind, QByteArray(expected[static_cast<int>(c.output)]));
    if (c.output == CropOutput::jpeg) {
      const JpegFacts facts = jpegFacts(out);
      // Three components, all at full resolution: colour is not reduced in the cut, whatever the
      // input used.
      EXPECT_EQ(facts.sampling, (QList<int>{0x11, 0x11, 0x11}));
      EXPECT_TRUE(facts.unitTables);
    }
  }
  // Bytes that cannot be decoded throw, and so does a rectangle that lies wholly outside the 64 ×
  // 48 picture.
  EXPECT_THROW(cutImageBytes(QByteArray("nope"), QRect(0, 0, 4, 4)), std::runtime_error);
  EXPECT_THROW(cutImageBytes(encode(source, "PNG"), QRect(100, 100, 4, 4)), std::runtime_error);
}

// ---- the editors' chrome

// The bar is black in every theme; under a light application palette and an application style
// sheet (as the frame sets them) the title must still be drawn in a readable ink.
TEST(EditorChrome, TheTitleIsReadableUnderALightApplicationTheme) {
  // The palette and style sheet belong to the whole process. The destructor puts them back even
  // when an ASSERT leaves the test early, so later tests are not affected.
  struct Restore {
    QPalette palette = QApplication::palette();
    QString sheet = qApp->styleSheet();
    ~Restore() {
      qApp->setStyleSheet(sheet);
      QApplication::setPalette(palette);
    }
  } restore;
  QPalette light = restore.palette;
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) light.setColor(role, QColor(0x1c1b1f));
  light.setColor(QPalette::Window, Qt::white);
  QApplication::setPalette(light);
  qApp->setStyleSheet(QStringLiteral("QDialog { background: white; } QPushButton { color: #1c1b1f; }"));
  {
    QWidget page;
    buildEditorChrome(&page, QStringLiteral("Edit"));
    page.resize(480, 200);
    page.show();
    auto* title = page.findChild<QLabel*>(QStringLiteral("editorTitle"));
    ASSERT_TRUE(title);
    const QImage shot =
        page.grab(QRect(title->mapTo(&page, QPoint(0, 0)), title->size())).toImage().convertToFormat(QImage::Format_RGB32);
    // The label's top right corner is taken as the bar's own colour; the check for black below
    // would fail if a letter reached it.
    const QRgb bar = shot.pixel(shot.width() - 1, 0);
    double best = 1;
    for (int y = 0; y < shot.height(); ++y) {
      // Smoothed edges of the letters have less contrast than their core, so the highest value is
      // the one that stands for the ink.
      for (int x = 0; x < shot.width(); ++x) best = std::max(best, contrastRatio(shot.pixel(x, y), bar));
    }
    EXPECT_EQ(QColor(bar), QColor(Qt::black));
    // 4.5 is the usual accessibility minimum for normal text.
    EXPECT_GE(best, 4.5);
  }
}

// ---- the avatar cropper

class AvatarCropTest : public ::testing::Test {
 protected:
  std::unique_ptr<AvatarCropModel> make(QByteArray bytes, bool decodable = true) {
    ImageEditServices s;
    s.showSnack = [this](QString t) { snacks.append(t); };
    auto m = std::make_unique<AvatarCropModel>(std::move(bytes), s);
    QObject::connect(m.get(), &AvatarCropModel::finished, [this](const CroppedAvatar& a) { result = a; });
    auto* model = m.get();
    // Connected after the model is built. The lambda holds the plain pointer because the
    // unique_ptr is a local that is returned to the test.
    QObject::connect(model, &AvatarCropModel::changed, [this, model] { busyTrail.append(model->busy()); });
    settle([&] { return !m->controller().picture().isNull(); }, std::chrono::milliseconds(decodable ? 5000 : 300));
    return m;
  }
  QStringList snacks;
  std::optional<CroppedAvatar> result;
  QList<bool> busyTrail;  // busy at each change: a quick worker may finish before the call returns
};

TEST_F(AvatarCropTest, JpegStaysJpegUntilRotatedAndFourTurnsComeBack) {
  const QByteArray jpeg = encode(gradient(120, 80), "JPEG", 95);
  auto m = make(jpeg);
  m->done();
  ASSERT_TRUE(settle([&] { return result.has_value(); }));
  EXPECT_EQ(result->mimeType, u"image/jpeg");
  // The crop is the centred square, so its side is the shorter edge of 120 × 80.
  EXPECT_EQ(decoded(result->bytes).size(), QSize(80, 80));

  result.reset();
  // Loading and the first done() have left entries here; only those of the rotation are to be
  // compared.
  busyTrail.clear();
  m->rotate();
  ASSERT_TRUE(settle([&] { return !m->busy(); }));
  EXPECT_EQ(busyTrail, (QList<bool>{true, false}));
  EXPECT_EQ(m->controller().picture().size(), QSize(80, 120));
  m->done();
  ASSERT_TRUE(settle([&] { return result.has_value(); }));
  // Rotation has turned the model's bytes into PNG, and the cut keeps the format it is given.
  EXPECT_EQ(result->mimeType, u"image/png");

  // The top-left pixel becomes the top-right one; four turns restore every pixel.
  const QImage source = gradient(30, 20);
  QByteArray turned = encode(source, "PNG");
  const QImage once = decoded(rotateClockwisePng(turned)).convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(once.size(), QSize(20, 30));
  // The turned picture is 20 wide, so its top right pixel is at x 19.
  EXPECT_EQ(once.pixel(19, 0), source.pixel(0, 0));
  // Each turn decodes and encodes again, so one lossy step or one shifted pixel would show after
  // four.
  for (int i = 0; i < 4; ++i) turned = rotateClockwisePng(turned);
  EXPECT_EQ(decoded(turned).convertToFormat(QImage::Format_RGB32), source);
}

TEST_F(AvatarCropTest, FailuresRotationSilentCropToldAndTheScreenStays) {
  auto broken = make(QByteArray("not a picture"), false);
  broken->rotate();
  ASSERT_TRUE(settle([&] { return !broken->busy(); }));
  // A failed rotation leaves the bytes as they were and gives no message, while a failed crop
  // below does.
  EXPECT_EQ(broken->bytes(), QByteArray("not a picture"));
  EXPECT_TRUE(snacks.isEmpty());

  auto m = make(encode(gradient(60, 60), "PNG"));
  m->controller().setCut([](const QByteArray&, const QRect&) -> QByteArray { throw std::runtime_error("x"); });
  busyTrail.clear();
  m->done();
  ASSERT_TRUE(settle([&] { return !snacks.isEmpty(); }));
  EXPECT_EQ(busyTrail, (QList<bool>{true, false}));
  EXPECT_EQ(snacks, QStringList{QStringLiteral("Could not crop the image")});
  EXPECT_FALSE(result);
}

TEST(AvatarCropScreenTest, BackGivesNothing) {
  QStackedWidget stack;
  Navigator navigator(&stack);
  auto* home = new QWidget;
  navigator.push([home] { return home; });
  auto out = async::testing::capture(showAvatarCropper(home, encode(gradient(40, 40), "PNG")));
  // Depth 2 is the home page with the cropper on top, so the pop below removes the cropper.
  ASSERT_TRUE(settle([&] { return navigator.depth() == 2; }));
  EXPECT_TRUE(qobject_cast<AvatarCropScreen*>(navigator.topRoute()->page.data()));
  navigator.pop();
  ASSERT_TRUE(settle([&] { return out->done; }));
  ASSERT_TRUE(out->value);
  // Two levels: the outer value shows that the coroutine ended normally, the empty inner one that
  // no avatar was chosen.
  EXPECT_FALSE(out->value->has_value());
}

TEST(MimeOfImageBytes, ByContentWithPngForTheRest) {
  const QImage image = gradient(8, 8);
  struct Case {
    QByteArray bytes;
    const char* mime;
  };
  // TIFF and ICO are real pictures here and still give "image/png", as garbage and empty bytes do,
  // so that answer does not prove that the content is a PNG.
  const Case cases[] = {
      {encode(image, "JPEG"), "image/jpeg"}, {encode(image, "PNG"), "image/png"},
      {encode(image, "WEBP"), "image/webp"}, {encode(image, "BMP"), "image/bmp"},
      {tinyGif(), "image/gif"},   {encode(image, "TIFF"), "image/png"},
      {encode(image, "ICO"), "image/png"},   {QByteArray("garbage bytes here"), "image/png"},
      {QByteArray(), "image/png"},
  };
  for (const auto& c : cases) EXPECT_EQ(mimeOfImageBytes(c.bytes), QString::fromLatin1(c.mime)) << c.mime;
}

}  // namespace
}  // namespace kiv::messenger
