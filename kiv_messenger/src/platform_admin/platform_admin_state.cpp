// The rules and view-models of the platform administration pages.
#include <QDateTime>

#include "async/completion.h"
#include "async/detach.h"
#include "i18n/kiv_l10n.h"
#include "platform_admin/platform_admin.h"
#include "ui/relative_time.h"

namespace kiv::messenger {

namespace {

// An absent value becomes a null QString, so callers testing isEmpty() treat absent and empty text
// alike.
QString fromStd(const std::optional<std::string>& value) {
  return value ? QString::fromStdString(*value) : QString();
}

// The fallback for both strings() methods below when no source is set or the source returns null.
std::shared_ptr<const KivL10n> englishStrings() { return KivL10n::forLanguage(UiLanguage::en); }

// Rethrows the stored exception to get at its text. A null pointer, or an exception not derived
// from std::exception, gives an empty string.
QString failureWhat(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
  }
  return {};
}

}  // namespace

// ---- rules

QString tenantTitle(const proto::ConnectTenantStatus& t) {
  // An empty name counts as missing, so the title falls through to the key and then to "?".
  if (t.tenantName && !t.tenantName->empty()) return QString::fromStdString(*t.tenantName);
  if (t.tenantExternalKey && !t.tenantExternalKey->empty()) return QString::fromStdString(*t.tenantExternalKey);
  return QStringLiteral("?");
}

QString tenantKeyOf(const proto::ConnectTenantStatus& t) { return fromStd(t.tenantExternalKey); }

// The timestamp counts from the UTC epoch and is shown in the machine's own zone, without a year.
// In a UTC+3 zone, 31 January 21:30 UTC reads "01.02 00:30".
QString graceLine(const KivL10n& s, const proto::Timestamp& until) {
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(until.millis(), Qt::UTC).toLocalTime();
  return s.platformAdminGracePrefix() + local.toString(QStringLiteral("dd.MM HH:mm"));
}

// Accepts whole minutes from 0 to 1440, both included, with blanks around them. " 15 " gives 15,
// while "1441", "-5", "1.5" and an empty field give nullopt.
std::optional<std::int64_t> parseGraceMinutes(const QString& typed) {
  const QString text = typed.trimmed();
  if (text.isEmpty()) return std::nullopt;
  for (QChar c : text) {
    // QChar::isDigit() also accepts the digits of other scripts; the limit of 127 leaves only 0 to
    // 9.
    if (!c.isDigit() || c.unicode() > 127) return std::nullopt;
  }
  bool ok = false;
  const qlonglong minutes = text.toLongLong(&ok);
  // A run of digits too long for a qlonglong passes the loop above and is rejected here through
  // ok.
  if (!ok || minutes < 0 || minutes > 1440) return std::nullopt;
  return minutes;
}

// The vector's order is the menu's order. An enabled tenant with a secret gets rotate and disable,
// an enabled one without a secret gets enableGenerate and disable, and a tenant that is not
// enabled gets enableGenerate alone, even if it has a secret.
std::vector<TenantAction> tenantMenu(const proto::ConnectTenantStatus& t) {
  std::vector<TenantAction> out = {TenantAction::addProduct, TenantAction::tenantSupport, TenantAction::tenantTeams};
  out.push_back(t.enabled && t.hasSecret ? TenantAction::rotate : TenantAction::enableGenerate);
  if (t.enabled) out.push_back(TenantAction::disable);
  out.push_back(TenantAction::audit);
  return out;
}

QString tenantActionLabel(TenantAction action, const KivL10n& s) {
  switch (action) {
    case TenantAction::addProduct:
      return s.platformAdminNewProduct();
    case TenantAction::tenantSupport:
      return s.platformAdminTenantSupport();
    case TenantAction::tenantTeams:
      return s.platformAdminTenantTeams();
    case TenantAction::enableGenerate:
      return s.platformAdminEnableGenerate();
    case TenantAction::rotate:
      return s.platformAdminRotate();
    case TenantAction::disable:
      return s.platformAdminDisable();
    case TenantAction::audit:
      return s.platformAdminAuditLog();
  }
  // Reached only by a value outside the enumerators above. With no default label, compilers can
  // warn when a new action has no case.
  return {};
}

// Shared by tenant and product creation. Any other exception, and a null pointer, gives the
// general failure text.
QString createErrorText(const std::exception_ptr& error, const KivL10n& s) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const proto::TenantAlreadyExistsException&) {
    return s.platformAdminKeyTaken();
  } catch (const proto::ProductAlreadyExistsException&) {
    return s.platformAdminKeyTaken();
  } catch (const proto::InvalidExternalKeyException&) {
    return s.platformAdminInvalidKey();
  } catch (...) {
  }
  return s.platformAdminFailed();
}

// Tries the two failures that carry details of their own, then passes the same pointer on. An
// exception_ptr can be rethrown repeatedly, so createErrorText() examines the same exception
// again.
QString productFailureText(const std::exception_ptr& error, const KivL10n& s) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const proto::ProductInUseException& inUse) {
    return s.platformAdminInUse(busyWhat(s, inUse));
  } catch (const proto::OperatorEmailNotResolvedException& e) {
    return s.platformAdminOwnerNotFound(QString::fromStdString(e.email));
  } catch (...) {
  }
  return createErrorText(error, s);
}

// Names only what still exists. With 2 rooms, 1 bot and zeros elsewhere, the result is the rooms
// phrase, a comma and the bots phrase; with all counts at zero it is empty.
QString busyWhat(const KivL10n& s, const proto::ProductInUseException& e) {
  QStringList parts;
  if (e.rooms > 0) parts << s.platformAdminBusyRooms(e.rooms);
  if (e.tickets > 0) parts << s.platformAdminBusyTickets(e.tickets);
  if (e.bots > 0) parts << s.platformAdminBusyBots(e.bots);
  if (e.identities > 0) parts << s.platformAdminBusyIdentities(e.identities);
  if (e.devices > 0) parts << s.platformAdminBusyDevices(e.devices);
  if (e.webhooks > 0) parts << s.platformAdminBusyWebhooks(e.webhooks);
  return parts.join(QStringLiteral(", "));
}

// The team size is read only when there is a team.
QString productSupportPhrase(const proto::ProductAdminView& p, const KivL10n& s) {
  return p.hasSupportTeam ? s.platformAdminSupportTeamSize(p.supportTeamSize) : s.platformAdminNoSupportTeam();
}

QString productTitle(const proto::ProductAdminView& p) {
  return QString::fromStdString(p.displayName) + QStringLiteral(" (") + QString::fromStdString(p.externalKey) + u')';
}

QString auditActionLabel(const QString& action, const KivL10n& s) {
  if (action == u"enabled_and_generated") return s.platformAdminAuditEnabled();
  if (action == u"secret_rotated") return s.platformAdminAuditRotated();
  if (action == u"disabled") return s.platformAdminAuditDisabled();
  // An action with no label here is shown by its raw name, so its audit entry stays readable.
  return action;
}

QString auditActor(const proto::ConnectKeyAuditEvent& e, const KivL10n& s) {
  return e.actorEmail ? QString::fromStdString(*e.actorEmail) : s.platformAdminSystem();
}

// A missing or empty name is replaced by the id, so user 42 is shown as "#42".
QString personName(const std::optional<std::string>& displayName, std::int64_t messengerUserId) {
  if (displayName && !displayName->empty()) return QString::fromStdString(*displayName);
  return u'#' + QString::number(messengerUserId);
}

DeliveryVerdictLook deliveryVerdict(const QString& verdict, const KivL10n& s) {
  using C = DeliveryVerdictLook::Colour;
  if (verdict == u"ok") return {Icon::checkCircle, C::green, s.deliveryVerdictOk()};
  if (verdict == u"noDevices") return {Icon::deviceOff, C::orange, s.deliveryVerdictNoDevices()};
  if (verdict == u"noCredentials") return {Icon::keyOff, C::error, s.deliveryVerdictNoCredentials()};
  if (verdict == u"stale") return {Icon::hourglassOff, C::orange, s.deliveryVerdictStale()};
  // An unlisted verdict keeps its raw text under a neutral icon and colour instead of passing for
  // a known one.
  return {Icon::help, C::outline, verdict};
}

QString deliveryTitle(const proto::ProductDeliveryHealth& h) {
  const QString dot = QStringLiteral(" · ");
  QString title = QString::fromStdString(h.productDisplayName) + dot + QString::fromStdString(h.productExternalKey) +
                  dot + QString::fromStdString(h.deliveryTransport);
  // The transport's name is shown even when it is not a known one; the mark tells the two cases
  // apart.
  if (!h.deliveryTransportKnown) title += QStringLiteral(" (?)");
  return title;
}

// Gives four lines in a fixed order: verdict, device counts, credentials, last registration.
// Missing data changes the text of a line but does not drop it. The caller passes the current
// time, so the same input gives the same age.
std::vector<QString> deliveryLines(const proto::ProductDeliveryHealth& h, const KivL10n& s, std::int64_t nowMillis,
                                   const QString& localeCode) {
  std::vector<QString> lines;
  lines.push_back(deliveryVerdict(QString::fromStdString(h.verdict), s).text);
  lines.push_back(s.deliveryDevices() + QString::number(h.devicesFcm) + QStringLiteral(" FCM · ") +
                  QString::number(h.devicesRustore) + QStringLiteral(" RuStore · ") + QString::number(h.devicesVoip) +
                  QStringLiteral(" VoIP"));
  QStringList keys;
  if (h.hasFcmCredentials) keys << QStringLiteral("FCM");
  if (h.hasRustoreCredentials) keys << QStringLiteral("RuStore");
  if (h.hasVoipCredentials) keys << QStringLiteral("VoIP");
  // With FCM and VoIP credentials the list reads "FCM, VoIP"; with none, a separate text replaces
  // both the prefix and the list.
  lines.push_back(keys.isEmpty() ? s.deliveryNoKeys() : s.deliveryKeys() + keys.join(QStringLiteral(", ")));
  if (!h.lastSeenAt) {
    lines.push_back(s.deliveryNoRegistrations());
  } else {
    QString last = formatRelativeTime(h.lastSeenAt->millis(), nowMillis, localeCode, false);
    // The stale count is added to the time only from 1 up, and does not appear at all when nothing
    // was ever registered.
    if (h.staleDevices >= 1) last += QStringLiteral(" · ") + s.deliveryNotRefreshed() + QString::number(h.staleDevices);
    lines.push_back(last);
  }
  return lines;
}

// ---- the platform administration page's state

namespace {

// runAction() is a plain function that returns other flows' tasks, so it needs a finished task for
// the branch that has nothing to await.
QCoro::Task<> nothingToDo() { co_return; }

}  // namespace

PlatformAdminState::PlatformAdminState(std::shared_ptr<KivMessengerPlatformAdmin> admin, PlatformAdminDialogs dialogs,
                                       PlatformAdminOpeners openers, QObject* parent)
    : QObject(parent), admin_(std::move(admin)), dialogs_(std::move(dialogs)), openers_(std::move(openers)) {}

// A flow still waiting for the tenants wakes, finds the page gone and stops.
PlatformAdminState::~PlatformAdminState() { tenantsWaiters_.complete(); }

// Asks the source on each call, so a changed language applies from the next call. Flows that keep
// the returned pointer hold on to the texts they started with.
std::shared_ptr<const KivL10n> PlatformAdminState::strings() const {
  auto s = stringsSource ? stringsSource() : nullptr;
  return s ? s : englishStrings();
}

void PlatformAdminState::snack(const QString& text) const {
  if (dialogs_.snack) dialogs_.snack(text);
}

// A missing entry means not loaded yet, while an empty vector means loaded with no products. Code
// that stores into products_ must keep the two apart.
PlatformAdminState::Products PlatformAdminState::productsState(const QString& tenantKey) const {
  auto it = products_.find(tenantKey);
  if (it == products_.end()) return Products::loading;
  return it->second.empty() ? Products::empty : Products::list;
}

// Null means not loaded. The pointer leads into products_, so it must not be kept across
// reloadProducts(), which erases the entry.
const std::vector<proto::ProductAdminView>* PlatformAdminState::products(const QString& tenantKey) const {
  auto it = products_.find(tenantKey);
  return it == products_.end() ? nullptr : &it->second;
}

QCoro::Task<> PlatformAdminState::refresh() {
  // Cleared before the waiters are completed: a createProduct() that wakes finds no tenants and
  // keeps waiting instead of offering the old list.
  tenants_.reset();
  // Whoever waits for the result in force waits for this one now.
  tenantsWaiters_.complete();
  tenantsWaiters_ = async::Completion<>();
  Q_EMIT changed();
  return runRefresh(this, ++generation_);
}

// Takes a QPointer because the page can be destroyed while the request runs. The generation lets
// only the latest refresh store its answer: if refresh 5 starts while 4 is pending, the answer to
// 4 is dropped whenever it arrives.
QCoro::Task<> PlatformAdminState::runRefresh(QPointer<PlatformAdminState> self, std::uint64_t generation) {
  // The copied shared_ptr keeps the service alive across the await, even if the page goes away.
  auto admin = self->admin_;
  auto listing = admin->listTenants();
  std::vector<proto::ConnectTenantStatus> tenants = co_await listing;
  if (!self || generation != self->generation_) co_return;
  self->tenants_ = std::move(tenants);
  // Must follow the assignment of tenants_, since a woken createProduct() leaves its loop only
  // when it finds them set.
  self->tenantsWaiters_.complete();
  Q_EMIT self->changed();
}

// Collapsing leaves the loaded products in place, so expanding again shows them at once without a
// request.
void PlatformAdminState::setExpanded(const QString& tenantKey, bool expanded) {
  if (!expanded) {
    expanded_.erase(tenantKey);
    Q_EMIT changed();
    return;
  }
  expanded_.insert(tenantKey);
  Q_EMIT changed();
  // Only a missing entry loads, and a running load serves a second expansion too.
  if (!products_.count(tenantKey) && !inFlight_.count(tenantKey)) async::detach(loadProducts(tenantKey));
}

// Unlike reloadProducts(), this leaves a list already loaded on show until the new answer arrives.
QCoro::Task<> PlatformAdminState::loadProducts(QString tenantKey) { return runLoad(this, std::move(tenantKey)); }

// Runs at most one loop of requests per tenant. A call that finds one running leaves a mark in
// again_ and returns at once, before the new list is there; the running loop sees the mark after
// its answer and asks once more. Several calls during one request therefore cost a single extra
// request.
QCoro::Task<> PlatformAdminState::runLoad(QPointer<PlatformAdminState> self, QString tenantKey) {
  if (!self) co_return;
  if (self->inFlight_.count(tenantKey)) {
    // The running load's answer may predate the change that asked for this one.
    self->again_.insert(tenantKey);
    co_return;
  }
  self->inFlight_.insert(tenantKey);
  auto admin = self->admin_;
  std::vector<proto::ProductAdminView> list;
  bool more = true;
  while (more) {
    // Erased before the request goes out, so a mark found after the await was set while that
    // request was running.
    self->again_.erase(tenantKey);
    auto listing = admin->listProducts(tenantKey.toStdString());
    std::vector<proto::ProductAdminView> answer = co_await listing;
    if (!self) co_return;
    // An answer overtaken by a newer call is overwritten on the next pass; only the last one
    // reaches products_.
    list = std::move(answer);
    more = self->again_.count(tenantKey) != 0;
  }
  // The mark goes before changed() is emitted, so a slot that asks for another load starts one
  // instead of marking a loop that has ended.
  self->inFlight_.erase(tenantKey);
  self->products_[tenantKey] = std::move(list);
  Q_EMIT self->changed();
}

// Erases the entry first, so productsState() reports loading until the new answer is stored.
QCoro::Task<> PlatformAdminState::reloadProducts(QString tenantKey) {
  products_.erase(tenantKey);
  Q_EMIT changed();
  return runLoad(this, std::move(tenantKey));
}

// Not a coroutine: it picks a flow and hands its task to the caller. The key is taken first
// because two of the branches move the tenant away.
QCoro::Task<> PlatformAdminState::runAction(proto::ConnectTenantStatus tenant, TenantAction action) {
  const QString key = tenantKeyOf(tenant);
  switch (action) {
    case TenantAction::addProduct:
      return createProduct(key);
    case TenantAction::tenantSupport:
      return openTenantSupport(std::move(tenant));
    case TenantAction::tenantTeams:
      return openTenantTeams(std::move(tenant));
    case TenantAction::enableGenerate:
      return enableAndGenerate(key);
    case TenantAction::rotate:
      return rotate(key);
    case TenantAction::disable:
      return disable(key);
    case TenantAction::audit:
      if (openers_.audit) openers_.audit(tenant);
      break;
  }
  return nothingToDo();
}

QCoro::Task<> PlatformAdminState::createTenant() {
  // The page may be destroyed while a dialog is open or a request runs, so self is checked after
  // each of them before any member is touched.
  QPointer<PlatformAdminState> self(this);
  const auto s = strings();
  auto admin = admin_;
  if (!dialogs_.keyAndName) co_return;
  const auto typed = dialogs_.keyAndName(s->platformAdminNewTenant());
  if (!self || !typed) co_return;
  const QString key = typed->first.trimmed();
  const QString name = typed->second.trimmed();
  // Blank input ends the flow silently, just like a cancelled dialog.
  if (key.isEmpty() || name.isEmpty()) co_return;
  std::exception_ptr error;
  try {
    auto creating = admin->createTenant(key.toStdString(), name.toStdString());
    co_await creating;
  } catch (...) {
    error = std::current_exception();
  }
  // Checked before either outcome is reported, as the page can have gone whether the call
  // succeeded or threw.
  if (!self) co_return;
  if (error) {
    self->snack(createErrorText(error, *s));
    co_return;
  }
  self->snack(s->platformAdminCreated());
  co_await self->refresh();
}

// The common end of enabling and rotating: awaits the task that issues the secret, shows the
// result and refreshes. A failure gives only the general text and leaves the tenants as they are.
QCoro::Task<> PlatformAdminState::receiveSecret(QPointer<PlatformAdminState> self, QCoro::Task<std::string> issuing) {
  std::string secret;
  bool failed = false;
  try {
    std::string issued = co_await issuing;
    secret = std::move(issued);
  } catch (...) {
    failed = true;
  }
  if (!self) co_return;
  if (failed) {
    self->snack(self->strings()->platformAdminFailed());
    co_return;
  }
  // The secret lives only while its dialog is open.
  if (self->dialogs_.showSecret) self->dialogs_.showSecret(QString::fromStdString(secret));
  secret.clear();
  // The page may have been destroyed while the secret's dialog was open.
  if (!self) co_return;
  // tenantMenu() depends on enabled and hasSecret, so the tenants are fetched again after a new
  // secret.
  co_await self->refresh();
}

QCoro::Task<> PlatformAdminState::enableAndGenerate(QString tenantKey) {
  return receiveSecret(this, admin_->enableAndGenerate(tenantKey.toStdString()));
}

QCoro::Task<> PlatformAdminState::rotate(QString tenantKey) {
  QPointer<PlatformAdminState> self(this);
  auto admin = admin_;
  if (!dialogs_.rotateMinutes) co_return;
  const std::optional<std::int64_t> minutes = dialogs_.rotateMinutes();
  // This tests whether there is an answer, not its value: 0 minutes goes on to the request, and
  // only nullopt cancels.
  if (!self || !minutes) co_return;
  auto receiving = receiveSecret(self, admin->rotateSecret(tenantKey.toStdString(), *minutes));
  co_await receiving;
}

QCoro::Task<> PlatformAdminState::disable(QString tenantKey) {
  QPointer<PlatformAdminState> self(this);
  const auto s = strings();
  auto admin = admin_;
  // A missing confirmation callback counts as a refusal, so nothing is disabled without a yes.
  const bool yes = dialogs_.confirmDisable && dialogs_.confirmDisable();
  if (!yes || !self) co_return;
  bool failed = false;
  try {
    auto disabling = admin->disable(tenantKey.toStdString());
    co_await disabling;
  } catch (...) {
    failed = true;
  }
  if (!self) co_return;
  if (failed) {
    self->snack(s->platformAdminFailed());
    co_return;
  }
  co_await self->refresh();
}

// When the opener's task finishes, the tenant's products are loaded again; openTenantTeams() does
// no such reload.
QCoro::Task<> PlatformAdminState::openTenantSupport(proto::ConnectTenantStatus tenant) {
  QPointer<PlatformAdminState> self(this);
  const QString key = tenantKeyOf(tenant);
  const QString title = tenant.tenantName ? QString::fromStdString(*tenant.tenantName) : key;
  if (!openers_.tenantSupport) co_return;
  auto opening = openers_.tenantSupport(key, title);
  co_await opening;
  if (!self) co_return;
  co_await self->reloadProducts(key);
}

QCoro::Task<> PlatformAdminState::openTenantTeams(proto::ConnectTenantStatus tenant) {
  const QString key = tenantKeyOf(tenant);
  const QString title = tenant.tenantName ? QString::fromStdString(*tenant.tenantName) : key;
  if (!openers_.tenantTeams) co_return;
  auto opening = openers_.tenantTeams(key, title);
  co_await opening;
}

// Started from a tenant's menu, the key is given. Without one, the flow waits for the tenants,
// lets the user choose, and then continues on the same path.
QCoro::Task<> PlatformAdminState::createProduct(std::optional<QString> inTenantKey) {
  QPointer<PlatformAdminState> self(this);
  const auto s = strings();
  auto admin = admin_;
  QString tenantKey;
  if (inTenantKey) {
    tenantKey = *inTenantKey;
  } else {
    // Waking does not prove the tenants are there: refresh() also completes the waiters after
    // clearing the list, and the destructor completes them with the page gone. Hence both
    // conditions are tested again on each pass.
    while (self && !self->tenants_) {
      // Awaits a local copy, because refresh() replaces the member and the destructor ends it
      // while this flow sleeps.
      async::Completion<> waiting = self->tenantsWaiters_;
      co_await waiting;
    }
    if (!self) co_return;
    std::vector<std::pair<QString, QString>> choices;
    for (const auto& t : *self->tenants_) {
      // A tenant without a key cannot be offered, since the key is what the create request sends.
      if (!t.tenantExternalKey) continue;
      const QString key = QString::fromStdString(*t.tenantExternalKey);
      // Without a name the text starts with a blank, which trimmed() removes: key "acme" alone
      // gives "(acme)".
      choices.emplace_back((fromStd(t.tenantName) + QStringLiteral(" (") + key + u')').trimmed(), key);
    }
    if (!self->dialogs_.chooseTenant) co_return;
    const std::optional<QString> chosen = self->dialogs_.chooseTenant(std::move(choices));
    if (!self || !chosen) co_return;
    tenantKey = *chosen;
  }
  if (!self->dialogs_.keyAndName) co_return;
  const auto typed = self->dialogs_.keyAndName(s->platformAdminNewProduct());
  if (!self || !typed) co_return;
  const QString key = typed->first.trimmed();
  const QString name = typed->second.trimmed();
  if (key.isEmpty() || name.isEmpty()) co_return;
  auto changing = productChange(
      self, tenantKey, admin->createProduct(tenantKey.toStdString(), key.toStdString(), name.toStdString()),
      s->platformAdminCreated());
  co_await changing;
}

// The user confirms by display name, but the request identifies the product by its external key.
QCoro::Task<> PlatformAdminState::deleteProduct(QString tenantKey, proto::ProductAdminView product) {
  QPointer<PlatformAdminState> self(this);
  const auto s = strings();
  auto admin = admin_;
  const bool yes =
      dialogs_.confirmDeleteProduct && dialogs_.confirmDeleteProduct(QString::fromStdString(product.displayName));
  if (!yes || !self) co_return;
  auto changing = productChange(self, tenantKey, admin->deleteProduct(tenantKey.toStdString(), product.externalKey),
                                s->platformAdminDeleted());
  co_await changing;
}

// Serves two cases with one request. A product without a support team gets one with no owner
// named; if a team exists, the user first picks the new owner, and cancelling the picker sends
// nothing.
QCoro::Task<> PlatformAdminState::provisionSupportTeam(QString tenantKey, proto::ProductAdminView product) {
  QPointer<PlatformAdminState> self(this);
  const auto s = strings();
  auto admin = admin_;
  std::optional<std::int64_t> owner;
  if (product.hasSupportTeam) {
    if (!dialogs_.pickUser) co_return;
    auto picking = dialogs_.pickUser(s->platformAdminChangeOwner());
    const std::optional<proto::RoomParticipant> picked = co_await picking;
    if (!self || !picked) co_return;
    owner = picked->messengerUserId;
  }
  auto changing = productChange(
      self, tenantKey, admin->provisionSupportTeam(tenantKey.toStdString(), product.externalKey, owner),
      s->platformAdminCreated());
  co_await changing;
}

// Awaits a change the caller has already put together, then reports it. Success shows doneText and
// reloads the tenant's products; failure shows the reason and leaves the list on show.
QCoro::Task<> PlatformAdminState::productChange(QPointer<PlatformAdminState> self, QString tenantKey,
                                                QCoro::Task<> change, QString doneText) {
  std::exception_ptr error;
  try {
    co_await change;
  } catch (...) {
    error = std::current_exception();
  }
  if (!self) co_return;
  if (error) {
    self->snack(productFailureText(error, *self->strings()));
    co_return;
  }
  self->snack(doneText);
  co_await self->reloadProducts(tenantKey);
}

QCoro::Task<> PlatformAdminState::openSupportTeam(QString tenantKey, proto::ProductAdminView product) {
  QPointer<PlatformAdminState> self(this);
  if (!openers_.supportTeam) co_return;
  auto opening = openers_.supportTeam(QString::fromStdString(product.externalKey), tenantKey);
  co_await opening;
  if (!self) co_return;
  // The team may have changed while its page was open, and productSupportPhrase() shows its size
  // from the product list.
  co_await self->reloadProducts(tenantKey);
}

// ---- a tenant's directory

TenantDirectoryState::TenantDirectoryState(Kind kind, std::shared_ptr<KivMessengerPlatformAdmin> admin,
                                           QString tenantKey, std::optional<proto::TeamView> team, Dialogs dialogs,
                                           QObject* parent)
    : QObject(parent),
      kind_(kind),
      admin_(std::move(admin)),
      tenantKey_(std::move(tenantKey)),
      team_(std::move(team)),
      dialogs_(std::move(dialogs)) {}

std::shared_ptr<const KivL10n> TenantDirectoryState::strings() const {
  auto s = stringsSource ? stringsSource() : nullptr;
  return s ? s : englishStrings();
}

// A blank name rejects the input, while a blank description becomes absent. " Sales " with "  "
// gives "Sales" and nullopt.
std::optional<std::pair<std::string, std::optional<std::string>>> TenantDirectoryState::newTeamValues(
    const QString& name, const QString& description) {
  const QString n = name.trimmed();
  if (n.isEmpty()) return std::nullopt;
  const QString d = description.trimmed();
  return std::make_pair(n.toStdString(), d.isEmpty() ? std::nullopt : std::optional<std::string>(d.toStdString()));
}

QCoro::Task<> TenantDirectoryState::load() { return runLoad(this); }

// One loader for the three kinds of directory. It collects into locals and touches the page only
// after the await, so an exception or a closed page leaves the shown entries as they were.
QCoro::Task<> TenantDirectoryState::runLoad(QPointer<TenantDirectoryState> self) {
  auto admin = self->admin_;
  const std::string key = self->tenantKey_.toStdString();
  std::vector<Entry> entries;
  std::vector<proto::TeamView> teams;
  if (self->kind_ == Kind::support) {
    auto listing = admin->listTenantSupport(key);
    const std::vector<proto::TenantSupportMemberView> people = co_await listing;
    // For support and team members an entry's id is the messenger user id; for teams it is the
    // team id. remove() and open() rely on this.
    for (const auto& p : people) entries.push_back({p.messengerUserId, personName(p.displayName, p.messengerUserId), {}, 0});
  } else if (self->kind_ == Kind::teams) {
    auto listing = admin->listTeams(key);
    std::vector<proto::TeamView> answer = co_await listing;
    // The full views are kept beside the entries because open() hands one of them on. The other
    // kinds leave this empty.
    teams = std::move(answer);
    for (const auto& t : teams)
      entries.push_back({t.id, QString::fromStdString(t.name), fromStd(t.description), t.memberCount});
  } else {
    auto listing = admin->listTeamMembers(key, self->team_ ? self->team_->id : 0);
    const std::vector<proto::TeamMemberView> people = co_await listing;
    for (const auto& p : people) entries.push_back({p.messengerUserId, personName(p.displayName, p.messengerUserId), {}, 0});
  }
  if (!self) co_return;
  self->teams_ = std::move(teams);
  self->entries_ = std::move(entries);
  Q_EMIT self->changed();
}

// These two failures are recognised by a name inside the exception's text, and each only in the
// directory kind where it is expected. Anything else gives the general text.
QString TenantDirectoryState::failureText(const std::exception_ptr& error) const {
  const auto s = strings();
  const QString what = failureWhat(error);
  if (kind_ == Kind::teams && what.contains(u"TeamNameTaken")) return s->tenantTeamsNameTaken();
  if (kind_ == Kind::teamMembers && what.contains(u"TeamFull")) return s->tenantTeamFull();
  return s->platformAdminFailed();
}

// Awaits the change and reloads the directory only if it succeeded. The reload is outside the try
// block, so its own failure goes to the caller and not to the snack.
QCoro::Task<> TenantDirectoryState::runChange(QPointer<TenantDirectoryState> self, QCoro::Task<> change) {
  std::exception_ptr error;
  try {
    co_await change;
  } catch (...) {
    error = std::current_exception();
  }
  if (!self) co_return;
  if (error) {
    if (self->dialogs_.snack) self->dialogs_.snack(self->failureText(error));
    co_return;
  }
  co_await runLoad(self);
}

QCoro::Task<> TenantDirectoryState::add() {
  QPointer<TenantDirectoryState> self(this);
  const auto s = strings();
  auto admin = admin_;
  const std::string key = tenantKey_.toStdString();
  if (kind_ == Kind::teams) {
    if (!dialogs_.newTeam) co_return;
    const auto typed = dialogs_.newTeam();
    if (!self || !typed) co_return;
    const auto values = newTeamValues(typed->first, typed->second);
    if (!values) co_return;
    // The lambda captures nothing and takes its values as parameters: by-value parameters live in
    // its coroutine frame, whereas captures would belong to the closure object.
    co_await runChange(self, [](std::shared_ptr<KivMessengerPlatformAdmin> a, std::string k, std::string name,
                                std::optional<std::string> description) -> QCoro::Task<> {
      auto creating = a->createTeam(std::move(k), std::move(name), std::move(description));
      co_await creating;
    }(admin, key, values->first, values->second));
    co_return;
  }
  if (!dialogs_.pickUser) co_return;
  auto picking = dialogs_.pickUser(kind_ == Kind::support ? s->tenantSupportAdd() : s->tenantTeamAdd());
  const std::optional<proto::RoomParticipant> picked = co_await picking;
  // The picker is awaited, so the page may be gone by now; from here on its members are read
  // through self.
  if (!self || !picked) co_return;
  if (self->kind_ == Kind::support) {
    co_await runChange(self, admin->addTenantSupportMember(key, picked->messengerUserId));
  } else {
    co_await runChange(self, admin->addTeamMember(key, self->team_ ? self->team_->id : 0, picked->messengerUserId));
  }
}

QCoro::Task<> TenantDirectoryState::remove(Entry entry) {
  QPointer<TenantDirectoryState> self(this);
  const auto s = strings();
  auto admin = admin_;
  const std::string key = tenantKey_.toStdString();
  QString title;
  QString body;
  if (kind_ == Kind::support) {
    title = s->tenantSupportRemove();
    body = s->tenantSupportRemoveText(entry.name);
  } else if (kind_ == Kind::teams) {
    title = s->tenantTeamsDisband();
    body = s->tenantTeamsDisbandText(entry.name);
  } else {
    title = s->tenantTeamRemove();
    body = s->tenantTeamRemoveText(entry.name);
  }
  // As with disabling a tenant, no confirmation callback means no removal.
  const bool yes = dialogs_.confirm && dialogs_.confirm(title, body, title);
  if (!yes || !self) co_return;
  if (self->kind_ == Kind::support) {
    co_await runChange(self, admin->removeTenantSupportMember(key, entry.id));
  } else if (self->kind_ == Kind::teams) {
    co_await runChange(self, admin->deleteTeam(key, entry.id));
  } else {
    co_await runChange(self, admin->removeTeamMember(key, self->team_ ? self->team_->id : 0, entry.id));
  }
}

// Only the teams directory can open an entry. An entry whose team is no longer in teams_ ends the
// flow silently.
QCoro::Task<> TenantDirectoryState::open(Entry entry) {
  QPointer<TenantDirectoryState> self(this);
  if (kind_ != Kind::teams || !dialogs_.openTeam) co_return;
  auto it = std::find_if(teams_.begin(), teams_.end(), [&](const proto::TeamView& t) { return t.id == entry.id; });
  if (it == teams_.end()) co_return;
  // The iterator must not be used after the await, as a load finishing meanwhile replaces teams_.
  auto opening = dialogs_.openTeam(*it);
  co_await opening;
  if (!self) co_return;
  // Members may have changed while the team was open, so the counts in the list are fetched again.
  co_await runLoad(self);
}

}  // namespace kiv::messenger
