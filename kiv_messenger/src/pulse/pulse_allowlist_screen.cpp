/*
 * Shows and edits the list of addresses that probes may connect to. The page opens dialogs, the
 * accepted dialogs call the model, and the model runs its requests as detached coroutines that
 * report back through two signals: changed, which makes the page redraw itself from the model's
 * state, and notice, which becomes a short message. A busy flag in the model admits one change at
 * a time, and a generation number drops the answers of outdated loads. The coroutines hold the
 * model weakly and check it after their last wait, since the page may be gone by then.
 */
#include "pulse/pulse_allowlist_screen.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QSet>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include "async/detach.h"
#include "i18n/kiv_l10n.h"
#include "pulse/pulse_shared.h"
#include "ui/icons.h"
#include "ui/page_skeleton.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"

namespace kiv::messenger {

namespace {

// The fallback to English lets the dialogs and the page work in a widget tree without strings, so
// callers can use the result without a null test.
std::shared_ptr<const KivL10n> allowlistStrings(const QWidget* widget) {
  auto strings = KivL10n::maybeOf(widget);
  return strings ? strings : KivL10n::forLanguage(UiLanguage::en);
}

QColor allowlistErrorColour(const QWidget* widget) {
  // The theme's error colour may be absent; the fallback is an opaque red.
  return QColor::fromRgba(schemeOf(widget).error.value_or(0xFFB3261E));
}

// Text of nothing but spaces counts as absent, so a note of "  " becomes no note instead of an
// empty one.
std::optional<QString> trimmedOrNone(const QString& text) {
  QString t = text.trimmed();
  if (t.isEmpty()) return std::nullopt;
  return t;
}

// Heights in pixels. A row with a note needs the taller one; the last constant is the height of
// the empty row that ends the list.
constexpr int kRowHeightOneLine = 56;
constexpr int kRowHeightTwoLines = 72;
constexpr int kDeleteArea = 48;
constexpr int kListBottomSpace = 96;

}  // namespace

// ---- rules

std::optional<std::int64_t> allowlistInteger(const QString& text) {
  // The whole trimmed text has to be a decimal number: " 443 " gives 443, while "44x", an empty
  // text or a number too large for 64 bits gives none. A sign is accepted, so "-1" gives -1 and
  // checking the range is left to the caller.
  bool ok = false;
  const qlonglong value = text.trimmed().toLongLong(&ok, 10);
  if (!ok) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// Decides whether the entry dialog may be confirmed. The port is tested for presence before it is
// read, and 0 and 65536 fall just outside the range. The mask and the note play no part.
bool allowlistEntryComplete(const QString& address, const QString& port) {
  const auto p = allowlistInteger(port);
  return !address.trimmed().isEmpty() && p && *p >= 1 && *p <= 65535;
}

std::optional<AllowlistNewEntry> allowlistEntryFrom(const QString& address, const QString& mask,
                                                    const QString& port, const QString& note) {
  // This check also guarantees that the port below holds a number, so it can be read without
  // another test.
  if (!allowlistEntryComplete(address, port)) return std::nullopt;
  return AllowlistNewEntry{.address = address.trimmed(),
                           .prefixLength = allowlistInteger(mask),
                           .port = *allowlistInteger(port),
                           .note = trimmedOrNone(note)};
}

QString allowlistEntryTitle(const proto::PulseProbeAllowlistEntry& entry) {
  QString out = QString::fromStdString(entry.address);
  if (entry.prefixLength) out += u'/' + QString::number(*entry.prefixLength);
  return out + u':' + QString::number(entry.port);
}

// Turns a notice into words at the moment it is shown, so the model needs no strings and the text
// follows the current language.
QString allowlistNoticeText(const KivL10n& strings, const AllowlistNotice& notice) {
  switch (notice.kind) {
    case AllowlistNotice::Kind::actionFailed: return strings.pulseActionFailed();
    case AllowlistNotice::Kind::notAllowed: return strings.pulseAddressNotAllowed(notice.reason);
    case AllowlistNotice::Kind::nothingParsed: return strings.pulseAllowlistNotParsed(notice.rejected);
    case AllowlistNotice::Kind::pasted:
      return strings.pulseAllowlistPasted(notice.added, notice.present, notice.rejected);
  }
  // Reached when the kind matches none of the cases; it gives an empty text.
  return {};
}

// ---- model

PulseAllowlistModel::PulseAllowlistModel(std::shared_ptr<KivMessengerPulse> pulse, QObject* parent)
    : QObject(parent), pulse_(std::move(pulse)) {}

// Emits changed only when the value differs, so setting the same state twice causes no second
// redraw.
void PulseAllowlistModel::setBusy(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  Q_EMIT changed();
}

// Starts a load that replaces earlier ones still under way. If load 1 is waiting when load 2
// starts, generation_ is 2, and the answer to load 1 is dropped whenever it arrives. The signal
// goes out before the request, so the page can show progress at once.
void PulseAllowlistModel::reload() {
  const std::uint64_t generation = ++generation_;
  load_ = Load::loading;
  Q_EMIT changed();
  async::detach(runLoad(this, pulse_, generation));
}

// The parameters are taken by value and live in the coroutine's frame, so the facade stays alive
// through the wait even when the model is destroyed.
QCoro::Task<> PulseAllowlistModel::runLoad(QPointer<PulseAllowlistModel> self,
                                           std::shared_ptr<KivMessengerPulse> pulse,
                                           std::uint64_t generation) {
  std::optional<std::vector<proto::PulseProbeAllowlistEntry>> loaded;
  try {
    auto listing = pulse->listProbeAllowlist();
    std::vector<proto::PulseProbeAllowlistEntry> entries = co_await std::move(listing);
    loaded = std::move(entries);
  } catch (...) {
    // Every failure reads as missing access; the page keeps its buttons.
  }
  // The order matters: self is null once the model is destroyed, and the generation can be read
  // only after that test. An outdated load leaves without touching the state or emitting a signal.
  if (!self || self->generation_ != generation) co_return;
  if (loaded) {
    self->entries_ = std::move(*loaded);
    self->load_ = Load::ready;
  } else {
    // A failed load also drops the entries of the previous one, so the model does not offer an old
    // list together with a failed state.
    self->entries_.clear();
    self->load_ = Load::failed;
  }
  Q_EMIT self->changed();
}

void PulseAllowlistModel::add(AllowlistNewEntry entry) {
  // A call during another change is dropped, not queued. The flag is set before the coroutine
  // starts, so a second call cannot slip in between.
  if (busy_) return;
  setBusy(true);
  async::detach(runAdd(this, pulse_, std::move(entry)));
}

QCoro::Task<> PulseAllowlistModel::runAdd(QPointer<PulseAllowlistModel> self,
                                          std::shared_ptr<KivMessengerPulse> pulse,
                                          AllowlistNewEntry entry) {
  std::optional<AllowlistNotice> failure;
  try {
    // The entry's Qt strings become UTF-8 here, at the edge to the facade, and an absent note
    // stays absent.
    auto adding = pulse->addProbeAllowlistEntry(
        {.address = entry.address.toStdString(),
         .prefixLength = entry.prefixLength,
         .port = entry.port,
         .note = entry.note ? std::optional<std::string>(entry.note->toStdString()) : std::nullopt});
    co_await std::move(adding);
  } catch (const proto::ProbeTargetNotAllowedException& e) {
    // This case stands before the general one because it carries a reason that the user should
    // read; other exceptions become the plain "failed" notice.
    failure = AllowlistNotice{.kind = AllowlistNotice::Kind::notAllowed,
                              .reason = QString::fromStdString(e.reason)};
  } catch (...) {
    failure = AllowlistNotice{.kind = AllowlistNotice::Kind::actionFailed};
  }
  // Nothing is awaited after this point, so one test is enough for the lines below, as long as no
  // slot destroys the model.
  if (!self) co_return;
  if (failure) {
    Q_EMIT self->notice(*failure);
  } else {
    // After a success the list is fetched again and not extended locally, so it shows the server's
    // state, including the new entry's id. After a failure nothing is reloaded and the shown list
    // stays.
    self->reload();
  }
  // Comes last on both paths; without it the page would refuse further changes. The reload above
  // has already set the loading state, so this redraw shows progress with the buttons enabled
  // again.
  self->setBusy(false);
}

void PulseAllowlistModel::remove(std::int64_t id) {
  // Shares the busy flag with add and paste, so a removal cannot overlap either of them.
  if (busy_) return;
  setBusy(true);
  async::detach(runRemove(this, pulse_, id));
}

QCoro::Task<> PulseAllowlistModel::runRemove(QPointer<PulseAllowlistModel> self,
                                             std::shared_ptr<KivMessengerPulse> pulse,
                                             std::int64_t id) {
  bool failed = false;
  try {
    auto removing = pulse->removeProbeAllowlistEntry({.id = id});
    co_await std::move(removing);
  } catch (...) {
    failed = true;
  }
  // Ends like runAdd: a failure gives a notice and keeps the list, a success loads it again, and
  // both release the busy flag.
  if (!self) co_return;
  if (failed) {
    Q_EMIT self->notice({.kind = AllowlistNotice::Kind::actionFailed});
  } else {
    self->reload();
  }
  self->setBusy(false);
}

void PulseAllowlistModel::paste(QString text, std::optional<QString> note) {
  if (busy_) return;
  // Parsing comes before the busy flag is set: a text without a target ends in a notice and sends
  // no request, so there is nothing to release.
  ProbeAllowlistPaste parsed = parseProbeAllowlistPaste(text);
  if (parsed.isEmpty()) {
    Q_EMIT notice({.kind = AllowlistNotice::Kind::nothingParsed,
                   .rejected = parsed.rejectedLines.size()});
    return;
  }
  setBusy(true);
  // The note is converted once here, because the same one goes with every target of the paste.
  std::optional<std::string> n;
  if (note) n = note->toStdString();
  async::detach(runPaste(this, pulse_, std::move(parsed), std::move(n)));
}

// Holds the facade, the targets and the note itself: it runs to its end when the page goes,
// and looks at the page only once, at the end.
QCoro::Task<> PulseAllowlistModel::runPaste(QPointer<PulseAllowlistModel> self,
                                            std::shared_ptr<KivMessengerPulse> pulse,
                                            ProbeAllowlistPaste paste,
                                            std::optional<std::string> note) {
  // The rejected count starts with the lines that could not be read, and targets whose request
  // fails are added to it. With 2 unreadable lines and 3 targets, of which one is listed already,
  // one fails and one is new, the summary says 1 added, 1 present and 3 rejected.
  AllowlistNotice summary{.kind = AllowlistNotice::Kind::pasted,
                          .rejected = paste.rejectedLines.size()};
  try {
    QSet<QString> keys;
    // This inner try keeps a failed listing from ending the paste. The listing serves the wording
    // of the summary, not the decision what to send.
    try {
      auto listing = pulse->listProbeAllowlist();
      std::vector<proto::PulseProbeAllowlistEntry> current = co_await std::move(listing);
      for (const auto& e : current)
        keys.insert(QString::fromStdString(e.address) + u':' + QString::number(e.port));
    } catch (...) {
      // Without the list every target counts as new.
    }
    for (const ParsedProbeTarget& target : paste.targets) {
      const QString key = target.key();
      const bool listed = keys.contains(key);
      bool ok = true;
      try {
        // Listed ones go too: the server is the judge of what is there.
        auto adding = pulse->addProbeAllowlistEntry({.address = target.address.toStdString(),
                                                     .prefixLength = target.prefixLength,
                                                     .port = target.port,
                                                     .note = note});
        // Waiting inside the loop sends the targets one after the other, in the order of the
        // paste.
        co_await std::move(adding);
      } catch (...) {
        // A failure is noted for this target alone, and the loop goes on with the next one.
        ok = false;
      }
      if (!ok) {
        // Failure is tested first, so a listed target whose request fails counts as rejected and
        // not as present.
        ++summary.rejected;
      } else if (listed) {
        ++summary.present;
      } else {
        ++summary.added;
        keys.insert(key);
      }
    }
  } catch (...) {
    // An unexpected stop still ends with the summary of what was done.
  }
  if (!self) co_return;
  // The reload follows however many targets failed, since others may have been added before or
  // after them. The summary goes out last, when the page is already loading the new list.
  self->setBusy(false);
  self->reload();
  Q_EMIT self->notice(summary);
}

// ---- rows

class PulseAllowlistScreen::Rows : public QAbstractListModel {
 public:
  // The values are Qt::UserRole + 1 for the note, + 2 for the id and + 3 for the footer. The
  // delegate and the keyboard handler use these sums directly, so a change of the order here has
  // to be made there too.
  enum Role { noteRole = Qt::UserRole + 1, idRole, footerRole };
  explicit Rows(QObject* parent) : QAbstractListModel(parent) {}

  // Keeps a copy of the entries. The two reset calls have to enclose the change, because the view
  // drops its indexes and reads the rows anew on them.
  void setEntries(const std::vector<proto::PulseProbeAllowlistEntry>& entries) {
    beginResetModel();
    entries_ = entries;
    endResetModel();
  }
  // The entries, then one empty row: free space under the last entry, so the floating button
  // never covers it.
  int rowCount(const QModelIndex& parent = {}) const override {
    // Three entries give four rows, and no entries give none, so the footer does not stand alone.
    // A valid parent has no children, as a flat list model requires.
    return parent.isValid() || entries_.empty() ? 0 : static_cast<int>(entries_.size()) + 1;
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    // The row just past the entries is the footer. It answers its own role and nothing else, and
    // returning here keeps the access below within the vector.
    if (index.row() == static_cast<int>(entries_.size())) return role == footerRole ? QVariant(true) : QVariant();
    const auto& e = entries_[static_cast<std::size_t>(index.row())];
    switch (role) {
      case Qt::DisplayRole: return allowlistEntryTitle(e);
      case noteRole: return e.note ? QString::fromStdString(*e.note) : QString();
      // Stored as qlonglong so that the readers' toLongLong gives the id back. An entry without an
      // id gives 0.
      case idRole: return QVariant::fromValue<qlonglong>(e.id.value_or(0));
      default: return {};
    }
  }

 private:
  std::vector<proto::PulseProbeAllowlistEntry> entries_;
};

namespace {

// Paints a row: shield, address line, note line, delete button at the end; a click on the
// button asks to remove the row unless the page is busy.
class AllowlistRowDelegate : public QStyledItemDelegate {
 public:
  // The screen is also the parent object, so the delegate is deleted with it and the plain pointer
  // stays valid for the delegate's use.
  AllowlistRowDelegate(PulseAllowlistScreen* screen, std::function<void(std::int64_t)> onDelete)
      : QStyledItemDelegate(screen), screen_(screen), onDelete_(std::move(onDelete)) {}

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
    // The footer is asked first, because it has no note and would otherwise get the height of a
    // one-line row.
    if (index.data(Qt::UserRole + 3).toBool()) return fullWidthRowHint(kListBottomSpace);
    const bool twoLines = !index.data(Qt::UserRole + 1).toString().isEmpty();
    return fullWidthRowHint(twoLines ? kRowHeightTwoLines : kRowHeightOneLine);
  }

  // Draws straight from the model's roles and the screen's palette. The busy state is not a role,
  // so the view does not learn of a change by itself and has to be told to repaint.
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    if (index.data(Qt::UserRole + 3).toBool()) return;
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const QRect r = option.rect;
    const QColor text = screen_->palette().color(QPalette::WindowText);
    const QColor muted = faded(text, 0.7);
    const QColor divider = faded(text, 0.12);
    paintIcon(*p, Icon::shield, QRectF(r.left() + 16, r.center().y() - 12, 24, 24), muted);
    const QString note = index.data(Qt::UserRole + 1).toString();
    QFont titleFont = option.font;
    titleFont.setPixelSize(15);
    QFont noteFont = option.font;
    noteFont.setPixelSize(13);
    // A margin of 16, the icon's 24 and a gap of 16 put the text 56 pixels from the left edge. On
    // the right it ends 4 pixels before the delete area, so long text is cut with an ellipsis and
    // does not run under the button.
    const int textLeft = r.left() + 16 + 24 + 16;
    const int textRight = r.right() - kDeleteArea - 4;
    p->setFont(titleFont);
    p->setPen(text);
    const QFontMetrics tm(titleFont);
    const QFontMetrics nm(noteFont);
    // The title and the note are centred as one block. With heights of 18 and 16 the block is 18 +
    // 2 + 16 = 36, so the title starts 18 above the row's centre; without a note the title is
    // centred alone.
    const int block = tm.height() + (note.isEmpty() ? 0 : 2 + nm.height());
    int y = r.center().y() - block / 2;
    p->drawText(QRect(textLeft, y, textRight - textLeft, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                tm.elidedText(index.data().toString(), Qt::ElideRight, textRight - textLeft));
    if (!note.isEmpty()) {
      y += tm.height() + 2;
      p->setFont(noteFont);
      p->setPen(muted);
      p->drawText(QRect(textLeft, y, textRight - textLeft, nm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                  nm.elidedText(note, Qt::ElideRight, textRight - textLeft));
    }
    const bool busy = screen_->model()->busy();
    // While a change is running the icon is fainter, matching the click handler, which then does
    // nothing.
    paintIcon(*p, Icon::deleteOutline, deleteBox(r), busy ? faded(text, 0.3) : muted);
    p->setPen(divider);
    // QRect::bottom is the last pixel row inside the rectangle. The added half puts the line on
    // that row's centre, so it stays sharp with antialiasing on.
    p->drawLine(QPointF(r.left() + 16, r.bottom() + 0.5), QPointF(r.right() - 16, r.bottom() + 0.5));
    p->restore();
  }

  bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
    // Acts on release, not on press. Returning false leaves other events, and those on the footer,
    // to the view.
    if (event->type() != QEvent::MouseButtonRelease || index.data(Qt::UserRole + 3).toBool())
      return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    // The 24-pixel box grows by 12 on each side to a 48-pixel target, wider than the drawn icon.
    if (!deleteBox(option.rect).adjusted(-12, -12, 12, 12).contains(mouse->position())) return false;
    // While busy the click is consumed without effect, so nothing else reacts to it either.
    if (screen_->model()->busy()) return true;
    // Passes the entry's id and not the row number, since rows can shift when the list is loaded
    // again.
    onDelete_(index.data(Qt::UserRole + 2).toLongLong());
    return true;
  }

  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override {
    if (event->type() == QEvent::ToolTip &&
        deleteBox(option.rect).adjusted(-12, -12, 12, 12).contains(event->pos())) {
      QToolTip::showText(event->globalPos(), allowlistStrings(screen_)->pulseAllowlistRemove(), view);
      return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  }

  // The one place that says where the button is; painting, clicks and the tooltip all use it. For
  // a row whose right edge is 399 the box starts at 399 - 48 + 12 = 363 and ends at 387; grown by
  // 12 for the pointer it covers 351 to 399.
  static QRectF deleteBox(const QRect& row) {
    return {static_cast<double>(row.right() - kDeleteArea + 12), row.center().y() - 12.0, 24, 24};
  }

 private:
  PulseAllowlistScreen* screen_;
  std::function<void(std::int64_t)> onDelete_;
};

QPushButton* dialogButton(const QString& name, const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  b->setMinimumHeight(36);
  return b;
}


// "Cancel" (rejects) and the confirming button at the bottom right; returns the latter.
QPushButton* dialogButtons(QDialog* dialog, QVBoxLayout* layout, const QString& confirmName,
                           const QString& confirmText) {
  // The texts are looked up from the dialog's parent, the same widget the dialogs use for their
  // own texts.
  const auto strings = allowlistStrings(dialog->parentWidget());
  auto* row = new QHBoxLayout();
  // The stretch in front pushes both buttons to the right.
  row->addStretch(1);
  auto* cancel = dialogButton(QStringLiteral("pulseAllowlistCancel"), strings->pulseCancel(), dialog);
  cancel->setFlat(true);
  auto* confirm = dialogButton(confirmName, confirmText, dialog);
  // The dialog's main action: filled, unlike Cancel.
  setKivFilledLook(confirm, 36, 18);
  row->addWidget(cancel);
  row->addWidget(confirm);
  layout->addLayout(row);
  // Cancel is connected here; the confirming button is returned unconnected, because the callers
  // differ in what they check before accepting.
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  return confirm;
}

}  // namespace

// ---- entry dialog

PulseAllowlistEntryDialog::PulseAllowlistEntryDialog(QWidget* parent) : QDialog(parent) {
  const auto strings = allowlistStrings(parent);
  QVBoxLayout* layout =
      pulseDialogFrame(this, QStringLiteral("pulseAllowlistEntryDialog"), strings->pulseAllowlistAllow());
  address_ = new QLineEdit(this);
  address_->setObjectName(QStringLiteral("pulseAllowlistAddress"));
  address_->setPlaceholderText(strings->pulseAllowlistAddressField());
  layout->addWidget(address_);
  auto* row = new QHBoxLayout();
  row->setSpacing(12);
  mask_ = new QLineEdit(this);
  mask_->setObjectName(QStringLiteral("pulseAllowlistMask"));
  mask_->setPlaceholderText(strings->pulseAllowlistMaskField());
  // The hint chooses the on-screen keyboard but does not limit what can be typed or pasted, so the
  // text still goes through allowlistInteger.
  mask_->setInputMethodHints(Qt::ImhDigitsOnly);
  // With 443 filled in, typing an address is enough to enable the button.
  port_ = new QLineEdit(QStringLiteral("443"), this);
  port_->setObjectName(QStringLiteral("pulseAllowlistPort"));
  port_->setPlaceholderText(strings->pulseAllowlistPortField());
  port_->setInputMethodHints(Qt::ImhDigitsOnly);
  row->addWidget(mask_);
  row->addWidget(port_);
  layout->addLayout(row);
  note_ = new QLineEdit(this);
  note_->setObjectName(QStringLiteral("pulseAllowlistNote"));
  note_->setPlaceholderText(strings->pulseAllowlistNoteField());
  layout->addWidget(note_);
  create_ = dialogButtons(this, layout, QStringLiteral("pulseAllowlistCreate"), strings->pulseCreate());
  // Enter in one of the fields now presses this button, provided it is enabled.
  create_->setDefault(true);
  connect(create_, &QPushButton::clicked, this, [this] {
    // Calls this class's own result, which gives the entry and hides QDialog::result with its
    // integer code. The dialog closes only when the fields make a complete entry.
    if (result()) accept();
  });
  // Only the address and the port decide whether the entry is complete, so the mask and the note
  // need no connection.
  connect(address_, &QLineEdit::textChanged, this, &PulseAllowlistEntryDialog::recheck);
  connect(port_, &QLineEdit::textChanged, this, &PulseAllowlistEntryDialog::recheck);
  // Run once by hand because no text has changed yet: the address is empty, so the button starts
  // disabled.
  recheck();
  address_->setFocus();
  resize(420, sizeHint().height());
}

void PulseAllowlistEntryDialog::recheck() {
  create_->setEnabled(allowlistEntryComplete(address_->text(), port_->text()));
}

// Builds the entry from the fields on each call and stores nothing, so the page can ask again
// after the dialog was accepted.
std::optional<AllowlistNewEntry> PulseAllowlistEntryDialog::result() const {
  return allowlistEntryFrom(address_->text(), mask_->text(), port_->text(), note_->text());
}

// ---- paste dialog

PulseAllowlistPasteDialog::PulseAllowlistPasteDialog(QWidget* parent) : QDialog(parent) {
  const auto strings = allowlistStrings(parent);
  QVBoxLayout* layout =
      pulseDialogFrame(this, QStringLiteral("pulseAllowlistPasteDialog"), strings->pulseAllowlistPaste());
  layout->setSpacing(10);
  text_ = new QPlainTextEdit(this);
  text_->setObjectName(QStringLiteral("pulseAllowlistPasteText"));
  text_->setPlaceholderText(strings->pulseAllowlistPasteHint());
  // Without wrapping, one line on the screen is one line of the paste, which is the unit the
  // parser reads.
  text_->setLineWrapMode(QPlainTextEdit::NoWrap);
  const int line = QFontMetrics(text_->font()).lineSpacing();
  // The field is between five and twelve text lines high, plus 12 pixels. At a line spacing of 16
  // that is 92 to 204, and a longer paste scrolls.
  text_->setMinimumHeight(line * 5 + 12);
  text_->setMaximumHeight(line * 12 + 12);
  layout->addWidget(text_);
  parsed_ = new QLabel(this);
  parsed_->setTextFormat(Qt::PlainText);
  layout->addWidget(parsed_);
  rejected_ = new QLabel(this);
  rejected_->setTextFormat(Qt::PlainText);
  followInk(rejected_, readableErrorOf);
  layout->addWidget(rejected_);
  preview_ = new QLabel(this);
  // The preview repeats pasted text, so it must be plain: the label would otherwise detect rich
  // text and render tags instead of showing them.
  preview_->setTextFormat(Qt::PlainText);
  QFont pf = preview_->font();
  pf.setPixelSize(11);
  preview_->setFont(pf);
  layout->addWidget(preview_);
  note_ = new QLineEdit(this);
  note_->setObjectName(QStringLiteral("pulseAllowlistPasteNote"));
  note_->setPlaceholderText(strings->pulseAllowlistNoteField());
  layout->addWidget(note_);
  create_ = dialogButtons(this, layout, QStringLiteral("pulseAllowlistCreate"), strings->pulseCreate());
  connect(create_, &QPushButton::clicked, this, [this] {
    // Reads the text again at the click and accepts only if it has at least one target. Unreadable
    // lines do not stop the paste; they are counted in its summary.
    if (!parseProbeAllowlistPaste(text()).isEmpty()) accept();
  });
  connect(text_, &QPlainTextEdit::textChanged, this, &PulseAllowlistPasteDialog::recount);
  // Sets the count, hides the two labels for rejected lines and disables the button for the empty
  // field.
  recount();
  text_->setFocus();
  resize(480, sizeHint().height());
}

QString PulseAllowlistPasteDialog::text() const { return text_->toPlainText(); }

// One note for the whole paste; a blank field gives none.
std::optional<QString> PulseAllowlistPasteDialog::note() const { return trimmedOrNone(note_->text()); }

void PulseAllowlistPasteDialog::recount() {
  const auto strings = allowlistStrings(parentWidget());
  // Uses the parser that the model uses later, so the number shown is the number of targets sent.
  // A repeated address and port therefore counts once.
  const ProbeAllowlistPaste paste = parseProbeAllowlistPaste(text());
  parsed_->setText(strings->pulseAllowlistParsed(static_cast<std::int64_t>(paste.targets.size())));
  const bool anyRejected = !paste.rejectedLines.isEmpty();
  rejected_->setVisible(anyRejected);
  preview_->setVisible(anyRejected);
  if (anyRejected) {
    rejected_->setText(strings->pulseAllowlistNotParsed(paste.rejectedLines.size()));
    // The preview stops after kPreviewLines lines, so a long unreadable paste does not stretch the
    // dialog; the label above it gives the full count.
    preview_->setText(paste.rejectedLines.mid(0, kPreviewLines).join(u'\n'));
  }
  create_->setEnabled(!paste.isEmpty());
}

// ---- page

PulseAllowlistScreen::PulseAllowlistScreen(std::shared_ptr<KivMessengerPulse> pulse, QWidget* parent)
    : QWidget(parent), model_(new PulseAllowlistModel(std::move(pulse), this)), rows_(new Rows(this)) {
  setObjectName(QStringLiteral("pulseAllowlistScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* header = new KivPageHeader(this, QString(), 4);
  title_ = header->title();
  installBackNavigation(this);
  paste_ = new QToolButton(header);
  paste_->setObjectName(QStringLiteral("pulseAllowlistPasteButton"));
  paste_->setAutoRaise(true);
  paste_->setIconSize(QSize(24, 24));
  paste_->setFixedSize(40, 40);
  header->addControl(paste_);
  layout->addWidget(header);

  // The stack has three pages that the code below addresses by number: 0 shows progress, 1 the
  // centred icon and text, 2 the list.
  body_ = new KivPageStack(this, QStringLiteral("pulseProgress"));
  auto* messagePage = new QWidget(body_);
  auto* messageBox = new QVBoxLayout(messagePage);
  messageBox->addStretch(1);
  centreIcon_ = new QLabel(messagePage);
  centreIcon_->setAlignment(Qt::AlignCenter);
  messageBox->addWidget(centreIcon_);
  messageBox->addSpacing(12);
  centreText_ = new QLabel(messagePage);
  centreText_->setObjectName(QStringLiteral("pulseAllowlistCentreText"));
  centreText_->setTextFormat(Qt::PlainText);
  centreText_->setAlignment(Qt::AlignCenter);
  centreText_->setWordWrap(true);
  messageBox->addWidget(centreText_);
  messageBox->addStretch(1);
  body_->setMessageWidget(messagePage);
  list_ = new QListView(body_);
  list_->setObjectName(QStringLiteral("pulseAllowlistList"));
  list_->setModel(rows_);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setMouseTracking(true);
  // The rows come in three heights, 56, 72 and 96, so the view has to ask for the size of each
  // one.
  list_->setUniformItemSizes(false);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
  list_->setItemDelegate(new AllowlistRowDelegate(this, [this](std::int64_t id) { openRemoveDialog(id); }));
  // A row's one action, its delete button, by keyboard: it asks first, as the button does.
  installRowEnter(list_, [this](const QModelIndex& at) {
    // The footer is a row too and can be the current one; it has no entry to remove and is
    // skipped.
    if (!at.data(Qt::UserRole + 3).toBool()) openRemoveDialog(at.data(Qt::UserRole + 2).toLongLong());
  });
  body_->addContent(kivListPage(list_, body_));
  layout->addWidget(body_, 1);

  // A child of the page but in no layout, so it floats over the list and has to be positioned by
  // hand. Being created after body_ puts it above it in the stacking order.
  allow_ = new QPushButton(this);
  allow_->setObjectName(QStringLiteral("pulseAllowlistAllowButton"));
  allow_->setIconSize(QSize(20, 20));
  allow_->setMinimumHeight(48);
  allow_->setCursor(Qt::PointingHandCursor);

  connect(paste_, &QToolButton::clicked, this, [this] { openPasteDialog(); });
  connect(allow_, &QPushButton::clicked, this, [this] { openEntryDialog(); });
  // The connections come before the first reload because reload emits changed at once, and the
  // page would miss its loading state.
  connect(model_, &PulseAllowlistModel::changed, this, &PulseAllowlistScreen::refresh);
  connect(model_, &PulseAllowlistModel::notice, this, [this](const AllowlistNotice& n) {
    SnackBarHost::of(this).show(allowlistNoticeText(*allowlistStrings(this), n));
  });
  // The first refresh sets the texts, icons and colours, which the constructor leaves empty; the
  // reload then starts the first request.
  refresh();
  model_->reload();
}

// Gives the text only while its page is in front, because the label keeps its last text after the
// page has changed.
QString PulseAllowlistScreen::centreText() const {
  return body_->currentIndex() == 1 ? centreText_->text() : QString();
}

bool PulseAllowlistScreen::showsList() const { return body_->currentIndex() == 2; }
bool PulseAllowlistScreen::showsProgress() const { return body_->currentIndex() == 0; }

// Rebuilds what is shown from the model, the strings and the palette, and keeps no state of its
// own. That is why one method can serve model changes, a new language and a new theme, and why it
// may run at any time after the constructor has made the widgets.
void PulseAllowlistScreen::refresh() {
  const auto strings = allowlistStrings(this);
  const QColor text = palette().color(QPalette::WindowText);
  title_->setText(strings->pulseAllowlistTitle());
  paste_->setToolTip(strings->pulseAllowlistPaste());
  paste_->setIcon(QIcon(iconPixmap(Icon::paste, 24, text)));
  allow_->setText(strings->pulseAllowlistAllow());
  const QColor primary = QColor::fromRgba(schemeOf(this).primary.value_or(0xFF6750A4));
  const QColor onPrimary = QColor::fromRgba(schemeOf(this).onPrimary.value_or(0xFFFFFFFF));
  setKivIconBesideText(allow_, Icon::add, 20, onPrimary);
  // The four values are filled in by one call to arg: the background, the text colour, the faded
  // text colour for the disabled state, and the geometry as %4, which stands earlier in the text
  // than %3.
  allow_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; %4"
                                       " font-weight: 600; }"
                                       "QPushButton:disabled { color: %3; }")
                            .arg(primary.name(QColor::HexArgb), onPrimary.name(QColor::HexArgb),
                                 faded(onPrimary, 0.38).name(QColor::HexArgb), kivButtonGeometry(48, 20, 16)));
  // The buttons follow the model's busy flag. The open methods test it as well, since they can be
  // called without a click.
  const bool busy = model_->busy();
  paste_->setEnabled(!busy);
  allow_->setEnabled(!busy);
  // The label set above can change the button's size, for instance in another language, so its
  // place is worked out again.
  placeAllowButton();

  QFont cf = centreText_->font();
  cf.setPixelSize(15);
  centreText_->setFont(cf);
  QPalette cp = centreText_->palette();
  cp.setColor(QPalette::WindowText, faded(text, 0.7));
  centreText_->setPalette(cp);
  switch (model_->load()) {
    case PulseAllowlistModel::Load::loading:
      body_->setCurrentIndex(0);
      break;
    case PulseAllowlistModel::Load::failed:
      // The model does not keep the kind of failure, so a failed load looks the same whatever
      // caused it: a lock and the text for missing access.
      centreIcon_->setPixmap(iconPixmap(Icon::lock, 48, faded(text, 0.4)));
      centreText_->setText(strings->pulseNoAccess());
      body_->setCurrentIndex(1);
      break;
    case PulseAllowlistModel::Load::ready:
      // An empty list is a successful load, so it gets its own text on the message page instead of
      // a blank list.
      if (model_->entries().empty()) {
        centreIcon_->setPixmap(iconPixmap(Icon::shield, 48, faded(text, 0.4)));
        centreText_->setText(strings->pulseAllowlistEmpty());
        body_->setCurrentIndex(1);
      } else {
        // The rows are filled before the list comes to the front, so it does not appear with old
        // ones.
        rows_->setEntries(model_->entries());
        body_->setCurrentIndex(2);
      }
      break;
  }
  // The delegate reads the busy state and the colours while painting, and neither is model data,
  // so the visible rows have to be repainted explicitly.
  list_->viewport()->update();
}

void PulseAllowlistScreen::placeAllowButton() {
  placeKivFloatingButton(allow_);
}

void PulseAllowlistScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // No layout moves the floating button, so it has to be placed again whenever the page changes
  // size.
  placeAllowButton();
}

void PulseAllowlistScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The texts, icons and style sheet are made once per refresh and do not adapt by themselves to a
  // new language or palette.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) refresh();
}

// Returns null while a change is running. Otherwise the dialog is shown without blocking, and the
// pointer stays valid until the dialog closes and deletes itself, so a caller should not keep it.
PulseAllowlistEntryDialog* PulseAllowlistScreen::openEntryDialog() {
  if (model_->busy()) return nullptr;
  auto* dialog = new PulseAllowlistEntryDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<PulseAllowlistModel> model = model_;
  // The fields can still be read here because closing deletes the dialog through deleteLater,
  // after this handler has returned. With the page as context, the connection ends when the page
  // is destroyed.
  connect(dialog, &QDialog::accepted, this, [dialog, model] {
    auto entry = dialog->result();
    // The model may be gone or the fields incomplete, so both are tested. The model checks its
    // busy flag again, as a change could have started while the dialog was open.
    if (entry && model) model->add(*std::move(entry));
  });
  dialog->open();
  return dialog;
}

PulseAllowlistPasteDialog* PulseAllowlistScreen::openPasteDialog() {
  if (model_->busy()) return nullptr;
  auto* dialog = new PulseAllowlistPasteDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<PulseAllowlistModel> model = model_;
  connect(dialog, &QDialog::accepted, this, [dialog, model] {
    // Passes the raw text, not the parsed targets; the model parses it itself and so also has the
    // rejected lines for its summary.
    if (model) model->paste(dialog->text(), dialog->note());
  });
  dialog->open();
  return dialog;
}

// Asks before removing. Both the delete button and the keyboard end up here, with the id of the
// entry and not its row, so a reload while the question is open cannot make the answer hit another
// entry.
QDialog* PulseAllowlistScreen::openRemoveDialog(std::int64_t id) {
  if (model_->busy()) return nullptr;
  const auto strings = allowlistStrings(this);
  auto* dialog = new QDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QVBoxLayout* layout =
      pulseDialogFrame(dialog, QStringLiteral("pulseAllowlistRemoveDialog"), strings->pulseAllowlistRemove());
  auto* text = new QLabel(strings->pulseAllowlistRemoveText(), dialog);
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  layout->addWidget(text);
  auto* remove = dialogButtons(dialog, layout, QStringLiteral("pulseAllowlistDelete"), strings->pulseDelete());
  const QColor error = allowlistErrorColour(this);
  const QColor onError = QColor::fromRgba(schemeOf(this).onError.value_or(0xFFFFFFFF));
  // Replaces the filled look from dialogButtons with the theme's error colours, setting this
  // button apart from the confirming buttons of the other dialogs.
  remove->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; %3 }")
                            .arg(error.name(QColor::HexArgb), onError.name(QColor::HexArgb), kivButtonGeometry(36, 18, 18)));
  // There is nothing to validate here, so the click accepts directly, unlike in the other two
  // dialogs.
  connect(remove, &QPushButton::clicked, dialog, &QDialog::accept);
  QPointer<PulseAllowlistModel> model = model_;
  connect(dialog, &QDialog::accepted, this, [model, id] {
    if (model) model->remove(id);
  });
  dialog->resize(400, dialog->sizeHint().height());
  dialog->open();
  return dialog;
}

}  // namespace kiv::messenger
