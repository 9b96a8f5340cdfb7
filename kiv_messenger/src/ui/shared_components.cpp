/*
 * Holds the parts that screens share: text rules, cached painting, avatar loading, keyboard use of
 * lists, sheets, buttons, leaving pages and the snack bar. Avatar discs and short texts are kept
 * in QPixmapCache under keys that name what they depend on. Widgets that paint theme colours
 * themselves look them up at paint time, with fixed fallbacks. Behaviour is added to existing
 * widgets by event filters that are children of a widget and go away with it. Pictures load
 * asynchronously: the initials are painted first, and a repaint follows when the picture arrives.
 */
#include "ui/shared_components.h"
#include "ui/keyboard_ring.h"

#include <QAction>

#include "popup_core.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QAbstractItemView>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>

#include "async/scheduler.h"
#include "i18n/kiv_l10n.h"
#include "theme/glass_effects.h"
#include "ui/glass_backdrop.h"
#include "ui/eased_value.h"
#include "ui/icons.h"
#include "ui/image_cache.h"
#include "ui/kiv_questions.h"
#include "ui/text_scale.h"
#include "ui/theme_access.h"
#include "ui/wallpaper.h"
#include "widgets/navigator.h"
#include "widgets/route_observer.h"

namespace kiv::messenger {

// ---- rules

QString firstGrapheme(QStringView text) {
  // Counts characters as a reader sees them, not UTF-16 units, so a flag or a letter with a
  // combining accent stays whole. Empty text gives an empty result.
  if (text.isEmpty()) return {};
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.toString());
  const qsizetype end = finder.toNextBoundary();
  // Should the finder report no boundary (-1), one unit is taken, so text that is not empty still
  // gives something.
  return text.left(end > 0 ? end : 1).toString();
}

// Adds up the UTF-16 units, so a name gets the same hue in each run: "zzzz" is 4 * 122 = 488,
// which gives 128. Names with the same letters in another order share a hue. The sum is 64 bits
// wide so that a long name cannot overflow it.
int avatarHue(const QString& name) {
  std::int64_t sum = 0;
  for (QChar c : name) sum += c.unicode();
  return static_cast<int>(sum % 360);
}

Argb hslColor(double hue, double s, double l) {
  // The host's pop-ups draw the same avatars: one conversion for both.
  return hostcore::hslToArgb(std::fmod(hue, 360.0), s, l, 255);
}

// The second colour lies 40 degrees further round the wheel and is darker; the remainder keeps it
// in range, so a hue of 340 pairs with 20.
std::pair<Argb, Argb> avatarGradient(const QString& name) {
  const int hue = avatarHue(name);
  return {hslColor(hue, 0.55, 0.62), hslColor((hue + 40) % 360, 0.60, 0.48)};
}

// Qt's buttons read a single & as the mark of a shortcut letter and do not show it; "R&D" must be
// passed as "R&&D" to appear as written.
QString escapeMnemonics(const QString& text) {
  QString out = text;
  return out.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// A tooltip that looks like markup is shown as rich text. Converting it first makes a name such as
// "<b>x</b>" appear as typed, and lets long text wrap. Empty text stays empty, so that no tooltip
// appears.
QString plainToolTip(const QString& text) {
  if (text.isEmpty()) return {};
  return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

// Breaks the text into at most maxLines lines, laying out one line more to learn whether anything
// follows. Empty text, no width or no lines give an empty list.
QStringList wrapWithEllipsis(const QString& text, const QFont& font, int width, int maxLines) {
  QStringList lines;
  if (text.isEmpty() || width <= 0 || maxLines <= 0) return lines;
  const QFontMetrics metrics(font);
  // Enough units for the lines even in the narrowest glyphs; the rest can never show.
  const qsizetype budget = static_cast<qsizetype>(maxLines) * (width / 2 + 32);
  QString flowed = text;
  bool cut = false;
  // For 2 lines of width 200 the budget is 2 * (100 + 32) = 264 units. The cut is remembered, so
  // the ellipsis appears even where the shortened text would fit.
  if (flowed.size() > budget) {
    qsizetype end = budget;
    // A cut between the two halves of a surrogate pair would leave a broken character at the end.
    if (flowed.at(end - 1).isHighSurrogate()) --end;
    flowed.truncate(end);
    cut = true;
  }
  // Line breaks in the text break lines, as an edit control does.
  flowed.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
  // Single breaks come after the pair above; in the other order a \r\n would turn into two line
  // breaks.
  flowed.replace(u'\n', QChar::LineSeparator).replace(u'\r', QChar::LineSeparator);
  QTextLayout layout(flowed, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  std::vector<std::pair<int, int>> ranges;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    ranges.emplace_back(line.textStart(), line.textLength());
    if (static_cast<int>(ranges.size()) > maxLines) break;  // one more says that text follows
  }
  layout.endLayout();
  auto piece = [&flowed](int start, int length) {
    QString s = flowed.mid(start, length);
    s.remove(QChar::LineSeparator);
    // The spaces a line ends with take no room on it.
    while (!s.isEmpty() && s.back().isSpace()) s.chop(1);
    return s;
  };
  const int shown = std::min<int>(maxLines, static_cast<int>(ranges.size()));
  for (int i = 0; i < shown; ++i) lines << piece(ranges[i].first, ranges[i].second);
  const bool more = static_cast<int>(ranges.size()) > maxLines;
  if (more || cut) {
    // The last visible line ends with an ellipsis.
    QString rest = lines.last();
    // Word wrap may have ended the last line early. Adding the first hidden line lets the elision
    // fill the rest of the width before it cuts.
    if (more) rest += QStringLiteral(" ") + piece(ranges[maxLines].first, ranges[maxLines].second);
    QString elided = metrics.elidedText(rest, Qt::ElideRight, width);
    // Where the joined text fits the width, no ellipsis was set. It is added by hand and the text
    // elided again, so that the mark itself stays within the width.
    if (!elided.endsWith(QChar(0x2026))) elided = metrics.elidedText(rest + QChar(0x2026), Qt::ElideRight, width);
    lines.last() = elided;
  }
  return lines;
}

// The reference points into a slot of this thread that a later call with a new font may overwrite,
// so use it at once or copy it.
const QString& fontCacheKey(const QFont& font) {
  // QFont::key() spells out every attribute anew; lists paint row after row in the same few
  // fonts (a chip's emoji and its count, a name and a time), so the last few are kept.
  struct Known {
    QFont font;
    QString key;
  };
  constexpr std::size_t kKept = 4;
  thread_local std::array<std::optional<Known>, kKept> known;
  thread_local std::size_t next = 0;
  for (const auto& k : known) {
    if (k && k->font == font) return k->key;
  }
  auto& slot = known[next];
  // Slots are replaced in turn, whether or not a font was used lately. With up to four fonts in
  // use nothing is worked out twice.
  next = (next + 1) % kKept;
  slot = Known{font, font.key()};
  return slot->key;
}

// The words are views into the caller's text, which must outlive them. Only the space and the
// characters from tab to carriage return separate words; a no-break space is part of one. "  Ann
// Lee " gives "Ann" and "Lee".
QList<QStringView> nameWords(QStringView name) {
  // Scanned by hand: every painted avatar asks, and a pattern would be built per call.
  const auto isSpace = [](QChar c) {
    const char16_t u = c.unicode();
    return u == u' ' || (u >= u'\t' && u <= u'\r');
  };
  QList<QStringView> words;
  qsizetype i = 0;
  while (i < name.size()) {
    while (i < name.size() && isSpace(name[i])) ++i;
    const qsizetype from = i;
    while (i < name.size() && !isSpace(name[i])) ++i;
    // Blanks at the end of the name leave an empty run here, which is not a word.
    if (i > from) words.push_back(name.mid(from, i - from));
  }
  return words;
}

// Uses the first two words and ignores the rest; a name that is empty or blank gives "?".
QString avatarInitials(const QString& name) {
  const QList<QStringView> parts = nameWords(name);
  QString out;
  for (qsizetype i = 0; i < std::min<qsizetype>(2, parts.size()); ++i) out += firstGrapheme(parts[i]).toUpper();
  return out.isEmpty() ? QStringLiteral("?") : out;
}

// Zero and negative counts give no text, which callers take as no pill. 99 stays "99" and 100
// becomes "99+".
QString unreadPillText(std::int64_t count) {
  if (count < 1) return {};
  return count < 100 ? QString::number(count) : QStringLiteral("99+");
}

// A participant whose kind is not known does not count as a bot.
bool isBotKind(std::optional<proto::ParticipantKind> kind) {
  return kind && (*kind == proto::ParticipantKind::bot || *kind == proto::ParticipantKind::integration ||
                  *kind == proto::ParticipantKind::aiAgent);
}

// Leaves 24 free above the sheet, but grants it at least half the screen. A screen of 800 without
// an inset allows 776; with an inset of 500 the half wins and it is 400.
int kivSheetMaxHeight(int screenHeight, int topInset) {
  return std::max(screenHeight - topInset - 24, screenHeight / 2);
}

// A rest of 8 or less is not worth a hint: with an extent of 100, offset 91 wants it and offset 92
// does not. Nothing is wanted unless exactly one position is attached.
bool scrollMoreHintWanted(int attachedPositions, double maxExtent, double offset) {
  return attachedPositions == 1 && maxExtent - offset > 8;
}

QFont emojiFont(QFont base, int pixelSize) {
  base.setFamilies({QStringLiteral("Noto Color Emoji"), base.family()});
  base.setPixelSize(pixelSize);
  return base;
}

// On a light theme the chip is white at 85% (0xD9) under the theme's ink, otherwise black at 55%
// (0x8C) under white text.
std::pair<Argb, Argb> dateChipColors(const GlassInk& ink) {
  if (ink.brightness == Brightness::light) return {0xD9FFFFFF, ink.inkColor};
  return {0x8C000000, 0xFFFFFFFF};
}

// The sheet is a snapshot of the colours and the text size at the time of the call, so it has to
// be built again when either changes.
QString dateChipStyleSheet(const GlassInk& ink) {
  const auto [background, text] = dateChipColors(ink);
  const auto rgba = [](Argb c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(qRed(c)).arg(qGreen(c)).arg(qBlue(c)).arg(qAlpha(c));
  };
  // A style sheet's size stays as written: it is written at the text size.
  return QStringLiteral("QLabel{background:%1;color:%2;border-radius:12px;padding:5px 12px;font-size:%3px;"
                        "font-weight:500;}")
      .arg(rgba(background), rgba(text))
      .arg(KivTextScale::pixels(12));
}

// ---- painting

void paintAvatarFallback(QPainter& p, const QRectF& circle, const QString& name) {
  paintAvatarFallback(p, circle, name, avatarInitials(name));
}

namespace {

// The device pixels per logical pixel the painter draws at.
qreal paintRatio(const QPainter& p) {
  return p.device() ? p.device()->devicePixelRatioF() : 1.0;
}

// Translation only: a pixmap drawn at whole pixels looks as the shapes drawn in place would.
bool pixmapPaintable(const QPainter& p) {
  return p.worldTransform().type() <= QTransform::TxTranslate;
}

// A transparent pixmap covering `size` logical pixels at the ratio.
QPixmap clearPixmap(const QSizeF& size, qreal ratio) {
  // Rounded up so that no part of a pixel is cut off: a width of 10.2 at a ratio of 1.5 is 15.3
  // and takes 16 device pixels.
  QPixmap pixmap(QSize(static_cast<int>(std::ceil(size.width() * ratio)),
                       static_cast<int>(std::ceil(size.height() * ratio))));
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  return pixmap;
}

void drawAvatarFallback(QPainter& p, const QRectF& circle, const QString& name, const QString& initials) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const auto [from, to] = avatarGradient(name);
  QLinearGradient g(circle.topLeft(), circle.bottomRight());
  g.setColorAt(0, QColor::fromRgba(from));
  g.setColorAt(1, QColor::fromRgba(to));
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawEllipse(circle);
  QFont f = p.font();
  // The letters take 35% of the disc, 14 for a disc of 40. The floor of 1 is there because a font
  // refuses a pixel size of 0.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(0.35 * circle.width()))));
  f.setWeight(QFont::DemiBold);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(circle, Qt::AlignCenter, initials);
  p.restore();
}

}  // namespace

// Paints a small drawing through the pixmap cache. `draw` paints from (0, 0) within `size`, and on
// a miss it gets a fresh painter with only the font set, so it must not rely on the caller's pen
// or brush. The key must name whatever else the drawing depends on; the ratio, the fraction of a
// pixel and the font are added here.
void paintKept(QPainter& p, const QPointF& topLeft, const QSizeF& size, const QString& key,
               const std::function<void(QPainter&)>& draw) {
  if (size.isEmpty()) return;
  // A kept pixmap would blur under scaling or rotation, and a large one would take much of the
  // shared cache, so these are drawn directly.
  if (!pixmapPaintable(p) || size.width() > 256 || size.height() > 256) {
    p.save();
    p.translate(topLeft);
    draw(p);
    p.restore();
    return;
  }
  // Drawn at the same fraction of a pixel as in place, from the whole pixel before it.
  const QPointF at(std::floor(topLeft.x()), std::floor(topLeft.y()));
  // A top left of (10.5, 4) puts the pixmap at (10, 4), makes it half a pixel wider and moves the
  // drawing by 0.5 inside it.
  const QPointF fraction = topLeft - at;
  const qreal ratio = paintRatio(p);
  // Keeps neighbouring parts of the key apart; without it "1" and "23" would read the same as "12"
  // and "3".
  const QChar sep(0x1F);
  const QString pixmapKey = QStringLiteral("kivKept") + sep + QString::number(ratio) + sep +
                            QString::number(fraction.x()) + sep + QString::number(fraction.y()) + sep +
                            fontCacheKey(p.font()) + sep + key;
  QPixmap pixmap;
  if (!QPixmapCache::find(pixmapKey, &pixmap)) {
    pixmap = clearPixmap(size + QSizeF(fraction.x(), fraction.y()), ratio);
    QPainter q(&pixmap);
    q.setFont(p.font());
    q.translate(fraction);
    draw(q);
    // The painter has to let go of the pixmap before it is put into the cache and drawn.
    q.end();
    QPixmapCache::insert(pixmapKey, pixmap);
  }
  p.drawPixmap(at, pixmap);
}

void paintAvatarFallback(QPainter& p, const QRectF& circle, const QString& name, const QString& initials) {
  // Lists paint the same few discs over and over (the text shaping of the initials most of it).
  const auto [from, to] = avatarGradient(name);
  const QChar sep(0x1F);
  // The key holds the two colours and not the name, so people with the same hue and initials share
  // one disc.
  const QString key = QStringLiteral("avatar") + sep + QString::number(from) + sep + QString::number(to) + sep +
                      initials + sep + QString::number(circle.width()) + sep + QString::number(circle.height());
  paintKept(p, circle.topLeft(), circle.size(), key, [&](QPainter& q) {
    drawAvatarFallback(q, QRectF(QPointF(0, 0), circle.size()), name, initials);
  });
}

// Paints one line of text through the pixmap cache. On that path only the alignment flags count,
// and the text is neither shortened nor cut to the rectangle. Text with line breaks and painters
// that scale or rotate go to drawText() as they are.
void drawTextCached(QPainter& p, const QRectF& rect, int flags, const QString& text) {
  if (text.isEmpty()) return;
  if (!pixmapPaintable(p) || text.contains(QLatin1Char('\n'))) {
    p.drawText(rect, flags, text);
    return;
  }
  const qreal ratio = paintRatio(p);
  // Room for glyphs reaching beyond their advance.
  const QFontMetricsF metrics(p.font());
  // A font 16 high gets 4 free on each side. The space is taken off again below, so it does not
  // shift the text.
  const qreal pad = std::ceil(metrics.height() / 4);
  const QChar sep(0x1F);
  const QString key = QStringLiteral("kivText") + sep + fontCacheKey(p.font()) + sep + QString::number(p.pen().color().rgba()) +
                      sep + QString::number(ratio) + sep + text;
  QPixmap pixmap;
  if (!QPixmapCache::find(key, &pixmap)) {
    const qreal advance = metrics.horizontalAdvance(text);
    pixmap = clearPixmap(QSizeF(advance + 2 * pad, metrics.height()), ratio);
    QPainter q(&pixmap);
    q.setRenderHints(p.renderHints());
    q.setFont(p.font());
    q.setPen(p.pen());
    q.drawText(QRectF(pad, 0, advance, metrics.height()), Qt::AlignLeft | Qt::AlignTop, text);
    q.end();
    QPixmapCache::insert(key, pixmap);
  }
  // The text's width is read back from the pixmap, since on a cache hit it has not been measured.
  const qreal width = pixmap.width() / ratio - 2 * pad;
  const qreal height = metrics.height();
  qreal x = rect.left();
  if (flags & Qt::AlignRight) x = rect.right() - width;
  else if (flags & Qt::AlignHCenter) x = rect.center().x() - width / 2;
  qreal y = rect.top();
  if (flags & Qt::AlignBottom) y = rect.bottom() - height;
  else if (flags & Qt::AlignVCenter) y = rect.top() + (rect.height() - height) / 2;
  // Whole pixels keep the glyphs sharp. The padding is subtracted so that the text, not the edge
  // of the pixmap, starts at the aligned place.
  p.drawPixmap(QPointF(std::round(x - pad), std::round(y)), pixmap);
}

void paintAvatarImage(QPainter& p, const QRectF& circle, const QImage& image) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  clip.addEllipse(circle);
  p.setClipPath(clip);
  // Fills the circle and keeps the proportions: a picture of 200 by 100 in a circle of 40 is drawn
  // 80 by 40 and centred, and the clip cuts off its sides.
  const QSizeF cover = QSizeF(image.size()).scaled(circle.size(), Qt::KeepAspectRatioByExpanding);
  const QRectF target(circle.center() - QPointF(cover.width() / 2, cover.height() / 2), cover);
  p.drawImage(target, image);
  p.restore();
}

// Places the pill by its right edge and its vertical centre, and returns the area it painted so
// that a caller can lay out text beside it. A count below 1 paints nothing and returns an empty
// rectangle.
QRectF paintUnreadPill(QPainter& p, double right, double centreY, std::int64_t count, Argb fill, Argb text,
                       double minSize, double fontPixelSize) {
  const QString label = unreadPillText(count);
  if (label.isEmpty()) return {};
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QFont f = p.font();
  // Whole pixels only: the 11.5 that UnreadPill passes becomes 12, the size its sizeHint()
  // measures with.
  f.setPixelSize(static_cast<int>(std::lround(fontPixelSize)));
  f.setWeight(QFont::DemiBold);
  p.setFont(f);
  const QFontMetricsF fm(f);
  // With a minimum of 20, a digit 7 wide asks for 19 and gets 20, so the pill is a circle; a label
  // 22 wide makes it 34.
  const double w = std::max(minSize, fm.horizontalAdvance(label) + 12);
  const double h = std::max(minSize, fm.height() + 2);
  const QRectF pill(right - w, centreY - h / 2, w, h);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(fill));
  p.drawRoundedRect(pill, h / 2, h / 2);
  p.setPen(QColor::fromRgba(text));
  p.drawText(pill, Qt::AlignCenter, label);
  p.restore();
  return pill;
}

// ---- image sources

namespace {

std::shared_ptr<AvatarImageSource>& mxcSource() {
  static std::shared_ptr<AvatarImageSource> source;
  return source;
}

bool isMxc(const QString& address) { return address.startsWith(u"mxc://"); }

// Sends mxc addresses to the source set by setMxcAvatarSource() and the others to the shared image
// cache. The source is looked up at each call, so it may be set or changed after this object is in
// use.
class RoutingSource final : public AvatarImageSource {
 public:
  void load(const QString& address, QSize pixelSize, QObject* receiver,
            std::function<void(const QImage&)> done) override {
    if (isMxc(address)) {
      // Holds its own share of the source, so replacing it during the call does not destroy it
      // under load().
      if (auto mxc = mxcSource()) {
        mxc->load(address, pixelSize, receiver, std::move(done));
      } else {
        // Without a source the callback runs before load() returns, with a null image, which
        // callers treat as a failed load.
        done(QImage());
      }
      return;
    }
    ImageCache::shared().load(address, pixelSize, receiver, std::move(done));
  }
  QImage cached(const QString& address, QSize pixelSize) override {
    if (isMxc(address)) return mxcSource() ? mxcSource()->cached(address, pixelSize) : QImage();
    return ImageCache::shared().cached(address, pixelSize);
  }
};

}  // namespace

AvatarImageSource& avatarImageSource() {
  static RoutingSource source;
  return source;
}

// Affects later calls only. After a null source, mxc addresses give null images.
void setMxcAvatarSource(std::shared_ptr<AvatarImageSource> source) {
  mxcSource() = std::move(source);
}

ViewAvatarPictures::ViewAvatarPictures(QAbstractItemView* view, AvatarImageSource& source,
                                       async::Scheduler& clock)
    : view_(view), source_(&source), clock_(&clock) {}

// Called while rows are painted, so it does not wait: it returns the picture if the source has it,
// otherwise it may start a load and returns null. `requested_` keeps repeated paints from asking
// for the same picture again.
QImage ViewAvatarPictures::pictureFor(const QString& address, int pixels) {
  if (address.isEmpty()) return {};
  const QSize size(pixels, pixels);
  QImage held = source_->cached(address, size);
  if (!held.isNull()) return held;
  constexpr std::int64_t kRetryMillis = 60'000;
  // The size is part of the key, since a view that moves to a screen with another ratio needs the
  // picture in another size.
  const QString key = address + u'@' + QString::number(pixels);
  const std::int64_t now = clock_->systemMillis();
  // An entry without a time was asked for and has not failed; one with a time failed at that
  // moment. After a failure at 100000 a paint at 159999 still gets null, and one at 160000 starts
  // a new load.
  if (const auto it = requested_->find(key); it != requested_->end()) {
    // In flight, or failed less than a minute ago: the initials stay.
    if (!it->second || now - *it->second < kRetryMillis) return {};
  }
  (*requested_)[key] = std::nullopt;
  QPointer<QAbstractItemView> view = view_;
  // The answer may come after this object or the view is gone, so the callback holds weak
  // references instead of `this`.
  std::weak_ptr<std::map<QString, std::optional<std::int64_t>>> requested = requested_;
  async::Scheduler* clock = clock_;
  // The entry above is written before the load starts, because the callback can run inside load();
  // written afterwards, it would wipe out the failure time.
  source_->load(address, size, view_, [view, requested, clock, key](const QImage& image) {
    if (image.isNull()) {
      if (auto held = requested.lock()) (*held)[key] = clock->systemMillis();
      return;
    }
    // The picture is not kept here. The repaint calls pictureFor() again, which then finds it in
    // the source.
    if (view) view->viewport()->update();
  });
  return {};
}

// ---- KivAvatarImage

KivAvatarImage::KivAvatarImage(QString avatarUrl, QString displayName, double size, QWidget* parent)
    : QWidget(parent), size_(size) {
  setFixedSize(sizeHint());
  setAvatar(std::move(avatarUrl), std::move(displayName));
}

QSize KivAvatarImage::sizeHint() const {
  const int s = static_cast<int>(std::ceil(size_));
  return {s, s};
}

// A new address keeps the old picture on show until its own arrives; an empty one drops the
// picture at once. A change of name alone only repaints and loads nothing.
void KivAvatarImage::setAvatar(QString avatarUrl, QString displayName) {
  name_ = std::move(displayName);
  if (avatarUrl != url_) {
    url_ = std::move(avatarUrl);
    if (url_.isEmpty()) picture_ = QImage();
    request();
  }
  update();
}

void KivAvatarImage::request() {
  if (url_.isEmpty()) return;
  const int px = static_cast<int>(std::lround(devicePixelRatioF() * size_));
  const QString url = url_;
  avatarImageSource().load(url, QSize(px, px), this, [this, url](const QImage& image) {
    // Answers can arrive out of order. One that belongs to an earlier address is dropped, so it
    // cannot replace the current picture.
    if (url != url_) return;
    if (!image.isNull()) picture_ = image;
    update();
  });
}

void KivAvatarImage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRectF circle(0, 0, size_, size_);
  if (!picture_.isNull()) {
    paintAvatarImage(p, circle, picture_);
  } else {
    paintAvatarFallback(p, circle, name_);
  }
}

// ---- UnreadPill

UnreadPill::UnreadPill(std::int64_t count, QWidget* parent) : QWidget(parent), count_(count) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The width depends on the digits, so the layout is told as well: going from 9 to 10 may need more
// room.
void UnreadPill::setCount(std::int64_t count) {
  count_ = count;
  updateGeometry();
  update();
}

// Uses the same font size, padding and minimum of 20 as the painting, so the pill fills the
// widget. Below 1 it asks for no room at all.
QSize UnreadPill::sizeHint() const {
  if (count_ < 1) return {0, 0};
  QFont f = font();
  f.setPixelSize(12);
  f.setWeight(QFont::DemiBold);
  const QFontMetricsF fm(f);
  return {static_cast<int>(std::ceil(std::max(20.0, fm.horizontalAdvance(text()) + 12))),
          static_cast<int>(std::ceil(std::max(20.0, fm.height() + 2)))};
}

void UnreadPill::paintEvent(QPaintEvent*) {
  if (count_ < 1) return;
  QPainter p(this);
  const ColorScheme scheme = schemeOf(this);
  paintUnreadPill(p, width(), height() / 2.0, count_, scheme.primary.value_or(0xFFE89A55),
                  scheme.onPrimary.value_or(0xFF1A0F1A), 20, 11.5);
}

// ---- KivBotBadge

KivBotBadge::KivBotBadge(std::optional<proto::ParticipantKind> kind, bool compact, QWidget* parent)
    : QWidget(parent), kind_(kind), compact_(compact) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // A hidden widget takes no room in a layout, so a name without the badge leaves no gap behind
  // it.
  setVisible(shown());
}

QString KivBotBadge::label() const {
  const auto strings = KivL10n::maybeOf(this);
  return strings ? strings->botBadgeLabel() : QStringLiteral("Bot");
}

QSize KivBotBadge::sizeHint() const {
  if (!shown()) return {0, 0};
  if (compact_) return {13, 13};
  QFont f = font();
  f.setPixelSize(10);
  f.setWeight(QFont::DemiBold);
  const QFontMetrics fm(f);
  // 4 before the icon, 13 for it, 4 after it and 4 at the end make 25 beside the label, so a label
  // 18 wide gives 43. paintEvent() relies on the same sums with its 21 and 25.
  return {4 + 13 + 4 + fm.horizontalAdvance(label()) + 4, std::max(16, fm.height() + 2)};
}

void KivBotBadge::paintEvent(QPaintEvent*) {
  if (!shown()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const Argb primary = schemeOf(this).primary.value_or(0xFFE89A55);
  if (compact_) {
    paintIcon(p, Icon::robot, QRectF(0, 0, 13, 13), paintedInk(QColor::fromRgba(primary), this));
    return;
  }
  // The badge's ink reads on its own tint over what lies under it.
  const QColor ink = paintedInk(QColor::fromRgba(primary), this, {}, 0.16);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(withAlpha(ink.rgba(), 0.16)));
  p.drawRoundedRect(QRectF(rect()), 4, 4);
  paintIcon(p, Icon::robot, QRectF(4, (height() - 13) / 2.0, 13, 13), ink);
  QFont f = font();
  f.setPixelSize(10);
  f.setWeight(QFont::DemiBold);
  p.setFont(f);
  p.setPen(ink);
  p.drawText(QRectF(21, 0, width() - 25, height()), Qt::AlignVCenter | Qt::AlignLeft, label());
}

// ---- refresh

namespace {
// Hears the context-menu request of a list, from the mouse or from the keyboard.
class RowLongPressFilter : public QObject {
 public:
  RowLongPressFilter(QAbstractItemView* view, std::function<void(const QModelIndex&)> action)
      : QObject(view), view_(view), action_(std::move(action)) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::ContextMenu) return false;
    // The filter sits on the view and on its viewport, whose own coordinates differ, so the
    // mouse's row is found from the global position.
    auto* menu = static_cast<QContextMenuEvent*>(event);
    // The keyboard means the current row; the mouse the row under it.
    const QModelIndex index = menu->reason() == QContextMenuEvent::Keyboard
                                  ? view_->currentIndex()
                                  : view_->indexAt(view_->viewport()->mapFromGlobal(menu->globalPos()));
    if (index.isValid()) action_(index);
    // Taken even where there is no row, so the view's own context menu handling does not run.
    return true;
  }

 private:
  QAbstractItemView* view_;
  std::function<void(const QModelIndex&)> action_;
};
}  // namespace

// A request from the mouse reaches the viewport and one from the keyboard the focused view, hence
// one filter on both. The view owns it.
void installRowLongPress(QAbstractItemView* view, std::function<void(const QModelIndex&)> action) {
  auto* filter = new RowLongPressFilter(view, std::move(action));
  view->installEventFilter(filter);
  view->viewport()->installEventFilter(filter);
}

namespace {
// Runs the action for the current row on Return or the keypad's Enter. Without a current row the
// key goes on to the view. The row's flags are not looked at, so the action has to refuse disabled
// rows itself.
class RowEnterFilter : public QObject {
 public:
  RowEnterFilter(QAbstractItemView* view, std::function<void(const QModelIndex&)> action)
      : QObject(view), view_(view), action_(std::move(action)) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
    const QModelIndex index = view_->currentIndex();
    if (!index.isValid()) return false;
    action_(index);
    return true;
  }

 private:
  QAbstractItemView* view_;
  std::function<void(const QModelIndex&)> action_;
};
}  // namespace

// Also switches on the mark of the current row, since whoever uses the keyboard has to see which
// row Enter will open.
void installRowEnter(QAbstractItemView* view, std::function<void(const QModelIndex&)> action) {
  view->installEventFilter(new RowEnterFilter(view, std::move(action)));
  showKivCurrentRow(view);
}

namespace {
// The mark of the current row: a layer over the list's viewport (its sibling, so scrolling the
// rows does not carry it along), shown while the list has the focus and the keyboard is in use
// there (Tab brought it, or a key was pressed since the last click). It takes no mouse
// events and reads the current row when it paints; whatever repaints rows under it (the list's
// own repaint of the old and the new current row, a scroll, new rows) repaints it there too.
class CurrentRowMark : public QWidget {
 public:
  explicit CurrentRowMark(QAbstractItemView* view) : QWidget(view), view_(view) {
    // currentRowMarkOf() finds the mark by this name, which keeps a view from getting a second
    // one.
    setObjectName(QStringLiteral("kivCurrentRowMark"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
    // Focus and keys arrive at the view, clicks and changes of the visible area at the viewport,
    // so both are watched.
    view->installEventFilter(this);
    view->viewport()->installEventFilter(this);
  }

  // In the view's coordinates.
  QRect mark() const {
    if (!isVisible() || !view_->model()) return {};
    const QModelIndex current = view_->currentIndex();
    if (!current.isValid()) return {};
    // Only the visible part of the row counts; a current row scrolled out of sight has no mark.
    const QRect row = view_->visualRect(current).intersected(view_->viewport()->rect());
    if (row.isEmpty()) return {};
    // Inset and then moved from the viewport's to the view's coordinates: a row at (0, 60) of 300
    // by 68, in a viewport at (0, 0), gives (4, 61) of 292 by 66.
    return row.adjusted(kInsetX, kInsetY, -kInsetX, -kInsetY).translated(view_->viewport()->pos());
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::FocusIn: {
        // Tab, Backtab and a shortcut switch the mark on and the mouse switches it off. Other
        // reasons, such as the window becoming active again, leave it as it was.
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason)
          keyboard_ = true;
        if (reason == Qt::MouseFocusReason) keyboard_ = false;
        if (watched == view_) startAtFirstRow(reason);
        follow();
        break;
      }
      case QEvent::KeyPress:
        // Only the first key after a click has to bring the mark up; later moves repaint it
        // together with the rows beneath.
        if (!keyboard_) {
          keyboard_ = true;
          follow();
        }
        break;
      case QEvent::MouseButtonPress:
        // A click shows where it landed by itself; the ring is for the keyboard.
        if (keyboard_) {
          keyboard_ = false;
          hide();
        }
        break;
      case QEvent::Show:
        follow();
        break;
      // Also on the list's way out: these touch nothing but the mark.
      case QEvent::FocusOut:
      case QEvent::Hide:
        hide();
        break;
      case QEvent::Move:
      case QEvent::Resize:
        // Events of the view itself are passed over: the mark covers the viewport, which reports
        // its own changes.
        if (isVisible() && watched != view_) follow();
        break;
      default:
        break;
    }
    return false;
  }

  void paintEvent(QPaintEvent*) override {
    const QRect box = mark();
    if (box.isEmpty()) return;
    QPainter p(this);
    // mark() answers in the view's coordinates and the painter works in this widget's, so the
    // position is taken off.
    paintKivKeyboardRing(p, view_, QRectF(box.translated(-pos())));
  }

 private:
  static constexpr int kInsetX = 4;
  static constexpr int kInsetY = 1;

  bool listHasFocus() const { return view_->hasFocus() || view_->viewport()->hasFocus(); }

  // Before the list's own focus handling, which then keeps it: Tab into a list whose current row
  // was dropped with its rows (a reload) marks and opens the first row, not nothing.
  void startAtFirstRow(Qt::FocusReason reason) {
    if (reason == Qt::MouseFocusReason || view_->currentIndex().isValid()) return;
    QAbstractItemModel* model = view_->model();
    QItemSelectionModel* selection = view_->selectionModel();
    if (!model || !selection || model->rowCount(view_->rootIndex()) == 0) return;
    // The row becomes current without being selected (NoUpdate), and a disabled first row is left
    // alone.
    const QModelIndex first = model->index(0, 0, view_->rootIndex());
    if (first.isValid() && (model->flags(first) & Qt::ItemIsEnabled))
      selection->setCurrentIndex(first, QItemSelectionModel::NoUpdate);
  }

  // Brings the layer in line with focus, keyboard use and visibility. The geometry is set only
  // when it is shown, as each showing passes through here.
  void follow() {
    const bool on = keyboard_ && listHasFocus() && view_->isVisible();
    if (on) {
      setGeometry(view_->viewport()->geometry());
      raise();
    }
    setVisible(on);
    if (on) update();
  }

  QAbstractItemView* view_;
  // Whether the keyboard brought the focus or has moved in the list since the last click.
  bool keyboard_ = false;
};

// Looks at direct children only, so the mark of a list nested deeper is not taken for this one's.
// The class declares no Q_OBJECT, hence dynamic_cast.
CurrentRowMark* currentRowMarkOf(const QAbstractItemView* view) {
  return dynamic_cast<CurrentRowMark*>(
      view->findChild<QWidget*>(QStringLiteral("kivCurrentRowMark"), Qt::FindDirectChildrenOnly));
}
}  // namespace

void paintKivKeyboardRing(QPainter& painter, const QWidget* themed, const QRectF& box, double radius) {
  // The pen is 2 wide and centred on its line, so moving the line in by 1 keeps the ring inside
  // the box.
  const QRectF r = box.adjusted(1, 1, -1, -1);
  // A negative radius asks for a fitting one: half the height up to 12, so 10 for a ring 20 high
  // and 12 for one of 66.
  if (radius < 0) radius = std::min(12.0, r.height() / 2);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor::fromRgba(schemeOf(themed).primary.value_or(0xFFE89A55)), 2));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(r, radius, radius);
  painter.restore();
}

// A second call for the same view does nothing. The mark is a child of the view and is deleted
// with it.
void showKivCurrentRow(QAbstractItemView* view) {
  if (!view || currentRowMarkOf(view)) return;
  new CurrentRowMark(view);
}

QRect kivCurrentRowMark(const QAbstractItemView* view) {
  const CurrentRowMark* mark = view ? currentRowMarkOf(view) : nullptr;
  return mark ? mark->mark() : QRect();
}

void setKivIconBesideText(QAbstractButton* button, Icon icon, int size, const QColor& color) {
  const QPixmap glyph = iconPixmap(icon, size, color);
  const qreal ratio = glyph.devicePixelRatio();
  // The gap travels with the icon as transparent space on the label's side.
  QPixmap padded(qRound((size + kIconTextGap) * ratio), qRound(size * ratio));
  padded.setDevicePixelRatio(ratio);
  padded.fill(Qt::transparent);
  {
    // The block ends the painter before the pixmap is handed to the icon.
    QPainter painter(&padded);
    // In a right-to-left layout the label stands left of the icon, so the gap goes there. The side
    // is fixed now; a later change of direction needs another call.
    painter.drawPixmap(QPointF(button->layoutDirection() == Qt::RightToLeft ? kIconTextGap : 0, 0), glyph);
  }
  button->setIcon(QIcon(padded));
  // The icon's size includes the gap; with `size` alone the button would scale the padded pixmap
  // down.
  button->setIconSize(QSize(size + kIconTextGap, size));
}

int kivTextIconSize(int size) {
  return KivTextScale::pixels(size);
}

QLabel* kivTextIcon(Icon icon, int size, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(parent);
  const auto draw = [label, icon, size, color] {
    const int side = kivTextIconSize(size);
    label->setPixmap(iconPixmap(icon, side, color));
    label->setFixedSize(side, side);
  };
  draw();
  // The label is the context of the connection, so redrawing ends when the label is deleted. The
  // colour stays the one passed in, whatever the theme does later.
  QObject::connect(&KivTextScale::instance(), &KivTextScale::changed, label, draw);
  return label;
}

void addSearchIcon(QLineEdit* field) {
  auto* glass = field->addAction(QIcon(), QLineEdit::LeadingPosition);
  glass->setObjectName(QStringLiteral("kivSearchIcon"));
  followTheme(field, [field, glass] {
    glass->setIcon(QIcon(iconPixmap(Icon::search, 18, QColor::fromRgba(inkOf(field).ink(0x99)))));
  });
}

namespace {

// Joins a search field and its result list for the keyboard: Down goes from the field to the first
// result, Enter in the field opens a result, and Up from the first result returns to the field.
// Rows that isResult_ turns down are stepped over; without that function each valid row counts.
// The field owns the filter, and the list is held weakly because it may go first.
class SearchKeysFilter : public QObject {
 public:
  SearchKeysFilter(QLineEdit* field, QAbstractItemView* list, std::function<void(const QModelIndex&)> open,
                   std::function<bool(const QModelIndex&)> isResult)
      : QObject(field), field_(field), list_(list), open_(std::move(open)), isResult_(std::move(isResult)) {
    field->installEventFilter(this);
    list->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress || !list_) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    // The keypad's keys carry their own modifier, which is let through. Combinations with Shift,
    // Ctrl or Alt stay with the widget.
    if (key->modifiers() & ~Qt::KeypadModifier) return false;
    if (watched == field_) return fieldKey(key->key());
    if (watched == list_) return listKey(key->key());
    return false;
  }

 private:
  bool isResult(const QModelIndex& index) const { return index.isValid() && (!isResult_ || isResult_(index)); }

  // The nearest result from `row` on, stepping by `step`; invalid when none.
  QModelIndex resultFrom(int row, int step) const {
    const QAbstractItemModel* model = list_->model();
    if (!model) return {};
    // If row 0 is no result, starting at 0 with step 1 gives row 1. A start outside the rows, such
    // as -1, gives an invalid index.
    for (; row >= 0 && row < model->rowCount(list_->rootIndex()); row += step) {
      const QModelIndex index = model->index(row, 0, list_->rootIndex());
      if (isResult(index)) return index;
    }
    return {};
  }

  bool fieldKey(int key) {
    // While no results are on show the keys keep their usual meaning in the field.
    if (!list_->isVisible()) return false;
    if (key == Qt::Key_Down) {
      const QModelIndex first = resultFrom(0, 1);
      if (!first.isValid()) return false;
      // The row is set before the focus moves, so the mark's own choice of a first row finds one
      // in place. The Tab reason makes the ring appear, as the keyboard led here.
      list_->setCurrentIndex(first);
      list_->setFocus(Qt::TabFocusReason);
      return true;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      const QModelIndex current = list_->currentIndex();
      // Enter opens the row chosen before, if it is a result, and otherwise the first result, so
      // typing and pressing Enter is enough.
      const QModelIndex target = isResult(current) ? current : resultFrom(0, 1);
      if (!target.isValid()) return false;
      open_(target);
      return true;
    }
    return false;
  }

  bool listKey(int key) {
    if ((key != Qt::Key_Up && key != Qt::Key_Down) || !field_->isVisible()) return false;
    // Without a current row, Down starts its search at 0, while Up starts at -2, finds nothing and
    // goes back to the field.
    const int row = list_->currentIndex().isValid() ? list_->currentIndex().row() : -1;
    const int step = key == Qt::Key_Up ? -1 : 1;
    const QModelIndex next = resultFrom(row + step, step);
    if (next.isValid()) {
      list_->setCurrentIndex(next);
    } else if (key == Qt::Key_Up) {
      // With this focus reason a line edit selects its text, so the next letters replace the old
      // search.
      field_->setFocus(Qt::BacktabFocusReason);
    }
    // Taken even when there is nowhere to go; otherwise the list would move by itself onto a row
    // that is no result.
    return true;
  }

  QLineEdit* field_;
  QPointer<QAbstractItemView> list_;
  std::function<void(const QModelIndex&)> open_;
  std::function<bool(const QModelIndex&)> isResult_;
};

}  // namespace

void installSearchKeys(QLineEdit* field, QAbstractItemView* list, std::function<void(const QModelIndex&)> open,
                       std::function<bool(const QModelIndex&)> isResult) {
  new SearchKeysFilter(field, list, std::move(open), std::move(isResult));
}

namespace {

// Paints the reading chip under its widget's own painting.
class ReadingChip final : public QObject {
 public:
  static constexpr int kSide = 8;
  static constexpr int kEnd = 2;
  explicit ReadingChip(QWidget* widget) : QObject(widget), widget_(widget) {
    // The margins are chosen once: a label that wraps now gets the larger block margins, and one
    // set to wrap later keeps the small ones.
    const auto* label = qobject_cast<const QLabel*>(widget);
    if (label && label->wordWrap()) {
      side_ = kKivReadingBlockSide;
      end_ = kKivReadingBlockEnd;
    }
  }
  int side() const { return side_; }
  int end() const { return end_; }

  bool eventFilter(QObject* watched, QEvent* event) override {
    // The chip is painted when the paint event comes past, and returning false lets the widget
    // then paint itself on top of it.
    if (watched != widget_ || event->type() != QEvent::Paint) return false;
    const GlassInk ink = inkOf(widget_);
    // Only the dark theme gets a chip. The margins set by setKivReadingChip() stay in both, so a
    // change of theme does not move the text.
    if (ink.brightness != Brightness::dark) return false;
    // The content box grown into those margins and cut off at the widget's edge.
    const QRect chip = widget_->contentsRect().adjusted(-side_, -end_, side_, end_) & widget_->rect();
    QPainter painter(widget_);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(ink.readingSurface()));
    const qreal radius = std::min(10.0, chip.height() / 2.0);
    painter.drawRoundedRect(QRectF(chip), radius, radius);
    return false;
  }

 private:
  QWidget* widget_;
  int side_ = kSide;
  int end_ = kEnd;
};

}  // namespace

void setKivReadingChip(QWidget* widget) {
  // The property marks widgets that have a chip, so a second call neither adds a filter nor paints
  // the chip twice.
  if (!widget || widget->property("kivReadingChip").toBool()) return;
  widget->setProperty("kivReadingChip", true);
  auto* chip = new ReadingChip(widget);
  // Margins are only raised, not replaced: with a side of 8, a left margin of 4 becomes 8 and one
  // of 16 stays.
  const QMargins m = widget->contentsMargins();
  widget->setContentsMargins(std::max(m.left(), chip->side()), std::max(m.top(), chip->end()),
                             std::max(m.right(), chip->side()), std::max(m.bottom(), chip->end()));
  widget->installEventFilter(chip);
  widget->update();
}

QLabel* kivSectionHeading(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Otherwise the label would guess the format, and a heading that looks like markup would be
  // shown as rich text.
  label->setTextFormat(Qt::PlainText);
  QFont f = label->font();
  f.setPixelSize(15);
  f.setWeight(QFont::DemiBold);
  label->setFont(f);
  return label;
}

void paintKivCheckCircle(QPainter& p, const QRectF& circle, bool checked, const ColorScheme& scheme,
                         const GlassInk& ink) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  if (checked) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(scheme.primary.value_or(0xFFE89A55)));
    p.drawEllipse(circle);
    // The mark keeps 18% free on each side: a circle of 20 leaves 3.6 and draws it 12.8 wide.
    const double inset = circle.width() * 0.18;
    paintIcon(p, Icon::check, circle.adjusted(inset, inset, -inset, -inset),
              QColor::fromRgba(scheme.onPrimary.value_or(ink.onAccent)));
  } else {
    p.setPen(QPen(QColor::fromRgba(ink.ink(120)), 1.5));
    p.setBrush(Qt::NoBrush);
    // Half of the 1.5 pen, so that the outline ends at the circle's edge and an empty circle looks
    // as large as a filled one.
    p.drawEllipse(circle.adjusted(0.75, 0.75, -0.75, -0.75));
  }
  p.restore();
}

QWidget* kivDivider(QWidget* parent) {
  auto* line = new QWidget(parent);
  line->setObjectName(QStringLiteral("kivDivider"));
  line->setFixedHeight(1);
  line->setAttribute(Qt::WA_StyledBackground);
  followTheme(line, [line] {
    const QColor soft = QColor::fromRgba(schemeOf(line).outlineVariant.value_or(inkOf(line).ink(0x1F)));
    // Not by name: a caller may name its divider.
    line->setStyleSheet(QStringLiteral("QWidget { background: %1; }").arg(soft.name(QColor::HexArgb)));
  });
  return line;
}

KivBusyBar::KivBusyBar(QWidget* parent, async::Scheduler& clock)
    : QWidget(parent), clock_(&clock), frames_(clock, [this] { update(); }) {
  setFixedHeight(2);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void KivBusyBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const double radius = height() / 2.0;
  p.setBrush(QColor::fromRgba(inkOf(this).ink(0x1F)));
  p.drawRoundedRect(QRectF(rect()), radius, radius);
  // The stroke, a third of the width, enters at the left and leaves at the right once a sweep.
  const double sweep = static_cast<double>(kSweep.count());
  // The place follows from the clock and not from a count of frames, so late frames do not slow
  // the stroke, and bars on the same clock move in step.
  const double phase = std::fmod(static_cast<double>(clock_->now().count()), sweep) / sweep;
  const double stroke = width() / 3.0;
  // For a width of 300 the stroke is 100 wide and starts at -100; it is at 100 half-way and would
  // reach 300 at the end, out of sight on both sides.
  const double left = -stroke + phase * (width() + stroke);
  p.setBrush(QColor::fromRgba(schemeOf(this).primary.value_or(0xFFE89A55)));
  // Cut to the bar before the corners are rounded, so the visible piece has round ends at the
  // edges too.
  p.drawRoundedRect(QRectF(left, 0, stroke, height()) & QRectF(rect()), radius, radius);
}

// Frames run only while the bar is shown, about 60 a second; hideEvent() stops them, so a hidden
// bar causes no work.
void KivBusyBar::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  frames_.startPeriodic(std::chrono::milliseconds(16));
}

void KivBusyBar::hideEvent(QHideEvent* event) {
  frames_.stop();
  QWidget::hideEvent(event);
}

KivBusyBar* thinBusyBar(QWidget* parent) {
  auto* bar = new KivBusyBar(parent);
  bar->hide();
  return bar;
}

// The radius is held to half the height, because Qt's style sheets drop the rounding when a radius
// is too large for the box: height 40 with radius 99 gives 20.
QString kivButtonGeometry(int height, int sidePadding, int radius) {
  return QStringLiteral("min-height: %1px; padding: 0 %2px; border-radius: %3px;")
      .arg(height)
      .arg(sidePadding)
      .arg(std::min(radius, height / 2));
}

void setKivFilledLook(QPushButton* button, int height, int sidePadding, std::optional<QColor> fill,
                      std::optional<Icon> icon) {
  button->setMinimumHeight(height);
  followTheme(button, [button, height, sidePadding, fill, icon] {
    const ColorScheme scheme = schemeOf(button);
    // A fill passed by the caller wins over the theme's primary colour and stays when the theme
    // changes. The ink is worked out to go with whichever is used.
    const QColor back = fill.value_or(QColor::fromRgba(scheme.primary.value_or(0xFFE89A55)));
    const QColor ink = inkOnFill(back, scheme);
    const QString sheet = QStringLiteral("QPushButton { background: %1; color: %2; border: none; %3 font-weight: 600; }"
                                         "QPushButton:disabled { background: %4; color: %5; }")
                              .arg(back.name(QColor::HexArgb), ink.name(QColor::HexArgb),
                                   kivButtonGeometry(height, sidePadding, height / 2), faded(back, 0.35).name(QColor::HexArgb),
                                   faded(ink, 0.6).name(QColor::HexArgb));
    // Setting a style sheet makes Qt style the button again even when the text is the same, so an
    // unchanged one is skipped.
    if (button->styleSheet() != sheet) button->setStyleSheet(sheet);
    if (icon) setKivIconBesideText(button, *icon, 18, ink);
  });
}

QPushButton* kivSheetRowButton(const QString& name, const QString& text, QWidget* parent, int height,
                               std::optional<Icon> icon) {
  // The text goes to the button as it is, so a literal & has to come doubled, as escapeMnemonics()
  // does it.
  auto* button = new QPushButton(text, parent);
  button->setObjectName(name);
  button->setFlat(true);
  if (icon) {
    button->setProperty(kKivSheetRowIcon, static_cast<int>(*icon));
    // The icon in the row's ink; a destructive row's colour (markKivSheetRowDestructive) wins.
    followTheme(button, [button, icon = *icon] {
      // Read at each run and not captured, so the colour may be set after the button is made.
      const QVariant own = button->property(kKivSheetRowColour);
      const QColor ink = own.isValid() ? own.value<QColor>() : QColor::fromRgba(inkOf(button).inkColor);
      setKivIconBesideText(button, icon, kivTextIconSize(kKivSheetRowIconSize), ink);
    });
  }
  // Rows are plain lines on the sheet's glass, not the application's filled buttons.
  button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; text-align: left;"
                                       " font-weight: normal; %1 }"
                                       " QPushButton:hover { background: rgba(127, 127, 127, 0.16); }"
                                       " QPushButton:pressed { background: rgba(127, 127, 127, 0.28); }")
                            .arg(kivButtonGeometry(height, 20, 0)));
  return button;
}

// Places the button once, 24 from the bottom right corner, so the page has to call this again when
// it is resized. On a page of 400 by 600, a button with a hint of 120 by 40 is raised to 48 high
// and lands at (256, 528).
void placeKivFloatingButton(QWidget* button) {
  QWidget* page = button->parentWidget();
  if (!page) return;
  constexpr int kFromCorner = 24;
  button->adjustSize();
  const QSize s = button->sizeHint().expandedTo(QSize(0, 48));
  button->setGeometry(page->width() - s.width() - kFromCorner, page->height() - s.height() - kFromCorner, s.width(),
                      s.height());
  button->raise();
}

void placeScrollPage(QScrollArea* area, QWidget* page) {
  area->setFrameShape(QFrame::NoFrame);
  area->setAutoFillBackground(false);
  area->viewport()->setAutoFillBackground(false);
  area->setWidget(page);
  // Has to come after setWidget(), which switches the page's background filling on; the page would
  // otherwise cover what lies behind it.
  page->setAutoFillBackground(false);
}

KivIconButton* installRefreshAction(QWidget* page, std::function<void()> refresh, const QString& tooltip,
                                    int diameter, KivIconButton::Look look) {
  auto* action = new QAction(tooltip, page);
  action->setObjectName(QStringLiteral("kivRefreshAction"));
  action->setShortcut(QKeySequence(Qt::Key_F5));
  // F5 works while the focus is on the page or inside it, so several pages in one window can each
  // have their own.
  action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  page->addAction(action);
  QObject::connect(action, &QAction::triggered, page, [refresh = std::move(refresh)] { refresh(); });
  // Made without a parent: the caller has to place it in a layout or give it one.
  auto* button = new KivIconButton(Icon::refresh, diameter, look);
  button->setIconSize(std::lround(diameter * 0.55));
  button->setObjectName(QStringLiteral("kivRefreshButton"));
  button->setToolTip(tooltip);
  button->setAccessibleName(tooltip);
  // The button triggers the action instead of calling `refresh`, so a click and F5 take the same
  // path.
  QObject::connect(button, &QAbstractButton::clicked, action, &QAction::trigger);
  return button;
}

// ---- showKivModalSheet

namespace {

// The style sheets set between the widget and its window, outermost first. A sheet is a
// window of its own under the main window: the sheets of the widgets it opens over (the
// application frame's, when the frame keeps the theme's style sheet to itself) would not
// reach it otherwise.
QString styleSheetsBetween(const QWidget* from, const QWidget* window) {
  QStringList sheets;
  for (const QWidget* w = from; w && w != window; w = w->parentWidget()) {
    // The walk goes outwards, so each sheet is put in front. The innermost then comes last and
    // wins where rules are equally specific.
    if (!w->styleSheet().isEmpty()) sheets.prepend(w->styleSheet());
  }
  return sheets.join(u'\n');
}

}  // namespace

// Shows `content` in a sheet along the bottom of the context's window and returns what
// execKivDialog() returns. With a null context the primary screen's free area is used, or 800 by
// 600 when there is no screen.
int showKivModalSheet(QWidget* context, QWidget* content, std::optional<Argb> background) {
  QWidget* window = context ? context->window() : nullptr;
  // A popup closes on a click outside it; Escape rejects it like any dialog.
  auto& sheet = *new QDialog(window, Qt::Popup | Qt::FramelessWindowHint);
  sheet.setObjectName(QStringLiteral("kivModalSheet"));
  sheet.setAttribute(Qt::WA_TranslucentBackground, false);
  const GlassInk ink = inkOf(context);
  const QColor fill = QColor::fromRgba(background.value_or(ink.dialogSurface));
  // The controls inside take the theme's style sheet of the frame they open over.
  sheet.setStyleSheet(styleSheetsBetween(context, window) +
                      QStringLiteral("\nQDialog#kivModalSheet { background: %1; border-top-left-radius: 16px;"
                                     " border-top-right-radius: 16px; }")
                          .arg(fill.name(QColor::HexArgb)));
  // And its palette, for what the style sheet leaves to the style.
  if (context) sheet.setPalette(context->palette());
  auto* layout = new QVBoxLayout(&sheet);
  layout->setContentsMargins(0, 8, 0, 0);
  layout->setSpacing(0);
  // The drag handle: what marks a sheet rising from the bottom edge.
  auto* handle = new QWidget(&sheet);
  handle->setObjectName(QStringLiteral("kivSheetHandle"));
  handle->setFixedSize(36, 4);
  handle->setAttribute(Qt::WA_StyledBackground);
  // A mark the eye must find on the sheet: the faint ink made opaque, in its readable form there.
  const Argb handleInk = readableAccent(compositeOver(ink.ink(0x4D), fill.rgba()), fill.rgba(), ink.inkColor);
  handle->setStyleSheet(QStringLiteral("QWidget#kivSheetHandle { background: %1; border-radius: 2px; }")
                            .arg(QColor::fromRgba(handleInk).name(QColor::HexArgb)));
  layout->addWidget(handle, 0, Qt::AlignHCenter);
  layout->addSpacing(8);
  // From here the sheet is the parent of `content`, and so owns it.
  content->setParent(&sheet);
  layout->addWidget(content);
  const QRect area = window ? window->geometry()
                            : (QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry()
                                                                : QRect(0, 0, 800, 600));
  const int maxHeight = kivSheetMaxHeight(area.height(), 0);
  // The content's own minimum counts too (a sheet asking for part of the window's height):
  // a sheet shorter than its layout's minimum would grow downwards past the window's bottom.
  // Never taller than the window allows, whatever the content asks.
  content->setMinimumHeight(std::min(content->minimumHeight(), maxHeight - 20));
  // Measured styled: the sheet's style sheet and fonts reach the content's fields only when
  // polished, and a measure taken before that is short.
  sheet.ensurePolished();
  const QSize wanted = content->sizeHint().expandedTo(content->minimumSizeHint()).expandedTo(content->minimumSize())
                           .boundedTo(content->maximumSize());
  // The 20 stands for the top margin of 8, the handle of 4 and the space of 8 below it. Content of
  // 300 gives 320 and content of 50 the minimum of 120; a window too low for 120 lowers the
  // minimum as well, since std::clamp needs its bounds in order.
  const int height = std::clamp(wanted.height() + 20, std::min(120, maxHeight), maxHeight);
  sheet.setFixedHeight(height);
  // Both the window's geometry and a popup's are in screen coordinates, so the sheet spans the
  // window and ends at its bottom edge.
  sheet.setGeometry(area.x(), area.y() + area.height() - height, area.width(), height);
  // The window stays opaque (a desktop without a compositor would show black round the fill),
  // so its shape rounds the top corners instead.
  QPainterPath shape;
  // The shape is 16 taller than the sheet, so its lower round corners fall outside and are cut
  // away, which leaves the bottom corners square.
  shape.addRoundedRect(QRectF(0, 0, area.width(), height + 16), 16, 16);
  sheet.setMask(QRegion(shape.toFillPolygon().toPolygon()).intersected(QRect(0, 0, area.width(), height)));
  return execKivDialog(&sheet, context);
}

// ---- KivPill

namespace {

// sizeHint() and paintEvent() add up the same figures. A change in only one of them would shorten
// labels or leave empty space.
constexpr int kPillPadding = 14;
constexpr int kPillIconSize = 16;
constexpr int kPillGap = 6;
constexpr int kPillDot = 10;
constexpr int kBadgeGap = 5;

}  // namespace

KivPill::KivPill(QWidget* parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAttribute(Qt::WA_Hover);
  // The label is painted in its own size, which follows the text size.
  connect(&KivTextScale::instance(), &KivTextScale::changed, this, [this] {
    updateGeometry();
    update();
  });
}

KivPill::KivPill(const QString& label, QWidget* parent) : KivPill(parent) { setLabel(label); }

// Makes the fill ease between its states instead of jumping. It may be called again with another
// duration: the value is replaced, starting at the present state, while the signal is connected
// only the first time, since the handler reads the current `fill_`.
void KivPill::animateFill(async::Scheduler& scheduler, std::chrono::milliseconds duration) {
  const bool first = !fill_;
  fill_ = std::make_shared<EasedValue>(scheduler, duration, [this] { update(); }, isChecked() ? 1.0 : 0.0);
  if (!first) return;
  connect(this, &QAbstractButton::toggled, this, [this](bool checked) {
    if (fill_) fill_->animateTo(checked ? 1.0 : 0.0);
  });
}

double KivPill::fillShare() const {
  if (fill_) return fill_->value();
  return isChecked() ? 1.0 : 0.0;
}

void KivPill::setLabel(const QString& label) {
  if (label == text()) return;
  setText(label);
  setAccessibleName(label);
  updateGeometry();
  update();
}

void KivPill::setCount(std::optional<std::int64_t> count) {
  if (count == count_) return;
  count_ = count;
  updateGeometry();
  update();
}

// Zero and negative counts show no badge. Unlike unreadPillText() there is no upper limit, so 250
// is written out.
QString KivPill::badgeText() const {
  return count_ && *count_ > 0 ? QString::number(*count_) : QString();
}

void KivPill::setLeadingIcon(std::optional<Icon> icon) {
  leading_ = icon;
  updateGeometry();
  update();
}

void KivPill::setTrailingIcon(std::optional<Icon> icon) {
  trailing_ = icon;
  updateGeometry();
  update();
}

void KivPill::setAccent(bool accent) {
  accent_ = accent;
  update();
}

void KivPill::setPillHeight(int height) {
  height_ = height;
  updateGeometry();
}

// A width of 0 or less sets no limit. A longer label makes the pill no wider, and paintEvent()
// then ends it with an ellipsis.
void KivPill::setMaxLabelWidth(int width) {
  maxLabelWidth_ = width;
  updateGeometry();
}

QFont KivPill::labelFont() const {
  QFont f = font();
  // Setting the pill's height also picks the label's size: from 34 up it is 14, below that 13,
  // both before the user's text size is applied.
  f.setPixelSize(KivTextScale::pixels(height_ >= 34 ? 14 : 13));
  f.setWeight(QFont::Medium);
  return f;
}

QFont KivPill::badgeFont() const {
  QFont f = font();
  f.setPixelSize(KivTextScale::pixels(11));
  f.setWeight(QFont::DemiBold);
  return f;
}

// Gives the colours of one settled state; paintEvent() asks for both states while the fill eases.
// The accent matters only while checked, and an edge of 0 means no outline.
KivPill::Colors KivPill::colorsFor(const ColorScheme& scheme, const GlassInk& ink, bool checked, bool accent) {
  const Argb primary = scheme.primary.value_or(0xFFE89A55);
  const Argb onPrimary = scheme.onPrimary.value_or(ink.onAccent);
  const bool light = ink.brightness == Brightness::light;
  if (checked && accent) return {primary, 0, onPrimary, withAlpha8(onPrimary, 0x33), onPrimary};
  if (checked) {
    return {ink.ink(217), 0, ink.onAccent, light ? Argb{0x26FFFFFF} : Argb{0x1A000000}, ink.onAccent};
  }
  // The badge takes the scheme's on-primary figures: warm white on a light accent reads at
  // barely 2:1.
  return {ink.ink(26), ink.ink(51), ink.warmColor, primary, onPrimary};
}

void KivPill::setLeadingDot(std::optional<QColor> color) {
  dot_ = color;
  updateGeometry();
  update();
}

// A label 60 wide with a leading icon asks for 28 + 22 + 60 = 110. Each further part adds its own
// size and one gap.
QSize KivPill::sizeHint() const {
  const QFontMetricsF fm(labelFont());
  double w = kPillPadding * 2;
  if (leading_) w += kPillIconSize + kPillGap;
  if (dot_) w += kPillDot + kPillGap;
  double label = fm.horizontalAdvance(text());
  if (maxLabelWidth_ > 0) label = std::min<double>(label, maxLabelWidth_);
  w += label;
  const QString badge = badgeText();
  if (!badge.isEmpty()) w += kBadgeGap + std::max(14.0, QFontMetricsF(badgeFont()).horizontalAdvance(badge) + 10);
  if (trailing_) w += kPillGap + kPillIconSize;
  return {static_cast<int>(std::ceil(w)), height_};
}

QRect KivPill::trailingIconRect() const {
  if (!trailing_) return {};
  return QRect(width() - kPillPadding - kPillIconSize + 4, (height() - kPillIconSize) / 2 - 4,
               kPillIconSize + 8, kPillIconSize + 8);
}

void KivPill::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void KivPill::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void KivPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const ColorScheme scheme = schemeOf(this);
  const GlassInk ink = inkOf(this);
  const double share = fillShare();
  const bool checkedLook = share >= 0.5;
  const Colors c = colorsFor(scheme, ink, checkedLook, accent_);
  const QRectF capsule = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const double radius = capsule.height() / 2;
  QColor fill = QColor::fromRgba(c.fill);
  // Hovering shows only on an unchecked pill, and while the fill is easing the blend below takes
  // its place.
  if (hovered_ && !isChecked()) fill = QColor::fromRgba(ink.ink(40));
  if (share > 0 && share < 1) {
    // Between the two fills while easing; the label flips at the half-way point.
    const QColor off = QColor::fromRgba(colorsFor(scheme, ink, false, accent_).fill);
    const QColor on = QColor::fromRgba(colorsFor(scheme, ink, true, accent_).fill);
    // Each channel goes the same share of the way, alpha included: from 0.2 to 0.6 at a share of
    // 0.25 gives 0.3.
    fill = QColor::fromRgbF(off.redF() + (on.redF() - off.redF()) * share,
                            off.greenF() + (on.greenF() - off.greenF()) * share,
                            off.blueF() + (on.blueF() - off.blueF()) * share,
                            off.alphaF() + (on.alphaF() - off.alphaF()) * share);
  }
  if (isDown()) fill = fill.darker(110);
  // A faint fill over a bright part of the wallpaper would leave the label unread: there the
  // pill lies on the reading tint.
  if (fill.alpha() < 255) {
    // 4.5 to 1 is the least contrast WCAG asks for normal text. It is measured on the fill as it
    // looks over the wallpaper; where no wallpaper is found, the fill stays.
    if (const auto under = GlassBackground::wallpaperUnder(this, rect());
        under && contrastRatio(c.label, compositeOver(fill.rgba(), under->rgba())) < 4.5) {
      fill = GlassBackdrop::readingFill(fill, ink);
    }
  }
  p.setBrush(fill);
  p.setPen(qAlpha(c.edge) ? QPen(QColor::fromRgba(c.edge), 0.5) : QPen(Qt::NoPen));
  p.drawRoundedRect(capsule, radius, radius);

  const QColor labelColor = QColor::fromRgba(c.label);
  double x = kPillPadding;
  if (leading_) {
    paintIcon(p, *leading_, QRectF(x, (height() - kPillIconSize) / 2.0, kPillIconSize, kPillIconSize), labelColor);
    x += kPillIconSize + kPillGap;
  }
  if (dot_) {
    p.setPen(Qt::NoPen);
    p.setBrush(*dot_);
    p.drawEllipse(QRectF(x, (height() - kPillDot) / 2.0, kPillDot, kPillDot));
    x += kPillDot + kPillGap;
  }
  const QString badge = badgeText();
  const QFontMetricsF bfm(badgeFont());
  const double badgeWidth = badge.isEmpty() ? 0 : std::max(14.0, bfm.horizontalAdvance(badge) + 10);
  // `x` has moved past the leading parts, and `end` now gives up room for the trailing ones; the
  // label gets what lies between.
  double end = width() - kPillPadding;
  if (trailing_) end -= kPillIconSize + kPillGap;
  if (!badge.isEmpty()) end -= badgeWidth + kBadgeGap;
  const QFont lf = labelFont();
  const QFontMetricsF lfm(lf);
  // Half a pixel of slack keeps rounding from shortening a label that just fits; the floor of 0
  // covers a pill too narrow for its parts.
  const QString shown = lfm.elidedText(text(), Qt::ElideRight, std::max(0.0, end - x + 0.5));
  p.setFont(lf);
  p.setPen(labelColor);
  // A bare label centres in a pill stretched wider than it (a row of equal pills).
  const bool bare = !leading_ && !dot_ && !trailing_ && badge.isEmpty();
  p.drawText(QRectF(x, 0, end - x + 1, height()), (bare ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter, shown);
  // The badge follows the end of the text and not the pill's right edge, so it stays beside a
  // short label in a wide pill.
  x = x + std::min(lfm.horizontalAdvance(shown), end - x);
  if (!badge.isEmpty()) {
    const double h = std::max(14.0, bfm.height());
    const QRectF box(x + kBadgeGap, (height() - h) / 2.0, badgeWidth, h);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(c.badgeFill));
    p.drawRoundedRect(box, 6, 6);
    QFont bf = badgeFont();
    p.setFont(bf);
    p.setPen(QColor::fromRgba(c.badgeText));
    p.drawText(box, Qt::AlignCenter, badge);
  }
  if (trailing_) {
    // The cross is drawn smaller than other icons. The position below centres it in the same slot
    // of 16, so both kinds share a middle.
    const double s = *trailing_ == Icon::close ? 13 : kPillIconSize;
    paintIcon(p, *trailing_,
              QRectF(width() - kPillPadding - (kPillIconSize + s) / 2, (height() - s) / 2.0, s, s),
              labelColor);
  }
  if (hasFocus()) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor::fromRgba(scheme.primary.value_or(0xFFE89A55)), 1.5));
    p.drawRoundedRect(capsule.adjusted(1, 1, -1, -1), radius - 1, radius - 1);
  }
}

// ---- KivSwitch

KivSwitch::KivSwitch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

KivSwitch::Colors KivSwitch::colorsFor(const ColorScheme& scheme, const GlassInk& ink, bool on) {
  if (on) {
    return {scheme.primary.value_or(0xFFE89A55), 0, scheme.onPrimary.value_or(ink.onAccent)};
  }
  // Off keeps an outline and a thumb strong enough to tell the control is there.
  return {ink.ink(28), ink.ink(150), ink.ink(190)};
}

void KivSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const Colors c = colorsFor(schemeOf(this), inkOf(this), isChecked());
  const QSizeF box(44, 26);
  const QRectF track(QPointF((width() - box.width()) / 2 + 1, (height() - box.height()) / 2 + 1),
                     box - QSizeF(2, 2));
  const double r = track.height() / 2;
  // Fades all that follows, track, thumb and focus ring alike, so the colours need no disabled
  // form.
  p.setOpacity(isEnabled() ? 1.0 : 0.45);
  p.setBrush(QColor::fromRgba(c.track));
  p.setPen(qAlpha(c.edge) ? QPen(QColor::fromRgba(c.edge), 1.5) : QPen(Qt::NoPen));
  p.drawRoundedRect(track, r, r);
  // The track is 24 high, so the thumb is 18 across when on and 14 when off. State shows in its
  // size as well as in its place and colour.
  const double thumb = isChecked() ? track.height() - 6 : track.height() - 10;
  const double cx = isChecked() ? track.right() - r : track.left() + r;
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(c.thumb));
  p.drawEllipse(QPointF(cx, track.center().y()), thumb / 2, thumb / 2);
  if (hasFocus()) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor::fromRgba(schemeOf(this).primary.value_or(0xFFE89A55)), 1.5));
    p.drawRoundedRect(track.adjusted(-2, -2, 2, 2), r + 2, r + 2);
  }
}

// ---- KivIconButton

KivIconButton::KivIconButton(Icon icon, int diameter, Look look, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), diameter_(diameter),
      iconSize_(std::max(12, static_cast<int>(std::lround(diameter * 0.56)))), look_(look) {
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAttribute(Qt::WA_Hover);
}

void KivIconButton::setIcon(Icon icon) {
  icon_ = icon;
  update();
}

// The floor of 12 is the one the constructor applies to 56% of the diameter: a button 20 across
// gets 12 and not 11.
void KivIconButton::setIconSize(int size) {
  iconSize_ = std::max(12, size);
  update();
}

// A count below 1 shows no badge. The badge lies inside the button, so the size does not change
// and a repaint is enough.
void KivIconButton::setBadge(std::int64_t count) {
  badge_ = count;
  update();
}

void KivIconButton::setIconColor(std::optional<QColor> color) {
  iconColor_ = std::move(color);
  update();
}

void KivIconButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void KivIconButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void KivIconButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ColorScheme scheme = schemeOf(this);
  const GlassInk ink = inkOf(this);
  const Argb primary = scheme.primary.value_or(0xFFE89A55);
  // One less than the shorter side: a button of 40 gets a disc of 39 with half a pixel free all
  // round, so its smooth edge is not cut.
  const double d = std::min(width(), height()) - 1.0;
  const QRectF circle(QPointF((width() - d) / 2, (height() - d) / 2), QSizeF(d, d));
  QColor iconColour = QColor::fromRgba(ink.inkColor);
  p.setPen(Qt::NoPen);
  switch (look_) {
    case Look::plain:
      if (hovered_ || isDown() || isChecked()) {
        p.setBrush(QColor::fromRgba(ink.ink(isDown() ? 40 : 24)));
        p.drawEllipse(circle);
      }
      break;
    case Look::glass:
      // Over the reading tint, so the icon reads over the wallpaper's bright parts too.
      p.setBrush(GlassBackdrop::readingFill(QColor::fromRgba(ink.ink(hovered_ ? 44 : 26)), ink));
      p.setPen(QPen(QColor::fromRgba(ink.ink(51)), 0.5));
      p.drawEllipse(circle);
      break;
    case Look::accent:
      p.setBrush(QColor::fromRgba(withAlpha(primary, hovered_ ? 0.9 : 0.75)));
      p.drawEllipse(circle);
      iconColour = QColor::fromRgba(scheme.onPrimary.value_or(ink.onAccent));
      break;
  }
  // A colour set by the caller replaces the look's own. Fading comes after it, so a disabled
  // button is pale in either case.
  if (iconColor_) iconColour = *iconColor_;
  if (!isEnabled()) iconColour.setAlphaF(iconColour.alphaF() * 0.4);
  const double s = iconSize_;
  paintIcon(p, icon_, QRectF(circle.center() - QPointF(s / 2, s / 2), QSizeF(s, s)), iconColour);
  if (badge_ > 0) {
    QFont f = font();
    f.setPixelSize(10);
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    const QString label = QString::number(badge_);
    const double h = 16;
    // Never narrower than high, so one digit sits in a circle of 16, while a label 12 wide makes
    // the badge 20.
    const double w = std::max(h, QFontMetricsF(f).horizontalAdvance(label) + 8);
    // In the button's top right corner, inside the widget: past its edge it would be cut off.
    const QRectF box(width() - w, 0, w, h);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(primary));
    p.drawRoundedRect(box, h / 2, h / 2);
    p.setPen(QColor::fromRgba(scheme.onPrimary.value_or(ink.onAccent)));
    p.drawText(box, Qt::AlignCenter, label);
  }
  if (hasFocus()) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor::fromRgba(primary), 1.5));
    p.drawEllipse(circle.adjusted(1, 1, -1, -1));
  }
}

// ---- KivBackButton and leaving pushed pages

KivBackArrow::KivBackArrow(QWidget* parent)
    : KivIconButton(Icon::arrowBack, 40, Look::plain, parent) {
  setObjectName(QStringLiteral("backArrow"));
  setIconSize(22);
  setAccessibleName(QStringLiteral("Back"));
}

// KivBackArrow has only the looks and does nothing on a click; this class adds leaving the page.
KivBackButton::KivBackButton(QWidget* parent) : KivBackArrow(parent) {
  connect(this, &QAbstractButton::clicked, this, [this] { popPushedPage(this); });
}

// The texts are set at each entry, so after a change of language the next hover shows the new one.
void KivBackButton::enterEvent(QEnterEvent* event) {
  // The strings of the page's context, known once the page is placed.
  const auto strings = KivL10n::maybeOf(this);
  setToolTip(strings ? strings->navigationBack() : QStringLiteral("Back"));
  setAccessibleName(toolTip());
  KivIconButton::enterEvent(event);
}

// Leaves the page that `from` belongs to, and tells whether a page was left. The event filter
// below returns this answer, so a key or click that leaves nothing goes on its normal way.
bool popPushedPage(QWidget* from) {
  if (!from) return false;
  Navigator* navigator = Navigator::nearest(from);
  if (!navigator || !navigator->topRoute()) return false;
  // Only the page on top leaves: a covered page's arrow or key cannot pop another page.
  const QWidget* top = navigator->topRoute()->page;
  if (!top || (top != from && !top->isAncestorOf(from))) return false;
  return navigator->pop();
}

namespace {

// Lets Escape and the mouse's back button leave a page. It is installed on the page and on the
// application, so an event for the page comes past twice unless the first pass takes it; each
// branch has to bear a second run. The page owns it.
class BackNavigationFilter final : public QObject {
 public:
  explicit BackNavigationFilter(QWidget* page) : QObject(page), page_(page) {
    page->installEventFilter(this);
    // The mouse's back button goes to the widget under the pointer, which may take it (a
    // field, a list); the application's filter sees it before any of them.
    qApp->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched == page_) {
      // A page pushed by a click elsewhere (a chat's title) takes the keyboard, so Escape
      // reaches it; a page that focused one of its own fields keeps that.
      QWidget* focused = QApplication::focusWidget();
      // On the second pass the page or one of its children already has the focus, so nothing
      // changes.
      if (focused != page_ && !page_->isAncestorOf(focused)) page_->setFocus(Qt::OtherFocusReason);
    } else if (event->type() == QEvent::KeyPress) {
      // Keys a focused child leaves unhandled come up to the page.
      auto* key = static_cast<QKeyEvent*>(event);
      // Escape together with a modifier is left alone, and so is Escape sent to another widget,
      // which may use it itself.
      if (watched == page_ && key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
        return popPushedPage(page_);
      }
    } else if (event->type() == QEvent::MouseButtonRelease &&
               static_cast<QMouseEvent*>(event)->button() == Qt::BackButton) {
      auto* widget = qobject_cast<QWidget*>(watched);
      // The application's filter sees the releases of each widget, so only those on this page or
      // inside it count.
      if (widget && (widget == page_ || page_->isAncestorOf(widget))) return popPushedPage(page_);
    }
    return false;
  }

 private:
  QWidget* page_;
};

}  // namespace

void installBackNavigation(QWidget* page) {
  if (!page) return;
  new BackNavigationFilter(page);
}

// ---- ScrollMoreHint

namespace {

// The arrow of a ScrollMoreHint, the only part of its strip that takes the mouse: the strip
// itself lets every press, hover and wheel through to the rows under its clear part.
class ScrollMoreArrow : public QWidget {
 public:
  ScrollMoreArrow(QWidget* parent, ScrollMoreHint* hint) : QWidget(parent), hint_(hint) {
    setObjectName(QStringLiteral("scrollMoreArrow"));
    setAccessibleName(ScrollMoreHint::tr("Show more"));
    hide();
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    // Ignoring the event hands other buttons on to the arrow's parent, the scroll area.
    if (event->button() != Qt::LeftButton) return event->ignore();
    if (hint_) hint_->showMore();
  }
  void paintEvent(QPaintEvent*) override {}  // the strip draws the arrow

 private:
  QPointer<ScrollMoreHint> hint_;
};

// Half the width of the arrow's touch target.
constexpr int kScrollMoreArrowReach = 18;

}  // namespace

ScrollMoreHint::ScrollMoreHint(QAbstractScrollArea* area, double stepFraction)
    : QWidget(area), area_(area), stepFraction_(stepFraction) {
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
  setAccessibleName(tr("Show more"));
  // The arrow is a child of the area and not of the strip: a widget that is transparent to the
  // mouse makes its children transparent too.
  arrow_ = new ScrollMoreArrow(area, this);
  area->installEventFilter(this);
  connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, &ScrollMoreHint::recompute);
  connect(area->verticalScrollBar(), &QScrollBar::rangeChanged, this, &ScrollMoreHint::recompute);
  recompute();
}

// The strip is not the arrow's parent, so it has to delete it. The guarded pointer is null if the
// area deleted the arrow first.
ScrollMoreHint::~ScrollMoreHint() { delete arrow_.data(); }

// Runs when the scroll position, the range or the area's size changes. The strip and the arrow are
// moved each time; showing, hiding and repainting wait until the answer changes.
void ScrollMoreHint::recompute() {
  if (!area_) return;
  const QScrollBar* bar = area_->verticalScrollBar();
  const bool wanted = scrollMoreHintWanted(1, bar->maximum(), bar->value());
  const QRect vp = area_->viewport()->geometry();
  // bottom() is the last row of pixels inside: in a viewport 400 high at 0 it is 399, so the strip
  // takes rows 366 to 399 and ends flush.
  setGeometry(vp.x(), vp.bottom() - 33, vp.width(), 34);
  raise();
  if (arrow_) {
    arrow_->setGeometry(vp.x() + vp.width() / 2 - kScrollMoreArrowReach, vp.bottom() - 33, 2 * kScrollMoreArrowReach,
                        34);
    arrow_->raise();
  }
  if (wanted == wanted_) return;
  wanted_ = wanted;
  if (arrow_) arrow_->setVisible(wanted_);
  update();
}

bool ScrollMoreHint::eventFilter(QObject* watched, QEvent* event) {
  if (watched == area_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) recompute();
  return QWidget::eventFilter(watched, event);
}

void ScrollMoreHint::paintEvent(QPaintEvent*) {
  if (!wanted_) return;
  QPainter p(this);
  const ColorScheme scheme = schemeOf(this);
  // The fill the area lies on, where its owner names one (a dialog's, a paper sheet's).
  const QVariant own = area_ ? area_->property("kivFadeColour") : QVariant();
  // A clear surface (the glass themes let the wallpaper show) is no fill: the area then lies
  // on a sheet, whose fill the kit's sheets share.
  const bool clearSurface = !scheme.surface || qAlpha(*scheme.surface) == 0;
  // The top byte is forced to full, so a partly transparent surface does not let rows show through
  // the solid end of the fade.
  QColor surface = QColor::fromRgba((clearSurface ? inkOf(this).dialogSurface : *scheme.surface) | 0xFF000000u);
  if (own.isValid()) surface = own.value<QColor>();
  QColor clear = surface;
  // The clear end keeps the surface's own colour; fading from transparent black would draw a grey
  // veil over the rows.
  clear.setAlpha(0);
  // Opaque over its lower part: a control the view cuts a few pixels in shows no sliver there.
  QLinearGradient g(0, 0, 0, height());
  g.setColorAt(0, clear);
  g.setColorAt(kScrollMoreSolidFrom, surface);
  g.setColorAt(1, surface);
  p.fillRect(rect(), g);
  const Argb arrow = scheme.onSurfaceVariant.value_or(scheme.onSurface.value_or(0xB8FFFCF8));
  paintIcon(p, Icon::arrowDown, QRectF(width() / 2.0 - 11, height() - 2 - 22, 22, 22), QColor::fromRgba(arrow));
}

void ScrollMoreHint::showMore() {
  if (!area_ || !wanted_) return;
  QScrollBar* bar = area_->verticalScrollBar();
  // A viewport of 400 and a fraction of 0.6 scroll by 240, held at the end of the range.
  const int target = std::clamp(bar->value() + static_cast<int>(stepFraction_ * area_->viewport()->height()),
                                bar->minimum(), bar->maximum());
  // No start value is set, so it starts where the bar stands. The bar owns the animation, which
  // deletes itself when it stops.
  auto* anim = new QPropertyAnimation(bar, "value", bar);
  anim->setDuration(220);
  anim->setEasingCurve(QEasingCurve::OutCubic);
  anim->setEndValue(target);
  anim->start(QAbstractAnimation::DeleteWhenStopped);
}

ScrollMoreHint* fadeScrollEnd(QAbstractScrollArea* area, std::optional<QColor> fill) {
  if (fill) area->setProperty("kivFadeColour", *fill);
  // The last row needs space to scroll clear of the strip, so the bottom margin is raised to the
  // minimum. That works only when the page and its layout are already in the area, so call this
  // after setWidget().
  if (auto* scroll = qobject_cast<QScrollArea*>(area); scroll && scroll->widget()) {
    if (QLayout* layout = scroll->widget()->layout()) {
      QMargins m = layout->contentsMargins();
      m.setBottom(std::max(m.bottom(), kScrollEndPadding));
      layout->setContentsMargins(m);
    }
  }
  return new ScrollMoreHint(area, 0.6);
}

// ---- SnackBarHost

SnackBarHost::SnackBarHost(QWidget* window)
    : QWidget(window), frame_(new QWidget(this)), label_(new QLabel(frame_)), action_(new QPushButton(frame_)) {
  setObjectName(QStringLiteral("snackBarHost"));
  frame_->setObjectName(QStringLiteral("snackBarFrame"));
  label_->setTextFormat(Qt::PlainText);
  label_->setWordWrap(true);
  label_->setContentsMargins(16, 12, 16, 12);
  action_->setObjectName(QStringLiteral("snackBarAction"));
  static_cast<QPushButton*>(action_)->setFlat(true);
  action_->hide();
  connect(action_, &QAbstractButton::clicked, this, [this] {
    // Moved out first, since dismiss() clears it. It runs last because it may show a new message,
    // which a dismiss() after it would hide.
    auto action = std::move(onAction_);
    onAction_ = nullptr;
    dismiss();
    if (action) action();
  });
  auto* row = new QHBoxLayout(frame_);
  row->setContentsMargins(0, 0, 8, 0);
  row->setSpacing(0);
  row->addWidget(label_, 1);
  row->addWidget(action_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(frame_);
  window->installEventFilter(this);
  hide();
}

// One host for each window, made on first use and owned by the window. Only direct children are
// searched, so `widget` may be any widget in the window, but not null.
SnackBarHost& SnackBarHost::of(QWidget* widget) {
  QWidget* window = widget->window();
  if (auto* host = window->findChild<SnackBarHost*>(QString(), Qt::FindDirectChildrenOnly)) return *host;
  return *new SnackBarHost(window);
}

void SnackBarHost::show(const QString& text, std::chrono::milliseconds duration) {
  show(text, duration, QString(), nullptr);
}

// Replaces the message on show; there is no queue. The colours are read from the theme at each
// call.
void SnackBarHost::show(const QString& text, std::chrono::milliseconds duration, const QString& actionLabel,
                        std::function<void()> action) {
  const GlassInk ink = inkOf(this);
  const ColorScheme scheme = schemeOf(this);
  frame_->setStyleSheet(QStringLiteral("#snackBarFrame { background: %1; border-radius: 12px; } QLabel { color: %2; }"
                                       " QPushButton { color: %3; font-weight: 600; border: none; background: transparent;"
                                       " padding: 6px 10px; }")
                            .arg(QColor::fromRgba(ink.dialogSurface).name(QColor::HexArgb),
                                 QColor::fromRgba(ink.inkColor).name(QColor::HexArgb),
                                 QColor::fromRgba(scheme.primary.value_or(0xFFE89A55)).name()));
  label_->setText(text);
  action_->setText(escapeMnemonics(actionLabel));
  action_->setVisible(!actionLabel.isEmpty());
  // An action without a label is dropped, as there is no button to run it.
  onAction_ = actionLabel.isEmpty() ? nullptr : std::move(action);
  // The height depends on the texts, so placing comes after they are set and before the bar
  // appears.
  place();
  QWidget::show();
  raise();
  // Each show() and dismiss() raises the number, so a timer closes only its own message: if a
  // second message follows before the first one's time is up, the first timer finds another number
  // and leaves it alone.
  const std::uint64_t serial = ++serial_;
  QPointer<SnackBarHost> self(this);
  timer_ = async::Scheduler::real().callAfter(duration, [self, serial] {
    if (self && self->serial_ == serial) self->dismiss();
  });
}

void SnackBarHost::dismiss() {
  // Makes the running timer's number out of date, so it cannot close a message shown later.
  ++serial_;
  onAction_ = nullptr;
  hide();
}

QString SnackBarHost::currentText() const {
  // isHidden() is about this widget alone, so the text is reported even while the window itself is
  // not on the screen.
  return isHidden() ? QString() : label_->text();
}

QString SnackBarHost::currentActionText() const {
  return isHidden() || action_->isHidden() ? QString() : action_->text();
}

void SnackBarHost::place() {
  QWidget* window = parentWidget();
  // Up to 560 wide with at least 16 free on each side: a window of 400 gives 368, and one of 800
  // gives 560 starting at 120.
  const int w = std::min(560, window->width() - 32);
  // The wrapped text decides the height. The size hint is the lower bound, which also covers the
  // -1 of a layout without a height for its width.
  const int h = std::max(frame_->heightForWidth(w), frame_->sizeHint().height());
  setGeometry((window->width() - w) / 2, window->height() - h - 16, w, h);
}

bool SnackBarHost::eventFilter(QObject* watched, QEvent* event) {
  // A hidden bar needs no move, since the next show() places it.
  if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) place();
  return QWidget::eventFilter(watched, event);
}

// Keeps the whole text in `full_` and gives QLabel only as much as fits, so the label's own text()
// may be the shortened one.
ElidedLabel::ElidedLabel(QString text, QWidget* parent) : QLabel(parent), full_(std::move(text)) {
  setTextFormat(Qt::PlainText);
  setText(full_);
  setMinimumWidth(20);
  // With the width ignored, the layout may squeeze the label down to the minimum of 20, and
  // resizeEvent() shortens the text to match.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void ElidedLabel::setFullText(QString text) {
  if (text == full_) return;
  full_ = std::move(text);
  // Shortened here as well, because a new text does not have to bring a resize event.
  setText(fontMetrics().elidedText(full_, Qt::ElideRight, contentsRect().width()));
  updateGeometry();
}

// Measures the full text and not the one on show; otherwise a label shortened once would not ask
// for its room back. The 2 extra pixels leave slack for rounding.
QSize ElidedLabel::sizeHint() const {
  // The margins count: a label on a reading chip keeps its text's room inside the chip.
  const QMargins m = contentsMargins();
  return {fontMetrics().horizontalAdvance(full_) + 2 + m.left() + m.right(), fontMetrics().height() + m.top() + m.bottom()};
}

void ElidedLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  // Starts from the full text each time, so letters cut off earlier come back when the label
  // grows.
  setText(fontMetrics().elidedText(full_, Qt::ElideRight, contentsRect().width()));
}

}  // namespace kiv::messenger
