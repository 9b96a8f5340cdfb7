/*
 * Turns a caught exception into an error kind and a text in the user's language. describeAuthError
 * first looks for refusals the server gave by name and hands the rest to
 * detail::classifyTransport, which goes by exception type and status code, and by the wording when
 * there is no status. handleAuthError builds on that: it logs the failure, passes unexpected kinds
 * to the report function and returns the text. Nothing is kept between calls, and the error passed
 * in must not be null, because it is rethrown to find its type.
 */
#include "auth/auth_error.h"

#include "async/errors.h"
#include "auth/auth_log.h"
#include "client/rpc_errors.h"
#include "protocol/all.h"
#include "runtime/messenger_runtime.h"

namespace quorvale {

namespace {

// Refusals by the server get their text in describeAuthError, so in practice the default branch
// serves the unknown kind.
QString transportMessage(AuthErrorKind kind, const QuorvaleL10n& s) {
  switch (kind) {
    case AuthErrorKind::noNetwork:
      return s.authErrorNoNetwork();
    case AuthErrorKind::serverUnavailable:
      return s.authErrorServerUnavailable();
    default:
      return s.authErrorGeneric();
  }
}

// Used for the log line, not for the screen. Null and types outside std::exception give the fixed
// text.
QString errorText(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
  }
  return QStringLiteral("unknown error");
}

}  // namespace

QString authErrorKindName(AuthErrorKind kind) {
  switch (kind) {
    case AuthErrorKind::noNetwork:
      return QStringLiteral("noNetwork");
    case AuthErrorKind::serverUnavailable:
      return QStringLiteral("serverUnavailable");
    case AuthErrorKind::domain:
      return QStringLiteral("domain");
    case AuthErrorKind::invalidCredentials:
      return QStringLiteral("invalidCredentials");
    case AuthErrorKind::unknown:
      // Leaves the switch so that a value outside the enum gets the same name. Without a default
      // branch the compiler can point out a kind that is missing here.
      break;
  }
  return QStringLiteral("unknown");
}

QString toString(AuthErrorKind kind) {
  return QStringLiteral("AuthErrorKind.") + authErrorKindName(kind);
}

QString AuthErrorView::toString() const {
  // Both values go into one arg() call, so a "%1" inside the message is not replaced in a second
  // pass.
  return QStringLiteral("AuthErrorView(%1, \"%2\")").arg(authErrorKindName(kind), message);
}

QString mapAuthReason(const QString& reason, const QuorvaleL10n& s) {
  if (reason == u"email_invalid_format") return s.authReasonEmailInvalidFormat();
  if (reason == u"password_too_short") return s.authReasonPasswordTooShort();
  if (reason == u"email_already_taken") return s.authReasonEmailAlreadyTaken();
  if (reason == u"username_invalid_format") return s.authReasonUsernameInvalidFormat();
  if (reason == u"username_taken") return s.authReasonUsernameTaken();
  if (reason == u"invalid_credentials") return s.authReasonInvalidCredentials();
  if (reason == u"code_invalid") return s.authReasonCodeInvalid();
  if (reason == u"code_expired") return s.authReasonCodeExpired();
  if (reason == u"code_already_used") return s.authReasonCodeAlreadyUsed();
  if (reason == u"email_not_verified") return s.authReasonEmailNotVerified();
  // A reason unknown to this list shows the general text, not the raw code.
  return s.authErrorGeneric();
}

namespace detail {

AuthErrorKind classifyTransportText(const QString& text) {
  // The patterns below are lower case, so the text has to be as well.
  const QString t = text.toLower();
  static const char16_t* const kNoNetwork[] = {
      u"failed host lookup",          u"no address associated",
      u"nodename nor servname",       u"temporary failure in name resolution",
      u"network is unreachable",      u"network is down",
      u"no internet"};
  static const char16_t* const kUnavailable[] = {
      u"connection refused", u"connection timed out", u"connection reset",
      u"connection closed",  u"connection attempt failed", u"broken pipe", u"handshake"};
  // This list is searched first and wins when both match: "Handshake failed: network is down"
  // gives noNetwork, while "Connection refused" reaches the second list and gives
  // serverUnavailable.
  for (const char16_t* p : kNoNetwork) {
    if (t.contains(QStringView(p))) return AuthErrorKind::noNetwork;
  }
  for (const char16_t* p : kUnavailable) {
    if (t.contains(QStringView(p))) return AuthErrorKind::serverUnavailable;
  }
  // Wording that neither list knows counts as noNetwork.
  return AuthErrorKind::noNetwork;
}

AuthErrorKind classifyTransport(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const kiv::rpc::RpcClientException& e) {
    const int status = e.statusCode();
    // Here -1 stands for a call without a usable status, so the message text decides.
    if (status == -1) return classifyTransportText(QString::fromStdString(e.message()));
    // 503, 408 and 429 count as a server that is unavailable for now; 404 falls through to
    // unknown.
    if (status >= 500 || status == 408 || status == 429) return AuthErrorKind::serverUnavailable;
    return AuthErrorKind::unknown;
  } catch (const kiv::rpc::TlsHandshakeException&) {
    return AuthErrorKind::serverUnavailable;
  } catch (const kiv::rpc::HttpException&) {
    return AuthErrorKind::serverUnavailable;
  } catch (const kiv::async::TimeoutException&) {
    return AuthErrorKind::serverUnavailable;
  } catch (...) {
  }
  return AuthErrorKind::unknown;
}

}  // namespace detail

AuthErrorView describeAuthError(std::exception_ptr error, const QuorvaleL10n& s) {
  try {
    std::rethrow_exception(error);
  } catch (const kiv::proto::EmailAuthException& e) {
    const QString reason = QString::fromStdString(e.reason);
    // A wrong password gets its own kind so that screens can tell it from other refusals;
    // handleAuthError reports neither.
    return {reason == u"invalid_credentials" ? AuthErrorKind::invalidCredentials
                                              : AuthErrorKind::domain,
            mapAuthReason(reason, s)};
  } catch (const kiv::proto::RateLimitExceededException&) {
    return {AuthErrorKind::domain, s.authErrorRateLimited()};
  } catch (...) {
  }
  // Catching the error above did not use it up: the exception_ptr still holds it and can be
  // rethrown.
  const AuthErrorKind kind = detail::classifyTransport(error);
  return {kind, transportMessage(kind, s)};
}

AuthErrorReportFn runtimeAuthErrorReporter() {
  return [](std::exception_ptr error, kiv::messenger::ErrorTags tags) {
    // The runtime is looked up when an error is reported, not when the reporter is created.
    kiv::messenger::MessengerRuntime::instance().reportError(std::move(error), tags);
  };
}

QString handleAuthError(std::exception_ptr error, const QString& action, const QuorvaleL10n& s,
                        const AuthErrorReportFn& report) {
  const AuthErrorView view = describeAuthError(error, s);
  // The error's own text is free of credentials: the call layer redacts secret arguments.
  qCInfo(lcAuth).noquote() << "[Auth]" << action << "failed:" << authErrorKindName(view.kind)
                           << errorTypeName(error) << errorText(error);
  // An empty report function is allowed and means the failure is logged but not reported.
  if (view.kind != AuthErrorKind::domain && view.kind != AuthErrorKind::invalidCredentials &&
      report) {
    report(error, {{"auth.action", action.toStdString()},
                   {"auth.errorKind", authErrorKindName(view.kind).toStdString()}});
  }
  return view.message;
}

}  // namespace quorvale
