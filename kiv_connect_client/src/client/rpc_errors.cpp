/*
 * Turns the status of a failed HTTP reply into a typed exception whose message goes through
 * redactSecrets before it is stored.
 */
#include "client/rpc_errors.h"

#include "util/redact.h"

namespace kiv::rpc {

namespace {
// Empty or all-whitespace text gives an empty string; "  bad key " gives b = 2, e = 8 and so 7
// characters.
std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}
}  // namespace

// toString() reads message_ and statusCode_, so the class must declare both before text_: members
// are initialised in declaration order, whatever this list says.
RpcClientException::RpcClientException(std::string message, int statusCode)
    : message_(redactSecrets(message)), statusCode_(statusCode), text_(toString()) {}

std::string RpcClientException::toString() const {
  return "RpcClientException: " + trimmed(message_) +
         ", statusCode = " + std::to_string(statusCode_);
}

RpcBadRequestException::RpcBadRequestException(const std::string& body)
    : RpcClientException(body.empty() ? std::string("Bad request") : "Bad request: " + body, 400) {}
RpcUnauthorizedException::RpcUnauthorizedException() : RpcClientException("Unauthorized", 401) {}
RpcForbiddenException::RpcForbiddenException() : RpcClientException("Forbidden", 403) {}
RpcNotFoundException::RpcNotFoundException() : RpcClientException("Not found", 404) {}
RpcInternalServerErrorException::RpcInternalServerErrorException()
    : RpcClientException("Internal server error", 500) {}

// Each branch throws, which attempt() relies on: it has no co_return after this call.
void throwStatusFailure(int status, const std::string& body) {
  switch (status) {
    case 400:
      throw RpcBadRequestException(body);
    case 401:
      // callWithRefresh catches this very type to start a key refresh.
      throw RpcUnauthorizedException();
    case 403:
      throw RpcForbiddenException();
    case 404:
      throw RpcNotFoundException();
    case 500:
      throw RpcInternalServerErrorException();
    default:
      throw RpcClientException("Unknown error, data: " + body, status);
  }
}

}  // namespace kiv::rpc
