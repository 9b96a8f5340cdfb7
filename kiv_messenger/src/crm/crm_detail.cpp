/*
 * Builds the deal page, the company page and the list of companies, and hands them to the chat and
 * CRM screens. Both pages load through one template: fetch, find the space, show, then keep a
 * reduced copy in the cache; after a failure that copy is dropped, shown as offline or left alone,
 * depending on the error. Models hold the data and emit changed(), and the widgets answer by
 * building their content anew. Actions are static coroutines that hold the page by QPointer,
 * because it can close while a dialog or request is pending. The companies list grows page by
 * page, and a generation number lets only its latest request write.
 */
#include "crm/crm_detail.h"

#include <algorithm>
#include <utility>

#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "async/detach.h"
#include "async/errors.h"
#include "cache/messenger_cache_store.h"
#include "chat/chat_screen.h"
#include "crm/crm_components.h"
#include "crm/crm_format.h"
#include "crm/crm_forms.h"
#include "crm/crm_rows.h"
#include "crm/crm_screen.h"
#include "crm/crm_writes.h"
#include "i18n/kiv_l10n.h"
#include "protocol/wire/json.h"
#include "runtime/kiv_messenger.h"
#include "ui/icons.h"
#include "ui/page_skeleton.h"
#include "ui/shared_components.h"
#include "util/redact.h"
#include "widgets/navigator.h"

namespace kiv::messenger {

Q_LOGGING_CATEGORY(lcCrmDetail, "kiv.messenger.crm.detail", QtInfoMsg)

namespace {

// Rethrows the stored exception to reach its message, which passes through redactSecrets() before
// it may enter the log. Anything not derived from std::exception yields the fixed text.
QString detailLogText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromStdString(redactSecrets(e.what()));
  } catch (...) {
  }
  return QStringLiteral("unknown failure");
}

// Absent and empty text look the same to the reader: both become a dash.
QString orDash(const std::optional<std::string>& text) {
  return text && !text->empty() ? QString::fromStdString(*text) : QStringLiteral("—");
}

QWidget* detailProgress() { return kivLoadingPage(nullptr, QStringLiteral("crmProgress")); }

// One scrolling column inset by 16 on a transparent page.
std::pair<QScrollArea*, QVBoxLayout*> detailScroll() {
  auto* scroll = new QScrollArea();
  scroll->setObjectName(QStringLiteral("crmDetailScroll"));
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setAttribute(Qt::WA_TranslucentBackground);
  auto* body = new QWidget();
  auto* centre = new QHBoxLayout(body);
  centre->setContentsMargins(0, 0, 0, 0);
  // A readable measure on wide windows.
  auto* inner = new QWidget();
  inner->setMaximumWidth(760);
  auto* column = new QVBoxLayout(inner);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(8);
  centre->addStretch(1);
  // The stretch of 1000 against 1 on each side gives the column nearly all the width until it
  // reaches its maximum of 760; from there the outer stretches share the rest and centre it. In a
  // viewport of 1160 about 200 remain on each side.
  centre->addWidget(inner, 1000);
  centre->addStretch(1);
  placeScrollPage(scroll, body);
  return {scroll, column};
}

// Pages opened from the CRM section cover the whole window, above the shell's own navigation.
QWidget* fullPageFrom(QWidget* from) {
  Navigator* outer = Navigator::outermost(from);
  // Callers pass the result on as the widget from which Navigator::nearest() starts its search.
  // Without any navigator the widget itself is returned.
  return outer ? outer->stack() : from;
}

QLabel* titleText(const QString& text) {
  auto* title = crmText(text, 24, QFont::Bold);
  title->setObjectName(QStringLiteral("crmDetailTitle"));
  title->setWordWrap(true);
  return title;
}

// Null entries are skipped, so callers can pass a button that exists only under some condition.
// With stretchAfterFirst the free space goes behind the first widget that is present, which pushes
// the others to the far edge; {back, nullptr} leaves the back button alone at the near edge.
QWidget* hbox(std::initializer_list<QWidget*> widgets, int spacing = 8, bool stretchAfterFirst = false) {
  auto* row = new QWidget();
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  bool first = true;
  for (QWidget* w : widgets) {
    if (!w) continue;
    layout->addWidget(w);
    if (first && stretchAfterFirst) layout->addStretch(1);
    first = false;
  }
  return row;
}

// Skips null entries as hbox() does.
QWidget* vbox(const std::vector<QWidget*>& widgets, int spacing = 6) {
  auto* box = new QWidget();
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  for (QWidget* w : widgets) {
    if (w) layout->addWidget(w);
  }
  return box;
}

// "Contacts" and 3 give "Contacts · 3". The number is the size of the list at hand, so a page
// shown from its offline copy, whose contacts and documents were emptied, counts 0.
QString headerCount(const QString& header, std::size_t count) {
  return header + QStringLiteral(" · ") + QString::number(count);
}

CrmCircleButton* backButton(QWidget* page, const KivL10n& strings) {
  QPointer<QWidget> p(page);
  auto* back = new CrmCircleButton(Icon::chevronLeft, strings.navigationBack(), [p] {
    if (p) popPushedPage(p);
  });
  back->setObjectName(QStringLiteral("crmBack"));
  return back;
}

// The organizer panel: the header, three dashes over their labels and the footnote.
QWidget* organizerStats(const KivL10n& strings) {
  auto* row = new QWidget();
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  for (const QString& label : {strings.crmTournaments(), strings.crmMatches(), strings.crmPlayers()}) {
    layout->addWidget(vbox({crmText(QStringLiteral("—"), 20, QFont::Bold), crmMutedText(label)}, 2), 1);
  }
  return vbox({new CrmSectionHeader(QStringLiteral("Orvenna")), row, crmMutedText(strings.crmOrganizerFootnote())});
}

// The space with that id from the context (its own copy when the server is unreachable);
// absent when it is not there or cannot be read.
QCoro::Task<std::optional<CrmSpaceInfo>> lookUpSpace(CrmRpc rpc, std::int64_t spaceId) {
  // A failure is logged and swallowed, because the caller is already showing an offline copy.
  // Without a space that page still appears, only without its write actions.
  std::optional<CrmSpaceInfo> found;
  try {
    auto pending = rpc.context();
    const auto spaces = co_await pending;
    found = crmSpaceById(spaces, spaceId);
  } catch (...) {
    qCInfo(lcCrmDetail).noquote() << "CRM space not looked up:" << detailLogText(std::current_exception());
  }
  co_return found;
}

// Keeps the server's page in the cache for the offline view; a copy that fails to write costs
// only that view.
QCoro::Task<> keepCrmCopy(QPointer<MessengerCacheStore> store, QString key, std::string json, QString what) {
  if (!store) co_return;
  std::exception_ptr writeFailure;
  try {
    auto writing = store->putCrm(key, QString::fromStdString(json));
    co_await writing;
  } catch (...) {
    // The exception is carried out of the handler and logged, never thrown on: the page is already
    // on screen when its copy is written.
    writeFailure = std::current_exception();
  }
  if (writeFailure) {
    qCWarning(lcCrmDetail).noquote() << QStringLiteral("CRM %1 copy not written:").arg(what)
                                     << detailLogText(writeFailure);
  }
}

// Needs a live store; both callers test it just before. A failed removal is swallowed so that it
// cannot take the place of the load error being settled.
QCoro::Task<> dropCrmCopy(QPointer<MessengerCacheStore> store, QString key) {
  try {
    auto removing = store->removeCrm(key);
    co_await removing;
  } catch (...) {
  }
}

// After a failed load: a refusal drops the kept copy; an unreachable server reads it. The
// copy, or none when there is none, the page went meanwhile, or it does not read (then only
// it is dropped).
template <class Page>
QCoro::Task<std::optional<Page>> crmCopyAfterFailure(QPointer<QObject> page, QPointer<MessengerCacheStore> store,
                                                     QString key, std::exception_ptr error) {
  // Once the server refuses access, the kept copy must not remain readable offline, so it goes
  // before anything else is decided.
  if (store && isCrmAccessDenied(error)) {
    auto dropping = dropCrmCopy(store, key);
    co_await dropping;
  }
  // An error that is neither a refusal nor a transport failure ends here: the copy stays in the
  // cache but is not shown, and the page reports the error.
  if (!store || !isCrmTransportFailure(error)) co_return std::nullopt;
  std::optional<QString> copy;
  try {
    auto reading = store->getCrm(key);
    auto read = co_await reading;
    copy = std::move(read);
  } catch (...) {
  }
  if (!copy || !page) co_return std::nullopt;
  std::optional<Page> cached;
  try {
    // A parse or decode error leaves `cached` empty, which the step below takes as the sign to
    // remove the copy. Otherwise the same unreadable text would be tried at each offline load.
    cached = Page::fromJson(proto::parseJson(copy->toStdString()));
  } catch (...) {
  }
  if (!cached && store) {
    auto dropping = dropCrmCopy(store, key);
    co_await dropping;
  }
  co_return cached;
}

// After a load: the fresh page (`fresh`, its cache JSON) kept for the offline view; after a
// failure, the kept copy as crmCopyAfterFailure reads it.
template <class Page>
QCoro::Task<std::optional<Page>> settleCrmCopy(QPointer<QObject> page, QPointer<MessengerCacheStore> store,
                                               QString key, std::exception_ptr error, std::string fresh,
                                               QString what) {
  // On success the return value carries nothing, and crmLoadPage() does not look at it. On failure
  // `fresh` is ignored; it may still be empty, as the error can come before it was filled.
  if (!error) {
    auto keeping = keepCrmCopy(store, key, std::move(fresh), std::move(what));
    co_await keeping;
    co_return std::nullopt;
  }
  auto reading = crmCopyAfterFailure<Page>(page, store, key, error);
  auto cached = co_await reading;
  co_return cached;
}

// The space of a page just fetched: the one the page knows, else the context's; a failure to
// read the context fails the load.
QCoro::Task<std::optional<CrmSpaceInfo>> spaceOfFetched(std::optional<CrmSpaceInfo> known, CrmRpc rpc,
                                                        std::int64_t spaceId) {
  // A known space saves the request. Otherwise an error of the context call passes into
  // crmLoadPage()'s handler and counts as a failed load, so a transport failure here also leads to
  // the offline copy. A context that does not list the space gives an empty result, and the page
  // opens without write actions.
  if (known) co_return known;
  auto gettingContext = rpc.context();
  const auto spaces = co_await gettingContext;
  co_return crmSpaceById(spaces, spaceId);
}

// The space of a page shown from its copy: the one the page knows, else looked up.
QCoro::Task<std::optional<CrmSpaceInfo>> spaceOfCopy(std::optional<CrmSpaceInfo> known, CrmRpc rpc,
                                                     std::int64_t spaceId) {
  // Differs from spaceOfFetched() in that lookUpSpace() absorbs errors: with the server out of
  // reach the copy should still be shown.
  if (known) co_return known;
  auto lookingUp = lookUpSpace(rpc, spaceId);
  auto found = co_await lookingUp;
  co_return found;
}

}  // namespace

template <class Model>
QCoro::Task<> crmLoadPage(QPointer<Model> self) {
  using Page = typename Model::Page;
  // The shared load of both page models. A Model supplies the page type, a static fetch() that
  // does not need the object to stay alive, the cache key and JSON, and the members that show a
  // page. Nothing is emitted at the start, so the current content stays until the outcome is
  // known.
  if (!self) co_return;
  // Client, id, key and store are copied while the model surely exists; the steps after a wait use
  // these copies even if the page has closed.
  const CrmRpc rpc = self->rpc_;
  const std::int64_t id = self->pageId();
  const QString key = self->cacheKey();
  QPointer<MessengerCacheStore> store = rpc.cacheStore();
  std::exception_ptr error;
  std::string fresh;
  try {
    auto fetching = Model::fetch(rpc, id);
    auto fetched = co_await fetching;
    if (!self) co_return;
    auto lookingUp = spaceOfFetched(self->space_, rpc, Model::spaceIdOf(fetched.page));
    auto space = co_await lookingUp;
    if (!self) co_return;
    // Tested again, since another load may have set the space during the wait; the first one found
    // is kept.
    if (!self->space_) self->space_ = std::move(space);
    // Has to come before showFetched(), which receives the page by move.
    fresh = Model::cacheJson(fetched.page);
    self->showFetched(std::move(fetched));
    self->failed_ = false;
    self->offline_ = false;
    // Emitted before the copy is written, so the reader does not wait for the cache. A slot may
    // even destroy the model here: what follows uses the local copies and tests `self`.
    Q_EMIT self->changed();
  } catch (...) {
    // Only stored here, because C++ does not allow co_await inside a handler and settling the copy
    // needs it.
    error = std::current_exception();
  }
  auto settling = settleCrmCopy<Page>(self.data(), store, key, error, std::move(fresh), Model::copyName());
  auto cached = co_await settling;
  if (!error) co_return;
  if (cached && self) {
    // The space id is read from the copy itself, as there is no fetched page to take it from.
    auto lookingUp = spaceOfCopy(self->space_, rpc, Model::spaceIdOf(*cached));
    auto space = co_await lookingUp;
    if (!self) co_return;
    if (!self->space_) self->space_ = std::move(space);
    self->show(std::move(cached));
    self->offline_ = true;
    self->failed_ = false;
    Q_EMIT self->changed();
    co_return;
  }
  if (!self) co_return;
  // Clears what was shown, so after a refusal or another final failure no earlier data stays
  // behind the error page. denied_ then selects which error the page presents.
  self->show(std::nullopt);
  self->failed_ = true;
  self->denied_ = isCrmAccessDenied(error);
  Q_EMIT self->changed();
}

int crmDaysInStage(const proto::Timestamp& since, const QDateTime& now) {
  // Timestamps count microseconds, hence the factor 1000. The division drops part days: 36 hours
  // are 129,600,000,000 microseconds and give 1.
  const std::int64_t micros = now.toMSecsSinceEpoch() * 1000 - since.micros;
  const std::int64_t days = micros / 86'400'000'000LL;
  // A stage change that lies ahead of the local clock gives 0 instead of a negative count, and the
  // upper bound keeps the conversion to int in range.
  return static_cast<int>(std::clamp<std::int64_t>(days, 0, 99999));
}

QString crmCompanyKind(const KivL10n& s, proto::CrmCompanyKind kind) {
  using K = proto::CrmCompanyKind;
  switch (kind) {
    case K::organizer: return s.crmKindOrganizer();
    case K::arena: return s.crmKindArena();
    case K::club: return s.crmKindClub();
    case K::federation: return s.crmKindFederation();
    case K::contest: return s.crmKindContest();
    case K::sponsor: return s.crmKindSponsor();
    case K::media: return s.crmKindMedia();
    case K::foreign_partner: return s.crmKindForeignPartner();
    // Takes `other` as well as any kind without a case of its own.
    default: return s.crmKindOther();
  }
}

QString crmCompanyStatus(const KivL10n& s, proto::CrmCompanyStatus status) {
  using S = proto::CrmCompanyStatus;
  switch (status) {
    case S::paused: return s.crmStatusPaused();
    case S::closed: return s.crmStatusClosed();
    // Every status except paused and closed reads as active.
    default: return s.crmStatusActive();
  }
}

std::optional<CrmSpaceInfo> crmSpaceById(const std::vector<CrmSpaceInfo>& spaces, std::int64_t spaceId) {
  for (const auto& s : spaces) {
    if (s.spaceId == spaceId) return s;
  }
  return std::nullopt;
}

// ---- deal model

CrmDealControllerFactory crmRuntimeDealController() {
  // The runtime is looked up only when the factory is called, not when it is made, so a model can
  // be built before that. Errors thrown inside end in ensureController().
  return [](const CrmRpc& rpc, const proto::CrmDealView& deal) -> std::unique_ptr<CrmController> {
    MessengerRuntime& runtime = KivMessenger::runtime();
    std::int64_t user = deal.ownerUserId;
    try {
      // The signed-in user replaces the deal's owner, who is only the fallback when there is no
      // session.
      user = runtime.currentMessengerUserId();
    } catch (const async::StateError&) {
      // No session: the quick activity still needs someone to write as.
    }
    return std::make_unique<CrmController>(rpc, runtime.cacheStore(), runtime.boundOutbox(), deal.spaceId, user);
  };
}

CrmDealScreenModel::CrmDealScreenModel(std::int64_t dealId, CrmRpc rpc, std::optional<CrmSpaceInfo> space,
                                       QPointer<CrmController> controller, CrmDealControllerFactory makeController,
                                       QObject* parent)
    : QObject(parent),
      dealId_(dealId),
      rpc_(std::move(rpc)),
      space_(std::move(space)),
      given_(std::move(controller)),
      hadGiven_(!given_.isNull()),
      makeController_(makeController ? std::move(makeController) : crmRuntimeDealController()) {}

CrmDealScreenModel::~CrmDealScreenModel() {
  // Only a controller made here is disposed; one that was handed in belongs to its giver and may
  // serve other views.
  if (own_) own_->dispose();
}

// Deal 42 is kept under "deal:42". The prefix keeps it apart from a company with the same number.
QString CrmDealScreenModel::cacheKey() const { return QStringLiteral("deal:") + QString::number(dealId_); }

void CrmDealScreenModel::showAllActivities() {
  if (allActivities_) return;
  allActivities_ = true;
  Q_EMIT changed();
}

// Empty when the list does not hold the deal's pipeline. The offline copy is the deal alone, so a
// page first shown from it can end up here without pipelines; it then shows dashes, no stage bar
// and no button to change the stage.
std::optional<CrmPipelineInfo> CrmDealScreenModel::pipeline() const {
  if (!deal_) return std::nullopt;
  for (const auto& p : pipelines_) {
    if (p.id == deal_->pipelineId) return p;
  }
  return std::nullopt;
}

// Looks only inside the deal's own pipeline. deal_ can be dereferenced in the loop because
// pipeline() is empty without a deal.
std::optional<CrmStageInfo> CrmDealScreenModel::stage() const {
  const auto p = pipeline();
  if (!p) return std::nullopt;
  for (const auto& s : p->stages) {
    if (s.id == deal_->stageId) return s;
  }
  return std::nullopt;
}

// The right is asked for the deal's segment, not the space as a whole, and is false until both
// deal and space are known.
bool CrmDealScreenModel::canWrite() const { return deal_ && space_ && space_->canWriteSegment(deal_->segmentId); }

// hadGiven_ remembers that a controller was handed in even after that one is destroyed. The result
// is then null, and no controller of the page's own takes its place.
CrmController* CrmDealScreenModel::controller() const { return hadGiven_ ? given_.data() : own_.get(); }

std::vector<proto::CrmActivityView> CrmDealScreenModel::shownActivities() const {
  if (!deal_) return {};
  auto recent = crmRecentActivities(deal_->activities);
  // The cut is made on the list as crmRecentActivities() arranges it, not on the order the server
  // sent.
  if (!allActivities_ && recent.size() > kRecentActivities) recent.resize(kRecentActivities);
  return recent;
}

bool CrmDealScreenModel::showAllButton() const {
  // Compares the full list with the limit, so a deal with exactly kRecentActivities entries gets
  // no button: nothing would be hidden.
  return deal_ && !allActivities_ && deal_->activities.size() > kRecentActivities;
}

void CrmDealScreenModel::ensureController(const proto::CrmDealView& deal) {
  // At most one controller is made per model, however many times this is called. After a failure
  // own_ stays null, so a later call tries again.
  if (hadGiven_ || own_) return;
  try {
    own_ = makeController_(rpc_, deal);
  } catch (...) {
    // Without a runtime there is nobody to write as: the write actions stay without one.
    qCInfo(lcCrmDetail).noquote() << "CRM deal controller not made:" << detailLogText(std::current_exception());
  }
}

QCoro::Task<> CrmDealScreenModel::load() { return crmLoadPage(QPointer<CrmDealScreenModel>(this)); }

QCoro::Task<CrmDealScreenModel::Fetched> CrmDealScreenModel::fetch(CrmRpc rpc, std::int64_t dealId) {
  // The requests run one after the other because the second needs the space id from the first. If
  // either fails the load fails, so a deal is not shown as fresh without its pipelines.
  auto gettingDeal = rpc.deal(dealId);
  auto deal = co_await gettingDeal;
  auto gettingPipelines = rpc.pipelines(deal.spaceId);
  auto pipelines = co_await gettingPipelines;
  co_return Fetched{std::move(deal), std::move(pipelines)};
}

std::string CrmDealScreenModel::cacheJson(const Page& deal) { return proto::dumpJson(crmCacheDeal(deal)); }

// ---- deal page

CrmDealScreen::CrmDealScreen(std::int64_t dealId, CrmRpc rpc, std::optional<CrmSpaceInfo> space,
                             QPointer<CrmController> controller, CrmDealControllerFactory makeController,
                             QWidget* parent)
    : QWidget(parent),
      model_(new CrmDealScreenModel(dealId, std::move(rpc), std::move(space), std::move(controller),
                                    std::move(makeController), this)) {
  setObjectName(QStringLiteral("crmDealScreen"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  installBackNavigation(this);
  connect(model_, &CrmDealScreenModel::changed, this, &CrmDealScreen::rebuild);
  // Puts up the progress page, as the model has neither a deal nor a failure yet. The signal is
  // connected before the load starts so that its outcome cannot be missed.
  rebuild();
  async::detach(model_->load());
}

void CrmDealScreen::rebuild() {
  const auto strings = KivL10n::ofOrEnglish(this);
  // A reload or "All" keeps the reader's place on the page; a progress page in between holds
  // no place, the one before it stays.
  if (content_) {
    if (auto now = CrmScrollPlaces::of(content_); !now.empty()) places_ = std::move(now);
  }
  if (content_) {
    // Out of the tree at once (a click of its own may be what rebuilds), deleted later.
    content_->hide();
    content_->setParent(nullptr);
    content_->deleteLater();
  }
  // Tested first, because a failed load has also cleared the deal and would otherwise look like
  // one still running. While a retry runs the flag stays set, so the error page remains until the
  // new outcome arrives.
  if (model_->failed()) {
    content_ = new CrmError([m = QPointer(model_)] { if (m) async::detach(m->load()); }, model_->denied(), this);
  } else if (!model_->deal()) {
    content_ = detailProgress();
  } else {
    content_ = buildReady(*strings);
  }
  column_->addWidget(content_);
  places_.restore(content_);
}

QWidget* CrmDealScreen::buildReady(const KivL10n& strings) {
  // Requires a deal, which rebuild() has checked. The reference serves only while the widgets are
  // built: a reload may replace the deal, so the buttons capture `self` and read the model when
  // clicked.
  const proto::CrmDealView& deal = *model_->deal();
  const CrmTextContext text = CrmTextContext::of(this);
  const auto pipeline = model_->pipeline();
  const auto stage = model_->stage();
  // The right to write decides whether the action buttons for stage and next step exist; the
  // controller decides whether the ones recording an activity have an action.
  const bool write = model_->canWrite();
  CrmController* controller = model_->controller();
  auto [scroll, column] = detailScroll();
  QPointer<CrmDealScreen> self(this);

  // 1. Back and the deal's chat.
  auto* chat = new CrmPill({strings.crmDealChat(), std::nullopt, std::nullopt},
                           [self] { if (self) async::detach(self->openChat()); }, {.tone = CrmPillTone::glass});
  chat->setObjectName(QStringLiteral("crmDealChat"));
  column->addWidget(hbox({backButton(this, strings), chat}, 8, true));
  // 2. Offline.
  if (model_->offline()) {
    auto* line = crmMutedText(strings.crmOfflineCopy(), 12);
    line->setObjectName(QStringLiteral("crmOfflineLine"));
    column->addWidget(line);
  }
  // 3. Company.
  if (deal.company) {
    // A row of the kit: the name over its region, a chevron to the company's page.
    const QString name = QString::fromStdString(deal.company->name);
    auto* title = crmText(name, 0, QFont::DemiBold);
    title->setObjectName(QStringLiteral("crmDealCompanyName"));
    QLabel* region = nullptr;
    if (deal.company->region && !deal.company->region->empty()) {
      region = crmMutedText(QString::fromStdString(*deal.company->region), 12);
      region->setObjectName(QStringLiteral("crmDealCompanyRegion"));
    }
    auto* chevron = new QLabel();
    chevron->setPixmap(iconPixmap(Icon::chevronRight, 20, crmTextColor(this, CrmTextRole::muted)));
    auto* company = new CrmFlatRow(title, region, nullptr, chevron,
                                   [self] { if (self) async::detach(self->openCompany()); });
    company->setObjectName(QStringLiteral("crmDealCompany"));
    company->setAccessibleName(name);
    column->addWidget(new CrmPanel(company, false));
  }
  // 4. Title; 5. amount and owner (server texts escaped in the rich line).
  column->addWidget(titleText(QString::fromStdString(deal.title)));
  auto* money = new QLabel(strings.crmAmount() + QStringLiteral(" <b>") +
                           crmMoney(deal.amount, deal.currency, text.locale).toHtmlEscaped() +
                           QStringLiteral("</b> · ") + strings.crmOwner() + QStringLiteral(" <b>") +
                           orDash(deal.ownerDisplayName).toHtmlEscaped() + QStringLiteral("</b>"));
  money->setObjectName(QStringLiteral("crmDealMoney"));
  money->setTextFormat(Qt::RichText);
  money->setWordWrap(true);
  crmSetTextRole(money, CrmTextRole::plain);
  // The deal's key figures read at the body size under the title, not as a footnote.
  QFont moneyFont = money->font();
  moneyFont.setPixelSize(crmPixels(15));
  money->setFont(moneyFont);
  column->addWidget(money);

  // 6. Stage.
  {
    auto* days = crmMutedText(QString::number(crmDaysInStage(deal.stageChangedAt, text.currentTime())) +
                              strings.crmDaysInStage());
    days->setObjectName(QStringLiteral("crmDealDays"));
    auto* stageLine = crmMutedText(strings.crmStage() + QStringLiteral(" · ") +
                                   (pipeline ? pipeline->name : QStringLiteral("—")));
    stageLine->setObjectName(QStringLiteral("crmDealPipeline"));
    std::vector<QWidget*> parts{hbox({stageLine, days}, 8, true)};
    if (pipeline) {
      // Stays -1 when the stage is not found in the pipeline. For stages with ids 5, 8 and 9 and a
      // deal in stage 8, the bar is made with 3 parts and current 1.
      int current = -1;
      for (std::size_t i = 0; i < pipeline->stages.size(); ++i) {
        if (stage && pipeline->stages[i].id == stage->id) current = static_cast<int>(i);
      }
      auto* bar = new CrmStageBar(static_cast<int>(pipeline->stages.size()), current);
      bar->setObjectName(QStringLiteral("crmDealStageBar"));
      parts.push_back(bar);
    }
    auto* stageName = crmText(stage ? stage->name : QStringLiteral("—"), 17, QFont::DemiBold);
    stageName->setObjectName(QStringLiteral("crmDealStage"));
    // Stays null without the right to write or without a pipeline to choose from, and hbox() then
    // leaves it out.
    CrmPill* change = nullptr;
    if (write && pipeline) {
      change = new CrmPill({strings.crmChangeStage(), std::nullopt, std::nullopt},
                           [self] { if (self) async::detach(self->changeStage()); }, {.tone = CrmPillTone::glass});
      change->setObjectName(QStringLiteral("crmDealChangeStage"));
    }
    parts.push_back(hbox({stageName, change}, 8, true));
    column->addWidget(new CrmPanel(vbox(parts), false));
  }

  // 7. Next step.
  {
    const QString due = deal.nextStepAt ? crmDate(*deal.nextStepAt, text, true) : strings.crmClarify();
    auto* dueLabel = crmMutedText(due);
    dueLabel->setObjectName(QStringLiteral("crmDealDue"));
    dueLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* next = crmText(deal.nextStep && !deal.nextStep->empty() ? QString::fromStdString(*deal.nextStep)
                                                                  : strings.crmClarify(),
                         17, QFont::DemiBold);
    next->setObjectName(QStringLiteral("crmDealNextStep"));
    next->setWordWrap(true);
    // Falls back in two steps: the step's own assignee, then the deal's owner, then a dash.
    const QString assignee = deal.nextStepAssigneeDisplayName && !deal.nextStepAssigneeDisplayName->empty()
                                 ? QString::fromStdString(*deal.nextStepAssigneeDisplayName)
                                 : orDash(deal.ownerDisplayName);
    auto* assigneeLine = crmMutedText(strings.crmAssignee() + QStringLiteral(" — ") + assignee, 12);
    assigneeLine->setObjectName(QStringLiteral("crmDealAssignee"));
    std::vector<QWidget*> parts{new CrmSectionHeader(strings.crmNextStepHeader(), dueLabel, false, true), next,
                                assigneeLine};
    if (write) {
      std::function<void()> done;
      // Recording an activity needs the controller, so without one the pill keeps an empty action.
      // Rescheduling goes through the client alone and always has its action.
      if (controller) done = [self] { if (self) async::detach(self->quickActivity()); };
      auto* donePill = new CrmPill({strings.crmDoneNext(), std::nullopt, std::nullopt}, std::move(done),
                                   {.tone = CrmPillTone::dark, .onPaper = true, .expand = true});
      donePill->setObjectName(QStringLiteral("crmDealDone"));
      auto* later = new CrmPill({strings.crmReschedule(), std::nullopt, std::nullopt},
                                [self] { if (self) async::detach(self->reschedule()); },
                                {.tone = CrmPillTone::outline, .onPaper = true, .expand = true});
      later->setObjectName(QStringLiteral("crmDealReschedule"));
      auto* row = new QWidget();
      auto* layout = new QHBoxLayout(row);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(8);
      layout->addWidget(donePill, 1);
      layout->addWidget(later, 1);
      parts.push_back(row);
    }
    auto* card = vbox(parts);
    crmMarkPaper(card);
    column->addWidget(new CrmPanel(card, true));
  }

  // 8. Organizer.
  column->addWidget(new CrmPanel(organizerStats(strings), false));

  // 9. Contacts.
  {
    std::vector<QWidget*> parts{new CrmSectionHeader(headerCount(strings.crmContacts(), deal.contacts.size()))};
    for (const auto& c : deal.contacts) parts.push_back(new CrmContactTile(c, false));
    auto* panel = new CrmPanel(vbox(parts), false);
    panel->setObjectName(QStringLiteral("crmDealContacts"));
    column->addWidget(panel);
  }

  // 10. Activities; 11. all.
  {
    std::function<void()> add;
    // The pill is part of the header in any case; without the right to write or without a
    // controller it gets no action.
    if (write && controller) add = [self] { if (self) async::detach(self->quickActivity()); };
    auto* addPill = new CrmPill({QStringLiteral("+ ") + strings.crmActivityTitle(), std::nullopt, std::nullopt},
                                std::move(add), {.tone = CrmPillTone::glass});
    addPill->setObjectName(QStringLiteral("crmDealAddActivity"));
    std::vector<QWidget*> parts{new CrmSectionHeader(strings.crmActivities(), addPill)};
    if (model_->deal()->activities.size() > 0) parts.push_back(new CrmActivityList(model_->shownActivities(), this));
    auto* panel = new CrmPanel(vbox(parts), false);
    panel->setObjectName(QStringLiteral("crmDealActivities"));
    column->addWidget(panel);
    if (model_->showAllButton()) {
      auto* all = new QPushButton(strings.crmAll());
      all->setObjectName(QStringLiteral("crmDealAllActivities"));
      all->setFlat(true);
      all->setCursor(Qt::PointingHandCursor);
      // The model keeps the choice and emits changed(), which rebuilds the page with the full list
      // and without this button.
      connect(all, &QPushButton::clicked, this, [m = QPointer(model_)] { if (m) m->showAllActivities(); });
      column->addWidget(all, 0, Qt::AlignLeft);
    }
  }

  // 12. Documents.
  {
    std::vector<QWidget*> parts{new CrmSectionHeader(headerCount(strings.crmDocuments(), deal.documents.size()))};
    for (const auto& d : deal.documents) parts.push_back(new CrmDocumentTile(d, model_->rpc()));
    auto* panel = new CrmPanel(vbox(parts), false);
    panel->setObjectName(QStringLiteral("crmDealDocuments"));
    column->addWidget(panel);
  }
  // Takes up the spare height, so a short page keeps its sections together at the top.
  column->addStretch(1);
  return scroll;
}

QCoro::Task<> CrmDealScreen::openChat() { return runOpenChat(this); }

QCoro::Task<> CrmDealScreen::runOpenChat(QPointer<CrmDealScreen> self) {
  if (!self || !self->model_->deal()) co_return;
  // Id and client are copied before the wait, since the page and its model may be gone when the
  // room id arrives.
  const std::int64_t dealId = self->model_->deal()->id;
  const CrmRpc rpc = self->model_->rpc();
  std::exception_ptr failure;
  std::int64_t roomId = 0;
  try {
    auto asking = rpc.call<std::int64_t>([dealId](rpc::Client& c) { return c.crm.getOrCreateDealRoom(dealId); });
    const std::int64_t room = co_await asking;
    roomId = room;
  } catch (...) {
    failure = std::current_exception();
  }
  // With the page closed there is nowhere to show an error, and the user no longer expects the
  // chat to open, so both outcomes are dropped.
  if (!self) co_return;
  if (failure) {
    crmShowError(self, failure);
    co_return;
  }
  try {
    auto opening = KivMessenger::openRoom(self, roomId);
    co_await opening;
  } catch (...) {
    if (self) crmShowError(self, std::current_exception());
  }
}

QCoro::Task<> CrmDealScreen::changeStage() { return runChangeStage(this); }

QCoro::Task<> CrmDealScreen::runChangeStage(QPointer<CrmDealScreen> self) {
  if (!self || !self->model_->deal()) co_return;
  const auto pipeline = self->model_->pipeline();
  if (!pipeline) co_return;
  // Deal and pipeline are copies: a reload may replace the model's data while the dialog is open,
  // and the chosen id must be looked up in the same stages that were offered.
  const proto::CrmDealView deal = *self->model_->deal();
  std::vector<std::pair<std::int64_t, QString>> options;
  for (const auto& s : pipeline->stages) options.emplace_back(s.id, s.name);
  const QString title = KivL10n::ofOrEnglish(self)->crmChangeStage();
  auto choosing = crmChoiceDialog(self, title, std::move(options));
  const std::optional<std::int64_t> chosen = co_await choosing;
  // Nothing chosen means nothing is sent to the server.
  if (!self || !chosen) co_return;
  std::optional<CrmStageInfo> stage;
  for (const auto& s : pipeline->stages) {
    if (s.id == *chosen) stage = s;
  }
  if (!stage) co_return;
  QPointer<CrmDealScreenModel> model = self->model_;
  auto moving = crmMoveStage(self, self->model_->rpc(), deal, *stage, [model]() -> QCoro::Task<> {
    // The callback has to return a task in either case, so when the page has gone it gives one
    // that finishes at once.
    return model ? model->load() : QCoro::Task<>([]() -> QCoro::Task<> { co_return; }());
  });
  co_await moving;
}

QCoro::Task<> CrmDealScreen::quickActivity() { return runQuickActivity(this); }

QCoro::Task<> CrmDealScreen::runQuickActivity(QPointer<CrmDealScreen> self) {
  if (!self || !self->model_->deal() || !self->model_->controller()) co_return;
  // Stays empty while the space is unknown; the sheet opens all the same.
  std::optional<std::int64_t> agentRoom;
  if (self->model_->space()) agentRoom = self->model_->space()->agentRoomId;
  try {
    auto sheet = crmQuickActivity(self, self->model_->controller(), *self->model_->deal(), agentRoom);
    co_await sheet;
  } catch (...) {
    // The sheet reports its own failures.
  }
  if (!self) co_return;
  // Runs however the sheet ended, so a recorded activity appears and a cancelled sheet costs one
  // extra load.
  auto reloading = self->model_->load();
  co_await reloading;
}

QCoro::Task<> CrmDealScreen::reschedule() { return runReschedule(this); }

QCoro::Task<> CrmDealScreen::runReschedule(QPointer<CrmDealScreen> self) {
  if (!self || !self->model_->deal()) co_return;
  QPointer<CrmDealScreenModel> model = self->model_;
  auto rescheduling = crmReschedule(self, self->model_->rpc(), *self->model_->deal(), [model]() -> QCoro::Task<> {
    // As in runChangeStage(), a finished task stands in when the model has gone.
    return model ? model->load() : QCoro::Task<>([]() -> QCoro::Task<> { co_return; }());
  });
  co_await rescheduling;
}

QCoro::Task<> CrmDealScreen::openCompany() { return runOpenCompany(this); }

QCoro::Task<> CrmDealScreen::runOpenCompany(QPointer<CrmDealScreen> self) {
  if (!self || !self->model_->deal() || !self->model_->deal()->company) co_return;
  // Hands over the space this page knows, which spares the company page a context request.
  auto opening = crmOpenCompanyPage(self, self->model_->rpc(), self->model_->space(),
                                    self->model_->deal()->company->id);
  co_await opening;
}

namespace {

// Turns the completion of a route into a plain task, for callers that wait for the page to end but
// have no use for its result.
QCoro::Task<> awaitPage(async::Completion<RouteResult> route) {
  RouteResult ignored = co_await route;
  Q_UNUSED(ignored);
}

}  // namespace

QCoro::Task<> crmOpenDealPage(QWidget* from, CrmRpc rpc, std::optional<CrmSpaceInfo> space,
                              QPointer<CrmController> controller, std::int64_t dealId) {
  Navigator* navigator = Navigator::nearest(from);
  // No navigator means no page and a task that is already finished; KivMessenger::openDeal()
  // throws in the same case.
  if (!navigator) return QCoro::Task<>([]() -> QCoro::Task<> { co_return; }());
  // An ordinary function, not a coroutine: the push is done by the time it returns, so `from` is
  // not needed during the wait. The builder captures its values by copy.
  auto route = navigator->push([rpc, space, controller, dealId]() -> QWidget* {
    return new CrmDealScreen(dealId, rpc, space, controller);
  });
  return awaitPage(std::move(route));
}

QCoro::Task<> crmOpenCompanyPage(QWidget* from, CrmRpc rpc, std::optional<CrmSpaceInfo> space,
                                 std::int64_t companyId) {
  Navigator* navigator = Navigator::nearest(from);
  if (!navigator) return QCoro::Task<>([]() -> QCoro::Task<> { co_return; }());
  auto route = navigator->push([rpc, space, companyId]() -> QWidget* {
    return new CrmCompanyScreen(companyId, rpc, space);
  });
  return awaitPage(std::move(route));
}

// ---- company model

proto::Json crmCacheCompany(const proto::CrmCompanyDetails& details) {
  // Starts from the full JSON and blanks what must not be kept on the device: people, history,
  // files and the company's notes. The lists become empty arrays instead of vanishing, so the keys
  // remain for Page::fromJson(). Each deal goes through crmCacheDeal() and loses its own contacts,
  // activities and documents too; a company with 2 contacts and 3 deals is kept with none and 3.
  proto::Json json = details.toJson();
  json["contacts"] = proto::Json::array();
  json["activities"] = proto::Json::array();
  json["documents"] = proto::Json::array();
  proto::Json company = details.company.toJson();
  company["notes"] = nullptr;
  json["company"] = company;
  proto::Json deals = proto::Json::array();
  for (const auto& d : details.deals) deals.push_back(crmCacheDeal(d));
  json["deals"] = deals;
  return json;
}

CrmCompanyScreenModel::CrmCompanyScreenModel(std::int64_t companyId, CrmRpc rpc, std::optional<CrmSpaceInfo> space,
                                             QObject* parent)
    : QObject(parent), companyId_(companyId), rpc_(std::move(rpc)), space_(std::move(space)) {}

QString CrmCompanyScreenModel::cacheKey() const { return QStringLiteral("company:") + QString::number(companyId_); }

QString CrmCompanyScreenModel::ownerName() const {
  if (!details_) return QStringLiteral("—");
  // The name is borrowed from the first deal with the same owner as the company. With owner 7 and
  // deals owned by 3 and 7 it comes from the second; if no deal matches, a dash is shown although
  // the owner's id is known.
  for (const auto& d : details_->deals) {
    if (d.ownerUserId == details_->company.ownerUserId) return orDash(d.ownerDisplayName);
  }
  return QStringLiteral("—");
}

QString CrmCompanyScreenModel::regionText() const {
  if (!details_) return QStringLiteral("—");
  const auto& c = details_->company;
  // The company's own region comes first, then the name of its segment in the space, then a dash.
  // The middle step needs the space, so the text can change once the space is known.
  if (c.region && !c.region->empty()) return QString::fromStdString(*c.region);
  if (space_) {
    for (const auto& s : space_->segments) {
      if (s.id == c.segmentId) return s.name;
    }
  }
  return QStringLiteral("—");
}

// Asks for the right to write in the space, with no segment named; a contact below is tied to the
// company's segment and needs the right there.
bool CrmCompanyScreenModel::canAddDeal() const { return space_ && space_->canWrite(); }

bool CrmCompanyScreenModel::canAddContact() const {
  return details_ && space_ && space_->canWriteSegment(details_->company.segmentId);
}

QCoro::Task<> CrmCompanyScreenModel::load() { return crmLoadPage(QPointer<CrmCompanyScreenModel>(this)); }

QCoro::Task<CrmCompanyScreenModel::Fetched> CrmCompanyScreenModel::fetch(CrmRpc rpc, std::int64_t companyId) {
  auto getting = rpc.company(companyId);
  auto details = co_await getting;
  co_return Fetched{std::move(details)};
}

std::string CrmCompanyScreenModel::cacheJson(const Page& details) {
  return proto::dumpJson(crmCacheCompany(details));
}

// ---- company page

CrmCompanyScreen::CrmCompanyScreen(std::int64_t companyId, CrmRpc rpc, std::optional<CrmSpaceInfo> space,
                                   QWidget* parent)
    : QWidget(parent), model_(new CrmCompanyScreenModel(companyId, std::move(rpc), std::move(space), this)) {
  setObjectName(QStringLiteral("crmCompanyScreen"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  installBackNavigation(this);
  connect(model_, &CrmCompanyScreenModel::changed, this, &CrmCompanyScreen::rebuild);
  rebuild();
  async::detach(model_->load());
}

void CrmCompanyScreen::rebuild() {
  const auto strings = KivL10n::ofOrEnglish(this);
  if (content_) {
    // Out of the tree at once (a click of its own may be what rebuilds), deleted later.
    content_->hide();
    content_->setParent(nullptr);
    content_->deleteLater();
  }
  if (model_->failed()) {
    content_ = new CrmError([m = QPointer(model_)] { if (m) async::detach(m->load()); }, model_->denied(), this);
  } else if (!model_->details()) {
    content_ = detailProgress();
  } else {
    content_ = buildReady(*strings);
  }
  column_->addWidget(content_);
}

QWidget* CrmCompanyScreen::buildReady(const KivL10n& strings) {
  const proto::CrmCompanyDetails& details = *model_->details();
  const proto::CrmCompanyView& company = details.company;
  const CrmTextContext text = CrmTextContext::of(this);
  auto [scroll, column] = detailScroll();
  QPointer<CrmCompanyScreen> self(this);

  // 1. Back and "+ Deal".
  CrmPill* addDeal = nullptr;
  if (model_->canAddDeal()) {
    addDeal = new CrmPill({strings.crmAddDeal(), std::nullopt, std::nullopt},
                          [self] { if (self) async::detach(self->addDeal()); }, {.tone = CrmPillTone::accent});
    addDeal->setObjectName(QStringLiteral("crmCompanyAddDeal"));
  }
  column->addWidget(hbox({backButton(this, strings), addDeal}, 8, true));
  // 2. Kind, region, status.
  {
    auto* row = new QWidget();
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    const QString labels[] = {crmCompanyKind(strings, company.kind), model_->regionText(),
                              crmCompanyStatus(strings, company.status)};
    // Runs parallel to `labels`: the object name at a position belongs to the label at the same
    // position, so both must change together.
    const char* names[] = {"crmCompanyKind", "crmCompanyRegion", "crmCompanyStatus"};
    for (int i = 0; i < 3; ++i) {
      // The empty callback makes these pills plain labels.
      auto* pill = new CrmPill({labels[i], std::nullopt, std::nullopt}, {}, {.tone = CrmPillTone::glass, .height = 30});
      pill->setObjectName(QLatin1String(names[i]));
      layout->addWidget(pill);
    }
    layout->addStretch(1);
    column->addWidget(row);
  }
  // 3. Offline; 4. name; 5. owner and website (plain text, never a link).
  if (model_->offline()) {
    auto* line = crmMutedText(strings.crmOfflineCopy(), 12);
    line->setObjectName(QStringLiteral("crmOfflineLine"));
    column->addWidget(line);
  }
  column->addWidget(titleText(QString::fromStdString(company.name)));
  QString ownerLine = strings.crmOwner() + QLatin1Char(' ') + model_->ownerName();
  if (company.website && !company.website->empty()) {
    ownerLine += QStringLiteral(" · ") + QString::fromStdString(*company.website);
  }
  auto* owner = crmMutedText(ownerLine, 13);
  owner->setObjectName(QStringLiteral("crmCompanyOwner"));
  owner->setWordWrap(true);
  column->addWidget(owner);
  // 6. Organizer.
  {
    auto* link = new CrmPill({strings.crmLinkOrganizer(), std::nullopt, std::nullopt}, {},
                             {.tone = CrmPillTone::outline});
    auto* organizerText = crmText(strings.crmOrganizerText());
    organizerText->setObjectName(QStringLiteral("crmCompanyOrganizer"));
    organizerText->setWordWrap(true);
    column->addWidget(new CrmPanel(vbox({new CrmSectionHeader(QStringLiteral("Orvenna"), link), organizerText}), false));
  }
  // 7. Deals.
  {
    std::vector<QWidget*> parts{new CrmSectionHeader(headerCount(strings.crmDeals(), details.deals.size()))};
    for (const auto& d : details.deals) {
      auto* title = crmText(QString::fromStdString(d.title), 0, QFont::Bold);
      auto* due = crmMutedText(d.nextStepAt ? crmDate(*d.nextStepAt, text, true) : strings.crmClarify());
      auto* amount = crmText(crmMoney(d.amount, d.currency, text.locale), 0, QFont::DemiBold);
      amount->setStyleSheet(QStringLiteral("color: palette(highlight);"));
      // Copied out, because `d` refers to the model's details, which a reload replaces while the
      // row may still be there to be clicked.
      const std::int64_t id = d.id;
      auto* row = new CrmFlatRow(title, due, nullptr, amount, [self, id] { if (self) async::detach(self->openDeal(id)); });
      row->setObjectName(QStringLiteral("crmCompanyDeal"));
      parts.push_back(new CrmGlassCard(row, {.radius = 16, .inset = QMargins(12, 2, 12, 2)}));
    }
    column->addWidget(new CrmPanel(vbox(parts), false));
  }
  // 8. Contacts.
  {
    CrmPill* add = nullptr;
    if (model_->canAddContact()) {
      add = new CrmPill({strings.crmAddContact(), std::nullopt, std::nullopt},
                        [self] { if (self) async::detach(self->addContact()); }, {.tone = CrmPillTone::outline});
      add->setObjectName(QStringLiteral("crmCompanyAddContact"));
    }
    std::vector<QWidget*> parts{new CrmSectionHeader(headerCount(strings.crmContacts(), details.contacts.size()), add)};
    for (const auto& c : details.contacts) parts.push_back(new CrmContactTile(c, true));
    auto* note = crmMutedText(strings.crmPersonalDataNote(), 11.5);
    note->setWordWrap(true);
    parts.push_back(note);
    column->addWidget(new CrmPanel(vbox(parts), false));
  }
  // 9. Notes.
  {
    auto* notes = crmText(orDash(company.notes));
    notes->setObjectName(QStringLiteral("crmCompanyNotes"));
    notes->setWordWrap(true);
    column->addWidget(new CrmPanel(vbox({new CrmSectionHeader(strings.crmNotes()), notes}), false));
  }
  // 10. Activities, all of them in the order received.
  {
    std::vector<QWidget*> parts{new CrmSectionHeader(strings.crmLatestActivities())};
    if (!details.activities.empty()) parts.push_back(new CrmActivityList(details.activities, this));
    column->addWidget(new CrmPanel(vbox(parts), false));
  }
  column->addStretch(1);
  return scroll;
}

QCoro::Task<> CrmCompanyScreen::addDeal() { return runAddDeal(this); }

QCoro::Task<> CrmCompanyScreen::runAddDeal(QPointer<CrmCompanyScreen> self) {
  // The new deal is created in the space and for the company, so both must be known before the
  // form opens.
  if (!self || !self->model_->details() || !self->model_->space()) co_return;
  // The page shows the new deal only when it loads again.
  auto creating = crmCreateDeal(self, self->model_->rpc(), *self->model_->space(), self->model_->details()->company);
  co_await creating;
}

QCoro::Task<> CrmCompanyScreen::addContact() { return runAddContact(this); }

QCoro::Task<> CrmCompanyScreen::runAddContact(QPointer<CrmCompanyScreen> self) {
  if (!self || !self->model_->details()) co_return;
  auto creating = crmCreateContact(self, self->model_->rpc(), self->model_->details()->company);
  co_await creating;
  if (!self) co_return;
  // Runs when the form has ended in either way, so the page shows a contact that was just added.
  auto reloading = self->model_->load();
  co_await reloading;
}

QCoro::Task<> CrmCompanyScreen::openDeal(std::int64_t dealId) { return runOpenDeal(this, dealId); }

QCoro::Task<> CrmCompanyScreen::runOpenDeal(QPointer<CrmCompanyScreen> self, std::int64_t dealId) {
  if (!self) co_return;
  // The null controller makes the deal page obtain its own through the factory once it needs one.
  auto opening = crmOpenDealPage(self, self->model_->rpc(), self->model_->space(), nullptr, dealId);
  co_await opening;
}

// ---- companies list

CrmCompaniesModel::CrmCompaniesModel(CrmRpc rpc, QObject* parent) : QAbstractListModel(parent), rpc_(std::move(rpc)) {}

void CrmCompaniesModel::setSpace(const CrmSpaceInfo& space) {
  // Compared before space_ is overwritten. The same space with changed rights is stored without a
  // load, which matters because the CRM screen calls this each time it rebuilds its body.
  const bool other = !space_ || space_->spaceId != space.spaceId;
  space_ = space;
  if (other) async::detach(load(false));
}

int CrmCompaniesModel::rowCount(const QModelIndex& parent) const {
  // A flat list: rows have no children, so a valid parent yields 0.
  return parent.isValid() ? 0 : static_cast<int>(companies_.size());
}

QVariant CrmCompaniesModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const auto& c = companies_[std::size_t(index.row())];
  if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return QString::fromStdString(c.name);
  if (role == kCompanyIdRole) return QVariant::fromValue<qlonglong>(c.id);
  return {};
}

QCoro::Task<> CrmCompaniesModel::load(bool more) {
  // Ignoring a repeated request for more keeps a double click from asking for the same cursor
  // twice and adding its rows twice. A load from the start always goes ahead and supersedes the
  // one in flight.
  if (more && (loading_ || !hasMore_)) return QCoro::Task<>([]() -> QCoro::Task<> { co_return; }());
  return runLoad(this, more);
}

QCoro::Task<> CrmCompaniesModel::runLoad(QPointer<CrmCompaniesModel> self, bool more) {
  if (!self || !self->space_) co_return;
  const std::uint64_t generation = ++self->generation_;
  self->loading_ = true;
  self->error_ = nullptr;
  Q_EMIT self->stateChanged();
  std::optional<std::int64_t> cursor;
  // The server continues after the last company held, so a list ending with id 57 asks with cursor
  // 57. An empty list sends no cursor and gets the first page.
  if (more && !self->companies_.empty()) cursor = self->companies_.back().id;
  const CrmRpc rpc = self->rpc_;
  const std::int64_t spaceId = self->space_->spaceId;
  std::vector<proto::CrmCompanyView> page;
  std::exception_ptr failure;
  try {
    auto asking = rpc.companies(spaceId, cursor);
    auto answer = co_await asking;
    page = std::move(answer);
  } catch (...) {
    failure = std::current_exception();
  }
  // A superseded request leaves loading_ alone, since the flag now belongs to the newer one, which
  // clears it when it ends.
  if (!self || generation != self->generation_) co_return;
  self->beginResetModel();
  if (failure) {
    self->error_ = failure;
    // A failure on a later page empties the list as well. The error page takes its place, and its
    // retry starts again from the first page.
    self->companies_.clear();
    self->hasMore_ = false;
  } else {
    // A full page is taken as a sign that more may follow. If the last page happens to be exactly
    // full, one more request returns no rows and turns this off.
    self->hasMore_ = page.size() == kPage;
    if (more) {
      self->companies_.insert(self->companies_.end(), page.begin(), page.end());
    } else {
      self->companies_ = std::move(page);
    }
  }
  // Set before the reset ends, so views that react to it already see the final state.
  self->loading_ = false;
  self->endResetModel();
  Q_EMIT self->stateChanged();
}

CrmCompanies::CrmCompanies(CrmCompaniesModel* model, QWidget* parent) : QWidget(parent), model_(model) {
  setObjectName(QStringLiteral("crmCompanies"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  list_ = new QListView(this);
  list_->setObjectName(QStringLiteral("crmCompanyList"));
  list_->setModel(model);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setUniformItemSizes(true);
  list_->setSpacing(2);
  list_->setAttribute(Qt::WA_TranslucentBackground);
  list_->viewport()->setAutoFillBackground(false);
  list_->setStyleSheet(QStringLiteral("QListView::item { padding: 12px 20px; }"));
  // One handler for the click and for installRowEnter(). It takes the company's id through the
  // model's role, not from the row number, and the space as it is at that moment.
  const auto openRow = [this](const QModelIndex& index) {
    if (!model_ || !model_->space()) return;
    const std::int64_t id = index.data(CrmCompaniesModel::kCompanyIdRole).toLongLong();
    async::detach(crmOpenCompanyPage(fullPageFrom(this), model_->rpc(), model_->space(), id));
  };
  connect(list_, &QListView::clicked, this, openRow);
  installRowEnter(list_, openRow);
  connect(model, &CrmCompaniesModel::stateChanged, this, &CrmCompanies::rebuild);
  rebuild();
}

void CrmCompanies::rebuild() {
  if (!model_) return;
  const auto strings = KivL10n::ofOrEnglish(this);
  if (content_) {
    // Out of the tree at once (a click of its own may be what rebuilds), deleted later.
    content_->hide();
    content_->setParent(nullptr);
    content_->deleteLater();
    content_ = nullptr;
  }
  // The list view is kept for the widget's whole life and only hidden or shown; content_ is the
  // part made anew: an error, progress, the button for more, or the empty text.
  list_->hide();
  if (model_->error()) {
    content_ = new CrmError([m = model_] { if (m) async::detach(m->load(false)); },
                            isCrmAccessDenied(model_->error()), this);
  } else if (model_->loading() && model_->companies().empty()) {
    // Only for a load with nothing to show yet. While a further page loads, the rows already there
    // stay visible.
    content_ = detailProgress();
  } else if (!model_->companies().empty()) {
    list_->show();
    if (model_->hasMore()) {
      auto* more = new QPushButton(strings->crmLoadMore());
      more->setObjectName(QStringLiteral("crmLoadMore"));
      more->setFlat(true);
      // No action while a page loads.
      connect(more, &QPushButton::clicked, this, [m = model_] { if (m) async::detach(m->load(true)); });
      content_ = more;
    }
  } else {
    auto* empty = crmText(strings->crmNothingYet());
    empty->setObjectName(QStringLiteral("crmNothingYet"));
    empty->setAlignment(Qt::AlignCenter);
    content_ = empty;
  }
  column_->removeWidget(list_);
  // isVisibleTo() tells whether the list would show along with this widget; isVisible() would
  // still be false while the window itself is not on screen. A hidden list stays out of the
  // layout, so the content gets all the space; below a visible list it takes only its own height
  // and is centred.
  if (list_->isVisibleTo(this)) column_->addWidget(list_, 1);
  if (content_) column_->addWidget(content_, list_->isVisibleTo(this) ? 0 : 1, list_->isVisibleTo(this) ? Qt::AlignHCenter : Qt::Alignment());
}

QCoro::Task<> KivMessenger::openDeal(QWidget* context, std::int64_t dealId) {
  Navigator* navigator = Navigator::nearest(context);
  // This is a coroutine, so the error travels in the returned task to whoever awaits it.
  if (!navigator) throw async::StateError("KivMessenger.openDeal: no navigator above the widget");
  // The builder takes the client: without one the page fails as it is built.
  auto route = navigator->push([dealId]() -> QWidget* {
    // With no space given the page takes it from the context, and with no controller it makes its
    // own.
    return new CrmDealScreen(dealId, CrmRpc::overRuntime(), std::nullopt, nullptr);
  });
  RouteResult ignored = co_await route;
  Q_UNUSED(ignored);
}

// ---- registration

void installCrmDetail() {
  ChatScreen::setDealOpener([](QWidget* from, std::int64_t dealId) {
    async::detach(KivMessenger::openDeal(from, dealId));
  });
  // Starts from the seams already set and changes three of them, so the others survive when the
  // set is written back.
  CrmScreenSeams seams = crmScreenSeams();
  seams.dealPage = [](QWidget* from, CrmRpc rpc, CrmSpaceInfo space, QPointer<CrmController> controller,
                      std::int64_t dealId) {
    // fullPageFrom() moves the starting point to the outermost navigator, so the page covers the
    // whole window.
    return crmOpenDealPage(fullPageFrom(from), std::move(rpc), std::move(space), std::move(controller), dealId);
  };
  seams.newDeal = [](QWidget* from, CrmRpc rpc, CrmSpaceInfo space) {
    return crmCreateDeal(from, std::move(rpc), std::move(space), std::nullopt);
  };
  seams.companiesBody = [](CrmScreen& screen) -> QWidget* {
    const auto& rpc = screen.model().rpc();
    const auto& space = screen.model().space();
    // Until the screen has both a client and a space there is nothing to list, so an empty widget
    // fills the body.
    if (!rpc || !space) return new QWidget();
    // One list per screen: the screen rebuilds its body often, the list keeps its pages.
    auto* model = screen.findChild<CrmCompaniesModel*>(QStringLiteral("crmCompaniesModel"), Qt::FindDirectChildrenOnly);
    if (!model) {
      model = new CrmCompaniesModel(*rpc, &screen);
      // The name is what findChild() above looks for. Without it each rebuild would make another
      // model and load the first page again. As a direct child of the screen the model also ends
      // with it.
      model->setObjectName(QStringLiteral("crmCompaniesModel"));
    }
    model->setSpace(*space);
    return new CrmCompanies(model);
  };
  setCrmScreenSeams(std::move(seams));
}

}  // namespace kiv::messenger
