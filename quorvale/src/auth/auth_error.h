#pragma once
// Sign-in failures as the screens show them: a kind, a short text in the user's language, and
// whether the failure is worth an error report. Expected refusals (reason codes, rate limits,
// a wrong password) are not reported; transport and unknown failures are.
#include <exception>
#include <functional>

#include <QString>

#include "errors/error_reporter.h"
#include "l10n/quorvale_l10n.h"

namespace quorvale {

enum class AuthErrorKind { noNetwork, serverUnavailable, domain, invalidCredentials, unknown };

// "noNetwork", ...
QString authErrorKindName(AuthErrorKind kind);
// "AuthErrorKind.noNetwork", ...
QString toString(AuthErrorKind kind);

struct AuthErrorView {
  AuthErrorKind kind = AuthErrorKind::unknown;
  QString message;
  // AuthErrorView(noNetwork, "No internet connection. ...")
  QString toString() const;
};

// The text of a server reason code, compared exactly.
QString mapAuthReason(const QString& reason, const QuorvaleL10n& strings);
AuthErrorView describeAuthError(std::exception_ptr error, const QuorvaleL10n& strings);

// Where handleAuthError sends reports; by default the messenger runtime's reportError.
using AuthErrorReportFn = std::function<void(std::exception_ptr, kiv::messenger::ErrorTags)>;
AuthErrorReportFn runtimeAuthErrorReporter();

// Describes, logs ("[Auth]"), reports kinds other than domain and invalidCredentials with the
// tags "auth.action" and "auth.errorKind", and returns the message.
QString handleAuthError(std::exception_ptr error, const QString& action,
                        const QuorvaleL10n& strings,
                        const AuthErrorReportFn& report = runtimeAuthErrorReporter());

namespace detail {
AuthErrorKind classifyTransport(std::exception_ptr error);
AuthErrorKind classifyTransportText(const QString& text);
}  // namespace detail

}  // namespace quorvale
