/*
 * Turns one chat message into widgets and reuses them for later messages. MessageBubble::bind
 * reduces the inputs to a shape number: with the same shape and colour scheme, refill puts new
 * texts, pictures and actions into the widgets noted in BubbleParts; otherwise rebuild deletes the
 * row and makes it anew through buildContent, makeBody and buildFooter. shapeOf must therefore
 * cover whatever decides that a widget exists, because refill relies on it. applyWidth limits the
 * frame's width before heightForWidth reads a height. Long presses and context menus lead to
 * requestActions, while in selection mode the bubble itself takes the clicks.
 */
#include "bubbles/message_bubble.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>

#include "async/detach.h"
#include "bubbles/body_text.h"
#include "bubbles/link_preview_card.h"
#include "bubbles/special_cards.h"
#include "i18n/kiv_l10n.h"
#include "theme/glass_effects.h"
#include "ui/glass_backdrop.h"
#include "ui/icons.h"
#include "ui/relative_time.h"
#include "ui/shared_components.h"
#include "ui/text_scale.h"
#include "ui/theme_access.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {

namespace {

// Used twice: as the row's left and right margin in rebuild and, doubled, in applyWidth's sum. The
// two must agree or the bubble's limit no longer fits the row.
constexpr int kSideMargin = 12;
constexpr auto kLongPress = std::chrono::milliseconds(500);

CrmProposalCardFactory& crmFactory() {
  // Made on first use and shared by the whole process. It starts empty, so
  // hasCrmProposalCardFactory answers false until a factory is set.
  static CrmProposalCardFactory f;
  return f;
}

QString css(const QColor& c) { return c.name(QColor::HexArgb); }

// Forgets the sizes a layout and its nested layouts and items keep.
void dropCachedSizes(QLayoutItem* item) {
  // A widget's item keeps sizes of its own besides those of the layout. Its layout() is null, so
  // the recursion stops at widgets: a layout inside a child widget needs its own call, which
  // forgetSizes and applyWidth make.
  item->invalidate();
  if (QLayout* layout = item->layout()) {
    for (int i = 0; i < layout->count(); ++i) dropCachedSizes(layout->itemAt(i));
  }
}

// What the margins of the widgets and layouts from `outer` down to `inner` take of its width.
int marginsAround(const QWidget* inner, const QWidget* outer) {
  int taken = 0;
  // Starts at the parent, so margins of `inner` itself do not count, while those of `outer` do. A
  // body in a box without margins, in a frame padded by 12 on each side, gives 24. `outer` must be
  // an ancestor, or the walk goes on to the top of the tree; applyWidth checks that first.
  for (const QWidget* w = inner->parentWidget(); w; w = w->parentWidget()) {
    const QMargins own = w->contentsMargins();
    taken += own.left() + own.right();
    if (const QLayout* layout = w->layout()) {
      const QMargins m = layout->contentsMargins();
      taken += m.left() + m.right();
    }
    if (w == outer) break;
  }
  return taken;
}

// The layout's height at the width, also when nothing in it depends on the width.
int layoutHeightAt(const QLayout* layout, int width) {
  if (!layout) return 0;
  return layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
}

class RobotMark : public QWidget {
 public:
  RobotMark(QColor color, QWidget* parent) : QWidget(parent), color_(color) { setFixedSize(13, 13); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintIcon(p, Icon::robot, QRectF(rect()), color_);
  }

 private:
  QColor color_;
};

// A tap on a widget (press and release inside it) runs the action.
class Tap : public QObject {
 public:
  // The filter is a child of its target and is destroyed with it, so the parts may keep a plain
  // pointer to it for as long as the target lives.
  Tap(QWidget* target, std::function<void()> action) : QObject(target), action_(std::move(action)) {
    target->installEventFilter(this);
    target->setCursor(Qt::PointingHandCursor);
  }
  void setAction(std::function<void()> action) { action_ = std::move(action); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonRelease) {
      auto* me = static_cast<QMouseEvent*>(event);
      auto* w = static_cast<QWidget*>(watched);
      // The release must be inside the target, so dragging off before letting go cancels the tap.
      // Returning true keeps the release from the target and the widgets around it; with no action
      // set it passes on as usual.
      if (me->button() == Qt::LeftButton && w->rect().contains(me->position().toPoint()) && action_) {
        action_();
        return true;
      }
    }
    return false;
  }

 private:
  std::function<void()> action_;
};

// A card built by another feature changes its height on its own (a status arrives, buttons
// go): the feed hears of it whenever the card's preferred height moves.
class HeightFollower : public QObject {
 public:
  HeightFollower(QWidget* target, std::function<void()> changed)
      : QObject(target), target_(target), changed_(std::move(changed)), height_(target->sizeHint().height()) {
    target->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == target_ && event->type() == QEvent::LayoutRequest) {
      const int height = target_->sizeHint().height();
      if (height != height_) {
        // Stored before the callback, so another layout request during it with the same height
        // stays silent. A card going from 120 to 88 reports once, and a request that leaves it at
        // 120 reports nothing.
        height_ = height;
        if (changed_) changed_();
      }
    }
    return false;
  }

 private:
  QWidget* target_;
  std::function<void()> changed_;
  int height_;
};

QLabel* styled(QLabel* label, const QColor& color, int px, int weight = QFont::Normal, bool italic = false,
               bool underline = false) {
  QFont f = label->font();
  f.setPixelSize(px);
  f.setWeight(static_cast<QFont::Weight>(weight));
  f.setItalic(italic);
  f.setUnderline(underline);
  label->setFont(f);
  // The colour in the palette, for every state as a style sheet's would be: a sheet of its own
  // has each label polished, and painted, through rules of its own, dear over a feed of bubbles.
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  return label;
}

QLabel* plain(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  // QLabel guesses the format by default and would render a message that looks like HTML as
  // markup.
  l->setTextFormat(Qt::PlainText);
  return l;
}

// A line of text after a drawn mark and before another, the marks in the text's colour.
QWidget* markedLine(QLabel* text, std::optional<Icon> leading, std::optional<Icon> trailing, const QColor& colour,
                    int px, QWidget* parent) {
  auto* line = new QWidget(parent);
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  const auto mark = [&](Icon icon) {
    auto* label = new QLabel(line);
    label->setPixmap(iconPixmap(icon, px + 2, colour));
    row->addWidget(label, 0, Qt::AlignVCenter);
  };
  if (leading) mark(*leading);
  // The text moves under the line and is deleted with it. It takes the stretch in the row, while
  // the marks keep their size, 2 pixels above the text's: 14 for a text of 12.
  text->setParent(line);
  row->addWidget(text, 1);
  if (trailing) mark(*trailing);
  return line;
}

// The bubble's shape and colour behind its content.
class BubbleFrame : public QWidget {
 public:
  BubbleFrame(QColor color, CornerRadii radii, QWidget* parent) : QWidget(parent), color_(color), radii_(radii) {
    setObjectName(QStringLiteral("messageBubbleFrame"));
  }
  // QWidget would answer -1 when nothing inside depends on the width; the frame gives its real
  // height in that case too.
  int heightForWidth(int w) const override { return layoutHeightAt(layout(), w); }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (color_.alpha() == 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    QPainterPath path;
    // Each corner has its own radius, so the outline is drawn by hand, with the corner point as
    // the control point of its curve. In a frame 200 wide with a top right radius of 18, the top
    // edge stops at x = 182 and the curve ends at y = 18.
    path.moveTo(r.left() + radii_.topLeft, r.top());
    path.lineTo(r.right() - radii_.topRight, r.top());
    path.quadTo(r.topRight(), QPointF(r.right(), r.top() + radii_.topRight));
    path.lineTo(r.right(), r.bottom() - radii_.bottomRight);
    path.quadTo(r.bottomRight(), QPointF(r.right() - radii_.bottomRight, r.bottom()));
    path.lineTo(r.left() + radii_.bottomLeft, r.bottom());
    path.quadTo(r.bottomLeft(), QPointF(r.left(), r.bottom() - radii_.bottomLeft));
    path.lineTo(r.left(), r.top() + radii_.topLeft);
    path.quadTo(r.topLeft(), QPointF(r.left() + radii_.topLeft, r.top()));
    p.fillPath(path, color_);
  }

 private:
  QColor color_;
  CornerRadii radii_;
};

// A block with an accent bar on its left and a surface behind it.
class BarredBox : public QWidget {
 public:
  BarredBox(QColor bar, QColor surface, double rightRadius, QWidget* parent)
      : QWidget(parent), bar_(bar), surface_(surface), radius_(rightRadius) {}
  int heightForWidth(int w) const override { return layoutHeightAt(layout(), w); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The radius rounds all four corners; the bar is filled afterwards over the left edge, with
    // square ends.
    path.addRoundedRect(QRectF(rect()), radius_, radius_);
    p.fillPath(path, surface_);
    p.fillRect(QRectF(0, 0, 3, height()), bar_);
  }

 private:
  QColor bar_;
  QColor surface_;
  double radius_;
};

class StatusIconView : public QWidget {
 public:
  StatusIconView(StatusIconKind kind, std::int64_t readCount, QColor fg, QColor accent, QColor error, int size,
                 QWidget* parent)
      : QWidget(parent), kind_(kind), count_(readCount), fg_(fg), accent_(accent), error_(error), base_(size) {
    setObjectName(QStringLiteral("messageStatusIcon"));
    // The read count is text beside the time: it, and the marks in its place, follow the text
    // size, in a bubble bound again after a change too.
    fitTextSize();
    connect(&KivTextScale::instance(), &KivTextScale::changed, this, [this] {
      fitTextSize();
      update();
    });
  }
  void fitTextSize() {
    size_ = KivTextScale::pixels(base_);
    // The counter needs room for the number, a gap of 4 and the eye; the double check needs it for
    // its second mark, 5 pixels to the right. At a size of 14 the widths are 36, 20 and 16, and
    // the height is 16.
    const int w = kind_ == StatusIconKind::readCounter ? size_ * 2 + 8
                  : kind_ == StatusIconKind::doubleCheck ? size_ + 6
                                                         : size_ + 2;
    setFixedSize(w, size_ + 2);
  }
  void setCount(std::int64_t readCount) {
    // The width depends on the kind and the text size, not on the count, so a new count needs a
    // repaint and no new layout.
    if (count_ == readCount) return;
    count_ = readCount;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size_;
    const QColor dim = faded(fg_, 0.7);
    // The marks are kept as pictures per kind, size and colour: every bubble of one's own shows
    // one, and a new theme's colours make new ones.
    const auto kept = [&](QLatin1String name, const QColor& c, const std::function<void(QPainter&)>& draw) {
      // Whatever changes the drawing has to be in this key, or a kept picture would be shown for a
      // different one. That is why the read count is painted directly, outside of `kept`.
      const QString key = QStringLiteral("status/%1/%2/%3").arg(name).arg(size_).arg(static_cast<quint64>(c.rgba64()), 0, 16);
      paintKept(p, QPointF(0, 0), QSizeF(size()), key, [&](QPainter& q) {
        q.setRenderHint(QPainter::Antialiasing);
        draw(q);
      });
    };
    const auto check = [s](QPainter& q, double x, const QColor& c) {
      QPen pen(c, 1.6);
      pen.setCapStyle(Qt::RoundCap);
      q.setPen(pen);
      // At a size of 14 with x = 0 the line runs from (2.1, 7.7) down to (5.6, 11.2) and up to
      // (12.6, 3.5).
      q.drawPolyline(QPolygonF({QPointF(x + s * 0.15, s * 0.55), QPointF(x + s * 0.4, s * 0.8),
                                QPointF(x + s * 0.9, s * 0.25)}));
    };
    switch (kind_) {
      case StatusIconKind::progress:
        kept(QLatin1String("progress"), dim, [&](QPainter& q) {
          q.setPen(QPen(dim, 1.5));
          // Qt counts arc angles in sixteenths of a degree: this starts at the top and runs 270
          // degrees clockwise, leaving the top left quarter open.
          q.drawArc(QRectF(2, 2, s - 2, s - 2), 90 * 16, -270 * 16);
        });
        break;
      case StatusIconKind::singleCheck:
        kept(QLatin1String("check"), dim, [&](QPainter& q) { check(q, 0, dim); });
        break;
      case StatusIconKind::doubleCheck: {
        // This blue is fixed, unlike the other marks' colours, which the constructor is given.
        const QColor read = QColor::fromRgba(0xFF00B0FF);
        kept(QLatin1String("read"), read, [&](QPainter& q) {
          check(q, 0, read);
          check(q, 5, read);
        });
        break;
      }
      case StatusIconKind::readCounter: {
        // A count of 0 stays as dim as an unread check; from 1 on the number and the eye take the
        // accent.
        const QColor c = count_ >= 1 ? accent_ : dim;
        QFont f = font();
        f.setPixelSize(static_cast<int>(s - 4));
        f.setWeight(QFont::DemiBold);
        p.setFont(f);
        p.setPen(c);
        p.drawText(QRectF(0, 0, s, s + 2), Qt::AlignRight | Qt::AlignVCenter, QString::number(count_));
        kept(QLatin1String("eye"), c, [&](QPainter& q) {
          const QRectF eye(s + 4, s * 0.25, s, s * 0.55);
          QPainterPath outline;
          outline.moveTo(eye.left(), eye.center().y());
          outline.quadTo(eye.center().x(), eye.top() - s * 0.2, eye.right(), eye.center().y());
          outline.quadTo(eye.center().x(), eye.bottom() + s * 0.2, eye.left(), eye.center().y());
          q.setPen(QPen(c, 1.3));
          q.drawPath(outline);
          q.setBrush(c);
          q.drawEllipse(eye.center(), s * 0.14, s * 0.14);
        });
        break;
      }
      case StatusIconKind::retry: {
        p.setPen(QPen(error_, 1.6));
        p.drawEllipse(QRectF(1, 1, s, s));
        QFont f = font();
        f.setPixelSize(static_cast<int>(s * 0.8));
        f.setBold(true);
        p.setFont(f);
        p.drawText(QRectF(1, 1, s, s), Qt::AlignCenter, QStringLiteral("!"));
        break;
      }
      case StatusIconKind::none: break;
    }
  }

 private:
  StatusIconKind kind_;
  std::int64_t count_;
  QColor fg_, accent_, error_;
  int base_;
  int size_ = 0;
};

// The reaction chips, wrapped with 4 between chips and lines.
class ReactionChipsView : public QWidget {
 public:
  ReactionChipsView(std::vector<ReactionGroup> groups, bool alignRight, const ColorScheme& scheme,
                    std::function<void(const QString&)> onTap, QWidget* parent)
      : QWidget(parent), groups_(std::move(groups)), right_(alignRight), onTap_(std::move(onTap)) {
    setObjectName(QStringLiteral("reactionChips"));
    const Argb primary = scheme.primary.value_or(0xFF6750A4);
    mineFill_ = QColor::fromRgba(scheme.primaryContainer.value_or(primary));
    border_ = QColor::fromRgba(primary);
    otherFill_ = QColor::fromRgba(scheme.surfaceContainerHighest.value_or(scheme.surface.value_or(0xFFFFFFFF)));
    text_ = faded(QColor::fromRgba(scheme.onSurface.value_or(0xFF1C1B1F)), 0.85);
    // The vertical policy is fixed so that the column gives the chips exactly the height their
    // wrapping needs and no spare room.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  void setGroups(std::vector<ReactionGroup> groups, std::function<void(const QString&)> onTap) {
    groups_ = std::move(groups);
    onTap_ = std::move(onTap);
    // chipWidth notices a stale list by its length alone, so swapping one reaction for another,
    // with the number of groups unchanged, would keep the old widths without this.
    widths_.clear();
    updateGeometry();
    update();
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override {
    const auto r = layoutAt(w);
    // Lines are added downwards, so the last chip is on the lowest one. Two lines end at 28 + 24 =
    // 52, and the result is 53.
    return r.empty() ? 0 : static_cast<int>(r.back().bottom()) + 1;
  }
  QSize sizeHint() const override {
    int w = 0;
    // Counts a gap after the last chip as well, so at this width the chips stay on one line:
    // widths of 50 and 60 ask for 118 and need 114.
    for (std::size_t i = 0; i < groups_.size(); ++i) w += chipWidth(i) + 4;
    return {w, heightForWidth(w)};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto rects = layoutAt(width());
    // The chip's glass lies on the reading tint, so its count reads on any bubble colour.
    const GlassInk ink = inkOf(this);
    const QColor fills[] = {GlassBackdrop::readingFill(otherFill_, ink), GlassBackdrop::readingFill(mineFill_, ink)};
    const QColor counts[] = {readableOn(text_, fills[0], QColor(text_.rgb())),
                             readableOn(text_, fills[1], QColor(text_.rgb()))};
    for (std::size_t i = 0; i < groups_.size(); ++i) {
      const auto& g = groups_[i];
      const QColor& fill = fills[g.mine ? 1 : 0];
      // Chips of one width, fill and border look alike: each is kept as a picture.
      const QSizeF size = rects[i].size();
      const QString key = QStringLiteral("reactionChip/%1/%2/%3/%4")
                              .arg(size.width())
                              .arg(size.height())
                              .arg(static_cast<quint64>(fill.rgba64()), 0, 16)
                              .arg(g.mine ? static_cast<quint64>(border_.rgba64()) : 0, 0, 16);
      paintKept(p, rects[i].topLeft(), size, key, [&](QPainter& q) {
        q.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // Half a pixel inwards on each side keeps the one pixel border wholly inside the kept
        // picture.
        path.addRoundedRect(QRectF(QPointF(0, 0), size).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        q.fillPath(path, fill);
        if (g.mine) q.strokePath(path, QPen(border_, 1));
      });
      QFont emoji = font();
      emoji.setPixelSize(13);
      p.setFont(emoji);
      p.setPen(text_);
      // The emoji sits at the left and the count at the right of the same rectangle. The 8 pixels
      // of padding on each side are the 16 that chipWidth adds.
      const QRectF r = rects[i].adjusted(8, 0, -8, 0);
      drawTextCached(p, r, Qt::AlignLeft | Qt::AlignVCenter, g.emoji);
      QFont count = font();
      count.setPixelSize(12);
      count.setWeight(g.mine ? QFont::Bold : QFont::Medium);
      p.setFont(count);
      p.setPen(counts[g.mine ? 1 : 0]);
      p.drawText(r, Qt::AlignRight | Qt::AlignVCenter, QString::number(g.count));
    }
  }
  void changeEvent(QEvent* e) override {
    if (e->type() == QEvent::FontChange) widths_.clear();
    QWidget::changeEvent(e);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (!onTap_ || e->button() != Qt::LeftButton) return;
    // The same layoutAt that painting uses, so a click finds the chip that is seen. A release in
    // the gap between chips calls nothing.
    const auto rects = layoutAt(width());
    for (std::size_t i = 0; i < rects.size(); ++i) {
      if (rects[i].contains(e->position())) onTap_(groups_[i].emoji);
    }
  }

 private:
  // Colour emoji are bitmap glyphs that the font engine decodes again for every advance it
  // measures, so a feed of reacted messages spent most of its layout there. Advances depend only
  // on the font and the text: they are kept for the process.
  static int advanceOf(const QFont& font, const QString& text) {
    static QHash<QString, int> advances;
    // The separator keeps the font's part and the text apart, so two different pairs do not run
    // together into one key.
    const QString key = fontCacheKey(font) + QChar(0x1F) + text;
    if (auto it = advances.constFind(key); it != advances.cend()) return *it;
    const int w = QFontMetrics(font).horizontalAdvance(text);
    // A full cache is emptied as a whole before the new entry goes in; widths dropped this way are
    // measured again when next asked for. There is no lock, so this belongs to the thread of the
    // widgets.
    if (advances.size() > 4096) advances.clear();
    advances.insert(key, w);
    return w;
  }
  // Layouts ask for the chips' widths many times a bind: they are measured once per groups and font.
  int chipWidth(std::size_t i) const {
    if (widths_.size() != groups_.size()) {
      QFont emoji = font();
      emoji.setPixelSize(13);
      QFont count = font();
      count.setPixelSize(12);
      // Measured in bold for each chip, though counts of others' reactions are painted lighter.
      // The chip therefore keeps its width when one's own reaction is added or taken away without
      // changing the count.
      count.setBold(true);
      widths_.clear();
      for (const auto& g : groups_)
        widths_.push_back(advanceOf(emoji, g.emoji) + 4 + advanceOf(count, QString::number(g.count)) + 16);
    }
    return widths_[i];
  }
  std::vector<QRectF> layoutAt(int width) const {
    std::vector<QRectF> rects;
    double x = 0, y = 0;
    constexpr double h = 24;
    std::vector<std::size_t> line;
    auto flush = [&] {
      if (right_ && !line.empty()) {
        // Moves the finished line so that its last chip ends at the right edge: a line ending at
        // 92 in a width of 100 shifts by 8.
        const double shift = width - (rects[line.back()].right());
        for (auto idx : line) rects[idx].translate(shift, 0);
      }
      line.clear();
    };
    for (std::size_t i = 0; i < groups_.size(); ++i) {
      const double w = chipWidth(i);
      // Chips 44 wide in a width of 100 start at 0 and 48; the third would end at 140 and opens a
      // line at y = 28. As x must be above 0, a chip wider than the whole width stays on its line
      // instead of wrapping without end.
      if (x > 0 && x + w > width) {
        flush();
        x = 0;
        y += h + 4;
      }
      rects.emplace_back(x, y, w, h);
      line.push_back(i);
      x += w + 4;
    }
    // The last line has no chip after it to close it; without this call it would stay at the left
    // in a right-aligned view.
    flush();
    return rects;
  }
  std::vector<ReactionGroup> groups_;
  mutable std::vector<int> widths_;  // of each chip, for the groups and font
  bool right_;
  std::function<void(const QString&)> onTap_;
  QColor mineFill_, border_, otherFill_, text_;
};

// The time of the footer, moved on by the shared minute tick.
class FooterTime : public QLabel {
 public:
  FooterTime(std::int64_t millis, QString locale, QWidget* parent)
      : QLabel(parent), millis_(millis), locale_(std::move(locale)) {
    setTextFormat(Qt::PlainText);
    setObjectName(QStringLiteral("messageTime"));
    refresh();
    connect(&RelativeTimeTicker::shared(), &RelativeTimeTicker::tick, this, [this] { refresh(); });
  }
  // Shows the new message's time at once; waiting for the tick would leave the previous message's
  // time in a reused bubble.
  void setMillis(std::int64_t millis) {
    millis_ = millis;
    refresh();
  }

 private:
  void refresh() {
    setText(formatRelativeTime(millis_, RelativeTimeTicker::shared().nowMillis(), locale_, true));
  }
  std::int64_t millis_;
  QString locale_;
};

}  // namespace

void setCrmProposalCardFactory(CrmProposalCardFactory factory) { crmFactory() = std::move(factory); }
bool hasCrmProposalCardFactory() { return static_cast<bool>(crmFactory()); }

namespace {

// The link card tints the bubble with the accent, which lightens what its site name lies on.
QColor previewSiteInk(const BubbleColors& colors) {
  // 0.06 is the alpha LinkPreviewCard::paintEvent lays the accent on with. The two must stay equal
  // for the contrast to be worked out on the colour that is really there.
  const QColor cardTint = QColor::fromRgba(compositeOver(faded(colors.accent, 0.06).rgba(), colors.bubble.rgba()));
  return readableOn(colors.accent, cardTint, colors.foreground);
}

BubbleContentInputs contentInputsOf(const MessageBubbleInputs& in) {
  // shapeOf, rebuild and bubbleSelectableText all choose the content from these same inputs, so
  // they come to the same kind for one message.
  BubbleContentInputs c;
  c.hasAlbumTiles = in.albumTiles && !in.albumTiles->empty();
  c.hasCrmReplySender = static_cast<bool>(in.onSendCrmReply);
  c.hasCrmProposalCardFactory = hasCrmProposalCardFactory();
  return c;
}

QString senderAvatarUrl(const ChatMessage& m, const ParticipantsByMatrixId* participants) {
  // No participants, an unknown sender and a sender without a picture all give an empty address.
  if (!participants) return {};
  const auto it = participants->find(m.senderMatrixUserId());
  if (it == participants->end() || !it->second.avatarUrl) return {};
  return QString::fromStdString(*it->second.avatarUrl);
}

BodyTextInputs bodyInputsOf(const MessageBubbleInputs& in, const BubbleColors& colors, const QString& text,
                            std::optional<QList<std::int64_t>> mentions) {
  return BodyTextInputs{text,          std::move(mentions), in.participantsByMessengerId.get(), colors.foreground,
                        colors.accent, colors.cardSurface,  colors.bubble,                      !in.selectionMode};
}

AttachmentCompanions companionsOf(const MessageBubbleInputs& in, const BubbleColors& colors) {
  return {in.downloadThumbnail, in.downloadFullSize, colors.foreground, in.onOpenImage, in.onOpenFile};
}

// The task badge's hue, one of a few: badges of one hue are drawn by the same widgets.
std::size_t taskHueIndex(const std::optional<QString>& stage) {
  static const QLatin1String hued[] = {QLatin1String("in_progress"), QLatin1String("accepted"),
                                       QLatin1String("rejected"), QLatin1String("awaiting_user"),
                                       QLatin1String("on_hold")};
  // A missing stage and each code not listed give 0; the listed ones give 1 to 5. shapeOf keeps
  // three bits for the result, so the list can grow to seven codes before that field has to widen.
  const QString code = stage.value_or(QString());
  for (std::size_t i = 0; i < std::size(hued); ++i) {
    if (code == hued[i]) return i + 1;
  }
  return 0;
}

std::function<void()> taskOpener(const MessageBubbleInputs& in) {
  const ChatMessage& m = *in.message;
  // The action holds copies of what it needs instead of a pointer to the message, so it stays
  // valid once the inputs are replaced. Absent values are passed on as empty strings.
  auto open = in.onOpenTask;
  const QString root = m.taskThreadRootEventId().value_or(QString());
  const QString url = m.taskUrl().value_or(QString());
  const QString key = m.taskKey().value_or(QString());
  const QString title = m.taskTitle().value_or(QString());
  return [open, root, url, key, title] { open(root, url, key, title); };
}

CrmProposalCardArgs crmProposalArgsOf(const MessageBubbleInputs& in) {
  const ChatMessage& m = *in.message;
  CrmProposalCardArgs args;
  // The proposal id and the event id must both be present: this is called for messages whose
  // content was chosen as a CRM proposal.
  args.proposalId = *m.crmProposalId();
  args.body = m.body();
  args.replyToEventId = *m.matrixEventId();
  args.readStatus = [](std::int64_t id) { return readCrmProposalStatus(id); };
  args.sendReply = in.onSendCrmReply;
  args.crmRoomController = in.crmRoomController;
  return args;
}

ReplyChipContent replyChipOf(const MessageBubbleInputs& in, const KivL10n& s) {
  std::optional<ChatMessage> target;
  // Callers make sure the message is a reply. Without a finder the target stays empty and the chip
  // is made from that.
  if (in.findReplyTarget) target = in.findReplyTarget(*in.message->replyToMessageId());
  return replyChipContent(target, in.participantsByMatrixId.get(), static_cast<bool>(in.onReplyTap), s);
}

// The one line of the replied-to message the chip shows.
QString replyPreviewLine(const ReplyChipContent& chip) {
  // Takes the first line of a found message: "Hi" from "Hi" and "there" on two lines. An empty
  // preview still splits into one empty piece, so value(0) is fine. The text for a message not
  // found stays whole.
  return chip.found ? chip.previewLine.split(QLatin1Char('\n')).value(0) : chip.previewLine;
}

// A body's unfolding is remembered for its message and changes the row's height.
QMetaObject::Connection followFolding(MessageBubble* bubble, BodyTextView* body, BodyFoldMemory memory,
                                      QString key) {
  // The memory and the key are captured by value, so the connection belongs to one message. It is
  // returned so that refill can cut it before the body shows another one. Without a memory the
  // height change is still announced.
  return QObject::connect(body, &BodyTextView::expandedChanged, bubble, [bubble, memory, key](bool expanded) {
    if (memory) {
      if (expanded) {
        memory->insert(key);
      } else {
        memory->remove(key);
      }
    }
    Q_EMIT bubble->heightChanged();
  });
}

// Forgets the sizes every layout of a widget's tree keeps: its widgets show other texts now.
// A layout keeps each child's size (and its heights for a few widths) until the child reports
// a new geometry. A text or picture reports its own; a box of them reports only once its layout
// ran, which for a bubble measured at once (the feed's measurers) is after the height was read.
void forgetSizes(QWidget* root) {
  if (root->layout()) dropCachedSizes(root->layout());
  for (auto* w : root->findChildren<QWidget*>()) {
    // findChildren goes through the whole tree, because dropCachedSizes does not step into child
    // widgets.
    if (!w->layout()) continue;
    dropCachedSizes(w->layout());
    w->updateGeometry();
  }
}

// The widgets whose texts, pictures and actions a refill changes; each is there only when the
// shape has it.
struct BubbleParts final : MessageBubble::Parts {
  // The colours rebuild chose, which refill uses again. They stay right because bind refills only
  // while the scheme is the one the widgets were built with.
  BubbleColors colors;
  KivAvatarImage* avatar = nullptr;
  // The address last given to the avatar; refill compares it to see whether another picture has to
  // be loaded.
  QString avatarUrl;
  Tap* avatarTap = nullptr;
  ElidedLabel* name = nullptr;
  ElidedLabel* forwarded = nullptr;
  Tap* forwardedTap = nullptr;
  BodyTextView* body = nullptr;
  // Cut and made again on each refill, since its handler remembers the key of one message.
  QMetaObject::Connection folding;
  LinkPreviewSection* preview = nullptr;
  QLabel* threadLink = nullptr;
  Tap* threadTap = nullptr;
  FooterTime* time = nullptr;
  StatusIconView* status = nullptr;
  Tap* statusTap = nullptr;
  ReactionChipsView* reactions = nullptr;
  AlbumMosaic* mosaic = nullptr;
  AttachmentBubble* attachment = nullptr;
  StickerBubble* sticker = nullptr;
  UploadingImagePreview* uploading = nullptr;
  StatusCardView* statusCard = nullptr;
  SharedContactCard* contactCard = nullptr;
  SharedContactListCard* contactList = nullptr;
  QLabel* crmEventText = nullptr;
  QWidget* crmProposal = nullptr;
  QWidget* taskBadge = nullptr;
  Tap* taskTap = nullptr;
  ElidedLabel* replyName = nullptr;
  ElidedLabel* replyPreview = nullptr;
  Tap* replyTap = nullptr;
};

// The cast holds because rebuild is what fills parts_, and with a BubbleParts. The pointer must
// not be null.
BubbleParts& partsOf(const std::unique_ptr<MessageBubble::Parts>& parts) { return static_cast<BubbleParts&>(*parts); }

}  // namespace

MessageBubble::MessageBubble(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("messageBubble"));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

MessageBubble::~MessageBubble() = default;

QString bubbleSelectableText(const MessageBubbleInputs& in) {
  if (!in.message || in.message->isDeleted()) return {};
  const ChatMessage& m = *in.message;
  // As buildContent places its body views.
  switch (chooseBubbleContent(m, contentInputsOf(in))) {
    case BubbleContent::album: {
      // Trimmed as for display, so a caption of spaces counts as none here, in shapeOf and in
      // buildContent.
      const QString caption = in.albumCaption.value_or(QString()).trimmed();
      return caption.isEmpty() ? QString() : bodyShownText(caption);
    }
    case BubbleContent::ordinary:
      return shouldRenderBodyText(m) ? bodyShownText(m.body()) : QString();
    // The other kinds have no body view, so they offer no text to select.
    default:
      return {};
  }
}

BodyTextView* MessageBubble::bodyView() const {
  // Found by the object name makeBody gives it; null when the message shows no body.
  return findChild<BodyTextView*>(QStringLiteral("messageBody"));
}

QString MessageBubble::messageKey() const {
  const auto& m = *inputs_.message;
  // The event id wins over the transaction id, so a message gets another key once it has an event
  // id. With neither, the key is empty. It is what the fold memory stores.
  if (m.matrixEventId()) return *m.matrixEventId();
  return m.clientTxnId().value_or(QString());
}

std::optional<std::size_t> MessageBubble::shapeOf(const MessageBubbleInputs& in) {
  // No value means that the bubble cannot be reused, and bind then rebuilds it.
  if (!in.message) return std::nullopt;
  const ChatMessage& m = *in.message;
  const bool deleted = m.isDeleted();
  const bool task = showsTaskBadge(m, static_cast<bool>(in.onOpenTask));
  std::optional<ReplyChipContent> reply;
  if (!deleted && m.replyToMessageId()) {
    // The chip's texts matter here for being empty or not, and the words themselves do not enter
    // the shape. A static function has no widget to take the language from, so one English set
    // serves for all calls.
    static const auto english = KivL10n::ofOrEnglish(nullptr);
    reply = replyChipOf(in, *english);
  }
  // A deleted message shows its notice instead of content, so its kind is set to one fixed value
  // and its attachments and cards are not looked at.
  const BubbleContent content = deleted ? BubbleContent::ordinary : chooseBubbleContent(m, contentInputsOf(in));
  const bool album = content == BubbleContent::album;
  // A card's own widgets, as its view makes them for the message's card.
  std::optional<std::size_t> card = 0;
  if (!deleted) {
    switch (content) {
      case BubbleContent::statusCard: card = StatusCardView::shapeOf(*m.statusCard()); break;
      case BubbleContent::contactList: card = SharedContactListCard::shapeOf(*m.contactList()); break;
      case BubbleContent::crmProposal:
        // A factory that cannot rebind its card leaves no way to show another proposal in it, so
        // such a bubble is made anew for each bind.
        if (!crmFactory().rebind) card.reset();
        break;
      default: break;
    }
  }
  // The card's number has eight bits in the shape. A larger one would spill into the content bits
  // and make different bubbles look alike, so it forces a rebuild.
  if (!card || *card > 0xFF) return std::nullopt;
  // The media part, as buildContent picks it: none, an upload's preview or the attachment's view.
  std::size_t media = 0;
  if (!deleted && content == BubbleContent::ordinary) {
    if (m.status() == ChatMessageStatus::pending && !m.attachment() && m.localImageBytes()) {
      media = 1;
    } else if (m.attachment()) {
      // Added to 2 to stay clear of 0 for none and 1 for the upload preview. The field has three
      // bits, which leaves room for view numbers up to 5.
      media = 2 + static_cast<std::size_t>(attachmentViewFor(*m.attachment()));
    }
  }
  // Five bits hold at most 31, so an album of 40 tiles has the same number here as one of 31.
  const std::size_t albumTiles = album ? std::min<std::size_t>(in.albumTiles->size(), 31) : 0;
  const bool avatarColumn = !in.isMine && in.isGroup;
  const bool avatar = avatarColumn && in.showAvatar;
  const bool name = !in.isMine && in.showSenderName;
  const bool forwarded = !deleted && m.isForwarded();
  const bool body = !deleted && (album ? !in.albumCaption.value_or(QString()).trimmed().isEmpty()
                                       : shouldRenderBodyText(m));
  const StatusIconKind status = statusIconFor(m, in.isMine, in.isGroup, in.readCount);
  // As rebuild decides which widgets to make.
  const bool parts[] = {
      in.isMine,
      avatarColumn,
      avatar,
      avatar && in.onAvatarTap && !in.selectionMode,
      in.selectionMode,
      name,
      name && senderIsBot(m, in.participantsByMatrixId.get()),
      deleted,
      forwarded,
      forwarded && m.forwardSource() && in.onForwardSourceTap,
      body,
      body && !album && in.linkPreviewStore,
      in.threadReplyCount.value_or(0) > 0 && in.onOpenThread,
      m.editedAt() && !deleted,
      status == StatusIconKind::retry && in.onRetry,
      status == StatusIconKind::readCounter && in.onReadCountTap,
      !deleted && !in.reactions.empty(),
      task,
      reply.has_value(),
      reply && reply->found,
      reply && !reply->nameLine.isEmpty(),
      reply && !reply->previewLine.isEmpty(),
      reply && reply->tappable,
  };
  std::size_t shape = static_cast<std::size_t>(status);
  // Each flag shifts the number and takes the lowest bit: from a status of 2, a true and then a
  // false flag give 5 and then 10. A new optional widget in rebuild needs its flag in the list, or
  // refill would meet a bubble built without it.
  for (const bool part : parts) shape = (shape << 1) | (part ? 1u : 0u);
  shape = (shape << 3) | (task ? taskHueIndex(m.taskStage()) : 0);
  shape = (shape << 3) | media;
  // Three bits just fit the eight kinds buildContent handles. Below the status there are 23 flags
  // and 22 bits for hue, media, content, card and tiles, 45 in all, so the number needs a 64 bit
  // size_t.
  shape = (shape << 3) | (deleted ? 0u : static_cast<std::size_t>(content));
  shape = (shape << 8) | *card;
  return (shape << 5) | albumTiles;
}

void MessageBubble::bind(MessageBubbleInputs inputs) {
  // Taken before the inputs are moved away. shape_ still describes the widgets that are there,
  // which is what the new shape is compared with.
  const auto shape = shapeOf(inputs);
  inputs_ = std::move(inputs);
  // The same shape under the same theme: the widgets stay and show the new inputs.
  if (shape && shape == shape_ && parts_ && schemeOf(this) == usedScheme_) {
    refill();
    return;
  }
  rebuild();
}

void MessageBubble::refill() {
  // A press begun on the previous message must not open the actions of the one bound now.
  longPress_.cancel();
  const ChatMessage& m = *inputs_.message;
  const auto s = KivL10n::ofOrEnglish(this);
  const auto* participants = inputs_.participantsByMatrixId.get();
  BubbleParts& p = partsOf(parts_);
  // The kind of icon is part of the shape, so the icon widget stays; its count and tap are set
  // further down.
  status_ = statusIconFor(m, inputs_.isMine, inputs_.isGroup, inputs_.readCount);
  if (p.avatar) {
    const QString url = senderAvatarUrl(m, participants);
    const QString name = resolveSenderName(m, participants);
    // Another sender's picture never shows while this one's loads.
    if (url != p.avatarUrl) p.avatar->setAvatar(QString(), name);
    p.avatarUrl = url;
    p.avatar->setAvatar(url, name);
  }
  if (p.avatarTap) {
    auto tap = inputs_.onAvatarTap;
    const QString id = m.senderMatrixUserId();
    p.avatarTap->setAction([tap, id] { tap(id); });
  }
  if (p.taskBadge) {
    // The hue is in the shape, so the badge keeps its colours. Stages that share a hue still have
    // different names, hence the new tooltip.
    p.taskBadge->setToolTip(s->bubbleTaskTooltip(taskStageLabel(m.taskStage(), *s)));
    p.taskTap->setAction(taskOpener(inputs_));
  }
  if (p.name) p.name->setFullText(resolveSenderName(m, participants));
  // Values are read without a check from here on because the widget exists: the shape guarantees
  // that the new message has what the widget was made for.
  if (p.forwarded) p.forwarded->setFullText(s->bubbleForwardedFrom(*m.forwardedFrom()));
  if (p.forwardedTap) {
    auto tap = inputs_.onForwardSourceTap;
    const ForwardSource source = *m.forwardSource();
    p.forwardedTap->setAction([tap, source] { tap(source); });
  }
  if (p.replyName || p.replyPreview) {
    const auto chip = replyChipOf(inputs_, *s);
    if (p.replyName) p.replyName->setFullText(chip.nameLine);
    if (p.replyPreview) p.replyPreview->setFullText(replyPreviewLine(chip));
  }
  if (p.replyTap) {
    auto tap = inputs_.onReplyTap;
    const QString id = *m.replyToMessageId();
    p.replyTap->setAction([tap, id] { tap(id); });
  }
  if (p.mosaic) {
    p.mosaic->setTiles(*inputs_.albumTiles, companionsOf(inputs_, p.colors));
    if (inputs_.selectionMode) {
      // rebuild made the children of its day ignore the mouse; tiles made by setTiles since then
      // need the same, or they would react in selection mode.
      for (auto* child : p.mosaic->findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
  }
  if (p.attachment) p.attachment->rebind(*m.attachment(), companionsOf(inputs_, p.colors));
  if (p.uploading) p.uploading->setBytes(*m.localImageBytes());
  if (p.sticker) p.sticker->rebind(*m.sticker(), *m.attachment(), inputs_.downloadThumbnail, inputs_.downloadFullSize);
  if (p.statusCard) p.statusCard->rebind(*m.statusCard());
  if (p.contactCard || p.contactList) {
    // An adder given with the inputs goes before the one of the running application, here as in
    // buildContent.
    ContactAdder adder = inputs_.addContact ? inputs_.addContact : runtimeContactAdder();
    if (p.contactCard) p.contactCard->rebind(*m.contactCard(), adder);
    if (p.contactList) p.contactList->rebind(*m.contactList(), adder);
  }
  if (p.crmEventText) {
    p.crmEventText->setText(m.body());
    // Its row's size is asked for before the label's own layout request has run.
    p.crmEventText->parentWidget()->updateGeometry();
  }
  if (p.crmProposal) crmFactory().rebind(p.crmProposal, crmProposalArgsOf(inputs_));
  if (p.body) {
    // The body keeps its widgets and shows the new text; its unfolding is this message's own,
    // set without telling the feed (it measures the row anyway).
    disconnect(p.folding);
    const QString key = messageKey();
    // An album's body is its caption, as buildContent makes it.
    if (p.mosaic) {
      p.body->bind(bodyInputsOf(inputs_, p.colors, inputs_.albumCaption.value_or(QString()).trimmed(), std::nullopt));
    } else {
      p.body->bind(bodyInputsOf(inputs_, p.colors, m.body(), m.mentionedMessengerUserIds()));
    }
    // Set in both directions: a reused body may still be unfolded from the message before, while
    // makeBody, starting with a fresh one, has to handle just the unfolded case.
    p.body->setExpanded(inputs_.foldMemory && inputs_.foldMemory->contains(key));
    p.folding = followFolding(this, p.body, inputs_.foldMemory, key);
    if (inputs_.selectionMode) {
      for (auto* child : p.body->findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
  }
  if (p.preview) p.preview->bind(inputs_.linkPreviewStore, m.body(), p.colors.foreground, previewSiteInk(p.colors));
  if (p.threadLink) {
    p.threadLink->setText(s->bubbleThreadLink(*inputs_.threadReplyCount));
    p.threadTap->setAction(inputs_.onOpenThread);
  }
  // The time needs no null check, since buildFooter makes it for each bubble.
  p.time->setMillis(m.serverTimestamp().millis());
  if (p.status) p.status->setCount(inputs_.readCount);
  if (p.statusTap && status_ == StatusIconKind::retry) {
    auto retry = inputs_.onRetry;
    // The message is copied into the action, so a retry sends the one that was bound when the
    // action was set.
    const ChatMessage message = m;
    p.statusTap->setAction([retry, message] { retry(message); });
  } else if (p.statusTap) {
    p.statusTap->setAction(inputs_.onReadCountTap);
  }
  if (p.reactions) p.reactions->setGroups(inputs_.reactions, inputs_.onReactionTap);
  // Has to come before applyWidth and any measuring, or the layouts would answer with the heights
  // of the previous message's texts.
  forgetSizes(this);
  // 400 stands in for the width of a bubble that has none yet; resizeEvent and heightForWidth
  // apply the real one later.
  applyWidth(width() > 0 ? width() : 400);
  updateGeometry();
  update();
  // Hidden, it is laid out so as it shows. Off-screen measurers are laid out only once their
  // turn of measuring ends.
  if (isVisible() && !testAttribute(Qt::WA_DontShowOnScreen)) layOutNow();
}

void MessageBubble::layOutNow() {
  QList<QWidget*> next{this};
  // Goes level by level, since activating a parent's layout sets the sizes its children are then
  // laid out in. The list grows during the walk, so it is read by index. Hidden widgets and
  // separate windows are left out, with all that is in them.
  for (qsizetype i = 0; i < next.size(); ++i) {
    QWidget* w = next[i];
    if (w->layout()) w->layout()->activate();
    for (QObject* child : w->children()) {
      auto* c = qobject_cast<QWidget*>(child);
      if (c && !c->isHidden() && !c->isWindow()) next.append(c);
    }
  }
}

void MessageBubble::rebuild() {
  longPress_.cancel();
  // The parts point into the row, so they go before it is deleted, and the shape with them. If
  // there is no message the bubble stays empty, and the next bind finds nothing to refill.
  parts_.reset();
  shape_.reset();
  delete row_;
  row_ = nullptr;
  frame_ = nullptr;
  // A widget holds one layout at a time, so the old one has to be gone before the new outer row is
  // set on the bubble.
  delete layout();
  if (!inputs_.message) return;
  parts_ = std::make_unique<BubbleParts>();
  shape_ = shapeOf(inputs_);
  const ChatMessage& m = *inputs_.message;
  const ColorScheme scheme = schemeOf(this);
  // Kept for comparison: bind and showEvent rebuild when the current scheme differs, because the
  // colours are fixed in the widgets.
  usedScheme_ = scheme;
  if (auto* host = UiContextHost::nearest(this); host && host != themeHost_) {
    // Drops the former host, so a bubble that moved in the tree is not rebuilt for changes of a
    // theme it no longer shows.
    if (themeHost_) disconnect(themeHost_, nullptr, this, nullptr);
    themeHost_ = host;
    connect(host, &UiContextHost::changed, this, &MessageBubble::rebuild);
  }
  // The defaults stand when no context is found or its theme has no bubble tokens.
  KivMessageBubbleTokens tokens;
  if (const auto context = UiContext::find(this)) {
    if (const auto* t = context->theme.extension<KivMessageBubbleTokens>()) tokens = *t;
  }
  widthFactor_ = tokens.maxWidthFactor;
  content_ = chooseBubbleContent(m, contentInputsOf(inputs_));
  const bool sticker = content_ == BubbleContent::sticker;
  const BubbleColors colors = bubbleColors(scheme, tokens, inputs_.isMine, sticker);
  partsOf(parts_).colors = colors;
  status_ = statusIconFor(m, inputs_.isMine, inputs_.isGroup, inputs_.readCount);
  const auto s = KivL10n::ofOrEnglish(this);

  auto* outer = new QHBoxLayout(this);
  outer_ = outer;
  // Room for the selection circle, which paintEvent draws from x = 8 to x = 30. applyWidth
  // subtracts the same 40.
  outer->setContentsMargins(inputs_.selectionMode ? 40 : 0, 0, 0, 0);
  row_ = new QWidget(this);
  outer->addWidget(row_);
  auto* row = new QHBoxLayout(row_);
  // Half of the gap above and half below, so two rows under each other add up to the whole: a gap
  // of 6 gives 3 and 3.
  const int halfGap = static_cast<int>(tokens.verticalGap / 2);
  row->setContentsMargins(kSideMargin, halfGap, kSideMargin, halfGap);
  row->setSpacing(0);
  // One's own bubbles are pushed to the right by a stretch before the column, others' held at the
  // left by one after it.
  if (inputs_.isMine) row->addStretch(1);
  if (!inputs_.isMine && inputs_.isGroup) {
    if (inputs_.showAvatar) {
      const QString avatarUrl = senderAvatarUrl(m, inputs_.participantsByMatrixId.get());
      auto* avatar = new KivAvatarImage(avatarUrl, resolveSenderName(m, inputs_.participantsByMatrixId.get()), 28, row_);
      avatar->setObjectName(QStringLiteral("bubbleAvatar"));
      avatar->setFixedSize(28, 28);
      partsOf(parts_).avatar = avatar;
      partsOf(parts_).avatarUrl = avatarUrl;
      if (inputs_.onAvatarTap && !inputs_.selectionMode) {
        auto tap = inputs_.onAvatarTap;
        const QString id = m.senderMatrixUserId();
        partsOf(parts_).avatarTap = new Tap(avatar, [tap, id] { tap(id); });
      }
      row->addWidget(avatar, 0, Qt::AlignBottom);
      row->addSpacing(8);
    } else {
      // The avatar's 28 and the 8 after it, so a bubble without a picture lines up with the one
      // that has it. applyWidth counts the same 36.
      row->addSpacing(36);
    }
  }
  auto* column = new QVBoxLayout;
  column->setSpacing(4);
  row->addLayout(column, 0);
  if (!inputs_.isMine) row->addStretch(1);

  auto* frame = new BubbleFrame(colors.bubble, inputs_.isMine ? tokens.outgoingRadius : tokens.incomingRadius, row_);
  frame_ = frame;
  // Presses on the bubble's surface come through this filter, which starts the long press.
  frame->installEventFilter(this);
  auto* inner = new QVBoxLayout(frame);
  if (sticker) {
    inner->setContentsMargins(0, 0, 0, 0);
  } else {
    const auto& pad = tokens.bubblePadding;
    inner->setContentsMargins(static_cast<int>(pad.left), static_cast<int>(pad.top), static_cast<int>(pad.right),
                              static_cast<int>(pad.bottom));
  }
  inner->setSpacing(4);
  column->addWidget(frame, 0, inputs_.isMine ? Qt::AlignRight : Qt::AlignLeft);

  // Task badge.
  if (showsTaskBadge(m, static_cast<bool>(inputs_.onOpenTask))) {
    const QColor hue = taskStageColor(m.taskStage(), scheme);
    // The stage's hue on its own tint over the bubble, drawn towards the text until it reads.
    const QColor stage = readableOn(hue, QColor::fromRgba(compositeOver(faded(hue, 0.15).rgba(), colors.bubble.rgba())),
                                    colors.foreground);
    auto* badge = new QWidget(frame);
    badge->setObjectName(QStringLiteral("taskBadge"));
    badge->setAttribute(Qt::WA_StyledBackground);
    badge->setStyleSheet(QStringLiteral("#taskBadge { background: %1; border-radius: 8px; }").arg(css(faded(hue, 0.15))));
    badge->setToolTip(s->bubbleTaskTooltip(taskStageLabel(m.taskStage(), *s)));
    auto* badgeRow = new QHBoxLayout(badge);
    badgeRow->setContentsMargins(6, 2, 8, 2);
    badgeRow->setSpacing(4);
    auto* mark = new QLabel(badge);
    mark->setPixmap(iconPixmap(Icon::checklist, 13, stage));
    badgeRow->addWidget(mark);
    auto* label = styled(plain(s->bubbleTaskBadge(), badge), stage, 11, QFont::DemiBold);
    label->setObjectName(QStringLiteral("taskBadgeLabel"));
    badgeRow->addWidget(label);
    partsOf(parts_).taskBadge = badge;
    partsOf(parts_).taskTap = new Tap(badge, taskOpener(inputs_));
    inner->addWidget(badge, 0, Qt::AlignLeft);
  }
  // Sender name.
  if (!inputs_.isMine && inputs_.showSenderName) {
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(4);
    const bool bot = senderIsBot(m, inputs_.participantsByMatrixId.get());
    if (bot) nameRow->addWidget(new RobotMark(colors.accent, frame));
    auto* name = styled(new ElidedLabel(resolveSenderName(m, inputs_.participantsByMatrixId.get()), frame),
                        colors.accent, 12, QFont::Bold);
    name->setObjectName(QStringLiteral("senderName"));
    // styled returns its argument typed as a plain label; it was made as an ElidedLabel two lines
    // up, so the cast is exact.
    partsOf(parts_).name = static_cast<ElidedLabel*>(name);
    if (sticker) {
      // No bubble under a sticker: the name lies on the wallpaper, on a chip as wide as the name
      // (cut only where the row cannot hold it).
      setKivReadingChip(name);
      name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
      nameRow->addWidget(name);
      nameRow->addStretch(1);
    } else {
      // The name asks for its width: over a shorter text it widens the bubble (up to the
      // bubble's limit) rather than being cut to a few letters.
      name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
      nameRow->addWidget(name, 1);
    }
    if (bot) {
      // The chip's own tint lightens what lies under its text: the accent reads on that.
      const Argb chipFill = compositeOver(faded(colors.accent, 0.16).rgba(), colors.bubble.rgba());
      const QColor chipInk = QColor::fromRgba(readableAccent(colors.accent.rgba(), chipFill, colors.foreground.rgba()));
      auto* chip = styled(plain(s->botBadgeLabel(), frame), chipInk, 10);
      chip->setObjectName(QStringLiteral("senderBotChip"));
      chip->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 4px; padding: 0 4px;")
                              .arg(css(chipInk), css(faded(colors.accent, 0.16))));
      nameRow->addWidget(chip);
    }
    inner->addLayout(nameRow);
  }
  // A deleted message keeps its sender name and footer, but gets no forwarding line, quote,
  // content or reactions.
  if (m.isDeleted()) {
    auto* deleted = styled(plain(s->bubbleMessageDeleted(), frame),
                           readableOn(faded(colors.foreground, 0.55), colors.bubble, colors.foreground), 14,
                           QFont::Normal, true);
    deleted->setObjectName(QStringLiteral("messageDeleted"));
    inner->addWidget(deleted);
  } else {
    if (m.isForwarded()) {
      // The same condition as in shapeOf. The underline and the tap go together, so a header
      // without a source to open does not look like a link.
      const bool tappable = m.forwardSource() && inputs_.onForwardSourceTap;
      auto* fwd = styled(new ElidedLabel(s->bubbleForwardedFrom(*m.forwardedFrom()), frame),
                         colors.accent, 12, QFont::DemiBold, true, tappable);
      fwd->setObjectName(QStringLiteral("forwardedHeader"));
      partsOf(parts_).forwarded = static_cast<ElidedLabel*>(fwd);
      if (tappable) {
        auto tap = inputs_.onForwardSourceTap;
        const ForwardSource source = *m.forwardSource();
        partsOf(parts_).forwardedTap = new Tap(fwd, [tap, source] { tap(source); });
      }
      inner->addWidget(markedLine(fwd, Icon::forward, std::nullopt, colors.accent, 12, frame));
    }
    if (m.replyToMessageId()) {
      const auto chip = replyChipOf(inputs_, *s);
      auto* box = new BarredBox(colors.replyAccent, colors.replySurface, 6, frame);
      box->setObjectName(QStringLiteral("replyChip"));
      auto* lines = new QVBoxLayout(box);
      lines->setContentsMargins(10, 4, 8, 4);
      lines->setSpacing(0);
      auto& p = partsOf(parts_);
      // The quote asks for its width: a reply shorter than what it answers widens its bubble
      // (up to the bubble's limit) rather than cutting the quote to a word.
      const auto quoted = [](ElidedLabel* line) {
        line->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        return line;
      };
      if (!chip.found) {
        p.replyPreview = quoted(new ElidedLabel(replyPreviewLine(chip), box));
        lines->addWidget(styled(p.replyPreview, faded(colors.foreground, 0.75), 12, QFont::Normal, true));
      } else {
        if (!chip.nameLine.isEmpty()) {
          p.replyName = quoted(new ElidedLabel(chip.nameLine, box));
          lines->addWidget(styled(p.replyName, colors.replyAccent, 12, QFont::DemiBold));
        }
        if (!chip.previewLine.isEmpty()) {
          p.replyPreview = quoted(new ElidedLabel(replyPreviewLine(chip), box));
          lines->addWidget(styled(p.replyPreview, faded(colors.foreground, 0.75), 12));
        }
      }
      if (chip.tappable) {
        auto tap = inputs_.onReplyTap;
        const QString id = *m.replyToMessageId();
        p.replyTap = new Tap(box, [tap, id] { tap(id); });
      }
      inner->addWidget(box);
    }
    if (QWidget* content = buildContent(frame, colors)) inner->addWidget(content);
  }
  if (inputs_.threadReplyCount.value_or(0) > 0 && inputs_.onOpenThread) {
    auto* link = styled(plain(s->bubbleThreadLink(*inputs_.threadReplyCount), frame), colors.accent, 12,
                        QFont::DemiBold);
    link->setObjectName(QStringLiteral("threadLink"));
    auto* line = markedLine(link, Icon::subdirectory, Icon::chevronRight, colors.accent, 12, frame);
    partsOf(parts_).threadLink = link;
    partsOf(parts_).threadTap = new Tap(line, inputs_.onOpenThread);
    inner->addWidget(line, 0, Qt::AlignLeft);
  }
  inner->addSpacing(4);
  QWidget* footer = buildFooter(frame, colors);
  if (sticker) setKivReadingChip(footer);
  inner->addWidget(footer, 0, Qt::AlignRight);

  if (!m.isDeleted() && !inputs_.reactions.empty()) {
    auto* chips = new ReactionChipsView(inputs_.reactions, inputs_.isMine, scheme, inputs_.onReactionTap, row_);
    partsOf(parts_).reactions = chips;
    // The chips lie under the frame and not in it, so a press on them does not start the long
    // press.
    column->addWidget(chips);
  }
  // Selection mode: the whole row toggles, nothing inside reacts.
  if (inputs_.selectionMode) {
    // With the row out of the mouse's way, clicks reach the bubble itself, whose mouseReleaseEvent
    // toggles the selection.
    row_->setAttribute(Qt::WA_TransparentForMouseEvents);
    for (auto* child : row_->findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  applyWidth(width() > 0 ? width() : 400);
  // Its layout runs as it shows: at the bubble's width, not at a new widget's default one
  // (texts would be laid out for nothing).
  row_->setGeometry(outer->contentsMargins().left(), 0, std::max(0, width() - outer->contentsMargins().left()),
                    height());
  // A widget added to a parent already on screen starts hidden and has to be shown.
  row_->show();
  updateGeometry();
}

QWidget* MessageBubble::buildContent(QWidget* parent, const BubbleColors& colors) {
  const ChatMessage& m = *inputs_.message;
  const auto s = KivL10n::ofOrEnglish(this);
  ContactAdder adder = inputs_.addContact ? inputs_.addContact : runtimeContactAdder();
  const AttachmentCompanions companions = companionsOf(inputs_, colors);
  switch (content_) {
    case BubbleContent::contactList:
      partsOf(parts_).contactList =
          new SharedContactListCard(*m.contactList(), colors.foreground, colors.cardSurface, adder, parent);
      return partsOf(parts_).contactList;
    case BubbleContent::contactCard:
      partsOf(parts_).contactCard =
          new SharedContactCard(*m.contactCard(), colors.foreground, colors.cardSurface, adder, parent);
      return partsOf(parts_).contactCard;
    case BubbleContent::sticker:
      partsOf(parts_).sticker = new StickerBubble(*m.sticker(), *m.attachment(), inputs_.downloadThumbnail,
                                                  inputs_.downloadFullSize, colors.foreground, parent);
      return partsOf(parts_).sticker;
    case BubbleContent::crmProposal: {
      QWidget* card = crmFactory().make(crmProposalArgsOf(inputs_), parent);
      // The follower is a child of the card and ends with it. The factory may return no card, and
      // then there is nothing to follow and the bubble shows no content.
      if (card) new HeightFollower(card, [self = QPointer<MessageBubble>(this)] { if (self) Q_EMIT self->heightChanged(); });
      partsOf(parts_).crmProposal = card;
      return card;
    }
    case BubbleContent::crmEvent: {
      auto* box = new QWidget(parent);
      box->setObjectName(QStringLiteral("crmEventRow"));
      auto* col = new QVBoxLayout(box);
      col->setContentsMargins(0, 0, 0, 0);
      auto* text = styled(plain(m.body(), box), colors.foreground, 14);
      // Wrapping is needed for long events; applyWidth sets a minimum width so that short ones
      // stay on one line.
      text->setWordWrap(true);
      partsOf(parts_).crmEventText = text;
      col->addWidget(text);
      auto* open = new QPushButton(s->crmOpenDeal(), box);
      open->setObjectName(QStringLiteral("crmOpenDeal"));
      open->setFlat(true);
      // A link on the bubble, without the window's button fill that would lighten it.
      open->setStyleSheet(
          QStringLiteral("color: %1; text-align: left; background: transparent; border: none;").arg(css(colors.accent)));
      // The deal of the message bound when clicked: a bubble bound again opens its own.
      connect(open, &QPushButton::clicked, box, [this] {
        if (inputs_.message && inputs_.message->crmDealId() && inputs_.onOpenDeal)
          inputs_.onOpenDeal(*inputs_.message->crmDealId());
      });
      col->addWidget(open, 0, Qt::AlignLeft);
      return box;
    }
    case BubbleContent::statusCard:
      partsOf(parts_).statusCard =
          new StatusCardView(*m.statusCard(), colors.foreground, colors.bubble, schemeOf(this), parent);
      return partsOf(parts_).statusCard;
    case BubbleContent::album: {
      auto* box = new QWidget(parent);
      auto* col = new QVBoxLayout(box);
      col->setContentsMargins(0, 0, 0, 0);
      auto* mosaic = new AlbumMosaic(*inputs_.albumTiles, companions, box);
      partsOf(parts_).mosaic = mosaic;
      col->addWidget(mosaic);
      const QString caption = inputs_.albumCaption.value_or(QString()).trimmed();
      // Captions carry no list of mentions, which refill repeats when it binds the caption again.
      if (!caption.isEmpty()) col->addWidget(makeBody(parent, caption, std::nullopt));
      return box;
    }
    case BubbleContent::ordinary: break;
  }
  auto* box = new QWidget(parent);
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  bool any = false;
  // shapeOf tests the same conditions in the same order. A change here has to be made there too,
  // or refill would look for a value the message does not have.
  if (m.status() == ChatMessageStatus::pending && !m.attachment() && m.localImageBytes()) {
    partsOf(parts_).uploading = new UploadingImagePreview(*m.localImageBytes(), colors.foreground, box);
    col->addWidget(partsOf(parts_).uploading);
    any = true;
  } else if (m.attachment()) {
    partsOf(parts_).attachment = new AttachmentBubble(*m.attachment(), companions, box);
    col->addWidget(partsOf(parts_).attachment);
    any = true;
  }
  if (shouldRenderBodyText(m)) {
    col->addWidget(makeBody(parent, m.body(), m.mentionedMessengerUserIds()));
    if (inputs_.linkPreviewStore) {
      auto* section = new LinkPreviewSection(box);
      // Bound before the signal is connected, so a card that appears during the bind belongs to
      // the bubble being built, and heightChanged is sent for those that arrive later.
      section->bind(inputs_.linkPreviewStore, m.body(), colors.foreground, previewSiteInk(colors));
      partsOf(parts_).preview = section;
      connect(section, &LinkPreviewSection::cardShown, this, &MessageBubble::heightChanged);
      col->addWidget(section);
    }
    any = true;
  }
  if (!any) {
    // An empty box would still cost a spacing in the bubble. Nothing in the parts points into it,
    // since each part made above sets `any`.
    delete box;
    return nullptr;
  }
  return box;
}

BodyTextView* MessageBubble::makeBody(QWidget* parent, const QString& text,
                                      std::optional<QList<std::int64_t>> mentions) {
  auto* body = new BodyTextView(parent);
  body->setObjectName(QStringLiteral("messageBody"));
  const QString key = messageKey();
  body->bind(bodyInputsOf(inputs_, partsOf(parts_).colors, text, std::move(mentions)));
  // Unfolded before followFolding connects, so restoring the state neither writes to the memory
  // nor reports a new height.
  if (inputs_.foldMemory && inputs_.foldMemory->contains(key)) body->setExpanded(true);
  partsOf(parts_).body = body;
  partsOf(parts_).folding = followFolding(this, body, inputs_.foldMemory, key);
  return body;
}

QWidget* MessageBubble::buildFooter(QWidget* parent, const BubbleColors& colors) {
  const ChatMessage& m = *inputs_.message;
  const auto s = KivL10n::ofOrEnglish(this);
  auto* footer = new QWidget(parent);
  footer->setObjectName(QStringLiteral("messageFooter"));
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* time = new FooterTime(m.serverTimestamp().millis(), s->localeName(), footer);
  partsOf(parts_).time = time;
  row->addWidget(styled(time, colors.meta, 11));
  // Whether the mark is there is part of the shape; its text does not depend on the message, so
  // refill leaves it alone.
  if (m.editedAt() && !m.isDeleted()) {
    row->addSpacing(4);
    auto* edited = styled(plain(s->bubbleEdited(), footer), colors.meta, 11, QFont::Normal, true);
    edited->setObjectName(QStringLiteral("messageEdited"));
    row->addWidget(edited);
  }
  if (status_ != StatusIconKind::none) {
    row->addSpacing(6);
    KivMessageBubbleTokens tokens;
    const ColorScheme scheme = schemeOf(this);
    auto* icon = new StatusIconView(status_, inputs_.readCount, colors.foreground, colors.accent,
                                    QColor::fromRgba(scheme.error.value_or(0xFFB3261E)),
                                    static_cast<int>(tokens.statusIconSize), footer);
    if (status_ == StatusIconKind::retry) {
      icon->setToolTip(s->bubbleRetry());
      if (inputs_.onRetry) {
        auto retry = inputs_.onRetry;
        const ChatMessage message = m;
        partsOf(parts_).statusTap = new Tap(icon, [retry, message] { retry(message); });
      }
    } else if (status_ == StatusIconKind::readCounter && inputs_.onReadCountTap) {
      // The counter opens the readers and the retry mark sends again: one tap member serves both,
      // and refill picks the action by status_.
      partsOf(parts_).statusTap = new Tap(icon, inputs_.onReadCountTap);
    }
    partsOf(parts_).status = icon;
    row->addWidget(icon);
  }
  return footer;
}

void MessageBubble::applyWidth(int width) const {
  if (!frame_) return;
  const int avatar = !inputs_.isMine && inputs_.isGroup ? 36 : 0;
  const int selection = inputs_.selectionMode ? 40 : 0;
  // In a group, another's bubble at a width of 800 has 800 - 24 - 36 = 740 available; with a
  // factor of 0.75 the limit is 600. The floor of 60 keeps the space positive in a very narrow
  // pane.
  const int available = std::max(60, width - selection - 2 * kSideMargin - avatar);
  const int maxBubble = std::min(available, static_cast<int>(widthFactor_ * width));
  // The body learns the widest it can be before its size is asked: a text wrapping there is
  // laid out once, at the width it is shown at.
  BodyTextView* body = partsOf(parts_).body;
  const bool bodyWidest =
      body && frame_->isAncestorOf(body) && body->setWidestWidth(maxBubble - marginsAround(body, frame_));
  // A CRM event's line wraps only where the bubble can grow no wider: a wrapping label's own
  // hint would wrap a short sentence at a fraction of the pane.
  QLabel* event = partsOf(parts_).crmEventText;
  bool eventWidened = false;
  if (event && frame_->isAncestorOf(event)) {
    const int widest = std::max(0, maxBubble - marginsAround(event, frame_));
    // Measures the text wrapped at the widest, in a rectangle tall enough for any number of lines.
    // A sentence 220 wide with 500 available gets a minimum of 221, where the extra pixel keeps
    // its last word from wrapping.
    const QRect fits = event->fontMetrics().boundingRect(QRect(0, 0, widest, 1 << 20), Qt::TextWordWrap, event->text());
    const int wanted = std::min(widest, fits.width() + 1);
    if (event->minimumWidth() != wanted) {
      event->setMinimumWidth(wanted);
      eventWidened = true;
    }
  }
  // Layouts ask for heights again and again at one width; leaving here keeps their cached sizes,
  // which the lines below throw away.
  if (frame_->maximumWidth() == maxBubble && !bodyWidest && !eventWidened) return;
  frame_->setMaximumWidth(maxBubble);
  // The body's size hint follows its widest width: the widgets and layouts between it and the
  // row drop the sizes they cached.
  QWidget* const widened[] = {bodyWidest ? static_cast<QWidget*>(body) : nullptr,
                              eventWidened ? static_cast<QWidget*>(event) : nullptr};
  for (QWidget* inner : widened) {
    // Climbs from the text up to and including the frame and then stops; the row is handled after
    // the loop.
    for (QWidget* w = inner; w; w = w == frame_ ? nullptr : w->parentWidget()) {
      if (w->layout()) dropCachedSizes(w->layout());
      w->updateGeometry();
    }
  }
  // Qt relays out a widget only once it is visible; a bubble off screen (the feed's measurer,
  // a page built hidden) keeps the sizes its row's layouts cached for the old maximum width.
  if (row_ && row_->layout()) dropCachedSizes(row_->layout());
  if (row_) row_->updateGeometry();
}

int MessageBubble::heightForWidth(int width) const {
  if (!layout()) return 0;
  // Asking for a height changes the frame's width limit, although the method is const. A question
  // about another width leaves that width's limit behind until the next call or resizeEvent sets
  // it again.
  applyWidth(width);
  return layoutHeightAt(layout(), width);
}

QSize MessageBubble::sizeHint() const {
  // 480 serves until the bubble has a width of its own.
  const int w = width() > 0 ? width() : 480;
  return {w, heightForWidth(w)};
}

void MessageBubble::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!inputs_.message) return;
  // The theme can change while the bubble is hidden, and a bubble built outside the tree learns
  // its scheme and host when it is shown. A rebuild covers both; if the colours are the same,
  // following the host is enough.
  if (schemeOf(this) != usedScheme_) {
    rebuild();
  } else if (auto* host = UiContextHost::nearest(this); host && host != themeHost_) {
    themeHost_ = host;
    connect(host, &UiContextHost::changed, this, &MessageBubble::rebuild);
  }
}

void MessageBubble::resizeEvent(QResizeEvent* event) {
  // The limit is set before the layouts use the new width, which also undoes what measuring at
  // other widths left.
  applyWidth(width());
  QWidget::resizeEvent(event);
}

bool MessageBubble::requestActions() {
  if (!inputs_.message) return false;
  // The result tells callers whether the event was used. When the actions are not accepted, a
  // context menu event can go on to someone else.
  if (!acceptsLongPress(*inputs_.message, inputs_.isMine, inputs_.selectionMode,
                        static_cast<bool>(inputs_.onLongPress))) {
    return false;
  }
  inputs_.onLongPress(*inputs_.message);
  return true;
}

// Called for two sources: the frame, watched for as long as it lives, and the whole application,
// watched from a press until its release or the long press.
bool MessageBubble::eventFilter(QObject* watched, QEvent* event) {
  // The release may go to a part that takes it (a picture opening its viewer) and never reach
  // the frame: while a press is held, any release ends it.
  if (watched != frame_ && event->type() == QEvent::MouseButtonRelease) {
    longPress_.cancel();
    qApp->removeEventFilter(this);
  }
  if (watched == frame_) {
    if (event->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
      auto* scheduler = inputs_.scheduler ? inputs_.scheduler : &async::Scheduler::real();
      QPointer<MessageBubble> self(this);
      // The handle is kept so that a release, a refill or a rebuild can cancel the wait. The
      // bubble may be gone when the time is up, hence the guard.
      longPress_ = scheduler->callAfter(kLongPress, [self] {
        if (!self) return;
        // The press has done its work, so the application is no longer watched; the release that
        // follows has nothing left to cancel.
        qApp->removeEventFilter(self);
        self->requestActions();
      });
      qApp->installEventFilter(this);
    } else if (event->type() == QEvent::MouseButtonRelease) {
      longPress_.cancel();
      qApp->removeEventFilter(this);
    } else if (event->type() == QEvent::ContextMenu) {
      // Handled here, the event stops. Otherwise it goes on to the frame and may come up to
      // contextMenuEvent.
      if (requestActions()) return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// QWidget ignores presses by default, and the matching release would then go to a parent.
// Accepting the press brings the release here, where the selection toggles.
void MessageBubble::mousePressEvent(QMouseEvent* event) { event->accept(); }

void MessageBubble::mouseReleaseEvent(QMouseEvent* event) {
  if (inputs_.selectionMode && event->button() == Qt::LeftButton && inputs_.onToggleSelected) {
    inputs_.onToggleSelected();
  }
}

void MessageBubble::contextMenuEvent(QContextMenuEvent* event) {
  // An ignored event is offered to the parent widget, which may have a menu of its own.
  if (!requestActions()) event->ignore();
}

void MessageBubble::paintEvent(QPaintEvent*) {
  if (!inputs_.selectionMode) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ColorScheme scheme = schemeOf(this);
  const QColor primary = QColor::fromRgba(scheme.primary.value_or(0xFF6750A4));
  if (inputs_.isSelected) p.fillRect(rect(), faded(primary, 0.12));
  // 22 across and centred in height: in a bubble 60 high it spans y = 19 to 41.
  const QRectF circle(8, height() / 2.0 - 11, 22, 22);
  if (inputs_.isSelected) {
    p.setBrush(primary);
    p.setPen(Qt::NoPen);
    p.drawEllipse(circle);
    QPen pen(Qt::white, 2);
    p.setPen(pen);
    // In that bubble the tick goes from (14, 30) to (18, 34) and up to (25, 26).
    p.drawPolyline(QPolygonF({QPointF(circle.left() + 6, circle.center().y()),
                              QPointF(circle.left() + 10, circle.center().y() + 4),
                              QPointF(circle.right() - 5, circle.top() + 7)}));
  } else {
    p.setPen(QPen(faded(QColor::fromRgba(scheme.onSurfaceVariant.value_or(0xFF49454F)), 0.7), 2));
    p.setBrush(Qt::NoBrush);
    // One pixel inwards, so the pen of 2 stays within the 22 pixels the filled circle takes.
    p.drawEllipse(circle.adjusted(1, 1, -1, -1));
  }
}

}  // namespace kiv::messenger
