#pragma once
// The monitoring section: the user's folders and monitors as a tree whose folders carry the
// worst status below them, kept live from the status stream, with the folder and add actions
// and a monitor's detail beside the tree (wide) or in a sheet (narrow).
//
// PulseScreenModel holds the state and the flows (loads, the stream and its reopening, the
// actions after their dialogs said yes); PulseScreen only shows it. The shell builds the
// screen up front; it starts loading on its first show and keeps loading and streaming while
// hidden. Stream events change the monitor list at once; the tree follows at most once per
// event-loop turn, and not at all while the screen is hidden (it catches up when shown), so a
// burst of a thousand status changes costs one update. Status changes update their rows and
// the roll-ups above them in place; a monitor added, removed, moved or renamed rebuilds the
// tree. The detail, alerts and members pages come through pulsePages():
//
//   pulsePages().detail = [](const PulseDetailInputs& in) { return new MyDetail(in); };
//
// A heartbeat monitor's one-time token goes from the create answer straight into the beat
// dialog, and only while the screen still exists; nothing else keeps it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "async/scheduler.h"
#include "async/stream.h"
#include "protocol/all.h"
#include "pulse/kiv_messenger_pulse.h"
#include "pulse/pulse_kinds.h"
#include "pulse/pulse_shared.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QStackedWidget;
class QStandardItem;
class QStandardItemModel;
class QToolButton;
class QTreeView;

namespace kiv::messenger {

class KivIconButton;
class KivL10n;
class KivPageStack;
struct PulseTileClock;

// What a monitor's detail is built from.
struct PulseDetailInputs {
  std::shared_ptr<KivMessengerPulse> pulse;
  proto::PulseMonitor monitor;
  std::vector<proto::PulseFolder> folders;
  std::optional<std::string> role;
  // Beside the tree: closes the detail (after a move or delete). In the sheet: empty.
  std::function<void()> onChanged;
};

// The pages behind the screen. An empty alerts or members entry hides its control.
struct PulsePages {
  std::function<QWidget*(const PulseDetailInputs&)> detail;
  std::function<QWidget*(std::shared_ptr<KivMessengerPulse>, std::int64_t folderId, QString name)> alerts;
  std::function<QWidget*(std::shared_ptr<KivMessengerPulse>, std::int64_t folderId, QString name,
                         bool mayManage)>
      members;
};
PulsePages& pulsePages();
// The read-only detail used until a fuller one is installed: the name and the status.
QWidget* pulseDefaultDetail(const PulseDetailInputs& inputs);

enum class PulseFolderAction { addMonitor, addFolder, rename, members, remove };
// The folder menu for a role, in order; a viewer gets only members, no role nothing.
std::vector<PulseFolderAction> pulseFolderMenu(const std::optional<std::string>& role, bool membersShown);

// What the last rebuild after stream events changed: the whole tree, or some monitors in
// their places (indexes into the tree's monitors) and the folders whose roll-up changed.
struct PulseTreeChange {
  bool whole = true;
  std::vector<std::size_t> monitors;
  std::vector<std::int64_t> folders;
};

class PulseScreenModel : public QObject {
  Q_OBJECT
 public:
  enum class State { loading, noAccess, loadError, ready };
  enum class Notice { actionFailed, folderNotEmpty };
  static constexpr std::chrono::seconds kReconnectDelay{5};

  PulseScreenModel(std::shared_ptr<KivMessengerPulse> pulse, async::Scheduler& scheduler,
                   QObject* parent = nullptr);
  ~PulseScreenModel() override;

  State state() const { return state_; }
  std::exception_ptr loadError() const { return loadError_; }
  const PulseTree& tree() const { return tree_; }
  const std::vector<proto::PulseFolder>& folders() const { return tree_.folders(); }
  // The live list: stream events are in it at once, the tree may lag until the turn ends.
  const std::vector<proto::PulseMonitor>& monitors() const { return monitors_; }
  const std::map<std::int64_t, proto::PulseTlsProbe>& probes() const { return probes_; }
  const PulseAccessMap& access() const { return access_; }
  const std::shared_ptr<KivMessengerPulse>& pulse() const { return pulse_; }
  bool subscribed() const { return stream_ != nullptr; }
  bool reconnectPending() const { return reconnect_.isPending(); }
  // Off while the screen is hidden: events then only change the list; on again rebuilds the
  // tree once when events came meanwhile.
  void setActive(bool active);
  bool treeStale() const { return treeStale_; }
  // How the tree followed at the last monitorsChanged.
  const PulseTreeChange& treeChange() const { return treeChange_; }

  // Starts a load; an older one still running changes nothing when it ends.
  void load();
  // Wide layout: selection and the detail beside the tree.
  bool wide() const { return wide_; }
  void setWide(bool wide);
  std::optional<std::int64_t> selectedFolder() const { return selectedFolder_; }
  std::optional<std::int64_t> selectedMonitor() const { return selectedMonitor_; }
  void selectFolder(std::int64_t id);
  void selectMonitor(std::int64_t id);
  std::optional<proto::PulseMonitor> openMonitor() const { return resolveOpenMonitor(monitors(), open_); }
  // Wide: opens beside the tree. Narrow: asks the screen for the sheet (sheetRequested).
  void openMonitorDetail(const proto::PulseMonitor& monitor);
  void closeMonitorDetail();

  // The actions, once their dialogs gave a result.
  void addFolder(QString name, std::optional<std::int64_t> parentId);
  void renameFolder(const proto::PulseFolder& folder, QString name);
  void deleteFolder(const proto::PulseFolder& folder);
  void addMonitor(PulseNewMonitor monitor);
  // Shows the beat dialog and calls `closed` when it is gone; set by the screen.
  std::function<void(const QString& beatUrl, const QString& token, std::function<void()> closed)> showBeat;

 Q_SIGNALS:
  void changed();
  // The tree followed stream events (once per event-loop turn at most); treeChange() says how.
  void monitorsChanged();
  void notice(kiv::messenger::PulseScreenModel::Notice notice);
  void sheetRequested(const kiv::proto::PulseMonitor& monitor);

 private:
  static QCoro::Task<> runLoad(QPointer<PulseScreenModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                               std::uint64_t generation);
  static QCoro::Task<> runStream(QPointer<PulseScreenModel> self,
                                 std::shared_ptr<async::Stream<proto::PulseEvent>> stream,
                                 std::uint64_t generation);
  static QCoro::Task<> runAddFolder(QPointer<PulseScreenModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                                    std::string name, std::optional<std::int64_t> parentId);
  static QCoro::Task<> runRename(QPointer<PulseScreenModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                                 std::optional<std::int64_t> id, std::string name);
  static QCoro::Task<> runDelete(QPointer<PulseScreenModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                                 std::optional<std::int64_t> id);
  static QCoro::Task<> runAddMonitor(QPointer<PulseScreenModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                                     PulseNewMonitor monitor);
  void subscribe();
  void cancelStream();
  void scheduleReconnect();
  void onEvent(const proto::PulseEvent& event);
  void setMonitors(std::vector<proto::PulseMonitor> monitors);
  void rebuildTree();

  std::shared_ptr<KivMessengerPulse> pulse_;
  async::Scheduler& scheduler_;
  State state_ = State::loading;
  std::exception_ptr loadError_;
  PulseTree tree_;
  std::vector<proto::PulseMonitor> monitors_;
  std::unordered_map<std::int64_t, std::size_t> monitorAt_;
  async::TimerHandle rebuild_;
  bool active_ = true;
  bool treeStale_ = false;
  // Since the tree last followed: monitors replaced in place, or a change of its shape.
  std::set<std::int64_t> replaced_;
  bool reshaped_ = false;
  PulseTreeChange treeChange_;
  std::map<std::int64_t, proto::PulseTlsProbe> probes_;
  PulseAccessMap access_;
  std::shared_ptr<async::Stream<proto::PulseEvent>> stream_;
  async::TimerHandle reconnect_;
  std::uint64_t loadGeneration_ = 0;
  std::uint64_t streamGeneration_ = 0;
  bool disposed_ = false;
  bool wide_ = false;
  std::optional<std::int64_t> selectedFolder_;
  std::optional<std::int64_t> selectedMonitor_;
  std::optional<proto::PulseMonitor> open_;
};

// The name prompt: Enter and the filled button submit only while something is left after
// trimming.
class PulseNamePromptDialog : public QDialog {
  Q_OBJECT
 public:
  PulseNamePromptDialog(const QString& title, const QString& hint, const QString& submitLabel,
                        const QString& initial, QWidget* parent);
  QLineEdit* field() const { return field_; }
  QPushButton* submitButton() const { return submit_; }
  // The trimmed text once submitted.
  std::optional<QString> result() const { return result_; }
  void submit();

 private:
  QLineEdit* field_;
  QPushButton* submit_;
  std::optional<QString> result_;
};

class PulseNewMonitorDialog : public QDialog {
  Q_OBJECT
 public:
  PulseNewMonitorDialog(const std::vector<proto::PulseFolder>& folders,
                        std::optional<std::int64_t> preselected, QWidget* parent);
  const PulseNewMonitorForm& form() const { return form_; }
  std::optional<PulseNewMonitor> result() const { return result_; }
  QComboBox* kindBox() const { return kind_; }
  QComboBox* folderBox() const { return folder_; }
  QComboBox* periodBox() const { return period_; }
  QComboBox* validationBox() const { return validation_; }
  QLineEdit* nameField() const { return name_; }
  QLineEdit* hostField() const { return host_; }
  QLineEdit* portField() const { return port_; }
  QLineEdit* serverNameField() const { return serverName_; }
  QLineEdit* thumbprintField() const { return thumbprint_; }
  QLineEdit* thresholdsField() const { return thresholds_; }
  QPushButton* createButton() const { return create_; }
  QWidget* probeBlock() const { return probe_; }
  void submit();

 private:
  void sync();
  void showPeriod();
  PulseNewMonitorForm form_;
  std::optional<PulseNewMonitor> result_;
  QComboBox* kind_;
  QLineEdit* name_;
  QComboBox* folder_;
  QComboBox* period_;
  QLineEdit* grace_;
  QWidget* probe_;
  QLineEdit* host_;
  QLineEdit* port_;
  QLineEdit* serverName_;
  QComboBox* validation_;
  QWidget* thumbprintRow_;
  QLineEdit* thumbprint_;
  QLineEdit* warn_;
  QLineEdit* error_;
  QLineEdit* timeout_;
  QLineEdit* thresholds_;
  QLineEdit* certificateSet_;
  QPushButton* create_;
  bool syncing_ = false;
};

// The one place a heartbeat monitor's token is shown: the beat URL, the token and the command
// line, each copyable. The texts go with the dialog.
class PulseBeatDialog : public QDialog {
  Q_OBJECT
 public:
  PulseBeatDialog(const QString& beatUrl, const QString& token, QWidget* parent);
  QString command() const { return command_; }

 private:
  QString command_;
};

class PulseScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWideFrom = 800;
  static constexpr int kLeftColumn = 260;

  // `leading`: the shell's section button (it hides itself outside the kebab mode), or null;
  // `docked`: the shell's docked bar under the wide left column, or null.
  PulseScreen(QWidget* leading, QWidget* docked, QWidget* parent = nullptr);
  // With its own facade and scheduler, loading at once (tests, screenshots).
  PulseScreen(std::shared_ptr<KivMessengerPulse> pulse, async::Scheduler& scheduler, QWidget* leading,
              QWidget* docked, QWidget* parent = nullptr);

  PulseScreenModel* model() const { return model_; }
  // What the body shows.
  enum class Body { progress, message, narrow, wide };
  Body body() const;
  PulseCenteredMessage* message() const { return message_; }
  QTreeView* tree() const { return tree_; }
  QListView* rootList() const { return roots_; }
  QTreeView* pane() const { return paneTree_; }
  QWidget* detail() const { return detail_; }
  QString paneTitle() const;
  KivIconButton* refreshButton() const { return refresh_; }
  QToolButton* addButton() const { return add_; }
  QToolButton* allowlistButton() const { return allowlist_; }
  // The keys of the expanded folder tiles ("pulse-folder-<id>").
  const std::set<QString>& expanded() const { return expanded_; }
  void setExpanded(std::int64_t folderId, bool on);

  // The flows' dialogs, opened without blocking; each flow goes on when its dialog closes.
  PulseNamePromptDialog* openAddFolder(std::optional<std::int64_t> parentId);
  PulseNamePromptDialog* openRename(const proto::PulseFolder& folder);
  QDialog* openDelete(const proto::PulseFolder& folder);
  PulseNewMonitorDialog* openAddMonitor(std::optional<std::int64_t> folderId);
  // The folder menu's actions as they would be offered.
  std::vector<PulseFolderAction> folderMenu(std::int64_t folderId) const;
  bool alertsShown(std::int64_t folderId) const;
  void runFolderAction(std::int64_t folderId, PulseFolderAction action);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void build(QWidget* leading, QWidget* docked);
  void start();
  void refresh();
  void fillTrees();
  void followTree();
  void fillPane();
  void showDetail();
  void updateWide();
  void openFolderMenu(std::int64_t folderId, QPoint globalPos);
  void openAlerts(std::int64_t folderId);
  void openMembers(std::int64_t folderId);
  void openSheet(const proto::PulseMonitor& monitor);
  std::optional<proto::PulseFolder> folderById(std::int64_t id) const;
  std::shared_ptr<const KivL10n> strings() const;

  PulseScreenModel* model_ = nullptr;
  std::shared_ptr<KivMessengerPulse> pulse_;
  async::Scheduler* scheduler_ = nullptr;
  bool started_ = false;
  QLabel* title_;
  KivIconButton* refresh_;
  QToolButton* add_;
  QToolButton* allowlist_;
  KivPageStack* body_;
  PulseCenteredMessage* message_;
  QTreeView* tree_;
  QStandardItemModel* treeRows_;
  QWidget* wideBody_;
  QListView* roots_;
  QStandardItemModel* rootRows_;
  QStackedWidget* paneStack_;
  QLabel* paneTitle_;
  QWidget* paneHeader_;
  QToolButton* paneAlerts_;
  QToolButton* paneMenu_;
  QTreeView* paneTree_;
  QStandardItemModel* paneRows_;
  QWidget* detailPage_;
  QLabel* detailTitle_;
  QWidget* detailHolder_;
  QPointer<QWidget> detail_;
  std::optional<std::int64_t> detailKey_;
  PulseCenteredMessage* placeholder_;
  std::set<QString> expanded_;
  bool filling_ = false;
  // The rows of the last fill, for changes in place: monitor tiles and root rows by index in the
  // tree, folder tiles and root rows by folder id. Current only while `rowsCurrent_`.
  struct ShownMonitor {
    QStandardItem* item;
    bool rootRow;
  };
  std::unordered_multimap<std::size_t, ShownMonitor> shownMonitors_;
  std::unordered_multimap<std::int64_t, QStandardItem*> shownFolders_;
  bool rowsCurrent_ = false;
  std::shared_ptr<PulseTileClock> clock_;
};

}  // namespace kiv::messenger
