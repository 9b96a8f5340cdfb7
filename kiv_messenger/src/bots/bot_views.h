#pragma once
// The dialogs and small views the bot screens share: the create form, the access token shown
// once, the confirmations before a rotation and before letting a bot read everything, the
// partial-privacy warning, the audit-log rows and the read-mode line; and CopyableField, the
// copyable value box other screens (integrations, platform secrets) use too.
//
// The rules live in plain functions and BotCreateForm, tested without widgets; the widgets are
// thin. Server texts (names, e-mails, details) are shown as plain text only.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <functional>

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "protocol/all.h"

class QLabel;
class QPainter;
class QLineEdit;
class QListView;
class QPushButton;
class QStandardItemModel;

namespace kiv::messenger {

class KivL10n;
class KivPageStack;

// Capability ids in catalogue order.
inline constexpr std::array<std::string_view, 4> kBotCapabilities = {
    "read_only", "send_messages", "manage_room", "webhook_target"};
QString botCapabilityLabel(const KivL10n& strings, std::string_view id);
// A bot's stored capabilities (ids joined by ",") as their labels joined by ", ", in the stored
// order; "no capabilities" when there are none.
QString botCapabilitiesLine(const KivL10n& strings, std::string_view capabilities);

// The result of the create dialog.
struct BotCreateRequest {
  QString name;                       // trimmed
  std::optional<QString> ownerEmail;  // trimmed; absent when not asked
  std::vector<std::string> capabilities;  // catalogue order
  bool discoverable = false;
  std::string readMode = "read_addressed";
  // The ids joined by "," without spaces, as the server takes them.
  std::string capabilitiesText() const;
};

// The create dialog's state and validity, re-checked on every change.
class BotCreateForm {
 public:
  explicit BotCreateForm(bool asksOwnerEmail) : asksEmail_(asksOwnerEmail) {}
  void setName(QString name) { name_ = std::move(name); }
  void setOwnerEmail(QString email) { email_ = std::move(email); }
  void setCapability(std::string_view id, bool checked);
  bool hasCapability(std::string_view id) const;
  void setDiscoverable(bool on) { discoverable_ = on; }
  void setReadMode(std::string mode) { readMode_ = std::move(mode); }
  const std::string& readMode() const { return readMode_; }
  bool asksOwnerEmail() const { return asksEmail_; }
  bool valid() const;
  // None while invalid.
  std::optional<BotCreateRequest> request() const;

 private:
  bool asksEmail_;
  QString name_;
  QString email_;
  std::array<bool, 4> checked_ = {false, true, false, false};  // only "send_messages"
  bool discoverable_ = false;
  std::string readMode_ = "read_addressed";
};

// Trimmed, holds "@" and neither starts nor ends with it.
bool botOwnerEmailAcceptable(const QString& email);

// The audit row's title: the action's label, or the action itself when unknown.
QString botAuditActionLabel(const KivL10n& strings, const std::string& action);
// The actor: the e-mail, else "the bot itself" for a denied action, else "system".
QString botAuditActor(const KivL10n& strings, const proto::BotAuditEvent& event);
// "actor · time" (and the details on a line of their own when present).
QString botAuditSubtitle(const KivL10n& strings, const proto::BotAuditEvent& event,
                         std::int64_t nowMillis);

// Whether a read-mode change leaves subscriptions the mode does not reach: only after a switch
// that does not read everything, with unbound subscriptions.
bool botPrivacyWarningApplies(const proto::BotReadModeResult& result);

// "Commands: /start, /help" or "no commands declared".
QString botCommandsLine(const KivL10n& strings, const std::vector<proto::BotCommand>& commands);

// A description as the edit field keeps it: at most 512 UTF-16 units, never half a pair.
inline constexpr int kBotDescriptionMax = 512;
QString cutBotDescription(const QString& text);

// Plain text wrapped to `width` in at most `maxLines` lines, the last one cut with an ellipsis,
// for the bot lists' painted rows: its height, and painting it with its top left at `at`
// (returns the height painted).
int botWrappedHeight(const QFont& font, const QString& text, int width, int maxLines);
int paintBotWrapped(QPainter& painter, QPoint at, int width, const QFont& font, const QColor& colour,
                    const QString& text, int maxLines);

// A value in selectable monospace on at most two lines with a copy button; copying puts the
// whole value on the clipboard as a secret (copySecret) and shows `copiedMessage` (else "URL
// copied") for 2 s. Every value shown this way is a secret: tokens, webhook addresses, keys.
class CopyableField : public QWidget {
  Q_OBJECT
 public:
  explicit CopyableField(QString value, std::optional<QString> copiedMessage = std::nullopt,
                         QWidget* parent = nullptr);
  QString value() const { return value_; }
  QPushButton* copyButton() const { return copy_; }
  void copy();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QString value_;
  std::optional<QString> copied_;
  QPushButton* copy_;
};

// The create dialog; exec() and then request() (none when cancelled).
class BotCreateDialog : public QDialog {
  Q_OBJECT
 public:
  BotCreateDialog(bool asksOwnerEmail, QWidget* parent);
  const BotCreateForm& form() const { return form_; }
  std::optional<BotCreateRequest> request() const { return result_; }
  QPushButton* createButton() const { return create_; }
  void submit();

 private:
  void refresh();
  BotCreateForm form_;
  std::optional<BotCreateRequest> result_;
  QPushButton* create_ = nullptr;
};

// The small pieces of the bot and integration dialogs: server texts only ever as plain text.
QColor botErrorColour(const QWidget* widget);
QLabel* botPlainLabel(const QString& name, const QString& text, QWidget* parent);
QLabel* botHeadingLabel(const QString& name, const QString& text, QWidget* parent);
// Smaller text; below an opacity of 1 in the theme's secondary ink.
QLabel* botSmallLabel(const QString& name, const QString& text, double opacity, QWidget* parent);
// A modal dialog titled `title` around `body` with an optional cancel and an accept button
// (object names: name, name + "Title", name + "Cancel", name + "Accept"); the exec result.
int runBotDialog(QWidget* context, const QString& name, const QString& title, QWidget* body,
                 const QString& cancel, const QString& accept);

// Shows the token once, with a copy button; returns when closed.
void showBotTokenDialog(QWidget* context, const QString& accessToken);
// True only when the user chose to go on; dismissing answers false.
bool confirmBotTokenRotation(QWidget* context);
bool confirmBotReadsEverything(QWidget* context);
// Shows the warning when it applies; returns at once otherwise.
void warnPrivacyPartiallyEffective(QWidget* context, const proto::BotReadModeResult& result);

// The one-line read mode: eye and "Reads ALL messages" in the error colour, else the shield and
// the addressed headline; the detailed form adds the explanation.
class BotReadModeLine : public QWidget {
  Q_OBJECT
 public:
  BotReadModeLine(bool readsAll, bool detailed, QWidget* parent = nullptr);
  QString headline() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  bool readsAll_;
  bool detailed_;
  QLabel* icon_;
  QLabel* headline_;
};

// The audit sheet: loads the bot's events once when made (no reload inside), then shows one
// row per event in the order received: the action's label, the actor and the long relative
// time, and the details when present.
using BotAuditLoader = std::function<QCoro::Task<std::vector<proto::BotAuditEvent>>()>;

class BotAuditSheet : public QWidget {
  Q_OBJECT
 public:
  enum class Load { loading, failed, ready };
  BotAuditSheet(const QString& botName, BotAuditLoader loader, QWidget* parent = nullptr);
  Load load() const { return load_; }
  // The rows' titles and subtitles, as shown.
  QStringList rowTexts() const;
  QString messageText() const;

 private:
  static QCoro::Task<> run(QPointer<BotAuditSheet> self, BotAuditLoader loader);
  void present(std::optional<std::vector<proto::BotAuditEvent>> events);
  Load load_ = Load::loading;
  KivPageStack* stack_;
  QLabel* message_;
  QListView* list_;
  QStandardItemModel* rows_;
};
// Opens the sheet modally (at most 70 % of the window's height).
void showBotAuditSheet(QWidget* context, const QString& botName, BotAuditLoader loader);

}  // namespace kiv::messenger
