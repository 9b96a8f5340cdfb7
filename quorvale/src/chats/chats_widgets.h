#pragma once
// The chat list screens as thin widgets over their view-models: one list model and delegate
// for the rows of both screens (only visible rows are painted; a typing change repaints the
// rows whose line changed), the filter pills, the folder bar, the chat list screen and the
// folder chats screen.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <unordered_map>
#include <variant>
#include <vector>

#include <QAbstractListModel>
#include <QListView>
#include <QPointer>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "chats/chats_screen_model.h"
#include "chats/folder_chats_model.h"
#include "l10n/chat_time.h"
#include "l10n/quorvale_l10n.h"
#include "ui/shared_components.h"
#include "ui/side_scroll.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QHBoxLayout;

namespace kiv::messenger {
class KivL10n;
class MessengerConnectionBanner;
}

namespace quorvale {

// The app strings around `widget`, English when none are set.
std::shared_ptr<const QuorvaleL10n> chatsStringsOf(const QWidget* widget);

// The waiting dot's colours: on track, waiting, overdue (none when answered).
std::optional<QColor> supportWaitDotColor(SupportWaitLevel level);

// ---- list model

// How a support row names and colours its ticket stage (the bubbles' stage rules); without
// them the bar is drawn in a neutral grey with the raw stage as its tooltip.
struct StageLook {
  std::function<QString(const std::optional<QString>& stage, const kiv::messenger::KivL10n&)> label;
  std::function<QColor(const std::optional<QString>& stage)> color;
};

enum ChatItemRole {
  kRoomIdRole = Qt::UserRole + 1,
  kItemKindRole,       // ChatItemKind
  kSecondLineRole,     // typing label, preview, project label or hit body
  kTypingRole,         // bool: the second line is the typing label
  kUnreadTextRole,     // "", "7", "99+"
  kTimeRole,
  kSelectedRole,
  kMutedRole,
  kPinnedRole,
  kSupportStageBarRole,  // the stage label of a support row's bar, invalid otherwise
  kStageColorRole,
  kWaitDotRole,        // QColor of a support row's dot, invalid otherwise
  kPreviewRole,        // a support row's preview beside its project label
  kHandedOverRole,     // a support row's raised-hand tooltip, invalid otherwise
  kHitIndexRole,
  kAvatarUrlRole,      // a room's picture address, empty without one
  kAvatarInitialsRole, // the letters of a room's fallback avatar
  kAvatarNameRole,     // the name its fallback's colours follow
  kUnreadCountRole,    // the unread count as a number (the pill caps its text)
  kFolderKindRole,     // a folder row's ChatFolderKind as an int
};

enum class ChatItemKind { folder, room, messagesHeading, hit, searchFailed };

struct ChatListEntry {
  ChatItemKind kind = ChatItemKind::room;
  // Shared with the list they were read from, never copied per rebuild.
  std::shared_ptr<const kiv::messenger::ChatFolder> folder;
  std::shared_ptr<const RoomSummary> room;
  bool supportStyle = false;
  bool searching = false;  // heading
  QString hitRoom;         // hit
  QString hitBody;
  int hitIndex = -1;
};

class ChatListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  using TypingLabelFn = std::function<QString(const RoomSummary&)>;

  ChatListModel(std::shared_ptr<const QuorvaleL10n> strings, QObject* parent = nullptr);

  // The rows to show. The same rows with one moved (a message brought a room up) move that
  // row and announce the changed ones; other changes reset the list.
  void setEntries(std::vector<ChatListEntry> entries);
  // An empty list with the room of the rows replaced last: a list of thousands is built again
  // in memory already in use, not in a fresh block faulted in page by page.
  std::vector<ChatListEntry> takeSpareEntries() { return std::move(spare_); }
  void setSelectedRoomId(std::optional<std::int64_t> roomId);
  void setTypingLabels(TypingLabelFn labels) { typingLabels_ = std::move(labels); }
  void setClock(ChatClock clock) { clock_ = std::move(clock); }
  void setStageLook(StageLook look) { stageLook_ = std::move(look); }
  const StageLook& stageLook() const { return stageLook_; }
  // Recomputes the typing lines; only rows whose line changed are announced. Answers how many.
  int refreshTyping();
  const ChatListEntry* entryAt(int row) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  // What a room's row shows that takes work to make (the preview without its markdown, the
  // avatar's letters): made when the row is first painted, kept until the row changes, so a
  // list of thousands prepares only the rows in sight.
  struct RowTexts {
    QString preview;
    QString initials;
  };
  const RowTexts& textsFor(int row, const ChatListEntry& entry) const;

  std::shared_ptr<const QuorvaleL10n> strings_;
  // Moves one row from `from` to `to` (indices before the move), with its kept texts.
  void moveRow(std::size_t from, std::size_t to);

  std::vector<ChatListEntry> entries_;
  std::vector<ChatListEntry> spare_;
  mutable std::unordered_map<int, RowTexts> rowTexts_;
  std::vector<QString> typing_;
  std::optional<std::int64_t> selected_;
  TypingLabelFn typingLabels_;
  ChatClock clock_;
  StageLook stageLook_;
  std::shared_ptr<const kiv::messenger::KivL10n> kivStrings_;
};

// The unread pill of a chat row: fill and figures (on-primary on the primary colour; an ink
// tint when the room is muted).
std::pair<kiv::messenger::Argb, kiv::messenger::Argb> chatRowPillColors(
    const kiv::messenger::ColorScheme& scheme, const kiv::messenger::GlassInk& ink, bool muted);

class ChatRowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  // The stage bar's label and the raised hand's hand-over text, escaped.
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;
  int paintedRows() const { return paintedRows_; }
  void resetPaintedRows() { paintedRows_ = 0; }

 private:
  mutable int paintedRows_ = 0;
  // Made on the first paint, for the view that paints.
  mutable std::optional<kiv::messenger::ViewAvatarPictures> pictures_;
};

// A list of chat rows: click opens, right click and the kebab area open the menu.
class ChatRowsView : public QListView {
  Q_OBJECT
 public:
  explicit ChatRowsView(ChatListModel* model, QWidget* parent = nullptr);
  ChatRowDelegate& delegate() { return *delegate_; }
  ChatListModel& rows() { return *model_; }

 Q_SIGNALS:
  void activatedRow(int row);
  void menuRequested(int row);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void updateGeometries() override;

 private:
  ChatListModel* model_;
  ChatRowDelegate* delegate_;
  // What the home's floating bottom bar covers at the foot of the list.
  int bottomInset_ = 0;
};

// ---- header controls

struct FilterOption {
  QString label;
  std::optional<std::int64_t> count;
};

// One pill per option ("pill:<index>"); a tap reports its index, also for the selected one.
// Pills wider than the list scroll sideways (wheel, drag, or the arrows that show at an edge
// beyond which more pills lie; no scroll bar) and the selected one is kept in view, so a long
// translation is never squeezed into its neighbour and never hidden without a way to it.
class FilterPills : public kiv::messenger::KivSideScroll {
  Q_OBJECT
 public:
  explicit FilterPills(QWidget* parent = nullptr,
                       kiv::async::Scheduler& clock = kiv::async::Scheduler::real());
  void setOptions(const std::vector<FilterOption>& options, int selectedIndex);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 Q_SIGNALS:
  void selected(int index);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void revealSelected();

  QWidget* strip_;
  QHBoxLayout* layout_;
  std::vector<kiv::messenger::KivPill*> pills_;
  int selected_ = -1;
  // A left press on the row: where (global x) and the scroll position then.
  std::optional<int> pressX_;
  int pressScroll_ = 0;
  bool dragging_ = false;
};

// The bar in place of the pills while a folder is open in the list.
class FolderFilterBar : public QWidget {
  Q_OBJECT
 public:
  explicit FolderFilterBar(QWidget* parent = nullptr);
  void setLabel(const QString& label, bool createsSection, const QuorvaleL10n& strings);
  // The folder's name and the "Back to all" hint as painted at the bar's width (the hint empty
  // where it gives way to the name).
  std::pair<QString, QString> shownTexts() const;

 Q_SIGNALS:
  void back();
  void createSection();

 private:
  QAbstractButton* bar_;
  kiv::messenger::KivIconButton* create_;
};

// ---- screens

// The room menu's "Add a person": a question naming the room, then the add-to-chat screen.
struct AddPersonFlow {
  std::function<bool(QWidget* context, const std::optional<std::string>& roomName)> confirm;
  std::function<void(QWidget* context, std::int64_t roomId)> open;
  // The question and the screen of the application.
  static AddPersonFlow standard(std::shared_ptr<const QuorvaleL10n> strings);
  void run(QWidget* context, const RoomSummary& room) const;
};

// The chat list. Inputs as the workspace gives them; it does not depend on its parent, so a
// host may move it between windows.
class ChatsScreen : public QWidget {
  Q_OBJECT
 public:
  ChatsScreen(ChatsScreenServices services, std::shared_ptr<const QuorvaleL10n> strings,
              QWidget* parent = nullptr);
  ~ChatsScreen() override;

  ChatsScreenModel& model() { return *model_; }
  ChatRowsView& list() { return *list_; }
  kiv::messenger::MessengerConnectionBanner* connectionBanner() const { return connectionBanner_; }
  void setOnOpenChat(std::function<void(std::int64_t)> onOpenChat);
  void setSelectedRoomId(std::optional<std::int64_t> roomId);
  void setInWorkspace(bool inWorkspace);
  void setClock(ChatClock clock);
  void setStageLook(StageLook look);
  // Screens not built in this program stay out until a host provides them.
  std::function<void()> onOpenContactRequests;
  std::function<void()> onOpenCallsJournal;
  // The room menu's "Contact profile" of a direct chat, with the peer's messenger user id.
  std::function<void(QWidget* context, std::int64_t peerMessengerUserId)> onOpenContactProfile;
  // The create menu's entries, in menu order: a new direct chat, a new group, scanning a QR
  // code, finding people nearby. An entry without a handler stays greyed until its screen exists.
  // The first two are set: they push the create screens and open the room they return.
  std::array<std::function<void()>, 4> onCreate;
  // The create screens (a returned room id goes to onOpenChat); tests put their own in place.
  std::function<QCoro::Task<std::optional<std::int64_t>>(QWidget* from)> createChat;
  std::function<QCoro::Task<std::optional<std::int64_t>>(QWidget* from)> createGroup;
  // "Share invitation" of the new-chat screen; the application sets it.
  std::function<void(QWidget* screen)> shareInvitation;
  // "Add a person": the question, then the add-to-chat screen for the room.
  AddPersonFlow addPerson;
  // Opens a room's chat over the folder page a narrow window pushed (the chat page lives in a
  // library above this one); none: the list's own way of opening chats.
  std::function<void(QWidget* folderPage, std::int64_t roomId)> openChatOver;

 Q_SIGNALS:
  // Narrow mode: a folder or the saved messages opened; the screen pushes the folder chats
  // screen on the nearest navigator itself.
  void pushFolderScreen(QString folderKey, QString title);

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Leaves the search; the keyboard it held goes back to the list (for `reason`).
  void closeSearch(Qt::FocusReason reason = Qt::OtherFocusReason);
  void rebuildHeader();
  void rebuildList();
  void showRoomMenu(const RoomSummary& room);
  void openFolderSheet();
  void openCreateMenu();
  void openFolderScreen(const QString& folderKey, const QString& title);

  ChatsScreenModel* model_;
  std::shared_ptr<const QuorvaleL10n> strings_;
  std::shared_ptr<const kiv::messenger::KivL10n> kivStrings_;
  ChatListModel* rowsModel_;
  // The rows of the last rebuild, emptied: the next one fills the same memory.
  std::vector<ChatsListItem> items_;
  ChatRowsView* list_;
  QWidget* topRow_;
  QWidget* searchRow_;
  QLineEdit* searchField_;
  kiv::messenger::KivIconButton* requests_;
  kiv::messenger::KivIconButton* calls_;
  FilterPills* pills_;
  kiv::messenger::KivPill* folderChip_;
  bool chipCloses_ = false;  // the press landed on the chip's close mark
  kiv::messenger::KivIconButton* create_;
  FolderFilterBar* folderBar_;
  QStackedWidget* body_;
  kiv::messenger::MessengerConnectionBanner* connectionBanner_ = nullptr;
  QLabel* nothingFound_;
  QPointer<QWidget> folderPage_;
};

// A folder's rooms on their own screen: regular, saved messages, or the support inbox.
class FolderChatsScreen : public QWidget {
  Q_OBJECT
 public:
  FolderChatsScreen(kiv::messenger::ChatsListController& controller, std::string folderKey,
                    QString title, FolderChatsServices services,
                    std::shared_ptr<const QuorvaleL10n> strings, QWidget* parent = nullptr);
  ~FolderChatsScreen() override;

  FolderChatsModel& model() { return *model_; }
  ChatRowsView& list() { return *list_; }
  void setClock(ChatClock clock);
  void setStageLook(StageLook look);
  // "Add a person": the question, then the add-to-chat screen for the room.
  AddPersonFlow addPerson;

 private:
  void rebuild();
  void showRoomMenu(const RoomSummary& room);

  FolderChatsModel* model_;
  std::shared_ptr<const QuorvaleL10n> strings_;
  std::shared_ptr<const kiv::messenger::KivL10n> kivStrings_;
  ChatListModel* rowsModel_;
  ChatRowsView* list_;
  // The list on its panel: hidden with the list when nothing shows.
  QWidget* listPage_;
  kiv::messenger::KivIconButton* newSection_;
  QWidget* inboxControls_;
  QLineEdit* searchField_;
  kiv::messenger::KivPill* called_;
  kiv::messenger::KivPill* period_;
  kiv::messenger::KivPill* role_;
  QLabel* empty_;
};

}  // namespace quorvale
