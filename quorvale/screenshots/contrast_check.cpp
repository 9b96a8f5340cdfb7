#include "contrast_check.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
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
  if (known().contains(scene() + u' ' + widget)) return;
  findings() << scene() + u' ' + widget + u'\t' + measure;
}

// Text for reading holds a letter or a figure; a lone glyph standing for an icon does not.
bool readable(const QString& text) {
  return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isLetterOrNumber(); });
}

void checkText(QWidget& root, const QImage& shot, QWidget* w) {
  const QString text = shownText(w);
  if (!readable(text) || !w->isEnabled()) return;
  const QRect visible = w->visibleRegion().boundingRect().intersected(w->contentsRect());
  // A widget cut by its scroll area to less than a line shows no text to read.
  if (visible.width() < 4 || visible.height() < std::min(w->contentsRect().height(), QFontMetrics(w->font()).height())) {
    return;
  }
  // Under an overlay of the same window (a sheet or a dialog drawn in the page) it shows nothing.
  const QPoint centre = w->mapTo(&root, visible.center());
  if (QWidget* top = root.childAt(centre); top && top != w && !w->isAncestorOf(top) && !top->isAncestorOf(w)) return;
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
}

QStringList takeContrastFindings() {
  QStringList out;
  out.swap(findings());
  out.removeDuplicates();
  return out;
}

}  // namespace qv::shots
