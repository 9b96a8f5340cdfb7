/*
 * Turns an exception pointer into a type name and a message by rethrowing it and letting the first
 * matching handler choose the name. describeError() is the base for the rest: the noise check
 * searches its text form for fixed markers, and describeErrorForReport() shortens server replies
 * in it and then masks personal data. The names given to transport failures are themselves
 * markers, so the two lists must stay in step.
 */
#include "errors/error_text.h"

#include <array>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

#include <QRegularExpression>
#include <QString>

#include "async/errors.h"
#include "client/method_stream.h"
#include "client/rpc_errors.h"
#include "protocol/protocol_exception.h"
#include "util/redact.h"

namespace quorvale {

namespace {

// Matched as substrings anywhere in the text. The type names are here because describeError() puts
// them in front: a status -1 failure saying "timed out" reads "SocketException: timed out" and
// counts as noise whatever its message.
constexpr std::array<std::string_view, 7> kNoiseMarkers = {
    "Cannot add event after closing",
    "WebSocketClosedException",
    "WebSocketException",
    "SocketException",
    "Max retries exceeded",
    "Connection closed while receiving data",
    "Connection reset by peer",
};

std::string demangled(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle() allocates with malloc, so the buffer is released with free. When demangling
  // fails, the raw type name is used.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// The class name without its namespaces ("kiv::rpc::HttpException" -> "HttpException").
std::string shortName(const std::type_info& type) {
  // Standard types keep their full name. The search for "::" starts at the first '<' and runs
  // backwards, so namespaces in template arguments are not cut at: "kiv::Box<std::string>" gives
  // "Box<std::string>".
  std::string name = demangled(type);
  if (name.rfind("std::", 0) == 0) return name;
  const auto template_ = name.find('<');
  const auto colon = name.rfind("::", template_);
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace

// The prefix test prevents a doubled name: protocol errors and shortened RPC errors already begin
// their value with the type.
std::string ErrorDescription::textForm() const {
  if (type.empty()) return value;
  if (value.rfind(type, 0) == 0) return value;
  return value.empty() ? type : type + ": " + value;
}

// The handler for std::exception must stay below the library's own types, because the first match
// wins and would otherwise name them by class.
ErrorDescription describeError(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const kiv::rpc::MethodStreamError& e) {
    return {"WebSocketException", kiv::redactSecrets(e.what())};
  } catch (const kiv::rpc::RpcClientException& e) {
    if (e.statusCode() == -1) return {"SocketException", kiv::redactSecrets(e.what())};
    return {"RpcClientException", kiv::redactSecrets(e.what())};
  } catch (const kiv::proto::ProtocolException& e) {
    // what() is already the record's redacted text form, "ClassName(field: ...)".
    return {std::string(e.protocolClassName()), e.what()};
  } catch (const std::exception& e) {
    return {shortName(typeid(e)), kiv::redactSecrets(e.what())};
  } catch (const std::string& s) {
    return {"std::string", kiv::redactSecrets(s)};
  } catch (const char* s) {
    // A thrown null pointer becomes an empty message, since a string cannot be built from null.
    return {"const char*", kiv::redactSecrets(s ? s : "")};
  } catch (...) {
    return {"unknown exception", {}};
  }
}

std::string maskPersonalData(std::string_view text) {
  static const QRegularExpression email(QStringLiteral(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(\.[A-Za-z0-9\-]+)+)"));
  // A path that starts a word (not one inside an address such as https://host/media/...).
  static const QRegularExpression userPath(
      QStringLiteral(R"((^|[\s"'(=])/(home|root|tmp|Users|media|mnt|run/user)(/[^\s"'<>|)]*)?)"));
  static const QRegularExpression fileName(
      QStringLiteral(R"([^\s/\\"'<>:|()]+\.(pdf|docx?|xlsx?|pptx?|odt|ods|odp|rtf|txt|csv|png|jpe?g|gif|webp|heic|bmp|tiff?|svg|mp4|mov|avi|mkv|webm|mp3|m4a|ogg|opus|wav|zip|rar|7z|tar|gz|apk|exe|msi|dmg|jar|sh|bat)\b)"),
      QRegularExpression::CaseInsensitiveOption);
  QString out = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  out.replace(email, QStringLiteral("<email>"));
  out.replace(userPath, QStringLiteral("\\1<path>"));
  out.replace(fileName, QStringLiteral("<file>"));
  return out.toStdString();
}

ErrorDescription describeErrorForReport(const std::exception_ptr& error) {
  ErrorDescription d = describeError(error);
  try {
    // Rethrown a second time because the description holds neither the status nor the bare
    // message. A null error skips this and stays empty.
    if (error) std::rethrow_exception(error);
  } catch (const kiv::rpc::RpcClientException& e) {
    if (e.statusCode() != -1) {
      // "Bad request: <reply>", "Unknown error, data: <reply>": the reply stays out.
      const std::string& m = e.message();
      // With status 400, "Bad request: <reply>" becomes "RpcClientException: Bad request,
      // statusCode = 400". A message with neither mark is kept whole.
      const auto cut = m.find_first_of(":,");
      d.value = "RpcClientException: " + (cut == std::string::npos ? m : m.substr(0, cut)) +
                ", statusCode = " + std::to_string(e.statusCode());
    }
  } catch (...) {
  }
  d.value = maskPersonalData(d.value);
  return d;
}

// Goes by the thrown type, derived classes included, and not by the message.
bool isStackOverflow(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const StackOverflowError&) {
    return true;
  } catch (...) {
  }
  return false;
}

bool isKnownTransportNoiseText(std::string_view text) {
  if (text.empty()) return false;
  for (std::string_view marker : kNoiseMarkers) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

bool isKnownTransportNoise(const std::exception_ptr& error) {
  if (!error) return false;
  return isKnownTransportNoiseText(describeError(error).textForm());
}

}  // namespace quorvale
