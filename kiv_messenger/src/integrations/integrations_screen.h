#pragma once
// The integrations page of one room: its autoposts (incoming webhooks) and its webhook bots. The
// room settings offer it to owners and admins through chatPageFactories().integrations:
//
//   navigator->push([roomId] { return new IntegrationsScreen(roomId); });
//
// IntegrationsModel holds both sections and every flow; the page only shows it. The sections
// load and fail on their own; a reload of one leaves the other alone, and of two overlapping
// reloads of a section the one started last is shown. Failed actions go to the error reporter
// under "integrations.action" and end in one snack bar.
//
// Secrets: a webhook's token (and the URL made from it), a bot's token and its webhook secret
// reach only the dialog that shows them once. The model keeps none of them, and none reaches a
// log line, a report, a snack bar or an error text.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "bots/bot_views.h"
#include "errors/error_reporter.h"
#include "integrations/kiv_messenger_integrations.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace kiv::messenger {

class KivL10n;

// The incoming-webhook address: the base without its trailing "/"s, "/", the token.
QString integrationsWebhookUrl(const QString& hooksBaseUrl, const QString& token);
// "no posts yet", or "last post " and the long relative time in the strings' language.
QString webhookLastPostText(const KivL10n& strings, const proto::IncomingWebhook& webhook,
                            std::int64_t nowMillis);
// A webhook bot counts as enabled only while both the bot and its subscription are.
bool botIntegrationEnabled(const proto::BotIntegrationView& bot);
// Trimmed, starts with "https://" exactly so, and something follows the scheme.
bool webhookBotUrlValid(const QString& url);

// The add-bot dialog's state: the fields, their validity and the URL error.
struct AddBotRequest {
  QString name;  // trimmed
  QString url;   // trimmed
};
class AddBotForm {
 public:
  void setName(QString name) { name_ = std::move(name); }
  void setUrl(QString url) { url_ = std::move(url); }
  bool nameValid() const { return !name_.trimmed().isEmpty(); }
  bool urlValid() const { return webhookBotUrlValid(url_); }
  bool canCreate() const { return nameValid() && urlValid(); }
  // Shown while the flag is set and the URL is invalid.
  bool showsUrlError() const { return urlError_ && !urlValid(); }
  // The result when both fields are valid; otherwise sets the flag to whether the URL is invalid.
  std::optional<AddBotRequest> submit();

 private:
  QString name_;
  QString url_;
  bool urlError_ = false;
};

// One line of the credentials dialog.
struct CredentialField {
  QString label;
  QString value;
  std::optional<QString> hint;
};
// The six fields, in the dialog's order.
std::vector<CredentialField> botCredentialFields(const KivL10n& strings,
                                                 const proto::BotIntegrationCreated& created,
                                                 std::int64_t roomId);

template <class T>
struct IntegrationsSection {
  enum class Load { loading, failed, ready };
  Load load = Load::loading;
  QString error;  // the failure's own text
  std::vector<T> rows;
};

enum class IntegrationsNotice { testPostSent, actionFailed };

class IntegrationsModel : public QObject {
  Q_OBJECT
 public:
  // What the flows ask; the page fills these with the real dialogs, tests with answers. An empty
  // member answers "no" (or nothing).
  struct Dialogs {
    std::function<std::optional<QString>()> askAutopostName;
    std::function<void(const QString& url)> showWebhookUrl;
    std::function<bool()> confirmDeleteAutopost;
    std::function<std::optional<AddBotRequest>()> askBot;
    std::function<void(const proto::BotIntegrationCreated& created)> showBotCredentials;
    std::function<bool()> confirmDeleteBot;
  };
  using Reporter = std::function<void(std::exception_ptr, const ErrorTags&)>;

  // Starts both lists at once. `report` defaults to the running runtime's reportError.
  IntegrationsModel(std::shared_ptr<KivMessengerIntegrations> integrations, std::int64_t roomId,
                    QString hooksBaseUrl, QObject* parent = nullptr, Reporter report = {});

  std::int64_t roomId() const { return roomId_; }
  const QString& hooksBaseUrl() const { return hooksBaseUrl_; }
  const IntegrationsSection<proto::IncomingWebhook>& webhooks() const { return webhooks_; }
  const IntegrationsSection<proto::BotIntegrationView>& bots() const { return bots_; }

  Dialogs dialogs;

  // Reloads; each completes with its own request and answers whether it succeeded. refreshAll
  // restarts both and fails when either fails.
  QCoro::Task<bool> refreshAll();
  QCoro::Task<bool> refreshWebhooks();
  QCoro::Task<bool> refreshBots();

  QCoro::Task<> addAutopost();
  QCoro::Task<> testPost(proto::IncomingWebhook webhook);
  QCoro::Task<> rotateToken(proto::IncomingWebhook webhook);
  QCoro::Task<> toggleEnabled(proto::IncomingWebhook webhook);
  QCoro::Task<> deleteWebhook(proto::IncomingWebhook webhook);

  QCoro::Task<> addBot();
  QCoro::Task<> rotateSecret(proto::BotIntegrationView bot);
  QCoro::Task<> toggleBot(proto::BotIntegrationView bot);
  QCoro::Task<> deleteBot(proto::BotIntegrationView bot);

 Q_SIGNALS:
  void changed();
  void notice(kiv::messenger::IntegrationsNotice notice);

 private:
  static QCoro::Task<bool> loadWebhooks(QPointer<IntegrationsModel> self, std::uint64_t generation);
  static QCoro::Task<bool> loadBots(QPointer<IntegrationsModel> self, std::uint64_t generation);
  template <class T>
  using Lister = QCoro::Task<std::vector<T>> (KivMessengerIntegrations::*)(std::int64_t);
  template <class T>
  static QCoro::Task<bool> loadSection(QPointer<IntegrationsModel> self, std::uint64_t generation, Lister<T> list,
                                       IntegrationsSection<T> IntegrationsModel::*section,
                                       std::uint64_t IntegrationsModel::*current);
  void actionFailed(std::exception_ptr error, const char* operation);
  // After an action's call: a failure is reported under `operation`; otherwise, while the model
  // lives, `reload` runs.
  static QCoro::Task<> afterAction(QPointer<IntegrationsModel> self, std::exception_ptr error, const char* operation,
                                   QCoro::Task<bool> (IntegrationsModel::*reload)());

  std::shared_ptr<KivMessengerIntegrations> integrations_;
  std::int64_t roomId_;
  QString hooksBaseUrl_;
  Reporter report_;
  IntegrationsSection<proto::IncomingWebhook> webhooks_;
  IntegrationsSection<proto::BotIntegrationView> bots_;
  std::uint64_t webhooksGeneration_ = 0;
  std::uint64_t botsGeneration_ = 0;
};

// The autopost name prompt: "Create" and Enter only while the trimmed text is not blank.
class AutopostNameDialog : public QDialog {
  Q_OBJECT
 public:
  explicit AutopostNameDialog(QWidget* parent);
  QLineEdit* field() const { return field_; }
  QPushButton* createButton() const { return create_; }
  // The trimmed name once "Create" (or Enter) closed it.
  std::optional<QString> result() const { return result_; }

 private:
  void submit();
  QLineEdit* field_;
  QPushButton* create_;
  std::optional<QString> result_;
};

class AddBotDialog : public QDialog {
  Q_OBJECT
 public:
  explicit AddBotDialog(QWidget* parent);
  QLineEdit* nameField() const { return name_; }
  QLineEdit* urlField() const { return url_; }
  QPushButton* createButton() const { return create_; }
  QLabel* urlError() const { return error_; }
  std::optional<AddBotRequest> result() const { return result_; }
  void submit();

 private:
  void refresh();
  AddBotForm form_;
  QLineEdit* name_;
  QLineEdit* url_;
  QLabel* error_;
  QPushButton* create_;
  std::optional<AddBotRequest> result_;
};

// The once-only dialogs (they return when closed) and the delete confirmations.
void showWebhookUrlDialog(QWidget* context, const QString& url);
void showBotCredentialsDialog(QWidget* context, const proto::BotIntegrationCreated& created,
                              std::int64_t roomId);
bool confirmDeleteAutopost(QWidget* context);
bool confirmDeleteBotIntegration(QWidget* context);

class IntegrationsScreen : public QWidget {
  Q_OBJECT
 public:
  // The running session's facade and hooks base URL (the facade's state error without one).
  explicit IntegrationsScreen(std::int64_t roomId, QWidget* parent = nullptr);
  IntegrationsScreen(std::shared_ptr<KivMessengerIntegrations> integrations, std::int64_t roomId,
                     QString hooksBaseUrl, QWidget* parent = nullptr,
                     IntegrationsModel::Reporter report = {});
  IntegrationsModel* model() const { return model_; }
  QPushButton* addAutopostButton() const { return add_; }
  // The shown texts of a section (title, then its content's texts), for checks.
  QStringList sectionTexts(bool bots) const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  void placeAddButton();
  QWidget* webhookRow(const proto::IncomingWebhook& webhook, QWidget* parent);
  QWidget* botRow(const proto::BotIntegrationView& bot, QWidget* parent);
  template <class T>
  void fillSection(QVBoxLayout* box, const IntegrationsSection<T>& section, const QString& empty,
                   const std::function<QWidget*(const T&)>& row);
  IntegrationsModel* model_;
  QLabel* title_;
  QWidget* webhookBox_;
  QWidget* botBox_;
  QPushButton* add_;
};

}  // namespace kiv::messenger
