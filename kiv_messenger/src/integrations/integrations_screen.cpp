/*
 * Shows a room's webhooks and bot integrations in two sections and runs the actions on them.
 * IntegrationsModel loads each section and performs the actions through the facade, asking and
 * showing things through the callbacks in its dialogs member, which the screen fills in. A
 * successful change reloads its section, the model emits changed, and the screen rebuilds both
 * panels from the model's state; failures go to the reporter and to a notice shown as a snack bar.
 * Dialogs and menus run nested event loops and calls are awaited, so the model, screen or row may
 * be gone afterwards; QPointer checks follow those points.
 */
#include "integrations/integrations_screen.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <QDialog>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "async/detach.h"
#include "i18n/kiv_l10n.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "ui/glass_backdrop.h"
#include "ui/icons.h"
#include "ui/kiv_questions.h"
#include "ui/page_skeleton.h"
#include "ui/relative_time.h"
#include "ui/shared_components.h"
#include "ui/side_scroll.h"
#include "ui/theme_access.h"
#include "widgets/route_observer.h"

namespace kiv::messenger {

namespace {

// A record the server sent without an id: its actions fail as a failed call would.
std::exception_ptr missingIdError(const char* what) {
  // Builds the exception without throwing it, so it can go straight to actionFailed; "webhook"
  // gives the text "webhook without an id".
  return std::make_exception_ptr(std::invalid_argument(std::string(what) + " without an id"));
}

// What an action's call came to: its answer, or why there is none (a throw while starting it
// included).
template <class T>
struct CallOutcome {
  // Set only when the call was started and awaited without a throw. Callers test error first and
  // dereference answer only when error is null.
  std::optional<T> answer;
  std::exception_ptr error;
};

// Turns a throwing call into a value, so callers can go on to co_await a reload, which is not
// allowed inside a catch block. The callable is taken by value and lives in this coroutine's
// frame, so the facade and arguments it captured stay alive until the call ends, even if the model
// is deleted meanwhile.
template <class T>
QCoro::Task<CallOutcome<T>> outcomeOf(std::function<QCoro::Task<T>()> start) {
  CallOutcome<T> outcome;
  try {
    auto running = start();
    auto answer = co_await running;
    outcome.answer = std::move(answer);
  } catch (...) {
    outcome.error = std::current_exception();
  }
  co_return outcome;
}

// Why the call failed; none when it went through.
struct CallFailure {
  std::exception_ptr error;
};

// The counterpart of outcomeOf for calls that return nothing: a null error is the only sign of
// success.
QCoro::Task<CallFailure> failureOf(std::function<QCoro::Task<>()> start) {
  CallFailure failure;
  try {
    auto running = start();
    co_await running;
  } catch (...) {
    failure.error = std::current_exception();
  }
  co_return failure;
}

}  // namespace

// Joins with exactly one slash however many the base ends in: "base//" and "abc" give "base/abc".
// The result contains the token, so it is as private as the token itself.
QString integrationsWebhookUrl(const QString& hooksBaseUrl, const QString& token) {
  QString base = hooksBaseUrl;
  while (base.endsWith(u'/')) base.chop(1);
  return base + u'/' + token;
}

// The current time is passed in rather than read here, so that rows built together are measured
// against the same moment.
QString webhookLastPostText(const KivL10n& s, const proto::IncomingWebhook& webhook,
                            std::int64_t nowMillis) {
  if (!webhook.lastPostedAt) return s.integrationsNoPosts();
  const QString code = s.localeName().isEmpty() ? QStringLiteral("en") : s.localeName();
  return s.integrationsLastPost(
      formatRelativeTime(webhook.lastPostedAt->millis(), nowMillis, code, false));
}

// A bot counts as on only when both flags are set. The row's look, its menu label and toggleBot
// all rely on this, so a bot with just one flag set looks disabled and toggling it asks for
// enabled.
bool botIntegrationEnabled(const proto::BotIntegrationView& bot) {
  return bot.botEnabled && bot.subscriptionEnabled;
}

// The prefix is 8 characters long, so a size above 8 asks for at least one character after it.
// Surrounding spaces are ignored, as submit trims them too, and the prefix must be in lower case.
bool webhookBotUrlValid(const QString& url) {
  const QString t = url.trimmed();
  return t.startsWith(QLatin1String("https://")) && t.size() > 8;
}

// A refused submit records whether the URL is to blame: with a valid URL and some other obstacle
// the error flag is cleared, not set. The request carries trimmed values.
std::optional<AddBotRequest> AddBotForm::submit() {
  if (canCreate()) return AddBotRequest{name_.trimmed(), url_.trimmed()};
  urlError_ = !urlValid();
  return std::nullopt;
}

// The order here is the order in the credentials dialog. Only the bot user id carries a hint; the
// empty optionals make the dialog leave the hint line out.
std::vector<CredentialField> botCredentialFields(const KivL10n& s,
                                                 const proto::BotIntegrationCreated& created,
                                                 std::int64_t roomId) {
  return {
      {s.integrationsFieldBotToken(), QString::fromStdString(created.bot.accessToken), {}},
      {s.integrationsFieldWebhookSecret(), QString::fromStdString(created.subscription.secret), {}},
      {s.integrationsFieldApiBase(), QString::fromStdString(created.apiBase), {}},
      {s.integrationsFieldRoomId(), QString::number(roomId), {}},
      {s.integrationsFieldBotUserId(), QString::number(created.bot.messengerUserId),
       s.integrationsBotUserIdHint()},
      {s.integrationsFieldEvents(), QString::fromStdString(created.subscription.eventTypes), {}},
  };
}

// ---- the model

IntegrationsModel::IntegrationsModel(std::shared_ptr<KivMessengerIntegrations> integrations,
                                     std::int64_t roomId, QString hooksBaseUrl, QObject* parent,
                                     Reporter report)
    : QObject(parent),
      integrations_(std::move(integrations)),
      roomId_(roomId),
      hooksBaseUrl_(std::move(hooksBaseUrl)),
      report_(std::move(report)) {
  // Without a reporter of its own the model uses the session's. The runtime is looked up when an
  // error is reported, not here, so a model given a reporter never reaches for the runtime itself.
  if (!report_) {
    report_ = [](std::exception_ptr error, const ErrorTags& tags) {
      KivMessenger::runtime().reportError(std::move(error), tags);
    };
  }
  // Loading starts with construction and nobody awaits it; the outcome arrives through the section
  // state and changed. Raising the counter first gives each load the number that loadSection later
  // compares with.
  async::detach(loadWebhooks(this, ++webhooksGeneration_));
  async::detach(loadBots(this, ++botsGeneration_));
}

// One loader for both sections: a later refresh of the same section supersedes an earlier
// answer (the generation), and the two sections load and fail apart.
template <class T>
QCoro::Task<bool> IntegrationsModel::loadSection(QPointer<IntegrationsModel> self, std::uint64_t generation,
                                                 Lister<T> list, IntegrationsSection<T> IntegrationsModel::*section,
                                                 std::uint64_t IntegrationsModel::*current) {
  // The model is still alive here, because a QCoro task runs at once up to its first suspension.
  // What is needed later is copied now: the shared pointer keeps the facade alive through the
  // await even if the model is deleted.
  auto facade = self->integrations_;
  const std::int64_t roomId = self->roomId_;
  std::optional<std::vector<T>> rows;
  QString error;
  try {
    auto listing = ((*facade).*list)(roomId);
    auto listed = co_await std::move(listing);
    rows = std::move(listed);
  } catch (const std::exception& e) {
    // An exception that is not a std::exception leaves this text empty; the section still becomes
    // failed, because rows stays unset.
    error = QString::fromStdString(e.what());
  } catch (...) {
  }
  // The model may have been deleted during the await, so nothing of it may be touched before this
  // check.
  if (!self) co_return false;
  // Only the newest request may write. If load 4 answers after a refresh has raised the counter to
  // 5, its rows are dropped without a signal and the section waits for load 5. An answer that
  // comes late therefore cannot overwrite a newer one.
  if (generation == (*self).*current) {
    auto& shown = (*self).*section;
    shown.load = rows ? IntegrationsSection<T>::Load::ready : IntegrationsSection<T>::Load::failed;
    shown.error = error;
    // A failed load clears the rows as well, so no older list stays behind the error.
    shown.rows = rows ? std::move(*rows) : std::vector<T>{};
    Q_EMIT self->changed();
  }
  // Moving the vector out leaves the optional engaged, so this still tells whether the listing
  // succeeded. A superseded load reports its own success too, although its rows were not shown.
  co_return rows.has_value();
}

// Binds the listing call to its section and counter. The two member pointers must belong to the
// same section, or one section's refresh would cancel the other's answers.
QCoro::Task<bool> IntegrationsModel::loadWebhooks(QPointer<IntegrationsModel> self,
                                                  std::uint64_t generation) {
  return loadSection<proto::IncomingWebhook>(self, generation, &KivMessengerIntegrations::listWebhooks,
                                             &IntegrationsModel::webhooks_, &IntegrationsModel::webhooksGeneration_);
}

QCoro::Task<bool> IntegrationsModel::loadBots(QPointer<IntegrationsModel> self, std::uint64_t generation) {
  return loadSection<proto::BotIntegrationView>(self, generation, &KivMessengerIntegrations::listBotIntegrations,
                                                &IntegrationsModel::bots_, &IntegrationsModel::botsGeneration_);
}

// The loading state is announced before the request starts, so the screen shows progress at once.
// Raising the counter also makes a listing still under way stale. The old rows stay in the model
// meanwhile, but fillSection does not draw them while the state is loading.
QCoro::Task<bool> IntegrationsModel::refreshWebhooks() {
  webhooks_.load = IntegrationsSection<proto::IncomingWebhook>::Load::loading;
  Q_EMIT changed();
  return loadWebhooks(this, ++webhooksGeneration_);
}

// Works as refreshWebhooks does, on the bots' state and counter, so it does not disturb a webhook
// listing under way.
QCoro::Task<bool> IntegrationsModel::refreshBots() {
  bots_.load = IntegrationsSection<proto::BotIntegrationView>::Load::loading;
  Q_EMIT changed();
  return loadBots(this, ++botsGeneration_);
}

QCoro::Task<bool> IntegrationsModel::refreshAll() {
  // Both start before either is awaited.
  auto hooks = refreshWebhooks();
  auto bots = refreshBots();
  // From here on only the two local tasks are used, not the model, so it may be deleted while they
  // run. Both are awaited even when the first one failed.
  const bool hooksOk = co_await std::move(hooks);
  const bool botsOk = co_await std::move(bots);
  co_return hooksOk && botsOk;
}

// The operation name goes along as a tag, so reports can be told apart; the user gets the same
// general notice whichever action failed.
void IntegrationsModel::actionFailed(std::exception_ptr error, const char* operation) {
  report_(std::move(error), {{"integrations.action", operation}});
  Q_EMIT notice(IntegrationsNotice::actionFailed);
}

// The common ending of the actions that change something. A deleted model ends it silently, an
// error is reported and leaves the rows as they are, and success runs the given reload. If that
// reload fails, it shows as a failed section, not as a failed action.
QCoro::Task<> IntegrationsModel::afterAction(QPointer<IntegrationsModel> self, std::exception_ptr error,
                                             const char* operation, QCoro::Task<bool> (IntegrationsModel::*reload)()) {
  if (!self) co_return;
  if (error) co_return self->actionFailed(error, operation);
  auto reloading = ((*self).*reload)();
  co_await reloading;
}

QCoro::Task<> IntegrationsModel::addAutopost() {
  QPointer<IntegrationsModel> self(this);
  const auto name = dialogs.askAutopostName ? dialogs.askAutopostName() : std::nullopt;
  // The name dialog runs an event loop, so the model may be gone by now and is checked before its
  // members are read. A cancelled dialog, an unset callback and a blank name all end here without
  // a call.
  if (!self || !name || name->trimmed().isEmpty()) co_return;
  // The lambda captures the facade and plain copies instead of this, so the call does not depend
  // on the model's lifetime.
  auto facade = integrations_;
  auto creating = outcomeOf<proto::IncomingWebhookCreated>(
      [facade, text = name->trimmed().toStdString(), room = roomId_] { return facade->createWebhook(text, room); });
  auto made = co_await creating;
  // The answer carries the token from which the URL is built, so it is shown before the list is
  // reloaded. The dialog may outlive the model, which is why afterAction is handed the QPointer
  // and checks it again.
  if (self && !made.error && self->dialogs.showWebhookUrl)
    self->dialogs.showWebhookUrl(integrationsWebhookUrl(self->hooksBaseUrl_,
                                                        QString::fromStdString(made.answer->token)));
  // Drops the answer, and the token with it, before the reload is awaited, so it is not held
  // through that wait. The error is a separate field and stays usable.
  made.answer.reset();
  auto after = afterAction(self, made.error, "createWebhook", &IntegrationsModel::refreshWebhooks);
  co_await after;
}

// Unlike the other webhook actions this one reloads nothing; success is told by a notice alone.
// The webhook is taken by value because a reload may replace the row's data while the call runs.
QCoro::Task<> IntegrationsModel::testPost(proto::IncomingWebhook webhook) {
  QPointer<IntegrationsModel> self(this);
  // Without an id there is nothing to send: the failure is reported and noticed just as a failed
  // call would be.
  if (!webhook.id) co_return actionFailed(missingIdError("webhook"), "testPost");
  auto facade = integrations_;
  auto posting = failureOf([facade, id = *webhook.id] { return facade->testPost(id); });
  const CallFailure failed = co_await posting;
  const std::exception_ptr error = failed.error;
  if (!self) co_return;
  if (error) co_return self->actionFailed(error, "testPost");
  Q_EMIT self->notice(IntegrationsNotice::testPostSent);
}

// The answer has the same type as for a new webhook, so the new token is shown by the same dialog.
// On failure no dialog opens and the list is not reloaded.
QCoro::Task<> IntegrationsModel::rotateToken(proto::IncomingWebhook webhook) {
  QPointer<IntegrationsModel> self(this);
  if (!webhook.id) co_return actionFailed(missingIdError("webhook"), "rotateToken");
  auto facade = integrations_;
  auto rotating =
      outcomeOf<proto::IncomingWebhookCreated>([facade, id = *webhook.id] { return facade->rotateToken(id); });
  auto made = co_await rotating;
  if (self && !made.error && self->dialogs.showWebhookUrl)
    self->dialogs.showWebhookUrl(integrationsWebhookUrl(self->hooksBaseUrl_,
                                                        QString::fromStdString(made.answer->token)));
  made.answer.reset();
  auto after = afterAction(self, made.error, "rotateToken", &IntegrationsModel::refreshWebhooks);
  co_await after;
}

QCoro::Task<> IntegrationsModel::toggleEnabled(proto::IncomingWebhook webhook) {
  QPointer<IntegrationsModel> self(this);
  if (!webhook.id) co_return actionFailed(missingIdError("webhook"), "setEnabled");
  auto facade = integrations_;
  // Asks for the opposite of the flag in the copy the row was built from, not of the server's
  // present state. A row shown as enabled thus sends false. The flag comes before the id here, the
  // reverse of setBotIntegrationEnabled.
  auto switching = outcomeOf<proto::IncomingWebhook>(
      [facade, on = !webhook.enabled, id = *webhook.id] { return facade->setEnabled(on, id); });
  // The returned webhook is not used: the reload brings the new state, and only the error matters
  // here.
  const auto switched = co_await switching;
  auto after = afterAction(self, switched.error, "setEnabled", &IntegrationsModel::refreshWebhooks);
  co_await after;
}

QCoro::Task<> IntegrationsModel::deleteWebhook(proto::IncomingWebhook webhook) {
  QPointer<IntegrationsModel> self(this);
  // An unset callback counts as a no, so nothing is deleted without a confirmation. The question
  // comes before the id check, so a record without an id fails only after the user has agreed.
  const bool yes = dialogs.confirmDeleteAutopost && dialogs.confirmDeleteAutopost();
  if (!self || !yes) co_return;
  if (!webhook.id) co_return actionFailed(missingIdError("webhook"), "deleteWebhook");
  auto facade = integrations_;
  auto deleting = failureOf([facade, id = *webhook.id] { return facade->deleteWebhook(id); });
  const CallFailure failed = co_await deleting;
  const std::exception_ptr error = failed.error;
  auto after = afterAction(self, error, "deleteWebhook", &IntegrationsModel::refreshWebhooks);
  co_await after;
}

// Follows the same path as addAutopost: ask, check that the model survived the dialog, call, show
// the credentials, reload. The request needs no further check here, because AddBotForm hands one
// out only when canCreate holds, with its fields already trimmed.
QCoro::Task<> IntegrationsModel::addBot() {
  QPointer<IntegrationsModel> self(this);
  const auto request = dialogs.askBot ? dialogs.askBot() : std::nullopt;
  if (!self || !request) co_return;
  auto facade = integrations_;
  auto creating = outcomeOf<proto::BotIntegrationCreated>(
      [facade, name = request->name.toStdString(), room = roomId_, url = request->url.toStdString()] {
        return facade->createBotIntegration(name, room, url);
      });
  auto made = co_await creating;
  // The whole answer goes to the dialog, as the credentials come from several of its parts. It is
  // passed as a reference that is valid only during the callback, because the answer is dropped
  // right after.
  if (self && !made.error && self->dialogs.showBotCredentials) self->dialogs.showBotCredentials(*made.answer);
  made.answer.reset();
  auto after = afterAction(self, made.error, "createBotIntegration", &IntegrationsModel::refreshBots);
  co_await after;
}

// The facade answers with the same type as for a new bot, so the credentials dialog is reused and
// shows the full set again, not only the secret.
QCoro::Task<> IntegrationsModel::rotateSecret(proto::BotIntegrationView bot) {
  QPointer<IntegrationsModel> self(this);
  auto facade = integrations_;
  auto rotating =
      outcomeOf<proto::BotIntegrationCreated>([facade, id = bot.botId] { return facade->rotateWebhookSecret(id); });
  auto made = co_await rotating;
  if (self && !made.error && self->dialogs.showBotCredentials) self->dialogs.showBotCredentials(*made.answer);
  made.answer.reset();
  auto after = afterAction(self, made.error, "rotateWebhookSecret", &IntegrationsModel::refreshBots);
  co_await after;
}

QCoro::Task<> IntegrationsModel::toggleBot(proto::BotIntegrationView bot) {
  QPointer<IntegrationsModel> self(this);
  auto facade = integrations_;
  // Asks for on unless both flags were on: with botEnabled true and subscriptionEnabled false the
  // call sends true. The id comes first here, unlike in setEnabled for webhooks.
  auto switching = failureOf([facade, id = bot.botId, on = !botIntegrationEnabled(bot)] {
    return facade->setBotIntegrationEnabled(id, on);
  });
  const CallFailure failed = co_await switching;
  const std::exception_ptr error = failed.error;
  auto after = afterAction(self, error, "setBotIntegrationEnabled", &IntegrationsModel::refreshBots);
  co_await after;
}

QCoro::Task<> IntegrationsModel::deleteBot(proto::BotIntegrationView bot) {
  QPointer<IntegrationsModel> self(this);
  // As with webhooks, an unset callback means no. The check for a deleted model comes before the
  // facade is read.
  const bool yes = dialogs.confirmDeleteBot && dialogs.confirmDeleteBot();
  if (!self || !yes) co_return;
  auto facade = integrations_;
  auto deleting = failureOf([facade, id = bot.botId] { return facade->deleteBotIntegration(id); });
  const CallFailure failed = co_await deleting;
  const std::exception_ptr error = failed.error;
  auto after = afterAction(self, error, "deleteBotIntegration", &IntegrationsModel::refreshBots);
  co_await after;
}

// ---- dialogs

AutopostNameDialog::AutopostNameDialog(QWidget* parent)
    : QDialog(parent ? parent->window() : nullptr) {
  // Texts are looked up from the widget that opened the dialog, while the dialog's Qt parent is
  // that widget's top-level window.
  const auto s = KivL10n::ofOrEnglish(parent);
  setObjectName(QStringLiteral("autopostNameDialog"));
  setWindowTitle(s->integrationsAddAutopost());
  setMinimumWidth(420);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 16);
  layout->setSpacing(8);
  layout->addWidget(botHeadingLabel(QStringLiteral("autopostNameTitle"), s->integrationsAddAutopost(), this));
  layout->addWidget(botSmallLabel(QStringLiteral("autopostNameLabel"), s->integrationsNameLabel(), 0.7, this));
  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("autopostNameField"));
  field_->setPlaceholderText(s->integrationsAutopostNameHint());
  layout->addWidget(field_);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(s->dialogCancel(), this);
  cancel->setObjectName(QStringLiteral("autopostNameCancel"));
  cancel->setFlat(true);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(cancel);
  create_ = new QPushButton(s->integrationsCreate(), this);
  create_->setObjectName(QStringLiteral("autopostNameCreate"));
  // The field starts empty and textChanged has not fired yet, so the button has to be disabled by
  // hand.
  create_->setEnabled(false);
  connect(create_, &QPushButton::clicked, this, &AutopostNameDialog::submit);
  buttons->addWidget(create_);
  layout->addLayout(buttons);
  // Spaces alone do not count as a name, in line with the test in submit.
  connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) {
    const bool ready = !text.trimmed().isEmpty();
    if (ready != create_->isEnabled()) create_->setEnabled(ready);
  });
  connect(field_, &QLineEdit::returnPressed, this, &AutopostNameDialog::submit);
  field_->setFocus();
}

// Enter in the field comes here as well, even while Create is disabled, so the name is tested
// again. result_ is written only for a usable name, just before accepting; a cancel leaves it
// untouched.
void AutopostNameDialog::submit() {
  const QString name = field_->text().trimmed();
  if (name.isEmpty()) return;
  result_ = name;
  accept();
}

AddBotDialog::AddBotDialog(QWidget* parent) : QDialog(parent ? parent->window() : nullptr) {
  const auto s = KivL10n::ofOrEnglish(parent);
  setObjectName(QStringLiteral("addBotDialog"));
  setWindowTitle(s->integrationsAddBot());
  setMinimumWidth(440);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 16);
  layout->setSpacing(8);
  layout->addWidget(botHeadingLabel(QStringLiteral("addBotTitle"), s->integrationsAddBot(), this));
  layout->addWidget(botSmallLabel(QStringLiteral("addBotNameLabel"), s->integrationsNameLabel(), 0.7, this));
  name_ = new QLineEdit(this);
  name_->setObjectName(QStringLiteral("addBotName"));
  name_->setPlaceholderText(s->integrationsBotNameHint());
  layout->addWidget(name_);
  layout->addWidget(botSmallLabel(QStringLiteral("addBotUrlLabel"), s->integrationsBotUrlLabel(), 0.7, this));
  url_ = new QLineEdit(this);
  url_->setObjectName(QStringLiteral("addBotUrl"));
  url_->setPlaceholderText(s->integrationsBotUrlHint());
  url_->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  layout->addWidget(url_);
  // The error label is built once and hidden; refresh then shows or hides it by the form's state
  // instead of creating it anew.
  error_ = botPlainLabel(QStringLiteral("addBotUrlError"), s->integrationsBotUrlError(), this);
  error_->setStyleSheet(QStringLiteral("color: %1;").arg(botErrorColour(parent).name(QColor::HexArgb)));
  error_->hide();
  layout->addWidget(error_);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(s->dialogCancel(), this);
  cancel->setObjectName(QStringLiteral("addBotCancel"));
  cancel->setFlat(true);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(cancel);
  create_ = new QPushButton(s->integrationsCreate(), this);
  create_->setObjectName(QStringLiteral("addBotCreate"));
  connect(create_, &QPushButton::clicked, this, &AddBotDialog::submit);
  buttons->addWidget(create_);
  layout->addLayout(buttons);
  // The form holds the state and the widgets only mirror it: each edit is passed to the form first
  // and refresh then reads the result back, so the order of these two calls matters.
  connect(name_, &QLineEdit::textChanged, this, [this](const QString& t) {
    form_.setName(t);
    refresh();
  });
  connect(url_, &QLineEdit::textChanged, this, [this](const QString& t) {
    form_.setUrl(t);
    refresh();
  });
  // Next moves from the name to the URL; Enter in the URL submits.
  connect(name_, &QLineEdit::returnPressed, url_, [this] { url_->setFocus(); });
  // Enter reaches submit even when Create is disabled. That is how a bad URL can be refused and
  // marked while the button cannot be clicked.
  connect(url_, &QLineEdit::returnPressed, this, &AddBotDialog::submit);
  refresh();
  name_->setFocus();
}

// A refusal keeps the dialog open; the form has updated its URL error by then, and refresh brings
// it on screen. The dialog accepts only with a request in result_.
void AddBotDialog::submit() {
  result_ = form_.submit();
  if (result_) {
    accept();
    return;
  }
  refresh();
}

void AddBotDialog::refresh() {
  create_->setEnabled(form_.canCreate());
  error_->setVisible(form_.showsUrlError());
}

void showWebhookUrlDialog(QWidget* context, const QString& url) {
  const auto s = KivL10n::ofOrEnglish(context);
  auto* body = new QWidget();
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new CopyableField(url, std::nullopt, body));
  layout->addWidget(botSmallLabel(QStringLiteral("webhookUrlNote"), s->integrationsWebhookUrlNote(), 0.6, body));
  runBotDialog(context, QStringLiteral("webhookUrlDialog"), s->integrationsWebhookUrlTitle(), body,
               QString(), s->botOk());
}

void showBotCredentialsDialog(QWidget* context, const proto::BotIntegrationCreated& created,
                              std::int64_t roomId) {
  const auto s = KivL10n::ofOrEnglish(context);
  auto* body = new QWidget();
  body->setObjectName(QStringLiteral("botCredentialsBody"));
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 0, 8, 0);
  layout->setSpacing(6);
  layout->addWidget(botSmallLabel(QStringLiteral("botCredentialsNote"), s->integrationsCredentialsNote(), 0.6, body));
  // Adds a label, a copyable value and, where there is one, a hint for each credential. The labels
  // share one object name, so a lookup by name finds several.
  for (const auto& field : botCredentialFields(*s, created, roomId)) {
    layout->addSpacing(4);
    layout->addWidget(botSmallLabel(QStringLiteral("botCredentialLabel"), field.label, 0.6, body));
    layout->addWidget(new CopyableField(field.value, s->botCopied(), body));
    if (field.hint)
      layout->addWidget(botSmallLabel(QStringLiteral("botCredentialHint"), *field.hint, 0.6, body));
  }
  layout->addSpacing(6);
  layout->addWidget(botSmallLabel(QStringLiteral("botCredentialsClosing"), s->integrationsCredentialsClosing(), 0.6, body));
  // As tall as the window leaves room for beside the dialog's title and button, 520 at least.
  const int room = context && context->window() ? context->window()->height() - 200 : 0;
  body->setMinimumWidth(460);
  // With a window 900 high, room is 700 and the limit is 700; at 600 it is 400 and the minimum of
  // 520 applies. Without a context room is 0, which gives 520 as well.
  auto* scroll = new KivFittedScroll(body, std::max(520, room));
  scroll->setObjectName(QStringLiteral("botCredentialsScroll"));
  runBotDialog(context, QStringLiteral("botCredentialsDialog"), s->integrationsCredentialsTitle(),
               scroll, QString(), s->botOk());
}

// Any result other than Accepted counts as a no, so deletion needs the explicit button.
bool confirmDeleteAutopost(QWidget* context) {
  const auto s = KivL10n::ofOrEnglish(context);
  return runBotDialog(context, QStringLiteral("deleteAutopostDialog"), s->integrationsDeleteAutopostTitle(),
                      botPlainLabel(QStringLiteral("deleteAutopostBody"), s->integrationsDeleteAutopostText(), nullptr),
                      s->dialogCancel(), s->integrationsDelete()) == QDialog::Accepted;
}

bool confirmDeleteBotIntegration(QWidget* context) {
  const auto s = KivL10n::ofOrEnglish(context);
  return runBotDialog(context, QStringLiteral("deleteBotDialog"), s->integrationsDeleteBotTitle(),
                      botPlainLabel(QStringLiteral("deleteBotBody"), s->integrationsDeleteBotText(), nullptr),
                      s->dialogCancel(), s->integrationsDelete()) == QDialog::Accepted;
}

// ---- the page

namespace {

// The colour is written into the style sheet as a fixed value, so a palette change does not reach
// an existing title; rebuild makes a new one.
QLabel* sectionTitle(const QString& text, QWidget* parent) {
  auto* label = botPlainLabel(QStringLiteral("integrationsSectionTitle"), text, parent);
  label->setWordWrap(false);
  QFont f = label->font();
  f.setWeight(QFont::DemiBold);
  label->setFont(f);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(
      QColor::fromRgba(schemeOf(parent).primary.value_or(0xFF6750A4)).name(QColor::HexArgb)));
  return label;
}

// One line, cut with an ellipsis to the width it gets.
ElidedLabel* integrationLine(const QString& text, QWidget* parent) {
  auto* label = new ElidedLabel(text, parent);
  label->setMinimumWidth(40);
  // With the Ignored policy the layout disregards the text's own width, so a long name or URL
  // cannot widen the page; the minimum of 40 keeps the line from vanishing.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  return label;
}

// An entry has no identifier of its own. Its position in the vector is what integrationRow passes
// to the callback, so order is part of its meaning.
struct RowMenuEntry {
  QString label;
  Icon icon;
  bool danger;
};

// Builds one row for either section: icon, name with a badge when disabled, secondary lines and
// the menu button. It knows nothing of webhooks or bots; the chosen entry's index goes to run, and
// the caller decides what it means.
QWidget* integrationRow(QWidget* parent, Icon icon, bool enabled, const QString& name,
                        const QStringList& lines, const KivL10n& s,
                        std::vector<RowMenuEntry> entries, std::function<void(int)> run) {
  auto* row = new QWidget(parent);
  row->setObjectName(QStringLiteral("integrationRow"));
  const QColor ink = parent->palette().color(QPalette::WindowText);
  const QColor accent = QColor::fromRgba(schemeOf(parent).primary.value_or(0xFF6750A4));
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(4, 6, 0, 6);
  h->setSpacing(12);
  auto* glyph = new QLabel(row);
  glyph->setPixmap(iconPixmap(icon, 24, enabled ? accent : faded(ink, 0.4)));
  h->addWidget(glyph, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout();
  column->setSpacing(2);
  auto* top = new QHBoxLayout();
  top->setSpacing(8);
  auto* title = integrationLine(name, row);
  title->setObjectName(QStringLiteral("integrationName"));
  QFont tf = title->font();
  tf.setWeight(QFont::Medium);
  title->setFont(tf);
  if (!enabled) title->setStyleSheet(QStringLiteral("color: %1;").arg(faded(ink, 0.5).name(QColor::HexArgb)));
  top->addWidget(title, 1);
  if (!enabled) {
    auto* badge = botPlainLabel(QStringLiteral("integrationDisabledBadge"), s.integrationsDisabledBadge(), row);
    badge->setWordWrap(false);
    QFont bf = badge->font();
    // Scaled from the current font, so the badge follows the user's text size: 10 points become 8.
    bf.setPointSizeF(bf.pointSizeF() * 0.8);
    badge->setFont(bf);
    badge->setStyleSheet(QStringLiteral("color: %1; border: 1px solid %1; border-radius: 6px; padding: 0 5px;")
                             .arg(faded(ink, 0.55).name(QColor::HexArgb)));
    top->addWidget(badge, 0);
  }
  column->addLayout(top);
  for (const QString& line : lines) {
    auto* l = integrationLine(line, row);
    l->setObjectName(QStringLiteral("integrationLine"));
    QFont f = l->font();
    f.setPointSizeF(f.pointSizeF() * 0.9);
    l->setFont(f);
    followInk(l, secondaryTextOf);
    column->addWidget(l);
  }
  h->addLayout(column, 1);
  auto* more = new KivIconButton(Icon::more, 36, KivIconButton::Look::plain, row);
  more->setObjectName(QStringLiteral("integrationMenu"));
  QPointer<QWidget> guard(row);
  // Entries and callback are copied into the handler, as the builder's arguments are gone by the
  // time of a click. With the row as context object the connection ends when the row is deleted.
  QObject::connect(more, &QAbstractButton::clicked, row, [guard, more, entries, run, ink, row] {
    // Made afresh on each click and owned by the row, so a rebuild that deletes the row takes an
    // open menu with it.
    auto* menu = new QMenu(row);
    menu->setObjectName(QStringLiteral("integrationRowMenu"));
    const QColor danger = botErrorColour(row);
    for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
      const auto& e = entries[static_cast<std::size_t>(i)];
      auto* a = menu->addAction(QIcon(iconPixmap(e.icon, 18, e.danger ? danger : ink)), e.label);
      // The index travels as the action's data and is what comes back from the menu as the choice.
      a->setData(i);
    }
    const auto chosen = execKivMenu(menu, more->mapToGlobal(QPoint(0, more->height())));
    // A reload may have replaced the row while the menu was open, and a dismissed menu returns no
    // choice; in both cases nothing is run.
    if (!guard || !chosen) return;
    run(chosen->toInt());
  });
  h->addWidget(more, 0, Qt::AlignVCenter);
  return row;
}

}  // namespace

// Facade and base URL are fetched from the running session once, at construction, and then kept by
// the model.
IntegrationsScreen::IntegrationsScreen(std::int64_t roomId, QWidget* parent)
    : IntegrationsScreen(KivMessenger::runtime().integrations(), roomId,
                         KivMessenger::runtime().hooksBaseUrl(), parent) {}

IntegrationsScreen::IntegrationsScreen(std::shared_ptr<KivMessengerIntegrations> integrations,
                                       std::int64_t roomId, QString hooksBaseUrl, QWidget* parent,
                                       IntegrationsModel::Reporter report)
    : QWidget(parent) {
  setObjectName(QStringLiteral("integrationsScreen"));
  // The model is a child of the screen and is deleted with it. Its coroutines may still be running
  // then, which is why they hold QPointers. Its first loads start right here, before the callbacks
  // below are set; loading does not use them.
  model_ = new IntegrationsModel(std::move(integrations), roomId, std::move(hooksBaseUrl), this,
                                 std::move(report));
  const auto s = KivL10n::ofOrEnglish(parent);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* header = new KivPageHeader(this, s->integrationsTitle());
  title_ = header->title();
  title_->setObjectName(QStringLiteral("integrationsTitle"));
  QPointer<IntegrationsModel> guard(model_);
  header->addRefresh(
      [guard] {
        if (guard) async::detach(guard->refreshAll());
      },
      s->botsRefresh());
  layout->addWidget(header);
  installBackNavigation(this);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("integrationsScroll"));
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  auto* content = new QWidget(scroll);
  content->setObjectName(QStringLiteral("integrationsContent"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(20, 8, 20, 96);  // room under the floating button
  column->setSpacing(16);
  // Each section on a glass panel: its accent titles and buttons read over any wallpaper.
  const auto section = [content, column](const QString& name) {
    auto* box = new GlassBackdrop(24, content);
    box->setReadingTint(0.8);
    box->setCornerRadius(16);
    box->setObjectName(name);
    // The panel owns this layout. rebuild casts box->layout() to QVBoxLayout without a check, so
    // the type must stay the same.
    new QVBoxLayout(box);
    column->addWidget(box);
    return box;
  };
  webhookBox_ = section(QStringLiteral("autopostsSection"));
  botBox_ = section(QStringLiteral("botsSection"));
  // Takes up the spare height, so short sections stay at the top instead of spreading out.
  column->addStretch(1);
  placeScrollPage(scroll, content);
  layout->addWidget(scroll, 1);

  // Belongs to no layout: placeAddButton positions it. Being created after the scroll area, it
  // lies above it among the siblings.
  add_ = new QPushButton(this);
  add_->setObjectName(QStringLiteral("addAutopostButton"));
  add_->setMinimumHeight(48);
  add_->setIconSize(QSize(20, 20));
  add_->setCursor(Qt::PointingHandCursor);
  connect(add_, &QPushButton::clicked, this, [this] { async::detach(model_->addAutopost()); });

  QPointer<IntegrationsScreen> self(this);
  // The model opens no window itself; these callbacks are its whole link to the dialogs. They hold
  // a QPointer to the screen and answer with nothing, or with no, once it is gone.
  auto& d = model_->dialogs;
  d.askAutopostName = [self]() -> std::optional<QString> {
    if (!self) return std::nullopt;
    // The dialog's parent is the window, which may be destroyed while the nested loop runs and
    // take the dialog with it. The QPointer turns that into a plain cancel and prevents a second
    // delete.
    QPointer<AutopostNameDialog> dialog = new AutopostNameDialog(self);
    execKivDialog(dialog);
    if (!dialog) return std::nullopt;
    // The result is copied out before the dialog is deleted.
    auto result = dialog->result();
    delete dialog;
    return result;
  };
  d.showWebhookUrl = [self](const QString& url) {
    if (self) showWebhookUrlDialog(self, url);
  };
  d.confirmDeleteAutopost = [self] { return self && confirmDeleteAutopost(self); };
  d.askBot = [self]() -> std::optional<AddBotRequest> {
    if (!self) return std::nullopt;
    // Guarded like the name dialog above: it may vanish during the loop, and its result is read
    // before the delete.
    QPointer<AddBotDialog> dialog = new AddBotDialog(self);
    execKivDialog(dialog);
    if (!dialog) return std::nullopt;
    auto result = dialog->result();
    delete dialog;
    return result;
  };
  d.showBotCredentials = [self](const proto::BotIntegrationCreated& created) {
    if (self) showBotCredentialsDialog(self, created, self->model_->roomId());
  };
  d.confirmDeleteBot = [self] { return self && confirmDeleteBotIntegration(self); };
  // The signal does not say which section changed, so either one causes a full rebuild.
  connect(model_, &IntegrationsModel::changed, this, &IntegrationsScreen::rebuild);
  connect(model_, &IntegrationsModel::notice, this, [this](IntegrationsNotice n) {
    const auto s = KivL10n::ofOrEnglish(this);
    SnackBarHost::of(this).show(n == IntegrationsNotice::testPostSent ? s->integrationsTestPostSent()
                                                                      : s->integrationsActionFailed());
  });
  // The model began loading before changed was connected, so a signal sent until now was missed.
  // This first pass draws whatever state it has reached, be it loading, failed or ready.
  rebuild();
}

// Draws one section by its load state: progress, error text, or the rows made by the given
// factory. It only appends to the box, so rebuild must have emptied the box and added the heading
// first.
template <class T>
void IntegrationsScreen::fillSection(QVBoxLayout* box, const IntegrationsSection<T>& section,
                                     const QString& empty, const std::function<QWidget*(const T&)>& row) {
  using Load = typename IntegrationsSection<T>::Load;
  // The layout's parent widget is the section's panel, which becomes the parent of what is added
  // here.
  QWidget* host = box->parentWidget();
  const QColor ink = palette().color(QPalette::WindowText);
  switch (section.load) {
    case Load::loading: {
      auto* progress = new QProgressBar(host);
      // An empty range makes the bar a busy indicator, as a listing reports no progress.
      progress->setRange(0, 0);
      progress->setTextVisible(false);
      progress->setFixedSize(120, 4);
      box->addWidget(progress, 0, Qt::AlignHCenter);
      break;
    }
    case Load::failed: {
      const auto s = KivL10n::ofOrEnglish(this);
      auto* text = botPlainLabel(QStringLiteral("integrationsSectionFailed"), s->integrationsLoadFailed(), host);
      text->setAlignment(Qt::AlignCenter);
      box->addWidget(text);
      // Shows the exception's own text under the general message. It can be empty when the thrown
      // value was not a std::exception.
      auto* detail = botSmallLabel(QStringLiteral("integrationsSectionError"), section.error, 0.6, host);
      detail->setAlignment(Qt::AlignCenter);
      box->addWidget(detail);
      break;
    }
    case Load::ready:
      if (section.rows.empty()) {
        auto* text = botPlainLabel(QStringLiteral("integrationsSectionEmpty"), empty, host);
        text->setAlignment(Qt::AlignCenter);
        text->setStyleSheet(QStringLiteral("color: %1; padding: 12px;").arg(faded(ink, 0.55).name(QColor::HexArgb)));
        box->addWidget(text);
      }
      // Runs after the empty text too, where it adds nothing as there are no rows.
      for (const auto& r : section.rows) box->addWidget(row(r));
      break;
  }
}

// Brings the page in line with the model, the language and the palette in one go. Rows are not
// updated but dropped and made anew, so pointers to them must not be kept across calls; the
// panels, the title and the floating button survive and are only restyled.
void IntegrationsScreen::rebuild() {
  const auto s = KivL10n::ofOrEnglish(this);
  title_->setText(s->integrationsTitle());
  add_->setText(s->integrationsAddAutopost());
  const QColor onPrimary = QColor::fromRgba(schemeOf(this).onPrimary.value_or(0xFFFFFFFF));
  const QColor primary = QColor::fromRgba(schemeOf(this).primary.value_or(0xFF6750A4));
  setKivIconBesideText(add_, Icon::add, 20, onPrimary);
  add_->setStyleSheet(QStringLiteral("QPushButton#addAutopostButton { background: %1; color: %2; border: none;"
                                     " %3 font-weight: 600; }")
                          .arg(primary.name(QColor::HexArgb), onPrimary.name(QColor::HexArgb),
                               kivButtonGeometry(48, 20, 16)));
  // Comes after the new text and style, since these can change the size the button needs.
  placeAddButton();

  for (QWidget* box : {webhookBox_, botBox_}) {
    auto* l = static_cast<QVBoxLayout*>(box->layout());
    // takeAt hands the item over, so it is deleted here, but a layout item does not own its
    // widget, which has to go separately. deleteLater is used because a rebuild can start from a
    // handler of the very widget being dropped.
    while (auto* item = l->takeAt(0)) {
      if (auto* w = item->widget()) w->deleteLater();
      // The bots heading is a nested layout, so its title and button are reached one level down;
      // without this they would stay on the panel after each rebuild. Only one level is emptied,
      // so a deeper nesting would need more. The nested layout is itself the item and goes with
      // the delete below.
      if (auto* sub = item->layout()) {
        while (auto* inner = sub->takeAt(0)) {
          if (auto* w = inner->widget()) w->deleteLater();
          delete inner;
        }
      }
      delete item;
    }
    l->setContentsMargins(12, 10, 12, 10);  // inside the section's panel
    l->setSpacing(4);
  }
  auto* hooks = static_cast<QVBoxLayout*>(webhookBox_->layout());
  hooks->addWidget(sectionTitle(s->integrationsAutoposts(), webhookBox_));
  // Read once, so the rows of one rebuild agree on what "now" is. The texts do not move on by
  // themselves; a later rebuild refreshes them.
  const std::int64_t now = RelativeTimeTicker::shared().nowMillis();
  QPointer<IntegrationsModel> model(model_);
  fillSection<proto::IncomingWebhook>(
      hooks, model_->webhooks(), s->integrationsNoAutoposts(),
      [this, s, now, model](const proto::IncomingWebhook& w) {
        // The positions are the numbers tested in the callback below: 0 posts a test, 1 rotates
        // the token, 2 toggles, 3 deletes. Inserting or moving an entry means changing those tests
        // too, or a click would run the wrong action.
        std::vector<RowMenuEntry> entries = {
            {s->integrationsTestPost(), Icon::arrowOutward, false},
            {s->integrationsRegenerateToken(), Icon::sync, false},
            {w.enabled ? s->integrationsDisable() : s->integrationsEnable(),
             w.enabled ? Icon::pause : Icon::play, false},
            {s->integrationsDelete(), Icon::deleteOutline, true}};
        return integrationRow(webhookBox_, Icon::cloudUpload, w.enabled, QString::fromStdString(w.name),
                              {webhookLastPostText(*s, w, now)}, *s, entries, [model, w](int i) {
                                // The callback holds its own copy of the webhook, so it stays
                                // usable after the model's rows are replaced; only the model
                                // itself has to be checked.
                                if (!model) return;
                                if (i == 0) async::detach(model->testPost(w));
                                if (i == 1) async::detach(model->rotateToken(w));
                                if (i == 2) async::detach(model->toggleEnabled(w));
                                if (i == 3) async::detach(model->deleteWebhook(w));
                              });
      });

  auto* bots = static_cast<QVBoxLayout*>(botBox_->layout());
  auto* header = new QHBoxLayout();
  header->addWidget(sectionTitle(s->integrationsBots(), botBox_), 1);
  // Unlike the floating button this one is made again on each rebuild, which also renews its
  // colour and language.
  auto* addBot = new QPushButton(QIcon(iconPixmap(Icon::add, 16, primary)), s->integrationsAddBot(), botBox_);
  addBot->setObjectName(QStringLiteral("addBotButton"));
  addBot->setFlat(true);
  addBot->setCursor(Qt::PointingHandCursor);
  // A text button on the panel: the window's button fill under the accent would lighten it.
  addBot->setStyleSheet(
      QStringLiteral("color: %1; background: transparent; border: none;").arg(primary.name(QColor::HexArgb)));
  // Captures the guarded model rather than the screen's member. The detached task reports its own
  // failures through the model, so nothing is awaited here.
  connect(addBot, &QPushButton::clicked, this, [model] {
    if (model) async::detach(model->addBot());
  });
  header->addWidget(addBot);
  bots->addLayout(header);
  fillSection<proto::BotIntegrationView>(
      bots, model_->bots(), s->integrationsNoBots(), [this, s, model](const proto::BotIntegrationView& b) {
        // Computed once so that the icon, the badge and the menu label agree.
        const bool on = botIntegrationEnabled(b);
        // Bots have no test post, so the numbers differ from the webhook menu: here 0 rotates the
        // secret, 1 toggles and 2 deletes.
        std::vector<RowMenuEntry> entries = {
            {s->integrationsRegenerateSecret(), Icon::sync, false},
            {on ? s->integrationsDisable() : s->integrationsEnable(), on ? Icon::pause : Icon::play, false},
            {s->integrationsDelete(), Icon::deleteOutline, true}};
        return integrationRow(botBox_, Icon::robot, on, QString::fromStdString(b.name),
                              {QString::fromStdString(b.webhookUrl), QString::fromStdString(b.eventTypes)},
                              *s, entries, [model, b](int i) {
                                if (!model) return;
                                if (i == 0) async::detach(model->rotateSecret(b));
                                if (i == 1) async::detach(model->toggleBot(b));
                                if (i == 2) async::detach(model->deleteBot(b));
                              });
      });
}

// Collects the texts of one section, heading and badges included. Widgets dropped by rebuild
// remain children until the event loop deletes them, so let it run after a change before reading.
QStringList IntegrationsScreen::sectionTexts(bool bots) const {
  QStringList out;
  for (auto* label : (bots ? botBox_ : webhookBox_)->findChildren<QLabel*>()) {
    // Skips a label that is itself hidden on a visible parent. When the parent is not visible
    // either, as on a page not yet shown, the label is kept.
    if (label->isHidden() && label->parentWidget() && label->parentWidget()->isVisible()) continue;
    // An elided label may be showing a shortened text, so its full text is taken instead.
    if (auto* e = dynamic_cast<ElidedLabel*>(label))
      out << e->fullText();
    else if (!label->text().isEmpty())
      out << label->text();
  }
  return out;
}

void IntegrationsScreen::placeAddButton() {
  placeKivFloatingButton(add_);
}

// No layout moves the floating button, so it is placed again for each new size.
void IntegrationsScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeAddButton();
}

// Colours are fixed in style sheets and pixmaps and texts are set once, so neither follows such a
// change unless the page is rebuilt.
void IntegrationsScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) rebuild();
}

}  // namespace kiv::messenger
