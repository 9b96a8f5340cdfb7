/*
 * Builds the widgets, dialogs and texts for working with bots: creating one, showing its token
 * once made, confirming risky changes, and listing its audit events. The create dialog writes each
 * edit into a BotCreateForm, which alone decides whether the input is valid and turns it into a
 * BotCreateRequest. The one-shot dialogs each build a body widget and pass it to runBotDialog,
 * whose result code the confirmations turn into a bool. The audit sheet starts its loader in a
 * detached coroutine and fills its rows or shows a message when that ends. Free functions supply
 * the labels, wrapped text and plain-text widgets these views share.
 */
#include "bots/bot_views.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QFontDatabase>
#include <QPainter>
#include <QShowEvent>
#include <QTextLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QStandardItemModel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "async/detach.h"
#include "bots/kiv_messenger_bots.h"
#include "i18n/kiv_l10n.h"
#include "ui/icons.h"
#include "ui/kiv_questions.h"
#include "ui/page_skeleton.h"
#include "ui/relative_time.h"
#include "ui/secret_clipboard.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "utils/text_cut.h"
#include "widgets/route_observer.h"

namespace kiv::messenger {

QColor botErrorColour(const QWidget* widget) { return errorColourOf(widget); }

QLabel* botPlainLabel(const QString& name, const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  // Plain text shows markup in a bot's name or a server's text literally, where the label's
  // default of auto-detection could render it as rich text. Labels made by the heading and small
  // variants inherit this.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setOpenExternalLinks(false);
  return label;
}

QLabel* botHeadingLabel(const QString& name, const QString& text, QWidget* parent) {
  auto* label = botPlainLabel(name, text, parent);
  QFont f = label->font();
  f.setPointSizeF(f.pointSizeF() * 1.2);
  f.setWeight(QFont::DemiBold);
  label->setFont(f);
  return label;
}

// `opacity` works as a switch, not as a strength: 1.0 or more keeps the label's own colour, and
// each value below it gives the same secondary ink, so 0.6 and 0.85 would look alike.
QLabel* botSmallLabel(const QString& name, const QString& text, double opacity, QWidget* parent) {
  auto* label = botPlainLabel(name, text, parent);
  QFont f = label->font();
  f.setPointSizeF(f.pointSizeF() * 0.85);
  label->setFont(f);
  // Fainter than the main text: the theme's secondary ink, taken where the label is placed.
  if (opacity < 1.0) followInk(label, secondaryTextOf);
  return label;
}

// A small dialog: title, text, then the buttons right-aligned; the last one accepts.
int runBotDialog(QWidget* context, const QString& name, const QString& title, QWidget* body,
                 const QString& cancel, const QString& accept) {
  auto& dialog = *new QDialog(context ? context->window() : nullptr);
  dialog.setObjectName(name);
  dialog.setWindowTitle(title);
  dialog.setMinimumWidth(420);
  auto* layout = new QVBoxLayout(&dialog);
  layout->setContentsMargins(24, 20, 24, 16);
  layout->setSpacing(12);
  layout->addWidget(botHeadingLabel(name + QStringLiteral("Title"), title, &dialog));
  // The dialog owns the body from here on. Callers pass a freshly made widget, often without a
  // parent, and must not delete it or use it in a second dialog.
  body->setParent(&dialog);
  layout->addWidget(body);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  // An empty cancel text leaves the button out, which makes a notice with a single answer, as for
  // the token and the privacy warning.
  if (!cancel.isEmpty()) {
    auto* no = new QPushButton(cancel, &dialog);
    no->setObjectName(name + QStringLiteral("Cancel"));
    no->setFlat(true);
    QObject::connect(no, &QPushButton::clicked, &dialog, &QDialog::reject);
    buttons->addWidget(no);
  }
  auto* yes = new QPushButton(accept, &dialog);
  yes->setObjectName(name + QStringLiteral("Accept"));
  // The answer that carries the dialog on is its main action.
  setKivFilledLook(yes, 36, 20);
  // As the default button, it also answers to Enter.
  yes->setDefault(true);
  QObject::connect(yes, &QPushButton::clicked, &dialog, &QDialog::accept);
  buttons->addWidget(yes);
  layout->addLayout(buttons);
  return execKivDialog(&dialog, context);
}


// Maps the server's ids to translated names. An id without a translation is shown as it is, so a
// capability added later still appears in the list.
QString botCapabilityLabel(const KivL10n& s, std::string_view id) {
  if (id == "read_only") return s.botCapabilityReadOnly();
  if (id == "send_messages") return s.botCapabilitySendMessages();
  if (id == "manage_room") return s.botCapabilityManageRoom();
  if (id == "webhook_target") return s.botCapabilityWebhookTarget();
  return QString::fromUtf8(id.data(), static_cast<qsizetype>(id.size()));
}

// Turns the comma-separated wire text into one readable line. Empty parts are skipped and blanks
// around an id are trimmed, so "read_only, send_messages," gives two labels; a text with no parts
// gives the "no capabilities" text.
QString botCapabilitiesLine(const KivL10n& s, std::string_view capabilities) {
  QStringList labels;
  for (const QString& id : QString::fromUtf8(capabilities.data(), static_cast<qsizetype>(capabilities.size()))
                               .split(u',', Qt::SkipEmptyParts)) {
    labels.append(botCapabilityLabel(s, id.trimmed().toStdString()));
  }
  return labels.isEmpty() ? s.botNoCapabilities() : labels.join(QStringLiteral(", "));
}

// Joins the ids with bare commas, the form botCapabilitiesLine splits again: read_only and
// manage_room become "read_only,manage_room". No capabilities give an empty string.
std::string BotCreateRequest::capabilitiesText() const {
  std::string out;
  for (const auto& id : capabilities) {
    if (!out.empty()) out += ',';
    out += id;
  }
  return out;
}

// `checked_` runs parallel to kBotCapabilities: the flag at index i belongs to the id at index i.
// An id that is not in the table changes nothing here and counts as unchecked in hasCapability.
void BotCreateForm::setCapability(std::string_view id, bool checked) {
  for (std::size_t i = 0; i < kBotCapabilities.size(); ++i)
    if (kBotCapabilities[i] == id) checked_[i] = checked;
}

bool BotCreateForm::hasCapability(std::string_view id) const {
  for (std::size_t i = 0; i < kBotCapabilities.size(); ++i)
    if (kBotCapabilities[i] == id) return checked_[i];
  return false;
}

// A rough check for typing slips, not a full address check: after trimming there must be an @ that
// is neither first nor last. "a@b" passes, "a@" and "@b" fail, and "a@@b" still passes.
bool botOwnerEmailAcceptable(const QString& email) {
  const QString e = email.trimmed();
  return e.contains(u'@') && !e.startsWith(u'@') && !e.endsWith(u'@');
}

// Needs a name that is more than blanks, an acceptable owner e-mail if the form asks for one, and
// at least one checked capability. The dialog's button state and request() both rest on this, so a
// new rule belongs here.
bool BotCreateForm::valid() const {
  if (name_.trimmed().isEmpty()) return false;
  if (asksEmail_ && !botOwnerEmailAcceptable(email_)) return false;
  for (bool c : checked_)
    if (c) return true;
  return false;
}

// Yields nothing for an invalid form, so a request in hand has passed valid(). Name and e-mail go
// out trimmed, as valid() judged them, and ownerEmail is set only when the form asks for it.
// Capabilities follow the table's order, whatever order the user ticked them in.
std::optional<BotCreateRequest> BotCreateForm::request() const {
  if (!valid()) return std::nullopt;
  BotCreateRequest r;
  r.name = name_.trimmed();
  if (asksEmail_) r.ownerEmail = email_.trimmed();
  for (std::size_t i = 0; i < kBotCapabilities.size(); ++i)
    if (checked_[i]) r.capabilities.emplace_back(kBotCapabilities[i]);
  r.discoverable = discoverable_;
  r.readMode = readMode_;
  return r;
}

// An action without a translation falls through to its raw id, so an event of a new kind still
// gets a readable row.
QString botAuditActionLabel(const KivL10n& s, const std::string& action) {
  if (action == "created") return s.botAuditCreated();
  if (action == "token_rotated") return s.botAuditTokenRotated();
  if (action == "enabled") return s.botAuditEnabled();
  if (action == "disabled") return s.botAuditDisabled();
  if (action == "added_to_room") return s.botAuditAddedToRoom();
  if (action == "capability_denied") return s.botAuditCapabilityDenied();
  if (action == "removed_from_room") return s.botAuditRemovedFromRoom();
  if (action == "discoverable_enabled") return s.botAuditDiscoverableEnabled();
  if (action == "discoverable_disabled") return s.botAuditDiscoverableDisabled();
  if (action == "read_mode_set") return s.botAuditReadModeSet();
  return QString::fromStdString(action);
}

// A missing and an empty e-mail count the same. Without one, a denied capability is put down to
// the bot itself and any other action to the system.
QString botAuditActor(const KivL10n& s, const proto::BotAuditEvent& e) {
  if (e.actorEmail && !e.actorEmail->empty()) return QString::fromStdString(*e.actorEmail);
  return e.action == "capability_denied" ? s.botAuditActorBot() : s.botAuditActorSystem();
}

// Actor and relative time share the first line; details, if there are any, follow on a second.
// createdAt is in microseconds and is divided by 1000 to match `nowMillis`: 5,000,000 becomes
// 5,000.
QString botAuditSubtitle(const KivL10n& s, const proto::BotAuditEvent& e, std::int64_t nowMillis) {
  const QString when =
      formatRelativeTime(e.createdAt.micros / 1000, nowMillis, s.localeName(), false);
  QString out = botAuditActor(s, e) + QStringLiteral(" · ") + when;
  if (e.details && !e.details->empty()) out += u'\n' + QString::fromStdString(*e.details);
  return out;
}

// Both conditions must hold. With three unbound subscriptions the warning applies to a bot that
// reads only some messages, but not to one for which readsAllMessages is true; with a count of 0
// it never applies.
bool botPrivacyWarningApplies(const proto::BotReadModeResult& result) {
  return result.unboundSubscriptionCount > 0 &&
         !KivMessengerBotsAdmin::readsAllMessages(result.bot);
}

// The slash is added here, so the stored commands are expected without one: "help" and "stop"
// become "/help, /stop" after the prefix.
QString botCommandsLine(const KivL10n& s, const std::vector<proto::BotCommand>& commands) {
  if (commands.empty()) return s.botNoCommands();
  QStringList parts;
  for (const auto& c : commands) parts << u'/' + QString::fromStdString(c.command);
  return s.botCommandsPrefix() + parts.join(QStringLiteral(", "));
}

QString cutBotDescription(const QString& text) { return cutPlain(text, kBotDescriptionMax); }

namespace {

// The lines of `text` wrapped to `width`, at most `maxLines`; the last one elided when more follow.
QStringList botWrappedLines(const QFont& font, const QString& text, int width, int maxLines) {
  QStringList out;
  if (text.isEmpty() || width <= 0 || maxLines <= 0) return out;
  QTextLayout layout(text, font);
  QTextOption option;
  // Breaks between words where possible and inside a word otherwise, so a long link or a text
  // without spaces still stays within `width`.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  std::vector<std::pair<int, int>> spans;
  // Lays out the whole text, even beyond `maxLines`, because the loop below must know whether more
  // lines follow the last one it may show.
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    spans.emplace_back(line.textStart(), line.textLength());
  }
  layout.endLayout();
  const QFontMetrics fm(font);
  for (std::size_t i = 0; i < spans.size() && static_cast<int>(i) < maxLines; ++i) {
    QString piece = text.mid(spans[i].first, spans[i].second);
    // True only when text is left over. With maxLines 2 and five spans, the second line (i = 1) is
    // elided since 2 < 5; with exactly two spans it is not, since 2 < 2 is false. The elided line
    // starts from all the remaining text, with line breaks and runs of blanks made single spaces.
    const bool last = static_cast<int>(i) == maxLines - 1 && i + 1 < spans.size();
    // The rest of the text on one line, cut where the width ends.
    if (last) piece = fm.elidedText(text.mid(spans[i].first).simplified(), Qt::ElideRight, width);
    out << piece.trimmed();
  }
  return out;
}

}  // namespace

// Uses the same line breaking as paintBotWrapped, so a row measured here fits what is painted if
// font, width and maxLines are the same in both calls. Three lines at a spacing of 18 give 54;
// empty text gives 0.
int botWrappedHeight(const QFont& font, const QString& text, int width, int maxLines) {
  return static_cast<int>(botWrappedLines(font, text, width, maxLines).size()) *
         QFontMetrics(font).lineSpacing();
}

// Draws one line below the other from `at` and returns the height used, so the caller can place
// the next item beneath. The painter's font and pen are restored before it returns.
int paintBotWrapped(QPainter& p, QPoint at, int width, const QFont& font, const QColor& colour,
                    const QString& text, int maxLines) {
  const QStringList lines = botWrappedLines(font, text, width, maxLines);
  const int line = QFontMetrics(font).lineSpacing();
  p.save();
  p.setFont(font);
  p.setPen(colour);
  int y = at.y();
  for (const QString& l : lines) {
    p.drawText(QRect(at.x(), y, width, line), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, l);
    y += line;
  }
  p.restore();
  return y - at.y();
}

// ---- CopyableField

CopyableField::CopyableField(QString value, std::optional<QString> copiedMessage, QWidget* parent)
    : QWidget(parent), value_(std::move(value)), copied_(std::move(copiedMessage)) {
  setObjectName(QStringLiteral("copyableField"));
  // A plain QWidget subclass paints no style sheet background without this attribute, and the box
  // set in showEvent would stay invisible. The selector there also relies on the object name
  // above.
  setAttribute(Qt::WA_StyledBackground, true);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 8, 6, 8);
  auto* text = new QLabel(value_, this);
  text->setObjectName(QStringLiteral("copyableFieldValue"));
  text->setTextFormat(Qt::PlainText);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  text->setWordWrap(true);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPointSizeF(text->font().pointSizeF() * 0.9);
  text->setFont(mono);
  // Three lines at most, so a long value never grows the dialog much, while the longest shown
  // (a monitor's beat command: header, token and address) still shows whole.
  text->setMaximumHeight(QFontMetrics(mono).lineSpacing() * 3 + 2);
  row->addWidget(text, 1);
  const auto strings = KivL10n::ofOrEnglish(parent);
  copy_ = new QPushButton(this);
  copy_->setObjectName(QStringLiteral("copyableFieldCopy"));
  copy_->setFlat(true);
  copy_->setToolTip(strings->copyableFieldCopy());
  copy_->setAccessibleName(strings->copyableFieldCopy());
  connect(copy_, &QPushButton::clicked, this, &CopyableField::copy);
  row->addWidget(copy_, 0, Qt::AlignTop);
}

// Runs each time the field is shown, so showing it again picks up the colours of the window it is
// in by then.
void CopyableField::showEvent(QShowEvent* event) {
  // Colours from the window it is shown in (it may be made before it joins one).
  const auto scheme = schemeOf(this);
  const QColor box = QColor::fromRgba(scheme.surfaceContainerHigh.value_or(0xFFECE6F0));
  // HexArgb keeps the alpha channel, which name() without a format would drop.
  setStyleSheet(QStringLiteral("#copyableField { background: %1; border-radius: 10px; }")
                    .arg(box.name(QColor::HexArgb)));
  copy_->setIcon(iconPixmap(Icon::paste, 18, palette().color(QPalette::WindowText)));
  QWidget::showEvent(event);
}

// The value can be an access token, as in showBotTokenDialog, so it goes through copySecret and
// not straight to the clipboard.
void CopyableField::copy() {
  copySecret(value_);
  // Without a message of its own the field reports a copied URL; fields that hold something else,
  // such as a token, need to pass `copiedMessage`.
  const QString message = copied_ ? *copied_ : KivL10n::ofOrEnglish(this)->copyableFieldUrlCopied();
  if (window()) SnackBarHost::of(this).show(message, std::chrono::seconds(2));
}

// ---- the create dialog

BotCreateDialog::BotCreateDialog(bool asksOwnerEmail, QWidget* parent)
    : QDialog(parent ? parent->window() : nullptr), form_(asksOwnerEmail) {
  const auto s = KivL10n::ofOrEnglish(parent);
  setObjectName(QStringLiteral("botCreateDialog"));
  setWindowTitle(s->botCreateTitle());
  setMinimumWidth(460);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 16);
  layout->setSpacing(10);
  layout->addWidget(botHeadingLabel(QStringLiteral("botCreateTitle"), s->botCreateTitle(), this));

  layout->addWidget(botPlainLabel(QStringLiteral("botCreateNameLabel"), s->botCreateName(), this));
  auto* name = new QLineEdit(this);
  name->setObjectName(QStringLiteral("botCreateName"));
  name->setPlaceholderText(s->botCreateNameHint());
  layout->addWidget(name);
  // The form holds the input, not the widgets: each change is stored there first and refresh()
  // then judges the new state. Calling them the other way round would leave the button one edit
  // behind.
  connect(name, &QLineEdit::textChanged, this, [this](const QString& t) {
    form_.setName(t);
    refresh();
  });
  QLineEdit* email = nullptr;
  if (asksOwnerEmail) {
    layout->addWidget(botPlainLabel(QStringLiteral("botCreateEmailLabel"), s->botCreateOwnerEmail(), this));
    email = new QLineEdit(this);
    email->setObjectName(QStringLiteral("botCreateEmail"));
    email->setPlaceholderText(QStringLiteral("owner@example.com"));
    email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoPredictiveText);
    layout->addWidget(email);
    connect(email, &QLineEdit::textChanged, this, [this](const QString& t) {
      form_.setOwnerEmail(t);
      refresh();
    });
    // Enter in the name moves on; Enter in the e-mail submits.
    connect(name, &QLineEdit::returnPressed, email, [email] { email->setFocus(); });
    connect(email, &QLineEdit::returnPressed, this, &BotCreateDialog::submit);
  } else {
    connect(name, &QLineEdit::returnPressed, this, &BotCreateDialog::submit);
  }

  layout->addWidget(botHeadingLabel(QStringLiteral("botCreateCapsHeading"), s->botCreateCapabilities(), this));
  for (auto id : kBotCapabilities) {
    const QString qid = QString::fromUtf8(id.data(), static_cast<qsizetype>(id.size()));
    auto* box = new QCheckBox(botCapabilityLabel(*s, id), this);
    box->setObjectName(QStringLiteral("botCap_") + qid);
    // Set before the toggled signal is connected. A signal here would reach refresh() while
    // `create_` is not yet made.
    box->setChecked(form_.hasCapability(id));
    auto* row = new QVBoxLayout();
    row->setSpacing(0);
    row->addWidget(box);
    auto* idLabel = botSmallLabel(QStringLiteral("botCapId_") + qid, qid, 0.6, this);
    idLabel->setContentsMargins(26, 0, 0, 0);
    row->addWidget(idLabel);
    layout->addLayout(row);
    connect(box, &QCheckBox::toggled, this, [this, id](bool on) {
      form_.setCapability(id, on);
      refresh();
    });
  }

  auto* discoverRow = new QHBoxLayout();
  auto* discoverText = new QVBoxLayout();
  discoverText->addWidget(botPlainLabel(QStringLiteral("botCreateDiscoverableLabel"), s->botCreateDiscoverable(), this));
  discoverText->addWidget(botSmallLabel(QStringLiteral("botCreateDiscoverableNote"), s->botCreateDiscoverableNote(), 0.6, this));
  discoverRow->addLayout(discoverText, 1);
  auto* discover = new KivSwitch(this);
  discover->setObjectName(QStringLiteral("botCreateDiscoverable"));
  discover->setCheckable(true);
  discoverRow->addWidget(discover, 0, Qt::AlignVCenter);
  layout->addLayout(discoverRow);
  connect(discover, &QAbstractButton::toggled, this, [this](bool on) {
    form_.setDiscoverable(on);
    refresh();
  });

  layout->addWidget(botHeadingLabel(QStringLiteral("botCreateReadsHeading"), s->botCreateReads(), this));
  struct Mode {
    const char* id;
    QString title;
    QString body;
  };
  const Mode modes[] = {{"read_addressed", s->botReadAddressedTitle(), s->botReadAddressedBody()},
                        {"read_all", s->botReadAllTitle(), s->botReadAllBody()}};
  for (const auto& m : modes) {
    // Radio buttons with the same parent exclude each other, so both must stay direct children of
    // the dialog for one choice to clear the other.
    auto* radio = new QRadioButton(m.title, this);
    radio->setObjectName(QStringLiteral("botMode_") + QString::fromLatin1(m.id));
    // The form's initial mode decides which button starts checked, so the ids in `modes` must
    // match its values exactly. As with the check boxes, this comes before the connect.
    radio->setChecked(form_.readMode() == m.id);
    if (std::string_view(m.id) == "read_all") {
      QFont f = radio->font();
      f.setWeight(QFont::DemiBold);
      radio->setFont(f);
      radio->setStyleSheet(QStringLiteral("color: %1;").arg(botErrorColour(this).name()));
    }
    layout->addWidget(radio);
    auto* body = botSmallLabel(QStringLiteral("botModeBody_") + QString::fromLatin1(m.id), m.body, 0.6, this);
    body->setContentsMargins(26, 0, 0, 0);
    layout->addWidget(body);
    // The lambda outlives `modes`, which ends with the constructor, so it keeps its own copy of
    // the id.
    const std::string id = m.id;
    connect(radio, &QRadioButton::toggled, this, [this, id](bool on) {
      // A change of mode makes both buttons emit toggled, one off and one on. Only the one
      // switched on sets the mode.
      if (!on) return;
      form_.setReadMode(id);
      refresh();
    });
  }

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(s->dialogCancel(), this);
  cancel->setObjectName(QStringLiteral("botCreateCancel"));
  cancel->setFlat(true);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(cancel);
  create_ = new QPushButton(s->botCreateSubmit(), this);
  create_->setObjectName(QStringLiteral("botCreateSubmit"));
  connect(create_, &QPushButton::clicked, this, &BotCreateDialog::submit);
  buttons->addWidget(create_);
  layout->addLayout(buttons);
  name->setFocus();
  // Comes after `create_` is made, since refresh() uses it, and sets the button's first state from
  // the still unfilled form.
  refresh();
}

void BotCreateDialog::refresh() { create_->setEnabled(form_.valid()); }

// Enter in a text field gets here without the button, so a disabled button alone does not stop an
// incomplete form; request() checks again. The result is stored before accept(), so it is there
// once the dialog reports acceptance.
void BotCreateDialog::submit() {
  auto r = form_.request();
  if (!r) return;
  result_ = std::move(r);
  accept();
}

// ---- the one-shot dialogs

void showBotTokenDialog(QWidget* context, const QString& accessToken) {
  const auto s = KivL10n::ofOrEnglish(context);
  auto* body = new QWidget();
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new CopyableField(accessToken, s->botCopied(), body));
  layout->addWidget(botSmallLabel(QStringLiteral("botTokenNote"), s->botTokenNote(), 0.6, body));
  runBotDialog(context, QStringLiteral("botTokenDialog"), s->botTokenTitle(), body, QString(),
               s->botOk());
}

// Only the confirming button gives true. Cancel or closing the dialog with Escape counts as no, so
// the caller should rotate only on true.
bool confirmBotTokenRotation(QWidget* context) {
  const auto s = KivL10n::ofOrEnglish(context);
  return runBotDialog(context, QStringLiteral("botRotateDialog"), s->botRotateTitle(),
                      botPlainLabel(QStringLiteral("botRotateBody"), s->botRotateBody(), nullptr),
                      s->dialogCancel(), s->botRotateConfirm()) == QDialog::Accepted;
}

// Follows the same rule as the rotation question: anything but the confirming button is a no.
bool confirmBotReadsEverything(QWidget* context) {
  const auto s = KivL10n::ofOrEnglish(context);
  return runBotDialog(context, QStringLiteral("botReadAllDialog"), s->botReadAllConfirmTitle(),
                      botPlainLabel(QStringLiteral("botReadAllBody"), s->botReadAllConfirmBody(), nullptr),
                      s->dialogCancel(), s->botReadAllConfirm()) == QDialog::Accepted;
}

// Checks for itself whether there is anything to warn about, so a caller can pass each read-mode
// result without testing it first.
void warnPrivacyPartiallyEffective(QWidget* context, const proto::BotReadModeResult& result) {
  if (!botPrivacyWarningApplies(result)) return;
  const auto s = KivL10n::ofOrEnglish(context);
  runBotDialog(context, QStringLiteral("botPrivacyDialog"), s->botPrivacyWarningTitle(),
               botPlainLabel(QStringLiteral("botPrivacyBody"),
                          s->botReadModeUnboundSubscriptions(result.unboundSubscriptionCount),
                          nullptr),
               QString(), s->botOk());
}

// ---- the read-mode line

BotReadModeLine::BotReadModeLine(bool readsAll, bool detailed, QWidget* parent)
    : QWidget(parent), readsAll_(readsAll), detailed_(detailed) {
  const auto s = KivL10n::ofOrEnglish(parent);
  setObjectName(QStringLiteral("botReadModeLine"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  icon_ = new QLabel(this);
  row->addWidget(icon_, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout();
  column->setSpacing(2);
  headline_ = botPlainLabel(QStringLiteral("botReadModeHeadline"),
                            readsAll ? s->botReadAllTitle() : s->botReadAddressedTitle(), this);
  // Limits the headline to three lines in the detailed form and two in the compact one, plus two
  // pixels of slack. It is measured before the font shrinks to 0.85 below, so the compact limit is
  // slightly roomy.
  headline_->setMaximumHeight(QFontMetrics(headline_->font()).lineSpacing() * (detailed ? 3 : 2) + 2);
  QFont f = headline_->font();
  // Reading everything is set in bold in both forms, so it stands out in a compact list row too.
  if (readsAll || detailed) f.setWeight(QFont::DemiBold);
  if (!detailed) f.setPointSizeF(f.pointSizeF() * 0.85);
  headline_->setFont(f);
  column->addWidget(headline_);
  if (detailed)
    column->addWidget(botSmallLabel(QStringLiteral("botReadModeBody"),
                                    readsAll ? s->botReadAllBody() : s->botReadAddressedBody(), 0.6,
                                    this));
  row->addLayout(column, 1);
}

void BotReadModeLine::showEvent(QShowEvent* event) {
  // Colours from the window it is shown in.
  QColor colour = readsAll_ ? botErrorColour(this) : palette().color(QPalette::WindowText);
  // Only the harmless mode is faded; the error colour of a bot that reads all stays at full
  // strength. The style sheet below uses HexArgb so that the headline gets this alpha as well.
  if (!readsAll_) colour.setAlphaF(detailed_ ? 0.85 : 0.6);
  icon_->setPixmap(iconPixmap(readsAll_ ? Icon::eye : Icon::shield, detailed_ ? 22 : 16, colour));
  headline_->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name(QColor::HexArgb)));
  QWidget::showEvent(event);
}

QString BotReadModeLine::headline() const { return headline_->text(); }

// ---- the audit sheet

BotAuditSheet::BotAuditSheet(const QString& botName, BotAuditLoader loader, QWidget* parent)
    : QWidget(parent) {
  const auto s = KivL10n::ofOrEnglish(parent);
  setObjectName(QStringLiteral("botAuditSheet"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 12, 20, 16);
  layout->setSpacing(10);
  layout->addWidget(botHeadingLabel(QStringLiteral("botAuditTitle"), s->botAuditTitle(botName), this));
  stack_ = new KivPageStack(this);
  message_ = botPlainLabel(QStringLiteral("botAuditMessage"), QString(), stack_);
  message_->setAlignment(Qt::AlignCenter);
  stack_->setMessageWidget(message_);
  rows_ = new QStandardItemModel(this);
  list_ = new QListView(stack_);
  list_->setObjectName(QStringLiteral("botAuditRows"));
  list_->setModel(rows_);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setFocusPolicy(Qt::NoFocus);
  list_->setIconSize(QSize(22, 22));
  list_->setSpacing(4);
  list_->setWordWrap(true);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
  stack_->addContent(new KivListPanel(list_, stack_));
  layout->addWidget(stack_, 1);
  setMinimumSize(420, 260);
  // One load for the sheet's lifetime.
  async::detach(run(this, std::move(loader)));
}

// Holds the sheet through a QPointer because the user may close it while the load runs; the
// pointer is then null after the await and nothing is touched. `loader` is taken by value, so it
// lives in the coroutine until the end.
QCoro::Task<> BotAuditSheet::run(QPointer<BotAuditSheet> self, BotAuditLoader loader) {
  std::optional<std::vector<proto::BotAuditEvent>> events;
  // Any exception, from starting the load or from awaiting it, leaves `events` without a value,
  // which present() shows as a failure.
  try {
    auto loading = loader();
    auto awaited = co_await std::move(loading);
    events = std::move(awaited);
  } catch (...) {
  }
  if (!self) co_return;
  self->present(std::move(events));
}

// No value means the load failed; an empty list is a success with nothing to show, so load() is
// then `ready` although a message is on screen. Rows are appended without clearing earlier ones,
// which relies on this being called once per sheet.
void BotAuditSheet::present(std::optional<std::vector<proto::BotAuditEvent>> events) {
  const auto s = KivL10n::ofOrEnglish(this);
  load_ = events ? Load::ready : Load::failed;
  if (!events || events->empty()) {
    message_->setText(events ? s->botAuditEmpty() : s->botsLoadFailed());
    stack_->setCurrentWidget(message_);
    return;
  }
  // One time for all rows, so events of the same moment never show different ages.
  const std::int64_t now = RelativeTimeTicker::shared().nowMillis();
  const QColor text = palette().color(QPalette::WindowText);
  for (const auto& e : *events) {
    auto* item = new QStandardItem(botAuditActionLabel(*s, e.action) + u'\n' +
                                   botAuditSubtitle(*s, e, now));
    const bool denied = e.action == "capability_denied";
    item->setIcon(QIcon(iconPixmap(denied ? Icon::block : Icon::checkCircle, 22,
                                   denied ? botErrorColour(this) : faded(text, 0.5))));
    // Model items are editable by default, and a double click would otherwise open an editor on
    // the row.
    item->setEditable(false);
    rows_->appendRow(item);
  }
  stack_->showContent();
}

QStringList BotAuditSheet::rowTexts() const {
  QStringList out;
  for (int i = 0; i < rows_->rowCount(); ++i) out << rows_->item(i)->text();
  return out;
}

// Gives the text only while the message is the current page, so an empty result also covers a
// sheet that is showing its rows.
QString BotAuditSheet::messageText() const {
  return stack_->currentWidget() == message_ ? message_->text() : QString();
}

void showBotAuditSheet(QWidget* context, const QString& botName, BotAuditLoader loader) {
  auto* sheet = new BotAuditSheet(botName, std::move(loader), context);
  showKivModalSheet(context, sheet);
}

}  // namespace kiv::messenger
