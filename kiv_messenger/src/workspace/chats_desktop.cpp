/*
 * Shows the chats section in one of two layouts: a list that opens rooms in a pushed pager page,
 * or, from kWideMinWidth up, a sidebar list beside the tabbed workspace. Both share one list
 * widget and one ChatWorkspaceController, so the open rooms survive a switch. Resizes of the
 * section or of the pager lead to chooseLayout(), which moves the list, turns the workspace on or
 * off and rewires the list through applyListInputs(). The file also supplies a plain room list,
 * placeholder pages and services backed by the messenger runtime.
 */
#include "workspace/chats_desktop.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "async/errors.h"
#include "chatlist/chats_list_controller.h"
#include "i18n/kiv_l10n.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "ui/shared_components.h"
#include "widgets/navigator.h"
#include "workspace/chat_pager.h"
#include "workspace/chat_workspace.h"
#include "workspace/layout_preferences.h"
#include "workspace/nav_scope.h"
#include "workspace/sidebar_layout.h"

namespace kiv::messenger {

namespace {

// A titled page per room until the conversation screen is wired in; it shows its options so
// that the way panes and the pager drive it can be seen and checked.
class PlaceholderChatPage : public QWidget {
 public:
  explicit PlaceholderChatPage(const ChatPageOptions& options) {
    setObjectName(QStringLiteral("placeholderChatPage"));
    auto* column = new QVBoxLayout(this);
    back_ = new QPushButton(QStringLiteral("←"), this);
    back_->setObjectName(QStringLiteral("chatBack"));
    back_->setFixedWidth(40);
    connect(back_, &QPushButton::clicked, this, [this] { goBack(); });
    switcher_ = new QPushButton(this);
    switcher_->setObjectName(QStringLiteral("chatSwitcherButton"));
    connect(switcher_, &QPushButton::clicked, this, [this] {
      if (options_.onSwitcher) options_.onSwitcher();
    });
    auto* header = new QHBoxLayout();
    header->addWidget(back_);
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("chatTitle"));
    title_->setTextFormat(Qt::PlainText);
    QFont f = title_->font();
    f.setWeight(QFont::DemiBold);
    f.setPointSizeF(f.pointSizeF() * 1.2);
    title_->setFont(f);
    header->addWidget(title_, 1);
    header->addWidget(switcher_);
    column->addLayout(header);
    column->addStretch(1);
    apply(options);
  }
  // Runs at construction and again on a live page whenever its options change. The button handlers
  // read options_ when clicked, so they follow the newest callbacks without being reconnected.
  void apply(const ChatPageOptions& options) {
    options_ = options;
    auto strings = KivL10n::maybeOf(this);
    // English stands in when no strings are found from this widget, so the title has text either
    // way.
    if (!strings) strings = lookupKivL10n(QLocale(QLocale::English));
    title_->setText(strings->workspaceTabFallback() + QStringLiteral(" #") +
                    QString::number(options.roomId));
    back_->setVisible(static_cast<bool>(options.onBack));
    switcher_->setVisible(static_cast<bool>(options.onSwitcher));
    // With 3 open chats the button reads "3"; with one or none it shows the menu glyph.
    switcher_->setText(options.openChats > 1 ? QString::number(options.openChats)
                                              : QStringLiteral("≡"));
    setProperty("active", options.active);
    setProperty("targetEventId", options.targetEventId.value_or(QString()));
    setProperty("backReturnsToPreviousChat", options.backReturnsToPreviousChat);
  }
  // Back as the conversation screen does it: the previous chat first, else close the page.
  void goBack() {
    // Having onBack is not enough: without backReturnsToPreviousChat the button is visible but
    // pops the page from the navigator.
    if (options_.backReturnsToPreviousChat && options_.onBack) {
      options_.onBack();
      return;
    }
    if (auto* nav = Navigator::nearest(this)) nav->pop();
  }

 private:
  ChatPageOptions options_;
  QLabel* title_;
  QPushButton* back_;
  QPushButton* switcher_;
};

// The session's rooms as a plain list, behind the same inputs the chat list screen takes.
class MinimalChatList final : public ChatListSlot {
 public:
  explicit MinimalChatList(std::unique_ptr<ChatsListController> controller)
      : controller_(std::move(controller)) {
    list_ = new QListWidget();
    list_->setObjectName(QStringLiteral("minimalChatList"));
    list_->setFrameShape(QFrame::NoFrame);
    // Each row carries its room id in UserRole. onOpen_ is looked up at the moment of the click,
    // so a layout switch can replace the handler without touching these connections.
    const auto open = [this](const QModelIndex& index) {
      if (onOpen_) onOpen_(index.data(Qt::UserRole).value<qint64>());
    };
    QObject::connect(list_, &QListView::clicked, list_, open);
    installRowEnter(list_, open);
    if (controller_) {
      // list_ is the connection's context, so the link ends with the widget. The explicit fill()
      // after init() shows rooms the state may already hold without waiting for a signal.
      QObject::connect(controller_.get(), &ChatsListController::changed, list_, [this] { fill(); });
      controller_->init();
      fill();
    }
  }
  // The slot owns the widget and deletes it itself, whatever layout it last sat in. The controller
  // is disposed first, while the list it fills still exists.
  ~MinimalChatList() override {
    if (controller_) controller_->dispose();
    delete list_;
  }
  QWidget* widget() override { return list_; }
  void setInWorkspace(bool inWorkspace) override { list_->setProperty("inWorkspace", inWorkspace); }
  // The id is remembered even if no row matches yet, so fill() can select it once the room
  // appears. Selecting from code emits no click and therefore opens nothing.
  void setSelectedRoomId(std::optional<RoomId> roomId) override {
    selected_ = roomId;
    for (int i = 0; i < list_->count(); ++i) {
      auto* item = list_->item(i);
      item->setSelected(roomId && item->data(Qt::UserRole).value<qint64>() == *roomId);
    }
  }
  void setOnOpenChat(std::function<void(RoomId)> onOpenChat) override { onOpen_ = std::move(onOpenChat); }

 private:
  // Rebuilds all rows, which drops the selection, so the remembered room is selected again at the
  // end. While the state has no rooms the list stays empty. A room 42 without a name shows as
  // "#42".
  void fill() {
    list_->clear();
    const auto& rooms = controller_->state()->rooms();
    if (!rooms) return;
    for (const auto& r : *rooms) {
      auto* item = new QListWidgetItem(r.name ? QString::fromStdString(*r.name)
                                              : QStringLiteral("#%1").arg(r.id));
      item->setData(Qt::UserRole, QVariant::fromValue<qint64>(r.id));
      list_->addItem(item);
    }
    setSelectedRoomId(selected_);
  }
  QListWidget* list_;
  std::unique_ptr<ChatsListController> controller_;
  std::function<void(RoomId)> onOpen_;
  std::optional<RoomId> selected_;
};

}  // namespace

std::unique_ptr<ChatListSlot> minimalChatList(std::unique_ptr<ChatsListController> controller) {
  return std::make_unique<MinimalChatList>(std::move(controller));
}

// Before the runtime is initialized this returns a list without a controller, which stays empty
// for its whole life.
std::unique_ptr<ChatListSlot> minimalChatListOfRuntime() {
  auto& runtime = KivMessenger::runtime();
  if (!runtime.isInitialized()) return minimalChatList(nullptr);
  return minimalChatList(std::make_unique<ChatsListController>(
      [](std::function<void(const proto::MessengerEvent&)> fn) {
        return KivMessenger::runtime().eventBus().events().listen(std::move(fn));
      },
      runtime.rooms(),
      [](std::function<void(const MessengerSessionState&)> fn) {
        return KivMessenger::runtime().stateStream().listen(std::move(fn));
      }));
}

ChatPageFactory ChatPageFactory::placeholder() {
  // The first function builds a page and the second updates it in place; a widget of another type
  // is left alone.
  return {[](const ChatPageOptions& o) -> QWidget* { return new PlaceholderChatPage(o); },
          [](QWidget* page, const ChatPageOptions& o) {
            if (auto* p = dynamic_cast<PlaceholderChatPage*>(page)) p->apply(o);
          }};
}

// The runtime is looked up inside each callback, so building the services does not touch it;
// calling them does.
WorkspaceServices WorkspaceServices::fromRuntime() {
  WorkspaceServices s;
  s.roomDetails = [](RoomId id) { return KivMessenger::runtime().rooms().get(id); };
  s.events = [](std::function<void(const proto::MessengerEvent&)> fn) {
    return KivMessenger::runtime().eventBus().events().listen(std::move(fn));
  };
  s.cachedRooms = []() { return KivMessenger::runtime().rooms().cachedRoomsOrEmpty(false); };
  s.listRooms = []() -> QCoro::Task<std::vector<proto::RoomSummary>> {
    auto listing = KivMessenger::runtime().rooms().list(false, 50);
    auto rooms = co_await listing;
    // A null result becomes an empty list, so callers need not tell the two apart.
    co_return rooms ? rooms->copied() : std::vector<proto::RoomSummary>{};
  };
  return s;
}

// Begins with the list in the narrow box and the workspace off; the first chooseLayout() then
// settles the real layout from the width.
GlassChatsDesktop::GlassChatsDesktop(ChatsDesktopOptions options, SidebarWidthController* widths,
                                     QWidget* parent)
    : QWidget(parent), options_(std::move(options)) {
  setObjectName(QStringLiteral("glassChatsDesktop"));
  controller_ = new ChatWorkspaceController(this);
  list_ = options_.chatList ? options_.chatList() : minimalChatListOfRuntime();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  modes_ = new QStackedWidget(this);
  column->addWidget(modes_);

  narrow_ = new QWidget();
  narrow_->setObjectName(QStringLiteral("chatsNarrow"));
  auto* narrowLayout = new QVBoxLayout(narrow_);
  narrowLayout->setContentsMargins(0, 0, 0, 0);
  modes_->addWidget(narrow_);

  sidebarBox_ = new QWidget();
  sidebarBox_->setObjectName(QStringLiteral("chatsSidebar"));
  auto* sideLayout = new QVBoxLayout(sidebarBox_);
  sideLayout->setContentsMargins(0, 0, 0, 0);
  sideLayout->setSpacing(0);
  workspace_ = new ChatWorkspace(controller_, options_.chatPages, options_.services);
  // The chat list runs on under a floating bottom bar and scrolls clear of it; the open chats
  // (their composers) stay above it.
  setRunsUnderNavBar(this);
  holdClearOfNavBar(workspace_);
  // Panes come with the wide layout; the narrow one shows chats in the pager alone.
  workspace_->setLive(false);
  // Without a width controller from the caller the shared instance is used.
  sidebar_ = new ResizableSidebarLayout(widths ? widths : &SidebarWidthController::instance(),
                                        sidebarBox_, workspace_);
  modes_->addWidget(sidebar_);

  narrowLayout->addWidget(list_->widget());
  // In the wide layout the highlighted row follows the primary room, not the focused one. The
  // narrow layout keeps no highlight, so changes are ignored there.
  connect(controller_, &ChatWorkspaceController::changed, this, [this] {
    if (wide_) list_->setSelectedRoomId(controller_->primaryRoomId());
  });
  applyListInputs();
}

// Disposing the controller first stops changed() from reaching the list during teardown. The list
// widget is then detached, leaving its slot as the only owner, and a pager still on the navigator
// is removed along with the section.
GlassChatsDesktop::~GlassChatsDesktop() {
  controller_->dispose();
  // The list outlives neither its slot nor this section.
  if (list_) list_->widget()->setParent(nullptr);
  // Not Navigator::nearest: while the window is torn down the navigator may go first.
  if (pagerPage_ && pagerNav_) {
    if (const NavRoute* route = pagerNav_->routeOf(pagerPage_)) pagerNav_->removeRoute(route);
  }
}

// The remembered widget counts only while the nearest navigator still has a route for it; a pager
// that was popped gives null even if its widget still exists.
QWidget* GlassChatsDesktop::pagerPage() const {
  auto* nav = Navigator::nearest(this);
  return (pagerPage_ && nav && nav->routeOf(pagerPage_)) ? pagerPage_.data() : nullptr;
}

ChatPager* GlassChatsDesktop::pager() const {
  QWidget* page = pagerPage();
  return page ? page->findChild<ChatPager*>() : nullptr;
}

void GlassChatsDesktop::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (isVisible()) {
    // Records how much width the surrounding shell takes, for availableWidth() to subtract while
    // the section is covered. A 1300 wide stack with a 1228 wide section gives 72, so a later
    // stack of 1000 counts as 928.
    if (auto* nav = Navigator::nearest(this); nav && nav->stack()) chrome_ = nav->stack()->width() - width();
  }
  chooseLayout();
}

int GlassChatsDesktop::availableWidth() const {
  // Covered by the pager this section is neither laid out nor resized: its width is the
  // navigator's less what the shell around it took when it was last shown.
  if (!isVisible() && pagerPage()) {
    if (auto* nav = Navigator::nearest(this); nav && nav->stack()) return nav->stack()->width() - chrome_;
  }
  return width();
}

void GlassChatsDesktop::chooseLayout() {
  const bool wide = availableWidth() >= kWideMinWidth;
  // The first call must go through even if the result equals the initial wide_. After that only
  // crossing the threshold does any work, so ordinary resizes do not move the list.
  if (chosen_ && wide == wide_) return;
  chosen_ = true;
  wide_ = wide;
  // The same list instance moves; only its inputs change.
  QWidget* list = list_->widget();
  if (wide_) {
    workspace_->setLive(true);
    // Adding the list to this layout reparents it out of the narrow one. Index 0 keeps it above a
    // docked bar from an earlier switch, and the stretch gives it the spare height.
    static_cast<QVBoxLayout*>(sidebarBox_->layout())->insertWidget(0, list, 1);
    updateDockedBar();
    modes_->setCurrentWidget(sidebar_);
    // The pager belongs to the narrow layout: widening closes it.
    if (QWidget* page = pagerPage()) {
      // pagerPage() is non-null only when a nearest navigator exists, so nav needs no check here.
      auto* nav = Navigator::nearest(this);
      if (const NavRoute* route = nav->routeOf(page)) nav->removeRoute(route);
    }
  } else {
    narrow_->layout()->addWidget(list);
    // The narrow page comes to the front before the panes are turned off, so the workspace is
    // already out of sight when they go.
    modes_->setCurrentWidget(narrow_);
    workspace_->setLive(false);
  }
  // Qt hides a widget when its parent changes, so it has to be shown again.
  list->show();
  applyListInputs();
}

// The bar is built on the first switch to the wide layout and kept from then on. If the factory
// returns null, the next switch asks again.
void GlassChatsDesktop::updateDockedBar() {
  if (!options_.dockedNavBar || dockedBar_) return;
  dockedBar_ = options_.dockedNavBar();
  if (dockedBar_) sidebarBox_->layout()->addWidget(dockedBar_);
}

void GlassChatsDesktop::applyListInputs() {
  // The handlers are stored in the list slot, so they hold a guarded pointer and do nothing once
  // the section is gone.
  QPointer<GlassChatsDesktop> self(this);
  list_->setInWorkspace(wide_);
  if (wide_) {
    list_->setSelectedRoomId(controller_->primaryRoomId());
    // Opening from the sidebar goes through open(), which records the previous primary room for
    // going back. The phone list uses openFresh(), which clears that history.
    list_->setOnOpenChat([self](RoomId id) {
      if (self) self->controller_->open(id);
    });
  } else {
    list_->setSelectedRoomId(std::nullopt);
    list_->setOnOpenChat([self](RoomId id) {
      if (self) self->openFromPhoneList(id);
    });
  }
}

void GlassChatsDesktop::pushPager() {
  auto* nav = Navigator::nearest(this);
  if (!nav) return;
  QPointer<ChatWorkspaceController> controller(controller_);
  ChatPageFactory pages = options_.chatPages;
  WorkspaceServices services = options_.services;
  // Filled by the builder below through a reference, so push() has to run the builder before it
  // returns; the code after it uses the page at once.
  QWidget* page = nullptr;
  nav->push(
      [&page, controller, pages, services] {
        page = new QWidget();
        page->setObjectName(QStringLiteral("chatPagerPage"));
        auto* column = new QVBoxLayout(page);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(new ChatPager(controller, pages, services, page));
        return page;
      },
      QStringLiteral("chatPager"));
  pagerPage_ = page;
  pagerNav_ = nav;
  // Covered by the pager this section hears of no resize until it shows again; the pager's
  // own resizes bring the layout choice forward, so a widened window closes the pager.
  page->installEventFilter(this);
}

bool GlassChatsDesktop::eventFilter(QObject* watched, QEvent* event) {
  if (watched == pagerPage_ && event->type() == QEvent::Resize) {
    QPointer<GlassChatsDesktop> self(this);
    // Queued because chooseLayout() may remove the pager's route, and that should not happen while
    // the page is still handling its own resize.
    QMetaObject::invokeMethod(
        this,
        [self] {
          if (self) self->chooseLayout();
        },
        Qt::QueuedConnection);
  }
  return false;
}

void GlassChatsDesktop::openFromPhoneList(RoomId roomId) {
  // The room is made primary before the pager is built, so the new page finds it already set in
  // the controller.
  controller_->openFresh(roomId);
  pushPager();
}

// Returns false, with nothing changed, when the section is itself the window or its window is
// hidden, so the caller can tell that no chat was opened. Otherwise the chats section is selected
// before the room opens.
bool GlassChatsDesktop::openExternal(RoomId roomId, std::optional<QString> eventId) {
  if (window() == this || !window()->isVisible()) return false;
  if (auto scope = GlassNavScope::maybeOf(this)) scope->selectSection(kSectionChats);
  auto* nav = Navigator::nearest(this);
  if (wide_) {
    // Screens pushed over the home screen close.
    if (nav) {
      while (nav->depth() > 1) nav->pop();
    }
    controller_->openFresh(roomId, eventId);
    return true;
  }
  controller_->openFresh(roomId, eventId);
  // A pager already on the navigator is reused by popping whatever lies above it: home, pager,
  // details becomes home, pager. The depth check keeps the root page in place. Without a pager a
  // new one is pushed.
  if (QWidget* page = pagerPage(); page && nav) {
    while (nav->depth() > 1 && nav->topRoute() && nav->topRoute()->page != page) nav->pop();
  } else {
    pushPager();
  }
  return true;
}

}  // namespace kiv::messenger
