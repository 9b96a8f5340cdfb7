/*
 * Sorts a failed server call into one kind, and answers the yes-or-no questions of the retry
 * wrappers and the screens from that kind. The answers overlap: a socket failure is worth a
 * transport repeat and also means the server is unreachable, whereas a 503 or a timeout is the
 * second but not the first.
 */
#include "session/auth_retry.h"

#include "client/rpc_errors.h"
#include "protocol/errors/invalid_token_exception.h"
#include "protocol/errors/messenger_not_authenticated_exception.h"

namespace kiv::messenger {

namespace {

enum class Kind {
  timeout,
  socket,        // RpcClientException with status -1
  tls,           // TLS handshake failure
  http,          // HTTP-layer failure of the transport
  unavailable,   // RpcClientException with 502, 503 or 504
  unauthorized,  // bare 401
  rejected,      // MessengerNotAuthenticatedException, InvalidTokenException
  other,
};

Kind classify(std::exception_ptr error) {
  // Rethrowing a null pointer is undefined, so it becomes `other`, for which all four tests below
  // give false.
  if (!error) return Kind::other;
  // Handlers are tried in order and the first match wins. RpcUnauthorizedException must stay ahead
  // of RpcClientException, or a 401 caught there would end as `other` and no self-heal would
  // follow.
  try {
    std::rethrow_exception(error);
  } catch (const async::TimeoutException&) {
    return Kind::timeout;
  } catch (const rpc::RpcUnauthorizedException&) {
    return Kind::unauthorized;
  } catch (const rpc::RpcClientException& e) {
    const int status = e.statusCode();
    if (status == -1) return Kind::socket;
    if (status == 502 || status == 503 || status == 504) return Kind::unavailable;
    return Kind::other;
  } catch (const rpc::TlsHandshakeException&) {
    return Kind::tls;
  } catch (const rpc::HttpException&) {
    return Kind::http;
  } catch (const proto::MessengerNotAuthenticatedException&) {
    return Kind::rejected;
  } catch (const proto::InvalidTokenException&) {
    return Kind::rejected;
  } catch (...) {
  }
  return Kind::other;
}

}  // namespace

bool shouldRetryTransport(std::exception_ptr error) {
  const Kind k = classify(error);
  return k == Kind::socket || k == Kind::tls || k == Kind::http;
}

bool isServerUnavailable(std::exception_ptr error) {
  return classify(error) == Kind::unavailable;
}

bool isUnreachable(std::exception_ptr error) {
  const Kind k = classify(error);
  return k == Kind::timeout || k == Kind::socket || k == Kind::tls || k == Kind::http ||
         k == Kind::unavailable;
}

bool isAuthFailure(std::exception_ptr error) {
  const Kind k = classify(error);
  return k == Kind::unauthorized || k == Kind::rejected;
}

}  // namespace kiv::messenger
