/*
 * Runs the dialogs that create a deal, a company or a contact and that choose a company. The deal
 * form and the chooser each have a model: widgets hand the user's choices to it, it talks to the
 * server, and its signals make the dialog refresh. The two small forms share one frame and a state
 * object instead. Requests run in coroutines that hold guarded pointers and test them after an
 * await, since a dialog may close meanwhile. Generation counters drop answers that a newer request
 * has overtaken, and a create carries one idempotency key for its Save.
 */
#include "crm/crm_forms.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "async/detach.h"
#include "async/errors.h"
#include "crm/crm_components.h"
#include "crm/crm_format.h"
#include "crm/crm_writes.h"
#include "i18n/kiv_l10n.h"
#include "protocol/wire/json.h"
#include "runtime/kiv_messenger.h"
#include "ui/icons.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"

namespace kiv::messenger {

namespace {

// The chosen owner while still among `owners`, else the first of them; kept when none came.
std::int64_t ownerAmong(const std::vector<proto::CrmUserView>& owners, std::int64_t owner) {
  // With an empty list the given owner stays, so a user who may not choose remains the owner of
  // the new deal.
  if (owners.empty() || std::any_of(owners.begin(), owners.end(), [owner](const auto& u) { return u.id == owner; })) {
    return owner;
  }
  return owners.front().id;
}

}  // namespace

// An administrator may choose in any segment. Others need the manager role in this very segment; a
// role in another one does not count, and a segment the space does not list gives false.
bool crmCanChooseOwner(const CrmSpaceInfo& space, std::int64_t segmentId) {
  if (space.isAdmin) return true;
  for (const auto& s : space.segments) {
    if (s.id == segmentId) return s.role == QStringLiteral("crm_manager");
  }
  return false;
}

// Order is kept and a pipeline is copied with all its stages, closed ones included; openStages
// filters those later.
std::vector<CrmPipelineInfo> crmPipelinesWithOpenStage(const std::vector<CrmPipelineInfo>& pipelines) {
  std::vector<CrmPipelineInfo> kept;
  for (const auto& p : pipelines) {
    const bool open = std::any_of(p.stages.begin(), p.stages.end(),
                                  [](const CrmStageInfo& s) { return s.kind == proto::CrmStageKind::open; });
    if (open) kept.push_back(p);
  }
  return kept;
}

// Builds the body that createDeal sends. Title, currency and next step are trimmed here, so the
// draft may hold them as typed.
proto::Json crmNewDealFields(const CrmDealDraft& d) {
  proto::Json json = proto::Json::object();
  json["companyId"] = d.companyId;
  json["segmentId"] = d.segmentId;
  json["pipelineId"] = d.pipelineId;
  json["stageId"] = d.stageId;
  json["title"] = d.title.trimmed().toStdString();
  json["ownerUserId"] = d.ownerUserId;
  // The amount travels as typed, only with a decimal point for a comma; the server judges it
  // (and refuses what is no decimal).
  if (d.amount.isEmpty()) {
    // An empty field is sent as null, which keeps "no amount" apart from an amount of zero. A
    // typed "1500,50" is sent as the text "1500.50" and does not pass through a floating-point
    // number.
    json["amount"] = nullptr;
  } else {
    json["amount"] = QString(d.amount).replace(QLatin1Char(','), QLatin1Char('.')).toStdString();
  }
  json["currency"] = d.currency.trimmed().toStdString();
  json["nextStep"] = d.nextStep.trimmed().toStdString();
  json["nextStepAt"] = crmIsoUtc(d.due).toStdString();
  json["nextStepPending"] = false;
  return json;
}

// ---- new deal model

CrmDealFormModel::CrmDealFormModel(CrmRpc rpc, CrmSpaceInfo space, std::vector<CrmPipelineInfo> pipelines,
                                   proto::CrmCompanyView company, std::int64_t me, QObject* parent)
    : QObject(parent),
      rpc_(std::move(rpc)),
      space_(std::move(space)),
      pipelines_(std::move(pipelines)),
      company_(std::move(company)),
      me_(me),
      ownerId_(me),
      due_(QDateTime::currentDateTime().addSecs(86400)) {
  // The company's own segment is preselected when the space lists it; otherwise the first one, or
  // 0 when the space has none. The due moment starts one day (86400 seconds) from now.
  segmentId_ = space_.segments.empty() ? 0 : space_.segments.front().id;
  for (const auto& s : space_.segments) {
    if (s.id == company_.segmentId) {
      segmentId_ = s.id;
      break;
    }
  }
  // Goes through choosePipeline so that the first open stage is set together with the pipeline.
  choosePipeline(pipelines_.empty() ? 0 : pipelines_.front().id);
}

// at() throws when there is no pipeline. openStages and save test for that first, and
// crmCreateDeal opens no form without a pipeline.
const CrmPipelineInfo& CrmDealFormModel::pipeline() const { return pipelines_.at(pipelineIndex_); }

std::vector<CrmStageInfo> CrmDealFormModel::openStages() const {
  std::vector<CrmStageInfo> out;
  if (pipelines_.empty()) return out;
  for (const auto& s : pipeline().stages) {
    if (s.kind == proto::CrmStageKind::open) out.push_back(s);
  }
  return out;
}

// Saving waits for a running save and for the owners of a newly chosen segment. Where an owner may
// be chosen it also needs a non-empty list, so a failed owner load keeps Save off.
bool CrmDealFormModel::canSave() const { return !busy_ && !ownersLoading_ && !(ownerChoice() && owners_.empty()); }

// An unknown id leaves the current pipeline in place. The stage is always reset to the first open
// one of the pipeline in force, because the old stage id may belong to another pipeline; 0 means
// there is no open stage.
void CrmDealFormModel::choosePipeline(std::int64_t pipelineId) {
  for (std::size_t i = 0; i < pipelines_.size(); ++i) {
    if (pipelines_[i].id == pipelineId) pipelineIndex_ = i;
  }
  const auto open = openStages();
  stageId_ = open.empty() ? 0 : open.front().id;
  Q_EMIT changed();
}

void CrmDealFormModel::chooseStage(std::int64_t stageId) {
  stageId_ = stageId;
  Q_EMIT changed();
}

void CrmDealFormModel::chooseOwner(std::int64_t userId) {
  ownerId_ = userId;
  Q_EMIT changed();
}

// Replaces the company alone: the segment, and with it the owner list, stays as chosen. The
// company's segment is looked at in the constructor only.
void CrmDealFormModel::chooseCompany(proto::CrmCompanyView company) {
  company_ = std::move(company);
  Q_EMIT changed();
}

void CrmDealFormModel::setDue(QDateTime due) {
  due_ = std::move(due);
  Q_EMIT changed();
}

// Outdates an owner load still on its way, so its answer is dropped when it arrives.
void CrmDealFormModel::close() { ++generation_; }

// The load made before the form is shown. A failure is thrown to the caller instead of going
// through failed(), since no dialog listens yet. It uses the model after the await, so the caller
// must keep the model alive until the task ends, as crmCreateDeal does.
QCoro::Task<> CrmDealFormModel::loadOwners() {
  if (!ownerChoice()) co_return;
  const CrmRpc rpc = rpc_;
  auto asking = rpc.assignableUsers(space_.spaceId, segmentId_);
  auto users = co_await asking;
  owners_ = std::move(users);
  ownerId_ = ownerAmong(owners_, ownerId_);
  Q_EMIT changed();
}

// Owners belong to a segment, so the old list goes at once and the owner falls back to the current
// user. With ownersLoading_ set, canSave is false until the answer comes, and no deal can pair the
// new segment with an owner of the old one.
QCoro::Task<> CrmDealFormModel::chooseSegment(std::int64_t segmentId) {
  const std::uint64_t generation = ++generation_;
  segmentId_ = segmentId;
  ownersLoading_ = true;
  owners_.clear();
  ownerId_ = me_;
  Q_EMIT changed();
  return runOwners(this, generation, segmentId);
}

// Static, with a guarded pointer, because the form may be gone before the answer comes.
QCoro::Task<> CrmDealFormModel::runOwners(QPointer<CrmDealFormModel> self, std::uint64_t generation,
                                          std::int64_t segmentId) {
  if (!self) co_return;
  std::vector<proto::CrmUserView> users;
  std::exception_ptr failure;
  // Without the right to choose, nothing is asked: the list stays empty and ownerAmong keeps the
  // current user.
  if (crmCanChooseOwner(self->space_, segmentId)) {
    const CrmRpc rpc = self->rpc_;
    const std::int64_t spaceId = self->space_.spaceId;
    try {
      auto asking = rpc.assignableUsers(spaceId, segmentId);
      auto answer = co_await asking;
      users = std::move(answer);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // Choosing segment A and then B gives generations 1 and 2; if A's answer comes last, 1 no longer
  // matches and it is dropped. The loading flag is left alone then, because it belongs to the
  // newer request.
  if (!self || generation != self->generation_) co_return;
  self->ownersLoading_ = false;
  if (failure) {
    // The loading state is published before the error is told, so the form is already up to date
    // when the message appears.
    Q_EMIT self->changed();
    Q_EMIT self->failed(failure);
    co_return;
  }
  self->owners_ = std::move(users);
  // The current user stays the owner when the new segment lists them; otherwise the first listed
  // user is taken.
  self->ownerId_ = ownerAmong(self->owners_, self->ownerId_);
  Q_EMIT self->changed();
}

// Takes a copy of the form's state into a draft before anything is sent, so a later change in the
// form does not reach the request. The typed fields come as arguments because the model does not
// keep them.
QCoro::Task<bool> CrmDealFormModel::save(QString title, QString amount, QString currency, QString nextStep) {
  if (title.trimmed().isEmpty() || nextStep.trimmed().isEmpty() || !canSave()) {
    // A refused Save gives a finished task with false and no signal; telling the user about a
    // blank field is left to requiredFilled.
    return []() -> QCoro::Task<bool> { co_return false; }();
  }
  CrmDealDraft draft;
  draft.companyId = company_.id;
  draft.segmentId = segmentId_;
  draft.pipelineId = pipelines_.empty() ? 0 : pipeline().id;
  draft.stageId = stageId_;
  draft.ownerUserId = ownerId_;
  draft.title = std::move(title);
  draft.amount = std::move(amount);
  draft.currency = std::move(currency);
  draft.nextStep = std::move(nextStep);
  draft.due = due_;
  // Set before the request starts, so a second Save is refused by canSave at once.
  busy_ = true;
  Q_EMIT changed();
  return runSave(this, std::move(draft));
}

QCoro::Task<bool> CrmDealFormModel::runSave(QPointer<CrmDealFormModel> self, CrmDealDraft draft) {
  if (!self) co_return false;
  const CrmRpc rpc = self->rpc_;
  const std::int64_t spaceId = self->space_.spaceId;
  const std::string fields = proto::dumpJson(crmNewDealFields(draft));
  // One key for this Save: a repeat after a lost reply creates nothing twice.
  const std::string key = CrmRpc::newIdempotencyKey().toStdString();
  std::exception_ptr failure;
  try {
    // The request captures copies of the space id, the fields and the key, so it needs nothing
    // from the model while it is under way.
    auto sending = rpc.call<proto::CrmChangesetView>(
        [spaceId, fields, key](rpc::Client& c) { return c.crm.createDeal(spaceId, fields, key); });
    co_await sending;
  } catch (...) {
    failure = std::current_exception();
  }
  // Success is answered even when the model has gone, because the deal exists by then. Only a
  // failure needs the model, to free the form and tell the error.
  if (!failure) co_return true;  // busy stays on: the form closes
  if (!self) co_return false;
  self->busy_ = false;
  Q_EMIT self->changed();
  Q_EMIT self->failed(failure);
  co_return false;
}

// ---- chooser model

CrmCompanyChooserModel::CrmCompanyChooserModel(CrmRpc rpc, std::int64_t spaceId, QObject* parent)
    : QAbstractListModel(parent), rpc_(std::move(rpc)), spaceId_(spaceId) {}

// A flat list has no children, so any valid parent has zero rows.
int CrmCompanyChooserModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(companies_.size());
}

QVariant CrmCompanyChooserModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
    return QString::fromStdString(companies_[std::size_t(index.row())].name);
  }
  return {};
}

// Loads the first page before the dialog opens; a failure is thrown to crmChooseCompany. The model
// is used after the await, so it must outlive the task.
QCoro::Task<> CrmCompanyChooserModel::start() {
  const CrmRpc rpc = rpc_;
  auto asking = rpc.companies(spaceId_);
  auto page = co_await asking;
  beginResetModel();
  companies_ = std::move(page);
  cursor_.reset();
  // A short page is the last one. A full page may have a successor, so its last id becomes the
  // cursor. If the list ended exactly there, the next page comes back empty and the cursor goes.
  if (companies_.size() == kPage) cursor_ = companies_.back().id;
  loading_ = false;
  endResetModel();
  Q_EMIT stateChanged();
}

// Each change of the text starts a query of its own and outdates the one before, so a slow answer
// for "ab" cannot replace the results for "abc". Blank text asks for the first page of the plain
// list again.
QCoro::Task<> CrmCompanyChooserModel::setText(QString text) {
  const std::uint64_t generation = ++generation_;
  loading_ = true;
  Q_EMIT stateChanged();
  return runQuery(this, generation, text.trimmed(), std::nullopt);
}

// Without a cursor there is nothing to continue and a finished task is returned. Since a new query
// outdates the running one, the dialog disables its button while loading, so this call does not
// push out a search.
QCoro::Task<> CrmCompanyChooserModel::loadMore() {
  if (!cursor_) return []() -> QCoro::Task<> { co_return; }();
  const std::uint64_t generation = ++generation_;
  loading_ = true;
  Q_EMIT stateChanged();
  // The text is empty because a cursor is set for the plain list alone.
  return runQuery(this, generation, QString(), cursor_);
}

void CrmCompanyChooserModel::close() { ++generation_; }

// One path for all queries after the first page: a text asks the search, no text asks the plain
// list from `after` on, or from its start.
QCoro::Task<> CrmCompanyChooserModel::runQuery(QPointer<CrmCompanyChooserModel> self, std::uint64_t generation,
                                               QString text, std::optional<std::int64_t> after) {
  if (!self) co_return;
  const CrmRpc rpc = self->rpc_;
  const std::int64_t spaceId = self->spaceId_;
  std::vector<proto::CrmCompanyView> page;
  std::exception_ptr failure;
  try {
    if (!text.isEmpty()) {
      auto asking = rpc.searchCompanies(spaceId, text);
      auto answer = co_await asking;
      page = std::move(answer);
    } else {
      auto asking = rpc.companies(spaceId, after);
      auto answer = co_await asking;
      page = std::move(answer);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // An overtaken answer changes nothing, not even the loading flag, which the newer query will
  // clear.
  if (!self || generation != self->generation_) co_return;
  self->loading_ = false;
  // The rows and the cursor are kept on a failure, so the list stays usable and "load more" can be
  // tried again from the same place.
  if (failure) {
    Q_EMIT self->stateChanged();
    Q_EMIT self->failed(failure);
    co_return;
  }
  self->beginResetModel();
  // Read before the page is moved into the list, because its size cannot be relied on afterwards.
  const bool full = page.size() == kPage;
  // With a cursor the page is added to the rows shown; without one it replaces them.
  if (after) {
    self->companies_.insert(self->companies_.end(), page.begin(), page.end());
  } else {
    self->companies_ = std::move(page);
  }
  // Search results are never continued.
  self->cursor_.reset();
  // Taken after the merge, so the last row is the last one of the new page. A full page is not
  // empty, which makes back() valid.
  if (text.isEmpty() && full) self->cursor_ = self->companies_.back().id;
  self->endResetModel();
  Q_EMIT self->stateChanged();
}

// ---- dialogs

namespace {

QLabel* formTitle(const QString& text) {
  auto* title = crmText(text, 18, QFont::DemiBold);
  title->setObjectName(QStringLiteral("crm-form-title"));
  return title;
}

// The dynamic property through which a required field finds its own "missing" line; requiredField
// sets it and requiredFilled reads it.
constexpr const char* kMissingLine = "crmMissingLine";

QLineEdit* formField(QVBoxLayout* column, const QString& label, const char* name, const QString& text = {}) {
  auto* field = new QLineEdit(text);
  field->setObjectName(QLatin1String(name));
  field->setPlaceholderText(label);
  field->setAccessibleName(label);
  column->addWidget(new CrmField(label, field));
  return field;
}

// A field the form cannot save without: a Save with it blank says so under the field, and the
// line goes as soon as the user types there.
QLineEdit* requiredField(QVBoxLayout* column, const KivL10n& strings, const QString& label, const char* name) {
  auto* field = formField(column, label, name);
  auto* missing = crmText(strings.crmFieldRequired(), 11.5);
  missing->setObjectName(QLatin1String(name) + QStringLiteral("-missing"));
  crmSetTextRole(missing, CrmTextRole::error);
  missing->hide();
  column->addWidget(missing);
  field->setProperty(kMissingLine, QVariant::fromValue<QObject*>(missing));
  // textEdited is sent for the user's typing and not for setText, so a change made by code leaves
  // the line showing.
  QObject::connect(field, &QLineEdit::textEdited, missing, &QWidget::hide);
  return field;
}

// Shows the line of every blank required field and puts the cursor in the first, scrolled into
// sight in a long form; true when none is blank.
bool requiredFilled(std::initializer_list<QLineEdit*> fields) {
  QLineEdit* first = nullptr;
  QWidget* firstLine = nullptr;
  // The loop does not stop at the first blank field: the lines of all of them are brought up to
  // date, shown for blank ones and hidden for the rest.
  for (QLineEdit* field : fields) {
    const bool blank = field->text().trimmed().isEmpty();
    auto* line = qobject_cast<QWidget*>(field->property(kMissingLine).value<QObject*>());
    if (line) line->setVisible(blank);
    if (blank && !first) {
      first = field;
      firstLine = line;
    }
  }
  if (!first) return true;
  first->setFocus();
  // Climbs to the nearest scroll area around the field. The small forms do not put their fields in
  // one, and there the focus alone is enough.
  for (QWidget* w = first->parentWidget(); w; w = w->parentWidget()) {
    if (auto* area = qobject_cast<QScrollArea*>(w)) {
      // The whole field: its label (the field's frame holds it) down to the line under it.
      crmRevealInScroll(area, first->parentWidget(), firstLine ? firstLine : first);
      break;
    }
  }
  return false;
}

// A holder whose content is built anew; the old content leaves after the current event, since a
// select's own choice may be what asks for the rebuild.
void replaceContent(QWidget* holder, QWidget* content) {
  // The cast is unchecked, so the holder must come from newHolder, which gives it a vertical
  // layout.
  auto* layout = static_cast<QVBoxLayout*>(holder->layout());
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Hidden and detached now, so the old widget neither shows beside the new one nor turns up
      // in a search by object name while it waits for its deletion.
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    // takeAt hands over the layout item but not its widget, so the two are deleted separately.
    delete item;
  }
  layout->addWidget(content);
}

QWidget* newHolder() {
  auto* holder = new QWidget();
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  return holder;
}

// The deal form stays open under the chooser. Either may go while the user chooses, so the model
// is tested again before it takes the answer.
QCoro::Task<> chooseCompanyFor(QPointer<QWidget> place, QPointer<CrmDealFormModel> model, CrmRpc rpc) {
  if (!place || !model) co_return;
  auto choosing = crmChooseCompany(place, rpc, model->space().spaceId);
  const auto chosen = co_await choosing;
  if (chosen && model) model->chooseCompany(*chosen);
}

QCoro::Task<> pickDueFor(QPointer<QWidget> place, QPointer<CrmDealFormModel> model) {
  if (!place || !model) co_return;
  auto picking = crmPickDate(place, model->due());
  const auto picked = co_await picking;
  if (picked && model) model->setDue(*picked);
}

QCoro::Task<> saveDeal(QPointer<CrmDealFormModel> model, QString title, QString amount, QString currency,
                       QString nextStep, CrmDialogClose close) {
  if (!model) co_return;
  auto saving = model->save(std::move(title), std::move(amount), std::move(currency), std::move(nextStep));
  const bool saved = co_await saving;
  // The form closes on success only; after a failure it stays open with what was typed, and the
  // model's failed() has told the reason. A model that is gone means the dialog has already
  // closed.
  if (saved && model) close(QVariant(true));
}

// The part of the deal form that follows its state: company, selects, due and Save.
QWidget* dealFormState(const KivL10n& strings, CrmDealFormModel* model) {
  // Built anew at each change of the model, so no select needs updating in place. Ids travel
  // through QVariant as qlonglong and come back with toLongLong.
  auto* box = new QWidget();
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  const bool busy = model->busy();
  QPointer<CrmDealFormModel> m(model);
  std::vector<CrmOption> segments;
  for (const auto& s : model->space().segments) segments.push_back({QVariant::fromValue<qlonglong>(s.id), s.name});
  std::function<void(QVariant)> onSegment;
  // While a save runs the callback stays empty, so no choice can reach the model. The guarded
  // pointer covers a choice delivered after the model is gone.
  if (!busy) onSegment = [m](QVariant v) { if (m) async::detach(m->chooseSegment(v.toLongLong())); };
  auto* segment = new CrmSelect(QVariant::fromValue<qlonglong>(model->segmentId()), segments, onSegment,
                                strings.crmSegment());
  segment->setObjectName(QStringLiteral("crm-deal-segment"));
  column->addWidget(segment);
  std::vector<CrmOption> pipelines;
  for (const auto& pl : model->pipelines()) pipelines.push_back({QVariant::fromValue<qlonglong>(pl.id), pl.name});
  std::function<void(QVariant)> onPipeline;
  if (!busy) onPipeline = [m](QVariant v) { if (m) m->choosePipeline(v.toLongLong()); };
  auto* pipeline = new CrmSelect(QVariant::fromValue<qlonglong>(model->pipeline().id), pipelines, onPipeline,
                                 strings.crmPipelineField());
  pipeline->setObjectName(QStringLiteral("crm-deal-pipeline"));
  column->addWidget(pipeline);
  std::vector<CrmOption> stages;
  for (const auto& s : model->openStages()) stages.push_back({QVariant::fromValue<qlonglong>(s.id), s.name});
  std::function<void(QVariant)> onStage;
  if (!busy) onStage = [m](QVariant v) { if (m) m->chooseStage(v.toLongLong()); };
  auto* stage = new CrmSelect(QVariant::fromValue<qlonglong>(model->stageId()), stages, onStage, strings.crmStage());
  stage->setObjectName(QStringLiteral("crm-deal-stage"));
  column->addWidget(stage);
  if (model->ownerChoice()) {
    std::vector<CrmOption> owners;
    // Stays an invalid value while the owner is not in the list, as during an owner load, so the
    // select is not told of a choice it cannot show.
    QVariant value;
    for (const auto& u : model->owners()) {
      owners.push_back({QVariant::fromValue<qlonglong>(u.id),
                        u.displayName && !u.displayName->empty() ? QString::fromStdString(*u.displayName)
                                                                 : QStringLiteral("—")});
      if (u.id == model->ownerId()) value = QVariant::fromValue<qlonglong>(u.id);
    }
    std::function<void(QVariant)> onOwner;
    if (!busy && !model->ownersLoading()) onOwner = [m](QVariant v) { if (m) m->chooseOwner(v.toLongLong()); };
    auto* owner = new CrmSelect(value, owners, onOwner, strings.crmOwnerField());
    owner->setObjectName(QStringLiteral("crm-deal-owner"));
    column->addWidget(owner);
  }
  return box;
}

QWidget* dealCompanyRow(const KivL10n& strings, CrmDealFormModel* model, CrmRpc rpc, QWidget* place) {
  QPointer<CrmDealFormModel> m(model);
  QPointer<QWidget> p(place);
  std::function<void()> tap;
  // During a save the row gets no action. Otherwise the chooser opens over the dialog's body,
  // passed in as `place`.
  if (!model->busy()) tap = [p, m, rpc] { async::detach(chooseCompanyFor(p, m, rpc)); };
  auto* name = crmText(QString::fromStdString(model->company().name), 0, QFont::DemiBold);
  name->setObjectName(QStringLiteral("crm-deal-company-name"));
  auto* icon = new QLabel();
  icon->setPixmap(iconPixmap(Icon::search, 20, crmTextColor(place, CrmTextRole::muted)));
  auto* row = new CrmFlatRow(crmMutedText(strings.crmCompany()), name, nullptr, icon, std::move(tap));
  row->setObjectName(QStringLiteral("crm-deal-company"));
  return row;
}

}  // namespace

// Gathers what the form needs before showing it, so the dialog opens complete or not at all. The
// order is pipelines, companies, the current user, then owners; a failure on the way is shown and
// ends the flow.
QCoro::Task<> crmCreateDeal(QWidget* context, CrmRpc rpc, CrmSpaceInfo space,
                            std::optional<proto::CrmCompanyView> company) {
  QPointer<QWidget> place = context;
  const auto strings = KivL10n::ofOrEnglish(context);
  std::vector<CrmPipelineInfo> pipelines;
  std::vector<proto::CrmCompanyView> companies;
  std::exception_ptr failure;
  try {
    auto gettingPipelines = rpc.pipelines(space.spaceId);
    auto all = co_await gettingPipelines;
    pipelines = crmPipelinesWithOpenStage(all);
    // A company given by the caller is the preselected one and saves the request for the list.
    if (company) {
      companies = {*company};
    } else {
      auto gettingCompanies = rpc.companies(space.spaceId);
      auto page = co_await gettingCompanies;
      companies = std::move(page);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The screen may have closed during the requests; then there is nowhere to show a form or an
  // error.
  if (!place) co_return;
  if (failure) {
    crmShowError(place, failure);
    co_return;
  }
  // A deal needs an open stage and a segment. This test also guarantees that the form can call
  // pipeline() without throwing.
  if (pipelines.empty() || space.segments.empty()) {
    SnackBarHost::of(place).show(strings->crmNoOpenStage());
    co_return;
  }
  // A deal belongs to a company, so the first company is offered for creation here. The flow then
  // starts again with that company given, which means this branch cannot be reached a second time.
  if (companies.empty()) {
    auto asking = crmDialog(place, [strings](QWidget* body, CrmDialogClose close) {
      auto* column = new QVBoxLayout(body);
      auto* title = formTitle(strings->crmCreateCompanyFirst());
      title->setWordWrap(true);
      column->addWidget(title);
      column->addWidget(crmDialogButtons(*strings, strings->crmNewCompany(), close, [close] { close(QVariant(true)); }));
    });
    const auto answer = co_await asking;
    if (!answer || !place) co_return;
    auto creating = crmCreateCompany(place, rpc, space);
    const auto made = co_await creating;
    if (!made || !place) co_return;
    auto again = crmCreateDeal(place, rpc, space, *made);
    co_await again;
    co_return;
  }
  std::int64_t me = 0;
  try {
    me = KivMessenger::runtime().currentMessengerUserId();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    crmShowError(place, failure);
    co_return;
  }
  // The coroutine owns the model and keeps it until the dialog has closed. The current user is the
  // first proposal for the owner, the first company the one preselected.
  auto model = std::make_unique<CrmDealFormModel>(rpc, space, std::move(pipelines), companies.front(), me);
  try {
    auto owners = model->loadOwners();
    co_await owners;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!place) co_return;
  if (failure) {
    crmShowError(place, failure);
    co_return;
  }
  // A plain pointer is enough inside the dialog, because the model lives until after the await
  // below; callbacks that may run later take a QPointer.
  CrmDealFormModel* m = model.get();
  auto showing = crmDialog(place, [strings, m, rpc](QWidget* body, CrmDialogClose close) {
    body->setObjectName(QStringLiteral("crm-deal-form"));
    auto* outer = new QVBoxLayout(body);
    outer->addWidget(formTitle(strings->crmNewDeal()));
    auto* content = new QWidget();
    content->setFixedWidth(440);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    // The company row and the selects sit in holders whose content is replaced at each change. The
    // typed fields stay outside them, so a rebuild does not take the text or the cursor from the
    // user.
    auto* companyHolder = newHolder();
    column->addWidget(companyHolder);
    auto* title = requiredField(column, *strings, strings->crmTitleField(), "crm-deal-title");
    auto* stateHolder = newHolder();
    column->addWidget(stateHolder);
    auto* amount = formField(column, strings->crmAmount(), "crm-deal-amount");
    amount->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    auto* currency = formField(column, strings->crmCurrency(), "crm-deal-currency",
                               m->space().currency.value_or(QStringLiteral("RUB")));
    auto* nextStep = requiredField(column, *strings, strings->crmNextStepHeader(), "crm-deal-next-step");
    auto* due = new QPushButton();
    due->setObjectName(QStringLiteral("crm-deal-due"));
    due->setFlat(true);
    // The frame's flat buttons are dimmed; the date is a value the user reads.
    followTheme(due, [due] {
      due->setStyleSheet(QStringLiteral("QPushButton { color: %1; }").arg(crmTextColor(due, CrmTextRole::plain).name()));
    });
    column->addWidget(due, 0, Qt::AlignLeft);
    // A form taller than the dialog fades into the dialog's fill under an arrow instead of
    // ending mid-field.
    auto* scroll = new CrmFormScroll(content, crmDialogSurface(body));
    scroll->setObjectName(QStringLiteral("crm-deal-scroll"));
    scroll->setMinimumWidth(452);
    outer->addWidget(scroll, 1);
    CrmPill* save = nullptr;
    QPointer<CrmDealFormModel> pm(m);
    auto* buttons = crmDialogButtons(
        *strings, strings->crmSave(), close,
        [pm, title, amount, currency, nextStep, close] {
          // Checked here before the model does, because this check marks the blank fields while
          // save() would just answer false.
          if (!requiredFilled({title, nextStep})) return;
          if (pm) async::detach(saveDeal(pm, title->text(), amount->text(), currency->text(), nextStep->text(), close));
        },
        &save);
    // The shared button row hands out Save only, so Cancel is found by its object name; refresh
    // disables it during a save.
    auto* cancel = buttons->findChild<CrmPill*>(QStringLiteral("crm-dialog-cancel"));
    outer->addWidget(buttons);
    QPointer<QWidget> place(body);
    QObject::connect(due, &QPushButton::clicked, body, [place, pm] { async::detach(pickDueFor(place, pm)); });
    // Brings the parts that follow the model up to date. The typed fields are not touched, so they
    // remain editable during a save, whose draft has been copied already.
    auto refresh = [strings, m, rpc, body, companyHolder, stateHolder, due, save, cancel] {
      replaceContent(companyHolder, dealCompanyRow(*strings, m, rpc, body));
      replaceContent(stateHolder, dealFormState(*strings, m));
      // The text is escaped because a button takes "&" as the mark of a shortcut key.
      due->setText(escapeMnemonics(strings->crmDue() + QStringLiteral(": ") +
                                   crmDate(proto::Timestamp::fromMillisUtc(m->due().toMSecsSinceEpoch()),
                                           CrmTextContext::of(body))));
      due->setEnabled(!m->busy());
      save->setEnabled(m->canSave());
      cancel->setEnabled(!m->busy());
    };
    // With the body as context the connection ends with the dialog, so refresh cannot run on
    // deleted widgets.
    QObject::connect(m, &CrmDealFormModel::changed, body, refresh);
    QObject::connect(m, &CrmDealFormModel::failed, body, [place](std::exception_ptr e) {
      if (place) crmShowError(place, e);
    });
    // The model sent its first signals before anyone was connected, so the first filling is done
    // by hand.
    refresh();
    title->setFocus();
  });
  co_await showing;
  // The dialog has closed, so an owner load still running must no longer publish.
  model->close();
}

// Gives the chosen company, or none when the user cancels, the first page fails to load, or the
// calling widget goes away during that load.
QCoro::Task<std::optional<proto::CrmCompanyView>> crmChooseCompany(QWidget* context, CrmRpc rpc,
                                                                   std::int64_t spaceId) {
  QPointer<QWidget> place = context;
  const auto strings = KivL10n::ofOrEnglish(context);
  auto model = std::make_unique<CrmCompanyChooserModel>(rpc, spaceId);
  std::exception_ptr failure;
  try {
    auto starting = model->start();
    co_await starting;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!place) co_return std::nullopt;
  if (failure) {
    crmShowError(place, failure);
    co_return std::nullopt;
  }
  CrmCompanyChooserModel* m = model.get();
  auto choosing = crmDialog(place, [strings, m](QWidget* body, CrmDialogClose close) {
    body->setObjectName(QStringLiteral("crm-company-chooser"));
    body->setFixedSize(440, 420);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(formTitle(strings->crmChooseCompany()));
    auto* search = new QLineEdit();
    search->setObjectName(QStringLiteral("crm-chooser-search"));
    search->setPlaceholderText(strings->crmSearch());
    search->setAccessibleName(strings->crmSearch());
    column->addWidget(search);
    auto* progress = new QProgressBar();
    progress->setObjectName(QStringLiteral("crm-chooser-progress"));
    // An equal minimum and maximum make Qt show a busy bar without a percentage.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedHeight(2);
    column->addWidget(progress);
    auto* list = new QListView();
    list->setObjectName(QStringLiteral("crm-chooser-list"));
    list->setModel(m);
    list->setFrameShape(QFrame::NoFrame);
    // The rows are one line of text alike, so the view may measure one of them instead of the
    // whole list.
    list->setUniformItemSizes(true);
    list->setStyleSheet(QStringLiteral("QListView::item { padding: 8px 4px; }"));
    column->addWidget(list, 1);
    auto* more = new QPushButton(strings->crmLoadMore());
    more->setObjectName(QStringLiteral("crm-chooser-more"));
    more->setFlat(true);
    column->addWidget(more, 0, Qt::AlignHCenter);
    QPointer<CrmCompanyChooserModel> pm(m);
    QPointer<QWidget> place(body);
    QObject::connect(search, &QLineEdit::textChanged, body, [pm](const QString& text) {
      if (pm) async::detach(pm->setText(text));
    });
    QObject::connect(more, &QPushButton::clicked, body, [pm] { if (pm) async::detach(pm->loadMore()); });
    // Used for clicks and by installRowEnter alike. The dialog closes with the company's id and
    // not its row, since a row number means something else once the list is replaced.
    const auto pick = [pm, close](const QModelIndex& index) {
      if (!pm || index.row() >= static_cast<int>(pm->companies().size())) return;
      close(QVariant::fromValue<qlonglong>(pm->companies()[std::size_t(index.row())].id));
    };
    QObject::connect(list, &QListView::clicked, body, pick);
    installRowEnter(list, pick);
    // "Load more" shows while a cursor exists, which is not the case for search results, and is
    // disabled while a query runs.
    auto refresh = [m, progress, more] {
      progress->setVisible(m->loading());
      more->setVisible(m->cursor().has_value());
      more->setEnabled(!m->loading());
    };
    QObject::connect(m, &CrmCompanyChooserModel::stateChanged, body, refresh);
    QObject::connect(m, &CrmCompanyChooserModel::failed, body, [place](std::exception_ptr e) {
      if (place) crmShowError(place, e);
    });
    refresh();
    search->setFocus();
  });
  const auto answer = co_await choosing;
  // Outdates queries still running. No await follows, so the list stays the same while the id is
  // looked up.
  model->close();
  if (!answer) co_return std::nullopt;
  const std::int64_t id = answer->toLongLong();
  for (const auto& c : model->companies()) {
    // The company is copied into the result, because the model ends with this coroutine.
    if (c.id == id) co_return c;
  }
  co_return std::nullopt;
}

namespace {

// The state of the two small forms, shared by their widgets and the Save that runs.
struct SmallFormState {
  std::int64_t segmentId = 0;
  bool busy = false;
  // Guarded, because a running save shares this state and may finish after the dialog and its
  // buttons are gone.
  QPointer<CrmPill> save, cancel;
  void setBusy(bool on) {
    busy = on;
    if (save) save->setEnabled(!on);
    if (cancel) cancel->setEnabled(!on);
  }
};

// One create under the key made for this Save; the changeset, or none after telling the failure.
QCoro::Task<> runCreate(QPointer<QWidget> form, CrmRpc rpc, std::shared_ptr<SmallFormState> state, std::string method,
                        std::int64_t spaceId, std::string fields, CrmDialogClose close) {
  const std::string key = CrmRpc::newIdempotencyKey().toStdString();
  std::optional<proto::CrmChangesetView> done;
  std::exception_ptr failure;
  try {
    auto sending = rpc.call<proto::CrmChangesetView>([method, spaceId, fields, key](rpc::Client& c) {
      // The name picks between two calls: "createCompany" makes a company, and any other value
      // makes a contact.
      return method == "createCompany" ? c.crm.createCompany(spaceId, fields, key)
                                       : c.crm.createContact(spaceId, fields, key);
    });
    auto answer = co_await sending;
    done = std::move(answer);
  } catch (...) {
    failure = std::current_exception();
  }
  // When the form has closed, the answer is dropped without a message; the create itself is not
  // undone.
  if (!form) co_return;
  if (failure) {
    // The buttons come back before the error is shown, so the user can try again with the text
    // still in place. A new Save makes a new key.
    state->setBusy(false);
    crmShowError(form, failure);
    co_return;
  }
  // The first item of the changeset names the entity just made; its id becomes the dialog's
  // answer, which crmCreateCompany uses to read the company.
  if (!done->items.empty() && done->items.front().entityId) {
    close(QVariant::fromValue<qlonglong>(*done->items.front().entityId));
  } else {
    close(QVariant(true));
  }
}

// The frame of a small form in `body`: its title and required name, what `middle` adds, and
// Cancel and Save. Save sends the fields made of the trimmed name with `method`, once the name is
// filled and no save runs; `fields` gives none when it has told why it cannot.
void smallForm(QWidget* body, const KivL10n& strings, const QString& formName, const QString& title,
               const char* nameField, CrmRpc rpc, std::shared_ptr<SmallFormState> state, std::string method,
               std::int64_t spaceId, CrmDialogClose close, std::function<void(QVBoxLayout*)> middle,
               std::function<std::optional<proto::Json>(QPointer<QWidget> form, const QString& name)> fields) {
  body->setObjectName(formName);
  auto* column = new QVBoxLayout(body);
  column->addWidget(formTitle(title));
  auto* name = requiredField(column, strings, strings.crmTitleField(), nameField);
  name->setMinimumWidth(360);
  if (middle) middle(column);
  CrmPill* save = nullptr;
  QPointer<QWidget> form(body);
  auto* buttons = crmDialogButtons(
      strings, strings.crmSave(), close,
      [form, rpc, state, method, spaceId, name, close, fields] {
        // The busy test comes first, so pressing Save again during a request neither marks fields
        // nor sends twice.
        if (state->busy || !requiredFilled({name})) return;
        const auto made = fields(form, name->text().trimmed());
        if (!made) return;
        // Set before the request starts, and after the last step that can refuse, so a refusal
        // leaves the buttons enabled.
        state->setBusy(true);
        async::detach(runCreate(form, rpc, state, method, spaceId, proto::dumpJson(*made), close));
      },
      &save);
  // The buttons exist only now, so the state learns of them after the Save action was built; the
  // action reads them through the state when it runs.
  state->save = save;
  state->cancel = buttons->findChild<CrmPill*>(QStringLiteral("crm-dialog-cancel"));
  column->addWidget(buttons);
  name->setFocus();
}

// Builds the select and puts it in the holder, and does so again after each choice. The strings
// come as a shared pointer because the callback keeps them for those later rebuilds.
void segmentSelect(QWidget* holder, std::shared_ptr<const KivL10n> strings, const CrmSpaceInfo& space,
                   std::shared_ptr<SmallFormState> state) {
  std::vector<CrmOption> items;
  for (const auto& s : space.segments) items.push_back({QVariant::fromValue<qlonglong>(s.id), s.name});
  QPointer<QWidget> h(holder);
  // Stays enabled while a save runs: the choice shows at once.
  auto* select = new CrmSelect(QVariant::fromValue<qlonglong>(state->segmentId), items,
                               [h, strings, space, state](QVariant v) {
                                 // Stored before the rebuild, which reads it as the value to show.
                                 // A choice made while a save runs does not alter the request,
                                 // whose fields were already written out. The old select is still
                                 // executing this callback, which is why replaceContent defers its
                                 // deletion.
                                 state->segmentId = v.toLongLong();
                                 if (h) segmentSelect(h, strings, space, state);
                               },
                               strings->crmSegment());
  select->setObjectName(QStringLiteral("crm-company-segment"));
  replaceContent(holder, select);
}

}  // namespace

// Shows the form, then reads the new company back from the server. Gives none on Cancel, on a
// failed read, or when the calling widget has gone by the time the dialog closes.
QCoro::Task<std::optional<proto::CrmCompanyView>> crmCreateCompany(QWidget* context, CrmRpc rpc, CrmSpaceInfo space) {
  QPointer<QWidget> place = context;
  const auto strings = KivL10n::ofOrEnglish(context);
  auto state = std::make_shared<SmallFormState>();
  // The first segment is proposed; 0 stands for a space without segments.
  state->segmentId = space.segments.empty() ? 0 : space.segments.front().id;
  auto asking = crmDialog(context, [strings, rpc, space, state](QWidget* body, CrmDialogClose close) {
    smallForm(
        body, *strings, QStringLiteral("crm-company-form"), strings->crmNewCompany(), "crm-company-name", rpc, state,
        "createCompany", space.spaceId, close,
        [strings, space, state](QVBoxLayout* column) {
          auto* holder = newHolder();
          column->addWidget(holder);
          segmentSelect(holder, strings, space, state);
        },
        [state](QPointer<QWidget> form, const QString& text) -> std::optional<proto::Json> {
          // The current user becomes the owner and is asked for at Save time. If that fails, the
          // error is shown over the form and none is returned, so nothing is sent and the form
          // stays open.
          std::int64_t me = 0;
          try {
            me = KivMessenger::runtime().currentMessengerUserId();
          } catch (...) {
            crmShowError(form, std::current_exception());
            return std::nullopt;
          }
          proto::Json fields = proto::Json::object();
          fields["name"] = text.toStdString();
          // Read from the shared state at Save, so it is the latest choice in the select.
          fields["segmentId"] = state->segmentId;
          fields["kind"] = "other";
          fields["ownerUserId"] = me;
          return fields;
        });
  });
  const auto answer = co_await asking;
  if (!answer || !place) co_return std::nullopt;
  const std::int64_t id = answer->toLongLong();
  std::exception_ptr failure;
  std::optional<proto::CrmCompanyView> made;
  // The dialog's answer holds an id and not the record, so the full company is fetched for the
  // caller. If this read fails, the company exists on the server although the caller gets none.
  try {
    auto reading = rpc.company(id);
    auto details = co_await reading;
    made = std::move(details.company);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (place) crmShowError(place, failure);
    co_return std::nullopt;
  }
  co_return made;
}

// A contact needs just a name and its company, so no extra fields are added to the frame. The
// state's segment goes unused here; the object serves to block a second Save.
QCoro::Task<> crmCreateContact(QWidget* context, CrmRpc rpc, proto::CrmCompanyView company) {
  const auto strings = KivL10n::ofOrEnglish(context);
  auto state = std::make_shared<SmallFormState>();
  auto asking = crmDialog(context, [strings, rpc, company, state](QWidget* body, CrmDialogClose close) {
    smallForm(body, *strings, QStringLiteral("crm-contact-form"), strings->crmNewContact(), "crm-contact-name", rpc,
              state, "createContact", company.spaceId, close, {},
              [company](QPointer<QWidget>, const QString& text) -> std::optional<proto::Json> {
                proto::Json fields = proto::Json::object();
                fields["companyId"] = company.id;
                fields["fullName"] = text.toStdString();
                return fields;
              });
  });
  // The answer is not looked at: the task completes in the same way after Save and after Cancel.
  co_await asking;
}

}  // namespace kiv::messenger
