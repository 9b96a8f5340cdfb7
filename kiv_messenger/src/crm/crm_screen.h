#pragma once
// The CRM section's page. CrmScreenModel holds the state and the flows: start-up (the spaces
// of the user), the choice of space with one CrmController per space, the three view modes
// with their filters, search and segment, the queued activities and the expired count.
// CrmScreen only shows it: the expired banner, the header, the space chooser, the mode pills,
// the queued rows, the body and the agent button. F5 and the header's refresh button reload.
//
//   auto* page = KivMessenger::crmView(kebab);     // the shell's CRM section
//
// The ready views, the companies body, the deal page and the new-deal form come from
// CrmScreenSeams, which later parts register; until then a list of deal titles and nothing.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "crm/crm_components.h"
#include "crm/crm_controller.h"
#include "crm/crm_rpc.h"
#include "crm/crm_state.h"

class QVBoxLayout;

namespace kiv::messenger {

class CrmScreen;
class KivIconButton;
class KivL10n;

enum class CrmViewMode { steps, pipeline, companies };
// The my-steps view's date filter.
enum class CrmStepFilter { today, overdue, week, pending };

// What the page needs from outside; fromRuntime() gives the running runtime's.
struct CrmScreenEnv {
  // The adapter; the runtime's not-initialised state error without a client.
  std::function<CrmRpc()> makeRpc;
  // A controller for the space; fails without a session.
  std::function<std::unique_ptr<CrmController>(const CrmRpc&, const CrmSpaceInfo&)> makeController;
  // Dialogs: the text to search for, a segment id (-1 for all) and one of the (id, name) pairs;
  // none when dismissed.
  std::function<QCoro::Task<std::optional<QString>>(QString prefill)> searchDialog;
  std::function<QCoro::Task<std::optional<std::int64_t>>(std::vector<std::pair<std::int64_t, QString>> segments)>
      segmentDialog;
  std::function<QCoro::Task<std::optional<std::int64_t>>(std::vector<std::pair<std::int64_t, QString>> options)>
      choiceDialog;
  std::function<QCoro::Task<>(std::int64_t roomId)> openRoom;
  std::function<QCoro::Task<>(CrmRpc rpc, CrmSpaceInfo space)> createDeal;
  std::function<QCoro::Task<>(CrmRpc rpc, CrmSpaceInfo space, QPointer<CrmController> controller,
                              std::int64_t dealId)>
      openDeal;

  // The adapter and controllers over KivMessenger::runtime(); no dialogs or pages.
  static CrmScreenEnv fromRuntime();
};

// Later parts of the CRM register the views the page shows; empty entries keep the defaults.
struct CrmScreenSeams {
  std::function<QWidget*(CrmScreen& screen)> readyBody;
  std::function<QWidget*(CrmScreen& screen)> companiesBody;
  std::function<QCoro::Task<>(QWidget* from, CrmRpc rpc, CrmSpaceInfo space, QPointer<CrmController> controller,
                              std::int64_t dealId)>
      dealPage;
  std::function<QCoro::Task<>(QWidget* from, CrmRpc rpc, CrmSpaceInfo space)> newDeal;
};
void setCrmScreenSeams(CrmScreenSeams seams);
const CrmScreenSeams& crmScreenSeams();

// What a queued activity's row says.
enum class CrmQueuedText { dataChanged, failed, queued };
CrmQueuedText crmQueuedText(const OutboxItem& item);

class CrmScreenModel : public QObject {
  Q_OBJECT
 public:
  explicit CrmScreenModel(CrmScreenEnv env, QObject* parent = nullptr);
  // Removes the listener and disposes the controller.
  ~CrmScreenModel() override;

  // The first show: builds the adapter (throws without a client) and starts up unawaited.
  void start();
  bool started() const { return rpc_.has_value(); }
  // Start-up failed before it began (no client): the general error view.
  void failStart();

  QCoro::Task<> bootstrap();
  QCoro::Task<> selectSpace(CrmSpaceInfo space);
  void modeChanged(CrmViewMode mode);
  QCoro::Task<> search();
  QCoro::Task<> segment();
  // The space chooser: picks among the spaces and selects the one chosen.
  QCoro::Task<> chooseSpace();
  QCoro::Task<> create();
  QCoro::Task<> detail(std::int64_t dealId);
  QCoro::Task<> agent();
  // Pull to refresh: start-up without a controller, else the controller's load.
  QCoro::Task<> refresh();
  // The unavailable view's retry: the same controller loads again.
  void retryLoad();
  void acknowledgeExpired();
  void discard(const QString& clientTxnId);

  const std::optional<CrmRpc>& rpc() const { return rpc_; }
  const std::vector<CrmSpaceInfo>& spaces() const { return spaces_; }
  const std::optional<CrmSpaceInfo>& space() const { return space_; }
  CrmController* controller() const { return controller_.get(); }
  bool loading() const { return loading_; }
  bool failed() const { return failed_; }
  bool denied() const { return denied_; }
  CrmViewMode mode() const { return mode_; }
  std::optional<std::int64_t> pipelineId() const { return pipelineId_; }
  void setPipelineId(std::optional<std::int64_t> id);

  // The views' own choices: they change only what is shown. The stage is cleared by a change
  // of pipeline or of the closed toggle.
  CrmStepFilter filter() const { return filter_; }
  void setFilter(CrmStepFilter filter);
  std::optional<std::int64_t> stageId() const { return stageId_; }
  void setStageId(std::optional<std::int64_t> id);
  bool showClosed() const { return showClosed_; }
  void setShowClosed(bool on);
  bool listMode() const { return listMode_; }
  void setListMode(bool on);
  // "Mine" and "Overdue" reach the server: the flag flips and the list loads again.
  void toggleMine();
  void toggleOverdue();
  // Loads the list again (after a write).
  QCoro::Task<> reload();

  // The header's subtitle and the name of the pipeline shown.
  QString subtitle(const KivL10n& strings) const;

 Q_SIGNALS:
  void changed();

 private:
  static QCoro::Task<> runBootstrap(QPointer<CrmScreenModel> self);
  static QCoro::Task<> runSelect(QPointer<CrmScreenModel> self, CrmSpaceInfo space);
  static QCoro::Task<> runLoad(QPointer<CrmController> controller);
  static QCoro::Task<> runSearch(QPointer<CrmScreenModel> self);
  static QCoro::Task<> runSegment(QPointer<CrmScreenModel> self);
  static QCoro::Task<> runChooseSpace(QPointer<CrmScreenModel> self);
  static QCoro::Task<> runCreate(QPointer<CrmScreenModel> self);
  static QCoro::Task<> runDetail(QPointer<CrmScreenModel> self, std::int64_t dealId);
  static QCoro::Task<> runAgent(QPointer<CrmScreenModel> self);
  static QCoro::Task<> runRefresh(QPointer<CrmScreenModel> self);
  void dropController();

  CrmScreenEnv env_;
  std::optional<CrmRpc> rpc_;
  std::vector<CrmSpaceInfo> spaces_;
  std::optional<CrmSpaceInfo> space_;
  std::unique_ptr<CrmController> controller_;
  bool loading_ = true;
  bool failed_ = false;
  bool denied_ = false;
  CrmViewMode mode_ = CrmViewMode::steps;
  std::optional<std::int64_t> pipelineId_;
  std::optional<std::int64_t> stageId_;
  CrmStepFilter filter_ = CrmStepFilter::today;
  bool showClosed_ = false;
  bool listMode_ = false;
};

class CrmScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWideWidth = 1100;

  // `menu` is the shell's menu control (or null); the page shows it left of its title. An empty
  // environment's parts come from the runtime, the dialogs from crmDialog.
  explicit CrmScreen(QWidget* menu, CrmScreenEnv env = {}, QWidget* parent = nullptr);
  ~CrmScreen() override;

  CrmScreenModel& model() { return *model_; }
  // The window's width is at least 1100.
  bool wideWindow() const;
  // Wide window, pipeline mode and a ready list: the pipeline view draws its own header.
  bool widePipeline() const;
  // Builds the content anew from the model.
  void rebuild();
  KivIconButton* refreshButton() const { return refreshButton_; }
  // The shell's menu control, for a view that draws its own header.
  QWidget* menuControl() const { return menu_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* buildBody();
  QWidget* buildHeader(const KivL10n& strings);
  void launch(QCoro::Task<> task);

  QPointer<QWidget> menu_;
  CrmScreenModel* model_;
  QVBoxLayout* column_;
  QWidget* content_ = nullptr;
  KivIconButton* refreshButton_ = nullptr;
  bool lastWide_ = false;
  bool lastContentWide_ = false;
  std::optional<std::pair<CrmViewMode, CrmStepFilter>> lastView_;
  CrmScrollPlaces places_;
};

// The search dialog: one field prefilled and focused, and a "Search" pill; Enter or the pill
// closes it with the text.
QCoro::Task<std::optional<QString>> crmSearchDialog(QWidget* context, QString prefill);
// A simple choice list with a title (may be empty): the option's value, none when dismissed.
QCoro::Task<std::optional<std::int64_t>> crmChoiceDialog(QWidget* context, QString title,
                                                         std::vector<std::pair<std::int64_t, QString>> options);

}  // namespace kiv::messenger
