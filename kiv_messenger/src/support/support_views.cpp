/*
 * Builds four screens, for a product's support team, the user's tickets, tasks, and a product's
 * object rooms, with the wording and colour rules for their rows. Each screen makes a controller,
 * connects its changed() signal, starts init() and draws from the controller's state; the page
 * stack shows progress at index 0, a message at 1 and the content at 2. Taps go through
 * replaceable dialogs and openers, with standard ones filling the gaps. The screens' own
 * coroutines are detached and check a QPointer after waiting. Destructors dispose the controllers,
 * so late answers draw nothing.
 */
#include "support/support_views.h"
#include "support/support_parts.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "async/detach.h"
#include "bubbles/bubble_rules.h"
#include "chat_actions/chat_actions_wiring.h"
#include "chat_actions/exception_kind.h"
#include "chat_actions/thread_page.h"
#include "chat_actions/thread_screen.h"
#include "i18n/kiv_l10n.h"
#include "messages/message_preview.h"
#include "people/user_picker.h"
#include "pulse/pulse_shared.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "ui/kiv_questions.h"
#include "ui/page_skeleton.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/navigator.h"
#include "widgets/route_observer.h"

namespace kiv::messenger {

// ---- rules

QString ticketStageLabel(const QString& stage, const KivL10n& s) {
  // Stages are matched exactly, case included; an empty or unknown stage reads as new.
  // ticketStageColor falls back the same way, so a stage added here needs its colour there too.
  if (stage == u"in_progress") return s.ticketStageInProgress();
  if (stage == u"accepted") return s.ticketStageAccepted();
  if (stage == u"rejected") return s.ticketStageRejected();
  if (stage == u"awaiting_user") return s.ticketStageAwaitingUser();
  if (stage == u"on_hold") return s.ticketStageOnHold();
  return s.ticketStageNew();
}

QColor ticketStageColor(const QString& stage) {
  if (stage == u"in_progress") return QColor(0xFF, 0x98, 0x00);  // orange
  if (stage == u"accepted") return QColor(0x4C, 0xAF, 0x50);     // green
  if (stage == u"rejected") return QColor(0xFF, 0x52, 0x52);     // red accent
  if (stage == u"awaiting_user") return QColor(0x3F, 0x51, 0xB5);  // indigo
  if (stage == u"on_hold") return QColor(0x60, 0x7D, 0x8B);      // blue grey
  return QColor(0x21, 0x96, 0xF3);                              // blue
}

// Any kind other than these two counts as a support request, as in kindName.
Icon ticketKindIcon(const QString& kind) {
  if (kind == u"bug") return Icon::bug;
  if (kind == u"idea") return Icon::lightbulb;
  return Icon::supportAgent;
}

namespace {

QString text(const std::optional<std::string>& value) {
  return value ? QString::fromStdString(*value) : QString();
}

// Treats an empty string like a missing one. Blanks are not trimmed, so a value of one space
// counts as present.
std::optional<QString> nonEmpty(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return QString::fromStdString(*value);
}

QString kindName(const QString& kind, const KivL10n& s) {
  if (kind == u"bug") return s.ticketKindBug();
  if (kind == u"idea") return s.ticketKindIdea();
  return s.ticketKindSupport();
}

}  // namespace

// Takes the trimmed task title, else the kind with the task key if there is one. A bug without a
// title and with key "AB-12" gives the bug label followed by " · AB-12"; without a key it gives
// the label alone.
QString ticketTitle(const proto::TicketView& t, const KivL10n& s) {
  const QString title = text(t.taskTitle).trimmed();
  if (!title.isEmpty()) return title;
  QString out = kindName(QString::fromStdString(t.kind), s);
  if (t.externalTaskKey) out += QStringLiteral(" · ") + QString::fromStdString(*t.externalTaskKey);
  return out;
}

// No value means the ticket has no thread to open, and MyTicketsScreen::open goes to the room's
// chat instead.
std::optional<ThreadPageParams> ticketThread(const proto::TicketView& t, const KivL10n& s) {
  const auto root = nonEmpty(t.threadRootEventId);
  if (!root) return std::nullopt;
  ThreadPageParams p;
  p.roomId = t.roomId;
  p.threadRootEventId = *root;
  const QString trimmed = text(t.taskTitle).trimmed();
  // The task title goes in trimmed and wins; the ticket's own title is used as it stands, and with
  // neither the field stays unset.
  if (!trimmed.isEmpty()) {
    p.taskTitle = trimmed;
  } else if (t.title) {
    p.taskTitle = QString::fromStdString(*t.title);
  }
  p.stageLabel = ticketStageLabel(QString::fromStdString(t.stage), s);
  p.ticket = true;
  return p;
}

// A title of blanks counts as missing, but a title that is used keeps its outer spaces: " Fix "
// stays " Fix ", while "  " gives way to the task key, then to the general title.
QString crossRoomTaskTitle(const proto::TicketView& t, const KivL10n& s) {
  if (t.title && !QString::fromStdString(*t.title).trimmed().isEmpty()) return QString::fromStdString(*t.title);
  if (t.externalTaskKey) return QString::fromStdString(*t.externalTaskKey);
  return s.tasksTitle();
}

QString roomTaskTitle(const proto::RoomTaskView& t, const KivL10n& s) {
  if (t.title && !QString::fromStdString(*t.title).trimmed().isEmpty()) return QString::fromStdString(*t.title);
  if (t.externalTaskKey) return QString::fromStdString(*t.externalTaskKey);
  return s.taskFallbackTitle();
}

// Shows the key only when roomTaskTitle has used the title. With title "Fix" and key "AB-12" the
// subtitle is "AB-12"; without a title the key is already the heading, so there is no subtitle.
std::optional<QString> roomTaskSubtitle(const proto::RoomTaskView& t) {
  const bool ownTitle = t.title && !QString::fromStdString(*t.title).trimmed().isEmpty();
  if (!ownTitle || !t.externalTaskKey) return std::nullopt;
  return QString::fromStdString(*t.externalTaskKey);
}

namespace {

std::optional<QString> stageOf(const std::optional<std::string>& stage) {
  if (!stage) return std::nullopt;
  return QString::fromStdString(*stage);
}

}  // namespace

// Unlike ticketThread this passes the task key and the task stage wording, and leaves the ticket
// flag alone. No value sends openTask to the room's chat.
std::optional<ThreadPageParams> crossRoomTaskThread(const proto::TicketView& t, const KivL10n& s) {
  const auto root = nonEmpty(t.threadRootEventId);
  if (!root) return std::nullopt;
  ThreadPageParams p;
  p.roomId = t.roomId;
  p.threadRootEventId = *root;
  if (t.title) p.taskTitle = QString::fromStdString(*t.title);
  if (t.externalTaskKey) p.taskKey = QString::fromStdString(*t.externalTaskKey);
  p.stageLabel = taskStageLabel(QString::fromStdString(t.stage), s);
  return p;
}

ThreadPageParams roomTaskThread(const proto::RoomTaskView& t, const KivL10n& s) {
  ThreadPageParams p;
  p.roomId = t.roomId;
  p.threadRootEventId = QString::fromStdString(t.anchorEventId);
  if (t.title) p.taskTitle = QString::fromStdString(*t.title);
  if (t.externalTaskKey) p.taskKey = QString::fromStdString(*t.externalTaskKey);
  p.stageLabel = taskStageLabel(stageOf(t.stage), s);
  return p;
}

QString tasksTitle(std::optional<std::int64_t> roomId, const std::optional<QString>& roomName, const KivL10n& s) {
  if (roomId && roomName && !roomName->trimmed().isEmpty()) return s.tasksRoomTitle(roomName->trimmed());
  return s.tasksTitle();
}

// A member without a display name is shown by id: id 42 gives "#42".
QString memberName(const proto::SupportTeamMemberView& m) {
  if (m.displayName && !m.displayName->empty()) return QString::fromStdString(*m.displayName);
  return QStringLiteral("#") + QString::number(m.messengerUserId);
}

// Parts come in a fixed order: role, bot, escalation, inherited, email. A human owner of tier 2
// with an email reads as owner, escalation and email to an owner, and as owner and escalation to
// anybody else. A bot's tier is never shown.
QString memberSubtitle(const proto::SupportTeamMemberView& m, bool viewerIsOwner, const KivL10n& s) {
  QStringList parts;
  parts << (m.role == proto::SupportTeamRole::owner ? s.supportTeamOwner() : s.supportTeamOperator());
  if (m.isBot) parts << s.supportTeamBot();
  if (!m.isBot && m.tier > 1) parts << s.supportTeamEscalation();
  if (m.inherited) parts << s.supportTeamFromTenant();
  if (viewerIsOwner && m.email && !m.email->empty()) parts << QString::fromStdString(*m.email);
  return parts.join(QStringLiteral(" · "));
}

// Decides what an owner may do with another member, by the member's own values. Tier 1 offers
// escalation, tier 2 and above offers frontline, and a tier below 1 offers both. Bots can only be
// removed. openMemberMenu relies on the order, since the menu answers with an index.
std::vector<SupportMemberAction> memberActions(const proto::SupportTeamMemberView& m) {
  using A = SupportMemberAction;
  if (m.isBot) return {A::remove};
  std::vector<A> out;
  if (m.tier != 1) out.push_back(A::makeFrontline);
  if (m.tier < 2) out.push_back(A::makeEscalation);
  out.push_back(m.role == proto::SupportTeamRole::owner ? A::revokeOwner : A::makeOwner);
  out.push_back(A::remove);
  return out;
}

QString memberActionLabel(SupportMemberAction action, const KivL10n& s) {
  switch (action) {
    case SupportMemberAction::makeFrontline:
      return s.supportTeamMoveFrontline();
    case SupportMemberAction::makeEscalation:
      return s.supportTeamMakeSenior();
    case SupportMemberAction::makeOwner:
      return s.supportTeamMakeAdmin();
    case SupportMemberAction::revokeOwner:
      return s.supportTeamRevokeAdmin();
    case SupportMemberAction::remove:
      break;
  }
  return s.supportTeamRemove();
}

// Reads a whole number with an optional sign: " 15 " gives 15 and "-5" gives -5, as no range is
// checked here. Empty text, a lone sign, "1.5" and a number too large for 64 bits give no value.
std::optional<std::int64_t> parseTimeoutMinutes(const QString& typed) {
  const QString t = typed.trimmed();
  if (t.isEmpty()) return std::nullopt;
  for (qsizetype i = 0; i < t.size(); ++i) {
    const QChar c = t[i];
    // isDigit() also accepts digits of other scripts, so the code limit keeps this to 0 to 9.
    if (c.isDigit() && c.unicode() < 128) continue;
    // A sign passes only in the first place and only with something after it.
    if (i == 0 && (c == u'-' || c == u'+') && t.size() > 1) continue;
    return std::nullopt;
  }
  bool ok = false;
  const qlonglong v = t.toLongLong(&ok);
  if (!ok) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// Two failures have their own wording; the rest, and a null error, get the general text.
// lastError() can be null when a change was turned down before any request, for instance with no
// team loaded.
QString supportFailureText(const std::exception_ptr& error, const KivL10n& s) {
  if (error && failedWith<proto::AmbiguousProductKeyException>(error)) return s.supportTeamAmbiguous();
  if (error && failedWith<proto::PeerUnavailableException>(error)) return s.supportTeamNoUser();
  return s.supportActionFailed();
}

QString objectRoomTitle(const proto::ProductObjectRoom& room) {
  if (room.name && !room.name->empty()) return QString::fromStdString(*room.name);
  return QStringLiteral("#") + QString::number(room.roomId);
}

// ---- shared views

namespace support_parts {

std::shared_ptr<const KivL10n> stringsOf(const QWidget* w) { return KivL10n::ofOrEnglish(w); }

QColor inkColor(const QWidget* w) { return QColor::fromRgba(inkOf(w).inkColor); }
QColor primaryOf(const QWidget* w) { return QColor::fromRgba(schemeOf(w).primary.value_or(0xFF6750A4)); }

// The unread pill (from 1) and the stage badge.
void addUnreadThenStage(SupportRow* row, std::int64_t unread, const QString& label, const QColor& colour) {
  // A count of 0 adds no pill, so the badge then stands alone. The order of the two adds is their
  // order in the row.
  if (unread >= 1) {
    auto* pill = new UnreadPill(unread, row);
    pill->setObjectName(QStringLiteral("supportUnread"));
    row->trailing()->addWidget(pill, 0, Qt::AlignVCenter);
  }
  auto* badge = new PulseBadge(label, colour, row);
  badge->setObjectName(QStringLiteral("supportStage"));
  badge->setMinimumHeight(24);  // its radius of 12 is half of that: a capsule, not a square
  QFont f = badge->font();
  f.setPixelSize(12);
  f.setWeight(QFont::DemiBold);
  badge->setFont(f);
  // The lambda keeps the original colour, so each run starts from that hue and not from one
  // already adjusted for another theme. Text and background share the result, the background faded
  // to 0.15.
  followTheme(badge, [badge, colour] {
    const QColor ink = readableHue(colour, schemeOf(badge), 0.15);
    badge->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 12px; padding: 3px 10px;")
                             .arg(ink.name(), faded(ink, 0.15).name(QColor::HexArgb)));
  });
  row->trailing()->addWidget(badge, 0, Qt::AlignVCenter);
}

QListWidget* makeList(QWidget* parent) {
  // Selection is off because rows act on a tap; the current row still moves with the keyboard, and
  // the Enter handler below works from it.
  auto* list = new QListWidget(parent);
  list->setObjectName(QStringLiteral("supportList"));
  list->setFrameShape(QFrame::NoFrame);
  list->setSelectionMode(QAbstractItemView::NoSelection);
  list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // A grey hairline reads on light and dark themes alike (the page's theme is not known yet).
  // The kit's ring marks the current row; the style's own focus box would show behind it.
  list->setStyleSheet(QStringLiteral("QListWidget { background: transparent; outline: none; }"
                                     "QListWidget::item { border-bottom: 1px solid rgba(128, 128, 128, 60); }"
                                     "QListWidget::item:focus { background: transparent; }"));
  // The keyboard's tap: Enter on the current row does what a click on its widget does.
  installRowEnter(list, [list](const QModelIndex& at) {
    // Rows are SupportRow widgets set by addRow. A row that is not tappable, such as a busy object
    // room, ignores Enter as well.
    const auto* row = dynamic_cast<const SupportRow*>(list->itemWidget(list->item(at.row())));
    if (!row || !row->tappable || !row->onTap) return;
    // A copy: the tap may rebuild the list, and the row with it.
    const auto tap = row->onTap;
    tap();
  });
  return list;
}

void addRow(QListWidget* list, SupportRow* row) {
  auto* item = new QListWidgetItem(list);
  // Rows are at least 64 high. The height is read once, so the row must have its badge or buttons
  // before it is added here, or they may not fit.
  item->setSizeHint(QSize(100, std::max(64, row->sizeHint().height())));
  list->setItemWidget(item, row);
}

// The page's frame: a bar with the back arrow, the title and room for more controls, then the
// body. Returns the bar's row.
QHBoxLayout* pageFrame(QWidget* page, QLabel*& title, QWidget* body) {
  // title is handed back with empty text, and the caller has to set it. The body goes into a
  // stretch cell, so it takes the height that the header leaves.
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* header = new KivPageHeader(page, QString(), 4);
  title = header->title();
  layout->addWidget(header);
  // The body, a list for the most part, on the list panel: its badges, accent and error texts
  // read over any wallpaper.
  layout->addWidget(kivListPage(body, page), 1);
  installBackNavigation(page);
  return header->row();
}

QPushButton* filledButton(const QString& name, const QString& label, std::optional<Icon> icon, QWidget* parent) {
  auto* b = new QPushButton(label, parent);
  b->setObjectName(name);
  setKivFilledLook(b, 40, 18, std::nullopt, icon);
  return b;
}

QPushButton* textButton(const QString& name, const QString& label, QWidget* parent) {
  auto* b = new QPushButton(label, parent);
  b->setObjectName(name);
  b->setFlat(true);
  b->setMinimumHeight(40);
  // The colours are read from the parent once, so the button shows a later theme only when it is
  // built again, as SupportTeamScreen::rebuild does for the ready state.
  b->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; min-height: 22px;"
                                  " padding: 9px 14px; font-weight: 600; }"
                                  "QPushButton:disabled { color: %2; }")
                       .arg(primaryOf(parent).name(), faded(primaryOf(parent), 0.4).name(QColor::HexArgb)));
  return b;
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background: %1;").arg(faded(inkColor(parent), 0.12).name(QColor::HexArgb)));
  return line;
}

void pushPage(QWidget* from, std::function<QWidget*()> build) {
  if (!from) return;
  async::detach(KivMessenger::openScreen(from, std::move(build)));
}

// ---- standard dialogs

bool standardConfirm(QWidget* page, QString title, QString body, QString okText, QString okName) {
  // Returns only when the dialog is closed, while other events go on running. Callers must not
  // hold pointers into a controller's state across it.
  const auto s = stringsOf(page);
  auto& dialog = *new QDialog(page);
  QVBoxLayout* layout = pulseDialogFrame(&dialog, QStringLiteral("supportConfirmDialog"), title);
  auto* text = new QLabel(body, &dialog);
  // A member's name can be part of the body, so it is shown as plain text and markup in it is not
  // interpreted.
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setMinimumWidth(360);
  layout->addWidget(text);
  QPushButton* ok = pulseDialogActions(&dialog, layout, s->supportCancel(), okName, okText);
  QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
  return execKivDialog(&dialog) == QDialog::Accepted;
}

// No value means the user cancelled. Confirming an empty field gives an empty string, so callers
// have to handle both. The text comes back untrimmed.
std::optional<QString> standardPrompt(QWidget* page, SupportPrompt prompt) {
  const auto s = stringsOf(page);
  auto& dialog = *new QDialog(page);
  QVBoxLayout* layout = pulseDialogFrame(&dialog, QStringLiteral("supportPromptDialog"), prompt.title);
  auto* row = new QHBoxLayout();
  auto* field = new QLineEdit(prompt.text, &dialog);
  field->setObjectName(QStringLiteral("supportPromptField"));
  field->setPlaceholderText(prompt.hint);
  field->setMinimumWidth(300);
  // This only suggests a keyboard to the platform and filters nothing typed, so the caller still
  // has to parse the text.
  if (prompt.numeric) field->setInputMethodHints(Qt::ImhDigitsOnly);
  row->addWidget(field, 1);
  if (!prompt.suffix.isEmpty()) {
    auto* suffix = new QLabel(prompt.suffix, &dialog);
    suffix->setTextFormat(Qt::PlainText);
    row->addWidget(suffix);
  }
  layout->addLayout(row);
  QPushButton* ok = pulseDialogActions(&dialog, layout, s->supportCancel(), QStringLiteral("supportPromptOk"),
                                       prompt.okText.isEmpty() ? s->supportOk() : prompt.okText);
  QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
  QObject::connect(field, &QLineEdit::returnPressed, &dialog, &QDialog::accept);
  field->setFocus();
  if (execKivDialog(&dialog) != QDialog::Accepted) return std::nullopt;
  return field->text();
}

// Returns the index of the chosen entry, which travels as the action's data, or no value when the
// menu is dismissed. under is in the anchor's coordinates; a null anchor puts the menu at the
// mouse pointer.
std::optional<int> standardMenu(QWidget* anchor, QRect under, QStringList entries) {
  auto& menu = *new QMenu(anchor);
  // Without the escape an ampersand in an entry would be taken as a shortcut mark.
  for (int i = 0; i < entries.size(); ++i) menu.addAction(escapeMnemonics(entries[i]))->setData(i);
  const QPoint at = anchor ? anchor->mapToGlobal(under.bottomLeft()) : QCursor::pos();
  const auto chosen = execKivMenu(&menu, at);
  if (!chosen) return std::nullopt;
  return chosen->toInt();
}

}  // namespace support_parts

using namespace support_parts;

namespace {

constexpr std::chrono::milliseconds kSupportFailureSnack{6000};

}  // namespace

SupportDialogs SupportDialogs::standard() { return {standardConfirm, standardPrompt, standardMenu}; }

SupportOpeners SupportOpeners::standard() {
  SupportOpeners o;
  o.chat = [](QWidget* from, std::int64_t roomId) {
    if (from) async::detach(KivMessenger::openRoom(from, roomId));
  };
  o.thread = [](QWidget* from, ThreadPageParams params) {
    // params is captured by value, since the page may be built after this call has returned.
    pushPage(from, [params] { return new ThreadScreen(params); });
  };
  o.profile = [](QWidget* from, std::int64_t userId) {
    // Looked up at the tap, so a profile page registered later is found; without one the tap does
    // nothing.
    auto make = chatPageFactories().contactProfile;
    if (make) pushPage(from, [make, userId] { return make(userId); });
  };
  o.pickUser = [](QWidget* from, QString title) { return pickMessengerUser(from, std::move(title)); };
  return o;
}

namespace support_parts {

// Fills the gaps one by one, so a caller can replace a single dialog and keep the standard others.
// Afterwards no entry is empty, which lets the screens call the dialogs without a test.
SupportDialogs filled(SupportDialogs d) {
  const SupportDialogs s = SupportDialogs::standard();
  if (!d.confirm) d.confirm = s.confirm;
  if (!d.prompt) d.prompt = s.prompt;
  if (!d.menu) d.menu = s.menu;
  return d;
}

SupportOpeners filled(SupportOpeners o) {
  const SupportOpeners s = SupportOpeners::standard();
  if (!o.chat) o.chat = s.chat;
  if (!o.thread) o.thread = s.thread;
  if (!o.profile) o.profile = s.profile;
  if (!o.pickUser) o.pickUser = s.pickUser;
  return o;
}

// The centred progress, the centred message and the list, in this order.
KivPageStack* stateStack(QWidget* page, PulseCenteredMessage*& message, QWidget* list) {
  // The rebuild methods address these pages by number: 0 progress, 1 message, 2 content. message
  // is handed back for the caller to fill, and the list stays out when it is null.
  auto* body = new KivPageStack(page, QStringLiteral("pulseProgress"));
  message = new PulseCenteredMessage(body);
  body->setMessageWidget(message);
  if (list) body->addContent(list);
  return body;
}

}  // namespace support_parts

// ---- the team's members

void SupportMembersModel::setMembers(const std::vector<proto::SupportTeamMemberView>& members, std::int64_t self,
                                     bool viewerIsOwner, bool busy, const KivL10n& strings) {
  // Builds the new rows first and compares ids in order with the old ones. Ids 3, 5, 8 before and
  // after lead to a repaint, even if a role or name changed; 3, 8 or 5, 3, 8 lead to a reset,
  // which views answer by starting over.
  std::vector<Row> rows;
  rows.reserve(members.size());
  for (const auto& m : members) {
    // One line each: a line break in a name would split the title from its subtitle.
    QString name = memberName(m);
    name.replace(u'\n', u' ');
    QString subtitle = memberSubtitle(m, viewerIsOwner, strings);
    subtitle.replace(u'\n', u' ');
    // The last value gives the row its menu button: only owners get one, and not on their own row,
    // the same rule as in menuFor.
    rows.push_back({m.messengerUserId, name + u'\n' + subtitle, m.isBot, viewerIsOwner && m.messengerUserId != self});
  }
  bool sameIds = rows.size() == rows_.size();
  for (std::size_t i = 0; sameIds && i < rows.size(); ++i) sameIds = rows[i].id == rows_[i].id;
  // Must come before rows_ is replaced, so that views are told while the old rows still stand.
  if (!sameIds) beginResetModel();
  rows_ = std::move(rows);
  busy_ = busy;
  if (!sameIds) {
    // Two empty lists count as the same ids, and without this test the last index would be -1.
    endResetModel();
  } else if (!rows_.empty()) {
    // The same people: the rows repaint and the list keeps its place.
    Q_EMIT dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
  }
}

int SupportMembersModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

// Answers one role at a time for the painted delegate. The text holds name and subtitle split by
// the line break that setMembers put in. While busy, the menu button keeps its place but is
// disabled.
QVariant SupportMembersModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const Row& row = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      return row.text;
    case PaintedRow::indexRole:
      return index.row();
    case PaintedRow::leadingIconRole:
      return int(row.bot ? Icon::robot : Icon::person);
    case PaintedRow::leadingRoundRole:
      return true;
    case PaintedRow::actionRole:
      return int(row.menu ? PaintedRowAction::menu : PaintedRowAction::none);
    case PaintedRow::actionEnabledRole:
      return !busy_;
    case PaintedRow::keyRole:
      return QStringLiteral("memberTile_") + QString::number(row.id);
    default:
      return {};
  }
}

// A row can be gone by the time a click is handled, so a number out of range gives no value
// instead of being an error.
std::optional<std::int64_t> SupportMembersModel::idAt(int row) const {
  if (row < 0 || row >= rowCount()) return std::nullopt;
  return rows_[static_cast<std::size_t>(row)].id;
}

std::optional<int> SupportMembersModel::rowOf(std::int64_t id) const {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].id == id) return static_cast<int>(i);
  }
  return std::nullopt;
}

// ---- support team

SupportTeamScreen::SupportTeamScreen(QString productKey, std::optional<QString> tenantKey, Services services,
                                     QWidget* parent)
    : QWidget(parent), productKey_(std::move(productKey)), services_(std::move(services)) {
  setObjectName(QStringLiteral("supportTeamScreen"));
  // A given id wins over the session's. It marks the user's own row, which has neither menu nor
  // profile tap.
  self_ = services_.selfId ? *services_.selfId : KivMessenger::session().messengerUserId;
  // The controller gets rpc at construction, so the default has to be in place first.
  if (!services_.rpc) {
    services_.rpc = std::make_shared<ClientSupportTeamRpc>(KivMessenger::runtime().sharedClient(), tenantKey);
  }
  services_.dialogs = filled(std::move(services_.dialogs));
  services_.openers = filled(std::move(services_.openers));
  controller_ = new SupportTeamController(productKey_, services_.rpc, this);

  ready_ = new QWidget(this);
  readyColumn_ = new QVBoxLayout(ready_);
  readyColumn_->setContentsMargins(0, 8, 0, 16);
  readyColumn_->setSpacing(0);
  // The members scroll in their own painted list between the controls above and the leave row.
  members_ = new SupportMembersModel(this);
  list_ = paintedRowList(QStringLiteral("supportMembersList"), members_, ready_);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  // The delegate reports its painted button by row and rectangle; the row is turned into an id at
  // once, as row numbers change with the list.
  auto* rows = new PaintedRowDelegate(list_, [this](int row, QRect button) { openMemberMenu(row, button); });
  list_->setItemDelegate(rows);
  connect(list_, &QListView::clicked, this, [this, rows](const QModelIndex& at) {
    if (rows->releasedOnButton(at)) return;  // the menu button's, not the row's
    if (const auto id = members_->idAt(at.row())) tapMember(*id);
  });
  installRowEnter(list_, [this](const QModelIndex& at) {
    if (const auto id = members_->idAt(at.row())) tapMember(*id);
  });
  empty_ = new QLabel(ready_);
  empty_->setObjectName(QStringLiteral("supportTeamEmpty"));
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setMinimumHeight(96);
  readyColumn_->addWidget(list_, 1);
  readyColumn_->addWidget(empty_);
  readyColumn_->addStretch(0);
  body_ = stateStack(this, unavailable_, ready_);
  QLabel* title = nullptr;
  pageFrame(this, title, body_);
  title->setText(stringsOf(this)->supportTeamTitle());
  // Retry uses load(), as init() does nothing after its first call.
  connect(unavailable_, &PulseCenteredMessage::buttonClicked, this, [this] { async::detach(controller_->load()); });
  unavailable_->button()->setObjectName(QStringLiteral("retryLoadButton"));
  connect(controller_, &SupportTeamController::changed, this, &SupportTeamScreen::rebuild);
  connect(this, &SupportTeamScreen::closedWith, this, [this](bool left) {
    auto* nav = Navigator::nearest(this);
    // Pops only while this screen's route is on top; with another page over it the pop would close
    // that page instead.
    if (nav && nav->topRoute() && nav->topRoute() == nav->routeOf(this)) nav->pop(QVariant(left));
  });
  // Comes after the changed connection, as the task starts at once and could publish before this
  // returns. The rebuild() after it draws the state as it then is.
  async::detach(controller_->init());
  rebuild();
}

// Disposing first cuts the changed signal, so nothing reaches rebuild() while the widgets are
// being destroyed; requests in flight run on without the screen.
SupportTeamScreen::~SupportTeamScreen() { controller_->dispose(); }

// Reads the current state and not the painted row, so a menu opened on an outdated row is built
// from the team as it is now. An empty list means no menu: no team, a viewer who is not an owner,
// the own row, or a member who has left.
std::vector<SupportMemberAction> SupportTeamScreen::menuFor(std::int64_t id) const {
  const auto* ready = controller_->ready();
  if (!ready || !ready->team.viewerIsOwner || id == self_) return {};
  for (const auto& m : ready->team.members) {
    if (m.messengerUserId == id) return memberActions(m);
  }
  return {};
}

void SupportTeamScreen::rebuild() {
  const auto s = stringsOf(this);
  const SupportTeamState& state = controller_->state();
  if (std::holds_alternative<SupportTeamLoading>(state)) {
    body_->setCurrentIndex(0);
    return;
  }
  if (const auto* u = std::get_if<SupportTeamUnavailable>(&state)) {
    // For a user who is not on the team the button label is empty, so Retry is offered for other
    // failures only.
    unavailable_->show(Icon::supportAgent, s->supportTeamUnavailable(), {}, u->notMember ? QString() : s->supportRetry());
    body_->setCurrentIndex(1);
    return;
  }
  const SupportTeamReady& r = *controller_->ready();
  const bool owner = r.team.viewerIsOwner;
  for (QWidget* old : {top_, bottom_}) {
    if (!old) continue;
    // Out of the page at once: its controls are gone for any look-up from now on.
    readyColumn_->removeWidget(old);
    old->hide();
    old->setParent(nullptr);
    // deleteLater() and not delete: a click on one of these buttons can start a change that
    // publishes busy at once and leads here while the button is still emitting its signal.
    old->deleteLater();
  }
  // The controls above and below keep their height; only the list gives way (and scrolls).
  top_ = new QWidget(ready_);
  top_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* topColumn = new QVBoxLayout(top_);
  topColumn->setContentsMargins(0, 0, 0, 0);
  topColumn->setSpacing(0);
  if (owner) {
    auto* bar = new QWidget(top_);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 8, 16, 8);
    auto* add = filledButton(QStringLiteral("addMemberButton"), s->supportTeamAdd(), Icon::personAdd, bar);
    add->setEnabled(!r.busy && static_cast<bool>(services_.openers.pickUser));
    connect(add, &QPushButton::clicked, this, &SupportTeamScreen::addByPick);
    auto* byEmail = textButton(QStringLiteral("addByEmailButton"), s->supportTeamByEmail(), bar);
    byEmail->setEnabled(!r.busy);
    connect(byEmail, &QPushButton::clicked, this, &SupportTeamScreen::addByEmail);
    row->addWidget(add);
    row->addWidget(byEmail);
    row->addStretch(1);
    topColumn->addWidget(bar);
  }
  auto* timeout = new SupportRow(QStringLiteral("timeoutTile"), Icon::timer, s->supportTeamTimeout(),
                                 QString::number(r.team.escalationTimeoutMinutes) + u' ' + s->supportTeamMinutesSuffix(),
                                 top_);
  timeout->tappable = false;
  timeout->setCursor(Qt::ArrowCursor);
  if (owner) {
    auto* edit = new KivIconButton(Icon::edit, 36, KivIconButton::Look::plain, timeout);
    edit->setObjectName(QStringLiteral("editTimeoutButton"));
    edit->setEnabled(!r.busy);
    connect(edit, &QAbstractButton::clicked, this, &SupportTeamScreen::editTimeout);
    timeout->trailing()->addWidget(edit);
  }
  topColumn->addWidget(timeout);
  topColumn->addWidget(divider(top_));
  readyColumn_->insertWidget(0, top_);

  // Comes before the heights are summed below, since they are asked of the new rows.
  members_->setMembers(r.team.members, self_, owner, r.busy, *s);
  const bool none = r.team.members.empty();
  list_->setVisible(!none);
  // No taller than its rows: a short team keeps the leave row right under it, a long one scrolls.
  int rowsHeight = 0;
  // Three rows of 60 with a frame width of 1 allow 182. The lower bound of 1 keeps the height
  // above zero for an empty list.
  for (int i = 0; i < members_->rowCount(); ++i) rowsHeight += list_->sizeHintForRow(i);
  list_->setMaximumHeight(std::max(1, rowsHeight) + 2 * list_->frameWidth());
  empty_->setText(s->supportTeamEmpty());
  empty_->setVisible(none);

  bottom_ = new QWidget(ready_);
  bottom_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* bottomColumn = new QVBoxLayout(bottom_);
  bottomColumn->setContentsMargins(0, 0, 0, 0);
  bottomColumn->setSpacing(0);
  bottomColumn->addWidget(divider(bottom_));
  auto* leave = new QPushButton(s->supportTeamLeave(), bottom_);
  leave->setObjectName(QStringLiteral("leaveTeamTile"));
  leave->setFlat(true);
  leave->setMinimumHeight(56);
  leave->setEnabled(!r.busy);
  leave->setIconSize(QSize(22, 22));
  // The colours and the icon are set together here, as the icon is a drawn pixmap and does not
  // follow the style sheet.
  followTheme(leave, [leave] {
    const ColorScheme scheme = schemeOf(leave);
    const QColor error = readableHue(errorColourOf(leave), scheme);
    leave->setIcon(QIcon(iconPixmap(Icon::logout, 22, error)));
    leave->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; text-align: left; border: none;"
                                        " border-radius: 0; min-height: 36px; padding: 10px 16px 10px 24px; font-size: 15px; }"
                                        " QPushButton:hover { background: %3; } QPushButton:disabled { color: %2; }")
                             .arg(error.name(), faded(error, 0.4).name(QColor::HexArgb),
                                  faded(inkColor(leave), 0.05).name(QColor::HexArgb)));
  });
  connect(leave, &QPushButton::clicked, this, &SupportTeamScreen::confirmLeave);
  bottomColumn->addWidget(leave);
  // Under the list, or right under the empty note; the stretch below takes the rest.
  readyColumn_->insertWidget(readyColumn_->indexOf(empty_) + 1, bottom_);
  body_->setCurrentIndex(2);
}

// Turns the row into an id, offers that member's actions and runs the chosen one. The menu waits
// for the user, so the work after it uses the copied id and actions, not the row, which may show
// another member by then.
void SupportTeamScreen::openMemberMenu(int row, QRect button) {
  const auto id = members_->idAt(row);
  if (!id) return;
  const auto actions = menuFor(*id);
  if (actions.empty()) return;
  QStringList labels;
  const auto strings = stringsOf(this);
  for (auto a : actions) labels << memberActionLabel(a, *strings);
  const auto chosen = services_.dialogs.menu(list_->viewport(), button, labels);
  // Labels were added in the order of actions, so the index fits both; the range test covers a
  // replaced menu that answers with something else.
  if (chosen && *chosen >= 0 && *chosen < static_cast<int>(actions.size())) memberAction(*id, actions[*chosen]);
}

void SupportTeamScreen::tapMember(std::int64_t id) {
  if (id == self_) return;
  if (services_.openers.profile) services_.openers.profile(this, id);
}

void SupportTeamScreen::showFailure(QWidget* host, const std::exception_ptr& error) {
  if (!host) return;
  SnackBarHost::of(host).show(supportFailureText(error, *stringsOf(host)), kSupportFailureSnack);
}

QCoro::Task<> SupportTeamScreen::runChange(QPointer<SupportTeamScreen> self, QCoro::Task<bool> change, bool viaEmail) {
  // The host as it is now: the message goes there even when the page has closed meanwhile.
  QPointer<QWidget> host(self ? self->window() : nullptr);
  const bool ok = co_await change;
  if (!self) co_return;
  if (ok) {
    if (viaEmail) self->emailHolder_.clear();
    co_return;
  }
  // A blank address is turned down without an error being set, so there is no failure to tell of.
  if (viaEmail && self->emailHolder_.trimmed().isEmpty()) co_return;
  self->showFailure(host, self->controller_->lastError());
}

void SupportTeamScreen::addByPick() { async::detach(runPick(this)); }

QCoro::Task<> SupportTeamScreen::runPick(QPointer<SupportTeamScreen> self) {
  if (!self || !self->services_.openers.pickUser) co_return;
  auto picking = self->services_.openers.pickUser(self, stringsOf(self)->supportTeamAdd());
  const std::optional<proto::RoomParticipant> picked = co_await picking;
  if (!self || !picked) co_return;
  auto change = self->controller_->addMemberById(picked->messengerUserId);
  auto running = runChange(self, std::move(change), false);
  co_await running;
}

void SupportTeamScreen::addByEmail() {
  const auto s = stringsOf(this);
  SupportPrompt prompt{s->supportTeamByEmail(), s->supportTeamEmailHint(), {}, {}, false, s->supportTeamAdd()};
  const auto typed = services_.dialogs.prompt(this, prompt);
  if (!typed || typed->trimmed().isEmpty()) return;
  emailHolder_ = typed->trimmed();
  async::detach(runChange(this, controller_->addMember(emailHolder_), true));
}

void SupportTeamScreen::editTimeout() {
  const auto* ready = controller_->ready();
  if (!ready) return;
  const auto s = stringsOf(this);
  // ready is used only up to the prompt; the dialog lets events run, and a change or load in that
  // time would replace the state it points into.
  SupportPrompt prompt{s->supportTeamTimeout(), {}, QString::number(ready->team.escalationTimeoutMinutes),
                       s->supportTeamMinutesSuffix(), true, {}};
  const auto typed = services_.dialogs.prompt(this, prompt);
  if (!typed) return;
  // Text that is not a whole number ends the edit with no request; an unchanged value is still
  // sent.
  const auto minutes = parseTimeoutMinutes(*typed);
  if (!minutes) return;
  async::detach(runChange(this, controller_->setTimeout(*minutes), false));
}

// The first four actions send their change at once; removal goes on below to ask first. Frontline
// is tier 1 and escalation tier 2, matching the tests in memberActions.
void SupportTeamScreen::memberAction(std::int64_t id, SupportMemberAction action) {
  switch (action) {
    case SupportMemberAction::makeFrontline:
      async::detach(runChange(this, controller_->setMemberTier(id, 1), false));
      return;
    case SupportMemberAction::makeEscalation:
      async::detach(runChange(this, controller_->setMemberTier(id, 2), false));
      return;
    case SupportMemberAction::makeOwner:
      async::detach(runChange(this, controller_->setMemberRole(id, proto::SupportTeamRole::owner), false));
      return;
    case SupportMemberAction::revokeOwner:
      async::detach(runChange(this, controller_->setMemberRole(id, proto::SupportTeamRole::member), false));
      return;
    case SupportMemberAction::remove:
      break;
  }
  // Looked up again, because the team may have changed while the menu was open; a member who has
  // left ends it here.
  const auto* ready = controller_->ready();
  if (!ready) return;
  const proto::SupportTeamMemberView* member = nullptr;
  for (const auto& m : ready->team.members) {
    if (m.messengerUserId == id) member = &m;
  }
  if (!member) return;
  const auto s = stringsOf(this);
  // The texts are finished before the dialog opens, as member points into the state and must not
  // be used after it. An inherited member gets a different text.
  const QString name = memberName(*member);
  const QString body = member->inherited ? s->supportTeamRemoveInherited(name) : s->supportTeamRemoveOther(name);
  if (!services_.dialogs.confirm(this, s->supportTeamRemoveTitle(), body, s->supportTeamRemove(),
                                 QStringLiteral("confirmRemoveButton")))
    return;
  async::detach(runChange(this, controller_->removeMember(id), false));
}

void SupportTeamScreen::confirmLeave() {
  const auto s = stringsOf(this);
  if (!services_.dialogs.confirm(this, s->supportTeamLeaveTitle(), s->supportTeamLeaveBody(), s->supportTeamLeave(),
                                 QStringLiteral("confirmLeaveButton")))
    return;
  async::detach(runLeave(this));
}

// The three results part here: success closes the page through closedWith, the last owner gets a
// text of its own since lastError() is empty in that case, and any other failure is worded by
// showFailure.
QCoro::Task<> SupportTeamScreen::runLeave(QPointer<SupportTeamScreen> self) {
  if (!self) co_return;
  // Taken before the wait and held weakly, as the window can close in the meantime.
  QPointer<QWidget> host(self->window());
  auto leaving = self->controller_->leave();
  const SupportTeamLeaveResult result = co_await leaving;
  if (!self) co_return;
  switch (result) {
    case SupportTeamLeaveResult::ok:
      Q_EMIT self->closedWith(true);
      break;
    case SupportTeamLeaveResult::lastOwner:
      if (host) SnackBarHost::of(host).show(stringsOf(host)->supportTeamLastOwner(), kSupportFailureSnack);
      break;
    case SupportTeamLeaveResult::failed:
      self->showFailure(host, self->controller_->lastError());
      break;
  }
}

// ---- my tickets

MyTicketsScreen::MyTicketsScreen(std::shared_ptr<MyTicketsRpc> rpc, SupportOpeners openers, QWidget* parent)
    : QWidget(parent), openers_(filled(std::move(openers))) {
  setObjectName(QStringLiteral("myTicketsScreen"));
  if (!rpc) rpc = std::make_shared<ClientMyTicketsRpc>(KivMessenger::runtime().sharedClient());
  controller_ = new MyTicketsController(std::move(rpc), this);
  list_ = makeList(this);
  body_ = stateStack(this, message_, list_);
  QLabel* title = nullptr;
  QHBoxLayout* bar = pageFrame(this, title, body_);
  const auto s = stringsOf(this);
  title->setText(s->ticketsTitle());
  // The handlers hold the controller weakly and test it, so a refresh triggered while the screen
  // goes down does nothing.
  QPointer<MyTicketsController> c(controller_);
  bar->addWidget(installRefreshAction(this, [c] { if (c) async::detach(c->refresh()); }, s->ticketsRefresh()));
  connect(message_, &PulseCenteredMessage::buttonClicked, this, [c] { if (c) async::detach(c->refresh()); });
  connect(controller_, &SupportListBase::changed, this, &MyTicketsScreen::rebuild);
  async::detach(controller_->init());
  rebuild();
}

MyTicketsScreen::~MyTicketsScreen() { controller_->dispose(); }

void MyTicketsScreen::open(const proto::TicketView& ticket) {
  if (auto thread = ticketThread(ticket, *stringsOf(this))) {
    openers_.thread(this, *thread);
  } else {
    openers_.chat(this, ticket.roomId);
  }
}

// Draws the whole screen from one state. The list is left as it is under progress or a message and
// is refilled only on the way to index 2.
void MyTicketsScreen::rebuild() {
  const auto s = stringsOf(this);
  const auto& state = controller_->state();
  if (std::holds_alternative<ListLoading>(state)) {
    body_->setCurrentIndex(0);
    return;
  }
  if (std::holds_alternative<ListUnavailable>(state)) {
    message_->show(Icon::cloudOff, s->ticketsFailed(), {}, s->ticketsRetry());
    message_->button()->setObjectName(QStringLiteral("ticketsRetryButton"));
    body_->setCurrentIndex(1);
    return;
  }
  // Neither loading nor unavailable leaves the loaded list as the state, so items() has a value
  // here.
  const auto& tickets = *controller_->items();
  if (tickets.empty()) {
    message_->show(Icon::inbox, s->ticketsEmpty());
    body_->setCurrentIndex(1);
    return;
  }
  // Clearing removes the old items with their row widgets, so no pointer to a row may be kept
  // between rebuilds.
  list_->clear();
  for (const auto& t : tickets) {
    auto* row = new SupportRow(QStringLiteral("ticketTile_") + QString::number(t.id),
                               ticketKindIcon(QString::fromStdString(t.kind)), ticketTitle(t, *s),
                               t.lastEventPreview ? std::optional<QString>(QString::fromStdString(*t.lastEventPreview))
                                                  : std::nullopt);
    const QString stage = QString::fromStdString(t.stage);
    addUnreadThenStage(row, t.unreadCount, ticketStageLabel(stage, *s), ticketStageColor(stage));
    // Captures the ticket by value: the controller may replace its list while the row is still
    // shown.
    row->onTap = [this, t] { open(t); };
    addRow(list_, row);
  }
  body_->setCurrentIndex(2);
}

// ---- tasks

struct TasksScreen::Tab {
  QString filter;  // "all", "initiator", or empty for the room's
  QString empty;
  QString key;
  std::unique_ptr<SupportListBase> owned;  // the controller, made when first shown
  // Points into owned and stays null for the room's tab, which uses room_ instead; it is null as
  // well until the tab is first shown.
  MyTasksController* mine = nullptr;
  QWidget* page = nullptr;
  QStackedWidget* body = nullptr;
  PulseCenteredMessage* message = nullptr;
  QListWidget* list = nullptr;
};

TasksScreen::TasksScreen(std::optional<std::int64_t> roomId, std::optional<QString> roomName,
                         std::shared_ptr<MyTasksRpc> rpc, SupportOpeners openers, QWidget* parent)
    : QWidget(parent), rpc_(std::move(rpc)), openers_(filled(std::move(openers))), roomId_(roomId),
      roomName_(std::move(roomName)) {
  setObjectName(QStringLiteral("tasksScreen"));
  if (!rpc_) rpc_ = std::make_shared<ClientMyTasksRpc>(KivMessenger::runtime().sharedClient());
  const auto s = stringsOf(this);
  pages_ = new QStackedWidget(this);
  auto* column = new QWidget(this);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  QHBoxLayout* bar = pageFrame(this, title_, column);
  title_->setText(title());
  // Makes only the widgets. The controller follows in showTab, so a tab that is never shown sends
  // no request.
  const auto makeTab = [this](QString filter, QString empty, QString key) {
    auto tab = std::make_unique<Tab>();
    tab->filter = std::move(filter);
    tab->empty = std::move(empty);
    tab->key = std::move(key);
    tab->page = new QWidget(pages_);
    tab->page->setObjectName(tab->key);
    auto* box = new QVBoxLayout(tab->page);
    box->setContentsMargins(0, 0, 0, 0);
    tab->list = makeList(tab->page);
    tab->body = stateStack(tab->page, tab->message, tab->list);
    box->addWidget(tab->body);
    pages_->addWidget(tab->page);
    tabs_.push_back(std::move(tab));
  };
  // A room id gives one tab with an empty filter and no tab buttons; without it there are two tabs
  // and a strip to switch between them.
  if (roomId_) {
    makeTab(QString(), s->tasksEmptyRoom(), QStringLiteral("tasksTab_room"));
  } else {
    makeTab(QString::fromLatin1(kTasksFilterAll), s->tasksEmptyAll(), QStringLiteral("tasksTab_all"));
    makeTab(QString::fromLatin1(kTasksFilterInitiator), s->tasksEmptyInitiator(), QStringLiteral("tasksTab_initiator"));
    auto* strip = new QWidget(column);
    auto* row = new QHBoxLayout(strip);
    row->setContentsMargins(16, 4, 16, 8);
    row->setSpacing(8);
    // In the order of the two makeTab calls above, since i picks both the label and the tab.
    const QString labels[] = {s->tasksTabAll(), s->tasksTabInitiator()};
    for (int i = 0; i < 2; ++i) {
      auto* pill = new KivPill(labels[i], strip);
      pill->setObjectName(QStringLiteral("tasksTabButton_") + tabs_[i]->filter);
      pill->setCheckable(true);
      pill->setAutoExclusive(true);
      pill->setChecked(i == 0);
      connect(pill, &QAbstractButton::clicked, this, [this, i] { showTab(i); });
      row->addWidget(pill);
    }
    row->addStretch(1);
    layout->addWidget(strip);
  }
  layout->addWidget(pages_, 1);
  bar->addWidget(installRefreshAction(
      this,
      [this] {
        // Refreshes the tab on show only. mine or room_ is set for it, as showTab gives a tab its
        // controller before it can be used.
        Tab& tab = *tabs_[static_cast<std::size_t>(pages_->currentIndex())];
        if (tab.mine) async::detach(tab.mine->refresh());
        if (room_ && tab.filter.isEmpty()) async::detach(room_->refresh());
      },
      s->supportRefresh()));
  showTab(0);
}

TasksScreen::~TasksScreen() {
  for (auto& tab : tabs_) {
    if (tab->owned) tab->owned->dispose();
  }
}

QString TasksScreen::title() const { return tasksTitle(roomId_, roomName_, *stringsOf(this)); }

// Also null for a tab that exists but has not been shown yet, and for the room's tab, whose
// controller is of another type.
MyTasksController* TasksScreen::tab(const QString& filter) const {
  for (const auto& t : tabs_) {
    if (t->filter == filter) return t->mine;
  }
  return nullptr;
}

void TasksScreen::showTab(int index) {
  if (index < 0 || index >= static_cast<int>(tabs_.size())) return;
  pages_->setCurrentIndex(index);
  Tab& tab = *tabs_[static_cast<std::size_t>(index)];
  if (tab.owned) return;
  // Each tab loads once, when first shown, and keeps its list while the other is shown.
  Tab* t = &tab;
  // An empty filter exists only when the constructor was given a room id, so roomId_ has a value
  // here.
  if (tab.filter.isEmpty()) {
    auto controller = std::make_unique<RoomTasksController>(*roomId_, rpc_);
    room_ = controller.get();
    tab.owned = std::move(controller);
  } else {
    auto controller = std::make_unique<MyTasksController>(tab.filter, rpc_);
    tab.mine = controller.get();
    tab.owned = std::move(controller);
  }
  // t stays good when tabs_ grows, as each Tab is a separate heap object.
  connect(tab.owned.get(), &SupportListBase::changed, this, [this, t] { rebuildTab(*t); });
  connect(tab.message, &PulseCenteredMessage::buttonClicked, this, [this, t] {
    if (t->mine) async::detach(t->mine->refresh());
    if (!t->mine && room_) async::detach(room_->refresh());
  });
  rebuildTab(tab);
  if (tab.mine) {
    async::detach(tab.mine->init());
  } else {
    async::detach(room_->init());
  }
}

void TasksScreen::openTask(const proto::TicketView& task) {
  if (auto thread = crossRoomTaskThread(task, *stringsOf(this))) {
    openers_.thread(this, *thread);
  } else {
    openers_.chat(this, task.roomId);
  }
}

void TasksScreen::openRoomTask(const proto::RoomTaskView& task) { openers_.thread(this, roomTaskThread(task, *stringsOf(this))); }

// Brings the two kinds of controller down to loading, failed and a count, so that progress, error
// and empty are handled once for both. Only filling the rows needs the difference again.
void TasksScreen::rebuildTab(Tab& tab) {
  const auto s = stringsOf(this);
  bool loading = false;
  bool failed = false;
  std::size_t count = 0;
  if (tab.mine) {
    loading = std::holds_alternative<ListLoading>(tab.mine->state());
    failed = std::holds_alternative<ListUnavailable>(tab.mine->state());
    count = tab.mine->items() ? tab.mine->items()->size() : 0;
  } else if (room_) {
    loading = std::holds_alternative<ListLoading>(room_->state());
    failed = std::holds_alternative<ListUnavailable>(room_->state());
    count = room_->items() ? room_->items()->size() : 0;
  }
  if (loading) {
    tab.body->setCurrentIndex(0);
    return;
  }
  if (failed) {
    tab.message->show(Icon::cloudOff, s->tasksFailed(), {}, s->supportRetry());
    tab.message->button()->setObjectName(QStringLiteral("tasksRetryButton"));
    tab.body->setCurrentIndex(1);
    return;
  }
  if (count == 0) {
    tab.message->show(Icon::assignment, tab.empty);
    tab.body->setCurrentIndex(1);
    return;
  }
  tab.list->clear();
  const ColorScheme scheme = schemeOf(this);
  if (tab.mine) {
    for (const auto& t : *tab.mine->items()) {
      auto* row = new SupportRow(QStringLiteral("taskTile_") + QString::number(t.id),
                                 ticketKindIcon(QString::fromStdString(t.kind)), crossRoomTaskTitle(t, *s),
                                 t.lastEventPreview ? std::optional<QString>(QString::fromStdString(*t.lastEventPreview))
                                                    : std::nullopt);
      const std::optional<QString> stage = QString::fromStdString(t.stage);
      // Task stages take their colour from the theme's scheme, read once for this fill, while
      // ticket stages use fixed ones.
      addUnreadThenStage(row, t.unreadCount, taskStageLabel(stage, *s), taskStageColor(stage, scheme));
      row->onTap = [this, t] { openTask(t); };
      addRow(tab.list, row);
    }
  } else {
    // room_ is set here, since without it the count would have stayed 0 and the method returned
    // above.
    for (const auto& t : *room_->items()) {
      auto* row = new SupportRow(QStringLiteral("roomTaskTile_") + QString::number(t.id), Icon::checklist,
                                 roomTaskTitle(t, *s), roomTaskSubtitle(t));
      addUnreadThenStage(row, t.unreadCount, taskStageLabel(stageOf(t.stage), *s), taskStageColor(stageOf(t.stage), scheme));
      row->onTap = [this, t] { openRoomTask(t); };
      addRow(tab.list, row);
    }
  }
  tab.body->setCurrentIndex(2);
}

// ---- object rooms

ObjectRoomsCatalogScreen::ObjectRoomsCatalogScreen(QString productKey, QString productTitle,
                                                   std::shared_ptr<ObjectRoomsCatalogRpc> rpc, SupportOpeners openers,
                                                   SupportDialogs dialogs, QWidget* parent)
    : QWidget(parent), openers_(filled(std::move(openers))), dialogs_(filled(std::move(dialogs))) {
  setObjectName(QStringLiteral("objectRoomsCatalogScreen"));
  if (!rpc) rpc = std::make_shared<ClientObjectRoomsCatalogRpc>(KivMessenger::runtime().sharedClient());
  controller_ = new ObjectRoomsCatalogController(std::move(productKey), std::move(rpc), this);
  list_ = makeList(this);
  body_ = stateStack(this, message_, list_);
  QLabel* title = nullptr;
  QHBoxLayout* bar = pageFrame(this, title, body_);
  const auto s = stringsOf(this);
  title->setText(s->objectRoomsTitle(productTitle));
  QPointer<ObjectRoomsCatalogController> c(controller_);
  bar->addWidget(installRefreshAction(this, [c] { if (c) async::detach(c->refresh()); }, s->supportRefresh()));
  connect(controller_, &ObjectRoomsCatalogController::changed, this, &ObjectRoomsCatalogScreen::rebuild);
  async::detach(controller_->init());
  rebuild();
}

ObjectRoomsCatalogScreen::~ObjectRoomsCatalogScreen() { controller_->dispose(); }

// Each row ends in one of three things: a progress ring while its room is busy, a leave menu for a
// member, or the number of participants for others.
void ObjectRoomsCatalogScreen::rebuild() {
  const auto s = stringsOf(this);
  const auto& state = controller_->state();
  if (std::holds_alternative<ObjectRoomsCatalogLoading>(state)) {
    body_->setCurrentIndex(0);
    return;
  }
  if (std::holds_alternative<ObjectRoomsCatalogUnavailable>(state)) {
    message_->show(Icon::cloudOff, s->objectRoomsUnavailable());  // no retry here
    body_->setCurrentIndex(1);
    return;
  }
  const auto& ready = *controller_->ready();
  if (ready.rooms.empty()) {
    message_->show(Icon::apartment, s->objectRoomsEmpty());
    body_->setCurrentIndex(1);
    return;
  }
  list_->clear();
  for (const auto& room : ready.rooms) {
    const std::int64_t id = room.roomId;
    std::optional<QString> preview;
    if (room.lastMessagePreview) {
      const QString trimmed = bodyPreviewText(QString::fromStdString(*room.lastMessagePreview));
      if (!trimmed.isEmpty()) preview = trimmed;
    }
    auto* row = new SupportRow(QStringLiteral("objectRoomTile_") + QString::number(id),
                               room.viewerIsMember ? Icon::chats : Icon::apartment, objectRoomTitle(room), preview);
    // The state names one busy room, so at most one row is blocked and the others stay usable.
    const bool busy = ready.busyRoomId == id;
    row->tappable = !busy;
    if (busy) {
      auto* ring = new QProgressBar(row);
      ring->setObjectName(QStringLiteral("objectRoomBusy_") + QString::number(id));
      ring->setRange(0, 0);
      ring->setTextVisible(false);
      ring->setFixedSize(20, 20);
      row->trailing()->addWidget(ring);
    } else if (room.viewerIsMember) {
      auto* menu = new KivIconButton(Icon::more, 36, KivIconButton::Look::plain, row);
      menu->setObjectName(QStringLiteral("objectRoomLeaveMenu_") + QString::number(id));
      connect(menu, &QAbstractButton::clicked, this, [this, id, menu] {
        // The menu hangs under its own button and has one entry, so 0 is the only choice that
        // acts.
        const auto chosen = dialogs_.menu(menu, menu->rect(), QStringList{stringsOf(this)->objectRoomsLeave()});
        if (chosen && *chosen == 0) leaveRoom(id);
      });
      row->trailing()->addWidget(menu);
    } else {
      auto* chip = new KivPill(QString::number(room.totalParticipants), row);
      chip->setObjectName(QStringLiteral("objectRoomParticipants_") + QString::number(id));
      chip->setLeadingIcon(Icon::people);
      chip->setPillHeight(28);
      chip->setEnabled(false);
      row->trailing()->addWidget(chip);
    }
    row->onTap = [this, id] { tapRoom(id); };
    addRow(list_, row);
  }
  body_->setCurrentIndex(2);
}

// Looks the room up by id in the current state, as the row may be older than it. Members enter the
// chat, others join first, and a room already busy or gone from the list is left alone.
void ObjectRoomsCatalogScreen::tapRoom(std::int64_t id) {
  const auto* ready = controller_->ready();
  if (!ready || ready->busyRoomId == id) return;
  for (const auto& room : ready->rooms) {
    if (room.roomId != id) continue;
    if (room.viewerIsMember) {
      openers_.chat(this, id);
    } else {
      async::detach(runJoin(this, id));
    }
    return;
  }
}

void ObjectRoomsCatalogScreen::leaveRoom(std::int64_t id) { async::detach(runLeave(this, id)); }

// Joins the room and then opens its chat. A result without a room means the join failed, and the
// message goes to the window.
QCoro::Task<> ObjectRoomsCatalogScreen::runJoin(QPointer<ObjectRoomsCatalogScreen> self, std::int64_t id) {
  if (!self) co_return;
  QPointer<QWidget> host(self->window());
  auto joining = self->controller_->join(id);
  const std::optional<proto::RoomDetails> room = co_await joining;
  if (!self) co_return;
  if (room) {
    // When the user has gone to another page during the join, the room is not opened over it.
    if (self->isVisible()) self->openers_.chat(self, room->id);
    co_return;
  }
  if (host) SnackBarHost::of(host).show(stringsOf(host)->objectRoomsJoinFailed());
}

QCoro::Task<> ObjectRoomsCatalogScreen::runLeave(QPointer<ObjectRoomsCatalogScreen> self, std::int64_t id) {
  if (!self) co_return;
  auto leaving = self->controller_->leave(id);
  const bool left = co_await leaving;
  if (!self) co_return;
  const auto s = stringsOf(self);
  SnackBarHost::of(self).show(left ? s->objectRoomsLeft() : s->supportActionFailed());
}

// ---- registration

void installSupportPages() {
  // Registers the builder of the room's tasks page; it has to run before a caller asks
  // chatPageFactories() for one, and a second call just sets it again.
  chatPageFactories().tasks = [](std::int64_t roomId, std::optional<QString> roomName) -> QWidget* {
    return new TasksScreen(roomId, std::move(roomName));
  };
}

}  // namespace kiv::messenger
