/*
 * Paints a panel's backdrop as a crop of the blurred wallpaper behind it, which makes the panel
 * look like frosted glass. paintAt does the drawing, for the widget itself and for other surfaces
 * handed to it, and fills with a flat tint when effects are off or there is no wallpaper image.
 * Event filters on the ancestors request a repaint when one of them moves. A separate reading tint
 * can be laid under another widget, which is then marked with a property that liesOnReadingTint
 * looks for up the parent chain.
 */
#include "ui/glass_backdrop.h"

#include <algorithm>

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include "theme/glass_effects.h"
#include "ui/wallpaper.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {

GlassBackdrop::GlassBackdrop(double sigma, QWidget* parent)
    : QWidget(parent), sigma_(glassBlur(sigma).sigmaX) {
  setAttribute(Qt::WA_StyledBackground, false);
  connect(&GlassEffects::instance(), &GlassEffects::enabledChanged, this, [this] { update(); });
  watchAncestors();
}

// The backdrop shows the wallpaper at the panel's place in the window, so it is stale whenever
// an ancestor moves: a scrolled page moves its content, and the window system may carry the
// old pixels along instead of repainting them.
void GlassBackdrop::watchAncestors() {
  // Can be repeated after a reparenting: Qt moves a filter that is already installed rather than
  // adding it twice.
  for (QWidget* w = parentWidget(); w; w = w->parentWidget()) w->installEventFilter(this);
}

bool GlassBackdrop::event(QEvent* event) {
  if (event->type() == QEvent::ParentChange) watchAncestors();
  if (event->type() == QEvent::Move) update();
  return QWidget::event(event);
}

bool GlassBackdrop::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Move) update();
  // An ancestor with a new parent brings a new chain above it, which needs the filter as well.
  if (event->type() == QEvent::ParentChange && watched != this) watchAncestors();
  return QWidget::eventFilter(watched, event);
}

void GlassBackdrop::setCornerRadius(double radius) {
  radius_ = radius;
  update();
}

void GlassBackdrop::setReadingTint(double alpha) {
  readingTint_ = alpha;
  update();
}

QColor GlassBackdrop::readingTint(const GlassInk& ink, double alpha) {
  // At 80 % of the sheet colour the accent keeps 4.5:1 over the brightest blob of a wallpaper.
  return QColor::fromRgba(withAlpha(ink.sheetBase, alpha));
}

// Gives the single colour that results from painting `fill` over the default reading tint.
QColor GlassBackdrop::readingFill(const QColor& fill, const GlassInk& ink) {
  return QColor::fromRgba(compositeOver(fill.rgba(), readingTint(ink).rgba()));
}

namespace {
// Paints the reading tint into a widget before the widget paints itself there.
class ReadingTintUnder final : public QObject {
 public:
  // The surface is the parent, so the filter is deleted along with it.
  ReadingTintUnder(QWidget* surface, double radius) : QObject(surface), radius_(radius) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint) return false;
    auto* surface = static_cast<QWidget*>(watched);
    const auto context = UiContext::find(surface);
    QPainter p(surface);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(GlassBackdrop::readingTint(context ? context->theme.glassInk() : GlassInk::dark()));
    p.drawRoundedRect(QRectF(surface->rect()), radius_, radius_);
    // Returning false lets the widget go on to paint itself over the tint. The painter above is
    // closed on return, as Qt allows one active painter per widget.
    return false;
  }

 private:
  double radius_;
};
}  // namespace

namespace {
constexpr const char* kReadingTintMark = "kivReadingTint";
}  // namespace

// Meant to be called once per surface: each call adds another filter, and translucent tints would
// stack.
void GlassBackdrop::tintUnder(QWidget* surface, double radius) {
  surface->installEventFilter(new ReadingTintUnder(surface, radius));
  markReadingTint(surface);
}

void GlassBackdrop::markReadingTint(QWidget* surface) { surface->setProperty(kReadingTintMark, true); }

bool GlassBackdrop::liesOnReadingTint(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (w->property(kReadingTintMark).toBool()) return true;
  }
  return false;
}

void GlassBackdrop::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintAt(p, this, QRectF(rect()), radius_, sigma_, readingTint_, wallpaper_);
}

void GlassBackdrop::paintAt(QPainter& p, const QWidget* surface, const QRectF& box, double radius, double sigma,
                            double readingTint, GlassBackground* wallpaper) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(box, radius, radius);
  // Intersecting keeps any clip the caller has already set on the painter.
  p.setClipPath(shape, Qt::IntersectClip);
  if (!wallpaper) wallpaper = GlassBackground::behind(surface);
  const auto context = UiContext::find(surface);
  const GlassInk ink = context ? context->theme.glassInk() : GlassInk::dark();
  if (GlassEffects::instance().enabled() && wallpaper && wallpaper->ensureImage()) {
    const QImage* blurred = wallpaper->cache().blurred(sigma);
    // Image pixels per wallpaper pixel. With an image 250 wide for a wallpaper 1000 wide the ratio
    // is 0.25, so a 400 x 80 box at (200, 100) reads the 100 x 20 area at (50, 25). The max keeps
    // a zero width from dividing.
    const double ratio = blurred->width() / std::max(1.0, double(wallpaper->width()));
    // Both points are mapped into the wallpaper's window and subtracted, giving the box's place on
    // the wallpaper. mapTo needs an ancestor as its target, so surface and wallpaper must share a
    // window.
    const QPoint origin = surface->mapTo(wallpaper->window(), box.topLeft().toPoint()) -
                          wallpaper->mapTo(wallpaper->window(), QPoint(0, 0));
    const QRectF source(origin.x() * ratio, origin.y() * ratio, box.width() * ratio, box.height() * ratio);
    p.drawImage(box, *blurred, source);
    if (readingTint > 0) p.fillPath(shape, QColor::fromRgba(withAlpha(ink.sheetBase, readingTint)));
  } else {
    p.fillPath(shape, QColor::fromRgba(ink.backdropTint));
  }
  p.restore();
}

}  // namespace kiv::messenger
