#pragma once
// The line above a deal room's feed: the deal's stage and next step, the next step's due
// moment under it, and a chevron; a click opens the deal page. It reloads 300 ms after the
// last CRM message of a burst in the room, never by polling.
//
//   ChatScreen::setDealBannerFactory(...)   // installCrmDealBanner() does it at start-up
//
// Stage names come from a per-banner catalog of the space's pipelines: an entry lives 300 s,
// concurrent loads share the one fetch in flight, a failed fetch is never reused, and a stage
// the catalog does not know yet makes it fetch the space once more.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include "async/completion.h"
#include "async/scheduler.h"
#include "chat/chat_page_views.h"
#include "crm/crm_format.h"
#include "crm/crm_rpc.h"
#include "crm/crm_state.h"
#include "messages/crm_room_controller.h"

class QVBoxLayout;

namespace kiv::messenger {

class KivL10n;

// "<stage or —> · <next step or Clarify>"
QString crmDealBannerTitle(const KivL10n& strings, const std::optional<QString>& stageName,
                           const proto::CrmDealView& deal);
// The next step's moment as a due date (the overdue phrase when past), or "—".
QString crmDealBannerSubtitle(const proto::CrmDealView& deal, const CrmTextContext& context);

class CrmDealBannerModel : public QObject {
  Q_OBJECT
 public:
  static constexpr async::Duration kDebounce{300};
  static constexpr async::Duration kCatalogAge{300'000};

  CrmDealBannerModel(CrmRpc rpc, QPointer<CrmRoomController> room, async::Scheduler& scheduler,
                     QObject* parent = nullptr);
  ~CrmDealBannerModel() override;

  // Another deal: what shows is dropped and the deal loads.
  void setDeal(std::int64_t dealId);
  void setRoom(QPointer<CrmRoomController> room);
  QCoro::Task<> load();

  std::optional<std::int64_t> dealId() const { return dealId_; }
  const std::optional<proto::CrmDealView>& deal() const { return deal_; }
  const std::optional<QString>& stageName() const { return stageName_; }
  bool shown() const { return deal_.has_value(); }

 Q_SIGNALS:
  void changed();

 private:
  using Fetch = async::Completion<std::vector<CrmPipelineInfo>>;
  void onRoomChanged();
  static QCoro::Task<> runLoad(QPointer<CrmDealBannerModel> self);
  static QCoro::Task<std::vector<CrmPipelineInfo>> catalog(QPointer<CrmDealBannerModel> self, std::int64_t spaceId);

  CrmRpc rpc_;
  QPointer<CrmRoomController> room_;
  QMetaObject::Connection roomConnection_;
  async::Scheduler* scheduler_;
  async::Timer debounce_;
  std::optional<std::int64_t> dealId_;
  std::optional<proto::CrmDealView> deal_;
  std::optional<QString> stageName_;
  int seenRevision_ = 0;
  int generation_ = 0;
  std::map<std::int64_t, Fetch> catalog_;
  std::map<std::int64_t, async::Duration> fetchedAt_;
};

// Opens the deal page and completes when it closes.
using CrmDealOpener = std::function<QCoro::Task<>(QWidget* from, std::int64_t dealId)>;

class CrmDealBanner : public ChatDealBanner {
  Q_OBJECT
 public:
  // Without a scheduler or opener: the running runtime's scheduler and KivMessenger::openDeal.
  CrmDealBanner(CrmRpc rpc, CrmRoomController& room, async::Scheduler* scheduler = nullptr,
                CrmDealOpener openDeal = {}, QWidget* parent = nullptr);
  void setDeal(std::int64_t dealId) override;
  CrmDealBannerModel& model() const { return *model_; }
  // The row's click.
  QCoro::Task<> open();

 private:
  void rebuild();
  static QCoro::Task<> runOpen(QPointer<CrmDealBanner> self);

  CrmDealBannerModel* model_;
  CrmDealOpener openDeal_;
  QVBoxLayout* column_;
  QWidget* row_ = nullptr;
};

// Shows the banner in deal rooms' chat pages from now on (start-up).
void installCrmDealBanner();

}  // namespace kiv::messenger
