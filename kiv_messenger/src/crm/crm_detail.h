#pragma once
// The CRM's detail pages: one deal, one company, and the paged list of a space's companies.
// Each page is a view-model (state, loads, derived texts; tested without pixels) and a thin
// widget that rebuilds from it. The deal and company pages keep an offline copy in the CRM
// cache ("deal:<id>", "company:<id>") and show it with the offline line when the server cannot
// be reached.
//
//   co_await crmOpenDealPage(from, rpc, space, controller, dealId);   // completes when it closes
//   installCrmDetail();   // once at start-up: the CRM screen's deal page and companies body
//
// Loads are not serialised: the last one to finish decides what shows. Nothing publishes once
// its page is gone.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "crm/crm_components.h"
#include "crm/crm_controller.h"
#include "crm/crm_rpc.h"
#include "crm/crm_state.h"
#include "protocol/all.h"

class QListView;
class QVBoxLayout;

namespace kiv::messenger {

class KivL10n;

// Whole days from `since` to `now`, toward zero, clamped to 0..99999.
int crmDaysInStage(const proto::Timestamp& since, const QDateTime& now);
QString crmCompanyKind(const KivL10n& strings, proto::CrmCompanyKind kind);
QString crmCompanyStatus(const KivL10n& strings, proto::CrmCompanyStatus status);
// The first space of the list with that id.
std::optional<CrmSpaceInfo> crmSpaceById(const std::vector<CrmSpaceInfo>& spaces, std::int64_t spaceId);

// One load of a deal or company page: the page fetched, its space looked up when the page does
// not know it, the fresh page kept for the offline view; after a failure the kept copy shown
// offline, or the failure.
template <class Model>
QCoro::Task<> crmLoadPage(QPointer<Model> self);

// ---- deal

// A controller over the deal's space for the user signed in (the deal's owner without a
// session); the running runtime's cache and outbox.
using CrmDealControllerFactory = std::function<std::unique_ptr<CrmController>(const CrmRpc&, const proto::CrmDealView&)>;
CrmDealControllerFactory crmRuntimeDealController();

class CrmDealScreenModel : public QObject {
  Q_OBJECT
 public:
  static constexpr std::size_t kRecentActivities = 5;

  CrmDealScreenModel(std::int64_t dealId, CrmRpc rpc, std::optional<CrmSpaceInfo> space,
                     QPointer<CrmController> controller, CrmDealControllerFactory makeController = {},
                     QObject* parent = nullptr);
  // Disposes the own controller; a given one stays with its owner.
  ~CrmDealScreenModel() override;

  QCoro::Task<> load();
  void showAllActivities();

  std::int64_t dealId() const { return dealId_; }
  const CrmRpc& rpc() const { return rpc_; }
  const std::optional<CrmSpaceInfo>& space() const { return space_; }
  const std::optional<proto::CrmDealView>& deal() const { return deal_; }
  const std::vector<CrmPipelineInfo>& pipelines() const { return pipelines_; }
  bool failed() const { return failed_; }
  bool denied() const { return denied_; }
  bool offline() const { return offline_; }
  bool allActivities() const { return allActivities_; }
  // "deal:<id>"
  QString cacheKey() const;

  // Derived from the deal shown.
  std::optional<CrmPipelineInfo> pipeline() const;
  std::optional<CrmStageInfo> stage() const;
  bool canWrite() const;
  CrmController* controller() const;
  // Newest first: five, or all once asked.
  std::vector<proto::CrmActivityView> shownActivities() const;
  bool showAllButton() const;

 Q_SIGNALS:
  void changed();

 private:
  void ensureController(const proto::CrmDealView& deal);
  // What crmLoadPage needs of the page.
  template <class Model>
  friend QCoro::Task<> crmLoadPage(QPointer<Model>);
  using Page = proto::CrmDealView;
  struct Fetched {
    Page page;
    std::vector<CrmPipelineInfo> pipelines;
  };
  static QCoro::Task<Fetched> fetch(CrmRpc rpc, std::int64_t dealId);
  static std::int64_t spaceIdOf(const Page& deal) { return deal.spaceId; }
  static std::string cacheJson(const Page& deal);
  static QString copyName() { return QStringLiteral("deal"); }
  std::int64_t pageId() const { return dealId_; }
  void showFetched(Fetched fetched) {
    ensureController(fetched.page);
    deal_ = std::move(fetched.page);
    pipelines_ = std::move(fetched.pipelines);
  }
  void show(std::optional<Page> deal) {
    if (deal) ensureController(*deal);
    deal_ = std::move(deal);
  }

  std::int64_t dealId_;
  CrmRpc rpc_;
  std::optional<CrmSpaceInfo> space_;
  QPointer<CrmController> given_;
  bool hadGiven_;
  CrmDealControllerFactory makeController_;
  std::unique_ptr<CrmController> own_;
  std::optional<proto::CrmDealView> deal_;
  std::vector<CrmPipelineInfo> pipelines_;
  bool failed_ = false;
  bool denied_ = false;
  bool offline_ = false;
  bool allActivities_ = false;
};

class CrmDealScreen : public QWidget {
  Q_OBJECT
 public:
  // Starts the first load.
  CrmDealScreen(std::int64_t dealId, CrmRpc rpc, std::optional<CrmSpaceInfo> space,
                QPointer<CrmController> controller, CrmDealControllerFactory makeController = {},
                QWidget* parent = nullptr);
  CrmDealScreenModel& model() { return *model_; }
  void rebuild();

  // The actions of the ready view.
  QCoro::Task<> openChat();
  QCoro::Task<> changeStage();
  QCoro::Task<> quickActivity();
  QCoro::Task<> reschedule();
  QCoro::Task<> openCompany();

 private:
  static QCoro::Task<> runOpenChat(QPointer<CrmDealScreen> self);
  static QCoro::Task<> runChangeStage(QPointer<CrmDealScreen> self);
  static QCoro::Task<> runQuickActivity(QPointer<CrmDealScreen> self);
  static QCoro::Task<> runReschedule(QPointer<CrmDealScreen> self);
  static QCoro::Task<> runOpenCompany(QPointer<CrmDealScreen> self);
  QWidget* buildReady(const KivL10n& strings);

  CrmDealScreenModel* model_;
  QVBoxLayout* column_;
  QWidget* content_ = nullptr;
  CrmScrollPlaces places_;
};

// Pushes the deal page on the navigator nearest to `from`; completes when it closes.
QCoro::Task<> crmOpenDealPage(QWidget* from, CrmRpc rpc, std::optional<CrmSpaceInfo> space,
                              QPointer<CrmController> controller, std::int64_t dealId);

// ---- company

class CrmCompanyScreenModel : public QObject {
  Q_OBJECT
 public:
  CrmCompanyScreenModel(std::int64_t companyId, CrmRpc rpc, std::optional<CrmSpaceInfo> space,
                        QObject* parent = nullptr);

  QCoro::Task<> load();

  std::int64_t companyId() const { return companyId_; }
  const CrmRpc& rpc() const { return rpc_; }
  const std::optional<CrmSpaceInfo>& space() const { return space_; }
  const std::optional<proto::CrmCompanyDetails>& details() const { return details_; }
  bool failed() const { return failed_; }
  bool denied() const { return denied_; }
  bool offline() const { return offline_; }
  // "company:<id>"
  QString cacheKey() const;

  // "—" when no deal of the company's owner names them.
  QString ownerName() const;
  // The region, else the segment's name, else "—".
  QString regionText() const;
  bool canAddDeal() const;
  bool canAddContact() const;

 Q_SIGNALS:
  void changed();

 private:
  // What crmLoadPage needs of the page.
  template <class Model>
  friend QCoro::Task<> crmLoadPage(QPointer<Model>);
  using Page = proto::CrmCompanyDetails;
  struct Fetched {
    Page page;
  };
  static QCoro::Task<Fetched> fetch(CrmRpc rpc, std::int64_t companyId);
  static std::int64_t spaceIdOf(const Page& details) { return details.company.spaceId; }
  static std::string cacheJson(const Page& details);
  static QString copyName() { return QStringLiteral("company"); }
  std::int64_t pageId() const { return companyId_; }
  void showFetched(Fetched fetched) { details_ = std::move(fetched.page); }
  void show(std::optional<Page> details) { details_ = std::move(details); }

  std::int64_t companyId_;
  CrmRpc rpc_;
  std::optional<CrmSpaceInfo> space_;
  std::optional<proto::CrmCompanyDetails> details_;
  bool failed_ = false;
  bool denied_ = false;
  bool offline_ = false;
};

// The copy of the details the cache keeps: no contacts, activities or documents, no notes,
// each deal as crmCacheDeal keeps it.
proto::Json crmCacheCompany(const proto::CrmCompanyDetails& details);

class CrmCompanyScreen : public QWidget {
  Q_OBJECT
 public:
  CrmCompanyScreen(std::int64_t companyId, CrmRpc rpc, std::optional<CrmSpaceInfo> space, QWidget* parent = nullptr);
  CrmCompanyScreenModel& model() { return *model_; }
  void rebuild();

  QCoro::Task<> addDeal();
  QCoro::Task<> addContact();
  QCoro::Task<> openDeal(std::int64_t dealId);

 private:
  static QCoro::Task<> runAddDeal(QPointer<CrmCompanyScreen> self);
  static QCoro::Task<> runAddContact(QPointer<CrmCompanyScreen> self);
  static QCoro::Task<> runOpenDeal(QPointer<CrmCompanyScreen> self, std::int64_t dealId);
  QWidget* buildReady(const KivL10n& strings);

  CrmCompanyScreenModel* model_;
  QVBoxLayout* column_;
  QWidget* content_ = nullptr;
};

QCoro::Task<> crmOpenCompanyPage(QWidget* from, CrmRpc rpc, std::optional<CrmSpaceInfo> space,
                                 std::int64_t companyId);

// ---- companies list

class CrmCompaniesModel : public QAbstractListModel {
  Q_OBJECT
 public:
  static constexpr std::size_t kPage = 100;
  static constexpr int kCompanyIdRole = Qt::UserRole + 1;

  CrmCompaniesModel(CrmRpc rpc, QObject* parent = nullptr);

  // Loads the first page when the space is another one (or the first).
  void setSpace(const CrmSpaceInfo& space);
  // The first page (replacing the list) or the next one; "more" does nothing while loading.
  QCoro::Task<> load(bool more = false);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  const CrmRpc& rpc() const { return rpc_; }
  const std::optional<CrmSpaceInfo>& space() const { return space_; }
  const std::vector<proto::CrmCompanyView>& companies() const { return companies_; }
  bool loading() const { return loading_; }
  bool hasMore() const { return hasMore_; }
  std::exception_ptr error() const { return error_; }

 Q_SIGNALS:
  void stateChanged();

 private:
  static QCoro::Task<> runLoad(QPointer<CrmCompaniesModel> self, bool more);

  CrmRpc rpc_;
  std::optional<CrmSpaceInfo> space_;
  std::vector<proto::CrmCompanyView> companies_;
  std::exception_ptr error_;
  bool loading_ = true;
  bool hasMore_ = false;
  std::uint64_t generation_ = 0;
};

// The list over a model that outlives it (the CRM screen rebuilds its body often).
class CrmCompanies : public QWidget {
  Q_OBJECT
 public:
  explicit CrmCompanies(CrmCompaniesModel* model, QWidget* parent = nullptr);
  QListView* list() const { return list_; }
  void rebuild();

 private:
  QPointer<CrmCompaniesModel> model_;
  QVBoxLayout* column_;
  QListView* list_ = nullptr;
  QWidget* content_ = nullptr;
};

// Registers the deal page and the companies body with the CRM screen (keeps its other seams).
void installCrmDetail();

}  // namespace kiv::messenger
