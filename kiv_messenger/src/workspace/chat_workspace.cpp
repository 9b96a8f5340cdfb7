/*
 * Shows the open rooms as a row of tabs above a pane area, with the primary room's pane alone or
 * beside the companion's when the area is wide enough. The controller decides which rooms are
 * open, primary, companion and focused; its changed() signal runs rebuild(), which refills the
 * tabs, then creates or drops panes, then places them and passes new options to their pages.
 * Titles and avatars come from detail loads that run a few at a time and trigger a rebuild when
 * they arrive. Key presses and clicks caught by an application-wide filter, and message events
 * from the service, feed back into the same cycle.
 */
#include "workspace/chat_workspace.h"

#include <algorithm>

#include <QApplication>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "async/detach.h"
#include "i18n/kiv_l10n.h"
#include "ui/kiv_questions.h"
#include "ui/shared_components.h"
#include "ui/side_scroll.h"
#include "ui/theme_access.h"
#include "widgets/navigator.h"
#include "widgets/route_observer.h"

namespace kiv::messenger {

namespace {

// What the tab leaves its title beside the avatar, the close button, the margins and gaps: a
// longer title never pushes into the close button.
constexpr int kTabTitleMaxWidth = ChatWorkspace::kMaxTabWidth - (8 + 22 + 6 + 6 + 22 + 4);

// Looked up at each call, so a repaint picks up a changed theme; the literal is used when the
// scheme sets no primary colour.
QColor primaryOf(const QWidget* w) {
  return QColor::fromRgba(schemeOf(w).primary.value_or(0xFFE89A55));
}

QColor textOf(const QWidget* w) {
  return QColor::fromRgba(schemeOf(w).onSurface.value_or(0xFF1B1B1F));
}

// A pane's frame: the 1.5 px half-opaque primary border of the focused pane in split mode.
class PaneFrame : public QWidget {
 public:
  using QWidget::QWidget;
  // Every layout pass calls this, so an unchanged state returns early and costs no repaint.
  void setBordered(bool on) {
    if (on == bordered_) return;
    bordered_ = on;
    update();
  }
  bool bordered() const { return bordered_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!bordered_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = primaryOf(this);
    c.setAlphaF(0.5);
    p.setPen(QPen(c, 1.5));
    // Inset by half the pen's 1.5 px, which keeps the whole stroke inside the widget instead of
    // clipping its outer half.
    p.drawRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75));
  }

 private:
  bool bordered_ = false;
};

// A small mark for a room with unseen messages. It sits on the avatar and lets the mouse through,
// so a press on it still counts for the tab.
class AttentionDot : public QWidget {
 public:
  explicit AttentionDot(QWidget* parent) : QWidget(parent) {
    setFixedSize(8, 8);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setObjectName(QStringLiteral("tabAttentionDot"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(primaryOf(this));
    p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  }
};

// One tab: avatar (with the attention dot), title, close button.
class Tab : public QWidget {
 public:
  // A snapshot of how a tab looks. A tab is not given a new one later: the bar builds new tabs on
  // each rebuild. Here visible means that the room's pane shows, not that the tab does.
  struct Look {
    QString title;
    QString closeTip;
    QString avatarUrl;
    bool visible = false;
    bool focused = false;
    bool attention = false;
  };
  Tab(RoomId id, const Look& look, QWidget* parent) : QWidget(parent), id_(id), look_(look) {
    setObjectName(QStringLiteral("tab-%1").arg(id));
    setMaximumWidth(ChatWorkspace::kMaxTabWidth);
    setFixedHeight(34);
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 4, 0);
    row->setSpacing(6);
    auto* avatar = new KivAvatarImage(look.avatarUrl, look.title, 22, this);
    // The avatar and the title let the mouse through so that presses land on the tab, where the
    // bar's filter handles them. The close button keeps its own clicks.
    avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(avatar);
    if (look.attention) {
      auto* dot = new AttentionDot(avatar);
      // 22 - 8 = 14 puts the 8 px dot flush with the top right corner of the 22 px avatar.
      dot->move(22 - 8, 0);
    }
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("tabTitle"));
    title_->setTextFormat(Qt::PlainText);
    title_->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont f = title_->font();
    f.setWeight(look.focused ? QFont::DemiBold : QFont::Normal);
    title_->setFont(f);
    applyInk();
    // Must follow the font setting above, as a demi-bold title measures wider than a normal one.
    fitTitle();
    title_->setText(look.title);
    row->addWidget(title_, 1);
    close_ = new KivIconButton(Icon::close, 22, KivIconButton::Look::plain, this);
    close_->setObjectName(QStringLiteral("tabClose"));
    close_->setIconSize(13);
    close_->setToolTip(look.closeTip);
    row->addWidget(close_);
    setToolTip(plainToolTip(look.title));
  }
  QAbstractButton* closeButton() const { return close_; }
  RoomId roomId() const { return id_; }
  // The label holds the whole title up to a cap; without a width of its own the layout would
  // give it none and the eliding would leave it empty. Two pixels over the advance: the
  // laid-out text is a fraction wider, and at the bare advance a squeezed tab read "Ch…".
  void fitTitle() {
    // A title 80 px wide asks for 82 px; one wider than the cap asks for the cap and is cut by
    // elideTitle().
    title_->setMinimumWidth(std::min(title_->fontMetrics().horizontalAdvance(look_.title) + 2, kTabTitleMaxWidth));
  }
  // Starts from the full title in look_, not from the label's text, so a tab that grows again gets
  // its lost letters back.
  void elideTitle() {
    title_->setText(title_->fontMetrics().elidedText(look_.title, Qt::ElideRight, std::max(0, title_->width())));
  }
  // The title of a room whose pane is not showing is dimmed to 65 percent.
  void applyInk() {
    QColor text = textOf(this);
    if (!look_.visible) text.setAlphaF(0.65);
    QPalette pal = title_->palette();
    pal.setColor(QPalette::WindowText, text);
    title_->setPalette(pal);
  }
  QString title() const { return look_.title; }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    elideTitle();
  }
  // A new text size measures the title again.
  void changeEvent(QEvent* e) override {
    QWidget::changeEvent(e);
    if (e->type() != QEvent::FontChange) return;
    fitTitle();
    elideTitle();
  }
  // The theme is known only once the tab sits in the themed window, so the text colour is
  // taken again when it shows.
  void showEvent(QShowEvent* e) override {
    QWidget::showEvent(e);
    applyInk();
  }
  // The fill marks the focused room and the outline marks a room whose pane shows. In a split the
  // focused tab has both and the other pane's tab just the outline; a tab that is neither paints
  // no background.
  void paintEvent(QPaintEvent*) override {
    if (!look_.visible && !look_.focused) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor primary = primaryOf(this);
    const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
    if (look_.focused) {
      QColor fill = primary;
      fill.setAlphaF(0.14);
      p.setBrush(fill);
    } else {
      p.setBrush(Qt::NoBrush);
    }
    QColor outline = primary;
    outline.setAlphaF(look_.visible ? 0.45 : 0.0);
    p.setPen(look_.visible ? QPen(outline, 1) : Qt::NoPen);
    p.drawRoundedRect(r, 9, 9);
  }

 private:
  RoomId id_;
  Look look_;
  QLabel* title_;
  KivIconButton* close_;
};

// The empty pane's picture: the chats icon, large and faint, in the theme's ink.
class EmptyPaneIcon final : public QWidget {
 public:
  explicit EmptyPaneIcon(QWidget* parent) : QWidget(parent) { setFixedSize(72, 72); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintIcon(p, Icon::chats, QRectF(rect()), faded(QColor::fromRgba(inkOf(this).inkColor), 0.35));
  }
};

// The label is left without text here: applyTexts() finds it by its object name and fills it in,
// so the two names must match.
QWidget* buildEmptyPane(QWidget* parent) {
  auto* empty = new QWidget(parent);
  empty->setObjectName(QStringLiteral("workspaceEmptyPane"));
  auto* column = new QVBoxLayout(empty);
  column->setAlignment(Qt::AlignCenter);
  column->addWidget(new EmptyPaneIcon(empty), 0, Qt::AlignHCenter);
  auto* text = new QLabel(empty);
  text->setObjectName(QStringLiteral("workspaceEmptyText"));
  text->setTextFormat(Qt::PlainText);
  text->setAlignment(Qt::AlignCenter);
  column->addWidget(text);
  return empty;
}

}  // namespace

// The frame is the root of the pane's widgets and belongs to the pane area, so the struct frees
// nothing itself: whoever drops a pane must also delete its frame. The page is a QPointer because
// it can be destroyed while the pane lives on.
struct ChatWorkspace::Pane {
  PaneFrame* frame = nullptr;
  QStackedWidget* stack = nullptr;
  Navigator* navigator = nullptr;
  QPointer<QWidget> page;
};

// More tabs than fit scroll sideways behind edge arrows ("tabsLeft", "tabsRight"); the focused
// tab is kept in view.
class ChatWorkspace::TabBar : public KivSideScroll {
 public:
  explicit TabBar(ChatWorkspace* owner) : KivSideScroll(QStringLiteral("tabs"), 6, owner), owner_(owner) {
    setObjectName(QStringLiteral("workspaceTabBar"));
    setFixedHeight(kTabBarHeight);
  }
  // Replaces the whole row with new tabs and puts the scroll position back, then brings the
  // focused tab into view.
  void fill(const std::vector<std::pair<RoomId, Tab::Look>>& tabs) {
    auto* row = new QWidget();
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(4);
    for (const auto& [id, look] : tabs) {
      auto* tab = new Tab(id, look, row);
      // The bar, not the tab, acts on presses, because it knows the workspace and its controller.
      tab->installEventFilter(this);
      const RoomId room = id;
      QPointer<ChatWorkspace> owner(owner_);
      connect(tab->closeButton(), &QAbstractButton::clicked, tab, [owner, room] {
        if (owner && owner->controller_) owner->controller_->close(room);
      });
      layout->addWidget(tab);
    }
    layout->addStretch(1);
    // The old row may be mid-event (a tab's click closed it): it goes once control returns.
    const int scrolled = horizontalScrollBar()->value();
    if (QWidget* old = takeWidget()) old->deleteLater();
    setRow(row);
    // Lays the new row out now, so its width is known before the scroll position returns: a scroll
    // bar clamps a value to its current range.
    layout->activate();
    horizontalScrollBar()->setValue(scrolled);
    // The kept position may cut a tab of the new row at the left edge: it settles on a whole one.
    settleLeftEdge();
    for (const auto& [id, look] : tabs) {
      if (look.focused) reveal(tab(id));
    }
  }

  // Finds the tab by object name in the current row; null before the first fill or for a room
  // without a tab.
  Tab* tab(RoomId id) const {
    return widget() ? widget()->findChild<Tab*>(QStringLiteral("tab-%1").arg(id)) : nullptr;
  }

 protected:
  // Acts on the press itself: left opens the room, right shows the tab's menu. Handled presses
  // return true and go no further; other buttons pass through.
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* tab = dynamic_cast<Tab*>(watched);
    if (!tab || event->type() != QEvent::MouseButtonPress) return false;
    auto* press = static_cast<QMouseEvent*>(event);
    auto* controller = owner_->controller_.data();
    if (!controller) return false;
    // Copied out because opening a room or waiting for the menu can rebuild the row and delete
    // this tab.
    const RoomId id = tab->roomId();
    if (press->button() == Qt::LeftButton) {
      controller->open(id);
      return true;
    }
    if (press->button() == Qt::RightButton) {
      auto strings = KivL10n::ofOrEnglish(owner_);
      // On the heap: the workspace may go while the menu is open (an ended session).
      auto* menu = new QMenu(owner_);
      menu->setObjectName(QStringLiteral("tabMenu"));
      // The primary room already fills the main pane, so it is not offered a place beside itself.
      if (controller->primaryRoomId() != id) {
        menu->addAction(strings->workspaceOpenBeside())->setData(QStringLiteral("beside"));
      }
      menu->addAction(strings->workspaceCloseTab())->setData(QStringLiteral("close"));
      QPointer<ChatWorkspace> owner(owner_);
      const auto chosen = execKivMenu(menu, press->globalPosition().toPoint());
      // Other events run while the menu is open, so the workspace and its controller are tested
      // again before the choice is carried out. No choice changes nothing.
      if (!owner || !owner->controller_ || !chosen) return true;
      if (chosen->toString() == QLatin1String("beside")) owner->openBeside(id);
      if (chosen->toString() == QLatin1String("close")) owner->controller_->close(id);
      return true;
    }
    return false;
  }

 private:
  ChatWorkspace* owner_;
};

// Builds the fixed parts first, since the rebuild() at the end already uses the tab bar, the pane
// area, the empty pane, the divider and the collapse button.
ChatWorkspace::ChatWorkspace(ChatWorkspaceController* controller, ChatPageFactory pages,
                             WorkspaceServices services, QWidget* parent)
    : QWidget(parent), controller_(controller), pages_(std::move(pages)),
      services_(std::move(services)) {
  setObjectName(QStringLiteral("chatWorkspace"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  tabBar_ = new TabBar(this);
  column->addWidget(tabBar_);
  area_ = new QWidget(this);
  area_->setObjectName(QStringLiteral("workspacePaneArea"));
  // The area can change size while the workspace keeps its own, for instance when the tab bar
  // appears, so its resizes are watched separately.
  area_->installEventFilter(this);
  column->addWidget(area_, 1);
  empty_ = buildEmptyPane(this);
  column->addWidget(empty_, 1);
  // The divider and the collapse button are in no layout; layoutPanes() positions them by hand
  // over the panes.
  divider_ = new QWidget(area_);
  divider_->setObjectName(QStringLiteral("workspaceSplitDivider"));
  divider_->setAutoFillBackground(true);
  QPalette dp = divider_->palette();
  QColor line = textOf(this);
  line.setAlphaF(0.12);
  dp.setColor(QPalette::Window, line);
  divider_->setPalette(dp);
  // Folds the companion pane away; drawn unlike a close cross, which shuts a tab.
  auto* collapse = new KivIconButton(Icon::collapse, 30, KivIconButton::Look::glass, area_);
  collapse->setObjectName(QStringLiteral("workspaceCollapse"));
  collapse->setIconSize(16);
  collapse->setFixedSize(30, 30);
  connect(collapse, &QAbstractButton::clicked, this, [this] {
    if (controller_) controller_->closeCompanion();
  });
  collapse_ = collapse;

  if (services_.events) {
    try {
      QPointer<ChatWorkspace> self(this);
      // The subscription is kept so the destructor can cancel it, and the callback tests a
      // QPointer in case an event still comes after the workspace is gone.
      events_ = services_.events([self](const proto::MessengerEvent& e) {
        if (self) self->onEvent(e);
      });
    } catch (...) {
      // No event stream: the tabs simply carry no marks.
    }
  }
  // Keys and presses go to widgets deep inside the chat pages, so the workspace sees them through
  // a filter on the application.
  qApp->installEventFilter(this);
  if (controller_) connect(controller_, &ChatWorkspaceController::changed, this, &ChatWorkspace::rebuild);
  rebuild();
}

// Takes things down in order of dependence: event sources first, then the panes, and the route
// observers last, since a navigator must let go of its observer before that is released. The
// frames are deleted here rather than by the base class, which runs after the maps are gone.
ChatWorkspace::~ChatWorkspace() {
  qApp->removeEventFilter(this);
  events_.cancel();
  for (auto& [id, pane] : panes_) {
    if (auto it = observers_.find(id); it != observers_.end() && pane->navigator)
      pane->navigator->removeObserver(it->second);
    delete pane->frame;
  }
  panes_.clear();
  for (auto& [id, observer] : observers_) releaseNestedKivRouteObserver(observer);
  observers_.clear();
}

// The fallback is used while the details are still loading, after a failed load, and for a room
// whose name is missing or empty.
QString ChatWorkspace::tabTitle(RoomId id) const {
  const auto it = details_.find(id);
  if (it != details_.end() && it->second.name && !it->second.name->empty())
    return QString::fromStdString(*it->second.name);
  return KivL10n::ofOrEnglish(this)->workspaceTabFallback();
}

QWidget* ChatWorkspace::tabBar() const { return tabBar_; }

// Null for a room that has no pane, as when it is closed or the view is not live.
QWidget* ChatWorkspace::paneOf(RoomId id) const {
  const auto it = panes_.find(id);
  return it == panes_.end() ? nullptr : it->second->frame;
}

Navigator* ChatWorkspace::paneNavigator(RoomId id) const {
  const auto it = panes_.find(id);
  return it == panes_.end() ? nullptr : it->second->navigator;
}

// A room is active when it is focused and its pane is on screen. A focused companion that waits
// for a wider window is therefore not active.
bool ChatWorkspace::isActivePane(RoomId id) const {
  if (!controller_ || controller_->focusedRoomId() != id) return false;
  return id == controller_->primaryRoomId() || (split_ && id == controller_->companionRoomId());
}

void ChatWorkspace::openBeside(RoomId id) {
  if (!controller_) return;
  controller_->openBeside(id);
  if (!split_ && controller_->companionRoomId() == id) {
    // No room for two panes: the room waits as the companion tab (the split shows once the
    // window is wide enough) and the keyboard stays with the chat that shows.
    if (const auto primary = controller_->primaryRoomId()) controller_->focus(*primary);
    SnackBarHost::of(this).show(KivL10n::ofOrEnglish(this)->workspaceSplitNeedsWiderWindow());
  }
  // What is typed next goes to the focused pane's chat.
  if (const auto focused = controller_->focusedRoomId()) {
    // isActivePane() keeps the keyboard from going to a page whose pane is hidden.
    if (const auto it = panes_.find(*focused); it != panes_.end() && it->second->page && isActivePane(*focused))
      it->second->page->setFocus(Qt::OtherFocusReason);
  }
}

// Depends on split_ and the focused room, so pages need fresh options whenever either changes;
// layoutPanes() hands them out. The inset for the companion is the button's 30 px plus the margin
// on both sides, so the header's contents stay clear of it.
ChatPageOptions ChatWorkspace::optionsFor(RoomId id) const {
  ChatPageOptions o;
  o.roomId = id;
  o.targetEventId = controller_ ? controller_->targetEventFor(id) : std::nullopt;
  o.active = isActivePane(id);
  // The collapse button sits over the companion's top right corner.
  if (split_ && controller_ && id == controller_->companionRoomId() && collapse_)
    o.headerEndInset = collapse_->width() + 2 * kCollapseMargin;
  return o;
}

void ChatWorkspace::applyTexts() {
  // The strings of the window the workspace sits in, known only once it is placed there.
  const auto strings = KivL10n::ofOrEnglish(this);
  collapse_->setToolTip(strings->workspaceCollapse());
  if (auto* hint = empty_->findChild<QLabel*>(QStringLiteral("workspaceEmptyText"))) {
    hint->setText(strings->workspaceEmptyHint());
  }
}

// The constructor's rebuild may run before the workspace has its final window, so showing it takes
// strings and titles again.
void ChatWorkspace::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  rebuild();
}

// The one path from controller state to the screen, safe to repeat. The order matters: bookkeeping
// for closed rooms, requests for missing details, tabs, panes, and then placement, which needs the
// panes to exist. With no open rooms the empty pane shows and the last two steps clear the panes
// away.
void ChatWorkspace::rebuild() {
  applyTexts();
  if (!controller_) return;
  const std::vector<RoomId> open = controller_->openRoomIds();
  if (open.empty()) {
    queued_.clear();
    failed_.clear();
    tabBar_->hide();
    area_->hide();
    empty_->show();
  } else {
    const auto isOpen = [&](RoomId id) { return std::count(open.begin(), open.end(), id) != 0; };
    // A room closed while waiting in the queue is no longer worth a load.
    queued_.erase(std::remove_if(queued_.begin(), queued_.end(), [&](RoomId id) { return !isOpen(id); }),
                  queued_.end());
    // Forgetting the failure of a closed room lets its details be tried again when it is reopened.
    for (auto it = failed_.begin(); it != failed_.end();) it = isOpen(*it) ? std::next(it) : failed_.erase(it);
    for (RoomId id : open) request(id);
    // Focusing a room is what clears its attention mark.
    if (auto f = controller_->focusedRoomId()) attention_.erase(*f);
    empty_->hide();
    tabBar_->show();
    area_->show();
  }
  std::vector<std::pair<RoomId, Tab::Look>> tabs;
  const QString closeTip = KivL10n::ofOrEnglish(this)->workspaceCloseTab();
  for (RoomId id : open) {
    Tab::Look look;
    look.title = tabTitle(id);
    look.closeTip = closeTip;
    if (auto it = details_.find(id); it != details_.end() && it->second.avatarUrl)
      look.avatarUrl = QString::fromStdString(*it->second.avatarUrl);
    // A companion waiting for a wider window is not shown: its tab looks like any other.
    look.visible = id == controller_->primaryRoomId() || (id == controller_->companionRoomId() && showsBeside());
    look.focused = id == controller_->focusedRoomId();
    look.attention = attention_.count(id) != 0;
    tabs.emplace_back(id, look);
  }
  tabBar_->fill(tabs);
  syncPanes();
  layoutPanes();
}

// Returns the room's pane and builds it on first use: a frame, a stack, and a navigator whose
// first route is the chat page. Later calls do not touch the page's options, which reach it
// through layoutPanes().
ChatWorkspace::Pane& ChatWorkspace::paneFor(RoomId id) {
  auto& slot = panes_[id];
  if (slot) return *slot;
  slot = std::make_unique<Pane>();
  slot->frame = new PaneFrame(area_);
  slot->frame->setObjectName(QStringLiteral("pane-%1").arg(id));
  auto* box = new QVBoxLayout(slot->frame);
  box->setContentsMargins(2, 2, 2, 2);
  slot->stack = new QStackedWidget(slot->frame);
  slot->stack->setObjectName(QStringLiteral("pane-nav-%1").arg(id));
  box->addWidget(slot->stack);
  slot->navigator = new Navigator(slot->stack, slot->stack);
  auto& observer = observers_[id];
  // Observers outlive panes, so a room whose pane is built again gets the observer it had before.
  if (!observer) observer = createNestedKivRouteObserver();
  slot->navigator->addObserver(observer);
  const ChatPageOptions options = optionsFor(id);
  // The factory is copied so that the route builder does not need the workspace itself.
  auto create = pages_.create;
  // The map holds a unique_ptr, so the Pane keeps its address when the map changes and the builder
  // can store the page through this pointer.
  Pane* pane = slot.get();
  slot->navigator->push(
      [create, options, pane, id] {
        QWidget* page = create(options);
        page->setObjectName(QStringLiteral("pane-page-%1").arg(id));
        pane->page = page;
        return page;
      },
      QStringLiteral("pane-page-%1").arg(id));
  return *slot;
}

// Turning live off removes the panes while the tabs stay; turning it on builds the panes again,
// with new pages from the factory.
void ChatWorkspace::setLive(bool live) {
  if (live == live_) return;
  live_ = live;
  rebuild();
}

// Expects a controller, which rebuild() has checked. Treating the open list as empty while not
// live sends existing panes through the same removal as closed rooms.
void ChatWorkspace::syncPanes() {
  std::vector<RoomId> open = controller_->openRoomIds();
  if (!live_) open.clear();
  for (auto it = panes_.begin(); it != panes_.end();) {
    if (std::count(open.begin(), open.end(), it->first)) {
      ++it;
      continue;
    }
    // A closed room's pane goes; its route observer stays for the life of the view.
    if (auto obs = observers_.find(it->first); obs != observers_.end() && it->second->navigator)
      it->second->navigator->removeObserver(obs->second);
    // Later: the close may come from a key or click inside this very pane.
    it->second->frame->hide();
    it->second->frame->deleteLater();
    it = panes_.erase(it);
  }
  // Open rooms get a pane even when it does not show, so a chat keeps its page while another tab
  // is in front.
  for (RoomId id : open) paneFor(id);
}

// Sizes every pane, shows the primary and, in a split, the companion on the right, then places the
// divider and the collapse button.
void ChatWorkspace::layoutPanes() {
  if (!controller_) return;
  const int w = area_->width();
  const int h = area_->height();
  const auto primary = controller_->primaryRoomId();
  const auto companion = controller_->companionRoomId();
  // Remembered to notice a change of split. The rebuild() at the end comes back here and finds
  // split_ already up to date, so it does not repeat itself.
  const bool wasSplit = split_;
  split_ = showsBeside();
  // One pixel is set aside for the divider: at w = 2001 each pane gets 1000, the divider sits at
  // 1000 and the companion starts at 1001.
  const int paneWidth = split_ ? (w - 1) / 2 : w;
  for (auto& [id, pane] : panes_) {
    const bool shown = id == primary || (split_ && id == companion);
    const int left = (split_ && id == companion) ? w - paneWidth : 0;
    pane->frame->setGeometry(left, 0, paneWidth, h);
    pane->frame->setVisible(shown);
    // With a single pane there is nothing to tell apart, so the focus border appears only in a
    // split.
    pane->frame->setBordered(split_ && shown && id == controller_->focusedRoomId());
    // Must come after split_ is set above, because optionsFor() reads it for the active flag and
    // the header inset. Hidden pages are updated too.
    if (pages_.update && pane->page) pages_.update(pane->page, optionsFor(id));
  }
  divider_->setGeometry(paneWidth, 0, 1, h);
  divider_->setVisible(split_);
  // Panes created later stack above older siblings, so the divider and the button are raised on
  // each pass.
  divider_->raise();
  collapse_->move(w - collapse_->width() - kCollapseMargin, kCollapseMargin);
  collapse_->setVisible(split_);
  collapse_->raise();
  // The companion's tab shows whether its pane does.
  if (split_ != wasSplit && companion) rebuild();
}

// Whether there is a companion and room for it. A narrow area does not clear the companion in the
// controller, so the split returns once the area is wide enough.
bool ChatWorkspace::showsBeside() const {
  return controller_ && controller_->companionRoomId() && area_->width() >= kSplitMinWidth;
}

void ChatWorkspace::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutPanes();
}

// Queues a room's details at most once: known, loading, failed and already queued rooms are
// skipped, which lets rebuild() call this for every open room each time.
void ChatWorkspace::request(RoomId id) {
  if (details_.count(id) || loading_.count(id) || failed_.count(id)) return;
  if (std::count(queued_.begin(), queued_.end(), id)) return;
  queued_.push_back(id);
  drain();
}

// Starts loads, oldest request first, until the limit is reached or the queue is empty. load()
// calls it again when it ends, so a freed place is filled at once.
void ChatWorkspace::drain() {
  while (static_cast<int>(loading_.size()) < kMaxDetailLoads && !queued_.empty()) {
    const RoomId id = queued_.front();
    queued_.erase(queued_.begin());
    // Entered before the load starts, because a load that fails without waiting removes the id
    // again and re-enters drain() from inside this loop.
    loading_.insert(id);
    async::detach(load(QPointer<ChatWorkspace>(this), id));
  }
}

// Static with a QPointer, as the workspace may be gone when the wait ends; members are used again
// only after the test below. A missing service throws into the same path as a failed request.
QCoro::Task<> ChatWorkspace::load(QPointer<ChatWorkspace> self, RoomId id) {
  std::optional<proto::RoomDetails> details;
  try {
    if (!self->services_.roomDetails) throw std::runtime_error("no rooms");
    auto loading = self->services_.roomDetails(id);
    auto got = co_await loading;
    details = std::move(got);
  } catch (...) {
    // Silent: the tab keeps its fallback title until the room is closed.
  }
  if (!self) co_return;
  self->loading_.erase(id);
  if (details) {
    self->details_[id] = std::move(*details);
  } else {
    // Remembered so that the next rebuild does not request the same room again.
    self->failed_.insert(id);
  }
  self->drain();
  // A failure changes nothing on screen, so only new details are worth a rebuild.
  if (details) self->rebuild();
}

// Marks an open room that is not focused when a message arrives. Events without a room or a
// message are ignored, and a second message for a marked room causes no further rebuild.
void ChatWorkspace::onEvent(const proto::MessengerEvent& event) {
  if (!controller_ || !event.roomId || !event.message) return;
  const RoomId id = *event.roomId;
  if (!controller_->isOpen(id) || controller_->focusedRoomId() == id) return;
  if (attention_.insert(id).second) rebuild();
}

// isAncestorOf() does not cross windows, so widgets in separate dialogs and menus count as
// outside.
bool ChatWorkspace::inside(const QObject* object) const {
  const auto* w = qobject_cast<const QWidget*>(object);
  return w && (w == this || isAncestorOf(w));
}

// Empty for objects that are not widgets and for widgets outside the panes, such as the tab bar.
std::optional<RoomId> ChatWorkspace::paneRoomOf(const QObject* object) const {
  const auto* w = qobject_cast<const QWidget*>(object);
  if (!w) return std::nullopt;
  for (const auto& [id, pane] : panes_) {
    if (pane->frame == w || pane->frame->isAncestorOf(w)) return id;
  }
  return std::nullopt;
}

// Tells whether the keys belong to the workspace, and carries the command out only when act is
// set. Ctrl+Tab goes forward, Ctrl+Shift+Tab back, and Ctrl+W closes the focused room.
bool ChatWorkspace::handleShortcut(int key, Qt::KeyboardModifiers modifiers, bool act) {
  // Other flags, such as the keypad's, are masked out so the exact comparisons below still match.
  const auto mods = modifiers & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier |
                                 Qt::MetaModifier);
  enum { none, next, previous, close } what = none;
  if (key == Qt::Key_Tab && mods == Qt::ControlModifier) what = next;
  // With Shift held, Qt usually reports the Tab key as Backtab, so both are accepted.
  if ((key == Qt::Key_Backtab || key == Qt::Key_Tab) &&
      mods == (Qt::ControlModifier | Qt::ShiftModifier))
    what = previous;
  if (key == Qt::Key_W && mods == Qt::ControlModifier) what = close;
  if (what == none) return false;
  // The keys count as claimed even when nothing is done, so the override and the key press get the
  // same answer.
  if (!act || !controller_) return true;
  if (what == next) controller_->cycle(true);
  if (what == previous) controller_->cycle(false);
  if (what == close) {
    if (auto f = controller_->focusedRoomId()) controller_->close(*f);
  }
  return true;
}

// Serves two registrations: the one on the pane area, for its resizes, and the one on the
// application, for keys and presses.
bool ChatWorkspace::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (watched == area_ && type == QEvent::Resize) {
    layoutPanes();
    return false;
  }
  if (type == QEvent::ShortcutOverride || type == QEvent::KeyPress) {
    if (!inside(watched)) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // Claimed at the override so no application shortcut or editor binding takes the keys;
    // acted on at the key press that follows (held keys repeat).
    if (!handleShortcut(key->key(), key->modifiers(), type == QEvent::KeyPress)) return false;
    event->accept();
    return true;
  }
  if (type == QEvent::MouseButtonPress) {
    // Focus moves on the press, before the chat handles it. Presses outside the panes yield no
    // room and leave the focus alone.
    if (auto id = paneRoomOf(watched); id && controller_) controller_->focus(*id);
    return false;  // the chat still gets the press
  }
  return false;
}

}  // namespace kiv::messenger
