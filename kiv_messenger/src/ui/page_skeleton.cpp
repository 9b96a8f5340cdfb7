#include "ui/page_skeleton.h"

#include <cmath>
#include <vector>

#include <QAbstractScrollArea>
#include <QHBoxLayout>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "ui/glass_backdrop.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "ui/wallpaper.h"

namespace kiv::messenger {

// ---- KivPageHeader

KivPageHeader::KivPageHeader(QWidget* page, const QString& title, int leftMargin, bool back)
    : QWidget(page), page_(page) {
  setFixedHeight(56);
  row_ = new QHBoxLayout(this);
  row_->setContentsMargins(leftMargin, 0, 8, 0);
  if (back) row_->addWidget(new KivBackButton(this));
  title_ = new QLabel(title, this);
  title_->setTextFormat(Qt::PlainText);
  QFont font = title_->font();
  font.setPixelSize(20);
  font.setWeight(QFont::DemiBold);
  title_->setFont(font);
  row_->addWidget(title_, 1);
}

void KivPageHeader::addControl(QWidget* control) { row_->addWidget(control); }

KivIconButton* KivPageHeader::addRefresh(std::function<void()> refresh, const QString& tooltip) {
  KivIconButton* button = installRefreshAction(page_, std::move(refresh), tooltip);
  row_->addWidget(button);
  return button;
}

// ---- the loading page

QWidget* kivLoadingPage(QWidget* parent, const QString& barName, int barWidth) {
  auto* page = new QWidget(parent);
  auto* box = new QVBoxLayout(page);
  auto* bar = new QProgressBar(page);
  if (!barName.isEmpty()) bar->setObjectName(barName);
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedSize(barWidth, 4);
  box->addWidget(bar, 0, Qt::AlignCenter);
  return page;
}

// ---- KivMessagePage

KivMessagePage::KivMessagePage(QWidget* parent) : QWidget(parent) {
  column_ = new QVBoxLayout(this);
  column_->addStretch(1);
  icon_ = new QLabel(this);
  icon_->setAlignment(Qt::AlignCenter);
  icon_->hide();
  column_->addWidget(icon_);
  text_ = new QLabel(this);
  text_->setTextFormat(Qt::PlainText);
  text_->setAlignment(Qt::AlignCenter);
  text_->setWordWrap(true);
  column_->addWidget(text_);
  detail_ = new QLabel(this);
  detail_->setTextFormat(Qt::PlainText);
  detail_->setAlignment(Qt::AlignCenter);
  detail_->setWordWrap(true);
  detail_->hide();
  column_->addWidget(detail_);
  // Hidden widgets take no room and no spacing; an empty gap takes none either.
  actionGap_ = new QSpacerItem(0, 0, QSizePolicy::Fixed, QSizePolicy::Fixed);
  column_->addSpacerItem(actionGap_);
  action_ = new QPushButton(this);
  action_->hide();
  column_->addWidget(action_, 0, Qt::AlignHCenter);
  column_->addStretch(1);
  connect(action_, &QPushButton::clicked, this, [this] {
    if (run_) run_();
  });
}

void KivMessagePage::setActionGap(int pixels) {
  actionGap_->changeSize(0, pixels, QSizePolicy::Fixed, QSizePolicy::Fixed);
  column_->invalidate();
}

void KivMessagePage::setBottomStretch(int stretch) { column_->setStretch(column_->count() - 1, stretch); }

void KivMessagePage::addBelow(QWidget* widget, Qt::Alignment alignment) {
  column_->insertWidget(column_->count() - 1, widget, 0, alignment);
}

void KivMessagePage::setMessage(const QString& text, const QString& actionLabel, std::function<void()> run) {
  text_->setText(text);
  action_->setText(actionLabel);
  action_->setVisible(!actionLabel.isEmpty());
  run_ = actionLabel.isEmpty() ? nullptr : std::move(run);
}

// ---- KivPageStack

KivPageStack::KivPageStack(QWidget* parent, const QString& barName, int barWidth)
    : QStackedWidget(parent), loading_(kivLoadingPage(this, barName, barWidth)) {
  addWidget(loading_);
}

KivMessagePage* KivPageStack::messagePage() {
  if (!message_) setMessageWidget(new KivMessagePage(this));
  return qobject_cast<KivMessagePage*>(message_);
}

void KivPageStack::setMessageWidget(QWidget* page) {
  if (message_) {
    removeWidget(message_);
    message_->deleteLater();
  }
  message_ = page;
  insertWidget(1, page);
}

void KivPageStack::addContent(QWidget* page) { addWidget(page); }

KivPageStack::State KivPageStack::state() const {
  if (currentWidget() == loading_) return State::loading;
  if (message_ && currentWidget() == message_) return State::message;
  return State::content;
}

void KivPageStack::showLoading() { setCurrentWidget(loading_); }

void KivPageStack::showMessage() {
  if (message_) setCurrentWidget(message_);
}

void KivPageStack::showMessage(const QString& text, const QString& actionLabel, std::function<void()> run) {
  KivMessagePage* page = messagePage();
  if (!page) return;  // the screen's own message widget says its own text
  page->setMessage(text, actionLabel, std::move(run));
  setCurrentWidget(page);
}

void KivPageStack::showContent(QWidget* page) {
  if (!page) {
    // The first page after the loading and message pages.
    const int first = message_ ? 2 : 1;
    page = widget(first);
  }
  if (page) setCurrentWidget(page);
}

// ---- the list panel

namespace {
// A clear, frameless list paints nothing of its own but the style's square between its two
// scroll bars, which would stand out past the panel's rounded corner: that paint is dropped.
class NoCornerSquare final : public QObject {
 public:
  explicit NoCornerSquare(QAbstractScrollArea* list) : QObject(list) { list->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    return watched == parent() && event->type() == QEvent::Paint;
  }
};

void clearList(QAbstractScrollArea* list) {
  list->setFrameShape(QFrame::NoFrame);
  list->setAutoFillBackground(false);
  list->viewport()->setAutoFillBackground(false);
  new NoCornerSquare(list);
}

// Only a panel on screen keeps a picture and paints every pixel of itself from it (Qt then
// takes it for opaque and paints nothing under it first); one rendered while hidden (a first
// frame made off screen) paints over what its parents painted, as any clear widget.
class OpaqueOnScreen final : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show || event->type() == QEvent::Hide) {
      static_cast<QWidget*>(watched)->setAttribute(Qt::WA_OpaquePaintEvent, event->type() == QEvent::Show);
    }
    return false;
  }
};
}  // namespace

KivListPanel::KivListPanel(QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
  setObjectName(QStringLiteral("kivListPanel"));
  // Painters that pick their ink by what lies under them see the tint.
  GlassBackdrop::markReadingTint(this);
  installEventFilter(new OpaqueOnScreen(this));
  // Qt leaves an opaque widget unpainted when only what lies under it changes: a new theme
  // repaints it here, a new wallpaper from the wallpaper's side (addCover).
  followTheme(this, [this] { update(); });
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kInset, kInset, kInset, kInset);
  layout->setSpacing(0);
  layout->addWidget(content);
  if (auto* list = qobject_cast<QAbstractScrollArea*>(content)) clearList(list);
  for (auto* list : content->findChildren<QAbstractScrollArea*>()) clearList(list);
}

KivListPanel* KivListPanel::under(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (auto* panel = qobject_cast<KivListPanel*>(const_cast<QWidget*>(w))) return panel;
  }
  return nullptr;
}

namespace {
QColor panelFill(const GlassInk& ink) {
  const bool light = ink.brightness == Brightness::light;
  return GlassBackdrop::readingFill(QColor::fromRgba(light ? 0xB8FFFFFF : 0), ink);
}
QColor panelEdge(const GlassInk& ink) {
  return QColor::fromRgba(ink.ink(ink.brightness == Brightness::light ? 26 : 36));
}
}  // namespace

KivListPanel::PictureKey KivListPanel::pictureKey() const {
  const GlassInk ink = inkOf(this);
  PictureKey key;
  key.size = size();
  key.ratio = devicePixelRatioF();
  key.inWindow = mapTo(window(), QPoint());
  key.fill = panelFill(ink).rgba();
  key.edge = panelEdge(ink).rgba();
  if (GlassBackground* wallpaper = GlassBackground::behind(this)) {
    key.wallpaper = wallpaper;
    // A new size, palette or image (the smooth one replacing the enlarged stand-in).
    const QImage* image = wallpaper->cache().imageFor(wallpaper->key());
    key.wallpaperImage = image ? image->cacheKey() : -1 - wallpaper->cache().generation();
  }
  return key;
}

void KivListPanel::paintUnder(QPainter& p) const {
  std::vector<QWidget*> chain;
  for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
    chain.push_back(w);
    if (w->isWindow()) break;
  }
  for (auto level = chain.rbegin(); level != chain.rend(); ++level) {
    const QWidget* next = level + 1 == chain.rend() ? this : *(level + 1);
    const QRect area(mapTo(*level, QPoint()), size());
    (*level)->render(&p, QPoint(), QRegion(area),
                     (*level)->isWindow() ? QWidget::DrawWindowBackground : QWidget::RenderFlags());
    for (QObject* o : (*level)->children()) {
      if (o == next) break;
      auto* below = qobject_cast<QWidget*>(o);
      if (!below || below->isWindow() || below->isHidden()) continue;
      const QRect part = below->geometry() & area;
      if (part.isEmpty()) continue;
      below->render(&p, part.topLeft() - area.topLeft(), QRegion(part.translated(-below->pos())),
                    QWidget::DrawChildren);
    }
  }
}

namespace {

// The panel's fill and edge over `region` of it.
void paintPanel(const QWidget* panel, QPainter& p, const QRegion& region) {
  const GlassInk ink = inkOf(panel);
  const QColor fill = panelFill(ink);
  // Inside the edge and clear of the rounded corners the panel is its plain fill, a rectangle
  // filled without the antialiased outline; only what touches the edge or a corner needs the
  // rounded path.
  const int corner = int(std::ceil(KivListPanel::kRadius)) + 1;
  const QRect body = panel->rect().adjusted(1, 1, -1, -1);
  QRegion plain(body.adjusted(corner - 1, 0, 1 - corner, 0));
  plain += body.adjusted(0, corner - 1, 0, 1 - corner);
  for (const QRect& r : region.intersected(plain)) p.fillRect(r, fill);
  const QRegion edge = region.subtracted(plain);
  if (edge.isEmpty()) return;
  p.save();
  p.setClipRegion(edge, Qt::IntersectClip);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(fill);
  p.setPen(QPen(panelEdge(ink), 0.5));
  p.drawRoundedRect(QRectF(panel->rect()).adjusted(0.5, 0.5, -0.5, -0.5), KivListPanel::kRadius,
                    KivListPanel::kRadius);
  p.restore();
}

}  // namespace

void KivListPanel::paintOwn(QPainter& p) const { paintPanel(this, p, QRegion(rect())); }

void KivListPanel::makePicture(const PictureKey& key) {
  picture_ = QPixmap(QSize(std::ceil(key.size.width() * key.ratio), std::ceil(key.size.height() * key.ratio)));
  picture_.setDevicePixelRatio(key.ratio);
  // Opaque where the window is: an opaque picture is copied line by line, one with alpha is
  // blended.
  picture_.fill(window()->testAttribute(Qt::WA_TranslucentBackground) ? Qt::transparent : Qt::black);
  QPainter p(&picture_);
  {
    const GlassBackground::PaintingUnderCovers underToo;
    paintUnder(p);
  }
  paintOwn(p);
  pictureKey_ = key;
  ++picturesMade_;
}

void KivListPanel::paintEvent(QPaintEvent* event) {
  if (!isVisible()) {
    QPainter p(this);
    paintPanel(this, p, event->region());
    return;
  }
  const PictureKey key = pictureKey();
  if (picture_.isNull() || !(key == pictureKey_)) {
    makePicture(key);
    // The wallpaper leaves the panel's place to the picture.
    if (key.wallpaper) key.wallpaper->addCover(this);
  }
  QPainter p(this);
  // The picture holds what lies under the panel too: copied as it is, it needs nothing under it.
  p.setCompositionMode(QPainter::CompositionMode_Source);
  const qreal ratio = picture_.devicePixelRatio();
  for (const QRect& r : event->region()) {
    p.drawPixmap(r, picture_, QRectF(QPointF(r.topLeft()) * ratio, QSizeF(r.size()) * ratio));
  }
}

QWidget* kivListPage(QWidget* content, QWidget* parent) {
  auto* page = new QWidget(parent);
  page->setObjectName(QStringLiteral("kivListPage"));
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(10, 4, 10, 10);
  layout->addWidget(new KivListPanel(content, page));
  return page;
}

}  // namespace kiv::messenger
