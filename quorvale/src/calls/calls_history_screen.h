#pragma once
// The call journal: recent one-to-one calls grouped by consecutive room, calling back, and a
// picker of direct chats for a new call.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QColor>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "async/lifetime.h"
#include "errors/error_reporter.h"
#include "i18n/kiv_l10n.h"
#include "protocol/call_history_entry.h"
#include "protocol/room_summary.h"
#include "ui/icons.h"

class QLabel;
class QListView;
class QStackedWidget;
class QVBoxLayout;

namespace kiv::messenger {
class ViewAvatarPictures;
}

namespace quorvale {

struct CallHistoryGroup {
  std::vector<kiv::proto::CallHistoryEntry> entries;  // never empty
  const std::string& key() const { return entries.front().callId; }
  const kiv::proto::CallHistoryEntry& head() const { return entries.front(); }
};

// Consecutive entries of one room form a group, in the server's order.
std::vector<CallHistoryGroup> groupConsecutiveCalls(const std::vector<kiv::proto::CallHistoryEntry>& entries);

struct CallsData {
  std::vector<kiv::proto::CallHistoryEntry> entries;
  std::map<std::int64_t, kiv::proto::RoomSummary> rooms;
  std::int64_t ownUserId = 0;
};

// How an entry's status reads.
struct CallDisplay {
  QString text;
  kiv::messenger::Icon icon = kiv::messenger::Icon::phone;
  enum class Tone { dim, green, red } tone = Tone::dim;
  bool missedIncoming = false;
};

std::int64_t callPeerOf(const kiv::proto::CallHistoryEntry& entry, std::int64_t ownUserId);
CallDisplay callStatusInfo(const kiv::proto::CallHistoryEntry& entry, std::int64_t ownUserId,
                           const kiv::messenger::KivL10n& strings);
// m:ss under an hour, h:mm:ss from an hour on; absent or negative is 0.
QString formatCallDuration(std::optional<std::int64_t> seconds);
// In local time against `now`: HH:mm today, "yesterday" the day before, dd.MM otherwise.
QString formatCallRowTime(const QDateTime& startedAt, const QDateTime& now, const kiv::messenger::KivL10n& strings);
// HH:mm today, "dd.MM, HH:mm" otherwise.
QString formatCallDetailTime(const QDateTime& startedAt, const QDateTime& now);
// The room's trimmed name, or "Contact" when the room is unknown or unnamed.
QString callRoomName(const CallsData& data, std::int64_t roomId, const kiv::messenger::KivL10n& strings);

struct CallsHistoryDeps {
  std::function<QCoro::Task<std::vector<kiv::proto::CallHistoryEntry>>(std::int64_t limit)> history;
  std::function<QCoro::Task<std::vector<kiv::proto::RoomSummary>>()> listRooms;
  std::function<std::int64_t()> ownUserId;
  std::function<QCoro::Task<>(std::int64_t roomId, std::optional<std::int64_t> peer)> startCall;
  std::function<void(std::exception_ptr, const kiv::messenger::ErrorTags&)> report;
  std::function<QDateTime()> now;
};

class CallsHistoryModel : public QObject {
  Q_OBJECT
 public:
  enum class Phase { loading, failed, loaded };

  explicit CallsHistoryModel(CallsHistoryDeps deps, QObject* parent = nullptr);
  ~CallsHistoryModel() override;

  Phase phase() const { return phase_; }
  const CallsData& data() const { return data_; }
  const std::vector<CallHistoryGroup>& groups() const { return groups_; }
  bool isExpanded(const std::string& key) const { return expanded_.count(key) != 0; }
  QDateTime now() const;

  // A new load, shown at once.
  void load();
  void toggle(const std::string& key);
  void call(std::int64_t roomId, std::optional<std::int64_t> peer);
  void openNewCallPicker();
  void setStrings(std::shared_ptr<const kiv::messenger::KivL10n> strings) { strings_ = std::move(strings); }

 Q_SIGNALS:
  void changed();
  void snackBar(const QString& text);
  void showPicker(const std::vector<kiv::proto::RoomSummary>& directs);

 private:
  static QCoro::Task<> runLoad(CallsHistoryModel* self, kiv::async::Alive alive, std::uint64_t epoch);
  static QCoro::Task<> runCall(CallsHistoryModel* self, kiv::async::Alive alive, std::int64_t roomId,
                               std::optional<std::int64_t> peer);
  static QCoro::Task<> runPicker(CallsHistoryModel* self, kiv::async::Alive alive);

  CallsHistoryDeps deps_;
  std::shared_ptr<const kiv::messenger::KivL10n> strings_;
  Phase phase_ = Phase::loading;
  CallsData data_;
  std::vector<CallHistoryGroup> groups_;
  std::set<std::string> expanded_;
  std::uint64_t epoch_ = 0;
  kiv::async::Lifetime lifetime_;
};

// The journal's rows: each group's head and, while the group is open, a row per call in it.
// Display is the head's name (with the count for several calls); the roles carry the rest.
class CallsJournalRows : public QAbstractListModel {
 public:
  enum Role {
    KindRole = Qt::UserRole + 1,  // CallsJournalRows::Kind
    KeyRole,                      // the group's key on a head, the call id on a call row
    StatusRole,
    ToneRole,   // CallDisplay::Tone
    IconRole,   // kiv::messenger::Icon
    TimeRole,
    AvatarRole,
    ExpandableRole,
    ExpandedRole,
    MissedRole,
    FirstRole,  // the first head: no divider above it
  };
  enum class Kind { head, call };
  struct Row {
    Kind kind = Kind::head;
    std::size_t group = 0;
    std::size_t entry = 0;
  };

  explicit CallsJournalRows(const CallsHistoryModel* journal, QObject* parent = nullptr);
  void setStrings(std::shared_ptr<const kiv::messenger::KivL10n> strings) { strings_ = std::move(strings); }
  // Reads the journal's groups and open groups again.
  void rebuild();
  const Row& rowAt(int row) const { return rows_.at(static_cast<std::size_t>(row)); }
  // The room and peer a tap on the row calls.
  std::pair<std::int64_t, std::int64_t> callOf(int row) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  const kiv::proto::CallHistoryEntry& entryOf(const Row& row) const;
  const CallsHistoryModel* journal_;
  std::shared_ptr<const kiv::messenger::KivL10n> strings_;
  std::vector<Row> rows_;
};

// Paints the journal's rows and turns a click into the row's action: a head's call button
// calls, the rest of a head opens or closes its group (or calls, for a single call), a call row
// calls back.
class CallsJournalDelegate : public QStyledItemDelegate {
 public:
  static constexpr int kHeadHeight = 60;
  static constexpr int kCallHeight = 30;
  explicit CallsJournalDelegate(QAbstractItemView* view);
  ~CallsJournalDelegate() override;
  // Where a head row's call button sits.
  static QRect callButtonRect(const QRect& row);
  // Where every row's time ends.
  static int timeColumnEnd(const QRect& row);
  std::function<void(int row)> onCallButton;
  std::function<void(int row)> onRow;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

 private:
  QAbstractItemView* view_;
  std::unique_ptr<kiv::messenger::ViewAvatarPictures> pictures_;
};

// The journal page.
class CallsHistoryScreen : public QWidget {
  Q_OBJECT
 public:
  explicit CallsHistoryScreen(CallsHistoryDeps deps, QWidget* parent = nullptr);
  CallsHistoryModel* model() const { return model_; }
  CallsJournalRows* rows() const { return rows_; }
  QListView* list() const { return list_; }
  // The open new-call picker, or null.
  QWidget* picker() const { return picker_; }

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void render();
  void openPicker(const std::vector<kiv::proto::RoomSummary>& directs);
  void activate(int row);
  std::shared_ptr<const kiv::messenger::KivL10n> strings() const;

  CallsHistoryModel* model_;
  CallsJournalRows* rows_;
  QStackedWidget* body_;
  QListView* list_ = nullptr;
  QWidget* errorPage_ = nullptr;
  QWidget* emptyPage_ = nullptr;
  QVBoxLayout* emptyLayout_ = nullptr;
  QPointer<QWidget> picker_;
  QLabel* title_ = nullptr;
};

// Everything the journal needs of the running program.
CallsHistoryDeps programCallsHistoryDeps();

// Opens the journal over `from` (no route name); completes when it is closed.
QCoro::Task<> openCallsJournal(QWidget* from);

}  // namespace quorvale
