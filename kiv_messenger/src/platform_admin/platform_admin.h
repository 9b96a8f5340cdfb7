#pragma once
// The platform administrator's pages: PlatformAdminScreen (tenants, their service secrets and
// products with support teams), TenantSupportScreen and TenantTeamsScreen with a team's members,
// and DeliveryHealthScreen. Each page has a view-model holding its state and flows, tested
// offscreen; the pages only show it. The settings screen opens the first one:
//
//   co_await KivMessenger::openScreen(from, [] { return new PlatformAdminScreen(); });
//
// Nothing here gates access: the server answers non-administrators with empty lists and
// refusals. A service secret lives only in the open secret dialog; it is never kept, logged,
// reported or shown in a snack bar. A flow whose page went away while it waited stops quietly.
// Names of tenants, products, teams and people reach the screen as plain text only.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "async/completion.h"
#include "platform_admin/kiv_messenger_platform_admin.h"
#include "protocol/all.h"
#include "ui/icons.h"

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace kiv::messenger {

class KivL10n;
class KivPageStack;
class PulseCenteredMessage;

// ---- rules

// The tenant's `tenantName`, else its key, else "?".
QString tenantTitle(const proto::ConnectTenantStatus& tenant);
// The key every call uses: `tenantExternalKey`, or "" for a keyless record.
QString tenantKeyOf(const proto::ConnectTenantStatus& tenant);
// The grace prefix and the moment in local time as "dd.MM HH:mm".
QString graceLine(const KivL10n& strings, const proto::Timestamp& until);
// A trimmed whole number of minutes from 0 to 1440; none otherwise.
std::optional<std::int64_t> parseGraceMinutes(const QString& typed);

enum class TenantAction { addProduct, tenantSupport, tenantTeams, enableGenerate, rotate, disable, audit };
// The tile menu's entries, in order.
std::vector<TenantAction> tenantMenu(const proto::ConnectTenantStatus& tenant);
QString tenantActionLabel(TenantAction action, const KivL10n& strings);

// The snack bar text of a failed create: a taken key, a key of the wrong form, or the failure text.
QString createErrorText(const std::exception_ptr& error, const KivL10n& strings);
// A failed product change: what still uses the product, an owner nobody has, a key problem,
// else the failure text.
QString productFailureText(const std::exception_ptr& error, const KivL10n& strings);
// The non-zero counts in the order rooms, tickets, bots, identities, devices, webhooks, joined by ", ".
QString busyWhat(const KivL10n& strings, const proto::ProductInUseException& inUse);
// The size phrase of a product with a team, else the no-team text.
QString productSupportPhrase(const proto::ProductAdminView& product, const KivL10n& strings);
QString productTitle(const proto::ProductAdminView& product);

// An audit row: the action's label (unknown actions as they come), the actor and when.
QString auditActionLabel(const QString& action, const KivL10n& strings);
QString auditActor(const proto::ConnectKeyAuditEvent& event, const KivL10n& strings);

// A person named by the server, else "#" and the id.
QString personName(const std::optional<std::string>& displayName, std::int64_t messengerUserId);

// The delivery verdict's icon, colour role and text; unknown verdicts show as they come.
struct DeliveryVerdictLook {
  Icon icon = Icon::help;
  enum class Colour { green, orange, error, outline } colour = Colour::outline;
  QString text;
};
DeliveryVerdictLook deliveryVerdict(const QString& verdict, const KivL10n& strings);
QString deliveryTitle(const proto::ProductDeliveryHealth& health);
// The four subtitle lines: verdict, devices, keys, freshness (relative to `nowMillis`).
std::vector<QString> deliveryLines(const proto::ProductDeliveryHealth& health, const KivL10n& strings,
                                   std::int64_t nowMillis, const QString& localeCode);

// ---- what the pages ask of the user and where they lead; fakes in tests

struct PlatformAdminDialogs {
  // Key and name as typed (trimming is the caller's); none when dismissed.
  std::function<std::optional<std::pair<QString, QString>>(QString title)> keyAndName;
  // Minutes; none when dismissed.
  std::function<std::optional<std::int64_t>()> rotateMinutes;
  // Shows the secret until OK (the only way out).
  std::function<void(const QString& secret)> showSecret;
  std::function<bool()> confirmDisable;
  std::function<bool(const QString& displayName)> confirmDeleteProduct;
  // The chosen tenant's key among (label, key) pairs; none when dismissed.
  std::function<std::optional<QString>(std::vector<std::pair<QString, QString>> choices)> chooseTenant;
  // Where snack bars go; empty: no snack-bar host.
  std::function<void(const QString& text)> snack;
  std::function<QCoro::Task<std::optional<proto::RoomParticipant>>(QString title)> pickUser;
};

// The program's own dialogs over `page` wherever `given` leaves one empty.
PlatformAdminDialogs standardAdminDialogs(QWidget* page, PlatformAdminDialogs given = {});

struct PlatformAdminOpeners {
  // Each completes when the opened page closes.
  std::function<QCoro::Task<>(QString tenantKey, QString title)> tenantSupport;
  std::function<QCoro::Task<>(QString tenantKey, QString title)> tenantTeams;
  std::function<QCoro::Task<>(QString productKey, QString tenantKey)> supportTeam;
  std::function<void(const proto::ConnectTenantStatus& tenant)> audit;
};

// ---- the platform administration page's state

class PlatformAdminState : public QObject {
  Q_OBJECT
 public:
  enum class Products { loading, empty, list };

  PlatformAdminState(std::shared_ptr<KivMessengerPlatformAdmin> admin, PlatformAdminDialogs dialogs,
                     PlatformAdminOpeners openers, QObject* parent = nullptr);
  ~PlatformAdminState() override;

  const std::shared_ptr<KivMessengerPlatformAdmin>& admin() const { return admin_; }
  // The texts of snack bars and dialogs (English until set).
  std::function<std::shared_ptr<const KivL10n>()> stringsSource;
  // None while waiting.
  const std::optional<std::vector<proto::ConnectTenantStatus>>& tenants() const { return tenants_; }
  Products productsState(const QString& tenantKey) const;
  const std::vector<proto::ProductAdminView>* products(const QString& tenantKey) const;
  bool expanded(const QString& tenantKey) const { return expanded_.count(tenantKey) != 0; }

  // Replaces the tenants result with a new call and completes when it answers.
  QCoro::Task<> refresh();
  // Expanding loads the products only without a cache entry; collapsing does nothing.
  void setExpanded(const QString& tenantKey, bool expanded);
  // One load per tenant at a time; a load asked for meanwhile (after a change) runs again when
  // the running one ends, and only that later answer is stored.
  QCoro::Task<> loadProducts(QString tenantKey);

  QCoro::Task<> runAction(proto::ConnectTenantStatus tenant, TenantAction action);
  QCoro::Task<> createTenant();
  QCoro::Task<> enableAndGenerate(QString tenantKey);
  QCoro::Task<> rotate(QString tenantKey);
  QCoro::Task<> disable(QString tenantKey);
  QCoro::Task<> openTenantSupport(proto::ConnectTenantStatus tenant);
  QCoro::Task<> openTenantTeams(proto::ConnectTenantStatus tenant);
  // Without a tenant: the tenant choice first.
  QCoro::Task<> createProduct(std::optional<QString> inTenantKey = std::nullopt);
  QCoro::Task<> deleteProduct(QString tenantKey, proto::ProductAdminView product);
  QCoro::Task<> provisionSupportTeam(QString tenantKey, proto::ProductAdminView product);
  QCoro::Task<> openSupportTeam(QString tenantKey, proto::ProductAdminView product);

 Q_SIGNALS:
  void changed();

 private:
  static QCoro::Task<> runRefresh(QPointer<PlatformAdminState> self, std::uint64_t generation);
  static QCoro::Task<> runLoad(QPointer<PlatformAdminState> self, QString tenantKey);
  // The secret dialog for an issued secret, then the tenants again; a failure's snack bar.
  static QCoro::Task<> receiveSecret(QPointer<PlatformAdminState> self, QCoro::Task<std::string> issuing);
  QCoro::Task<> reloadProducts(QString tenantKey);
  // A product change's failure or success snack bar, and after a success the tenant's products again.
  static QCoro::Task<> productChange(QPointer<PlatformAdminState> self, QString tenantKey, QCoro::Task<> change,
                                     QString doneText);
  void snack(const QString& text) const;
  std::shared_ptr<const KivL10n> strings() const;

  std::shared_ptr<KivMessengerPlatformAdmin> admin_;
  PlatformAdminDialogs dialogs_;
  PlatformAdminOpeners openers_;
  std::optional<std::vector<proto::ConnectTenantStatus>> tenants_;
  // Settles when the tenants result in force answers or is replaced.
  async::Completion<> tenantsWaiters_;
  std::uint64_t generation_ = 0;
  std::map<QString, std::vector<proto::ProductAdminView>> products_;
  std::set<QString> inFlight_;
  std::set<QString> again_;
  std::set<QString> expanded_;
};

// ---- pages

class PlatformAdminScreen : public QWidget {
  Q_OBJECT
 public:
  // The runtime's facade when none is given; the standard dialogs and pages fill what is empty.
  explicit PlatformAdminScreen(std::shared_ptr<KivMessengerPlatformAdmin> admin = nullptr,
                               PlatformAdminDialogs dialogs = {}, PlatformAdminOpeners openers = {},
                               QWidget* parent = nullptr);
  PlatformAdminState& state() const { return *state_; }

 private:
  void rebuild();
  QWidget* tenantTile(const proto::ConnectTenantStatus& tenant);
  QWidget* productRow(QWidget* tile, const QString& tenantKey, const proto::ProductAdminView& product);
  PlatformAdminState* state_;
  KivPageStack* body_;
  QLabel* empty_;
  QVBoxLayout* column_;
};

// The audit sheet's content: loads once when made.
class TenantAuditSheet : public QWidget {
  Q_OBJECT
 public:
  using Loader = std::function<QCoro::Task<std::vector<proto::ConnectKeyAuditEvent>>()>;
  TenantAuditSheet(QString title, Loader loader, QWidget* parent = nullptr);
  enum class Load { loading, failed, ready };
  Load load() const { return load_; }
  const std::vector<proto::ConnectKeyAuditEvent>& events() const { return events_; }

 private:
  static QCoro::Task<> run(QPointer<TenantAuditSheet> self, Loader loader);
  void rebuild();
  Load load_ = Load::loading;
  std::vector<proto::ConnectKeyAuditEvent> events_;
  KivPageStack* body_;
  QLabel* message_;
  QVBoxLayout* column_;
};

// One list of a tenant: its support members, its teams, or one team's members.
class TenantDirectoryState : public QObject {
  Q_OBJECT
 public:
  enum class Kind { support, teams, teamMembers };
  struct Entry {
    std::int64_t id = 0;  // the person's messenger user id, or the team's id
    QString name;
    QString description;  // teams only
    std::int64_t memberCount = 0;
  };
  struct Dialogs {
    std::function<QCoro::Task<std::optional<proto::RoomParticipant>>(QString title)> pickUser;
    std::function<bool(QString title, QString body, QString okText)> confirm;
    // Name and description as typed; none when dismissed.
    std::function<std::optional<std::pair<QString, QString>>()> newTeam;
    std::function<void(const QString& text)> snack;
    // Completes when the members page of the team closes.
    std::function<QCoro::Task<>(proto::TeamView team)> openTeam;
  };

  TenantDirectoryState(Kind kind, std::shared_ptr<KivMessengerPlatformAdmin> admin, QString tenantKey,
                       std::optional<proto::TeamView> team, Dialogs dialogs, QObject* parent = nullptr);
  Kind kind() const { return kind_; }
  // The texts of snack bars and dialogs (English until set).
  std::function<std::shared_ptr<const KivL10n>()> stringsSource;
  // None until the first load answers.
  const std::optional<std::vector<Entry>>& entries() const { return entries_; }
  const std::optional<proto::TeamView>& team() const { return team_; }

  QCoro::Task<> load();
  QCoro::Task<> add();
  QCoro::Task<> remove(Entry entry);
  QCoro::Task<> open(Entry entry);

  // A new team's name and description as sent: none while the name is blank.
  static std::optional<std::pair<std::string, std::optional<std::string>>> newTeamValues(const QString& name,
                                                                                          const QString& description);

 Q_SIGNALS:
  void changed();

 private:
  static QCoro::Task<> runLoad(QPointer<TenantDirectoryState> self);
  static QCoro::Task<> runChange(QPointer<TenantDirectoryState> self, QCoro::Task<> change);
  QString failureText(const std::exception_ptr& error) const;
  std::shared_ptr<const KivL10n> strings() const;

  Kind kind_;
  std::shared_ptr<KivMessengerPlatformAdmin> admin_;
  QString tenantKey_;
  std::optional<proto::TeamView> team_;
  Dialogs dialogs_;
  std::optional<std::vector<Entry>> entries_;
  std::vector<proto::TeamView> teams_;
};

// TenantSupportScreen, TenantTeamsScreen and a team's members page, by kind.
class TenantDirectoryScreen : public QWidget {
  Q_OBJECT
 public:
  TenantDirectoryScreen(TenantDirectoryState::Kind kind, std::shared_ptr<KivMessengerPlatformAdmin> admin,
                        QString tenantKey, QString tenantName, std::optional<proto::TeamView> team = std::nullopt,
                        TenantDirectoryState::Dialogs dialogs = {}, QWidget* parent = nullptr);
  TenantDirectoryState& state() const { return *state_; }

 private:
  void rebuild();
  TenantDirectoryState* state_;
  KivPageStack* body_;
  QVBoxLayout* column_;
  QLabel* tenantLine_ = nullptr;
};

QWidget* makeTenantSupportScreen(std::shared_ptr<KivMessengerPlatformAdmin> admin, QString tenantKey, QString name);
QWidget* makeTenantTeamsScreen(std::shared_ptr<KivMessengerPlatformAdmin> admin, QString tenantKey, QString name);

class DeliveryHealthScreen : public QWidget {
  Q_OBJECT
 public:
  explicit DeliveryHealthScreen(std::shared_ptr<KivMessengerPlatformAdmin> admin = nullptr, QWidget* parent = nullptr);
  // None while waiting.
  const std::optional<std::vector<proto::ProductDeliveryHealth>>& health() const { return health_; }
  // Starts a new call (the waiting view again) and completes when it answers.
  QCoro::Task<> refresh();

 private:
  static QCoro::Task<> run(QPointer<DeliveryHealthScreen> self, std::uint64_t generation);
  void rebuild();
  std::shared_ptr<KivMessengerPlatformAdmin> admin_;
  std::optional<std::vector<proto::ProductDeliveryHealth>> health_;
  std::uint64_t generation_ = 0;
  KivPageStack* body_;
  QVBoxLayout* column_;
};

}  // namespace kiv::messenger
