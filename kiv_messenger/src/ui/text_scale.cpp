#include "ui/text_scale.h"

#include <cmath>

#include <QApplication>
#include <QEvent>
#include <QWidget>

namespace kiv::messenger {

namespace {

// The size a widget's own font was given (at 100 %) and the size it shows now.
constexpr char kBase[] = "_kiv_text_base_px";
constexpr char kShown[] = "_kiv_text_shown_px";

}  // namespace

KivTextScale& KivTextScale::instance() {
  static auto* scale = new KivTextScale();
  return *scale;
}

KivTextScale::KivTextScale() {
  if (auto* app = QCoreApplication::instance()) {
    setParent(app);
    app->installEventFilter(this);
  }
}

int KivTextScale::pixels(double px) {
  return std::max(1, static_cast<int>(std::lround(px * instance().factor_)));
}

void KivTextScale::keepPixelSize(QWidget* widget, int px) {
  instance();
  // Noted as shown here, without a size at 100 %: neither the font change nor a later factor
  // touches it.
  widget->setProperty(kBase, QVariant());
  widget->setProperty(kShown, px);
  QFont f = widget->font();
  f.setPixelSize(px);
  widget->setFont(f);
}

void KivTextScale::setFactor(double factor) {
  if (!(factor > 0) || factor == factor_) return;
  factor_ = factor;
  for (QWidget* w : QApplication::allWidgets()) {
    const QVariant base = w->property(kBase);
    if (base.isValid()) show(w, base.toInt());
  }
  Q_EMIT changed();
}

void KivTextScale::show(QWidget* widget, int base) {
  const int shown = pixels(base);
  widget->setProperty(kBase, base);
  widget->setProperty(kShown, shown);
  if (widget->font().pixelSize() == shown) return;
  QFont f = widget->font();
  f.setPixelSize(shown);
  widget->setFont(f);
  // A style sheet's font-size wins over the widget's font: that size stays as it is.
  if (widget->font().pixelSize() != shown) widget->setProperty(kShown, widget->font().pixelSize());
}

void KivTextScale::noteFont(QWidget* widget) {
  const int px = widget->font().pixelSize();
  const QVariant shown = widget->property(kShown);
  if (shown.isValid() && shown.toInt() == px) return;  // set here
  const QWidget* parent = widget->parentWidget();
  const bool ownSize = px > 0 && !(parent && parent->font().pixelSize() == px);
  if (!ownSize) {
    if (px > 0 && widget->testAttribute(Qt::WA_SetFont)) {
      // A copy of its parent's font, whose size already shows at the factor.
      widget->setProperty(kBase, static_cast<int>(std::lround(px / factor_)));
      widget->setProperty(kShown, px);
    } else if (shown.isValid()) {
      // Its size is inherited (or in points, which grow with the application font) again.
      widget->setProperty(kBase, QVariant());
      widget->setProperty(kShown, QVariant());
    }
    return;
  }
  show(widget, px);
}

bool KivTextScale::eventFilter(QObject* watched, QEvent* event) {
  // The font set here comes back as a change of its own: not noted again.
  if (event->type() == QEvent::FontChange && watched->isWidgetType() && !noting_) {
    noting_ = true;
    noteFont(static_cast<QWidget*>(watched));
    noting_ = false;
  }
  return false;
}

}  // namespace kiv::messenger
