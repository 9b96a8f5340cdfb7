#pragma once
// The small pieces every monitoring page shares: the status vocabulary (rank, colour, badge),
// the status dot, the badge, the centred message, the period labels and menu, the reporter of
// failed actions, the folder tree with its roll-ups and the monitor subtitle. Also the two
// dialog rules of the monitoring section: the new-monitor form and the beat command line.
//
//   PulseTree tree = PulseTree::build(folders, monitors);
//   for (std::size_t i : tree.rootFolders()) ... tree.rollup(*tree.folder(i).id) ...
//   reportPulseActionFailed(std::current_exception(), "createFolder");
//
// Server texts (names, status texts) only ever reach the screen as plain text.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QColor>
#include <QLabel>
#include <QString>
#include <QStyledItemDelegate>
#include <QWidget>

#include "protocol/all.h"
#include "ui/shared_components.h"

class QAbstractItemModel;
class QDialog;
class QHBoxLayout;
class QListView;
class QPainter;
class QVBoxLayout;
class QPushButton;

namespace kiv::messenger {

class KivL10n;
enum class Icon;

// ---- status vocabulary
// "down" 4, "error" 3, "warn" 2, "late" 1, anything else 0.
int pulseStatusRank(std::string_view status);
QColor pulseStatusColor(const QWidget* context, const std::optional<std::string>& status);
// The tile badge of an unpaused monitor: "down" and "late" only.
std::optional<QString> pulseStatusBadge(const KivL10n& strings, std::string_view status);

// ---- periods
// Exact values only have names; any other reads "<n> s".
QString pulsePeriodLabel(const KivL10n& strings, std::int64_t seconds);
struct PulsePeriodItem {
  std::int64_t seconds = 0;
  QString label;
};
// The standard periods, plus `include` when it is none of them, ascending.
std::vector<PulsePeriodItem> pulsePeriodMenuItems(const KivL10n& strings,
                                                  std::optional<std::int64_t> include = std::nullopt);

// Hands a failed action to the runtime's error reporter with the one tag "pulse.action"; shows
// nothing (callers show their own snack bar).
void reportPulseActionFailed(std::exception_ptr error, const std::string& operation);

// The latest copy of a remembered monitor in the list; none when it is gone or has no id.
std::optional<proto::PulseMonitor> resolveOpenMonitor(const std::vector<proto::PulseMonitor>& monitors,
                                                      const std::optional<proto::PulseMonitor>& open);

// ---- painting
void paintPulseStatusDot(QPainter& painter, QPointF centre, const QColor& colour, double diameter = 12);
// A short text on a rounded box of its colour at 15 %; returns the width used.
double paintPulseBadge(QPainter& painter, QPointF topLeft, const QString& text, const QColor& colour);

class PulseStatusDot : public QWidget {
  Q_OBJECT
 public:
  PulseStatusDot(QColor colour, int diameter = 12, QWidget* parent = nullptr);
  void setColour(QColor colour);
  QColor colour() const { return colour_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor colour_;
};

class PulseBadge : public QLabel {
  Q_OBJECT
 public:
  PulseBadge(const QString& text, QColor colour, QWidget* parent = nullptr);
};

// A large faded icon, the message, an optional secondary line and an optional button, centred.
class PulseCenteredMessage : public QWidget {
  Q_OBJECT
 public:
  explicit PulseCenteredMessage(QWidget* parent = nullptr);
  void show(Icon icon, const QString& message, const QString& secondary = {},
            const QString& button = {});
  QString message() const;
  QString secondary() const;
  QPushButton* button() const { return button_; }

 protected:
  void changeEvent(QEvent* event) override;

 Q_SIGNALS:
  void buttonClicked();

 private:
  void repaintIcon();
  QLabel* icon_;
  QLabel* message_;
  QLabel* secondary_;
  QPushButton* button_;
  std::optional<Icon> iconKind_;
};

// A monitoring dialog's frame: the title on top, then what the caller adds to the layout.
QVBoxLayout* pulseDialogFrame(QDialog* dialog, const QString& name, const QString& title);
// The dialog's button row: a flat cancel (none for an empty text) and the filled confirm button
// in the primary colour or `confirmColour`; returns the confirm button.
QPushButton* pulseDialogActions(QDialog* dialog, QVBoxLayout* layout, const QString& cancelText,
                                const QString& confirmName, const QString& confirmText,
                                std::optional<QColor> confirmColour = std::nullopt);

// ---- page scaffold shared by the monitoring pages
// The surface text colour of the theme around `w`.
QColor pulseInk(const QWidget* w);

// ---- painted rows
// The item data a painted row reads. The item's display text is the title, then the subtitle
// lines after line breaks.
struct PaintedRow {
  enum Role : int {
    indexRole = Qt::UserRole + 1,  // the caller's own index
    leadingIconRole,               // an Icon at the start, drawn muted
    leadingRoundRole,              // true: that icon sits on a round disc in the primary colour
    avatarUrlRole,                 // a picture (the title's initials as its fallback)
    trailingTextRole,              // a large value at the end
    trailingIconRole,              // an Icon at the end, in trailingColourRole
    trailingColourRole,
    actionRole,                    // the button at the very end: PaintedRowAction
    actionEnabledRole,             // false: that button shows dimmed and does nothing
    keyRole,                       // the row's key, as a widget row's object name would be
  };
};
enum class PaintedRowAction { none, remove, menu };

// One painted list of rows: the leading icon, disc or avatar, the title over its muted subtitle,
// the trailing value or icon and an icon button at the end; thin dividers between rows; the
// row under the pointer lightens. No widget per row: only the rows in view are painted.
class PaintedRowDelegate : public QStyledItemDelegate {
 public:
  using Action = std::function<void(int row, QRect button)>;
  PaintedRowDelegate(QListView* view, Action onAction, QString buttonTip = {});

  void setButtonTip(QString tip) { buttonTip_ = std::move(tip); }
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;
  // The end button's icon: 24 px, 16 from the row's end; its hit area reaches 12 px further.
  static QRectF buttonBox(const QRect& row);
  // Whether the last click on the list ended on this row's end button. The view reports the
  // click on the row before the button takes it, so a row's tap asks this first.
  bool releasedOnButton(const QModelIndex& index) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QListView* view_;
  QPointF lastRelease_{-1, -1};
  mutable ViewAvatarPictures pictures_;
  Action onAction_;
  QString buttonTip_;
};

// A list view for painted rows over `rows`: no frame, per-pixel scrolling, hover, see-through.
QListView* paintedRowList(const QString& name, QAbstractItemModel* rows, QWidget* parent);

// ---- tree
// Folders grouped by parent and monitors by folder, each group sorted; only what the roots
// reach takes part in anything. Of folders sharing an id the first counts, and a folder that is
// its own ancestor is dropped, so every walk down from a folder ends.
class PulseTree {
 public:
  static PulseTree build(std::vector<proto::PulseFolder> folders,
                         std::vector<proto::PulseMonitor> monitors);

  const std::vector<proto::PulseFolder>& folders() const { return folders_; }
  const std::vector<proto::PulseMonitor>& monitors() const { return monitors_; }
  const proto::PulseFolder& folder(std::size_t i) const { return folders_[i]; }
  const proto::PulseMonitor& monitor(std::size_t i) const { return monitors_[i]; }
  // Indexes into folders() / monitors(); none gives the roots.
  const std::vector<std::size_t>& subfolders(std::optional<std::int64_t> parentId) const;
  const std::vector<std::size_t>& monitorsIn(std::optional<std::int64_t> folderId) const;
  const std::vector<std::size_t>& rootFolders() const { return subfolders(std::nullopt); }
  const std::vector<std::size_t>& rootMonitors() const { return monitorsIn(std::nullopt); }
  // The status of the first unpaused monitor met with the highest rank, depth first, monitors
  // before sub-folders; none for a subtree without unpaused monitors.
  // Worked out once per build and kept by replaceMonitor.
  std::optional<std::string> rollup(std::int64_t folderId) const;

  // Puts a monitor's new state in place of the listed one with its id when its place in the
  // tree stays (same folder, same name). Gives the monitor's index; none when the tree has to
  // be built again (unknown id, moved or renamed). The roll-ups follow with rollUpReplaced.
  std::optional<std::size_t> replaceMonitor(const proto::PulseMonitor& monitor);
  // Redoes the roll-ups above the monitors replaced since, each folder once, and gives the
  // folders whose roll-up changed.
  std::vector<std::int64_t> rollUpReplaced();

 private:
  void rollUp();
  std::optional<std::string> rollupOf(std::int64_t folderId) const;
  std::vector<proto::PulseFolder> folders_;
  std::vector<proto::PulseMonitor> monitors_;
  std::map<std::optional<std::int64_t>, std::vector<std::size_t>> foldersByParent_;
  std::map<std::optional<std::int64_t>, std::vector<std::size_t>> monitorsByFolder_;
  std::unordered_map<std::int64_t, std::optional<std::string>> rollups_;
  std::unordered_map<std::int64_t, std::size_t> folderAt_;
  // The first listed monitor of each id, the one that status events replace.
  std::unordered_map<std::int64_t, std::size_t> monitorAt_;
  // Folders holding a replaced monitor, not rolled up yet.
  std::vector<std::int64_t> replacedIn_;
};

// The monitor tile's second line: the status text when not blank, else the probe's expiry or
// last check, or the last beat.
QString pulseMonitorSubtitle(const KivL10n& strings, const proto::PulseMonitor& monitor,
                             const proto::PulseTlsProbe* probe, std::int64_t nowMillis,
                             const QString& localeCode);

// ---- dialogs' rules
// The trimmed text as a 64-bit integer; the default for empty, non-integer or overflowing text.
std::int64_t pulseIntOr(const QString& text, std::int64_t fallback);
// The name prompt's rule: something left after trimming.
bool pulseNameValid(const QString& text);

// What the new-monitor dialog gives back; fifteen values, all filled for both kinds.
struct PulseNewMonitor {
  QString name;
  std::optional<std::int64_t> folderId;
  std::int64_t periodSeconds = 300;
  std::int64_t graceSeconds = 120;
  std::string kind = "heartbeat";
  QString connectHost;
  std::int64_t port = 443;
  QString serverName;
  std::int64_t timeoutSeconds = 10;
  std::string validationMode = "publicPki";
  std::optional<QString> expectedThumbprint;
  std::int64_t warnBeforeDays = 30;
  std::int64_t errorBeforeDays = 14;
  QString thresholdDays;
  std::optional<QString> certificateSetKey;
  bool isProbe() const { return kind == "tlsProbe"; }
  bool operator==(const PulseNewMonitor&) const = default;
};

inline constexpr std::string_view kPulseDefaultThresholds = "30,14,7,1";

// The new-monitor dialog's state without widgets.
struct PulseNewMonitorForm {
  std::string kind = "heartbeat";
  std::string validationMode = "publicPki";
  std::optional<std::int64_t> folderId;
  std::int64_t periodSeconds = 300;
  bool periodChosen = false;
  QString name;
  QString grace = QStringLiteral("120");
  QString host;
  QString port = QStringLiteral("443");
  QString serverName;
  QString timeout = QStringLiteral("10");
  QString thumbprint;
  QString warn = QStringLiteral("30");
  QString error = QStringLiteral("14");
  QString thresholds = QString::fromLatin1(kPulseDefaultThresholds.data(), kPulseDefaultThresholds.size());
  QString certificateSet;

  // The period follows the kind until the user picks one.
  void chooseKind(std::optional<std::string> chosen);
  void choosePeriod(std::optional<std::int64_t> chosen);
  void chooseValidation(std::optional<std::string> chosen);
  bool valid() const;
  // None while invalid.
  std::optional<PulseNewMonitor> submit() const;
};

// The command that sends one beat. It keeps the plain form while the token has no quote or
// control character and the URL only safe characters; otherwise both are single-quoted for
// the shell, so nothing in them runs when pasted.
QString pulseBeatCommand(const QString& beatUrl, const QString& token);

}  // namespace kiv::messenger
