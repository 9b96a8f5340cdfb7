/*
 * Shows one monitor with its facts, action buttons and incidents, and runs the actions a user
 * takes on it. The sheet owns a model; a click goes through run() to the model directly or by way
 * of a dialog or page, and the model calls the service in a detached coroutine. When a call ends,
 * the model stores the answer and emits changed, on which the sheet throws away its content and
 * builds it anew. One busy flag lets a single changing action run at a time, while incident loads
 * are told apart by a generation counter. Coroutines hold the model through a QPointer and must
 * test it after every await.
 */
#include "pulse/pulse_detail.h"

#include <limits>

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "async/detach.h"
#include "i18n/kiv_l10n.h"
#include "people/user_picker.h"
#include "pulse/pulse_kinds.h"
#include "pulse/pulse_pages.h"
#include "pulse/pulse_shared.h"
#include "runtime/kiv_messenger.h"
#include "ui/icons.h"
#include "ui/page_skeleton.h"
#include "ui/relative_time.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/navigator.h"
#include "widgets/route_observer.h"

namespace kiv::messenger {

namespace {

constexpr std::int64_t kPulseDayMillis = 86'400'000;

std::int64_t nowMillis() { return QDateTime::currentMSecsSinceEpoch(); }

// Cuts the territory off the locale name, so "de_CH" gives "de"; an empty name falls back to
// English.
QString localeCode() {
  const QString code = QLocale().name().section(QLatin1Char('_'), 0, 0);
  return code.isEmpty() ? QStringLiteral("en") : code;
}

// Text is set as plain text because names and certificate fields come from the service and must
// not be read as rich text. An opacity below 1.0 only switches the label to the theme's secondary
// ink; how far below makes no difference.
QLabel* plainLabel(const QString& text, QWidget* parent, int pixelSize = 14, double opacity = 1.0) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setTextInteractionFlags(Qt::NoTextInteraction);
  l->setWordWrap(true);
  QFont f = l->font();
  f.setPixelSize(pixelSize);
  l->setFont(f);
  if (opacity < 1.0) followInk(l, secondaryTextOf);
  return l;
}

// A label beside its value: the label in a 120-pixel column, both at the top.
QWidget* detailRow(const QString& label, const QString& value, QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName(QStringLiteral("pulseDetailRow"));
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 4, 0, 4);
  auto* l = plainLabel(label, row, 12, 0.6);
  l->setFixedWidth(120);
  line->addWidget(l, 0, Qt::AlignTop);
  // The value takes all the stretch, so long texts wrap in the space right of the fixed label
  // column.
  auto* v = plainLabel(value, row, 15);
  v->setObjectName(QStringLiteral("pulseDetailValue"));
  line->addWidget(v, 1, Qt::AlignTop);
  return row;
}

// Appends a caption and then its field to the layout and returns the field, so the caller can name
// it and connect its signals.
QLineEdit* labelledField(QVBoxLayout* layout, const QString& label, const QString& text, QWidget* parent) {
  layout->addWidget(plainLabel(label, parent, 12, 0.7));
  auto* field = new QLineEdit(text, parent);
  layout->addWidget(field);
  return field;
}

// The paused flag matters for the pause action alone: a paused monitor shows the play icon there,
// because the same button resumes it.
Icon actionIcon(PulseDetailAction a, bool paused) {
  switch (a) {
    case PulseDetailAction::edit: return Icon::tune;
    case PulseDetailAction::pause: return paused ? Icon::play : Icon::pause;
    case PulseDetailAction::checkNow: return Icon::play;
    case PulseDetailAction::rotateToken: return Icon::refresh;
    case PulseDetailAction::alerts: return Icon::bell;
    case PulseDetailAction::thresholds: return Icon::gauge;
    case PulseDetailAction::changeTarget: return Icon::edit;
    case PulseDetailAction::move: return Icon::folder;
    case PulseDetailAction::members: return Icon::people;
    case PulseDetailAction::remove: return Icon::deleteOutline;
  }
  // Reached only by a value outside the enum, as every listed action returns above.
  return Icon::more;
}

// Goes with actionIcon: both must get the same paused flag, or the button would show one action
// and name another.
QString actionLabel(const KivL10n& s, PulseDetailAction a, bool paused) {
  switch (a) {
    case PulseDetailAction::edit: return s.pulseEdit();
    case PulseDetailAction::pause: return paused ? s.pulseResume() : s.pulsePause();
    case PulseDetailAction::checkNow: return s.pulseCheckNow();
    case PulseDetailAction::rotateToken: return s.pulseRotateToken();
    case PulseDetailAction::alerts: return s.pulseAlerts();
    case PulseDetailAction::thresholds: return s.pulseValueThresholds();
    case PulseDetailAction::changeTarget: return s.pulseChangeTarget();
    case PulseDetailAction::move: return s.pulseMoveToFolder();
    case PulseDetailAction::members: return s.pulseMembers();
    case PulseDetailAction::remove: return s.pulseDelete();
  }
  return {};
}

}  // namespace

// ---- rules

std::optional<std::int64_t> pulseWholeNumber(const QString& text) {
  // Reads an optional sign and then ASCII digits up to the end. Blank text, a lone sign, "1.5" and
  // "1 000" give none, as does a number that does not fit 64 bits.
  const QString t = text.trimmed();
  int i = 0;
  const bool negative = t.startsWith(QLatin1Char('-'));
  if (negative || t.startsWith(QLatin1Char('+'))) i = 1;
  if (i >= t.size()) return std::nullopt;
  // Accumulated toward the negative side, which holds one more value.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < t.size(); ++i) {
    const QChar c = t[i];
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    const int d = c.unicode() - '0';
    // Tests for overflow before multiplying, since signed overflow is undefined. The division
    // truncates toward zero, which is upward here. With value -922337203685477580 and digit 8 the
    // bound is -922337203685477580, so the step is allowed and lands exactly on the minimum; with
    // digit 9 the bound is -922337203685477579 and the text is refused.
    if (value < (kMin + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (negative) return value;
  // The minimum has no positive counterpart: "9223372036854775808" accumulates to it and is
  // refused, while the same digits after a minus sign have already been returned above.
  if (value == kMin) return std::nullopt;
  return -value;
}

// Formats in UTC whatever the local zone is, pads the parts after the year to two digits and drops
// the seconds: 0 gives "1970-01-01 00:00 UTC".
QString pulseUtcDate(std::int64_t millis) {
  const QDateTime t = QDateTime::fromMSecsSinceEpoch(millis, Qt::UTC);
  const QDate d = t.date();
  const QTime h = t.time();
  return QStringLiteral("%1-%2-%3 %4:%5 UTC")
      .arg(d.year())
      .arg(d.month(), 2, 10, QLatin1Char('0'))
      .arg(d.day(), 2, 10, QLatin1Char('0'))
      .arg(h.hour(), 2, 10, QLatin1Char('0'))
      .arg(h.minute(), 2, 10, QLatin1Char('0'));
}

// Whole days until expiry, none without a date. 36 hours ahead is 129,600,000 ms and gives 1; 12
// hours past expiry still gives 0, and 36 hours past gives -1.
std::optional<std::int64_t> pulseDaysLeft(const std::optional<proto::Timestamp>& notAfter, std::int64_t now) {
  if (!notAfter) return std::nullopt;
  // C++ division truncates toward zero, which is the rule.
  return (notAfter->millis() - now) / kPulseDayMillis;
}

// A status without a translation here is shown as its raw text, so it stays visible instead of
// turning blank.
QString pulseSeverityLabel(const KivL10n& s, const std::string& status) {
  if (status == "warn") return s.pulseSeverityWarn();
  if (status == "error") return s.pulseSeverityError();
  if (status == "down") return s.pulseSeverityDown();
  if (status == "late") return s.pulseSeverityLate();
  return QString::fromStdString(status);
}

// The order of the tests matters: an incident that was acknowledged and later resolved has both
// times set and must read as resolved.
QString pulseIncidentState(const KivL10n& s, const proto::PulseIncident& incident) {
  if (incident.resolvedAt) return s.pulseIncidentResolved();
  if (incident.ackedAt) return s.pulseIncidentInProgress();
  return s.pulseIncidentOpen();
}

QString pulsePeriodRow(const KivL10n& s, const proto::PulseMonitor& m) {
  return s.pulseDetailPeriod(pulsePeriodLabel(s, m.periodSeconds), QString::number(m.graceSeconds));
}

std::vector<PulseCardRow> pulseCertificateRows(const KivL10n& s, const proto::PulseTlsProbe& p,
                                               const std::optional<proto::PulseExpiryReminder>& reminder,
                                               std::int64_t now) {
  std::vector<PulseCardRow> rows;
  // The thumbprint decides whether there is a certificate to show. Without one the result is
  // empty, even when a last attempt or a problem is recorded.
  if (!p.lastThumbprint) return rows;
  // Dereferences without a test, so it may be called only after the field was found set.
  auto text = [](const std::optional<std::string>& v) { return QString::fromStdString(*v); };
  if (p.lastSubject) rows.push_back({s.pulseCertSubject(), text(p.lastSubject)});
  if (p.lastSans) rows.push_back({s.pulseCertSans(), text(p.lastSans)});
  if (p.lastIssuer) rows.push_back({s.pulseCertIssuer(), text(p.lastIssuer)});
  if (p.lastNotAfter) {
    rows.push_back({s.pulseCertValidUntil(), pulseUtcDate(p.lastNotAfter->millis())});
    // The dereference is sound because pulseDaysLeft gives none only for a missing date, and this
    // branch has one.
    rows.push_back({s.pulseCertDaysLeft(), QString::number(*pulseDaysLeft(p.lastNotAfter, now))});
  }
  if (p.lastLatencyMs) rows.push_back({s.pulseCertHandshake(), QString::number(*p.lastLatencyMs) + QStringLiteral(" ms")});
  // Joins the configured thresholds, as stored, with the last one notified, or with a "none yet"
  // text while no reminder has gone out.
  if (reminder) {
    rows.push_back({s.pulseCertLastReminder(),
                    QString::fromStdString(reminder->thresholdDays) + QStringLiteral(" · ") +
                        (reminder->lastNotifiedThreshold ? QString::number(*reminder->lastNotifiedThreshold)
                                                         : s.pulseCertNoneYet())});
  }
  if (p.lastPolicyErrors) rows.push_back({s.pulseCertProblem(), text(p.lastPolicyErrors)});
  if (p.lastCheckAt) rows.push_back({s.pulseCertLastAttempt(), pulseUtcDate(p.lastCheckAt->millis())});
  if (p.lastSuccessAt) rows.push_back({s.pulseCertLastSuccess(), pulseUtcDate(p.lastSuccessAt->millis())});
  return rows;
}

// ---- forms

PulseEditForm::PulseEditForm(proto::PulseMonitor m)
    : monitor(std::move(m)),
      name(QString::fromStdString(monitor.name)),
      period(monitor.periodSeconds),
      grace(QString::number(monitor.graceSeconds)) {}

// The name must not be blank and the grace must be a whole number of zero or more.
bool PulseEditForm::valid() const {
  const auto g = graceValue();
  return !name.trimmed().isEmpty() && g && *g >= 0;
}

// The name is compared after trimming, so added outer spaces alone are no change. The grace is
// compared as a number; text that is no number counts as a change, and valid() then keeps it from
// being saved.
bool PulseEditForm::dirty() const {
  return name.trimmed() != QString::fromStdString(monitor.name) || period != monitor.periodSeconds ||
         graceValue() != std::optional(monitor.graceSeconds);
}

// Gives none for invalid or unchanged input, so a result always means there is something to save.
// The validity test also guards the dereference of the grace.
std::optional<PulseEditForm::Result> PulseEditForm::submit() const {
  if (!valid() || !dirty()) return std::nullopt;
  return Result{.grace = *graceValue(), .name = name.trimmed(), .period = period};
}

PulseTargetForm::PulseTargetForm(const proto::PulseTlsProbe& probe)
    : host(QString::fromStdString(probe.connectHost)),
      port(QString::number(probe.port)),
      sni(QString::fromStdString(probe.serverName)) {}

// Host and server name must not be blank and the port must lie in 1 to 65535, both ends included.
bool PulseTargetForm::valid() const {
  const auto p = pulseWholeNumber(port);
  return !host.trimmed().isEmpty() && !sni.trimmed().isEmpty() && p && *p >= 1 && *p <= 65535;
}

// Unlike the edit form this one does not ask for a change, so the present target can be submitted
// again.
std::optional<PulseTargetForm::Result> PulseTargetForm::submit() const {
  if (!valid()) return std::nullopt;
  return Result{.host = host.trimmed(), .port = *pulseWholeNumber(port), .sni = sni.trimmed()};
}

// ---- model

PulseDetailModel::PulseDetailModel(PulseDetailInputs inputs, QObject* parent)
    : QObject(parent), inputs_(std::move(inputs)), monitor_(inputs_.monitor) {
  // Both loads start during construction, before anyone can be connected to changed. The owner
  // therefore has to draw the first state itself, as the sheet does at the end of its constructor.
  reloadIncidents();
  // The two loads run independently and each emits changed when it succeeds, so the incidents may
  // show before the probe or after it.
  if (isProbe() && monitor_.id) async::detach(runProbe(this, inputs_.pulse, *monitor_.id));
}

PulseDetailModel::~PulseDetailModel() = default;

bool PulseDetailModel::canAdmin() const { return PulseClientRoles::atLeast(inputs_.role, "admin"); }
bool PulseDetailModel::canOwn() const { return PulseClientRoles::atLeast(inputs_.role, "owner"); }
bool PulseDetailModel::isProbe() const { return PulseMonitorKinds::isProbe(monitor_.kind); }

// Lists the buttons in display order from role, kind and state. Actions that go through start()
// are disabled while one is running; alerts, thresholds and members only open pages and stay
// enabled. With neither the admin nor the owner role, members is the only entry.
std::vector<PulseDetailButton> PulseDetailModel::actions() const {
  using A = PulseDetailAction;
  std::vector<PulseDetailButton> out;
  const bool admin = canAdmin();
  const bool owner = canOwn();
  const bool probe = isProbe();
  if (admin && PulseMonitorKinds::isUserEditable(monitor_.kind)) out.push_back({A::edit, !busy_});
  if (admin) out.push_back({A::pause, !busy_});
  // A probe has a check to run and any other kind has a token to rotate, so an admin sees one of
  // the two. The check is also disabled while the monitor is paused.
  if (admin && probe) out.push_back({A::checkNow, !busy_ && !monitor_.paused});
  if (admin && !probe) out.push_back({A::rotateToken, !busy_});
  if (admin) out.push_back({A::alerts, true});
  if (admin && !probe) out.push_back({A::thresholds, true});
  // Offered only once the probe has loaded, because the dialog is filled from its present target.
  if (owner && probe && probe_) out.push_back({A::changeTarget, !busy_});
  // Without folders there is nowhere to move to, so the button is left out.
  if (owner && !inputs_.folders.empty()) out.push_back({A::move, !busy_});
  out.push_back({A::members, true});
  if (owner) out.push_back({A::remove, !busy_});
  return out;
}

// Decides both whether the sheet draws the take button and whether takeIncident goes ahead, which
// keeps the two in step.
bool PulseDetailModel::canTake(const proto::PulseIncident& incident) const {
  return canAdmin() && !incident.resolvedAt && !incident.ackedAt;
}

// Sets the loading flag but does not emit changed; a caller whose view is already up must do that
// to show the progress. A monitor without an id has nothing to load.
void PulseDetailModel::reloadIncidents() {
  if (!monitor_.id) return;
  incidentsLoading_ = true;
  // Raising the generation makes every load still in flight outdated.
  async::detach(runIncidents(this, inputs_.pulse, *monitor_.id, ++incidentsGeneration_));
}

QCoro::Task<> PulseDetailModel::runIncidents(QPointer<PulseDetailModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                                             std::int64_t monitorId, std::uint64_t generation) {
  std::vector<proto::PulseIncident> list;
  try {
    // Asks for at most 20 incidents of this monitor.
    auto awaited = co_await pulse->listIncidents({.monitorId = monitorId, .limit = 20});
    list = std::move(awaited);
  } catch (...) {
    // A failed list reads as none, silently.
    list.clear();
  }
  // Drops the answer when the model is gone or a newer load has begun. If load 1 ends after load 2
  // started, it finds generation 2 and leaves; the loading flag stays set until load 2 ends.
  if (!self || self->incidentsGeneration_ != generation) co_return;
  self->incidents_ = std::move(list);
  self->incidentsLoading_ = false;
  Q_EMIT self->changed();
}

// Fetches the probe and then its expiry reminder. Later checks and target changes replace the
// probe from their own answers without coming through here.
QCoro::Task<> PulseDetailModel::runProbe(QPointer<PulseDetailModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                                         std::int64_t monitorId) {
  std::optional<proto::PulseTlsProbe> probe;
  std::optional<proto::PulseExpiryReminder> reminder;
  try {
    auto awaited = co_await pulse->getTlsProbe({.monitorId = monitorId});
    probe = std::move(awaited);
    auto awaitedReminder = co_await pulse->getExpiryReminder({.monitorId = monitorId});
    reminder = std::move(awaitedReminder);
  } catch (...) {
    // Both are stored together or not at all; a failed reminder drops the loaded probe too.
    reportPulseActionFailed(std::current_exception(), "getTlsProbe");
    // The model is left untouched and no failure signal goes out, so the sheet keeps its dash for
    // the target and offers no change of target.
    co_return;
  }
  if (!self) co_return;
  self->probe_ = std::move(probe);
  self->reminder_ = std::move(reminder);
  Q_EMIT self->changed();
}

// Runs beside the busy flag, so an incident can be taken while another action is under way.
void PulseDetailModel::takeIncident(const proto::PulseIncident& incident) {
  if (!incident.id || !canTake(incident)) return;
  async::detach(runTake(this, inputs_.pulse, *incident.id));
}

// On success the incident is not patched locally; the list is loaded again and shows whatever the
// service now holds.
QCoro::Task<> PulseDetailModel::runTake(QPointer<PulseDetailModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                                        std::int64_t incidentId) {
  try {
    co_await pulse->ackIncident({.incidentId = incidentId});
  } catch (...) {
    const auto error = std::current_exception();
    reportPulseActionFailed(error, "ackIncident");
    // The error was already reported above; the signal serves only the sheet's snack bar and is
    // skipped when the model is gone.
    if (self) Q_EMIT self->actionFailed();
    co_return;
  }
  if (!self) co_return;
  // The reload must come before changed: it sets the loading flag, and the signal makes the sheet
  // show the progress. A second changed follows when the list arrives.
  self->reloadIncidents();
  Q_EMIT self->changed();
}

// No folder id means the root. Choosing the folder the monitor is already in sends nothing.
void PulseDetailModel::moveTo(std::optional<std::int64_t> folderId) {
  if (folderId == monitor_.folderId) return;
  start(Op::move, folderId);
}
void PulseDetailModel::togglePause() { start(Op::pause); }
void PulseDetailModel::checkNow() { start(Op::check); }
void PulseDetailModel::rotateToken() { start(Op::rotate); }
void PulseDetailModel::saveSettings(const PulseEditForm::Result& values) { start(Op::edit, std::nullopt, values); }
void PulseDetailModel::changeTarget(const PulseTargetForm::Result& values) {
  start(Op::target, std::nullopt, std::nullopt, values);
}
void PulseDetailModel::remove() { start(Op::remove); }

// The common gate of all changing actions. A request made while another runs, or for a monitor
// without an id, is silently ignored and not queued.
void PulseDetailModel::start(Op op, std::optional<std::int64_t> folderId, std::optional<PulseEditForm::Result> edit,
                             std::optional<PulseTargetForm::Result> target) {
  if (busy_ || !monitor_.id) return;
  // Set before the coroutine starts, so a second click cannot slip in. The changed signal then
  // redraws the buttons as disabled.
  busy_ = true;
  Q_EMIT changed();
  // The coroutine gets the monitor by copy and shares ownership of the service, so it can finish
  // its call after the model is gone.
  async::detach(runBusy(this, inputs_.pulse, op, monitor_, folderId, std::move(edit), std::move(target)));
}

// Works in two phases: the first switch makes the call and keeps its answer in a local, the second
// applies it to the model. In between lie the error path and the test that the model still exists,
// so the call itself never touches the model.
QCoro::Task<> PulseDetailModel::runBusy(QPointer<PulseDetailModel> self, std::shared_ptr<KivMessengerPulse> pulse,
                                        Op op, proto::PulseMonitor monitor, std::optional<std::int64_t> folderId,
                                        std::optional<PulseEditForm::Result> edit,
                                        std::optional<PulseTargetForm::Result> target) {
  // start() has already refused monitors without an id.
  const std::int64_t id = *monitor.id;
  const char* name = "";
  std::exception_ptr error;
  std::optional<proto::PulseMonitor> newMonitor;
  std::optional<proto::PulseTlsProbe> newProbe;
  std::optional<proto::PulseMonitorCreated> created;
  try {
    switch (op) {
      case Op::move:
        name = "moveMonitor";
        {
          auto awaited = co_await pulse->moveMonitor({.id = id, .folderId = folderId});
          newMonitor = std::move(awaited);
        }
        break;
      case Op::pause:
        name = "togglePause";
        {
          // The target state comes from the copy taken at the start: a monitor that was running is
          // paused, one that was paused resumes.
          auto awaited = co_await pulse->setPaused({.id = id, .paused = !monitor.paused});
          newMonitor = std::move(awaited);
        }
        break;
      case Op::check:
        name = "runProbeNow";
        {
          auto awaited = co_await pulse->runProbeNow({.monitorId = id});
          newProbe = std::move(awaited);
        }
        break;
      case Op::rotate:
        name = "rotateToken";
        {
          // The answer carries the updated monitor together with the new token and its URL, which
          // are used after the switch.
          auto awaited = co_await pulse->rotateToken({.id = id});
          created = std::move(awaited);
        }
        break;
      // The edit values are present whenever this operation is chosen, as saveSettings is what
      // starts it and passes them along.
      case Op::edit: {
        name = "updateMonitor";
        // Named first: GCC 12 mishandles temporaries with destructors inside co_await.
        KivMessengerPulse::UpdateMonitorArgs args{.id = id,
                                                  .name = edit->name.toStdString(),
                                                  .periodSeconds = edit->period,
                                                  .graceSeconds = edit->grace};
        auto awaited = co_await pulse->updateMonitor(std::move(args));
        newMonitor = std::move(awaited);
        break;
      }
      // As with the edit, changeTarget always supplies the target that is dereferenced here.
      case Op::target: {
        name = "updateProbeTarget";
        KivMessengerPulse::UpdateProbeTargetArgs args{.monitorId = id,
                                                      .connectHost = target->host.toStdString(),
                                                      .port = target->port,
                                                      .serverName = target->sni.toStdString()};
        auto awaited = co_await pulse->updateProbeTarget(std::move(args));
        newProbe = std::move(awaited);
        break;
      }
      case Op::remove:
        name = "deleteMonitor";
        co_await pulse->deleteMonitor({.id = id});
        break;
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // Reported even when the sheet is gone; only the snack bar needs it.
    reportPulseActionFailed(error, name);
    if (!self) co_return;
    // Busy is cleared before the signals, so the rebuilt buttons are enabled again by the time the
    // failure message shows.
    self->busy_ = false;
    Q_EMIT self->changed();
    Q_EMIT self->actionFailed();
    co_return;
  }
  if (!self) co_return;
  // Cases that leave by break share the ending below, which clears busy and emits changed. Those
  // with a callback do this themselves and return.
  switch (op) {
    case Op::move:
      self->monitor_ = *newMonitor;
      self->busy_ = false;
      Q_EMIT self->changed();
      // The callback comes last, after the model is up to date, and nothing reads the model once
      // it returns.
      if (self->inputs_.onChanged) self->inputs_.onChanged();
      co_return;
    case Op::pause:
    case Op::edit:
      // Takes over the monitor as the service returned it, not the values that were sent.
      self->monitor_ = *newMonitor;
      break;
    case Op::check:
    case Op::target:
      self->probe_ = *newProbe;
      break;
    case Op::rotate: {
      self->monitor_ = created->monitor;
      // Busy is cleared and the sheet redrawn before the dialog opens, so the view behind it
      // already shows the finished state.
      self->busy_ = false;
      Q_EMIT self->changed();
      if (self->showBeat) {
        // The token goes straight into the dialog; nothing here keeps it.
        self->showBeat(QString::fromStdString(created->beatUrl), QString::fromStdString(created->token), [] {});
      }
      co_return;
    }
    case Op::remove:
      // Busy stays set: the monitor is gone.
      Q_EMIT self->changed();
      // Whoever listens for changes is expected to deal with the removal; the route is closed from
      // here only when nobody does.
      if (self->inputs_.onChanged) {
        self->inputs_.onChanged();
      } else if (self->closeRoute) {
        self->closeRoute();
      }
      co_return;
  }
  self->busy_ = false;
  Q_EMIT self->changed();
}

// ---- dialogs

PulseEditMonitorDialog::PulseEditMonitorDialog(const proto::PulseMonitor& monitor, QWidget* parent)
    : QDialog(parent), form_(monitor) {
  // The dialog works on its own copy in form_: the fields are filled from it and write back to it,
  // so a change of the model while the dialog is open does not touch the user's input.
  const auto s = KivL10n::ofOrEnglish(parent);
  QVBoxLayout* layout = pulseDialogFrame(this, QStringLiteral("pulseEditMonitorDialog"), s->pulseMonitorSettings());
  layout->addWidget(plainLabel(s->pulseSettingsHint(), this, 12));
  name_ = labelledField(layout, s->pulseNameLabel(), form_.name, this);
  name_->setObjectName(QStringLiteral("pulseEditName"));
  layout->addWidget(plainLabel(s->pulsePeriodLabel(), this, 12, 0.7));
  period_ = new QComboBox(this);
  period_->setObjectName(QStringLiteral("pulseEditPeriod"));
  const GlassInk ink = inkOf(this);
  if (period_->view()) {
    period_->view()->setStyleSheet(
        QStringLiteral("background: %1;").arg(QColor::fromRgba(ink.overlaySurface()).name(QColor::HexArgb)));
  }
  // Each row carries its seconds as item data, and the one equal to the present period is
  // selected. This happens before the signal is connected, so filling the box cannot alter the
  // form.
  for (const auto& item : pulsePeriodMenuItems(*s, monitor.periodSeconds)) {
    period_->addItem(item.label, QVariant::fromValue<qlonglong>(item.seconds));
    if (item.seconds == monitor.periodSeconds) period_->setCurrentIndex(period_->count() - 1);
  }
  layout->addWidget(period_);
  hint_ = plainLabel(s->pulsePeriodHint(), this, 12);
  hint_->setObjectName(QStringLiteral("pulseEditPeriodHint"));
  // The period hint is hidden for probes.
  hint_->setVisible(!PulseMonitorKinds::isProbe(monitor.kind));
  layout->addWidget(hint_);
  grace_ = labelledField(layout, s->pulseGraceLabel(), form_.grace, this);
  grace_->setObjectName(QStringLiteral("pulseEditGrace"));
  // This is only a hint to on-screen keyboards and does not restrict typing; the form checks the
  // text.
  grace_->setInputMethodHints(Qt::ImhDigitsOnly);
  save_ = pulseDialogActions(this, layout, s->pulseCancel(), QStringLiteral("pulseEditSave"), s->pulseSave());
  connect(name_, &QLineEdit::textChanged, this, [this](const QString& t) {
    form_.name = t;
    sync();
  });
  connect(grace_, &QLineEdit::textChanged, this, [this](const QString& t) {
    form_.grace = t;
    sync();
  });
  connect(period_, &QComboBox::currentIndexChanged, this, [this](int i) {
    // An index of -1 means no selection; the last chosen period is then kept.
    if (i >= 0) form_.period = period_->itemData(i).toLongLong();
    sync();
  });
  connect(save_, &QPushButton::clicked, this, [this] {
    // The result is stored before accept(), because the opener reads it in its accepted handler.
    // It stays empty when the dialog is cancelled.
    result_ = form_.submit();
    if (result_) accept();
  });
  // Sets the button's first state: with unchanged values there is nothing to save yet.
  sync();
  resize(460, sizeHint().height());
}

// Uses the same two conditions as submit(), so an enabled button always leads to a result.
void PulseEditMonitorDialog::sync() { save_->setEnabled(form_.valid() && form_.dirty()); }

PulseProbeTargetDialog::PulseProbeTargetDialog(const proto::PulseTlsProbe& probe, QWidget* parent)
    : QDialog(parent), form_(probe) {
  const auto s = KivL10n::ofOrEnglish(parent);
  QVBoxLayout* layout = pulseDialogFrame(this, QStringLiteral("pulseProbeTargetDialog"), s->pulseChangeTarget());
  layout->addWidget(plainLabel(s->pulseTargetHint(), this, 12));
  host_ = labelledField(layout, s->pulseAddressLabel(), form_.host, this);
  port_ = labelledField(layout, s->pulsePortLabel(), form_.port, this);
  port_->setInputMethodHints(Qt::ImhDigitsOnly);
  sni_ = labelledField(layout, s->pulseSniLabel(), form_.sni, this);
  confirm_ = pulseDialogActions(this, layout, s->pulseCancel(), QStringLiteral("pulseTargetConfirm"),
                                s->pulseChangeTarget());
  // All three fields share one slot that rereads every field, so it does not matter which one
  // changed.
  for (QLineEdit* f : {host_, port_, sni_}) connect(f, &QLineEdit::textChanged, this, &PulseProbeTargetDialog::sync);
  connect(confirm_, &QPushButton::clicked, this, [this] {
    result_ = form_.submit();
    if (result_) accept();
  });
  // No change is required here, so the button is enabled from the start when the present target is
  // valid.
  sync();
  resize(460, sizeHint().height());
}

void PulseProbeTargetDialog::sync() {
  form_.host = host_->text();
  form_.port = port_->text();
  form_.sni = sni_->text();
  confirm_->setEnabled(form_.valid());
}

// ---- card

PulseCertificateCard::PulseCertificateCard(const std::optional<proto::PulseTlsProbe>& probe,
                                           const std::optional<proto::PulseExpiryReminder>& reminder,
                                           std::int64_t now, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("pulseCertificateCard"));
  // A plain QWidget subclass does not paint its style sheet's border without this attribute.
  setAttribute(Qt::WA_StyledBackground);
  // The rule is bound to the object name so that the border is not inherited by the labels inside
  // the card.
  setStyleSheet(QStringLiteral("#pulseCertificateCard { border: 1px solid %1; border-radius: 8px; }")
                    .arg(faded(pulseInk(parent ? parent : this), 0.12).name(QColor::HexArgb)));
  const auto s = KivL10n::ofOrEnglish(parent ? parent : this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(0);
  // The same condition under which pulseCertificateRows gives nothing. The card then consists of a
  // single line and has no copy button.
  if (!probe || !probe->lastThumbprint) {
    column->addWidget(plainLabel(s->pulseNoChecksYet(), this, 12, 0.6));
    return;
  }
  auto* heading = plainLabel(s->pulseCertificate(), this, 15);
  QFont hf = heading->font();
  hf.setWeight(QFont::DemiBold);
  heading->setFont(hf);
  column->addWidget(heading);
  for (const auto& row : pulseCertificateRows(*s, *probe, reminder, now)) column->addWidget(detailRow(row.label, row.value, this));
  column->addSpacing(6);
  column->addWidget(plainLabel(s->pulseCertThumbprint(), this, 12, 0.6));
  auto* line = new QHBoxLayout();
  const QString thumbprint = QString::fromStdString(*probe->lastThumbprint);
  auto* value = new QLabel(thumbprint, this);
  value->setObjectName(QStringLiteral("pulseThumbprint"));
  value->setTextFormat(Qt::PlainText);
  // Unlike the other labels this one can be selected with the mouse, so part of the thumbprint can
  // be copied as well.
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  value->setWordWrap(true);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(12);
  value->setFont(mono);
  line->addWidget(value, 1);
  copy_ = new QPushButton(this);
  copy_->setObjectName(QStringLiteral("pulseCopyThumbprint"));
  copy_->setFlat(true);
  copy_->setIcon(QIcon(iconPixmap(Icon::paste, 18, pulseInk(this))));
  copy_->setToolTip(s->pulseCopy());
  line->addWidget(copy_, 0, Qt::AlignTop);
  column->addLayout(line);
  // The thumbprint and the message are captured by value, as the probe passed in is only a
  // reference and may be replaced while the card is shown.
  connect(copy_, &QPushButton::clicked, this, [this, thumbprint, copied = s->pulseCopied()] {
    QApplication::clipboard()->setText(thumbprint);
    SnackBarHost::of(this).show(copied);
  });
}

// ---- sheet

PulseDetailSheet::PulseDetailSheet(const PulseDetailInputs& inputs, QWidget* parent)
    : QWidget(parent), model_(new PulseDetailModel(inputs, this)) {
  setObjectName(QStringLiteral("pulseDetailSheet"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // In the narrow sheet the pages it opens stack inside it, above the detail, so that the
  // detail is back when they are popped; beside the tree they cover the window as usual.
  QWidget* host = this;
  if (!model_->inPane()) {
    auto* stack = new QStackedWidget(this);
    stack->setObjectName(QStringLiteral("pulseDetailStack"));
    // The stack is passed as parent too, so it owns the navigator and both go away together.
    new Navigator(stack, stack);
    outer->addWidget(stack);
    host = stack;
  }
  auto* scroll = new QScrollArea(host);
  scroll->setWidgetResizable(true);
  auto* inner = new QWidget(scroll);
  column_ = new QVBoxLayout(inner);
  column_->setContentsMargins(20, 12, 20, 16);
  placeScrollPage(scroll, inner);
  // In the narrow sheet the detail becomes the first page of the stack; otherwise it fills the
  // sheet's own layout.
  if (auto* stack = qobject_cast<QStackedWidget*>(host)) {
    stack->addWidget(scroll);
  } else {
    outer->addWidget(scroll);
  }
  // Kept as the starting point for opened pages, so that in the narrow sheet they are looked up
  // from inside the stack.
  detail_ = scroll;
  // The model's callbacks hold the sheet weakly and do nothing once it is gone. The closed
  // callback runs however the dialog ends.
  model_->showBeat = [self = QPointer<PulseDetailSheet>(this)](const QString& url, const QString& token,
                                                               std::function<void()> closed) {
    if (!self) return;
    auto* dialog = new PulseBeatDialog(url, token, self);
    connect(dialog, &QDialog::finished, self, [closed = std::move(closed)] { closed(); });
    dialog->open();
  };
  // Closes the sheet only when its window is a dialog; in any other window nothing happens.
  model_->closeRoute = [self = QPointer<PulseDetailSheet>(this)] {
    if (!self) return;
    if (auto* dialog = qobject_cast<QDialog*>(self->window())) dialog->accept();
  };
  connect(model_, &PulseDetailModel::changed, this, &PulseDetailSheet::rebuild);
  connect(model_, &PulseDetailModel::actionFailed, this, [this] {
    SnackBarHost::of(this).show(KivL10n::ofOrEnglish(this)->pulseActionFailed());
  });
  // Draws the state the model reached while it was constructed, usually with the incidents still
  // loading.
  rebuild();
}

// Finds a button of the current build, or null when the action is not offered. The pointer is
// valid only until the next changed signal, since a rebuild deletes all the buttons.
QPushButton* PulseDetailSheet::button(PulseDetailAction action) const {
  for (const auto& [a, b] : buttons_) {
    if (a == action) return b;
  }
  return nullptr;
}

void PulseDetailSheet::rebuild() {
  // Deletes every label, row and button of the last build, and with them their connections; on the
  // first call there is nothing to delete. The button list must be emptied along with it, or it
  // would keep dangling pointers.
  delete content_;
  buttons_.clear();
  content_ = new QWidget(this);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  const auto s = KivL10n::ofOrEnglish(this);
  const auto& m = model_->monitor();
  const QColor ink = pulseInk(this);

  auto* title = new QHBoxLayout();
  // A paused monitor hides its last status: the pause icon replaces the coloured dot, and the
  // status row below says paused.
  if (m.paused) {
    auto* icon = new QLabel(content_);
    icon->setPixmap(iconPixmap(Icon::pause, 18, faded(ink, 0.5)));
    title->addWidget(icon);
  } else {
    title->addWidget(new PulseStatusDot(pulseStatusColor(this, m.status), 14, content_));
  }
  auto* name = plainLabel(QString::fromStdString(m.name), content_, 20);
  name->setObjectName(QStringLiteral("pulseDetailName"));
  QFont nf = name->font();
  nf.setWeight(QFont::DemiBold);
  name->setFont(nf);
  title->addWidget(name, 1);
  column->addLayout(title);
  column->addSpacing(8);
  column->addWidget(detailRow(s->pulseStatus(), m.paused ? s->pulseBadgePaused() : pulseSeverityLabel(*s, m.status),
                              content_));
  column->addWidget(detailRow(s->pulsePeriodLabel(), pulsePeriodRow(*s, m), content_));
  if (model_->isProbe()) {
    const auto& p = model_->probe();
    // The target reads as host:port and the server name; a dash stands in until the probe has
    // loaded.
    column->addWidget(detailRow(s->pulseTarget(),
                                p ? QString::fromStdString(p->connectHost) + u':' + QString::number(p->port) +
                                        QStringLiteral(" · SNI ") + QString::fromStdString(p->serverName)
                                  : QStringLiteral("—"),
                                content_));
    column->addSpacing(8);
    // The time is taken at each rebuild, so the days left do not move on while the sheet stays
    // unchanged.
    column->addWidget(new PulseCertificateCard(p, model_->reminder(), nowMillis(), content_));
  } else {
    column->addWidget(detailRow(s->pulseLastSignal(),
                                m.lastBeatAt ? formatRelativeTime(m.lastBeatAt->millis(), nowMillis(), localeCode(), false)
                                             : s->pulseNoSignal(),
                                content_));
  }
  column->addSpacing(12);

  // The buttons wrap onto further lines: rows of three in the sheet's width.
  auto* grid = new QGridLayout();
  grid->setSpacing(8);
  int i = 0;
  // The index gives the cell: button 3 goes to row 1, column 0. An owner who is also admin, with
  // an editable probe that has loaded and at least one folder, gets eight buttons in rows of
  // three, three and two.
  for (const auto& b : model_->actions()) {
    const bool danger = b.action == PulseDetailAction::remove;
    const Icon icon = actionIcon(b.action, m.paused);
    auto* button = new QPushButton(QIcon(iconPixmap(icon, 18, ink)), actionLabel(*s, b.action, m.paused), content_);
    button->setObjectName(QStringLiteral("pulseDetailAction%1").arg(static_cast<int>(b.action)));
    button->setEnabled(b.enabled);
    button->setMinimumHeight(36);
    if (danger) {
      // The error colour is applied through the theme hook, so icon and text follow a theme switch
      // without a rebuild.
      followTheme(button, [button, icon] {
        const QColor error = readableErrorOf(button);
        button->setIcon(QIcon(iconPixmap(icon, 18, error)));
        const QString sheet = QStringLiteral("color: %1;").arg(error.name());
        // Set only when it differs, because setting a style sheet itself sends a style change
        // event to the button.
        if (button->styleSheet() != sheet) button->setStyleSheet(sheet);
      });
    }
    // The action is captured by value: starting one emits changed at once, which deletes this very
    // button before run() returns.
    connect(button, &QPushButton::clicked, this, [this, a = b.action] { run(a); });
    grid->addWidget(button, i / 3, i % 3);
    buttons_.emplace_back(b.action, button);
    ++i;
  }
  column->addLayout(grid);
  if (!model_->canAdmin()) column->addWidget(plainLabel(s->pulseViewOnly(), content_, 12, 0.6));
  column->addSpacing(12);
  auto* heading = plainLabel(s->pulseIncidents(), content_, 16);
  QFont hf = heading->font();
  hf.setWeight(QFont::DemiBold);
  heading->setFont(hf);
  column->addWidget(heading);
  // Three states are kept apart, so an empty list is not announced as "no incidents" while it is
  // still loading.
  if (model_->incidentsLoading()) {
    column->addWidget(kivLoadingPage(content_, QStringLiteral("pulseProgress")));
  } else if (model_->incidents().empty()) {
    auto* none = plainLabel(s->pulseNoIncidents(), content_, 14, 0.6);
    none->setObjectName(QStringLiteral("pulseNoIncidents"));
    column->addWidget(none);
  } else {
    for (const auto& incident : model_->incidents()) {
      auto* row = new QWidget(content_);
      row->setObjectName(QStringLiteral("pulseIncidentRow"));
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(0, 4, 0, 4);
      auto* texts = new QVBoxLayout();
      // The severity is shown as its raw text in capitals, not through the translated labels used
      // for the status.
      texts->addWidget(plainLabel(QString::fromStdString(incident.severity).toUpper() + QStringLiteral(" · ") +
                                      pulseIncidentState(*s, incident),
                                  row, 15));
      texts->addWidget(plainLabel(formatRelativeTime(incident.openedAt.millis(), nowMillis(), localeCode(), false), row,
                                  12, 0.6));
      line->addLayout(texts, 1);
      if (model_->canTake(incident)) {
        auto* take = new QPushButton(s->pulseTake(), row);
        take->setObjectName(QStringLiteral("pulseTakeIncident"));
        // The incident is captured by copy, because a reload replaces the model's list and would
        // leave a reference dangling.
        connect(take, &QPushButton::clicked, this, [this, incident] { model_->takeIncident(incident); });
        line->addWidget(take, 0, Qt::AlignVCenter);
      }
      column->addWidget(row);
    }
  }
  // Takes up the spare height, so short content stays at the top.
  column->addStretch(1);
  // Adding it to the column moves the widget from the sheet into the scrolled page.
  column_->addWidget(content_);
}

// Sends an action down one of three ways: straight to the model, through a dialog that asks first,
// or to a page of its own.
void PulseDetailSheet::run(PulseDetailAction action) {
  switch (action) {
    case PulseDetailAction::edit: openEdit(); break;
    case PulseDetailAction::pause: model_->togglePause(); break;
    case PulseDetailAction::checkNow: model_->checkNow(); break;
    case PulseDetailAction::rotateToken: model_->rotateToken(); break;
    case PulseDetailAction::changeTarget: openTarget(); break;
    case PulseDetailAction::move: openMove(); break;
    case PulseDetailAction::remove: openDelete(); break;
    case PulseDetailAction::alerts:
    case PulseDetailAction::thresholds:
    case PulseDetailAction::members: openPage(action); break;
  }
}

// Opens the dialog without blocking and returns it. It deletes itself on closing, so the pointer
// must not be kept beyond that.
PulseEditMonitorDialog* PulseDetailSheet::openEdit() {
  auto* dialog = new PulseEditMonitorDialog(model_->monitor(), this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QDialog::accepted, this, [this, dialog] {
    // Reading the dialog here still works, since deletion on close is deferred to the event loop.
    // If another action is running by now, the model ignores the values.
    if (auto r = dialog->result()) model_->saveSettings(*r);
  });
  dialog->open();
  return dialog;
}

PulseProbeTargetDialog* PulseDetailSheet::openTarget() {
  // Without a loaded probe there is no target to fill in, so no dialog opens and the caller gets
  // null.
  if (!model_->probe()) return nullptr;
  auto* dialog = new PulseProbeTargetDialog(*model_->probe(), this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QDialog::accepted, this, [this, dialog] {
    if (auto r = dialog->result()) model_->changeTarget(*r);
  });
  dialog->open();
  return dialog;
}

QDialog* PulseDetailSheet::openMove() {
  const auto s = KivL10n::ofOrEnglish(this);
  auto* dialog = new QDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QVBoxLayout* layout = pulseDialogFrame(dialog, QStringLiteral("pulseMoveDialog"), s->pulseMoveMonitor());
  auto* list = new QListWidget(dialog);
  list->setObjectName(QStringLiteral("pulseMoveList"));
  auto* root = new QListWidgetItem(s->pulseRoot(), list);
  // An invalid variant marks the root, as no number is reserved for it; folder rows carry their
  // id.
  root->setData(Qt::UserRole, QVariant());
  for (const auto& f : model_->folders()) {
    auto* item = new QListWidgetItem(QString::fromStdString(f.name), list);
    item->setData(Qt::UserRole, f.id ? QVariant::fromValue<qlonglong>(*f.id) : QVariant());
  }
  layout->addWidget(list);
  // The id is read before accept(), because the index belongs to the list inside the closing
  // dialog. Choosing a row moves the monitor at once, with no further confirmation.
  const auto move = [this, dialog](const QModelIndex& index) {
    const QVariant v = index.data(Qt::UserRole);
    const std::optional<std::int64_t> id = v.isValid() ? std::optional<std::int64_t>(v.toLongLong()) : std::nullopt;
    dialog->accept();
    model_->moveTo(id);
  };
  connect(list, &QListView::clicked, dialog, move);
  // Gives the Enter key the same handler as a click.
  installRowEnter(list, move);
  dialog->resize(360, 360);
  dialog->open();
  return dialog;
}

QDialog* PulseDetailSheet::openDelete() {
  const auto s = KivL10n::ofOrEnglish(this);
  auto* dialog = new QDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QVBoxLayout* layout = pulseDialogFrame(dialog, QStringLiteral("pulseDeleteMonitorDialog"), s->pulseDeleteMonitorTitle());
  layout->addWidget(plainLabel(s->pulseDeleteMonitorText(), dialog));
  // The confirm button takes the error colour of the theme, with a fixed one for schemes that
  // define none.
  auto* yes = pulseDialogActions(dialog, layout, s->pulseCancel(), QStringLiteral("pulseDeleteMonitorConfirm"),
                                 s->pulseDelete(), QColor::fromRgba(schemeOf(this).error.value_or(0xFFB3261E)));
  connect(yes, &QPushButton::clicked, dialog, &QDialog::accept);
  // Only a confirmed dialog leads to the removal; cancelling or closing it leaves the monitor
  // alone.
  connect(dialog, &QDialog::accepted, this, [this] { model_->remove(); });
  dialog->open();
  return dialog;
}

void PulseDetailSheet::openPage(PulseDetailAction action) {
  const auto& m = model_->monitor();
  if (!m.id) return;
  // Everything the page needs is copied out of the model first, because the factory runs later,
  // when the monitor may have been replaced.
  auto pulse = model_->pulse();
  const std::int64_t id = *m.id;
  const QString name = QString::fromStdString(m.name);
  std::function<QWidget*()> page;
  switch (action) {
    case PulseDetailAction::alerts:
      // Here the folder is left empty and the monitor id given; the pages installed at the end of
      // this file do the reverse for folders.
      page = [pulse, id, name] { return new PulseAlertsScreen(pulse, std::nullopt, id, name); };
      break;
    case PulseDetailAction::thresholds:
      // The last values are decoded when the button is clicked, so the page works with those known
      // at that moment.
      page = [pulse, id, values = decodeMonitorValues(m.lastValuesJson)] {
        return new PulseThresholdsScreen(pulse, id, values);
      };
      break;
    // Stands for the members page, as run() sends only alerts, thresholds and members here.
    // Managing them takes the owner role.
    default: {
      const bool manage = model_->canOwn();
      page = [pulse, id, name, manage] {
        return new PulseMembersScreen(pulse, std::nullopt, id, name, manage,
                                      [](QWidget* from) { return pickMessengerUser(from); });
      };
    }
  }
  // The lambda captures nothing and takes its data as parameters, which are kept in the
  // coroutine's frame. Captures would live in the temporary lambda and be gone after the first
  // suspension.
  async::detach([](QPointer<QWidget> from, std::function<QWidget*()> make) -> QCoro::Task<> {
    if (!from) co_return;
    co_await KivMessenger::openScreen(from, std::move(make));
  }(detail_, std::move(page)));
}

// ---- wiring

void installPulseDetailPages() {
  // Fills the shared page table through which other views open these pages. It must run before the
  // first of them is opened; calling it again just sets the same entries.
  PulsePages& pages = pulsePages();
  // The sheet is made without a parent, so whoever calls the factory has to place it or delete it.
  pages.detail = [](const PulseDetailInputs& in) -> QWidget* { return new PulseDetailSheet(in); };
  // The folder variants pass a folder id and no monitor id, so the same screens serve folders and
  // single monitors.
  pages.alerts = [](std::shared_ptr<KivMessengerPulse> pulse, std::int64_t folderId, QString name) -> QWidget* {
    return new PulseAlertsScreen(std::move(pulse), folderId, std::nullopt, std::move(name));
  };
  // The caller decides whether members may be managed, as no model is at hand here to ask for the
  // role.
  pages.members = [](std::shared_ptr<KivMessengerPulse> pulse, std::int64_t folderId, QString name,
                     bool mayManage) -> QWidget* {
    return new PulseMembersScreen(std::move(pulse), folderId, std::nullopt, std::move(name), mayManage,
                                  [](QWidget* from) { return pickMessengerUser(from); });
  };
}

}  // namespace kiv::messenger
