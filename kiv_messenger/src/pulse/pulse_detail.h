#pragma once
// A monitor's detail: its status, period, target or last signal, the certificate the last
// check saw, the actions the user's role allows and the latest incidents; and the two dialogs
// it asks with (settings, probe target).
//
// PulseDetailModel holds the state and runs the actions once their dialogs said yes;
// PulseDetailSheet only shows it. The Pulse screen makes one per opened monitor through
// installPulseDetailPages(), beside the tree (with onChanged) or in the narrow sheet (without).
//
//   auto* model = new PulseDetailModel(inputs);
//   model->togglePause();   // busy until the answer; a failure keeps the state
//
// Texts from the probed host (subject, issuer, names, problems) are shown as plain text.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "protocol/all.h"
#include "pulse/kiv_messenger_pulse.h"
#include "pulse/pulse_screen.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace kiv::messenger {

class KivL10n;

// ---- rules
// The trimmed text as a whole number: an optional sign and decimal digits, 64-bit; none for
// anything else, overflow included.
std::optional<std::int64_t> pulseWholeNumber(const QString& text);
// "2026-03-07 09:05 UTC": the time in UTC, the year unpadded.
QString pulseUtcDate(std::int64_t millis);
// Whole days from now to `notAfter`, truncated toward zero (not calendar days).
std::optional<std::int64_t> pulseDaysLeft(const std::optional<proto::Timestamp>& notAfter, std::int64_t nowMillis);
// The label of a monitor status; unknown ones (such as "ok") unchanged.
QString pulseSeverityLabel(const KivL10n& strings, const std::string& status);
// "resolved", "in progress" or "open".
QString pulseIncidentState(const KivL10n& strings, const proto::PulseIncident& incident);
// The "Period" row's value.
QString pulsePeriodRow(const KivL10n& strings, const proto::PulseMonitor& monitor);

// The certificate card's rows, label and value, in order; empty without a thumbprint.
struct PulseCardRow {
  QString label;
  QString value;
};
std::vector<PulseCardRow> pulseCertificateRows(const KivL10n& strings, const proto::PulseTlsProbe& probe,
                                               const std::optional<proto::PulseExpiryReminder>& reminder,
                                               std::int64_t nowMillis);

// The settings dialog's state without widgets.
struct PulseEditForm {
  proto::PulseMonitor monitor;
  QString name;
  std::int64_t period = 0;
  QString grace;
  explicit PulseEditForm(proto::PulseMonitor m);
  std::optional<std::int64_t> graceValue() const { return pulseWholeNumber(grace); }
  bool valid() const;
  bool dirty() const;
  struct Result {
    std::int64_t grace = 0;
    QString name;
    std::int64_t period = 0;
    bool operator==(const Result&) const = default;
  };
  // None unless valid and dirty.
  std::optional<Result> submit() const;
};

// The probe target dialog's state without widgets; no dirty check.
struct PulseTargetForm {
  QString host;
  QString port;
  QString sni;
  explicit PulseTargetForm(const proto::PulseTlsProbe& probe);
  bool valid() const;
  struct Result {
    QString host;
    std::int64_t port = 0;
    QString sni;
    bool operator==(const Result&) const = default;
  };
  std::optional<Result> submit() const;
};

enum class PulseDetailAction {
  edit, pause, checkNow, rotateToken, alerts, thresholds, changeTarget, move, members, remove
};
struct PulseDetailButton {
  PulseDetailAction action;
  bool enabled = true;
  bool operator==(const PulseDetailButton&) const = default;
};

class PulseDetailModel : public QObject {
  Q_OBJECT
 public:
  explicit PulseDetailModel(PulseDetailInputs inputs, QObject* parent = nullptr);
  ~PulseDetailModel() override;

  const proto::PulseMonitor& monitor() const { return monitor_; }
  const std::vector<proto::PulseFolder>& folders() const { return inputs_.folders; }
  const std::shared_ptr<KivMessengerPulse>& pulse() const { return inputs_.pulse; }
  bool busy() const { return busy_; }
  bool incidentsLoading() const { return incidentsLoading_; }
  const std::vector<proto::PulseIncident>& incidents() const { return incidents_; }
  const std::optional<proto::PulseTlsProbe>& probe() const { return probe_; }
  const std::optional<proto::PulseExpiryReminder>& reminder() const { return reminder_; }
  bool canAdmin() const;
  bool canOwn() const;
  bool isProbe() const;
  bool inPane() const { return static_cast<bool>(inputs_.onChanged); }
  // The buttons shown, in order, with whether each is enabled.
  std::vector<PulseDetailButton> actions() const;
  bool canTake(const proto::PulseIncident& incident) const;

  // The actions, once their dialogs gave a result.
  void takeIncident(const proto::PulseIncident& incident);
  // The folder chosen in the move dialog (none: the root); the current folder calls nothing.
  void moveTo(std::optional<std::int64_t> folderId);
  void togglePause();
  void checkNow();
  void rotateToken();
  void saveSettings(const PulseEditForm::Result& values);
  void changeTarget(const PulseTargetForm::Result& values);
  void remove();

  // Shows the beat dialog with the new token and calls `closed` once it is gone.
  std::function<void(const QString& beatUrl, const QString& token, std::function<void()> closed)> showBeat;
  // Closes the sheet's own route after a deletion when there is no onChanged.
  std::function<void()> closeRoute;

 Q_SIGNALS:
  void changed();
  void actionFailed();

 private:
  enum class Op { move, pause, check, rotate, edit, target, remove };
  void reloadIncidents();
  static QCoro::Task<> runIncidents(QPointer<PulseDetailModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                                    std::int64_t monitorId, std::uint64_t generation);
  static QCoro::Task<> runProbe(QPointer<PulseDetailModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                                std::int64_t monitorId);
  static QCoro::Task<> runTake(QPointer<PulseDetailModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                               std::int64_t incidentId);
  static QCoro::Task<> runBusy(QPointer<PulseDetailModel> self, std::shared_ptr<KivMessengerPulse> pulse, Op op,
                               proto::PulseMonitor monitor, std::optional<std::int64_t> folderId,
                               std::optional<PulseEditForm::Result> edit,
                               std::optional<PulseTargetForm::Result> target);
  void start(Op op, std::optional<std::int64_t> folderId = std::nullopt,
             std::optional<PulseEditForm::Result> edit = std::nullopt,
             std::optional<PulseTargetForm::Result> target = std::nullopt);

  PulseDetailInputs inputs_;
  proto::PulseMonitor monitor_;
  bool busy_ = false;
  bool incidentsLoading_ = false;
  std::uint64_t incidentsGeneration_ = 0;
  std::vector<proto::PulseIncident> incidents_;
  std::optional<proto::PulseTlsProbe> probe_;
  std::optional<proto::PulseExpiryReminder> reminder_;
};

class PulseEditMonitorDialog : public QDialog {
  Q_OBJECT
 public:
  PulseEditMonitorDialog(const proto::PulseMonitor& monitor, QWidget* parent);
  const PulseEditForm& form() const { return form_; }
  std::optional<PulseEditForm::Result> result() const { return result_; }
  QLineEdit* nameField() const { return name_; }
  QLineEdit* graceField() const { return grace_; }
  QComboBox* periodBox() const { return period_; }
  QPushButton* saveButton() const { return save_; }
  QLabel* periodHint() const { return hint_; }

 private:
  void sync();
  PulseEditForm form_;
  std::optional<PulseEditForm::Result> result_;
  QLineEdit* name_;
  QComboBox* period_;
  QLabel* hint_;
  QLineEdit* grace_;
  QPushButton* save_;
};

class PulseProbeTargetDialog : public QDialog {
  Q_OBJECT
 public:
  PulseProbeTargetDialog(const proto::PulseTlsProbe& probe, QWidget* parent);
  std::optional<PulseTargetForm::Result> result() const { return result_; }
  QLineEdit* hostField() const { return host_; }
  QLineEdit* portField() const { return port_; }
  QLineEdit* sniField() const { return sni_; }
  QPushButton* confirmButton() const { return confirm_; }

 private:
  void sync();
  PulseTargetForm form_;
  std::optional<PulseTargetForm::Result> result_;
  QLineEdit* host_;
  QLineEdit* port_;
  QLineEdit* sni_;
  QPushButton* confirm_;
};

// The certificate block: "No checks yet" until a check saw a thumbprint.
class PulseCertificateCard : public QWidget {
  Q_OBJECT
 public:
  PulseCertificateCard(const std::optional<proto::PulseTlsProbe>& probe,
                       const std::optional<proto::PulseExpiryReminder>& reminder, std::int64_t nowMillis,
                       QWidget* parent = nullptr);
  QPushButton* copyButton() const { return copy_; }

 private:
  QPushButton* copy_ = nullptr;
};

class PulseDetailSheet : public QWidget {
  Q_OBJECT
 public:
  explicit PulseDetailSheet(const PulseDetailInputs& inputs, QWidget* parent = nullptr);
  PulseDetailModel* model() const { return model_; }
  // The action button, when shown.
  QPushButton* button(PulseDetailAction action) const;
  // The detail itself (in the sheet, the bottom page of the sheet's own navigator).
  QWidget* detail() const { return detail_; }
  // The dialogs, opened without blocking; each action goes on when its dialog closes.
  PulseEditMonitorDialog* openEdit();
  PulseProbeTargetDialog* openTarget();
  QDialog* openMove();
  QDialog* openDelete();
  void run(PulseDetailAction action);

 private:
  void rebuild();
  void openPage(PulseDetailAction action);
  PulseDetailModel* model_;
  QWidget* detail_ = nullptr;
  QWidget* content_ = nullptr;
  QVBoxLayout* column_;
  std::vector<std::pair<PulseDetailAction, QPushButton*>> buttons_;
};

// Installs the detail, alerts and members pages into pulsePages().
void installPulseDetailPages();

}  // namespace kiv::messenger
