/*
 * Builds the CRM page from a model and a widget. The first show starts the model, which fetches
 * the spaces, selects the first one and loads its deals through a controller it owns; changed()
 * signals along the way make the widget build its content anew. Buttons call back into the model,
 * which sets the controller's filters and loads again. The model's coroutines hold a QPointer to
 * it and test it after a wait before using it again, since the page may close meanwhile. Dialogs,
 * pages and controllers come in through the environment's functions, and the widget's constructor
 * fills those left empty.
 */
#include "crm/crm_screen.h"

#include <QApplication>

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QStringListModel>
#include <QVBoxLayout>

#include "async/detach.h"
#include "crm/crm_components.h"
#include "crm/crm_rows.h"
#include "i18n/kiv_l10n.h"
#include "outbox/outbox_sender.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "ui/page_skeleton.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"

namespace kiv::messenger {

namespace {

// One set of hooks for the whole process, created at first use, so it does not depend on the order
// in which static objects are initialised.
CrmScreenSeams& seamsSlot() {
  static CrmScreenSeams seams;
  return seams;
}

}  // namespace

// Replaces the whole set at once. A hook left empty has a plain fallback: the list of deal titles
// for readyBody, an empty widget for companiesBody, and nothing opened for newDeal and dealPage.
// The hooks are read when they are needed, so a change of body shows from the next rebuild.
void setCrmScreenSeams(CrmScreenSeams seams) { seamsSlot() = std::move(seams); }
const CrmScreenSeams& crmScreenSeams() { return seamsSlot(); }

// The version conflict is tested before the status, so an item that is "failed" because of a
// conflict reads as changed data and not as a plain failure.
CrmQueuedText crmQueuedText(const OutboxItem& item) {
  if (item.lastError && *item.lastError == QLatin1String("crm_version_conflict")) return CrmQueuedText::dataChanged;
  if (item.status == QLatin1String("failed")) return CrmQueuedText::failed;
  return CrmQueuedText::queued;
}

// Fills in just the two functions that need no widget; the CrmScreen constructor adds the dialogs
// and pages. The runtime is looked up when a function runs, so the environment can be made before
// a runtime exists.
CrmScreenEnv CrmScreenEnv::fromRuntime() {
  CrmScreenEnv env;
  env.makeRpc = [] { return CrmRpc::overRuntime(); };
  env.makeController = [](const CrmRpc& rpc, const CrmSpaceInfo& space) {
    MessengerRuntime& runtime = KivMessenger::runtime();
    const std::int64_t me = runtime.session().messengerUserId;  // throws without a session
    return std::make_unique<CrmController>(rpc, runtime.cacheStore(), runtime.boundOutbox(), space.spaceId, me);
  };
  return env;
}

// ---- model

CrmScreenModel::CrmScreenModel(CrmScreenEnv env, QObject* parent) : QObject(parent), env_(std::move(env)) {}

CrmScreenModel::~CrmScreenModel() { dropController(); }

// Disconnects first, so that nothing the controller emits while it is being disposed can rebuild
// the page around a controller on its way out.
void CrmScreenModel::dropController() {
  if (!controller_) return;
  QObject::disconnect(controller_.get(), nullptr, this, nullptr);
  controller_->dispose();
  controller_.reset();
}

void CrmScreenModel::start() {
  // A filled rpc_ marks the start as done. When makeRpc() throws, it stays empty and
  // runBootstrap() can ask for the client again.
  if (rpc_) return;
  rpc_ = env_.makeRpc();  // the runtime's not-initialised error propagates
  async::detach(bootstrap());
}

// Puts up the general error view for a start that failed before there was a request to wait for.
void CrmScreenModel::failStart() {
  loading_ = false;
  failed_ = true;
  denied_ = false;
  Q_EMIT changed();
}

QCoro::Task<> CrmScreenModel::bootstrap() { return runBootstrap(this); }

// Serves the first start, the retry button of the error view, and a refresh while there is no
// controller. It is static and takes a QPointer, so the coroutine can tell when the model has
// gone.
QCoro::Task<> CrmScreenModel::runBootstrap(QPointer<CrmScreenModel> self) {
  if (!self) co_return;
  if (!self->rpc_) {
    // A retry after a start that found no client tries the client again.
    try {
      self->rpc_ = self->env_.makeRpc();
    } catch (...) {
      self->failStart();
      co_return;
    }
  }
  self->loading_ = true;
  Q_EMIT self->changed();
  // A copy, because the model and its rpc_ may be destroyed while the request runs.
  const CrmRpc rpc = *self->rpc_;
  std::exception_ptr failure;
  std::vector<CrmSpaceInfo> spaces;
  try {
    auto pending1 = rpc.context();
    auto awaited = co_await pending1;
    spaces = std::move(awaited);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (!failure) {
    self->spaces_ = spaces;
    self->failed_ = false;
    self->denied_ = false;
    self->loading_ = false;
    Q_EMIT self->changed();
    // The spaces are announced before one is chosen. With none, start-up ends here: loading is
    // over and there is no controller, which buildBody() shows as the "nothing yet" text.
    if (spaces.empty()) co_return;
    try {
      // Includes the first load of the deals, so start-up ends when that load does.
      auto pending2 = runSelect(self, spaces.front());
      co_await pending2;
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return;
    // A failed choice of the first space ends start-up in the general form.
    self->failed_ = true;
    self->loading_ = false;
    self->denied_ = false;
    Q_EMIT self->changed();
    co_return;
  }
  self->failed_ = true;
  self->loading_ = false;
  // Denial is told apart for the read of the spaces alone; a denied load of deals reaches the page
  // through the controller's CrmUnavailable state.
  self->denied_ = isCrmAccessDenied(failure);
  Q_EMIT self->changed();
}

QCoro::Task<> CrmScreenModel::selectSpace(CrmSpaceInfo space) { return runSelect(this, std::move(space)); }

// Replaces the controller with one for `space` and loads it. makeController may throw, as the
// default does without a session; the exception goes to whoever awaits this task, and
// runBootstrap() and runChooseSpace() turn it into the error view.
QCoro::Task<> CrmScreenModel::runSelect(QPointer<CrmScreenModel> self, CrmSpaceInfo space) {
  if (!self || !self->rpc_) co_return;
  self->dropController();
  std::unique_ptr<CrmController> controller = self->env_.makeController(*self->rpc_, space);
  // The new list follows the mode shown, so a space chosen in the pipeline lists the pipeline.
  if (self->mode_ == CrmViewMode::pipeline) controller->stepsMode = false;
  // The model is also the context object of the connection, so Qt drops the connection with the
  // model and the bare pointer in the lambda is not used after that.
  QObject::connect(controller.get(), &CrmController::changed, self.data(), [model = self.data()] {
    Q_EMIT model->changed();
  });
  self->controller_ = std::move(controller);
  self->space_ = space;
  // Stage and pipeline ids belong to the former space and would match nothing sensible in the new
  // one.
  self->stageId_.reset();
  self->pipelineId_.reset();
  // Sent before the load, so the page shows the chosen space while its deals are on their way.
  Q_EMIT self->changed();
  auto pending3 = runLoad(self->controller_.get());
  co_await pending3;
}

// Touches the controller alone, before the wait and not after it, so callers need not keep the
// model alive. A null controller makes it finish at once, and callers may pass one.
QCoro::Task<> CrmScreenModel::runLoad(QPointer<CrmController> controller) {
  if (!controller) co_return;
  auto pending4 = controller->load();
  co_await pending4;
}

// Steps and pipeline share the controller's list, so entering either one clears segment, overdue
// and search text and loads again, while `mine` is kept. Pressing the pill of the mode already
// shown does the same. The companies mode returns early and leaves the controller as it was.
void CrmScreenModel::modeChanged(CrmViewMode mode) {
  mode_ = mode;
  Q_EMIT changed();
  if (!controller_ || mode == CrmViewMode::companies) return;
  controller_->stepsMode = mode == CrmViewMode::steps;
  controller_->segmentId.reset();
  controller_->overdue = false;
  controller_->query.reset();
  Q_EMIT changed();
  async::detach(runLoad(controller_.get()));
}

QCoro::Task<> CrmScreenModel::search() { return runSearch(this); }

// A dismissed dialog gives no value and changes nothing, whereas a blank text is an answer: it
// removes the query. So "  acme " searches for "acme", and "   " loads the unfiltered list.
QCoro::Task<> CrmScreenModel::runSearch(QPointer<CrmScreenModel> self) {
  if (!self || !self->env_.searchDialog) co_return;
  const QString prefill = self->controller_ ? self->controller_->query.value_or(QString()) : QString();
  auto pending5 = self->env_.searchDialog(prefill);
  const std::optional<QString> text = co_await pending5;
  if (!self || !text || !self->controller_) co_return;
  const QString trimmed = text->trimmed();
  self->controller_->query = trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
  auto pending6 = runLoad(self->controller_.get());
  co_await pending6;
}

QCoro::Task<> CrmScreenModel::segment() { return runSegment(this); }

// Offers the segments of the chosen space and filters by the one picked. The controller is tested
// again after the dialog, which can stay open while the space changes.
QCoro::Task<> CrmScreenModel::runSegment(QPointer<CrmScreenModel> self) {
  if (!self || !self->env_.segmentDialog) co_return;
  std::vector<std::pair<std::int64_t, QString>> segments;
  if (self->space_) {
    for (const auto& s : self->space_->segments) segments.emplace_back(s.id, s.name);
  }
  auto pending7 = self->env_.segmentDialog(std::move(segments));
  const std::optional<std::int64_t> picked = co_await pending7;
  if (!self || !picked || !self->controller_) co_return;
  // -1 is the value of the "all" row that the default dialog puts first, and it removes the
  // filter. A segment dialog supplied from outside must use the same value for that choice.
  self->controller_->segmentId = *picked == -1 ? std::nullopt : std::optional<std::int64_t>(*picked);
  auto pending8 = runLoad(self->controller_.get());
  co_await pending8;
}

QCoro::Task<> CrmScreenModel::chooseSpace() { return runChooseSpace(this); }

// The dialog gets ids and names only, so the pick is looked up again in spaces_ as it stands after
// the wait. A refresh may have replaced the list meanwhile; an id no longer in it is ignored.
QCoro::Task<> CrmScreenModel::runChooseSpace(QPointer<CrmScreenModel> self) {
  if (!self || !self->env_.choiceDialog) co_return;
  std::vector<std::pair<std::int64_t, QString>> options;
  for (const auto& s : self->spaces_) options.emplace_back(s.spaceId, s.name);
  auto pending9 = self->env_.choiceDialog(std::move(options));
  const std::optional<std::int64_t> picked = co_await pending9;
  if (!self || !picked) co_return;
  std::optional<CrmSpaceInfo> chosen;
  for (const auto& s : self->spaces_) {
    if (s.spaceId == *picked) {
      chosen = s;
      break;
    }
  }
  if (!chosen) co_return;
  bool failedSelect = false;
  try {
    auto pending10 = runSelect(self, *chosen);
    co_await pending10;
  } catch (...) {
    failedSelect = true;
  }
  // Without a session the chooser ends like start-up: the general error view.
  if (failedSelect && self) {
    self->failed_ = true;
    self->denied_ = false;
    self->loading_ = false;
    Q_EMIT self->changed();
  }
}

QCoro::Task<> CrmScreenModel::create() { return runCreate(this); }

// Loads the deals again once the form has closed, whether it saved, was cancelled or threw. The
// load goes to the controller present at that moment, which may belong to another space than the
// one the form was opened for.
QCoro::Task<> CrmScreenModel::runCreate(QPointer<CrmScreenModel> self) {
  if (!self || !self->space_ || !self->rpc_) co_return;
  if (self->env_.createDeal) {
    try {
      auto pending11 = self->env_.createDeal(*self->rpc_, *self->space_);
      co_await pending11;
    } catch (...) {
      // The form shows its own failures.
    }
  }
  if (!self || !self->controller_) co_return;
  auto pending12 = runLoad(self->controller_.get());
  co_await pending12;
}

QCoro::Task<> CrmScreenModel::detail(std::int64_t dealId) { return runDetail(this, dealId); }

// The deal page gets a QPointer to the controller, because choosing another space destroys the
// controller while the page may still be open. The load afterwards brings in what was changed on
// the page.
QCoro::Task<> CrmScreenModel::runDetail(QPointer<CrmScreenModel> self, std::int64_t dealId) {
  if (!self || !self->space_ || !self->rpc_) co_return;
  if (self->env_.openDeal) {
    auto pending13 = self->env_.openDeal(*self->rpc_, *self->space_, QPointer<CrmController>(self->controller_.get()), dealId);
    co_await pending13;
  }
  if (!self || !self->controller_) co_return;
  auto pending14 = runLoad(self->controller_.get());
  co_await pending14;
}

QCoro::Task<> CrmScreenModel::agent() { return runAgent(this); }

// Needs a space that names an agent room; the page shows the agent button under the same
// condition. Opening a room changes no deals, so no load follows.
QCoro::Task<> CrmScreenModel::runAgent(QPointer<CrmScreenModel> self) {
  if (!self || !self->space_ || !self->space_->agentRoomId || !self->env_.openRoom) co_return;
  auto pending15 = self->env_.openRoom(*self->space_->agentRoomId);
  co_await pending15;
}

QCoro::Task<> CrmScreenModel::refresh() { return runRefresh(this); }

// Without a controller there is no list to load, so the whole start-up runs again, beginning with
// the spaces.
QCoro::Task<> CrmScreenModel::runRefresh(QPointer<CrmScreenModel> self) {
  if (!self) co_return;
  if (!self->controller_) {
    auto pending16 = runBootstrap(self);
    co_await pending16;
    co_return;
  }
  auto pending17 = runLoad(self->controller_.get());
  co_await pending17;
}

void CrmScreenModel::retryLoad() {
  if (controller_) async::detach(runLoad(controller_.get()));
}

void CrmScreenModel::acknowledgeExpired() {
  if (controller_) async::detach(controller_->acknowledgeExpiredActivities());
}

// Emits nothing itself: the row leaves the page at the first rebuild that no longer finds it in
// the controller's queue.
void CrmScreenModel::discard(const QString& clientTxnId) {
  if (!controller_ || !controller_->outbox()) return;
  async::detach(controller_->outbox()->discard(clientTxnId));
}

// A stage belongs to one pipeline, so it is cleared before the signal; the rebuild must not see
// the new pipeline with a stage of the old one.
void CrmScreenModel::setPipelineId(std::optional<std::int64_t> id) {
  pipelineId_ = id;
  stageId_.reset();
  Q_EMIT changed();
}

// Needs no request, as the filter is not handed to the controller. It is part of what rebuild()
// compares as the view, so the page starts at the top again.
void CrmScreenModel::setFilter(CrmStepFilter filter) {
  filter_ = filter;
  Q_EMIT changed();
}

void CrmScreenModel::setStageId(std::optional<std::int64_t> id) {
  stageId_ = id;
  Q_EMIT changed();
}

void CrmScreenModel::setShowClosed(bool on) {
  showClosed_ = on;
  stageId_.reset();
  Q_EMIT changed();
}

void CrmScreenModel::setListMode(bool on) {
  listMode_ = on;
  Q_EMIT changed();
}

// The signal goes out before the load, so the page can show the new choice without waiting for the
// server. toggleOverdue() works the same way.
void CrmScreenModel::toggleMine() {
  if (!controller_) return;
  controller_->mine = !controller_->mine;
  Q_EMIT changed();
  async::detach(runLoad(controller_.get()));
}

void CrmScreenModel::toggleOverdue() {
  if (!controller_) return;
  controller_->overdue = !controller_->overdue;
  Q_EMIT changed();
  async::detach(runLoad(controller_.get()));
}

// Unlike retryLoad(), hands the task to the caller, who can wait for the end of the load. Without
// a controller it is done at once.
QCoro::Task<> CrmScreenModel::reload() { return runLoad(controller_.get()); }

// In the pipeline mode with deals ready, names the pipeline and the segment; in other cases the
// name of the space, or nothing before one is chosen.
QString CrmScreenModel::subtitle(const KivL10n& strings) const {
  const auto* ready = controller_ ? std::get_if<CrmReady>(&controller_->state()) : nullptr;
  if (mode_ == CrmViewMode::pipeline && ready) {
    QString pipeline;
    for (const auto& p : ready->pipelines) {
      if (pipelineId_ && p.id == *pipelineId_) pipeline = p.name;
    }
    // Falls back to the first pipeline when none is chosen or the chosen one is not in the list.
    // With pipelines 3 and 5, a choice of 5 shows the name of 5, while no choice or a choice of 9
    // shows the name of 3. A chosen pipeline whose name is empty stays empty, which is what the
    // any_of test is for.
    if (pipeline.isEmpty() && !ready->pipelines.empty() &&
        !(pipelineId_ && std::any_of(ready->pipelines.begin(), ready->pipelines.end(),
                                     [&](const CrmPipelineInfo& p) { return p.id == *pipelineId_; }))) {
      pipeline = ready->pipelines.front().name;
    }
    QString segmentName = strings.crmAll();
    if (controller_->segmentId && space_) {
      for (const auto& s : space_->segments) {
        if (s.id == *controller_->segmentId) {
          segmentName = s.name;
          break;
        }
      }
    }
    return pipeline + QStringLiteral(" · ") + strings.crmSegment() + QStringLiteral(": ") + segmentName;
  }
  return space_ ? space_->name : QString();
}

// ---- dialogs

namespace {

// Tells a dismissed dialog (no value) from an empty field that was submitted (an empty string);
// runSearch() relies on the difference.
QCoro::Task<std::optional<QString>> runSearchDialog(QPointer<QWidget> context, QString prefill) {
  if (!context) co_return std::nullopt;
  const auto strings = KivL10n::ofOrEnglish(context);
  const QString title = strings->crmSearch();
  CrmDialogBuilder build = [prefill, title](QWidget* body, CrmDialogClose close) {
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(crmText(title, 20, QFont::DemiBold));
    auto* field = new QLineEdit(prefill);
    field->setObjectName(QStringLiteral("crmSearchField"));
    column->addWidget(field);
    // The submit function is held by the pill as well as by the field, so it checks that the field
    // still exists before reading it.
    QPointer<QLineEdit> guard(field);
    auto submit = [guard, close] {
      if (guard) close(QVariant(guard->text()));
    };
    QObject::connect(field, &QLineEdit::returnPressed, field, submit);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    row->addWidget(new CrmPill({title, std::nullopt, std::nullopt}, submit, {.tone = CrmPillTone::glass}));
    column->addLayout(row);
    field->setFocus();
  };
  auto opening = crmDialog(context, std::move(build));
  auto picked = co_await opening;
  if (!picked) co_return std::nullopt;
  co_return picked->toString();
}

// Shows one flat button per option and returns the id behind the one clicked, or no value when the
// dialog is dismissed. The id travels through the dialog as a 64-bit QVariant.
QCoro::Task<std::optional<std::int64_t>> runChoiceDialog(QPointer<QWidget> context, QString title,
                                                         std::vector<std::pair<std::int64_t, QString>> options) {
  if (!context) co_return std::nullopt;
  CrmDialogBuilder build = [title, options](QWidget* body, CrmDialogClose close) {
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    if (!title.isEmpty()) column->addWidget(crmText(title, 20, QFont::DemiBold));
    for (const auto& [value, text] : options) {
      // A QPushButton takes "&" as the mark of a keyboard shortcut, so a name that contains one
      // has to be escaped to be shown as written.
      auto* option = new QPushButton(escapeMnemonics(text));
      option->setObjectName(QStringLiteral("crmChoiceOption"));
      option->setFlat(true);
      option->setStyleSheet(QStringLiteral("text-align: left; padding: 10px 8px;"));
      const std::int64_t v = value;
      QObject::connect(option, &QPushButton::clicked, option, [close, v] { close(QVariant::fromValue(v)); });
      column->addWidget(option);
    }
  };
  auto opening = crmDialog(context, std::move(build));
  auto picked = co_await opening;
  if (!picked) co_return std::nullopt;
  co_return picked->toLongLong();
}

}  // namespace

// The bare pointer becomes a QPointer in the coroutine's frame, so a widget that is gone by the
// time it is looked at counts as a dismissed dialog. crmChoiceDialog() does the same.
QCoro::Task<std::optional<QString>> crmSearchDialog(QWidget* context, QString prefill) {
  return runSearchDialog(context, std::move(prefill));
}

QCoro::Task<std::optional<std::int64_t>> crmChoiceDialog(QWidget* context, QString title,
                                                         std::vector<std::pair<std::int64_t, QString>> options) {
  return runChoiceDialog(context, std::move(title), std::move(options));
}

// ---- widget

namespace {

// Without the newDeal hook this ends at once, and runCreate() goes on to load the list. The hook
// is read at the click, so it may be set after the page was made.
QCoro::Task<> defaultCreate(QPointer<QWidget> from, CrmRpc rpc, CrmSpaceInfo space) {
  if (!from || !crmScreenSeams().newDeal) co_return;
  auto pending18 = crmScreenSeams().newDeal(from, std::move(rpc), std::move(space));
  co_await pending18;
}

QCoro::Task<> defaultOpenDeal(QPointer<QWidget> from, CrmRpc rpc, CrmSpaceInfo space,
                              QPointer<CrmController> controller, std::int64_t dealId) {
  if (!from || !crmScreenSeams().dealPage) co_return;
  auto pending19 = crmScreenSeams().dealPage(from, std::move(rpc), std::move(space), std::move(controller), dealId);
  co_await pending19;
}

QCoro::Task<> openRoomFrom(QPointer<QWidget> from, std::int64_t roomId) {
  if (!from) co_return;
  auto pending20 = KivMessenger::openRoom(from, roomId);
  co_await pending20;
}

}  // namespace

// Functions given in `env` win and the gaps are filled with defaults, which makes an empty
// environment the normal case. The defaults hold a QPointer to the page, not `this`, because a
// dialog or a room may still be opening when the page closes.
CrmScreen::CrmScreen(QWidget* menu, CrmScreenEnv env, QWidget* parent) : QWidget(parent), menu_(menu) {
  setObjectName(QStringLiteral("crmScreen"));
  const CrmScreenEnv runtime = CrmScreenEnv::fromRuntime();
  if (!env.makeRpc) env.makeRpc = runtime.makeRpc;
  if (!env.makeController) env.makeController = runtime.makeController;
  QPointer<QWidget> self(this);
  if (!env.searchDialog) env.searchDialog = [self](QString prefill) { return crmSearchDialog(self, std::move(prefill)); };
  if (!env.segmentDialog) {
    env.segmentDialog = [self](std::vector<std::pair<std::int64_t, QString>> segments) {
      const auto strings = KivL10n::ofOrEnglish(self);
      // The "all" row is added here and not in the model; runSegment() reads its -1 as no filter.
      segments.insert(segments.begin(), {-1, strings->crmAll()});
      return crmChoiceDialog(self, strings->crmSegment(), std::move(segments));
    };
  }
  if (!env.choiceDialog) {
    env.choiceDialog = [self](std::vector<std::pair<std::int64_t, QString>> options) {
      return crmChoiceDialog(self, QString(), std::move(options));
    };
  }
  if (!env.openRoom) env.openRoom = [self](std::int64_t roomId) { return openRoomFrom(self, roomId); };
  if (!env.createDeal) env.createDeal = [self](CrmRpc rpc, CrmSpaceInfo space) {
    return defaultCreate(self, std::move(rpc), std::move(space));
  };
  if (!env.openDeal) {
    env.openDeal = [self](CrmRpc rpc, CrmSpaceInfo space, QPointer<CrmController> controller, std::int64_t dealId) {
      return defaultOpenDeal(self, std::move(rpc), std::move(space), std::move(controller), dealId);
    };
  }
  setFocusPolicy(Qt::ClickFocus);
  // Made after the gaps in `env` are filled, as the model takes the functions over and `env` is
  // empty from here on.
  model_ = new CrmScreenModel(std::move(env), this);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  // Among the header's glass circles: their size and look.
  refreshButton_ = installRefreshAction(this, [this] { launch(model_->refresh()); }, QString(), 44,
                                        KivIconButton::Look::glass);
  refreshButton_->setParent(this);
  refreshButton_->hide();
  // Connected once column_ and refreshButton_ exist, since rebuild() uses both. The call below
  // draws the page before the model has started.
  connect(model_, &CrmScreenModel::changed, this, &CrmScreen::rebuild);
  rebuild();
}

// As a child of the page the model would otherwise be deleted by the base class, after the members
// of CrmScreen are gone. The null pointer makes a late rebuild() return at once.
CrmScreen::~CrmScreen() {
  // The header holds the shell's menu control; it goes with the page.
  delete model_;
  model_ = nullptr;
}

void CrmScreen::launch(QCoro::Task<> task) { async::detach(std::move(task)); }

bool CrmScreen::wideWindow() const { return window()->width() >= kWideWidth; }

// True when the window is wide and the pipeline's deals are ready. rebuild() then leaves out its
// own header, mode pills and agent button.
bool CrmScreen::widePipeline() const {
  const CrmController* c = model_->controller();
  return wideWindow() && model_->mode() == CrmViewMode::pipeline && c && std::holds_alternative<CrmReady>(c->state());
}

// Starts the model at the first show and not in the constructor. A page can be shown many times,
// hence the test of started(). Qt does not support exceptions leaving an event handler, so a
// missing client is turned into the error view here.
void CrmScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (model_->started()) return;
  try {
    model_->start();
  } catch (...) {
    model_->failStart();
  }
}

// Rebuilds when one of the two widths crosses kWideWidth, not at each step of a drag. rebuild()
// records the sides it was built for.
void CrmScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The window's width picks the header, the page's own width the board.
  if (wideWindow() != lastWide_ || (width() >= kWideWidth) != lastContentWide_) rebuild();
}

QWidget* CrmScreen::buildHeader(const KivL10n& strings) {
  QString title;
  switch (model_->mode()) {
    case CrmViewMode::steps:
      title = strings.crmTitleSteps();
      break;
    case CrmViewMode::pipeline:
      title = strings.crmTitlePipeline();
      break;
    case CrmViewMode::companies:
      title = strings.crmTitleCompanies();
      break;
  }
  QList<QWidget*> actions;
  refreshButton_->setToolTip(strings.crmRefresh());
  refreshButton_->setAccessibleName(strings.crmRefresh());
  // rebuild() has hidden the button and taken it back to the page; here it joins the new header
  // and is shown again.
  refreshButton_->show();
  actions << refreshButton_;
  auto* searchButton = new CrmCircleButton(Icon::search, strings.crmSearch(), [this] { launch(model_->search()); });
  searchButton->setObjectName(QStringLiteral("crmSearchButton"));
  actions << searchButton;
  if (model_->mode() == CrmViewMode::steps) {
    auto* segment = new CrmCircleButton(Icon::filter, strings.crmSegment(), [this] { launch(model_->segment()); });
    segment->setObjectName(QStringLiteral("crmSegmentButton"));
    actions << segment;
  } else {
    const auto& space = model_->space();
    std::function<void()> create;
    // Stays empty when no space is chosen or the user may not write in it, so the button then has
    // no action behind it.
    if (space && space->canWrite()) create = [this] { launch(model_->create()); };
    auto* add = new CrmCircleButton(Icon::add, strings.crmNewDeal(), std::move(create), true);
    add->setObjectName(QStringLiteral("crmNewDealButton"));
    actions << add;
  }
  return new CrmScreenHeader(title, model_->subtitle(strings), menu_, actions);
}

// The tests are in order of rank: a failed start hides the rest, then comes the companies mode,
// then the controller's state, then the empty page, and the progress page is what remains.
QWidget* CrmScreen::buildBody() {
  const auto strings = KivL10n::ofOrEnglish(this);
  CrmController* controller = model_->controller();
  if (model_->failed()) {
    // Runs start-up again from the spaces, whereas the error view further down, for a controller
    // that could not load, repeats just the load of the deals.
    return new CrmError([this] { launch(model_->bootstrap()); }, model_->denied());
  }
  // Asked before the controller's state, so the companies view does not wait for the deals and is
  // not replaced by their error.
  if (model_->mode() == CrmViewMode::companies && model_->space()) {
    if (crmScreenSeams().companiesBody) return crmScreenSeams().companiesBody(*this);
    auto* inert = new QWidget();
    inert->setObjectName(QStringLiteral("crmCompaniesBody"));
    return inert;
  }
  if (controller) {
    if (const auto* ready = std::get_if<CrmReady>(&controller->state())) {
      if (crmScreenSeams().readyBody) return crmScreenSeams().readyBody(*this);
      QStringList titles;
      for (const auto& deal : ready->deals) titles << QString::fromStdString(deal.title);
      auto* list = new QListView();
      list->setObjectName(QStringLiteral("crmDealTitles"));
      list->setFrameShape(QFrame::NoFrame);
      list->setEditTriggers(QAbstractItemView::NoEditTriggers);
      list->setAttribute(Qt::WA_TranslucentBackground);
      list->viewport()->setAutoFillBackground(false);
      // A view does not own its model; with the list as its parent, the model is deleted together
      // with it.
      list->setModel(new QStringListModel(titles, list));
      showKivCurrentRow(list);
      list->setSpacing(4);
      // Ids in the order of the titles, so row 2 opens ids[2]. The handler keeps a copy, because
      // the controller may replace its state before a row is activated.
      std::vector<std::int64_t> ids;
      for (const auto& deal : ready->deals) ids.push_back(deal.id);
      connect(list, &QListView::activated, this, [this, ids](const QModelIndex& index) {
        if (index.row() >= 0 && std::size_t(index.row()) < ids.size()) launch(model_->detail(ids[std::size_t(index.row())]));
      });
      auto* holder = new QWidget();
      auto* layout = new QVBoxLayout(holder);
      layout->setContentsMargins(20, 0, 20, 0);
      layout->addWidget(list);
      return holder;
    }
    if (const auto* unavailable = std::get_if<CrmUnavailable>(&controller->state())) {
      return new CrmError([this] { model_->retryLoad(); }, unavailable->denied);
    }
  }
  // Says "nothing yet" when no spaces came, no controller exists and loading is over; without the
  // last test it would flash up during start-up.
  if (model_->spaces().empty() && !controller && !model_->loading()) {
    auto* empty = crmText(strings->crmNothingYet());
    empty->setObjectName(QStringLiteral("crmNothingYet"));
    empty->setAlignment(Qt::AlignCenter);
    return empty;
  }
  return kivLoadingPage(nullptr, QStringLiteral("crmProgress"));
}

// Throws the content away and builds it again from the model's state. The order matters: keyboard
// focus, the lasting controls and the scroll places are saved from the old content before it goes,
// and the places, the menu control and the focus are settled after the new content is shown.
void CrmScreen::rebuild() {
  if (!model_) return;
  lastWide_ = wideWindow();
  lastContentWide_ = width() >= kWideWidth;
  const auto strings = KivL10n::ofOrEnglish(this);
  // The keyboard outlives the rebuild (the rows arriving after the page opened): the page holds
  // it while its controls go, then the control of the same name takes it back.
  QString keyboardOn;
  bool heldKeyboard = false;
  if (QWidget* focused = QApplication::focusWidget(); focused && isAncestorOf(focused)) {
    heldKeyboard = true;
    keyboardOn = focused->objectName();
    // Hiding the focused control would make Qt pass the focus on to some other widget; held by the
    // page, it can be given back at the end.
    setFocus(Qt::OtherFocusReason);
  }
  // The menu control and the refresh button outlive every rebuild.
  if (menu_) menu_->setParent(this);
  // Both controls may sit in the old header, and left there they would be deleted along with
  // content_.
  refreshButton_->setParent(this);
  refreshButton_->hide();
  // The same view built again (a reload, a closed deal page, a queued activity) keeps the
  // reader's place; another mode or filter starts at the top.
  const bool sameView = lastView_ == std::pair(model_->mode(), model_->filter());
  lastView_ = {model_->mode(), model_->filter()};
  if (!sameView) {
    places_ = {};
  } else if (content_) {
    // A progress page in between holds no place: the one before it stays.
    if (auto now = CrmScrollPlaces::of(content_); !now.empty()) places_ = std::move(now);
  }
  if (content_) {
    // A rebuild can start inside the click handler of a button in this very content, so deleting
    // it directly would destroy the sender in the middle of its signal. Until the event loop
    // deletes it, hiding keeps it out of sight and out of the layout.
    content_->hide();
    content_->deleteLater();
  }
  content_ = new QWidget(this);
  content_->setObjectName(QStringLiteral("crmScreenContent"));
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  CrmController* controller = model_->controller();
  // Taken once, so that header, pills and agent button agree within one rebuild.
  const bool widePipe = widePipeline();

  // 1. Expired activities removed from the queue.
  if (controller && controller->expiredActivities() > 0) {
    auto* banner = new QWidget();
    banner->setObjectName(QStringLiteral("crmExpiredBanner"));
    auto* row = new QHBoxLayout(banner);
    row->setContentsMargins(20, 10, 20, 0);
    auto* text = crmText(strings->crmExpiredRemoved(controller->expiredActivities()));
    text->setWordWrap(true);
    row->addWidget(text, 1);
    row->addWidget(new CrmPill({strings->crmYes(), std::nullopt, std::nullopt}, [this] { model_->acknowledgeExpired(); },
                               {.tone = CrmPillTone::glass}));
    column->addWidget(banner);
  }
  // 2. Header.
  if (!widePipe) column->addWidget(buildHeader(*strings));
  // 3. Space chooser.
  if (model_->spaces().size() > 1) {
    // The dash stands for no chosen space, or one that is no longer in the list.
    QString shown = QStringLiteral("—");
    for (const auto& s : model_->spaces()) {
      if (model_->space() && s.spaceId == model_->space()->spaceId) shown = s.name;
    }
    auto* chooser = new CrmPill({shown, std::nullopt, Icon::expandMore}, [this] { launch(model_->chooseSpace()); },
                                {.tone = CrmPillTone::glass});
    chooser->setObjectName(QStringLiteral("crmSpaceChooser"));
    auto* row = new QHBoxLayout();
    row->setContentsMargins(20, 0, 20, 4);
    row->addWidget(chooser);
    row->addStretch(1);
    column->addLayout(row);
  }
  // 4. Mode pills.
  if (!widePipe) {
    auto* pills = new QWidget();
    pills->setObjectName(QStringLiteral("crmModePills"));
    auto* row = new QHBoxLayout(pills);
    row->setContentsMargins(20, 0, 20, 6);
    row->setSpacing(8);
    const std::pair<CrmViewMode, QString> modes[] = {{CrmViewMode::steps, strings->crmModeSteps()},
                                                     {CrmViewMode::pipeline, strings->crmModePipeline()},
                                                     {CrmViewMode::companies, strings->crmModeCompanies()}};
    for (const auto& [mode, label] : modes) {
      const CrmViewMode m = mode;
      row->addWidget(new CrmPill({label, std::nullopt, std::nullopt}, [this, m] { model_->modeChanged(m); },
                                 {.tone = model_->mode() == m ? CrmPillTone::white : CrmPillTone::glass}));
    }
    row->addStretch(1);
    // On a narrow page the pills scroll sideways instead of forcing the page wider. The height is
    // fixed to that of the pills, so the scroll area takes no more of the column than they need.
    auto* scroll = new QScrollArea();
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    placeScrollPage(scroll, pills);
    scroll->setFixedHeight(pills->sizeHint().height());
    scroll->setAttribute(Qt::WA_TranslucentBackground);
    column->addWidget(scroll);
  }
  // 5. Queued activities.
  if (controller) {
    for (const OutboxItem& item : controller->queue()) {
      QString text;
      switch (crmQueuedText(item)) {
        case CrmQueuedText::dataChanged:
          text = strings->crmDataChanged();
          break;
        case CrmQueuedText::failed:
          text = strings->crmLoadFailed();
          break;
        case CrmQueuedText::queued:
          text = strings->crmQueued();
          break;
      }
      auto* icon = new QLabel();
      icon->setPixmap(iconPixmap(Icon::cloudUpload, 20, QColor::fromRgba(schemeOf(this).onSurface.value_or(0xFF1C1B1F))));
      // Copied for the click handler: the item belongs to the controller's queue, which may have
      // changed by the time of the click.
      const QString txn = item.clientTxnId;
      auto* cancel = new CrmCircleButton(Icon::close, strings->crmCancel(), [this, txn] { model_->discard(txn); });
      auto* row = new CrmFlatRow(crmText(text), nullptr, icon, cancel);
      row->setObjectName(QStringLiteral("crmQueuedRow"));
      row->setContentsMargins(20, 0, 20, 0);
      column->addWidget(row);
    }
  }
  // 6. Body.
  QWidget* body = buildBody();
  // A body that already has a name, such as "crmProgress", keeps it; just an unnamed one, for
  // instance from a hook, becomes "crmBody".
  body->setObjectName(body->objectName().isEmpty() ? QStringLiteral("crmBody") : body->objectName());
  column->addWidget(body, 1);
  // 7. Agent.
  if (model_->space() && model_->space()->agentRoomId && !widePipe) {
    auto* agent = new CrmPill({strings->crmTalkToAgent(), Icon::mic, std::nullopt}, [this] { launch(model_->agent()); },
                              {.tone = CrmPillTone::accent, .height = 56, .expand = true});
    agent->setObjectName(QStringLiteral("crmAgentButton"));
    // The pill fills its widget: 360 wide in a wide window, the row's width otherwise.
    if (wideWindow()) agent->setFixedWidth(360);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(20, 8, 20, 16);
    row->addWidget(agent, wideWindow() ? 0 : 1);
    if (wideWindow()) row->addStretch(1);
    column->addLayout(row);
  }
  column_->addWidget(content_);
  content_->show();
  places_.restore(content_);
  // Moving the menu control into the new header hid it; it decides again whether it shows
  // (the shell's control follows its navigation mode), and stays hidden without a header.
  if (menu_) {
    // Still a direct child of the page means that no header took the control, as in the wide
    // pipeline. Otherwise its "refresh" method is called by name; invokeMethod returns false for a
    // widget without such a method, which is then simply shown.
    if (menu_->parentWidget() == this) {
      menu_->hide();
    } else if (!QMetaObject::invokeMethod(menu_, "refresh")) {
      menu_->show();
    }
  }
  // Gives the focus back if the page still holds it; when something built meanwhile has taken it,
  // that choice stands.
  if (heldKeyboard && hasFocus() && !keyboardOn.isEmpty()) {
    // The old content is still a child of the page until the event loop deletes it, so its control
    // of the same name can turn up in this search. The test for visibility passes over it.
    for (QWidget* w : findChildren<QWidget*>(keyboardOn)) {
      if (w->isVisible() && w->isEnabled()) {
        w->setFocus(Qt::OtherFocusReason);
        break;
      }
    }
  }
}

// Returned without a parent, so the caller has to place it or delete it. The menu control becomes
// a child of the page and is destroyed with it unless it is moved out first.
QWidget* KivMessenger::crmView(QWidget* menu) { return new CrmScreen(menu); }

}  // namespace kiv::messenger
