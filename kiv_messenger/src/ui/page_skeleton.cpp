#include "ui/page_skeleton.h"

#include <cmath>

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
}  // namespace

KivListPanel::KivListPanel(QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
  setObjectName(QStringLiteral("kivListPanel"));
  // Painters that pick their ink by what lies under them see the tint.
  GlassBackdrop::markReadingTint(this);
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

void KivListPanel::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  const GlassInk ink = inkOf(this);
  const bool light = ink.brightness == Brightness::light;
  const QColor fill = GlassBackdrop::readingFill(QColor::fromRgba(light ? 0xB8FFFFFF : 0), ink);
  // A row's update repaints the panel behind it (the lists are clear): inside the edge and
  // clear of the rounded corners the panel is its plain fill, a rectangle filled without the
  // antialiased outline; only what touches the edge or a corner needs the rounded path.
  const int corner = int(std::ceil(kRadius)) + 1;
  const QRect body = rect().adjusted(1, 1, -1, -1);
  QRegion plain(body.adjusted(corner - 1, 0, 1 - corner, 0));
  plain += body.adjusted(0, corner - 1, 0, 1 - corner);
  const QRegion dirty = event->region();
  for (const QRect& r : dirty.intersected(plain)) p.fillRect(r, fill);
  const QRegion edge = dirty.subtracted(plain);
  if (edge.isEmpty()) return;
  p.setClipRegion(edge);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(fill);
  p.setPen(QPen(QColor::fromRgba(ink.ink(light ? 26 : 36)), 0.5));
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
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
