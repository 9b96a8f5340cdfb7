#pragma once
// Scenes for the screenshot program: each renders one picture of a real screen, usually against
// an in-process test server, and the program saves it as <out>/<stem>.png.
//
//   QV_SCREENSHOT_SCENE(signIn, "signin") {
//     kiv::testserver::TestServer server;
//     ...
//     return qv::shots::grab(widget, {900, 640});
//   }
//
// Scene files are compiled into the program itself (not a library), so their static
// registration is never dropped by the linker.
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <QImage>
#include <QList>
#include <QRect>
#include <QSize>
#include <QStringList>

#include <QWidget>

namespace kiv::messenger {
enum class QuorvaleThemeId;
enum class UiLanguage;
}
namespace kiv::async {
class Scheduler;
}

namespace qv::shots {

struct Scene {
  std::string stem;
  std::function<QImage()> render;
  // Rendered only when named in --only (a scene for a pass of its own).
  bool onRequest = false;
};

// What the program was asked to show the scenes in (--language, --text-scale): the language of
// the screens that follow the system's (none: each scene's own), and the user's text size, which
// every application frame takes as it shows.
struct ShotOptions {
  std::optional<kiv::messenger::UiLanguage> language;
  double textScale = 1.0;
};
ShotOptions& shotOptions();
kiv::messenger::UiLanguage languageOr(kiv::messenger::UiLanguage fallback);
// From now on each application frame shows at the text size of the options (main calls it once).
void applyTextScaleToFrames();

// Registration order is unspecified across files; the program sorts by stem.
bool registerScene(Scene scene);
const std::vector<Scene>& scenes();

// Shows the widget at this size, lets it lay out and paint, and returns what it shows.
QImage grab(QWidget& widget, QSize size);
// What the widget shows now, as it stands (read by the contrast check when it runs).
QImage shotOf(QWidget& widget);
// Spins the real event loop until the condition holds. Every wait has the hang guard's limit:
// a busy machine is slow, not wrong. When the limit passes first, the scene fails (the program
// names it and `what` it waited for) and its picture, of a half-built page, is not kept; returns
// whether the condition holds.
bool waitUntil(std::string_view what, const std::function<bool()>& condition,
               std::source_location where = std::source_location::current());
// The clock the waits measure their limit on (null: the real one).
void setWaitClockForTesting(kiv::async::Scheduler* clock);

// A scene's picture, or why it failed (lines that name the scene) and no picture.
struct SceneOutcome {
  QImage image;
  QStringList failures;
};
// Renders the scene: one that threw or whose wait gave up fails.
SceneOutcome renderScene(const Scene& scene);
// Lets queued work and repaints run for this long.
void settle(int ms = 100);
// The keyboard from the window's opening: Tab until a list has the focus, then Down `downs`
// times, as a keyboard user reaches a row. False when Tab never reaches a list.
bool tabToList(QWidget& window, int downs);
// The window with the open modal (a sheet or dialog) drawn where it stands over it.
QImage grabWithModal(QWidget& window, QSize size);
// The dialog over the dimmed page, centred in a window of this size, as the window shows it.
QImage overDimmed(QImage page, QWidget& dialog, QSize size);
// Shows the window, runs `open` (which opens a modal and returns once it closes), pictures the
// window with the modal once it is up, and dismisses it.
QImage shootModal(QWidget& window, QSize size, const std::function<void()>& open);
// The corner of the screen's area that holds a stack of pop-ups, with a margin of desktop
// around it, under a plain backdrop that stands for the desktop (shown until it goes).
struct DesktopCorner {
  QRect rect;
  std::unique_ptr<QWidget> backdrop;
};
DesktopCorner desktopCorner(QRect stack, QRect screenArea);
// Places the pictures in a row, each under its caption (e.g. the theme's name).
QImage sideBySide(const QList<QImage>& images, const QStringList& captions = {});
// The picture in the dark Sunset theme, then in the light White one, side by side under the
// themes' names.
QImage inBothThemes(const std::function<QImage(kiv::messenger::QuorvaleThemeId)>& pictureIn);
// The same for one of a scene file's pictures: `pictureIn(theme, which)`.
template <class Picture, class Which>
QImage inBothThemes(Picture pictureIn, Which which) {
  return inBothThemes([&](kiv::messenger::QuorvaleThemeId id) { return pictureIn(id, which); });
}

}  // namespace qv::shots

#define QV_SCREENSHOT_SCENE(ident, stem)                                                        \
  static QImage qvShotRender_##ident();                                                         \
  [[maybe_unused]] static const bool qvShotRegistered_##ident =                                 \
      ::qv::shots::registerScene({stem, &qvShotRender_##ident});                                \
  static QImage qvShotRender_##ident()

// A scene rendered only when asked for by name (--only).
#define QV_SCREENSHOT_SCENE_ON_REQUEST(ident, stem)                                             \
  static QImage qvShotRender_##ident();                                                         \
  [[maybe_unused]] static const bool qvShotRegistered_##ident =                                 \
      ::qv::shots::registerScene({stem, &qvShotRender_##ident, true});                          \
  static QImage qvShotRender_##ident()
