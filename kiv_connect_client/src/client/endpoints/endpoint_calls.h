#pragma once
// The call coroutines every generated stub returns. A stub only encodes its arguments; the
// coroutines are defined and instantiated once per result type in one generated source, so
// the many stubs compile as plain functions.
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/endpoints/endpoint_caller.h"

namespace kiv::rpc::detail {

QCoro::Task<void> callVoid(EndpointCaller& caller, std::string endpoint, std::string method,
                           proto::Json args, bool authenticated);

template <class T>
QCoro::Task<T> callDecoded(EndpointCaller& caller, std::string endpoint, std::string method,
                           proto::Json args, bool authenticated);

template <class T>
QCoro::Task<std::optional<T>> callOptional(EndpointCaller& caller, std::string endpoint,
                                           std::string method, proto::Json args,
                                           bool authenticated);

}  // namespace kiv::rpc::detail
