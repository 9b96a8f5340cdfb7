/*
 * Turns user choices in dialogs into CRM writes. Rescheduling and stage moves first await an
 * answer, then hand a sending function to runWrite, which makes the call, shows a failure and runs
 * the reload. The quick activity sheet takes another path: it gathers a draft, turns it into two
 * JSON objects and passes them to CrmController::addActivity. Dialogs and calls suspend these
 * coroutines while widgets may be destroyed, so the calling widget is held in a QPointer and
 * tested before it is used again.
 */
#include "crm/crm_writes.h"

#include <algorithm>

#include <QCalendarWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "async/detach.h"
#include "async/errors.h"
#include "crm/crm_components.h"
#include "crm/crm_controller.h"
#include "i18n/kiv_l10n.h"
#include "runtime/kiv_messenger.h"
#include "ui/shared_components.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {

namespace {

// Milliseconds since the epoch do not depend on the time zone, so a local and a UTC QDateTime for
// the same instant give the same timestamp.
proto::Timestamp timestampOf(const QDateTime& time) {
  return proto::Timestamp::fromMillisUtc(time.toMSecsSinceEpoch());
}

// Whole milliseconds only: 1,234,567 microseconds become 1,234 ms and the remaining 567 are
// dropped. The result is in local time, which is what the picker shows.
QDateTime localOf(const proto::Timestamp& t) { return QDateTime::fromMSecsSinceEpoch(t.micros / 1000); }

// One write under a key made here, before the call: every repeat of the call sends it again.
QCoro::Task<> runWrite(QPointer<QWidget> place, CrmRpc rpc,
                       std::function<QCoro::Task<proto::CrmChangesetView>(rpc::Client&, const std::string& key)> send,
                       CrmReload reload) {
  // Made once per runWrite and copied into the lambda below, so repeats inside one rpc.call share
  // it, while a new user action gets a new key.
  const std::string key = CrmRpc::newIdempotencyKey().toStdString();
  try {
    auto sending = rpc.call<proto::CrmChangesetView>([send, key](rpc::Client& c) { return send(c, key); });
    co_await sending;
  } catch (...) {
    // The failure ends here and is not rethrown, so callers of runWrite cannot tell it from
    // success. With the widget gone nothing is shown, but the reload below still runs.
    if (place) crmShowError(place, std::current_exception());
  }
  // Reached after success and failure alike; an empty callback is skipped. It stands after the
  // handler because C++ does not allow co_await inside a catch block. An exception from the reload
  // itself is not caught here and reaches the awaiting caller.
  if (reload) {
    auto reloading = reload();
    co_await reloading;
  }
}

}  // namespace

QString crmIsoUtc(const QDateTime& time) {
  // The conversion has to come before formatting, because the Z is only appended as text. For
  // example, 10:00 at UTC+1 becomes 09:00:00.000Z.
  const QDateTime utc = time.toUTC();
  return utc.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

// ---- picking

QCoro::Task<std::optional<QDateTime>> crmPickDate(QWidget* context, std::optional<QDateTime> initial) {
  QPointer<QWidget> place = context;
  // Local time from here on, so that the day and hour offered are those of the user's clock.
  const QDateTime start = (initial ? *initial : QDateTime::currentDateTime()).toLocalTime();
  // Only the day is clamped; the time of day is kept. A start of 2019-05-04 15:20 opens the
  // calendar on 2020-01-01 and later offers 15:20.
  const QDate date = std::clamp(start.date(), kCrmFirstPickDate, kCrmLastPickDate);
  const auto strings = KivL10n::ofOrEnglish(context);
  auto pickingDate = crmDialog(context, [date, strings](QWidget* body, CrmDialogClose close) {
    auto* column = new QVBoxLayout(body);
    auto* calendar = new QCalendarWidget();
    calendar->setObjectName(QStringLiteral("crm-pick-date"));
    calendar->setDateRange(kCrmFirstPickDate, kCrmLastPickDate);
    calendar->setSelectedDate(date);
    calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    column->addWidget(calendar);
    // The raw calendar pointer in the handler relies on the layout having made the calendar a
    // child of body, as the buttons are, so they share the dialog's lifetime.
    column->addWidget(crmDialogButtons(*strings, strings->crmOk(), close,
                                    [close, calendar] { close(QVariant(calendar->selectedDate())); }));
  });
  const std::optional<QVariant> pickedDate = co_await pickingDate;
  // The calling widget may have been destroyed while the calendar was open, and the second dialog
  // needs it as its context. Cancelling the date skips the time dialog altogether.
  if (!pickedDate || !place) co_return std::nullopt;
  const QTime time(start.time().hour(), start.time().minute());
  auto pickingTime = crmDialog(place, [time, strings](QWidget* body, CrmDialogClose close) {
    auto* column = new QVBoxLayout(body);
    column->addWidget(crmText(strings->crmPickTime(), 16, QFont::DemiBold));
    auto* edit = new QTimeEdit(time);
    edit->setObjectName(QStringLiteral("crm-pick-time"));
    edit->setDisplayFormat(QStringLiteral("HH:mm"));
    column->addWidget(edit);
    column->addWidget(crmDialogButtons(*strings, strings->crmOk(), close, [close, edit] { close(QVariant(edit->time())); }));
  });
  const std::optional<QVariant> pickedTime = co_await pickingTime;
  // Cancelling the time also discards the day already picked: the caller gets a full date and time
  // or nothing.
  if (!pickedTime) co_return std::nullopt;
  const QTime t = pickedTime->toTime();
  // Joins both answers as local time. The day 2026-03-01 and the time 10:30 give 10:30:00.000 on
  // that day, with no seconds left over from the initial time.
  co_return QDateTime(pickedDate->toDate(), QTime(t.hour(), t.minute(), 0));
}

// ---- writes

QCoro::Task<> crmReschedule(QWidget* context, CrmRpc rpc, proto::CrmDealView deal, CrmReload reload) {
  QPointer<QWidget> place = context;
  std::optional<QDateTime> initial;
  // Stays empty for a deal without a next-step time, which makes the picker start from now.
  if (deal.nextStepAt) initial = localOf(*deal.nextStepAt);
  auto picking = crmPickDate(context, initial);
  const std::optional<QDateTime> picked = co_await picking;
  if (!picked) co_return;
  // The method wants a text; a deal without one keeps an empty one.
  const std::string text = deal.nextStep.value_or(std::string());
  // Fixed before the call along with the text, so a repeated send carries the same values as the
  // first.
  const proto::Timestamp at = timestampOf(*picked);
  auto writing = runWrite(
      place, std::move(rpc),
      [deal, text, at](rpc::Client& c, const std::string& key) {
        // The version is the one of the deal copy this flow was started with, not one read again
        // after the picker closed. The assignee is passed on unchanged, even when there is none.
        return c.crm.setNextStep(deal.spaceId, deal.id, deal.version, text, at, deal.nextStepAssigneeId, key);
      },
      std::move(reload));
  co_await writing;
}

QCoro::Task<> crmMoveStage(QWidget* context, CrmRpc rpc, proto::CrmDealView deal, CrmStageInfo stage,
                           CrmReload reload) {
  // Returns before any dialog, so neither a question nor a reload follows.
  if (deal.stageId == stage.id) co_return;
  QPointer<QWidget> place = context;
  const auto strings = KivL10n::ofOrEnglish(context);
  // Remains empty for an open stage; the closing branch below fills it with non-empty text or
  // leaves the function.
  std::optional<std::string> reason;
  if (stage.kind == proto::CrmStageKind::open) {
    auto asking = crmDialog(context, [strings, stage](QWidget* body, CrmDialogClose close) {
      auto* column = new QVBoxLayout(body);
      auto* title = crmText(strings->crmActivityStage() + QStringLiteral(": ") + stage.name, 18, QFont::DemiBold);
      title->setWordWrap(true);
      column->addWidget(title);
      column->addWidget(crmDialogButtons(*strings, strings->crmYes(), close, [close] { close(QVariant(true)); }));
    });
    const std::optional<QVariant> answer = co_await asking;
    // A dismissed dialog gives no value and counts as a refusal; only an explicit yes goes on to
    // the write.
    if (!answer || !answer->toBool()) co_return;
  } else {
    auto asking = crmDialog(context, [strings](QWidget* body, CrmDialogClose close) {
      auto* column = new QVBoxLayout(body);
      column->addWidget(crmText(strings->crmClosingReason(), 18, QFont::DemiBold));
      auto* field = new QLineEdit();
      field->setObjectName(QStringLiteral("crm-close-reason"));
      field->setPlaceholderText(strings->crmClosingReason());
      field->setAccessibleName(strings->crmClosingReason());
      column->addWidget(field);
      // Filled in by crmDialogButtons through its last argument. It has to be set before the
      // connect below, which uses the button both as the receiver and inside the handler.
      CrmPill* save = nullptr;
      column->addWidget(crmDialogButtons(
          *strings, strings->crmSave(), close,
          [close, field] {
            // Text of spaces alone trims to nothing, and then the dialog simply stays open. So an
            // answer that does arrive here is never blank, and it is stored already trimmed.
            const QString text = field->text().trimmed();
            if (!text.isEmpty()) close(QVariant(text));
          },
          &save));
      // Enter goes through the button's click, so it passes the same blank check as a press on
      // Save. Naming the button as context ends the connection when the button is destroyed.
      QObject::connect(field, &QLineEdit::returnPressed, save, [save] { save->click(); });
      field->setFocus();
    });
    const std::optional<QVariant> answer = co_await asking;
    if (!answer) co_return;
    reason = answer->toString().toStdString();
  }
  auto writing = runWrite(
      place, std::move(rpc),
      [deal, stageId = stage.id, reason](rpc::Client& c, const std::string& key) {
        // An empty reason is passed as an absent optional, not as an empty string.
        return c.crm.moveStage(deal.spaceId, deal.id, deal.version, stageId, reason, key);
      },
      std::move(reload));
  co_await writing;
}

// ---- quick activity

proto::Json crmActivityFields(const proto::CrmDealView& deal, const CrmActivityDraft& draft) {
  // The company id is an explicit JSON null when the deal has no company; the key is still
  // present. The sheet's save() stops before this for such a deal, but the function itself accepts
  // it.
  proto::Json fields = proto::Json::object();
  fields["companyId"] = deal.company ? proto::Json(deal.company->id) : proto::Json();
  fields["dealId"] = deal.id;
  fields["type"] = std::string(proto::enumName(draft.type));
  fields["occurredAt"] = crmIsoUtc(draft.when).toStdString();
  fields["summary"] = draft.outcome.trimmed().toStdString();
  // A string that holds JSON text, not a nested object; the receiver gets it as one string value.
  fields["sourceJson"] = std::string(R"({"via":"ui"})");
  return fields;
}

proto::Json crmActivityNextStep(const proto::CrmDealView& deal, const CrmActivityDraft& draft) {
  proto::Json next = proto::Json::object();
  next["nextStep"] = draft.nextStep.trimmed().toStdString();
  next["nextStepAt"] = crmIsoUtc(draft.due).toStdString();
  next["nextStepPending"] = false;
  // The deal's owner takes the step when nobody is assigned, so this key always has a value.
  next["nextStepAssigneeId"] = deal.nextStepAssigneeId.value_or(deal.ownerUserId);
  return next;
}

namespace {

// The sheet's state while it is open; it goes with the sheet.
class QuickActivitySheet : public QObject {
 public:
  // Being a QObject child of body ties the sheet's lifetime to the dialog's. The draft's times are
  // set before build(), because build() already draws them and marks the chosen type.
  QuickActivitySheet(QWidget* body, CrmDialogClose close, QPointer<QWidget> place, QPointer<CrmController> controller,
                     proto::CrmDealView deal, std::optional<std::int64_t> agentRoomId)
      : QObject(body), body_(body), close_(std::move(close)), place_(std::move(place)),
        controller_(std::move(controller)), deal_(std::move(deal)), agentRoomId_(agentRoomId) {
    draft_.when = QDateTime::currentDateTime();
    // Exactly 24 hours later: 1 March 10:00 gives 2 March 10:00. These are elapsed seconds, so
    // across a daylight saving change the clock time moves by the size of the change.
    draft_.due = draft_.when.addSecs(86400);
    build();
  }

 private:
  void build() {
    const auto strings = KivL10n::ofOrEnglish(place_ ? place_.data() : body_);
    // Paper with ink in every theme.
    auto context = UiContext::find(place_ ? place_.data() : body_).value_or(UiContext{});
    // Works on a copy of the surrounding context. The palette is computed from the original scheme
    // first; the changed scheme is then set on body_ alone, so the screen underneath keeps its own
    // colours.
    ColorScheme scheme = context.theme.colorScheme.value_or(ColorScheme{});
    const CrmPalette palette = crmPalette(scheme);
    QColor muted = palette.ink;
    muted.setAlphaF(0.7);
    scheme.brightness = Brightness::light;
    scheme.onSurface = palette.ink.rgba();
    scheme.onSurfaceVariant = muted.rgba();
    scheme.surface = palette.paper.rgba();
    context.theme.colorScheme = scheme;
    UiContext::set(body_, context);
    crmMarkPaper(body_);
    // The window's text fields are drawn for its theme (a white tint and white text in a dark
    // one), which vanishes on paper: here they are the paper's.
    QColor fieldFill = palette.ink, fieldEdge = palette.ink;
    // The alpha survives only because the names below use HexArgb; the default colour name has no
    // alpha part and would give solid ink.
    fieldFill.setAlphaF(0.05);
    fieldEdge.setAlphaF(0.25);
    // The text's colour goes in each field's palette: a style sheet's `color` would also make the
    // placeholder the text at half opacity.
    body_->setStyleSheet(QStringLiteral("QLineEdit, QPlainTextEdit { background: %1; border: 1px solid %2;"
                                        " border-radius: 12px; padding: 8px 12px; }")
                             .arg(fieldFill.name(QColor::HexArgb), fieldEdge.name(QColor::HexArgb)));
    const QColor fieldText = palette.ink;
    const auto paperPlaceholder = [muted, fieldText](QWidget* field) {
      QPalette p = field->palette();
      p.setColor(QPalette::Text, fieldText);
      p.setColor(QPalette::PlaceholderText, muted);
      field->setPalette(p);
    };

    auto* content = new QWidget();
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 0, 20, 8);
    column->setSpacing(10);
    auto* handle = new QWidget();
    handle->setFixedSize(40, 5);
    handle->setAttribute(Qt::WA_StyledBackground);
    QColor handleColour = palette.ink;
    handleColour.setAlphaF(0.2);
    handle->setStyleSheet(QStringLiteral("background: %1; border-radius: 3px;").arg(handleColour.name(QColor::HexArgb)));
    column->addWidget(handle, 0, Qt::AlignHCenter);
    column->addSpacing(6);

    auto* head = new QHBoxLayout();
    auto* titles = new QVBoxLayout();
    titles->addWidget(crmText(strings->crmActivityTitle(), 20, QFont::Bold));
    // Empty parts are left out before joining, so a deal with only a title shows no stray dot.
    QStringList line;
    if (deal_.company && !deal_.company->name.empty()) line << QString::fromStdString(deal_.company->name);
    if (!deal_.title.empty()) line << QString::fromStdString(deal_.title);
    titles->addWidget(crmText(line.join(QStringLiteral(" · ")), 13));
    head->addLayout(titles, 1);
    auto* cancel = new CrmPill({strings->crmCancel(), std::nullopt, std::nullopt}, [close = close_] { close(std::nullopt); },
                               {.tone = CrmPillTone::outline, .height = 38, .onPaper = true});
    cancel->setObjectName(QStringLiteral("crm-activity-cancel"));
    head->addWidget(cancel, 0, Qt::AlignTop);
    column->addLayout(head);

    column->addWidget(new CrmSectionHeader(strings->crmWhatHappened(), nullptr, false, true));
    types_ = new QWidget();
    // Constructing the layout with types_ as parent installs it there. rebuildTypes() and clear()
    // depend on that layout, and the casts to QHBoxLayout are valid because of this line.
    new QHBoxLayout(types_);
    types_->layout()->setContentsMargins(0, 0, 0, 0);
    static_cast<QHBoxLayout*>(types_->layout())->setSpacing(8);
    column->addWidget(types_);
    rebuildTypes();

    whenHolder_ = holder();
    column->addWidget(new CrmField(strings->crmWhen(), whenHolder_));

    outcome_ = new QPlainTextEdit();
    outcome_->setObjectName(QStringLiteral("crm-activity-outcome"));
    outcome_->setPlaceholderText(strings->crmOutcome());
    paperPlaceholder(outcome_);
    column->addWidget(new CrmField(strings->crmOutcome(), outcome_));
    // Three lines in the size the field gave it.
    outcome_->setFixedHeight(outcome_->fontMetrics().lineSpacing() * 3 + 16);

    auto* nextRow = new QHBoxLayout();
    nextRow->setSpacing(8);
    nextStep_ = new QLineEdit();
    nextStep_->setObjectName(QStringLiteral("crm-activity-next-step"));
    nextStep_->setPlaceholderText(strings->crmActivityNextStep());
    paperPlaceholder(nextStep_);
    nextRow->addWidget(new CrmField(strings->crmActivityNextStep(), nextStep_), 1);
    dueHolder_ = holder();
    auto* dueField = new CrmField(strings->crmDue(), dueHolder_);
    // At least 128 wide, and as wide as its date needs: a cut date tells the user nothing.
    dueField->setMinimumWidth(128);
    dueField->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    nextRow->addWidget(dueField);
    column->addLayout(nextRow);

    auto* actions = new QWidget();
    auto* actionRow = new QHBoxLayout(actions);
    actionRow->setContentsMargins(20, 8, 20, 16);
    actionRow->setSpacing(0);
    // Without a room id agent_ stays null, which is why setBusy() tests it and not the other
    // pills.
    if (agentRoomId_) {
      agent_ = new CrmPill({QString(), Icon::mic, std::nullopt}, [this] { talkToAgent(); },
                           {.tone = CrmPillTone::dark, .height = 56, .radius = 18, .horizontalInset = 0,
                            .onPaper = true, .expand = true});
      agent_->setObjectName(QStringLiteral("crm-activity-agent"));
      agent_->setToolTip(strings->crmTalkToAgent());
      agent_->setAccessibleName(strings->crmTalkToAgent());
      agent_->setFixedWidth(56);
      actionRow->addWidget(agent_);
    }
    actionRow->addSpacing(10);
    save_ = new CrmPill({strings->crmSave(), std::nullopt, std::nullopt}, [this] { save(); },
                        {.tone = CrmPillTone::accent, .height = 56, .radius = 18, .expand = true});
    save_->setObjectName(QStringLiteral("crm-activity-save"));
    actionRow->addWidget(save_, 1);

    auto* layout = new QVBoxLayout(body_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new CrmQuickSheetLayout(content, actions));
    // Must follow the creation of both holders. It also creates when_ and due_, which setBusy()
    // uses without a null test.
    showTimes();
  }

  static QWidget* holder() {
    auto* w = new QWidget();
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    return w;
  }
  // The pills draw what they were built with: a new choice builds them anew.
  static void place(QWidget* holder, CrmPill* pill) {
    clear(holder);
    holder->layout()->addWidget(pill);
  }
  // The old pills may be the ones being clicked: they go once their click is over.
  static void clear(QWidget* holder) {
    // Removes spacers as well as widgets. This matters for the type row, where each rebuild adds a
    // new stretch that would otherwise pile up.
    while (QLayoutItem* item = holder->layout()->takeAt(0)) {
      if (QWidget* w = item->widget()) {
        // The old pill lives on until the event loop deletes it. Hiding it keeps it off the screen
        // meanwhile, and clearing its name stops a lookup by object name from finding it in place
        // of its successor.
        w->hide();
        w->setObjectName(QString());
        w->deleteLater();
      }
      // takeAt hands over the layout item, and deleting that does not delete the widget in it,
      // hence the separate deleteLater above.
      delete item;
    }
  }

  void rebuildTypes() {
    const auto strings = KivL10n::ofOrEnglish(body_);
    clear(types_);
    // Emptied together with the row, since these raw pointers would dangle once the old pills are
    // deleted and setBusy() walks the whole list.
    typePills_.clear();
    const std::pair<proto::CrmActivityType, QString> offered[] = {
        {proto::CrmActivityType::meeting, strings->crmActivityMeeting()},
        {proto::CrmActivityType::call, strings->crmActivityCall()},
        {proto::CrmActivityType::message, strings->crmActivityConversation()},
        {proto::CrmActivityType::note, strings->crmActivityNote()}};
    for (const auto& [type, label] : offered) {
      // The handler runs long after the local array is gone, so it keeps its own copy of the type.
      const proto::CrmActivityType t = type;
      auto* pill = new CrmPill({label, std::nullopt, std::nullopt}, [this, t] { selectType(t); },
                               {.tone = t == draft_.type ? CrmPillTone::dark : CrmPillTone::glass, .height = 44,
                                .onPaper = true});
      pill->setObjectName(QStringLiteral("crm-activity-type-") + QString::fromLatin1(proto::enumName(t).data()));
      pill->setEnabled(!busy_);
      typePills_.push_back(pill);
      types_->layout()->addWidget(pill);
    }
    static_cast<QHBoxLayout*>(types_->layout())->addStretch(1);
  }

  void showTimes() {
    const CrmTextContext text = CrmTextContext::of(body_);
    const CrmPill::Options options{.tone = CrmPillTone::glass,
                                   .height = CrmField::kBoxHeight,
                                   .radius = 14,
                                   .onPaper = true,
                                   .expand = true};
    // Both time pills are rebuilt even if one time changed. when_ and due_ point at the new pills
    // before place() discards the old ones, and each new pill takes over the current busy state.
    when_ = new CrmPill({crmDate(timestampOf(draft_.when), text), std::nullopt, std::nullopt}, [this] { pickWhen(); },
                        options);
    when_->setObjectName(QStringLiteral("crm-activity-when"));
    when_->setEnabled(!busy_);
    place(whenHolder_, when_);
    due_ = new CrmPill({crmDate(timestampOf(draft_.due), text), std::nullopt, std::nullopt}, [this] { pickDue(); },
                       options);
    due_->setObjectName(QStringLiteral("crm-activity-due"));
    due_->setEnabled(!busy_);
    place(dueHolder_, due_);
  }

  void selectType(proto::CrmActivityType type) {
    if (busy_) return;
    draft_.type = type;
    // The highlight is fixed when a pill is built, so the whole row is replaced to move it. This
    // runs inside the click of a pill being replaced, which clear() allows for.
    rebuildTypes();
  }

  void pickWhen() { async::detach(runPick(this, false)); }
  void pickDue() { async::detach(runPick(this, true)); }
  // Static with a guarded pointer, because the sheet may close while the picker is open; a
  // coroutine member would then resume on a destroyed object.
  static QCoro::Task<> runPick(QPointer<QuickActivitySheet> self, bool due) {
    if (!self || self->busy_) co_return;
    auto picking = crmPickDate(self->body_, due ? self->draft_.due : self->draft_.when);
    const std::optional<QDateTime> picked = co_await picking;
    // The sheet is tested again after the wait. A cancelled pick leaves the draft and its pill as
    // they were.
    if (!self || !picked) co_return;
    (due ? self->draft_.due : self->draft_.when) = *picked;
    self->showTimes();
  }

  void talkToAgent() {
    if (busy_ || !agentRoomId_) return;
    // Closes without saving: whatever was typed into the sheet is dropped before the room opens.
    close_(std::nullopt);
    if (place_) async::detach(KivMessenger::openRoom(place_, *agentRoomId_));
  }

  void setBusy(bool busy) {
    // The flag guards the handlers, and pills built later read it too. The text fields stay
    // editable, but typing during a save does not change the request, whose JSON was already
    // built.
    busy_ = busy;
    for (CrmPill* pill : typePills_) pill->setEnabled(!busy);
    when_->setEnabled(!busy);
    due_->setEnabled(!busy);
    save_->setEnabled(!busy);
    if (agent_) agent_->setEnabled(!busy);
  }

  void save() {
    if (busy_) return;
    // The two texts are read from the widgets only here, while type and times are kept current in
    // the draft by their pills. If either text is blank after trimming, the press does nothing and
    // shows no message.
    draft_.outcome = outcome_->toPlainText();
    draft_.nextStep = nextStep_->text();
    if (draft_.outcome.trimmed().isEmpty() || draft_.nextStep.trimmed().isEmpty()) return;
    if (!deal_.company) {
      crmShowError(body_, std::make_exception_ptr(async::StateError("CRM parent unavailable")));
      return;
    }
    if (!controller_) return;
    // Set before the task is started. A QCoro task begins running at once, so a quick failure
    // could already clear the flag, and setting it afterwards would leave the sheet locked.
    setBusy(true);
    async::detach(runSave(this, controller_, place_, deal_, crmActivityFields(deal_, draft_),
                          crmActivityNextStep(deal_, draft_)));
  }

  // Goes on when the sheet closes meanwhile: the snack bar and the reload still follow.
  static QCoro::Task<> runSave(QPointer<QuickActivitySheet> self, QPointer<CrmController> controller,
                               QPointer<QWidget> place, proto::CrmDealView deal, proto::Json fields, proto::Json next) {
    if (!controller) co_return;
    bool queued = false;
    // The exception is carried out of the handler because the conflict path below has to await a
    // reload, which a catch block does not permit.
    std::exception_ptr failure;
    try {
      auto adding = controller->addActivity(deal, std::move(fields), std::move(next));
      auto awaited = co_await adding;
      queued = std::move(awaited);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (self) {
        // After a failure the sheet stays open with its input, ready for another try.
        self->setBusy(false);
        crmShowError(self->body_, failure);
      }
      bool conflict = false;
      // Rethrowing is how the type behind an exception_ptr is found. Only a version conflict leads
      // to a reload, as the deal shown is then out of date; other failures end without one.
      try {
        std::rethrow_exception(failure);
      } catch (const proto::CrmVersionConflict&) {
        conflict = true;
      } catch (...) {
      }
      if (conflict && controller) {
        auto reloading = controller->load();
        co_await reloading;
      }
      co_return;
    }
    if (self) self->close_(std::nullopt);
    if (place) {
      const auto strings = KivL10n::ofOrEnglish(place);
      // addActivity's result picks the message: true means the activity was queued, false that it
      // was saved. The message belongs to the screen under the sheet, since the sheet has just
      // been told to close.
      SnackBarHost::of(place).show(queued ? strings->crmQueued() : strings->crmSaved());
    }
    // Tested again because the controller may have gone during the wait. A queued activity
    // triggers this reload too.
    if (controller) {
      auto reloading = controller->load();
      co_await reloading;
    }
  }

  // Also this object's QObject parent, so it outlives the sheet and needs no guard, unlike place_
  // and controller_, which can vanish first.
  QWidget* body_;
  CrmDialogClose close_;
  QPointer<QWidget> place_;
  QPointer<CrmController> controller_;
  // A copy taken when the sheet opened; a controller reload meanwhile does not change what Save
  // sends.
  proto::CrmDealView deal_;
  std::optional<std::int64_t> agentRoomId_;
  CrmActivityDraft draft_;
  // True from the start of a save until it fails. Success closes the sheet without clearing it, so
  // a second press cannot send the activity twice.
  bool busy_ = false;
  QWidget* types_ = nullptr;
  QWidget* whenHolder_ = nullptr;
  QWidget* dueHolder_ = nullptr;
  std::vector<CrmPill*> typePills_;
  CrmPill* when_ = nullptr;
  CrmPill* due_ = nullptr;
  CrmPill* save_ = nullptr;
  CrmPill* agent_ = nullptr;
  QPlainTextEdit* outcome_ = nullptr;
  QLineEdit* nextStep_ = nullptr;
};

}  // namespace

QCoro::Task<> crmQuickActivity(QWidget* context, QPointer<CrmController> controller, proto::CrmDealView deal,
                               std::optional<std::int64_t> agentRoomId) {
  QPointer<QWidget> place = context;
  auto showing = crmBottomSheet(
      context,
      [place, controller, deal, agentRoomId](QWidget* body, CrmDialogClose close) {
        // The pointer is not kept because body owns the sheet through QObject parenthood and
        // deletes it along with itself.
        new QuickActivitySheet(body, std::move(close), place, controller, deal, agentRoomId);
      },
      CrmGlassCard::paper(context));
  // Waits for the sheet to go, not for the save: that runs detached and may still be reloading
  // when this returns.
  co_await showing;
}

}  // namespace kiv::messenger
