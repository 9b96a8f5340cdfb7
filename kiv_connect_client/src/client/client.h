#pragma once
// The application's one doorway to the application server: the call layer plus one endpoint
// object per server endpoint, in a fixed field order, each calling back into the client.
//
//   kiv::rpc::Client client({.connectionTimeout = 8s});       // the messenger runtime
//   client.setAuthKeyProvider(SingleFlightKeyProvider::create(sessions));
//   RoomDetails room = co_await client.messenger.getRoom(42);
//
// The server address is the build setting QV_SERVER_BASE_URL ("/" appended when missing);
// only tests put another address in ClientOptions. Unauthenticated methods (all of emailAuth,
// messenger.session and messenger.refresh) never carry the authorization header, whatever
// provider is installed.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "client/auth_key_provider.h"
#include "client/client_endpoints.h"
#include "client/endpoints/endpoint_caller.h"
#include "client/rpc_client.h"

namespace kiv::rpc {

struct ClientOptions {
  // Limit for making a connection and for the reply headers; absent: 20 s.
  std::optional<std::chrono::milliseconds> connectionTimeout;
  // Test seams: another server address in place of the build setting, the timers, TLS trust.
  std::optional<QString> baseUrl;
  async::Scheduler* scheduler = nullptr;
  std::optional<QSslConfiguration> tlsConfiguration;
};

// A module's caller: hands every call unchanged to the client.
class ModuleCaller : public EndpointCaller {
 public:
  explicit ModuleCaller(EndpointCaller& client) : client_(client) {}
  QCoro::Task<proto::Json> callEndpoint(std::string endpoint, std::string method, proto::Json args,
                                        bool authenticated) override;

 private:
  EndpointCaller& client_;
};

// The core authentication module's caller, with its own two endpoint objects.
class CoreModuleCaller final : public ModuleCaller {
 public:
  explicit CoreModuleCaller(EndpointCaller& client)
      : ModuleCaller(client), emailIdp(*this), jwtRefresh(*this) {}

  EndpointEmailIdp emailIdp;
  EndpointJwtRefresh jwtRefresh;
};

// The client's module callers, in this order: identity-provider module, core module.
struct Modules {
  explicit Modules(EndpointCaller& client) : authIdp(client), authCore(client) {}

  ModuleCaller authIdp;
  CoreModuleCaller authCore;
};

namespace detail {

// The call layer, held in a base so it is set up before the endpoint objects.
class ClientTransport {
 protected:
  explicit ClientTransport(ClientOptions options);
  ~ClientTransport();

  std::unique_ptr<RpcClient> rpc_;
};

}  // namespace detail

class Client final : private detail::ClientTransport,
                     public EndpointCaller,
                     public ClientEndpoints {
 public:
  static constexpr std::chrono::milliseconds kDefaultConnectionTimeout{20'000};

  explicit Client(ClientOptions options = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The build's server address, always ending in "/".
  static QString configuredBaseUrl();

  // Hands the ordered arguments to the call layer and gives the reply's JSON value (null
  // for an empty reply of a method without result).
  QCoro::Task<proto::Json> callEndpoint(std::string endpoint, std::string method, proto::Json args,
                                        bool authenticated) override;

  // The provider slot: empty until the session manager installs one.
  void setAuthKeyProvider(std::shared_ptr<AuthKeyProvider> provider);
  std::shared_ptr<AuthKeyProvider> authKeyProvider() const;

  const QUrl& baseUrl() const;
  std::chrono::milliseconds connectionTimeout() const;
  // The shared call layer (method streams, raw calls).
  RpcClient& rpc() { return *rpc_; }

  // Closes the transport; calls in flight finish, later ones fail with "Client is closed".
  void close();
  bool isClosed() const;

  Modules modules;
};

}  // namespace kiv::rpc
