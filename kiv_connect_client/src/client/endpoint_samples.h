#pragma once
// Test support: calls any unary stub by endpoint and method name with sample arguments
// (nullable ones as null when `nullOptionals`), discarding the result.
#include <stdexcept>
#include <string_view>

#include "client/client_endpoints.h"

namespace kiv::rpc {

QCoro::Task<void> callWithSamples(ClientEndpoints& endpoints, std::string_view endpoint,
                                  std::string_view method, bool nullOptionals);

}  // namespace kiv::rpc
