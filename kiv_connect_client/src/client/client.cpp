#include "client/client.h"

#include <algorithm>

#include "client/method_table.h"
#include "client/rpc_args.h"
#include "protocol/wire/errors.h"

#ifndef QV_SERVER_BASE_URL
#error "QV_SERVER_BASE_URL must be set by the build"
#endif

namespace kiv::rpc {

namespace {

bool returnsNothing(std::string_view endpoint, std::string_view method) {
  const auto methods = allMethods();
  return std::any_of(methods.begin(), methods.end(), [&](const MethodInfo& m) {
    return m.endpoint == endpoint && m.method == method && m.result == "void";
  });
}

RpcClientOptions transportOptions(ClientOptions options) {
  RpcClientOptions out;
  out.baseUrl = options.baseUrl ? *options.baseUrl : Client::configuredBaseUrl();
  out.connectionTimeout = options.connectionTimeout.value_or(Client::kDefaultConnectionTimeout);
  out.scheduler = options.scheduler;
  out.tlsConfiguration = std::move(options.tlsConfiguration);
  return out;
}

}  // namespace

QCoro::Task<proto::Json> ModuleCaller::callEndpoint(std::string endpoint, std::string method,
                                                    proto::Json args, bool authenticated) {
  return client_.callEndpoint(std::move(endpoint), std::move(method), std::move(args),
                              authenticated);
}

namespace detail {

ClientTransport::ClientTransport(ClientOptions options)
    : rpc_(std::make_unique<RpcClient>(transportOptions(std::move(options)))) {}

ClientTransport::~ClientTransport() = default;

}  // namespace detail

Client::Client(ClientOptions options)
    : detail::ClientTransport(std::move(options)),
      ClientEndpoints(static_cast<EndpointCaller&>(*this)),
      modules(static_cast<EndpointCaller&>(*this)) {}

Client::~Client() = default;

QString Client::configuredBaseUrl() {
  // The environment may point a build at another server (the local test server) at run time.
  QString base = qEnvironmentVariable("QV_SERVER_BASE_URL");
  if (base.isEmpty()) base = QString::fromUtf8(QV_SERVER_BASE_URL);
  if (!base.endsWith(u'/')) base += u'/';
  return base;
}

QCoro::Task<proto::Json> Client::callEndpoint(std::string endpoint, std::string method,
                                              proto::Json args, bool authenticated) {
  RpcArgs rpcArgs;
  if (args.is_object()) {
    for (auto& [key, value] : args.items()) rpcArgs.add(key, value);
  }
  // The call layer holds its own state; nothing of this object is touched after the await.
  auto call = rpc_->callRaw(endpoint, method, std::move(rpcArgs), authenticated);
  std::string body = co_await call;
  // An empty body is no JSON value: a parse failure like any other, not a null result.
  try {
    co_return proto::parseJson(body);
  } catch (const proto::FormatError&) {
    // A method without result ignores whatever its reply holds.
    if (!returnsNothing(endpoint, method)) throw;
  }
  co_return proto::Json();
}

void Client::setAuthKeyProvider(std::shared_ptr<AuthKeyProvider> provider) {
  rpc_->setAuthKeyProvider(std::move(provider));
}

std::shared_ptr<AuthKeyProvider> Client::authKeyProvider() const {
  return rpc_->authKeyProvider();
}

const QUrl& Client::baseUrl() const {
  return rpc_->baseUrl();
}

std::chrono::milliseconds Client::connectionTimeout() const {
  return rpc_->connectionTimeout();
}

void Client::close() {
  rpc_->close();
}

bool Client::isClosed() const {
  return rpc_->isClosed();
}

}  // namespace kiv::rpc
