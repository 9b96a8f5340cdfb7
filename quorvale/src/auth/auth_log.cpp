/*
 * Defines the sign-in log category, which lets info and above through by default, and names a
 * caught exception by its protocol class name or its demangled C++ type.
 */
#include "auth/auth_log.h"

#include <typeinfo>

#include <cxxabi.h>

#include "protocol/protocol_exception.h"

namespace quorvale {

Q_LOGGING_CATEGORY(lcAuth, "quorvale.auth", QtInfoMsg)

QString errorTypeName(std::exception_ptr error) {
  if (!error) return QStringLiteral("none");
  try {
    std::rethrow_exception(error);
  } catch (const kiv::proto::ProtocolException& e) {
    return QString::fromStdString(std::string(e.protocolClassName()));
  } catch (const std::exception& e) {
    int status = 0;
    const char* mangled = typeid(e).name();
    // The result is allocated with malloc, hence the free below; free accepts the null a failure
    // returns.
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled : mangled);
    std::free(demangled);
    // The class name alone: namespaces tell nothing the line needs.
    const auto cut = name.lastIndexOf(u':');
    return cut >= 0 ? name.mid(cut + 1) : name;
  } catch (...) {
    return QStringLiteral("unknown");
  }
}

}  // namespace quorvale
