#pragma once
// Log category of the sign-in code. Lines carry the prefixes "[EmailAuth]", "[AccountStore]"
// and "[Auth]" and may name an e-mail, an account id and error types; never a token,
// password or code.
#include <exception>
#include <string>

#include <QLoggingCategory>
#include <QString>

namespace quorvale {

Q_DECLARE_LOGGING_CATEGORY(lcAuth)

// The failure's type for a diagnostic line ("EmailAuthException", "KeyValueStoreError", ...).
QString errorTypeName(std::exception_ptr error);

}  // namespace quorvale
