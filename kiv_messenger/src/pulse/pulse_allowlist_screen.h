#pragma once
// The probe allowlist page: the addresses, networks and ports TLS probes may connect to, with
// one target added through the entry dialog, many through the paste dialog and entries removed
// after a confirmation. PulseAllowlistModel holds the state and the flows; PulseAllowlistScreen
// only shows them. The Pulse screen pushes the page with its facade:
//
//   co_await KivMessenger::openScreen(this, [pulse] { return new PulseAllowlistScreen(pulse); });
//
// Every reload shows loading, and any failed load shows the access message. A failed action is
// shown in a snack bar and not reported. The paste loop sends one target at a time and runs to
// its end even when the page closes meanwhile; only its screen updates are skipped then.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "protocol/pulse_probe_allowlist_entry.h"
#include "pulse/kiv_messenger_pulse.h"
#include "pulse/probe_allowlist_paste.h"

class QLabel;
class QLineEdit;
class QListView;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace kiv::messenger {

class KivL10n;
class KivPageStack;

// What the entry dialog gives back.
struct AllowlistNewEntry {
  QString address;                          // trimmed, not empty
  std::optional<std::int64_t> prefixLength;  // none when blank or no integer
  std::int64_t port = 0;                     // 1 to 65535
  std::optional<QString> note;               // trimmed, none when blank
  bool operator==(const AllowlistNewEntry&) const = default;
};

// The trimmed text as a 64-bit decimal integer; none when it is none (too long ones included).
std::optional<std::int64_t> allowlistInteger(const QString& text);
// "Create" of the entry dialog: a trimmed address and a port of 1 to 65535.
bool allowlistEntryComplete(const QString& address, const QString& port);
// The dialog's result from its four fields, or none while incomplete.
std::optional<AllowlistNewEntry> allowlistEntryFrom(const QString& address, const QString& mask,
                                                    const QString& port, const QString& note);
// address[/prefix]:port, IPv6 without brackets.
QString allowlistEntryTitle(const proto::PulseProbeAllowlistEntry& entry);

// A short message of the page.
struct AllowlistNotice {
  enum class Kind { actionFailed, notAllowed, nothingParsed, pasted };
  Kind kind = Kind::actionFailed;
  QString reason;        // notAllowed: the server's reason
  std::int64_t added = 0;
  std::int64_t present = 0;
  std::int64_t rejected = 0;  // also nothingParsed's count
  bool operator==(const AllowlistNotice&) const = default;
};
QString allowlistNoticeText(const KivL10n& strings, const AllowlistNotice& notice);

class PulseAllowlistModel : public QObject {
  Q_OBJECT
 public:
  enum class Load { loading, failed, ready };

  explicit PulseAllowlistModel(std::shared_ptr<KivMessengerPulse> pulse, QObject* parent = nullptr);

  Load load() const { return load_; }
  const std::vector<proto::PulseProbeAllowlistEntry>& entries() const { return entries_; }
  bool busy() const { return busy_; }
  const std::shared_ptr<KivMessengerPulse>& pulse() const { return pulse_; }

  // Starts a new load; an older one still running is dropped when it ends.
  void reload();
  // The flows after their dialogs said yes.
  void add(AllowlistNewEntry entry);
  void remove(std::int64_t id);
  void paste(QString text, std::optional<QString> note);

 Q_SIGNALS:
  void changed();
  void notice(const kiv::messenger::AllowlistNotice& notice);

 private:
  static QCoro::Task<> runLoad(QPointer<PulseAllowlistModel> self,
                               std::shared_ptr<KivMessengerPulse> pulse, std::uint64_t generation);
  static QCoro::Task<> runAdd(QPointer<PulseAllowlistModel> self,
                              std::shared_ptr<KivMessengerPulse> pulse, AllowlistNewEntry entry);
  static QCoro::Task<> runRemove(QPointer<PulseAllowlistModel> self,
                                 std::shared_ptr<KivMessengerPulse> pulse, std::int64_t id);
  static QCoro::Task<> runPaste(QPointer<PulseAllowlistModel> self,
                                std::shared_ptr<KivMessengerPulse> pulse, ProbeAllowlistPaste paste,
                                std::optional<std::string> note);
  void setBusy(bool busy);

  std::shared_ptr<KivMessengerPulse> pulse_;
  Load load_ = Load::loading;
  std::vector<proto::PulseProbeAllowlistEntry> entries_;
  bool busy_ = false;
  std::uint64_t generation_ = 0;
};

// The entry dialog: address, mask, port (443 at first) and note; "Create" only when complete.
class PulseAllowlistEntryDialog : public QDialog {
  Q_OBJECT
 public:
  explicit PulseAllowlistEntryDialog(QWidget* parent = nullptr);
  std::optional<AllowlistNewEntry> result() const;
  QLineEdit* addressField() const { return address_; }
  QLineEdit* maskField() const { return mask_; }
  QLineEdit* portField() const { return port_; }
  QLineEdit* noteField() const { return note_; }
  QPushButton* createButton() const { return create_; }

 private:
  void recheck();
  QLineEdit* address_;
  QLineEdit* mask_;
  QLineEdit* port_;
  QLineEdit* note_;
  QPushButton* create_;
};

// The paste dialog: the pasted text with live counts and the first rejected lines, and a note.
class PulseAllowlistPasteDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kPreviewLines = 5;
  explicit PulseAllowlistPasteDialog(QWidget* parent = nullptr);
  QString text() const;
  std::optional<QString> note() const;
  QPlainTextEdit* textField() const { return text_; }
  QLineEdit* noteField() const { return note_; }
  QLabel* parsedLabel() const { return parsed_; }
  QLabel* rejectedLabel() const { return rejected_; }
  QLabel* previewLabel() const { return preview_; }
  QPushButton* createButton() const { return create_; }

 private:
  void recount();
  QPlainTextEdit* text_;
  QLabel* parsed_;
  QLabel* rejected_;
  QLabel* preview_;
  QLineEdit* note_;
  QPushButton* create_;
};

class PulseAllowlistScreen : public QWidget {
  Q_OBJECT
 public:
  explicit PulseAllowlistScreen(std::shared_ptr<KivMessengerPulse> pulse, QWidget* parent = nullptr);
  PulseAllowlistModel* model() const { return model_; }

  // The flows' dialogs, opened without blocking; each flow goes on when its dialog closes.
  PulseAllowlistEntryDialog* openEntryDialog();
  PulseAllowlistPasteDialog* openPasteDialog();
  QDialog* openRemoveDialog(std::int64_t id);

  QToolButton* pasteButton() const { return paste_; }
  QPushButton* allowButton() const { return allow_; }
  QListView* list() const { return list_; }
  // The text in the centre (loading: empty; failure; empty list).
  QString centreText() const;
  bool showsList() const;
  bool showsProgress() const;

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refresh();
  void placeAllowButton();
  PulseAllowlistModel* model_;
  QLabel* title_;
  QToolButton* paste_;
  QPushButton* allow_;
  KivPageStack* body_;
  QLabel* centreIcon_;
  QLabel* centreText_;
  QListView* list_;
  class Rows;
  Rows* rows_;
};

}  // namespace kiv::messenger
