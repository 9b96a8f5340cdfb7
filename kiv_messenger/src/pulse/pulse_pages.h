#pragma once
// The pages a folder or a monitor opens: its alert rules, a monitor's value thresholds and the
// members with their roles. Each is a model (state and calls) and a thin page.
//
//   co_await KivMessenger::openScreen(this, [=] { return new PulseAlertsScreen(pulse, {}, monitorId, name); });
//
// None checks roles beyond hiding controls: what the server refuses arrives as a failure.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "protocol/all.h"
#include "pulse/kiv_messenger_pulse.h"
#include "pulse/pulse_kinds.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QStandardItemModel;

namespace kiv::messenger {

class KivL10n;
class KivPageStack;
class PulseCenteredMessage;

enum class PulseLoad { loading, noAccess, failed, ready };

// ---- alerts
QString pulseRuleTitle(const KivL10n& strings, const proto::PulseAlertRule& rule);
// A room's label in the room choice: its name when not blank, else "#<id>".
QString pulseRoomLabel(const proto::RoomSummary& room);

struct PulseNewRule {
  std::int64_t roomId = 0;
  std::string minSeverity = "warn";
  std::optional<std::int64_t> escalateAfterMinutes;
  std::optional<std::string> level1UserIds;
  bool operator==(const PulseNewRule&) const = default;
};
// The new-rule dialog's state without widgets.
struct PulseNewRuleForm {
  std::optional<std::int64_t> roomId;
  std::string severity = "warn";
  QString escalation;
  QString responsible;
  bool valid() const { return roomId.has_value(); }
  std::optional<PulseNewRule> submit() const;
};

class PulseAlertsModel : public QObject {
  Q_OBJECT
 public:
  PulseAlertsModel(std::shared_ptr<KivMessengerPulse> pulse, std::optional<std::int64_t> folderId,
                   std::optional<std::int64_t> monitorId, QObject* parent = nullptr);
  PulseLoad state() const { return state_; }
  QString errorText() const { return errorText_; }
  // The loaded rules of this scope, in the server's order.
  const std::vector<proto::PulseAlertRule>& rules() const { return rules_; }
  void reload();
  void create(const PulseNewRule& rule);
  void remove(const proto::PulseAlertRule& rule);

 Q_SIGNALS:
  void changed();
  void actionFailed();

 private:
  static QCoro::Task<> runLoad(QPointer<PulseAlertsModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                               std::uint64_t generation);
  static QCoro::Task<> runCreate(QPointer<PulseAlertsModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                                 KivMessengerPulse::CreateRuleArgs args);
  static QCoro::Task<> runDelete(QPointer<PulseAlertsModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                                 std::optional<std::int64_t> id);
  std::shared_ptr<KivMessengerPulse> pulse_;
  std::optional<std::int64_t> folderId_;
  std::optional<std::int64_t> monitorId_;
  PulseLoad state_ = PulseLoad::loading;
  QString errorText_;
  std::vector<proto::PulseAlertRule> rules_;
  std::uint64_t generation_ = 0;
};

class PulseNewRuleDialog : public QDialog {
  Q_OBJECT
 public:
  using Rooms = std::function<QCoro::Task<std::vector<proto::RoomSummary>>()>;
  // `rooms`: the user's rooms (the runtime's first 100 when empty).
  PulseNewRuleDialog(Rooms rooms, QWidget* parent);
  PulseNewRuleForm& form() { return form_; }
  std::optional<PulseNewRule> result() const { return result_; }
  QComboBox* roomBox() const { return room_; }
  QComboBox* severityBox() const { return severity_; }
  QLineEdit* escalationField() const { return escalation_; }
  QLineEdit* responsibleField() const { return responsible_; }
  QPushButton* createButton() const { return create_; }
  bool roomsLoaded() const { return roomsLoaded_; }

 private:
  static QCoro::Task<> loadRooms(QPointer<PulseNewRuleDialog> self, Rooms rooms);
  void sync();
  PulseNewRuleForm form_;
  std::optional<PulseNewRule> result_;
  QComboBox* room_;
  QComboBox* severity_;
  QLineEdit* escalation_;
  QLineEdit* responsible_;
  QPushButton* create_;
  bool roomsLoaded_ = false;
};

class PulseAlertsScreen : public QWidget {
  Q_OBJECT
 public:
  PulseAlertsScreen(std::shared_ptr<KivMessengerPulse> pulse, std::optional<std::int64_t> folderId,
                    std::optional<std::int64_t> monitorId, QString title, QWidget* parent = nullptr);
  PulseAlertsModel* model() const { return model_; }
  QListView* list() const { return list_; }
  QStandardItemModel* rows() const { return rows_; }
  QPushButton* addButton() const { return add_; }
  PulseCenteredMessage* message() const { return message_; }
  QString title() const;
  PulseNewRuleDialog* openNewRule();
  // Injected for tests; the runtime's rooms otherwise.
  PulseNewRuleDialog::Rooms rooms;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  PulseAlertsModel* model_;
  QString name_;
  QLabel* title_;
  KivPageStack* body_;
  PulseCenteredMessage* message_;
  QListView* list_;
  QStandardItemModel* rows_;
  QPushButton* add_;
};

// ---- value thresholds
// A bound's text: the shortest decimal that reads back the same, ".0" on whole numbers.
QString pulseBoundText(double value);
// A typed bound: the comma read as a point, then only a finite plain decimal (sign, digits,
// fraction, exponent); none for anything else ("nan", "inf", "1e999", hex, "1,000.5").
std::optional<double> pulseParseBound(const QString& text);
QString pulseDescribeThreshold(const KivL10n& strings, const proto::PulseValueThreshold& threshold);

struct PulseThresholdInput {
  std::string name;
  std::optional<double> warnBelow;
  std::optional<double> errorBelow;
  std::optional<double> warnAbove;
  std::optional<double> errorAbove;
  bool operator==(const PulseThresholdInput&) const = default;
};

struct PulseThresholdRow {
  QString name;
  std::optional<proto::PulseValueThreshold> threshold;
  std::optional<QString> value;
};

class PulseThresholdsModel : public QObject {
  Q_OBJECT
 public:
  PulseThresholdsModel(std::shared_ptr<KivMessengerPulse> pulse, std::int64_t monitorId,
                       std::vector<MonitorValue> lastValues, QObject* parent = nullptr);
  bool loading() const { return loading_; }
  bool busy() const { return busy_; }
  // The union of reported and thresholded names, sorted by code unit.
  const std::vector<PulseThresholdRow>& rows() const { return rows_; }
  const std::vector<MonitorValue>& lastValues() const { return lastValues_; }
  void reload();
  // Nothing while busy.
  void save(const PulseThresholdInput& input);
  void remove(const std::string& name);

 Q_SIGNALS:
  void changed();
  void actionFailed();

 private:
  static QCoro::Task<> runLoad(QPointer<PulseThresholdsModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                               std::int64_t monitorId, std::uint64_t generation);
  static QCoro::Task<> runChange(QPointer<PulseThresholdsModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                                 std::int64_t monitorId, std::optional<PulseThresholdInput> save,
                                 std::string remove);
  void fill(const std::vector<proto::PulseValueThreshold>& loaded);
  std::shared_ptr<KivMessengerPulse> pulse_;
  std::int64_t monitorId_;
  std::vector<MonitorValue> lastValues_;
  bool loading_ = true;
  bool busy_ = false;
  std::uint64_t generation_ = 0;
  std::vector<PulseThresholdRow> rows_;
};

class PulseThresholdDialog : public QDialog {
  Q_OBJECT
 public:
  // `names`: the reported value names, offered as chips for a new threshold.
  PulseThresholdDialog(const std::vector<QString>& names, const std::optional<proto::PulseValueThreshold>& existing,
                       const std::optional<QString>& presetName, QWidget* parent);
  // The chips' labels (none for an existing threshold).
  QStringList chips() const { return chips_; }
  std::optional<PulseThresholdInput> result() const { return result_; }
  bool valid() const;
  QLineEdit* nameField() const { return name_; }
  QLineEdit* warnBelowField() const { return warnBelow_; }
  QLineEdit* errorBelowField() const { return errorBelow_; }
  QLineEdit* warnAboveField() const { return warnAbove_; }
  QLineEdit* errorAboveField() const { return errorAbove_; }
  QPushButton* createButton() const { return create_; }

 private:
  QLineEdit* name_;
  QLineEdit* warnBelow_;
  QLineEdit* errorBelow_;
  QLineEdit* warnAbove_;
  QLineEdit* errorAbove_;
  QPushButton* create_;
  QStringList chips_;
  std::optional<PulseThresholdInput> result_;
};

class PulseThresholdsScreen : public QWidget {
  Q_OBJECT
 public:
  PulseThresholdsScreen(std::shared_ptr<KivMessengerPulse> pulse, std::int64_t monitorId,
                        std::vector<MonitorValue> lastValues, QWidget* parent = nullptr);
  PulseThresholdsModel* model() const { return model_; }
  QListView* list() const { return list_; }
  QStandardItemModel* rows() const { return rows_; }
  QPushButton* addButton() const { return add_; }
  QLabel* emptyText() const { return empty_; }
  // Row taps, and the right click / context-menu key, which offers "Delete threshold" for a row
  // with a threshold; nothing while busy.
  PulseThresholdDialog* openEdit(const std::optional<proto::PulseValueThreshold>& existing,
                                 const std::optional<QString>& presetName);
  void tapRow(int row);
  void longPressRow(int row);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  PulseThresholdsModel* model_;
  QLabel* title_;
  KivPageStack* body_;
  QLabel* empty_;
  QListView* list_;
  QStandardItemModel* rows_;
  QPushButton* add_;
};

// ---- members
QString pulseRoleLabel(const KivL10n& strings, const std::string& role);
// Trimmed display name, else "@username", else "#id".
QString pulseMemberName(const proto::PulseMemberView& member);
QString pulseMemberSubtitle(const KivL10n& strings, const proto::PulseMemberView& member);

class PulseMembersModel : public QObject {
  Q_OBJECT
 public:
  enum class Notice { lastOwner, actionFailed };
  PulseMembersModel(std::shared_ptr<KivMessengerPulse> pulse, std::optional<std::int64_t> folderId,
                    std::optional<std::int64_t> monitorId, QObject* parent = nullptr);
  PulseLoad state() const { return state_; }
  const std::vector<proto::PulseMemberView>& members() const { return members_; }
  void reload();
  void add(std::int64_t messengerUserId, const std::string& role);
  // The same role calls nothing.
  void changeRole(const proto::PulseMemberView& member, const std::string& role);
  void remove(const proto::PulseMemberView& member);

 Q_SIGNALS:
  void changed();
  void notice(kiv::messenger::PulseMembersModel::Notice notice);

 private:
  static QCoro::Task<> runLoad(QPointer<PulseMembersModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                               KivMessengerPulse::MemberScopeArgs scope, std::uint64_t generation);
  static QCoro::Task<> runChange(QPointer<PulseMembersModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                                 std::string operation, KivMessengerPulse::MemberScopeArgs scope,
                                 std::int64_t userId, std::optional<std::string> role);
  std::shared_ptr<KivMessengerPulse> pulse_;
  KivMessengerPulse::MemberScopeArgs scope_;
  PulseLoad state_ = PulseLoad::loading;
  std::vector<proto::PulseMemberView> members_;
  std::uint64_t generation_ = 0;
};

class PulseMembersScreen : public QWidget {
  Q_OBJECT
 public:
  // Picks a person to add; none when the user goes back.
  using Picker = std::function<QCoro::Task<std::optional<proto::RoomParticipant>>(QWidget* from)>;
  PulseMembersScreen(std::shared_ptr<KivMessengerPulse> pulse, std::optional<std::int64_t> folderId,
                     std::optional<std::int64_t> monitorId, QString name, bool mayManage, Picker picker,
                     QWidget* parent = nullptr);
  PulseMembersModel* model() const { return model_; }
  QListView* list() const { return list_; }
  QStandardItemModel* rows() const { return rows_; }
  QPushButton* addButton() const { return add_; }
  PulseCenteredMessage* message() const { return message_; }
  QString title() const;
  // Whether the row offers its menu.
  bool rowHasMenu(int row) const;
  void tapRow(int row);
  // The row's "more" menu under its button (Role, Revoke access); nothing without a menu.
  void openRowMenu(int row, QRect button);
  // The role picker, opened without blocking; `chosen` runs with the picked role. `whose` names
  // the member whose role it changes.
  QDialog* openRolePicker(const std::string& highlighted, std::function<void(std::string)> chosen,
                          const QString& whose = {});
  // For the member with this id as the list holds it now; nothing when it no longer lists them
  // (or lists them as inherited).
  QDialog* openRemove(std::int64_t messengerUserId);
  QDialog* openRoleChange(std::int64_t messengerUserId);
  void addMember();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  static QCoro::Task<> runAdd(QPointer<PulseMembersScreen> self, Picker picker);
  void refresh();
  std::optional<proto::PulseMemberView> managedMember(std::int64_t messengerUserId) const;
  PulseMembersModel* model_;
  QString name_;
  bool mayManage_;
  Picker picker_;
  QLabel* title_;
  KivPageStack* body_;
  PulseCenteredMessage* message_;
  QListView* list_;
  QStandardItemModel* rows_;
  QPushButton* add_;
};

}  // namespace kiv::messenger
