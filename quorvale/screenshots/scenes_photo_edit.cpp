// The photo editor with a stroke, an arrow, a frame and a caption over a landscape, and on a
// picture too large to edit; its crop view; and the avatar cropper with its circular guide.
#include <cmath>

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QBuffer>
#include <QVBoxLayout>

#include "async/loop.h"
#include "async/testing.h"
#include "frame/application_frame.h"
#include "i18n/kiv_l10n.h"
#include "photo_edit/avatar_crop.h"
#include "photo_edit/photo_edit_screen.h"
#include "picture_bytes.h"
#include "screenshot_scene.h"
#include "theme/theme_controller.h"
#include "utils/memory_key_value_store.h"

namespace {

using namespace kiv::messenger;

// A drawn landscape: sky, sun, two ranges of hills and a lake.
QByteArray landscape(QSize size) {
  // Proportions are fractions of w and h, and layers are painted back to front, each covering the
  // lower part of the one before: sky, sun, far hills, near hills, lake. Reordering the fills
  // would hide the front ones.
  QImage image(size, QImage::Format_RGB32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const double w = size.width(), h = size.height();
  // The gradient stops at 60 % of the height. Below that the last colour continues, but the far
  // hills cover it, as their ridge starts at 55 % on the left and 45 % on the right.
  QLinearGradient sky(0, 0, 0, h * 0.6);
  sky.setColorAt(0, QColor(0x3A, 0x6E, 0xA5));
  sky.setColorAt(1, QColor(0xF6, 0xC1, 0x8B));
  p.fillRect(image.rect(), sky);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xFF, 0xE0, 0x9A));
  // Both radii come from h, so the sun stays round at any aspect ratio. At 1600 by 1000 its centre
  // is (1152, 360) and its radius 90.
  p.drawEllipse(QPointF(w * 0.72, h * 0.36), h * 0.09, h * 0.09);
  QPainterPath far;
  far.moveTo(0, h * 0.55);
  far.cubicTo(w * 0.2, h * 0.3, w * 0.35, h * 0.5, w * 0.5, h * 0.38);
  far.cubicTo(w * 0.65, h * 0.28, w * 0.85, h * 0.5, w, h * 0.45);
  // The ridge is taken down to both bottom corners; filling closes the path, so everything under
  // the curve is coloured.
  far.lineTo(w, h);
  far.lineTo(0, h);
  p.fillPath(far, QColor(0x5B, 0x6C, 0x8F));
  QPainterPath near;
  near.moveTo(0, h * 0.7);
  near.cubicTo(w * 0.3, h * 0.55, w * 0.6, h * 0.75, w, h * 0.62);
  near.lineTo(w, h);
  near.lineTo(0, h);
  p.fillPath(near, QColor(0x2F, 0x5D, 0x50));
  // The gradient starts at 0.8 h but the lake at 0.82 h, so the top row of water is already a
  // tenth of the way to the darker colour.
  QLinearGradient lake(0, h * 0.8, 0, h);
  lake.setColorAt(0, QColor(0x6F, 0x9F, 0xC8));
  lake.setColorAt(1, QColor(0x2E, 0x4F, 0x77));
  p.fillRect(QRectF(0, h * 0.82, w, h * 0.18), lake);
  // The painter lets go of the image before it is read for encoding.
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

QCoro::Task<std::optional<QString>> summitCaption() {
  // Answers at once without a dialog, so the text tool gets its caption with nobody to type it.
  co_return QStringLiteral("We camp here");
}

// Needs at least one point, since front() and back() are read unchecked. The last point gets both
// a move and the release: three points give a press at the first, moves to the second and third,
// and a release at the third.
void drag(PhotoEditModel& m, QSizeF box, QList<QPointF> points) {
  m.press(points.front(), box);
  for (qsizetype i = 1; i < points.size(); ++i) m.move(points[i], box);
  m.release(points.back(), box);
}

// The window becomes the parent of the screen and owns it, so the returned pointer lasts only as
// long as the window. The picture may not be decoded yet on return; callers wait for it before
// using its size.
PhotoEditScreen* editorWith(QWidget& window) {
  PhotoEditServices services;
  services.strings = KivL10n::forLanguage(UiLanguage::en);
  services.askCaption = [] { return summitCaption(); };
  auto* screen = new PhotoEditScreen(landscape({1600, 1000}), services, &window);
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(screen);
  return screen;
}

// The application frame in a theme (its palette and style sheet, as in the program) around a
// page for the scene.
struct ThemedPage {
  explicit ThemedPage(QuorvaleThemeId id, QSize size) : themes(std::make_shared<MemoryKeyValueStore>()) {
    // The theme is set and the loop drained before the frame is created, so the frame starts in
    // the requested theme.
    auto outcome = kiv::async::testing::capture(themes.setTheme(id));
    kiv::async::drain();
    frame = quorvale::createApplicationFrame({.themes = &themes});
    page = new QWidget;
    frame->setContent(page);
    frame->resize(size);
    frame->show();
  }
  // Declared before the frame, which is given a pointer to it: members are destroyed in reverse
  // order, so the controller outlives the frame.
  ThemeController themes;
  std::unique_ptr<quorvale::ApplicationFrame> frame;
  QWidget* page = nullptr;
};

QImage photoEditorIn(QuorvaleThemeId id) {
  ThemedPage themed(id, {960, 720});
  QWidget& window = *themed.page;
  auto* screen = editorWith(window);
  auto& m = screen->model();
  qv::shots::waitUntil("the picture to decode", [&] { return !m.picture().isNull(); });
  // The canvas size is read next and every drawing point is derived from it, so the layout has to
  // be at rest first.
  qv::shots::settle();
  auto* canvas = screen->findChild<QWidget*>(QStringLiteral("photoEditCanvas"));
  const QSizeF box = canvas->size();
  const QRectF r = fittedImageRect(box, m.picture().size());
  // Turns fractions of the picture into canvas coordinates, so the drawing lands on the same spots
  // of the landscape whatever margins surround it. With a left edge of 30 and a width of 900, u =
  // 0.1 gives x = 120.
  auto at = [&](double u, double v) { return QPointF(r.left() + u * r.width(), r.top() + v * r.height()); };
  QList<QPointF> wave;
  // 31 points run from 0.08 to 0.38 of the width. The sine's angle reaches 18 radians, so the line
  // makes just under three waves around 0.86 of the height.
  for (int i = 0; i <= 30; ++i) wave.append(at(0.08 + 0.3 * i / 30.0, 0.86 + 0.03 * std::sin(i * 0.6)));
  // No tool or colour is selected before this stroke, so it is drawn with those the model starts
  // with.
  drag(m, box, wave);
  m.selectTool(PhotoTool::arrow);
  m.selectColor(0xFFFDD835);
  drag(m, box, {at(0.35, 0.2), at(0.42, 0.26), at(0.62, 0.34)});
  m.selectTool(PhotoTool::rect);
  m.selectColor(0xFFFFFFFF);
  drag(m, box, {at(0.6, 0.25), at(0.7, 0.35), at(0.84, 0.48)});
  m.selectTool(PhotoTool::text);
  // A press and release on one spot is a click. The caption comes from the askCaption coroutine,
  // so the wait below counts it along with the stroke, arrow and frame.
  m.press(at(0.06, 0.1), box);
  m.release(at(0.06, 0.1), box);
  qv::shots::waitUntil("the four annotations", [&] { return m.annotations()->size() == 4; });
  // Changed only after all four annotations exist, so the caption is finished under the text tool.
  m.selectTool(PhotoTool::brush);
  m.selectColor(0xFFE53935);
  return qv::shots::grab(*themed.frame, {960, 720});
}

QV_SCREENSHOT_SCENE(photoEditor, "photo_editor") {
  return qv::shots::inBothThemes([](QuorvaleThemeId id) { return photoEditorIn(id); });
}

// A picture past the editing budget: the editor says so and offers nothing to do.
QImage refusedEditorIn(QuorvaleThemeId id) {
  ThemedPage themed(id, {640, 480});
  // askCaption stays unset, as this scene never places a text.
  PhotoEditServices services;
  services.strings = KivL10n::forLanguage(UiLanguage::en);
  auto* screen = new PhotoEditScreen(qvtest::pngClaiming({20000, 20000}), services, themed.page);
  auto* layout = new QVBoxLayout(themed.page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(screen);
  qv::shots::waitUntil("the editor to refuse the picture", [&] { return screen->model().refused(); });
  qv::shots::settle();
  return qv::shots::grab(*themed.frame, {640, 480});
}

QV_SCREENSHOT_SCENE(photoEditorRefused, "photo_editor_refused") {
  return qv::shots::inBothThemes([](QuorvaleThemeId id) { return refusedEditorIn(id); });
}

QV_SCREENSHOT_SCENE(photoEditorCrop, "photo_editor_crop") {
  // A bare window without the themed frame, so this scene gives a single picture instead of one
  // per theme.
  QWidget window;
  auto* screen = editorWith(window);
  window.resize(960, 720);
  window.show();
  auto& m = screen->model();
  qv::shots::waitUntil("the picture to decode", [&] { return !m.picture().isNull(); });
  m.toggleMode();
  // The crop controller has a picture of its own to wait for; the rectangle is set only once that
  // is there. Its right and bottom edges, 1260 and 840, lie within the 1600 by 1000 landscape.
  qv::shots::waitUntil("the crop view's picture", [&] { return !m.cropController().picture().isNull(); });
  m.cropController().setCropRect(QRectF(260, 140, 1000, 700));
  return qv::shots::grab(window, {960, 720});
}

QImage avatarCropIn(QuorvaleThemeId id) {
  ThemedPage themed(id, {720, 720});
  ImageEditServices services;
  services.strings = KivL10n::forLanguage(UiLanguage::en);
  auto* screen = new AvatarCropScreen(landscape({1600, 1000}), services, themed.page);
  auto* layout = new QVBoxLayout(themed.page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(screen);
  auto& c = screen->model().controller();
  // The zoom below acts on the controller's picture, so it has to wait for it.
  qv::shots::waitUntil("the crop view's picture", [&] { return !c.picture().isNull(); });
  c.zoom(0.7, QPointF(1150, 360));
  qv::shots::settle();
  return qv::shots::grab(*themed.frame, {720, 720});
}

QV_SCREENSHOT_SCENE(avatarCrop, "avatar_crop") {
  return qv::shots::inBothThemes([](QuorvaleThemeId id) { return avatarCropIn(id); });
}

}  // namespace
