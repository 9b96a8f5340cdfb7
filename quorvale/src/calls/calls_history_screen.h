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

#include <QColor>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "async/lifetime.h"
#include "errors/error_reporter.h"
#include "l10n/quorvale_l10n.h"
#include "protocol/call_history_entry.h"
#include "protocol/room_summary.h"
#include "calls/call_icons.h"

class QLabel;
class QStackedWidget;
class QVBoxLayout;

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
  CallIcon icon = CallIcon::phone;
  enum class Tone { dim, green, red } tone = Tone::dim;
  bool missedIncoming = false;
};

std::int64_t callPeerOf(const kiv::proto::CallHistoryEntry& entry, std::int64_t ownUserId);
CallDisplay callStatusInfo(const kiv::proto::CallHistoryEntry& entry, std::int64_t ownUserId,
                           const QuorvaleL10n& strings);
// m:ss under an hour, h:mm:ss from an hour on; absent or negative is 0.
QString formatCallDuration(std::optional<std::int64_t> seconds);
// In local time against `now`: HH:mm today, "yesterday" the day before, dd.MM otherwise.
QString formatCallRowTime(const QDateTime& startedAt, const QDateTime& now, const QuorvaleL10n& strings);
// HH:mm today, "dd.MM, HH:mm" otherwise.
QString formatCallDetailTime(const QDateTime& startedAt, const QDateTime& now);
// The room's trimmed name, or "Contact" when the room is unknown or unnamed.
QString callRoomName(const CallsData& data, std::int64_t roomId, const QuorvaleL10n& strings);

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
  void setStrings(std::shared_ptr<const QuorvaleL10n> strings) { strings_ = std::move(strings); }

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
  std::shared_ptr<const QuorvaleL10n> strings_;
  Phase phase_ = Phase::loading;
  CallsData data_;
  std::vector<CallHistoryGroup> groups_;
  std::set<std::string> expanded_;
  std::uint64_t epoch_ = 0;
  kiv::async::Lifetime lifetime_;
};

// The journal page.
class CallsHistoryScreen : public QWidget {
  Q_OBJECT
 public:
  explicit CallsHistoryScreen(CallsHistoryDeps deps, QWidget* parent = nullptr);
  CallsHistoryModel* model() const { return model_; }
  // The open new-call picker, or null.
  QWidget* picker() const { return picker_; }

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void render();
  void openPicker(const std::vector<kiv::proto::RoomSummary>& directs);
  QWidget* buildGroup(const CallHistoryGroup& group, QWidget* parent);
  std::shared_ptr<const QuorvaleL10n> strings() const;

  CallsHistoryModel* model_;
  QStackedWidget* body_;
  QWidget* list_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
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
