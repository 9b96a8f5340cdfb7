#include "contrast_check.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTextDocument>
#include <QToolButton>
#include <QWidget>

#include "theme/glass_effects.h"

namespace qv::shots {

namespace {

QString& scene() {
  static QString current;
  return current;
}

QStringList& findings() {
  static QStringList all;
  return all;
}

kiv::messenger::Argb argb(const QColor& c) { return c.rgba(); }

struct Ink {
  QColor text;
  QColor background;
};

int distance(QRgb a, const QColor& b) {
  return std::max({std::abs(qRed(a) - b.red()), std::abs(qGreen(a) - b.green()), std::abs(qBlue(a) - b.blue())});
}

// What a stretch of picture holding text in `ink` shows. The background is the most common
// colour there (text covers the lesser part of its own box); colours are counted in steps of 8
// per channel so a gentle gradient (the wallpaper) still has one most common colour. Ink on a
// background of its own colour measures about 1:1, as it reads. A widget that paints its text
// itself in another colour than its palette's shows no pixel near that ink: then the ink is the
// pixel that stands out most from the background.
Ink inkAndBackground(const QImage& image, const QRect& area, const QColor& ink) {
  struct Bucket {
    int count = 0;
    long r = 0, g = 0, b = 0;
  };
  std::unordered_map<QRgb, Bucket> buckets;
  int inkPixels = 0;
  const QRect inside = area.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QRgb px = line[x];
      if (distance(px, ink) < 24) ++inkPixels;
      auto& bucket = buckets[px & 0xF8F8F8];
      ++bucket.count;
      bucket.r += qRed(px);
      bucket.g += qGreen(px);
      bucket.b += qBlue(px);
    }
  }
  const Bucket* best = nullptr;
  for (const auto& [key, bucket] : buckets) {
    if (!best || bucket.count > best->count) best = &bucket;
  }
  if (!best) return {};
  const QColor background(int(best->r / best->count), int(best->g / best->count), int(best->b / best->count));
  if (inkPixels > 0) return {ink, background};
  QColor drawn;
  double most = 0;
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const double ratio = kiv::messenger::contrastRatio(line[x] | 0xFF000000u, argb(background));
      if (ratio > most) most = ratio, drawn = QColor(line[x]);
    }
  }
  return {drawn, background};
}

// WCAG AA: large text is 18 pt, or 14 pt bold.
double neededRatio(const QFont& font) {
  const QFontInfo info(font);
  const double points = info.pointSizeF();
  const bool bold = info.weight() >= QFont::Bold;
  return (points >= 18.0 || (bold && points >= 14.0)) ? 3.0 : 4.5;
}

// The text a label or a button shows, plain; empty for widgets without text of their own.
QString shownText(QWidget* w) {
  if (auto* label = qobject_cast<QLabel*>(w)) {
    if (!label->pixmap().isNull()) return {};
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (!rich) return label->text();
    // Spans that pick their own colour are not the palette's ink.
    if (label->text().contains(QStringLiteral("color"), Qt::CaseInsensitive)) return {};
    QTextDocument doc;
    doc.setHtml(label->text());
    return doc.toPlainText();
  }
  if (auto* tool = qobject_cast<QToolButton*>(w)) {
    return tool->toolButtonStyle() == Qt::ToolButtonIconOnly && !tool->icon().isNull() ? QString() : tool->text();
  }
  if (qobject_cast<QPushButton*>(w) || qobject_cast<QCheckBox*>(w) || qobject_cast<QRadioButton*>(w)) {
    return static_cast<QAbstractButton*>(w)->text();
  }
  return {};
}

// The widget by class, object name and the nearest named parent; by its text too when it has no
// name of its own (a named widget's text may hold a time).
QString describe(QWidget* w, const QString& text) {
  QString out = QString::fromLatin1(w->metaObject()->className());
  if (!w->objectName().isEmpty()) out += u'#' + w->objectName();
  QString shown = text.simplified();
  if (shown.size() > 40) shown = shown.left(39) + QChar(0x2026);
  if (w->objectName().isEmpty() && !shown.isEmpty()) out += QStringLiteral(" \"%1\"").arg(shown);
  for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
    if (!p->objectName().isEmpty() && !p->objectName().startsWith(u"qt_")) {
      out += QStringLiteral(" in %1#%2").arg(QString::fromLatin1(p->metaObject()->className()), p->objectName());
      break;
    }
  }
  return out;
}

// Findings already known, one "scene widget" a line: what a finding says before its tab.
QStringList& known() {
  static QStringList all;
  return all;
}

// A finding not known yet; the known ones are matched on scene and widget.
void record(const QString& widget, const QString& measure) {
  const QString key = scene() + u' ' + widget;
  // A line ending in '*' stands for every finding it begins (the rows of one list).
  if (std::any_of(known().begin(), known().end(), [&key](const QString& line) {
        return line.endsWith(u'*') ? key.startsWith(QStringView(line).chopped(1)) : key == line;
      })) {
    return;
  }
  findings() << scene() + u' ' + widget + u'\t' + measure;
}

// Text for reading holds a letter or a figure; a lone glyph standing for an icon does not.
bool readable(const QString& text) {
  return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isLetterOrNumber(); });
}

// What is left of a text cut to fit a box too small for any of it: an ellipsis or a lone dot.
bool squeezedAway(const QString& text) {
  const QString shown = text.trimmed();
  return !shown.isEmpty() && std::all_of(shown.begin(), shown.end(), [](QChar c) {
    return c == QChar(0x2026) || c == u'.' || c.isSpace();
  });
}

void recordSqueezed(QWidget* w, const QString& text) {
  record(describe(w, QString()) + QStringLiteral(" squeezed"),
         QStringLiteral(" \"%1\": text cut to nothing in a box of %2x%3")
             .arg(text.simplified().left(40))
             .arg(w->contentsRect().width())
             .arg(w->contentsRect().height()));
}

// A see-through overlay of a scroll area (the fade strip over its last rows) lies over `at`
// (in `root`'s coordinates): what shows under it is faded on purpose. Such overlays let the
// mouse through, so childAt does not find them.
bool underScrollOverlay(QWidget& root, QWidget* w, const QPoint& at) {
  for (QWidget* up = w; up && up != &root; up = up->parentWidget()) {
    auto* area = qobject_cast<QAbstractScrollArea*>(up);
    if (!area) continue;
    for (QObject* child : area->children()) {
      auto* overlay = qobject_cast<QWidget*>(child);
      if (!overlay || overlay == area->viewport() || !overlay->isVisible() || overlay->isAncestorOf(w) ||
          !overlay->testAttribute(Qt::WA_TransparentForMouseEvents))
        continue;
      if (QRect(overlay->mapTo(&root, QPoint(0, 0)), overlay->size()).contains(at)) return true;
    }
  }
  return false;
}


void checkText(QWidget& root, const QImage& shot, QWidget* w) {
  const QString text = shownText(w);
  if (!w->isEnabled()) return;
  if (squeezedAway(text) && !w->visibleRegion().isEmpty()) return recordSqueezed(w, text);
  if (!readable(text)) return;
  // A box narrower than one letter (or than a text shorter than a letter, a lone figure), or
  // lower than half a line, shows none of its text.
  const QFontMetrics metrics(w->font());
  if (w->contentsRect().width() < std::min(metrics.horizontalAdvance(u'W'), metrics.horizontalAdvance(text)) ||
      w->contentsRect().height() < metrics.height() / 2) {
    if (!w->visibleRegion().isEmpty()) recordSqueezed(w, text);
    return;
  }
  const QRect visible = w->visibleRegion().boundingRect().intersected(w->contentsRect());
  // A widget cut by its scroll area to less than a line shows no text to read.
  if (visible.width() < 4 || visible.height() < std::min(w->contentsRect().height(), QFontMetrics(w->font()).height())) {
    return;
  }
  // Under an overlay of the same window (a sheet or a dialog drawn in the page) it shows nothing.
  const QPoint centre = w->mapTo(&root, visible.center());
  if (QWidget* top = root.childAt(centre); top && top != w && !w->isAncestorOf(top) && !top->isAncestorOf(w)) return;
  if (underScrollOverlay(root, w, centre)) return;
  const qreal scale = shot.devicePixelRatio();
  const QRect inShot(QPointF(QPointF(w->mapTo(&root, visible.topLeft())) * scale).toPoint(),
                     QSizeF(QSizeF(visible.size()) * scale).toSize());
  QColor ink = w->palette().color(QPalette::Active, w->foregroundRole());
  const auto [drawn, background] = inkAndBackground(shot, inShot, QColor(ink.rgb()));
  if (!background.isValid()) return;
  if (drawn.rgb() != QColor(ink.rgb()).rgb()) {
    ink = drawn;
  } else if (ink.alpha() < 255) {
    const double a = ink.alphaF();
    ink = QColor::fromRgbF(float(ink.redF() * a + background.redF() * (1 - a)),
                           float(ink.greenF() * a + background.greenF() * (1 - a)),
                           float(ink.blueF() * a + background.blueF() * (1 - a)));
  }
  const double ratio = kiv::messenger::contrastRatio(argb(ink), argb(background));
  const double needed = neededRatio(w->font());
  if (ratio >= needed) return;
  record(describe(w, text), QStringLiteral(" \"%1\": ink %2 on %3 = %4:1, needs %5:1")
                                .arg(text.simplified().left(40), ink.name(), background.name(),
                                     QString::number(ratio, 'f', 2), QString::number(needed, 'f', 1)));
}

// A page placed in a scroll area, or a list, that fills its own background hides the page
// behind it.
void checkScrollBody(QAbstractScrollArea* area) {
  auto* scroll = qobject_cast<QScrollArea*>(area);
  QWidget* body = scroll ? scroll->widget() : nullptr;
  if (scroll && !body) return;
  const bool bodyFills = body && body->autoFillBackground();
  if (!bodyFills && !area->viewport()->autoFillBackground()) return;
  record(describe(area, QString()),
         QStringLiteral(" paints an opaque body (%1) over the page behind it")
             .arg(bodyFills ? QStringLiteral("its page fills") : QStringLiteral("its viewport fills")));
}

// Painted text (list delegates, custom widgets, pills, line edits and their placeholders) and
// small one-colour pictures (icons), as the widgets' painters hand them to the device: the
// window is rendered once more into a device that keeps, instead of pixels, what each painter
// drew, in which pen, where and for which widget.
struct Painted {
  QPointer<QWidget> widget;
  QString text;  // empty for an icon
  QFont font;
  QColor ink;  // the pen with the painter's opacity; for an icon, its one colour
  QRectF box;  // in the window's logical pixels, cut to the painter's clip
  QImage icon;  // the icon's picture, scaled to its box
};

class RecordingEngine final : public QPaintEngine {
 public:
  RecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState&) override {}
  Type type() const override { return QPaintEngine::User; }
  void drawPath(const QPainterPath&) override {}
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}

  void drawTextItem(const QPointF& at, const QTextItem& item) override {
    const QString text = item.text();
    if (text.trimmed().isEmpty()) return;
    QColor ink = painter()->pen().color();
    ink.setAlphaF(float(ink.alphaF() * painter()->opacity()));
    const QRectF box(at.x(), at.y() - item.ascent(), item.width(), item.ascent() + item.descent());
    note(text, item.font(), ink, box, {});
  }

  void drawPixmap(const QRectF& target, const QPixmap& pixmap, const QRectF& source) override {
    drawImage(target, pixmap.toImage(), source, Qt::AutoColor);
  }
  void drawImage(const QRectF& target, const QImage& image, const QRectF& source,
                 Qt::ImageConversionFlags) override {
    // Icons only: a picture between 10 and 48 pixels a side.
    const QRectF onDevice = painter()->deviceTransform().mapRect(target);
    if (onDevice.width() < 10 || onDevice.height() < 10 || onDevice.width() > 48 || onDevice.height() > 48) return;
    const QImage part = image.copy(source.toAlignedRect())
                            .scaled(onDevice.size().toSize(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                            .convertToFormat(QImage::Format_ARGB32);
    QColor ink = oneColour(part);
    if (!ink.isValid()) return;
    ink.setAlphaF(float(ink.alphaF() * painter()->opacity()));
    note({}, {}, ink, target, part);
  }

  std::vector<Painted> painted;

 private:
  void note(const QString& text, const QFont& font, const QColor& ink, const QRectF& box, const QImage& icon) {
    auto* widget = painter()->device()->devType() == QInternal::Widget ? static_cast<QWidget*>(painter()->device())
                                                                       : nullptr;
    if (!widget) return;
    QRectF shown = box;
    if (painter()->hasClipping()) shown = shown.intersected(painter()->clipBoundingRect());
    if (shown.isEmpty()) return;
    painted.push_back({widget, text, font, ink, painter()->deviceTransform().mapRect(shown), icon});
  }

  // The colour of a drawn glyph: most of the picture clear, the rest of one colour (an avatar,
  // a photo or an emoji has more than one, a filled dot no clear part).
  static QColor oneColour(const QImage& image) {
    long r = 0, g = 0, b = 0, a = 0;
    int solid = 0;
    const int all = image.width() * image.height();
    for (int y = 0; y < image.height(); ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        if (qAlpha(line[x]) < 200) continue;
        ++solid;
        r += qRed(line[x]), g += qGreen(line[x]), b += qBlue(line[x]), a += qAlpha(line[x]);
      }
    }
    if (solid < 12 || solid > all * 6 / 10) return {};
    const QColor mean(int(r / solid), int(g / solid), int(b / solid), int(a / solid));
    int onInk = 0;
    for (int y = 0; y < image.height(); ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        if (qAlpha(line[x]) < 200) continue;
        if (distance(line[x], mean) > 40) return {};
        onInk += distance(line[x], mean) <= 10;
      }
    }
    // A tinted icon's solid part is its ink throughout. A colour glyph (an emoji) is shaded: its
    // colours are the font's picture, not an ink the app chose, and its shape reads by its
    // shading and outline, so no one colour of it stands against the background.
    if (onInk * 10 < solid * 9) return {};
    return mean;
  }
};

class RecordingDevice final : public QPaintDevice {
 public:
  explicit RecordingDevice(const QWidget& like) : like_(like) {}
  ~RecordingDevice() override = default;
  QPaintEngine* paintEngine() const override { return &engine; }
  mutable RecordingEngine engine;

 protected:
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth: return like_.width();
      case PdmHeight: return like_.height();
      case PdmWidthMM: return like_.widthMM();
      case PdmHeightMM: return like_.heightMM();
      case PdmNumColors: return std::numeric_limits<int>::max();
      case PdmDepth: return 32;
      case PdmDpiX: return like_.logicalDpiX();
      case PdmDpiY: return like_.logicalDpiY();
      case PdmPhysicalDpiX: return like_.physicalDpiX();
      case PdmPhysicalDpiY: return like_.physicalDpiY();
      case PdmDevicePixelRatio: return int(like_.devicePixelRatio());
      case PdmDevicePixelRatioScaled: return int(like_.devicePixelRatio() * QPaintDevice::devicePixelRatioFScale());
    }
    return 0;
  }

 private:
  const QWidget& like_;
};

// The most common colour of the picture within `box` (in steps of 8 a channel), over the pixels
// `take` allows.
template <class Take>
QColor mostCommon(const QImage& image, const QRect& box, Take take) {
  struct Bucket {
    int count = 0;
    long r = 0, g = 0, b = 0;
  };
  std::unordered_map<QRgb, Bucket> buckets;
  const QRect inside = box.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = inside.left(); x <= inside.right(); ++x) {
      if (!take(x - box.left(), y - box.top())) continue;
      auto& bucket = buckets[line[x] & 0xF8F8F8];
      ++bucket.count;
      bucket.r += qRed(line[x]), bucket.g += qGreen(line[x]), bucket.b += qBlue(line[x]);
    }
  }
  const Bucket* best = nullptr;
  for (const auto& [key, bucket] : buckets) {
    if (!best || bucket.count > best->count) best = &bucket;
  }
  if (!best) return {};
  return QColor(int(best->r / best->count), int(best->g / best->count), int(best->b / best->count));
}

QColor over(const QColor& ink, const QColor& background) {
  const double a = ink.alphaF();
  return QColor::fromRgbF(float(ink.redF() * a + background.redF() * (1 - a)),
                          float(ink.greenF() * a + background.greenF() * (1 - a)),
                          float(ink.blueF() * a + background.blueF() * (1 - a)));
}

// Whether the widget's own check (a label's or a button's palette ink) measures its text.
bool measuredAsLabel(QWidget* w) { return readable(shownText(w)); }

void checkPainted(QWidget& root, const QImage& shot, const Painted& item) {
  QWidget* w = item.widget;
  if (!w || !w->isVisible() || !w->isEnabled() || w->window() != &root) return;
  const qreal scale = shot.devicePixelRatio();
  const QRectF logical(item.box.topLeft() / scale, item.box.size() / scale);
  // Painted outside what the widget shows (scrolled away, under its scroll area's edge).
  const QRect inWidget = QRectF(logical.translated(-QPointF(w->mapTo(&root, QPoint(0, 0))))).toAlignedRect();
  if (!w->visibleRegion().intersects(inWidget)) return;
  // Under an overlay of the same window it shows nothing.
  const QPoint centre = logical.center().toPoint();
  if (QWidget* top = root.childAt(centre); top && top != w && !w->isAncestorOf(top) && !top->isAncestorOf(w)) return;
  if (underScrollOverlay(root, w, centre)) return;
  const QRect box = item.box.toAlignedRect();
  // A disabled row of a list (a room already added) is faded on purpose, as a disabled widget is.
  if (auto* view = qobject_cast<QAbstractItemView*>(w->parentWidget()); view && view->viewport() == w) {
    const QModelIndex index = view->indexAt(w->mapFrom(&root, logical.center().toPoint()));
    if (index.isValid() && !(index.flags() & Qt::ItemIsEnabled)) return;
  }
  if (!item.text.isEmpty()) {
    if (squeezedAway(item.text)) return recordSqueezed(w, item.text);
    if (!readable(item.text) || measuredAsLabel(w)) return;
    // What lies under the text is what its box shows besides the ink: large or bold glyphs can
    // cover more of the box than any one shade of a gradient under them. Where nearly all of
    // the box is the ink's colour, the text stands on its own colour.
    const QColor solid(item.ink.rgb());
    int inkPixels = 0, all = 0;
    QColor background = mostCommon(shot, box, [&](int x, int y) {
      const QRect inside = box.intersected(shot.rect());
      if (!inside.contains(box.topLeft() + QPoint(x, y))) return false;
      ++all;
      const bool inked = distance(shot.pixel(box.topLeft() + QPoint(x, y)), solid) < 24;
      inkPixels += inked;
      return !inked;
    });
    if (all > 0 && inkPixels * 10 > all * 9) background = solid;
    if (!background.isValid()) return;
    const QColor ink = over(item.ink, background);
    const double ratio = kiv::messenger::contrastRatio(argb(ink), argb(background));
    const double needed = neededRatio(item.font);
    if (ratio >= needed) return;
    record(describe(w, QString()) + QStringLiteral(" \"%1\"").arg(item.text.simplified().left(24)),
           QStringLiteral(" painted: ink %1 on %2 = %3:1, needs %4:1")
               .arg(ink.name(), background.name(), QString::number(ratio, 'f', 2), QString::number(needed, 'f', 1)));
    return;
  }
  // An icon: against the pixels its clear part leaves.
  const QImage& icon = item.icon;
  const QColor background = mostCommon(shot, box, [&icon](int x, int y) {
    return icon.valid(x, y) && qAlpha(icon.pixel(x, y)) < 20;
  });
  if (!background.isValid()) return;
  const QColor ink = over(item.ink, background);
  const double ratio = kiv::messenger::contrastRatio(argb(ink), argb(background));
  if (ratio >= 3.0) return;
  record(describe(w, QString()) + QStringLiteral(" icon"),
         QStringLiteral(" painted: icon ink %1 on %2 = %3:1, needs 3.0:1")
             .arg(ink.name(), background.name(), QString::number(ratio, 'f', 2)));
}

void checkPaintedIn(QWidget& root, const QImage& shot) {
  RecordingDevice device(root);
  root.render(&device, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
  const auto& painted = device.engine.painted;
  for (std::size_t i = 0; i < painted.size(); ++i) {
    // A text painted again over itself a little later (a shadow, an outline, an engraving
    // under the text) shows only as the last of them.
    const Painted& item = painted[i];
    const bool under = !item.text.isEmpty() && std::any_of(painted.begin() + i + 1, painted.end(), [&](const Painted& later) {
      return later.widget == item.widget && later.text == item.text && later.box.intersects(item.box);
    });
    if (!under) checkPainted(root, shot, item);
  }
}

}  // namespace

void checkContrastFor(const QString& stem) { scene() = stem; }

void knownContrastFindings(const QStringList& lines) {
  for (const QString& line : lines) {
    const QString entry = line.trimmed();
    if (!entry.isEmpty() && !entry.startsWith(u'#')) known() << entry;
  }
}

bool checkingContrast() { return !scene().isEmpty(); }

void checkContrast(QWidget& root, const QImage& shot) {
  if (!checkingContrast() || shot.isNull()) return;
  const QImage image = shot.convertToFormat(QImage::Format_RGB32);
  QList<QWidget*> all = root.findChildren<QWidget*>();
  all.prepend(&root);
  for (QWidget* w : all) {
    // A sheet or dialog over the window is a window of its own, with its own picture.
    if (!w->isVisible() || w->window() != &root) continue;
    if (qobject_cast<QScrollArea*>(w) || qobject_cast<QAbstractItemView*>(w)) {
      checkScrollBody(static_cast<QAbstractScrollArea*>(w));
    }
    checkText(root, image, w);
  }
  checkPaintedIn(root, image);
}

QStringList takeContrastFindings() {
  QStringList out;
  out.swap(findings());
  out.removeDuplicates();
  return out;
}

}  // namespace qv::shots
