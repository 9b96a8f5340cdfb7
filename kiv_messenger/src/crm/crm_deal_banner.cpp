/*
 * Shows the deal of a chat room as one clickable row and keeps it current. A new revision in the
 * room starts a debounce; when it runs out, a load reads the deal, takes its stage name from a
 * cached catalog of pipelines and emits changed(), upon which the widget builds its row anew.
 * Loads may overlap: a generation number lets only the latest one write what is shown, while loads
 * for one space await the same catalog fetch. The coroutines hold their object through a QPointer
 * and test it after a wait before they use members again.
 */
#include "crm/crm_deal_banner.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "async/detach.h"
#include "async/errors.h"
#include "chat/chat_screen.h"
#include "crm/crm_components.h"
#include "i18n/kiv_l10n.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "ui/icons.h"
#include "ui/theme_access.h"

namespace kiv::messenger {

namespace {

const QString kDash = QStringLiteral("—");

// Searches all pipelines of the space, not only the deal's own. False is what makes runLoad()
// fetch the catalog a second time.
bool knowsStage(const std::vector<CrmPipelineInfo>& pipelines, std::int64_t stageId) {
  for (const auto& p : pipelines) {
    for (const auto& s : p.stages) {
      if (s.id == stageId) return true;
    }
  }
  return false;
}

std::optional<QString> stageNameIn(const std::vector<CrmPipelineInfo>& pipelines, std::int64_t stageId) {
  for (const auto& p : pipelines) {
    for (const auto& s : p.stages) {
      if (s.id == stageId) return s.name;
    }
  }
  return std::nullopt;
}

// Runs detached, so its outcome reaches the waiting loads only through `into`. Without the catch a
// failed request would leave them suspended. The client is taken by value and stays usable when
// the model goes first.
QCoro::Task<> fetchPipelines(CrmRpc rpc, std::int64_t spaceId,
                             async::Completion<std::vector<CrmPipelineInfo>> into) {
  try {
    auto fetching = rpc.pipelines(spaceId);
    std::vector<CrmPipelineInfo> pipelines = co_await fetching;
    into.complete(std::move(pipelines));
  } catch (...) {
    into.fail(std::current_exception());
  }
}

class Chevron : public QWidget {
 public:
  explicit Chevron(QWidget* parent = nullptr) : QWidget(parent) { setFixedSize(18, 18); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintIcon(p, Icon::chevronRight, QRectF(rect()), crmTextColor(this, CrmTextRole::muted));
  }
};

}  // namespace

// An empty string counts as missing in both parts: stage "Talks" with an empty next step gives
// "Talks · " and the clarify text.
QString crmDealBannerTitle(const KivL10n& strings, const std::optional<QString>& stageName,
                           const proto::CrmDealView& deal) {
  const QString stage = stageName && !stageName->isEmpty() ? *stageName : kDash;
  const QString step = deal.nextStep && !deal.nextStep->empty() ? QString::fromStdString(*deal.nextStep)
                                                                 : strings.crmClarify();
  return stage + QStringLiteral(" · ") + step;
}

QString crmDealBannerSubtitle(const proto::CrmDealView& deal, const CrmTextContext& context) {
  return deal.nextStepAt ? crmDate(*deal.nextStepAt, context, true) : kDash;
}

// ---- model

CrmDealBannerModel::CrmDealBannerModel(CrmRpc rpc, QPointer<CrmRoomController> room, async::Scheduler& scheduler,
                                       QObject* parent)
    : QObject(parent),
      rpc_(std::move(rpc)),
      scheduler_(&scheduler),
      debounce_(scheduler, [this] { async::detach(load()); }) {
  // Only subscribes. Nothing loads until setDeal() supplies an id, since runLoad() returns at once
  // without one.
  setRoom(room);
}

// The debounce callback captures `this`, so the timer has to stop before the members go.
CrmDealBannerModel::~CrmDealBannerModel() {
  ++generation_;
  debounce_.stop();
  disconnect(roomConnection_);
}

void CrmDealBannerModel::setRoom(QPointer<CrmRoomController> room) {
  // A null room gets past this test, so a subscription left from an earlier room is still cut.
  if (room == room_ && room_) return;
  disconnect(roomConnection_);
  room_ = room;
  if (!room_) return;
  // What the room already holds counts as seen. With revision 7 here, a changed() that still
  // reports 7 is ignored and 8 starts the debounce.
  seenRevision_ = room_->revision();
  roomConnection_ = connect(room_, &CrmRoomController::changed, this, &CrmDealBannerModel::onRoomChanged);
}

void CrmDealBannerModel::setDeal(std::int64_t dealId) {
  if (dealId_ == dealId) return;
  dealId_ = dealId;
  // Cleared before the load, so the old deal's text never stands under the new id while the
  // request runs.
  deal_.reset();
  stageName_.reset();
  Q_EMIT changed();
  async::detach(load());
}

void CrmDealBannerModel::onRoomChanged() {
  if (!room_ || room_->revision() == seenRevision_) return;
  seenRevision_ = room_->revision();
  // Messages at 0, 100 and 250 ms lead to a single load at 550 ms.
  debounce_.start(kDebounce);
}

QCoro::Task<> CrmDealBannerModel::load() { return runLoad(this); }

QCoro::Task<> CrmDealBannerModel::runLoad(QPointer<CrmDealBannerModel> self) {
  if (!self || !self->dealId_) co_return;
  // If load 4 starts while load 3 waits, load 3 later finds 3 != 4 and drops its result, be it a
  // deal or a failure.
  const int g = ++self->generation_;
  const CrmRpc rpc = self->rpc_;
  const std::int64_t dealId = *self->dealId_;
  std::optional<proto::CrmDealView> deal;
  std::optional<QString> stage;
  bool failed = false;
  try {
    auto reading = rpc.deal(dealId);
    proto::CrmDealView got = co_await reading;
    deal = std::move(got);
    auto first = catalog(self, deal->spaceId);
    std::vector<CrmPipelineInfo> pipelines = co_await first;
    if (!knowsStage(pipelines, deal->stageId)) {
      // A stage newer than the catalog: fetch the space again, once.
      if (!self) co_return;
      // Erasing makes the next catalog() call start a new fetch. Loads still waiting on the old
      // one keep their own handle to it. If the fresh catalog lacks the stage too, the name stays
      // empty and the title shows a dash.
      self->catalog_.erase(deal->spaceId);
      auto again = catalog(self, deal->spaceId);
      std::vector<CrmPipelineInfo> fresh = co_await again;
      pipelines = std::move(fresh);
    }
    stage = stageNameIn(pipelines, deal->stageId);
  } catch (...) {
    failed = true;
  }
  if (!self || g != self->generation_) co_return;
  if (failed) {
    // A failed reload also takes away a deal that was showing: without deal_ the widget drops its
    // row.
    self->deal_.reset();
    self->stageName_.reset();
  } else {
    self->deal_ = std::move(deal);
    self->stageName_ = std::move(stage);
  }
  Q_EMIT self->changed();
}

QCoro::Task<std::vector<CrmPipelineInfo>> CrmDealBannerModel::catalog(QPointer<CrmDealBannerModel> self,
                                                                      std::int64_t spaceId) {
  if (!self) throw async::StateError("the banner is gone");
  const async::Duration now = self->scheduler_->now();
  // Age counts from the start of the fetch, and an entry aged exactly 300,000 is still used.
  if (auto at = self->fetchedAt_.find(spaceId);
      at != self->fetchedAt_.end() && now - at->second > kCatalogAge) {
    self->catalog_.erase(spaceId);
  }
  Fetch fetch;
  if (auto it = self->catalog_.find(spaceId); it != self->catalog_.end()) {
    fetch = it->second;
  } else {
    // The entry is stored before the request starts, so a load arriving meanwhile finds it and
    // waits on the same completion.
    self->fetchedAt_[spaceId] = now;
    self->catalog_.emplace(spaceId, fetch);
    async::detach(fetchPipelines(self->rpc_, spaceId, fetch));
  }
  std::exception_ptr failure;
  std::vector<CrmPipelineInfo> pipelines;
  try {
    std::vector<CrmPipelineInfo> got = co_await fetch;
    pipelines = std::move(got);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Never reused: the next load fetches anew.
    if (self) {
      // Removes only the entry this call waited on. After an expiry or a refetch for an unknown
      // stage the map may already hold a newer fetch, which must stay.
      if (auto it = self->catalog_.find(spaceId); it != self->catalog_.end() && it->second == fetch) {
        self->catalog_.erase(it);
      }
    }
    std::rethrow_exception(failure);
  }
  co_return pipelines;
}

// ---- widget

CrmDealBanner::CrmDealBanner(CrmRpc rpc, CrmRoomController& room, async::Scheduler* scheduler, CrmDealOpener openDeal,
                             QWidget* parent)
    : ChatDealBanner(parent),
      model_(new CrmDealBannerModel(std::move(rpc), &room,
                                    scheduler ? *scheduler : KivMessenger::runtime().scheduler(), this)),
      openDeal_(std::move(openDeal)) {
  setObjectName(QStringLiteral("crmDealBanner"));
  if (!openDeal_) openDeal_ = [](QWidget* from, std::int64_t dealId) { return KivMessenger::openDeal(from, dealId); };
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  connect(model_, &CrmDealBannerModel::changed, this, &CrmDealBanner::rebuild);
  rebuild();
}

void CrmDealBanner::setDeal(std::int64_t dealId) { model_->setDeal(dealId); }

QCoro::Task<> CrmDealBanner::open() { return runOpen(this); }

QCoro::Task<> CrmDealBanner::runOpen(QPointer<CrmDealBanner> self) {
  if (!self || !self->model_->dealId()) co_return;
  // Copied into the coroutine frame: the page may stay open longer than the banner lives, and the
  // opener must outlast the call it started.
  const auto opener = self->openDeal_;
  try {
    auto opening = opener(self, *self->model_->dealId());
    co_await opening;
  } catch (...) {
    if (self) crmShowError(self, std::current_exception());
  }
}

void CrmDealBanner::rebuild() {
  if (row_) {
    row_->hide();
    row_->setParent(nullptr);
    // Deferred, because the rebuild may be reached while an event handler of this row is still on
    // the stack.
    row_->deleteLater();
    row_ = nullptr;
  }
  const auto& deal = model_->deal();
  if (!deal) {
    updateGeometry();
    return;
  }
  const auto strings = KivL10n::ofOrEnglish(this);
  auto* title = crmText(crmDealBannerTitle(*strings, model_->stageName(), *deal), 0, QFont::DemiBold);
  title->setObjectName(QStringLiteral("crmDealBannerTitle"));
  auto* subtitle = crmMutedText(crmDealBannerSubtitle(*deal, CrmTextContext::of(this)));
  subtitle->setObjectName(QStringLiteral("crmDealBannerSubtitle"));
  QPointer<CrmDealBanner> self(this);
  row_ = new CrmFlatRow(title, subtitle, nullptr, new Chevron(), [self] {
    if (self) async::detach(self->open());
  });
  row_->setObjectName(QStringLiteral("crmDealBannerRow"));
  column_->addWidget(row_);
  updateGeometry();
}

// ---- registration

void installCrmDealBanner() {
  ChatScreen::setDealBannerFactory([](CrmRoomController& room, QWidget* parent) -> ChatDealBanner* {
    // One adapter for the page's life; without a client the page shows no banner.
    if (!KivMessenger::runtime().isInitialized()) return nullptr;
    // The null scheduler and the empty opener select the constructor's defaults.
    return new CrmDealBanner(CrmRpc::overRuntime(), room, nullptr, {}, parent);
  });
}

}  // namespace kiv::messenger
