#pragma once
// Failures of the call layer. Typed server failures are thrown as their protocol error records
// (kiv::proto::ProtocolException); everything the call layer itself decides is one of these.
#include <stdexcept>
#include <string>

namespace kiv::rpc {

// A status failure, or a transport failure with statusCode -1. Callers tell the kinds apart
// by type and statusCode. Messages never carry credentials.
class RpcClientException : public std::exception {
 public:
  RpcClientException(std::string message, int statusCode);

  const std::string& message() const { return message_; }
  int statusCode() const { return statusCode_; }
  // "RpcClientException: <message, trimmed>, statusCode = <status>"
  std::string toString() const;
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string message_;
  int statusCode_;
  std::string text_;
};

class RpcBadRequestException : public RpcClientException {
 public:
  explicit RpcBadRequestException(const std::string& body);
};
class RpcUnauthorizedException : public RpcClientException {
 public:
  RpcUnauthorizedException();
};
class RpcForbiddenException : public RpcClientException {
 public:
  RpcForbiddenException();
};
class RpcNotFoundException : public RpcClientException {
 public:
  RpcNotFoundException();
};
class RpcInternalServerErrorException : public RpcClientException {
 public:
  RpcInternalServerErrorException();
};

// Throws the failure of a reply with a status other than 200 and no typed failure in its body.
[[noreturn]] void throwStatusFailure(int status, const std::string& body);

// The TLS handshake failed (an untrusted or mismatching certificate among others).
class TlsHandshakeException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure of the HTTP layer, such as a connection closed while the reply was read.
class HttpException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kiv::rpc
