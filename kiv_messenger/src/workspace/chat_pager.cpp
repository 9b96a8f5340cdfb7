/*
 * Shows one chat at a time from the controller's open rooms in a stacked widget, and offers a
 * sheet of rooms to switch to. The controller holds the state: its changed() signal runs
 * rebuild(), which creates, updates and drops pages to match the open rooms. Pointer events inside
 * the pager are watched through an application-wide filter; a drag that starts in the top strip
 * feeds the velocity tracker, and its release may ask the controller to cycle. The sheet loads a
 * cached and a server list side by side, lets the server's one win, and turns row presses into
 * opening or pinning a room.
 */
#include "workspace/chat_pager.h"

#include <algorithm>

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "async/detach.h"
#include "i18n/kiv_l10n.h"
#include "messages/message_preview.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "workspace/switcher_lists.h"

namespace kiv::messenger {

namespace {

constexpr qint64 kVelocityWindowMs = 100;
// Compared when the button is released; no timer fires while the row is still held.
constexpr qint64 kLongPressMs = 500;

}  // namespace

// Both limits are exclusive: at exactly 250 or -250 the result is 0, while -300 gives -1.
int swipeDirection(double velocity) {
  if (velocity < -kSwipeCycleVelocity) return -1;
  if (velocity > kSwipeCycleVelocity) return 1;
  return 0;
}

// Drops samples older than the window but keeps at least two, so a velocity can still be computed
// after a pause. With samples at 0, 50 and 120 ms, adding the last one removes the first, as 120 -
// 0 is over 100. Times are expected in rising order.
void SwipeVelocityTracker::add(double x, qint64 millis) {
  samples_.emplace_back(x, millis);
  while (samples_.size() > 2 && millis - samples_.front().second > kVelocityWindowMs)
    samples_.erase(samples_.begin());
}

// Average speed between the oldest and newest kept sample, in pixels per second. From x 100 at
// 1000 ms to x 40 at 1080 ms it is -60 * 1000 / 80 = -750. Equal or reversed times give 0, which
// also avoids a division by zero.
double SwipeVelocityTracker::velocity() const {
  if (samples_.size() < 2) return 0;
  const auto& [x0, t0] = samples_.front();
  const auto& [x1, t1] = samples_.back();
  if (t1 <= t0) return 0;
  return (x1 - x0) * 1000.0 / static_cast<double>(t1 - t0);
}

ChatPager::ChatPager(ChatWorkspaceController* controller, ChatPageFactory pages,
                     WorkspaceServices services, QWidget* parent)
    : QWidget(parent), controller_(controller), pages_(std::move(pages)),
      services_(std::move(services)) {
  setObjectName(QStringLiteral("chatPager"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  stack_ = new QStackedWidget(this);
  column->addWidget(stack_);
  // Pointer events go to the widgets inside the chat pages, so the pager sees them only through a
  // filter on the application.
  qApp->installEventFilter(this);
  if (controller_) connect(controller_, &ChatWorkspaceController::changed, this, &ChatPager::rebuild);
  rebuild();
}

// The filter comes off before the base destructors delete the child pages, which may cause events
// of their own.
ChatPager::~ChatPager() { qApp->removeEventFilter(this); }

// Null for a room without a page, and also for a page that was destroyed elsewhere, since the map
// holds QPointers.
QWidget* ChatPager::pageOf(RoomId id) const {
  const auto it = pagesById_.find(id);
  return it == pagesById_.end() ? nullptr : it->second.data();
}

// The open rooms are asked first because the stack can still hold a closed room's page until its
// deferred deletion runs.
QWidget* ChatPager::shownPage() const {
  if (!controller_ || controller_->openRoomIds().empty()) return nullptr;
  return stack_->currentWidget();
}

bool ChatPager::swipeStripActive() const {
  return controller_ && controller_->openRoomIds().size() >= 2;
}

// Reads the controller without a check, so the caller must have made sure it exists, as rebuild()
// does. The callbacks hold QPointers because a page may call them after the pager or the
// controller is gone; onBack then answers false.
ChatPageOptions ChatPager::optionsFor(RoomId id) const {
  ChatPageOptions o;
  o.roomId = id;
  o.targetEventId = controller_->targetEventFor(id);
  o.active = controller_->primaryRoomId() == id;
  o.openChats = static_cast<int>(controller_->openRoomIds().size());
  QPointer<ChatPager> self(const_cast<ChatPager*>(this));
  o.onSwitcher = [self] {
    if (self) self->openSwitcher();
  };
  QPointer<ChatWorkspaceController> controller(controller_);
  o.onBack = [controller] { return controller && controller->maybeGoBack(); };
  // Relies on o.active set above: a page that is not the primary room never promises a way back to
  // a previous chat.
  o.backReturnsToPreviousChat = o.active && controller_->canGoBack();
  return o;
}

// Brings the pages in line with the controller: stale pages go first, then open rooms get a page
// or fresh options, and last the page to show is chosen. Pages of open rooms that are not shown
// stay alive in the stack, so switching does not build them again.
void ChatPager::rebuild() {
  if (!controller_) return;
  const auto open = controller_->openRoomIds();
  for (auto it = pagesById_.begin(); it != pagesById_.end();) {
    // An open room whose page was destroyed elsewhere fails the second test; its entry is erased
    // here and the loop below builds a new page.
    if (std::count(open.begin(), open.end(), it->first) && it->second) {
      ++it;
      continue;
    }
    // Deferred, since the change may have been started from a handler of this very page, such as
    // its back button.
    if (it->second) it->second->deleteLater();
    it = pagesById_.erase(it);
  }
  for (RoomId id : open) {
    // For a new room the lookup inserts a null QPointer, and that null is what leads to creating
    // the page below.
    auto& page = pagesById_[id];
    const ChatPageOptions options = optionsFor(id);
    if (!page) {
      page = pages_.create(options);
      page->setObjectName(QStringLiteral("pager-page-%1").arg(id));
      // The stack becomes the page's parent and so owns it; the map merely observes.
      stack_->addWidget(page);
    } else if (pages_.update) {
      pages_.update(page, options);
    }
  }
  stack_->setVisible(!open.empty());
  if (!open.empty()) {
    // The index is used on the list unchecked, hence the test for an empty list before it.
    const RoomId shown = open[visiblePaneIndex(open, controller_->primaryRoomId())];
    stack_->setCurrentWidget(pagesById_[shown]);
  }
}

// The strip is tested again because rooms can close between the press and the release. A swipe to
// the left moves forward, one to the right moves backward, and a slow one changes nothing.
void ChatPager::endSwipe(double velocity) {
  if (!controller_ || !swipeStripActive()) return;
  const int direction = swipeDirection(velocity);
  if (direction < 0) controller_->cycle(true);
  if (direction > 0) controller_->cycle(false);
}

bool ChatPager::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove &&
      type != QEvent::MouseButtonRelease && type != QEvent::TouchBegin &&
      type != QEvent::TouchUpdate && type != QEvent::TouchEnd)
    return false;
  auto* w = qobject_cast<QWidget*>(watched);
  // isAncestorOf() holds only within one window, so presses in dialogs opened over the pager are
  // ignored.
  if (!w || !(w == this || isAncestorOf(w)) || !isVisible()) return false;
  auto* pointer = static_cast<QPointerEvent*>(event);
  if (pointer->points().isEmpty()) return false;
  // Global coordinates stay comparable when the events of one drag arrive through different child
  // widgets.
  const QPointF global = pointer->points().first().globalPosition();
  const qint64 t = static_cast<qint64>(pointer->timestamp());
  // Only watching: the header under the strip still gets every press and click.
  if (type == QEvent::MouseButtonPress || type == QEvent::TouchBegin) {
    // Only the starting point must lie in the strip: a press at y 55 is tracked, one at 56 is not.
    // Later moves count wherever they go.
    tracking_ = swipeStripActive() && mapFromGlobal(global).y() < kSwipeStripHeight;
    tracker_.reset();
    if (tracking_) tracker_.add(global.x(), t);
  } else if (tracking_ && (type == QEvent::MouseMove || type == QEvent::TouchUpdate)) {
    tracker_.add(global.x(), t);
  } else if (tracking_) {
    // The release point counts too, so a drag that rests before letting go does not cycle: with
    // the last move at x 100, 1000 ms and the release at x 100, 1300 ms, trimming leaves just
    // these two and the velocity is 0.
    tracker_.add(global.x(), t);
    // Cleared before acting, because an unhandled release travels on to parent widgets and passes
    // this filter again; the later passes must not cycle a second time.
    tracking_ = false;
    endSwipe(tracker_.velocity());
  }
  return false;
}

// The closing callback has to be passed to the sheet's constructor before the sheet exists, so it
// reaches the sheet through a shared holder filled in afterwards. It looks up the sheet's parent
// when called, and does nothing if the sheet is gone or its parent is not a dialog.
void ChatPager::openSwitcher() {
  if (!controller_) return;
  auto holder = std::make_shared<QPointer<SwitcherSheet>>();
  // Built inside the pager so its texts come in the window's language; the sheet takes it after.
  auto* sheet = new SwitcherSheet(
      controller_, services_,
      [holder] {
        if (*holder) {
          if (auto* dialog = qobject_cast<QDialog*>((*holder)->parentWidget())) dialog->accept();
        }
      },
      this);
  *holder = sheet;
  showKivModalSheet(this, sheet);
}

// Builds the header and an empty scrolling list, then starts both loads. Rows appear once
// showRooms() receives a list.
SwitcherSheet::SwitcherSheet(ChatWorkspaceController* controller, WorkspaceServices services,
                             std::function<void()> done, QWidget* parent)
    : QWidget(parent), controller_(controller), services_(std::move(services)),
      done_(std::move(done)) {
  setObjectName(QStringLiteral("switcherSheet"));
  auto strings = KivL10n::ofOrEnglish(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 4, 16, 12);
  auto* header = new QHBoxLayout();
  auto* title = new QLabel(strings->switcherTitle(), this);
  title->setObjectName(QStringLiteral("switcherTitle"));
  QFont f = title->font();
  f.setWeight(QFont::DemiBold);
  f.setPointSizeF(f.pointSizeF() * 1.2);
  title->setFont(f);
  header->addWidget(title, 1);
  auto* close = new QToolButton(this);
  close->setObjectName(QStringLiteral("switcherClose"));
  close->setAutoRaise(true);
  close->setText(QStringLiteral("×"));
  close->setToolTip(strings->switcherClose());
  connect(close, &QToolButton::clicked, this, [this] {
    if (done_) done_();
  });
  header->addWidget(close);
  column->addLayout(header);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  auto* body = new QWidget();
  list_ = new QVBoxLayout(body);
  list_->setContentsMargins(0, 0, 0, 0);
  list_->setSpacing(2);
  // This stretch must stay the last item: it pushes the rows to the top, and redraw() clears
  // everything except it.
  list_->addStretch(1);
  placeScrollPage(scroll, body);
  column->addWidget(scroll, 1);
  // Both loads run at once and may finish in either order; showRooms() decides which result stays.
  async::detach(loadCached(QPointer<SwitcherSheet>(this)));
  async::detach(loadList(QPointer<SwitcherSheet>(this)));
}

// Static and given a QPointer because the sheet can be closed during the wait. Members may be used
// freely up to the co_await, after which the pointer must be tested. A failed load leaves the list
// as it was.
QCoro::Task<> SwitcherSheet::loadCached(QPointer<SwitcherSheet> self) {
  if (!self->services_.cachedRooms) co_return;
  std::vector<proto::RoomSummary> rooms;
  try {
    auto loading = self->services_.cachedRooms();
    auto got = co_await loading;
    rooms = std::move(got);
  } catch (...) {
    co_return;
  }
  if (self) self->showRooms(std::move(rooms), false);
}

// Works as loadCached(), but marks its result as the server's. On failure the cached rooms, if
// they came, remain on show.
QCoro::Task<> SwitcherSheet::loadList(QPointer<SwitcherSheet> self) {
  if (!self->services_.listRooms) co_return;
  std::vector<proto::RoomSummary> rooms;
  try {
    auto loading = self->services_.listRooms();
    auto got = co_await loading;
    rooms = std::move(got);
  } catch (...) {
    co_return;
  }
  if (self) self->showRooms(std::move(rooms), true);
}

// A cached list that arrives after the server's is dropped, while a server list replaces whatever
// is shown.
void SwitcherSheet::showRooms(std::vector<proto::RoomSummary> rooms, bool fromServer) {
  // The cached rooms only stand in until the server's list is here.
  if (!fromServer && serverListArrived_) return;
  if (fromServer) serverListArrived_ = true;
  rooms_ = std::move(rooms);
  redraw();
}

void SwitcherSheet::tapRoom(RoomId id) {
  if (controller_) controller_->open(id);
  if (done_) done_();
}

// The sheet stays open and does not listen to the controller's changes, so it redraws itself to
// show the new pin state.
void SwitcherSheet::longPressRoom(RoomId id) {
  if (!controller_) return;
  controller_->togglePin(id);
  redraw();
}

// Builds the rows anew from rooms_ and the controller's current state. Without a list or a
// controller the sheet is left empty.
void SwitcherSheet::redraw() {
  while (list_->count() > 1) {
    QLayoutItem* item = list_->takeAt(0);
    // Deferred, since a long press redraws from within the release event of one of these rows. The
    // layout item itself is no longer owned by the layout after takeAt() and is deleted at once.
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  if (!rooms_ || !controller_) return;
  auto strings = KivL10n::ofOrEnglish(this);
  const auto open = controller_->openRoomIds();
  QPointer<ChatWorkspaceController> controller(controller_);
  const auto sections = switcherSections(
      *rooms_, [controller](RoomId id) { return controller && controller->isPinned(id); },
      controller_->mruRoomIds(), open);
  // The next insert position; counting up from 0 keeps headers and rows in order and ahead of the
  // trailing stretch.
  int at = 0;
  const QColor primary = QColor::fromRgba(schemeOf(this).primary.value_or(0xFFE89A55));
  auto addHeader = [&](const QString& text) {
    auto* label = new QLabel(text, this);
    label->setObjectName(QStringLiteral("switcherSection"));
    QFont f = label->font();
    f.setWeight(QFont::DemiBold);
    label->setFont(f);
    list_->insertWidget(at++, label);
  };
  auto addRow = [&](const proto::RoomSummary& r, bool openNow) {
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("switcherRow-%1").arg(r.id));
    row->setProperty("roomId", QVariant::fromValue<qint64>(r.id));
    row->setAttribute(Qt::WA_StyledBackground);
    const bool isPrimary = controller_->primaryRoomId() == r.id;
    if (isPrimary) {
      QColor tint = primary;
      tint.setAlphaF(0.12);
      // The selector names this one row, so the tint does not spread to the widgets inside it.
      row->setStyleSheet(QStringLiteral("QWidget#%1 { background: %2; border-radius: 10px; }")
                             .arg(row->objectName(), tint.name(QColor::HexArgb)));
    }
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(8, 6, 8, 6);
    const QString name = r.name ? QString::fromStdString(*r.name) : QString();
    h->addWidget(new KivAvatarImage(r.avatarUrl ? QString::fromStdString(*r.avatarUrl) : QString(),
                                    name.isEmpty() ? QStringLiteral("?") : name, 42, row));
    auto* texts = new QVBoxLayout();
    auto* title = new QLabel(row);
    // Plain text, or a name containing markup would be rendered as rich text. The same holds for
    // the preview below.
    title->setTextFormat(Qt::PlainText);
    title->setText(name.isEmpty() ? strings->workspaceTabFallback() : name);
    texts->addWidget(title);
    if (r.lastMessagePreview && !r.lastMessagePreview->empty()) {
      auto* preview = new QLabel(row);
      preview->setTextFormat(Qt::PlainText);
      preview->setText(bodyPreviewText(QString::fromStdString(*r.lastMessagePreview)));
      texts->addWidget(preview);
    }
    h->addLayout(texts, 1);
    if (openNow && controller_->isPinned(r.id)) h->addWidget(new QLabel(QStringLiteral("📌"), row));
    // The unread count takes the place of the open mark: an open room with 3 unread messages shows
    // the pill, with none it shows the mark, and the primary room, already tinted, shows no mark.
    if (r.unreadCount > 0) {
      h->addWidget(new UnreadPill(r.unreadCount, row));
    } else if (openNow && !isPrimary) {
      auto* mark = new QLabel(QStringLiteral("▤"), row);
      mark->setObjectName(QStringLiteral("switcherOpenMark"));
      h->addWidget(mark);
    }
    // Presses on the avatar or labels must land on the row itself, which carries the roomId
    // property and the filter. This has to run after the row's children have been added.
    for (QWidget* child : row->findChildren<QWidget*>())
      child->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->installEventFilter(this);
    list_->insertWidget(at++, row);
  };
  if (!sections.openNow.empty()) {
    addHeader(strings->switcherOpenNow());
    for (const auto& r : sections.openNow) addRow(r, true);
  }
  if (!sections.recent.empty()) {
    addHeader(strings->switcherRecent());
    for (const auto& r : sections.recent) addRow(r, false);
  }
}

// A press starts the clock and the matching release decides: 499 ms is a tap, 500 ms a long press.
// A release without a started clock is passed on.
bool SwitcherSheet::eventFilter(QObject* watched, QEvent* event) {
  auto* row = qobject_cast<QWidget*>(watched);
  if (!row || !row->property("roomId").isValid()) return false;
  if (event->type() == QEvent::MouseButtonPress) {
    pressTimer_.start();
    return true;
  }
  if (event->type() == QEvent::MouseButtonRelease && pressTimer_.isValid()) {
    const RoomId id = row->property("roomId").value<qint64>();
    const bool longPress = pressTimer_.elapsed() >= kLongPressMs;
    // Reset before acting, so one press leads to one action.
    pressTimer_.invalidate();
    if (longPress) {
      longPressRoom(id);
    } else {
      tapRoom(id);
    }
    return true;
  }
  return false;
}

}  // namespace kiv::messenger
