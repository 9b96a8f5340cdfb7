/*
 * Provides the shared CRM look: pills, cards, labels, choosers, page frames, and dialogs and
 * sheets. Colours are worked out from the scheme around a widget, mostly while it paints, and a
 * mark on a paper surface switches the labels inside it to ink. A pill's size comes from one
 * calculation that both layout and painting use. Dialogs and sheets share one path: openOverlay
 * creates the overlay, lets the caller build its body, and runOverlay then waits for the close
 * signal, fades the overlay out and returns the result. The fade's duration is one value shared by
 * all overlays.
 */
#include "crm/crm_components.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTextEdit>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include "async/completion.h"
#include "i18n/kiv_l10n.h"
#include "protocol/all.h"
#include "theme/glass_effects.h"
#include "ui/shared_components.h"
#include "ui/side_scroll.h"
#include "ui/text_scale.h"
#include "ui/theme_access.h"
#include "ui/wallpaper.h"
#include "widgets/navigator.h"
#include "widgets/route_observer.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {

namespace {

// What a scheme without a colour falls back to.
QColor schemeColor(const std::optional<Argb>& value, QRgb fallback) {
  return QColor::fromRgba(value.value_or(fallback));
}
bool isDark(const ColorScheme& s) { return s.brightness == Brightness::dark; }
QColor primaryOf(const ColorScheme& s) { return schemeColor(s.primary, 0xFF6750A4); }
QColor onPrimaryOf(const ColorScheme& s) { return schemeColor(s.onPrimary, isDark(s) ? 0xFF381E72 : 0xFFFFFFFF); }
QColor surfaceOf(const ColorScheme& s) { return schemeColor(s.surface, isDark(s) ? 0xFF141218 : 0xFFFFFBFE); }
QColor onSurfaceOf(const ColorScheme& s) { return schemeColor(s.onSurface, isDark(s) ? 0xFFE6E0E9 : 0xFF1C1B1F); }
QColor onSurfaceVariantOf(const ColorScheme& s) {
  // There is no light or dark fallback for this one: a scheme without it shows muted text in its
  // plain text colour.
  if (s.onSurfaceVariant) return QColor::fromRgba(*s.onSurfaceVariant);
  return onSurfaceOf(s);
}
QColor surfaceContainerOf(const ColorScheme& s) {
  return schemeColor(s.surfaceContainer, isDark(s) ? 0xFF211F26 : 0xFFF3EDF7);
}
QColor outlineOf(const ColorScheme& s) { return schemeColor(s.outline, isDark(s) ? 0xFF938F99 : 0xFF79747E); }
QColor errorOf(const ColorScheme& s) { return schemeColor(s.error, isDark(s) ? 0xFFF2B8B5 : 0xFFB3261E); }

QColor withAlpha(QColor c, double alpha) {
  c.setAlphaF(alpha);
  return c;
}
// a blended `t` of the way toward b.
QColor blend(const QColor& a, const QColor& b, double t) {
  // Every channel moves by the same share, alpha included: from 100 to 200 with t = 0.85 gives
  // 185. t is not clamped, so callers keep it between 0 and 1.
  return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                          a.blueF() + (b.blueF() - a.blueF()) * t, a.alphaF() + (b.alphaF() - a.alphaF()) * t);
}

constexpr int kIconSize = 20;
constexpr int kPillGap = 6;
// The room above and below a pill's line of text.
constexpr int kPillTextRoom = 12;

QFont pillFont(const QWidget* w) {
  QFont f = w->font();
  // 13 points go to the text scale as 13 * 4 / 3, about 17.3 pixels. pillSize, paintEvent and
  // CrmField::boxHeight must all use this font, or the measured room would not match the painted
  // text.
  f.setPixelSize(crmPaintedPixels(13));
  f.setWeight(QFont::DemiBold);
  return f;
}

}  // namespace

// ---- colours

CrmPalette crmPalette(const ColorScheme& s) {
  CrmPalette p;
  const QColor error = errorOf(s);
  if (isDark(s)) {
    // A dark scheme turns the pair around: paper is the on-surface colour and ink the on-primary
    // colour. With the fallbacks that is 0xFFE6E0E9 under 0xFF381E72, so paper stays a light sheet
    // with dark writing.
    p.paper = onSurfaceOf(s);
    p.paper.setAlpha(255);
    p.ink = onPrimaryOf(s);
    p.ink.setAlpha(255);
    p.alertBackground = withAlpha(onPrimaryOf(s), 0.86);
    // Moved 85 percent of the way to the on-surface colour, so only a trace of the error colour is
    // left in the text.
    p.alertForeground = blend(error, onSurfaceOf(s), 0.85);
  } else {
    // Glass themes leave the surface clear; paper is always a solid sheet.
    p.paper = QColor::fromRgba(compositeOver(surfaceOf(s).rgba(), 0xFFFFFFFF));
    p.ink = onSurfaceOf(s);
    p.ink.setAlpha(255);
    // The 8 percent error tint is laid over the surface here, so the result already contains the
    // surface colour and does not depend on a second blend while painting.
    p.alertBackground = QColor::fromRgba(compositeOver(withAlpha(error, 0.08).rgba(), surfaceOf(s).rgba()));
    p.alertForeground = error;
  }
  return p;
}

QString crmPillToneName(CrmPillTone tone) {
  static const char* names[] = {"white", "alert", "accent", "dark", "glass", "outline"};
  // The array is indexed by the enum's numeric value, so its order must match the declaration, and
  // a new tone needs its name added at the same position.
  return QStringLiteral("CrmPillTone.") + QLatin1String(names[static_cast<int>(tone)]);
}

// Gives background, foreground and border, in that order. A fully transparent border means none:
// the pill's paintEvent draws the outline only when its alpha is above 0.
CrmPillColors crmPillColors(const ColorScheme& s, CrmPillTone tone, bool onPaper) {
  const CrmPalette p = crmPalette(s);
  const QColor none = Qt::transparent;
  // On paper the border is drawn from the ink, because the scheme's outline colour belongs to the
  // surface and not to the paper.
  const QColor quietBorder = onPaper ? withAlpha(p.ink, 0.25) : outlineOf(s);
  switch (tone) {
    case CrmPillTone::white:
      return {p.paper, p.ink, none};
    case CrmPillTone::accent: {
      // Ink on the primary colour, unless a dark primary would swallow it.
      const QColor primary = primaryOf(s);
      // Ink stays from a contrast of 3.0 upward; at 2.9 the on-primary colour takes over, laid
      // over black so that a translucent one becomes solid.
      const bool readable = contrastRatio(p.ink.rgba(), primary.rgba()) >= 3.0;
      return {primary, readable ? p.ink : QColor::fromRgba(compositeOver(onPrimaryOf(s).rgba(), 0xFF000000)), none};
    }
    case CrmPillTone::dark:
      return {p.ink, p.paper, none};
    case CrmPillTone::alert:
      return {p.alertBackground, p.alertForeground, withAlpha(p.alertForeground, 0.55)};
    case CrmPillTone::outline:
      return {none, onPaper ? p.ink : onSurfaceOf(s), quietBorder};
    case CrmPillTone::glass:
      return {onPaper ? withAlpha(p.ink, 0.06) : surfaceContainerOf(s), onPaper ? p.ink : onSurfaceOf(s),
              quietBorder};
  }
  // Reached only by a value that is none of the enumerators above.
  return {};
}

// ---- pill

CrmPill::CrmPill(CrmPillContent content, std::function<void()> onTap, Options options, QWidget* parent)
    : QAbstractButton(parent), content_(std::move(content)), onTap_(std::move(onTap)), options_(options) {
  setText(content_.text);
  setAccessibleName(content_.text);
  // A pill without an action is disabled from the start, and changeEvent keeps it so. Callers pass
  // an empty function to get a pill that only shows something.
  setEnabled(static_cast<bool>(onTap_));
  if (onTap_) {
    setCursor(Qt::PointingHandCursor);
    connect(this, &QAbstractButton::clicked, this, [this] {
      if (onTap_) onTap_();
    });
  }
  setSizePolicy(options_.expand ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Size of the drawn pill, not of the widget. Icon, text and trailing icon are added up with a gap
// only between parts that exist; paintEvent repeats this sum, so the two must be changed together.
QSize CrmPill::pillSize() const {
  const QFontMetrics fm(pillFont(this));
  int content = 0;
  int tall = 0;
  if (content_.icon) content += kIconSize, tall = kIconSize;
  if (!content_.text.isEmpty()) {
    if (content > 0) content += kPillGap;
    content += fm.horizontalAdvance(content_.text);
    tall = std::max(tall, fm.height());
  }
  if (content_.trailingIcon) content += (content > 0 ? kPillGap : 0) + kIconSize, tall = std::max(tall, kIconSize);
  // The 2 extra pixels keep a text that exactly fits from being elided; paintEvent grants the same
  // 2. With an icon, a text 50 wide and an inset of 14 this is 20 + 6 + 50 + 28 + 2 = 106.
  const int width = std::max(kTarget, content + 2 * int(options_.horizontalInset) + (content_.text.isEmpty() ? 0 : 2));
  const int height = std::max(int(options_.height), tall + kPillTextRoom);
  return {width, height};
}

QSize CrmPill::sizeHint() const {
  const QSize pill = pillSize();
  // The widget is at least kTarget on both sides even when the drawn pill is lower. pillRect
  // centres the pill in it, and the space around the pill still takes clicks.
  return {std::max(kTarget, pill.width()), std::max(kTarget, pill.height())};
}

QSize CrmPill::minimumSizeHint() const { return sizeHint(); }

QRectF CrmPill::pillRect() const {
  const QSize pill = pillSize();
  // An expanding pill fills the widget's width. Any other keeps its own width but never exceeds
  // the widget, so a squeezed pill gets narrower and paintEvent elides its text.
  const double w = options_.expand ? width() : std::min<double>(pill.width(), width());
  const double h = std::min<double>(pill.height(), height());
  return {(width() - w) / 2.0, (height() - h) / 2.0, w, h};
}

CrmPillColors CrmPill::colors() const { return crmPillColors(schemeOf(this), options_.tone, options_.onPaper); }

void CrmPill::changeEvent(QEvent* event) {
  // The frame's style and font arrive after construction: the size follows them.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) updateGeometry();
  // Without an action the pill stays disabled whatever its parent does.
  if (event->type() == QEvent::EnabledChange && !onTap_ && isEnabled()) setEnabled(false);
  QAbstractButton::changeEvent(event);
}

void CrmPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF outer = pillRect();
  // Moved in by half a pixel so that the 1 pixel border falls on whole pixels instead of blurring
  // over two.
  const QRectF box = outer.adjusted(0.5, 0.5, -0.5, -0.5);
  // Capped at half the height, so a radius such as 999 gives fully round ends.
  const double radius = std::min(options_.radius, box.height() / 2.0);
  CrmPillColors c = colors();
  // The alert's tint is faint and lets what lies under the pill show through: its ink follows
  // the readable-ink rule over the backdrop the pill really has.
  if (options_.tone == CrmPillTone::alert)
    c.foreground = paintedInk(c.foreground, this, outer.toAlignedRect(), 0.08);
  QPainterPath shape;
  shape.addRoundedRect(box, radius, radius);
  p.fillPath(shape, c.background);
  // Press and hover lay a thin film of the text colour over the fill, 14 and 6 percent. Being
  // pressed wins over hovering, and a pill without an action shows no hover.
  if (isDown() || (underMouse() && onTap_)) p.fillPath(shape, withAlpha(c.foreground, isDown() ? 0.14 : 0.06));
  if (c.border.alpha() > 0) {
    p.setPen(QPen(c.border, 1));
    p.drawPath(shape);
  }
  const QFont font = pillFont(this);
  const QFontMetrics fm(font);
  int content = 0;
  if (content_.icon) content += kIconSize;
  if (!content_.text.isEmpty()) content += (content ? kPillGap : 0) + fm.horizontalAdvance(content_.text);
  if (content_.trailingIcon) content += (content ? kPillGap : 0) + kIconSize;
  const double inner = outer.width() - 2 * options_.horizontalInset;
  // Centres the content in the room between the insets. With a width of 120, insets of 14 and
  // content 70 wide, 92 are free and the content starts 14 + 11 = 25 from the left. Content that
  // is too wide starts at the inset and is cut on the right.
  double x = outer.left() + options_.horizontalInset + std::max(0.0, (inner - content) / 2.0);
  const double cy = box.center().y();
  if (content_.icon) {
    paintIcon(p, *content_.icon, QRectF(x, cy - kIconSize / 2.0, kIconSize, kIconSize), c.foreground);
    x += kIconSize + kPillGap;
  }
  if (!content_.text.isEmpty()) {
    p.setFont(font);
    p.setPen(c.foreground);
    // What is left for the text after the inset and, if there is one, the trailing icon with its
    // gap.
    const double room = outer.right() - options_.horizontalInset - x - (content_.trailingIcon ? kIconSize + kPillGap : 0) + 2;
    const QString shown = fm.elidedText(content_.text, Qt::ElideRight, int(std::max(0.0, room)));
    p.drawText(QRectF(x, box.top(), room, box.height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
    // Advances by the shown text and not the whole one, so the trailing icon sits right after an
    // ellipsis.
    x += fm.horizontalAdvance(shown) + kPillGap;
  }
  if (content_.trailingIcon) {
    paintIcon(p, *content_.trailingIcon, QRectF(x, cy - kIconSize / 2.0, kIconSize, kIconSize), c.foreground);
  }
}

CrmCircleButton::CrmCircleButton(Icon icon, const QString& tooltip, std::function<void()> onPressed, bool active,
                                 QWidget* parent)
    : CrmPill({QString(), icon, std::nullopt}, std::move(onPressed),
              {.tone = active ? CrmPillTone::accent : CrmPillTone::glass, .height = 44, .radius = 999,
               .horizontalInset = 0},
              parent) {
  setToolTip(tooltip);
  // The base constructor took the accessible name from the pill's text, which is empty here, so
  // the tooltip takes its place.
  setAccessibleName(tooltip);
}

// ---- cards

CrmGlassCard::CrmGlassCard(QWidget* child, Options options, QWidget* parent)
    : GlassBackdrop(16, parent), options_(options) {
  setCornerRadius(options_.radius);
  // Labels inside the card find this mark through crmOnPaper and take the ink colour instead of
  // the on-surface colour.
  if (options_.paperFill) crmMarkPaper(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(options_.inset);
  layout->setSpacing(0);
  if (child) layout->addWidget(child);
}

QColor CrmGlassCard::paper(const QWidget* context) { return crmPalette(schemeOf(context)).paper; }
QColor CrmGlassCard::ink(const QWidget* context) { return crmPalette(schemeOf(context)).ink; }
QColor crmAlertBackground(const QWidget* context) { return crmPalette(schemeOf(context)).alertBackground; }
QColor crmAlertForeground(const QWidget* context) { return crmPalette(schemeOf(context)).alertForeground; }

QColor CrmGlassCard::fillColor() const {
  // Three cases: solid paper, a translucent tint while glass effects are on, and otherwise an
  // opaque colour.
  if (options_.paperFill) return paper(this);
  const ColorScheme s = schemeOf(this);
  QColor fill = surfaceContainerOf(s);
  if (GlassEffects::instance().enabled()) {
    // Over the blurred wallpaper an opaque tint would hide it; the reading tint under it keeps
    // the card's text readable over the wallpaper's bright parts.
    if (fill.alpha() == 255) fill.setAlphaF(0.72);
    if (!GlassBackground::behind(this)) return fill;
    return readingFill(fill, inkOf(this));
  }
  // Without glass effects the tint is laid over a solid dark or white base, so a translucent
  // scheme colour does not let the page show through the card.
  const QColor base = isDark(s) ? QColor(0x20, 0x20, 0x24) : QColor(Qt::white);
  return QColor::fromRgba(compositeOver(fill.rgba(), base.rgba()));
}

QColor CrmGlassCard::borderColor() const {
  if (options_.paperFill) return Qt::transparent;
  const ColorScheme s = schemeOf(this);
  return options_.alert ? withAlpha(errorOf(s), 0.45) : outlineOf(s);
}

void CrmGlassCard::resizeEvent(QResizeEvent* event) {
  // Follows the height, so a card lower than twice its radius gets round ends. paintEvent caps the
  // radius by the same rule; with different rules the backdrop's corners and the fill's would not
  // meet.
  setCornerRadius(std::min(options_.radius, height() / 2.0));
  GlassBackdrop::resizeEvent(event);
}

void CrmGlassCard::paintEvent(QPaintEvent* event) {
  // The backdrop goes first and the tint over it. Paper skips it, since its solid fill would cover
  // the backdrop anyway.
  if (!options_.paperFill && GlassEffects::instance().enabled() && GlassBackground::behind(this)) {
    GlassBackdrop::paintEvent(event);
  }
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double radius = std::min(options_.radius, height() / 2.0);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
  p.fillPath(shape, fillColor());
  const QColor border = borderColor();
  if (border.alpha() > 0) {
    p.setPen(QPen(border, 1));
    p.drawPath(shape);
  }
}

namespace {

constexpr const char* kTextRole = "crmTextRole";
constexpr const char* kPaper = "crmPaper";

// The colour of the label's role around it now.
void applyTextRole(QLabel* label) {
  const QVariant role = label->property(kTextRole);
  if (!role.isValid()) return;
  const QColor colour = crmTextColor(label, CrmTextRole(role.toInt()));
  // Setting a palette sends the label a change event, so an unchanged colour ends here.
  if (label->palette().color(QPalette::WindowText) == colour) return;
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, colour);
  label->setPalette(pal);
}

}  // namespace

void crmMarkPaper(QWidget* surface) { surface->setProperty(kPaper, true); }

bool crmOnPaper(const QWidget* widget) {
  // The widget itself and every parent count, so one mark on a surface covers everything nested in
  // it, however deep.
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (w->property(kPaper).toBool()) return true;
  }
  return false;
}

QColor crmTextColor(const QWidget* context, CrmTextRole role) {
  const ColorScheme s = schemeOf(context);
  // Alert, error and primary keep their scheme colour on paper too; only plain and muted text
  // depend on the surface.
  if (role == CrmTextRole::alert) return crmPalette(s).alertForeground;
  if (role == CrmTextRole::error) return errorOf(s);
  if (role == CrmTextRole::primary) return primaryOf(s);
  if (crmOnPaper(context)) {
    const QColor ink = crmPalette(s).ink;
    return role == CrmTextRole::muted ? withAlpha(ink, 0.7) : ink;
  }
  return role == CrmTextRole::muted ? onSurfaceVariantOf(s) : onSurfaceOf(s);
}

void crmSetTextRole(QLabel* label, CrmTextRole role) {
  // Read before the role is stored below, which would make it true every time. Only a label's
  // first role registers with followTheme; later calls change the stored role, which the
  // registered closure reads when it runs, so no label is registered twice.
  const bool followed = label->property(kTextRole).isValid();
  // Under an item view's viewport the inherited base background makes a label paint in the
  // Text role; the role's colour is set as WindowText.
  label->setForegroundRole(QPalette::WindowText);
  label->setProperty(kTextRole, int(role));
  if (followed) {
    applyTextRole(label);
  } else {
    followTheme(label, [label] { applyTextRole(label); });
  }
}

QLabel* crmMutedText(const QString& text, double pointSize, QWidget* parent) {
  auto* label = crmText(text, pointSize, 0, parent);
  // crmText has already given the label the plain role, so this only swaps the role and recolours
  // the label.
  crmSetTextRole(label, CrmTextRole::muted);
  return label;
}

namespace {

void restoreBar(QScrollBar* bar, int value) {
  if (value <= 0) return;
  // The bar cuts the value to its present range, and a freshly rebuilt page may still be too
  // short. Wanting 400 with a maximum of 150 shows 150 now; when the range grows to 300 it shows
  // 300, and at 500 it reaches 400 and the waiting ends.
  bar->setValue(value);
  if (bar->value() == value) return;
  // Context of both connections below and a child of the bar: deleting it ends both at once, and
  // it goes with the bar if the range never grows far enough.
  auto* pending = new QObject(bar);
  QObject::connect(bar, &QScrollBar::rangeChanged, pending, [bar, value, pending](int, int maximum) {
    bar->setValue(std::min(value, maximum));
    if (maximum >= value) pending->deleteLater();
  });
  // The reader scrolled first: their place wins.
  QObject::connect(bar, &QAbstractSlider::actionTriggered, pending, [pending] { pending->deleteLater(); });
}

// The root itself first when it scrolls, then its scroll areas in creation order.
QList<QAbstractScrollArea*> scrollAreasOf(const QWidget* root) {
  QList<QAbstractScrollArea*> out;
  if (auto* self = qobject_cast<QAbstractScrollArea*>(const_cast<QWidget*>(root))) out << self;
  out << root->findChildren<QAbstractScrollArea*>();
  return out;
}

}  // namespace

CrmScrollPlaces CrmScrollPlaces::of(const QWidget* root) {
  CrmScrollPlaces out;
  std::map<QString, int> seen;
  for (const auto* area : scrollAreasOf(root)) {
    // Areas are told apart by name and by how many of that name came before: two unnamed ones
    // become 0 and 1. restore counts the same way, so another area of the same name created ahead
    // of them shifts the match.
    const int occurrence = seen[area->objectName()]++;
    const int v = area->verticalScrollBar()->value();
    const int h = area->horizontalScrollBar()->value();
    out.places_.push_back({area->objectName(), occurrence, v, h});
  }
  return out;
}

void CrmScrollPlaces::restore(QWidget* root) const {
  if (places_.empty()) return;
  std::map<QString, int> seen;
  for (auto* area : scrollAreasOf(root)) {
    const int occurrence = seen[area->objectName()]++;
    for (const Place& p : places_) {
      // An area without a saved place is left where it is, and a saved place without an area is
      // dropped.
      if (p.name != area->objectName() || p.occurrence != occurrence) continue;
      restoreBar(area->verticalScrollBar(), p.vertical);
      restoreBar(area->horizontalScrollBar(), p.horizontal);
    }
  }
}

// Points to whole pixels at 4/3 pixels per point, at least 1: 12 gives 16, 13 gives 17 and 14
// gives 19.
int crmPixels(double points) { return std::max(1, static_cast<int>(std::lround(points * 4.0 / 3.0))); }

// For text drawn by hand: the unrounded size goes through the text scale. Labels and fields set
// crmPixels instead.
int crmPaintedPixels(double points) { return KivTextScale::pixels(points * 4.0 / 3.0); }

QLabel* crmText(const QString& text, double pointSize, int weight, QWidget* parent) {
  auto* label = new QLabel(parent);
  crmSetTextRole(label, CrmTextRole::plain);
  // Plain text, so names and notes holding markup characters show exactly as typed.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  // A size or weight of 0 keeps the label's own. With both at 0 the font is not set at all, so it
  // goes on following the parent's.
  if (pointSize > 0 || weight > 0) {
    QFont f = label->font();
    if (pointSize > 0) f.setPixelSize(crmPixels(pointSize));
    if (weight > 0) f.setWeight(QFont::Weight(weight));
    label->setFont(f);
  }
  return label;
}

CrmSectionHeader::CrmSectionHeader(const QString& title, QWidget* trailing, bool alert, bool caps, QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 8, 0, 8);
  title_ = crmText(caps ? title.toUpper() : title, caps ? 12 : 14, QFont::DemiBold);
  if (caps) {
    QFont f = title_->font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    title_->setFont(f);
  }
  // The theme's error colour itself, also in dark themes, where the alert text colour is
  // nearly the on-surface colour.
  if (alert) crmSetTextRole(title_, CrmTextRole::error);
  row->addWidget(title_, 1);
  if (trailing) row->addWidget(trailing);
}

namespace {

// A flat row's one-line text takes the width its column gives it and ends in an ellipsis past
// it: a long subtitle, larger at a larger text size, never holds the row (and the page around
// it) wider than its column. The whole text stays in the tooltip; a text the owner sets later
// is the new whole text.
class OneLineFit final : public QObject {
 public:
  explicit OneLineFit(QLabel* label) : QObject(label), label_(label), whole_(label->text()) {
    // Without a minimum of its own the label would ask for the width of its whole text, and the
    // layout could not make it narrower.
    label->setMinimumWidth(kLeast);
    label->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    const auto type = event->type();
    // The three moments when the room or the text's width may have changed. The event is passed
    // on, so the label still handles it.
    if (type == QEvent::Resize || type == QEvent::FontChange || type == QEvent::Show) fit();
    return false;
  }

 private:
  static constexpr int kLeast = 24;

  void fit() {
    // A text other than the one last put here came from the owner and becomes the new whole text.
    // This runs before the visibility test, so a text set while the label is hidden is picked up
    // as well.
    if (label_->text() != shown_) whole_ = label_->text();
    if (!label_->isVisible()) return;
    shown_ = label_->fontMetrics().elidedText(whole_, Qt::ElideRight, label_->contentsRect().width());
    // The tooltip is touched only while the text is cut, or once after it was. A label whose text
    // has always fitted keeps any tooltip its owner gave it.
    if (shown_ != whole_ || tipped_) label_->setToolTip(shown_ == whole_ ? QString() : plainToolTip(whole_));
    tipped_ = shown_ != whole_;
    // Setting the text can lead to a new layout and another resize; the comparison ends that round
    // trip.
    if (label_->text() != shown_) label_->setText(shown_);
  }

  QLabel* label_;
  QString whole_, shown_;
  bool tipped_ = false;
};

void fitOneLine(QWidget* widget) {
  auto* label = qobject_cast<QLabel*>(widget);
  // Wrapped labels need no cut, and eliding rich text could break its markup. The helper belongs
  // to the label and is deleted with it.
  if (label && !label->wordWrap() && label->textFormat() == Qt::PlainText) new OneLineFit(label);
}

}  // namespace

CrmFlatRow::CrmFlatRow(QWidget* title, QWidget* subtitle, QWidget* leading, QWidget* trailing,
                       std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), onTap_(std::move(onTap)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 8, 0, 8);
  row->setSpacing(0);
  if (leading) {
    row->addWidget(leading, 0, Qt::AlignVCenter);
    row->addSpacing(10);
  }
  auto* column = new QVBoxLayout();
  column->setSpacing(0);
  // A title without a size of its own takes the 14 pt body size, so it heads the 12 pt line
  // below instead of sitting under it in the smaller label font.
  if (auto* label = qobject_cast<QLabel*>(title); label && label->font().pixelSize() <= 0) {
    QFont f = label->font();
    f.setPixelSize(crmPixels(14));
    label->setFont(f);
  }
  fitOneLine(title);
  column->addWidget(title);
  if (subtitle) {
    column->addSpacing(3);
    QFont f = subtitle->font();
    // Unlike the title, the subtitle gets this size even if it came with one of its own.
    f.setPixelSize(crmPixels(12));
    subtitle->setFont(f);
    fitOneLine(subtitle);
    column->addWidget(subtitle);
  }
  row->addLayout(column, 1);
  if (trailing) {
    row->addSpacing(8);
    row->addWidget(trailing, 0, Qt::AlignVCenter);
  }
  if (onTap_) {
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
  }
}

void CrmFlatRow::mouseReleaseEvent(QMouseEvent* event) {
  // A release outside the row does nothing, so a press can be taken back by dragging away.
  if (onTap_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    onTap_();
    // Returns without reading the row again, because the callback may have deleted it.
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

void CrmFlatRow::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QWidget::enterEvent(event);
}

void CrmFlatRow::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QWidget::leaveEvent(event);
}

void CrmFlatRow::paintEvent(QPaintEvent*) {
  if (!onTap_ || !hovered_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), 14, 14);
  // Darkened as the kit's subtle highlight surfaces are: a lightening tint took the row's accent
  // figures below a readable contrast in dark themes.
  p.fillPath(shape, QColor::fromRgba(withAlpha(0xFF000000, isDark(schemeOf(this)) ? 0.18 : 0.06)));
}

CrmField::CrmField(const QString& label, QWidget* child, QWidget* parent) : QWidget(parent) {
  // The window's field font is a small default of its own: the form's size instead, which the
  // text size scales (placeholders included).
  const bool text = qobject_cast<QLineEdit*>(child) || qobject_cast<QPlainTextEdit*>(child) ||
                    qobject_cast<QTextEdit*>(child);
  if (text && child->font().pixelSize() <= 0) {
    QFont f = child->font();
    f.setPixelSize(crmPixels(13));
    child->setFont(f);
  }
  // A one-line field beside a date pill ends where the pill does, at every text size.
  if (auto* line = qobject_cast<QLineEdit*>(child)) {
    // The height is fixed, so it has to be worked out again at every change of text size. The
    // field is the connection's context, which ends the connection with it.
    const auto fit = [line] { line->setFixedHeight(boxHeight(line)); };
    fit();
    connect(&KivTextScale::instance(), &KivTextScale::changed, line, fit);
  }
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(new CrmSectionHeader(label, nullptr, false, true));
  column->addWidget(child);
}

int CrmField::boxHeight(const QWidget* w) {
  return std::max(kBoxHeight, QFontMetrics(pillFont(w)).height() + kPillTextRoom);
}

// ---- choices

CrmSelect::CrmSelect(QVariant value, std::vector<CrmOption> items, std::function<void(QVariant)> onChanged,
                     const QString& label, QWidget* parent)
    : QWidget(parent), value_(std::move(value)), items_(std::move(items)), onChanged_(std::move(onChanged)) {
  // Stays empty without onChanged, which leaves the pill disabled and the select showing its value
  // only.
  std::function<void()> tap;
  if (onChanged_) {
    tap = [this] {
      // The owner may rebuild and delete this select inside the sheet's loop (this closure
      // with it): after pick() only locals are read.
      QPointer<CrmSelect> self(this);
      const auto picked = pick();
      // The choice is only reported: value_ and the pill's text stay as they are until the owner
      // builds a select with the new value.
      if (picked && self && self->onChanged_) self->onChanged_(*picked);
    };
  }
  // Without a label it is a chooser pill among a toolbar's pills: their height, no field above.
  pill_ =
      new CrmPill({shownText(), std::nullopt, Icon::expandMore}, std::move(tap),
                  {.tone = CrmPillTone::glass,
                   .height = label.isEmpty() ? CrmPill::Options{}.height : CrmField::kBoxHeight});
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  if (label.isEmpty()) {
    column->addWidget(pill_);
    return;
  }
  // The holder's stretch takes the spare width, so the pill keeps its own width under the field's
  // label.
  auto* holder = new QWidget();
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(pill_);
  row->addStretch(1);
  column->addWidget(new CrmField(label, holder));
}

QString CrmSelect::shownText() const {
  for (const auto& item : items_) {
    if (item.value == value_) return item.text;
  }
  // Shown when the value matches none of the options.
  return QStringLiteral("—");
}

std::optional<QVariant> CrmSelect::pick() {
  auto* content = new QWidget();
  auto* list = new QWidget();
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(16, 8, 16, 16);
  QPointer<QWidget> contentGuard(content);
  // What each row is, captured before asking: the select may be gone when the sheet returns.
  std::vector<QVariant> values;
  values.reserve(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) {
    values.push_back(items_[i].value);
    // Codes start at 1 because a dismissed QDialog returns 0. The third option closes the sheet
    // with 3, which is read back below as values[2].
    const int code = int(i) + 1;
    column->addWidget(new CrmPill({items_[i].text, std::nullopt, std::nullopt},
                                  [contentGuard, code] {
                                    if (!contentGuard) return;
                                    // The dialog is looked up at the tap, because the content is
                                    // placed in one only by showKivModalSheet below.
                                    if (auto* dialog = qobject_cast<QDialog*>(contentGuard->window())) dialog->done(code);
                                  },
                                  {.tone = CrmPillTone::glass, .height = 38, .onPaper = true, .expand = true}));
  }
  column->addStretch(1);
  auto* outer = new QVBoxLayout(content);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(new KivFittedScroll(list, 480));
  const int result = showKivModalSheet(this, content, crmPalette(schemeOf(this)).paper.rgba());
  // A dismissed sheet ends here, before the first code.
  if (result <= 0 || result > int(values.size())) return std::nullopt;
  return values[std::size_t(result - 1)];
}

CrmSegmented::CrmSegmented(const QStringList& labels, int selectedIndex, std::function<void(int)> onChanged,
                           QWidget* parent)
    : CrmGlassCard(nullptr, {.radius = 999, .inset = QMargins(4, 4, 4, 4)}, parent) {
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto shared = std::make_shared<std::function<void(int)>>(std::move(onChanged));
  for (int i = 0; i < labels.size(); ++i) {
    // The highlight is set once from selectedIndex. A tap reports its index, also for the segment
    // already selected, and does not move the highlight.
    row->addWidget(new CrmPill({labels[i], std::nullopt, std::nullopt},
                               [shared, i] {
                                 if (*shared) (*shared)(i);
                               },
                               {.tone = i == selectedIndex ? CrmPillTone::white : CrmPillTone::outline, .height = 34}));
  }
  // Relies on the card's constructor having installed a QVBoxLayout; a change of layout there must
  // be followed here.
  static_cast<QVBoxLayout*>(layout())->addLayout(row);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QList<CrmPill*> CrmSegmented::pills() const { return findChildren<CrmPill*>(); }

CrmStageBar::CrmStageBar(int count, int current, QWidget* parent)
    : QWidget(parent), count_(std::max(0, count)), current_(current) {
  setMinimumHeight(6);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QColor CrmStageBar::segmentColor(int index) const {
  const ColorScheme s = schemeOf(this);
  // The current segment counts as reached: with current 1 the first two are filled, and with -1
  // none is.
  return index <= current_ ? primaryOf(s) : outlineOf(s);
}

void CrmStageBar::paintEvent(QPaintEvent*) {
  // Leaves before the division by the count below.
  if (count_ == 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double gap = 4;
  // The gaps come off first and the rest is shared evenly: 200 wide with 4 segments gives (200 -
  // 12) / 4 = 47, so they start at 0, 51, 102 and 153.
  const double w = (width() - gap * (count_ - 1)) / count_;
  for (int i = 0; i < count_; ++i) {
    QPainterPath bar;
    bar.addRoundedRect(QRectF(i * (w + gap), 0, std::max(0.0, w), 6), 3, 3);
    p.fillPath(bar, segmentColor(i));
  }
}

// ---- page frames

namespace {

// "CRM" and, after it, " · title" in the primary colour, italic, serif.
class CrmTitleLine : public QWidget {
 public:
  explicit CrmTitleLine(QString title, QWidget* parent = nullptr) : QWidget(parent), title_(std::move(title)) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(text());
  }
  QString text() const { return QStringLiteral("CRM · ") + title_; }
  QSize sizeHint() const override {
    const QFontMetrics lead(leadFont());
    const QFontMetrics tail(tailFont());
    return {lead.horizontalAdvance(QStringLiteral("CRM")) + tail.horizontalAdvance(QStringLiteral(" · ") + title_),
            int(std::ceil(std::max(lead.height(), tail.height()) * 1.1))};
  }
  // A least width of 0 lets the header get narrower than a long title, which paintEvent then
  // elides.
  QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    const ColorScheme s = schemeOf(this);
    const QFontMetrics lead(leadFont());
    // Centres the lead font's line: with height 44, ascent 30 and descent 8 the baseline is 33,
    // which leaves 3 pixels above and below. Both parts share it, so their different fonts stand
    // on one line.
    const int baseline = (height() + lead.ascent() - lead.descent()) / 2;
    p.setFont(leadFont());
    p.setPen(onSurfaceOf(s));
    p.drawText(QPointF(0, baseline), QStringLiteral("CRM"));
    const int x = lead.horizontalAdvance(QStringLiteral("CRM"));
    p.setFont(tailFont());
    p.setPen(primaryOf(s));
    const QFontMetrics tail(tailFont());
    // Only the title is cut when room is short; the leading word is drawn whole.
    p.drawText(QPointF(x, baseline), tail.elidedText(QStringLiteral(" · ") + title_, Qt::ElideRight, width() - x));
  }

 private:
  QFont leadFont() const {
    QFont f = font();
    f.setPixelSize(crmPaintedPixels(30));
    f.setWeight(QFont::Bold);
    return f;
  }
  QFont tailFont() const {
    QFont f = leadFont();
    f.setFamily(QStringLiteral("serif"));
    f.setStyleHint(QFont::Serif);
    f.setItalic(true);
    f.setWeight(QFont::Medium);
    return f;
  }
  QString title_;
};

}  // namespace

CrmScreenHeader::CrmScreenHeader(const QString& title, const QString& subtitle, QWidget* navigation,
                                 const QList<QWidget*>& actions, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("crmScreenHeader"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(20, 20, 20, 10);
  row->setSpacing(0);
  if (navigation) {
    row->addWidget(navigation, 0, Qt::AlignVCenter);
    row->addSpacing(8);
  }
  auto* column = new QVBoxLayout();
  column->setSpacing(0);
  titleLine_ = new CrmTitleLine(title);
  column->addWidget(titleLine_);
  column->addSpacing(4);
  subtitle_ = crmText(subtitle, 13);
  crmSetTextRole(subtitle_, CrmTextRole::muted);
  column->addWidget(subtitle_);
  row->addLayout(column, 1);
  for (QWidget* action : actions) {
    row->addSpacing(8);
    row->addWidget(action, 0, Qt::AlignVCenter);
  }
}

// The cast holds because the constructor puts only a CrmTitleLine in this member.
QString CrmScreenHeader::titleText() const { return static_cast<CrmTitleLine*>(titleLine_)->text(); }
QString CrmScreenHeader::subtitleText() const { return subtitle_->text(); }

namespace {

constexpr const char* kTopFadeName = "crmTopFade";

// Over the top of a form's view once it is scrolled: the form fades in under the title, so a
// control the edge cuts leaves no sliver there.
class CrmTopFade : public QWidget {
 public:
  // A child of the area and not of its page, so it stays at the top edge while the form moves
  // under it.
  CrmTopFade(QScrollArea* area, QColor fill) : QWidget(area), area_(area), fill_(fill) {
    setObjectName(QLatin1String(kTopFadeName));
    // Controls under the fade still get their clicks.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    area->installEventFilter(this);
    connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { follow(); });
    follow();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == area_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) follow();
    return false;
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QColor clear = fill_;
    clear.setAlpha(0);
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, fill_);
    // Solid over the first 40 percent, 4.8 of the 12 pixels, and only then thinning out.
    g.setColorAt(0.4, fill_);
    g.setColorAt(1, clear);
    p.fillRect(rect(), g);
  }

 private:
  void follow() {
    const QRect view = area_->viewport()->geometry();
    setGeometry(view.x(), view.y(), view.width(), 12);
    // At the very top nothing is cut, so the fade hides and leaves the first line clear.
    setVisible(area_->verticalScrollBar()->value() > 0);
    raise();
  }
  QScrollArea* area_;
  QColor fill_;
};

}  // namespace

CrmFormScroll::CrmFormScroll(QWidget* page, std::optional<QColor> fill, QWidget* parent)
    : KivFittedScroll(page, QWIDGETSIZE_MAX, parent) {
  // The overlay, not the form, bounds the height: a form taller than the window scrolls.
  setYieldsHeight(true);
  fadeScrollEnd(this, fill);
  // Without a fill there is no colour to fade into, so the top edge stays plain.
  if (fill) new CrmTopFade(this, *fill);
}

// Scrolls so that everything from first to last shows between the top fade and the hint at the
// bottom, if possible without cutting a control at the top edge. Positions are in the page's
// coordinates, where a scroll value shows the stretch from that value to value + view. Both
// widgets must lie inside the area's page, since mapTo needs an ancestor.
void crmRevealInScroll(QScrollArea* area, QWidget* first, QWidget* last) {
  QWidget* page = area ? area->widget() : nullptr;
  if (!page || !first || !last) return;
  // Lines just shown or hidden: the page and the bar's range follow now, not after this event.
  if (QLayout* layout = page->layout()) layout->activate();
  QEvent relayout(QEvent::LayoutRequest);
  QCoreApplication::sendEvent(area, &relayout);
  QScrollBar* bar = area->verticalScrollBar();
  const int view = area->viewport()->height();
  int fade = 0;
  // The strip the bottom hint covers, 0 when the area has none.
  for (auto* hint : area->findChildren<ScrollMoreHint*>(Qt::FindDirectChildrenOnly)) fade = std::max(fade, hint->height());
  const auto* topFade = area->findChild<QWidget*>(QLatin1String(kTopFadeName), Qt::FindDirectChildrenOnly);
  const int faded = topFade ? topFade->height() : 0;
  const int top = first->mapTo(page, QPoint(0, 0)).y();
  const int bottom = last->mapTo(page, QPoint(0, last->height())).y();
  // Example: view 300, top fade 12, bottom hint 30, span from 100 to 350. At 80 it fits, as 92 <=
  // 100 and 350 <= 350; at 70 the end is hidden, and at 90 the start lies under the fade. At value
  // 0 the top fade is not counted, because it is hidden there.
  const auto fits = [&](int value) {
    const int fadedBelow = scrollMoreHintWanted(1, bar->maximum(), value) ? fade : 0;
    return value + (value > 0 ? faded : 0) <= top && bottom <= value + view - fadedBelow;
  };
  // The controls (what takes focus, a pill with its icon inside, a widget with nothing inside)
  // and how much of one the view's top edge would leave showing.
  std::vector<std::pair<int, int>> controls;
  for (QWidget* w : page->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(page)) continue;
    const auto children = w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    if (w->focusPolicy() != Qt::NoFocus ||
        std::none_of(children.begin(), children.end(), [page](QWidget* c) { return c->isVisibleTo(page); })) {
      const int y = w->mapTo(page, QPoint(0, 0)).y();
      controls.emplace_back(y, y + w->height());
    }
  }
  // The tallest remainder of a control that the top edge would cut at this value: a control from
  // 100 to 140 leaves 10 at value 130, and 0 when it starts exactly at the edge.
  const auto sliver = [&](int value) {
    int cut = 0;
    for (const auto& [y0, y1] : controls) {
      if (y0 < value && y1 > value) cut = std::max(cut, y1 - value);
    }
    return cut;
  };
  const int now = bar->value();
  // A good position is kept, so repeated calls do not make the form jump.
  if (fits(now) && sliver(now) == 0) return;
  // The nearest place where the span fits and the top edge cuts least (nothing, where any does).
  std::optional<int> best;
  for (int value = bar->minimum(); value <= bar->maximum(); ++value) {
    if (!fits(value)) continue;
    // Pairs compare by the cut first and by the distance second, so a clean position 40 pixels
    // away beats one close by that leaves a 5 pixel remainder. On a full tie the smaller value
    // stays.
    if (!best || std::pair(sliver(value), std::abs(value - now)) < std::pair(sliver(*best), std::abs(*best - now))) {
      best = value;
    }
  }
  // Taller than the view: its start shows.
  bar->setValue(best ? *best : std::clamp(top, bar->minimum(), bar->maximum()));
}

CrmQuickSheetLayout::CrmQuickSheetLayout(QWidget* body, QWidget* actions, QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* inner = new QWidget();
  auto* innerLayout = new QVBoxLayout(inner);
  innerLayout->setContentsMargins(20, 20, 20, 16);
  innerLayout->addWidget(body);
  // A body taller than the sheet fades into the paper above the actions instead of ending
  // mid-field.
  scroll_ = new CrmFormScroll(inner);
  scroll_->setObjectName(QStringLiteral("crm-activity-scroll"));
  // An ignored height lets the body shrink below its hint, while the actions below are fixed. In a
  // low window only the body gives way, and the buttons stay whole.
  scroll_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
  column->addWidget(scroll_, 1);
  actions_ = new QWidget();
  actions_->setObjectName(QStringLiteral("crm-activity-actions"));
  auto* actionLayout = new QVBoxLayout(actions_);
  actionLayout->setContentsMargins(20, 8, 20, 20);
  actionLayout->addWidget(actions);
  actions_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  column->addWidget(actions_, 0);
}

int CrmQuickSheetLayout::maxHeight(int windowHeight, int topInset) {
  // Leaves 12 pixels free above the sheet: a window 700 high with an inset of 24 gives 664.
  return std::max(0, windowHeight - topInset - 12);
}

QSize CrmQuickSheetLayout::sizeHint() const {
  const int wanted = scroll_->sizeHint().height() + actions_->sizeHint().height();
  const QWidget* w = window();
  // The limit is the height of the window around it. When this widget is itself the window there
  // is nothing to measure against, and the full height is asked for.
  const int limit = (w && w != this) ? maxHeight(w->height()) : wanted;
  return {std::max(scroll_->sizeHint().width(), actions_->sizeHint().width()), std::min(wanted, limit)};
}

// ---- messages

QString crmErrorText(const KivL10n& strings, const std::exception_ptr& error) {
  try {
    // Rethrown so that the handlers can sort it by type. A null error throws nothing and, like any
    // type not listed, ends at the general text below.
    if (error) std::rethrow_exception(error);
  } catch (const proto::CrmAccessDenied&) {
    return strings.crmNoAccess();
  } catch (const proto::AttachmentAccessDeniedException&) {
    return strings.crmNoAccess();
  } catch (const proto::CrmVersionConflict&) {
    return strings.crmDataChanged();
  } catch (const proto::CrmProposalStale&) {
    return strings.crmDataChanged();
  } catch (...) {
  }
  return strings.crmLoadFailed();
}

void crmShowError(QWidget* context, const std::exception_ptr& error) {
  if (!context) return;
  const auto strings = KivL10n::ofOrEnglish(context);
  SnackBarHost::of(context).show(crmErrorText(*strings, error));
}

// ---- frames

namespace {

std::chrono::milliseconds& closeDuration() {
  // One value for the whole process, handed out by reference so that the setter can change it.
  static std::chrono::milliseconds duration{150};
  return duration;
}

constexpr const char* kOverlayName = "crmOverlay";

// Covers the host with a scrim and holds the panel; a click on the scrim dismisses it.
class CrmOverlay : public QWidget {
 public:
  enum class Kind { dialog, sheet };
  CrmOverlay(QWidget* host, Kind kind, QColor background) : QWidget(host), kind_(kind), background_(background) {
    setObjectName(QLatin1String(kOverlayName));
    setAttribute(Qt::WA_NoSystemBackground);
    panel_ = new QWidget(this);
    panel_->setObjectName(kind == Kind::dialog ? QStringLiteral("crmDialog") : QStringLiteral("crmBottomSheet"));
    panel_->setAttribute(Qt::WA_StyledBackground);
    const QString radius = kind == Kind::dialog ? QStringLiteral("border-radius: 28px;")
                                                : QStringLiteral("border-top-left-radius: 28px; border-top-right-radius: 28px;");
    // The selector is the panel's own object name, so background and corners apply to the panel
    // and are not taken on by the widgets inside it.
    panel_->setStyleSheet(QStringLiteral("#%1 { background: %2; %3 }")
                              .arg(panel_->objectName(), background_.name(QColor::HexArgb), radius));
    body_ = new QWidget(panel_);
    auto* layout = new QVBoxLayout(panel_);
    layout->setContentsMargins(kind == Kind::dialog ? QMargins(24, 20, 24, 20) : QMargins(0, 12, 0, 0));
    layout->addWidget(body_);
    host->installEventFilter(this);
    setGeometry(host->rect());
    raise();
  }
  QWidget* body() const { return body_; }
  QWidget* panel() const { return panel_; }
  // Measured while shown: fonts and style sheets reach the fields only then, and a body that
  // grows or shrinks later (a holder filled, a line shown) asks again through a layout request.
  void place() {
    setGeometry(parentWidget()->rect());
    const QSize hint = panel_->sizeHint();
    if (kind_ == Kind::dialog) {
      // The upper bound is itself at least 280, because std::clamp needs ordered bounds: a host
      // 300 wide would otherwise give 252. With a host 1000 wide and a hint of 1200 the dialog
      // becomes 952.
      const int w = std::clamp(hint.width(), 280, std::max(280, width() - 48));
      // Wrapped text gets taller as it gets narrower, so the height is asked for the final width.
      // The plain hint serves panels without that dependence.
      const int h = std::min(panel_->heightForWidth(w) > 0 ? panel_->heightForWidth(w) : hint.height(), height() - 48);
      panel_->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
    } else {
      // 640 wide, or wider where the text size or language asks for more and the window has it.
      const int w = std::min(width(), std::max(640, hint.width()));
      const int h = std::min(hint.height(), height());
      panel_->setGeometry((width() - w) / 2, height() - h, w, h);
    }
  }
  std::function<void()> onDismiss;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parentWidget() && event->type() == QEvent::Resize) place();
    return false;
  }
  bool event(QEvent* event) override {
    // The panel's size hint changed (the overlay has no layout to take it).
    if (event->type() == QEvent::LayoutRequest && isVisible()) place();
    return QWidget::event(event);
  }
  void mousePressEvent(QMouseEvent* event) override {
    // A press on an empty part of the panel also arrives here and must not close it. The press is
    // accepted either way, so the page under the scrim does not get it.
    if (!panel_->geometry().contains(event->position().toPoint()) && onDismiss) onDismiss();
  }
  void keyPressEvent(QKeyEvent* event) override {
    // Arrives here because runOverlay gives the overlay the focus, or from a focused child that
    // did not use the key.
    if (event->key() == Qt::Key_Escape && onDismiss) {
      onDismiss();
      return;
    }
    QWidget::keyPressEvent(event);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 82));
  }

 private:
  Kind kind_;
  QColor background_;
  QWidget* panel_;
  QWidget* body_;
};

// Where an overlay goes: the navigator's stack nearest to the context, else its window.
QWidget* overlayHost(QWidget* context, bool preferNavigator) {
  if (preferNavigator) {
    if (Navigator* nav = Navigator::nearest(context); nav && nav->stack()) return nav->stack();
  }
  return context->window();
}

struct OverlayRun {
  QPointer<CrmOverlay> overlay;
  std::shared_ptr<std::optional<QVariant>> result = std::make_shared<std::optional<QVariant>>();
};

// Shows the overlay, waits for a close, fades it out and deletes it.
QCoro::Task<std::optional<QVariant>> runOverlay(QPointer<CrmOverlay> overlay,
                                                std::shared_ptr<std::optional<QVariant>> result,
                                                std::shared_ptr<QObject> closed) {
  // Lives until this coroutine ends, so it also spans the fade.
  KivOverlayCover cover;
  overlay->show();
  overlay->place();
  overlay->setFocus();
  // The builder may have closed the overlay already. The name is set by then and will not change
  // again, so waiting would have no end.
  if (closed->objectName().isEmpty()) co_await qCoro(closed.get(), &QObject::objectNameChanged);
  // The wait may have ended because the host took the overlay with it, so the pointer is tested
  // again here and once more after the fade.
  if (overlay) {
    const auto duration = crmCloseDuration();
    if (duration.count() > 0) {
      auto* effect = new QGraphicsOpacityEffect(overlay);
      // Besides carrying the fade, the effect marks the overlay as closing: crmOpenOverlay passes
      // over overlays that have one.
      overlay->setGraphicsEffect(effect);
      auto* fade = new QPropertyAnimation(effect, "opacity", overlay);
      fade->setDuration(int(duration.count()));
      fade->setStartValue(1.0);
      fade->setEndValue(0.0);
      // The page may go mid-fade, the overlay and its fade with it: that ends the wait too.
      async::Completion<> faded;
      QObject::connect(fade, &QAbstractAnimation::finished, [faded]() mutable { faded.complete(); });
      QObject::connect(fade, &QObject::destroyed, [faded]() mutable { faded.complete(); });
      fade->start();
      co_await faded;
    }
    if (overlay) overlay->deleteLater();
  }
  co_return *result;
}

QCoro::Task<std::optional<QVariant>> openOverlay(QWidget* context, CrmOverlay::Kind kind, QColor background,
                                                 CrmDialogBuilder build, std::optional<UiContext> ui) {
  QWidget* host = overlayHost(context, kind == CrmOverlay::Kind::dialog);
  // A newer overlay replaces an older one's place on top; both stay usable in turn.
  QPointer<CrmOverlay> overlay = new CrmOverlay(host, kind, background);
  // Set before the body is built, so that widgets can already find it while the builder runs.
  if (ui) UiContext::set(overlay, *ui);
  auto result = std::make_shared<std::optional<QVariant>>();
  // A plain object whose name change is the close signal (once).
  auto closed = std::make_shared<QObject>();
  // Closes once: the first value counts and later calls do nothing. The signal object is held
  // weakly, so a callback that outlives the overlay's run finds it gone and has no effect.
  auto close = [result, closed = std::weak_ptr<QObject>(closed)](std::optional<QVariant> value) {
    auto signal = closed.lock();
    if (!signal || !signal->objectName().isEmpty()) return;
    *result = std::move(value);
    // The value is stored first, because the name change is what wakes the waiting coroutine,
    // which then reads it.
    signal->setObjectName(QStringLiteral("closed"));
  };
  overlay->onDismiss = [close] { close(std::nullopt); };
  build(overlay->body(), close);
  // The host may go with the overlay while it is open: that is a dismissal.
  QObject::connect(overlay, &QObject::destroyed, closed.get(), [close] { close(std::nullopt); });
  auto pending1 = runOverlay(overlay, result, closed);
  auto value = co_await pending1;
  co_return value;
}

}  // namespace

std::chrono::milliseconds crmCloseDuration() { return closeDuration(); }
void setCrmCloseDurationForTesting(std::chrono::milliseconds duration) { closeDuration() = duration; }

QWidget* crmOpenOverlay(const QWidget* context) {
  if (!context) return nullptr;
  const auto overlays = context->window()->findChildren<QWidget*>(QLatin1String(kOverlayName));
  // Goes from the last overlay found to the first, so of several under one parent the one on top
  // is taken. One that is fading out no longer counts as open.
  for (auto it = overlays.rbegin(); it != overlays.rend(); ++it) {
    if (!(*it)->graphicsEffect()) return *it;
  }
  return nullptr;
}

void crmDismissOverlay(const QWidget* context) {
  // The cast relies on this object name being given to CrmOverlay widgets only.
  if (auto* overlay = static_cast<CrmOverlay*>(crmOpenOverlay(context)); overlay && overlay->onDismiss) {
    overlay->onDismiss();
  }
}

QCoro::Task<std::optional<QVariant>> crmDialog(QWidget* context, CrmDialogBuilder build) {
  // The navigator's own theme: nothing set up below it is carried over.
  QWidget* host = overlayHost(context, true);
  return openOverlay(context, CrmOverlay::Kind::dialog, crmDialogSurface(host), std::move(build), std::nullopt);
}

QCoro::Task<> crmBottomSheet(QWidget* context, CrmDialogBuilder build, QColor background) {
  // A sheet hangs on the window, above the place it was opened from, so the caller's context is
  // looked up here and handed over for the sheet's own widgets.
  auto ui = UiContext::find(context);
  auto pending2 = openOverlay(context, CrmOverlay::Kind::sheet, background, std::move(build), std::move(ui));
  co_await pending2;
}

QColor crmDialogSurface(const AppTheme& theme) {
  // The theme's own base surface wins when it is set; otherwise the scheme's container colour is
  // used, with a default scheme standing in for none.
  if (const auto* tokens = theme.extension<KivMessageBubbleTokens>(); tokens && tokens->surfaceBase) {
    return QColor::fromRgba(*tokens->surfaceBase);
  }
  return surfaceContainerOf(theme.colorScheme.value_or(ColorScheme{}));
}

QColor crmDialogSurface(const QWidget* context) {
  const auto ui = context ? UiContext::find(context) : std::nullopt;
  return crmDialogSurface(ui ? ui->theme : AppTheme{});
}

QWidget* crmDialogButtons(const KivL10n& strings, const QString& confirm, CrmDialogClose close,
                          std::function<void()> onConfirm, CrmPill** confirmPill) {
  auto* row = new QWidget();
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 12, 0, 0);
  layout->addStretch(1);
  // Cancel gives the same empty result as a click on the scrim or Escape, so callers cannot tell
  // them apart.
  auto* cancel = new CrmPill({strings.crmCancel(), std::nullopt, std::nullopt}, [close] { close(std::nullopt); },
                             {.tone = CrmPillTone::outline});
  cancel->setObjectName(QStringLiteral("crm-dialog-cancel"));
  layout->addWidget(cancel);
  // Confirming only runs onConfirm, which has to call close itself; that lets it check the input
  // first and keep the dialog open. An empty onConfirm leaves the pill disabled.
  auto* ok = new CrmPill({confirm, std::nullopt, std::nullopt}, std::move(onConfirm), {.tone = CrmPillTone::accent});
  ok->setObjectName(QStringLiteral("crm-dialog-confirm"));
  layout->addWidget(ok);
  if (confirmPill) *confirmPill = ok;
  return row;
}

}  // namespace kiv::messenger
