/*
 * Shows a CRM proposal in a chat bubble, keeps its status fresh and sends the user's answer. Pure
 * functions split the message body into rows, the model holds the status, and the widget rebuilds
 * its whole content on each changed() signal. The first showing, the debounce timer, the live
 * refresh and a sent answer all lead to runRefresh(), where a generation counter drops outdated
 * results. The widget works out from its page whether it can be seen and tells the model through
 * setVisible(). The coroutines hold the model by QPointer and check it after a wait, since the
 * card may be gone by then.
 */
#include "crm/crm_proposal_card.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "async/detach.h"
#include "async/errors.h"
#include "bubbles/message_bubble.h"
#include "crm/crm_components.h"
#include "crm/crm_format.h"
#include "i18n/kiv_l10n.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/navigator.h"

namespace kiv::messenger {

namespace {

constexpr int kLabelColumn = 112;

// The blanks belong to both marks, so text such as "10:30" or "a→b" is not split.
const QString kArrow = QStringLiteral(" → ");
const QString kColon = QStringLiteral(": ");

bool isTwoBlankStart(const QString& line) { return line.startsWith(QStringLiteral("  ")); }

async::Scheduler& schedulerOf(const CrmCardEnv& env) {
  return env.scheduler ? *env.scheduler : KivMessenger::runtime().scheduler();
}

CrmLifecycleSource lifecycleOf(const CrmCardEnv& env) {
  return env.lifecycle ? *env.lifecycle : CrmLifecycleSource::ofRuntime(KivMessenger::runtime());
}

// Gives none for a missing, null or unparsable time, and the card then leaves out its expiry line.
std::optional<QDateTime> parseMoment(const CrmProposalStatus& record) {
  const auto it = record.find(QStringLiteral("expiresAt"));
  if (it == record.end() || it->second.isNull()) return std::nullopt;
  const QDateTime at = QDateTime::fromString(it->second.toString(), Qt::ISODateWithMs);
  if (!at.isValid()) return std::nullopt;
  return at;
}

}  // namespace

// ---- layout

CrmProposalLine crmProposalLine(const QString& line) {
  CrmProposalLine out;
  out.text = line;
  const qsizetype arrow = line.indexOf(kArrow);
  const qsizetype colon = line.indexOf(kColon);
  // indexOf() gives -1 for a missing mark, so an arrow without a colon passes here and is turned
  // away by the colon check below. "Stage: New → Won" has its colon at 5 and its arrow at 10,
  // which gives the label "Stage", the old value "New" and the new value "Won".
  const bool arrowAfterColon = arrow > 0 && arrow > colon;
  if (colon > 0 && (isTwoBlankStart(line) || arrowAfterColon)) {
    out.kind = CrmProposalLine::Kind::row;
    out.label = line.left(colon).trimmed();
    const qsizetype valueStart = colon + kColon.size();
    if (arrowAfterColon) {
      out.change = true;
      out.oldValue = line.mid(valueStart, arrow - valueStart);
      out.newValue = line.mid(arrow + kArrow.size());
    } else {
      out.value = line.mid(valueStart);
    }
  }
  return out;
}

CrmProposalLayout crmProposalLayout(const QString& body, std::int64_t proposalId) {
  QString text = body;
  // Line breaks are made uniform first, or a carriage return would stay at the end of the values.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  QStringList lines = text.split(QLatin1Char('\n'));
  // split() gives at least one entry even for an empty body, and the title goes only when more
  // lines follow, so takeLast() below has a line to take. A body of one line ends up wholly in the
  // footer.
  if (lines.size() > 1 && lines.first().trimmed() == QStringLiteral("Предложение #") + QString::number(proposalId)) {
    lines.removeFirst();
  }
  CrmProposalLayout layout;
  layout.footer = lines.takeLast();
  for (const QString& line : lines) layout.lines.push_back(crmProposalLine(line));
  return layout;
}

bool crmProposalIsFinal(const std::optional<QString>& status) {
  // No status yet is not final, and neither is an unknown one, so reads go on in both cases.
  if (!status) return false;
  static const QStringList finals = {QStringLiteral("applied"), QStringLiteral("rejected"), QStringLiteral("stale"),
                                     QStringLiteral("superseded"), QStringLiteral("expired")};
  return finals.contains(*status);
}

QString crmProposalTitle(const KivL10n& strings, std::int64_t proposalId) {
  return (strings.crmProposalTitle() + QString::number(proposalId)).toUpper();
}

QString crmProposalStatusText(const KivL10n& strings, const std::optional<QString>& status, bool denied) {
  // Checked first, because a refused read leaves the status of an earlier read in place.
  if (denied) return strings.crmNoAccess();
  if (!status) return strings.crmLoadFailed();
  if (*status == QStringLiteral("proposed")) return strings.crmProposalProposed();
  if (*status == QStringLiteral("applied")) return strings.crmProposalApplied();
  if (*status == QStringLiteral("rejected")) return strings.crmProposalRejected();
  if (*status == QStringLiteral("stale")) return strings.crmProposalStale();
  if (*status == QStringLiteral("superseded")) return strings.crmProposalSuperseded();
  if (*status == QStringLiteral("expired")) return strings.crmProposalExpired();
  return strings.crmLoadFailed();
}

// ---- model

CrmProposalCardModel::CrmProposalCardModel(CrmProposalCardInputs inputs, CrmCardEnv env, QObject* parent)
    : QObject(parent),
      inputs_(std::move(inputs)),
      scheduler_(&schedulerOf(env)),
      debounce_(*scheduler_, [this] { async::detach(refresh()); }) {
  takeRoom(inputs_.room);
  // The live refresh starts out invisible, so neither its timer nor a return to the foreground
  // calls refresh() before setVisible(true).
  live_ = std::make_unique<CrmLiveRefresh>([this] { async::detach(refresh()); }, *scheduler_, lifecycleOf(env));
  // The first read waits until the card is seen: rows out of view are only measured.
}

CrmProposalCardModel::~CrmProposalCardModel() {
  // A read that is still waiting sees a different generation and drops its result.
  ++generation_;
  debounce_.stop();
  live_->dispose();
  // Disconnected before the own controller is disposed, so nothing it might emit on the way out
  // reaches this object.
  if (room_) disconnect(roomConnection_);
  if (ownRoom_) ownRoom_->dispose();
}

void CrmProposalCardModel::takeRoom(QPointer<CrmRoomController> room) {
  if (room_) disconnect(roomConnection_);
  if (ownRoom_) {
    ownRoom_->dispose();
    ownRoom_.reset();
  }
  // With a controller of its own when the host gives none, the rest of the model can use room_ the
  // same way in both cases.
  if (!room) {
    ownRoom_ = std::make_unique<CrmRoomController>();
    room = ownRoom_.get();
  }
  room_ = room;
  // Starts from the new room's current revision, so only a later one leads to a status read.
  seenRevision_ = room_->revision();
  roomConnection_ = connect(room_, &CrmRoomController::changed, this, &CrmProposalCardModel::onRoomChanged);
}

void CrmProposalCardModel::setInputs(CrmProposalCardInputs inputs) {
  // No room given matches a card that already owns one, so a rebind keeps that controller and its
  // state.
  const bool sameRoom = inputs.room ? inputs.room == room_ : static_cast<bool>(ownRoom_);
  const bool sameProposal = inputs.proposalId == inputs_.proposalId && inputs.eventId == inputs_.eventId;
  // Copied out before the move. After takeRoom(), inputs_.room is set to the controller really in
  // use, given or own.
  QPointer<CrmRoomController> room = inputs.room;
  inputs_ = std::move(inputs);
  if (!sameRoom) takeRoom(room);
  inputs_.room = room_;
  // The same proposal and event keep their status and timers and are just redrawn, for instance
  // with a new body. A change of either goes on to the full reset below.
  if (sameProposal) {
    Q_EMIT changed();
    return;
  }
  debounce_.stop();
  // A read still running for the old proposal must not write its status into the new one.
  ++generation_;
  status_.reset();
  expiresAt_.reset();
  denied_ = false;
  replying_ = false;
  // The old proposal may have been final or refused, so the live refresh is allowed to tick again.
  live_->update(std::nullopt, false);
  unread_ = true;
  Q_EMIT changed();
  // A card out of view keeps unread_ set and reads at its next setVisible(true).
  if (live_->visible()) readOnce();
}

void CrmProposalCardModel::setVisible(bool visible) {
  live_->update(visible, std::nullopt);
  if (visible) readOnce();
}

void CrmProposalCardModel::readOnce() {
  // refresh() clears unread_ before it waits for anything, so repeated reports of visibility start
  // one read. If that read fails, the next try comes from the live refresh or a room change, not
  // from here.
  if (unread_) async::detach(refresh());
}

bool CrmProposalCardModel::answered() const { return room_ && room_->answered(inputs_.proposalId); }

bool CrmProposalCardModel::showsWaiting() const {
  // An empty optional does not equal the text, so before the first status neither this line nor
  // the buttons appear.
  return !denied_ && status_ == QStringLiteral("proposed") && answered();
}

bool CrmProposalCardModel::showsButtons() const {
  return !denied_ && status_ == QStringLiteral("proposed") && !answered();
}

void CrmProposalCardModel::onRoomChanged() {
  Q_EMIT changed();  // the answered set may have changed
  // With an unchanged revision the redraw above is enough and no read follows.
  if (!room_ || room_->revision() == seenRevision_) return;
  seenRevision_ = room_->revision();
  // A refusal ends the reads as a final status does; a card not yet seen reads when it is.
  if (isFinal() || denied_ || unread_) return;
  // Each new revision starts the wait again: changes at 0, 100 and 200 ms lead to one read at
  // about 500 ms.
  debounce_.start(kDebounce);
}

QCoro::Task<> CrmProposalCardModel::refresh() {
  unread_ = false;
  return runRefresh(this);
}

QCoro::Task<> CrmProposalCardModel::runRefresh(QPointer<CrmProposalCardModel> self) {
  if (!self || !self->inputs_.readStatus) co_return;
  // Of overlapping reads the latest wins. If read 5 ends after read 6 has begun, 5 no longer
  // matches generation_ and its result is dropped, a failure included.
  const int g = ++self->generation_;
  // Copied into the coroutine, because setInputs() may replace the function while the read is
  // waiting.
  auto read = self->inputs_.readStatus;
  CrmProposalStatus record;
  std::exception_ptr failure;
  try {
    auto reading = read(self->inputs_.proposalId);
    CrmProposalStatus got = co_await reading;
    record = std::move(got);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || g != self->generation_) co_return;
  if (failure) {
    // Only a refusal ends the polling. Other failures leave the live refresh as it was, so a later
    // tick tries again.
    if (!isCrmAccessDenied(failure)) co_return;  // the card keeps what it showed
    self->debounce_.stop();
    self->denied_ = true;
    self->live_->update(std::nullopt, true);
    Q_EMIT self->changed();
    co_return;
  }
  // A read that succeeds lifts an earlier refusal.
  self->denied_ = false;
  const auto status = record.find(QStringLiteral("status"));
  if (status != record.end() && !status->second.isNull()) {
    self->status_ = status->second.toString();
  } else {
    self->status_.reset();
  }
  self->expiresAt_ = parseMoment(record);
  const bool final = self->isFinal();
  if (final) self->debounce_.stop();
  // A final status stops the ticks. An open one sets the flag back to false and restarts the
  // period, so the next tick counts from this read.
  self->live_->update(std::nullopt, final);
  Q_EMIT self->changed();
}

// The answer sent is the Russian word whatever the language of the interface.
QCoro::Task<> CrmProposalCardModel::reply(bool yes) {
  return runReply(this, yes ? QStringLiteral("да") : QStringLiteral("нет"));
}

QCoro::Task<> CrmProposalCardModel::runReply(QPointer<CrmProposalCardModel> self, QString answer) {
  if (!self || self->denied_ || self->replying_ || self->status_ != QStringLiteral("proposed")) co_return;
  QPointer<CrmRoomController> room = self->room_;
  const std::int64_t id = self->inputs_.proposalId;
  // The answer is claimed in the room before anything is sent. When the room turns the claim down,
  // the card stays as it was.
  if (!room || !room->beginReply(id)) co_return;
  if (!self) co_return;  // a listener of the room may have ended the card
  self->replying_ = true;
  Q_EMIT self->changed();
  // During a wait the card may go away or be given another proposal or room; the outcome must then
  // not show in it.
  const auto same = [&] { return self && self->inputs_.proposalId == id && self->room_ == room; };
  std::exception_ptr failure;
  try {
    if (!self->inputs_.onReply) throw async::StateError("no reply operation");
    // Copied for the same reason as in runRefresh(): inputs_ may change during the send.
    auto send = self->inputs_.onReply;
    auto sending = send(answer, self->inputs_.eventId);
    co_await sending;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    if (same()) {
      // replying_ stays set through this read, so a second reply() is turned away until it ends.
      auto reading = runRefresh(self);
      co_await reading;
    }
  } else {
    // The room hears of the failure even when the card is gone or shows another proposal, because
    // beginReply() was called on it for this id.
    if (room) room->replyFailed(id);
    if (same()) Q_EMIT self->replyFailed();
  }
  // Asked again, since the status read or a listener of replyFailed() may have changed or ended
  // the card.
  if (same()) {
    self->replying_ = false;
    Q_EMIT self->changed();
  }
}

// ---- widget

CrmProposalCard::CrmProposalCard(CrmProposalCardInputs inputs, CrmCardEnv env, QWidget* parent)
    : QWidget(parent), model_(new CrmProposalCardModel(std::move(inputs), std::move(env), this)) {
  setObjectName(QStringLiteral("crmProposalCard"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  connect(model_, &CrmProposalCardModel::changed, this, &CrmProposalCard::rebuild);
  connect(model_, &CrmProposalCardModel::replyFailed, this,
          [this] { SnackBarHost::of(this).show(KivL10n::ofOrEnglish(this)->crmLoadFailed()); });
  rebuild();
}

CrmProposalCard::~CrmProposalCard() {
  // The model ends before the widget's children go, so no notice reaches a half-gone card.
  disconnect(model_, nullptr, this, nullptr);
  // Deleting the model here also takes it off the widget's list of children, so it is not deleted
  // a second time.
  delete model_;
}

bool CrmProposalCard::computeVisible() const {
  if (!isVisible()) return false;
  // A bubble the feed only measures is shown but never on screen.
  for (const QWidget* w = this; w; w = w->parentWidget()) {
    if (w->testAttribute(Qt::WA_DontShowOnScreen)) return false;
  }
  // Outside any page, being shown is enough. Inside one, the page must be on top of its navigator
  // and not reported as covered by a route observer.
  if (!route_) return true;
  return navigator_ && navigator_->topRoute() == route_ && !covered_;
}

void CrmProposalCard::surroundingsChanged() { model_->setVisible(computeVisible()); }

void CrmProposalCard::followPage() {
  Navigator* navigator = Navigator::nearest(this);
  const NavRoute* route = nullptr;
  if (navigator) {
    // Climbs from the card to the nearest ancestor that the navigator knows as a page.
    for (const QWidget* w = this; w && !route; w = w->parentWidget()) route = navigator->routeOf(w);
  }
  // On the same page the subscriptions and covered_ stay; showing the card again must not forget
  // that another page covers it.
  if (navigator == navigator_ && route == route_) return;
  // The ties to the old page are undone before the new one is stored, or its notices would still
  // change covered_.
  if (navigator_) disconnect(navigator_.data(), nullptr, this, nullptr);
  for (KivRouteObserver* o : kivAllRouteObservers()) o->unsubscribe(this);
  navigator_ = navigator;
  route_ = route;
  covered_ = false;
  // A route is found only through a navigator, so navigator_ is set from here on.
  if (!route_) return;
  connect(navigator_.data(), &Navigator::routesChanged, this, &CrmProposalCard::surroundingsChanged);
  // Each pane's navigator has its own observer; only the one watching this route speaks.
  for (KivRouteObserver* o : kivAllRouteObservers()) o->subscribe(this, route_);
}

void CrmProposalCard::didPush() { covered_ = false; }

void CrmProposalCard::didPushNext() {
  covered_ = true;
  surroundingsChanged();
}

void CrmProposalCard::didPopNext() {
  covered_ = false;
  surroundingsChanged();
}

void CrmProposalCard::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The page is looked up at each show, since the card may have been built before it was placed in
  // one. It has to come before the visibility, which depends on route_.
  followPage();
  surroundingsChanged();
}

void CrmProposalCard::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  surroundingsChanged();
}

bool CrmProposalCard::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  // A new parent can bring the card under another page or navigator.
  if (event->type() == QEvent::ParentChange) {
    followPage();
    surroundingsChanged();
  }
  return handled;
}

void CrmProposalCard::rebuild() {
  const auto strings = KivL10n::ofOrEnglish(this);
  const CrmProposalCardModel& m = *model_;
  if (content_) {
    // The old content is taken out at once but deleted later, because this can run inside a click
    // on one of its own buttons: reply() emits changed() before its first wait.
    content_->hide();
    content_->setParent(nullptr);
    content_->deleteLater();
  }
  auto* inner = new QWidget();
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);

  auto* title = crmText(crmProposalTitle(*strings, m.inputs().proposalId), 10.5, QFont::Bold);
  title->setObjectName(QStringLiteral("crmProposalTitle"));
  QFont tf = title->font();
  tf.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
  title->setFont(tf);
  col->addWidget(title);

  const CrmProposalLayout layout = crmProposalLayout(m.inputs().body, m.inputs().proposalId);
  const QColor dim = crmTextColor(this, CrmTextRole::muted);
  for (const CrmProposalLine& line : layout.lines) {
    if (line.kind == CrmProposalLine::Kind::heading) {
      auto* heading = crmText(line.text, 0, QFont::DemiBold);
      heading->setObjectName(QStringLiteral("crmProposalHeading"));
      heading->setWordWrap(true);
      heading->setTextInteractionFlags(Qt::TextSelectableByMouse);
      col->addWidget(heading);
      continue;
    }
    auto* row = new QWidget();
    row->setObjectName(QStringLiteral("crmProposalRow"));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    auto* label = crmMutedText(line.label, 0);
    label->setObjectName(QStringLiteral("crmProposalLabel"));
    label->setFixedWidth(kLabelColumn);
    label->setWordWrap(true);
    h->addWidget(label, 0, Qt::AlignTop);
    QLabel* value = nullptr;
    if (line.change) {
      // Agent text: escaped before it is set in its formats.
      value = new QLabel();
      value->setTextFormat(Qt::RichText);
      // arg() with several values fills all places in one pass, so a "%3" inside the agent's text
      // stays as written; chained calls would replace it.
      value->setText(QStringLiteral("<span style=\"text-decoration: line-through; color: %1;\">%2</span>%3<b>%4</b>")
                         .arg(dim.name(QColor::HexArgb), line.oldValue.toHtmlEscaped(), kArrow.toHtmlEscaped(),
                              line.newValue.toHtmlEscaped()));
      crmSetTextRole(value, CrmTextRole::plain);
    } else {
      value = crmText(line.value);
    }
    value->setObjectName(QStringLiteral("crmProposalValue"));
    value->setWordWrap(true);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    h->addWidget(value, 1);
    col->addWidget(row);
  }
  auto* divider = new QFrame();
  divider->setObjectName(QStringLiteral("crmProposalDivider"));
  divider->setFixedHeight(1);
  QColor rule = dim;
  rule.setAlphaF(0.35);
  divider->setStyleSheet(QStringLiteral("background: %1;").arg(rule.name(QColor::HexArgb)));
  col->addWidget(divider);
  auto* footer = crmMutedText(layout.footer, 10.5);
  footer->setObjectName(QStringLiteral("crmProposalFooter"));
  footer->setWordWrap(true);
  footer->setTextInteractionFlags(Qt::TextSelectableByMouse);
  col->addWidget(footer);

  // A refusal keeps the expiry of an earlier read, so denied() has to be checked too.
  if (!m.denied() && m.expiresAt()) {
    const QString when = crmDate(proto::Timestamp::fromMillisUtc(m.expiresAt()->toMSecsSinceEpoch()),
                                 CrmTextContext::of(this));
    auto* expiry = crmMutedText(strings->crmProposalExpires() + when, 10.5);
    expiry->setObjectName(QStringLiteral("crmProposalExpiry"));
    col->addWidget(expiry);
  }
  // The status is a state, not a control: its text in a rounded box tinted with its colour,
  // smaller than the answers under it.
  const bool final = m.isFinal();
  // So "proposed" and "applied" take the primary colour, "expired" the muted one, and a refusal or
  // a missing status the alert one.
  CrmTextRole role = CrmTextRole::primary;
  if (m.denied() || !m.status()) role = CrmTextRole::alert;
  else if (final && m.status() != QStringLiteral("applied")) role = CrmTextRole::muted;
  auto* status = crmText(crmProposalStatusText(*strings, m.status(), m.denied()), 10.5, QFont::DemiBold);
  status->setObjectName(QStringLiteral("crmProposalStatus"));
  status->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  crmSetTextRole(status, role);
  // The label and role are captured by value, because the function can run again on a theme
  // change, after rebuild() has returned.
  followTheme(status, [status, role] {
    const QColor hue = crmTextColor(status, role);
    // The text reads on its own tint over whatever the card lies on.
    const QColor ink = paintedInk(hue, status, {}, 0.14);
    status->setStyleSheet(QStringLiteral("QLabel#crmProposalStatus { background: %1; color: %2;"
                                         " border-radius: 8px; padding: 3px 10px; }")
                              .arg(faded(hue, 0.14).name(QColor::HexArgb), ink.name(QColor::HexArgb)));
  });
  col->addWidget(status, 0, Qt::AlignLeft);
  // The two branches exclude each other through answered(). A final status, a refusal or no status
  // shows neither.
  if (m.showsWaiting()) {
    auto* waiting = crmMutedText(strings->crmProposalWaiting(), 10.5);
    waiting->setObjectName(QStringLiteral("crmProposalWaiting"));
    col->addWidget(waiting);
  } else if (m.showsButtons()) {
    // Replaced buttons live until their deferred deletion, which may come after the model's end,
    // so their callbacks check a QPointer.
    QPointer<CrmProposalCardModel> model(model_);
    // The card's own scale: its buttons a step above the status pill, not the kit's full size.
    const CrmPill::Options compact{.height = 30, .horizontalInset = 14};
    CrmPill::Options dark = compact;
    dark.tone = CrmPillTone::dark;
    CrmPill::Options outline = compact;
    outline.tone = CrmPillTone::outline;
    auto* yes = new CrmPill({strings->crmYes(), std::nullopt, std::nullopt},
                            [model] { if (model) async::detach(model->reply(true)); }, dark);
    yes->setObjectName(QStringLiteral("crmProposalYes"));
    auto* no = new CrmPill({strings->crmProposalNo(), std::nullopt, std::nullopt},
                           [model] { if (model) async::detach(model->reply(false)); }, outline);
    no->setObjectName(QStringLiteral("crmProposalNo"));
    yes->setEnabled(!m.replying());
    no->setEnabled(!m.replying());
    auto* buttons = new QWidget();
    auto* h = new QHBoxLayout(buttons);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    h->addWidget(yes);
    h->addWidget(no);
    h->addStretch(1);
    col->addWidget(buttons);
  }
  content_ = new CrmGlassCard(inner, {.radius = 18, .inset = QMargins(14, 12, 14, 12)});
  column_->addWidget(content_);
  // The new content may differ in height, so the surrounding layout has to ask for the size again.
  updateGeometry();
}

// ---- registration

void installCrmProposalCards() {
  // Shared by make and rebind, so a new card and a reused one are filled from the same fields.
  const auto inputsOf = [](const CrmProposalCardArgs& args) {
    CrmProposalCardInputs in;
    in.proposalId = args.proposalId;
    in.body = args.body;
    in.eventId = args.replyToEventId;
    in.readStatus = args.readStatus;
    in.onReply = args.sendReply;
    // The cast gives null for no controller or one of another type, and the model then makes its
    // own.
    in.room = qobject_cast<CrmRoomController*>(args.crmRoomController);
    return in;
  };
  CrmProposalCardFactory factory;
  factory.make = [inputsOf](const CrmProposalCardArgs& args, QWidget* parent) -> QWidget* {
    return new CrmProposalCard(inputsOf(args), {}, parent);
  };
  // Lets a bubble reuse its card. setInputs() decides between a redraw and a fresh start, and a
  // widget of another type is left alone.
  factory.rebind = [inputsOf](QWidget* card, const CrmProposalCardArgs& args) {
    if (auto* c = qobject_cast<CrmProposalCard*>(card)) c->setInputs(inputsOf(args));
  };
  setCrmProposalCardFactory(std::move(factory));
}

}  // namespace kiv::messenger
