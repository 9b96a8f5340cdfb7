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
  for (QWidget* w = parentWidget(); w; w = w->parentWidget()) w->installEventFilter(this);
}

bool GlassBackdrop::event(QEvent* event) {
  if (event->type() == QEvent::ParentChange) watchAncestors();
  if (event->type() == QEvent::Move) update();
  return QWidget::event(event);
}

bool GlassBackdrop::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Move) update();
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

void GlassBackdrop::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), radius_, radius_);
  p.setClipPath(shape);
  GlassBackground* wallpaper = wallpaper_ ? wallpaper_ : GlassBackground::behind(this);
  const auto context = UiContext::find(this);
  const GlassInk ink = context ? context->theme.glassInk() : GlassInk::dark();
  if (GlassEffects::instance().enabled() && wallpaper && wallpaper->ensureImage()) {
    const QImage* blurred = wallpaper->cache().blurred(sigma_);
    const double ratio = blurred->width() / std::max(1.0, double(wallpaper->width()));
    const QPoint origin = mapTo(wallpaper->window(), QPoint(0, 0)) -
                          wallpaper->mapTo(wallpaper->window(), QPoint(0, 0));
    const QRectF source(origin.x() * ratio, origin.y() * ratio, width() * ratio, height() * ratio);
    p.drawImage(QRectF(rect()), *blurred, source);
    if (readingTint_ > 0) p.fillPath(shape, QColor::fromRgba(withAlpha(ink.sheetBase, readingTint_)));
    return;
  }
  p.fillPath(shape, QColor::fromRgba(ink.backdropTint));
}

}  // namespace kiv::messenger
