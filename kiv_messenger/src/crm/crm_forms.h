#pragma once
// The CRM's creation forms: a new deal (company, title, segment, pipeline, open stage, amount,
// currency, owner, first next step and its due time), the company chooser with its live search,
// a new company and a new contact. The form's state and its rules live in view-models that the
// dialogs only show.
//
//   co_await crmCreateDeal(this, rpc, space, company);        // the caller reloads afterwards
//   auto made = co_await crmCreateCompany(this, rpc, space);  // the new company, or none
//
// Each Save makes one idempotency key before its call, so the auth retry's repeat of a request
// whose reply was lost creates nothing twice.
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QDateTime>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include "crm/crm_rpc.h"
#include "crm/crm_state.h"
#include "protocol/all.h"

class QWidget;

namespace kiv::messenger {

// Admins, and "crm_manager"s of the segment, may give a deal to someone else.
bool crmCanChooseOwner(const CrmSpaceInfo& space, std::int64_t segmentId);
// The pipelines with at least one open stage, in the given order.
std::vector<CrmPipelineInfo> crmPipelinesWithOpenStage(const std::vector<CrmPipelineInfo>& pipelines);

// What the new deal form sends besides the space.
struct CrmDealDraft {
  std::int64_t companyId = 0, segmentId = 0, pipelineId = 0, stageId = 0, ownerUserId = 0;
  QString title, amount, currency, nextStep;
  QDateTime due;
};
// {"companyId", "segmentId", "pipelineId", "stageId", "title", "ownerUserId", "amount",
// "currency", "nextStep", "nextStepAt", "nextStepPending"}.
proto::Json crmNewDealFields(const CrmDealDraft& draft);

class CrmDealFormModel : public QObject {
  Q_OBJECT
 public:
  // `pipelines` are those with an open stage (at least one); the space has a segment.
  CrmDealFormModel(CrmRpc rpc, CrmSpaceInfo space, std::vector<CrmPipelineInfo> pipelines,
                   proto::CrmCompanyView company, std::int64_t me, QObject* parent = nullptr);

  // The owners of the first segment, when a choice is allowed there (before the form shows).
  QCoro::Task<> loadOwners();
  // A later choice of segment: its owners load under a new generation.
  QCoro::Task<> chooseSegment(std::int64_t segmentId);
  void choosePipeline(std::int64_t pipelineId);
  void chooseStage(std::int64_t stageId);
  void chooseOwner(std::int64_t userId);
  // Keeps the segment.
  void chooseCompany(proto::CrmCompanyView company);
  void setDue(QDateTime due);
  // Nothing for a blank title or next step; else sends under one key. True once saved.
  QCoro::Task<bool> save(QString title, QString amount, QString currency, QString nextStep);
  // The form is gone: late answers are dropped.
  void close();

  const CrmSpaceInfo& space() const { return space_; }
  const proto::CrmCompanyView& company() const { return company_; }
  std::int64_t segmentId() const { return segmentId_; }
  const std::vector<CrmPipelineInfo>& pipelines() const { return pipelines_; }
  const CrmPipelineInfo& pipeline() const;
  std::vector<CrmStageInfo> openStages() const;
  std::int64_t stageId() const { return stageId_; }
  std::int64_t ownerId() const { return ownerId_; }
  const std::vector<proto::CrmUserView>& owners() const { return owners_; }
  bool ownersLoading() const { return ownersLoading_; }
  bool busy() const { return busy_; }
  const QDateTime& due() const { return due_; }
  bool ownerChoice() const { return crmCanChooseOwner(space_, segmentId_); }
  bool canSave() const;

 Q_SIGNALS:
  void changed();
  // A failure to tell (owners or the save).
  void failed(std::exception_ptr error);

 private:
  static QCoro::Task<> runOwners(QPointer<CrmDealFormModel> self, std::uint64_t generation, std::int64_t segmentId);
  static QCoro::Task<bool> runSave(QPointer<CrmDealFormModel> self, CrmDealDraft draft);

  CrmRpc rpc_;
  CrmSpaceInfo space_;
  std::vector<CrmPipelineInfo> pipelines_;
  proto::CrmCompanyView company_;
  std::int64_t me_;
  std::int64_t segmentId_ = 0;
  std::size_t pipelineIndex_ = 0;
  std::int64_t stageId_ = 0;
  std::int64_t ownerId_ = 0;
  std::vector<proto::CrmUserView> owners_;
  bool ownersLoading_ = false;
  bool busy_ = false;
  QDateTime due_;
  std::uint64_t generation_ = 0;
};

// The chooser's list: the first page, a search per text change, and paging of the unfiltered list.
class CrmCompanyChooserModel : public QAbstractListModel {
  Q_OBJECT
 public:
  static constexpr std::size_t kPage = 100;

  CrmCompanyChooserModel(CrmRpc rpc, std::int64_t spaceId, QObject* parent = nullptr);
  // The first page before the dialog shows; its failure propagates.
  QCoro::Task<> start();
  // Every change queries at once; only the latest answer is kept.
  QCoro::Task<> setText(QString text);
  QCoro::Task<> loadMore();
  void close();

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  const std::vector<proto::CrmCompanyView>& companies() const { return companies_; }
  std::optional<std::int64_t> cursor() const { return cursor_; }
  bool loading() const { return loading_; }

 Q_SIGNALS:
  void stateChanged();
  void failed(std::exception_ptr error);

 private:
  static QCoro::Task<> runQuery(QPointer<CrmCompanyChooserModel> self, std::uint64_t generation, QString text,
                                std::optional<std::int64_t> after);

  CrmRpc rpc_;
  std::int64_t spaceId_;
  std::vector<proto::CrmCompanyView> companies_;
  std::optional<std::int64_t> cursor_;
  bool loading_ = false;
  std::uint64_t generation_ = 0;
};

// The new deal form (after its preparation); completes when it is gone or was not shown.
QCoro::Task<> crmCreateDeal(QWidget* context, CrmRpc rpc, CrmSpaceInfo space,
                            std::optional<proto::CrmCompanyView> company);
// The company picked, or none.
QCoro::Task<std::optional<proto::CrmCompanyView>> crmChooseCompany(QWidget* context, CrmRpc rpc, std::int64_t spaceId);
// The new company read back, or none (cancelled, or a failure told).
QCoro::Task<std::optional<proto::CrmCompanyView>> crmCreateCompany(QWidget* context, CrmRpc rpc, CrmSpaceInfo space);
// Completes when the dialog is gone; the caller reloads.
QCoro::Task<> crmCreateContact(QWidget* context, CrmRpc rpc, proto::CrmCompanyView company);

}  // namespace kiv::messenger
