#pragma once
// What the generated endpoint stubs need from the client: one unary call by endpoint and
// method name with the ordered argument object.
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "protocol/wire/codec.h"
#include "protocol/wire/json.h"

namespace kiv::rpc {

class EndpointCaller {
 public:
  virtual ~EndpointCaller() = default;
  // Sends the call and resolves with the reply's JSON value; failures (transport, status,
  // typed error records) propagate unchanged.
  virtual QCoro::Task<proto::Json> callEndpoint(std::string endpoint, std::string method,
                                                proto::Json args, bool authenticated) = 0;
};

namespace detail {

template <proto::ProtoEnum E>
proto::Json enumList(const std::vector<E>& values) {
  proto::Json out = proto::Json::array();
  for (E v : values) out.push_back(std::string(proto::enumName(v)));
  return out;
}

}  // namespace detail
}  // namespace kiv::rpc
