/*
 * Builds the list pages for alert rules, value thresholds and members. Each page pairs a model,
 * which calls the service in detached coroutines, with a screen that redraws itself from the model
 * on its changed signal. Dialogs hand a result to the screen, which passes it to the model; a
 * successful change loads the list again instead of editing it in place. Loads carry a generation
 * number, so an answer overtaken by a newer load is dropped. The model coroutines hold their model
 * through a QPointer and the service through a shared_ptr, because the page may close while a call
 * is under way.
 */
#include "pulse/pulse_pages.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include <QComboBox>
#include <QCursor>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include "async/detach.h"
#include "i18n/kiv_l10n.h"
#include "people/find_users.h"
#include "pulse/pulse_shared.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/kiv_messenger.h"
#include "ui/icons.h"
#include "ui/kiv_questions.h"
#include "ui/page_skeleton.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "utils/shortest_decimal.h"
#include "widgets/route_observer.h"

namespace kiv::messenger {

namespace {

// Right click or the menu key on a row: a menu of the row's one destructive action, at the
// pointer when it is over the row, else at the row. True when the action was chosen; the caller
// checks that it still lives.
bool chooseRowDelete(QAbstractItemView* view, const QModelIndex& at, const QString& label) {
  const QRect rect = view->visualRect(at);
  // visualRect() is in viewport coordinates, so the pointer is mapped into them for the test, and
  // the chosen point is mapped back to the screen for the menu.
  const QPoint pointer = view->viewport()->mapFromGlobal(QCursor::pos());
  const QPoint where = view->viewport()->mapToGlobal(rect.contains(pointer) ? pointer : rect.center());
  auto* menu = new QMenu(view);
  menu->setObjectName(QStringLiteral("pulseRowMenu"));
  menu->addAction(QIcon(iconPixmap(Icon::deleteOutline, 18, errorColourOf(view))), label)->setData(true);
  // With a single entry it is enough to know that there was an answer; the value stored in the
  // entry is not looked at.
  return execKivMenu(menu, where).has_value();
}

// The floating extended button: primary fill, the icon and label in on-primary, 56 high.
QPushButton* floatingButton(const QString& name, Icon icon, QWidget* parent) {
  auto* b = new QPushButton(parent);
  b->setObjectName(name);
  b->setIconSize(QSize(20, 20));
  b->setMinimumHeight(56);
  b->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
  b->setCursor(Qt::PointingHandCursor);
  // The icon and the style sheet both carry fixed colours, so one callback makes both and reads
  // the scheme anew at each call.
  followTheme(b, [b, icon] {
    const ColorScheme scheme = schemeOf(b);
    const QColor fill = QColor::fromRgba(scheme.primary.value_or(0xFF6750A4));
    const QColor on = QColor::fromRgba(scheme.onPrimary.value_or(0xFFFFFFFF));
    b->setIcon(QIcon(iconPixmap(icon, 20, on)));
    // The placeholders follow the order of the arguments, not their place in the sheet: %1 is the
    // fill, %2 the faded fill when disabled, %3 the text, %4 the lighter fill under the pointer.
    b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %3; border: none; border-radius: 16px;"
                                    " padding: 0 24px 0 18px; font-size: 14px; font-weight: 600; min-height: 56px; }"
                                    "QPushButton:hover { background: %4; }"
                                    "QPushButton:disabled { background: %2; }")
                         .arg(fill.name(QColor::HexArgb), faded(fill, 0.35).name(QColor::HexArgb),
                              on.name(QColor::HexArgb), fill.lighter(112).name(QColor::HexArgb)));
  });
  return b;
}

// A page of this file: the bar with the back arrow and the title, the body (progress, then
// `centre`, then `list`) and the floating add button under it.
void buildPage(QWidget* page, QLabel*& title, KivPageStack* body, QWidget* centre, QWidget* list,
               QPushButton*& add, const QString& addName, Icon addIcon) {
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* header = new KivPageHeader(page, QString(), 16);
  // The title and the add button go back through the reference parameters. Both are still without
  // text here; the screens' refresh() sets it, so that a language change can set it again.
  title = header->title();
  layout->addWidget(header);
  // The screens address the body by number: 0 is the progress, 1 this message widget, 2 the list
  // added after it. Changing the order here breaks the setCurrentIndex() calls in each refresh().
  body->setMessageWidget(centre);
  body->addContent(kivListPage(list, body));
  layout->addWidget(body, 1);
  auto* foot = new QHBoxLayout();
  foot->setContentsMargins(16, 8, 16, 16);
  foot->addStretch(1);
  add = floatingButton(addName, addIcon, page);
  foot->addWidget(add);
  layout->addLayout(foot);
}

// Plain text is set explicitly because a QLabel otherwise guesses the format and may render text
// that looks like markup.
QLabel* fieldLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  QFont f = l->font();
  f.setPixelSize(12);
  l->setFont(f);
  return l;
}

// A severity outside the three known ones is shown as received rather than hidden.
QString severityText(const KivL10n& s, const std::string& severity) {
  if (severity == "warn") return s.pulseSeverityWarn();
  if (severity == "error") return s.pulseSeverityError();
  if (severity == "down") return s.pulseSeverityDown();
  return QString::fromStdString(severity);
}

// A role that is neither owner nor admin, an unknown one included, gets the eye.
Icon roleIcon(const std::string& role) {
  if (role == "owner") return Icon::star;
  if (role == "admin") return Icon::shield;
  return Icon::eye;
}

}  // namespace

// ---- alerts

QString pulseRuleTitle(const KivL10n& s, const proto::PulseAlertRule& rule) {
  // Names the room by its number: for severity "warn" and room 7 the title is "≥ ", the warn
  // label, the translated room text and "7".
  return QStringLiteral("≥ ") + severityText(s, rule.minSeverity) + s.pulseRuleToRoom() + QString::number(rule.roomId);
}

// An absent or blank name gives "#" and the id, so room 12 reads "#12". A real name is returned as
// stored, without trimming.
QString pulseRoomLabel(const proto::RoomSummary& room) {
  const QString name = room.name ? QString::fromStdString(*room.name) : QString();
  if (name.trimmed().isEmpty()) return u'#' + QString::number(room.id);
  return name;
}

// Turns the typed fields into a rule. The room is the one required part; without it there is no
// result and the dialog stays open.
std::optional<PulseNewRule> PulseNewRuleForm::submit() const {
  if (!roomId) return std::nullopt;
  PulseNewRule r{.roomId = *roomId, .minSeverity = severity};
  bool ok = false;
  const qlonglong minutes = escalation.trimmed().toLongLong(&ok);
  // Text that is no whole number, such as an empty field or "1.5", leaves the escalation unset
  // instead of blocking the rule; " 15 " gives 15.
  if (ok) r.escalateAfterMinutes = minutes;
  const QString who = responsible.trimmed();
  // A blank field stays unset instead of being sent as an empty text. Anything else goes out as
  // typed apart from the trimming.
  if (!who.isEmpty()) r.level1UserIds = who.toStdString();
  return r;
}

PulseAlertsModel::PulseAlertsModel(std::shared_ptr<KivMessengerPulse> pulse, std::optional<std::int64_t> folderId,
                                   std::optional<std::int64_t> monitorId, QObject* parent)
    : QObject(parent), pulse_(std::move(pulse)), folderId_(folderId), monitorId_(monitorId) {
  reload();
}

// Raising generation_ makes loads already under way stale. The state changes before the call
// starts, so the screen shows progress while it waits.
void PulseAlertsModel::reload() {
  state_ = PulseLoad::loading;
  Q_EMIT changed();
  async::detach(runLoad(this, pulse_, ++generation_));
}

// Static, with what it needs passed in: the model may be gone after the co_await, so no member may
// be touched before `self` is checked.
QCoro::Task<> PulseAlertsModel::runLoad(QPointer<PulseAlertsModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                                        std::uint64_t generation) {
  std::vector<proto::PulseAlertRule> all;
  std::exception_ptr error;
  try {
    auto awaited = co_await pulse->listRules();
    all = std::move(awaited);
  } catch (...) {
    // Kept for later rather than handled here, so that the check for a stale load below covers
    // failures as well as answers.
    error = std::current_exception();
  }
  // If load 1 answers after load 2 has started, 1 differs from the current 2 and the answer is
  // dropped; load 2 will set the state.
  if (!self || self->generation_ != generation) co_return;
  self->rules_.clear();
  if (error) {
    bool noAccess = false;
    try {
      // Rethrowing is the way to learn the type behind an exception_ptr. A missing right gets its
      // own state, other errors count as a failed load.
      std::rethrow_exception(error);
    } catch (const proto::MessengerNotAuthenticatedException&) {
      noAccess = true;
    } catch (...) {
    }
    self->state_ = noAccess ? PulseLoad::noAccess : PulseLoad::failed;
    self->errorText_ = failureText(error);
  } else {
    // A folder's page shows only the rules set on that folder itself.
    for (auto& r : all) {
      // listRules() takes no scope, so the choice is made here. A monitor id takes precedence over
      // a folder id. Testing folderId_ first keeps a page with neither id empty, where two absent
      // ids would otherwise compare equal.
      const bool mine = self->monitorId_ ? r.scopeMonitorId == self->monitorId_
                                         : (self->folderId_ && r.scopeFolderId == self->folderId_);
      if (mine) self->rules_.push_back(std::move(r));
    }
    self->state_ = PulseLoad::ready;
  }
  Q_EMIT self->changed();
}

// The scope comes from the page and the rest from the dialog. The second escalation level is left
// unset, as the dialog has no fields for it.
void PulseAlertsModel::create(const PulseNewRule& rule) {
  async::detach(runCreate(this, pulse_,
                          {.scopeFolderId = folderId_,
                           .scopeMonitorId = monitorId_,
                           .roomId = rule.roomId,
                           .minSeverity = rule.minSeverity,
                           .escalateAfterMinutes = rule.escalateAfterMinutes,
                           .level1UserIds = rule.level1UserIds,
                           .escalate2AfterMinutes = std::nullopt,
                           .level2UserIds = std::nullopt}));
}

// A failure is reported even when the model is gone by then, and the list stays as it was. Success
// loads the rules again, so the new one appears as the server holds it.
QCoro::Task<> PulseAlertsModel::runCreate(QPointer<PulseAlertsModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                                          KivMessengerPulse::CreateRuleArgs args) {
  try {
    co_await pulse->createRule(std::move(args));
  } catch (...) {
    reportPulseActionFailed(std::current_exception(), "createRule");
    if (self) Q_EMIT self->actionFailed();
    co_return;
  }
  if (self) self->reload();
}

// The rule may be a reference into rules_, which a reload clears, so the coroutine gets its id and
// nothing else.
void PulseAlertsModel::remove(const proto::PulseAlertRule& rule) { async::detach(runDelete(this, pulse_, rule.id)); }

QCoro::Task<> PulseAlertsModel::runDelete(QPointer<PulseAlertsModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                                          std::optional<std::int64_t> id) {
  try {
    // Thrown inside the try so that a rule without an id takes the same path as a failed call,
    // report and signal included, without asking the service.
    if (!id) throw std::invalid_argument("the rule has no id");
    co_await pulse->deleteRule({.id = *id});
  } catch (...) {
    reportPulseActionFailed(std::current_exception(), "deleteRule");
    if (self) Q_EMIT self->actionFailed();
    co_return;
  }
  if (self) self->reload();
}

// The fields write their edits into form_, and result_ is filled when Create is clicked. The rooms
// arrive later through loadRooms(), so the dialog opens with an empty choice.
PulseNewRuleDialog::PulseNewRuleDialog(Rooms rooms, QWidget* parent) : QDialog(parent) {
  const auto s = KivL10n::ofOrEnglish(parent);
  QVBoxLayout* layout = pulseDialogFrame(this, QStringLiteral("pulseNewRuleDialog"), s->pulseAddRule());
  layout->addWidget(fieldLabel(s->pulseRoomLabel(), this));
  room_ = new QComboBox(this);
  room_->setObjectName(QStringLiteral("pulseRuleRoom"));
  room_->setPlaceholderText(s->pulsePickRoom());
  // Sizing by a minimum of 20 characters instead of by the contents keeps long room names, which
  // arrive after the dialog is laid out, from widening it.
  room_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  room_->setMinimumContentsLength(20);
  layout->addWidget(room_);
  layout->addWidget(fieldLabel(s->pulseMinSeverity(), this));
  severity_ = new QComboBox(this);
  severity_->setObjectName(QStringLiteral("pulseRuleSeverity"));
  // The label is translated while the data holds the value sent in the rule. The first item
  // becomes current here, before the handler below is connected, so the form keeps its initial
  // severity until the user changes the choice.
  for (const char* v : {"warn", "error", "down"}) severity_->addItem(severityText(*s, v), QString::fromLatin1(v));
  layout->addWidget(severity_);
  layout->addWidget(fieldLabel(s->pulseEscalateAfter(), this));
  escalation_ = new QLineEdit(this);
  // This is a hint for on-screen keyboards and does not stop other characters, so submit() still
  // has to parse the text.
  escalation_->setInputMethodHints(Qt::ImhDigitsOnly);
  layout->addWidget(escalation_);
  layout->addWidget(fieldLabel(s->pulseResponsible(), this));
  responsible_ = new QLineEdit(this);
  layout->addWidget(responsible_);
  auto* help = fieldLabel(s->pulseResponsibleHelp(), this);
  help->setWordWrap(true);
  layout->addWidget(help);
  create_ = pulseDialogActions(this, layout, s->pulseCancel(), QStringLiteral("pulseRuleCreate"), s->pulseCreate());
  connect(room_, &QComboBox::currentIndexChanged, this, [this](int i) {
    // Index -1 means no choice and takes the room out of the form again.
    form_.roomId = i >= 0 ? std::optional<std::int64_t>(room_->itemData(i).toLongLong()) : std::nullopt;
    sync();
  });
  connect(severity_, &QComboBox::currentIndexChanged, this, [this](int i) {
    form_.severity = i >= 0 ? severity_->itemData(i).toString().toStdString() : "warn";
  });
  connect(escalation_, &QLineEdit::textChanged, this, [this](const QString& t) { form_.escalation = t; });
  connect(responsible_, &QLineEdit::textChanged, this, [this](const QString& t) { form_.responsible = t; });
  connect(create_, &QPushButton::clicked, this, [this] {
    result_ = form_.submit();
    if (result_) accept();
  });
  // The default source when the caller gave no loader. A missing list becomes an empty one, which
  // the dialog treats like having no rooms.
  if (!rooms) {
    rooms = []() -> QCoro::Task<std::vector<proto::RoomSummary>> {
      auto list = co_await KivMessenger::rooms().list(std::nullopt, 100);
      co_return list ? list->copied() : std::vector<proto::RoomSummary>{};
    };
  }
  // Sets the button for the still empty form, so that it is right while the rooms are loading.
  sync();
  async::detach(loadRooms(this, std::move(rooms)));
  resize(440, sizeHint().height());
}

QCoro::Task<> PulseNewRuleDialog::loadRooms(QPointer<PulseNewRuleDialog> self, Rooms rooms) {
  std::vector<proto::RoomSummary> list;
  try {
    auto awaited = co_await rooms();
    list = std::move(awaited);
  } catch (...) {
    // No rooms: the choice stays empty and Create disabled.
    list.clear();
  }
  // The dialog may have been closed while the rooms were loading; its widgets must not be touched
  // then.
  if (!self) co_return;
  for (const auto& r : list) self->room_->addItem(pulseRoomLabel(r), QVariant::fromValue<qlonglong>(r.id));
  // Leaves the placeholder showing after the filling, so the user has to pick a room and the first
  // one is not taken unnoticed.
  self->room_->setCurrentIndex(-1);
  self->roomsLoaded_ = true;
  self->sync();
}

// The other fields do not call this when they change, since submit() refuses nothing but a missing
// room.
void PulseNewRuleDialog::sync() { create_->setEnabled(form_.valid()); }

PulseAlertsScreen::PulseAlertsScreen(std::shared_ptr<KivMessengerPulse> pulse, std::optional<std::int64_t> folderId,
                                     std::optional<std::int64_t> monitorId, QString title, QWidget* parent)
    : QWidget(parent),
      model_(new PulseAlertsModel(std::move(pulse), folderId, monitorId, this)),
      name_(std::move(title)),
      rows_(new QStandardItemModel(this)) {
  setObjectName(QStringLiteral("pulseAlertsScreen"));
  body_ = new KivPageStack(this, QStringLiteral("pulseProgress"));
  message_ = new PulseCenteredMessage(body_);
  list_ = paintedRowList(QStringLiteral("pulseRulesList"), rows_, body_);
  // The row's delete button. The row number comes from the view, so it is checked against the
  // model's current rules before it is used as an index.
  list_->setItemDelegate(new PaintedRowDelegate(list_, [this](int row, QRect) {
    if (row >= 0 && row < static_cast<int>(model_->rules().size())) model_->remove(model_->rules()[row]);
  }));
  buildPage(this, title_, body_, message_, list_, add_, QStringLiteral("pulseAddRuleButton"), Icon::add);
  installRowLongPress(list_, [this](const QModelIndex& at) {
    // The role holds the rule's position in the model's list, written by refresh().
    const int i = at.data(PaintedRow::indexRole).toInt();
    if (i < 0 || i >= static_cast<int>(model_->rules().size())) return;
    // A copy, because the menu runs its own event loop, in which a reload can replace the rules.
    // The QPointer covers the case that the screen itself goes away meanwhile.
    const proto::PulseAlertRule rule = model_->rules()[i];
    QPointer<PulseAlertsScreen> self(this);
    if (chooseRowDelete(list_, at, KivL10n::ofOrEnglish(this)->pulseDeleteRule()) && self) model_->remove(rule);
  });
  connect(add_, &QPushButton::clicked, this, [this] { openNewRule(); });
  connect(model_, &PulseAlertsModel::changed, this, &PulseAlertsScreen::refresh);
  connect(model_, &PulseAlertsModel::actionFailed, this, [this] {
    SnackBarHost::of(this).show(KivL10n::ofOrEnglish(this)->pulseActionFailed());
  });
  // The model began loading in its constructor, before its signal was connected, so the first
  // drawing has to be asked for here.
  refresh();
}

QString PulseAlertsScreen::title() const { return title_->text(); }

// Returns at once, as open() does not block; the rule is created from the accepted handler. The
// dialog deletes itself after closing, so the returned pointer must not be kept longer.
PulseNewRuleDialog* PulseAlertsScreen::openNewRule() {
  auto* dialog = new PulseNewRuleDialog(rooms, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Deletion on close goes through deleteLater(), so the dialog still exists when accepted is
  // emitted and its result can be read.
  connect(dialog, &QDialog::accepted, this, [this, dialog] {
    if (auto r = dialog->result()) model_->create(*r);
  });
  dialog->open();
  return dialog;
}

// Texts and colours are fixed when the page is drawn, so a new palette or language draws it again
// from the model without a new load.
void PulseAlertsScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::LanguageChange) refresh();
}

void PulseAlertsScreen::refresh() {
  const auto s = KivL10n::ofOrEnglish(this);
  title_->setText(s->pulseAlerts() + QStringLiteral(" · ") + name_);
  add_->setText(s->pulseAddRule());
  // Cleared before the state is looked at, so the early returns below leave no old rows behind.
  rows_->clear();
  switch (model_->state()) {
    case PulseLoad::loading: body_->setCurrentIndex(0); return;
    case PulseLoad::noAccess:
      message_->show(Icon::lock, s->pulseNoAccess());
      body_->setCurrentIndex(1);
      return;
    case PulseLoad::failed:
      message_->show(Icon::cloudOff, s->pulseLoadFailed(), model_->errorText());
      body_->setCurrentIndex(1);
      return;
    case PulseLoad::ready: break;
  }
  if (model_->rules().empty()) {
    message_->show(Icon::bellOff, s->pulseNoRules());
    body_->setCurrentIndex(1);
    return;
  }
  // The delegate holds the translated tip, so it is set again at each drawing. The cast relies on
  // the constructor having installed a PaintedRowDelegate.
  static_cast<PaintedRowDelegate*>(list_->itemDelegate())->setButtonTip(s->pulseDeleteRule());
  int i = 0;
  for (const auto& r : model_->rules()) {
    QString text = pulseRuleTitle(*s, r);
    // A second line appears with an escalation time alone: 15 adds a line with the label, ": " and
    // "15".
    if (r.escalateAfterMinutes) text += u'\n' + s->pulseEscalateAfter() + QStringLiteral(": ") + QString::number(*r.escalateAfterMinutes);
    auto* item = new QStandardItem(text);
    item->setData(i++, PaintedRow::indexRole);
    item->setData(int(Icon::bell), PaintedRow::leadingIconRole);
    item->setData(int(PaintedRowAction::remove), PaintedRow::actionRole);
    // Names the delete action after the row's text, so that a screen reader tells what the row
    // offers.
    item->setData(text + QStringLiteral(", ") + s->pulseDeleteRule(), Qt::AccessibleTextRole);
    rows_->appendRow(item);
  }
  body_->setCurrentIndex(2);
}

// ---- thresholds

QString pulseBoundText(double value) { return shortestDecimal(value); }

// Reads a bound as typed, with comma or point as the decimal mark: "1,5" gives 1.5, and ".5", "5."
// and "1e3" are taken too. "1.234,5" turns into "1.234.5" and is refused. None stands for blank
// and malformed text alike.
std::optional<double> pulseParseBound(const QString& text) {
  QString t = text.trimmed();
  t.replace(QLatin1Char(','), QLatin1Char('.'));
  // Checked before the conversion because from_chars would also take words such as "inf" and
  // "nan". Static, so the pattern is built once.
  static const QRegularExpression plain(QStringLiteral(R"(^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$)"));
  if (!plain.match(t).hasMatch()) return std::nullopt;
  const std::string s = t.toStdString();
  // from_chars does not accept a leading plus, which the pattern allows, so it is stepped over.
  // The pattern matches no empty text, so front() has a character to read.
  const char* begin = s.data() + (s.front() == '+' ? 1 : 0);
  double value = 0;
  const auto [end, ec] = std::from_chars(begin, s.data() + s.size(), value);
  // "1e999" matches the pattern but lies outside the range of a double, and ends here as none.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Lists the bounds from the low side to the high side, error below first and error above last, and
// leaves out those not set. Without any bound the text is empty.
QString pulseDescribeThreshold(const KivL10n& s, const proto::PulseValueThreshold& t) {
  QStringList parts;
  if (t.errorBelow) parts << s.pulseErrorBelow() + u' ' + pulseBoundText(*t.errorBelow);
  if (t.warnBelow) parts << s.pulseWarnBelow() + u' ' + pulseBoundText(*t.warnBelow);
  if (t.warnAbove) parts << s.pulseWarnAbove() + u' ' + pulseBoundText(*t.warnAbove);
  if (t.errorAbove) parts << s.pulseErrorAbove() + u' ' + pulseBoundText(*t.errorAbove);
  return parts.join(QStringLiteral(" · "));
}

PulseThresholdsModel::PulseThresholdsModel(std::shared_ptr<KivMessengerPulse> pulse, std::int64_t monitorId,
                                           std::vector<MonitorValue> lastValues, QObject* parent)
    : QObject(parent), pulse_(std::move(pulse)), monitorId_(monitorId), lastValues_(std::move(lastValues)) {
  reload();
}

// Fetches the thresholds alone; the last values stay as they were handed to the constructor.
void PulseThresholdsModel::reload() {
  loading_ = true;
  Q_EMIT changed();
  async::detach(runLoad(this, pulse_, monitorId_, ++generation_));
}

QCoro::Task<> PulseThresholdsModel::runLoad(QPointer<PulseThresholdsModel> self,
                                            std::shared_ptr<KivMessengerPulse> pulse, std::int64_t monitorId,
                                            std::uint64_t generation) {
  std::vector<proto::PulseValueThreshold> loaded;
  try {
    auto awaited = co_await pulse->listValueThresholds({.monitorId = monitorId});
    loaded = std::move(awaited);
  } catch (...) {
    // A failed list counts as empty, silently.
    loaded.clear();
  }
  if (!self || self->generation_ != generation) co_return;
  // Also called with the empty list after a failure, so the reported values still get their rows,
  // just without thresholds.
  self->fill(loaded);
  self->loading_ = false;
  Q_EMIT self->changed();
}

// Makes one row for each name found among the last values or the thresholds. With the value cpu =
// 3 and thresholds for cpu and disk, the rows are cpu with threshold and value, then disk with its
// threshold and no value.
void PulseThresholdsModel::fill(const std::vector<proto::PulseValueThreshold>& loaded) {
  std::map<std::string, proto::PulseValueThreshold> byName;
  // Should a name come twice, the later threshold replaces the earlier one.
  for (const auto& t : loaded) byName[t.name] = t;
  std::set<QString> names;
  for (const auto& v : lastValues_) names.insert(QString::fromStdString(v.name));
  for (const auto& [n, _] : byName) names.insert(QString::fromStdString(n));
  // std::set<QString> orders by UTF-16 code unit, upper case before lower.
  rows_.clear();
  for (const QString& n : names) {
    PulseThresholdRow row{.name = n, .threshold = std::nullopt, .value = std::nullopt};
    if (auto it = byName.find(n.toStdString()); it != byName.end()) row.threshold = it->second;
    // Runs on without a break, so for a repeated name the last value is shown.
    for (const auto& v : lastValues_) {
      if (QString::fromStdString(v.name) == n) row.value = QString::fromStdString(v.text());
    }
    rows_.push_back(std::move(row));
  }
}

// One change runs at a time: a call made while busy_ is set is dropped, not queued. The flag and
// the signal come before the call, so the screen locks its controls first.
void PulseThresholdsModel::save(const PulseThresholdInput& input) {
  if (busy_) return;
  busy_ = true;
  Q_EMIT changed();
  async::detach(runChange(this, pulse_, monitorId_, input, {}));
}

void PulseThresholdsModel::remove(const std::string& name) {
  if (busy_) return;
  busy_ = true;
  Q_EMIT changed();
  // No input to save tells runChange() to delete the threshold of this name.
  async::detach(runChange(this, pulse_, monitorId_, std::nullopt, name));
}

// Stores `save` when it is set and otherwise deletes the threshold named `remove`. The parameters
// are taken by value because the coroutine outlives the references its callers were given.
QCoro::Task<> PulseThresholdsModel::runChange(QPointer<PulseThresholdsModel> self,
                                              std::shared_ptr<KivMessengerPulse> pulse, std::int64_t monitorId,
                                              std::optional<PulseThresholdInput> save, std::string remove) {
  bool failed = false;
  try {
    // The arguments are named first: GCC 12 mishandles temporaries with destructors inside
    // co_await.
    if (save) {
      KivMessengerPulse::SetValueThresholdArgs args{.monitorId = monitorId,
                                                    .name = save->name,
                                                    .warnBelow = save->warnBelow,
                                                    .errorBelow = save->errorBelow,
                                                    .warnAbove = save->warnAbove,
                                                    .errorAbove = save->errorAbove};
      co_await pulse->setValueThreshold(std::move(args));
    } else {
      KivMessengerPulse::RemoveValueThresholdArgs args{.monitorId = monitorId, .name = remove};
      co_await pulse->removeValueThreshold(std::move(args));
    }
  } catch (...) {
    failed = true;
  }
  if (!self) co_return;
  // Cleared before the signals below, because refresh() reads it to enable the controls again.
  // After a failure the rows stay as they were; after a success reload() fetches them anew.
  self->busy_ = false;
  if (failed) {
    Q_EMIT self->changed();
    Q_EMIT self->actionFailed();
    co_return;
  }
  self->reload();
}

// With `existing` the dialog edits that threshold; without it, it makes a new one, starting from
// presetName if given and offering `names` as chips to pick from.
PulseThresholdDialog::PulseThresholdDialog(const std::vector<QString>& names,
                                           const std::optional<proto::PulseValueThreshold>& existing,
                                           const std::optional<QString>& presetName, QWidget* parent)
    : QDialog(parent) {
  const auto s = KivL10n::ofOrEnglish(parent);
  QVBoxLayout* layout = pulseDialogFrame(this, QStringLiteral("pulseThresholdDialog"), s->pulseValueThresholds());
  auto* help = fieldLabel(s->pulseThresholdHelp(), this);
  help->setWordWrap(true);
  layout->addWidget(help);
  auto field = [&](const QString& label, const QString& text) {
    layout->addWidget(fieldLabel(label, this));
    // The text is passed in before the signal is connected, so filling the fields does not run the
    // handler, which needs create_, while that is still null.
    auto* f = new QLineEdit(text, this);
    layout->addWidget(f);
    connect(f, &QLineEdit::textChanged, this, [this] { create_->setEnabled(valid()); });
    return f;
  };
  auto bound = [](const std::optional<double>& v) { return v ? pulseBoundText(*v) : QString(); };
  const QString name = existing ? QString::fromStdString(existing->name) : presetName.value_or(QString());
  create_ = nullptr;
  name_ = field(s->pulseValueName(), name);
  // The name of an existing threshold is locked because save() sends the new input alone and
  // nothing that tells which old name it replaces.
  name_->setEnabled(!existing);
  if (!existing) {
    name_->setFocus();
    if (!names.empty()) {
      auto* chips = new QHBoxLayout();
      chips->setSpacing(6);
      for (const QString& n : names) {
        auto* chip = new KivPill(n, this);
        chip->setObjectName(QStringLiteral("pulseThresholdChip"));
        chip->setPillHeight(28);
        chips->addWidget(chip);
        chips_ << n;
        // The chip does no more than fill the name field; the field's own textChanged then updates
        // the button.
        connect(chip, &QAbstractButton::clicked, name_, [this, n] { name_->setText(n); });
      }
      chips->addStretch(1);
      layout->addLayout(chips);
    }
  }
  errorBelow_ = field(s->pulseErrorBelow(), existing ? bound(existing->errorBelow) : QString());
  warnBelow_ = field(s->pulseWarnBelow(), existing ? bound(existing->warnBelow) : QString());
  warnAbove_ = field(s->pulseWarnAbove(), existing ? bound(existing->warnAbove) : QString());
  errorAbove_ = field(s->pulseErrorAbove(), existing ? bound(existing->errorAbove) : QString());
  create_ = pulseDialogActions(this, layout, s->pulseCancel(), QStringLiteral("pulseThresholdCreate"), s->pulseCreate());
  create_->setEnabled(valid());
  connect(create_, &QPushButton::clicked, this, [this] {
    if (!valid()) return;
    // All four bounds go out with each save, unchanged ones included. A field the user emptied
    // becomes none.
    result_ = PulseThresholdInput{.name = name_->text().trimmed().toStdString(),
                                  .warnBelow = pulseParseBound(warnBelow_->text()),
                                  .errorBelow = pulseParseBound(errorBelow_->text()),
                                  .warnAbove = pulseParseBound(warnAbove_->text()),
                                  .errorAbove = pulseParseBound(errorAbove_->text())};
    accept();
  });
  resize(420, sizeHint().height());
}

// Needs a name and at least one readable bound: "cpu" with "80" in a single field passes, "cpu"
// with four blank fields does not. The test of create_ answers false until the button has been
// made.
bool PulseThresholdDialog::valid() const {
  if (!create_ || name_->text().trimmed().isEmpty()) return false;
  for (QLineEdit* f : {warnBelow_, errorBelow_, warnAbove_, errorAbove_}) {
    if (pulseParseBound(f->text())) return true;
  }
  return false;
}

PulseThresholdsScreen::PulseThresholdsScreen(std::shared_ptr<KivMessengerPulse> pulse, std::int64_t monitorId,
                                             std::vector<MonitorValue> lastValues, QWidget* parent)
    : QWidget(parent),
      model_(new PulseThresholdsModel(std::move(pulse), monitorId, std::move(lastValues), this)),
      rows_(new QStandardItemModel(this)) {
  setObjectName(QStringLiteral("pulseThresholdsScreen"));
  body_ = new KivPageStack(this, QStringLiteral("pulseProgress"));
  empty_ = new QLabel(body_);
  empty_->setTextFormat(Qt::PlainText);
  empty_->setAlignment(Qt::AlignCenter);
  list_ = paintedRowList(QStringLiteral("pulseThresholdsList"), rows_, body_);
  // No button handler: these rows open with a tap or Enter, and deleting goes through the row's
  // menu.
  list_->setItemDelegate(new PaintedRowDelegate(list_, {}));
  buildPage(this, title_, body_, empty_, list_, add_, QStringLiteral("pulseAddThresholdButton"), Icon::add);
  connect(list_, &QListView::clicked, this, [this](const QModelIndex& at) { tapRow(at.row()); });
  installRowEnter(list_, [this](const QModelIndex& at) { tapRow(at.row()); });
  installRowLongPress(list_, [this](const QModelIndex& at) { longPressRow(at.row()); });
  connect(add_, &QPushButton::clicked, this, [this] { openEdit(std::nullopt, std::nullopt); });
  connect(model_, &PulseThresholdsModel::changed, this, &PulseThresholdsScreen::refresh);
  connect(model_, &PulseThresholdsModel::actionFailed, this, [this] {
    SnackBarHost::of(this).show(KivL10n::ofOrEnglish(this)->pulseActionFailed());
  });
  refresh();
}

PulseThresholdDialog* PulseThresholdsScreen::openEdit(const std::optional<proto::PulseValueThreshold>& existing,
                                                      const std::optional<QString>& presetName) {
  // While a change is running save() would drop the result, so no dialog is opened and the caller
  // gets null.
  if (model_->busy()) return nullptr;
  std::vector<QString> names;
  // The names on offer come from the last reported values, not from the thresholds already set.
  for (const auto& v : model_->lastValues()) names.push_back(QString::fromStdString(v.name));
  auto* dialog = new PulseThresholdDialog(names, existing, presetName, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QDialog::accepted, this, [this, dialog] {
    if (auto r = dialog->result()) model_->save(*r);
  });
  dialog->open();
  return dialog;
}

// The row number serves as an index into the model's rows, since refresh() adds one item per row
// in the same order. A row without a threshold passes none, so the dialog makes a new one with the
// name filled in.
void PulseThresholdsScreen::tapRow(int row) {
  if (model_->busy() || row < 0 || row >= static_cast<int>(model_->rows().size())) return;
  const auto& r = model_->rows()[row];
  openEdit(r.threshold, r.name);
}

void PulseThresholdsScreen::longPressRow(int row) {
  if (model_->busy() || row < 0 || row >= static_cast<int>(model_->rows().size())) return;
  const auto& r = model_->rows()[row];
  // A row that comes from a reported value alone has nothing to delete, so it gets no menu.
  if (!r.threshold) return;
  // Copied because the menu's event loop may see the rows rebuilt, which would leave `r` dangling.
  const std::string name = r.threshold->name;
  QPointer<PulseThresholdsScreen> self(this);
  if (!chooseRowDelete(list_, rows_->index(row, 0), KivL10n::ofOrEnglish(this)->pulseDeleteThreshold()) || !self)
    return;
  // Asked again, since the state may have changed while the menu was open.
  if (!model_->busy()) model_->remove(name);
}

void PulseThresholdsScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::LanguageChange) refresh();
}

void PulseThresholdsScreen::refresh() {
  const auto s = KivL10n::ofOrEnglish(this);
  title_->setText(s->pulseValueThresholds());
  add_->setText(s->pulseAddThreshold());
  // The button and the list are locked during a change, so the user is not offered a second one
  // that the model would drop.
  add_->setEnabled(!model_->busy());
  list_->setEnabled(!model_->busy());
  rows_->clear();
  if (model_->loading()) {
    body_->setCurrentIndex(0);
    return;
  }
  // Reached when the monitor has reported no numbers and has no thresholds either, as one of the
  // two is enough for a row.
  if (model_->rows().empty()) {
    empty_->setText(s->pulseNoNumbers());
    body_->setCurrentIndex(1);
    return;
  }
  for (const auto& r : model_->rows()) {
    QString text = r.name + u'\n' + (r.threshold ? pulseDescribeThreshold(*s, *r.threshold) : s->pulseNoThreshold());
    auto* item = new QStandardItem(text);
    // The last value stands at the end of the row and is added to the accessible text, which would
    // otherwise lack it. A threshold whose name was not reported has no value to show.
    if (r.value) {
      item->setData(*r.value, PaintedRow::trailingTextRole);
      item->setData(text + QStringLiteral(", ") + *r.value, Qt::AccessibleTextRole);
    }
    rows_->appendRow(item);
  }
  body_->setCurrentIndex(2);
}

// ---- members

QString pulseRoleLabel(const KivL10n& s, const std::string& role) {
  // Roles outside the three known ones are shown as received.
  if (role == "owner") return s.pulseRoleOwner();
  if (role == "admin") return s.pulseRoleAdmin();
  if (role == "viewer") return s.pulseRoleViewer();
  return QString::fromStdString(role);
}

// Takes the display name, then "@" and the username, then "#" and the id. Blank counts as absent,
// so a display name of spaces with the username "sam" gives "@sam", and the result is never empty.
QString pulseMemberName(const proto::PulseMemberView& m) {
  const QString name = m.displayName ? QString::fromStdString(*m.displayName).trimmed() : QString();
  if (!name.isEmpty()) return name;
  const QString user = m.username ? QString::fromStdString(*m.username).trimmed() : QString();
  if (!user.isEmpty()) return u'@' + user;
  return u'#' + QString::number(m.messengerUserId);
}

// An inherited member shows the role and that it comes from the folder. A direct one shows the
// username, or the role when there is none; the icon at the end of the row tells the role in both
// cases.
QString pulseMemberSubtitle(const KivL10n& s, const proto::PulseMemberView& m) {
  if (m.inherited) return pulseRoleLabel(s, m.role) + QStringLiteral(" · ") + s.pulseInheritedFromFolder();
  const QString user = m.username ? QString::fromStdString(*m.username).trimmed() : QString();
  if (!user.isEmpty()) return u'@' + user;
  return pulseRoleLabel(s, m.role);
}

PulseMembersModel::PulseMembersModel(std::shared_ptr<KivMessengerPulse> pulse, std::optional<std::int64_t> folderId,
                                     std::optional<std::int64_t> monitorId, QObject* parent)
    : QObject(parent), pulse_(std::move(pulse)), scope_{.folderId = folderId, .monitorId = monitorId} {
  reload();
}

void PulseMembersModel::reload() {
  state_ = PulseLoad::loading;
  Q_EMIT changed();
  async::detach(runLoad(this, pulse_, scope_, ++generation_));
}

// Gets the scope by value, so the call does not depend on the model staying alive. The catch
// blocks only note the state; the members are touched after the check for a closed or overtaken
// load.
QCoro::Task<> PulseMembersModel::runLoad(QPointer<PulseMembersModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                                         KivMessengerPulse::MemberScopeArgs scope, std::uint64_t generation) {
  std::vector<proto::PulseMemberView> list;
  PulseLoad state = PulseLoad::ready;
  try {
    auto awaited = co_await pulse->listMembers(scope);
    list = std::move(awaited);
  } catch (const proto::MessengerNotAuthenticatedException&) {
    state = PulseLoad::noAccess;
  } catch (...) {
    state = PulseLoad::failed;
  }
  if (!self || self->generation_ != generation) co_return;
  // After a failure this list is empty and replaces the earlier one, so no members from before
  // remain beside the error state.
  self->members_ = std::move(list);
  self->state_ = state;
  Q_EMIT self->changed();
}

void PulseMembersModel::add(std::int64_t messengerUserId, const std::string& role) {
  async::detach(runChange(this, pulse_, "setMember", scope_, messengerUserId, role));
}

void PulseMembersModel::changeRole(const proto::PulseMemberView& member, const std::string& role) {
  // Picking the role the member already has makes no call and no reload.
  if (role == member.role) return;
  async::detach(runChange(this, pulse_, "setMemberRole", scope_, member.messengerUserId, role));
}

void PulseMembersModel::remove(const proto::PulseMemberView& member) {
  // No role tells runChange() to remove the member.
  async::detach(runChange(this, pulse_, "removeMember", scope_, member.messengerUserId, std::nullopt));
}

// A given role sets it, for new and existing members alike; none removes the member. `operation`
// does not steer the call and serves only to name it in the failure report.
QCoro::Task<> PulseMembersModel::runChange(QPointer<PulseMembersModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                                           std::string operation, KivMessengerPulse::MemberScopeArgs scope,
                                           std::int64_t userId, std::optional<std::string> role) {
  std::optional<Notice> failure;
  try {
    if (role) {
      KivMessengerPulse::SetMemberArgs args{
          .folderId = scope.folderId, .monitorId = scope.monitorId, .messengerUserId = userId, .role = *role};
      co_await pulse->setMember(std::move(args));
    } else {
      co_await pulse->removeMember({.folderId = scope.folderId, .monitorId = scope.monitorId, .messengerUserId = userId});
    }
  } catch (const proto::LastOwnerCannotDemoteException&) {
    // Has its own notice, so the user learns the reason, and is not passed to the failure report.
    failure = Notice::lastOwner;
  } catch (...) {
    reportPulseActionFailed(std::current_exception(), operation);
    failure = Notice::actionFailed;
  }
  if (!self) co_return;
  // After a failure the list is not loaded again and keeps showing the members it had.
  if (failure) {
    Q_EMIT self->notice(*failure);
    co_return;
  }
  self->reload();
}

PulseMembersScreen::PulseMembersScreen(std::shared_ptr<KivMessengerPulse> pulse, std::optional<std::int64_t> folderId,
                                       std::optional<std::int64_t> monitorId, QString name, bool mayManage,
                                       Picker picker, QWidget* parent)
    : QWidget(parent),
      model_(new PulseMembersModel(std::move(pulse), folderId, monitorId, this)),
      name_(std::move(name)),
      mayManage_(mayManage),
      picker_(std::move(picker)),
      rows_(new QStandardItemModel(this)) {
  setObjectName(QStringLiteral("pulseMembersScreen"));
  body_ = new KivPageStack(this, QStringLiteral("pulseProgress"));
  message_ = new PulseCenteredMessage(body_);
  list_ = paintedRowList(QStringLiteral("pulseMembersList"), rows_, body_);
  // The delegate passes the button's rectangle along so that the menu can open right under it.
  list_->setItemDelegate(new PaintedRowDelegate(list_, [this](int row, QRect button) { openRowMenu(row, button); }));
  buildPage(this, title_, body_, message_, list_, add_, QStringLiteral("pulseAddMemberButton"), Icon::personAdd);
  // Adding needs both the right and a way to pick a person.
  add_->setVisible(mayManage_ && static_cast<bool>(picker_));
  connect(list_, &QListView::clicked, this, [this](const QModelIndex& at) { tapRow(at.row()); });
  installRowEnter(list_, [this](const QModelIndex& at) { tapRow(at.row()); });
  connect(add_, &QPushButton::clicked, this, &PulseMembersScreen::addMember);
  connect(model_, &PulseMembersModel::changed, this, &PulseMembersScreen::refresh);
  connect(model_, &PulseMembersModel::notice, this, [this](PulseMembersModel::Notice n) {
    const auto s = KivL10n::ofOrEnglish(this);
    SnackBarHost::of(this).show(n == PulseMembersModel::Notice::lastOwner ? s->pulseLastOwner() : s->pulseActionFailed());
  });
  refresh();
}

QString PulseMembersScreen::title() const { return title_->text(); }

// Inherited roles cannot be changed on this page, so their rows have no menu. refresh() asks the
// same question when it decides whether a row shows the menu button, which keeps the two in step.
bool PulseMembersScreen::rowHasMenu(int row) const {
  const auto& m = model_->members();
  return mayManage_ && row >= 0 && row < static_cast<int>(m.size()) && !m[row].inherited;
}

// The counterpart of rowHasMenu(): for an inherited row it tells a managing user that the access
// comes from the parent, which explains the missing menu. Other rows, and users who may not
// manage, get no reaction.
void PulseMembersScreen::tapRow(int row) {
  const auto& m = model_->members();
  if (!mayManage_ || row < 0 || row >= static_cast<int>(m.size()) || !m[row].inherited) return;
  SnackBarHost::of(this).show(KivL10n::ofOrEnglish(this)->pulseAccessFromParent());
}

void PulseMembersScreen::openRowMenu(int row, QRect button) {
  if (!rowHasMenu(row)) return;
  // Who the row is, taken before asking: a reload inside the menu's loop moves the rows.
  const std::int64_t who = model_->members()[row].messengerUserId;
  const auto s = KivL10n::ofOrEnglish(this);
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("pulseMemberMenu"));
  // The numbers 0 and 1 are what the test after the menu reads to tell the two entries apart.
  menu->addAction(s->pulseRole())->setData(0);
  QAction* revoke = menu->addAction(s->pulseRevokeAccess());
  revoke->setData(1);
  QPointer<PulseMembersScreen> self(this);
  const auto chosen = execKivMenu(menu, list_->viewport()->mapToGlobal(button.bottomLeft()));
  // The screen may have gone while the menu was open, so `self` is tested before anything else is
  // called.
  if (!self || !chosen) return;
  if (chosen->toInt() == 0) {
    openRoleChange(who);
  } else {
    openRemove(who);
  }
}

// Looks a person up among the current members by id, after a menu during which the list may have
// changed. None when the user may not manage, the person is gone or the role is inherited. The
// result is a copy, so a dialog can keep it through later reloads.
std::optional<proto::PulseMemberView> PulseMembersScreen::managedMember(std::int64_t messengerUserId) const {
  if (!mayManage_) return std::nullopt;
  for (const auto& m : model_->members()) {
    if (m.messengerUserId == messengerUserId) return m.inherited ? std::nullopt : std::optional(m);
  }
  return std::nullopt;
}

// Asks for a role and calls `chosen` with its untranslated name; closing the dialog in another way
// calls nothing. `highlighted` merely colours that role's icon, and nothing is selected in
// advance.
QDialog* PulseMembersScreen::openRolePicker(const std::string& highlighted, std::function<void(std::string)> chosen,
                                            const QString& whose) {
  const auto s = KivL10n::ofOrEnglish(this);
  auto* dialog = new QDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QVBoxLayout* layout = pulseDialogFrame(dialog, QStringLiteral("pulseRolePicker"), s->pulseRole());
  if (!whose.isEmpty()) {
    // Whose role it is: the rows may have moved since the menu opened.
    auto* name = new QLabel(whose, dialog);
    name->setObjectName(QStringLiteral("pulseRoleWhose"));
    name->setTextFormat(Qt::PlainText);
    layout->addWidget(name);
  }
  const QColor primary = QColor::fromRgba(schemeOf(this).primary.value_or(0xFF6750A4));
  const QColor ink = pulseInk(this);
  for (const char* role : {"viewer", "admin", "owner"}) {
    auto* option = new QPushButton(QIcon(iconPixmap(roleIcon(role), 20, role == highlighted ? primary : ink)),
                                   pulseRoleLabel(*s, role), dialog);
    option->setObjectName(QStringLiteral("pulseRole_") + QString::fromLatin1(role));
    option->setFlat(true);
    option->setStyleSheet(QStringLiteral("text-align: left; padding: 8px;"));
    layout->addWidget(option);
    connect(option, &QPushButton::clicked, dialog, [dialog, chosen, r = std::string(role)] {
      // The dialog closes first, but its deletion is only scheduled, so `chosen` and `r`, which
      // live in this connection, are still there for the next call.
      dialog->accept();
      chosen(r);
    });
  }
  dialog->open();
  return dialog;
}

QDialog* PulseMembersScreen::openRoleChange(std::int64_t messengerUserId) {
  const auto member = managedMember(messengerUserId);
  if (!member) return nullptr;
  // The callback holds its own copy of the member, so a reload while the dialog is open does not
  // change whose role is set. changeRole() compares the choice with the role from that copy.
  return openRolePicker(
      member->role,
      [self = QPointer<PulseMembersScreen>(this), member = *member](const std::string& role) {
        if (self) self->model_->changeRole(member, role);
      },
      pulseMemberName(*member));
}

QDialog* PulseMembersScreen::openRemove(std::int64_t messengerUserId) {
  const auto found = managedMember(messengerUserId);
  if (!found) return nullptr;
  // Copied by value so that the accepted handler below can keep the member after this method has
  // returned.
  const auto member = *found;
  const auto s = KivL10n::ofOrEnglish(this);
  auto* dialog = new QDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QVBoxLayout* layout = pulseDialogFrame(dialog, QStringLiteral("pulseRevokeDialog"), s->pulseRevokeAccess());
  auto* text = new QLabel(pulseMemberName(member), dialog);
  text->setTextFormat(Qt::PlainText);
  layout->addWidget(text);
  auto* yes = pulseDialogActions(dialog, layout, s->pulseCancel(), QStringLiteral("pulseRevokeConfirm"),
                                 s->pulseRevokeAccess(), QColor::fromRgba(schemeOf(this).error.value_or(0xFFB3261E)));
  connect(yes, &QPushButton::clicked, dialog, &QDialog::accept);
  // The removal hangs on the dialog being accepted, so Cancel leaves the member alone. With the
  // screen as context object, the handler is gone once the screen is.
  connect(dialog, &QDialog::accepted, this, [this, member] { model_->remove(member); });
  dialog->open();
  return dialog;
}

void PulseMembersScreen::addMember() {
  // Checked here too, although the button is hidden without these, so that a direct call does
  // nothing either.
  if (!mayManage_ || !picker_) return;
  async::detach(runAdd(this, picker_));
}

// Asks for the person first and for the role second; giving up at either step adds nobody. The
// picker is taken by value, as it has to last until its own co_await is finished.
QCoro::Task<> PulseMembersScreen::runAdd(QPointer<PulseMembersScreen> self, Picker picker) {
  std::optional<proto::RoomParticipant> who = co_await picker(self);
  // None means that no person was picked. The screen is checked as well, since it may have closed
  // while the picker was open.
  if (!who || !self) co_return;
  const std::int64_t id = who->messengerUserId;
  // Viewer, the lowest of the three roles, is the one highlighted for a new member.
  self->openRolePicker("viewer", [self, id](const std::string& role) {
    if (self) self->model_->add(id, role);
  });
}

void PulseMembersScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::LanguageChange) refresh();
}

void PulseMembersScreen::refresh() {
  const auto s = KivL10n::ofOrEnglish(this);
  title_->setText(s->pulseMembersTitle(name_));
  add_->setText(s->pulseAddMember());
  // The rows go first, so the states that return early show no members from an earlier load.
  rows_->clear();
  switch (model_->state()) {
    case PulseLoad::loading: body_->setCurrentIndex(0); return;
    case PulseLoad::noAccess:
      message_->show(Icon::lock, s->pulseNoAccess());
      body_->setCurrentIndex(1);
      return;
    case PulseLoad::failed:
      message_->show(Icon::cloudOff, s->pulseLoadFailed());
      body_->setCurrentIndex(1);
      return;
    case PulseLoad::ready: break;
  }
  if (model_->members().empty()) {
    message_->show(Icon::people, s->pulseNoMembers());
    body_->setCurrentIndex(1);
    return;
  }
  const QColor primary = QColor::fromRgba(schemeOf(this).primary.value_or(0xFF6750A4));
  const QColor ink = pulseInk(this);
  for (int i = 0; i < static_cast<int>(model_->members().size()); ++i) {
    const auto& m = model_->members()[i];
    auto* item = new QStandardItem(pulseMemberName(m) + u'\n' + pulseMemberSubtitle(*s, m));
    item->setData(m.avatarUrl ? QString::fromStdString(*m.avatarUrl) : QString(), PaintedRow::avatarUrlRole);
    item->setData(int(roleIcon(m.role)), PaintedRow::trailingIconRole);
    // A faded icon marks an inherited role, the primary colour one given directly.
    item->setData(m.inherited ? faded(ink, 0.4) : primary, PaintedRow::trailingColourRole);
    item->setData(int(rowHasMenu(i) ? PaintedRowAction::menu : PaintedRowAction::none), PaintedRow::actionRole);
    // The role is shown by an icon, so the accessible text spells it out after the name.
    item->setData(pulseMemberName(m) + QStringLiteral(", ") + pulseRoleLabel(*s, m.role), Qt::AccessibleTextRole);
    rows_->appendRow(item);
  }
  body_->setCurrentIndex(2);
}

}  // namespace kiv::messenger
