#include "home/glass_nav.h"

#include <QBoxLayout>
#include <QEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>

#include "theme/glass_effects.h"
#include "ui/icons.h"
#include "ui/kiv_questions.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/route_observer.h"
#include "widgets/ui_context.h"

namespace quorvale {

using kiv::messenger::GlassNavScopeHost;
using kiv::messenger::glassNavIndices;

namespace {

std::shared_ptr<const QuorvaleL10n> stringsNear(const QWidget* w) {
  auto strings = QuorvaleL10n::maybeOf(w);
  return strings ? strings : lookupQuorvaleL10n(QLocale(QLocale::English));
}

using kiv::messenger::Icon;

// A section's icon from the drawn set; the selected one is drawn in the primary colour.
Icon tabIcon(int index) {
  switch (index) {
    case 0: return Icon::chats;
    case 1: return Icon::heart;
    case 2: return Icon::kanban;
    default: return Icon::person;
  }
}

QColor inkColourOf(const QWidget* w) { return QColor::fromRgba(kiv::messenger::inkOf(w).inkColor); }

QColor primaryOf(const QWidget* w) {
  return QColor::fromRgba(kiv::messenger::schemeOf(w).primary.value_or(0xFFE89A55));
}

// The bar's glass: the dialog surface, a little seen through.
QColor barGlassOf(const QWidget* w) {
  QColor glass = QColor::fromRgba(kiv::messenger::inkOf(w).dialogSurface);
  glass.setAlphaF(0.88);
  return glass;
}

constexpr int kRailTabWidth = 60;
constexpr int kTabMinSize = 44;

}  // namespace

GlassNavMode chooseNavMode(NavStyle style, double availableWidth) {
  switch (style) {
    case NavStyle::kebab: return GlassNavMode::kebab;
    case NavStyle::sideRail: return GlassNavMode::sideRail;
    case NavStyle::bottomNav: return GlassNavMode::bottomNav;
    case NavStyle::automatic: break;
  }
  return availableWidth >= kiv::messenger::kKebabMinWidth ? GlassNavMode::kebab
                                                          : GlassNavMode::bottomNav;
}

QString glassNavTabLabel(int index, const QuorvaleL10n& strings) {
  switch (index) {
    case 0: return strings.navChats();
    case 1: return strings.navMonitoring();
    case 2: return strings.navCrm();
    default: return strings.navProfile();
  }
}

GlassNavTabs::GlassNavTabs(Qt::Orientation orientation, QWidget* parent)
    : QWidget(parent), orientation_(orientation) {
  setObjectName(orientation == Qt::Horizontal ? QStringLiteral("glassBottomNav")
                                              : QStringLiteral("glassSideRail"));
  auto* layout = new QBoxLayout(orientation == Qt::Horizontal ? QBoxLayout::LeftToRight
                                                               : QBoxLayout::TopToBottom,
                                this);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->setSpacing(4);
  // Labels and colours are read when the tabs are made: a new language or theme makes them again.
  kiv::messenger::UiContext::follow(this, [this] {
    if (!tabs().isEmpty()) rebuild();
  });
}

void GlassNavTabs::setState(bool crmShown, int currentIndex,
                            std::shared_ptr<const std::function<void(int)>> select) {
  if (crmShown == crmShown_ && currentIndex == current_ && select == select_ && !tabs().isEmpty())
    return;
  crmShown_ = crmShown;
  current_ = currentIndex;
  select_ = std::move(select);
  rebuild();
}

QList<QToolButton*> GlassNavTabs::tabs() const {
  return findChildren<QToolButton*>(QString(), Qt::FindDirectChildrenOnly);
}

QToolButton* GlassNavTabs::tabFor(int index) const {
  return findChild<QToolButton*>(QStringLiteral("navTab-%1").arg(index), Qt::FindDirectChildrenOnly);
}

void GlassNavTabs::rebuild() {
  // A tab's own click may have started this: it leaves now and goes once the click is over.
  for (QToolButton* old : tabs()) {
    old->setParent(nullptr);
    old->deleteLater();
  }
  auto strings = stringsNear(this);
  auto* box = static_cast<QBoxLayout*>(layout());
  const QColor primary = primaryOf(this);
  QColor tint = primary;
  tint.setAlphaF(0.16);
  // The selected label lies on its tint over the glass, which shows the wallpaper a little:
  // read it over the glass on the brightest wallpaper there is.
  const QColor under = QColor::fromRgba(kiv::messenger::compositeOver(
      tint.rgba(), kiv::messenger::compositeOver(barGlassOf(this).rgba(), 0xFFFFFFFF)));
  const QColor selectedInk = kiv::messenger::readableOn(primary, under, inkColourOf(this));
  for (int index : glassNavIndices(crmShown_)) {
    auto* tab = new QToolButton(this);
    const bool selected = index == current_;
    const QString label = glassNavTabLabel(index, *strings);
    tab->setObjectName(QStringLiteral("navTab-%1").arg(index));
    tab->setText(label);
    tab->setIcon(QIcon(kiv::messenger::iconPixmap(
        tabIcon(index), 22, selected ? primary : kiv::messenger::faded(inkColourOf(this), 0.7))));
    tab->setIconSize(QSize(22, 22));
    tab->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    tab->setCheckable(true);
    tab->setChecked(selected);
    tab->setAccessibleName(label);
    tab->setMinimumSize(orientation_ == Qt::Vertical ? kRailTabWidth : kTabMinSize, kTabMinSize);
    tab->setSizePolicy(orientation_ == Qt::Horizontal ? QSizePolicy::Expanding : QSizePolicy::Fixed,
                       QSizePolicy::Fixed);
    QFont f = tab->font();
    f.setWeight(selected ? QFont::DemiBold : QFont::Normal);
    tab->setFont(f);
    tab->setStyleSheet(selected ? QStringLiteral("QToolButton { color: %1; background: %2; border: none;"
                                                 " border-radius: 12px; padding: 4px; }")
                                      .arg(selectedInk.name(), tint.name(QColor::HexArgb))
                                : QStringLiteral("QToolButton { border: none; padding: 4px; }"));
    auto select = select_;
    connect(tab, &QToolButton::clicked, this, [select, index, tab](bool) {
      tab->setChecked(true);
      if (select && *select) (*select)(index);
    });
    box->addWidget(tab);
    // Shown now, not when the layout gets round to it: the bar is sized from its tabs at once.
    tab->show();
  }
  if (orientation_ == Qt::Vertical) fitRailTabs();
}

void GlassNavTabs::fitRailTabs() {
  // Every tab as wide as the widest label needs in the selected (semi-bold) weight, so that no
  // label is cut and the rail keeps its width whichever section is chosen.
  int widest = kRailTabWidth;
  for (QToolButton* tab : tabs()) {
    QFont bold = tab->font();
    bold.setWeight(QFont::DemiBold);
    // Measured as the button measures its text.
    const int extra = QFontMetrics(bold).size(Qt::TextShowMnemonic, tab->text()).width() -
                      QFontMetrics(tab->font()).size(Qt::TextShowMnemonic, tab->text()).width();
    widest = std::max(widest, tab->sizeHint().width() + std::max(0, extra));
  }
  for (QToolButton* tab : tabs()) tab->setFixedWidth(widest);
}

void GlassNavTabs::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(barGlassOf(this));
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 20, 20);
}

GlassNavScaffold::GlassNavScaffold(QWidget* sections, kiv::messenger::NavStyleController* styles,
                                   QWidget* parent)
    : QWidget(parent), sections_(sections), styles_(styles) {
  setObjectName(QStringLiteral("glassNavScaffold"));
  host_ = new GlassNavScopeHost(this);
  sections_->setParent(this);
  bottom_ = new GlassNavTabs(Qt::Horizontal, this);
  rail_ = new GlassNavTabs(Qt::Vertical, this);
  // A bar whose tabs change size (a new text size, a language) is placed again.
  bottom_->installEventFilter(this);
  rail_->installEventFilter(this);
  if (styles_) connect(styles_, &kiv::messenger::NavStyleController::changed, this, &GlassNavScaffold::relayout);
  relayout();
}

void GlassNavScaffold::setState(bool crmShown, int currentIndex,
                                std::shared_ptr<const std::function<void(int)>> select) {
  crmShown_ = crmShown;
  current_ = currentIndex;
  select_ = std::move(select);
  relayout();
}

void GlassNavScaffold::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

bool GlassNavScaffold::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == rail_ || watched == bottom_) && event->type() == QEvent::LayoutRequest) relayout();
  return QWidget::eventFilter(watched, event);
}

void GlassNavScaffold::relayout() {
  mode_ = chooseNavMode(styles_ ? styles_->style() : NavStyle::automatic, width());
  const QRect all = rect();
  // The bar's tabs first: its height is what the lists under it scroll clear of.
  int barHeight = 0;
  if (mode_ == GlassNavMode::bottomNav) {
    bottom_->setState(crmShown_, current_, select_);
    barHeight = std::max(bottom_->sizeHint().height(), 64);
  }
  host_->setScope({mode_, crmShown_, current_, select_, barHeight > 0 ? barHeight + 2 * 12 : 0});
  bottom_->setVisible(mode_ == GlassNavMode::bottomNav);
  rail_->setVisible(mode_ == GlassNavMode::sideRail);
  if (mode_ == GlassNavMode::sideRail) {
    rail_->setState(crmShown_, current_, select_);
    // The tabs are all shown and fitted by now: the rail's hint holds every one of them.
    const QSize hint = rail_->sizeHint();
    const int railWidth = hint.width();
    rail_->setGeometry(8, std::max(0, (all.height() - hint.height()) / 2), railWidth, hint.height());
    sections_->setGeometry(railWidth + 16, 0, std::max(0, all.width() - railWidth - 16), all.height());
    rail_->raise();
  } else if (mode_ == GlassNavMode::bottomNav) {
    // The content runs underneath the floating bar; the lists there scroll clear of it.
    sections_->setGeometry(all);
    bottom_->setGeometry(12, all.height() - barHeight - 12, std::max(0, all.width() - 24), barHeight);
    bottom_->raise();
  } else {
    sections_->setGeometry(all);
  }
  // Sections embed these pieces anywhere inside them; each follows the new scope.
  for (auto* kebab : sections_->findChildren<GlassNavKebab*>()) kebab->refresh();
  for (auto* bar : sections_->findChildren<DockedNavBar*>()) bar->refresh();
}

GlassNavKebab::GlassNavKebab(QWidget* parent) : QToolButton(parent) {
  setObjectName(QStringLiteral("glassNavKebab"));
  setToolButtonStyle(Qt::ToolButtonIconOnly);
  connect(this, &QToolButton::clicked, this, &GlassNavKebab::openMenu);
  hide();
  // The pill's fill and picture are baked from the theme: a new theme (or language, for the
  // tooltip) bakes them again, as the kit's controls take theirs.
  kiv::messenger::followTheme(this, [this] {
    if (kiv::messenger::glassNavKebabEnabled(this)) applyLook();
  });
}

int GlassNavKebab::shownIndex() const {
  const auto scope = GlassNavScope::maybeOf(this);
  const int index = scope ? scope->currentIndex : 0;
  return (index < 0 || index > 3) ? 0 : index;
}

std::vector<GlassNavKebab::Row> GlassNavKebab::rows() const {
  const auto scope = GlassNavScope::maybeOf(this);
  auto strings = stringsNear(this);
  std::vector<Row> out;
  for (int index : glassNavIndices(scope && scope->crmShown))
    out.push_back({index, glassNavTabLabel(index, *strings), index == shownIndex()});
  return out;
}

void GlassNavKebab::choose(int index) {
  if (auto scope = GlassNavScope::maybeOf(this)) scope->selectSection(index);
}


bool GlassNavKebab::event(QEvent* e) {
  // Placed into a section that already hangs under the scaffold: follow its scope at once.
  if (e->type() == QEvent::ParentChange) refresh();
  return QToolButton::event(e);
}

void GlassNavKebab::refresh() {
  const bool on = kiv::messenger::glassNavKebabEnabled(this);
  setVisible(on);
  if (on) applyLook();
}

void GlassNavKebab::applyLook() {
  auto strings = stringsNear(this);
  const int index = shownIndex();
  // The section's icon and a small chevron, in one picture on the primary pill.
  const QColor onPrimary = QColor::fromRgba(kiv::messenger::schemeOf(this).onPrimary.value_or(0xFF1A0F1A));
  QPixmap picture(2 * 34, 2 * 20);
  picture.fill(Qt::transparent);
  {
    QPainter p(&picture);
    kiv::messenger::paintIcon(p, tabIcon(index), QRectF(0, 0, 40, 40), onPrimary);
    kiv::messenger::paintIcon(p, Icon::arrowDown, QRectF(44, 8, 24, 24), onPrimary);
  }
  picture.setDevicePixelRatio(2);
  setText(QString());
  setIcon(QIcon(picture));
  setIconSize(QSize(34, 20));
  setToolTip(strings->navSectionsTooltip(glassNavTabLabel(index, *strings)));
  const QColor primary = primaryOf(this);
  const QString sheet = QStringLiteral("QToolButton { background: %1; border: none;"
                                       " border-radius: 14px; padding: 4px 10px; }")
                            .arg(primary.name());
  if (styleSheet() != sheet) setStyleSheet(sheet);
  // The size hint was taken before the picture and the padding: the pill holds both.
  setMinimumSize(34 + 2 * 10, 20 + 2 * 4);
  updateGeometry();
}

void GlassNavKebab::openMenu() {
  // On the heap: the page may go while the menu is open (an ended session).
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("glassNavKebabMenu"));
  for (const Row& row : rows()) {
    const QColor colour = row.current ? primaryOf(this) : inkColourOf(this);
    QAction* a = menu->addAction(
        QIcon(kiv::messenger::iconPixmap(tabIcon(row.index), kiv::messenger::kivTextIconSize(20), colour)), row.label);
    a->setData(row.index);
    a->setCheckable(true);
    a->setChecked(row.current);
    if (row.current) {
      QFont f = a->font();
      f.setWeight(QFont::DemiBold);
      a->setFont(f);
    }
  }
  QPointer<GlassNavKebab> self(this);
  const auto chosen = kiv::messenger::execKivMenu(menu, mapToGlobal(QPoint(0, height())));
  if (self && chosen) self->choose(chosen->toInt());
}

DockedNavBar::DockedNavBar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("dockedNavBar"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 6, 8, 8);
  tabs_ = new GlassNavTabs(Qt::Horizontal, this);
  layout->addWidget(tabs_);
  hide();
}


bool DockedNavBar::event(QEvent* e) {
  if (e->type() == QEvent::ParentChange) refresh();
  return QWidget::event(e);
}

void DockedNavBar::refresh() {
  const auto scope = GlassNavScope::maybeOf(this);
  const bool on = scope && scope->mode == GlassNavMode::kebab;
  setVisible(on);
  if (on && tabs_) tabs_->setState(scope->crmShown, scope->currentIndex, scope->select);
}

}  // namespace quorvale
